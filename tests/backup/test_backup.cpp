// The backup pass end to end: files marked in fs.db go into the vaults as
// encrypted block objects that join back into the files' bytes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "backup/backup.h"
#include "backup/backup_int.h"
#include "backup/pool.h"
#include "backup/reportlines.h"
#include "backup/transfer.h"
#include "backup_test_util.h"
#include "catalogue/db_test_util.h"
#include "catalogue/fsdb.h"
#include "catalogue/scan.h"
#include "foundation/keepaside.h"
#include "foundation/text.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/selection.h"
#include "foundation/services.h"
#include "foundation/sha256.h"
#include "foundation/testseam.h"
#include "storage/slots.h"
#include "support/planted_object.h"
#include "support/sqlite_faults.h"
#include "support/storage_rows.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"
#include "support/test_deletion_grant.h"

using testsupport::testDeletionGrant;

namespace {

using backuptest::BackupEnv;
using backuptest::sqlInt;
using backuptest::sqlRun;

constexpr size_t MiB = 1048576;

std::string randomBytes(std::mt19937_64& rng, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        memcpy(&s[i], &v, std::min<size_t>(8, n - i));
    }
    return s;
}

// The pass's result as the run takes it.
int64_t runPassWith(BackupEnv& env, int64_t* allowance) {
    BackupOutcome outcome;
    int code = backupV2(&env.ctx, allowance, &outcome, env.options);
    return backupResult(code, outcome);
}

int64_t runPass(BackupEnv& env, int64_t quota = -1) {
    int64_t allowance = quota;
    return runPassWith(env, &allowance);
}

void expectRestores(BackupEnv& env, int64_t fileID, const std::string& content, int slot = 0,
                    const std::string& root = "") {
    bool ok = false;
    std::string back = env.restore(fileID, slot, &ok, root);
    EXPECT_TRUE(ok || content.empty()) << "file " << fileID << " in slot " << slot;
    EXPECT_TRUE(back == content) << "file " << fileID << ": " << back.size() << " bytes back of " << content.size();
}

// ---- A fake storage-service destination ------------------------------------------------

std::mutex fakeMutex;
std::string fakeRoot;           // uploads land below it
std::atomic<bool> fakeRefuses{false};
std::atomic<int> fakeUploads{0};

int fakeUpload(const SlotCall&, const char* localPath, const char* remoteName) {
    fakeUploads++;
    if (fakeRefuses) return STORAGE_WINSVC_UNDECIPHERABLE;
    std::lock_guard<std::mutex> lock(fakeMutex);
    std::string target = fakeRoot + "/" + remoteName;
    createDirectories(target.substr(0, target.rfind('/')).c_str());
    return CopyFile(localPath, target.c_str(), 0) ? 0 : 1;
}

struct FakeWinsvc {
    explicit FakeWinsvc(const std::string& root, bool refuse) {
        fakeRoot = root;
        fakeRefuses = refuse;
        fakeUploads = 0;
        StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
        row.upload = fakeUpload;
        row.listWithProgress = fakeList;
        setStorageMethodOpsForTests(METHOD_WINSVC, &row);
    }
    // The service cannot refuse a name: a block send looks at the folder's
    // listing first.
    static int fakeList(const SlotCall&, NameList* list, const char* folder, uint64_t, uint64_t) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(fakeRoot + "/" + folder, ec))
            if (e.is_regular_file()) addToNameList(list, e.path().filename().c_str(), (uint64_t)e.file_size());
        return 0;
    }
    ~FakeWinsvc() {
        resetRunServices();
        resetStorageMethodOpsForTests();
    }
};

// Slot 1 as a storage-service vault of the run.
void addWinsvcSlot(BackupEnv& env) {
    env.ctx.rmethod[1] = METHOD_WINSVC;
    env.ctx.rflags[1] = 1;
    env.ctx.rindices |= 1;
    env.ctx.usableSlots |= 2;
    env.openVault(1);
}

// ---- Tests --------------------------------------------------------------------------

TEST(BackupPass, FilesJoinBackFromTheirDecryptedBlocksAndAnUnchangedRunStoresNothing) {
    std::mt19937_64 rng(1);
    BackupEnv env;
    std::string large = randomBytes(rng, 5 * MiB + 123);
    std::string text;
    while (text.size() < 3 * MiB) text += "a line of text that compresses well, number " + std::to_string(text.size()) + "\n";
    struct Case {
        std::string name, content;
        int64_t id = 0;
    } cases[] = {{"empty", ""}, {"small", "hello"}, {"exact", randomBytes(rng, MiB)}, {"text", text},
                 {"large", large}, {"copy-of-large", large}};
    for (Case& c : cases) c.id = env.addFile(c.name, c.content);

    // Every object the pass writes into the local vault is counted as a
    // change of its block objects: a listing kept from before is stale.
    uint64_t changes = blockObjectChanges(0);
    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(env.waitingRows(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRestores(env, c.id, c.content);
        int64_t sumID = sqlInt(env.fs(), "SELECT sumID FROM Files WHERE fileID=" + std::to_string(c.id) + ";");
        if (c.content.empty()) {
            EXPECT_EQ(sqlInt(env.fs(), "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(c.id) + ";"), -2);
            EXPECT_EQ(sumID, 0);
        } else {
            EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Sums WHERE sumID=" + std::to_string(sumID) + ";"), 1);
        }
        // The file's facts were recorded with the version.
        EXPECT_NE(sqlInt(env.fs(), "SELECT mtime FROM Files WHERE fileID=" + std::to_string(c.id) + ";"), 0);
        EXPECT_EQ(sqlInt(env.fs(), "SELECT uid FROM Files WHERE fileID=" + std::to_string(c.id) + ";"), (int64_t)getuid());
    }
    // The copy of the large file stored nothing of its own.
    size_t objects = env.objectCount();
    EXPECT_EQ((int64_t)objects, sqlInt(env.vault(), "SELECT count(*) FROM Blocks;"));
    EXPECT_GE(blockObjectChanges(0) - changes, objects);
    // No block file or copy is left in the cache.
    EXPECT_EQ(testsupport::runProgram({"/usr/bin/find", env.ctx.cache, "-type", "f"}).out, "");

    // Marked again without a change: every block is known, nothing new.
    for (const Case& c : cases) env.markFile(env.data + "/" + c.name);
    changes = blockObjectChanges(0);
    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(env.objectCount(), objects);
    EXPECT_EQ(blockObjectChanges(0), changes);  // a kept listing still holds
    EXPECT_NE(env.log().find("(link to duplicate)"), std::string::npos);

    // Three bytes in front of the large file: one small new block, the rest
    // found again.
    std::string edited = "abc" + large;
    testsupport::writeFile(env.data + "/large", edited);
    env.markFile(env.data + "/large");
    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(env.objectCount(), objects + 1);
    EXPECT_EQ(blockObjectChanges(0), changes + 1);
    expectRestores(env, cases[4].id, edited);
}

TEST(BackupPass, AFailedDestinationLeavesItsFilesMarkedAndTheirBlocksUnknown) {
    std::mt19937_64 rng(2);
    BackupEnv env;
    addWinsvcSlot(env);
    std::string content = randomBytes(rng, 2 * MiB + 7);
    int64_t id = env.addFile("f", content);
    {
        FakeWinsvc fake(env.dir.file("remote"), true);
        EXPECT_EQ(runPass(env), 1);  // one file failed
        EXPECT_GT(fakeUploads.load(), 0);
    }
    // Not recorded anywhere, though the local copies were made.
    EXPECT_EQ(env.waitingRows(), 1);
    EXPECT_EQ(sqlInt(env.vault(0), "SELECT count(*) FROM Inodes;"), 0);
    EXPECT_EQ(sqlInt(env.vault(1), "SELECT count(*) FROM Blocks;"), 0);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Sums;"), 0);

    // The destination works again: the next pass stores and records it in
    // both vaults, and the remote objects decrypt to the file too.
    FakeWinsvc fake(env.dir.file("remote"), false);
    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(env.waitingRows(), 0);
    expectRestores(env, id, content, 0);
    expectRestores(env, id, content, 1, env.dir.file("remote") + "/" + env.ctx.layoutPath[LAYOUT_VAULT]);
}

TEST(BackupPass, ABlockKnownOnlyToTheLocalVaultIsSentToANewRemote) {
    std::mt19937_64 rng(3);
    BackupEnv env;
    std::string content = randomBytes(rng, MiB + 100);
    env.addFile("first", content);
    ASSERT_EQ(runPass(env), 0);

    // A remote joins; a second file with the same content finds every block
    // in the local vault's index, but the remote's database lists none.
    addWinsvcSlot(env);
    FakeWinsvc fake(env.dir.file("remote"), false);
    int64_t second = env.addFile("second", content);
    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(fakeUploads.load(), 2);
    EXPECT_EQ(sqlInt(env.vault(1), "SELECT count(*) FROM Blocks;"), 2);
    expectRestores(env, second, content, 1, env.dir.file("remote") + "/" + env.ctx.layoutPath[LAYOUT_VAULT]);
}

TEST(BackupPass, AFileWhoseRecordingFailsLeavesNoRowsAndTheOthersAreRecorded) {
    std::mt19937_64 rng(8);
    BackupEnv env;
    std::string good = randomBytes(rng, 3000), bad = randomBytes(rng, 4000);
    int64_t goodID = env.addFile("good", good);
    int64_t badID = env.addFile("bad", bad);
    // fs.db refuses the bad file's Files row, after its vault rows went in.
    sqlRun(env.fs(), "CREATE TRIGGER refuse BEFORE UPDATE ON Files WHEN NEW.fileID=" + std::to_string(badID) +
                         " BEGIN SELECT RAISE(ABORT,'refused'); END;");
    EXPECT_EQ(runPass(env), 1);
    expectRestores(env, goodID, good);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(badID) + ";"), 0);
    uint8_t digest[32];
    sha256Buffer(bad.data(), bad.size(), digest);
    EXPECT_EQ(sqlInt(env.vault(), "SELECT count(*) FROM Inodes WHERE inodeID=" + std::to_string(digestToId(digest)) +
                                      ";"),
              0);
    EXPECT_EQ(sqlInt(env.vault(), "SELECT count(*) FROM Blocks;"), 1);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Sums;"), 1);
}

// The block objects in the local vault, by name.
std::vector<std::string> localObjects(BackupEnv& env) {
    std::vector<std::string> names;
    std::string folder = env.ctx.vault + "/" + env.ctx.layoutPath[LAYOUT_VAULT];
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (strlen(e->d_name) == 64) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The check after a pass takes the listing the run kept from the check
// before it, with the objects the pass wrote added, instead of listing the
// local vault again: the pass's new rows are all found, and an object lost
// behind the engine's back in between is seen by the next run, as when
// nothing was written. A change the pass did not note (a deletion through
// the storage layer) has the vault listed again, and the loss is seen.
TEST(BackupPass, TheCheckAfterThePassTakesTheRunsListingWithTheObjectsThePassWrote) {
    std::mt19937_64 rng(37);
    struct Case {
        const char* what;
        bool deleteThroughStorage;
        uint64_t missing;
    };
    const Case cases[] = {
        {"only the pass's writes: the kept listing, brought up to date", false, 0},
        {"a deletion besides: listed again", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BackupEnv env;
        for (int i = 0; i < 3; i++) env.addFile("old" + std::to_string(i), randomBytes(rng, 2000 + 100 * i));
        ASSERT_EQ(runPass(env), 0);
        std::vector<std::string> old = localObjects(env);
        ASSERT_EQ(old.size(), 3u);
        for (int i = 0; i < 4; i++) env.addFile("new" + std::to_string(i), randomBytes(rng, 3000 + 100 * i));

        beginKeepingVaultListings(&env.ctx);
        uint64_t missing = 9;
        EXPECT_EQ(validateVDB(&env.ctx, 0, &missing), 0);
        EXPECT_EQ(missing, 0u);
        std::string folder = env.ctx.vault + "/" + env.ctx.layoutPath[LAYOUT_VAULT];
        ASSERT_EQ(unlink((folder + "/" + old[0]).c_str()), 0);  // behind the engine's back
        EXPECT_EQ(runPass(env), 0);
        EXPECT_EQ(localObjects(env).size(), 6u);
        if (c.deleteThroughStorage) {
            ASSERT_EQ(vault_delete(&env.ctx, 0, (folder + "/" + old[1]).c_str(), testDeletionGrant(0)), 0);
        }
        EXPECT_EQ(validateVDB(&env.ctx, 0, &missing), 0);
        endKeepingVaultListings(&env.ctx);
        EXPECT_EQ(missing, c.missing);
        EXPECT_EQ(sqlInt(env.vault(), "SELECT count(*) FROM Blocks;"), (int64_t)(7 - c.missing));
    }
}

SyncOutcome noSync(EngineContext*, int, int, uint8_t*, int) { return {}; }
int noRetention(EngineContext*) { return 0; }

// The pass ends with its closing steps: these synchronisation and retention,
// a synchronisation asked for, no archive.
void closingStepsWith(BackupEnv& env, SyncOutcome (*sync)(EngineContext*, int, int, uint8_t*, int),
                      int (*retention)(EngineContext*)) {
    env.ctx.rigoroussync = 1;
    env.options.closingSteps = true;
    env.options.syncVaults = sync;
    env.options.retention = retention;
    env.options.prepareArchive = nullptr;
}

TEST(BackupPass, RemoteOnlyAndLocalFirstRunsStoreWhereTheyShould) {
    std::mt19937_64 rng(7);
    {
        // No local vault: each block goes to the remote from one encrypted
        // file in the cache, which is gone afterwards.
        BackupEnv env;
        env.ctx.dolocal = 0;
        addWinsvcSlot(env);
        FakeWinsvc fake(env.dir.file("remote"), false);
        std::string content = randomBytes(rng, MiB + 10);
        int64_t id = env.addFile("f", content);
        EXPECT_EQ(runPass(env), 0);
        expectRestores(env, id, content, 1, env.dir.file("remote") + "/" + env.ctx.layoutPath[LAYOUT_VAULT]);
        EXPECT_EQ(env.objectCount(), 0u);
        EXPECT_EQ(sqlInt(env.vault(0), "SELECT count(*) FROM Blocks;"), 0);
        EXPECT_EQ(testsupport::runProgram({"/usr/bin/find", env.ctx.cache, "-type", "f"}).out, "");
    }
    for (bool withSync : {true, false}) {
        // Local first: the remote is left to the synchronisation. Without
        // one that copies (none, or the setting sync off) the pass stores
        // into the remote as well, or it would stay empty.
        SCOPED_TRACE(withSync ? "with a synchronisation" : "without one");
        BackupEnv env;
        env.ctx.localfirst = 1;
        env.ctx.sync = 1;
        env.options.closingSteps = withSync;
        env.options.syncVaults = noSync;
        env.options.retention = noRetention;
        env.options.prepareArchive = nullptr;
        addWinsvcSlot(env);
        FakeWinsvc fake(env.dir.file("remote"), false);
        std::string content = randomBytes(rng, 5000);
        int64_t id = env.addFile("f", content);
        EXPECT_EQ(runPass(env), 0);
        resetRunServices();
        expectRestores(env, id, content, 0);
        EXPECT_EQ(env.ctx.localfirst, 1);
        if (withSync) {
            EXPECT_EQ(fakeUploads.load(), 0);
            EXPECT_EQ(sqlInt(env.vault(1), "SELECT count(*) FROM Blocks;"), 0);
            EXPECT_NE(env.log().find("Performing local backup first"), std::string::npos);
        } else {
            EXPECT_EQ(fakeUploads.load(), 1);
            expectRestores(env, id, content, 1, env.dir.file("remote") + "/" + env.ctx.layoutPath[LAYOUT_VAULT]);
        }
    }
}

// The mode of each file a fake upload was handed.
std::vector<mode_t> sentFileModes;
int modeRecordingUpload(const SlotCall& call, const char* localPath, const char* remoteName) {
    struct stat st {};
    if (stat(localPath, &st) == 0) {
        std::lock_guard<std::mutex> lock(fakeMutex);
        sentFileModes.push_back(st.st_mode & 07777);
    }
    return fakeUpload(call, localPath, remoteName);
}

// The block objects a pass stores in the local vault, and the encrypted
// blocks it leaves in the cache for a remote vault when there is no local
// one, are the owner's only.
TEST(BackupPass, TheObjectsAndTheirCacheFilesAreTheOwnersOnly) {
    std::mt19937_64 rng(21);
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "into the local vault" : "through the cache to a remote");
        BackupEnv env;
        env.ctx.dolocal = local ? 1 : 0;
        addWinsvcSlot(env);
        FakeWinsvc fake(env.dir.file("remote"), false);
        StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
        row.upload = modeRecordingUpload;
        row.listWithProgress = FakeWinsvc::fakeList;
        setStorageMethodOpsForTests(METHOD_WINSVC, &row);
        sentFileModes.clear();
        env.addFile("small", randomBytes(rng, 5000));
        env.addFile("large", randomBytes(rng, 2 * MiB + 7));
        EXPECT_EQ(runPass(env), 0);
        std::vector<mode_t> modes = sentFileModes;
        size_t objects = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(env.ctx.vault)) {
            if (!entry.is_regular_file()) continue;
            struct stat st {};
            ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
            modes.push_back(st.st_mode & 07777);
            objects++;
        }
        EXPECT_EQ(objects > 0, local);
        ASSERT_GE(modes.size(), 4u);
        for (mode_t mode : modes) EXPECT_EQ(mode, 0600u);
    }
}

