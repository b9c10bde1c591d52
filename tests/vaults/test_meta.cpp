#include <gtest/gtest.h>
#include <sqlite3.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_util.h"
#include "catalogue/sqldb.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/prefs.h"
#include "vaults/layout.h"
#include "vaults/meta.h"

namespace {

using archivetest::ArchiveFixture;
using archivetest::exists;
using testsupport::readFile;
using testsupport::writeFile;

// Runs SQL on a database file through a connection of its own.
void runSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The single integer a query gives; -1 when it fails.
int64_t queryInt(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    int64_t value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> folderEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::string integrity(const std::string& path) {
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            result = (const char*)sqlite3_column_text(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
}

class MetaTest : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        runSql(install + "/fs.db", "CREATE TABLE Files(fileID INTEGER); INSERT INTO Files VALUES (1),(2),(3);");
        runSql(install + "/status.db", "CREATE TABLE Session(sessionID INTEGER, startdate TEXT);");
        runSql(install + "/vault0000.db", "CREATE TABLE Blocks(blockID INTEGER); INSERT INTO Blocks VALUES (7);");
        ASSERT_EQ(SQLITE_OK, openDbOnDisk(&ctx.fsDb, (install + "/fs.db").c_str()));
        ASSERT_EQ(SQLITE_OK, openDbOnDisk(&ctx.statusDb, (install + "/status.db").c_str()));
        ASSERT_EQ(SQLITE_OK, openDbInMemory(&ctx.vaultDb[0], (install + "/vault0000.db").c_str()));
        writeFile(install + "/krels3.jpg", "logo");
        writeFile(install + "/krels3.hlp", "https://help.example/");
    }
    void TearDown() override {
        closeContextDBs(&ctx);
        ArchiveFixture::TearDown();
    }

    // A second vault of method 0 in slot 1, in use and enabled; a remote
    // slot uses the layout texts as they stand, so they name folders here,
    // below the local vault folder (where every folder slot's objects lie).
    std::string addRemoteSlot() {
        std::string root = vault + "/remote/krels3/acme";
        setLayout(root);
        ctx.rflags[1] = 1;
        ctx.rindices = 1;
        runSql(install + "/vault0100.db", "CREATE TABLE Blocks(blockID INTEGER);");
        // A folder destination other than the local vault does not make
        // folders; object stores need none.
        std::string meta = vaultKindFolder(&ctx, 1, LAYOUT_META);
        createDirectories((meta + "/05").c_str());
        // The archive looks at the key chain archived in the settings
        // folder first: a folder that lists, as a store's prefix does.
        createDirectories((vaultKindFolder(&ctx, 1, LAYOUT_SETTINGS) + "/05").c_str());
        return meta;
    }

    std::string decipherToFile(const std::string& path) {
        std::string out = cache + "/fs.plain";
        unlink(out.c_str());
        return decryptFileWithAccountKey({.settings = &ctx, .identity = &ctx, .run = &ctx}, path.c_str(), out.c_str()) == 0 ? out : "";
    }
};

TEST_F(MetaTest, FullPassFillsTheMetaFolders) {
    std::string remote = addRemoteSlot();
    std::string localMeta = local(LAYOUT_META);
    EXPECT_EQ(0, archiveMeta(&ctx, 0, 1));

    for (const std::string& folder : {remote, remote + "/05", localMeta, localMeta + "/05"}) {
        SCOPED_TRACE(folder);
        std::string plain = decipherToFile(folder + "/fs.rdb");
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(3, queryInt(plain, "SELECT COUNT(*) FROM Files;"));
        EXPECT_EQ("ok", integrity(plain));
        EXPECT_EQ("ok", integrity(folder + "/status.db"));
        EXPECT_EQ(7, queryInt(folder + "/vault0000.db", "SELECT blockID FROM Blocks;"));
        EXPECT_EQ("ok", integrity(folder + "/vault0100.db"));
    }
    for (const std::string& folder : {remote, remote + "/05", localMeta + "/05"}) {
        EXPECT_EQ("logo", readFile(folder + "/logo.jpg"));
        EXPECT_EQ("https://help.example/", readFile(folder + "/helpurl.txt"));
    }
    EXPECT_FALSE(exists(localMeta + "/logo.jpg"));
    EXPECT_FALSE(exists(localMeta + "/helpurl.txt"));
    EXPECT_FALSE(exists(install + "/fs.rdb"));
}

TEST_F(MetaTest, FinalPassRefreshesOnlyStatusLogoAndHelp) {
    std::string meta = local(LAYOUT_META);
    ASSERT_EQ(0, archiveMeta(&ctx, 0, 1));
    std::string rdb = readFile(meta + "/fs.rdb");

    runSql(install + "/fs.db", "INSERT INTO Files VALUES (4);");
    runSql(install + "/status.db", "INSERT INTO Session VALUES (1, '2026-05-05 11:59:00');");
    writeFile(install + "/krels3.jpg", "new logo");
    EXPECT_EQ(0, archiveMeta(&ctx, 1, 1));

    EXPECT_EQ(rdb, readFile(meta + "/fs.rdb"));
    EXPECT_EQ(1, queryInt(meta + "/status.db", "SELECT COUNT(*) FROM Session;"));
    EXPECT_EQ(1, queryInt(meta + "/05/status.db", "SELECT COUNT(*) FROM Session;"));
    EXPECT_EQ("new logo", readFile(meta + "/05/logo.jpg"));

    // Without the database upload a pass is the same as the final one.
    runSql(install + "/status.db", "INSERT INTO Session VALUES (2, '2026-05-05 12:00:00');");
    EXPECT_EQ(0, archiveMeta(&ctx, 0, 0));
    EXPECT_EQ(rdb, readFile(meta + "/fs.rdb"));
    EXPECT_EQ(2, queryInt(meta + "/status.db", "SELECT COUNT(*) FROM Session;"));
}

// The copies hold every committed row even while other connections write:
// in a rollback-journal mode the writers wait while a file is copied as it
// is; in write-ahead-log mode, where committed rows live beside the file
// until a checkpoint and a copy of the file alone would miss them, the copy
// is a snapshot.
TEST_F(MetaTest, CopiesStayConsistentWhileOtherConnectionsWrite) {
    // Write-ahead logging last: a file leaves it only with no other connection open.
    for (const char* mode : {"DELETE", "TRUNCATE", "WAL"}) {
        SCOPED_TRACE(mode);
        std::string pragma = std::string("PRAGMA journal_mode=") + mode + "; DROP TABLE IF EXISTS Pairs; CREATE TABLE Pairs(n INTEGER);";
        for (const std::string& db : {ctx.statusDb.path, ctx.fsDb.path}) runSql(db, pragma);
        std::atomic<bool> stop{false};
        std::atomic<int64_t> committed{0};
        std::thread writer([&] {
            sqlite3* dbs[2] = {};
            sqlite3_open(ctx.statusDb.path.c_str(), &dbs[0]);
            sqlite3_open(ctx.fsDb.path.c_str(), &dbs[1]);
            for (sqlite3* db : dbs) {
                sqlite3_busy_timeout(db, 5000);
                sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
            }
            while (!stop) {
                bool both = true;
                for (sqlite3* db : dbs)
                    both = sqlite3_exec(db, "BEGIN; INSERT INTO Pairs VALUES (1); INSERT INTO Pairs VALUES (2); COMMIT;",
                                        nullptr, nullptr, nullptr) == SQLITE_OK && both;
                if (both) committed++;
                usleep(1000);  // a busy writer, but one that lets readers in
            }
            for (sqlite3* db : dbs) sqlite3_close(db);
        });
        while (committed == 0) usleep(1000);
        for (int round = 0; round < 3; round++) {
            int64_t before = committed;
            archiveMeta(&ctx, 0, 1);
            copyStatusDbToVaults(&ctx);
            for (const std::string& folder : {local(LAYOUT_META), local(LAYOUT_META) + "/05"}) {
                SCOPED_TRACE(folder);
                std::string plain = decipherToFile(folder + "/fs.rdb");
                for (const std::string& copy : {folder + "/status.db", plain}) {
                    EXPECT_EQ("ok", integrity(copy));
                    int64_t rows = queryInt(copy, "SELECT COUNT(*) FROM Pairs;");
                    EXPECT_GE(rows, 2 * before);
                    EXPECT_EQ(0, rows % 2);
                }
            }
        }
        stop = true;
        writer.join();
    }
}

// A compaction rewrites the whole file: only a database whose free pages
// are a tenth of it or more is compacted, not counting the pages the scan's
// dropped lists left (the next scan fills them again). Either way its line
// says 0.
TEST_F(MetaTest, CompactsOnlyADatabaseWithATenthOfItsPagesFree) {
    struct Case {
        const char* name;
        int deleted;  // of 1,000 rows of one page each
        int64_t scanListPages;
        bool compacted;
    } cases[] = {
        {"half free", 500, 0, true},
        {"a tenth free", 110, 0, true},
        {"few free", 30, 0, false},
        {"none free", 0, 0, false},
        {"half free, all of it the scan's lists", 500, 500, false},
        {"half free, a fifth the scan's lists", 500, 200, true},
        {"a tenth free, some of it the scan's lists", 110, 60, false},
    };
    std::string logFile = dir.file("run.html");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runSql(install + "/fs.db",
               "DROP TABLE IF EXISTS Bulk; VACUUM; CREATE TABLE Bulk(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION "
               "ALL SELECT i+1 FROM n WHERE i<1000) INSERT INTO Bulk SELECT randomblob(3000) FROM n;");
        runSql(install + "/fs.db", "DELETE FROM Bulk WHERE rowid <= " + std::to_string(c.deleted) + ";");
        int64_t pages = queryInt(install + "/fs.db", "PRAGMA page_count;");
        unlink(logFile.c_str());
        resetLogger();
        setLogPath(logFile);
        setLogDebug(true);
        ctx.fsDb.scanListPages = c.scanListPages;
        EXPECT_EQ(0, archiveMeta(&ctx, 0, 1));
        resetLogger();

        int64_t after = queryInt(install + "/fs.db", "PRAGMA page_count;");
        if (c.compacted)
            EXPECT_LT(after, pages - c.deleted / 2);
        else
            EXPECT_EQ(after, pages);
        std::string log = readFile(logFile);
        EXPECT_NE(log.find("ARCHIVE-META Vacuum fs.db returned sqlite3 code 0"), std::string::npos);
        EXPECT_NE(log.find("ARCHIVE-META Vacuum vault0000.db returned sqlite3 code 0"), std::string::npos);
        std::string plain = decipherToFile(local(LAYOUT_META) + "/fs.rdb");
        EXPECT_EQ("ok", integrity(plain));
        EXPECT_EQ(1000 - c.deleted, queryInt(plain, "SELECT COUNT(*) FROM Bulk;"));
    }
}

