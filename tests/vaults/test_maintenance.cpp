// Vault maintenance on a local vault and a second vault of the provider's
// storage service whose operations are served from a folder: validation,
// clean-up, synchronisation, retention, the self-healing check and the
// auxiliary mirror, with each of their guards. After every maintenance step
// that keeps versions, each recorded version is restored from each vault
// alone and compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "catalogue/maintenance_sql.h"
#include "catalogue/statusdb.h"
#include "foundation/keepaside.h"
#include "foundation/platform.h"
#include "foundation/services.h"
#include "foundation/runvalues.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"
#include "restore/restore.h"
#include "storage/blackout.h"
#include "storage/s3.h"
#include "storage/slots.h"
#include "restore/vault_fixture.h"
#include "support/planted_object.h"
#include "support/storage_rows.h"
#include "support/test_deletion_grant.h"

using testsupport::testDeletionGrant;

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;
using vaulttest::execBound;
using vaulttest::FileVersion;

namespace {

constexpr int64_t DAY = TICKS_PER_DAY;

// ---- A storage-service vault served from a folder ----------------------------

std::string fakeRoot;
std::atomic<bool> fakeListingFails{false};
std::atomic<int> fakeUploadDelayMs{0};
std::atomic<int> fakeUploads{0};
std::atomic<int> fakeUploadsNow{0}, fakeUploadsMost{0};  // in flight now, and the most at once
std::atomic<int> fakeSlotNow[SLOT_COUNT], fakeSlotMost[SLOT_COUNT];  // the same per slot
std::atomic<int> fakeListings{0};
std::atomic<int> fakeDownloads{0};
std::string fakeRefused;  // an upload of an object whose name holds it fails
std::atomic<int> fakeFailingSlot{-1};  // every upload into this slot fails
std::atomic<int> fakeFailedUploads{0};

std::string fakePath(int slot, const char* name) {
    return fakeRoot + "/slot" + std::to_string(slot) + "/" + name;
}

void raiseMost(std::atomic<int>* most, int now) {
    int seen = most->load();
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
}

// Counts the uploads in flight, all and to the slot, while it is one of them.
struct InFlight {
    explicit InFlight(int slot) : slot(slot) {
        raiseMost(&fakeUploadsMost, ++fakeUploadsNow);
        raiseMost(&fakeSlotMost[slot], ++fakeSlotNow[slot]);
    }
    ~InFlight() {
        fakeUploadsNow--;
        fakeSlotNow[slot]--;
    }
    int slot;
};

int fakeUpload(const SlotCall& call, const char* local, const char* remote) {
    int slot = call.slot;
    InFlight inFlight(slot);
    if (int ms = fakeUploadDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    fakeUploads++;
    if (slot == fakeFailingSlot) {
        fakeFailedUploads++;
        return 1;
    }
    if (!fakeRefused.empty() && strstr(remote, fakeRefused.c_str())) {
        passHttpStatus(403);
        return 1;
    }
    std::string target = fakePath(slot, remote);
    createDirectories(target.substr(0, target.rfind('/')).c_str());
    return CopyFile(local, target.c_str(), 0) ? 0 : 1;
}

int fakeDownload(const SlotCall& call, const char* local, const char* remote) {
    fakeDownloads++;
    return CopyFile(fakePath(call.slot, remote).c_str(), local, 0) ? 0 : 1;
}

// A store whose client logs an Error for an object it does not hold, as
// the S3 client does for a name the bucket does not hold.
int fakeDownloadLoggingNotFound(const SlotCall& call, const char* local, const char* remote) {
    if (access(fakePath(call.slot, remote).c_str(), F_OK) == 0) return fakeDownload(call, local, remote);
    logMessage(nullptr, LOG_ERROR, "Cloud: non-retryable error encountered in downloading file[%s]", remote);
    passHttpStatus(404);
    return 1;
}

int fakeDelete(const SlotCall& call, const char* remote) {
    return unlink(fakePath(call.slot, remote).c_str()) == 0 ? 0 : errno;
}

int fakeQuery(const SlotCall& call, NameList* list, const char* folder, uint64_t, uint64_t) {
    int slot = call.slot;
    fakeListings++;
    if (fakeListingFails) {
        passCurlCode(7);
        return -77;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fakePath(slot, folder), ec))
        if (e.is_regular_file()) addToNameList(list, e.path().filename().c_str(), (uint64_t)e.file_size());
    return 0;
}

int fakeCredentials(const SlotCall&) { return 0; }

// The storage service's row with its transfers on the fake store.
StorageMethodOps fakeServiceRow() {
    StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
    row.upload = fakeUpload;
    row.download = fakeDownload;
    row.remove = fakeDelete;
    row.listWithProgress = fakeQuery;
    row.credentials = fakeCredentials;
    return row;
}

// ---- The fixture --------------------------------------------------------------

class MaintenanceTest : public vaulttest::VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        forgetRebuiltDatabases();
        ctx.path = dir.path();
        ctx.doremote = 1;
        ctx.sync = 1;
        ctx.maxdeletepercent = DEFAULT_MAX_DELETE_PERCENT;
        fakeRoot = dir.file("remote");
        fakeListingFails = false;
        fakeUploadDelayMs = 0;
        fakeUploads = 0;
        fakeUploadsMost = 0;
        for (int slot = 0; slot < SLOT_COUNT; slot++) fakeSlotMost[slot] = 0;
        fakeListings = 0;
        fakeRefused.clear();
        fakeFailingSlot = -1;
        fakeFailedUploads = 0;
        backupRunFlag = 0;
        // A backup's key check found every vault this key's before the
        // steps that delete; a synchronisation's check of its own adds
        // nothing to that.
        ctx.keyConfirmedSlots = 0xff;
        ASSERT_EQ(openStatusDB(dir.file("status.db").c_str(), &ctx.statusDb), 0);
        StorageMethodOps row = fakeServiceRow();
        setStorageMethodOpsForTests(METHOD_WINSVC, &row);
        addRemote(1, "Cloud");
    }

    void TearDown() override {
        resetRunServices();
        resetStorageMethodOpsForTests();
        backupRunFlag = 0;
        setSyncWorkerTimeoutForTests(0);
        resetBlackoutState();
        uploadThrottle = 0;
        discardDbHandle(&ctx.statusDb);
        VaultFixture::TearDown();
    }

    void addRemote(int slot, const char* label) {
        ctx.rmethod[slot] = METHOD_WINSVC;
        ctx.rflags[slot] = 1;
        ctx.rname[slot] = label;
        ctx.rindices |= (uint16_t)(1u << (slot - 1));
        ASSERT_EQ(openVaultDB(vaultDbPath(dir.path(), slot, METHOD_WINSVC).c_str(), &ctx.vaultDb[slot], 0, 0), 0);
    }

    sqlite3* vault(int slot) { return ctx.vaultDb[slot].connection; }

    // The mirror of the local vault as a run makes it.
    int mirrorAuxiliary() {
        return mirrorLocalAndAuxiliary({.settings = &ctx, .run = &ctx, .databases = &ctx, .identity = &ctx});
    }

    int64_t count(sqlite3* db, const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return n;
    }

    // The block objects a slot holds, by name.
    std::vector<std::string> objects(int slot) {
        std::string folder = slot == 0 ? ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT]
                                       : fakeRoot + "/slot" + std::to_string(slot) + "/" + ctx.layoutPath[LAYOUT_VAULT];
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (isBlockObjectName(e.path().filename().string())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string objectFile(int slot, const std::string& hex) {
        if (slot == 0) return objectPath(hex);
        return fakeRoot + "/slot" + std::to_string(slot) + "/" + ctx.layoutPath[LAYOUT_VAULT] + "/" + hex;
    }

    std::string hexOf(const std::string& plain) {
        uint8_t digest[32];
        sha256Buffer(plain.data(), plain.size(), digest);
        return digestToHex(digest);
    }

    // `content` enciphered as a block object under this installation's key.
    std::string imageOfThisKey(const std::string& content) {
        std::vector<uint8_t> image;
        EXPECT_EQ(encryptToMemory({.settings = &ctx, .identity = &ctx}, content.data(), content.size(), 6,
                                  FILE_KEY_USER, &image, nullptr, nullptr),
                  0);
        return std::string(image.begin(), image.end());
    }

    // Records the block named `hex` as dropped by the slot's database: an
    // orphan whose rows this installation's retention dropped.
    void recordDropped(int slot, const std::string& hex) {
        VaultBlock b;
        std::string raw = hexDecode(hex);
        memcpy(b.digest, raw.data(), sizeof b.digest);
        b.blockID = digestToId(b.digest);
        ASSERT_EQ(dropVaultRowsRecorded(&ctx.vaultDb[(size_t)slot], {}, {b}), 0);
    }

    // The contents of every version the catalogue records.
    std::vector<std::string> recorded;

    int64_t add(const std::string& path, const std::string& content, int64_t backupDaysAgo = 1, int64_t dateDaysAgo = 1,
                size_t blockSize = 4096) {
        FileVersion v;
        v.content = content;
        v.date = now() - dateDaysAgo * DAY;
        v.backupDate = now() - backupDaysAgo * DAY;
        v.blockSize = blockSize;
        recorded.push_back(content);
        return addVersion(path, v);
    }

    FileTime now() { return localNowFileTime(); }

    // Restores every version (below the selection, when given) from the one
    // slot and compares the contents with the expected ones (as many of
    // each).
    void expectEveryVersionRestoresFrom(int slot, const std::vector<std::string>& expected,
                                        const std::string& selection = "") {
        SCOPED_TRACE("restored from slot " + std::to_string(slot));
        // The restore chooses among the vaults it is given: only this one.
        int dolocal = ctx.dolocal;
        uint16_t rindices = ctx.rindices, leftOut = ctx.remoteSlotsLeftOut;
        if (slot != 0) ctx.dolocal = 0;
        ctx.rindices = slot == 0 ? 0 : (uint16_t)(1u << (slot - 1));
        ctx.remoteSlotsLeftOut = 0;
        std::string location = dir.file("restored" + std::to_string(++restores)) + "/";
        RestoreRequest r;
        r.location = location;
        r.mode = RESTORE_ALL_VERSIONS;
        if (!selection.empty()) r.selections.push_back({selection, 0});
        int rc = -100;
        vaulttest::captureStdout([&] { rc = vaulttest::restoreResult(&ctx, &r, "date", 1); });
        ctx.dolocal = dolocal;
        ctx.rindices = rindices;
        ctx.remoteSlotsLeftOut = leftOut;
        EXPECT_EQ(rc, 0);
        std::vector<std::string> got;
        for (const auto& e : fs::recursive_directory_iterator(location))
            if (e.is_regular_file()) got.push_back(readFile(e.path().string()));
        std::vector<std::string> want = expected;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_TRUE(got == want) << got.size() << " restored, " << want.size() << " recorded";
    }

    void expectEveryVersionRestores() {
        for (int slot = 0; slot < SLOT_COUNT; slot++)
            if (maintainedVault(&ctx, slot)) expectEveryVersionRestoresFrom(slot, recorded);
    }

    // The slot back in the run after it was left out.
    void rejoin(int slot) {
        ctx.leftOutSlots = 0;
        if (slot == 0) {
            ctx.dolocal = 1;
            ctx.localVaultOverride = -1;
        } else {
            ctx.rindices |= (uint16_t)(1u << (slot - 1));
            ctx.remoteSlotsLeftOut &= (uint16_t)~(1u << (slot - 1));
        }
    }

    std::string blockFolder(int slot) {
        return slot == 0 ? ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT]
                         : fakeRoot + "/slot" + std::to_string(slot) + "/" + ctx.layoutPath[LAYOUT_VAULT];
    }

    int sync(int doSync, int validate = 0, int cleanup = 0) {
        uint8_t flag = 9;
        int rc = syncResultCode(syncVaults(&ctx, doSync, validate, &flag, cleanup));
        EXPECT_EQ(flag, 0);
        return rc;
    }

    int restores = 0;
};

std::string bytes(size_t n, unsigned seed) {
    return vaulttest::contentOf(n, seed);
}

// ---- Synchronisation -------------------------------------------------------------

TEST_F(MaintenanceTest, SyncFillsAnEmptyVaultWithEveryBlockAndListAndEachVaultRestoresAlone) {
    add("/d/big.bin", bytes(20000, 1));
    add("/d/shared.bin", bytes(4096, 1));  // its one block is big.bin's first
    add("/d/small.txt", "a small file\n");
    execBound(vault(0), "UPDATE Blocks SET rh=1234 WHERE rowid=1;", {});
    ASSERT_TRUE(objects(1).empty());

    EXPECT_EQ(sync(1), 0);
    EXPECT_EQ(objects(1), objects(0));
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Blocks;"), count(vault(0), "SELECT COUNT(*) FROM Blocks;"));
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Inodes;"), count(vault(0), "SELECT COUNT(*) FROM Inodes;"));
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Blocks WHERE rh=1234;"), 1);  // the rolling key goes along
    EXPECT_NE(logText().find("Cloud: transferred (synchronized) 6 blocks (3 files)"), std::string::npos) << logText();
    expectEveryVersionRestores();

    // Level already: nothing moves.
    int uploads = fakeUploads;
    EXPECT_EQ(sync(1), 0);
    EXPECT_EQ(fakeUploads.load(), uploads);
}

// A copy into the local vault finds objects there that its database no
// longer names: one that deciphers to its name is the block already, a
// damaged one is mended, and one that does not decipher (another key's
// object put under its name) is mended too, since the vault's archived key
// chain holds the key: there it is damage, which the key check names and
// keeps aside.
TEST_F(MaintenanceTest, ACopyIntoTheLocalVaultMendsAnUndecipheredObjectWhereOthersDecipher) {
    std::string sound = bytes(3000, 11), damaged = bytes(3000, 12), foreign = bytes(3000, 13);
    for (const std::string* c : {&sound, &damaged, &foreign}) add("/k/" + hexOf(*c).substr(0, 8), *c);
    ASSERT_EQ(sync(1), 0);
    execBound(vault(0), "DELETE FROM Blocks;", {});
    execBound(vault(0), "DELETE FROM Inodes;", {});
    std::string soundObject = readFile(objectFile(0, hexOf(sound)));
    std::string damagedPath = objectFile(0, hexOf(damaged));
    truncate(damagedPath.c_str(), fileSize(damagedPath.c_str()) - 16);
    std::string foreignObject = objectUnderAnotherKey(foreign), cutObject = readFile(damagedPath);
    writeFile(objectFile(0, hexOf(foreign)), foreignObject);
    ctx.usableSlots = 0b11;  // the key check reads both vaults before the copies
    archiveKeyChain();

    EXPECT_EQ(sync(1), 0);
    std::multiset<std::string> kept;
    for (const auto& e : fs::directory_iterator(blockFolder(0)))
        if (isKeptAsideName(e.path().filename().string())) kept.insert(readFile(e.path().string()));
    EXPECT_EQ(kept, (std::multiset<std::string>{cutObject, foreignObject})) << "what each held is kept aside";
    EXPECT_TRUE(readFile(objectFile(0, hexOf(foreign))) == readFile(objectFile(1, hexOf(foreign)))) << "mended";
    EXPECT_TRUE(readFile(damagedPath) == readFile(objectFile(1, hexOf(damaged)))) << "mended";
    EXPECT_TRUE(readFile(objectFile(0, hexOf(sound))) == soundObject);
    for (const std::string* c : {&damaged, &foreign})
        EXPECT_NE(logText().find("Block object [" + objectFile(0, hexOf(*c)) + "] of vault Local is damaged"),
                  std::string::npos)
            << logText();
    expectEveryVersionRestores();
}

