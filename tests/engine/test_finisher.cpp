// The run finisher: the final code, the closing lines and stages, the
// console result line and the copy of status.db into the vaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/finisher.h"
#include "foundation/runvalues.h"
#include "vaults/layout.h"
#include "run_session_fixture.h"

namespace {

using Finisher = RunSession;

TEST_F(Finisher, SettlesTheFinalCode) {
    struct Case {
        const char* name;
        int fatal, errors;
        uint64_t sessionErrors;
        const char* stageAndCode;
        const char* closingLine;
        uint64_t errorsAfter;
    };
    const Case cases[] = {
        {"fatal flag wins", 1, 3, 0, "completed (with fatal error)|911",
         "End     : Exiting with 1 fatal errors (code), please contact technical support", 1},
        {"session count when the run has none", 0, 0, 2, "completed (with errors)|2",
         "End     : Exiting with 2 errors, please contact technical support", 2},
        {"run's own figure", 0, 5, 0, "completed (with errors)|5",
         "End     : Exiting with 1 errors, please contact technical support", 1},
        {"clean", 0, 0, 0, "completed|0", "End     : Exiting with no errors (code 0)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        end();
        begin();
        ctx.fatalFlag = c.fatal;
        sessionErrorCount = c.sessionErrors;
        finishRun(&ctx, c.errors, 0, 1);
        EXPECT_EQ(session("stage, retcode"), c.stageAndCode);
        EXPECT_TRUE(logged(c.closingLine));
        EXPECT_EQ(sessionErrorCount.load(), c.errorsAfter);
        EXPECT_TRUE(logged("Syncing final meta"));
    }
}

TEST_F(Finisher, ConsoleModePrintsTheReturnCodeAndSendsNothing) {
    testing::internal::CaptureStdout();
    EndVSS(&ctx, 0, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "return code is 0");
    EXPECT_FALSE(logged("Syncing final log"));
    EXPECT_EQ(session("stage, retcode"), "completed|0");

    end();
    begin();
    ctx.fatalFlag = 1;
    testing::internal::CaptureStdout();
    EndVSS(&ctx, -1, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "return code is 911; check log file for more details");
    EXPECT_EQ(session("stage, retcode"), "completed (with fatal error)|911");
}

TEST_F(Finisher, CopiesStatusDbIntoTheVaultsItVisits) {
    std::string copy = vaultKindFolder(&ctx, 0, LAYOUT_META) + "/status.db";
    finishRun(&ctx, 0, 0, 1);
    EXPECT_FALSE(fileExists(copy.c_str())) << "no local backup, no copy";

    end();
    begin();
    ctx.dolocal = 1;
    finishRun(&ctx, 4, 0, 1);
    // The copy is taken after the near-final record.
    EXPECT_EQ(sessionIn(copy, "stage, retcode"), "completed (with errors)|4");
}

TEST_F(Finisher, AFatalErrorWhileArchivingMakesTheRunFatal) {
    ctx.dolocal = 1;
    unlink(dir.file("krels3.key").c_str());  // the settings archive cannot encipher it
    finishRun(&ctx, 0, 0, 1);
    EXPECT_TRUE(logged("Fatal Error: Unable to backup encryption key chain"));
    EXPECT_EQ(session("stage, retcode"), "completed (with fatal error)|911");
}

}  // namespace
