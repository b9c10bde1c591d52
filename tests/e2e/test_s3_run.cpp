// Backups into an S3 vault and restores from it through the real krels3
// binary, against the S3 test peer (moto over TLS with signatures checked,
// and the fault proxy in front of it). The slot is set with -pwr, the test
// CA trusted through the installation's <name>.crt. One peer serves every
// test of the program; each test has an account of its own in the bucket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/keychain.h"
#include "foundation/sha256.h"
#include "support/s3_installation.h"
#include "support/test_support.h"

using s3install::DataSet;
using s3install::Installation;
using s3install::lastSession;
using s3install::makeS3Installation;
using s3install::randomBytes;
using s3install::recordedButNotStored;
using s3install::sql;
using testsupport::RunResult;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

constexpr size_t MIB = 1048576;

class S3Run : public ::testing::Test {
protected:
    void SetUp() override {
        peer = &s3test::S3Peer::shared();
        // CI must run these; elsewhere a machine without moto skips them.
        if (!peer->ok() && getenv("CI") != nullptr) FAIL() << peer->why();
        if (!peer->ok()) GTEST_SKIP() << peer->why();
        peer->setFaults("[]");
        data.root = dir.file("data");
    }

    // An installation with its own account; the store reached directly or
    // through the fault proxy.
    Installation install(bool local, bool proxied = false, const std::string& secret = "") {
        // Lower case: the vault folders name the account in lower case.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        Installation inst = makeS3Installation(dir.file("install"), *peer, "acct-" + name,
                                               proxied ? peer->proxyHost() : peer->host(),
                                               secret.empty() ? peer->secretKey() : secret, local);
        testsupport::writeFile(dir.file("install/krels3.sel"), "[Everyday]\n+  " + data.root + "  /s\n");
        return inst;
    }

    // A few files: one cut into several blocks, small ones, an empty one.
    void makeFiles() {
        std::mt19937_64 rng(4);
        data.add("big.bin", randomBytes(rng, 3 * MIB + 777));
        data.add("notes/small.txt", "a small text file\n");
        data.add("notes/empty", "");
        data.add("notes/one.bin", randomBytes(rng, 70000));
    }

    // Files over the small-file limit, backed up several at once with
    // transfer threads of their own beside the small ones; the second holds
    // the first's bytes shifted, so the two cuts meet on shared blocks.
    void makeLargeFiles() {
        std::mt19937_64 rng(5);
        std::string large = randomBytes(rng, 5 * MIB + 12345);
        data.add("large/one.bin", large);
        data.add("large/two.bin", "abc" + large + randomBytes(rng, MIB));
    }

    size_t objects(const Installation& inst) { return peer->listKeys(s3install::BUCKET, inst.blockPrefix()).size(); }

    // Restores everything below the data folder into a fresh folder and
    // returns the names that did not come back whole.
    std::vector<std::string> restoreAndCompare(const Installation& inst, const std::string& into) {
        RunResult r = inst.run({"-r", dir.file(into), data.root + "/", "1", "M", "0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return data.differences(dir.file(into));
    }

    // The secret is in no file of the installation in the clear: logs,
    // databases, settings, cache.
    void expectSecretNowhereInTheClear(const Installation& inst) {
        EXPECT_FALSE(inst.logs().empty());
        for (const auto& entry : fs::recursive_directory_iterator(inst.folder)) {
            if (!entry.is_regular_file() || entry.path() == inst.engine) continue;
            EXPECT_EQ(testsupport::readFile(entry.path().string()).find(peer->secretKey()), std::string::npos)
                << entry.path();
        }
    }

    s3test::S3Peer* peer = nullptr;
    TempDir dir{"krels3s3run"};
    DataSet data;
};

TEST_F(S3Run, BackupIntoTheBucketAloneRestoresEveryByte) {
    makeFiles();
    Installation inst = install(false);
    ASSERT_FALSE(inst.engine.empty());
    RunResult r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastSession(inst), "completed|0");
    EXPECT_GE(objects(inst), 6u);  // 4 + 1 + 1 blocks at least
    EXPECT_FALSE(fs::exists(dir.file("install/vault/krels3/" + inst.account + "/vault")));
    EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});

    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
    expectSecretNowhereInTheClear(inst);
}

TEST_F(S3Run, BackupIntoALocalAndAnS3VaultFillsBoth) {
    makeFiles();
    makeLargeFiles();
    Installation inst = install(true);
    ASSERT_FALSE(inst.engine.empty());
    RunResult r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastSession(inst), "completed|0");
    size_t inBucket = objects(inst);
    EXPECT_GE(inBucket, 6u);
    EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});

    // The bucket alone gives the files back: the local vault is turned off
    // for the restore.
    ASSERT_EQ(inst.run({"-settings", "dolocal", "0"}).status, 0);
    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
    expectSecretNowhereInTheClear(inst);
}

