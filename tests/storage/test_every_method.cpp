// One suite over every storage method that moves data, through the
// dispatchers the engine calls: what the engine relies on of each
// (storage/slots.h) holds alike for all. A folder nothing was ever stored in
// lists as empty; an object sent is listed, fetched whole and deleted; a
// fetch of an object that is not there, and a listing that really fails,
// fail and say why (the fetch as nothing there, which the engine's look
// before a write takes for a free name); a block send leaves another
// installation's object under its name, by the method's own refusal or,
// for a store that cannot refuse, through the engine's look (the one
// entry of every block write, vaults/blockwrite.h). Each method is a
// fixture of its own: the local folder,
// S3 against the moto peer, the storage service against its peer, and a
// stub row put in as a new back end is (a method the build does not have),
// whose block write refuses a taken name as the recipe asks.
// A new back end adds its fixture here: until it does, the suite fails
// naming its method.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>

#include "catalogue/sqldb.h"
#include "catalogue/vaultdb.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/keepaside.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/sha256.h"
#include "foundation/storage_methods.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "storage/local.h"
#include "storage/s3.h"
#include "storage/slots.h"
#include "storage/winsvc.h"
#include "support/test_support.h"
#include "support/winsvc_peer.h"
#include "tests/storage/s3_test_peer.h"
#include "vaults/keycheck.h"
#include "vaults/blockwrite.h"
#include "support/test_deletion_grant.h"

using testsupport::testDeletionGrant;

namespace fs = std::filesystem;

namespace {

// The vault's folders below its root, as the layout names them.
constexpr const char* BLOCKS = "krels3/acct/vault/home/mac";
constexpr const char* META = "krels3/acct/meta/home/mac";

std::string systemCause(int error) {
    return strFormat("system error %d (%s)", error, strerror(error));
}

// ---- The methods ----------------------------------------------------------
//
// Each gives the storage method it stands for, start() (empty, or why the
// method cannot be tried here), the
// context and slot the dispatchers are called with, the name of a folder
// of the vault, makeFolder (a folder vault's folders are made before the
// first object goes in, by the settings load and the archives), the cause
// a fetch of a missing object names, and breakListing, which makes every
// later listing really fail and gives the cause it names.

class LocalFolder {
public:
    static constexpr const char* NAME = "Local";
    static constexpr unsigned METHOD = METHOD_LOCAL;
    static constexpr int SLOT = 0;

    std::string start() {
        setLogPath(dir.file("run.log"));
        ctx.vault = dir.file("vault");
        ctx.cache = dir.file("cache");
        fs::create_directories(ctx.vault);
        fs::create_directories(ctx.cache);
        ctx.dolocal = 1;
        ctx.rmethod[SLOT] = VDB_LOCAL;
        return std::string();
    }
    void stop() { resetLogger(); }
    std::string folder(const std::string& below) const { return ctx.vault + "/" + below; }
    void makeFolder(const std::string& folder) { ASSERT_EQ(local_make_folder(localVaultOf(&ctx, &ctx), folder.c_str()), 0); }
    std::string missingObjectCause() const { return systemCause(ENOENT); }
    // The account's folder is a link to a folder outside the vault.
    std::string breakListing() {
        fs::create_directories(dir.file("outside"));
        fs::create_directory_symlink(dir.file("outside"), ctx.vault + "/krels3");
        return systemCause(ELOOP);
    }

    testsupport::TempDir dir{"krels3every"};
    EngineContext ctx;
};

class S3Bucket {
public:
    static constexpr const char* NAME = "S3";
    static constexpr unsigned METHOD = METHOD_S3;
    static constexpr int SLOT = 1;

