/*
 * Checks how a status database is created, upgraded, refused and rebuilt, and how values are
 * quoted into its SQL. The tests open a file through a DbHandle, then read the result back by path
 * with shell queries, so they judge what reached the file and not what the connection holds. Where
 * the schema is inspected, the handle is closed first. The expected table, index and column counts
 * are exact, so a schema change has to be carried into them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "catalogue/db_test_util.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/statusdb.h"
#include "foundation/context.h"

using dbtest::shell;
using dbtest::shellCount;
using testsupport::TempDir;

namespace {

// GoogleTest builds a new fixture for each test, so no test sees another's directory, file or
// handle.
class StatusDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbtest::startCapture(dir.file("run.html"));
        path = dir.file("status.db");
    }
    void TearDown() override {
        // Some tests have already closed h, or never got it open, so closing must also work on a
        // closed handle.
        closeDbHandle(&h);
        dbtest::stopCapture();
    }
    TempDir dir;
    std::string path;
    DbHandle h;
};

TEST_F(StatusDbTest, NewFileHasSeventeenTablesAndEighteenIndexes) {
    ASSERT_EQ(openStatusDB(path.c_str(), &h), 0);
    EXPECT_EQ(h.mode, DB_ON_DISK);
    closeDbHandle(&h);
    EXPECT_EQ(shell(path, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                          "ORDER BY rowid);"),
              "Accounts,Alerts,Connections,ServerStats,ServerPerformance,Session,Message,Backup,Restore,Share,"
              "Selections,Storage,Scan,Sync,Permissions,Throughput,WDI");
    // Indexes that SQLite makes itself for UNIQUE or PRIMARY KEY constraints would be counted here
    // too.
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='index';"), 18);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Throughput';"), 0);
    // Index names are unique across a whole SQLite database, so only one table can own this one.
    EXPECT_EQ(shell(path, "SELECT tbl_name FROM sqlite_master WHERE name='ix_sessionID';"), "Session");
    // SQLite fixes the encoding when the database is created; it cannot be changed afterwards.
    EXPECT_EQ(shell(path, "PRAGMA encoding;"), "UTF-16le");
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM pragma_table_info('Throughput');"), 33);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM pragma_table_info('ServerPerformance');"), 26);
    // SQLite accepts any type name, and one containing REAL still gives the column REAL affinity.
    EXPECT_EQ(shell(path, "SELECT type FROM pragma_table_info('ServerPerformance') WHERE name='read6Mbs';"), "REALMbs");
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM pragma_table_info('Session');"), 26);
}

TEST_F(StatusDbTest, OlderFileGainsItsColumnsOnce) {
    dbtest::buildFromFixture(path, "status_old.sql");
    ASSERT_EQ(openStatusDB(path.c_str(), &h), 0);
    closeDbHandle(&h);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM pragma_table_info('Session') WHERE name IN ('startdate','IP');"), 2);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM pragma_table_info('Backup') WHERE name='startdate';"), 1);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM pragma_table_info('Sync') WHERE name IN "
                               "('curbytes','totalbytes','startdate');"),
              3);
    EXPECT_EQ(shell(path, "SELECT sessionID, operation, stage FROM Session;"), "42|Backup|completed");
    // The second open finds the columns present and must leave the schema text exactly as it was.
    std::string schema = shell(path, ".schema");
    ASSERT_EQ(openStatusDB(path.c_str(), &h), 0);
    closeDbHandle(&h);
    EXPECT_EQ(shell(path, ".schema"), schema);
}

TEST_F(StatusDbTest, FileThatIsNoDatabaseLeavesTheHandleClosed) {
    // SQLite reads a file lazily, so a bad header shows only at the first statement, after a
    // connection already exists.
    testsupport::writeFile(path, std::string(4096, 'z'));
    EXPECT_NE(openStatusDB(path.c_str(), &h), 0);
    EXPECT_EQ(h.mode, DB_CLOSED);
    EXPECT_EQ(h.connection, nullptr);
}

TEST_F(StatusDbTest, StatusTextCarriesValuesAsQuotedLiterals) {
    ASSERT_EQ(openStatusDB(path.c_str(), &h), 0);
    struct Case {
        const char* value;
    } cases[] = {{"plain"}, {"it's"}, {"say \"hi\""}, {"msg"}, {"x'); DROP TABLE Message; --"}, {""}};
    long long id = 0;
    for (const Case& c : cases) {
        // %Q adds the quotes itself, while %q only doubles inner ones and needs them in the
        // format: it's becomes 'it''s' either way.
        std::string sql = formatStatusSQL("INSERT INTO Message (sessionID, type, msg, fname) VALUES (%lld, %Q, %Q, '%q');",
                                          ++id, "Error", c.value, c.value);
        ASSERT_EQ(execSQLRetry(h.connection, sql.c_str(), 0), 0) << sql;
        std::string back = shell(path, "SELECT msg || '|' || fname FROM Message WHERE sessionID=" + std::to_string(id) + ";");
        // The empty value must come back as "|"; had it been stored as NULL, the whole
        // concatenation would be NULL.
        EXPECT_EQ(back, std::string(c.value) + "|" + c.value);
    }
    EXPECT_EQ(formatStatusSQL("%Q", (const char*)nullptr), "NULL");
    // Six cases, six rows: the DROP TABLE text was stored as data.
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Message;"), 6);
}

TEST_F(StatusDbTest, RebuildKeepsSessionsAndItsOwnSchema) {
    ASSERT_EQ(openStatusDB(path.c_str(), &h), 0);
    ASSERT_EQ(execSQLRetry(h.connection,
                           "INSERT INTO Session (sessionID, operation, stage) VALUES (1, 'Backup', 'completed'), "
                           "(2, 'Restore', 'interrupted');",
                           0),
              0);
    closeDbHandle(&h);
    EXPECT_EQ(reformStatusDB(path.c_str(), 0), 0);
    EXPECT_EQ(shell(path, "SELECT group_concat(stage, ',') FROM Session;"), "completed,interrupted");
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='table';"), 17);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='index';"), 18);
    EXPECT_TRUE(std::filesystem::exists(path + ".old"));
}

}  // namespace