TEST_F(MaintenanceTest, SyncFillsTheLocalVaultFromTheRemoteAndIsPacedByASlowdownWindow) {
    add("/d/a.bin", bytes(9000, 2));
    ASSERT_EQ(sync(1), 0);
    // The local vault loses everything (objects and rows): the remote gives
    // it back.
    for (const std::string& hex : objects(0)) unlink(objectFile(0, hex).c_str());
    execBound(vault(0), "DELETE FROM Blocks;", {});
    execBound(vault(0), "DELETE FROM Inodes;", {});
    // Every day, all day: a slowdown window.
    ctx.pause = 3;
    ctx.pausemonfriHour = ctx.pausesatsunHour = 0;
    ctx.monfriHour = ctx.satsunHour = 23;
    ctx.monfriMinute = ctx.satsunMinute = 59;
    ctx.pausespeed = 64;
    ctx.maxupspeed = 1000;
    uint64_t changes = blockObjectChanges(0);
    EXPECT_EQ(sync(1), 0);
    // Downloaded straight into the local vault: changes of its block
    // objects all the same.
    EXPECT_GE(blockObjectChanges(0) - changes, objects(1).size());
    EXPECT_EQ(getBlackoutState(), BLACKOUT_THROTTLED);
    EXPECT_NE(logText().find("Slowdown (\"blackout\") period encountered, throttling upload speed at 64 KB/s"),
              std::string::npos);
    EXPECT_EQ(uploadThrottle.load(), 1000);  // the window paces the synchronisation alone
    EXPECT_EQ(objects(0), objects(1));
    expectEveryVersionRestores();
}

// A link where a block object is expected in the local vault: the copy of
// that block fails and writes nothing through it, and its Error says a
// link stands there (not an input/output error).
TEST_F(MaintenanceTest, ACopyIntoTheLocalVaultNamesALinkAtTheBlocksName) {
    std::string content = bytes(3000, 14);
    add("/l/linked", content);
    ASSERT_EQ(sync(1), 0);
    execBound(vault(0), "DELETE FROM Blocks;", {});
    execBound(vault(0), "DELETE FROM Inodes;", {});
    std::string hex = hexOf(content), object = objectFile(0, hex), outside = dir.file("outside");
    ASSERT_EQ(rename(object.c_str(), outside.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), object.c_str()), 0);
    std::string before = readFile(outside);

    EXPECT_NE(sync(1), 0);
    EXPECT_TRUE(readFile(outside) == before);
    std::string log = logText();
    EXPECT_NE(log.find(strFormat("problem %d encountered uploading block [%s]; vault Local: system error %d (%s)", ELOOP,
                                 hex.c_str(), ELOOP, strerror(ELOOP))),
              std::string::npos)
        << log;
}

TEST_F(MaintenanceTest, TheHubIsTheEnabledVaultWithTheBestFigures) {
    ctx.dolocal = 0;
    discardDbHandle(&ctx.vaultDb[1]);
    ctx.rindices = 0;
    addRemote(2, "two");
    addRemote(5, "five");
    ctx.throughputUp[2] = 5, ctx.throughputDown[2] = 5;
    ctx.throughputUp[5] = 6, ctx.throughputDown[5] = 6;
    EXPECT_EQ(sync(1), 0);
    std::string log = logText();
    size_t in = log.find("Synchronizing [two] vault to [five]"), out = log.find("Synchronizing [five] vault to [two]");
    EXPECT_NE(in, std::string::npos) << log;
    EXPECT_NE(out, std::string::npos);
    EXPECT_LT(in, out);
}

int fakeS3List(const SlotCall& call, NameList* list, const char* folder) {
    return fakeQuery(call, list, folder, 0, 0);
}

// A copy to an S3 store keeps many requests in flight; one to the storage
// service as many as the pool its measured upload speed sizes (the service
// takes no more at once); with threads = 0 one block at a time.
TEST_F(MaintenanceTest, ACopyKeepsManyRequestsInFlightToS3AndThePoolsToTheStorageService) {
    StorageMethodOps s3 = testsupport::unfakedStorageMethodRow(METHOD_S3);
    s3.upload = fakeUpload;
    s3.download = fakeDownload;
    s3.remove = fakeDelete;
    s3.list = fakeS3List;
    s3.credentials = fakeCredentials;
    s3.countsOwnBlockChanges = false;  // the fakes do not count them
    // The copy's block writes: the fake stands for a store whose sends
    // refuse a taken name.
    s3.sendBlock = fakeUpload;
    s3.takenName = TAKEN_NAME_REFUSED;
    setStorageMethodOpsForTests(METHOD_S3, &s3);
    ctx.rmethod[2] = METHOD_S3;
    ctx.rflags[2] = 1;
    ctx.rname[2] = "Bucket";
    ctx.rindices |= 2;
    ASSERT_EQ(openVaultDB(vaultDbPath(dir.path(), 2, METHOD_S3).c_str(), &ctx.vaultDb[2], 0, 0), 0);
    ctx.throughputUp[1] = 100;  // int(100 x 0.0625) + 2 = 8 at once
    int pool = syncPoolSize(&ctx, std::thread::hardware_concurrency());
    ASSERT_EQ(pool, 8);

    // Each upload waits on the store as one across a network does.
    add("/d/many.bin", bytes(4096 * 96, 4));
    fakeUploadDelayMs = 30;
    EXPECT_EQ(sync(1), 0);
    EXPECT_EQ(objects(1), objects(0));
    EXPECT_EQ(objects(2), objects(0));
    EXPECT_GT(fakeSlotMost[2].load(), pool);
    EXPECT_LE(fakeSlotMost[2].load(), REMOTE_REQUESTS_IN_FLIGHT);
    EXPECT_GE(fakeSlotMost[1].load(), 2);
    EXPECT_LE(fakeSlotMost[1].load(), pool);

    // Which copies get the requests in flight, and which the pool.
    ctx.rmethod[3] = METHOD_LOCAL;
    const struct {
        int source, destination;
        bool many;
    } copies[] = {{0, 1, false}, {1, 0, false}, {0, 2, true}, {2, 0, true},
                  {2, 1, false}, {1, 2, false}, {0, 3, false}, {3, 0, false}};
    for (const auto& c : copies)
        EXPECT_EQ(copyWorkers(&ctx, c.source, c.destination), c.many ? REMOTE_REQUESTS_IN_FLIGHT : pool)
            << c.source << " -> " << c.destination;
    expectEveryVersionRestores();

    // threads = 0: one at a time, to either store.
    ctx.threads = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++) fakeSlotMost[slot] = 0;
    add("/d/more.bin", bytes(4096 * 24, 5));
    EXPECT_EQ(sync(1), 0);
    EXPECT_EQ(objects(1), objects(0));
    EXPECT_EQ(objects(2), objects(0));
    EXPECT_EQ(fakeSlotMost[1].load(), 1);
    EXPECT_EQ(fakeSlotMost[2].load(), 1);
    for (const auto& c : copies) EXPECT_EQ(copyWorkers(&ctx, c.source, c.destination), 1);
    expectEveryVersionRestores();
}

TEST_F(MaintenanceTest, AListIsCopiedOnlyWithAllItsBlocksAndASilentWorkerIsAFailure) {
    std::string content = bytes(12000, 3);
    add("/d/a.bin", content);
    setSyncWorkerTimeoutForTests(100);
    fakeUploadDelayMs = 1500;
    EXPECT_EQ(sync(1), 101);
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Blocks;"), 0);
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Inodes;"), 0);
    EXPECT_NE(logText().find("block transfers did not end in time"), std::string::npos);

    // The silent workers' uploads end later and store their objects: gone
    // again here (a store that lost them), or the next copy would find each
    // block stored already, as a block send looks before it writes.
    while (fakeUploadsNow.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::remove_all(fakeRoot + "/slot1/" + ctx.layoutPath[LAYOUT_VAULT]);

    // One block the store refuses: the others are recorded, the list waits.
    fakeUploadDelayMs = 0;
    setSyncWorkerTimeoutForTests(0);
    fakeRefused = hexOf(content.substr(4096, 4096));
    EXPECT_EQ(sync(1), 101);
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Blocks;"), 2);
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Inodes;"), 0);
    EXPECT_NE(logText().find("We suggest you run engine with -sync 1"), std::string::npos);
    // The block's Error names the vault and the store's answer.
    EXPECT_NE(logText().find("encountered uploading block [" + fakeRefused +
                             "]; vault Cloud: the copy failed: HTTP status 403"),
              std::string::npos);

    fakeRefused.clear();
    EXPECT_EQ(sync(1), 0);
    expectEveryVersionRestores();
}

// A store that fails every upload is given up on after ten failed blocks
// in a row and left out of the rest of the run; the synchronisation goes
// on with the other vault and reports the failure.
TEST_F(MaintenanceTest, AVaultThatFailsEveryUploadIsLeftOutAndTheOthersAreStillSynchronised) {
    addRemote(2, "Other");
    for (int i = 0; i < 40; i++) add("/f/" + std::to_string(i), "to a failing store " + std::to_string(i) + "\n");
    fakeFailingSlot = 1;
    EXPECT_EQ(sync(1), 101);
    EXPECT_NE(logText().find("Cloud: 10 block transfers in a row failed; leaving this vault out of the rest of the run"),
              std::string::npos)
        << logText();
    EXPECT_FALSE(maintainedVault(&ctx, 1));
    EXPECT_EQ(ctx.leftOutSlots, 2u);
    EXPECT_LT(fakeFailedUploads.load(), 40);  // not every block was tried
    EXPECT_EQ(objects(2), objects(0));
    expectEveryVersionRestoresFrom(2, recorded);
}

// ---- Validation ---------------------------------------------------------------

// Objects of which no copy is left anywhere: validation drops their rows in
// each vault (so that a backup stores the blocks again) and names every
// file that used them.
TEST_F(MaintenanceTest, ValidationDropsTheRowsOfObjectsNoCopyIsLeftOfAndNamesEachAffectedFile) {
    add("/d/a.bin", bytes(16000, 4));
    add("/d/b.txt", "bravo\n");
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 5u);
    for (int slot : {0, 1}) {
        unlink(objectFile(slot, names[0]).c_str());    // lost
        writeFile(objectFile(slot, names[1]), "short");  // damaged
    }

    EXPECT_EQ(sync(0), 0);
    std::string log = logText();
    EXPECT_NE(log.find("Validation of [Local] returned 0 [blocks missing 2]"), std::string::npos) << log;
    EXPECT_NE(log.find("Validation of [Cloud] returned 0 [blocks missing 2]"), std::string::npos);
    EXPECT_NE(log.find("Could not find block [" + names[0] + "] in local vault (affected file [/d/"), std::string::npos);
    EXPECT_NE(log.find("Corrupted block [" + names[1] + "] found of wrong size (" ), std::string::npos);
    EXPECT_NE(log.find("Could not find block [" + names[0] + "] in remote vault [Cloud] (affected file [/d/"),
              std::string::npos);
    for (int slot : {0, 1}) {
        EXPECT_EQ(count(vault(slot), "SELECT COUNT(*) FROM Blocks;"), 3) << slot;
        EXPECT_EQ(count(vault(slot), "SELECT COUNT(*) FROM Blocks WHERE blockID=" + std::to_string(blockIdOfName(names[0])) + ";"), 0);
    }
}

// Work offered to the checks' pauses (a backup's index builds) runs in each
// validation's pause before that validation settles its own rows and names
// the files they touched (by the indexes the work builds), with the pause's
// end still ahead; a withdrawn offer runs no more.
TEST_F(MaintenanceTest, WorkOfferedToTheChecksPausesFollowsEachValidationsOwnStep) {
    add("/d/a.bin", bytes(16000, 4));
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    for (int slot : {0, 1}) unlink(objectFile(slot, names[0]).c_str());
    int ahead = 0;
    {
        OfferedCheckPauseWork work([&](std::chrono::steady_clock::time_point end) {
            if (end > std::chrono::steady_clock::now()) ahead++;
            logMessage(nullptr, LOG_DEBUG, "offered work ran");
        });
        EXPECT_EQ(sync(0), 0);
    }
    EXPECT_EQ(sync(0), 0);
    std::string log = logText();
    std::vector<size_t> at;
    for (const std::string& line :
         {std::string("offered work ran"), "Could not find block [" + names[0] + "] in local vault",
          std::string("Validation of [Local] returned"), std::string("offered work ran"),
          "Could not find block [" + names[0] + "] in remote vault", std::string("Validation of [Cloud] returned")})
        at.push_back(log.find(line, at.empty() ? 0 : at.back() + 1));
    for (size_t i = 0; i < at.size(); i++) EXPECT_NE(at[i], std::string::npos) << i << "\n" << log;
    EXPECT_EQ(log.find("offered work ran", at.back()), std::string::npos);
    EXPECT_EQ(ahead, 2);
}

// A large local vault's objects are checked on several threads: every
// missing one is still found, wherever it falls among the shares.
TEST_F(MaintenanceTest, ValidationOfManyObjectsFindsEachMissingOne) {
    add("/d/large.bin", bytes(4096 * 6000, 9));
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_GT(names.size(), 4096u);
    for (size_t i : {size_t(0), names.size() / 2, names.size() - 1}) unlink(objectFile(0, names[i]).c_str());
    EXPECT_EQ(sync(0), 0);
    std::string log = logText();
    EXPECT_NE(log.find("Local: 3 of its 3 missing or damaged block objects were taken back"), std::string::npos);
    for (size_t i : {size_t(0), names.size() / 2, names.size() - 1})
        EXPECT_NE(log.find("Took block [" + names[i] + "] back into [Local] from [Cloud]"), std::string::npos) << i;
    EXPECT_EQ(objects(0), names);
}