    std::string start() {
        peer = &s3test::S3Peer::shared();
        if (!peer->ok()) return peer->why();
        s3ResetState();
        peer->setFaults("[]");
        s3RetryWaitMs = 10;
        setLogPath(dir.file("run.log"));
        // A bucket of its own for each test, named after the engine name.
        static int tests = 0;
        ctx.brand = "every" + std::to_string(getpid() % 100000) + "x" + std::to_string(++tests);
        ctx.computer = "mac";
        ctx.domain = "home";
        ctx.path = dir.path();
        ctx.cache = dir.path();
        fs::copy_file(peer->caFile(), dir.file(ctx.brand + ".crt"));
        ctx.rname[SLOT] = "Cloud";
        ctx.rmethod[SLOT] = VDB_S3;
        ctx.rflags[SLOT] = 1;
        s3test::setField(&ctx, &ctx.rhostfqdn[SLOT], peer->host());
        s3test::setField(&ctx, &ctx.raccount[SLOT], peer->accessKey());
        s3test::setField(&ctx, &ctx.rpass[SLOT], peer->secretKey());
        return std::string();
    }
    void stop() {
        s3ResetState();
        s3RetryWaitMs = 5000;
        resetLogger();
    }
    std::string folder(const std::string& below) const { return below; }
    void makeFolder(const std::string&) {}
    std::string missingObjectCause() const { return "HTTP status 404"; }
    // A secret key the store does not know: every request is refused.
    std::string breakListing() {
        s3ResetState();
        s3test::setField(&ctx, &ctx.rpass[SLOT], "not-the-secret-key");
        return "HTTP status 403";
    }

    s3test::S3Peer* peer = nullptr;
    testsupport::TempDir dir{"krels3every"};
    EngineContext ctx;
};

class StorageService {
public:
    static constexpr const char* NAME = "StorageService";
    static constexpr unsigned METHOD = METHOD_WINSVC;
    static constexpr int SLOT = 1;
    static constexpr const char* PASSWORD = "every-method-password";

    std::string start() {
        peer = std::make_unique<winsvctest::WinsvcPeer>();
        if (!peer->ok()) return peer->why();
        winsvcRetryWaitMs = 10;
        serverTextFirstDelayMs = 5;
        forgetTransportKeys();
        resetRunValues();
        peer->addAccount("acct\\home\\mac", PASSWORD);
        setLogPath(dir.file("run.log"));
        ctx.brand = "wsevery";
        ctx.computer = "mac";
        ctx.domain = "home";
        ctx.path = dir.path();
        ctx.cache = dir.path();
        fs::copy_file(peer->caFile(), dir.file("wsevery.crt"));
        peer->setSlot(&ctx, SLOT, "Service", "acct", PASSWORD);
        return std::string();
    }
    void stop() {
        resetLogger();
        forgetTransportKeys();
        winsvcRetryWaitMs = 2000;
        serverTextFirstDelayMs = 100;
    }
    std::string folder(const std::string& below) const { return below; }
    void makeFolder(const std::string&) {}
    std::string missingObjectCause() const { return "HTTP status 404"; }
    // A password the service does not take: it refuses every request.
    std::string breakListing() {
        setProtectedField(&ctx, &ctx.rpass[SLOT], "not-the-password");
        return "HTTP status 401";
    }

    std::unique_ptr<winsvctest::WinsvcPeer> peer;
    testsupport::TempDir dir{"krels3every"};
    EngineContext ctx;
};

// A new back end as the recipe adds one (docs/architecture.md): a row of
// operations and a row of facts under a method number the build does not
// have. Its objects are files below a folder, whose folders appear with
// their first object, as a folder-based store's do.
class NewMethodRow {
public:
    static constexpr const char* NAME = "NewMethod";
    static constexpr int SLOT = 1;
    static constexpr unsigned METHOD = STORAGE_METHOD_ROWS;

    std::string start() {
        setLogPath(dir.file("run.log"));
        root() = dir.file("store");
        fs::create_directories(root());
        StorageMethodFacts facts;
        facts.word = "every";
        facts.dumpName = "every_store";
        setStorageMethodFactsForTests(METHOD, &facts);
        StorageMethodOps ops;
        ops.upload = upload;
        ops.sendBlock = sendBlock;
        ops.takenName = TAKEN_NAME_REFUSED;
        ops.download = download;
        ops.remove = remove;
        ops.list = list;
        ops.credentials = [](const SlotCall&) { return (int)STORAGE_OK; };
        ops.bandwidth = [](const SlotCall&, double*, double*) { return (int)STORAGE_OK; };
        ops.movesData = true;
        setStorageMethodOpsForTests(METHOD, &ops);
        ctx.rname[SLOT] = "Stub";
        ctx.rmethod[SLOT] = (uint16_t)METHOD;
        ctx.rflags[SLOT] = 1;
        return std::string();
    }
    void stop() {
        resetStorageMethodOpsForTests();
        resetStorageMethodFactsForTests();
        resetLogger();
    }
    std::string folder(const std::string& below) const { return below; }
    void makeFolder(const std::string&) {}
    std::string missingObjectCause() const { return systemCause(ENOENT); }
    // A file where the store has the account's folder.
    std::string breakListing() {
        testsupport::writeFile(root() + "/krels3", "not a folder");
        return systemCause(ENOTDIR);
    }