// A wrong secret is refused by signature: the slot is left out with an
// Error that names it, and the run goes on with the local vault; without
// one the run ends through the finisher with an error stage.
TEST_F(S3Run, AWrongSecretLeavesTheSlotOut) {
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "with a local vault" : "the S3 vault alone");
        TempDir runDir{"krels3s3secret"};
        data = DataSet{runDir.file("data"), {}};
        data.add("a.txt", "alpha\n");
        Installation inst = makeS3Installation(runDir.file("install"), *peer,
                                               std::string("acct-wrong-secret-") + (local ? "local" : "alone"),
                                               peer->host(), "not-the-secret", local);
        ASSERT_FALSE(inst.engine.empty());
        testsupport::writeFile(runDir.file("install/krels3.sel"), "[Everyday]\n+  " + data.root + "  /s\n");

        RunResult r = inst.run({"-upload"});
        std::string logs = inst.logs();
        EXPECT_NE(logs.find("Error   : Cannot access Cloud, invalid account/secret key provided"), std::string::npos)
            << logs;
        EXPECT_EQ(logs.find("not-the-secret"), std::string::npos);
        EXPECT_EQ(objects(inst), 0u);
        std::string session = lastSession(inst);
        EXPECT_EQ(session.rfind("completed (with errors)|", 0), 0u) << session;
        // The run recorded the slot's Errors, and exits with their count.
        EXPECT_EQ(r.status, s3install::lastSessionStatus(inst)) << r.out;
        EXPECT_NE(r.status, 0) << r.out;
        if (local) {
            std::string out = runDir.file("out");
            r = inst.run({"-r", out, data.root + "/", "1", "M", "0"});
            EXPECT_EQ(r.status, s3install::lastSessionStatus(inst)) << r.out;
            EXPECT_EQ(data.differences(out), std::vector<std::string>{});
        } else {
            EXPECT_EQ(sql(runDir.file("install/fs.db"), "SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0, -1, -2);"),
                      "0\n");
        }
    }
}

TEST_F(S3Run, AStoreThatAsksToSlowDownIsRetriedUntilTheBackupCompletes) {
    makeFiles();
    Installation inst = install(false, true);
    ASSERT_FALSE(inst.engine.empty());
    peer->setFaults(R"([{"method": "PUT", "path": "/vault/", "action": "503", "count": 2}])");
    RunResult r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastSession(inst), "completed|0");
    int slowDowns = 0;
    for (const std::string& line : peer->proxyLog())
        if (line.find(" 503") != std::string::npos) slowDowns++;
    EXPECT_EQ(slowDowns, 2);
    EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});
    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
}

// An upload the store refuses leaves its file out of the catalogue, so the
// next run backs it up.
TEST_F(S3Run, AFileWhoseUploadFailedIsStoredByTheNextRun) {
    data.add("kept.txt", "stored at once\n");
    std::string refused = "refused by the store\n";
    data.add("refused.txt", refused);
    Installation inst = install(false, true);
    ASSERT_FALSE(inst.engine.empty());
    uint8_t digest[32];
    sha256Buffer(refused.data(), refused.size(), digest);
    peer->setFaults(R"([{"method": "PUT", "path": ")" + digestToHex(digest) +
                    R"(", "action": "403", "count": 1000}])");

    RunResult r = inst.run({"-upload"});
    std::string session = lastSession(inst);
    EXPECT_EQ(session.rfind("completed (with errors)|", 0), 0u) << session << r.out;
    // The pass's Error names the vault and the store's answer.
    EXPECT_NE(inst.logs().find("Unable to send block [" + digestToHex(digest) +
                               "]; vault Cloud: the S3 store refused the upload for good: HTTP status 403"),
              std::string::npos);
    std::string recorded = sql(inst.folder + "/fs.db",
                               "SELECT d.name FROM Files f JOIN Dirs d ON d.fileID = f.fileID AND d.type = 1 "
                               "WHERE f.inodeID NOT IN (0, -1, -2) ORDER BY d.name;");
    EXPECT_EQ(recorded, "kept.txt\n");
    EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});

    peer->setFaults("[]");
    r = inst.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastSession(inst), "completed|0");
    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
}

