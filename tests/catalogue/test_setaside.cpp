// The rows of a set-aside vault database taken back into the current one:
// only the blocks found again and the block lists whose blocks are all
// listed then; the current database's own rows stay as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/db_test_util.h"
#include "catalogue/setaside.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/vaultdb.h"
#include "foundation/context.h"

using dbtest::shell;
using testsupport::TempDir;

namespace {

class SetAsideTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbtest::startCapture(dir.file("run.html"));
        current = vaultDbPath(dir.path(), 0, 0);
        setAside = setAsideVaultDatabasePath(current);
        DbHandle old;
        ASSERT_EQ(openVaultDB(setAside.c_str(), &old, 3, 1), 0);
        closeDbHandle(&old);
        // Blocks 1, 2, 3 (3 at two sizes: the first row counts); content
        // 10 is blocks 1 and 2, content 20 blocks 2 and 3, content 30
        // block 4, which is not found again; content 40 the current file
        // lists with a list of its own.
        shell(setAside,
              "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) VALUES (1,1,1,1,1,100,5),(2,2,2,2,2,200,6),"
              "(3,3,3,3,3,300,7),(3,3,3,3,3,333,7),(4,4,4,4,4,400,8);"
              "INSERT INTO Inodes VALUES (10,1,0),(10,2,1),(20,2,0),(20,3,1),(30,4,0),(40,1,0);");
        ASSERT_EQ(openVaultDB(current.c_str(), &ctx.vaultDb[0], 3, 1), 0);
        ASSERT_EQ(execSQLRetry(ctx.vaultDb[0].connection,
                               "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) VALUES (2,9,9,9,9,999,9);"
                               "INSERT INTO Inodes VALUES (40,2,0);",
                               0),
                  0);
    }
    void TearDown() override {
        closeContextDBs(&ctx);
        dbtest::stopCapture();
    }

    TempDir dir;
    std::string current, setAside;
    EngineContext ctx;
};

TEST_F(SetAsideTest, TakesBackTheBlocksFoundAgainAndTheListsTheyCompleteOnly) {
    SetAsideTakeBack back;
    ASSERT_EQ(takeBackSetAsideRows(&ctx.vaultDb[0], setAside, {1, 2, 3}, &back), 0);
    closeDbHandle(&ctx.vaultDb[0]);
    // Block 2 keeps the current file's row; 1 and 3 come back (3 once).
    EXPECT_EQ(shell(current, "SELECT group_concat(blockID || ':' || bytes || ':' || rh, ' ') FROM (SELECT * FROM "
                             "Blocks ORDER BY blockID);"),
              "1:100:5 2:999:9 3:300:7");
    // 10 and 20 whole again; 30 lacks block 4; 40 keeps its own list.
    EXPECT_EQ(shell(current, "SELECT group_concat(inodeID || '/' || blockID || '/' || blocknum, ' ') FROM (SELECT * "
                             "FROM Inodes ORDER BY inodeID, blocknum);"),
              "10/1/0 10/2/1 20/2/0 20/3/1 40/2/0");
    EXPECT_EQ(back.blocks, 2u);
    EXPECT_EQ(back.contents, 2u);
    EXPECT_EQ(back.blocksLeft, 1u);
    EXPECT_EQ(back.contentsLeft, 1u);
    // The set-aside file is only read.
    EXPECT_EQ(shell(setAside, "SELECT COUNT(*) FROM Blocks; SELECT COUNT(*) FROM Inodes;"), "5\n6");
}

TEST_F(SetAsideTest, ABlockNotFoundAgainBringsNothingOfItsContents) {
    SetAsideTakeBack back;
    ASSERT_EQ(takeBackSetAsideRows(&ctx.vaultDb[0], setAside, {}, &back), 0);
    closeDbHandle(&ctx.vaultDb[0]);
    EXPECT_EQ(shell(current, "SELECT COUNT(*) FROM Blocks; SELECT COUNT(*) FROM Inodes;"), "1\n1");
    EXPECT_EQ(back.blocks + back.contents, 0u);
    EXPECT_EQ(back.blocksLeft, 3u);
    EXPECT_EQ(back.contentsLeft, 3u);
}

TEST(SetAsideNames, TheCleanUpReadsEveryVaultDatabaseAndEverySetAsideOne) {
    EXPECT_EQ(setAsideVaultDatabasePath("/i/vault0000.db"), "/i/vault0000.db.away");
    for (const char* name : {"vault0000.db", "vault0101.db", "vault0000.db.away", "vault0705.db.away"})
        EXPECT_TRUE(isVaultDatabaseFileName(name)) << name;
    for (const char* name : {"vault0000.db.old", "vault0000.db.lost", "vault0000.db.away.taken-20260101-000000",
                             "vault000.db.away", "vaultab00.db", ".away", "vault0000.db-journal", "fs.db"})
        EXPECT_FALSE(isVaultDatabaseFileName(name)) << name;
}

}  // namespace
