#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "catalogue/db_test_util.h"
#include "catalogue/entry_sql_int.h"
#include "catalogue/fsdb.h"
#include "catalogue/recording.h"
#include "catalogue/scan_int.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/statusdb.h"
#include "catalogue/vaultdb.h"
#include "foundation/context.h"
#include "foundation/runvalues.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "support/sqlite_faults.h"

using dbtest::shell;
using dbtest::shellCount;
using dbtest::textId;
using testsupport::TempDir;

namespace {

class FsDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbtest::startCapture(dir.file("run.html"));
        path = dir.file("fs.db");
    }
    void TearDown() override {
        closeDbHandle(&ctx.fsDb);
        verifyDatabases = 0;
        setDbRebuildFolder("");
        setSqlRetryWindows(0, 0);
        dbtest::stopCapture();
    }
    sqlite3* db() { return ctx.fsDb.connection; }
    void run(const std::string& sql) { ASSERT_EQ(execSQLRetry(db(), sql.c_str(), 0), 0) << sql; }
    std::vector<std::string> namesInDir(const std::string& folder) {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(folder)) {
            std::string name = e.path().filename().string();
            if (!name.ends_with("-journal")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    std::string path;
    EngineContext ctx;
};

// Counts the statements a connection runs.
int traceStatement(unsigned, void* count, void*, void*) {
    ++*static_cast<int*>(count);
    return 0;
}

// A first backup drops the indexes its recordings would rewrite and builds
// them once at its end (the one on inodeID first, the others after the
// check of the vaults' blocks); a run killed in between leaves them out,
// and the next open builds them again. A vault database gets its block-use
// index back the same way.
TEST_F(FsDbTest, IndexesALargePassDroppedComeBackAtItsEndOrAtTheNextOpen) {
    const std::string filesIndexes = "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Files';";
    const std::string sumIndexes = "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('ix_sumID','ix_is');";
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    createFilesIndexesFSDB(&ctx.fsDb);
    dropVersionIndexesFSDB(&ctx.fsDb);
    dropSumDigestIndexFSDB(&ctx.fsDb);
    buildVersionIndexesFSDB(&ctx.fsDb);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shellCount(path, filesIndexes), 9);
    EXPECT_EQ(shellCount(path, sumIndexes), 2);

    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    dropVersionIndexesFSDB(&ctx.fsDb);
    dropSumDigestIndexFSDB(&ctx.fsDb);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shellCount(path, filesIndexes), 1);  // the one the pass reads
    EXPECT_EQ(shellCount(path, sumIndexes), 0);
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shellCount(path, filesIndexes), 9);
    EXPECT_EQ(shellCount(path, sumIndexes), 2);

    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    dropVersionIndexesFSDB(&ctx.fsDb);
    dropSumDigestIndexFSDB(&ctx.fsDb);
    buildInodeIndexFSDB(&ctx.fsDb);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shellCount(path, filesIndexes), 2);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE name='ix_inodeID';"), 1);
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shellCount(path, filesIndexes), 9);
    EXPECT_EQ(shellCount(path, sumIndexes), 2);

    // A few at a time: what one call leaves, the next builds.
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    dropVersionIndexesFSDB(&ctx.fsDb);
    int allowed = 3;
    EXPECT_FALSE(buildVersionIndexesWhileFSDB(&ctx.fsDb, [&] { return allowed-- > 0; }));
    EXPECT_EQ(shellCount(path, filesIndexes), 4);  // the pass's own and three
    EXPECT_TRUE(buildVersionIndexesWhileFSDB(&ctx.fsDb, [] { return true; }));
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shellCount(path, filesIndexes), 9);
    EXPECT_EQ(shellCount(path, sumIndexes), 2);

    std::string vault = vaultDbPath(dir.path(), 0, 0);
    ASSERT_EQ(openVaultDB(vault.c_str(), &ctx.vaultDb[0], 3, 1), 0);
    const std::string passIndexes = "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('ix_blockIDB','ix_inodeIDI');";
    dropIndexesUnreadByPassVDB(&ctx.vaultDb[0]);
    ASSERT_EQ(closeDbHandle(&ctx.vaultDb[0]), 0);
    EXPECT_EQ(shellCount(vault, passIndexes), 0);
    ASSERT_EQ(openVaultDB(vault.c_str(), &ctx.vaultDb[0], 3, 1), 0);
    ASSERT_EQ(closeDbHandle(&ctx.vaultDb[0]), 0);
    EXPECT_EQ(shellCount(vault, passIndexes), 2);
    ASSERT_EQ(openVaultDB(vault.c_str(), &ctx.vaultDb[0], 3, 1), 0);
    dropIndexesUnreadByPassVDB(&ctx.vaultDb[0]);
    buildBlockUseIndexVDB(&ctx.vaultDb[0]);
    buildInodeIndexVDB(&ctx.vaultDb[0]);
    ASSERT_EQ(closeDbHandle(&ctx.vaultDb[0]), 0);
    EXPECT_EQ(shellCount(vault, passIndexes), 2);
}