// A storage-service destination that holds each upload until `target`
// uploads are in flight together, then lets them all through; one block's
// upload is refused. A pass that never has that many in flight is let go
// once no new upload came for a while, so that it ends (and the test
// fails) rather than hangs.
struct HeldUploads {
    std::mutex mutex;
    std::condition_variable arrived;
    int inFlight = 0, most = 0, target = 0;
    bool released = false;
    std::string refusedHex;
};
HeldUploads held;

int heldUpload(const SlotCall& call, const char* localPath, const char* remoteName) {
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        held.most = std::max(held.most, ++held.inFlight);
        if (held.inFlight >= held.target) held.released = true;
        held.arrived.notify_all();
        while (!held.released)
            if (held.arrived.wait_for(lock, std::chrono::seconds(5)) == std::cv_status::timeout) held.released = true;
        held.inFlight--;
    }
    if (std::string(remoteName).find(held.refusedHex) != std::string::npos) {
        fakeUploads++;
        passHttpStatus(403);
        return STORAGE_S3_REFUSED;
    }
    return fakeUpload(call, localPath, remoteName);
}

// Slot `slot` as an S3 vault of the run whose block sends go to `send`.
void addFakeS3Slot(BackupEnv& env, int slot, int (*send)(const SlotCall&, const char*, const char*)) {
    env.ctx.rmethod[slot] = METHOD_S3;
    env.ctx.rflags[slot] = 1;
    env.ctx.rindices |= (uint16_t)(1u << (slot - 1));
    env.ctx.usableSlots |= (uint8_t)(1u << slot);
    env.openVault((unsigned)slot);
    StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_S3);
    row.upload = send;
    row.sendBlock = send;
    // No name is sent twice here: the fake stands for a store whose sends
    // refuse a taken name, which no test of a pass needs to find out.
    row.takenName = TAKEN_NAME_REFUSED;
    setStorageMethodOpsForTests(METHOD_S3, &row);
}

// With an S3 vault the pass's uploads are many at once, not one per
// transfer slot (here the pool has two, and so a file one slot): the
// blocks of many small files, and of a large one, are in flight together
// while the files are cut. A refused upload still fails its file alone,
// logged as before, and no row names its block; the others are recorded
// and read back from the remote.
TEST(BackupPass, ManyUploadsAreInFlightAtOnceAndARefusedOneFailsItsFileAlone) {
    std::mt19937_64 rng(12);
    BackupEnv env;
    env.ctx.threads = 4;
    FakeWinsvc fake(env.dir.file("remote"), false);
    addFakeS3Slot(env, 1, heldUpload);
    held.inFlight = held.most = 0;
    held.released = false;
    held.target = 20;
    std::map<int64_t, std::string> files;
    for (int i = 0; i < 20; i++) {
        std::string c = randomBytes(rng, 3000 + i);
        files[env.addFile("small" + std::to_string(i), c)] = c;
    }
    std::string large = randomBytes(rng, 5 * MiB + 9);
    files[env.addFile("large", large)] = large;
    std::string refused = randomBytes(rng, 2500);
    int64_t refusedID = env.addFile("refused", refused);
    uint8_t digest[32];
    sha256Buffer(refused.data(), refused.size(), digest);
    held.refusedHex = blockHexName(digest);

    EXPECT_EQ(runPass(env), 1);  // the refused file alone failed
    EXPECT_GE(held.most, held.target);

    std::string log = env.log();
    EXPECT_NE(log.find("[2] Error backing up file [" + env.data + "/refused] error[0] ret[" +
                       std::to_string(STORAGE_S3_REFUSED) + "]"),
              std::string::npos);
    // The send's own Error names the vault and the store's answer.
    EXPECT_NE(log.find("Unable to send block [" + held.refusedHex + "]; vault " + slotLabel(&env.ctx, 1) +
                       ": the S3 store refused the upload for good: HTTP status 403"),
              std::string::npos);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(refusedID) + ";"), 0);
    for (int slot : {0, 1})
        EXPECT_EQ(sqlInt(env.vault(slot), "SELECT count(*) FROM Blocks WHERE blockID=" +
                                              std::to_string(digestToId(digest)) + ";"),
                  0)
            << "slot " << slot;
    EXPECT_EQ(env.waitingRows(), 1);
    std::string remote = env.dir.file("remote") + "/" + env.ctx.layoutPath[LAYOUT_VAULT];
    for (const auto& f : files) expectRestores(env, f.first, f.second, 1, remote);
    EXPECT_EQ(testsupport::runProgram({"/usr/bin/find", env.ctx.cache, "-type", "f"}).out, "");
}

// Sends in flight to each slot now, and the most at once.
std::atomic<int> sendsNow[SLOT_COUNT], sendsMost[SLOT_COUNT];

