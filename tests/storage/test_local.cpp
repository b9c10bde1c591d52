#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/beneath.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/blockobject.h"
#include "storage/local.h"
#include "storage/slots.h"
#include "support/test_support.h"
#include "support/test_deletion_grant.h"

using testsupport::testDeletionGrant;

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A clock that moves on by a scripted step at every reading (the last step
// repeats), so a timed copy takes exactly the time the test says.
std::vector<int64_t> clockSteps;
size_t clockReads = 0;
int64_t clockNow = 1700000000LL * 1000000;
int64_t steppingClock() {
    int64_t step = clockSteps.empty() ? 0 : clockSteps[std::min(clockReads, clockSteps.size() - 1)];
    clockReads++;
    clockNow += step;
    return clockNow;
}

class LocalVault : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        setLogPath(dir.file("run.html"));
        setLogFatalFlag(&ctx);
        ctx.cache = dir.file("cache");
        ctx.vault = dir.file("vault");
        mkdir(ctx.cache.c_str(), 0700);
        mkdir(ctx.vault.c_str(), 0700);
        ctx.dolocal = 1;
        for (int slot = 0; slot < SLOT_COUNT; slot++) ctx.rmethod[slot] = VDB_LOCAL;
    }
    void TearDown() override {
        setClockSource(nullptr);
        resetLogger();
    }
    std::string log() { return readFile(dir.file("run.html")); }
    std::string vaultFile(const std::string& name) { return ctx.vault + "/" + name; }

    TempDir dir;
    EngineContext ctx;
};

TEST_F(LocalVault, StoreReplacesInTheLocalVaultAndKeepsElsewhere) {
    std::string src = dir.file("block");
    std::string object = vaultFile("obj");
    writeFile(object, "old");
    writeFile(src, "new bytes");
    double seconds = -1;
    EXPECT_EQ(vaultUpload(&ctx, 0, 0, src.c_str(), object.c_str(), "obj", &seconds), 0);
    EXPECT_EQ(readFile(object), "new bytes");
    EXPECT_GE(seconds, 0.0);

    // A folder slot other than 0 keeps what is there and counts it stored.
    writeFile(src, "newer");
    EXPECT_EQ(vaultUpload(&ctx, 0, 3, src.c_str(), object.c_str(), "obj"), 0);
    EXPECT_EQ(readFile(object), "new bytes");
    std::string fresh = vaultFile("fresh");
    EXPECT_EQ(vaultUpload(&ctx, 0, 3, src.c_str(), fresh.c_str(), "fresh"), 0);
    EXPECT_EQ(readFile(fresh), "newer");
}

TEST_F(LocalVault, FailedStoreLeavesTheExistingObjectWhole) {
    std::string object = vaultFile("obj");
    writeFile(object, "the stored object");
    std::string notAFile = dir.file("folder");
    mkdir(notAFile.c_str(), 0700);
    std::string missing = dir.file("missing");

    EXPECT_EQ(vaultUpload(&ctx, 0, 0, notAFile.c_str(), object.c_str(), "obj"), 1);
    EXPECT_EQ(vaultUpload(&ctx, 0, 0, missing.c_str(), object.c_str(), "obj"), 1);
    EXPECT_EQ(readFile(object), "the stored object");
    EXPECT_EQ(entriesOf(ctx.vault), std::vector<std::string>{"obj"});  // no temporary left over

    std::string src = dir.file("block");
    writeFile(src, "x");
    std::string noFolder = ctx.vault + "/absent/obj";
    EXPECT_EQ(vaultUpload(&ctx, 0, 0, src.c_str(), noFolder.c_str(), "obj"), 1);
    EXPECT_EQ(vaultUpload(&ctx, 0, 4, src.c_str(), noFolder.c_str(), "obj"), 1);
}

TEST_F(LocalVault, FetchCopiesOutAndReportsEveryFailureAsOne) {
    std::string object = vaultFile("obj");
    writeFile(object, "content");
    std::string target = dir.file("restored");
    EXPECT_EQ(vault_download(&ctx, 0, 0, target.c_str(), object.c_str(), "obj"), 0);
    EXPECT_EQ(readFile(target), "content");

    writeFile(target, "older");
    EXPECT_EQ(vault_download(&ctx, 0, 0, target.c_str(), object.c_str(), "obj"), 0);
    EXPECT_EQ(readFile(target), "content");

    std::string gone = dir.file("never");
    EXPECT_EQ(vault_download(&ctx, 0, 0, gone.c_str(), vaultFile("absent").c_str(), "absent"), 1);
    EXPECT_FALSE(exists(gone));

    // Other folder slots never replace a local file; that is no success.
    writeFile(target, "kept");
    EXPECT_EQ(vault_download(&ctx, 0, 2, target.c_str(), object.c_str(), "obj"), 1);
    EXPECT_EQ(readFile(target), "kept");
}