// A large pass holds the sums in memory and records without Sums' index by
// digest: the rows it writes are those the look-up by that index gives,
// through savepoints and transactions taken back, and a row gone unseen.
TEST_F(FsDbTest, SumsHeldInMemoryRecordTheRowsTheIndexedLookUpRecords) {
    auto digest = [](uint8_t fill) {
        std::vector<uint8_t> d(32, fill);
        d[0] = static_cast<uint8_t>(fill * 7);
        return d;
    };
    const std::vector<uint8_t> a = digest(1), b = digest(2), c = digest(3);
    auto record = [&](int64_t sumID, const std::vector<uint8_t>& d) {
        EXPECT_EQ(recordVersionSum(&ctx.fsDb, sumID, d.data(), "f"), 0);
    };
    std::string rows[2];
    for (int held = 0; held < 2; held++) {
        SCOPED_TRACE(held);
        std::filesystem::remove(path);
        ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
        record(7, a);
        EXPECT_FALSE(holdSumsInMemory(&ctx.fsDb, 0));  // more rows than the pass records
        if (held) {
            ASSERT_TRUE(holdSumsInMemory(&ctx.fsDb, 1));
            dropSumDigestIndexFSDB(&ctx.fsDb);
        }
        ASSERT_EQ(beginTransaction(&ctx.fsDb), 0);
        ASSERT_EQ(openRecordingSavepoint(&ctx.fsDb), 0);
        record(7, a);  // listed
        record(8, a);  // the same digest under another sumID
        record(9, b);
        ASSERT_EQ(rollbackToRecordingSavepoint(&ctx.fsDb), 0);
        ASSERT_EQ(releaseRecordingSavepoint(&ctx.fsDb), 0);
        ASSERT_EQ(openRecordingSavepoint(&ctx.fsDb), 0);
        record(9, b);
        record(9, b);
        record(8, a);
        ASSERT_EQ(releaseRecordingSavepoint(&ctx.fsDb), 0);
        ASSERT_EQ(commitTransaction(&ctx.fsDb), 0);
        ASSERT_EQ(beginTransaction(&ctx.fsDb), 0);
        record(10, c);
        ASSERT_EQ(rollbackTransaction(&ctx.fsDb), 0);
        record(10, c);
        record(10, c);
        record(8, a);
        // A row gone behind the memory's back (as when SQLite takes a
        // transaction back on its own after a full disk) is written again.
        ASSERT_EQ(sqlite3_exec(ctx.fsDb.connection, "DELETE FROM Sums WHERE sumID=10;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        record(10, c);
        releaseSumsInMemory();
        ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
        rows[held] = shell(path, "SELECT group_concat(sumID || ':' || i1, ',') FROM (SELECT * FROM Sums ORDER BY rowid);");
    }
    EXPECT_EQ(rows[1], rows[0]);
    EXPECT_EQ(std::count(rows[0].begin(), rows[0].end(), ','), 4) << rows[0];  // 7:a, 9:b, 8:a, 8:a, 10:c
}

// After the merge's bulk insert, the version indexes are built only when
// the pass to follow keeps them: a pass over most of a large catalogue
// drops them anyway, so the merge leaves them to it.
TEST_F(FsDbTest, TheMergeLeavesTheVersionIndexesToALargePass) {
    const std::string filesIndexes = "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Files';";
    struct Case {
        int waiting, backedUp, indexesAfterMerge;
    } cases[] = {
        {20000, 0, 1},      // a first backup of a large tree
        {20000, 20000, 1},  // half the catalogue waits
        {20000, 20001, 9},  // less than half
        {19999, 0, 9},      // too few to be worth it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiting);
        ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
        ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
        shell(path, "DELETE FROM Files; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                        std::to_string(c.waiting + c.backedUp) +
                        ") INSERT INTO Files (fileID,inodeID) SELECT i, CASE WHEN i<=" + std::to_string(c.waiting) +
                        " THEN 0 ELSE i END FROM n;");
        ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
        dropFilesIndexesFSDB(&ctx.fsDb);
        rebuildFilesIndexesAfterMergeFSDB(&ctx.fsDb);
        ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
        EXPECT_EQ(shellCount(path, filesIndexes), c.indexesAfterMerge);
        if (c.indexesAfterMerge == 1) {
            EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE name='ix_fileID4';"), 1);
        }
    }
}

// The scan of a small folder tree goes without the Dirs indexes its walk
// does not read; the merge's end, or the next open, builds them again.
TEST_F(FsDbTest, ASmallTreesScanGoesWithoutTheFolderIndexesItDoesNotRead) {
    const std::string dirsIndexes = "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Dirs';";
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    dropDirsIndexesForScanFSDB(&ctx.fsDb);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shellCount(path, dirsIndexes), 5);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('ix3_dirID','ix4_dirID',"
                               "'ix7_dirID','ix8_dirID','ix9_dirID');"),
              5);
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);  // a stopped scan's indexes come back
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shellCount(path, dirsIndexes), 8);

    shell(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
                "INSERT INTO Dirs (dirID,parentID,fileID,name,type) SELECT 1, 1, i, 'f' || i, 1 FROM n;");
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    dropDirsIndexesForScanFSDB(&ctx.fsDb);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shellCount(path, dirsIndexes), 8);  // a large tree keeps them
}

TEST_F(FsDbTest, NewFileHasTheWholeSchema) {
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shell(path, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                          "ORDER BY name);"),
              "AgedInodes,Dirs,Files,KeyCheckCursor,Links,ScanFileList,ScanLinkList,Sums,VSS");
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='index';"), 18);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Files';"), 0);
    EXPECT_EQ(shell(path, "PRAGMA encoding;"), "UTF-16le");
    EXPECT_EQ(shell(path, "INSERT INTO Files (fileID) VALUES (1); "
                          "SELECT ver, delete_date, permission, mtime, force_backup, uid IS NULL, gid IS NULL, btime FROM "
                          "Files;"),
              "0|0|0|0|0|1|1|0");
    EXPECT_EQ(shell(path, "SELECT COUNT(*) FROM pragma_table_info('ScanFileList') WHERE name IN ('uid','gid','mtime');"),
              "3");
    EXPECT_EQ(shell(path, "SELECT COUNT(*) FROM pragma_table_info('Links') WHERE name IN ('delete_date','mtime','btime');"),
              "3");

    // The merge's index sets come and go.
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    createFilesIndexesFSDB(&ctx.fsDb);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Files';"), 9);
    dropFilesIndexesFSDB(&ctx.fsDb);
    dropDirsIndexesFSDB(&ctx.fsDb);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='index';"), 10);
}