int countedUpload(const SlotCall& call, const char* localPath, const char* remoteName) {
    int now = ++sendsNow[call.slot];
    int most = sendsMost[call.slot].load();
    while (now > most && !sendsMost[call.slot].compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a store across a network
    sendsNow[call.slot]--;
    return fakeUpload(call, localPath, remoteName);
}

// The storage service takes as many of the pass's sends at once as the
// backup pool its measured upload speed sizes, alone or beside an S3 vault
// (whose sends the pass's many workers make); every block reaches both.
TEST(BackupPass, TheStorageServiceTakesAsManySendsAtOnceAsThePoolItsSpeedSizes) {
    for (bool withS3 : {false, true}) {
        SCOPED_TRACE(withS3 ? "beside an S3 vault" : "the storage service alone");
        std::mt19937_64 rng(21);
        BackupEnv env;
        env.ctx.threads = 4;
        addWinsvcSlot(env);
        env.ctx.throughputUp[1] = 100;
        FakeWinsvc fake(env.dir.file("remote"), false);
        StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
        row.upload = countedUpload;
        row.listWithProgress = FakeWinsvc::fakeList;
        setStorageMethodOpsForTests(METHOD_WINSVC, &row);
        if (withS3) addFakeS3Slot(env, 2, countedUpload);
        for (std::atomic<int>& n : sendsMost) n = 0;
        int pool = backupPoolSize(&env.ctx, &env.ctx, std::thread::hardware_concurrency());
        std::map<int64_t, std::string> files;
        for (int i = 0; i < 40; i++) {
            std::string c = randomBytes(rng, 2000 + i);
            files[env.addFile("small" + std::to_string(i), c)] = c;
        }
        std::string large = randomBytes(rng, 3 * MiB + 5);
        files[env.addFile("large", large)] = large;

        EXPECT_EQ(runPass(env), 0);
        EXPECT_GE(sendsMost[1].load(), 2);
        EXPECT_LE(sendsMost[1].load(), pool);
        std::string remote = env.dir.file("remote") + "/" + env.ctx.layoutPath[LAYOUT_VAULT];
        for (const auto& f : files) expectRestores(env, f.first, f.second, 1, remote);
        if (withS3) {
            EXPECT_EQ(sqlInt(env.vault(2), "SELECT count(*) FROM Blocks;"),
                      sqlInt(env.vault(1), "SELECT count(*) FROM Blocks;"));
        }
    }
}

TEST(BackupPass, SmallFilesRunInParallelAndLargeFilesFirstWithTransferSlots) {
    std::mt19937_64 rng(4);
    BackupEnv env;
    env.ctx.threads = 4;
    env.ctx.debug = 1;
    setLogDebug(true);
    std::map<int64_t, std::string> files;
    for (int i = 0; i < 24; i++) {
        std::string c = randomBytes(rng, 200000 + i);
        files[env.addFile("small" + std::to_string(i), c)] = c;
    }
    std::string big = randomBytes(rng, 6 * MiB), bigger = randomBytes(rng, 7 * MiB);
    files[env.addFile("big", big)] = big;
    files[env.addFile("bigger", bigger)] = bigger;
    EXPECT_EQ(runPass(env), 0);
    for (const auto& f : files) expectRestores(env, f.first, f.second);

    std::string log = env.log();
    // Largest first; each large file runs on a pool thread with transfer
    // slots of its own.
    EXPECT_NE(log.find("[ 1] \"" + env.data + "/bigger\""), std::string::npos) << log;
    for (const char* name : {"/bigger]", "/big]"})
        EXPECT_NE(log.find("large file [" + env.data + name + " goes to thread_num["), std::string::npos) << name;
    // The small files went to the pool's threads, more than one of them.
    std::set<std::string> threads;
    for (size_t at = log.find("with thread_num: ?? (C) "); at != std::string::npos;
         at = log.find("with thread_num: ?? (C) ", at + 1))
        threads.insert(log.substr(at + 24, log.find(' ', at + 24) - at - 24));
    EXPECT_GE(threads.size(), 2u);
}

// Files near the small-file limit are read whole into memory on the pool's
// threads; together their copies stay within the bound, whatever the pool
// size, and every file is still backed up.
TEST(BackupPass, TheSmallFilesCopiesInMemoryStayWithinTheirBound) {
    std::mt19937_64 rng(5);
    BackupEnv env;
    env.ctx.threads = 8;
    std::map<int64_t, std::string> files;
    for (int i = 0; i < 12; i++) {
        std::string c = randomBytes(rng, 3 * MiB + (size_t)i);
        files[env.addFile("near" + std::to_string(i), c)] = c;
    }
    for (int i = 0; i < 16; i++) {
        std::string c = randomBytes(rng, MiB / 2 + (size_t)i);
        files[env.addFile("half" + std::to_string(i), c)] = c;
    }
    EXPECT_EQ(runPass(env), 0);
    for (const auto& f : files) expectRestores(env, f.first, f.second);
    EXPECT_GE(copyBytesInMemoryMost(), 3 * MiB);
    EXPECT_LE(copyBytesInMemoryMost(), BACKUP_COPIES_IN_MEMORY_MOST);
}

// Many more small files than the pool's queue holds, each recorded while its
// thread goes on with the next: every file is recorded once, with its
// blocks, reported once under its own number, and counted exactly; files
// that share content (recorded after the first of them), an empty file and
// some whose recordings fail take the same way. The recorder records the
// files waiting at each of its turns under one savepoint: a file refused
// there after its vault rows went in leaves none of them, its failure is
// logged once, and the others of its turn are recorded all the same.
TEST(BackupPass, ManySmallFilesAreEachRecordedReportedAndCountedOnce) {
    std::mt19937_64 rng(11);
    BackupEnv env;
    env.ctx.threads = 4;
    std::map<int64_t, std::string> files;
    std::string shared = randomBytes(rng, 3000);
    constexpr int COUNT = 400;
    for (int i = 0; i < COUNT; i++) {
        std::string c = i % 10 == 3 ? shared : i == 7 ? std::string() : randomBytes(rng, 1000 + i * 7);
        files[env.addFile("f" + std::to_string(i), c)] = c;
    }
    constexpr int BAD = 3;
    std::vector<std::string> bad;
    std::string badIDs;
    for (int i = 0; i < BAD; i++) {
        bad.push_back(randomBytes(rng, 2500 + i));
        badIDs += (i ? "," : "") + std::to_string(env.addFile("bad" + std::to_string(i), bad.back()));
    }
    sqlRun(env.fs(), "CREATE TRIGGER refuse BEFORE UPDATE ON Files WHEN NEW.fileID IN (" + badIDs +
                         ") BEGIN SELECT RAISE(ABORT,'refused'); END;");
    EXPECT_EQ(runPass(env), BAD);
    for (const auto& f : files) expectRestores(env, f.first, f.second);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE inodeID!=0 AND fileID IN (" + badIDs + ");"), 0);
    for (const std::string& content : bad) {
        uint8_t digest[32];
        sha256Buffer(content.data(), content.size(), digest);
        std::string inode = std::to_string(digestToId(digest));
        EXPECT_EQ(sqlInt(env.vault(), "SELECT count(*) FROM Inodes WHERE inodeID=" + inode + ";"), 0);
        EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Sums WHERE sumID=" + inode + ";"), 0);
    }

    std::string log = env.log();
    std::set<std::string> numbers;
    size_t lines = 0;
    for (size_t at = log.find("\" with modify date ["); at != std::string::npos;
         at = log.find("\" with modify date [", at + 1)) {
        size_t open = log.rfind("   [", at);
        numbers.insert(log.substr(open + 4, log.find(']', open) - open - 4));
        lines++;
    }
    EXPECT_EQ(lines, static_cast<size_t>(COUNT));
    EXPECT_EQ(numbers.size(), static_cast<size_t>(COUNT));
    EXPECT_NE(log.find("Backed up " + std::to_string(COUNT) + " of " + std::to_string(COUNT + BAD) + " files"),
              std::string::npos);
    EXPECT_NE(log.find("Errors: " + std::to_string(BAD) + " files were skipped due to errors"), std::string::npos);
    size_t refusals = 0;
    for (size_t at = log.find("Error updating Files table in database"); at != std::string::npos;
         at = log.find("Error updating Files table in database", at + 1))
        refusals++;
    EXPECT_EQ(refusals, static_cast<size_t>(BAD));
}

// The pass reads the marked rows once and counts the files from them: a
// file with two waiting rows (a forced full backup of a version that also
// changed) is counted, backed up and reported once, whatever its folder.
TEST(BackupPass, TheSummaryCountsEachMarkedFileOnce) {
    std::mt19937_64 rng(17);
    BackupEnv env;
    mkdir((env.data + "/one").c_str(), 0700);
    mkdir((env.data + "/two").c_str(), 0700);
    env.addFile("one/a", randomBytes(rng, 1500));
    int64_t twice = env.addFile("two/b", randomBytes(rng, 2000));
    env.addFile("two/c", randomBytes(rng, 2500));
    env.markFile(env.data + "/two/b");
    ASSERT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE fileID=" + std::to_string(twice) + ";"), 2);
    EXPECT_EQ(runPass(env), 0);
    std::string log = env.log();
    EXPECT_NE(log.find("Backing up approximately 3 files (6 KB)"), std::string::npos);
    EXPECT_NE(log.find("backed up 3 of 3 files, 6 KB of 6 KB processed"), std::string::npos);
    EXPECT_EQ(log.find("two/b\" with modify date"), log.rfind("two/b\" with modify date"));
}

// A run of files is recorded in the vault database and in fs.db under one
// savepoint each: a file that one database refuses (here one in each, in
// the same pass) fails alone and leaves no row in either, each refusal is
// logged once, and every other file of its run is recorded.
TEST(BackupPass, AFileRefusedByEitherDatabaseLeavesNoRowsWhileTheOthersOfItsRunAreRecorded) {
    std::mt19937_64 rng(12);
    BackupEnv env;
    env.ctx.threads = 4;
    std::map<int64_t, std::string> files;
    for (int i = 0; i < 300; i++) {
        std::string c = randomBytes(rng, 1000 + i * 5);
        files[env.addFile("f" + std::to_string(i), c)] = c;
    }
    struct Refused {
        const char* name;
        std::string content;
        int64_t fileID = 0;
        std::string inode;
    } refused[] = {{"vault-refuses", randomBytes(rng, 2200), 0, ""}, {"fs-refuses", randomBytes(rng, 2300), 0, ""}};
    for (Refused& r : refused) {
        r.fileID = env.addFile(r.name, r.content);
        uint8_t digest[32];
        sha256Buffer(r.content.data(), r.content.size(), digest);
        r.inode = std::to_string(digestToId(digest));
    }
    sqlRun(env.vault(), "CREATE TRIGGER refuse BEFORE INSERT ON Inodes WHEN NEW.inodeID=" + refused[0].inode +
                            " BEGIN SELECT RAISE(ABORT,'refused'); END;");
    sqlRun(env.fs(), "CREATE TRIGGER refuse BEFORE UPDATE ON Files WHEN NEW.fileID=" +
                         std::to_string(refused[1].fileID) + " BEGIN SELECT RAISE(ABORT,'refused'); END;");
    EXPECT_EQ(runPass(env), 2);
    for (const auto& f : files) expectRestores(env, f.first, f.second);
    for (const Refused& r : refused) {
        // A one-block file's block is named by the file's own digest.
        EXPECT_EQ(sqlInt(env.fs(), "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(r.fileID) + ";"), 0)
            << r.name;
        EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Sums WHERE sumID=" + r.inode + ";"), 0) << r.name;
        EXPECT_EQ(sqlInt(env.vault(), "SELECT count(*) FROM Inodes WHERE inodeID=" + r.inode + ";"), 0) << r.name;
        EXPECT_EQ(sqlInt(env.vault(), "SELECT count(*) FROM Blocks WHERE blockID=" + r.inode + ";"), 0) << r.name;
    }
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE inodeID!=0;"), static_cast<int64_t>(files.size()));
    std::string log = env.log();
    for (const char* refusal : {"Error inserting into Inodes table in database", "Error updating Files table in database"}) {
        size_t seen = 0;
        for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) seen++;
        EXPECT_EQ(seen, 1u) << refusal;
    }
}

// The recorded versions of fs.db (a stored identity) whose content the
// vault does not list, or lists with a block it lacks.
int64_t versionsWithoutVaultRows(BackupEnv& env) {
    int64_t missing = 0;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(env.fs(), "SELECT inodeID FROM Files WHERE inodeID NOT IN (0,-1,-2);", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        std::string inode = std::to_string(sqlite3_column_int64(stmt, 0));
        if (sqlInt(env.vault(), "SELECT count(*) FROM Inodes WHERE inodeID=" + inode + ";") == 0 ||
            sqlInt(env.vault(), "SELECT count(*) FROM Inodes i WHERE inodeID=" + inode +
                                    " AND NOT EXISTS (SELECT 1 FROM Blocks b WHERE b.blockID=i.blockID);") != 0)
            missing++;
    }
    sqlite3_finalize(stmt);
    return missing;
}

// SQLite ends a transaction on its own when a write fails for want of disk
// space or by an I/O error (here a trigger's RAISE(ROLLBACK) does it, on
// fs.db, then on the vault database). Every statement after that commits
// by itself: fs.db kept the versions recorded between the two while their
// vault rows went with the vault's transaction. The recording stops at the
// first: the batch is taken back on every database, and every file of the
// pass counts as failed and waits for the next pass, which records them.
TEST(BackupPass, ATransactionSQLiteEndsStopsTheRecordingAndNoVersionStandsWithoutItsVaultRows) {
    EngineContext absorber;  // a Fatal Error held from an earlier test
    setLogFatalFlag(&absorber);
    std::mt19937_64 rng(41);
    BackupEnv env;
    setLogFatalFlag(&env.ctx);
    env.ctx.threads = 0;  // one file after the other, in the catalogue's order
    std::string known = randomBytes(rng, 1500);
    env.addFile("known", known);
    ASSERT_EQ(runPass(env), 0);

    // The first file of the pass stores nothing, so no checkpoint commits
    // the batch on its own thread while the pass goes on.
    std::map<int64_t, std::string> files;
    std::vector<int64_t> ids;
    auto add = [&](const std::string& name, const std::string& content) {
        ids.push_back(env.addFile(name, content));
        files[ids.back()] = content;
    };
    add("again", known);
    for (int i = 1; i <= 9; i++) add("f" + std::to_string(i), randomBytes(rng, 2000 + i));
    uint8_t digest[32];
    sha256Buffer(files[ids[7]].data(), files[ids[7]].size(), digest);  // f7, one block
    sqlRun(env.fs(), "CREATE TRIGGER ended BEFORE UPDATE ON Files WHEN NEW.fileID=" + std::to_string(ids[3]) +
                         " BEGIN SELECT RAISE(ROLLBACK,'no room'); END;");
    sqlRun(env.vault(), "CREATE TRIGGER ended BEFORE INSERT ON Inodes WHEN NEW.inodeID=" +
                            std::to_string(digestToId(digest)) + " BEGIN SELECT RAISE(ROLLBACK,'no room'); END;");

    EXPECT_EQ(runPass(env), 10);
    EXPECT_EQ(versionsWithoutVaultRows(env), 0);
    EXPECT_EQ(env.waitingRows(), 10);
    EXPECT_NE(env.log().find("the files not yet committed are taken back and this backup records no more files"),
              std::string::npos);
    EXPECT_NE(env.ctx.fatalFlag, 0);

    sqlRun(env.fs(), "DROP TRIGGER ended;");
    sqlRun(env.vault(), "DROP TRIGGER ended;");
    env.ctx.fatalFlag = 0;
    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(env.waitingRows(), 0);
    for (const auto& f : files) expectRestores(env, f.first, f.second);
    setLogFatalFlag(nullptr);
}

// ---- A write or sync of the databases that fails during a pass ---------------------

// The second of two passes, its databases on disk, with the fault armed
// over the whole pass.
struct RecordingRun {
    std::map<int64_t, std::string> first, second;  // the files of each pass by fileID
    int64_t result = -1;                            // the second pass's
    int autocommitChanges = 0;                      // rows recorded in autocommit after the fault
};
RecordingRun recordWithAFault(BackupEnv& env, testsupport::SqliteFaultLayer& layer,
                              const testsupport::SqliteFault& fault) {
    RecordingRun run;
    std::mt19937_64 rng(73);
    env.ctx.threads = 0;  // one file after the other: the same writes every time
    closeDbHandle(&env.ctx.fsDb);
    closeDbHandle(&env.ctx.vaultDb[0]);
    EXPECT_EQ(openFSDB(env.dir.file("fs.db").c_str(), &env.ctx.fsDb, 3, 1), 0);
    EXPECT_EQ(openVaultDB(vaultDbPath(env.dir.path(), 0, env.ctx.rmethod[0]).c_str(), &env.ctx.vaultDb[0], 3, 1), 0);
    std::string known = randomBytes(rng, 2500);
    for (int i = 0; i < 3; i++) {
        std::string content = i ? randomBytes(rng, 1800 + i) : known;
        run.first[env.addFile("old" + std::to_string(i), content)] = content;
    }
    EXPECT_EQ(runPass(env), 0);
    // A file of a stored block, a large one and small ones.
    run.second[env.addFile("again", known)] = known;
    std::string large = randomBytes(rng, MiB + 9);
    run.second[env.addFile("large", large)] = large;
    for (int i = 0; i < 3; i++) {
        std::string content = randomBytes(rng, 2100 + i);
        run.second[env.addFile("new" + std::to_string(i), content)] = content;
    }
    testsupport::AutocommitChanges fsChanges(env.fs(), layer, {"Files", "Sums"});
    testsupport::AutocommitChanges vaultChanges(env.vault(), layer, {"Inodes", "Blocks"});
    testsupport::SqliteFaultLayer::followStatements(env.fs());
    testsupport::SqliteFaultLayer::followStatements(env.vault());
    layer.arm(fault);
    run.result = runPass(env);
    layer.disarm();
    for (sqlite3* db : {env.fs(), env.vault()}) testsupport::SqliteFaultLayer::stopFollowing(db);
    run.autocommitChanges = fsChanges.count() + vaultChanges.count();
    return run;
}

// Each write and each sync of fs.db and the vault database during a pass
// fails in turn, once (no room, an I/O error). Either the pass records
// every file, or it fails: no recorded version stands without its vault
// rows, no row changes in autocommit after the failure, every version
// recorded (this pass or before) restores, and both databases are whole.
TEST(BackupPass, EachFailedWriteOrSyncOfTheRecordingFailsThePassAndKeepsWhatWasStored) {
    using testsupport::FileCall;
    EngineContext absorber;  // a Fatal Error held from an earlier test
    setLogFatalFlag(&absorber);
    struct Variant {
        const char* what;
        FileCall call;
        int code;
    };
    const Variant variants[] = {
        {"writes, no room", FileCall::WRITE, SQLITE_FULL},
        {"writes, I/O error", FileCall::WRITE, SQLITE_IOERR_WRITE},
        {"syncs, I/O error", FileCall::SYNC, SQLITE_IOERR_FSYNC},
    };
    // A transient code that comes back is given up on soon.
    struct ShortRetries {
        ShortRetries() { setSqlRetryWindows(0, 300); }
        ~ShortRetries() { setSqlRetryWindows(0, 0); }
    } retries;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        std::set<int> failing;
        {
            BackupEnv env;
            testsupport::SqliteFaultLayer layer(env.dir.path());
            RecordingRun clean = recordWithAFault(env, layer, {v.call, INT_MAX, v.code});
            ASSERT_EQ(clean.result, 0);
            failing = layer.firstCallsOfStatements();
            for (int n = 1; v.call == FileCall::SYNC && n <= layer.counted(); n++) failing.insert(n);
            ASSERT_FALSE(failing.empty());
        }
        for (int n : failing) {
            SCOPED_TRACE("call " + std::to_string(n));
            BackupEnv env;
            setLogFatalFlag(&env.ctx);
            testsupport::SqliteFaultLayer layer(env.dir.path());
            RecordingRun run = recordWithAFault(env, layer, {v.call, n, v.code});
            EXPECT_TRUE(layer.fired());
            EXPECT_EQ(versionsWithoutVaultRows(env), 0);
            EXPECT_EQ(run.autocommitChanges, 0);
            EXPECT_EQ(dbtest::quickCheck(env.fs()), "ok");
            EXPECT_EQ(dbtest::quickCheck(env.vault()), "ok");
            for (const auto& f : run.first) expectRestores(env, f.first, f.second);
            // A line that names the failure by its code says it in words too.
            std::istringstream lines(env.log());
            for (std::string line; std::getline(lines, line);) {
                if (std::regex_search(line, std::regex("Error *: .*(err\\[|SQL )-?[0-9]+"))) {
                    EXPECT_NE(line.find("(SQLITE_"), std::string::npos) << line;
                }
            }
            // A pass that succeeds recorded every file.
            EXPECT_TRUE(run.result != 0 || env.waitingRows() == 0) << run.result;
            for (const auto& f : run.second) {
                std::string id = std::to_string(f.first);
                if (sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE inodeID=0 AND fileID=" + id + ";") == 0)
                    expectRestores(env, f.first, f.second);
            }
            setLogFatalFlag(nullptr);
        }
    }
}

// ---- What a crash at a flush of the block objects would leave -------------------------

// A crash at a flush of the block objects keeps the databases as the disk
// holds them and may lose the objects written since the last flush (their
// pages need not have reached the disk yet). Looked at on every flush of a
// pass: every block the vault database lists, and every block of a version
// fs.db records, must have its object in what the crash leaves.
struct CrashLook {
    std::string fsDb, vaultDb, objects;  // the database files, the block folder
    int flushesWithObjects = 0;
    std::vector<std::string> problems;
};
CrashLook* crashLook = nullptr;

// The integer rows of the database file as the disk holds it, read on a
// connection of its own (none when the file is not there yet).
std::vector<std::vector<int64_t>> rowsOnDisk(const std::string& path, const char* sql) {
    std::vector<std::vector<int64_t>> rows;
    if (access(path.c_str(), F_OK) != 0) return rows;
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 10000);
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        rows.emplace_back();
        for (int c = 0; c < sqlite3_column_count(stmt); c++) rows.back().push_back(sqlite3_column_int64(stmt, c));
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) crashLook->problems.push_back(path + ": " + sqlite3_errmsg(db) + " for " + sql);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

void lookAtACrashHere(const std::vector<std::string>& unflushed) {
    CrashLook& look = *crashLook;
    if (!unflushed.empty()) look.flushesWithObjects++;
    std::set<std::string> lost;
    for (const std::string& path : unflushed) lost.insert(path.substr(path.rfind('/') + 1));
    auto left = [&](const std::string& hex) {
        return !lost.count(hex) && access((look.objects + "/" + hex).c_str(), F_OK) == 0;
    };
    std::map<int64_t, std::string> listed;  // blockID -> object name
    for (const auto& r : rowsOnDisk(look.vaultDb, "SELECT blockID,i1,i2,i3,i4 FROM Blocks;")) {
        uint8_t digest[32];
        for (int w = 0; w < 4; w++)
            for (int i = 0; i < 8; i++) digest[w * 8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(r[1 + w]) >> (8 * i));
        std::string hex = digestToHex(digest);
        listed[r[0]] = hex;
        if (!left(hex)) look.problems.push_back("block " + hex + " is listed without its object");
    }
    std::multimap<int64_t, int64_t> inodes;  // inodeID -> blockID
    for (const auto& r : rowsOnDisk(look.vaultDb, "SELECT inodeID,blockID FROM Inodes;")) inodes.emplace(r[0], r[1]);
    for (const auto& r : rowsOnDisk(look.fsDb, "SELECT DISTINCT inodeID FROM Files WHERE inodeID NOT IN (0,-1,-2);")) {
        auto blocks = inodes.equal_range(r[0]);
        if (blocks.first == blocks.second) look.problems.push_back("version " + std::to_string(r[0]) + " has no vault rows");
        for (auto b = blocks.first; b != blocks.second; ++b)
            if (!listed.count(b->second)) look.problems.push_back("version " + std::to_string(r[0]) + " names an unlisted block");
    }
}

// Two passes, each of small files and a large one, with the databases held
// in memory (saved at checkpoints) or on disk (committed in batches).
TEST(BackupPass, ACrashAtAFlushOfTheBlockObjectsLeavesNoBlockNamedWithoutItsObject) {
    struct Case {
        const char* what;
        bool onDisk;
        int threads;
    };
    const Case cases[] = {
        {"databases in memory", false, 4},
        {"databases on disk", true, 4},
        {"databases on disk, files one by one", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937_64 rng(61);
        BackupEnv env;
        env.ctx.threads = c.threads;
        CrashLook look;
        look.fsDb = env.dir.file("fs.db");
        look.vaultDb = vaultDbPath(env.dir.path(), 0, env.ctx.rmethod[0]);
        look.objects = env.ctx.vault + "/" + env.ctx.layoutPath[LAYOUT_VAULT];
        if (c.onDisk) {
            closeDbHandle(&env.ctx.fsDb);
            closeDbHandle(&env.ctx.vaultDb[0]);
            ASSERT_EQ(openFSDB(look.fsDb.c_str(), &env.ctx.fsDb, 3, 1), 0);
            ASSERT_EQ(openVaultDB(look.vaultDb.c_str(), &env.ctx.vaultDb[0], 3, 1), 0);
        }
        crashLook = &look;
        struct HookInPlace {
            HookInPlace() { setUnflushedObjectsHookForTests(lookAtACrashHere); }
            ~HookInPlace() {
                setUnflushedObjectsHookForTests(nullptr);
                crashLook = nullptr;
            }
        } hook;
        std::map<int64_t, std::string> files;
        for (int pass = 1; pass <= 2; pass++) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            int before = look.flushesWithObjects;
            sqlRun(env.fs(), "BEGIN;");  // one commit for the marks
            for (int i = 0; i < 6; i++) {
                std::string content = randomBytes(rng, 3000 + i);
                files[env.addFile("f" + std::to_string(pass) + "_" + std::to_string(i), content)] = content;
            }
            std::string large = randomBytes(rng, 2 * MiB + 5);
            files[env.addFile("large" + std::to_string(pass), large)] = large;
            sqlRun(env.fs(), "COMMIT;");
            EXPECT_EQ(runPass(env), 0);
            flushWrittenObjects();  // whatever the pass left unflushed
            EXPECT_GT(look.flushesWithObjects, before);
        }
        EXPECT_EQ(look.problems, std::vector<std::string>{});
        for (const auto& f : files) expectRestores(env, f.first, f.second);
    }
}

// The same bytes cut another way once more blocks are known: the inode's
// block list is replaced, not added to (a restore joins the list it finds).
TEST(BackupPass, ContentCutAnotherWayLaterKeepsOneBlockList) {
    std::mt19937_64 rng(31);
    BackupEnv env;
    std::string known = randomBytes(rng, MiB);
    env.addFile("k", known);
    ASSERT_EQ(runPass(env), 0);
    std::string content = "0123456789" + known;  // cut as 10 bytes and the known block
    int64_t id = env.addFile("c", content);
    ASSERT_EQ(runPass(env), 0);
    expectRestores(env, id, content);
    env.addFile("w", content.substr(0, MiB));  // the content's first block length becomes known
    ASSERT_EQ(runPass(env), 0);
    env.markFile(env.data + "/c");  // now cut as that block and a 10-byte tail
    ASSERT_EQ(runPass(env), 0);
    expectRestores(env, id, content);
    int64_t inode = sqlInt(env.fs(), "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(id) +
                                         " ORDER BY rowid DESC LIMIT 1;");
    EXPECT_EQ(sqlInt(env.vault(), "SELECT count(*) FROM Inodes WHERE inodeID=" + std::to_string(inode) + ";"), 2);
}

// The check before the Inodes rows are written seeks the file's own rows:
// by block it walked every file that holds the block (a block of zeros is
// in most disk images, and many times in each).
TEST(BackupPass, TheInodeRowCheckSeeksTheFilesOwnRows) {
    BackupEnv env;
    std::vector<std::string> plan = dbtest::queryPlan(env.vault(), INODE_ROWS_SQL);
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan[0].find("SEARCH Inodes USING"), std::string::npos) << testing::PrintToString(plan);
    EXPECT_NE(plan[0].find("(inodeID=?)"), std::string::npos) << testing::PrintToString(plan);
}

