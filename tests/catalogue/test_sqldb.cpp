#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "catalogue/db_test_util.h"
#include "catalogue/fsdb.h"
#include "catalogue/sqldb_int.h"
#include "foundation/context.h"
#include "foundation/testseam.h"

using dbtest::shell;
using dbtest::shellCount;
using testsupport::TempDir;

namespace {

class SqlLayerTest : public ::testing::Test {
protected:
    void SetUp() override { dbtest::startCapture(dir.file("run.html")); }
    void TearDown() override {
        closeDbHandle(&h);
        dbtest::stopCapture();
        setSqlRetryWindows(0, 0);
    }
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(dir.path())) {
            std::string n = e.path().filename().string();
            if (n.find("-save") != std::string::npos) names.push_back(n);
        }
        return names;
    }
    TempDir dir;
    DbHandle h;
};

TEST_F(SqlLayerTest, ExecutionQuietLoudAndEveryStatementOfAText) {
    ASSERT_EQ(openDbOnDisk(&h, dir.file("a.db").c_str()), 0);
    sqlite3* db = h.connection;
    EXPECT_EQ(execSQL(db, "NOT SQL AT ALL;", 0, 1), 0);
    EXPECT_EQ(execSQLRetryQuiet(db, "NOT SQL AT ALL;", 0), 0);
    EXPECT_EQ(execSQL(db, "NOT SQL AT ALL;", 0, 0), SQLITE_ERROR);
    EXPECT_EQ(execSQLRetry(db, "INSERT INTO missing VALUES (1);", 0), SQLITE_ERROR);

    // A statement buffer larger than its text, as callers pass them; the
    // second statement of a text runs too.
    char buffer[256] = "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1);  INSERT INTO t VALUES (2); ";
    EXPECT_EQ(execSQLRetry(db, buffer, sizeof buffer), 0);
    EXPECT_EQ(shellCount(h.path, "SELECT COUNT(*) FROM t;"), 2);

    // A failing statement stops the text; the ones before it stay done.
    EXPECT_EQ(execSQLRetry(db, "INSERT INTO t VALUES (3); INSERT INTO nowhere VALUES (4); INSERT INTO t VALUES (5);", 0),
              SQLITE_ERROR);
    EXPECT_EQ(shellCount(h.path, "SELECT COUNT(*) FROM t;"), 3);

    EXPECT_EQ(beginDBTransSQL(db), 0);
    EXPECT_EQ(beginDBTransSQL(db), 0);  // BEGIN inside a transaction
    EXPECT_EQ(execSQLRetry(db, "INSERT INTO t VALUES (6);", 0), 0);
    EXPECT_EQ(endDBTransSQL(db), 0);
    EXPECT_EQ(shellCount(h.path, "SELECT COUNT(*) FROM t;"), 4);
    EXPECT_FALSE(transactionOpenSQL(db));

    // An END that cannot commit (here a deferred constraint) says so, and
    // the transaction is not left open for later writes to join.
    EXPECT_EQ(execSQLRetry(db, "PRAGMA foreign_keys=ON; CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c "
                               "(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);", 0),
              0);
    EXPECT_EQ(beginDBTransSQL(db), 0);
    EXPECT_TRUE(transactionOpenSQL(db));
    EXPECT_EQ(execSQLRetry(db, "INSERT INTO t VALUES (7); INSERT INTO c VALUES (1);", 0), 0);
    EXPECT_EQ(endDBTransSQL(db), SQLITE_CONSTRAINT);
    EXPECT_FALSE(transactionOpenSQL(db));
    EXPECT_EQ(shellCount(h.path, "SELECT COUNT(*) FROM t;"), 4);
}

