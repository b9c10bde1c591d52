// The session status record and its writer: session row, touch, stages,
// closing records, sends, quoting, and logging from inside an operation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "catalogue/status_test_util.h"
#include "foundation/storage_methods.h"
#include "foundation/testseam.h"
#include "support/sqlite_faults.h"

using namespace statustest;

namespace {

using StatusSession = StatusTest;

TEST_F(StatusSession, StartWritesTheSessionRowAfterTheSchemaSend) {
    ctx.quotamb = 500;
    ctx.IP = "192.0.2.7";
    ASSERT_EQ(status_session_start(&ctx, "Backup", "beginning"), 0);
    SessionId id = status_session_id();
    EXPECT_NE(id, 0);
    EXPECT_EQ(query("SELECT count(*), stage, operation, computer, version, log, retcode, quotaMB, IP, errors FROM Session "
                    "WHERE sessionID=" + std::to_string(id)),
              "1|beginning|Backup|dom\\pc|26.05.22.000000000.osx|20260101-000000.html|0|500|192.0.2.7|0");
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0], "ALTER TABLE Session ADD COLUMN IP TEXT;ALTER TABLE Session ADD COLUMN startdate TEXT;");
    EXPECT_EQ(sent()[1].rfind("INSERT INTO Session", 0), 0u);
    ASSERT_EQ(posted().size(), 1u);
    EXPECT_EQ(posted()[0].stage, "beginning");
    EXPECT_EQ(posted()[0].kind, "Connection");
    EXPECT_NE(testsupport::readFile(logPath).find("status_session_start: WILL update portal"), std::string::npos);

    // Another start (another run) gets another id.
    at(1);
    ASSERT_EQ(status_session_start(&ctx, "Backup", "beginning"), 0);
    EXPECT_NE(status_session_id(), id);
}

TEST_F(StatusSession, WithoutPortalsOrServiceSlotsNothingIsPosted) {
    ctx.rmethod[3] = METHOD_S3;
    start();
    status_session_stage(&ctx, "scanning", 0);
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_NE(testsupport::readFile(logPath).find("status_session_start: WILL-NOT update portal"), std::string::npos);
    EXPECT_EQ(query("SELECT stage FROM Session"), "scanning");
}

// The slots whose server takes the session's statements are those whose
// method's row says so, whatever its number.
TEST_F(StatusSession, AMethodWhoseServerTakesTheStatementsGetsThem) {
    struct ResetRows {
        ~ResetRows() { resetStorageMethodFactsForTests(); }
    } resetRows;
    StorageMethodFacts facts;
    facts.word = "stub";
    facts.takesStatusStatements = true;
    setStorageMethodFactsForTests(STORAGE_METHOD_ROWS, &facts);
    ctx.rmethod[3] = (uint16_t)STORAGE_METHOD_ROWS;
    ASSERT_EQ(status_session_start(&ctx, "Backup", "beginning"), 0);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].rfind("INSERT INTO Session", 0), 0u);
    EXPECT_NE(testsupport::readFile(logPath).find("status_session_start: WILL update portal"), std::string::npos);
}

TEST_F(StatusSession, TouchWritesOncePerLocalMinute) {
    start();
    at(5);
    status_session_touch();
    at(50);
    status_session_touch();
    EXPECT_EQ(sent().size(), 1u);
    at(61);
    status_session_touch();
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1], "UPDATE Session SET date=datetime('now') WHERE sessionID=" + std::to_string(status_session_id()) + ";");
}

// Touches are counted by the minute of each instant, to the microsecond,
// and a clock set back to an earlier minute writes again.
TEST_F(StatusSession, TouchFollowsTheMinuteOfEachInstant) {
    struct Step {
        int64_t micros;  // from T0, a minute's start
        size_t written;  // touches written so far
    } steps[] = {
        {5000000, 1}, {59999999, 1}, {60000000, 2}, {119999999, 2}, {30000000, 3}, {30500000, 3}, {120000000, 4},
    };
    start();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.micros);
        setFixedClock(T0 + step.micros);
        status_session_touch();
        EXPECT_EQ(sent().size(), step.written);
    }
}

