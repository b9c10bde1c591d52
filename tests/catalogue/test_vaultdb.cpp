#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "catalogue/db_test_util.h"
#include "catalogue/fsdb.h"
#include "catalogue/maintenance_sql.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/vaultdb.h"
#include "foundation/context.h"

using dbtest::shell;
using dbtest::shellCount;
using testsupport::TempDir;

namespace {

constexpr int SLOT = 3;

class VaultDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbtest::startCapture(dir.file("run.html"));
        path = vaultDbPath(dir.path(), SLOT, 1);
    }
    void TearDown() override {
        closeContextDBs(&ctx);
        dbtest::stopCapture();
    }
    void open() { ASSERT_EQ(openVaultDB(path.c_str(), &ctx.vaultDb[SLOT], 3, 1), 0); }
    void run(const std::string& sql) { ASSERT_EQ(execSQLRetry(ctx.vaultDb[SLOT].connection, sql.c_str(), 0), 0); }

    TempDir dir;
    std::string path;
    EngineContext ctx;
};

TEST_F(VaultDbTest, NameSchemaAndMigration) {
    EXPECT_EQ(vaultDbPath("/x", 3, 1), "/x/vault0301.db");
    EXPECT_EQ(vaultDbPath("/x", 0, 0), "/x/vault0000.db");
    EXPECT_EQ(vaultDbPath("/x", 1, 5), "/x/vault0105.db");

    open();
    closeDbHandle(&ctx.vaultDb[SLOT]);
    EXPECT_EQ(shell(path, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY type, name);"),
              "ix_blockIDB,ix_blockid,ix_inodeBlockI,ix_inodeIDI,Blocks,Dropped,Inodes,KeptAside,UnhealedDamage,"
              "DroppedStoredAgain");
    EXPECT_EQ(shell(path, "INSERT INTO Blocks (blockID) VALUES (1); SELECT rh FROM Blocks;"), "-1");

    std::string old = dir.file("vault0000.db");
    dbtest::buildFromFixture(old, "vault_old.sql");
    ASSERT_EQ(openVaultDB(old.c_str(), &ctx.vaultDb[0], 3, 1), 0);
    closeDbHandle(&ctx.vaultDb[0]);
    EXPECT_EQ(shell(old, "SELECT group_concat(blockID || ':' || rh, ' ') FROM Blocks;"), "1001:-1 1002:-1");
    EXPECT_EQ(shellCount(old, "SELECT COUNT(*) FROM sqlite_master WHERE type='index';"), 4);
    // An older file gains the record of damage not healed in place.
    EXPECT_EQ(shellCount(old, "SELECT COUNT(*) FROM sqlite_master WHERE name='UnhealedDamage';"), 1);
    // And the record of dropped names, with what forgets it.
    EXPECT_EQ(shellCount(old, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('Dropped','DroppedStoredAgain');"), 2);
}

TEST_F(VaultDbTest, BlocksAreListedOnceWithTheirDigest) {
    open();
    uint8_t digest[32];
    for (int i = 0; i < 32; i++) digest[i] = (uint8_t)(i * 9 + 0x80);
    EXPECT_EQ(insertBlockInVDBV2(&ctx, digest, 555, 77, 4000, SLOT), 0);
    uint8_t other[32] = {1};
    EXPECT_EQ(insertBlockInVDBV2(&ctx, other, 555, 88, 9999, SLOT), 0);  // already listed
    EXPECT_EQ(shell(path, "SELECT COUNT(*), bytes, rh FROM Blocks;"), "1|4000|77");
    // The words are the digest's bytes read little-endian.
    EXPECT_EQ(shell(path, "SELECT printf('%x', i1) FROM Blocks;"), "bfb6ada49b928980");

    uint8_t back[32];
    EXPECT_EQ(getBlockIDSumFromVDB(&ctx, back, 555, SLOT), 0);
    EXPECT_EQ(memcmp(back, digest, 32), 0);
    EXPECT_EQ(getBlockIDSumFromVDB(&ctx, back, 556, SLOT), 1);
    EXPECT_EQ(std::string((char*)back, 32), std::string(32, '\0'));

    int found = -1;
    run("INSERT INTO Inodes VALUES (42, 555, 0);");
    EXPECT_EQ(isInodeInVDB(&ctx, 42, &found, SLOT), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(isInodeInVDB(&ctx, 43, &found, SLOT), 0);
    EXPECT_EQ(found, 0);

    // A slot without a database fails cleanly.
    EXPECT_EQ(isInodeInVDB(&ctx, 42, &found, 5), 1);
    EXPECT_EQ(insertBlockInVDBV2(&ctx, digest, 1, 1, 1, 9), 1);
}

TEST_F(VaultDbTest, InodeBlockListsStayWithinTheirArray) {
    open();
    run("INSERT INTO Inodes VALUES "
        "(1, 100, 0), (1, 101, 1), (1, 102, 2), "   // a whole list
        "(2, 200, 0), (2, 200, 0), (2, 201, 1), "   // a row given twice
        "(3, 300, 0), (3, 301, 7), "                // a number past the end
        "(4, 400, 0), (4, 401, 0), (4, 402, 1), "   // two blocks at one position
        "(5, 500, -1);");                           // a negative number
    struct Case {
        int64_t inode;
        int result;
        std::vector<int64_t> blocks;
    } cases[] = {
        {1, 0, {100, 101, 102, 0}},
        {2, 0, {200, 201, 0}},
        {3, VDB_INODE_DAMAGED, {0}},
        {4, VDB_INODE_DAMAGED, {0}},
        {5, VDB_INODE_DAMAGED, {0}},
        {6, 0, {0}},  // no rows
    };
    for (const Case& c : cases) {
        std::vector<int64_t> blocks;
        int64_t count = -1;
        EXPECT_EQ(getInodeBlocksFromVDB(&ctx, c.inode, &blocks, &count, SLOT), c.result) << c.inode;
        EXPECT_EQ(blocks, c.blocks) << c.inode;
        EXPECT_EQ(count, (int64_t)c.blocks.size() - 1) << c.inode;
    }
    EXPECT_TRUE(dbtest::captured(LOG_WARNING, "inodeID [3]"));
}

TEST_F(VaultDbTest, RebuildReplaysOldRowsIntoAFreshFileAndMigratesThem) {
    // The dump of an old file has rows without rh; they replay into an empty
    // file and gain the column afterwards.
    dbtest::buildFromFixture(path, "vault_old.sql");
    EXPECT_EQ(reformVaultDB(path.c_str(), 0), 0);
    EXPECT_EQ(shell(path, "SELECT group_concat(blockID || ':' || bytes || ':' || rh, ' ') FROM Blocks;"),
              "1001:4096:-1 1002:100:-1");
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Inodes;"), 2);
    EXPECT_EQ(shell(path, "PRAGMA encoding;"), "UTF-16le");
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='index';"), 4);
    EXPECT_TRUE(std::filesystem::exists(path + ".old"));
    EXPECT_FALSE(dbtest::captured(LOG_WARNING, "rows"));

    // A missing file is simply made.
    std::string missing = dir.file("vault0205.db");
    EXPECT_EQ(reformVaultDB(missing.c_str(), 0), 0);
    EXPECT_EQ(shellCount(missing, "SELECT COUNT(*) FROM sqlite_master WHERE type='table';"), 5);
}

TEST_F(VaultDbTest, ARebuildTakesWhatAnIntactEarlierCopyHoldsButNeverMixesTwoLists) {
    open();
    // The copy: 3,000 blocks; content 100 cut into blocks 1 and 2, content
    // 200 into block 3.
    run("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<3000) "
        "INSERT INTO Blocks (blockID,bytes,rh) SELECT x, x*10, x FROM n;"
        "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (100,1,0),(100,2,1),(200,3,0);");
    closeDbHandle(&ctx.vaultDb[SLOT]);
    std::filesystem::copy_file(path, path + ".old");
    // Since then: content 100 cut anew into block 5, content 300 added, the
    // rows of content 200 lost; then a page of the blocks is damaged.
    open();
    run("DELETE FROM Inodes WHERE inodeID IN (100,200);"
        "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (100,5,0),(300,4,0);");
    closeDbHandle(&ctx.vaultDb[SLOT]);
    long long leaf = shellCount(path, "SELECT pageno FROM dbstat WHERE name='Blocks' AND pagetype='leaf' LIMIT 1 "
                                      "OFFSET 3;");
    ASSERT_GT(leaf, 0);
    dbtest::damagePage(path, leaf);

    EXPECT_EQ(reformVaultDB(path.c_str(), 0), 0);
    EXPECT_EQ(shell(path, "SELECT COUNT(*) || ':' || COUNT(DISTINCT blockID) || ':' || SUM(bytes) FROM Blocks;"),
              "3000:3000:45015000");
    EXPECT_EQ(shell(path, "SELECT group_concat(inodeID || ':' || blockID || ':' || blocknum, ' ') FROM (SELECT * "
                          "FROM Inodes ORDER BY inodeID, blocknum);"),
              "100:5:0 200:3:0 300:4:0");
    EXPECT_TRUE(dbtest::captured(LOG_WARNING, "from the intact copy"));

    // A rebuild of a whole file (-reform) keeps exactly its own rows.
    ASSERT_EQ(openVaultDB(path.c_str(), &ctx.vaultDb[SLOT], 3, 1), 0);
    run("DELETE FROM Inodes WHERE inodeID=200;");
    closeDbHandle(&ctx.vaultDb[SLOT]);
    EXPECT_EQ(reformVaultDB(path.c_str(), 0), 0);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Inodes WHERE inodeID=200;"), 0);
}

TEST_F(VaultDbTest, VersionsTheVaultNoLongerMapsAreMarkedForTheNextBackup) {
    open();
    run("INSERT INTO Blocks (blockID) VALUES (1),(2);"
        "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (100,1,0),(100,2,1),"  // whole
        "(400,1,0),(400,9,1),"                                                     // block 9 not listed
        "(500,1,0),(500,2,2);");                                                   // a hole at 1
    ASSERT_EQ(openFSDB(dir.file("fs.db").c_str(), &ctx.fsDb, 3, 1), 0);
    ASSERT_EQ(execSQLRetry(ctx.fsDb.connection,
                           "INSERT INTO Files (fileID,inodeID) VALUES "
                           "(1,100),(1,777),"  // the newest version of file 1 is not mapped
                           "(2,888),(2,100),"  // an older version of file 2 is not
                           "(3,-2),(4,0),(5,-1),(6,400),(7,500),(8,100);",
                           0),
              0);
    uint64_t marked = 9, unrestorable = 9;
    ASSERT_EQ(markUnmappedVersions(&ctx, SLOT, &marked, &unrestorable), 0);
    EXPECT_EQ(marked, 3u);
    EXPECT_EQ(unrestorable, 1u);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(ctx.fsDb.connection,
                                 "SELECT group_concat(fileID || ':' || inodeID, ' ') FROM (SELECT * FROM Files WHERE "
                                 "force_backup=1 ORDER BY fileID);",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(columnText(stmt, 0), "1:777 6:400 7:500");
    sqlite3_finalize(stmt);
    EXPECT_TRUE(dbtest::captured(LOG_WARNING, "the 3 newest of them are marked"));
}

// The record of dropped names is the clean-up's only evidence that an
// object no database names may go: it is written with the drop of the
// rows or not at all, and forgotten when the block is listed again.
TEST_F(VaultDbTest, ADropIsRecordedInItsOwnTransactionAndForgottenWhenTheBlockIsStoredAgain) {
    open();
    DbHandle* db = &ctx.vaultDb[SLOT];
    std::vector<VaultBlock> blocks(3);
    for (int n = 0; n < 3; n++) {
        blocks[(size_t)n].blockID = 100 + n;
        for (int i = 0; i < 32; i++) blocks[(size_t)n].digest[i] = (uint8_t)(i * 7 + n);
        blocks[(size_t)n].bytes = 1000 + n;
    }
    ASSERT_EQ(addVaultBlocks(db, blocks), 0);
    run("INSERT INTO Inodes VALUES (7, 100, 0), (7, 101, 1), (8, 102, 0);");

    // A drop that fails half-way leaves every row, and records nothing.
    run("CREATE TRIGGER refuse BEFORE DELETE ON Blocks WHEN OLD.blockID=101 BEGIN SELECT RAISE(ABORT,'no'); END;");
    EXPECT_NE(dropVaultRowsRecorded(db, {7}, {blocks[0], blocks[1]}), 0);
    EXPECT_EQ(shell(path, "SELECT (SELECT COUNT(*) FROM Blocks) || ' ' || (SELECT COUNT(*) FROM Inodes) || ' ' || "
                          "(SELECT COUNT(*) FROM Dropped);"),
              "3 3 0");
    run("DROP TRIGGER refuse;");

    ASSERT_EQ(dropVaultRowsRecorded(db, {7}, {blocks[0], blocks[1]}), 0);
    EXPECT_EQ(shell(path, "SELECT group_concat(blockID, ' ') FROM Blocks;"), "102");
    EXPECT_EQ(shell(path, "SELECT group_concat(DISTINCT inodeID) FROM Inodes;"), "8");
    std::vector<DroppedBlock> dropped;
    ASSERT_EQ(readDroppedBlocks(db, &dropped), 0);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].blockID, 100);
    EXPECT_EQ(memcmp(dropped[0].digest, blocks[0].digest, 32), 0);
    EXPECT_EQ(dropped[1].blockID, 101);
    EXPECT_EQ(memcmp(dropped[1].digest, blocks[1].digest, 32), 0);
    // Rows removed for damage record no drop.
    ASSERT_EQ(removeVaultRows(db, {8}, {102}), 0);
    ASSERT_EQ(readDroppedBlocks(db, &dropped), 0);
    EXPECT_EQ(dropped.size(), 2u);

    // Block 100 stored again, by either way of listing a block: forgotten.
    EXPECT_EQ(insertBlockInVDBV2(&ctx, blocks[0].digest, 100, -1, 1000, SLOT), 0);
    ASSERT_EQ(readDroppedBlocks(db, &dropped), 0);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].blockID, 101);
    ASSERT_EQ(addVaultBlocks(db, {blocks[1]}), 0);
    ASSERT_EQ(readDroppedBlocks(db, &dropped), 0);
    EXPECT_TRUE(dropped.empty());

    // Its object gone: forgotten too.
    ASSERT_EQ(dropVaultRowsRecorded(db, {}, {blocks[0]}), 0);
    ASSERT_EQ(forgetDroppedBlocks(db, {100}), 0);
    ASSERT_EQ(readDroppedBlocks(db, &dropped), 0);
    EXPECT_TRUE(dropped.empty());
}

TEST_F(VaultDbTest, MemoryModeKeepsBlocksAcrossSaves) {
    ASSERT_EQ(openAndVerifyVaultDB(path.c_str(), &ctx.vaultDb[SLOT], 3, 0), 0);
    EXPECT_EQ(ctx.vaultDb[SLOT].mode, DB_IN_MEMORY);
    uint8_t digest[32] = {};
    EXPECT_EQ(insertBlockInVDBV2(&ctx, digest, 9, -1, 10, SLOT), 0);
    closeContextDBs(&ctx);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Blocks;"), 1);
    ASSERT_EQ(openVaultDB(path.c_str(), &ctx.vaultDb[SLOT], 3, 0), 0);
    EXPECT_EQ(insertBlockInVDBV2(&ctx, digest, 10, -1, 10, SLOT), 0);
    ASSERT_EQ(saveDbHandle(&ctx.vaultDb[SLOT]), 0);
    EXPECT_EQ(shellCount(path, "SELECT COUNT(*) FROM Blocks;"), 2);
}

}  // namespace
