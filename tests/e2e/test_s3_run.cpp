// Backups into an S3 vault and restores from it through the real krels3
// binary, against the S3 test peer (moto over TLS with signatures checked,
// and the fault proxy in front of it). The slot is set with -pwr, the test
// CA trusted through the installation's <name>.crt. One peer serves every
// test of the program; each test has an account of its own in the bucket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/keepaside.h"
#include "foundation/keychain.h"
#include "foundation/sha256.h"
#include "support/planted_object.h"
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

struct Reinstall;

class S3Run : public ::testing::Test {
protected:
    void SetUp() override {
        TAKE_SHARED_S3_PEER(peer);
        data.root = dir.file("data");
    }

    // An installation with its own account; the store reached directly or
    // through the fault proxy. `which` tells apart the installations of
    // one test (their folders and accounts).
    Installation install(bool local, bool proxied = false, const std::string& secret = "",
                         const std::string& which = "") {
        // Lower case: the vault folders name the account in lower case.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        Installation inst = makeS3Installation(dir.file("install" + which), *peer, "acct-" + name + which,
                                               proxied ? peer->proxyHost() : peer->host(),
                                               secret.empty() ? peer->secretKey() : secret, local);
        testsupport::writeFile(dir.file("install" + which + "/krels3.sel"), "[Everyday]\n+  " + data.root + "  /s\n");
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

    size_t objects(const Installation& inst) { return s3install::blockFolderNames(*peer, inst).size(); }

    // Restores everything below the data folder into a fresh folder and
    // returns the names that did not come back whole. `clean`: the restore
    // run records no Error (a second installation's run says each time
    // that another key's vault keeps its archives, an Error).
    std::vector<std::string> restoreAndCompare(const Installation& inst, const std::string& into, bool clean = true) {
        RunResult r = inst.run({"-r", dir.file(into), data.root + "/", "1", "M", "0"});
        if (clean) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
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

    Reinstall reinstallIntoEmptiedBucket(const std::map<std::string, std::string>& firstsOnly,
                                         const std::map<std::string, std::string>& secondsOnly);

    s3test::S3Peer* peer = nullptr;
    TempDir dir{"krels3s3run"};
    DataSet data;
};

// The suites share this fixture and the program's peer; each is a CTest
// entry of its own, so that each finishes well within its time limit on a
// loaded machine: the backups and restores (S3Run), the sends a store
// refuses or finds a name taken for (S3RunSends), the key checks and other
// keys' objects (S3RunKeys), and damage stored again (S3RunDamage and
// S3RunLocalDamage, below).
using S3RunSends = S3Run;
using S3RunKeys = S3Run;

// The names of the files the catalogue records as backed up, one a line.
std::string recordedFiles(const Installation& inst) {
    return sql(inst.folder + "/fs.db",
               "SELECT d.name FROM Files f JOIN Dirs d ON d.fileID = f.fileID AND d.type = 1 "
               "WHERE f.inodeID NOT IN (0, -1, -2) ORDER BY d.name;");
}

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

TEST_F(S3RunSends, AStoreThatAsksToSlowDownIsRetriedUntilTheBackupCompletes) {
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

// The fault: a bucket that refused the throughput test's file (403) ended
// the whole backup Fatal, nothing stored in the local vault beside it.
// That vault alone is left out, with an Error that gives the store's
// answer, and the backup goes on into the local vault.
TEST_F(S3RunSends, AThroughputTestTheStoreRefusesLeavesOnlyThatVaultOut) {
    makeFiles();
    Installation inst = install(true, true);
    ASSERT_FALSE(inst.engine.empty());
    peer->setFaults(R"([{"method": "PUT", "path": "testbandwidth.dat", "action": "403", "count": 1000}])");
    RunResult r = inst.run({"-upload"});
    peer->setFaults("[]");
    std::string session = lastSession(inst);
    EXPECT_EQ(session.rfind("completed (with errors)|", 0), 0u) << session << r.out;
    std::string logs = inst.logs();
    EXPECT_EQ(logs.find("Fatal Error"), std::string::npos) << logs;
    size_t at = logs.find("Error   : Cloud: could not upload a test file to determine bandwidth (");
    ASSERT_NE(at, std::string::npos) << logs;
    EXPECT_NE(logs.substr(at, logs.find('\n', at) - at).find("HTTP status 403"), std::string::npos) << logs;
    EXPECT_EQ(objects(inst), 0u) << "nothing goes to the vault left out";
    size_t local = 0;
    for (const auto& e : fs::directory_iterator(inst.folder + "/vault/" + inst.blockPrefix())) local += e.is_regular_file();
    EXPECT_GE(local, 6u);
    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
}

// An upload the store refuses leaves its file out of the catalogue, so the
// next run backs it up.
TEST_F(S3RunSends, AFileWhoseUploadFailedIsStoredByTheNextRun) {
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
    EXPECT_EQ(recordedFiles(inst), "kept.txt\n");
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
    std::vector<std::string> keys = s3install::blockFolderNames(*peer, inst);
    ASSERT_EQ(keys.size(), 2u);
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    std::string lost = inst.blockPrefix() + digestToHex(digest);
    ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, lost));
    ASSERT_EQ(objects(inst), 1u);