TEST_F(LocalVault, DeleteRemovesOrGivesTheSystemError) {
    std::string object = vaultFile("obj");
    writeFile(object, "x");
    EXPECT_EQ(vault_delete(&ctx, 0, object.c_str(), testDeletionGrant(0)), 0);
    EXPECT_FALSE(exists(object));
    EXPECT_EQ(vault_delete(&ctx, 0, object.c_str(), testDeletionGrant(0)), ENOENT);
}

// Every delete of vault code takes the grant of mayDeleteFromVault: one it
// refused, or one asked for another vault, deletes nothing through any of
// the functions that delete there, and a granted one does.
TEST_F(LocalVault, ARefusedGrantOrOneForAnotherVaultDeletesNothing) {
    std::string object = vaultFile("obj"), folder = vaultFile("empty");
    writeFile(object, "x");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ctx.keyConfirmedSlots = 0;
    DeletionGrant refused = mayDeleteFromVault(&ctx, 0, DELETION_OWN_NAME);
    ASSERT_FALSE(refused);
    ctx.keyConfirmedSlots = 0xff;
    DeletionGrant another = mayDeleteFromVault(&ctx, 3, DELETION_OWN_NAME);
    ASSERT_TRUE(another);
    BeneathFolder root;
    ASSERT_EQ(openBeneathRoot(ctx.vault, &root), 0);
    for (const DeletionGrant& grant : {refused, another}) {
        SCOPED_TRACE(grant ? "another vault's" : "refused");
        EXPECT_NE(vault_delete(&ctx, 0, object.c_str(), grant), 0);
        EXPECT_EQ(lastStorageStatus().systemError, EPERM);
        EXPECT_EQ(local_remove_folder(localVaultOf(&ctx, &ctx), folder.c_str(), grant), EPERM);
        EXPECT_EQ(readFile(object), "x");
        EXPECT_TRUE(std::filesystem::is_directory(folder));
    }
    EXPECT_EQ(removeEntryBeneath(root, "obj", refused), EPERM);
    EXPECT_EQ(removeEntryBeneath(root, "empty", refused), EPERM);
    EXPECT_EQ(readFile(object), "x");
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    DeletionGrant granted = mayDeleteFromVault(&ctx, 0, DELETION_OWN_NAME);
    EXPECT_EQ(vault_delete(&ctx, 0, object.c_str(), granted), 0);
    EXPECT_EQ(local_remove_folder(localVaultOf(&ctx, &ctx), folder.c_str(), granted), 0);
    EXPECT_FALSE(std::filesystem::exists(object));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(LocalVault, ListingTakesNamesAndSizesAndLeavesUnsafeNamesOut) {
    writeFile(vaultFile("a"), "abc");
    writeFile(vaultFile("b."), "b");
    writeFile(vaultFile(".hidden"), "hidden!");
    writeFile(vaultFile("bad\nname"), "x");
    writeFile(vaultFile("tab\tname"), "x");
    mkdir(vaultFile("s").c_str(), 0700);
    std::string linkTarget = "/nowhere/at/all";
    ASSERT_EQ(symlink(linkTarget.c_str(), vaultFile("l").c_str()), 0);
    struct stat folder;
    ASSERT_EQ(stat(vaultFile("s").c_str(), &folder), 0);

    NameList list;
    ASSERT_EQ(addToNameList(&list, "earlier", 7), 0);
    ASSERT_EQ(vaultQuery(&ctx, 0, 0, &list, ctx.vault.c_str(), 60), 0);
    ASSERT_EQ(list.count, list.names.size());
    EXPECT_EQ(list.names[0], "earlier");
    std::vector<std::pair<std::string, uint64_t>> got;
    for (size_t i = 1; i < list.names.size(); i++) got.push_back({list.names[i], list.values[i]});
    std::sort(got.begin(), got.end());
    std::vector<std::pair<std::string, uint64_t>> want = {
        {".hidden", 7}, {"a", 3}, {"l", linkTarget.size()}, {"s", (uint64_t)folder.st_size}};
    EXPECT_EQ(got, want);
}

// A listing of a folder of objects narrows each object an earlier release
// stored readable by group or others (0640) to the owner's bits, and says
// how many in one Info line. Only the vault's own object is touched: a
// regular file of one link owned by this user. A link is not followed, a
// second link to a file elsewhere leaves that file as it is, another
// user's file stays theirs; a listing of every entry (not of objects)
// changes nothing.
TEST_F(LocalVault, AnObjectListingNarrowsTheVaultsOwnObjectsOthersMayRead) {
    const uid_t nobody = 65534;
    std::string objects = vaultFile("objects"), outside = dir.file("outside");
    ASSERT_EQ(mkdir(objects.c_str(), 0700), 0);
    writeFile(outside, "a file elsewhere");
    ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
    enum Kind { PLAIN, SECOND_LINK, SYMBOLIC_LINK, OTHER_USERS };
    const struct {
        const char* name;
        mode_t mode;
        Kind kind;
        mode_t after;
    } cases[] = {
        {"earlier", 0640, PLAIN, 0600},
        {"wider", 0644, PLAIN, 0600},
        {"othersonly", 0604, PLAIN, 0600},
        {"ownersonly", 0600, PLAIN, 0600},
        {"readonly", 0440, PLAIN, 0400},
        {"linkedtwice", 0644, SECOND_LINK, 0644},
        {"symlink", 0644, SYMBOLIC_LINK, 0644},
        {"theirs", 0640, OTHER_USERS, 0640},
    };
    for (const auto& c : cases) {
        std::string path = objects + "/" + c.name;
        switch (c.kind) {
        case PLAIN:
        case OTHER_USERS:
            writeFile(path, c.name);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            break;
        case SECOND_LINK:
            ASSERT_EQ(link(outside.c_str(), path.c_str()), 0);
            break;
        case SYMBOLIC_LINK:
            ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
            break;
        }
        if (c.kind == OTHER_USERS && geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), nobody, (gid_t)-1), 0);
        }
    }
    auto modeOf = [&](const std::string& name) {
        struct stat st {};
        lstat((objects + "/" + name).c_str(), &st);
        return S_ISLNK(st.st_mode) ? (mode_t)0644 : st.st_mode & 07777;
    };

    NameList entries;
    ASSERT_EQ(local_query(localVaultOf(&ctx, &ctx), &entries, objects.c_str()), 0);
    EXPECT_EQ(modeOf("earlier"), 0640u) << "a listing of every entry changes nothing";

    NameList list;
    ASSERT_EQ(vaultQueryBlockObjects(&ctx, 0, 0, &list, objects.c_str(), 0), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == OTHER_USERS && geteuid() != 0) continue;
        EXPECT_EQ(modeOf(c.name), c.after);
    }
    struct stat st {};
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Not as root, "theirs" is this user's own file too.
    int narrowed = geteuid() == 0 ? 4 : 5;
    EXPECT_NE(log().find(std::to_string(narrowed) + " block objects in [" + objects +
                         "] could be read by others, as an earlier release stored them; they are now the owner's only "
                         "(mode 0600)"),
              std::string::npos)
        << log();

    // Once narrowed, a listing finds nothing more to say.
    writeFile(dir.file("run.html"), "");
    NameList again;
    ASSERT_EQ(local_query_files(localVaultOf(&ctx, &ctx), &again, objects.c_str()), 0);
    EXPECT_EQ(log().find("could be read by others"), std::string::npos) << log();
}