uint64_t storedBytes(BackupEnv& env) {
    uint64_t stored = 0;
    std::string root = env.ctx.vault + "/" + env.ctx.layoutPath[LAYOUT_VAULT];
    if (DIR* d = opendir(root.c_str())) {
        while (dirent* e = readdir(d))
            if (strlen(e->d_name) == 64) stored += fileSize((root + "/" + e->d_name).c_str());
        closedir(d);
    }
    return stored;
}

// A large file is copied on the pool thread that backs it up: a copy that
// fails there fails that file alone, logged and counted as before.
TEST(BackupPass, ALargeFileWhoseCopyFailsOnItsThreadFailsAlone) {
    std::mt19937_64 rng(41);
    BackupEnv env;
    env.ctx.threads = 4;
    env.ctx.cache = env.dir.file("no-such-cache");  // copies of large files need it
    std::string small = randomBytes(rng, 3000), large = randomBytes(rng, 5 * MiB);
    int64_t smallID = env.addFile("small", small);
    env.addFile("large", large);
    EXPECT_EQ(runPass(env), 1);
    expectRestores(env, smallID, small);
    EXPECT_EQ(env.waitingRows(), 1);
    std::string log = env.log();
    EXPECT_NE(log.find("Unable to copy file for encryption/compression [" + env.data + "/large]"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Backed up 1 of 2 files"), std::string::npos) << log;
    EXPECT_TRUE(backupWorkersStopped(0));
}

// Large files run at once on the pool's threads beside the small ones, so
// files that share content may be cut while each other's blocks are still
// going in. Whatever the order, every file joins back into its bytes, and a
// second run over the same files finds every block.
TEST(BackupPass, FilesThatShareContentCutAtOnceJoinBackAndAreFoundAgain) {
    for (unsigned seed : {11u, 12u}) {
        std::mt19937_64 rng(seed);
        BackupEnv env;
        env.ctx.threads = 4;
        std::string base = randomBytes(rng, 5 * MiB + 777);
        std::string zeros(6 * MiB + 5, '\0');
        std::map<std::string, std::string> contents = {
            {"base", base},
            {"shifted", "abc" + base + randomBytes(rng, MiB)},
            {"tail", base.substr(MiB + 13) + randomBytes(rng, MiB / 2)},
            {"zeros", zeros + randomBytes(rng, 100000)},
            {"twice", base.substr(0, 2 * MiB + 9) + base.substr(0, 3 * MiB)},
            {"medium", base.substr(2 * MiB, 1536 * 1024)},
            {"medium-copy", base.substr(2 * MiB, 1536 * 1024)},
            {"zeros-medium", std::string(2 * MiB, '\0')},
        };
        for (int i = 0; i < 12; i++)
            contents["small" + std::to_string(i)] = i % 3 == 0 ? base.substr(i * 100000, 300000) : randomBytes(rng, 5000 + i);
        std::map<int64_t, std::string> files;
        uint64_t total = 0;
        for (const auto& c : contents) {
            files[env.addFile(c.first, c.second)] = c.second;
            total += c.second.size();
        }
        ASSERT_EQ(runPass(env), 0) << env.log();
        EXPECT_EQ(env.waitingRows(), 0);
        for (const auto& f : files) expectRestores(env, f.first, f.second);
        // Shared content is stored once or, when two files raced for it, in
        // blocks of their own: never more than the bytes backed up.
        uint64_t stored = storedBytes(env);
        EXPECT_LT(stored, total);

        // The same files again: each finds its blocks (a file whose cut
        // raced with another's may now be cut around the other's blocks,
        // which costs a short block at most), and joins back.
        for (const auto& c : contents) env.markFile(env.data + "/" + c.first);
        ASSERT_EQ(runPass(env), 0);
        EXPECT_LT(storedBytes(env), stored + 2 * MiB) << "seed " << seed;
        EXPECT_EQ(env.waitingRows(), 0);
        for (const auto& f : files) expectRestores(env, f.first, f.second);
    }
}

// A stop while large and small files are in progress at once: the pass
// ends with its bookkeeping, every thread is joined, each file is either
// recorded whole or still waiting, and the next run completes the rest.
TEST(BackupPass, AStopWhileLargeAndSmallFilesRunTogetherEndsCleanly) {
    std::mt19937_64 rng(21);
    BackupEnv env;
    env.ctx.threads = 4;
    std::map<int64_t, std::string> files;
    for (int i = 0; i < 4; i++) {
        std::string c = randomBytes(rng, 5 * MiB + i * 300000);
        files[env.addFile("large" + std::to_string(i), c)] = c;
    }
    for (int i = 0; i < 40; i++) {
        std::string c = randomBytes(rng, 20000 + i * 1000);
        files[env.addFile("small" + std::to_string(i), c)] = c;
    }
    // The stop comes once the first blocks are stored.
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done && env.objectCount() < 3) usleep(200);
        env.ctx.interruptedFlag = 1;
    });
    int64_t rc = runPass(env);
    done = true;
    stopper.join();
    EXPECT_EQ(rc, 0) << env.log();
    EXPECT_TRUE(backupWorkersStopped(0));
    EXPECT_EQ(env.log().find("[2] Error backing up file"), std::string::npos) << env.log();
    int64_t waiting = env.waitingRows();
    EXPECT_GT(waiting, 0);
    int64_t recorded = 0;
    for (const auto& f : files) {
        int64_t inode = sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE fileID=" + std::to_string(f.first) +
                                             " AND inodeID!=0;");
        if (inode == 0) continue;
        recorded++;
        expectRestores(env, f.first, f.second);
    }
    EXPECT_EQ(recorded + waiting, (int64_t)files.size());

    env.ctx.interruptedFlag = 0;
    ASSERT_EQ(runPass(env), 0);
    EXPECT_EQ(env.waitingRows(), 0);
    for (const auto& f : files) expectRestores(env, f.first, f.second);
}

