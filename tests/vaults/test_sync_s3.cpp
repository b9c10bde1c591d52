// Synchronisation from the local vault into an S3 store reached through the
// fault proxy of the S3 test peer (moto's server over TLS): a block's
// transfer waits out a network outage shorter than its tries, gives up at
// once on a refusal, and a stop ends its waiting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aes.h"
#include "foundation/runvalues.h"
#include "foundation/sha256.h"
#include "restore/vault_fixture.h"
#include "storage/s3.h"
#include "storage/slots.h"
#include "tests/storage/s3_test_peer.h"
#include "vaults/maintenance.h"
#include "vaults/keycheck.h"
#include "vaults/maintenance_int.h"

namespace fs = std::filesystem;

namespace {

constexpr int SLOT = 1;

std::atomic<int> layoutCounter{0};

class SyncOverS3 : public vaulttest::VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        peer = &s3test::S3Peer::shared();
        // CI must run these; elsewhere a machine without moto skips them.
        if (!peer->ok() && getenv("CI") != nullptr) FAIL() << peer->why();
        if (!peer->ok()) GTEST_SKIP() << peer->why();
        s3ResetState();
        peer->setFaults("[]");
        s3RetryWaitMs = 10;
        uploadThrottle = 0;
        ctx.path = dir.path();
        ctx.computer = "comp";
        ctx.domain = "dom";
        ctx.doremote = 1;
        // Each test stores below a folder of its own in the shared bucket.
        ctx.layoutPath[LAYOUT_VAULT] = "krels3/acme/vault/dom/comp" + std::to_string(getpid()) + "x" +
                                       std::to_string(++layoutCounter);
        fs::create_directories(ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT]);
        // The store's certificate is trusted through the installation's bundle.
        fs::copy_file(peer->caFile(), dir.file(ctx.brand + ".crt"), fs::copy_options::overwrite_existing);
        ctx.rname[SLOT] = "Bucket";
        ctx.rmethod[SLOT] = METHOD_S3;
        ctx.rflags[SLOT] = 1;
        ctx.rindices |= 1u << (SLOT - 1);
        s3test::setField(&ctx, &ctx.rhostfqdn[SLOT], peer->proxyHost());
        s3test::setField(&ctx, &ctx.raccount[SLOT], peer->accessKey());
        s3test::setField(&ctx, &ctx.rpass[SLOT], peer->secretKey());
        ASSERT_EQ(openVaultDB(vaultDbPath(dir.path(), SLOT, METHOD_S3).c_str(), &ctx.vaultDb[SLOT], 0, 0), 0);
    }

    void TearDown() override {
        if (peer && peer->ok()) peer->setFaults("[]");
        s3ResetState();
        s3RetryWaitMs = 5000;
        VaultFixture::TearDown();
    }

    // A file of one block in the local vault; its block's name.
    std::string addOneBlockFile(const std::string& path, const std::string& content) {
        vaulttest::FileVersion v;
        v.content = content;
        v.date = v.backupDate = localNowFileTime();
        addVersion(path, v);
        uint8_t digest[32];
        sha256Buffer(content.data(), content.size(), digest);
        return digestToHex(digest);
    }

    int sync() {
        uint8_t flag = 9;
        return syncResultCode(syncVaults(&ctx, 1, 0, &flag, 0));
    }

    // The proxy's lines for PUTs of the block's object, with their action.
    std::vector<std::string> putsOf(const std::string& hex) {
        std::vector<std::string> puts;
        for (const std::string& line : peer->proxyLog())
            if (line.rfind("PUT ", 0) == 0 && line.find(hex) != std::string::npos)
                puts.push_back(line.substr(line.rfind(' ') + 1));
        return puts;
    }

    bool inBucket(const std::string& hex) {
        std::vector<std::string> keys = peer->listKeys(s3BucketName(&ctx, SLOT), ctx.layoutPath[LAYOUT_VAULT] + "/");
        return std::find(keys.begin(), keys.end(), ctx.layoutPath[LAYOUT_VAULT] + "/" + hex) != keys.end();
    }

    int64_t blockRows(int slot) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(ctx.vaultDb[(size_t)slot].connection, "SELECT COUNT(*) FROM Blocks;", -1, &stmt, nullptr);
        int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return n;
    }

    std::string runLog() { return testsupport::readFile(dir.file("run.html")); }

    s3test::S3Peer* peer = nullptr;
};