// The file change counter of a database's header: one more at each commit.
uint32_t commitsOf(const std::string& file) {
    std::string header = testsupport::readFile(file).substr(0, 28);
    if (header.size() < 28) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(header.data()) + 24;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// A new database gets its whole schema in one commit (each commit costs
// several flushes to disk; a first backup made some ninety of them), and
// an open of a current file commits nothing new beyond clearing the scan's
// lists.
TEST_F(FsDbTest, ANewDatabaseIsMadeInOneCommit) {
    struct Case {
        const char* name;
        int (*open)(const char* path, DbHandle* handle);
        uint32_t reopenCommits;
    } cases[] = {
        {"fs.db", [](const char* p, DbHandle* h) { return openFSDB(p, h, 3, 1); }, 1},
        {"vault0000.db", [](const char* p, DbHandle* h) { return openVaultDB(p, h, 3, 1); }, 0},
        {"status.db", openStatusDB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.file(c.name);
        DbHandle h;
        ASSERT_EQ(c.open(file.c_str(), &h), 0);
        ASSERT_EQ(closeDbHandle(&h), 0);
        EXPECT_EQ(commitsOf(file), 1u);
        EXPECT_GT(shellCount(file, "SELECT COUNT(*) FROM sqlite_master WHERE type='index';"), 0);
        ASSERT_EQ(c.open(file.c_str(), &h), 0);
        ASSERT_EQ(closeDbHandle(&h), 0);
        EXPECT_LE(commitsOf(file), 1u + c.reopenCommits);
    }
}

TEST_F(FsDbTest, OlderSchemaIsMigratedQuietlyAndOnce) {
    dbtest::buildFromFixture(path, "fs_old.sql");
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shell(path, "SELECT group_concat(fileID || ':' || ver || ':' || delete_date || ':' || permission || ':' "
                          "|| mtime || ':' || force_backup || ':' || btime, ' ') FROM Files;"),
              "101:0:0:0:0:0:0 102:0:0:0:0:0:0 103:0:0:0:0:0:0");
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM pragma_table_info('ScanFileList') WHERE name IN "
                               "('dirID','parentID','date','permission','uid','gid','mtime');"),
              7);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM pragma_table_info('Dirs') WHERE name='permission';"), 1);
    // The scratch tables are emptied at every open; the catalogue is kept.
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM ScanFileList;"), 0);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM ScanLinkList;"), 0);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Dirs;"), 2);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Links;"), 1);
    // The look-ups of one entry find their indexes in an older file too.
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                               "('ix3_dirID','ix7_dirID','ix8_dirID','ix9_dirID','ix_linkIDS');"),
              5);

    std::string schema = shell(path, ".schema");
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shell(path, ".schema"), schema);
}

// The vaults drop only the contents this catalogue let go of: every way a
// version row stops naming a stored content is recorded, and nothing else.
// A file whose triggers were made with an older text (a list after NOT IN)
// has them replaced at its next open, and they do the same.
TEST_F(FsDbTest, EveryContentAVersionStopsNamingIsRecordedAsAged) {
    const std::string triggersWithAList =
        "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'aged_inode_%' AND sql LIKE '%NOT IN%';";
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    shell(path,
          "DROP TRIGGER aged_inode_deleted; DROP TRIGGER aged_inode_replaced;"
          "CREATE TRIGGER aged_inode_deleted AFTER DELETE ON Files WHEN OLD.inodeID NOT IN (0,-1,-2) "
          "BEGIN INSERT OR IGNORE INTO AgedInodes (inodeID) VALUES (OLD.inodeID); END;"
          "CREATE TRIGGER aged_inode_replaced AFTER UPDATE OF inodeID ON Files WHEN OLD.inodeID NOT IN (0,-1,-2) "
          "AND NEW.inodeID IS NOT OLD.inodeID BEGIN INSERT OR IGNORE INTO AgedInodes (inodeID) VALUES (OLD.inodeID); "
          "END;");
    ASSERT_EQ(shellCount(path, triggersWithAList), 2);
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    EXPECT_EQ(shellCount(path, triggersWithAList), 0);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger';"), 2);
    run("INSERT INTO Files (rowid,fileID,inodeID,shareBytes) VALUES (1,10,101,-1),(2,10,102,-1),(3,11,0,-1),"
        "(4,12,-2,-1),(5,13,-1,0),(6,14,104,-2),(7,15,105,-1),(8,16,106,-1),(9,17,107,-1),(10,18,0,-1),"
        "(11,19,109,-1),(12,20,NULL,-1),(13,21,NULL,-1);");
    ASSERT_EQ(shellCount(path, "SELECT COUNT(*) FROM AgedInodes;"), 0);  // a new version records nothing
    struct {
        const char* change;
        const char* recorded;  // AgedInodes afterwards
    } cases[] = {
        {"DELETE FROM Files WHERE rowid=1;", "101"},                              // retention
        {"DELETE FROM Files WHERE rowid IN (3,4,5);", "101"},                     // waiting, empty, share rows
        {"DELETE FROM Files WHERE fileID=14 AND shareBytes=-2;", "101,104"},      // de-selected
        {"UPDATE Files SET inodeID=115 WHERE rowid=7;", "101,104,105"},           // a forced backup's new content
        {"UPDATE Files SET inodeID=106, backup_date=5 WHERE rowid=8;", "101,104,105"},  // the same content
        {"UPDATE Files SET inodeID=117 WHERE rowid=10;", "101,104,105"},          // a waiting row backed up
        {"UPDATE Files SET inodeID=121 WHERE rowid=13;", "101,104,105"},          // no content before
        {"DELETE FROM Files WHERE rowid=12;", "101,104,105"},
        {"DELETE FROM Files WHERE fileID NOT IN (16,19);", "101,102,104,105,107,115,117,121"},
    };
    for (const auto& c : cases) {
        run(c.change);
        EXPECT_EQ(shell(path, "SELECT group_concat(inodeID, ',') FROM (SELECT inodeID FROM AgedInodes ORDER BY 1);"),
                  c.recorded)
            << c.change;
    }
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);

    // A file made before the table gains it at its next open, rows intact.
    std::filesystem::remove(path);
    dbtest::buildFromFixture(path, "fs_old.sql");
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    run("DELETE FROM Files WHERE fileID=101;");
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Files;"), 2);
    EXPECT_EQ(shell(path, "SELECT group_concat(inodeID, ',') FROM AgedInodes;"), "11");
}