// The auxiliary mirror is read below its folder without following a link:
// a block folder there that is a link to a folder of whole copies outside
// gives nothing back, and an Error names the link. A mirror pass then puts
// a real folder in the link's place and writes nothing through it.
TEST_F(MaintenanceTest, NoObjectIsTakenBackOrMirroredThroughALinkInTheAuxiliaryFolder) {
    ctx.auxiliary = dir.file("aux");
    add("/t/a.bin", bytes(4096 * 2, 31));
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 2u);
    std::string lost = names[0], whole = readFile(objectFile(0, lost));
    std::string scratch = dir.file("scratch"), mirrored = ctx.auxiliary + "/" + ctx.layoutPath[LAYOUT_VAULT];
    fs::create_directories(scratch);
    writeFile(scratch + "/" + lost, whole);
    fs::create_directories(fs::path(mirrored).parent_path());
    fs::create_directory_symlink(scratch, mirrored);
    unlink(objectFile(0, lost).c_str());
    unlink(objectFile(1, lost).c_str());

    sync(0);
    std::string log = logText();
    EXPECT_FALSE(fs::exists(objectFile(0, lost)));
    EXPECT_EQ(log.find("Took block [" + lost + "] back"), std::string::npos);
    EXPECT_NE(log.find("[" + mirrored + "] is a link where a folder is expected"), std::string::npos) << log;

    ctx.doauxiliary = 1;
    EXPECT_EQ(mirrorAuxiliary(), 0) << logText();
    EXPECT_FALSE(fs::is_symlink(mirrored));
    EXPECT_EQ(objects(0), std::vector<std::string>{names[1]});
    EXPECT_EQ(readFile(mirrored + "/" + names[1]), readFile(objectFile(0, names[1])));
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(scratch)) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<std::string>{lost});
    EXPECT_EQ(readFile(scratch + "/" + lost), whole);
}

// The fault: the mirror copied the local vault's block object over
// whatever the auxiliary folder held under its name (another installation's
// mirror in the same folder). Now that object is kept aside beside its
// name, and the local vault's copy takes the name. So is one put there
// between the mirror's look and its write: the naming refuses the name
// (again when more is put there meanwhile), on each naming way.
TEST_F(MaintenanceTest, TheMirrorKeepsAsideAnotherBlockObjectUnderANameItWrites) {
    ctx.auxiliary = dir.file("aux");
    ctx.doauxiliary = 1;
    add("/t/a.bin", bytes(4096, 41));
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 1u);
    std::string mirrored = ctx.auxiliary + "/" + ctx.layoutPath[LAYOUT_VAULT];
    fs::create_directories(mirrored);
    const std::string theirs = "another installation's object under this block's name";
    writeFile(mirrored + "/" + names[0], theirs);

    EXPECT_EQ(mirrorAuxiliary(), 0) << logText();
    EXPECT_EQ(readFile(mirrored + "/" + names[0]), readFile(objectFile(0, names[0])));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(mirrored))
        if (isKeptAsideName(e.path().filename().string())) kept.push_back(readFile(e.path().string()));
    EXPECT_EQ(kept, std::vector<std::string>{theirs});

    const std::string more = "and one more";
    const struct {
        const char* what;
        std::vector<std::string> planted;  // before the first try at the name, the second, ...
    } races[] = {{"another object", {theirs}}, {"another, then more once it is kept aside", {theirs, more}}};
    for (const auto& way : testsupport::namingWays())
        for (const auto& race : races) {
            SCOPED_TRACE(std::string(way.what) + ": " + race.what);
            fs::remove_all(ctx.auxiliary);
            testsupport::NamingWaysTaken taken(way.noReplaceRename, true);
            testsupport::PlantingAtNaming planting(names[0], race.planted);
            EXPECT_EQ(mirrorAuxiliary(), 0) << logText();
            EXPECT_EQ(testsupport::plantedObjects().inodes.size(), race.planted.size());
            EXPECT_EQ(readFile(mirrored + "/" + names[0]), readFile(objectFile(0, names[0])));
            EXPECT_TRUE(testsupport::keptAsideContents(mirrored) ==
                        std::multiset<std::string>(race.planted.begin(), race.planted.end()));
        }
}

// What another party puts under a block's name in the local vault between
// any look and a copy's write there is read and judged, never replaced
// unread: on the copy from the other vault and on the take-back from the
// auxiliary mirror, on each naming way. The same block stands and counts
// as taken back; another key's object (in a vault this run has not judged
// this key's) stays as it stands, and the block is not taken; damage is
// kept aside before the copy takes the name, and judged again when more is
// put there meanwhile.
TEST_F(MaintenanceTest, WhatIsPutUnderABlocksNameBeforeACopyIntoTheLocalVaultNamesItIsJudged) {
    std::string content = bytes(3000, 51);
    add("/r/a", content);
    ASSERT_EQ(sync(1), 0);
    std::string hex = hexOf(content), object = objectFile(0, hex), sound = readFile(object);
    std::string mirrored = dir.file("aux") + "/" + ctx.layoutPath[LAYOUT_VAULT];
    fs::create_directories(mirrored);
    writeFile(mirrored + "/" + hex, sound);
    VaultBlock block;
    block.blockID = blockIdOfName(hex);
    std::string digest = hexDecode(hex);
    memcpy(block.digest, digest.data(), sizeof block.digest);
    block.bytes = (int64_t)sound.size();
    std::string foreign = objectUnderAnotherKey(content);
    std::string cut = sound.substr(0, sound.size() - 16), cutMore = sound.substr(0, sound.size() - 32);
    struct Case {
        const char* what;
        std::vector<std::string> planted;  // before the first try at the name, the second, ...
        bool taken;
        bool plantedStays;  // else the copy stands there
        std::multiset<std::string> kept;
    };
    const Case cases[] = {
        {"the same block", {sound}, true, true, {}},
        {"another key's", {foreign}, false, true, {}},
        {"damage", {cut}, true, false, {cut}},
        {"damage, then more put there once it is kept aside", {cut, cutMore}, true, false, {cut, cutMore}},
    };
    const struct {
        const char* what;
        bool fromMirror;
    } paths[] = {{"the copy from the other vault", false}, {"the take-back from the mirror", true}};
    uint16_t remotes = ctx.rindices;
    for (const auto& path : paths)
        for (const auto& way : testsupport::namingWays())
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(path.what) + ", " + way.what + ": " + c.what);
                for (const auto& e : fs::directory_iterator(blockFolder(0))) fs::remove(e.path());
                ctx.auxiliary = path.fromMirror ? dir.file("aux") : "";
                ctx.rindices = path.fromMirror ? 0 : remotes;  // the mirror alone, or the other vault alone
                ctx.keptAside = makeKeepAsideLedger();
                ctx.keyConfirmedSlots = 0;
                testsupport::NamingWaysTaken taken(way.noReplaceRename, true);
                testsupport::PlantingAtNaming planting(hex, c.planted);
                std::unordered_set<int64_t> back;
                takeBackBlockObjects(&ctx, 0, {block}, &back);
                EXPECT_EQ(back.count(block.blockID) == 1, c.taken);
                if (c.plantedStays) {
                    EXPECT_TRUE(testsupport::standsAsPlanted(object)) << "what was put there stays";
                } else {
                    EXPECT_EQ(testsupport::plantedObjects().inodes.size(), c.planted.size());
                    EXPECT_TRUE(readFile(object) == sound);
                }
                EXPECT_TRUE(testsupport::keptAsideContents(blockFolder(0)) == c.kept);
                for (const auto& e : fs::directory_iterator(blockFolder(0))) {
                    std::string name = e.path().filename().string();
                    EXPECT_TRUE(name == hex || isKeptAsideName(name)) << name << " is left behind";
                }
            }
    ctx.rindices = remotes;
    EXPECT_NE(logText().find("Block object [" + object + "] in the local vault was not written over"),
              std::string::npos);
}

// Each object of the local vault is read as it stands in the block folder:
// what is no regular file there, a link to a good copy included, is missing.
TEST_F(MaintenanceTest, ValidationFindsEachKindOfBadLocalObject) {
    add("/d/a.bin", bytes(4096 * 5, 11));
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 5u);
    unlink(objectFile(0, names[0]).c_str());
    writeFile(objectFile(0, names[1]), "short");
    unlink(objectFile(0, names[2]).c_str());
    fs::create_directory(objectFile(0, names[2]));
    std::string moved = objectFile(0, names[3]) + "-moved";
    fs::rename(objectFile(0, names[3]), moved);
    fs::create_symlink(moved, objectFile(0, names[3]));

    // The local vault alone: no other vault gives an object back.
    ctx.rindices = 0;
    sync(0, 1);
    std::string log = logText();
    EXPECT_NE(log.find("Validation of [Local] returned 0 [blocks missing 4]"), std::string::npos) << log;
    for (size_t i : {0, 2, 3})
        EXPECT_NE(log.find("Integrity ERROR local block [" + names[i] + "] not present at [" + objectFile(0, names[i]) + "]"),
                  std::string::npos)
            << names[i];
    size_t damaged = log.find("Corrupted block [" + names[1] + "] found of wrong size (");
    ASSERT_NE(damaged, std::string::npos);
    EXPECT_EQ(log.compare(log.find(')', damaged) - 5, 26, " != 5) in local vault (aff"), 0);
    EXPECT_EQ(log.find("Integrity ERROR local block [" + names[4] + "]"), std::string::npos);
}

// Each guard refuses with its message and leaves every row and object.
TEST_F(MaintenanceTest, ValidationGuardsKeepEveryRow) {
    for (int i = 0; i < 40; i++) add("/g/f" + std::to_string(i), "file number " + std::to_string(i) + "\n");
    ASSERT_EQ(sync(1), 0);
    int64_t rows = count(vault(1), "SELECT COUNT(*) FROM Blocks;");
    uint64_t missing = 0;

    fakeListingFails = true;  // the listing fails: the vault is left out
    EXPECT_EQ(validateVDB(&ctx, 1, &missing), -2);
    fakeListingFails = false;
    EXPECT_EQ(ctx.fatalFlag, 0);
    EXPECT_FALSE(maintainedVault(&ctx, 1));
    EXPECT_NE(logText().find("Server side problem -77 encountered in Cloud so proceeding without validating"),
              std::string::npos);
    EXPECT_NE(logText().find("Leaving vault Cloud out of this run: its block objects could not be listed; vault "
                             "Cloud: error -77: libcurl error 7 (Couldn't connect to server)"),
              std::string::npos);
    rejoin(1);

    std::vector<std::string> names = objects(1);
    // 24 of 40 gone, from both vaults: nothing to take back.
    for (size_t i = 0; i < 24; i++)
        for (int slot : {0, 1}) unlink(objectFile(slot, names[i]).c_str());
    EXPECT_EQ(validateVDB(&ctx, 1, &missing), CHECK_REFUSED);
    EXPECT_NE(logText().find("Refusing to delete 24 of 40 block rows"), std::string::npos) << logText();

    // The vault lists nothing: what the local vault still holds is taken
    // back, and the rows of the rest stay.
    for (const std::string& n : names) unlink(objectFile(1, n).c_str());
    EXPECT_EQ(validateVDB(&ctx, 1, &missing), -7);
    EXPECT_NE(logText().find("Cloud: 24 of the 40 blocks its database names are in no other vault either; their rows "
                             "are kept"),
              std::string::npos);
    EXPECT_EQ(ctx.fatalFlag, 0);
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Blocks;"), rows);
    EXPECT_EQ(missing, 0u);

    // An S3 vault while S3 is turned off lists nothing for real: it is no
    // vault of maintenance, and its listing is a failure.
    ctx.rmethod[1] = METHOD_S3;
    ctx.experimental = S3_EXPERIMENTAL_OFF;
    EXPECT_FALSE(maintainedVault(&ctx, 1));
    VaultListing listing;
    EXPECT_EQ(listBlockObjects(&ctx, 1, 1, &listing), LISTING_NOT_MADE);
}

// A missing or damaged object is taken back before any row is dropped,
// from wherever a copy lies whole at its recorded size: the local vault's
// from the other vault, or from the auxiliary mirror when no vault holds
// it; the other vault's from the local one.
TEST_F(MaintenanceTest, ValidationTakesEachLostObjectBackFromWhereACopyLiesWhole) {
    ctx.auxiliary = dir.file("aux");
    add("/t/a.bin", bytes(4096 * 4, 21));
    add("/t/b.txt", "bravo\n");
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 5u);
    std::map<std::string, std::string> stored;
    for (const std::string& n : names) stored[n] = readFile(objectFile(0, n));
    // The mirror as the last backup's mirror step left it.
    std::string mirrored = ctx.auxiliary + "/" + ctx.layoutPath[LAYOUT_VAULT];
    fs::create_directories(mirrored);
    for (const std::string& n : names) writeFile(mirrored + "/" + n, stored[n]);
    struct Damage {
        int slot;
        size_t name;
        bool shortened;  // else gone
    };
    const Damage damage[] = {
        {0, 0, false},                 // lost locally, whole in the other vault
        {0, 1, true},                  // cut short locally
        {0, 2, false}, {1, 2, false},  // lost from both vaults: the mirror has it
        {1, 3, false},                 // lost from the other vault
        {1, 4, true},                  // cut short there
    };
    for (const Damage& d : damage) {
        std::string file = objectFile(d.slot, names[d.name]);
        if (d.shortened)
            writeFile(file, stored[names[d.name]].substr(0, stored[names[d.name]].size() / 2));
        else
            unlink(file.c_str());
    }

    EXPECT_EQ(sync(0), 0);
    std::string log = logText();
    EXPECT_NE(log.find("Validation of [Local] returned 0 [blocks missing 0]"), std::string::npos) << log;
    EXPECT_NE(log.find("Validation of [Cloud] returned 0 [blocks missing 0]"), std::string::npos);
    EXPECT_EQ(log.find("removing reference"), std::string::npos);
    EXPECT_NE(log.find("Local: 3 of its 3 missing or damaged block objects were taken back"), std::string::npos) << log;
    for (int slot : {0, 1}) {
        EXPECT_EQ(objects(slot), names) << slot;
        for (const std::string& n : names) EXPECT_EQ(readFile(objectFile(slot, n)), stored[n]) << slot << " " << n;
    }
    EXPECT_EQ(count(vault(0), "SELECT COUNT(*) FROM Blocks;"), 5);
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Blocks;"), 5);
    expectEveryVersionRestores();
}