TEST(BackupPass, LinksAndVanishedFilesAreRecorded) {
    BackupEnv env;
    env.ctx.retention = 0;
    // A version backed up before, now gone from disk and marked again.
    int64_t gone = env.addFile("gone", "was here");
    ASSERT_EQ(runPass(env), 0);
    env.markFile(env.data + "/gone");
    unlink((env.data + "/gone").c_str());
    // A forced backup of a file that vanished keeps the stored version.
    int64_t forced = env.addFile("forced", "forced content");
    ASSERT_EQ(runPass(env), 0);
    int64_t forcedInode = sqlInt(env.fs(), "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(forced) + ";");
    sqlRun(env.fs(), "UPDATE Files SET force_backup=1 WHERE fileID=" + std::to_string(forced) + ";");
    unlink((env.data + "/forced").c_str());
    // A marked link.
    int64_t dirID = env.folderRow(env.data);
    sqlRun(env.fs(), "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (" +
                         std::to_string(dirID) + "," + std::to_string(dirID) + ",0,77,'link','',2);");
    sqlRun(env.fs(), "INSERT INTO Links (linkID,target,dirID,date,backup_date,type,permission) VALUES (77,'/etc/hosts'," +
                         std::to_string(dirID) + ",132000000000000000,0,3,0);");

    // Files that became links after the scan are never read through, not
    // even to a regular file: the file is gone from its path.
    testsupport::writeFile(env.dir.file("target"), "target content");
    int64_t toFile = env.addFile("to-file", "x");
    unlink((env.data + "/to-file").c_str());
    ASSERT_EQ(symlink(env.dir.file("target").c_str(), (env.data + "/to-file").c_str()), 0);
    ASSERT_EQ(mkfifo(env.dir.file("pipe").c_str(), 0600), 0);
    int64_t toPipe = env.addFile("to-pipe", "y");
    unlink((env.data + "/to-pipe").c_str());
    ASSERT_EQ(symlink(env.dir.file("pipe").c_str(), (env.data + "/to-pipe").c_str()), 0);

    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE fileID=" + std::to_string(toFile) + ";"), 0);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE fileID=" + std::to_string(toPipe) + ";"), 0);
    std::string id = std::to_string(gone);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE fileID=" + id + ";"), 1);
    EXPECT_NE(sqlInt(env.fs(), "SELECT delete_date FROM Files WHERE fileID=" + id + ";"), 0);
    std::string f = std::to_string(forced);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE fileID=" + f + " AND force_backup=0;"), 1);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT inodeID FROM Files WHERE fileID=" + f + ";"), forcedInode);
    EXPECT_NE(sqlInt(env.fs(), "SELECT backup_date FROM Links WHERE linkID=77;"), 0);
    std::string log = env.log();
    EXPECT_NE(log.find("\"" + env.data + "/gone\" is no longer present on disk [0]"), std::string::npos) << log;
    EXPECT_NE(log.find("\"" + env.data + "/link\" with modify date"), std::string::npos);
    EXPECT_NE(log.find("as link reference to \"/etc/hosts\""), std::string::npos);
}