TEST_F(FsDbTest, JournalModeFollowsTheSetting) {
    struct Case {
        int journal, onDisk;
        const char* mode;
    } cases[] = {{5, 1, "wal"}, {0, 1, "off"}, {3, 1, "truncate"}, {7, 1, "delete"}, {5, 0, "off"}};
    int n = 0;
    for (const Case& c : cases) {
        std::string file = dir.file("j" + std::to_string(n++) + ".db");
        ASSERT_EQ(openFSDB(file.c_str(), &ctx.fsDb, c.journal, c.onDisk), 0);
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(prepareWithRetry(db(), "PRAGMA journal_mode;", 0, &raw, nullptr), 0);
        Statement stmt(raw);
        ASSERT_EQ(stepWithRetry(raw), SQLITE_ROW);
        EXPECT_EQ(columnText(raw, 0), c.mode) << c.journal << " on disk " << c.onDisk;
        stmt.reset();
        ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    }
}

// A catalogue with enough rows for many pages, closed again.
void fillCatalogue(const std::string& path, int rows) {
    DbHandle h;
    ASSERT_EQ(openFSDB(path.c_str(), &h, 3, 1), 0);
    std::string sql = strFormat(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<%d) "
        "INSERT INTO Dirs (dirID, parentID, fileID, linkID, name, path, type) "
        "SELECT 7, 7, x, 0, printf('file-%%06d-with-a-longer-name', x), NULL, 1 FROM c;",
        rows);
    ASSERT_EQ(execSQLRetry(h.connection, sql.c_str(), 0), 0);
    ASSERT_EQ(execSQLRetry(h.connection, "INSERT INTO Files (fileID, inodeID, dirID) SELECT fileID, 5, 7 FROM Dirs;", 0),
              0);
    ASSERT_EQ(closeDbHandle(&h), 0);
}

long long rootPage(const std::string& path, const std::string& name) {
    return shellCount(path, "SELECT rootpage FROM sqlite_master WHERE name='" + name + "';");
}

TEST_F(FsDbTest, DamagedIndexIsRebuiltKeepingEveryRowAndEveryOldCopy) {
    TempDir cache;
    setDbRebuildFolder(cache.path());
    fillCatalogue(path, 3000);
    dbtest::damagePage(path, rootPage(path, "ix3_dirID"));
    ASSERT_NE(shell(path, "PRAGMA quick_check(1);"), "ok");

    verifyDatabases = 1;
    ASSERT_EQ(openAndVerifyFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_EQ(shell(path, "PRAGMA quick_check(1);"), "ok");
    EXPECT_EQ(shell(path, "PRAGMA encoding;"), "UTF-16le");
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Dirs;"), 3000);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Files;"), 3000);
    EXPECT_NE(shell(path + ".old", "PRAGMA quick_check(1);"), "ok");  // the damaged file
    EXPECT_EQ(shellCount(path + ".old", "SELECT COUNT(*) FROM Dirs;"), 3000);
    EXPECT_FALSE(dbtest::captured(LOG_WARNING, "rows"));
    EXPECT_TRUE(namesInDir(cache.path()).empty());  // the dump script is gone

    // A second rebuild keeps the first copy.
    dbtest::damagePage(path, rootPage(path, "ix3_dirID"));
    std::string firstCopy = testsupport::readFile(path + ".old");
    ASSERT_EQ(openAndVerifyFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    EXPECT_TRUE(testsupport::readFile(path + ".old") == firstCopy);
    EXPECT_NE(shell(path + ".old1", "PRAGMA quick_check(1);"), "ok");
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Dirs;"), 3000);
    EXPECT_EQ(namesInDir(dir.path()), (std::vector<std::string>{"fs.db", "fs.db.old", "fs.db.old1", "run.html"}));
}

