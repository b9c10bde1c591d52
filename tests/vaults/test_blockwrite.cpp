// The write of a block object into a remote vault over a name the store
// refused: what stands there is read to be judged, and when it cannot be,
// the Error names the cause of that read, never the refused send's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/logger.h"
#include "foundation/testseam.h"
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

}  // namespace
