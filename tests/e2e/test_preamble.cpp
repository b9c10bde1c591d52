// The preamble through the real krels3 binary: engine commands run it,
// tool commands do not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::recordingBrowser;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::string logsOf(const std::string& install) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(install + "/logs", ec)) all += readFile(entry.path());
    return all;
}

std::string allLogs(const TempDir& dir) {
    return logsOf(dir.path());
}

// The installation in <dir>/install, run by nobody when the test runs as
// root (the folder and its files are then nobody's; the program stays
// root's, which anyone may run).
std::vector<std::string> asTheInstallationsUser(const TempDir& dir, const std::string& install,
                                                std::vector<std::string> argv) {
    if (geteuid() != 0) return argv;
    EXPECT_EQ(chmod(dir.path().c_str(), 0711), 0);
    for (const char* name : {"", "/krels3.ini", "/krels3.key"})
        EXPECT_EQ(chown((install + name).c_str(), 65534, 65534), 0) << name;  // nobody
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
    return argv;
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

// The local vault's folder the settings load cannot make turns the local
// vault off for the run: its Error names, after the system's own words
// (which name only the vault folder's setting), the folder that failed and
// the system's error, number and words.
TEST(PreambleRun, ALocalVaultFolderThatCannotBeMadeIsNamedWithItsError) {
    struct Case {
        const char* what;
        int error;
        // Makes the installation in <dir>/install with its vault at the
        // folder it returns; the command to run it.
        std::function<std::string(const TempDir&, std::vector<std::string>*)> setUp;
    } cases[] = {
        {"below a file", ENOTDIR,
         [](const TempDir& dir, std::vector<std::string>* argv) {
             writeFile(dir.file("a file"), "not a folder\n");
             std::string vault = dir.file("a file/vault");
             *argv = {makeInstallation(dir.file("install"), "vault = " + vault + "\n"), "-connect"};
             return vault;
         }},
        {"in a folder the engine's user may not write", EACCES,
         [](const TempDir& dir, std::vector<std::string>* argv) {
             std::string locked = dir.file("locked"), vault = locked + "/vault";
             std::filesystem::create_directories(locked);
             EXPECT_EQ(chmod(locked.c_str(), geteuid() == 0 ? 0755 : 0555), 0);
             std::string install = dir.file("install");
             std::string engine = makeInstallation(install, "vault = " + vault + "\n");
             *argv = asTheInstallationsUser(dir, install, {engine, "-connect"});
             return vault;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::filesystem::create_directories(dir.file("install"));
        std::vector<std::string> argv;
        std::string vault = c.setUp(dir, &argv);
        RunResult r = runProgram(argv, recordingBrowser(dir));
        EXPECT_NE(r.status, 0) << r.out << r.err;
        const std::string cause = "system error " + std::to_string(c.error) + " (" + strerror(c.error) + ")";
        std::string log = logsOf(dir.file("install"));
        EXPECT_NE(log.find("Error   : Turning off Local vault backup since Microsoft System Error encountered for User ["),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("when trying to access folder [" + vault + "]. Failed at [" + vault + "]: " + cause +
                           "<br>"),
                  std::string::npos)
            << log;
        EXPECT_NE(r.out.find("FAILED: vault Local: " + cause + " at [" + vault + "]\n"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir.file("opened")));
    }
}

}  // namespace