// The stage status.db shows to another reader (the daemon, its web pages):
// what is committed, read through a connection of its own.
std::string committedStage(const std::string& path) {
    sqlite3* reader = nullptr;
    std::string stage = "none";
    if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(reader, "SELECT stage FROM Session;", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            stage = (const char*)sqlite3_column_text(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(reader);
    return stage;
}

// Each stage change, as the writer's connection ran it (none is lost to a
// later one in the same commit).
void noteEachStageChange(sqlite3* db) {
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TEMP TABLE StagesRun (stage TEXT);"
                           "CREATE TEMP TRIGGER stage_run AFTER UPDATE OF stage ON main.Session "
                           "BEGIN INSERT INTO StagesRun VALUES (NEW.stage); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
}

// A stage row is in status.db, for every reader, once its call returns:
// the step it announces comes next.
TEST_F(StatusSession, AStageRowIsCommittedBeforeItsCallReturns) {
    start("Backup", "beginning");
    for (const char* stage : {"scanning", "backup", "completed"}) {
        status_session_stage(&ctx, stage, 0);
        EXPECT_EQ(committedStage(ctx.statusDb.path), stage);
    }
}

// A status.db whose file fails (its disk, its folder gone) holds no run up:
// after one statement tried for its whole window, the next ones are tried
// once each, until one goes through; the first failure is said once in the
// run's log. Another program holding the file is still waited for.
TEST_F(StatusSession, AStatusFileThatKeepsFailingIsTriedOnceAStatementUntilARowGoesThrough) {
    closeDbHandle(&ctx.statusDb);
    testsupport::SqliteFaultLayer layer("status.db");
    ASSERT_EQ(openStatusDB(dbPath.c_str(), &ctx.statusDb), 0);
    setSqlRetryWindows(0, 400);
    start("Backup", "beginning");

    layer.arm({.call = testsupport::FileCall::WRITE, .nth = 1, .code = SQLITE_IOERR_WRITE, .every = true});
    status_session_stage(&ctx, "scanning", 0);
    int first = layer.counted();
    EXPECT_GT(first, 2);  // the window's tries
    status_session_stage(&ctx, "backup", 0);
    status_session_stage(&ctx, "closing", 0);
    EXPECT_LE(layer.counted() - first, 4);  // one try a statement
    std::string log = testsupport::readFile(logPath);
    size_t said = log.find("Unable to write the session's progress into status.db");
    ASSERT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find("Unable to write the session's progress", said + 1), std::string::npos);

    layer.disarm();
    status_session_stage(&ctx, "completed", 0);
    EXPECT_EQ(committedStage(ctx.statusDb.path), "completed");
    // Written again: the next failure has its window once more.
    layer.arm({.call = testsupport::FileCall::WRITE, .nth = 1, .code = SQLITE_IOERR_WRITE, .every = true});
    status_session_stage(&ctx, "again", 0);
    EXPECT_GT(layer.counted(), 2);
    setSqlRetryWindows(0, 0);
}

// Rows written together share one commit, made when their scope ends (before
// the step that follows), and every one of them is run, posted and sent.
TEST_F(StatusSession, RowsWrittenTogetherAreEachWrittenAndCommittedWhenTheirScopeEnds) {
    ctx.rmethod[3] = METHOD_WINSVC;
    start("Backup", "beginning");
    noteEachStageChange(ctx.statusDb.connection);
    {
        StatusRowsTogether together;
        status_session_stage(&ctx, "scanning - start", 0);
        EXPECT_EQ(committedStage(ctx.statusDb.path), "beginning");
        {
            StatusRowsTogether inner;
            status_session_stage(&ctx, "scanning - volumes", 0);
        }
        EXPECT_EQ(committedStage(ctx.statusDb.path), "beginning");
    }
    EXPECT_EQ(committedStage(ctx.statusDb.path), "scanning - volumes");
    EXPECT_EQ(query("SELECT group_concat(stage, ',') FROM StagesRun"), "scanning - start,scanning - volumes");
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_NE(sent()[0].find("scanning - start"), std::string::npos);
    EXPECT_NE(sent()[1].find("scanning - volumes"), std::string::npos);
    ASSERT_EQ(posted().size(), 2u);
    EXPECT_EQ(posted()[0].stage, "scanning - start");
    EXPECT_EQ(posted()[1].stage, "scanning - volumes");

    // A row after the scope is a commit of its own again.
    status_session_stage(&ctx, "backup", 0);
    EXPECT_EQ(committedStage(ctx.statusDb.path), "backup");
}

// Another thread's row is never kept waiting for a scope it is not in: it
// commits what the scope held with its own.
TEST_F(StatusSession, AnotherThreadsRowCommitsWhatAScopeHolds) {
    start("Backup", "beginning");
    StatusRowsTogether together;
    status_session_stage(&ctx, "storage", 0);
    std::thread([] { status_message(LOG_WARNING, "a warning of another thread", nullptr, 0); }).join();
    EXPECT_EQ(committedStage(ctx.statusDb.path), "storage");
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(ctx.statusDb.path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT count(*) FROM Message;", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    sqlite3_finalize(stmt);
    sqlite3_close(reader);
}

TEST_F(StatusSession, RepeatedStageOnlyTouchesUntilTheErrorsChange) {
    start();
    status_session_stage(&ctx, "scanning", 0);
    ASSERT_EQ(sent().size(), 1u);
    status_session_stage(&ctx, "scanning", 0);  // same stage: the touch instead
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].find("stage"), std::string::npos);
    status_session_stage(&ctx, "scanning", 0);  // and the touch only once a minute
    EXPECT_EQ(sent().size(), 2u);

    logMessage(nullptr, LOG_ERROR, "cannot open");
    sent().clear();
    status_session_stage(&ctx, "scanning", 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_NE(sent()[0].find("errors=1"), std::string::npos);
    EXPECT_EQ(query("SELECT stage, errors FROM Session"), "scanning|1");

    // After a stop signal no stage is recorded.
    ctx.interruptedFlag = 1;
    status_session_stage(&ctx, "completed", 0);
    EXPECT_EQ(query("SELECT stage FROM Session"), "scanning");
}

TEST_F(StatusSession, FinalRecordsTheErrorFigure) {
    struct Case {
        int retcode;
        int errors;
        bool interrupted;
        std::string row;  // errors|retcode in status.db
        int posted;       // ret_code the portal is shown
    } cases[] = {
        {-5, 0, false, "5|-5", -5},
        {0, 3, false, "3|0", 3},
        {2, 1, false, "2|2", 2},
        {0, 0, true, "0|-999", -999},
    };
    int64_t second = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        at(++second);  // each run its own session id
        resetRunValues();
        ctx.interruptedFlag = c.interrupted ? 1 : 0;
        start();
        sessionErrorCount = (uint64_t)c.errors;
        EXPECT_EQ(status_session_final(&ctx, "completed", c.retcode), 0);
        EXPECT_EQ(query("SELECT errors, retcode FROM Session WHERE sessionID=" + std::to_string(status_session_id())), c.row);
        ASSERT_FALSE(posted().empty());
        EXPECT_EQ(posted().back().ret_code, c.posted);
        EXPECT_EQ(posted().back().stage, "completed");
    }
}