// Most of the local vault lost while the other vault holds it all: taken
// back, where the deletion guard used to refuse and leave it unhealed. Lost
// from both, the refusal stands and the synchronisation reports it.
TEST_F(MaintenanceTest, ObjectsLostBeyondTheGuardAreTakenBackAndARefusalIsAProblem) {
    for (int i = 0; i < 43; i++) add("/n/f" + std::to_string(i), "number " + std::to_string(i) + "\n");
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 43u);
    for (size_t i = 0; i < 25; i++) unlink(objectFile(0, names[i]).c_str());
    EXPECT_EQ(sync(0), 0);
    EXPECT_EQ(objects(0), names);
    EXPECT_EQ(logText().find("Refusing to delete"), std::string::npos);
    expectEveryVersionRestores();

    for (size_t i = 0; i < 25; i++)
        for (int slot : {0, 1}) unlink(objectFile(slot, names[i]).c_str());
    EXPECT_EQ(sync(0), 2);  // a refusal in each vault
    EXPECT_NE(logText().find("Refusing to delete 25 of 43 block rows"), std::string::npos);
    EXPECT_EQ(count(vault(0), "SELECT COUNT(*) FROM Blocks;"), 43);
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Blocks;"), 43);
}

// A vault that holds none of the objects its database names (the empty
// mount point of a disk not mounted, a wiped store) is left out of a backup
// run with an Error, its rows and the other vault untouched; a
// synchronisation the user starts fills it again.
TEST_F(MaintenanceTest, AVaultThatHoldsNothingIsLeftOutOfABackupAndFilledByTheUsersSync) {
    struct Case {
        const char* what;
        int slot;
        bool folderGone;
    };
    const Case cases[] = {
        {"local folder emptied", 0, false}, {"local folder gone", 0, true}, {"remote store wiped", 1, false}};
    add("/e/a.bin", bytes(4096 * 3, 31));
    add("/e/b.txt", "echo\n");
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int other = 1 - c.slot;
        if (c.folderGone)
            fs::remove_all(blockFolder(c.slot));
        else
            for (const std::string& n : names) unlink(objectFile(c.slot, n).c_str());

        backupRunFlag = 1;
        EXPECT_NE(sync(1), 0);
        backupRunFlag = 0;
        EXPECT_FALSE(maintainedVault(&ctx, c.slot));
        EXPECT_EQ(ctx.leftOutSlots, 1u << c.slot);
        EXPECT_EQ(ctx.fatalFlag, 0);
        std::string leaving = std::string("Leaving vault ") + (c.slot == 0 ? "Local" : "Cloud") +
                              " out of this run: it holds none of the 4 blocks its database names";
        EXPECT_NE(logText().find(leaving), std::string::npos) << logText();
        EXPECT_EQ(count(vault(c.slot), "SELECT COUNT(*) FROM Blocks;"), 4);
        EXPECT_EQ(objects(other), names);
        EXPECT_TRUE(objects(c.slot).empty());

        rejoin(c.slot);
        EXPECT_EQ(sync(1), 0);
        EXPECT_EQ(objects(c.slot), names);
        expectEveryVersionRestores();
    }
}

// ---- Listings kept in a run ----------------------------------------------------

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// A validation takes the run's listing of a vault again while none of its
// block objects was written or deleted through the storage layer; its lines
// are those of a validation that lists. An object gone behind the engine's
// back in between is seen only when the vault is listed again: after a
// change through the storage layer, or in the next run.
TEST_F(MaintenanceTest, AValidationTakesTheRunsListingAgainUntilABlockObjectOfItsVaultChanges) {
    for (int i = 0; i < 4; i++) add("/k/f" + std::to_string(i), "kept listing number " + std::to_string(i) + "\n");
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(1);
    ASSERT_EQ(names.size(), 4u);
    // The remote vault alone: the local one gives no object back.
    ctx.dolocal = 0;
    std::string note = dir.file("note.txt");
    writeFile(note, "beside the blocks");
    uint64_t missing = 9;
    size_t linesBefore = occurrences(logText(), "4 remote blocks found in [Cloud] and expecting 4 blocks");

    beginKeepingVaultListings(&ctx);
    int listings = fakeListings;
    EXPECT_EQ(validateVDB(&ctx, 1, &missing), 0);
    EXPECT_EQ(validateVDB(&ctx, 1, &missing), 0);
    EXPECT_EQ(fakeListings - listings, 1);
    EXPECT_EQ(occurrences(logText(), "4 remote blocks found in [Cloud] and expecting 4 blocks") - linesBefore, 2u);

    // Gone behind the engine's back: this run does not see it.
    unlink(objectFile(1, names[0]).c_str());
    // A file that is no block object, put beside them, changes no listing.
    ASSERT_EQ(vaultUpload(&ctx, 0, 1, note.c_str(), (blockObjectFolder(&ctx, 1) + "/note.txt").c_str(), "note"), 0);
    EXPECT_EQ(validateVDB(&ctx, 1, &missing), 0);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(fakeListings - listings, 1);

    // A deletion through the storage layer: listed again, and both objects
    // are found missing.
    ASSERT_EQ(vault_delete(&ctx, 1, blockObjectPath(&ctx, 1, names[1]).c_str(), testDeletionGrant(1)), 0);
    EXPECT_EQ(validateVDB(&ctx, 1, &missing), 0);
    EXPECT_EQ(fakeListings - listings, 2);
    EXPECT_EQ(missing, 2u);
    EXPECT_EQ(count(vault(1), "SELECT COUNT(*) FROM Blocks;"), 2);

    // An object replaced through the storage layer by one of another size;
    // the listing that follows fails, and a failed listing is not kept: the
    // next validation lists again.
    ASSERT_EQ(vaultUpload(&ctx, 0, 1, note.c_str(), blockObjectPath(&ctx, 1, names[3]).c_str(), names[3].c_str()), 0);
    fakeListingFails = true;
    EXPECT_EQ(validateVDB(&ctx, 1, &missing), -2);
    fakeListingFails = false;
    ctx.fatalFlag = 0;
    rejoin(1);  // a vault whose listing failed is left out of the run
    EXPECT_EQ(validateVDB(&ctx, 1, &missing), 0);
    EXPECT_EQ(fakeListings - listings, 4);
    EXPECT_EQ(missing, 1u);  // the object replaced by one of another size
    EXPECT_NE(logText().find("Corrupted block [" + names[3] + "] found of wrong size"), std::string::npos);

    // The next run lists afresh. (The object damaged, not gone: a vault
    // that holds none of its objects keeps its rows.)
    endKeepingVaultListings(&ctx);
    writeFile(objectFile(1, names[2]), "short");
    EXPECT_EQ(validateVDB(&ctx, 1, &missing), 0);
    EXPECT_EQ(fakeListings - listings, 5);
    EXPECT_EQ(missing, 1u);
}

// The local vault's checks take each object's size and kind from the
// listing, which reads each object's status once: a second validation of
// the run takes the first one's listing while no block object of the vault
// was written or deleted, so an object lost behind the engine's back in
// between is seen by the next run (or after the next change), not by the
// second check. Each row names the phase and what the validation finds.
TEST_F(MaintenanceTest, ALocalValidationTakesTheRunsListingAgainUntilABlockObjectOfItsVaultChanges) {
    for (int i = 0; i < 5; i++) add("/l/f" + std::to_string(i), "local listing number " + std::to_string(i) + "\n");
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 5u);
    // The local vault alone: no other vault gives an object back.
    ctx.rindices = 0;
    uint64_t missing = 9;
    beginKeepingVaultListings(&ctx);
    EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);
    EXPECT_EQ(missing, 0u);

    struct Step {
        const char* what;
        std::function<void()> change;
        uint64_t missing;
    };
    const Step steps[] = {
        {"gone behind the engine's back: the kept listing answers", [&] { unlink(objectFile(0, names[0]).c_str()); }, 0},
        {"damaged behind its back: still the kept listing", [&] { writeFile(objectFile(0, names[1]), "short"); }, 0},
        {"a deletion through the storage layer: listed again, all three seen",
         [&] {
             ASSERT_EQ(vault_delete(&ctx, 0, blockObjectPath(&ctx, 0, names[2]).c_str(), testDeletionGrant(0)), 0);
         },
         3},
        {"the next run lists afresh", [&] {
             endKeepingVaultListings(&ctx);
             unlink(objectFile(0, names[3]).c_str());
             beginKeepingVaultListings(&ctx);
         }, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);
        EXPECT_EQ(missing, step.missing);
    }
    endKeepingVaultListings(&ctx);
    EXPECT_NE(logText().find("Corrupted block [" + names[1] + "] found of wrong size"), std::string::npos);
    EXPECT_EQ(count(vault(0), "SELECT COUNT(*) FROM Blocks;"), 1);
}

// A backup lists the local vault while it opens its databases; its first
// check takes that listing only while no block object of the vault changed
// through the engine since it began, else it lists the folder again. The
// listing taken early writes its Debug lines where it is taken.
TEST_F(MaintenanceTest, TheLocalListingMadeAtTheOpenServesTheFirstCheckOnlyWhileNoObjectChanged) {
    for (int i = 0; i < 4; i++) add("/e/f" + std::to_string(i), "early listing number " + std::to_string(i) + "\n");
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 4u);
    ctx.rindices = 0;  // the local vault alone
    ctx.rigoroussync = 1;
    ctx.debug = 1;
    setLogDebug(true);
    std::string folder = blockObjectFolder(&ctx, 0);
    std::string queried = "local_query(" + folder + ")";
    auto queries = [&] {
        size_t n = 0;
        for (size_t at = logText().find(queried); at != std::string::npos; at = logText().find(queried, at + 1)) n++;
        return n;
    };
    uint64_t missing = 9;

    // Deleted through the storage layer after the early listing began: the
    // check lists again and sees it.
    startEarlyLocalListing(&ctx);
    awaitEarlyLocalListingForTests();
    ASSERT_EQ(vault_delete(&ctx, 0, blockObjectPath(&ctx, 0, names[0]).c_str(), testDeletionGrant(0)), 0);
    beginKeepingVaultListings(&ctx);
    size_t before = queries();
    EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);
    EXPECT_EQ(missing, 1u);
    EXPECT_EQ(queries(), before + 1);
    endKeepingVaultListings(&ctx);

    // No change through the engine: the early listing answers (an object
    // lost behind the engine's back since goes unseen), with its one Debug
    // line.
    startEarlyLocalListing(&ctx);
    awaitEarlyLocalListingForTests();
    unlink(objectFile(0, names[1]).c_str());
    beginKeepingVaultListings(&ctx);
    before = queries();
    EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(queries(), before + 1);
    endKeepingVaultListings(&ctx);

    // One no check took goes with the run's listings: the next check lists.
    startEarlyLocalListing(&ctx);
    awaitEarlyLocalListingForTests();
    endKeepingVaultListings(&ctx);
    unlink(objectFile(0, names[2]).c_str());
    beginKeepingVaultListings(&ctx);
    EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);
    EXPECT_EQ(missing, 2u);
    endKeepingVaultListings(&ctx);
    EXPECT_EQ(count(vault(0), "SELECT COUNT(*) FROM Blocks;"), 1);
}

// A first backup's check finds no rows and lists nothing: the early listing
// of the empty folder is kept, and the check after the pass takes it with
// the objects the pass wrote and noted instead of listing them all; a change
// nobody noted has the folder listed again.
TEST_F(MaintenanceTest, AnEmptyVaultsEarlyListingServesTheCheckAfterTheFirstPass) {
    ctx.rindices = 0;  // the local vault alone
    ctx.rigoroussync = 1;
    ctx.debug = 1;
    setLogDebug(true);
    std::string folder = blockObjectFolder(&ctx, 0);
    ASSERT_EQ(createDirectories(folder.c_str()), 0);
    std::string queried = "local_query(" + folder + ")";
    auto queries = [&] {
        size_t n = 0;
        for (size_t at = logText().find(queried); at != std::string::npos; at = logText().find(queried, at + 1)) n++;
        return n;
    };
    startEarlyLocalListing(&ctx);
    awaitEarlyLocalListingForTests();
    beginKeepingVaultListings(&ctx);
    uint64_t missing = 9;
    size_t before = queries();
    EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);  // no rows: nothing listed
    EXPECT_EQ(queries(), before);

    // The pass: objects and rows written, each write counted and noted.
    for (int i = 0; i < 3; i++) add("/n/f" + std::to_string(i), "first pass number " + std::to_string(i) + "\n");
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& name : names) {
        noteBlockObjectChange(0, objectFile(0, name).c_str());
        std::string raw = hexDecode(name);
        noteWrittenBlockObject(&ctx, 0, reinterpret_cast<const uint8_t*>(raw.data()),
                               (uint64_t)fileSize(objectFile(0, name).c_str()));
    }
    EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(queries(), before);
    EXPECT_NE(logText().find("taking it again with them"), std::string::npos);

    // A change without a note: listed again, and the loss is seen.
    unlink(objectFile(0, names[1]).c_str());
    noteBlockObjectChange(0, objectFile(0, names[1]).c_str());
    EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);
    EXPECT_EQ(missing, 1u);
    EXPECT_EQ(queries(), before + 1);
    endKeepingVaultListings(&ctx);
}

// The run's own writes, noted with their sizes, bring the kept listing up
// to date only when they are every change the vault counted: an object
// rewritten at another size is then checked at its noted size; a note that
// no counted change stands for is dropped with the listing taken again, so
// that a later change nobody noted has the vault listed again (which sees
// an object lost behind the engine's back).
TEST_F(MaintenanceTest, NotedWritesBringTheKeptListingUpToDateOnlyWhenTheyAreEveryChange) {
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 3; i++) {
        std::string content = std::string(600, (char)('a' + i)) + "noted writes number " + std::to_string(i) + "\n";
        add("/w/f" + std::to_string(i), content);
        uint8_t digest[32];
        sha256Buffer(content.data(), content.size(), digest);
        contents[digestToHex(digest)] = content;
    }
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 3u);
    ctx.rindices = 0;  // the local vault alone
    auto note = [&](const std::string& hex, uint64_t bytes) {
        std::string raw = hexDecode(hex);
        noteWrittenBlockObject(&ctx, 0, reinterpret_cast<const uint8_t*>(raw.data()), bytes);
    };
    // The local vault replaces a block object only when it is damaged and
    // the replacement is sound: the object is cut behind the engine's back,
    // and the replacement is the block stored uncompressed, at another size.
    std::string other = dir.file("other.bin");
    auto damageAndOffer = [&](const std::string& hex) {
        std::string object = objectFile(0, hex);
        truncate(object.c_str(), fileSize(object.c_str()) - 16);
        std::vector<uint8_t> image;
        const std::string& content = contents[hex];
        ASSERT_EQ(encryptToMemory({.settings = &ctx, .identity = &ctx}, content.data(), content.size(), 0,
                                  FILE_KEY_USER, &image, nullptr, nullptr),
                  0);
        writeFile(other, std::string(image.begin(), image.end()));
    };
    uint64_t missing = 9;
    beginKeepingVaultListings(&ctx);
    ASSERT_EQ(validateVDB(&ctx, 0, &missing), 0);

    // Replaced through the storage layer and noted: the listing takes the
    // noted size, not listed again (the loss behind the back goes unseen).
    damageAndOffer(names[0]);
    ASSERT_EQ(vaultUpload(&ctx, 0, 0, other.c_str(), blockObjectPath(&ctx, 0, names[0]).c_str(), names[0].c_str()), 0);
    ASSERT_EQ(readFile(objectFile(0, names[0])), readFile(other));
    note(names[0], fileSize(other.c_str()));
    unlink(objectFile(0, names[1]).c_str());
    EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);
    EXPECT_EQ(missing, 1u);
    EXPECT_NE(logText().find("Corrupted block [" + names[0] + "] found of wrong size"), std::string::npos);

    note(names[2], 1);  // no counted change stands for it
    EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);
    EXPECT_EQ(missing, 0u);
    damageAndOffer(names[2]);
    ASSERT_EQ(vaultUpload(&ctx, 0, 0, other.c_str(), blockObjectPath(&ctx, 0, names[2]).c_str(), names[2].c_str()), 0);
    EXPECT_EQ(validateVDB(&ctx, 0, &missing), 0);
    EXPECT_EQ(missing, 2u);
    EXPECT_NE(logText().find("Could not find block [" + names[1] + "] in local vault"), std::string::npos);
    endKeepingVaultListings(&ctx);
    EXPECT_EQ(count(vault(0), "SELECT COUNT(*) FROM Blocks;"), 0);
}

