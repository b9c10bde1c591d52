// The write of a block object into a remote vault: what stands under the
// name is never written over unjudged, whatever the store does with the
// condition of a send, and whatever its row says; over a name the store
// refused, what stands there is read to be judged, and when it cannot be,
// the Error names the cause of that read, never the refused send's.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/keepaside.h"
#include "foundation/logger.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "restore/vault_fixture.h"
#include "storage/slots.h"
#include "support/storage_rows.h"
#include "vaults/blockwrite.h"

namespace fs = std::filesystem;

namespace {

// A store that refuses every block write over a taken name (HTTP 412)
// and every read (HTTP 403).
int refusedAsTaken(const SlotCall&, const char*, const char*) {
    passHttpStatus(412);
    return STORAGE_NAME_TAKEN;
}
int refusedRead(const SlotCall&, const char*, const char*) {
    passHttpStatus(403);
    return STORAGE_COPY_FAILED;
}

class BlockWrite : public vaulttest::VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_S3);
        row.sendBlock = refusedAsTaken;
        row.download = refusedRead;
        row.takenName = TAKEN_NAME_REFUSED;
        setStorageMethodOpsForTests(METHOD_S3, &row);
        ctx.rname[1] = "Cloud";
        ctx.rmethod[1] = METHOD_S3;
        ctx.rflags[1] = 1;
    }
    void TearDown() override {
        resetStorageMethodOpsForTests();
        VaultFixture::TearDown();
    }
};

TEST_F(BlockWrite, AnObjectThatCannotBeReadIsNotWrittenOverAndTheErrorNamesTheReadsCause) {
    const struct {
        const char* what;
        bool cacheGone;
        const char* cause;
    } cases[] = {
        {"the read never reached the store", true, "(it could not be copied into the cache folder)"},
        {"the store refused the read", false, "HTTP status 403"},
    };
    std::string hex(64, 'b');
    std::string object = dir.file("object");
    testsupport::writeFile(object, "this run's block object");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.cacheGone) fs::remove_all(ctx.cache);
        size_t before = testsupport::readFile(dir.file("run.html")).size();
        std::string remote = "krels3/acme/vault/dom/comp/" + hex;
        int rc = writeBlockObjectIntoVault({.access = VaultAccess(&ctx),
                                            .slot = 1,
                                            .localPath = object.c_str(),
                                            .remoteName = remote.c_str(),
                                            .hexName = hex.c_str()});
        EXPECT_EQ(rc, STORAGE_NAME_TAKEN);
        std::string log = testsupport::readFile(dir.file("run.html")).substr(before);
        size_t error = log.find("Block object [" + remote + "] of vault Cloud was not written over: an object the "
                                "vault's database does not name is stored under that name, and it could not be "
                                "read to be judged (");
        ASSERT_NE(error, std::string::npos) << log;
        std::string line = log.substr(error, log.find('\n', error) - error);
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
        EXPECT_EQ(line.find("an object is stored under the name already"), std::string::npos) << line;
        fs::create_directories(ctx.cache);
    }
}

// ---- A store behind a test's row --------------------------------------------
//
// Objects by slot and name. What a store does with a send that asks it to
// leave a taken name alone is the slot's: it refuses (412), writes over,
// or refuses only outside the block folder (a gateway whose rules for the
// logs differ from those for the blocks). Its answer to the run's test
// object, its listings and its deletions may fail. Every request notes the
// client number it was made on.

enum Condition { HONOURED, IGNORED, HONOURED_OUTSIDE_BLOCKS };

struct FakeSlot {
    Condition condition = HONOURED;
    int probeAnswer = 0;  // an HTTP status every send of the test object gets
    bool listFails = false;
    bool removeFails = false;
};

struct FakeStore {
    std::mutex mutex;
    std::map<std::pair<int, std::string>, std::string> objects;
    FakeSlot slots[SLOT_COUNT];
    std::set<int> clients;
    int probeSends = 0;
    int removes = 0;
    int blindWrites = 0;  // sends over a name that held an object
};
FakeStore fake;

bool isProbe(const char* name) {
    std::string n = name;
    return n.size() >= 15 && n.compare(n.size() - 15, 15, "noreplace.probe") == 0;
}

void noteClient(const SlotCall& c) {
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.clients.insert(c.thread);
}

// A write over whatever stands there.
int fakeUpload(const SlotCall& c, const char* localPath, const char* remoteName) {
    noteClient(c);
    std::lock_guard<std::mutex> lock(fake.mutex);
    auto key = std::make_pair(c.slot, std::string(remoteName));
    if (fake.objects.count(key) && !isProbe(remoteName)) fake.blindWrites++;
    fake.objects[key] = testsupport::readFile(localPath);
    return STORAGE_OK;
}