    testsupport::TempDir dir{"krels3every"};
    EngineContext ctx;

private:
    static std::string& root() {
        static std::string folder;
        return folder;
    }
    static std::string pathOf(const char* name) { return root() + "/" + (name ? name : ""); }
    // 0, or STORAGE_FAILED with the system's error noted as the cause.
    static int failedWith(const std::error_code& ec) {
        if (!ec) return STORAGE_OK;
        passSystemError(ec.value());
        return STORAGE_FAILED;
    }
    static int upload(const SlotCall&, const char* localPath, const char* remoteName) {
        std::error_code ec;
        fs::path target = pathOf(remoteName);
        fs::create_directories(target.parent_path(), ec);
        if (!ec) fs::copy_file(localPath, target, fs::copy_options::overwrite_existing, ec);
        return failedWith(ec);
    }
    // A block object never goes over what stands under its name: the copy
    // refuses an existing target, and says so.
    static int sendBlock(const SlotCall&, const char* localPath, const char* remoteName) {
        std::error_code ec;
        fs::path target = pathOf(remoteName);
        fs::create_directories(target.parent_path(), ec);
        if (!ec) fs::copy_file(localPath, target, fs::copy_options::none, ec);
        if (ec == std::errc::file_exists) return STORAGE_NAME_TAKEN;
        return failedWith(ec);
    }
    static int download(const SlotCall&, const char* localPath, const char* remoteName) {
        std::error_code ec;
        fs::copy_file(pathOf(remoteName), localPath, fs::copy_options::overwrite_existing, ec);
        return failedWith(ec);
    }
    static int remove(const SlotCall&, const char* name) {
        std::error_code ec;
        if (!fs::remove(pathOf(name), ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return failedWith(ec);
    }
    // A folder no object was ever stored in is not there: it is empty.
    static int list(const SlotCall&, NameList* names, const char* folder) {
        std::error_code ec;
        fs::directory_iterator entries(pathOf(folder), ec);
        if (ec == std::errc::no_such_file_or_directory) return STORAGE_OK;
        if (ec) return failedWith(ec);
        for (const auto& entry : entries)
            if (entry.is_regular_file())
                addToNameList(names, entry.path().filename().c_str(), (uint64_t)entry.file_size());
        return STORAGE_OK;
    }
};

struct MethodName {
    template <class Method>
    static std::string GetName(int) {
        return Method::NAME;
    }
};

// ---- The suite ------------------------------------------------------------

template <class Method>
class EveryStorageMethod : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = method.start();
        // CI must run every method; elsewhere a machine without a peer's
        // Python package skips that method.
        if (!why.empty() && getenv("CI") != nullptr) FAIL() << why;
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override { method.stop(); }

    VaultAccess access() { return VaultAccess(&method.ctx); }
    int slot() const { return Method::SLOT; }
    std::string cause() { return vaultCauseText(&method.ctx, slot(), lastStorageStatus()); }

    // The folder's listing by name and size; *result the listing's.
    std::map<std::string, uint64_t> listing(const std::string& folder, int* result) {
        NameList names;
        *result = vaultQuery(access(), 0, slot(), &names, folder.c_str(), S3_TRANSFER_ATTEMPTS);
        std::map<std::string, uint64_t> found;
        for (size_t i = 0; i < names.names.size(); i++) found[names.names[i]] = names.values[i];
        return found;
    }

    testsupport::TempDir local{"krels3everylocal"};
    Method method;
};

TYPED_TEST_SUITE_P(EveryStorageMethod);

// The checks list a vault before its first write: the listing of a folder
// never written, by the dispatch and by the listing a check of the blocks
// takes, is empty and no failure, and keeps what the list held.
TYPED_TEST_P(EveryStorageMethod, AFolderNeverWrittenListsAsEmpty) {
    const struct {
        const char* what;
        int (*list)(VaultAccess, int, NameList*, const char*);
    } listings[] = {
        {"the dispatch's listing",
         [](VaultAccess ctx, int slot, NameList* names, const char* folder) {
             return vaultQuery(ctx, 0, slot, names, folder, S3_TRANSFER_ATTEMPTS);
         }},
        {"the check's listing of block objects",
         [](VaultAccess ctx, int slot, NameList* names, const char* folder) {
             return vaultQueryBlockObjects(ctx, 0, slot, names, folder, 0);
         }},
    };
    for (const auto& l : listings) {
        SCOPED_TRACE(l.what);
        NameList names;
        ASSERT_EQ(addToNameList(&names, "earlier", 7), 0);
        EXPECT_EQ(l.list(this->access(), this->slot(), &names, this->method.folder(BLOCKS).c_str()), STORAGE_OK)
            << this->cause();
        EXPECT_EQ(names.names, std::vector<std::string>{"earlier"});
    }
}

TYPED_TEST_P(EveryStorageMethod, AnObjectSentIsListedFetchedWholeAndDeleted) {
    std::string folder = this->method.folder(META);
    this->method.makeFolder(folder);
    std::string bytes;
    for (int i = 0; i < 70000; i++) bytes += (char)(i * 7 + i / 251);
    std::string sent = this->local.file("sent"), fetched = this->local.file("fetched");
    testsupport::writeFile(sent, bytes);
    std::string object = folder + "/archive.bin";

    ASSERT_EQ(vaultUpload(this->access(), 0, this->slot(), sent.c_str(), object.c_str(), "archive.bin"), STORAGE_OK)
        << this->cause();
    int rc = -1;
    EXPECT_EQ(this->listing(folder, &rc), (std::map<std::string, uint64_t>{{"archive.bin", bytes.size()}}));
    EXPECT_EQ(rc, STORAGE_OK);
    ASSERT_EQ(vault_download(this->access(), 0, this->slot(), fetched.c_str(), object.c_str(), "archive.bin"),
              STORAGE_OK)
        << this->cause();
    EXPECT_TRUE(testsupport::readFile(fetched) == bytes);
    EXPECT_EQ(vault_delete(this->access(), this->slot(), object.c_str(), testDeletionGrant(this->slot())), STORAGE_OK)
        << this->cause();
    EXPECT_EQ(this->listing(folder, &rc), (std::map<std::string, uint64_t>{}));
    EXPECT_EQ(rc, STORAGE_OK);
}

// The engine's look at a name before it writes takes the name as free on
// this answer alone (readFoundNothing): a store that answered otherwise
// would have every new block of a vault that cannot refuse left out.
TYPED_TEST_P(EveryStorageMethod, AFetchOfAnObjectNeverWrittenFailsAndSaysWhy) {
    std::string target = this->local.file("fetched");
    std::string object = this->method.folder(META) + "/" + std::string(64, 'a');
    EXPECT_EQ(vault_download(this->access(), 0, this->slot(), target.c_str(), object.c_str(), "missing"),
              STORAGE_COPY_FAILED);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(readFoundNothing(lastStorageStatus())) << "read as a failure, not as nothing there: " << this->cause();
    std::string cause = this->cause();
    EXPECT_EQ(cause.rfind(std::string("vault ") + slotLabel(&this->method.ctx, this->slot()) + ": ", 0), 0u) << cause;
    EXPECT_NE(cause.find(this->method.missingObjectCause()), std::string::npos) << cause;
}

// A listing that really fails (a link on the way, a login refused) is no
// empty folder: it fails, adds nothing, and its cause is named.
TYPED_TEST_P(EveryStorageMethod, AListingThatReallyFailsFailsAndSaysWhy) {
    std::string expected = this->method.breakListing();
    NameList names;
    int rc = vaultQuery(this->access(), 0, this->slot(), &names, this->method.folder(BLOCKS).c_str(),
                        S3_TRANSFER_ATTEMPTS);
    EXPECT_NE(rc, STORAGE_OK);
    EXPECT_TRUE(names.names.empty());
    std::string cause = this->cause();
    EXPECT_NE(cause.find(expected), std::string::npos) << cause;
}

// Another installation's object stands under the name of a block this
// one sends: the send leaves it as it is. A method whose block write
// refuses a taken name says so (STORAGE_NAME_TAKEN) and writes nothing; a
// method whose store cannot refuse says that in its row, and the name is
// in the folder's listing, which the engine looks at before it writes
// (vaults/blockwrite.h). A free name takes the block.
TYPED_TEST_P(EveryStorageMethod, ABlockSendNeverWritesOverAnotherInstallationsObject) {
    std::string folder = this->method.folder(BLOCKS);
    this->method.makeFolder(folder);
    std::string theirs = this->local.file("theirs"), ours = this->local.file("ours");
    std::string fetched = this->local.file("fetched");
    testsupport::writeFile(theirs, "another installation's object under this name");
    testsupport::writeFile(ours, "this installation's block object of the same name");
    std::string taken = std::string(64, 'c'), free = std::string(64, 'd');
    std::string object = folder + "/" + taken;
    ASSERT_EQ(vaultUpload(this->access(), 0, this->slot(), theirs.c_str(), object.c_str(), "theirs"), STORAGE_OK)
        << this->cause();

    TakenNameCheck check = slotTakenNameCheck(&this->method.ctx, this->slot());
    switch (check) {
    case TAKEN_NAME_NO_WRITES:
        ADD_FAILURE() << "a method that moves data says how it learns that a name is taken";
        break;
    case TAKEN_NAME_REFUSED:
    case TAKEN_NAME_REFUSED_IF_HONOURED:
        EXPECT_EQ(vaultSendBlock(this->access(), 0, this->slot(), ours.c_str(), object.c_str(), "ours"),
                  STORAGE_NAME_TAKEN)
            << this->cause();
        break;
    case TAKEN_NAME_LOOKED_AT: {
        int rc = -1;
        EXPECT_EQ(this->listing(folder, &rc).count(taken), 1u) << "the engine's look finds the name";
        EXPECT_EQ(rc, STORAGE_OK);
        // The send through the engine's look, in the work's listing and,
        // where the work holds none, by a read of each name.
        for (bool withListing : {true, false}) {
            SCOPED_TRACE(withListing ? "the work's listing" : "a read of the name");
            ListedBlockNames listed;
            EXPECT_EQ(writeBlockObjectIntoVault({.access = this->access(),
                                                 .slot = this->slot(),
                                                 .localPath = ours.c_str(),
                                                 .remoteName = object.c_str(),
                                                 .hexName = taken.c_str(),
                                                 .listed = withListing ? &listed : nullptr}),
                      STORAGE_NAME_TAKEN)
                << this->cause();
        }
        break;
    }
    }
    ASSERT_EQ(vault_download(this->access(), 0, this->slot(), fetched.c_str(), object.c_str(), "theirs"), STORAGE_OK)
        << this->cause();
    EXPECT_EQ(testsupport::readFile(fetched), testsupport::readFile(theirs)) << "written over";

    std::string freeObject = folder + "/" + free;
    if (check == TAKEN_NAME_LOOKED_AT)
        // A name never written reads as nothing there, and takes the block.
        ASSERT_EQ(writeBlockObjectIntoVault({.access = this->access(),
                                             .slot = this->slot(),
                                             .localPath = ours.c_str(),
                                             .remoteName = freeObject.c_str(),
                                             .hexName = free.c_str()}),
                  STORAGE_OK)
            << this->cause();
    else
        ASSERT_EQ(vaultSendBlock(this->access(), 0, this->slot(), ours.c_str(), freeObject.c_str(), "ours"),
                  STORAGE_OK)
            << this->cause();
    ASSERT_EQ(vault_download(this->access(), 0, this->slot(), fetched.c_str(), freeObject.c_str(), "ours"),
              STORAGE_OK);
    EXPECT_EQ(testsupport::readFile(fetched), testsupport::readFile(ours));
}

// A block object as a backup stores it: the content enciphered under the
// context's key, named by the content's SHA-256.
struct StoredBlock {
    std::string hex;
    int64_t blockID = 0;
    std::string object;  // its bytes as stored
};

StoredBlock storedBlock(const EngineContext& ctx, const std::string& content) {
    StoredBlock b;
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    b.hex = digestToHex(digest);
    b.blockID = digestToId(digest);
    std::vector<uint8_t> image;
    EXPECT_EQ(encryptToMemory({.settings = &ctx, .identity = &ctx}, content.data(), content.size(), 6, FILE_KEY_USER,
                              &image, nullptr, nullptr),
              0);
    b.object.assign(image.begin(), image.end());
    return b;
}

// The fault: the storage service refused an object whose bytes did not
// match its name, and the key check took that for a read that failed: it
// named nothing, read nothing more in that vault, and the damage stayed
// while every backup exited 0. Every store hands over what it holds under
// a block's name, and the key check judges it alike: one stored object's
// bytes changed, the key check of a run names it, keeps what it held aside
// and has the vault's database forget its block (nothing left recorded as
// unhealed); the next backup's write of the block takes the freed name,
// and a fetch gives the sound object.
TYPED_TEST_P(EveryStorageMethod, AnObjectWhoseBytesChangedIsNamedByTheKeyCheckAndStoredAgain) {
    EngineContext& ctx = this->method.ctx;
    const int slot = this->slot();
    ASSERT_EQ(setProtectedField(&ctx, &ctx.EKey, "every-method-key"), 0);
    ctx.layoutPath[LAYOUT_VAULT] = BLOCKS;
    std::string folder = this->method.folder(BLOCKS);
    this->method.makeFolder(folder);
    ASSERT_EQ(openVaultDB(vaultDbPath(this->local.path(), (unsigned)slot, TypeParam::METHOD).c_str(), &ctx.vaultDb[slot],
                          0, 0),
              0);
    struct Closing {
        DbHandle* db;
        ~Closing() { discardDbHandle(db); }
    } closing{&ctx.vaultDb[slot]};
    // The damaged one is the smaller: a check of a vault whose database
    // names nothing it reads reads the smallest first.
    std::mt19937_64 rng(7);
    StoredBlock damaged = storedBlock(ctx, testsupport::randomBytes(rng, 3000));
    StoredBlock sound = storedBlock(ctx, testsupport::randomBytes(rng, 9000));
    for (const StoredBlock* b : {&damaged, &sound}) {
        std::string file = this->local.file(b->hex);
        testsupport::writeFile(file, b->object);
        ASSERT_EQ(vaultUpload(this->access(), 0, slot, file.c_str(), (folder + "/" + b->hex).c_str(), "b"),
                  STORAGE_OK)
            << this->cause();
        uint8_t digest[32];
        ASSERT_EQ(hexDecode(b->hex).size(), sizeof digest);
        memcpy(digest, hexDecode(b->hex).data(), sizeof digest);
        ASSERT_EQ(insertBlockInVDBV2(&ctx, digest, b->blockID, -1, (int64_t)b->object.size(), slot), 0);
    }
    std::string changed = damaged.object;
    changed[changed.size() / 2] = (char)(changed[changed.size() / 2] ^ 0x40);
    std::string changedFile = this->local.file("changed");
    testsupport::writeFile(changedFile, changed);
    std::string object = folder + "/" + damaged.hex;
    ASSERT_EQ(vault_delete(this->access(), slot, object.c_str(), testDeletionGrant(slot)), STORAGE_OK) << this->cause();
    ASSERT_EQ(vaultUpload(this->access(), 0, slot, changedFile.c_str(), object.c_str(), "b"), STORAGE_OK)
        << this->cause();

    if (slot != 0) ctx.rindices |= (uint16_t)(1u << (slot - 1));
    ctx.usableSlots = 1u << slot;
    ctx.keptAside = makeKeepAsideLedger();
    EXPECT_TRUE(keyFitsVaultsBeforeWriting(&ctx, 1u << slot));
    EXPECT_EQ((unsigned)ctx.keyConfirmedSlots, 1u << slot);
    std::string log = testsupport::readFile(this->method.dir.file("run.log"));
    EXPECT_NE(log.find("Block object [" + object + "] of vault " + slotLabel(&ctx, slot) + " is damaged"),
              std::string::npos)
        << log;
    int listed = -1;
    EXPECT_EQ(isBlockInVDB(&ctx, damaged.blockID, &listed, slot), 0);
    EXPECT_EQ(listed, 0) << "forgotten, so that the next backup stores it again";
    EXPECT_EQ(isBlockInVDB(&ctx, sound.blockID, &listed, slot), 0);
    EXPECT_EQ(listed, 1);
    std::vector<UnhealedDamageRow> unhealed;
    EXPECT_EQ(readUnhealedDamage(&ctx.vaultDb[slot], &unhealed), 0);
    EXPECT_TRUE(unhealed.empty());

    // What it held lies under a kept-aside name beside it; its own name is
    // free.
    int rc = -1;
    std::map<std::string, uint64_t> names = this->listing(folder, &rc);
    ASSERT_EQ(rc, STORAGE_OK) << this->cause();
    EXPECT_EQ(names.count(damaged.hex), 0u);
    std::vector<std::string> kept;
    for (const auto& [name, size] : names)
        if (name.rfind(damaged.hex + ".kept-", 0) == 0 && isKeptAsideName(name)) kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u);
    std::string fetched = this->local.file("fetched");
    ASSERT_EQ(vault_download(this->access(), 0, slot, fetched.c_str(), (folder + "/" + kept[0]).c_str(), "kept"),
              STORAGE_OK)
        << this->cause();
    EXPECT_TRUE(testsupport::readFile(fetched) == changed);