// The clean-up of a run takes the validation's listing of a vault, unless
// the synchronisation between them stored blocks there.
TEST_F(MaintenanceTest, ACleanUpTakesTheValidationsListingOfAVaultTheSynchronisationLeftAlone) {
    struct Case {
        const char* what;
        bool newFile;
        int listings;
    };
    const Case cases[] = {{"vaults level", false, 1}, {"a new file to copy", true, 2}};
    add("/c/base.bin", bytes(6000, 11));
    ASSERT_EQ(sync(1), 0);
    std::string junk = fakeRoot + "/slot1/" + ctx.layoutPath[LAYOUT_VAULT] + "/" + std::string(64, 'e');
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.newFile) {
            n++;
            add("/c/new" + std::to_string(n), bytes(3000, 12 + n));
        }
        writeFile(junk, imageOfThisKey("no database names it"));
        recordDropped(1, std::string(64, 'e'));
        beginKeepingVaultListings(&ctx);
        int listings = fakeListings;
        EXPECT_EQ(sync(1, 1, 1), 0);
        endKeepingVaultListings(&ctx);
        EXPECT_EQ(fakeListings - listings, c.listings);
        EXPECT_FALSE(fs::exists(junk));
        EXPECT_EQ(objects(1), objects(0));
    }
    expectEveryVersionRestores();
}

// ---- Clean-up ------------------------------------------------------------------

TEST_F(MaintenanceTest, CleanupDeletesOnlyUnreferencedBlockNamesAndStaleTemporaries) {
    add("/d/a.bin", bytes(9000, 5));
    ASSERT_EQ(sync(1), 0);
    std::vector<std::string> kept = objects(0);
    std::string folder = ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT] + "/";
    std::string junk(64, 'e'), otherInstall(64, 'a');
    std::string upper = std::string(63, 'd') + "D", staleTemp = kept[0] + ".4242-7.tmp", freshTemp = kept[0] + ".4242-8.tmp";
    std::string keptAside = junk + ".kept-20010909-014640";
    for (const std::string& n : {junk, otherInstall, upper, staleTemp, freshTemp, keptAside, std::string("README")})
        writeFile(folder + n, imageOfThisKey("x"));
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (folder + staleTemp).c_str(), old, 0);
    utimensat(AT_FDCWD, (folder + keptAside).c_str(), old, 0);
    recordStartTime();
    struct timespec later[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
    utimensat(AT_FDCWD, (folder + freshTemp).c_str(), later, 0);
    // A database of the installation that this run has not opened names
    // one more object.
    {
        DbHandle other;
        ASSERT_EQ(openVaultDB(vaultDbPath(dir.path(), 3, METHOD_S3).c_str(), &other, 0, 1), 0);
        uint8_t digest[32];
        std::string raw = hexDecode(otherInstall);
        memcpy(digest, raw.data(), 32);
        execBound(other.connection, "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes) VALUES (?,0,0,0,0,1);",
                  {digestToId(digest)});
        closeDbHandle(&other);
    }

    recordDropped(0, junk);
    recordDropped(0, otherInstall);
    EXPECT_EQ(sync(1, 1, 1), 0);
    for (const std::string& n : kept) EXPECT_TRUE(fs::exists(folder + n)) << n;
    EXPECT_FALSE(fs::exists(folder + junk));
    EXPECT_FALSE(fs::exists(folder + staleTemp));
    EXPECT_TRUE(fs::exists(folder + otherInstall));
    EXPECT_TRUE(fs::exists(folder + upper));
    EXPECT_TRUE(fs::exists(folder + freshTemp));
    EXPECT_TRUE(fs::exists(folder + "README"));
    EXPECT_TRUE(fs::exists(folder + keptAside)) << "only the user removes an object kept aside";
    EXPECT_NE(logText().find("Cleanup of vault Local resulted in deletion of 1 blocks"), std::string::npos);
    expectEveryVersionRestores();
}

// The downloads a killed synchronisation left in the local vault's block
// folder are the engine's own temporary files: the clean-up removes those
// older than the run, and leaves names that only look like them.
TEST_F(MaintenanceTest, TheCleanUpRemovesTheDownloadsAKilledSyncLeft) {
    add("/k/a.bin", bytes(6000, 15));
    ASSERT_EQ(sync(1), 0);
    std::string folder = blockFolder(0) + "/";
    // When each was last written: long before the run, ten minutes before
    // it (another installation sharing the vault may still be writing it),
    // or during it.
    enum Written { LONG_AGO, LATELY, IN_THIS_RUN };
    struct Case {
        std::string name;
        Written written;
        bool removed;
    };
    const Case cases[] = {
        {"s3get_1f_1700000000.tmp", LONG_AGO, true},   {"wsget_a0_1700000001.tmp", LONG_AGO, true},
        {"s3get_20_1700000002.tmp", IN_THIS_RUN, false}, {"s3get_21_1700000003.tmp", LATELY, false},
        {"s3get_zz_1700000000.tmp", LONG_AGO, false},  {"s3get_1f_.tmp", LONG_AGO, false},
        {"s3get1f_1700000000.tmp", LONG_AGO, false},    {"other_1f_1700000000.tmp", LONG_AGO, false},
    };
    recordStartTime();
    for (const Case& c : cases) {
        writeFile(folder + c.name, "partial download");
        time_t when = c.written == LONG_AGO ? 1000000000 : c.written == LATELY ? time(nullptr) - 600 : time(nullptr) + 3600;
        struct timespec times[2] = {{when, 0}, {when, 0}};
        utimensat(AT_FDCWD, (folder + c.name).c_str(), times, 0);
    }
    EXPECT_EQ(sync(1, 1, 1), 0);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder + c.name), !c.removed) << c.name;
    expectEveryVersionRestores();
}

TEST_F(MaintenanceTest, CleanupGuardsDeleteNothing) {
    add("/d/a.bin", bytes(5000, 6));
    ASSERT_EQ(sync(1), 0);
    std::string folder = fakeRoot + "/slot1/" + ctx.layoutPath[LAYOUT_VAULT] + "/";
    std::string junk = imageOfThisKey("junk");
    for (int i = 0; i < 30; i++) writeFile(folder + std::string(63, 'c') + (char)('a' + i % 6) + "", junk);
    for (int i = 0; i < 30; i++) {
        std::string name = strFormat("%064x", i + 1);
        writeFile(folder + name, junk);
        recordDropped(1, name);
    }
    for (int i = 0; i < 6; i++) recordDropped(1, std::string(63, 'c') + (char)('a' + i));
    size_t before = objects(1).size();
    std::unordered_set<int64_t> referenced;
    ASSERT_TRUE(collectInstallationReferences(&ctx, &referenced));
    uint64_t deleted = 0, bytesDeleted = 0;

    // More than half the objects unreferenced: refused.
    EXPECT_EQ(shrinkVDB(&ctx, 1, referenced, &deleted, &bytesDeleted), CHECK_REFUSED);
    EXPECT_NE(logText().find("objects in Cloud"), std::string::npos);
    // A listing that fails part-way: nothing.
    ctx.maxdeletepercent = 100;
    fakeListingFails = true;
    EXPECT_EQ(shrinkVDB(&ctx, 1, referenced, &deleted, &bytesDeleted), -2);
    fakeListingFails = false;
    ctx.fatalFlag = 0;
    EXPECT_NE(logText().find("Server side problem -77 encountered in Cloud so proceeding without cleaning up this "
                             "vault; vault Cloud: error -77: libcurl error 7 (Couldn't connect to server)"),
              std::string::npos);
    // A database rebuilt in this run: nothing.
    std::string path = ctx.vaultDb[1].path;
    closeDbHandle(&ctx.vaultDb[1]);
    ASSERT_EQ(reformVaultDB(path.c_str(), 0), 0);
    ASSERT_EQ(openVaultDB(path.c_str(), &ctx.vaultDb[1], 0, 0), 0);
    EXPECT_EQ(shrinkVDB(&ctx, 1, referenced, &deleted, &bytesDeleted), CHECK_REFUSED);
    EXPECT_NE(logText().find("was rebuilt in this run"), std::string::npos);
    EXPECT_EQ(objects(1).size(), before);
    EXPECT_EQ(deleted, 0u);
    // A failed clean-up is a problem of the command, not a success.
    EXPECT_GT(sync(1, 1, 1), 0);

    forgetRebuiltDatabases();
    EXPECT_EQ(shrinkVDB(&ctx, 1, referenced, &deleted, &bytesDeleted), 0);
    EXPECT_EQ(deleted, 36u);  // six distinct names of the first kind, thirty of the second
    expectEveryVersionRestores();
}

// The fault: a clean-up deleted every block object no database of this
// installation names without reading it, so another installation's
// objects put back beside this one's (an administrator's older copy) went
// for good. Now each is read first: one whose header deciphers with this
// key is this installation's own orphan (damaged or not) and goes; one of
// another key, or cut short, stays as it is, counted in one Warning that
// names the vault, and the clean-up is no failure. A vault the run did not
// find this key's loses nothing at all.
TEST_F(MaintenanceTest, ACleanUpDeletesOnlyTheOrphansThatDecipherWithThisKey) {
    add("/o/a.bin", bytes(20000, 31));
    ASSERT_EQ(sync(1), 0);
    // With nothing unreferenced, it reads nothing.
    std::unordered_set<int64_t> referenced;
    ASSERT_TRUE(collectInstallationReferences(&ctx, &referenced));
    uint64_t deleted = 9, deletedBytes = 9;
    int downloads = fakeDownloads;
    EXPECT_EQ(shrinkVDB(&ctx, 1, referenced, &deleted, &deletedBytes), 0);
    EXPECT_EQ(fakeDownloads - downloads, 0);
    struct Case {
        const char* what;
        std::string name, bytes;
        bool recorded;  // as dropped by this installation
        bool goes;
    };
    std::vector<Case> cases;
    for (int slot : {0, 1}) {
        std::string own = bytes(3000, 32), damaged = bytes(3000, 33), theirs = bytes(3000, 34), cut = bytes(3000, 35);
        std::string newer = bytes(3000, 37), newerToo = bytes(3000, 38);
        cases = {{"this key's orphan", hexOf(own), imageOfThisKey(own), true, true},
                 {"this key's, its content not its name's", hexOf(damaged), imageOfThisKey("another content"), true,
                  true},
                 {"another key's", hexOf(theirs), objectUnderAnotherKey(theirs), true, false},
                 {"cut short", hexOf(cut), imageOfThisKey(cut).substr(0, 40), true, false},
                 // What an older copy of the databases put back names
                 // nothing of: the newer history.
                 {"this key's, never recorded dropped", hexOf(newer), imageOfThisKey(newer), false, false},
                 {"this key's, damaged, never recorded dropped", hexOf(newerToo), imageOfThisKey("another"), false,
                  false}};
        for (const Case& c : cases) {
            writeFile(blockFolder(slot) + "/" + c.name, c.bytes);
            if (c.recorded) recordDropped(slot, c.name);
        }
    }
    EXPECT_EQ(sync(1, 1, 1), 0) << logText();
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        for (const Case& c : cases) {
            std::string path = blockFolder(slot) + "/" + c.name;
            EXPECT_EQ(fs::exists(path), !c.goes) << c.what;
            if (!c.goes) {
                EXPECT_EQ(readFile(path), c.bytes) << c.what;
            }
        }
    }
    for (const char* vault : {"Local", "Cloud"}) {
        std::string left = std::string("2 block objects that no database of this installation names do not decipher "
                                       "with its encryption key and were left in vault ") + vault + ":";
        size_t at = logText().find(left);
        EXPECT_NE(at, std::string::npos) << logText();
        EXPECT_EQ(logText().find(left, at + 1), std::string::npos) << "one Warning a vault";
        EXPECT_NE(logText().find(std::string("Cleanup of vault ") + vault + " resulted in deletion of 2 blocks"),
                  std::string::npos);
        std::string unrecorded = std::string("2 block objects of this encryption key that no database of this "
                                             "installation names were left in vault ") +
                                 vault + ": this installation never recorded dropping them, so an older copy of its "
                                         "databases put back, or a database moved away, may still need them";
        at = logText().find(unrecorded);
        EXPECT_NE(at, std::string::npos) << logText();
        EXPECT_EQ(logText().find(unrecorded, at + 1), std::string::npos) << "one Warning a vault";
        // The records of the objects that went are forgotten; the others stay.
        std::vector<DroppedBlock> dropped;
        ASSERT_EQ(readDroppedBlocks(&ctx.vaultDb[vault == std::string("Local") ? 0 : 1], &dropped), 0);
        EXPECT_EQ(dropped.size(), 2u);
    }
    EXPECT_EQ(logText().find("damage"), std::string::npos) << "another key's objects are no damage";
    expectEveryVersionRestores();

    // A vault the run did not find this key's: nothing read, nothing goes.
    std::string own = bytes(3000, 36);
    writeFile(blockFolder(1) + "/" + hexOf(own), imageOfThisKey(own));
    ctx.keyConfirmedSlots = 1;
    downloads = fakeDownloads;
    EXPECT_EQ(shrinkVDB(&ctx, 1, referenced, &deleted, &deletedBytes), 0);
    EXPECT_EQ(fakeDownloads - downloads, 0);
    EXPECT_EQ(deleted, 0u);
    EXPECT_TRUE(fs::exists(blockFolder(1) + "/" + hexOf(own)));
    EXPECT_NE(logText().find("Cleanup deleted nothing from vault Cloud: this run did not find it to be this "
                             "encryption key's vault"),
              std::string::npos);
}