// A send that asks the store to leave a taken name alone.
int fakeSendBlock(const SlotCall& c, const char* localPath, const char* remoteName) {
    const FakeSlot& slot = fake.slots[c.slot];
    if (isProbe(remoteName)) {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.probeSends++;
        if (slot.probeAnswer) {
            passHttpStatus(slot.probeAnswer);
            return STORAGE_S3_REFUSED;
        }
    }
    bool inBlocks = std::string(remoteName).find("/vault/") != std::string::npos;
    bool refuses = slot.condition == HONOURED || (slot.condition == HONOURED_OUTSIDE_BLOCKS && !inBlocks);
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        taken = fake.objects.count({c.slot, remoteName}) != 0;
    }
    if (refuses && taken) {
        noteClient(c);
        passHttpStatus(412);
        return STORAGE_NAME_TAKEN;
    }
    return fakeUpload(c, localPath, remoteName);
}

int fakeDownload(const SlotCall& c, const char* localPath, const char* remoteName) {
    noteClient(c);
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        auto found = fake.objects.find({c.slot, remoteName});
        if (found == fake.objects.end()) {
            passHttpStatus(404);
            return STORAGE_COPY_FAILED;
        }
        bytes = found->second;
    }
    testsupport::writeFile(localPath, bytes);
    return STORAGE_OK;
}

int fakeRemove(const SlotCall& c, const char* name) {
    noteClient(c);
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.removes++;
    if (fake.slots[c.slot].removeFails) {
        passHttpStatus(500);
        return STORAGE_FAILED;
    }
    fake.objects.erase({c.slot, name});
    return STORAGE_OK;
}

int fakeList(const SlotCall& c, NameList* list, const char* folder) {
    noteClient(c);
    std::lock_guard<std::mutex> lock(fake.mutex);
    if (fake.slots[c.slot].listFails) {
        passHttpStatus(500);
        return STORAGE_FAILED;
    }
    std::string prefix = std::string(folder) + "/";
    for (const auto& [key, bytes] : fake.objects)
        if (key.first == c.slot && key.second.rfind(prefix, 0) == 0)
            addToNameList(list, key.second.substr(prefix.size()).c_str(), bytes.size());
    return STORAGE_OK;
}

// How the test's row says a taken name is learnt, and whether it has a
// block write of its own (the store's send above).
struct RowKind {
    TakenNameCheck takenName;
    bool sendBlock;
};

StorageMethodOps fakeRow(RowKind kind) {
    StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_S3);
    row.upload = fakeUpload;
    row.download = fakeDownload;
    row.remove = fakeRemove;
    row.list = fakeList;
    row.sendBlock = kind.sendBlock ? fakeSendBlock : nullptr;
    row.takenName = kind.takenName;
    return row;
}

constexpr RowKind S3_LIKE = {TAKEN_NAME_REFUSED_IF_HONOURED, true};
constexpr int CLIENT = 7;  // the caller's client number

class BlockWriteOverAStore : public vaulttest::VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        for (int slot : {1, 2}) {
            ctx.rname[slot] = slot == 1 ? "Cloud" : "Other";
            ctx.rmethod[slot] = METHOD_S3;
            ctx.rflags[slot] = 1;
        }
    }
    void TearDown() override {
        resetStorageMethodOpsForTests();
        forgetStoreRefusals();
        VaultFixture::TearDown();
    }

    // A new run over an empty store whose row is of the kind given.
    void beginRun(RowKind kind) {
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.objects.clear();
            for (FakeSlot& slot : fake.slots) slot = FakeSlot();
            fake.clients.clear();
            fake.probeSends = fake.removes = fake.blindWrites = 0;
        }
        forgetStoreRefusals();
        ctx.keptAside = makeKeepAsideLedger();
        StorageMethodOps row = fakeRow(kind);
        setStorageMethodOpsForTests(METHOD_S3, &row);
    }

    // The block of `content` as this installation stores it: a file
    // holding its object, and its name.
    std::string ownObject(const std::string& content, std::string* hex) {
        std::string object = objectOfThisKey(content, hex);
        std::string path = dir.file("object-" + *hex);
        testsupport::writeFile(path, object);
        return path;
    }
    std::string remoteOf(const std::string& hex) { return ctx.layoutPath[LAYOUT_VAULT] + "/" + hex; }
    void plant(int slot, const std::string& name, const std::string& bytes) {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.objects[{slot, name}] = bytes;
    }
    std::string stored(int slot, const std::string& name) {
        std::lock_guard<std::mutex> lock(fake.mutex);
        auto found = fake.objects.find({slot, name});
        return found == fake.objects.end() ? std::string() : found->second;
    }
    int write(int slot, const std::string& local, const std::string& hex, ListedBlockNames* listed) {
        std::string remote = remoteOf(hex);
        return writeBlockObjectIntoVault({.access = VaultAccess(&ctx),
                                          .thread = CLIENT,
                                          .slot = slot,
                                          .localPath = local.c_str(),
                                          .remoteName = remote.c_str(),
                                          .hexName = hex.c_str(),
                                          .listed = listed});
    }
    // The log's Error and Warning lines since `from`.
    std::vector<std::string> linesSaid(size_t from, const char* level) {
        std::istringstream log(testsupport::readFile(dir.file("run.html")).substr(from));
        std::vector<std::string> said;
        for (std::string line; std::getline(log, line);)
            if (line.find(level) != std::string::npos) said.push_back(line);
        return said;
    }
    size_t logSize() { return testsupport::readFile(dir.file("run.html")).size(); }
};