TEST_F(LocalVault, ListingOfAMissingFolderFailsAndAddsNothing) {
    NameList list;
    ASSERT_EQ(addToNameList(&list, "earlier", 7), 0);
    EXPECT_EQ(local_query(localVaultOf(&ctx, &ctx), &list, dir.file("absent").c_str()), -1);
    EXPECT_EQ(list.count, 1u);
}

// ---- Links below the vault folder --------------------------------------------

// A scratch folder outside the vault with one file, and the vault's folder
// "kind" made a link to it.
struct LinkedKind {
    std::string scratch, kind;
    LinkedKind(const TempDir& dir, const std::string& vault) : scratch(dir.file("scratch")), kind(vault + "/kind") {
        mkdir(scratch.c_str(), 0700);
        writeFile(scratch + "/obj", "outside");
        symlink(scratch.c_str(), kind.c_str());
    }
};

// Every operation of the back end on a path through a vault folder that is
// a link to a scratch folder: refused with an Error that names the link,
// nothing in the scratch folder read, written or deleted.
TEST_F(LocalVault, EveryOperationStopsAtALinkWhereTheVaultHasAFolder) {
    LinkedKind linked(dir, ctx.vault);
    std::string src = dir.file("block"), fetched = dir.file("fetched");
    writeFile(src, "new bytes");
    const struct {
        const char* what;
        std::function<bool()> refused;
    } operations[] = {
        {"store", [&] { return vaultUpload(&ctx, 0, 0, src.c_str(), (linked.kind + "/new").c_str(), "new") != 0; }},
        {"store over", [&] { return vaultUpload(&ctx, 0, 0, src.c_str(), (linked.kind + "/obj").c_str(), "obj") != 0; }},
        {"store kept", [&] { return vaultUpload(&ctx, 0, 3, src.c_str(), (linked.kind + "/obj").c_str(), "obj") != 0; }},
        {"fetch", [&] {
             return vault_download(&ctx, 0, 0, fetched.c_str(), (linked.kind + "/obj").c_str(), "obj") != 0 &&
                    !exists(fetched);
         }},
        {"delete", [&] { return vault_delete(&ctx, 0, (linked.kind + "/obj").c_str(), testDeletionGrant(0)) != 0; }},
        {"list", [&] {
             NameList list;
             return vaultQuery(&ctx, 0, 0, &list, linked.kind.c_str(), 60) != 0 && list.count == 0;
         }},
        {"list files", [&] {
             NameList list;
             return local_query_files(localVaultOf(&ctx, &ctx), &list, linked.kind.c_str()) != 0 && list.count == 0;
         }},
    };
    for (const auto& op : operations) EXPECT_TRUE(op.refused()) << op.what;
    EXPECT_EQ(entriesOf(linked.scratch), std::vector<std::string>{"obj"});
    EXPECT_EQ(readFile(linked.scratch + "/obj"), "outside");
    EXPECT_NE(log().find("[" + linked.kind + "] is a link where a folder is expected"), std::string::npos) << log();
}