// The catalogue enciphered in the backup's last pause is the archive's
// copy only while fs.db is still what it holds: a row or a table the run
// wrote, or a commit of another connection, since then, and the archive
// enciphers afresh. (Each encipherment is its own: equal bytes mean the
// copy made ahead was taken.)
TEST_F(MetaTest, CatalogueEncipheredAheadIsTakenOnlyWhileFsDbIsUnchanged) {
    struct Case {
        const char* name;
        const char* runSql;    // on the run's connection
        const char* otherSql;  // through a connection of its own
        bool taken;
        int64_t files;
    } cases[] = {
        {"unchanged", nullptr, nullptr, true, 3},
        {"a row the run wrote", "INSERT INTO Files VALUES (4);", nullptr, false, 4},
        {"a table the run made", "CREATE TABLE Extra(x INTEGER);", nullptr, false, 4},
        {"a row another connection committed", nullptr, "INSERT INTO Files VALUES (5);", false, 5},
    };
    std::string rdb = local(LAYOUT_META) + "/fs.rdb";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepareCatalogueArchive(&ctx);
        std::vector<std::string> made = folderEntries(cache);
        ASSERT_EQ(1u, made.size());
        std::string ahead = readFile(cache + "/" + made[0]);
        ASSERT_FALSE(ahead.empty());
        if (c.runSql) {
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(ctx.fsDb.connection, c.runSql, nullptr, nullptr, nullptr));
        }
        if (c.otherSql) runSql(install + "/fs.db", c.otherSql);

        EXPECT_EQ(0, archiveMeta(&ctx, 0, 1));
        EXPECT_EQ(c.taken, readFile(rdb) == ahead);
        std::string plain = decipherToFile(rdb);
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(c.files, queryInt(plain, "SELECT COUNT(*) FROM Files;"));
        unlink(plain.c_str());
        EXPECT_TRUE(folderEntries(cache).empty());
    }
}

