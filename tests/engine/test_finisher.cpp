// The run finisher: the final code, the closing lines and stages, the
// console result line and the copy of status.db into the vaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/finisher.h"
#include "foundation/runvalues.h"
#include "foundation/testseam.h"
#include "vaults/layout.h"
#include "run_session_fixture.h"
#include "support/python_peer.h"

namespace {

class Finisher : public RunSession {
protected:
    // The mail peer, which keeps each message in mail/.
    std::unique_ptr<testsupport::PythonPeer> startMail() {
        std::filesystem::create_directories(dir.file("mail"));
        return std::make_unique<testsupport::PythonPeer>("smtp_peer.py", std::vector<std::string>{"--out", dir.file("mail")},
                                                         dir.file("smtp.err"));
    }
    // A run into the local vault, of an installation with its settings
    // file, that mails its report to the peer.
    void mailReportTo(const testsupport::PythonPeer& mail) {
        testsupport::writeFile(dir.file("krels3.ini"), "organization = Test Org\n");
        ctx.dolocal = 1;
        ctx.emaillogs = 1;
        ctx.smtp_host = "127.0.0.1";
        ctx.smtp_port = mail.port();
        ctx.email_from = "backup@example.test";
        ctx.email_to = "owner@example.test";
    }
};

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

// Copies the vaults did not take are an Error of the run, which its code,
// its End line and its closing records name.
TEST_F(Finisher, ArchiveCopiesTheVaultsDidNotTakeAreErrorsOfTheRun) {
    ctx.dolocal = 1;
    // A file where the settings and meta folders of the vault should be.
    for (int kind : {LAYOUT_SETTINGS, LAYOUT_META}) {
        std::string folder = vaultKindFolder(&ctx, 0, kind);
        std::filesystem::path top = std::filesystem::path(folder).parent_path().parent_path();
        std::filesystem::create_directories(top.parent_path());
        testsupport::writeFile(top.string(), "not a folder");
    }
    int code = finishRun(&ctx, 0, 0, 1);
    EXPECT_TRUE(logged("archive copies of the settings and metadata could not be stored in the vaults"));
    ASSERT_GT(code, 0);
    EXPECT_EQ(closingRunCode.load(), code);
    EXPECT_EQ(session("stage, retcode"), "completed (with errors)|" + std::to_string(code));
    EXPECT_TRUE(logged("Exiting with " + std::to_string(code) + " errors, please contact")) << log();
}

// A stop signal's stop sequence sets both stop flags; the test stands in
// for it at the run's next use of the local vault, once the log holds the
// text awaited (none: at once).
EngineContext* signalledRun = nullptr;
std::string signalledLog, signalAfter;

void stopLikeASignal(const std::string&) {
    if (!signalledRun) return;
    if (!signalAfter.empty() && testsupport::readFile(signalledLog).find(signalAfter) == std::string::npos) return;
    signalledRun->interruptedFlag = 1;
    signalledRun->fatalFlag = 1;
}

// A signal while the finisher works: the stop sequence records the run
// ("interrupted"), so the finisher writes no End line after it, takes back
// the one it wrote before it (while it archived the log or the metadata),
// mails no report and records no closing stage. Nothing follows the stop
// either: a stop during the closing archive copies reaches no log archive.
TEST_F(Finisher, AStopSignalWhileFinishingLeavesTheRunToTheStopSequence) {
    std::unique_ptr<testsupport::PythonPeer> mail = startMail();
    ASSERT_NE(mail->port(), 0) << testsupport::readFile(dir.file("smtp.err"));
    const struct {
        const char* when;
        const char* after;
    } cases[] = {
        {"during the closing archive copies", ""},
        {"during the final log archive", "Syncing final log"},
        {"during the final metadata archive", "Syncing final meta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        end();
        begin();
        mailReportTo(*mail);
        signalledRun = &ctx;
        signalledLog = logPath;
        signalAfter = c.after;
        setHeldRootHookForTests(stopLikeASignal);
        EXPECT_EQ(finishRun(&ctx, 0, 0, 1), 0);
        setHeldRootHookForTests(nullptr);
        signalledRun = nullptr;

        std::string text = log();
        EXPECT_EQ(text.find("Exiting with"), std::string::npos) << text;
        if (!*c.after) {
            EXPECT_EQ(text.find("Syncing final log"), std::string::npos) << text;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("mail/msg-1.eml")));
        EXPECT_EQ(session("stage").rfind("completed", 0), std::string::npos) << session("stage");
        EXPECT_EQ(closingRunCode.load(), -1);
    }
}

// Without a stop the report still goes out, once the last copy into the
// vaults is made, and the log keeps its End line.
TEST_F(Finisher, TheReportIsMailedAfterTheFinalCopies) {
    std::unique_ptr<testsupport::PythonPeer> mail = startMail();
    ASSERT_NE(mail->port(), 0) << testsupport::readFile(dir.file("smtp.err"));
    mailReportTo(*mail);
    EXPECT_EQ(finishRun(&ctx, 0, 0, 0), 0) << log();
    std::string report = testsupport::readFile(dir.file("mail/msg-1.eml"));
    EXPECT_NE(report.find(" - success // krels3 // acct // dom // pc"), std::string::npos)
        << report.substr(0, 2000);
    std::string text = log();
    size_t endLine = text.find("] End     : Exiting with no errors (code 0)");
    size_t finalMeta = text.find("Syncing final meta");
    size_t mailed = text.find("EMAIL [");
    ASSERT_NE(endLine, std::string::npos) << text;
    ASSERT_NE(finalMeta, std::string::npos) << text;
    ASSERT_NE(mailed, std::string::npos) << text;
    EXPECT_LT(endLine, finalMeta);
    EXPECT_LT(finalMeta, mailed);
    EXPECT_EQ(session("stage, retcode"), "completed|0");
}

// The one rule from what a run recorded to its exit status.
TEST_F(Finisher, TheExitStatusFollowsWhatTheRunRecorded) {
    struct Case {
        const char* name;
        int fatal;
        int closing;  // the closing records' code, -1 for none
        uint64_t sessionErrors;
        int result;
        int status;
    } cases[] = {
        {"clean", 0, 0, 0, 0, 0},
        {"no closing records, no Errors", 0, -1, 0, 0, 0},
        {"Errors the operation did not count", 0, 4, 4, 0, 4},
        {"Errors of a run without closing records", 0, -1, 2, 0, 2},
        {"the operation's own count", 0, 3, 3, 3, 3},
        {"the operation's own negative code", 0, 1, 1, -1, -1},
        {"fatal, whatever the operation gave", 1, 911, 2, 1, 911},
        {"fatal with a negative result", 1, 911, 2, -15, 911},
        {"closing records that say fatal", 0, 911, 1, 0, 911},
        {"fatal before any closing record", 1, -1, 1, 0, 911},
        {"no selection file, recorded by itself", 1, -1, 1, -124, -124},
        {"a count past eight bits", 0, 300, 300, 300, 255},
        {"a count the shell would read as 0", 0, 512, 512, 0, 255},
        {"Errors past eight bits without closing records", 0, -1, 256, 0, 255},
        {"a code the shell would read as 0", 0, 1, 1, -256, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.fatalFlag = c.fatal;
        closingRunCode = c.closing;
        sessionErrorCount = c.sessionErrors;
        EXPECT_EQ(runExitStatus(&ctx, c.result), c.status);
    }
}

}  // namespace
