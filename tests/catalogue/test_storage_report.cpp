#include <gtest/gtest.h>

#include "catalogue/scan_test_util.h"
#include "catalogue/status_rows.h"
#include "catalogue/storage_report.h"
#include "catalogue/vaultdb.h"
#include "foundation/testseam.h"

using scantest::ScanFixture;

namespace {

class StorageTest : public ScanFixture {
protected:
    // Remote slot 1, enabled, holding blocks of the given sizes.
    void remoteVault(std::initializer_list<int64_t> blockSizes) {
        ctx.rindices = 1;
        ctx.rflags[1] = 1;
        ctx.rname[1] = "remote";
        ASSERT_EQ(openVaultDB(dir.file("vault0101.db").c_str(), &ctx.vaultDb[1], 3, 1), 0);
        int64_t id = 1;
        for (int64_t size : blockSizes)
            ASSERT_EQ(execSQLRetry(ctx.vaultDb[1].connection,
                                   ("INSERT INTO Blocks (blockID,bytes) VALUES (" + std::to_string(id++) + "," +
                                    std::to_string(size) + ");")
                                       .c_str(),
                                   0),
                      0);
    }
    int totals(StorageTotals* t) { return computeStorageTotals({.settings = &ctx, .run = &ctx, .dbs = &ctx}, t, 1); }
};

TEST_F(StorageTest, QuotaIsExceededAtTheByteBoundary) {
    ctx.quotamb = 100;
    struct Case {
        int64_t stored;
        int exceeded;
        uint64_t remaining;
    };
    const Case cases[] = {{104857599, 0, 1}, {104857600, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        closeDbHandle(&ctx.vaultDb[1]);
        remove(dir.file("vault0101.db").c_str());
        remoteVault({c.stored - 1000, 1000});
        ctx.quotaExceeded = 0;
        int32_t exceeded = -1;
        uint64_t remaining = 7;
        EXPECT_EQ(checkQuota(&ctx, &exceeded, &remaining), 0);
        EXPECT_EQ(exceeded, c.exceeded);
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(ctx.quotaExceeded, c.exceeded);
    }
    EXPECT_TRUE(dbtest::captured(LOG_FATAL, "Remote storage quota exceeded: stored "));
    EXPECT_TRUE(dbtest::captured(LOG_FATAL, "quota 100 MB."));
}

// The fault: a catalogue query that failed ended the run as "error -2
// encountered in checking quota", which the status page showed with no
// word of what failed. The line goes on with the statement and the
// database's own words.
TEST_F(StorageTest, AFailedQuotaQuerySaysWhatFailed) {
    ctx.quotamb = 100;
    remoteVault({1000});
    ASSERT_EQ(execSQLRetry(ctx.fsDb.connection, "DROP TABLE Files;", 0), 0);
    int32_t exceeded = -1;
    uint64_t remaining = 0;
    EXPECT_EQ(checkQuota(&ctx, &exceeded, &remaining), -2);
    EXPECT_TRUE(dbtest::captured(LOG_FATAL, "error -2 encountered in checking quota: the catalogue's statement "
                                            "[SELECT fileID,bytes FROM Files"));
    EXPECT_TRUE(dbtest::captured(LOG_FATAL, "no such table: Files"));
}

TEST_F(StorageTest, NoQuotaMeansNoLimitAndNoQuery) {
    ctx.quotamb = 0;
    ctx.rindices = 1;
    ctx.rflags[1] = 1;  // its database is not even open
    int32_t exceeded = -1;
    uint64_t remaining = 0;
    EXPECT_EQ(checkQuota(&ctx, &exceeded, &remaining), 0);
    EXPECT_EQ(exceeded, 0);
    EXPECT_EQ(remaining, UINT64_MAX);
}

TEST_F(StorageTest, TotalsCountNewestVersionsAndLeaveMarkersOut) {
    remoteVault({500, 700});
    // One file in three versions, the newest the largest; a share row of
    // 400 bytes; rows whose shareBytes hold only the markers -1 and -2.
    run("INSERT INTO Files (fileID,inodeID,shareBytes,bytes,date) VALUES (1,11,-1,1000,1),(1,12,-1,2000,2),"
        "(1,13,-1,3000,3),(2,-1,400,50,1),(3,14,-2,10,1);");
    StorageTotals t;
    ASSERT_EQ(totals(&t), 0);
    EXPECT_EQ(t.selectedFiles, 2u);     // selected files: 1 and 3
    EXPECT_EQ(t.selectedBytes, 3010u);  // their newest versions
    EXPECT_EQ(t.restorableVersions, 4u);
    EXPECT_EQ(t.restorableBytes, 6010u);
    EXPECT_EQ(t.sharedFiles, 1u);  // shared files: the share row only
    EXPECT_EQ(t.sharedBytes, 50u);
    EXPECT_EQ(t.shareTotal, 400u);
    EXPECT_EQ(t.remoteBytes, 1200u);
    EXPECT_EQ(t.localBytes, 0u);  // no local vault
}

TEST_F(StorageTest, ClosedVaultCountsNothingWithoutWarningAndNoVaultMeansNoFileQuery) {
    run("INSERT INTO Files (fileID,inodeID,shareBytes,bytes,date) VALUES (1,11,-1,1000,1);");
    StorageTotals t;
    ASSERT_EQ(totals(&t), 0);  // nothing counted: file figures stay 0
    EXPECT_EQ(t.selectedFiles, 0u);

    ctx.rindices = 1;
    ctx.rflags[1] = 1;  // listed and enabled, database closed
    ASSERT_EQ(totals(&t), 0);
    EXPECT_EQ(t.selectedFiles, 1u);
    EXPECT_EQ(t.remoteBytes, 0u);
    EXPECT_FALSE(dbtest::captured(LOG_WARNING, ""));
}

TEST_F(StorageTest, ReportHandsTheFiguresToTheStorageRow) {
    static uint64_t row[10];
    static int calls = 0;
    calls = 0;
    ScanStatusHooks hooks;
    hooks.storage = [](EngineContext*, const StorageRow& r, int) {
        uint64_t v[10] = {r.selectedFiles, r.selectedBytes, r.restorableFiles, r.restorableBytes, r.sharedFiles,
                          r.sharedBytes,   r.backupVaults,  r.storageVaults,   r.remoteBytes,     r.localBytes};
        for (int k = 0; k < 10; k++) row[k] = v[k];
        calls++;
        return 0;
    };
    setScanStatusHooks(hooks);
    remoteVault({1000});
    ctx.rflags[1] = 3;  // also a storage vault: the share total counts once more
    run("INSERT INTO Files (fileID,inodeID,shareBytes,bytes,date) VALUES (1,11,-1,300,1),(2,-1,200,50,1);");
    EXPECT_EQ(storageReport(&ctx, 1, 1, 0, 0, 1, 0), 0);
    setScanStatusHooks(ScanStatusHooks());
    ASSERT_EQ(calls, 1);
    const uint64_t expected[10] = {1, 300, 1, 300, 1, 200, 1, 1, 1200, 0};
    for (int k = 0; k < 10; k++) EXPECT_EQ(row[k], expected[k]) << k;
}

}  // namespace