// The copy of fs.db started once the pass has written it (its encipherment
// runs beside retention) is the archive's only while retention wrote
// nothing into fs.db: the archive holds the pass's last row either way, and
// retention's deletion when it made one. (Working files have names of their
// own: the early one left in the cache was taken.)
TEST_F(MetaTest, CatalogueCopiedBeforeRetentionHoldsThePassAndRetentionWrites) {
    struct Case {
        const char* name;
        const char* retentionSql;  // on the run's connection, while the copy is enciphered
    } cases[] = {
        {"retention writes nothing", nullptr},
        {"retention deletes a version", "DELETE FROM Files WHERE fileID=1;"},
    };
    std::string rdb = local(LAYOUT_META) + "/fs.rdb";
    int64_t passFile = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pass = "INSERT INTO Files VALUES (" + std::to_string(++passFile) + ");";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(ctx.fsDb.connection, pass.c_str(), nullptr, nullptr, nullptr));
        startCatalogueArchive(&ctx);
        std::vector<std::string> early = folderEntries(cache);
        // The copy and its encipherment, and while the encipherment runs
        // on its thread, the temporary file it renames into place.
        EXPECT_LE(2u, early.size());
        if (c.retentionSql) {
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(ctx.fsDb.connection, c.retentionSql, nullptr, nullptr, nullptr));
        }
        prepareCatalogueArchive(&ctx);
        std::vector<std::string> made = folderEntries(cache);
        ASSERT_EQ(1u, made.size());
        bool earlyTaken = std::find(early.begin(), early.end(), made[0]) != early.end();
        EXPECT_EQ(c.retentionSql == nullptr, earlyTaken);
        std::string ahead = readFile(cache + "/" + made[0]);

        EXPECT_EQ(0, archiveMeta(&ctx, 0, 1));
        EXPECT_EQ(readFile(rdb), ahead);
        std::string plain = decipherToFile(rdb);
        ASSERT_FALSE(plain.empty());
        std::string passRow = "SELECT COUNT(*) FROM Files WHERE fileID=" + std::to_string(passFile) + ";";
        EXPECT_EQ(1, queryInt(plain, passRow.c_str()));
        EXPECT_EQ(c.retentionSql ? 0 : 1, queryInt(plain, "SELECT COUNT(*) FROM Files WHERE fileID=1;"));
        unlink(plain.c_str());
        EXPECT_TRUE(folderEntries(cache).empty());
    }
}