    RunResult r = inst.run({"-upload", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << inst.logs();
    EXPECT_EQ(s3install::blockFolderNames(*peer, inst), keys);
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
TEST_F(S3RunKeys, ABackupChecksItsKeyAgainstABlockOfTheBucket) {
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

    // Block downloads held open (ten minutes each): each try of the
    // check's read ends within the check's own time (shortened here),
    // where the request's own time-out is eight hours; the read is tried
    // twice, and the backup goes on after the Warning, which names the
    // time-out.
    data.add("notes/held.txt", "backed up while the bucket held its reads\n");
    peer->setFaults(R"([{"method": "GET", "path": ")" + inst.blockPrefix() +
                    R"(", "action": "stall", "seconds": 600, "count": 1000}])");
    r = testsupport::runProgram({inst.engine, "-upload"}, {"KRELS3_TEST_WAITS=s3retry=100,keycheckread=300"});
    size_t held = 0;
    for (const std::string& line : peer->proxyLog())
        held += line.rfind("GET ", 0) == 0 && line.size() > 6 && line.compare(line.size() - 6, 6, " stall") == 0;
    peer->setFaults("[]");
    EXPECT_EQ(held, 2u) << "one read, tried twice";
    // Earlier runs met no time-out: the line is this run's.
    std::string logs = inst.logs();
    bool named = false;
    const std::string unchecked = "The encryption key could not be checked against the vaults' contents";
    for (size_t at = logs.find(unchecked); at != std::string::npos; at = logs.find(unchecked, at + 1))
        named = named || logs.substr(at, logs.find('\n', at) - at).find("libcurl error 28") != std::string::npos;
    EXPECT_TRUE(named) << logs;
    EXPECT_EQ(sql(inst.folder + "/fs.db", "SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0,-1,-2);"), "5\n")
        << "the backup went on";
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

// The local vault's object of the block named `hex`.
std::string localObject(const Installation& inst, const std::string& hex) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(inst.folder + "/vault", ec))
        if (e.path().filename() == hex) return e.path().string();
    ADD_FAILURE() << "no local object " << hex;
    return inst.folder + "/none";
}

std::string hexOf(const std::string& content) {
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    return digestToHex(digest);
}

// The vault databases' id of the block holding `content`.
int64_t idOf(const std::string& content) {
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    return digestToId(digest);
}

// The contents of the copies kept aside beside the object (a path of the
// local vault, or a key of the bucket).
std::vector<std::string> keptAsideCopies(const Installation& inst, bool local, const std::string& object) {
    std::vector<std::string> kept;
    std::string prefix = object + ".kept-";
    if (local) {
        for (const auto& e : fs::directory_iterator(fs::path(object).parent_path()))
            if (e.path().string().rfind(prefix, 0) == 0 && isKeptAsideName(e.path().filename().string()))
                kept.push_back(testsupport::readFile(e.path().string()));
        return kept;
    }
    s3test::S3Peer& peer = s3test::S3Peer::shared();
    for (const std::string& key : peer.listKeys(s3install::BUCKET, prefix))
        if (isKeptAsideName(key.substr(inst.blockPrefix().size()))) kept.push_back(peer.objectBytes(s3install::BUCKET, key));
    return kept;
}

// The fault: a send went over whatever the bucket held under the block's
// name when the vault database did not name it. Here the object is this
// installation's own, stored before its database forgot the row: the send
// leaves it as it is (no write of it at all) and takes it for sent, and
// the database names it again.
TEST_F(S3RunSends, ASendLeavesTheBlockStoredUnderItsNameAsItIs) {
    std::string content = "alpha, forgotten by the vault database\n";
    data.add("a.txt", content);
    data.add("b.txt", "bravo, never forgotten\n");
    Installation inst = install(false);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::string hex = hexOf(content);
    std::string key = inst.blockPrefix() + hex;
    std::string before = peer->objectBytes(s3install::BUCKET, key);
    std::string written = peer->objectStamp(s3install::BUCKET, key);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(written.empty());
    sql(inst.folder + "/vault0101.db", "DELETE FROM Blocks WHERE blockID = " + std::to_string(idOf(content)) + ";");
    ASSERT_NE(recordedButNotStored(inst, *peer), std::vector<std::string>{}) << "the row is gone";

    RunResult r = inst.run({"-upload", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << inst.logs();
    EXPECT_TRUE(peer->objectBytes(s3install::BUCKET, key) == before);
    EXPECT_EQ(peer->objectStamp(s3install::BUCKET, key), written) << "sent over the stored object";
    EXPECT_EQ(keptAsideCopies(inst, false, key), std::vector<std::string>{});
    EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});
    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
}

// A store that does not implement the condition that leaves a stored
// object alone answers 501 to every send that carries it. The engine
// learns that from its test of the condition, before the first block: no
// block send carries it (none is refused), one Warning says so, each name
// is looked at before its send instead, and every block is stored.
TEST_F(S3RunSends, AStoreWithoutConditionalSendsTakesTheBackupWithAWarning) {
    makeFiles();
    Installation inst = makeS3Installation(dir.file("install"), *peer, "acct-conditionnotimplemented",
                                           peer->proxyHost(), peer->secretKey(), false, "threads = 0\n");
    ASSERT_FALSE(inst.engine.empty());
    testsupport::writeFile(inst.folder + "/krels3.sel", "[Everyday]\n+  " + data.root + "  /s\n");
    peer->setFaults(R"([{"method": "PUT", "header": "If-None-Match", "action": "501", "count": 1000000}])");
    RunResult r = inst.run({"-upload"});
    std::vector<std::string> requests = peer->proxyLog();
    peer->setFaults("[]");
    EXPECT_EQ(r.status, s3install::lastSessionStatus(inst)) << r.out << r.err;
    EXPECT_EQ(lastSession(inst).find("fatal"), std::string::npos);
    const std::string warning = "does not take a send that leaves an object already stored under its name alone";
    std::string logs = inst.logs();
    size_t at = logs.find(warning);
    EXPECT_NE(at, std::string::npos) << logs;
    EXPECT_EQ(logs.find(warning, at + 1), std::string::npos) << "one Warning for the run";

    std::vector<std::string> refused;  // the block objects whose send the store refused
    std::set<std::string> sent;        // and those it took
    bool tested = false;               // the condition's test was refused
    for (const std::string& line : requests) {
        size_t key = line.find(inst.blockPrefix());
        bool test = line.find("noreplace.probe") != std::string::npos;
        if (line.rfind("PUT ", 0) == 0 && test && line.find(" 501") != std::string::npos) tested = true;
        if (line.rfind("PUT ", 0) != 0 || key == std::string::npos || test) continue;
        std::string name = line.substr(key, line.find(' ', key) - key);
        if (line.find(" 501") != std::string::npos)
            refused.push_back(name);
        else
            sent.insert(name);
    }
    EXPECT_TRUE(tested) << "the condition was not tested before the blocks";
    EXPECT_EQ(refused, std::vector<std::string>{}) << "a block was sent with the condition the store refused";
    std::vector<std::string> stored = peer->listKeys(s3install::BUCKET, inst.blockPrefix());
    EXPECT_GE(stored.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.end()), stored) << "every block sent";
    EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});
    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
}