// The network fails the first five tries of the block's upload: the copy
// waits it out, stores the block and counts no failure.
TEST_F(SyncOverS3, ANetworkOutageShorterThanTheTriesCostsNoBlock) {
    std::string hex = addOneBlockFile("/s/outage.txt", "copied once the network is back\n");
    peer->setFaults(R"([{"method": "PUT", "path": ")" + hex + R"(", "action": "reset", "count": 5}])");

    EXPECT_EQ(sync(), 0) << runLog();
    EXPECT_EQ(putsOf(hex), (std::vector<std::string>{"reset", "reset", "reset", "reset", "reset", "forward"}));
    EXPECT_TRUE(inBucket(hex));
    EXPECT_EQ(blockRows(SLOT), blockRows(0));
    std::string log = runLog();
    EXPECT_NE(log.find("Bucket: transferred (synchronized) 1 blocks (1 files)"), std::string::npos) << log;
    EXPECT_EQ(log.find("errors encountered"), std::string::npos);
    EXPECT_TRUE(maintainedVault(&ctx, SLOT));
}

// A refusal (403) is not waited out: the block fails after the one retry
// every first failure gets, and the next synchronisation stores it.
TEST_F(SyncOverS3, ARefusedUploadFailsAtOnceAndIsStoredByTheNextSynchronisation) {
    std::string hex = addOneBlockFile("/s/refused.txt", "refused by the store this time\n");
    peer->setFaults(R"([{"method": "PUT", "path": ")" + hex + R"(", "action": "403", "count": 1000}])");

    EXPECT_EQ(sync(), 101);
    EXPECT_EQ(putsOf(hex), (std::vector<std::string>{"403", "403"}));
    EXPECT_FALSE(inBucket(hex));
    EXPECT_EQ(blockRows(SLOT), 0);
    EXPECT_NE(runLog().find("Bucket: 1 errors encountered"), std::string::npos) << runLog();

    peer->setFaults("[]");
    EXPECT_EQ(sync(), 0);
    EXPECT_TRUE(inBucket(hex));
    EXPECT_EQ(blockRows(SLOT), blockRows(0));
}

// A stop while the transfer waits between its tries ends the wait: the
// copy makes no further try (where the wait of five seconds before each of
// sixty tries would go on).
TEST_F(SyncOverS3, AStopDuringTheWaitBetweenTriesEndsTheCopy) {
    std::string hex = addOneBlockFile("/s/stopped.txt", "never copied: the run stops\n");
    // The login's listing is made before the outage begins.
    ASSERT_EQ(s3_credentials(&ctx, 0, SLOT, 3), 0);
    peer->setFaults(R"([{"method": "PUT", "path": ")" + hex + R"(", "action": "reset", "count": 1000}])");
    s3RetryWaitMs = 5000;

    std::thread syncing([&] { sync(); });
    // Until the first try met the outage (bounded: a sync that never tried
    // fails below).
    for (int i = 0; i < 3000 && putsOf(hex).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.interruptedFlag = 1;
    syncing.join();

    std::vector<std::string> puts = putsOf(hex);
    EXPECT_GE(puts.size(), 1u);
    EXPECT_LE(puts.size(), 2u);
    EXPECT_FALSE(inBucket(hex));
    EXPECT_EQ(blockRows(SLOT), 0);
}

// Any key against a block folder of the bucket, as a take-over judges a key
// fetched from the vault against another computer's objects there: the
// verdict of each, and why a folder that could not be listed was not
// judged.
TEST_F(SyncOverS3, ABucketFolderIsJudgedWithTheKeyGiven) {
    for (int n = 0; n < 3; n++)
        addOneBlockFile("/s/judged" + std::to_string(n), "judged in the bucket, number " + std::to_string(n) + "\n");
    ASSERT_EQ(sync(), 0);
    EngineContext other = ctx;
    ASSERT_EQ(setProtectedField(&other, &other.EKey, "another-installation-key"), 0);
    const std::string folder = ctx.layoutPath[LAYOUT_VAULT];
    struct Case {
        const char* what;
        std::string folder;
        const EngineIdentity* identity;
        const char* faults;
        VaultKeyVerdict verdict;
    };
    const Case cases[] = {
        {"the right key", folder, &ctx, "[]", VAULT_KEY_MATCHES},
        {"another key", folder, &other, "[]", VAULT_KEY_OF_ANOTHER_KEY},
        {"a folder with nothing", folder + "x", &ctx, "[]", VAULT_KEY_NOTHING_STORED},
        {"the listing refused", folder, &ctx, R"([{"method": "GET", "path": "list-type", "action": "403", "count": 100}])",
         VAULT_KEY_UNDECIDED},
    };
    for (const Case& c : cases) {
        peer->setFaults(c.faults);
        VaultKeyJudgement j =
            judgeVaultBlockFolder(VaultAccess(&ctx), SLOT, c.folder, {.settings = &ctx, .identity = c.identity});
        EXPECT_EQ(j.verdict, c.verdict) << c.what << ": " << j.cause;
        EXPECT_EQ(j.cause.find("its block folder could not be listed: ") == 0, c.verdict == VAULT_KEY_UNDECIDED)
            << c.what << ": " << j.cause;
    }
}

}  // namespace