// Every value goes in as its kind; a kind the layer does not know fails
// the statement, which stores nothing, rather than storing NULL unseen.
TEST_F(SqlLayerTest, EachValueIsBoundAsItsKindAndAKindItCannotBindFailsTheStatement) {
    ASSERT_EQ(openDbOnDisk(&h, dir.file("a.db").c_str()), 0);
    sqlite3* db = h.connection;
    ASSERT_EQ(execSQLRetry(db, "CREATE TABLE v (n INTEGER, x);", 0), 0);
    const char bytes[] = {'\x01', '\x00', '\x02'};
    SqlValue unknown = SqlValue::null();
    unknown.kind = static_cast<SqlValue::Kind>(SqlValue::NUL + 1);
    const struct {
        int n;
        SqlValue value;
        const char* stored;  // typeof and quote() of what the row holds; null: no row
    } cases[] = {
        {1, SqlValue((int64_t)-7), "integer|-7"},
        {2, SqlValue(2.5), "real|2.5"},
        {3, SqlValue("text"), "text|'text'"},
        {4, SqlValue::blob(bytes, sizeof bytes), "blob|X'010002'"},
        {5, SqlValue::null(), "null|NULL"},
        {6, unknown, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        SqlStatement insert(db, "INSERT INTO v (n, x) VALUES (?1, ?2);");
        int rc = insert.run({c.n, c.value});
        std::string row = shell(h.path, "SELECT typeof(x), quote(x) FROM v WHERE n=" + std::to_string(c.n) + ";");
        if (c.stored) {
            EXPECT_EQ(rc, SQLITE_OK);
            EXPECT_EQ(row, c.stored);
        } else {
            EXPECT_EQ(rc, SQLITE_MISUSE);
            EXPECT_EQ(insert.failedBind(), 2);
            EXPECT_EQ(row, "");
        }
    }
}

// A write that makes SQLite take a group of writes back on its own (a
// database that may grow no more, as on a full disk): the group's end
// gives that failure, not success and not the commit's "no transaction is
// active", whether the writer passed the failure on or took it for one it
// may ignore; nothing of the group stays, and no transaction is left open.
TEST_F(SqlLayerTest, AGroupSqliteTookBackEndsWithTheFailureThatMadeItDoSo) {
    for (int passed : {SQLITE_FULL, SQLITE_OK}) {
        SCOPED_TRACE(passed);
        closeDbHandle(&h);
        std::filesystem::remove(dir.file("grouped.db"));
        ASSERT_EQ(openDbOnDisk(&h, dir.file("grouped.db").c_str()), SQLITE_OK);
        ASSERT_EQ(execSQL(h.connection, "CREATE TABLE t (x);", 0, 0), SQLITE_OK);
        int64_t pages = 0;
        {
            SqlStatement count(h.connection, "PRAGMA page_count;");
            ASSERT_EQ(count.first(), SQLITE_ROW);
            pages = count.integer(0);
        }
        std::string limit = "PRAGMA max_page_count = " + std::to_string(pages + 1) + ";";
        ASSERT_EQ(execSQL(h.connection, limit.c_str(), 0, 0), SQLITE_OK);

        ASSERT_TRUE(beginGroupedWrites(h.connection));
        ASSERT_EQ(execSQL(h.connection, "INSERT INTO t VALUES (1);", 0, 0), SQLITE_OK);
        int failed = execSQL(h.connection, "INSERT INTO t VALUES (zeroblob(100000));", 0, 0);
        ASSERT_EQ(failed & 0xff, SQLITE_FULL);
        ASSERT_FALSE(transactionOpenSQL(h.connection)) << "SQLite took the group back on its own";

        int ended = endGroupedWrites(h.connection, true, passed == SQLITE_OK ? SQLITE_OK : failed);
        EXPECT_EQ(ended & 0xff, SQLITE_FULL);
        EXPECT_FALSE(transactionOpenSQL(h.connection));
        SqlStatement rows(h.connection, "SELECT COUNT(*) FROM t;");
        ASSERT_EQ(rows.first(), SQLITE_ROW);
        EXPECT_EQ(rows.integer(0), 0);
    }
}

TEST_F(SqlLayerTest, HandleStatesAndFileMode) {
    std::string path = dir.file("b.db");
    testsupport::writeFile(path, "");
    chmod(path.c_str(), 0666);
    ASSERT_EQ(openDbOnDisk(&h, path.c_str()), 0);
    EXPECT_EQ(h.mode, DB_ON_DISK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(saveDbHandle(&h), 0);  // on disk: nothing to do
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(closeDbHandle(&h), 0);
    EXPECT_EQ(h.mode, DB_CLOSED);
    EXPECT_EQ(h.connection, nullptr);
    EXPECT_TRUE(h.path.empty());
    EXPECT_EQ(closeDbHandle(&h), 0);
    EXPECT_EQ(saveDbHandle(&h), 0);
    EXPECT_EQ(closeDbHandle(nullptr), 0);

    EngineContext ctx;
    closeContextDBs(&ctx);
    closeContextDBs(nullptr);
    EXPECT_EQ(ctx.fsDb.mode, DB_CLOSED);
}

// A database names the computer's files and the vaults' accounts: the file,
// its journal and every copy kept of it are the owner's alone, made so and
// narrowed when found wider (a narrower one stays as it is).
TEST_F(SqlLayerTest, DatabaseFilesJournalsAndKeptCopiesAreTheOwnersOnly) {
    std::vector<std::pair<std::string, mode_t>> expected;
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? (mode_t)(st.st_mode & 07777) : (mode_t)01000;
    };

    // Made on disk, and the journal of a write in progress.
    std::string fresh = dir.file("fresh.db");
    ASSERT_EQ(openDbOnDisk(&h, fresh.c_str()), 0);
    ASSERT_EQ(execSQLRetry(h.connection, "CREATE TABLE t (a TEXT); BEGIN; INSERT INTO t VALUES ('x');", 0), 0);
    EXPECT_EQ(modeOf(fresh + "-journal"), 0600u) << "the journal of a write";
    ASSERT_EQ(execSQLRetry(h.connection, "COMMIT;", 0), 0);
    closeDbHandle(&h);
    expected.push_back({fresh, 0600});

    // Found wider, with the copies that rebuilds kept and a journal left.
    std::string wide = dir.file("wide.db");
    testsupport::writeFile(wide, "");
    for (const char* kept : {"", ".old", ".old1", ".old2", "-journal"}) {
        testsupport::writeFile(wide + kept, "");
        chmod((wide + kept).c_str(), std::string(kept) == ".old2" ? 0400 : 0644);
    }
    ASSERT_EQ(openDbOnDisk(&h, wide.c_str()), 0);
    closeDbHandle(&h);
    for (const char* kept : {"", ".old", ".old1", "-journal"}) expected.push_back({wide + kept, 0600});
    expected.push_back({wide + ".old2", 0400});

    // Saved from memory, new and over a wider file.
    for (const char* name : {"memory.db", "memory-over.db"}) {
        std::string path = dir.file(name);
        if (std::string(name) == "memory-over.db") {
            testsupport::writeFile(path, "");
            chmod(path.c_str(), 0644);
        }
        ASSERT_EQ(openDbInMemory(&h, path.c_str()), 0);
        ASSERT_EQ(execSQLRetry(h.connection, "CREATE TABLE t (a TEXT);", 0), 0);
        ASSERT_EQ(closeDbHandle(&h), 0);
        expected.push_back({path, 0600});
    }

    // Rebuilt: the new file and the copy of the old one.
    std::string rebuilt = dir.file("fs.db");
    ASSERT_EQ(openDbOnDisk(&h, rebuilt.c_str()), 0);
    ASSERT_EQ(execSQLRetry(h.connection, "CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x');", 0), 0);
    closeDbHandle(&h);
    ASSERT_EQ(reformFSDB(rebuilt.c_str(), 0), 0);
    expected.push_back({rebuilt, 0600});
    expected.push_back({rebuilt + ".old", 0600});

    for (const auto& [path, mode] : expected) EXPECT_EQ(modeOf(path), mode) << path;
}

// fs.db may name blocks only the vault databases know: it is saved after
// them, and not at all when one of them could not be saved.
TEST_F(SqlLayerTest, ContextDatabasesSaveVaultsFirstAndKeepFsDbWhenAVaultFails) {
    for (bool vaultFails : {false, true}) {
        TempDir run;
        testsupport::writeFile(run.file("file"), "");
        EngineContext ctx;
        std::string vaultPath = vaultFails ? run.file("file") + "/vault0100.db" : run.file("vault0100.db");
        ASSERT_EQ(openDbInMemory(&ctx.vaultDb[0], vaultPath.c_str()), 0);
        ASSERT_EQ(openDbInMemory(&ctx.fsDb, run.file("fs.db").c_str()), 0);
        ASSERT_EQ(openDbInMemory(&ctx.statusDb, run.file("status.db").c_str()), 0);
        for (DbHandle* h : {&ctx.vaultDb[0], &ctx.fsDb, &ctx.statusDb})
            ASSERT_EQ(execSQLRetry(h->connection, "CREATE TABLE t (a INTEGER);", 0), 0);
        closeContextDBs(&ctx);
        EXPECT_EQ(ctx.fsDb.mode, DB_CLOSED);
        EXPECT_EQ(ctx.vaultDb[0].mode, DB_CLOSED);
        EXPECT_EQ(std::filesystem::exists(run.file("fs.db")), !vaultFails) << vaultFails;
        EXPECT_TRUE(std::filesystem::exists(run.file("status.db")));
    }
}

TEST_F(SqlLayerTest, MemoryModeSavesAndReloads) {
    std::string path = dir.file("m.db");
    ASSERT_EQ(openDbInMemory(&h, path.c_str()), 0);
    EXPECT_EQ(h.mode, DB_IN_MEMORY);
    EXPECT_FALSE(std::filesystem::exists(path));  // made at the first save
    ASSERT_EQ(execSQLRetry(h.connection, "CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('one');", 0), 0);
    ASSERT_EQ(saveDbHandle(&h), 0);
    EXPECT_EQ(shell(path, "SELECT a FROM t;"), "one");
    ASSERT_EQ(execSQLRetry(h.connection, "INSERT INTO t VALUES ('two');", 0), 0);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM t;"), 1);  // not saved yet
    ASSERT_EQ(closeDbHandle(&h), 0);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM t;"), 2);
    EXPECT_TRUE(leftovers().empty());

    ASSERT_EQ(openDbInMemory(&h, path.c_str()), 0);
    ASSERT_EQ(execSQLRetry(h.connection, "INSERT INTO t VALUES ('three');", 0), 0);
    ASSERT_EQ(closeDbHandle(&h), 0);
    EXPECT_EQ(shell(path, "SELECT group_concat(a, ',') FROM t;"), "one,two,three");

    // A memory handle without a path closes without writing anything.
    ASSERT_EQ(openDbInMemory(&h, dir.file("gone.db").c_str()), 0);
    h.path.clear();
    EXPECT_EQ(closeDbHandle(&h), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("gone.db")));
}