    std::string soundFile = this->local.file(damaged.hex);
    ASSERT_EQ(vaultSendBlock(this->access(), 0, slot, soundFile.c_str(), object.c_str(), damaged.hex.c_str()),
              STORAGE_OK)
        << this->cause();
    ASSERT_EQ(vault_download(this->access(), 0, slot, fetched.c_str(), object.c_str(), "b"), STORAGE_OK)
        << this->cause();
    EXPECT_TRUE(testsupport::readFile(fetched) == damaged.object);
}

REGISTER_TYPED_TEST_SUITE_P(EveryStorageMethod, AFolderNeverWrittenListsAsEmpty,
                            AnObjectSentIsListedFetchedWholeAndDeleted, AFetchOfAnObjectNeverWrittenFailsAndSaysWhy,
                            AListingThatReallyFailsFailsAndSaysWhy, ABlockSendNeverWritesOverAnotherInstallationsObject,
                            AnObjectWhoseBytesChangedIsNamedByTheKeyCheckAndStoredAgain);

// The fixtures the suite runs over, and the methods they stand for.
template <class... Method>
struct Fixtures {
    using Types = ::testing::Types<Method...>;
    static std::set<unsigned> methods() { return {Method::METHOD...}; }
};

using OwnPeerMethods = Fixtures<LocalFolder, StorageService, NewMethodRow>;
INSTANTIATE_TYPED_TEST_SUITE_P(Methods, EveryStorageMethod, OwnPeerMethods::Types, MethodName);
// The S3 peer serves the whole program: its method runs as one case
// (tests/CMakeLists.txt).
using SharedPeerMethods = Fixtures<S3Bucket>;
INSTANTIATE_TYPED_TEST_SUITE_P(OverS3, EveryStorageMethod, SharedPeerMethods::Types, MethodName);

// Every method of the build that moves data runs the suite: one without a
// fixture here would pass it untried.
TEST(EveryStorageMethodHasAFixture, EachMethodThatMovesDataIsOneOfTheSuitesFixtures) {
    std::set<unsigned> tried = OwnPeerMethods::methods();
    for (unsigned method : SharedPeerMethods::methods()) tried.insert(method);
    std::vector<std::string> untried;
    for (unsigned method = 0; method < STORAGE_METHOD_ROWS; method++) {
        if (!methodMovesData(method) || tried.count(method)) continue;
        const StorageMethodFacts* facts = storageMethodFacts(method);
        untried.push_back(strFormat("method %u (%s)", method, facts && facts->dumpName ? facts->dumpName : "no name"));
    }
    std::string named;
    for (const std::string& method : untried) named += (named.empty() ? "" : ", ") + method;
    EXPECT_EQ(named, "") << "moves data but has no fixture in this suite: add one";
}

}  // namespace
