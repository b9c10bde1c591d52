// The preamble through the real krels3 binary: engine commands run it,
// tool commands do not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::string allLogs(const TempDir& dir) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("logs"), ec)) all += readFile(entry.path());
    return all;
}

TEST(PreambleRun, EngineCommandsRunItAndToolCommandsDoNot) {
    TempDir dir;
    std::string engine = makeInstallation(dir.path(), "debug = 1\n");

    runProgram({engine, "-net"});
    EXPECT_FALSE(std::filesystem::exists(dir.file("krels3.crt")));
    EXPECT_EQ(allLogs(dir).find("Account    "), std::string::npos);

    RunResult r = runProgram({engine, "-date", "2024-01-02", "03:04:05"});
    EXPECT_GT(std::filesystem::file_size(dir.file("krels3.crt")), 0u);
    std::string log = allLogs(dir);
    size_t header = log.find("Version    26.05.22.000000000.osx [krels3]");
    size_t proceeding = log.find("proceeding with -date");
    size_t handler = log.find("continuing with [-date] 4");
    ASSERT_NE(header, std::string::npos) << log;
    EXPECT_LT(header, proceeding);
    EXPECT_LT(proceeding, handler);
}

}  // namespace