// The fault: one flipped byte in the first cipher block of the objects the
// check read (bit rot, a bad sector read back) made it call the key
// another key's, and every later backup and -sync stopped with a Fatal
// Error, for every vault, for good. Now those objects are damage, in the
// bucket as in the local vault (whose archived key chain is this key's):
// an Error names each object and its vault, what each held is kept aside
// under a name of its own beside it, the backup goes on, their blocks are
// stored again (sent to the bucket anew; the local copies taken back from
// the sound bucket), the next run is clean and every file restores as it
// is. The damaged files are backed up last, so the check reads them first.
class S3RunDamage : public S3Run {
protected:
    struct Case {
        const char* what;
        bool local;  // the local copies are damaged, the bucket's sound
        int flipped;
    };

    // Each case in an installation of its own.
    void expectEachStoredAgain(const std::vector<Case>& cases) {
        std::mt19937_64 rng(9);
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            expectStoredAgain(c, std::to_string(++n), rng);
        }
    }

    void expectStoredAgain(const Case& c, const std::string& which, std::mt19937_64& rng) {
        data = DataSet();
        data.root = dir.file("data" + which);
        data.add("notes/small.txt", "a small text file\n");
        data.add("notes/one.bin", randomBytes(rng, 70000));
        Installation inst = install(c.local, false, "", which);
        ASSERT_FALSE(inst.engine.empty());
        ASSERT_EQ(inst.run({"-pwe", "-"}, "FirstKey1\n").status, 0);
        ASSERT_EQ(inst.run({"-upload"}).status, 0);
        for (int f = 0; f < c.flipped; f++) data.add("later/" + std::to_string(f), std::to_string(f) + "\n");
        ASSERT_EQ(inst.run({"-upload"}).status, 0);

        std::vector<std::string> named;                    // as the Errors name them
        std::vector<std::pair<std::string, std::string>> whole;  // local objects as stored
        std::vector<std::pair<std::string, std::string>> flippedBytes;  // each object, and its bytes flipped
        for (int f = 0; f < c.flipped; f++) {
            std::string hex = hexOf(std::to_string(f) + "\n");
            if (c.local) {
                std::string path = localObject(inst, hex);
                std::string bytes = testsupport::readFile(path);
                whole.push_back({path, bytes});
                bytes[12] = (char)(bytes[12] ^ 0x10);
                testsupport::writeFile(path, bytes);
                named.push_back("[" + path + "] of vault Local");
                flippedBytes.push_back({path, bytes});
            } else {
                std::string key = inst.blockPrefix() + hex;
                ASSERT_TRUE(peer->flipByte(s3install::BUCKET, key, 12));
                named.push_back("[" + key + "] of vault " + s3install::SLOT_LABEL);
                flippedBytes.push_back({key, peer->objectBytes(s3install::BUCKET, key)});
            }
        }
        RunResult r = inst.run({"-upload"});
        EXPECT_NE(r.status, 0) << "its Errors";
        EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << r.out;
        std::string logs = inst.logs();
        for (const std::string& object : named)
            EXPECT_NE(logs.find("Error   : Block object " + object + " is damaged"), std::string::npos) << object;
        for (const auto& [path, bytes] : whole) EXPECT_TRUE(testsupport::readFile(path) == bytes) << "mended";
        // The damaged bytes lie under the kept-aside name beside each object.
        for (size_t f = 0; f < flippedBytes.size(); f++) {
            const auto& [where, bytes] = flippedBytes[f];
            EXPECT_EQ(keptAsideCopies(inst, c.local, where), std::vector<std::string>{bytes}) << where;
        }
        r = inst.run({"-upload"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(restoreAndCompare(inst, "out" + which), std::vector<std::string>{});
    }
};

// The bucket's cases and the local vault's are CTest entries of their own.
using S3RunLocalDamage = S3RunDamage;

TEST_F(S3RunDamage, FlippedBytesInBucketObjectsAreDamageThatIsStoredAgain) {
    expectEachStoredAgain({{"two in the bucket", false, 2}, {"ten in the bucket", false, 10}});
}

TEST_F(S3RunLocalDamage, FlippedBytesInLocalCopiesAreDamageThatIsStoredAgain) {
    expectEachStoredAgain({{"two local copies", true, 2}, {"ten local copies", true, 10}});
}

// The fault: the damage a key check found was recorded only after every
// object was kept aside. A backup killed while it deleted the original of
// an object it had kept aside left no record, and the next backup, whose
// share of the catalogue did not read that object again, exited 0 with a
// current file's object still damaged under its name. Now the damage is
// recorded before anything is kept aside: the next backup reads it again,
// heals it and says so, the one after is clean, and every file restores
// from the bucket alone.
TEST_F(S3RunDamage, ABackupKilledWhileItDeletesADamagedObjectLeavesTheDamageRecorded) {
    std::mt19937_64 rng(17);
    std::string content = randomBytes(rng, 70000);
    data.add("damaged.bin", content);
    Installation inst = install(false, true);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    // More contents than one run's check reads, backed up later: the file's
    // object is neither among the newest nor in two runs' shares.
    for (int f = 0; f < 44; f++) data.add("later/" + std::to_string(f), "later file " + std::to_string(f) + "\n");
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::string hex = hexOf(content), key = inst.blockPrefix() + hex;
    std::string sound = peer->objectBytes(s3install::BUCKET, key);
    ASSERT_FALSE(sound.empty());
    ASSERT_TRUE(peer->flipByte(s3install::BUCKET, key, sound.size() / 2));
    peer->setFaults(R"([{"method": "DELETE", "path": ")" + hex + R"(", "action": "stall", "count": 1, "seconds": 3600}])");
    auto deleteStalled = [&] {
        for (const std::string& line : peer->proxyLog())
            if (line.rfind("DELETE ", 0) == 0 && line.find(hex) != std::string::npos &&
                line.size() > 6 && line.compare(line.size() - 6, 6, " stall") == 0)
                return true;
        return false;
    };

    // Backups until the key check's share reaches the object: that one is
    // killed while the object's delete stalls.
    bool killed = false;
    for (int backup = 0; backup < 4 && !killed; backup++) {
        int pid = testsupport::startProgram({inst.engine, "-upload"}, {}, dir.file("out.txt"), dir.file("err.txt"));
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (!ended && !killed && std::chrono::steady_clock::now() < deadline) {
            if (deleteStalled()) {
                kill(pid, SIGKILL);
                killed = true;
            } else {
                ended = waitpid(pid, &status, WNOHANG) == pid;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!ended) testsupport::waitProgram(pid, 30000);
    }
    ASSERT_TRUE(killed) << "no backup deleted the damaged object";
    peer->setFaults("[]");
    ASSERT_FALSE(peer->objectBytes(s3install::BUCKET, key) == sound) << "the object is still damaged under its name";

    RunResult r = inst.run({"-upload"});
    EXPECT_NE(r.status, 0) << "the backup after the kill said nothing of the damage: " << r.out;
    EXPECT_NE(inst.logs().find("Error   : Block object [" + key + "] of vault " + s3install::SLOT_LABEL + " is damaged"),
              std::string::npos);
    EXPECT_TRUE(peer->objectBytes(s3install::BUCKET, key) == sound) << "stored again";
    r = inst.run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
}

// The fault: a gateway that changed one byte of one GET body of an old
// version's object made the key check keep those bytes aside and delete the
// sound original: the old version was lost for good, and the Warning blamed
// the vault. Now a second GET of the object gives other bytes: nothing is
// kept aside, the original stays under its name, a Warning names the read,
// the damage is recorded and read again by the next run (sound: forgotten),
// and the old version restores from the bucket.
TEST_F(S3RunDamage, OneGetWithAChangedByteCostsNoObject) {
    std::mt19937_64 rng(23);
    std::string old = randomBytes(rng, 70000);
    data.add("changing.bin", old);
    data.add("notes/small.txt", "a small text file\n");
    // Modified long before the date the restore below asks for.
    struct timespec modified[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (data.root + "/changing.bin").c_str(), modified, 0), 0);
    Installation inst = install(false, true);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    data.add("changing.bin", randomBytes(rng, 70000));
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::string hex = hexOf(old), key = inst.blockPrefix() + hex;
    const std::string sound = peer->objectBytes(s3install::BUCKET, key);
    ASSERT_FALSE(sound.empty());

    peer->setFaults(R"([{"method": "GET", "path": ")" + hex + R"(", "action": "flip", "count": 1}])");
    auto flipped = [&] {
        for (const std::string& line : peer->proxyLog())
            if (line.rfind("GET ", 0) == 0 && line.find(hex) != std::string::npos && line.size() > 5 &&
                line.compare(line.size() - 5, 5, " flip") == 0)
                return true;
        return false;
    };
    for (int backup = 0; backup < 6 && !flipped(); backup++) inst.run({"-upload"});
    ASSERT_TRUE(flipped()) << "no backup read the old version's object";
    peer->setFaults("[]");

    EXPECT_TRUE(peer->objectBytes(s3install::BUCKET, key) == sound) << "the original stays under its name";
    EXPECT_EQ(keptAsideCopies(inst, false, key), std::vector<std::string>{}) << "nothing kept aside on one read";
    std::string logs = inst.logs();
    EXPECT_NE(logs.find("Warning : Block object [" + key + "] of vault " + s3install::SLOT_LABEL + " read as damaged"),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("Block object [" + key + "] of vault " + s3install::SLOT_LABEL + " is damaged"),
              std::string::npos)
        << logs;
    std::string vaultDb;
    for (const auto& e : fs::directory_iterator(inst.folder))
        if (e.path().filename().string().rfind("vault01", 0) == 0 && e.path().extension() == ".db")
            vaultDb = e.path().string();
    ASSERT_FALSE(vaultDb.empty());
    EXPECT_EQ(sql(vaultDb, "SELECT object FROM UnhealedDamage;"), hex + "\n") << "recorded, to be read again";

    RunResult r = inst.run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sql(vaultDb, "SELECT COUNT(*) FROM UnhealedDamage;"), "0\n") << "read again, sound: forgotten";
    EXPECT_TRUE(peer->objectBytes(s3install::BUCKET, key) == sound);
    r = inst.run({"-rold", dir.file("old"), data.root + "/", "2021-01-01+00:00:00", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(testsupport::readFile(dir.file("old") + data.root + "/changing.bin") == old) << r.out;
}

// Every file below the folder, with its bytes.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file()) found[e.path().string()] = testsupport::readFile(e.path().string());
    return found;
}

// A second installation of the computer with another key, whose local
// vault is the first one's and whose bucket folder is still empty: the
// local vault is left out of its run with an Error and nothing is written
// there, and the run goes on into the bucket, which restores every byte.
TEST_F(S3RunKeys, ALocalVaultOfAnotherKeyIsLeftOutAndTheBucketTakesTheBackup) {
    data.add("notes/small.txt", "a small text file\n");
    data.add("notes/other.txt", std::string(5000, 'o'));
    const std::string account = "acct-alocalvaultofanotherkey";
    const std::string selection = "[Everyday]\n+  " + data.root + "  /s\n";
    Installation first = makeS3Installation(dir.file("first"), *peer, account, peer->host(), peer->secretKey(), true,
                                            "doremote = 0\n");
    ASSERT_FALSE(first.engine.empty());
    testsupport::writeFile(first.folder + "/krels3.sel", selection);
    ASSERT_EQ(first.run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(first.run({"-upload"}).status, 0);
    std::map<std::string, std::string> before = filesBelow(first.folder + "/vault");

    Installation second = makeS3Installation(dir.file("second"), *peer, account, peer->host(), peer->secretKey(), true);
    ASSERT_FALSE(second.engine.empty());
    testsupport::writeFile(second.folder + "/krels3.sel", selection);
    ASSERT_EQ(second.run({"-pwe", "-"}, "SecondKey2\n").status, 0);
    std::string settings = testsupport::readFile(second.folder + "/krels3.ini");
    size_t at = settings.find("vault = ");
    settings.replace(at, settings.find('\n', at) - at, "vault = " + first.folder + "/vault");
    testsupport::writeFile(second.folder + "/krels3.ini", settings);

    RunResult r = second.run({"-upload"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << r.out;
    EXPECT_NE(second.logs().find("Error   : The encryption key does not match the vault's contents: no block object "
                                 "read whole from vault Local"),
              std::string::npos);
    EXPECT_TRUE(filesBelow(first.folder + "/vault") == before) << "nothing written into the first one's vault";
    EXPECT_FALSE(peer->listKeys(s3install::BUCKET, second.blockPrefix()).empty()) << "the bucket took the backup";
    EXPECT_EQ(restoreAndCompare(second, "second-out", false), std::vector<std::string>{});
    EXPECT_EQ(restoreAndCompare(first, "first-out"), std::vector<std::string>{});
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

    // The second installation's run left the bucket out (with the Fatal
    // Error when no vault was left, else with an Error, the run going on
    // into its local vault) and wrote nothing into it (only the
    // preamble's throughput test writes, and removes, its own scratch
    // file, before any check); the first one restores every byte.
    void expectNothingWrittenIntoTheBucket(const RunResult& r, bool fatal) {
        EXPECT_NE(r.status, 0);
        const std::string mismatch = "The encryption key does not match the vault's contents: no block object read "
                                     "whole from vault " + std::string(s3install::SLOT_LABEL);
        if (fatal) {
            EXPECT_NE(r.out.find("Fatal Error: " + mismatch), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << r.out;
            EXPECT_NE(both.second.logs().find("Error   : " + mismatch), std::string::npos);
        }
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
    expectNothingWrittenIntoTheBucket(both.second.run({"-upload"}), true);
}

// A vault of another key is left out alone: the second installation's
// local vault, its own, takes its backup, and restores every byte.
TEST_F(S3SecondInstallation, ItsBackupGoesOnIntoItsOwnLocalVault) {
    makeBoth(true);
    peer->setFaults("[]");
    expectNothingWrittenIntoTheBucket(both.second.run({"-upload"}), false);
    EXPECT_EQ(restoreAndCompare(both.second, "second-out", false), std::vector<std::string>{});
}

// A synchronisation writes too: the second installation's local vault
// holds its own backups when the bucket becomes its remote vault, and the
// bucket is checked before the first copy, and left out.
TEST_F(S3SecondInstallation, ItsSynchronisationCopiesNothingIntoTheBucket) {
    makeBoth(true, "doremote = 0\n");
    RunResult r = both.second.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(both.second.run({"-settings", "doremote", "1"}).status, 0);
    peer->setFaults("[]");
    expectNothingWrittenIntoTheBucket(both.second.run({"-sync"}), false);
}

// Every object of the bucket below the prefix, with its bytes.
std::map<std::string, std::string> bucketObjects(const std::string& prefix) {
    s3test::S3Peer& peer = s3test::S3Peer::shared();
    std::map<std::string, std::string> found;
    for (const std::string& key : peer.listKeys(s3install::BUCKET, prefix))
        found[key] = peer.objectBytes(s3install::BUCKET, key);
    return found;
}

// The first installation (key FirstKey1) backs up the set with `firstsOnly`
// in it; its objects are taken out of the bucket (an emptied bucket), and
// a reinstall of the same computer with another key backs up the set
// without them, with `secondsOnly`, into it.
struct Reinstall {
    Installation first, second;
    std::map<std::string, std::string> firsts;  // the first's objects, as they were
    DataSet firstData;
};

// The names of the set that the installation restores whole into `into`.
std::vector<std::string> restoreDifferences(const Installation& inst, const DataSet& set, const std::string& into) {
    inst.run({"-r", into, set.root + "/", "1", "M", "0"});
    return set.differences(into);
}

// The fault (on S3: the second installation rewrote every object it read
// there, with no message): one object of a second installation of the
// computer, with another key, put among the first one's objects in the
// bucket made the second take the bucket for its own and send its blocks
// over the first one's. Now the bucket's archived key chain (the first
// one's) says whose it is: the second installation leaves the bucket out,
// naming what it read of each kind, sends nothing there, and goes on into
// its own local vault.
TEST_F(S3RunKeys, AnotherKeysObjectPutInTheBucketCostsNoHistory) {
    makeFiles();
    Installation first = install(false);
    ASSERT_FALSE(first.engine.empty());
    ASSERT_EQ(first.run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(first.run({"-upload"}).status, 0);
    DataSet firstData = data;
    Installation second = makeS3Installation(dir.file("second"), *peer, first.account, peer->proxyHost(),
                                             peer->secretKey(), true, "doremote = 0\n");
    ASSERT_FALSE(second.engine.empty());
    testsupport::writeFile(second.folder + "/krels3.sel", "[Everyday]\n+  " + data.root + "  /s\n");
    ASSERT_EQ(second.run({"-pwe", "-"}, "SecondKey2\n").status, 0);
    const std::string secondsOwn = "backed up by the second installation first\n";
    data.add("notes/second.txt", secondsOwn);
    ASSERT_EQ(second.run({"-upload"}).status, 0);
    std::string hex = hexOf(secondsOwn);
    ASSERT_TRUE(peer->putObject(s3install::BUCKET, first.blockPrefix() + hex,
                                testsupport::readFile(localObject(second, hex))));
    ASSERT_EQ(second.run({"-settings", "doremote", "1"}).status, 0);
    std::map<std::string, std::string> before = bucketObjects(first.blockPrefix());
    peer->setFaults("[]");

    RunResult r = second.run({"-upload"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << r.out;
    std::string logs = second.logs();
    EXPECT_NE(logs.find("Error   : The encryption key does not match the vault's contents: of the block objects "
                        "read whole from vault " + std::string(s3install::SLOT_LABEL) + ", 1 decipher with the "
                        "installed key"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("] holds another encryption key"), std::string::npos);
    for (const std::string& line : peer->proxyLog()) {
        if (line.find("/testbandwidth.dat ") != std::string::npos) continue;
        EXPECT_TRUE(line.rfind("GET ", 0) == 0 || line.rfind("HEAD ", 0) == 0) << "a write: " << line;
    }
    EXPECT_TRUE(bucketObjects(first.blockPrefix()) == before) << "no object of the bucket changed";
    EXPECT_EQ(restoreDifferences(first, firstData, dir.file("first-out")), std::vector<std::string>{});
    EXPECT_EQ(restoreDifferences(second, data, dir.file("second-out")), std::vector<std::string>{});
}

Reinstall S3Run::reinstallIntoEmptiedBucket(const std::map<std::string, std::string>& firstsOnly,
                                            const std::map<std::string, std::string>& secondsOnly) {
    Reinstall r;
    for (const auto& [name, content] : firstsOnly) data.add(name, content);
    r.first = install(false);
    EXPECT_FALSE(r.first.engine.empty());
    EXPECT_EQ(r.first.run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    EXPECT_EQ(r.first.run({"-upload"}).status, 0);
    r.firsts = bucketObjects(std::string("krels3/") + r.first.account + "/");
    for (const auto& [key, bytes] : r.firsts) EXPECT_TRUE(peer->deleteKey(s3install::BUCKET, key));
    r.firstData = data;
    for (const auto& [name, content] : firstsOnly) {
        fs::remove(data.root + "/" + name);
        data.files.erase(name);
    }
    for (const auto& [name, content] : secondsOnly) data.add(name, content);
    r.second = makeS3Installation(dir.file("second"), *peer, r.first.account, peer->host(), peer->secretKey(), false);
    EXPECT_FALSE(r.second.engine.empty());
    testsupport::writeFile(r.second.folder + "/krels3.sel", "[Everyday]\n+  " + data.root + "  /s\n");
    EXPECT_EQ(r.second.run({"-pwe", "-"}, "SecondKey2\n").status, 0);
    EXPECT_EQ(r.second.run({"-upload"}).status, 0);
    return r;
}

// The fault (on S3): the bucket emptied, a reinstall with another key
// backed up into it, and the first installation's objects put back beside
// the new ones without replacing any: each installation in turn took the
// other's objects for damage and sent its own over them. Now the bucket's
// archived key chain is the reinstall's: the first installation leaves the
// bucket out with "another key", the reinstall backs up as before, and no
// object of the bucket changes.
TEST_F(S3RunKeys, ABucketPutBackBesideAnotherKeysBackupsCostsNeitherHistory) {
    makeFiles();
    const std::string firstsOwn = "only the first installation has this file\n";
    Reinstall both = reinstallIntoEmptiedBucket({{"notes/first.txt", firstsOwn}},
                                                {{"notes/second.txt", "only the second installation has this file\n"}});
    ASSERT_FALSE(HasFailure());
    Installation& first = both.first;
    Installation& second = both.second;
    std::map<std::string, std::string>& firsts = both.firsts;
    DataSet& firstData = both.firstData;
    std::string account = std::string("krels3/") + first.account + "/";
    std::map<std::string, std::string> seconds = bucketObjects(account);
    for (const auto& [key, bytes] : firsts) {
        if (!seconds.count(key)) {
            ASSERT_TRUE(peer->putObject(s3install::BUCKET, key, bytes));
        }
    }
    std::map<std::string, std::string> before = bucketObjects(first.blockPrefix());
    std::vector<std::string> firstMissing = restoreDifferences(first, firstData, dir.file("first-before"));
    EXPECT_FALSE(firstMissing.empty()) << "the shared objects are the reinstall's";
    EXPECT_EQ(std::count(firstMissing.begin(), firstMissing.end(), "notes/first.txt"), 0);
    EXPECT_EQ(restoreDifferences(second, data, dir.file("second-before")), std::vector<std::string>{});
    EXPECT_TRUE(bucketObjects(first.blockPrefix()) == before) << "a restore forgets nothing of another key's vault";

    RunResult r = first.run({"-upload"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Fatal Error: The encryption key does not match the vault's contents: of the block objects "
                         "read whole from vault " + std::string(s3install::SLOT_LABEL) + ", 1 decipher with the "
                         "installed key"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("] holds another encryption key"), std::string::npos) << r.out;
    EXPECT_TRUE(bucketObjects(first.blockPrefix()) == before);
    EXPECT_EQ(second.run({"-upload"}).status, 0);
    EXPECT_TRUE(bucketObjects(first.blockPrefix()) == before);
    EXPECT_EQ(restoreDifferences(first, firstData, dir.file("first-after")), firstMissing);
    EXPECT_EQ(restoreDifferences(second, data, dir.file("second-after")), std::vector<std::string>{});

    // The file only the first installation had comes back, and the reinstall
    // backs it up into its bucket: the first one's object under that name
    // (which the reinstall's database does not name) is not sent over, but
    // kept aside beside it first.
    std::string firstsKey = first.blockPrefix() + hexOf(firstsOwn);
    std::string firstsObject = peer->objectBytes(s3install::BUCKET, firstsKey);
    ASSERT_FALSE(firstsObject.empty());
    data.add("notes/first.txt", firstsOwn);
    r = second.run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(keptAsideCopies(second, false, firstsKey), std::vector<std::string>{firstsObject});
    EXPECT_NE(second.logs().find("Block object [" + firstsKey + "] of vault " + std::string(s3install::SLOT_LABEL) +
                                 " was damaged, or did not decipher with the installed encryption key in a vault of "
                                 "this key: it was kept aside as ["),
              std::string::npos)
        << second.logs();
    EXPECT_EQ(restoreDifferences(second, data, dir.file("second-last")), std::vector<std::string>{});
}

// The fault (on S3): the first installation's objects put back into the
// bucket beside a reinstall's, and the reinstall's -cleanupvaults deleted
// them unread. Now only the reinstall's own orphan goes; the first one's
// objects stay byte for byte, one Warning names the vault, and the run
// exits 0.
TEST_F(S3RunKeys, ACleanUpLeavesTheFirstInstallationsObjectsInTheBucket) {
    makeFiles();
    const std::vector<std::string> firstsOwn = {"the first's own one\n", "the first's own two\n",
                                                "the first's own three\n"};
    std::map<std::string, std::string> firstsOnly;
    for (size_t i = 0; i < firstsOwn.size(); i++) firstsOnly["first/" + std::to_string(i)] = firstsOwn[i];
    Reinstall both = reinstallIntoEmptiedBucket(firstsOnly, {});
    ASSERT_FALSE(HasFailure());
    Installation& first = both.first;
    Installation& second = both.second;
    std::map<std::string, std::string>& firsts = both.firsts;
    std::map<std::string, std::string> putBack;
    for (const std::string& content : firstsOwn) {
        std::string key = first.blockPrefix() + hexOf(content);
        ASSERT_TRUE(firsts.count(key));
        ASSERT_TRUE(peer->putObject(s3install::BUCKET, key, firsts[key]));
        putBack[key] = firsts[key];
    }
    // An orphan of the reinstall's own: one of its objects under a name no
    // database names (it deciphers, to another content than its name's).
    std::string orphan = first.blockPrefix() + std::string(64, 'f');
    std::string own = peer->objectBytes(s3install::BUCKET, first.blockPrefix() + hexOf("a small text file\n"));
    ASSERT_FALSE(own.empty());
    ASSERT_TRUE(peer->putObject(s3install::BUCKET, orphan, own));
    ASSERT_TRUE(testsupport::recordDroppedIn(second.folder + "/vault0101.db", std::string(64, 'f')));

    RunResult r = second.run({"-cleanupvaults"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& [key, bytes] : putBack) EXPECT_EQ(peer->objectBytes(s3install::BUCKET, key), bytes) << key;
    EXPECT_TRUE(peer->objectBytes(s3install::BUCKET, orphan).empty());
    std::string logs = second.logs();
    const std::string left = "Warning : 3 block objects that no database of this installation names do not "
                             "decipher with its encryption key and were left in vault " +
                             std::string(s3install::SLOT_LABEL) + ":";
    size_t at = logs.find(left);
    EXPECT_NE(at, std::string::npos) << logs;
    EXPECT_EQ(logs.find(left, at + 1), std::string::npos) << "one Warning";
    EXPECT_NE(logs.find("Cleanup of vault " + std::string(s3install::SLOT_LABEL) + " resulted in deletion of 1 blocks"),
              std::string::npos)
        << logs;
    EXPECT_EQ(restoreDifferences(second, data, dir.file("second-after")), std::vector<std::string>{});
}

// A copy of the block object of `content` put beside its name, as a key
// taking its turn in the bucket keeps the other's object aside; the
// object's key under the name.
std::string keptCopyBesideItsName(const Installation& inst, const std::string& content) {
    s3test::S3Peer& peer = s3test::S3Peer::shared();
    std::string key = inst.blockPrefix() + hexOf(content);
    std::string own = peer.objectBytes(s3install::BUCKET, key);
    EXPECT_FALSE(own.empty()) << key;
    EXPECT_TRUE(peer.putObject(s3install::BUCKET, key + ".kept-20200101-000000-0123456789abcdef", own));
    return key;
}

// Two keys taking turns in one bucket leave each one's objects kept aside
// beside the names the other stored under. Where the object under a
// block's name does not decipher with this key (another key's stands
// there) and a copy of this key's lies kept aside beside the name, the
// restore from the bucket takes the block from the kept copy: every file
// restores, the run has no Error, and nothing in the bucket changes.
TEST_F(S3RunKeys, AKeptCopyOfABlockServesItsRestoreWhereTheObjectUnderItsNameDoesNotDecipher) {
    makeFiles();
    Installation inst = install(false);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::string key = keptCopyBesideItsName(inst, data.files["notes/small.txt"]);
    std::string theirs = testsupport::objectOfAnotherKey(data.files["notes/small.txt"]);
    ASSERT_FALSE(theirs.empty());
    ASSERT_TRUE(peer->putObject(s3install::BUCKET, key, theirs));
    std::map<std::string, std::string> before = bucketObjects(inst.blockPrefix());

    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
    EXPECT_NE(inst.logs().find("block [" + key.substr(inst.blockPrefix().size()) +
                               "] came from its copy kept aside as ["),
              std::string::npos)
        << inst.logs();
    EXPECT_TRUE(bucketObjects(inst.blockPrefix()) == before) << "the bucket's objects stay as they were";
}

// The same where the name holds nothing (the other key kept this one's
// object aside and has not stored its own there yet). The fault: the file
// restored from the kept copy, but the bucket's answer to the read under
// the name was recorded as two Errors ("non-retryable error ... The
// specified key does not exist", "Aborting download ... due to repeated
// network issues"), and the restore exited 2 although every file came back
// whole. Now those lines wait until no kept copy serves: the restore exits
// 0, as on a local folder.
TEST_F(S3RunKeys, AKeptCopyOfABlockWhoseNameHoldsNothingServesItsRestoreWithoutAnError) {
    makeFiles();
    Installation inst = install(false);
    ASSERT_FALSE(inst.engine.empty());
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    std::string key = keptCopyBesideItsName(inst, data.files["notes/one.bin"]);
    ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, key));
    std::map<std::string, std::string> before = bucketObjects(inst.blockPrefix());

    EXPECT_EQ(restoreAndCompare(inst, "out"), std::vector<std::string>{});
    EXPECT_EQ(inst.logs().find("Error   :"), std::string::npos) << inst.logs();
    EXPECT_TRUE(bucketObjects(inst.blockPrefix()) == before) << "the bucket's objects stay as they were";

    // With no kept copy either, the bucket's words for the read stand.
    ASSERT_TRUE(peer->deleteKey(s3install::BUCKET, key + ".kept-20200101-000000-0123456789abcdef"));
    EXPECT_EQ(restoreAndCompare(inst, "without", false), std::vector<std::string>{"notes/one.bin"});
    std::string logs = inst.logs();
    size_t error = logs.find("Error   : ");
    EXPECT_NE(error, std::string::npos) << logs;
    EXPECT_NE(logs.find("non-retryable error encountered in downloading file[", error), std::string::npos) << logs;
    EXPECT_NE(logs.find("Error   : Aborting download of file [", error), std::string::npos) << logs;
}

// The fault: a send went over whatever the bucket held under the block's
// name. Here another key's object stands under the name of a block this
// installation has not stored yet, and the run's key check could not read
// the bucket (its reads refused), so the bucket is not known to be this
// key's: the send reads what stands there, leaves it as it is with an
// Error that names it, the other files are backed up, and the session says
// the run had errors. The next run's check finds the bucket this key's:
// the object is kept aside, and the block stored under its name.
TEST_F(S3RunSends, AnObjectOfAnotherKeyUnderANewBlocksNameIsLeftOrKeptAside) {
    makeFiles();
    Installation first = install(false, true);
    ASSERT_FALSE(first.engine.empty());
    ASSERT_EQ(first.run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(first.run({"-upload"}).status, 0);
    Installation second = makeS3Installation(dir.file("second"), *peer, first.account + "-other", peer->host(),
                                             peer->secretKey(), true, "doremote = 0\n");
    ASSERT_FALSE(second.engine.empty());
    const std::string later = "backed up by the first installation later\n";
    DataSet others;
    others.root = dir.file("others");
    others.add("later.txt", later);
    testsupport::writeFile(second.folder + "/krels3.sel", "[Everyday]\n+  " + others.root + "  /s\n");
    ASSERT_EQ(second.run({"-pwe", "-"}, "SecondKey2\n").status, 0);
    ASSERT_EQ(second.run({"-upload"}).status, 0);
    std::string key = first.blockPrefix() + hexOf(later);
    std::string othersObject = testsupport::readFile(localObject(second, hexOf(later)));
    ASSERT_TRUE(peer->putObject(s3install::BUCKET, key, othersObject));

    data.add("later.txt", later);
    data.add("notes/also.txt", "stored beside it\n");
    std::string refuseStored;  // every object the check could read
    for (const std::string& stored : peer->listKeys(s3install::BUCKET, first.blockPrefix()))
        if (stored != key)
            refuseStored += std::string(refuseStored.empty() ? "" : ", ") + R"({"method": "GET", "path": ")" + stored +
                            R"(", "action": "403", "count": 1000})";
    peer->setFaults("[" + refuseStored + "]");
    RunResult r = first.run({"-upload"});
    peer->setFaults("[]");
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastSession(first).rfind("completed (with errors)|", 0), 0u) << lastSession(first);
    EXPECT_NE(first.logs().find("Block object [" + key + "] of vault " + std::string(s3install::SLOT_LABEL) +
                                " was not written over: the object stored under that name does not decipher"),
              std::string::npos)
        << first.logs();
    EXPECT_TRUE(peer->objectBytes(s3install::BUCKET, key) == othersObject) << "written over";
    // The refused name is no sent block: the vault's database does not name
    // it, and the file that needs it is not recorded as backed up (its
    // restore would forget the row and hide that it was ever there).
    EXPECT_EQ(sql(first.folder + "/vault0101.db",
                  "SELECT COUNT(*) FROM Blocks WHERE blockID = " + std::to_string(idOf(later)) + ";"),
              "0\n");
    std::string recorded = recordedFiles(first);
    EXPECT_EQ(recorded.find("later.txt"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("also.txt"), std::string::npos) << recorded;
    EXPECT_EQ(recordedButNotStored(first, *peer), std::vector<std::string>{});
    std::vector<std::string> missing = restoreAndCompare(first, "out-1", false);
    EXPECT_EQ(missing, std::vector<std::string>{"later.txt"});

    r = first.run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << first.logs();
    EXPECT_EQ(keptAsideCopies(first, false, key), std::vector<std::string>{othersObject});
    EXPECT_EQ(restoreAndCompare(first, "out-2"), std::vector<std::string>{});
}

}  // namespace