// The same for the operations that make, read the status of, hold, move
// into and remove folders of the vault.
TEST_F(LocalVault, FoldersStatusAndMovesStopAtALinkToo) {
    LinkedKind linked(dir, ctx.vault);
    auto root = localVaultOf(&ctx, &ctx);
    std::string moved = dir.file("moved");
    writeFile(moved, "moved");
    struct stat st;
    LocalHeldFile held;
    EXPECT_NE(local_make_folder(root, (linked.kind + "/made/deeper").c_str()), 0);
    EXPECT_NE(local_stat(root, (linked.kind + "/obj").c_str(), &st), 0);
    EXPECT_NE(local_hold_file(root, (linked.kind + "/obj").c_str(), &held), 0);
    EXPECT_NE(storeLocalBlockObject(root, {}, {.path = (linked.kind + "/moved").c_str(), .localPath = moved.c_str(),
                                               .moveLocalFile = true}),
              0);
    EXPECT_EQ(readFile(moved), "moved");
    mkdir((linked.scratch + "/empty").c_str(), 0700);
    EXPECT_NE(local_remove_folder(root, (linked.kind + "/empty").c_str(), testDeletionGrant(0)), 0);
    EXPECT_EQ(entriesOf(linked.scratch), (std::vector<std::string>{"empty", "obj"}));

    // The vault's own folders are made, the owner's only.
    ASSERT_EQ(local_make_folder(root, (ctx.vault + "/real/made").c_str()), 0);
    ASSERT_EQ(stat((ctx.vault + "/real/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An object that is a link to a file outside is never read or deleted
// through: a fetch and a deletion are refused with an Error naming it; a
// store replaces the link itself in the local vault, and a slot that keeps
// what is there does not count the link as the object stored.
TEST_F(LocalVault, ALinkAsAnObjectIsNeitherReadNorDeletedThrough) {
    std::string secret = dir.file("secret"), object = vaultFile("obj"), fetched = dir.file("fetched");
    writeFile(secret, "outside");
    ASSERT_EQ(symlink(secret.c_str(), object.c_str()), 0);
    EXPECT_EQ(vault_download(&ctx, 0, 0, fetched.c_str(), object.c_str(), "obj"), 1);
    EXPECT_FALSE(exists(fetched));
    EXPECT_NE(vault_delete(&ctx, 0, object.c_str(), testDeletionGrant(0)), 0);
    EXPECT_EQ(readFile(secret), "outside");
    EXPECT_NE(log().find("[" + object + "] is a link where a file is expected"), std::string::npos) << log();

    std::string src = dir.file("block");
    writeFile(src, "the object");
    EXPECT_EQ(vaultUpload(&ctx, 0, 3, src.c_str(), object.c_str(), "obj"), 1);
    EXPECT_EQ(vaultUpload(&ctx, 0, 0, src.c_str(), object.c_str(), "obj"), 0);
    EXPECT_EQ(readFile(object), "the object");
    EXPECT_EQ(readFile(secret), "outside");

    // At a block object's name the link is not replaced either: the store
    // fails, and its cause says a link stands there.
    std::string block = vaultFile(std::string(64, 'b'));
    ASSERT_EQ(symlink(secret.c_str(), block.c_str()), 0);
    EXPECT_EQ(vaultUpload(&ctx, 0, 0, src.c_str(), block.c_str(), "block"), 1);
    EXPECT_EQ(storageStatusText(lastStorageStatus()),
              strFormat("the copy failed: system error %d (%s)", ELOOP, strerror(ELOOP)));
    EXPECT_EQ(readFile(secret), "outside");

    // The speed test's file in the vault folder: a link there is not
    // written through.
    ASSERT_EQ(symlink(secret.c_str(), vaultFile("testbandwidth.dat").c_str()), 0);
    double up = 0, down = 0;
    EXPECT_EQ(local_bandwidth(&ctx, &ctx, &up, &down), 0);
    EXPECT_EQ(readFile(secret), "outside");
    EXPECT_FALSE(exists(vaultFile("testbandwidth.dat")));
}

// A file is taken out of the vault, by a fetch or held for a send to
// another vault, only when it is a regular file with one link and, as
// root, owned by root or by the vault folder's owner: a hard link there
// could name any file of the vault's file system.
TEST_F(LocalVault, OnlyARegularFileWithOneLinkOfRootOrTheVaultsOwnerIsTaken) {
    const uid_t nobody = 65534;
    const struct {
        const char* what;
        bool secondLink;
        uid_t owner;           // of the file (as root)
        uid_t vaultOwner;      // of the vault folder (as root)
        const char* refusal;   // null: taken
    } cases[] = {
        {"one link, root's", false, 0, 0, nullptr},
        {"a second link", true, 0, 0, "it has 2 links"},
        {"another user's", false, nobody, 0, "it is owned by user 65534, neither root nor the vault folder's owner"},
        {"the vault owner's", false, nobody, nobody, nullptr},
    };
    std::string object = vaultFile("obj"), fetched = dir.file("fetched"), other = dir.file("other");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.owner != 0 || c.vaultOwner != 0) && geteuid() != 0) continue;
        writeFile(object, "the content");
        unlink(other.c_str());
        if (c.secondLink) {
            ASSERT_EQ(link(object.c_str(), other.c_str()), 0);
        }
        if (geteuid() == 0) {
            ASSERT_EQ(chown(object.c_str(), c.owner, (gid_t)-1), 0);
            ASSERT_EQ(chown(ctx.vault.c_str(), c.vaultOwner, (gid_t)-1), 0);
        }
        unlink(fetched.c_str());
        writeFile(dir.file("run.html"), "");
        LocalHeldFile held;
        int fetchedRc = vault_download(&ctx, 0, 0, fetched.c_str(), object.c_str(), "obj");
        int heldRc = local_hold_file(localVaultOf(&ctx, &ctx), object.c_str(), &held);
        if (c.refusal) {
            EXPECT_EQ(fetchedRc, 1);
            EXPECT_FALSE(exists(fetched));
            EXPECT_EQ(heldRc, EPERM);
            EXPECT_EQ(held.fd, -1);
            EXPECT_NE(log().find("[" + object + "] is not taken from the vault: " + c.refusal), std::string::npos)
                << log();
        } else {
            EXPECT_EQ(fetchedRc, 0);
            EXPECT_EQ(readFile(fetched), "the content");
            EXPECT_EQ(heldRc, 0);
            EXPECT_EQ(readFile(held.path), "the content");
        }
    }
    if (geteuid() == 0) {
        ASSERT_EQ(chown(ctx.vault.c_str(), 0, (gid_t)-1), 0);
    }
}

// A path outside the vault folder is no object of the back end.
TEST_F(LocalVault, APathOutsideTheVaultFolderIsRefused) {
    std::string src = dir.file("block"), elsewhere = dir.file("elsewhere");
    writeFile(src, "x");
    EXPECT_EQ(vaultUpload(&ctx, 0, 0, src.c_str(), elsewhere.c_str(), "e"), 1);
    EXPECT_FALSE(exists(elsewhere));
    writeFile(elsewhere, "kept");
    EXPECT_NE(vault_delete(&ctx, 0, elsewhere.c_str(), testDeletionGrant(0)), 0);
    EXPECT_NE(vault_delete(&ctx, 0, (ctx.vault + "/../elsewhere").c_str(), testDeletionGrant(0)), 0);
    EXPECT_EQ(readFile(elsewhere), "kept");
    EXPECT_NE(log().find("[" + elsewhere + "] is not below the vault folder [" + ctx.vault + "]"), std::string::npos);
}

TEST_F(LocalVault, SpeedTestMeasuresAndLeavesNoTestFile) {
    double up = -1, down = -1;
    ASSERT_EQ(local_bandwidth(&ctx, &ctx, &up, &down), 0);
    EXPECT_GE(up, 0.0);
    EXPECT_GE(down, 0.0);
    EXPECT_TRUE(entriesOf(ctx.cache).empty());
    EXPECT_TRUE(entriesOf(ctx.vault).empty());
}

TEST_F(LocalVault, SpeedFiguresFollowTheClock) {
    struct Case {
        std::vector<int64_t> steps;  // clock step at each reading, in microseconds
        int powersoftwo;
        double up, down;
    };
    const Case cases[] = {
        {{250000}, 0, 33.554432, 33.554432},
        {{250000}, 1, 32.0, 32.0},
        {{0, 250000, 0, 0}, 0, 33.554432, 33.554432},  // a read too fast to measure takes the write figure
        {{0, 500000, 0, 250000}, 0, 16.777216, 33.554432},
    };
    for (const Case& c : cases) {
        clockSteps = c.steps;
        clockReads = 0;
        setClockSource(steppingClock);
        ctx.powersoftwo = c.powersoftwo;
        double up = 0, down = 0;
        ASSERT_EQ(local_bandwidth(&ctx, &ctx, &up, &down), 0);
        setClockSource(nullptr);
        EXPECT_EQ(clockReads, 4u);
        EXPECT_NEAR(up, c.up, 1e-9);
        EXPECT_NEAR(down, c.down, 1e-9);
    }
}

TEST_F(LocalVault, SpeedTestFailuresGiveTheirCodes) {
    // Copy into the vault fails: a folder stands where the test file goes.
    mkdir(vaultFile("testbandwidth.dat").c_str(), 0700);
    writeFile(vaultFile("testbandwidth.dat") + "/x", "x");
    double up = 5, down = 5;
    EXPECT_EQ(local_bandwidth(&ctx, &ctx, &up, &down), -7);
    EXPECT_EQ(up, 0.0);
    EXPECT_NE(log().find(strFormat("LOCAL: could not write a test file to determine local disk I/O speeds (0); vault "
                                   "Local: system error %d (%s)",
                                   EISDIR, strerror(EISDIR))),
              std::string::npos)
        << log();
    EXPECT_TRUE(entriesOf(ctx.cache).empty());

    // Copy back fails: the same in the cache folder.
    std::string vaultDir = ctx.vault;
    ctx.vault = dir.file("vault2");
    mkdir(ctx.vault.c_str(), 0700);
    mkdir((ctx.cache + "/testbandwidthB.dat").c_str(), 0700);
    writeFile(ctx.cache + "/testbandwidthB.dat/x", "x");
    EXPECT_EQ(local_bandwidth(&ctx, &ctx, &up, &down), -8);
    EXPECT_NE(log().find("LOCAL: could not read a test file to determine local disk I/O speeds (0)"),
              std::string::npos);
    EXPECT_TRUE(entriesOf(ctx.vault).empty());
    EXPECT_EQ(entriesOf(ctx.cache), std::vector<std::string>{"testbandwidthB.dat"});

    // The test file cannot be made.
    ctx.cache = dir.file("no-cache");
    EXPECT_EQ(local_bandwidth(&ctx, &ctx, &up, &down), -1);
    EXPECT_NE(log().find("Error writing test file [" + ctx.cache + "/testbandwidthA.dat]"), std::string::npos);
    EXPECT_EQ(ctx.fatalFlag, 1);
}

TEST_F(LocalVault, SpeedTestFileWrittenShort) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 512 * 1024;
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    double up = 0, down = 0;
    int rc = local_bandwidth(&ctx, &ctx, &up, &down);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, -2);
    EXPECT_TRUE(entriesOf(ctx.cache).empty());
    EXPECT_TRUE(entriesOf(ctx.vault).empty());
}

}  // namespace