// A vault the run did not find this key's (its objects could not be read,
// say) loses nothing to retention, nor does the auxiliary mirror of a local
// vault the run did not find this key's: each says so, and keeps its rows
// and objects for a run that does.
TEST_F(MaintenanceTest, RetentionAndTheMirrorDeleteNothingWhereTheRunDidNotFindTheKeysVault) {
    ctx.retention = 30;
    ctx.doauxiliary = 1;
    ctx.auxiliary = dir.file("aux");
    std::string aged = bytes(5000, 50);
    add("/u/file", aged, 40, 40);
    add("/u/file", bytes(5000, 51), 35, 35);  // current at the cut-off: kept
    add("/u/file", bytes(5000, 52), 20, 20);
    ASSERT_EQ(sync(1), 0);
    ASSERT_EQ(mirrorAuxiliary(), 0);
    std::string agedHex = hexOf(aged.substr(0, 4096));
    std::string mirrored = ctx.auxiliary + "/" + ctx.layoutPath[LAYOUT_VAULT] + "/" + agedHex;
    ASSERT_TRUE(fs::exists(mirrored));

    ctx.keyConfirmedSlots = 0;
    EXPECT_EQ(applyRetention(&ctx), 0);
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        EXPECT_TRUE(fs::exists(objectFile(slot, agedHex)));
        EXPECT_EQ(count(vault(slot), "SELECT COUNT(*) FROM Blocks WHERE blockID=" +
                                         std::to_string(blockIdOfName(agedHex)) + ";"),
                  1);
    }
    EXPECT_NE(logText().find("Retention deleted nothing from vault Local: this run did not find it to be this "
                             "encryption key's vault"),
              std::string::npos);
    // The local vault loses the object another way: its mirror keeps it.
    unlink(objectFile(0, agedHex).c_str());
    EXPECT_EQ(mirrorAuxiliary(), 0);
    EXPECT_TRUE(fs::exists(mirrored));
    EXPECT_NE(logText().find("Nothing was removed from auxiliary vault"), std::string::npos);

    // A run that finds the vaults this key's rolls them up.
    ctx.keyConfirmedSlots = 0xff;
    writeFile(objectFile(0, agedHex), readFile(mirrored));
    EXPECT_EQ(applyRetention(&ctx), 0);
    for (int slot : {0, 1}) EXPECT_FALSE(fs::exists(objectFile(slot, agedHex))) << slot;
    EXPECT_EQ(mirrorAuxiliary(), 0);
    EXPECT_FALSE(fs::exists(mirrored));
}

// ---- Retention -----------------------------------------------------------------

TEST_F(MaintenanceTest, RetentionByDaysKeepsTheVersionCurrentAtTheCutOffAndPrunesOldSessions) {
    ctx.retention = 30;
    std::string v40 = bytes(6000, 40), v35 = bytes(6000, 35), v20 = bytes(6000, 20);
    add("/r/file", v40, 40, 40);
    add("/r/file", v35, 35, 35);
    add("/r/file", v20, 20, 20);
    add("/r/old-alone", bytes(3000, 100), 100, 100);
    add("/r/deselected", bytes(3000, 7), 45, 45);
    add("/r/deselected", bytes(3000, 8), 10, 10);
    execBound(fs(), "UPDATE Files SET shareBytes=-2 WHERE fileID=?;", {vaulttest::idOf("/r/deselected")});
    ASSERT_EQ(sync(1), 0);
    execBound(ctx.statusDb.connection,
              "INSERT INTO Session (sessionID,startdate) VALUES (1,datetime('now','-40 days')),(2,datetime('now','-5 days'));",
              {});
    execBound(ctx.statusDb.connection, "INSERT INTO Message (sessionID,msg) VALUES (1,'old'),(2,'new'),(3,'orphan');", {});
    std::string v40hex = hexOf(v40.substr(0, 4096));

    EXPECT_EQ(applyRetention(&ctx), 0);
    EXPECT_EQ(count(fs(), "SELECT COUNT(*) FROM Files WHERE fileID=" + std::to_string(vaulttest::idOf("/r/file")) + ";"), 2);
    EXPECT_EQ(count(fs(), "SELECT COUNT(*) FROM Files WHERE fileID=" + std::to_string(vaulttest::idOf("/r/old-alone")) + ";"), 1);
    EXPECT_EQ(count(fs(), "SELECT COUNT(*) FROM Files WHERE fileID=" + std::to_string(vaulttest::idOf("/r/deselected")) + ";"), 0);
    EXPECT_EQ(count(ctx.statusDb.connection, "SELECT COUNT(*) FROM Session;"), 1);
    EXPECT_EQ(count(ctx.statusDb.connection, "SELECT COUNT(*) FROM Message;"), 1);
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(fs::exists(objectFile(slot, v40hex)));
        EXPECT_EQ(count(vault(slot), "SELECT COUNT(*) FROM Blocks WHERE blockID NOT IN (SELECT blockID FROM Inodes);"), 0);
    }
    std::string log = logText();
    EXPECT_NE(log.find("is being aged away as it was backed up more then 30 days ago and newer versions are retained."),
              std::string::npos);
    EXPECT_NE(log.find("is being aged away as it was backed up more then 30 days ago and is no longer selected."),
              std::string::npos);
    // The summary counts the versions the merge aged away (none here):
    // those retention aged itself have their own lines above.
    EXPECT_NE(log.find("No versions of files were found which need to be aged away"), std::string::npos) << log;
    EXPECT_EQ(log.find("old versions of files ("), std::string::npos) << log;
    std::vector<std::string> left = {v35, v20, bytes(3000, 100)};
    for (int slot : {0, 1}) expectEveryVersionRestoresFrom(slot, left);
}

// A retention longer than any date the engine holds (as far back as a
// date goes, or further) keeps every version and every session: its
// cut-off is the earliest date, never one that wrapped round past now.
TEST_F(MaintenanceTest, ARetentionLongerThanAnyDateKeepsEveryVersion) {
    std::vector<std::string> contents;
    for (int i = 0; i < 4; i++) {
        contents.push_back(bytes(3000, 60 + i));
        add("/k/file", contents.back(), 400 - 100 * i, 400 - 100 * i);
    }
    ASSERT_EQ(sync(1), 0);
    execBound(ctx.statusDb.connection,
              "INSERT INTO Session (sessionID,startdate) VALUES (1,datetime('now','-400 days'));", {});
    for (int days : {200000, 10675199, 99999999, INT_MAX}) {
        SCOPED_TRACE(days);
        ctx.retention = days;
        EXPECT_EQ(applyRetention(&ctx), 0);
        for (int slot : {0, 1}) expectEveryVersionRestoresFrom(slot, contents);
        EXPECT_EQ(count(ctx.statusDb.connection, "SELECT COUNT(*) FROM Session;"), 1);
    }
}

TEST_F(MaintenanceTest, RetentionRollUpKeepsABlockAKeptContentSharesWithAnAgedOne) {
    ctx.retention = 30;
    std::string aged = bytes(9000, 70), kept = bytes(9000, 71);
    aged.replace(4096, 4096, kept.substr(4096, 4096));  // their second block is one object
    add("/s/file", aged, 40, 40);
    add("/s/file", kept, 35, 35);
    add("/s/file", bytes(3000, 72), 20, 20);
    ASSERT_EQ(sync(1), 0);
    std::string onlyAged = hexOf(aged.substr(0, 4096)), sharedHex = hexOf(kept.substr(4096, 4096));

    // Read ahead before the ageing, which spoils it: the roll-up reads again.
    readAheadForRetention(&ctx);
    EXPECT_EQ(applyRetention(&ctx), 0);
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(fs::exists(objectFile(slot, onlyAged)));
        EXPECT_TRUE(fs::exists(objectFile(slot, sharedHex)));
        EXPECT_EQ(count(vault(slot), "SELECT COUNT(*) FROM Blocks WHERE blockID=" + std::to_string(blockIdOfName(sharedHex)) + ";"), 1);
        expectEveryVersionRestoresFrom(slot, {kept, bytes(3000, 72)});
    }
}

// The fault: retention deleted each object whose rows it dropped unread,
// so another key's object put under such a name (same content, same name)
// went with no word. Now each is read first: another key's stays where it
// is, counted in one Warning a vault, its record of the drop kept for a
// clean-up; this installation's own goes, and its record with it.
TEST_F(MaintenanceTest, RetentionDeletesOnlyWhatDeciphersWithThisKeyUnderTheNamesItsRowsNamed) {
    ctx.retention = 30;
    std::string ownAged = bytes(3000, 80), theirsAged = bytes(3000, 81);
    std::vector<std::string> current = {bytes(3000, 82), bytes(3000, 83)};
    add("/r/own", ownAged, 40, 40);
    add("/r/own", current[0], 35, 35);
    add("/r/theirs", theirsAged, 40, 40);
    add("/r/theirs", current[1], 35, 35);
    ASSERT_EQ(sync(1), 0);
    std::string planted = objectUnderAnotherKey(theirsAged);
    for (int slot : {0, 1}) writeFile(objectFile(slot, hexOf(theirsAged)), planted);

    EXPECT_EQ(applyRetention(&ctx), 0);
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(fs::exists(objectFile(slot, hexOf(ownAged))));
        EXPECT_EQ(readFile(objectFile(slot, hexOf(theirsAged))), planted);
        std::vector<DroppedBlock> dropped;
        ASSERT_EQ(readDroppedBlocks(&ctx.vaultDb[(size_t)slot], &dropped), 0);
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_EQ(digestToHex(dropped[0].digest), hexOf(theirsAged));
        expectEveryVersionRestoresFrom(slot, current);
    }
    for (const char* vault : {"Local", "Cloud"}) {
        std::string left = std::string("Retention left 1 block objects in vault ") + vault + " whose rows it dropped";
        size_t at = logText().find(left);
        EXPECT_NE(at, std::string::npos) << logText();
        EXPECT_EQ(logText().find(left, at + 1), std::string::npos) << "one Warning a vault";
    }
}

TEST_F(MaintenanceTest, RetentionByVersionsDropsTheOldestModifyDatesOneRowAtATime) {
    ctx.retention = 3650;
    ctx.versions = 3;
    std::vector<std::string> contents;
    for (int i = 0; i < 5; i++) {
        contents.push_back(bytes(2000, 50 + i));
        add("/v/file", contents.back(), 5 - i, 5 - i);
    }
    // Two versions with one modification date: only the older row goes.
    add("/v/twin", bytes(100, 1), 3, 3);
    add("/v/twin", bytes(100, 2), 2, 3);
    ASSERT_EQ(sync(1), 0);
    EXPECT_EQ(applyRetention(&ctx), 0);
    std::vector<std::string> left = {contents[2], contents[3], contents[4], bytes(100, 1), bytes(100, 2)};
    for (int slot : {0, 1}) expectEveryVersionRestoresFrom(slot, left);
    ctx.versions = 1;
    EXPECT_EQ(applyRetention(&ctx), 0);
    for (int slot : {0, 1}) expectEveryVersionRestoresFrom(slot, {contents[4], bytes(100, 2)});
    EXPECT_NE(logText().find("is being aged away as there are 1 newer versions of this file being retained."),
              std::string::npos);
}

// The versions kept are the newest backups: a file whose modification time
// went back (an older copy put in place) was backed up anew, and that
// version is what the file holds now.
TEST_F(MaintenanceTest, RetentionByVersionsKeepsTheNewestBackupsWhenAModificationTimeWentBack) {
    ctx.retention = 3650;
    std::string a10 = bytes(3000, 90), a30 = bytes(3000, 91), a3 = bytes(3000, 92);
    std::string b2 = bytes(3000, 93), b40 = bytes(3000, 94);
    add("/t/a", a10, 10, 10);
    add("/t/a", a30, 5, 30);  // modified 30 days ago, backed up 5 days ago
    add("/t/a", a3, 1, 3);
    add("/t/b", b2, 4, 2);
    add("/t/b", b40, 2, 40);
    ASSERT_EQ(sync(1), 0);
    struct {
        int versions;
        std::vector<std::string> kept;
    } steps[] = {
        {2, {a30, a3, b2, b40}},
        {1, {a3, b40}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.versions);
        ctx.versions = step.versions;
        EXPECT_EQ(applyRetention(&ctx), 0);
        for (int slot : {0, 1}) expectEveryVersionRestoresFrom(slot, step.kept);
    }
}

// A catalogue lost and made anew names none of the history the vaults
// hold: the roll-up drops nothing of it, and the archived catalogue, once
// brought back, restores every old version from each vault. Versions the
// catalogue itself ages away go, from a vault left out of a run as soon as
// it is back.
TEST_F(MaintenanceTest, ARollUpDropsOnlyTheInodesThisCatalogueAgedAway) {
    ctx.retention = 30;
    std::string old1 = bytes(6000, 80), old2 = bytes(6000, 81), current = bytes(6000, 82), other = bytes(5000, 83);
    add("/l/file", old1, 3, 3);
    add("/l/file", old2, 2, 2);
    add("/l/file", current, 1, 1);
    add("/l/other", other, 1, 1);
    ASSERT_EQ(sync(1), 0);
    ASSERT_EQ(saveDbHandle(&ctx.fsDb), 0);
    fs::copy_file(dir.file("fs.db"), dir.file("archived.db"));
    std::vector<std::string> held[2] = {objects(0), objects(1)};

    // Lost: the next backups record the files as they are now.
    discardDbHandle(&ctx.fsDb);
    fs::remove(dir.file("fs.db"));
    ASSERT_EQ(openFSDB(dir.file("fs.db").c_str(), &ctx.fsDb, 0, 0), 0);
    add("/l/file", current, 0, 1);
    add("/l/other", other, 0, 1);
    for (int run = 0; run < 2; run++) EXPECT_EQ(applyRetention(&ctx), 0);
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(objects(slot), held[slot]);
        EXPECT_EQ(count(vault(slot), "SELECT COUNT(DISTINCT inodeID) FROM Inodes;"), 4);
    }

    // The archived catalogue brought back: every old version restores.
    discardDbHandle(&ctx.fsDb);
    fs::copy_file(dir.file("archived.db"), dir.file("fs.db"), fs::copy_options::overwrite_existing);
    ASSERT_EQ(openFSDB(dir.file("fs.db").c_str(), &ctx.fsDb, 0, 0), 0);
    for (int slot : {0, 1}) expectEveryVersionRestoresFrom(slot, {old1, old2, current, other});

    // It ages two versions away while the remote vault is left out: the
    // local vault drops them, the records wait for the other.
    ctx.versions = 1;
    ctx.rindices = 0;
    EXPECT_EQ(applyRetention(&ctx), 0);
    EXPECT_EQ(count(fs(), "SELECT COUNT(*) FROM AgedInodes;"), 2);
    EXPECT_EQ(count(vault(0), "SELECT COUNT(DISTINCT inodeID) FROM Inodes;"), 2);
    EXPECT_EQ(count(vault(1), "SELECT COUNT(DISTINCT inodeID) FROM Inodes;"), 4);
    ctx.rindices = 1;
    EXPECT_EQ(applyRetention(&ctx), 0);
    EXPECT_EQ(count(fs(), "SELECT COUNT(*) FROM AgedInodes;"), 0);
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(count(vault(slot), "SELECT COUNT(DISTINCT inodeID) FROM Inodes;"), 2);
        EXPECT_FALSE(fs::exists(objectFile(slot, hexOf(old1.substr(0, 4096)))));
        expectEveryVersionRestoresFrom(slot, {current, other});
    }
}