// Another key's object stands under the name of the first of three new
// blocks. Whatever the store does with the condition, and whatever the
// row says, it is left (the block is not stored there, and an Error says
// why) while the free names take their blocks. The faults each case
// pinned: a listing made on client 0 while the caller held another (a
// crash in libcurl beside another worker's send on client 0); a test of
// the condition that failed, made again for each block (Errors naming a
// cache file, minutes a block), and its store then written blind; the
// test made in the logs folder of a gateway that honours the condition
// there only; a listing that failed taken as a free name; a row that says
// nothing, or says its write refuses without one, written blind.
TEST_F(BlockWriteOverAStore, AnotherKeysObjectIsNeverWrittenOverWhateverTheStoreOrItsRowDoes) {
    const struct {
        const char* what;
        RowKind row;
        FakeSlot store;
        int probeSends;   // the run's test of the condition: its sends
        bool warned;      // one Warning names the store and its answer
        const char* answer;
    } cases[] = {
        {"a store that honours the condition", S3_LIKE, {}, 2, false, ""},
        {"a store that ignores it", S3_LIKE, {.condition = IGNORED}, 2, true, "(If-None-Match)"},
        {"a store that honours it outside the block folder only", S3_LIKE,
         {.condition = HONOURED_OUTSIDE_BLOCKS}, 2, true, "(If-None-Match)"},
        {"a store that refuses the test object", S3_LIKE, {.probeAnswer = 403}, 1, true, "HTTP status 403)"},
        {"a store that fails the test object", S3_LIKE, {.probeAnswer = 500}, 1, true, "HTTP status 500)"},
        {"a store that cannot refuse", {TAKEN_NAME_LOOKED_AT, false}, {.condition = IGNORED}, 0, false, ""},
        {"a store that cannot refuse and whose listing fails", {TAKEN_NAME_LOOKED_AT, false},
         {.condition = IGNORED, .listFails = true}, 0, false, ""},
        {"a row that says nothing", {TAKEN_NAME_NO_WRITES, false}, {.condition = IGNORED}, 0, false, ""},
        {"a row that says its write refuses and has none", {TAKEN_NAME_REFUSED, false}, {.condition = IGNORED}, 0,
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        beginRun(c.row);
        fake.slots[1] = c.store;
        std::string theirs = objectUnderAnotherKey("a block of another installation");
        std::string hexes[3], locals[3];
        for (int i = 0; i < 3; i++) locals[i] = ownObject("this installation's block " + std::to_string(i), &hexes[i]);
        plant(1, remoteOf(hexes[0]), theirs);
        size_t from = logSize();

        ListedBlockNames listed;
        EXPECT_EQ(write(1, locals[0], hexes[0], &listed), STORAGE_NAME_TAKEN);
        EXPECT_EQ(write(1, locals[1], hexes[1], &listed), 0);
        EXPECT_EQ(write(1, locals[2], hexes[2], &listed), 0);

        EXPECT_TRUE(stored(1, remoteOf(hexes[0])) == theirs) << "another key's object was written over";
        EXPECT_TRUE(stored(1, remoteOf(hexes[2])) == testsupport::readFile(locals[2]));
        EXPECT_EQ(fake.blindWrites, 0);
        EXPECT_EQ(fake.clients, std::set<int>{CLIENT}) << "a request on a client the caller does not hold";
        EXPECT_EQ(fake.probeSends, c.probeSends);
        if (c.probeSends == 2 && c.store.condition != HONOURED) {
            EXPECT_FALSE(stored(1, remoteOf("noreplace.probe")).empty()) << "the test is made in the block folder";
        }
        std::vector<std::string> warnings = linesSaid(from, "Warning : ");
        std::vector<std::string> errors = linesSaid(from, "Error   : ");
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << testsupport::readFile(dir.file("run.html"));
        if (c.warned && warnings.size() == 1) {
            EXPECT_NE(warnings[0].find("The store of vault Cloud (its default host)"), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find(c.answer), std::string::npos) << warnings[0];
        }
        EXPECT_EQ(errors.size(), 1u) << "only the block left out says so";
        if (!errors.empty()) {
            EXPECT_NE(errors[0].find(remoteOf(hexes[0])), std::string::npos) << errors[0];
        }
        for (const std::string& line : warnings) EXPECT_EQ(line.find(ctx.cache), std::string::npos) << line;
    }
}

// Two buckets of one run, one that honours the condition and one that
// ignores it: each is tested, and the first one's verdict is not the
// other's, whichever is asked first.
TEST_F(BlockWriteOverAStore, EachVaultsStoreIsTestedForItself) {
    for (int honouring : {1, 2}) {
        SCOPED_TRACE(honouring == 1 ? "the first vault honours" : "the second vault honours");
        beginRun(S3_LIKE);
        fake.slots[honouring == 1 ? 2 : 1].condition = IGNORED;
        std::string theirs = objectUnderAnotherKey("a block of another installation");
        std::string hex;
        std::string local = ownObject("this installation's block", &hex);
        for (int slot : {1, 2}) plant(slot, remoteOf(hex), theirs);
        ListedBlockNames listed;
        for (int slot : {1, 2}) EXPECT_EQ(write(slot, local, hex, &listed), STORAGE_NAME_TAKEN) << slot;
        for (int slot : {1, 2}) EXPECT_TRUE(stored(slot, remoteOf(hex)) == theirs) << "written over in " << slot;
        EXPECT_EQ(storeRefusal(honouring), STORE_REFUSAL_HONOURED);
        EXPECT_EQ(storeRefusal(3 - honouring), STORE_REFUSAL_IGNORED);
    }
}

// A store that cannot refuse: a name the work wrote stays in its listing,
// so another party's object put there since is looked at, not written
// over by the work's next write of that name.
TEST_F(BlockWriteOverAStore, TheWorksListingHoldsItsOwnWrites) {
    beginRun({TAKEN_NAME_LOOKED_AT, false});
    fake.slots[1].condition = IGNORED;
    std::string hex;
    std::string local = ownObject("this installation's block", &hex);
    ListedBlockNames listed;
    ASSERT_EQ(write(1, local, hex, &listed), 0);
    std::string theirs = objectUnderAnotherKey("a block of another installation");
    plant(1, remoteOf(hex), theirs);
    EXPECT_EQ(write(1, local, hex, &listed), STORAGE_NAME_TAKEN);
    EXPECT_TRUE(stored(1, remoteOf(hex)) == theirs) << "written over";
}

// In a vault of this key, objects that do not decipher are damage, kept
// aside before their names take sound copies. A store that fails every
// deletion costs one deletion's retries a run: the first object stays
// under its name (its kept copy beside it, an Error says the block was not
// stored), and no later one is kept aside or deleted; each says why.
TEST_F(BlockWriteOverAStore, AStoreThatFailsEveryDeletionIsAskedOnceARun) {
    beginRun(S3_LIKE);
    fake.slots[1].removeFails = true;
    ctx.keyConfirmedSlots = 1u << 1;
    ListedBlockNames listed;
    size_t from = logSize();
    std::vector<std::string> hexes(3), damaged(3);
    for (int i = 0; i < 3; i++) {
        std::string local = ownObject("a damaged block " + std::to_string(i), &hexes[i]);
        damaged[i] = objectUnderAnotherKey("damage " + std::to_string(i));
        plant(1, remoteOf(hexes[i]), damaged[i]);
        EXPECT_EQ(write(1, local, hexes[i], &listed), STORAGE_NAME_TAKEN) << i;
        EXPECT_TRUE(stored(1, remoteOf(hexes[i])) == damaged[i]) << i;
    }
    EXPECT_EQ(fake.removes, 1);
    std::vector<std::string> errors = linesSaid(from, "Error   : ");
    ASSERT_EQ(errors.size(), 3u) << testsupport::readFile(dir.file("run.html"));
    EXPECT_NE(errors[0].find("still stands under its name"), std::string::npos) << errors[0];
    for (int i = 1; i < 3; i++) {
        EXPECT_NE(errors[(size_t)i].find(remoteOf(hexes[(size_t)i])), std::string::npos) << errors[(size_t)i];
        EXPECT_NE(errors[(size_t)i].find("could not be deleted from under its name"), std::string::npos)
            << errors[(size_t)i];
    }
}

}  // namespace
