// The run sequences of the engine commands that can be seen whole inside
// one process: the connection test after the preamble, the user's
// commands, block validation and the date conversion.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <string>

#include "engine/dispatcher.h"
#include "engine/preamble.h"
#include "engine/sequences.h"
#include "engine/usercommands.h"
#include "foundation/aes.h"
#include "foundation/services.h"
#include "foundation/settings_load.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "run_session_fixture.h"
#include "foundation/testseam.h"
#include "storage/slots.h"

namespace {

using Sequences = RunSession;

// Storage-service slots whose login passes or fails as the test says.
std::array<int, SLOT_COUNT> loginResults{};

// Gives the slot's entry in loginResults, 0 for a login that passes. The test fills the array
// before each run.
int fakeCredentials(const SlotCall& call) {
    return loginResults[call.slot];
}

// The session's status texts for the storage-service slots go nowhere:
// these slots have no service (and no registration host to ask for a
// transport key) behind them.
int fakeStatusSend(EngineContext*, const char*, int, int) {
    return 0;
}

// The vaults' upgrade folders, which every engine command looks into, are
// empty.
int fakeEmptyListing(const SlotCall&, NameList* list, const char*) {
    list->names.clear();
    return 0;
}

// Fixed rates in place of a measurement, so no data has to move for the throughput part.
int fakeBandwidth(const SlotCall&, double* up, double* down) {
    *up = 5;
    *down = 6;
    return 0;
}

// Slot 1 logs in both times and slot 2 just in the first case. One failed destination is enough to
// turn the stage, the return code and the End line into errors.
TEST_F(Sequences, ConnectRecordsAFailedDestinationAsAnError) {
    struct Case {
        int secondLogin;
        const char* stageAndCode;
        const char* endLine;
        int result;  // the code the End line names
    };
    const Case cases[] = {
        {0, "completed|0", "End     : Exiting with no errors (code 0)", 0},
        {STORAGE_LOGIN_REFUSED, "completed (with errors)|1",
         "End     : Exiting with error code 1, please contact technical support", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stageAndCode);
        // Each case needs a session and a log of its own, so the open one is closed before the
        // next begins.
        end();
        begin(false);
        // The current services are copied and one entry is replaced, which leaves the others as
        // they were.
        RunServices s = runServices();
        s.storageService.sendStatus = fakeStatusSend;
        setRunServices(s);
        // Works on a copy of the real row, with three operations replaced so that no service is
        // needed.
        StorageMethodOps row = *storageMethod(METHOD_WINSVC);
        row.credentials = fakeCredentials;
        row.bandwidth = fakeBandwidth;
        row.list = fakeEmptyListing;
        setStorageMethodOpsForTests(METHOD_WINSVC, &row);
        ctx.doremote = 1;
        ctx.dolocal = 1;
        throughputTestMB = 8;
        // The bundle gets the expected length but just filler for content, as no real connection
        // is made here.
        testsupport::writeFile(certificateBundlePath(&ctx), std::string(caBundleLength(), 'x'));
        for (int slot : {1, 2}) {
            ctx.rmethod[slot] = VDB_WINSVC;
            ctx.rflags[slot] = 1;
            ctx.rname[slot] = "R" + std::to_string(slot);
            setProtectedField(&ctx, &ctx.rregfqdn[slot], "127.0.0.1");
            // Slot n is bit n - 1, so slots 1 and 2 add 1 and 2, together 3.
            ctx.rindices |= (uint16_t)(1u << (slot - 1));
        }
        loginResults = {};
        loginResults[2] = c.secondLogin;

        CommandRun run;
        run.words = {"krels3", "-connect"};
        run.option = "-connect";
        testing::internal::CaptureStdout();
        // The connection test builds on what the preamble sets up, so there is no point in going
        // on without it.
        ASSERT_TRUE(runEnginePreamble(&ctx, &run));
        // Copied beforehand because the command ends the run, and the check below needs the log of
        // this one.
        std::string path = logPath;
        EXPECT_EQ(runConnectionTest(&ctx, &run), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(run.runEnded);
        EXPECT_EQ(session("stage, retcode"), c.stageAndCode);
        EXPECT_NE(testsupport::readFile(path).find(c.endLine), std::string::npos);
    }
    // The replaced services and the method row are global, so both are put back for later tests.
    installRunServices();
    resetStorageMethodOpsForTests();
}

TEST_F(Sequences, UserCommandsRunThroughTheShellAndNeverFailTheRun) {
    // Writes to both output streams and exits with 3. The log must show the two joined as "outerr"
    // and the raw wait status, 3 * 256 = 768.
    ctx.before = "sh -c 'printf out; printf err >&2; exit 3'";
    ctx.after = "";
    const UserCommandRun commands{.settings = &ctx, .databases = &ctx, .run = &ctx};
    // The flag selects the command: false runs the one before, true the one after, which is empty
    // here and must leave no trace.
    runUserCommand(commands, false);
    runUserCommand(commands, true);
    // The log escapes markup characters, so ">&" is looked for as "&gt;&amp;".
    EXPECT_TRUE(logged("Info    : Running before command [sh -c 'printf out; printf err &gt;&amp;2; exit 3']"));
    EXPECT_TRUE(logged("Debug   : Before command returned [outerr] code: 768"));
    EXPECT_FALSE(logged("after command"));
    // The stage is still that of the first command, and the return code stays 0 in spite of the
    // exit code 3.
    EXPECT_EQ(session("stage, retcode"), "running 'before' command|0");
    EXPECT_EQ(ctx.fatalFlag, 0);
}

TEST_F(Sequences, BlockValidationReportsEachMismatchOnce) {
    DbHandle& vault = ctx.vaultDb[1];
    ASSERT_EQ(openDbOnDisk(&vault, dir.file("vault0105.db").c_str()), 0);
    ASSERT_EQ(execSQLRetry(vault.connection,
                           "CREATE TABLE Blocks (blockID INTEGER, i1 INTEGER, i2 INTEGER, i3 INTEGER, i4 INTEGER, "
                           "bytes INTEGER);",
                           -1),
              0);
    uint8_t digest[32];
    sha256Block("block", 5, digest);
    int64_t words[4] = {};
    // Packs the 32 digest bytes into four 64-bit words, low byte first: i runs from 7 down to 0,
    // so byte w * 8 ends up lowest. The shift is done unsigned because a word may already be
    // negative.
    for (int w = 0; w < 4; w++)
        for (int i = 7; i >= 0; i--) words[w] = (int64_t)(((uint64_t)words[w] << 8) | digest[w * 8 + i]);
    int64_t id = digestToId(digest);
    // Both rows carry the same digest words. The first has the ID that belongs to them, the second
    // an ID one too high, so exactly one must be reported.
    for (int64_t stored : {id, id + 1}) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(prepareWithRetry(vault.connection, "INSERT INTO Blocks VALUES (?1,?2,?3,?4,?5,100);", -1, &stmt,
                                   nullptr),
                  0);
        sqlite3_bind_int64(stmt, 1, stored);
        for (int w = 0; w < 4; w++) sqlite3_bind_int64(stmt, 2 + w, words[w]);
        EXPECT_EQ(stepWithRetry(stmt), SQLITE_DONE);
        finalizeStatement(stmt);
    }
    std::string path = logPath;
    CommandRun run;
    // A mismatch is reported in the log and does not change the result, which stays 0.
    EXPECT_EQ(runBlockValidation(&ctx, &run), 0);
    std::string text = testsupport::readFile(path);
    std::string mismatch = "BLOCK IDs DO NOT MATCH! " + std::to_string(id + 1) + " -- " + std::to_string(id);
    size_t first = text.find(mismatch);
    ASSERT_NE(first, std::string::npos) << text;
    // Searches on from just after the first hit, so a second report for either block would be
    // found.
    EXPECT_EQ(text.find("BLOCK IDs DO NOT MATCH!", first + 1), std::string::npos);
    // The block that does not match is counted too: 2 rows of 100 bytes each make 200.
    EXPECT_NE(text.find("Finished Validation. Checked 2 blocks, 200 bytes"), std::string::npos);
}

TEST_F(Sequences, DateConversionReadsFixedPositions) {
    // The numbers are 100-nanosecond ticks since 1601 in UTC: 2020-01-01 lies 13222310400 seconds
    // after that start, times 10000000. Words that are too short leave the absent fields at 00,
    // and as month 00 is no date the result is 0.
    struct Case {
        const char* day;
        const char* time;
        const char* converted;
    };
    const Case cases[] = {
        {"2020-01-01", "00:00:00", "converted 2020-01-01 00:00:00 to INT64 [132223104000000000]\n"},
        {"2024-02-29", "13:14:15", "converted 2024-02-29 13:14:15 to INT64 [133536860550000000]\n"},
        {"2020", "7", "converted 2020-00-00 07:00:00 to INT64 [0]\n"},
    };
    for (const Case& c : cases) {
        CommandRun run;
        run.words = {"krels3", "-date", c.day, c.time};
        testing::internal::CaptureStdout();
        EXPECT_EQ(runDateConversion(&ctx, &run), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string("converting YYYY-MM-DD HH:MM:SS to INT64 [") + c.day + " " + c.time + "]\n" +
                           c.converted);
    }
}

}  // namespace
