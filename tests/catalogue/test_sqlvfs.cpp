// The file layer under every connection: a journal's appends combined, a
// database read in order read ahead, and what SQLite relies on kept (a
// rollback, a killed writer's journal rolled back by the next opener).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "support/test_support.h"

using testsupport::TempDir;

namespace {

// The process's read or write system calls so far (/proc/self/io).
long long ioCalls(const char* field) {
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value)
        if (name == std::string(field) + ":") return value;
    return -1;
}

void run(sqlite3* db, const char* sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

std::string text(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        out = (const char*)sqlite3_column_text(stmt, 0);
    sqlite3_finalize(stmt);
    return out;
}

constexpr int ROWS = 2000;  // a row of 1,000 bytes each: about 600 pages

// A database of ROWS rows of 1,000 bytes, committed, in the journal mode
// the catalogue uses by default.
sqlite3* openFilled(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(openDbWithRetry(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX),
              SQLITE_OK);
    run(db, "PRAGMA page_size=4096; PRAGMA journal_mode=TRUNCATE; PRAGMA cache_size=-16384;");
    run(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB);");
    run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
            "INSERT INTO t SELECT i, zeroblob(1000) FROM n;");
    return db;
}

// A transaction that changes every page of the table writes each page's
// old content into the journal: three writes a page by SQLite's count, far
// fewer once combined.
TEST(SqlFileLayer, AJournalsAppendsReachTheKernelInFewWrites) {
    TempDir dir("krels3vfs");
    sqlite3* db = openFilled(dir.file("a.db"));
    long long before = ioCalls("syscw");
    run(db, "BEGIN; UPDATE t SET v=randomblob(1000); COMMIT;");
    long long writes = ioCalls("syscw") - before;
    int pages = std::stoi(text(db, "PRAGMA page_count;"));
    // The database's own pages are written one by one; the journal's pages
    // three writes each before.
    EXPECT_GT(pages, 500);
    EXPECT_LT(writes, pages + pages / 4) << "write calls of a commit of " << pages << " pages";
    EXPECT_EQ(text(db, "PRAGMA integrity_check;"), "ok");
    sqlite3_close(db);
}

// A table walked whole on a connection whose cache cannot hold it reads
// its pages many at a time.
TEST(SqlFileLayer, ATableWalkedInOrderIsReadManyPagesAtATime) {
    TempDir dir("krels3vfs");
    std::string path = dir.file("b.db");
    sqlite3_close(openFilled(path));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    run(db, "PRAGMA cache_size=10;");
    long long before = ioCalls("syscr");
    EXPECT_EQ(text(db, "SELECT count(*) FROM t WHERE length(v)=1000;"), std::to_string(ROWS));
    long long reads = ioCalls("syscr") - before;
    EXPECT_LT(reads, 600 / 4) << "read calls of a walk of about 600 pages";
    sqlite3_close(db);
}

// A rollback reads the combined journal back whole, and a writer killed in
// the middle of a transaction whose pages already went into the database
// (a cache too small to hold them) leaves a journal the next opener rolls
// back to the last commit.
TEST(SqlFileLayer, ARollbackAndAKilledWritersJournalRestoreTheLastCommit) {
    TempDir dir("krels3vfs");
    std::string path = dir.file("c.db");
    sqlite3* db = openFilled(path);
    std::string sum = text(db, "SELECT sum(length(v)) || ':' || count(*) || ':' || hex(substr(v,1,4)) FROM t;");
    run(db, "BEGIN; UPDATE t SET v=randomblob(999); ROLLBACK;");
    EXPECT_EQ(text(db, "SELECT sum(length(v)) || ':' || count(*) || ':' || hex(substr(v,1,4)) FROM t;"), sum);
    sqlite3_close(db);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* w = nullptr;
        if (sqlite3_open_v2(path.c_str(), &w, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) _exit(2);
        sqlite3_exec(w, "PRAGMA journal_mode=TRUNCATE; PRAGMA cache_size=5; BEGIN; UPDATE t SET v=randomblob(999);",
                     nullptr, nullptr, nullptr);
        _exit(0);  // killed: no commit, no rollback, nothing closed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(text(db, "SELECT sum(length(v)) || ':' || count(*) || ':' || hex(substr(v,1,4)) FROM t;"), sum);
    EXPECT_EQ(text(db, "PRAGMA integrity_check;"), "ok");
    sqlite3_close(db);
}

}  // namespace