TEST_F(SqlLayerTest, MemoryModeLoadsFilesOfAnyPageSize) {
    std::string path = dir.file("small-pages.db");
    shell(path, "PRAGMA page_size=1024; CREATE TABLE t (a); INSERT INTO t VALUES (7);");
    ASSERT_EQ(shell(path, "PRAGMA page_size;"), "1024");
    ASSERT_EQ(openDbInMemory(&h, path.c_str()), 0);
    ASSERT_EQ(execSQLRetry(h.connection, "INSERT INTO t VALUES (8);", 0), 0);
    ASSERT_EQ(closeDbHandle(&h), 0);
    EXPECT_EQ(shell(path, "SELECT group_concat(a, ',') FROM t;"), "7,8");
}

TEST_F(SqlLayerTest, MemoryModeRefusesAFileThatIsNoDatabase) {
    std::string path = dir.file("junk.db");
    testsupport::writeFile(path, std::string(8192, 'x'));
    EXPECT_EQ(openDbInMemory(&h, path.c_str()), SQLITE_NOTADB);
    EXPECT_EQ(h.mode, DB_CLOSED);
    EXPECT_EQ(h.connection, nullptr);
    EXPECT_EQ(testsupport::readFile(path), std::string(8192, 'x'));
}

TEST_F(SqlLayerTest, FailedSaveKeepsTheOldFileAndTheMemoryDatabase) {
    // A name so long that no temporary name can be made beside it, while the
    // file and its journal fit (255 bytes): the save must fail without
    // touching the file.
    std::string name(244, 'n');
    name += ".db";
    std::string path = dir.file(name);
    shell(path, "CREATE TABLE t (a); INSERT INTO t VALUES (1);");
    ASSERT_EQ(openDbInMemory(&h, path.c_str()), 0);
    ASSERT_EQ(execSQLRetry(h.connection, "INSERT INTO t VALUES (2);", 0), 0);
    EXPECT_NE(saveDbHandle(&h), 0);
    EXPECT_TRUE(dbtest::captured(LOG_ERROR, "encountered when saving memory DB to"));
    EXPECT_EQ(h.mode, DB_IN_MEMORY);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM t;"), 1);
    EXPECT_EQ(shell(path, "PRAGMA quick_check;"), "ok");

    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(prepareWithRetry(h.connection, "SELECT COUNT(*) FROM t;", 0, &raw, nullptr), 0);
    Statement stmt(raw);
    ASSERT_EQ(stepWithRetry(raw), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(raw, 0), 2);
    stmt.reset();
    EXPECT_NE(closeDbHandle(&h), 0);  // the close reports it too, and clears
    EXPECT_EQ(h.mode, DB_CLOSED);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM t;"), 1);
}