// An object lost from the bucket behind the vault database's back: a
// forced backup lists the bucket and stores it again.
TEST_F(S3Run, AForcedBackupStoresAnObjectLostFromTheBucket) {
    std::string content = "alpha, lost and found\n";
    data.add("a.txt", content);
    data.add("b.txt", "bravo, never lost\n");
    Installation inst = install(false);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::vector<std::string> keys = peer->listKeys(s3install::BUCKET, inst.blockPrefix());
    ASSERT_EQ(keys.size(), 2u);
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    std::string lost = inst.blockPrefix() + digestToHex(digest);
    ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, lost));
    ASSERT_EQ(objects(inst), 1u);

    RunResult r = inst.run({"-upload", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << inst.logs();
    EXPECT_EQ(peer->listKeys(s3install::BUCKET, inst.blockPrefix()), keys);
    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
}

// An object gone from the bucket: the restore's Error names the vault and
// the store's answer, not only that the copy failed.
TEST_F(S3Run, ARestoreOfAnObjectGoneFromTheBucketNamesTheVaultAndTheStoresAnswer) {
    std::string content = "lost from the bucket before the restore\n";
    data.add("lost.txt", content);
    Installation inst = install(false);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    std::string hex = digestToHex(digest);
    ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, inst.blockPrefix() + hex));

    RunResult r = inst.run({"-r", dir.file("out"), data.root + "/lost.txt", "0", "M", "0"});
    EXPECT_NE(r.status, 0) << r.out;
    std::string logs = inst.logs();
    size_t at = logs.find("could not find block [" + hex + "] or write file locally in cache using method 1");
    ASSERT_NE(at, std::string::npos) << logs;
    std::string line = logs.substr(at, logs.find('\n', at) - at);
    EXPECT_NE(line.find("; vault Cloud: the copy failed: HTTP status 404"), std::string::npos) << line;
}

// A backup over its quota stops with its Fatal Error before it stores
// anything; the finisher's copies into the bucket are then not made, which
// is no network failure, and the log ends with its End line: what the
// finisher does after it (the log archive, the copies of status.db) writes
// no line of its own there.
TEST_F(S3Run, AnExceededQuotaIsTheRunsFatalErrorAndItsLogEndsWithTheEndLine) {
    makeFiles();  // more than the quota of 1 MB below
    Installation inst = install(false);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    ASSERT_EQ(inst.run({"-settings", "quotamb", "1"}).status, 0);
    fs::create_directories(dir.file("bin"));
    testsupport::writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\necho \"$@\" >> '" + dir.file("opened") + "'\n");
    chmod(dir.file("bin/xdg-open").c_str(), 0755);
    testsupport::NewLogLines logs(inst.folder + "/logs");
    logs.read();

    RunResult r = testsupport::runProgram({inst.engine, "-upload"}, {"PATH=" + dir.file("bin") + ":/usr/bin:/bin"});
    EXPECT_EQ(r.status, 911 & 0xff) << r.out << r.err;
    EXPECT_EQ(lastSession(inst), "completed (with fatal error)|911");
    std::string log = logs.read();
    EXPECT_NE(log.find("Fatal Error: Remote storage quota exceeded"), std::string::npos) << log;
    EXPECT_EQ(log.find("network issue"), std::string::npos) << log;
    size_t end = log.find("] End     : Exiting with ");
    ASSERT_NE(end, std::string::npos) << log;
    std::string after = log.substr(log.find('\n', end) + 1);
    EXPECT_EQ(after.find("] "), std::string::npos) << after;
    EXPECT_FALSE(fs::exists(dir.file("opened")));
}

