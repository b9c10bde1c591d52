// The before and after commands and the vault folder performance step.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/perftest.h"
#include "engine/usercommands.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

class UserCommand : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        setLogPath(dir.file("run.html"));
        setLogDebug(true);
    }
    void TearDown() override { resetLogger(); }
    std::string log() { return readFile(dir.file("run.html")); }

    TempDir dir;
    EngineContext ctx;
    UserCommandRun commands{.settings = &ctx, .databases = &ctx, .run = &ctx};
};

TEST_F(UserCommand, RunsThroughTheShellAndLogsOutputAndStatus) {
    ctx.before = "echo out; echo err >&2; touch '" + dir.file("ran") + "'; exit 3";
    EXPECT_EQ(runUserCommand(commands, false), 3 << 8);  // the wait status, as the pipe's close gives it
    EXPECT_TRUE(std::filesystem::exists(dir.file("ran")));
    std::string text = log();
    EXPECT_NE(text.find("Info    : Running before command [echo out;"), std::string::npos) << text;
    // The output stays on the message's one line of the log.
    EXPECT_NE(text.find("Before command returned [out\\x0Aerr\\x0A] code: 768"), std::string::npos) << text;

    ctx.after = "true";
    EXPECT_EQ(runUserCommand(commands, true), 0);
    EXPECT_NE(log().find("After command returned [] code: 0"), std::string::npos);
}

TEST_F(UserCommand, UnsetCommandRunsNothing) {
    ctx.before = "touch '" + dir.file("ran") + "'";
    EXPECT_EQ(runUserCommand(commands, true), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

// A command that writes more than a pipe holds still ends; its output is
// kept up to the text limit.
TEST_F(UserCommand, LongOutputNeverBlocksTheCommand) {
    ctx.after = "head -c 300000 /dev/zero | tr '\\0' a";
    EXPECT_EQ(runUserCommand(commands, true), 0);
    std::string text = log();
    size_t at = text.find("After command returned [");
    ASSERT_NE(at, std::string::npos);
    size_t start = at + 24;
    EXPECT_EQ(text.find_first_not_of('a', start) - start, TEXT_LIMIT - 1);
}

TEST(VaultPerformance, StepWritesInsideTheFolderAndCleansUp) {
    TempDir dir;
    std::string folder = dir.file("vault");
    std::filesystem::create_directory(folder);
    double writeRate = 0, readRate = 0;
    std::string used;
    vaultPerformanceStep(7, folder, &writeRate, &readRate, &used);
    EXPECT_GT(writeRate, 0);
    EXPECT_GT(readRate, 0);
    EXPECT_EQ(used, folder + "/");
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    vaultPerformanceStep(0, dir.file("missing"), &writeRate, &readRate, &used);
    EXPECT_EQ(writeRate, 0);
    EXPECT_EQ(readRate, 0);
}

}  // namespace