TEST_F(MaintenanceTest, RetentionGuardsRefuseAnEmptyCatalogueAndAMassDeletion) {
    ctx.retention = 30;
    for (int i = 0; i < 20; i++) {
        add("/m/f" + std::to_string(i), bytes(500, 200 + i), 60, 60);
        add("/m/f" + std::to_string(i), bytes(500, 300 + i), 50, 50);
    }
    ASSERT_EQ(sync(1), 0);
    size_t objectsBefore = objects(1).size();

    // Twenty of forty versions would go: more than the 50% in one run? No,
    // exactly half; a lower setting refuses.
    ctx.maxdeletepercent = 40;
    EXPECT_LT(applyRetention(&ctx), 0);
    EXPECT_NE(logText().find("Refusing to delete 20 of 40 backed-up versions in fs.db"), std::string::npos);
    EXPECT_EQ(count(fs(), "SELECT COUNT(*) FROM Files;"), 40);

    // The catalogue lost: the vaults keep every inode and block.
    ctx.maxdeletepercent = 100;
    execBound(fs(), "DELETE FROM Files;", {});
    EXPECT_EQ(applyRetention(&ctx), 0);
    EXPECT_NE(logText().find("Refusing to roll up vault Cloud: fs.db holds no backed-up version while the vault holds 40 inodes"),
              std::string::npos);
    EXPECT_EQ(objects(1).size(), objectsBefore);
    EXPECT_EQ(count(vault(0), "SELECT COUNT(DISTINCT inodeID) FROM Inodes;"), 40);
}

// ---- Restore from the next vault ------------------------------------------------

// A block the chosen vault lost, damaged or no longer lists is read from
// the next vault that holds the file, in either direction; only a block no
// vault can give fails its file.
TEST_F(MaintenanceTest, ABlockTheChosenVaultCannotGiveIsReadFromTheNextVaultThatHoldsIt) {
    std::string deleted = bytes(9000, 95), flipped = bytes(9000, 96), unlisted = bytes(9000, 97);
    std::string lost = bytes(4000, 98), remoteDamaged = bytes(4000, 99);  // one block each
    for (const std::string* c : {&deleted, &flipped, &unlisted, &lost, &remoteDamaged})
        add("/n/" + hexOf(*c).substr(0, 8), *c);
    ASSERT_EQ(sync(1), 0);
    auto damage = [&](int slot, const std::string& plain) {
        std::string path = objectFile(slot, hexOf(plain));
        std::string object = readFile(path);
        object[object.size() / 2] ^= 0x5a;
        writeFile(path, object);
    };
    ASSERT_EQ(unlink(objectFile(0, hexOf(deleted.substr(4096, 4096))).c_str()), 0);
    damage(0, flipped.substr(0, 4096));
    execBound(vault(0), "DELETE FROM Blocks WHERE blockID=?;", {blockIdOfName(hexOf(unlisted.substr(0, 4096)))});
    for (int slot : {0, 1}) ASSERT_EQ(unlink(objectFile(slot, hexOf(lost)).c_str()), 0);
    damage(1, remoteDamaged);

    struct {
        double local, remote;  // download figures: the better one is read first
        std::vector<std::string> restored;
    } rounds[] = {
        {50, 10, {deleted, flipped, unlisted, remoteDamaged}},
        {10, 50, {remoteDamaged}},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.local);
        ctx.throughputDown[0] = round.local;
        ctx.throughputDown[1] = round.remote;
        std::string location = dir.file("both" + std::to_string(++restores)) + "/";
        RestoreRequest r;
        r.location = location;
        r.selections.push_back({round.local > round.remote ? "/n/" : "/n/" + hexOf(remoteDamaged).substr(0, 8), 1});
        int failed = -100;
        vaulttest::captureStdout([&] { failed = vaulttest::restoreResult(&ctx, &r, "date", 1); });
        EXPECT_EQ(failed, round.local > round.remote ? 1 : 0);
        for (const std::string& c : round.restored)
            EXPECT_EQ(readFile(location + "n/" + hexOf(c).substr(0, 8)), c);
        EXPECT_FALSE(fs::exists(location + "n/" + hexOf(lost).substr(0, 8)));
    }
    std::string log = logText();
    EXPECT_NE(log.find("; trying vault Cloud"), std::string::npos) << log;
    EXPECT_NE(log.find("; trying vault Local"), std::string::npos) << log;
    EXPECT_NE(log.find("could not find block [" + hexOf(lost)), std::string::npos) << log;
}

// The store's own Errors for a block it does not hold count only where no
// other vault gives the block: made good, they are Debug lines beside the
// Warning that names the vault tried next.
TEST_F(MaintenanceTest, AStoresErrorsForABlockTheNextVaultGaveCountOnlyWhenNoVaultGivesIt) {
    StorageMethodOps row = fakeServiceRow();
    row.download = fakeDownloadLoggingNotFound;
    setStorageMethodOpsForTests(METHOD_WINSVC, &row);
    std::string given = bytes(4000, 91), lost = bytes(4000, 92);
    add("/g/given", given);
    add("/g/lost", lost);
    ASSERT_EQ(sync(1), 0);
    for (int slot : {0, 1}) ASSERT_EQ(unlink(objectFile(slot, hexOf(lost)).c_str()), 0);
    ASSERT_EQ(unlink(objectFile(1, hexOf(given)).c_str()), 0);
    ctx.throughputDown[0] = 10;
    ctx.throughputDown[1] = 50;  // the remote vault is read first

    struct {
        const std::string* content;
        const char* path;
        int failed;
        const char* storesLevel;  // of the store's line for the block
    } cases[] = {{&given, "/g/given", 0, "Debug   : "}, {&lost, "/g/lost", 1, "Error   : "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string location = dir.file("from-next" + std::to_string(++restores)) + "/";
        RestoreRequest r;
        r.location = location;
        r.selections.push_back({c.path, 1});
        int failed = -100;
        vaulttest::captureStdout([&] { failed = vaulttest::restoreResult(&ctx, &r, "date", 1); });
        EXPECT_EQ(failed, c.failed);
        if (c.failed == 0) EXPECT_EQ(readFile(location + "g/given"), given);
        std::string log = logText();
        std::string storesLine = std::string(c.storesLevel) + "Cloud: non-retryable error encountered in downloading "
                                 "file[krels3/acme/vault/dom/comp/" + hexOf(*c.content) + "]";
        EXPECT_NE(log.find(storesLine), std::string::npos) << log;
        EXPECT_NE(log.find("block [" + hexOf(*c.content) + "] from vault Cloud could not be downloaded: the copy failed: "
                           "HTTP status 404; trying vault Local"),
                  std::string::npos);
    }
}

// ---- Self-healing ---------------------------------------------------------------

TEST_F(MaintenanceTest, SelfHealingCopiesFromAVaultThatHoldsTheContentWholeElseMarksOnlyTheCurrentVersion) {
    ctx.rigoroussync = 0;
    ctx.localfirst = 0;
    std::string healable = bytes(12000, 60);
    add("/h/healable", healable);
    std::string oldLost = bytes(9000, 61), newLost = bytes(9000, 62);
    add("/h/lost", oldLost, 5, 5);
    int64_t newInode = add("/h/lost", newLost, 1, 1);
    ASSERT_EQ(sync(1), 0);

    // healable: a hole in the local list, whole in the remote one.
    int64_t healInode = count(fs(), "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(vaulttest::idOf("/h/healable")) + ";");
    execBound(vault(0), "DELETE FROM Inodes WHERE inodeID=? AND blocknum=1;", {healInode});
    // lost (current version): a block gone from both vaults and their rows.
    std::string gone = hexOf(newLost.substr(4096, 4096));
    for (int slot : {0, 1}) {
        unlink(objectFile(slot, gone).c_str());
        execBound(vault(slot), "DELETE FROM Blocks WHERE blockID=?;", {blockIdOfName(gone)});
    }
    // An older version whose content no vault knows at all is left alone.
    int64_t oldInode = count(fs(), "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(vaulttest::idOf("/h/lost")) +
                                       " ORDER BY rowid LIMIT 1;");
    for (int slot : {0, 1}) execBound(vault(slot), "DELETE FROM Inodes WHERE inodeID=?;", {oldInode});

    EXPECT_EQ(selfHealingCheck(&ctx), 0);
    EXPECT_EQ(count(fs(), "SELECT COUNT(*) FROM Files WHERE force_backup!=0;"), 1);
    EXPECT_EQ(count(fs(), "SELECT inodeID FROM Files WHERE force_backup!=0;"), newInode);
    EXPECT_EQ(count(fs(), "SELECT COUNT(*) FROM Files WHERE inodeID=0;"), 0);
    // Its list stays: the backup that stores the block again makes it whole.
    EXPECT_EQ(count(vault(0), "SELECT COUNT(*) FROM Inodes WHERE inodeID=" + std::to_string(newInode) + ";"), 3);
    EXPECT_NE(logText().find("Triggering (a) re-backup of file [/h/lost]"), std::string::npos);
    EXPECT_NE(logText().find("Flagged 1 files"), std::string::npos);
    // The healed content restores from the local vault alone again.
    EXPECT_EQ(count(vault(0), "SELECT COUNT(*) FROM Inodes WHERE inodeID=" + std::to_string(healInode) + ";"), 3);
    expectEveryVersionRestoresFrom(0, {healable}, "/h/healable");
}

// Four versions of a file share block 0; the third newest also has a block
// of its own. Both go from both vaults (the shared one's rows only, as a
// key check forgets a damaged object; the other with its object), and a
// second file's content has no list at all (dropped by an older run). The
// check keeps every list; the pass stores block 0 again (its rows back);
// then only what no vault holds whole is lost: named in a Warning, kept
// listed with the blocks its list names, and not counted by `versions`, so
// that three sound versions stay.
TEST_F(MaintenanceTest, OnlyWhatNoVaultHoldsWholeAfterThePassIsLostAndItDoesNotCountTowardsTheVersionsKept) {
    ctx.rigoroussync = 0;
    ctx.localfirst = 0;
    ctx.retention = 3650;
    ctx.versions = 3;
    std::string shared = bytes(4096, 30);
    std::vector<std::string> c;
    std::vector<int64_t> inode;
    for (int i = 0; i < 4; i++) {
        c.push_back(bytes(9000, 31 + i));
        c.back().replace(0, 4096, shared);
        inode.push_back(add("/l/file", c.back(), 8 - 2 * i, 8 - 2 * i));
    }
    int64_t gone = add("/l/gone", bytes(5000, 40), 3, 3);
    ASSERT_EQ(sync(1), 0);
    std::string own = hexOf(c[1].substr(4096, 4096)), onlyLost = hexOf(c[1].substr(8192));
    for (int slot : {0, 1}) {
        execBound(vault(slot), "CREATE TABLE Forgotten AS SELECT * FROM Blocks WHERE blockID=?;",
                  {blockIdOfName(hexOf(shared))});
        execBound(vault(slot), "DELETE FROM Blocks WHERE blockID IN (?,?);",
                  {blockIdOfName(hexOf(shared)), blockIdOfName(own)});
        unlink(objectFile(slot, own).c_str());
        execBound(vault(slot), "DELETE FROM Inodes WHERE inodeID=?;", {gone});
    }

    EXPECT_EQ(selfHealingCheck(&ctx), 0);
    EXPECT_EQ(count(fs(), "SELECT inodeID FROM Files WHERE force_backup!=0;"), inode[3]);
    for (int slot : {0, 1})
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(count(vault(slot), "SELECT COUNT(*) FROM Inodes WHERE inodeID=" + std::to_string(inode[i]) + ";"), 3)
                << "slot " << slot << " version " << i;
    // The pass stores block 0 again.
    for (int slot : {0, 1}) execBound(vault(slot), "INSERT INTO Blocks SELECT * FROM Forgotten;", {});

    EXPECT_EQ(retainVersions(&ctx), 0);
    std::string log = logText();
    auto lostLines = [&](const std::string& path) {
        std::string line = "Warning : The version of [" + path + "] backed up [";
        size_t n = 0;
        for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at++) n++;
        return n;
    };
    EXPECT_EQ(lostLines("/l/file"), 1u) << log;
    EXPECT_EQ(lostLines("/l/gone"), 1u) << log;
    EXPECT_NE(log.find("is lost: no vault holds all of its blocks"), std::string::npos) << log;
    EXPECT_EQ(count(fs(), "SELECT COUNT(*) FROM Files WHERE fileID=" + std::to_string(vaulttest::idOf("/l/file")) + ";"), 4)
        << "three sound versions and the lost one";
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        for (int i : {0, 2, 3}) {
            int mapped = 0;
            EXPECT_EQ(isInodeMappedInVDB(&ctx, inode[i], &mapped, slot), 0);
            EXPECT_EQ(mapped, 1) << "version " << i;
        }
        EXPECT_TRUE(fs::exists(objectFile(slot, onlyLost))) << "the lost version's list still names it";
    }
}

// Two files hold the same content, and no vault holds it any more: the
// lost-content Warning names each version that shares it, not only the
// first the catalogue lists.
TEST_F(MaintenanceTest, TheLostContentWarningNamesEveryVersionThatSharesIt) {
    ctx.rigoroussync = 0;
    ctx.retention = 3650;
    std::string shared = bytes(6000, 51);
    int64_t inode = add("/s/one", shared, 6, 6);
    add("/s/other", bytes(5000, 52), 5, 5);
    // A second file, backed up later, whose version shares the content.
    int64_t dirID = vaulttest::idOf("/s/");
    int64_t two = vaulttest::idOf("/s/two");
    execBound(fs(), "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (?,?,?,0,'two',NULL,1);",
              {dirID, dirID, two});
    execBound(fs(),
              "INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,vssID,bytes,date,backup_date,share_date,"
              "compress,efs_encrypted,delete_date,permission,ver,uid,gid,mtime,btime) SELECT ?,inodeID,shareBytes,"
              "sumID,dirID,vssID,bytes,date,backup_date+86400,share_date,compress,efs_encrypted,delete_date,"
              "permission,ver,uid,gid,mtime,btime FROM Files WHERE inodeID=?;",
              {two, inode});
    ASSERT_EQ(sync(1), 0);
    for (int slot : {0, 1}) execBound(vault(slot), "DELETE FROM Inodes WHERE inodeID=?;", {inode});

    EXPECT_EQ(selfHealingCheck(&ctx), 0);
    EXPECT_EQ(retainVersions(&ctx), 0);
    std::string log = logText();
    for (const char* path : {"/s/one", "/s/two"}) {
        std::string line = std::string("Warning : The version of [") + path + "] backed up [";
        size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << path << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << path << " named once";
    }
    EXPECT_EQ(log.find("The version of [/s/other]"), std::string::npos) << "its content is held";
}