// Another key in the key chain (copied or edited behind the engine's
// back): the backup reads one stored block from the bucket, finds that it
// does not decipher, and stops with a Fatal Error before it stores a block.
// A bucket that cannot give the block says nothing about the key: the
// backup goes on after a Warning.
TEST_F(S3Run, ABackupChecksItsKeyAgainstABlockOfTheBucket) {
    makeFiles();
    Installation inst = install(false, true);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    size_t stored = objects(inst);

    // Block downloads refused: the check cannot read one.
    data.add("notes/later.txt", "backed up after the check\n");
    peer->setFaults(R"([{"method": "GET", "path": ")" + inst.blockPrefix() + R"(", "action": "403", "count": 1000}])");
    RunResult r = inst.run({"-upload"});
    // Not fatal; the refused reads are Errors of the run, which it exits with.
    EXPECT_EQ(r.status, s3install::lastSessionStatus(inst)) << r.out << r.err;
    EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << r.out;
    EXPECT_EQ(lastSession(inst).find("fatal"), std::string::npos);
    EXPECT_NE(inst.logs().find("The encryption key could not be checked against the vaults' contents"),
              std::string::npos);
    std::set<std::string> refusedReads;
    for (const std::string& line : peer->proxyLog())
        if (line.rfind("GET ", 0) == 0 && line.find(" 403") != std::string::npos) refusedReads.insert(line);
    EXPECT_EQ(refusedReads.size(), 1u) << "the check asked the bucket for one block, and no more once it was refused";
    EXPECT_EQ(sql(inst.folder + "/fs.db", "SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0,-1,-2);"), "4\n")
        << "the backup went on";
    peer->setFaults("[]");
    stored = objects(inst);

    EngineContext keys;
    freeINI(&keys);
    keys.brand = "krels3";
    keys.path = inst.folder;
    ASSERT_EQ(readKeyChainFile(&keys, &keys, (inst.folder + "/krels3.key").c_str()), 0);
    ASSERT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_EKEY, KEYCHAIN_EKEY, {.label = "Local", .value = "OtherKey22"}), 0);
    freeINI(&keys);
    data.add("notes/new.txt", "never stored under the wrong key\n");
    r = inst.run({"-upload"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Fatal Error: The encryption key does not match the vault's contents"), std::string::npos)
        << r.out;
    EXPECT_EQ(lastSession(inst), "completed (with fatal error)|911");
    EXPECT_EQ(objects(inst), stored);
}

// Two installations of one computer (the same account, domain and
// computer: a new disk, a lost install folder) with two keys on one
// bucket. The first has backed up with its key; the second, reached
// through the fault proxy (which logs each request), has another.
class S3SecondInstallation : public S3Run {
protected:
    // `local` and `settings`: the second installation's.
    void makeBoth(bool local, const std::string& settings = "") {
        makeFiles();
        both.first = install(false);
        ASSERT_FALSE(both.first.engine.empty());
        ASSERT_EQ(both.first.run({"-pwe", "-"}, "FirstKey1\n").status, 0);
        ASSERT_EQ(both.first.run({"-upload"}).status, 0);
        both.prefix = std::string("krels3/") + both.first.account + "/";
        both.stored = peer->listKeys(s3install::BUCKET, both.prefix);
        both.second = makeS3Installation(dir.file("second"), *peer, both.first.account, peer->proxyHost(),
                                         peer->secretKey(), local, settings);
        ASSERT_FALSE(both.second.engine.empty());
        testsupport::writeFile(dir.file("second/krels3.sel"), "[Everyday]\n+  " + data.root + "  /s\n");
        ASSERT_EQ(both.second.run({"-pwe", "-"}, "SecondKey2\n").status, 0);
    }

    // The second installation's run stopped with the Fatal Error and wrote
    // nothing into the bucket (only the preamble's throughput test writes,
    // and removes, its own scratch file, before any check); the first one
    // restores every byte.
    void expectStoppedBeforeWriting(const RunResult& r) {
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("Fatal Error: The encryption key does not match the vault's contents"),
                  std::string::npos)
            << r.out;
        for (const std::string& line : peer->proxyLog()) {
            if (line.find("/testbandwidth.dat ") != std::string::npos) continue;
            EXPECT_TRUE(line.rfind("GET ", 0) == 0 || line.rfind("HEAD ", 0) == 0) << "a write: " << line;
        }
        EXPECT_EQ(peer->listKeys(s3install::BUCKET, both.prefix), both.stored);
        EXPECT_EQ(restoreAndCompare(both.first, "out"), std::vector<std::string>{});
    }

    struct {
        Installation first, second;
        std::string prefix;               // the account's part of the bucket
        std::vector<std::string> stored;  // its keys once the first one's backup is stored
    } both;
};

// The fault: the second installation backed up the same files into the
// bucket, and its PUTs wrote over every object they share with the first
// one's backups, under its own key. Now its check lists the bucket (which
// its database names nothing of), finds objects its key does not
// decipher, and stops before it writes.
TEST_F(S3SecondInstallation, ItsBackupWritesNothingIntoTheBucket) {
    makeBoth(false);
    peer->setFaults("[]");
    expectStoppedBeforeWriting(both.second.run({"-upload"}));
}

// A synchronisation writes too: the second installation's local vault
// holds its own backups when the bucket becomes its remote vault, and the
// bucket is checked before the first copy.
TEST_F(S3SecondInstallation, ItsSynchronisationCopiesNothingIntoTheBucket) {
    makeBoth(true, "doremote = 0\n");
    RunResult r = both.second.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(both.second.run({"-settings", "doremote", "1"}).status, 0);
    peer->setFaults("[]");
    expectStoppedBeforeWriting(both.second.run({"-sync"}));
}

}  // namespace