TEST_F(SqlLayerTest, SaveWorksAgainOnceTheFolderIsBack) {
    std::string folder = dir.file("sub");
    std::filesystem::create_directory(folder);
    std::string path = folder + "/m.db";
    ASSERT_EQ(openDbInMemory(&h, path.c_str()), 0);
    ASSERT_EQ(execSQLRetry(h.connection, "CREATE TABLE t (a); INSERT INTO t VALUES (1);", 0), 0);
    std::filesystem::remove(folder);
    EXPECT_NE(saveDbHandle(&h), 0);
    std::filesystem::create_directory(folder);
    ASSERT_EQ(saveDbHandle(&h), 0);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM t;"), 1);
}

TEST_F(SqlLayerTest, BusyDatabaseIsWaitedOutWithinOneDeadline) {
    std::string path = dir.file("busy.db");
    shell(path, "CREATE TABLE t (a);");
    ASSERT_EQ(openDbOnDisk(&h, path.c_str()), 0);
    using Clock = std::chrono::steady_clock;
    {
        dbtest::LockHolder holder(path);
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            holder.release();
        });
        auto start = Clock::now();
        EXPECT_EQ(execSQLRetry(h.connection, "INSERT INTO t VALUES (1);", 0), 0);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
        releaser.join();
    }
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM t;"), 1);

    // Held past the window: busy comes back once the window is spent.
    setSqlRetryWindows(300, 300);
    dbtest::LockHolder holder(path);
    auto start = Clock::now();
    EXPECT_EQ(execSQLRetry(h.connection, "INSERT INTO t VALUES (2);", 0), SQLITE_BUSY);
    auto spent = Clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(200));
    EXPECT_LT(spent, std::chrono::milliseconds(3000));
    holder.release();
    EXPECT_EQ(execSQLRetry(h.connection, "INSERT INTO t VALUES (3);", 0), 0);
}