// ---- Mirror --------------------------------------------------------------------

TEST_F(MaintenanceTest, TheMirrorCopiesWhatChangedDeletesWhatWentAndNeverFollowsALink) {
    ctx.doauxiliary = 1;
    ctx.auxiliary = dir.file("aux");
    std::string local = ctx.vault + "/krels3", aux = ctx.auxiliary + "/krels3";
    fs::create_directories(local + "/sub");
    writeFile(local + "/sub/" + std::string(64, 'b'), "a block");
    writeFile(local + "/one", "one");
    writeFile(local + "/sub/two", "two two");
    fs::create_directory_symlink("/etc", local + "/link");
    ASSERT_EQ(chmod((local + "/one").c_str(), 0644), 0);  // as an older run wrote it
    EXPECT_EQ(mirrorAuxiliary(), 0);
    EXPECT_EQ(readFile(aux + "/sub/two"), "two two") << logText();
    EXPECT_TRUE(fs::is_symlink(aux + "/link"));
    EXPECT_EQ(fs::read_symlink(aux + "/link"), "/etc");
    // Every copy is the owner's only, whatever the vault's file allowed.
    struct stat copied {};
    ASSERT_EQ(stat((aux + "/one").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0600u);

    // An unchanged file is not copied again; a truncated copy is replaced;
    // what only the mirror holds in this computer's folders goes, and what
    // lies outside them stays (it may be another installation's).
    ctx.layoutPath[LAYOUT_LOGS] = "krels3/acme/logs/dom/comp";
    std::string ownLogs = ctx.layoutPath[LAYOUT_LOGS].substr(std::string("krels3").size());
    fs::create_directories(local + ownLogs);
    ASSERT_EQ(mirrorAuxiliary(), 0);
    struct stat before;
    stat((aux + "/one").c_str(), &before);
    writeFile(aux + "/sub/two", "tw");
    writeFile(aux + ownLogs + "/extra", "x");
    fs::create_directories(aux + ownLogs + "/gone");
    writeFile(aux + ownLogs + "/gone/deep", "y");
    writeFile(aux + "/theirs", "z");
    EXPECT_EQ(mirrorAuxiliary(), 0);
    struct stat after;
    stat((aux + "/one").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(readFile(aux + "/sub/two"), "two two");
    EXPECT_FALSE(fs::exists(aux + ownLogs + "/extra"));
    EXPECT_FALSE(fs::exists(aux + ownLogs + "/gone"));
    EXPECT_EQ(readFile(aux + "/theirs"), "z");
    EXPECT_NE(logText().find("1 entries of auxiliary vault [" + aux + "] that the local vault no longer has were "
                             "left there"),
              std::string::npos)
        << logText();

    // A local vault without a single block (an unmounted disk whose
    // folders a run made again): the mirror keeps everything.
    fs::remove_all(local);
    fs::create_directories(local + "/vault");
    writeFile(local + "/vault/status.db", "new");
    EXPECT_EQ(mirrorAuxiliary(), 4);
    EXPECT_NE(logText().find("Refusing to remove the contents of auxiliary vault"), std::string::npos);
    EXPECT_EQ(readFile(aux + "/one"), "one");
}

// Whoever may write the local vault can put a hard link to any file of its
// file system there, or a file of their own: the mirror, which copies as
// root, takes neither into the auxiliary folder (an Error names each) and
// mirrors the rest.
TEST_F(MaintenanceTest, TheMirrorTakesNoHardLinkAndNoFileOfAnotherUserFromTheVault) {
    ctx.doauxiliary = 1;
    ctx.auxiliary = dir.file("aux");
    std::string local = ctx.vault + "/krels3", aux = ctx.auxiliary + "/krels3";
    fs::create_directories(local + "/logs");
    writeFile(dir.file("shadow"), "root:$6$secret:19000:0:99999:7:::\n");
    ASSERT_EQ(link(dir.file("shadow").c_str(), (local + "/logs/run.html").c_str()), 0);
    writeFile(local + "/logs/theirs.html", "another user's file");
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((local + "/logs/theirs.html").c_str(), 65534, 65534), 0);
    }
    writeFile(local + "/logs/ours.html", "ours");
    EXPECT_EQ(mirrorAuxiliary(), 0) << logText();
    EXPECT_EQ(readFile(aux + "/logs/ours.html"), "ours");
    EXPECT_FALSE(fs::exists(aux + "/logs/run.html"));
    EXPECT_NE(logText().find("run.html] is not taken from the vault: it has 2 links"), std::string::npos) << logText();
    if (root) {
        EXPECT_FALSE(fs::exists(aux + "/logs/theirs.html"));
        EXPECT_NE(logText().find("theirs.html] is not taken from the vault: it is owned by user 65534"),
                  std::string::npos);
    }
}

// The mirror never deletes an object that a vault database names, though
// the local vault lost it (the mirror's is then the copy left), nor an
// object kept aside (the user alone removes those), and never takes a
// temporary file of the engine.
TEST_F(MaintenanceTest, TheMirrorKeepsAnObjectADatabaseNamesAndCopiesNoTemporaryFile) {
    ctx.doauxiliary = 1;
    ctx.auxiliary = dir.file("aux");
    add("/m/a.bin", bytes(4096 * 3, 41));
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 3u);
    std::string local = blockFolder(0) + "/", aux = ctx.auxiliary + "/" + ctx.layoutPath[LAYOUT_VAULT] + "/";
    const std::vector<std::string> temporaries = {"s3get_1f_1700000000.tmp", "wsget_a_1700000001.tmp",
                                                  names[0] + ".4242-7.tmp", "." + names[0] + ".AbC123"};
    for (const std::string& t : temporaries) writeFile(local + t, "partial");
    std::string unnamed = hexOf("no database names it");
    writeFile(local + unnamed, imageOfThisKey("no database names it"));
    std::string theirs = hexOf("another key's"), theirsBytes = objectUnderAnotherKey("another key's");
    std::string keptAside = names[2] + ".kept-20240101-120000";
    writeFile(local + keptAside, "what a damaged object held");
    ASSERT_EQ(mirrorAuxiliary(), 0);
    writeFile(aux + theirs, theirsBytes);
    for (const std::string& t : temporaries) EXPECT_FALSE(fs::exists(aux + t)) << t;
    EXPECT_TRUE(fs::exists(aux + unnamed));
    EXPECT_EQ(readFile(aux + keptAside), "what a damaged object held");
    std::string kept = readFile(local + names[1]);

    unlink((local + names[1]).c_str());
    unlink((local + unnamed).c_str());
    unlink((local + keptAside).c_str());
    ASSERT_EQ(mirrorAuxiliary(), 0);
    EXPECT_EQ(readFile(aux + names[1]), kept);
    EXPECT_FALSE(fs::exists(aux + unnamed));
    EXPECT_EQ(readFile(aux + theirs), theirsBytes) << "it does not decipher with this key";
    EXPECT_EQ(readFile(aux + keptAside), "what a damaged object held");
    EXPECT_NE(logText().find("Kept 1 block objects in auxiliary vault"), std::string::npos);
}

// The mirror never deletes a folder that holds objects kept aside: not one
// the local vault lacks (its other entries go), and not one where the local
// vault has a file of the same name (that file is not mirrored there, and
// an Error says why).
TEST_F(MaintenanceTest, TheMirrorDeletesNoFolderThatHoldsObjectsKeptAside) {
    ctx.doauxiliary = 1;
    ctx.auxiliary = dir.file("aux");
    add("/m/a.bin", bytes(4096, 43));
    std::string local = blockFolder(0) + "/", aux = ctx.auxiliary + "/" + ctx.layoutPath[LAYOUT_VAULT] + "/";
    struct Case {
        const char* what;
        bool localFileThere;  // the local vault has a file at the folder's name
    };
    for (const Case& c : {Case{"a folder the local vault lacks", false},
                          Case{"a folder where the local vault has a file", true}}) {
        SCOPED_TRACE(c.what);
        std::string keptAside = std::string(64, 'd') + ".kept-20240101-120000-0123456789abcdef";
        fs::remove_all(aux + "old");
        fs::remove(local + "old");
        fs::create_directories(aux + "old");
        writeFile(aux + "old/" + keptAside, "what a damaged object held");
        writeFile(aux + "old/notes.txt", "no object");
        if (c.localFileThere) writeFile(local + "old", "the local vault's file");
        EXPECT_EQ(mirrorAuxiliary(), 0) << logText();
        EXPECT_EQ(readFile(aux + "old/" + keptAside), "what a damaged object held");
        EXPECT_FALSE(fs::exists(aux + "old/notes.txt"));
        if (c.localFileThere) {
            EXPECT_NE(logText().find("is, or holds, an object kept aside, which only you remove"), std::string::npos);
        }
    }
}

// What an entry of either tree is, for comparing: a link's target, a
// file's digest, a folder's entries in order.
std::string shapeOf(const std::string& path) {
    if (fs::is_symlink(path)) return "link to " + fs::read_symlink(path).string();
    if (fs::is_regular_file(path)) {
        std::string bytes = readFile(path);
        uint8_t digest[32];
        sha256Buffer(bytes.data(), bytes.size(), digest);
        return "file " + digestToHex(digest).substr(0, 12);
    }
    if (!fs::is_directory(path)) return "nothing";
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::directory_iterator(path)) entries[e.path().filename()] = shapeOf(e.path().string());
    std::string shape = "folder {";
    for (const auto& [name, inner] : entries) shape += name + ": " + inner + "; ";
    return shape + "}";
}

// The fault: where the local vault held an entry of another kind than the
// mirror's, the mirror replaced its own unread: its copy of a block the
// local vault had lost (a folder put there), another computer's whole
// folder (a file put there), an object kept aside (a link put there). Now
// the mirror's entry goes only on the evidence its prune asks, and a
// folder never for a file or link; what stays is named beside the local
// vault's entry in one Error. What that evidence lets go is replaced as
// before.
TEST_F(MaintenanceTest, TheMirrorReplacesAnEntryOfAnotherKindOnlyOnThePrunesEvidence) {
    ctx.doauxiliary = 1;
    ctx.auxiliary = dir.file("aux");
    ctx.maxdeletepercent = 100;
    ctx.layoutPath[LAYOUT_LOGS] = "krels3/acme/logs/dom/comp";
    add("/m/a.bin", bytes(4096 * 2, 47));
    std::vector<std::string> names = objects(0);
    ASSERT_EQ(names.size(), 2u);
    const std::string blocks = ctx.layoutPath[LAYOUT_VAULT].substr(7) + "/", logs = "acme/logs/dom/comp/";
    const std::string local = ctx.vault + "/krels3/", aux = ctx.auxiliary + "/krels3/";
    std::string unnamed = hexOf("no database names it");
    const struct Case {
        const char* what;
        std::string path;  // below krels3/ in both trees
        std::function<void(const std::string&)> before, after;  // the local vault's entry, first and then
        bool stays;
        std::string left = "";  // what stays, where the prune took what it lets go from it
    } cases[] = {
        {"a folder where a block object was, which the local vault lost", blocks + names[0],
         [&](const std::string&) {},
         [&](const std::string& p) {
             fs::remove(p);
             fs::create_directory(p);
             writeFile(p + "/x", "a folder now");
         },
         true},
        {"a file where another computer's folder was", "acme/vault/dom/other",
         [&](const std::string& p) {
             fs::create_directories(p);
             for (int i = 0; i < 3; i++) writeFile(p + "/" + hexOf("theirs" + std::to_string(i)),
                                                   objectUnderAnotherKey("theirs" + std::to_string(i)));
             writeFile(p + "/notes.txt", "their notes");
         },
         [&](const std::string& p) {
             fs::remove_all(p);
             writeFile(p, "a file now");
         },
         true},
        {"a link where an object kept aside lies", blocks + names[1] + ".kept-20240101-120000-0123456789abcdef",
         [&](const std::string& p) { writeFile(p, "what a damaged object held"); },
         [&](const std::string& p) {
             fs::remove(p);
             fs::create_symlink("/etc", p);
         },
         true},
        {"a link where this computer's own folder was", logs + "old",
         [&](const std::string& p) {
             fs::create_directories(p);
             writeFile(p + "/run.html", "an old run's log");
         },
         [&](const std::string& p) {
             fs::remove_all(p);
             fs::create_symlink("/etc", p);
         },
         true, "folder {}"},
        {"a folder where a block object of this key lay that no database names", blocks + unnamed,
         [&](const std::string& p) { writeFile(p, imageOfThisKey("no database names it")); },
         [&](const std::string& p) {
             fs::remove(p);
             fs::create_directory(p);
             writeFile(p + "/x", "a folder now");
         },
         false},
        {"a link where a file of this computer's own folder was", logs + "run.html",
         [&](const std::string& p) { writeFile(p, "a run's log"); },
         [&](const std::string& p) {
             fs::remove(p);
             fs::create_symlink("/etc", p);
         },
         false},
    };
    for (const Case& c : cases) c.before(local + c.path);
    ASSERT_EQ(mirrorAuxiliary(), 0) << logText();
    std::map<std::string, std::string> mirrored;
    for (const Case& c : cases) {
        mirrored[c.path] = shapeOf(aux + c.path);
        ASSERT_EQ(mirrored[c.path], shapeOf(local + c.path)) << c.what;
    }

    for (const Case& c : cases) c.after(local + c.path);
    EXPECT_EQ(mirrorAuxiliary(), 0) << logText();
    std::string log = logText();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error = "[" + local + c.path + "] of the local vault is not mirrored: [" + aux + c.path + "]";
        if (c.stays) {
            EXPECT_EQ(shapeOf(aux + c.path), c.left.empty() ? mirrored[c.path] : c.left);
            EXPECT_NE(log.find(error), std::string::npos) << log;
        } else {
            EXPECT_EQ(shapeOf(aux + c.path), shapeOf(local + c.path));
            EXPECT_EQ(log.find(error), std::string::npos);
        }
    }
}

}  // namespace