// The scan records which file it found (device and inode); the pass reads
// only that file, through no link, and owner and time come from what it
// opened.
TEST(BackupPass, ReadingASourceLeavesItsAccessTimeAsItWas) {
    std::mt19937_64 rng(7);
    BackupEnv env;
    // Read times older than the contents', which a relatime mount would
    // otherwise move forward on the first read.
    struct Case {
        std::string name, content;
        int64_t id = 0;
    } cases[] = {{"small", "read in memory"}, {"large", randomBytes(rng, 5 * MiB)}};
    for (Case& c : cases) {
        c.id = env.addFile(c.name, c.content);
        struct timespec times[2] = {{978307200, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(utimensat(AT_FDCWD, (env.data + "/" + c.name).c_str(), times, 0), 0);
    }
    EXPECT_EQ(runPass(env), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st;
        ASSERT_EQ(stat((env.data + "/" + c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 978307200);
        expectRestores(env, c.id, c.content);
    }
}

TEST(BackupPass, OnlyTheFileTheScanFoundIsReadNeverALinkPutInItsPlace) {
    BackupEnv env;
    std::string secret = env.dir.file("secret");
    testsupport::writeFile(secret, "root only secret");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string swapped = env.data + "/swapped", replaced = env.data + "/replaced";
    testsupport::writeFile(swapped, "plain");
    testsupport::writeFile(replaced, "first");
    testsupport::writeFile(env.data + "/kept", "kept");
    SelectionEntry e;
    e.kind = SEL_INCLUDE;
    e.text = env.data;
    e.recursive = 1;
    env.ctx.selectionDays[DAY_EVERYDAY].entries.push_back(e);
    doSelections({.settings = &env.ctx, .run = &env.ctx, .dbs = &env.ctx}, 0);
    ASSERT_EQ(env.waitingRows(), 3);

    // Between the scan and the pass: a link takes one file's place, another
    // file of the same size and time the other's.
    ASSERT_EQ(unlink(swapped.c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), swapped.c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(replaced.c_str(), &before), 0);
    testsupport::writeFile(env.dir.file("other"), "other");
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, env.dir.file("other").c_str(), times, 0), 0);
    ASSERT_EQ(rename(env.dir.file("other").c_str(), replaced.c_str()), 0);

    EXPECT_EQ(runPass(env), 0);
    int64_t swappedID = backuptest::textId(swapped), replacedID = backuptest::textId(replaced);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE fileID=" + std::to_string(swappedID) + ";"), 0);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE inodeID=0 AND fileID=" + std::to_string(replacedID) +
                                   ";"),
              1);
    EXPECT_NE(env.log().find("was replaced by another file after the scan"), std::string::npos);
    expectRestores(env, backuptest::textId(env.data + "/kept"), "kept");

    // The next run's scan records the file that is there now, and it is
    // taken. (A run opens fs.db afresh, which makes the scan's tables again.)
    ASSERT_EQ(closeDbHandle(&env.ctx.fsDb), 0);
    ASSERT_EQ(openFSDB(env.dir.file("fs.db").c_str(), &env.ctx.fsDb, 1, 0), 0);
    doSelections({.settings = &env.ctx, .run = &env.ctx, .dbs = &env.ctx}, 0);
    EXPECT_EQ(runPass(env), 0);
    expectRestores(env, replacedID, "other");
    EXPECT_EQ(env.waitingRows(), 0);
}

TEST(BackupPass, AFileIsNeverReadThroughALinkPutInPlaceOfItsFolderAfterTheScan) {
    // The folder moved away and a link to it put in its place (the same
    // file is found through the link), or a link to another folder that
    // holds a file of that name.
    struct Case {
        const char* name;
        bool toTheSameFile;
    } cases[] = {{"link to the moved folder", true}, {"link to another folder", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEnv env;
        ASSERT_EQ(mkdir((env.data + "/sub").c_str(), 0755), 0);
        int64_t inSub = env.addFile("sub/file", "under the folder");
        int64_t kept = env.addFile("kept", "kept");
        std::string moved = env.dir.file("moved");
        ASSERT_EQ(rename((env.data + "/sub").c_str(), moved.c_str()), 0);
        std::string target = moved;
        if (!c.toTheSameFile) {
            target = env.dir.file("elsewhere");
            ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
            testsupport::writeFile(target + "/file", "not the user's");
        }
        ASSERT_EQ(symlink(target.c_str(), (env.data + "/sub").c_str()), 0);

        EXPECT_EQ(runPass(env), 0);
        // As a file a link took the place of: gone from where the scan found it.
        EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE inodeID!=0 AND fileID=" +
                                       std::to_string(inSub) + ";"),
                  0);
        EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Files WHERE fileID=" + std::to_string(inSub) + ";"), 0);
        EXPECT_NE(env.log().find("is no longer present on disk"), std::string::npos);
        expectRestores(env, kept, "kept");
    }
}

TEST(BackupPass, EachFileTakesTheRunLogsModificationTimeAsItsBackupDate) {
    std::mt19937_64 rng(11);
    BackupEnv env;
    env.ctx.threads = 4;  // small files take their dates on the pool's threads, a large one on the main thread
    std::vector<int64_t> ids;
    for (int i = 0; i < 40; i++) ids.push_back(env.addFile("small" + std::to_string(i), randomBytes(rng, 2000)));
    ids.push_back(env.addFile("large", randomBytes(rng, 5 * MiB)));
    // The log, open since its first line, dated to a time no clock gives
    // now, to the nanosecond. The pass's own lines go elsewhere, and it
    // writes these files' lines in one batch once every file is recorded:
    // until then the log keeps that date.
    struct timespec logged = {1300000000, 123456789};
    struct timespec times[2] = {logged, logged};
    ASSERT_EQ(utimensat(AT_FDCWD, env.ctx.log.c_str(), times, 0), 0);
    setLogSink([](const char*, int, const char*) {});
    int rc = runPass(env);
    setLogSink(nullptr);
    EXPECT_EQ(rc, 0);
    const int64_t ticks = (int64_t)logged.tv_sec * 10000000 + 116444736000000000LL;
    const int64_t date = (ticks & (int64_t)0xFFFFFFFF00000000LL) | logged.tv_nsec;
    const int64_t exact = ticks + logged.tv_nsec / 100;
    for (int64_t id : ids) {
        std::string row = " FROM Files WHERE inodeID!=0 AND fileID=" + std::to_string(id) + ";";
        EXPECT_EQ(sqlInt(env.fs(), "SELECT backup_date" + row), date) << id;
        EXPECT_EQ(sqlInt(env.fs(), "SELECT btime" + row), exact) << id;
    }
}

TEST(BackupPass, AForcedFullBackupReplacesTheMarkedVersionOnlyWhenItIsStored) {
    std::mt19937_64 rng(5);
    BackupEnv env;
    std::string content = randomBytes(rng, 3000);
    int64_t id = env.addFile("f", content);
    ASSERT_EQ(runPass(env), 0);
    std::string where = " FROM Files WHERE fileID=" + std::to_string(id) + ";";
    int64_t inode = sqlInt(env.fs(), "SELECT inodeID" + where);
    sqlRun(env.fs(), "UPDATE Files SET force_backup=1,mtime=0 WHERE fileID=" + std::to_string(id) + ";");
    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*)" + where), 1);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT force_backup" + where), 0);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT inodeID" + where), inode);
    EXPECT_NE(sqlInt(env.fs(), "SELECT mtime" + where), 0);
}

// A version marked for a new backup (by a forced full backup, or by the
// self-healing check to store its damaged block again) stays the version
// it was. The fault: its new backup was recorded over it with the new
// run's dates, and over its content where the file had changed since, so a
// restore by date gave the version before in its place. Now the content it
// recorded, stored again, keeps its dates; a file that changed since keeps
// the marked version as it was recorded and gets a version of its own,
// once, whether the scan saw the change (a new version waits beside the
// marked one) or not (the same size and time).
TEST(BackupPass, AMarkedVersionKeepsItsDatesAndAChangedFileGetsAVersionOfItsOwn) {
    enum Change { NONE, SAME_SIZE, SEEN_BY_SCAN };
    struct Case {
        const char* what;
        Change change;
        int64_t versions;  // rows of the file after the pass
    };
    const Case cases[] = {
        {"the content it recorded", NONE, 1},
        {"another content, which the scan took for the marked version", SAME_SIZE, 2},
        {"another content the scan found", SEEN_BY_SCAN, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BackupEnv env;
        std::string path = env.data + "/f";
        int64_t id = env.addFile("f", "the recorded content");
        ASSERT_EQ(runPass(env), 0);
        std::string file = " FROM Files WHERE fileID=" + std::to_string(id);
        int64_t inode = sqlInt(env.fs(), "SELECT inodeID" + file + ";");
        // Recorded long ago, as a restore by date would name it.
        sqlRun(env.fs(), "UPDATE Files SET backup_date=130000000000000000,btime=130000000001234567,"
                         "date=129000000000000000,mtime=129000000007654321,force_backup=1 WHERE fileID=" +
                             std::to_string(id) + ";");
        if (c.change == SAME_SIZE) testsupport::writeFile(path, "the changed  content");
        if (c.change == SEEN_BY_SCAN) {
            testsupport::writeFile(path, "the content as it is now");
            env.markFile(path);
        }
        ASSERT_EQ(runPass(env), 0);

        EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*)" + file + ";"), c.versions);
        EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*)" + file + " AND (force_backup!=0 OR inodeID=0);"), 0);
        EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*)" + file + " AND inodeID=" + std::to_string(inode) +
                                       " AND backup_date=130000000000000000 AND btime=130000000001234567 AND "
                                       "date=129000000000000000 AND mtime=129000000007654321;"),
                  1)
            << "the marked version, as it was recorded";
        if (c.change == NONE) {
            expectRestores(env, id, "the recorded content");
            continue;
        }
        EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*)" + file + " AND inodeID!=" + std::to_string(inode) +
                                       " AND backup_date!=130000000000000000 AND ver=1;"),
                  1)
            << "the file as it is now, a version of its own";
        expectRestores(env, id, c.change == SAME_SIZE ? "the changed  content" : "the content as it is now");
    }
}

// Deduplication takes the vault database's word that a block is stored. A
// forced full backup looks at the local vault's object of each block it
// finds stored, and stores a lost one again; a plain backup does not look.
TEST(BackupPass, AForcedFullBackupStoresALocalObjectLostBehindTheDatabase) {
    std::mt19937_64 rng(8);
    BackupEnv env;
    std::string content = randomBytes(rng, 3000);
    int64_t first = env.addFile("a", content);
    ASSERT_EQ(runPass(env), 0);
    std::string folder = env.ctx.vault + "/" + env.ctx.layoutPath[LAYOUT_VAULT];
    std::string object;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (strlen(e->d_name) == 64) object = folder + "/" + e->d_name;
        closedir(d);
    }
    ASSERT_FALSE(object.empty());
    ASSERT_EQ(unlink(object.c_str()), 0);

    struct Case {
        int forced;
        const char* name;
        size_t objectsAfter;
    } cases[] = {{0, "plain", 0}, {1, "forced", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forcedFullBackup = c.forced;
        int64_t copy = env.addFile(c.name, content);
        EXPECT_EQ(runPass(env), 0);
        forcedFullBackup = 0;
        EXPECT_EQ(env.objectCount(), c.objectsAfter);
        if (c.objectsAfter) expectRestores(env, copy, content);
    }
    expectRestores(env, first, content);
}

// The contents of the objects kept aside in the folder.
std::vector<std::string> keptAsideIn(const std::string& folder) {
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (isKeptAsideName(e.path().filename().string())) kept.push_back(testsupport::readFile(e.path().string()));
    return kept;
}