// A vault database on disk is copied for the archive in the backup's last
// pause; the archive takes that copy only while the database is still what
// it holds: a row the run wrote since, or another connection's commit, and
// the archive copies it afresh. Either way the archive holds every row.
TEST_F(MetaTest, VaultDatabaseCopiedAheadHoldsEveryRowWrittenSince) {
    closeDbHandle(&ctx.vaultDb[0]);
    ASSERT_EQ(SQLITE_OK, openDbOnDisk(&ctx.vaultDb[0], (install + "/vault0000.db").c_str()));
    struct Case {
        const char* name;
        const char* runSql;    // on the run's connection
        const char* otherSql;  // through a connection of its own
        int64_t blocks;
    } cases[] = {
        {"unchanged", nullptr, nullptr, 1},
        {"a row the run wrote", "INSERT INTO Blocks VALUES (8);", nullptr, 2},
        {"a row another connection committed", nullptr, "INSERT INTO Blocks VALUES (9);", 3},
    };
    std::string archived = local(LAYOUT_META) + "/vault0000.db";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepareCatalogueArchive(&ctx);
        EXPECT_EQ(2u, folderEntries(cache).size());  // the catalogue and the vault database
        if (c.runSql) {
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(ctx.vaultDb[0].connection, c.runSql, nullptr, nullptr, nullptr));
        }
        if (c.otherSql) runSql(install + "/vault0000.db", c.otherSql);

        EXPECT_EQ(0, archiveMeta(&ctx, 0, 1));
        EXPECT_EQ(c.blocks, queryInt(archived, "SELECT COUNT(*) FROM Blocks;"));
        EXPECT_EQ("ok", integrity(archived));
        EXPECT_TRUE(folderEntries(cache).empty());
    }
}

TEST_F(MetaTest, LegacyDatabasesAreArchivedOnceForOldSessions) {
    struct Case {
        const char* startdate;
        int archived;
    } cases[] = {
        {"'2020-05-01 10:00:00'", 1},
        {"'2021-11-22 23:59:59'", 1},
        {"'2021-11-23 10:00:00'", 0},
        {"NULL", 0},
    };
    std::string keys = local(LAYOUT_KEYS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startdate);
        unlink((install + "/krels3.prefs").c_str());
        runSql(install + "/status.db", std::string("DELETE FROM Session; INSERT INTO Session VALUES (1, ") +
                                           c.startdate + ");");
        EXPECT_EQ(c.archived, archiveLegacyDatabasesToVaults(&ctx));
        EXPECT_EQ(c.archived != 0, exists(keys + "/status_20260505-120000.db"));
        if (!c.archived) continue;

        EXPECT_EQ(3, queryInt(keys + "/fs_20260505-120000.db", "SELECT COUNT(*) FROM Files;"));
        EXPECT_EQ(7, queryInt(keys + "/vault0000_20260505-120000.db", "SELECT blockID FROM Blocks;"));
        // Recorded: the next load goes on without archiving again.
        EXPECT_EQ(0, archiveLegacyDatabasesToVaults(&ctx));
        deleteTree(keys.c_str());
    }
}

}  // namespace