// While the file is held, another connection's write cannot commit (it is
// told busy, not let into the file) and the handle's own write waits in its
// cache: the file stays byte for byte the database it was, a copy of it is
// whole, and both writes go in once the hold ends.
TEST_F(SqlLayerTest, AHeldFileStaysTheDatabaseItWasUntilTheHoldEnds) {
    std::string path = dir.file("held.db");
    shell(path, "PRAGMA journal_mode=TRUNCATE; CREATE TABLE t (a); INSERT INTO t VALUES (1);");
    ASSERT_EQ(openDbOnDisk(&h, path.c_str()), 0);
    std::string before = testsupport::readFile(path);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    {
        DatabaseFileHold hold(&h);
        ASSERT_TRUE(hold.held());
        // Bulky enough that a cache allowed to spill would write the file.
        ASSERT_EQ(execSQLRetry(h.connection, "PRAGMA cache_size=10;", 0), 0);
        EXPECT_EQ(execSQLRetry(h.connection,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                               "INSERT INTO t SELECT randomblob(3000) FROM n;",
                               0),
                  0);
        EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (2);", nullptr, nullptr, nullptr), SQLITE_BUSY);
        EXPECT_TRUE(testsupport::readFile(path) == before) << "the held file changed";
        std::string copy = dir.file("copy.db");
        testsupport::writeFile(copy, testsupport::readFile(path));
        EXPECT_EQ(shell(copy, "PRAGMA integrity_check;"), "ok");
        EXPECT_EQ(shellCount(copy, "SELECT COUNT(*) FROM t;"), 1);
    }
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM t;"), 201);
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (2);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM t;"), 202);
}