TEST_F(FsDbTest, DamagedTableKeepsWhatCanBeReadAndReportsTheLoss) {
    fillCatalogue(path, 3000);
    // A page in the middle of the Dirs rows: a leaf of its table.
    long long pages = shellCount(path, "PRAGMA page_count;");
    long long leaf = shellCount(path, "SELECT pageno FROM dbstat WHERE name='Dirs' AND pagetype='leaf' LIMIT 1 OFFSET 5;");
    ASSERT_GT(leaf, 0);
    ASSERT_LT(leaf, pages);
    dbtest::damagePage(path, leaf);

    verifyDatabases = 1;
    ASSERT_EQ(openAndVerifyFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    long long kept = shellCount(path, "SELECT COUNT(*) FROM Dirs;");
    EXPECT_GT(kept, 2500);
    EXPECT_LT(kept, 3000);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Files;"), 3000);
    // Rows lost are an Error of the run, not a Warning.
    EXPECT_TRUE(dbtest::captured(LOG_ERROR, "Table Dirs of"));
    EXPECT_TRUE(std::filesystem::exists(path + ".old"));
}

TEST_F(FsDbTest, HealthyFileIsLeftAlone) {
    fillCatalogue(path, 10);
    verifyDatabases = 1;
    ASSERT_EQ(openAndVerifyFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    EXPECT_FALSE(std::filesystem::exists(path + ".old"));
}

TEST_F(FsDbTest, BusyFileIsNotTakenForADamagedOne) {
    fillCatalogue(path, 10);
    verifyDatabases = 1;
    setSqlRetryWindows(300, 300);
    {
        dbtest::LockHolder holder(path);
        EXPECT_EQ(openAndVerifyFSDB(path.c_str(), &ctx.fsDb, 3, 1), SQLITE_BUSY);
        EXPECT_EQ(ctx.fsDb.mode, DB_CLOSED);
    }
    setSqlRetryWindows(0, 0);
    EXPECT_FALSE(std::filesystem::exists(path + ".old"));
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Dirs;"), 10);
}

// The fault: a file that another program began to write between its open
// and its check (the check's read still busy when the wait ran out) was
// taken for a damaged one and rebuilt from a dump that could not read it,
// losing what that writer held. It is in use, not damaged: nothing is
// rebuilt, the open fails busy, and the failure's words name the file,
// that another connection holds it and which process.
TEST_F(FsDbTest, AFileHeldBusyPastTheWaitIsNotRebuiltAndItsHolderIsNamed) {
    fillCatalogue(path, 10);
    forgetRebuiltDatabases();
    verifyDatabases = 1;
    setSqlRetryWindows(300, 300);
    // Taken by the opener once its open went through.
    static std::unique_ptr<dbtest::LockHolder> holder;
    DbOpener openThenHeld = [](const char* p, DbHandle* h, int journal, int onDisk) {
        int rc = openFSDB(p, h, journal, onDisk);
        if (!holder) holder = std::make_unique<dbtest::LockHolder>(p);
        return rc;
    };
    static const char* const counts[] = {"SELECT COUNT(*) FROM Files;"};
    const DbKind kind = {"fs.db", "fs",
                         [](const char* p) {
                             DbHandle fresh;
                             int rc = openFSDB(p, &fresh, 3, 1);
                             closeDbHandle(&fresh);
                             return rc;
                         },
                         nullptr};
    int rc = openAndVerifyDatabase(path.c_str(), &ctx.fsDb, 3, 1, openThenHeld, counts, 1, kind);
    ASSERT_TRUE(holder);
    std::string words = databaseFileFailureText(path, rc);
    pid_t pid = holder->pid();
    holder.reset();
    setSqlRetryWindows(0, 0);
    EXPECT_EQ(rc, SQLITE_BUSY);
    EXPECT_EQ(ctx.fsDb.mode, DB_CLOSED);
    EXPECT_FALSE(databaseRebuiltThisRun(path));
    EXPECT_FALSE(dbtest::captured(LOG_WARNING, "Rebuilding"));
    EXPECT_FALSE(std::filesystem::exists(path + ".old"));
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Dirs;"), 10);
    EXPECT_NE(words.find("in [" + path + "]"), std::string::npos) << words;
    EXPECT_NE(words.find("another connection holds it (process " + std::to_string(pid) + " (sqlite3)): it is in "
                         "use, not damaged"),
              std::string::npos)
        << words;
}

// An open that must write (the scan's lists to clear, a migration) on a
// disk with no room: the open fails with that failure, whose words name
// the full disk, not with a commit that found no transaction (SQLite took
// it back) nor as if all went well. The file is not rebuilt (its rebuild
// could not be written either) and stays as it was.
TEST_F(FsDbTest, AnOpenThatFindsTheDiskFullFailsWithThatAndIsNotRebuilt) {
    using Opener = int (*)(const char*, DbHandle*);
    const struct {
        const char* what;
        const char* file;
        Opener open;
        const char* before;  // run on the file made by the opener
        const char* after;   // what still holds afterwards (1)
    } cases[] = {
        // Every open clears the scan's lists.
        {"fs.db", "fs.db",
         [](const char* p, DbHandle* h) { return openAndVerifyFSDB(p, h, 3, 1); },
         "INSERT INTO ScanFileList (fileID) VALUES (7);", "SELECT COUNT(*)=1 FROM ScanFileList;"},
        {"an older status.db", "status.db", openStatusDB, "ALTER TABLE ServerStats DROP COLUMN totalMemoryMB;",
         "SELECT COUNT(*)=0 FROM pragma_table_info('ServerStats') WHERE name='totalMemoryMB';"},
        {"an older vault database", "vault0000.db",
         [](const char* p, DbHandle* h) { return openAndVerifyVaultDB(p, h, 3, 1); },
         "ALTER TABLE Blocks DROP COLUMN rh;", "SELECT COUNT(*)=0 FROM pragma_table_info('Blocks') WHERE name='rh';"},
    };
    TempDir cache;
    setDbRebuildFolder(cache.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        std::string file = folder.file(c.file);
        DbHandle handle;
        ASSERT_EQ(c.open(file.c_str(), &handle), 0);
        ASSERT_EQ(closeDbHandle(&handle), 0);
        shell(file, c.before);
        ASSERT_EQ(shell(file, c.after), "1");

        verifyDatabases = 1;
        int rc;
        {
            testsupport::SqliteFaultLayer layer(c.file);
            layer.arm({testsupport::FileCall::WRITE, 1, SQLITE_FULL});
            rc = c.open(file.c_str(), &handle);
            EXPECT_TRUE(layer.fired());
        }
        verifyDatabases = 0;
        EXPECT_EQ(rc, SQLITE_FULL);
        EXPECT_EQ(handle.mode, DB_CLOSED);
        std::string words = databaseFileFailureText(file, rc);
        EXPECT_EQ(words.rfind("database or disk is full (SQLITE_FULL) in [" + file + "]; the disk is full: ", 0), 0u)
            << words;
        EXPECT_FALSE(std::filesystem::exists(file + ".old"));
        EXPECT_EQ(shell(file, c.after), "1");
        closeDbHandle(&handle);
    }

    // Nor is a file this process may only read taken for a damaged one
    // (the run is then another user's, in a folder it may write).
    if (geteuid() != 0) return;
    constexpr uid_t NOBODY = 65534;
    fillCatalogue(path, 10);
    ASSERT_EQ(chown(dir.path().c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    verifyDatabases = 1;
    setSqlRetryWindows(300, 300);
    ASSERT_EQ(seteuid(NOBODY), 0);
    int rc = openAndVerifyFSDB(path.c_str(), &ctx.fsDb, 3, 1);
    closeDbHandle(&ctx.fsDb);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(rc & 0xff, SQLITE_READONLY);
    EXPECT_FALSE(std::filesystem::exists(path + ".old"));
}

TEST_F(FsDbTest, FullPathsComeFromTheFolderAndNameRows) {
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    run("INSERT INTO Dirs (dirID, parentID, fileID, linkID, name, path, type) VALUES "
        "(10, 1, 0, 0, 'a', '/Users/a/', 0), (10, 10, 100, 0, 'x.txt', NULL, 1), (10, 10, 101, 0, 'y.txt', NULL, 1), "
        "(10, 10, 0, 300, 'l', NULL, 2), (20, 1, 0, 0, 'b', '/Users/b/', 0);");
    int statements = 0;
    sqlite3_trace_v2(db(), SQLITE_TRACE_STMT, traceStatement, &statements);

    std::string out;
    EXPECT_EQ(getFileFullPathFSDB(&ctx, &out, 10, 100), 0);
    EXPECT_EQ(out, "/Users/a/x.txt");
    EXPECT_EQ(statements, 2);
    EXPECT_EQ(getFileFullPathFSDB(&ctx, &out, 10, 101), 0);
    EXPECT_EQ(out, "/Users/a/y.txt");
    EXPECT_EQ(statements, 3);  // the folder came from the cache
    EXPECT_EQ(getFileFullPathFSDB(&ctx, &out, 20, 100), 4);
    EXPECT_EQ(getFileFullPathFSDB(&ctx, &out, 99, 100), 2);
    statements = 0;
    EXPECT_EQ(getFileFullPathFSDB(&ctx, &out, 10, 100), 0);
    EXPECT_EQ(statements, 2);  // the failed lookup emptied the cache

    EXPECT_EQ(getLinkFullPathFSDB(&ctx, &out, 10, 300), 0);
    EXPECT_EQ(out, "/Users/a/l");

    // The same lookups through an attached catalogue.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &other), SQLITE_OK);
    ASSERT_EQ(execSQLRetry(other, "PRAGMA encoding = 'UTF-16le';", 0), 0);  // as a vault database
    std::string attach = "ATTACH DATABASE '" + path + "' AS fsb;";
    ASSERT_EQ(execSQLRetry(other, attach.c_str(), 0), 0);
    EXPECT_EQ(getAttachedFileFullPathFSDB(&ctx, other, &out, 10, 101), 0);
    EXPECT_EQ(out, "/Users/a/y.txt");
    EXPECT_EQ(getAttachedFileFullPathFSDB(&ctx, other, &out, 10, 999), 4);
    sqlite3_close(other);

    // No catalogue open: an SQL failure.
    EngineContext closed;
    EXPECT_EQ(getFileFullPathFSDB(&closed, &out, 55, 1), 1);
    EXPECT_TRUE(dbtest::captured(LOG_FATAL, "Internal error (SQL 21 - 1)"));
}

TEST_F(FsDbTest, FolderPresenceComparesNamesAsTheFileSystemDoes) {
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(prepareWithRetry(db(), "INSERT INTO Dirs (dirID, path, type) VALUES (?1, ?2, 0);", 0, &raw, nullptr), 0);
    Statement insert(raw);
    for (std::string folder : {"/Users/a/", "/Users/Docs/", "/Users/say \"hi\"/"}) {
        sqlite3_bind_int64(raw, 1, textId(folder));
        sqlite3_bind_text(raw, 2, folder.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(stepWithRetry(raw), SQLITE_DONE);
        sqlite3_reset(raw);
    }
    insert.reset();

    struct Case {
        const char* path;
        int inFSDB, pathInFSDB;
    } cases[] = {
        {"/Users/a", 1, 0},          {"/Users/a/", 1, 1},           {"/Users/docs/", 0, 0},
        {"/Users/Docs/", 1, 1},      {"/Users/say \"hi\"/", 1, 1}, {"/Users/say \"\"hi\"\"/", 0, 0},
        {"/Users/b/", 0, 0},
    };
    for (const Case& c : cases) {
        int found = -1;
        EXPECT_EQ(isFolderInFSDB(&ctx, c.path, &found), 0);
        EXPECT_EQ(found, c.inFSDB) << c.path;
        EXPECT_EQ(isFolderPathInFSDB(&ctx, c.path, &found), 0);
        EXPECT_EQ(found, c.pathInFSDB) << c.path;
    }

    std::string text = "say \"hi\"";
    escapeDoubleQuotes(&text);
    EXPECT_EQ(text, "say \"\"hi\"\"");
}

// Each look-up of one entry seeks an index on the name, path or identity it
// compares, never walks the rows of a folder: that walk, once per entry,
// made a folder of N entries cost N² steps.
TEST_F(FsDbTest, EntryLookupsSeekAnIndex) {
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    const struct {
        const char* sql;
        const char* plan;
    } cases[] = {
        {DIRS_FOLDER_PRESENCE_SQL, "SEARCH Dirs USING INDEX ix7_dirID (parentID=? AND name=?)"},
        {DIRS_FILE_PRESENCE_SQL, "SEARCH Dirs USING INDEX ix3_dirID (dirID=? AND name=? AND type=?)"},
        {DIRS_LINK_PRESENCE_SQL, "SEARCH Dirs USING INDEX ix3_dirID (dirID=? AND name=? AND type=?)"},
        {DIRS_FOLDER_ROW_SQL, "SEARCH Dirs USING INDEX ix4_dirID (dirID=? AND type=?)"},
        {DIRS_FOLDER_FILES_SQL, "SEARCH Dirs USING INDEX ix4_dirID (dirID=? AND type=?)"},
        {DIRS_PATH_PRESENCE_SQL, "SEARCH Dirs USING INDEX ix8_dirID (path=?)"},
        {DIRS_FOLDER_PATH_SQL, "SEARCH Dirs USING INDEX ix4_dirID (dirID=? AND type=?)"},
        {DIRS_FILE_NAME_SQL, "SEARCH Dirs USING INDEX ix5_dirID (dirID=? AND fileID=? AND type=?)"},
        {DIRS_LINK_NAME_SQL, "SEARCH Dirs USING INDEX ix9_dirID (linkID=? AND dirID=?)"},
        {DIRS_LINK_CLEAR_SQL, "SEARCH Dirs USING INDEX ix9_dirID (linkID=?)"},
        {LINKS_PRESENCE_SQL, "SEARCH Links USING INDEX ix_multi1L (linkID=? AND date=?)"},
        {LINKS_PRESENCE_FUZZY_SQL, "SEARCH Links USING INDEX ix_multi3L (linkID=?)"},
        {LINKS_DELETE_SQL, "SEARCH Links USING INDEX ix_multi1L (linkID=? AND date=?)"},
        {SCAN_LINK_VISITED_SQL, "SEARCH ScanLinkList USING INDEX ix_linkIDS (linkID=?)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dbtest::queryPlan(db(), c.sql), std::vector<std::string>{c.plan}) << c.sql;
        EXPECT_EQ(dbtest::repreparesOverSteps(db(), c.sql), 0) << c.sql;
    }

    // Names that differ only in case stay apart: the byte comparison decides.
    run("INSERT INTO Dirs (dirID, parentID, fileID, linkID, name, path, type) VALUES "
        "(10, 1, 0, 0, 'Mail', '/Mail/', 0), (11, 1, 0, 0, 'mail', '/mail/', 0), "
        "(10, 10, 100, 0, 'A.eml', NULL, 1), (10, 10, 101, 0, 'a.eml', NULL, 1), (10, 10, 0, 300, 'L', NULL, 2);");
    auto first = [&](const char* sql, std::initializer_list<SqlValue> values) {
        SqlStatement row(db(), sql);
        int rc = row.first(values);
        return rc == SQLITE_ROW ? std::to_string(row.integer(0)) : rc == SQLITE_DONE ? "none" : "error";
    };
    const std::string mail = "mail", MAIL = "MAIL", a = "a.eml", A = "A.EML", l = "l", slashMail = "/Mail/",
                      slashMAIL = "/MAIL/";
    EXPECT_EQ(first(DIRS_FOLDER_PRESENCE_SQL, {1, mail}), "11");
    EXPECT_EQ(first(DIRS_FOLDER_PRESENCE_SQL, {1, MAIL}), "none");
    EXPECT_EQ(first(DIRS_FILE_PRESENCE_SQL, {10, a}), "10");
    EXPECT_EQ(first(DIRS_FILE_PRESENCE_SQL, {10, A}), "none");
    EXPECT_EQ(first(DIRS_LINK_PRESENCE_SQL, {10, l}), "none");
    EXPECT_EQ(first(DIRS_PATH_PRESENCE_SQL, {slashMail}), "0");
    EXPECT_EQ(first(DIRS_PATH_PRESENCE_SQL, {slashMAIL}), "none");
}

TEST_F(FsDbTest, LinkBackupDateIsSetOnce) {
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    run("INSERT INTO Links (linkID, backup_date) VALUES (5, 0);");
    EXPECT_EQ(setLinkBackupDateFSDB(&ctx, 5, 1111, 1234), 0);
    EXPECT_EQ(setLinkBackupDateFSDB(&ctx, 5, 2222, 5678), 0);
    EXPECT_EQ(shell(path, "SELECT backup_date, btime FROM Links WHERE linkID=5;"), "1111|1234");
    EngineContext closed;
    EXPECT_EQ(setLinkBackupDateFSDB(&closed, 5, 1, 1), 1);
}

TEST_F(FsDbTest, WriterIdentities) {
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    int statements = 0;
    sqlite3_trace_v2(db(), SQLITE_TRACE_STMT, traceStatement, &statements);
    int yes = -1;
    EXPECT_EQ(isNTDS(&ctx, 0, &yes), 0);
    EXPECT_EQ(yes, 0);
    EXPECT_EQ(isExchange(&ctx, 0, &yes), 0);
    EXPECT_EQ(statements, 0);  // vssID 0 is never a writer
    EXPECT_EQ(isNTDS(&ctx, 7, &yes), 0);
    EXPECT_EQ(isNTDS(&ctx, 7, &yes), 0);
    EXPECT_EQ(yes, 0);
    EXPECT_EQ(statements, 2);  // not known yet: asked every time

    run("INSERT INTO VSS VALUES (7, 'NTDS'), (8, 'Microsoft Exchange Writer');");
    statements = 0;
    EXPECT_EQ(isNTDS(&ctx, 7, &yes), 0);
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(isNTDS(&ctx, 7, &yes), 0);
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(isNTDS(&ctx, 8, &yes), 0);
    EXPECT_EQ(yes, 0);
    EXPECT_EQ(isExchange(&ctx, 8, &yes), 0);
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(statements, 2);
}

TEST(PermissionWordTest, PacksAndUnpacks) {
    uint64_t word = ((uint64_t)(501u * 65536u + 20u) << 32) | 0100644u;
    EXPECT_EQ(word, (uint64_t)(501ull * 65536 + 20) * 4294967296ull + 33188);
    uint32_t uid, gid, mode;
    unpackPermissionWord(word, &uid, &gid, &mode);
    EXPECT_EQ(uid, 501u);
    EXPECT_EQ(gid, 20u);
    EXPECT_EQ(mode, 0100644u);
    EXPECT_EQ(getPermissionWord("/no/such/path"), 0u);
    int64_t u = 0, g = 0;
    EXPECT_EQ(getPermissionWordWithIds("/no/such/path", &u, &g), 0u);
    EXPECT_EQ(u, -1);

    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    std::string file = dir.file("f");
    testsupport::writeFile(file, "x");
    chmod(file.c_str(), 0644);
    ASSERT_EQ(chown(file.c_str(), 501, 20), 0);
    EXPECT_EQ(getPermissionWord(file.c_str()), word);

    // Ids beyond 16 bits do not fit the word; the full ids come beside it.
    ASSERT_EQ(chown(file.c_str(), 70000, 70001), 0);
    uint64_t big = getPermissionWordWithIds(file.c_str(), &u, &g);
    EXPECT_EQ(u, 70000);
    EXPECT_EQ(g, 70001);
    EXPECT_EQ(big >> 32, (uint64_t)(uint32_t)((70000u << 16) | 70001u));
}

// What the encryption key guards: versions whose content is stored in
// blocks. A content's id is a digest's, of either sign; 0 waits for its
// backup, -1 and -2 hold no blocks. The key check reads versions stored
// block by block (ver 1), each content once, in the order of their ids;
// the whole-file form is not one.
TEST_F(FsDbTest, StoredContentsAreThoseWithBlocksOfEitherSign) {
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    createFilesIndexesFSDB(&ctx.fsDb);
    bool holds = true;
    ASSERT_EQ(holdsStoredContentsFSDB(&ctx.fsDb, &holds), 0);
    EXPECT_FALSE(holds) << "an empty catalogue";
    run("INSERT INTO Files (fileID,inodeID,bytes,ver) VALUES (1,0,10,1),(2,-1,20,1),(3,-2,0,1);");
    ASSERT_EQ(holdsStoredContentsFSDB(&ctx.fsDb, &holds), 0);
    EXPECT_FALSE(holds) << "only files waiting for their backup and contents without blocks";
    std::vector<StoredContentSample> samples;
    ASSERT_EQ(sampleStoredContentsFromFSDB(&ctx.fsDb, {}, 16, &samples), 0);
    EXPECT_TRUE(samples.empty());

    run("INSERT INTO Files (fileID,inodeID,bytes,ver) VALUES (4,-77,500,1);");
    ASSERT_EQ(holdsStoredContentsFSDB(&ctx.fsDb, &holds), 0);
    EXPECT_TRUE(holds) << "a content whose id is negative";
    run("INSERT INTO Files (fileID,inodeID,bytes,ver) VALUES (5,88,40,1),(6,99,5,0),(7,-66,300,1),(8,88,40,1);");
    ASSERT_EQ(sampleStoredContentsFromFSDB(&ctx.fsDb, {}, 16, &samples), 0);
    std::vector<int64_t> ids;
    for (const StoredContentSample& s : samples) ids.push_back(s.inodeID);
    EXPECT_EQ(ids, (std::vector<int64_t>{-77, -66, 88})) << "a content two versions share comes once";
    ASSERT_EQ(sampleStoredContentsFromFSDB(&ctx.fsDb, {}, 2, &samples), 0);
    EXPECT_EQ(samples.size(), 2u);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);

    // Asked of the file, as a tool does when its load stopped short.
    ASSERT_EQ(fileHoldsStoredContentsFSDB(path.c_str(), &holds), 0);
    EXPECT_TRUE(holds);
    ASSERT_EQ(fileHoldsStoredContentsFSDB(dir.file("none.db").c_str(), &holds), 0);
    EXPECT_FALSE(holds);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.db"))) << "the question makes no file";
    testsupport::writeFile(dir.file("garbage.db"), std::string(4096, 'x'));
    EXPECT_NE(fileHoldsStoredContentsFSDB(dir.file("garbage.db").c_str(), &holds), 0);
}

// The key check reads the stored contents a share at a time, from where
// its last share ended (kept for each vault from run to run): above that
// place, then on from the lowest, never one twice. A place whose content
// is gone (or never was) moves the reading on all the same.
TEST_F(FsDbTest, StoredContentsComeInTurnFromAPlaceThatGoesRound) {
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    createFilesIndexesFSDB(&ctx.fsDb);
    run("INSERT INTO Files (fileID,inodeID,bytes,ver) VALUES (1,40,1,1),(2,-50,1,1),(3,5,1,1),(4,20,1,1),(5,-10,1,1),"
        "(6,0,1,1),(7,-1,1,1),(8,-2,0,1),(9,30,1,0);");
    struct Share {
        const char* what;
        ContentCursor from;
        int limit;
        std::vector<int64_t> expected;
    };
    const Share shares[] = {
        {"from the start", {}, 2, {-50, -10}},
        {"on from a place", {true, -10}, 2, {5, 20}},
        {"round past the highest", {true, 20}, 2, {40, -50}},
        {"from the highest", {true, 40}, 2, {-50, -10}},
        {"from a place whose content is gone", {true, 7}, 2, {20, 40}},
        {"from below the lowest", {true, INT64_MIN}, 3, {-50, -10, 5}},
        {"more than there are", {true, 20}, 16, {40, -50, -10, 5, 20}},
    };
    for (const Share& share : shares) {
        std::vector<StoredContentSample> samples;
        ASSERT_EQ(sampleStoredContentsFromFSDB(&ctx.fsDb, share.from, share.limit, &samples), 0) << share.what;
        std::vector<int64_t> ids;
        for (const StoredContentSample& s : samples) ids.push_back(s.inodeID);
        EXPECT_EQ(ids, share.expected) << share.what;
    }

    // Each vault's place is its own, and outlives the run.
    ContentCursor cursor;
    ASSERT_EQ(readContentCursorFSDB(&ctx.fsDb, 3, &cursor), 0);
    EXPECT_FALSE(cursor.known);
    ASSERT_EQ(writeContentCursorFSDB(&ctx.fsDb, 3, 20), 0);
    ASSERT_EQ(writeContentCursorFSDB(&ctx.fsDb, 3, -10), 0);
    ASSERT_EQ(writeContentCursorFSDB(&ctx.fsDb, 0, 40), 0);
    ASSERT_EQ(closeDbHandle(&ctx.fsDb), 0);
    ASSERT_EQ(openFSDB(path.c_str(), &ctx.fsDb, 3, 1), 0);
    for (auto [slot, place] : {std::pair<int, int64_t>{3, -10}, {0, 40}}) {
        ASSERT_EQ(readContentCursorFSDB(&ctx.fsDb, slot, &cursor), 0);
        EXPECT_TRUE(cursor.known) << slot;
        EXPECT_EQ(cursor.after, place) << slot;
    }
    ASSERT_EQ(readContentCursorFSDB(&ctx.fsDb, 1, &cursor), 0);
    EXPECT_FALSE(cursor.known);
}

}  // namespace