// The pass holds the block folder open while it stores; the next pass
// must store into the folder the path names then, and an object already at
// a block's name is replaced whole there.
TEST(BackupPass, ABlockFolderMadeAgainBetweenPassesTakesTheNextPassesObjects) {
    std::mt19937_64 rng(12);
    BackupEnv env;
    std::string first = randomBytes(rng, 3000);
    env.addFile("first", first);
    ASSERT_EQ(runPass(env), 0);
    std::string folder = env.ctx.vault + "/" + env.ctx.layoutPath[LAYOUT_VAULT];
    std::string aside = folder + ".aside";
    ASSERT_EQ(rename(folder.c_str(), aside.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    std::string second = randomBytes(rng, 3000), third = randomBytes(rng, 2000);
    uint8_t digest[32];
    sha256Buffer(third.data(), third.size(), digest);
    std::string planted = folder + "/" + blockHexName(digest);
    testsupport::writeFile(planted, "not the object");
    int64_t secondID = env.addFile("second", second), thirdID = env.addFile("third", third);
    ASSERT_EQ(runPass(env), 0);
    EXPECT_EQ(env.objectCount(), 2u);
    EXPECT_EQ(env.objectCount(aside), 1u);
    EXPECT_EQ(keptAsideIn(folder), std::vector<std::string>{"not the object"}) << "what was there is kept aside";
    expectRestores(env, secondID, second);
    expectRestores(env, thirdID, third);
}

// An object that does not decipher with the key, found in the local vault
// under the name of a block the pass stores: where this run's key check
// found the vault's objects to decipher, it is damage, replaced with the
// block; elsewhere it may be another key's, so it stays, and the file that
// needs the block is not recorded (a version that counted the object as
// its block could never be restored).
TEST(BackupPass, AnUndecipheredObjectAtABlocksNameIsReplacedOnlyWhereTheKeyIsConfirmed) {
    struct Case {
        const char* what;
        bool confirmed;
    } cases[] = {{"the vault's key not confirmed", false}, {"the vault's key confirmed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937_64 rng(14);
        BackupEnv env;
        std::string content = randomBytes(rng, 3000);
        EngineContext other = env.ctx;
        ASSERT_EQ(setProtectedField(&other, &other.EKey, "another-installation-key"), 0);
        std::vector<uint8_t> image;
        ASSERT_EQ(encryptToMemory({.settings = &other, .identity = &other}, content.data(), content.size(), 1,
                                  FILE_KEY_USER, &image, nullptr, nullptr),
                  0);
        std::string foreign(image.begin(), image.end());
        uint8_t digest[32];
        sha256Buffer(content.data(), content.size(), digest);
        std::string object = env.ctx.vault + "/" + env.ctx.layoutPath[LAYOUT_VAULT] + "/" + blockHexName(digest);
        testsupport::writeFile(object, foreign);
        env.ctx.keyConfirmedSlots = c.confirmed ? 1 : 0;
        int64_t id = env.addFile("a", content);

        int64_t result = runPass(env);
        EXPECT_EQ(result == 0, c.confirmed);
        EXPECT_EQ(env.waitingRows(), c.confirmed ? 0 : 1) << "recorded only with its block stored";
        if (c.confirmed) {
            expectRestores(env, id, content);
            EXPECT_EQ(keptAsideIn(folderOf(object)), std::vector<std::string>{foreign}) << "the object is kept aside";
        } else {
            EXPECT_TRUE(testsupport::readFile(object) == foreign) << "the object stays";
            EXPECT_NE(env.log().find("was not written over"), std::string::npos);
        }
    }
}

// The content enciphered as a block object under the key, at `level`.
std::string objectUnder(const EngineContext& keys, const std::string& content, int level) {
    std::vector<uint8_t> image;
    EXPECT_EQ(encryptToMemory({.settings = &keys, .identity = &keys}, content.data(), content.size(), level,
                              FILE_KEY_USER, &image, nullptr, nullptr),
              0);
    return std::string(image.begin(), image.end());
}

// What another party puts under a block's name between any look and the
// pass's write is read and judged, never replaced unread: the same block
// counts as stored, another key's object stays as it stands (the file that
// needs the block is not recorded), and damage is kept aside before the
// pass's object takes the name (judged again when more is put there
// meanwhile). The same whether the object is written as an unnamed file or
// under a temporary name, and on a file system without a rename that
// refuses a taken name.
TEST(BackupPass, WhatIsPutUnderABlocksNameBeforeThePassNamesItIsJudged) {
    struct Case {
        const char* what;
        std::vector<int> planted;  // indexes into the objects below, before the first try, the second, ...
        bool stores;
        bool plantedStays;  // else the pass's object stands there
        std::vector<int> kept;
    };
    enum { RECOMPRESSED, FOREIGN, CUT, OTHER };
    const Case cases[] = {
        {"the same block", {RECOMPRESSED}, true, true, {}},
        {"another key's", {FOREIGN}, false, true, {}},
        {"damage", {CUT}, true, false, {CUT}},
        {"damage, then more put there once it is kept aside", {CUT, OTHER}, true, false, {CUT, OTHER}},
    };
    for (bool unnamed : {true, false})
        for (const auto& way : testsupport::namingWays())
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(unnamed ? "an unnamed file, " : "a temporary name, ") + way.what + ": " +
                             c.what);
                std::mt19937_64 rng(15);
                BackupEnv env;
                std::string content = randomBytes(rng, 3000);
                EngineContext other = env.ctx;
                ASSERT_EQ(setProtectedField(&other, &other.EKey, "another-installation-key"), 0);
                std::string sound = objectUnder(env.ctx, content, 6);
                const std::string objects[] = {objectUnder(env.ctx, content, 0), objectUnder(other, content, 6),
                                               sound.substr(0, sound.size() - 16),
                                               objectUnder(env.ctx, "other bytes", 6)};
                std::vector<std::string> planted;
                for (int i : c.planted) planted.push_back(objects[i]);
                std::multiset<std::string> kept;
                for (int i : c.kept) kept.insert(objects[i]);
                uint8_t digest[32];
                sha256Buffer(content.data(), content.size(), digest);
                std::string hex = blockHexName(digest);
                std::string folder = env.ctx.vault + "/" + env.ctx.layoutPath[LAYOUT_VAULT];
                env.ctx.keyConfirmedSlots = 0;
                int64_t id = env.addFile("a", content);

                testsupport::NamingWaysTaken taken(way.noReplaceRename, true);
                testsupport::PlantingAtNaming planting(hex, planted);
                setUnnamedObjectFilesForTests(unnamed);
                int64_t result = runPass(env);
                setUnnamedObjectFilesForTests(true);

                EXPECT_EQ(result == 0, c.stores);
                EXPECT_EQ(env.waitingRows(), c.stores ? 0 : 1) << "recorded only with its block stored";
                if (c.stores) expectRestores(env, id, content);
                if (c.plantedStays) {
                    EXPECT_TRUE(testsupport::standsAsPlanted(folder + "/" + hex)) << "what was put there stays";
                } else {
                    EXPECT_EQ(testsupport::plantedObjects().inodes.size(), c.planted.size());
                }
                EXPECT_TRUE(testsupport::keptAsideContents(folder) == kept);
                for (const auto& e : std::filesystem::directory_iterator(folder)) {
                    std::string name = e.path().filename().string();
                    EXPECT_TRUE(name == hex || isKeptAsideName(name)) << name << " is left behind";
                }
            }
}

TEST(BackupPass, TheQuotaStopsThePassAndNoVaultMeansNoWork) {
    std::mt19937_64 rng(6);
    {
        BackupEnv env;
        addWinsvcSlot(env);
        FakeWinsvc fake(env.dir.file("remote"), false);
        env.ctx.quotamb = 1;
        for (int i = 0; i < 3; i++) env.addFile("f" + std::to_string(i), randomBytes(rng, 600000));
        int64_t allowance = 1000;  // the first file uses it up
        EXPECT_EQ(runPassWith(env, &allowance), 2);
        EXPECT_EQ(allowance, 0);
        EXPECT_EQ(env.ctx.quotaExceeded, 1);
        EXPECT_EQ(env.waitingRows(), 2);
        EXPECT_NE(env.log().find("Remote storage quota 1 MB exceeded"), std::string::npos);
    }
    {
        BackupEnv env;
        env.ctx.usableSlots = 0;  // the local vault failed its test
        env.addFile("f", "data");
        EXPECT_EQ(runPass(env), 0);
        EXPECT_EQ(env.waitingRows(), 1);
        EXPECT_EQ(env.objectCount(), 0u);
    }
}

// A destination whose first upload is interrupted by a stop request.
EngineContext* stoppingContext = nullptr;
int stopDuringUpload(const SlotCall&, const char*, const char*) {
    stoppingContext->interruptedFlag = 1;
    return STORAGE_WINSVC_LOST;
}

// A retention that ages the last version recorded away.
int retentionDroppingAVersion(EngineContext* ctx) {
    sqlRun(ctx->fsDb.connection, "DELETE FROM Files WHERE rowid=(SELECT max(rowid) FROM Files);");
    logMessage(nullptr, LOG_VAULT, "retention aged a version away");
    return 0;
}

// The storage report that closes the pass counts what retention left (it
// runs in the pause after retention, and nothing writes in between).
TEST(BackupPass, TheStorageReportCountsWhatRetentionLeft) {
    BackupEnv env;
    env.ctx.rigoroussync = 1;
    env.options.closingSteps = true;
    env.options.retention = retentionDroppingAVersion;
    env.options.prepareArchive = nullptr;
    env.addFile("f", "data");
    env.addFile("g", "more data");
    EXPECT_EQ(runPass(env), 0);
    std::string log = env.log();
    size_t aged = log.find("retention aged a version away");
    size_t report = log.find("Restorable from backups: 1 file versions");
    ASSERT_NE(aged, std::string::npos) << log;
    ASSERT_NE(report, std::string::npos) << log;
    EXPECT_LT(aged, report);
}

// A closing synchronisation that failed (a copy between two vaults, a
// vault it could not check) fails the run, though every file was stored.
SyncOutcome givenSyncOutcome;
SyncOutcome syncWithGivenOutcome(EngineContext*, int, int, uint8_t*, int) { return givenSyncOutcome; }

TEST(BackupPass, AFailedClosingSynchronisationFailsTheRun) {
    SyncOutcome copyFailed, unvalidated;
    copyFailed.copyFailed = true;
    unvalidated.unvalidatedVaults = 1;
    const struct {
        const char* what;
        SyncOutcome outcome;
        bool fails;
    } cases[] = {
        {"completed", SyncOutcome{}, false},
        {"a copy failed", copyFailed, true},
        {"a vault not validated", unvalidated, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BackupEnv env;
        closingStepsWith(env, syncWithGivenOutcome, noRetention);
        givenSyncOutcome = c.outcome;
        int64_t id = env.addFile("f", "data");
        EXPECT_EQ(runPass(env) != 0, c.fails);
        expectRestores(env, id, "data");
    }
}

int syncCalls = 0, retentionCalls = 0;
SyncOutcome countSync(EngineContext*, int, int, uint8_t*, int) { return ++syncCalls, SyncOutcome{}; }
int countRetention(EngineContext*) { return ++retentionCalls, 0; }

TEST(BackupPass, AStopEndsThePassWithItsBookkeepingButNoRetention) {
    BackupEnv env;
    syncCalls = retentionCalls = 0;  // counted from this test's first pass, however often it runs
    closingStepsWith(env, countSync, countRetention);
    RunServices counting;
    setRunServices(counting);
    env.addFile("f", "data");
    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(syncCalls, 1);
    EXPECT_EQ(retentionCalls, 1);

    env.addFile("g", "more data");
    env.ctx.interruptedFlag = 1;
    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(env.waitingRows(), 1);
    EXPECT_EQ(syncCalls, 1);
    EXPECT_EQ(retentionCalls, 1);
    env.ctx.interruptedFlag = 0;

    // A stop during a transfer: the file is not recorded and not counted
    // as failed, the bookkeeping ends normally.
    addWinsvcSlot(env);
    stoppingContext = &env.ctx;
    StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
    row.upload = stopDuringUpload;
    row.listWithProgress = FakeWinsvc::fakeList;
    setStorageMethodOpsForTests(METHOD_WINSVC, &row);
    EXPECT_EQ(runPass(env), 0);
    EXPECT_EQ(env.waitingRows(), 1);
    EXPECT_EQ(env.log().find("[2] Error backing up file"), std::string::npos);
    EXPECT_NE(env.log().find("backed up 0 of 1 files"), std::string::npos) << env.log();
    EXPECT_EQ(syncCalls, 1);
    resetRunServices();
    resetStorageMethodOpsForTests();
    EXPECT_TRUE(backupWorkersStopped(0));
}

// ---- When the system refuses threads -----------------------------------------------------

// A computer that starts no thread for the pass: every file is still
// stored in both vaults, each block sent where it was stored (no send
// worker runs), and cut and recorded on the pass's own thread.
TEST(BackupPass, APassThatCanStartNoThreadStoresEveryFileInEveryVault) {
    std::mt19937_64 rng(41);
    BackupEnv env;
    env.ctx.threads = 4;
    addWinsvcSlot(env);
    FakeWinsvc fake(env.dir.file("remote"), false);
    std::map<int64_t, std::string> files;
    for (int i = 0; i < 6; i++) {
        std::string c = randomBytes(rng, 3000 + i);
        files[env.addFile("small" + std::to_string(i), c)] = c;
    }
    std::string large = randomBytes(rng, 3 * MiB + 5);
    files[env.addFile("large", large)] = large;

    setBackupThreadStartsForTests(0);
    int64_t result = runPass(env);
    setBackupThreadStartsForTests(-1);
    EXPECT_EQ(result, 0) << env.log();
    EXPECT_EQ(env.waitingRows(), 0);
    EXPECT_GT(fakeUploads.load(), 0);
    std::string remote = env.dir.file("remote") + "/" + env.ctx.layoutPath[LAYOUT_VAULT];
    for (const auto& f : files) {
        expectRestores(env, f.first, f.second, 0);
        expectRestores(env, f.first, f.second, 1, remote);
    }
    EXPECT_EQ(testsupport::runProgram({"/usr/bin/find", env.ctx.cache, "-type", "f"}).out, "");
}

// The send workers run as many as could start, and end with their scope.
TEST(BlockSendWorkers, AsManyRunAsCouldStart) {
    BackupEnv env;
    env.ctx.threads = 4;
    addWinsvcSlot(env);
    FakeWinsvc fake(env.dir.file("remote"), false);
    const int runFlags[SLOT_COUNT] = {1, 1};
    for (int starts : {0, 1, 2}) {
        setBackupThreadStartsForTests(starts);
        {
            BlockSendWorkers workers(&env.ctx, &env.ctx, runFlags);
            setBackupThreadStartsForTests(-1);
            EXPECT_EQ(blockSendWorkerCount(), starts);
        }
        EXPECT_EQ(blockSendWorkerCount(), 0);
    }
    EXPECT_TRUE(backupWorkersStopped(0));
}

// ---- A pass that records most of the catalogue ---------------------------------------

// The names of a database's own indexes, as the pass's connection sees them.
std::set<std::string> indexNames(sqlite3* db) {
    std::set<std::string> names;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL;", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return names;
    while (sqlite3_step(stmt) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return names;
}

BackupEnv* largePassEnv = nullptr;
std::set<std::string> fsIndexesAtSync, fsIndexesAtRetention, vaultIndexesAtSync, vaultIndexesAtRetention;

SyncOutcome syncNotingIndexes(EngineContext* ctx, int doSync, int validate, uint8_t* noReport, int cleanup) {
    fsIndexesAtSync = indexNames(largePassEnv->fs());
    vaultIndexesAtSync = indexNames(largePassEnv->vault());
    return syncVaults(ctx, doSync, validate, noReport, cleanup);
}

int retentionNotingIndexes(EngineContext*) {
    fsIndexesAtRetention = indexNames(largePassEnv->fs());
    vaultIndexesAtRetention = indexNames(largePassEnv->vault());
    return 0;
}

// A pass that records most of the catalogue (a first backup) records
// without the version indexes, with the catalogue's sums held in memory,
// and has every index back before retention reads the catalogue: the
// validation's pauses and the pause after it build them. A content that
// two files of the pass share has one sum, which the second file finds
// among those the pass added.
TEST(BackupPass, ALargePassRecordsWithoutTheVersionIndexesAndBuildsThemBeforeRetention) {
    std::mt19937_64 rng(21);
    BackupEnv env;
    closingStepsWith(env, syncNotingIndexes, retentionNotingIndexes);
    largePassEnv = &env;
    std::vector<std::pair<int64_t, std::string>> files;
    const int contents = 12;
    for (int i = 0; i < contents; i++) {
        std::string content = i % 4 == 0 ? randomBytes(rng, 2 * MiB + i) : "content " + std::to_string(i);
        for (const char* copy : {"a", "b"}) files.emplace_back(env.addFile(copy + std::to_string(i), content), content);
    }
    setPassIndexRebuildVersionsForTests(static_cast<int64_t>(files.size()));
    EXPECT_EQ(runPass(env), 0);
    setPassIndexRebuildVersionsForTests(0);
    largePassEnv = nullptr;

    EXPECT_EQ(env.waitingRows(), 0);
    for (const auto& [id, content] : files) expectRestores(env, id, content);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(*) FROM Sums;"), contents);
    EXPECT_EQ(sqlInt(env.fs(), "SELECT count(DISTINCT sumID) FROM Files WHERE sumID != 0;"), contents);
    const std::set<std::string> fsIndexes = indexNames(env.fs()), vaultIndexes = indexNames(env.vault());
    // Dropped while the pass recorded (the synchronisation starts right
    // after it), all back before retention.
    EXPECT_TRUE(std::includes(fsIndexes.begin(), fsIndexes.end(), fsIndexesAtSync.begin(), fsIndexesAtSync.end()));
    EXPECT_EQ(fsIndexesAtSync.count("ix_inodeID"), 0u);
    EXPECT_LT(fsIndexesAtSync.size(), fsIndexes.size());
    EXPECT_LT(vaultIndexesAtSync.size(), vaultIndexes.size());
    EXPECT_EQ(fsIndexesAtRetention, fsIndexes);
    EXPECT_EQ(vaultIndexesAtRetention, vaultIndexes);

    // A pass of a few files in the catalogue keeps every index.
    std::string edited = "edited";
    int64_t id = env.addFile("a1", edited);
    largePassEnv = &env;
    EXPECT_EQ(runPass(env), 0);
    largePassEnv = nullptr;
    EXPECT_EQ(fsIndexesAtSync, fsIndexes);
    EXPECT_EQ(vaultIndexesAtSync, vaultIndexes);
    expectRestores(env, id, edited);
}

TEST(BackupPool, SizeFollowsProcessorsTheStorageServiceAndTheSetting) {
    struct Case {
        unsigned hardware;
        double winsvcMbps;  // < 0: no storage-service vault
        int maxThreads;
        int expected;
    } cases[] = {
        {1, -1, 0, 2}, {0, -1, 0, 4}, {8, -1, 0, 8}, {64, -1, 0, 32}, {8, 100, 0, 4},
        {8, 0, 0, 2},  {8, -1, 3, 3}, {8, -1, 40, 8}, {8, -1, 1, 1},
    };
    for (const Case& c : cases) {
        EngineContext ctx;
        ctx.maxBackupThreads = c.maxThreads;
        if (c.winsvcMbps >= 0) {
            ctx.rindices = 1 << 2;
            ctx.rflags[3] = 1;
            ctx.rmethod[3] = METHOD_WINSVC;
            ctx.throughputUp[3] = c.winsvcMbps;
        }
        EXPECT_EQ(backupPoolSize(&ctx, &ctx, c.hardware), c.expected)
            << c.hardware << " threads, " << c.winsvcMbps << " Mbit/s, max " << c.maxThreads;
    }
}

// The "with modify date" line shows the time the file was modified, to the
// second (UTC), not what the catalogue's packed date keeps of it (which
// second of a window of about seven minutes is lost there).
TEST(BackupReport, TheModifyDateLineShowsTheExactTime) {
    const testsupport::UtcTime cases[] = {{2021, 3, 4, 5, 6, 7, 500000000},  {2000, 1, 1, 0, 0, 0, 0},
                 {2024, 2, 29, 23, 59, 59, 999999999}, {1999, 12, 31, 23, 59, 58, 1},
                 {2023, 7, 15, 12, 0, 30, 250000000}, {2038, 1, 19, 3, 14, 8, 0}};
    BackupEnv env;
    std::vector<std::string> expected;
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "dated" + std::to_string(n++);
        env.addFile(name, "modified at " + name);
        ASSERT_TRUE(testsupport::setModifyTime(env.data + "/" + name, c));
        char line[128];
        snprintf(line, sizeof line, "\" with modify date [%04d/%02d/%02d %02d:%02d:%02d] ", c.year, c.month, c.day,
                 c.hour, c.minute, c.second);
        expected.push_back("/" + name + line);
    }
    ASSERT_EQ(runPass(env), 0);
    std::string log = env.log();
    for (const std::string& e : expected) EXPECT_NE(log.find(e), std::string::npos) << e;
}

TEST(BackupReport, ShortSizesAndBatchedLines) {
    EngineContext ctx;
    struct Case {
        int powersoftwo;
        uint64_t value;
        const char* text;
    } cases[] = {{0, 999, "999"},       {0, 1000, "1K"},         {0, 1500000, "1.5M"}, {0, 2340000000ULL, "2.34G"},
                 {1, 1048576, "1.0M"},  {0, 999950, "999K"},      {0, 999999, "999K"},  {0, 1999999999, "2.00G"}};
    for (const Case& c : cases) {
        ctx.powersoftwo = c.powersoftwo;
        EXPECT_EQ(formatSizeShort(&ctx, c.value), c.text) << c.value;
    }

    testsupport::TempDir dir;
    resetLogger();
    setLogPath(dir.file("run.html"));
    logMessage(nullptr, LOG_INFO, "report lines");
    ctx.powersoftwo = 0;
    auto lines = [&] {
        std::string log = testsupport::readFile(dir.file("run.html"));
        size_t n = 0;
        for (size_t at = log.find("with modify date"); at != std::string::npos; at = log.find("with modify date", at + 1))
            n++;
        return n;
    };
    for (int i = 1; i <= 97; i++)
        queueBackedUpFileLine(&ctx, LOG_BACKUP,
                              {.name = "f",
                               .size = 10,
                               .bytesTransferred = 10,
                               .bytesStored = 10,
                               .seconds = 0.1,
                               .fileNumber = static_cast<uint64_t>(i),
                               .totalFiles = 200},
                              0);
    EXPECT_EQ(lines(), 0u);
    queueBackedUpFileLine(&ctx, LOG_BACKUP,
                          {.name = "f",
                           .size = 10,
                           .bytesTransferred = 0,
                           .bytesStored = 0,
                           .seconds = 0.1,
                           .fileNumber = 98,
                           .totalFiles = 200},
                          0);
    EXPECT_EQ(lines(), 97u);
    // A file of 40 MiB new stored bytes is logged at once, after the line before it.
    queueBackedUpFileLine(&ctx, LOG_BACKUP,
                          {.name = "huge",
                           .size = 40 << 20,
                           .bytesTransferred = 40 << 20,
                           .bytesStored = 40 << 20,
                           .seconds = 2,
                           .fileNumber = 99,
                           .totalFiles = 200},
                          0);
    EXPECT_EQ(lines(), 99u);
    queueBackedUpFileLine(&ctx, LOG_BACKUP, {}, 1);
    std::string log = testsupport::readFile(dir.file("run.html"));
    EXPECT_NE(log.find("[ 98] \"f\" with modify date [1601/01/01 00:00:00] size[10 bytes] "
                       "storage[(link to duplicate)]"),
              std::string::npos)
        << log;
    resetLogger();
}

}  // namespace