// Databases whose file alone is not the database, or that a transaction of
// their own connection already holds, are not held (the caller takes a
// snapshot); the hold leaves the connection as it found it.
TEST_F(SqlLayerTest, OnlyAFileThatIsTheWholeDatabaseIsHeld) {
    struct Case {
        const char* name;
        bool inMemory;
        const char* before;  // run on the handle's connection first
        bool held;
    } cases[] = {
        {"on disk", false, "", true},
        {"in memory", true, "", false},
        {"write-ahead log", false, "PRAGMA journal_mode=WAL;", false},
        {"inside a transaction", false, "BEGIN; INSERT INTO t VALUES (9);", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("case" + std::to_string(n++) + ".db");
        shell(path, "CREATE TABLE t (a);");
        DbHandle handle;
        ASSERT_EQ(c.inMemory ? openDbInMemory(&handle, path.c_str()) : openDbOnDisk(&handle, path.c_str()), 0);
        ASSERT_EQ(execSQLRetry(handle.connection, c.before, 0), 0);
        bool autocommit = sqlite3_get_autocommit(handle.connection) != 0;
        {
            DatabaseFileHold hold(&handle);
            EXPECT_EQ(hold.held(), c.held);
        }
        EXPECT_EQ(sqlite3_get_autocommit(handle.connection) != 0, autocommit);
        discardDbHandle(&handle);
    }
}

// The free pages that deleted rows leave, as a compaction would reclaim.
TEST_F(SqlLayerTest, PageCountsShowTheFreePagesOfDeletedRows) {
    ASSERT_EQ(openDbOnDisk(&h, dir.file("pages.db").c_str()), 0);
    ASSERT_EQ(execSQLRetry(h.connection,
                           "CREATE TABLE t (a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                           "i<100) INSERT INTO t SELECT randomblob(3000) FROM n;",
                           0),
              0);
    DbPageCounts counts;
    ASSERT_EQ(readPageCounts(&h, &counts), 0);
    EXPECT_GE(counts.pages, 100);
    EXPECT_EQ(counts.freePages, 0);
    ASSERT_EQ(execSQLRetry(h.connection, "DELETE FROM t;", 0), 0);
    DbPageCounts after;
    ASSERT_EQ(readPageCounts(&h, &after), 0);
    EXPECT_EQ(after.pages, counts.pages);
    EXPECT_GE(after.freePages, 99);
}

}  // namespace
