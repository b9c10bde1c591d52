// A fixture for the scan, merge, filter and storage tests: a temporary tree,
// a fresh fs.db, selections in the Everyday list, and readers of the rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>

#include "catalogue/db_test_util.h"
#include "catalogue/fsdb.h"
#include "catalogue/scan.h"
#include "catalogue/sqldb_int.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/testseam.h"
#include "foundation/timeutil.h"

namespace scantest {

constexpr int64_t DAY_MICROS = 86400LL * 1000000;
constexpr int64_t DAY_TICKS = 864000000000LL;

class ScanFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dbtest::startCapture(dir.file("run.html"));
        // A Fatal Error that an earlier test logged with no flag registered
        // is held for the next flag; this test's context must not get it.
        EngineContext absorber;
        setLogFatalFlag(&absorber);
        setLogFatalFlag(&ctx);
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        root = std::string(real) + "/tree";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        dbPath = dir.file("fs.db");
        ASSERT_EQ(openFSDB(dbPath.c_str(), &ctx.fsDb, 3, 1), 0);
        quicken();
        ctx.compression = 5;
        ctx.retention = 30;
        ctx.preservedeleted = 1;
    }
    void TearDown() override {
        closeContextDBs(&ctx);
        setClockSource(nullptr);
        resetRunValues();
        dbtest::stopCapture();
    }

    // Paths below the tree.
    std::string at(const std::string& relative) const { return root + "/" + relative; }
    void file(const std::string& relative, const std::string& data = "x") {
        testsupport::writeFile(at(relative), data);
    }
    void folder(const std::string& relative) { ASSERT_EQ(mkdir(at(relative).c_str(), 0755), 0); }
    void link(const std::string& relative, const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), at(relative).c_str()), 0);
    }

    void select(int kind, const std::string& text, int recursive = 1, const std::string& source = "/test.sel") {
        SelectionEntry e;
        e.kind = (uint16_t)kind;
        e.text = text;
        e.source = source;
        e.recursive = (uint32_t)recursive;
        ctx.selectionDays[DAY_EVERYDAY].entries.push_back(e);
    }

    // What the scan's passes work on: the fixture's context.
    ScanRecords records() { return {.settings = &ctx, .run = &ctx, .dbs = &ctx}; }

    // One scan as a run makes it: the catalogue freshly opened (which
    // recreates the scratch tables the scan drops at its end).
    void scan() {
        closeDbHandle(&ctx.fsDb);
        ASSERT_EQ(openFSDB(dbPath.c_str(), &ctx.fsDb, 3, 1), 0);
        quicken();
        doSelections(records(), 0);
    }

    // The tests need no crash safety: no flush per statement.
    void quicken() { execSQLRetry(db(), "PRAGMA synchronous=OFF;", 0); }
    sqlite3* db() { return ctx.fsDb.connection; }
    int64_t number(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        int64_t v = -999;
        if (stmt && sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return v;
    }
    void run(const std::string& sql) { ASSERT_EQ(execSQLRetry(db(), sql.c_str(), 0), 0) << sql; }

    // Full paths of the Files rows that the condition picks.
    std::set<std::string> paths(const std::string& where) {
        std::set<std::string> out;
        std::string sql = "SELECT dirID,fileID FROM Files WHERE " + where + ";";
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string p;
            EXPECT_EQ(getFileFullPathFSDB(&ctx, &p, sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)), 0);
            out.insert(p.substr(0, root.size()) == root ? p.substr(root.size() + 1) : p);
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::set<std::string> waiting() { return paths("inodeID=0"); }

    // Records every waiting version as backed up at the given time.
    void markBackedUp(FileTime when) {
        run("UPDATE Files SET inodeID=fileID, sumID=1, backup_date=" + std::to_string(when) + " WHERE inodeID=0;");
    }

    // Stands the clock still at the given day after a fixed start.
    void setDay(int day) { setFixedClock(START_MICROS + day * DAY_MICROS); }
    FileTime ticksOfDay(int day) {
        setDay(day);
        SystemTime t;
        GetLocalTime(&t);
        FileTime ft = 0;
        SystemTimeToFileTime(&t, &ft);
        return ft;
    }
    static constexpr int64_t START_MICROS = 1700000000LL * 1000000;

    testsupport::TempDir dir;
    std::string root, dbPath;
    EngineContext ctx;
};

}  // namespace scantest
