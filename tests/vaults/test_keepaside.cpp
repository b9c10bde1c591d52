// Keeping a remote vault's object aside: its bytes are stored again under
// the kept-aside name and read back, and only when that copy is whole and
// the same is the object's own name freed. A copy that could not be stored,
// or reads back otherwise, leaves the object where it was.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/keepaside.h"
#include "foundation/testseam.h"
#include "restore/vault_fixture.h"
#include "storage/slots.h"
#include "vaults/keepaside.h"
#include "vaults/layout.h"

namespace {

// The store behind the test's method: objects by name.
std::map<std::string, std::string> store;
bool uploadFails = false;
bool readBackDiffers = false;

int fakeUpload(const SlotCall&, const char* localPath, const char* remoteName) {
    if (uploadFails) return STORAGE_FAILED;
    store[remoteName] = testsupport::readFile(localPath);
    return 0;
}

int fakeDownload(const SlotCall&, const char* localPath, const char* remoteName) {
    auto found = store.find(remoteName);
    if (found == store.end()) return STORAGE_COPY_FAILED;
    std::string bytes = found->second;
    // Only the kept copy reads back otherwise: the second read of the
    // original, before anything is stored, gives what the first did.
    std::string leaf = remoteName;
    leaf = leaf.substr(leaf.rfind('/') + 1);
    if (readBackDiffers && isKeptAsideName(leaf)) bytes[bytes.size() / 2] ^= 0x01;
    testsupport::writeFile(localPath, bytes);
    return 0;
}

int fakeRemove(const SlotCall&, const char* name) {
    store.erase(name);
    return 0;
}

struct Case {
    const char* what;
    bool uploadFails;
    bool readBackDiffers;
    bool kept;
    const char* step;  // what the Error advises where it was not kept
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class RemoteKeepAside : public vaulttest::VaultFixture, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        StorageMethodOps row = *storageMethod(METHOD_S3);
        row.upload = fakeUpload;
        row.download = fakeDownload;
        row.remove = fakeRemove;
        setStorageMethodOpsForTests(METHOD_S3, &row);
        ctx.rmethod[1] = VDB_S3;
        ctx.keptAside = makeKeepAsideLedger();
        store.clear();
    }
    void TearDown() override {
        resetStorageMethodOpsForTests();
        uploadFails = readBackDiffers = false;
        VaultFixture::TearDown();
    }
};

// The faults that went uncaught: the object deleted before its copy was
// stored and read back, and the read-back not compared.
TEST_P(RemoteKeepAside, TheObjectStaysUntilItsCopyReadsBackTheSame) {
    const Case& c = GetParam();
    uploadFails = c.uploadFails;
    readBackDiffers = c.readBackDiffers;
    const std::string hex(64, 'c');
    const std::string object = "damaged object's bytes, the only copy there is";
    store[vaultKindFolder(&ctx, 1, LAYOUT_VAULT) + "/" + hex] = object;
    VaultAccess access(&ctx);
    KeptAside outcome = keepRemoteObjectAside(access, 0, 1, hex, std::vector<uint8_t>(object.begin(), object.end()));

    std::string ownName, keptName;
    for (const auto& [name, bytes] : store) {
        std::string leaf = name.substr(name.rfind('/') + 1);
        if (leaf == hex) ownName = name;
        if (isKeptAsideName(leaf)) keptName = name;
    }
    EXPECT_EQ(outcome.kept, c.kept) << outcome.cause;
    if (c.kept) {
        EXPECT_TRUE(ownName.empty()) << "its name is freed for the sound copy";
        ASSERT_FALSE(keptName.empty());
        EXPECT_EQ(store[keptName], object);
        return;
    }
    EXPECT_NE(outcome.error, 0);
    EXPECT_FALSE(outcome.cause.empty());
    // A store that gives back other bytes is not mended by a folder made
    // writable.
    EXPECT_NE(keptAsideStepText(outcome).find(c.step), std::string::npos) << keptAsideStepText(outcome);
    ASSERT_FALSE(ownName.empty()) << "the object stays where it was";
    EXPECT_EQ(store[ownName], object);
}

INSTANTIATE_TEST_SUITE_P(Vaults, RemoteKeepAside,
                         ::testing::Values(Case{"its copy's upload fails", true, false, false,
                                                "so that this installation can write in its block folder"},
                                           Case{"its copy reads back otherwise", false, true, false,
                                                "it gave back other bytes than it was sent"},
                                           Case{"its copy reads back the same", false, false, true, ""}),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; p++)
                                 if (isalnum((unsigned char)*p)) name += *p;
                             return name;
                         });

}  // namespace