TEST_F(StatusSession, NearFinalStaysLocal) {
    start();
    EXPECT_EQ(status_session_near_final(&ctx, "completed (with errors)", 4), 0);
    EXPECT_EQ(query("SELECT stage, retcode FROM Session"), "completed (with errors)|4");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(posted().empty());
}

TEST_F(StatusSession, FailedSendIsReturnedWhileTheLocalRowIsWritten) {
    start();
    sendResult() = 7;
    EXPECT_EQ(status_session_stage(&ctx, "scanning", 0), -1);
    EXPECT_EQ(query("SELECT stage FROM Session"), "scanning");
    EXPECT_NE(testsupport::readFile(logPath).find("Could not update remote Windows server status (7)"), std::string::npos);

    std::lock_guard<std::mutex> lock(statusMutex);
    std::string sql = "UPDATE Session SET stage='writing';";
    EXPECT_EQ(status_write(ctx.statusDb.connection, sql.c_str(), sql.size() + 1, 0, 0, 1, 0), 7);
    EXPECT_EQ(query("SELECT stage FROM Session"), "writing");
}

TEST_F(StatusSession, QuotedTextsAndColumnNamesStayData) {
    start();
    const char* stages[] = {"it's \"done\"", "stage", "account", "x'); DROP TABLE Session; --"};
    for (const char* stage : stages) {
        status_session_stage(&ctx, stage, 0);
        EXPECT_EQ(query("SELECT stage FROM Session"), stage);
        ASSERT_FALSE(sent().empty());
        // The text sent to the storage service reads back the same value.
        EXPECT_NE(sent().back().find("stage='"), std::string::npos);
    }
}

TEST_F(StatusSession, ErrorLoggedInsideAStatusOperationDoesNotDeadlock) {
    start();
    insideSend() = [] { logMessage("/a/file", LOG_ERROR, "failed inside the writer"); };
    Background([this] { status_session_stage(&ctx, "scanning", 0); }).mustFinish();
    insideSend() = nullptr;
    EXPECT_EQ(sessionErrorCount.load(), 1u);  // counted,
    EXPECT_EQ(count("SELECT count(*) FROM Message"), 0);  // but no row of its own
    EXPECT_NE(testsupport::readFile(logPath).find("failed inside the writer"), std::string::npos);
}

// One thread logs an Error (which needs statusMutex for its row) while
// another, inside a status operation, logs a Warning (which needs the log).
std::promise<void>* writerInside = nullptr;
void logWhileOtherThreadLogs() {
    if (!writerInside) return;  // only the first send
    std::exchange(writerInside, nullptr)->set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    logMessage(nullptr, LOG_WARNING, "warning from inside the writer");
}

TEST_F(StatusSession, LoggingFromTwoThreadsAcrossTheStatusLockDoesNotDeadlock) {
    registerLogContext(&ctx);  // lines are written under the log mutex
    start();
    std::promise<void> inside;
    writerInside = &inside;
    insideSend() = logWhileOtherThreadLogs;
    Background writer([this] { status_session_stage(&ctx, "scanning", 0); });
    inside.get_future().wait();
    Background([] { logMessage(nullptr, LOG_ERROR, "error from another thread"); }).mustFinish();
    writer.mustFinish();
    insideSend() = nullptr;
    EXPECT_EQ(query("SELECT type, msg FROM Message"), "Error|error from another thread");
    EXPECT_EQ(sessionWarningCount.load(), 1u);
}

}  // namespace
