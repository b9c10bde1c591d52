// Block objects already in the local vault, judged against the installed
// key: a write keeps a sound one, mends a damaged one, and replaces one that
// does not decipher only where the run found the vault's other objects to
// decipher (there it is damage, elsewhere maybe another key's).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/keepaside.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/sha256.h"
#include "foundation/testseam.h"
#include "foundation/timeutil.h"
#include "storage/blockobject.h"
#include "storage/slots.h"
#include "support/full_disk.h"
#include "support/planted_object.h"
#include "support/test_support.h"

using testsupport::keptAsideContents;
using testsupport::namingWays;
using testsupport::NamingWaysTaken;
using testsupport::PlantingAtNaming;
using testsupport::readFile;
using testsupport::standsAsPlanted;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

class StoredBlockObject : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        setLogPath(dir.file("run.html"));
        ctx.brand = "krels3";
        ctx.account = "acme";
        ctx.cache = dir.file("cache");
        ctx.vault = dir.file("vault");
        mkdir(ctx.cache.c_str(), 0700);
        mkdir(ctx.vault.c_str(), 0700);
        ctx.dolocal = 1;
        ASSERT_EQ(setProtectedField(&ctx, &ctx.EKey, "the-installed-key"), 0);
        content.assign(5000, 'c');
        content += "the block's own bytes";
        sha256Buffer(content.data(), content.size(), digest);
        hex = digestToHex(digest);
    }
    void TearDown() override { resetLogger(); }

    // The content enciphered as a block object, under the installed key or
    // another one, compressed at `level`.
    std::string objectOf(const std::string& plain, const char* otherKey = nullptr, int level = 6) {
        EngineContext keys = ctx;
        if (otherKey) {
            EXPECT_EQ(setProtectedField(&keys, &keys.EKey, otherKey), 0);
        }
        std::vector<uint8_t> image;
        EXPECT_EQ(encryptToMemory({.settings = &keys, .identity = &keys}, plain.data(), plain.size(), level,
                                  FILE_KEY_USER, &image, nullptr, nullptr),
                  0);
        return std::string(image.begin(), image.end());
    }

    // The vault folder as the run holds it, emptied.
    void emptyVault() {
        for (const auto& e : std::filesystem::directory_iterator(ctx.vault)) std::filesystem::remove_all(e.path());
    }

    TempDir dir{"krels3blockobject"};
    EngineContext ctx;
    std::string content;
    uint8_t digest[32] = {};
    std::string hex;
};

// Every state an object can be found in, told apart by what the key
// deciphers and by the length its header announces.
TEST_F(StoredBlockObject, AnObjectIsJudgedByWhatTheKeyDeciphers) {
    std::string sound = objectOf(content);
    std::string cut = sound.substr(0, sound.size() - 16);
    struct Case {
        const char* what;
        std::string object;
        int state;
    };
    const Case cases[] = {
        {"sound", sound, BLOCK_OBJECT_SOUND},
        {"another key's", objectOf(content, "another-key-22"), BLOCK_OBJECT_UNDECIPHERED},
        {"another content under the name", objectOf("other bytes"), BLOCK_OBJECT_DAMAGED},
        {"cut by a block", cut, BLOCK_OBJECT_CUT},
        {"empty", "", BLOCK_OBJECT_CUT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judgeBlockObject({.settings = &ctx, .identity = &ctx}, c.object.data(), c.object.size(), digest),
                  c.state)
            << c.what;
}

// The local vault's store of a block object: a sound object is the block
// already, a damaged one is mended only by a sound one, and one that does
// not decipher stays whatever is offered unless the run judged the vault
// this key's. What a mended object held is kept aside beside its name,
// never destroyed. Other files of the vault (the archives) are replaced as
// before.
TEST_F(StoredBlockObject, TheLocalVaultReplacesABlockObjectOnlyWhenItIsDamaged) {
    std::string sound = objectOf(content);
    std::string uncompressed = objectOf(content, nullptr, 0);
    std::string foreign = objectOf(content, "another-key-22");
    std::string damaged = sound.substr(0, sound.size() - 16);
    std::string flipped = sound;
    flipped[12] = (char)(flipped[12] ^ 0x01);
    struct Case {
        const char* what;
        std::string stored, offered, after;
        bool confirmed;  // the run found the vault's objects to decipher
        bool stores;
    };
    const Case cases[] = {
        {"sound, kept", sound, uncompressed, sound, false, true},
        {"another key's, kept", foreign, sound, foreign, false, false},
        {"a flipped byte, not told from another key's", flipped, sound, flipped, false, false},
        {"a flipped byte in a vault that deciphers, mended", flipped, sound, sound, true, true},
        {"another key's in a vault that deciphers, mended", foreign, sound, sound, true, true},
        {"undeciphered, offered no better", flipped, foreign, flipped, true, false},
        {"damaged, mended", damaged, sound, sound, false, true},
        {"damaged, offered no better", damaged, foreign, damaged, false, false},
    };
    std::string object = ctx.vault + "/" + hex;
    std::string offered = dir.file("offered");
    for (const Case& c : cases) {
        // Each case in a vault of its own account, without what the cases
        // before kept aside.
        for (const auto& e : std::filesystem::directory_iterator(ctx.vault))
            if (isKeptAsideName(e.path().filename().string())) std::filesystem::remove(e.path());
        ctx.keptAside = makeKeepAsideLedger();
        writeFile(object, c.stored);
        writeFile(offered, c.offered);
        ctx.keyConfirmedSlots = c.confirmed ? 1 : 0;
        int rc = vaultUpload(&ctx, 0, 0, offered.c_str(), object.c_str(), hex.c_str());
        EXPECT_EQ(rc == 0, c.stores) << c.what;
        EXPECT_TRUE(readFile(object) == c.after) << c.what;
        // What stood under the name and is gone from it is beside it.
        std::vector<std::string> kept;
        for (const auto& e : std::filesystem::directory_iterator(ctx.vault))
            if (isKeptAsideName(e.path().filename().string())) kept.push_back(e.path().string());
        bool replaced = c.stored != c.after;
        ASSERT_EQ(kept.size(), replaced ? 1u : 0u) << c.what;
        if (replaced) {
            EXPECT_TRUE(readFile(kept[0]) == c.stored) << c.what;
        }
    }
    std::string log = readFile(dir.file("run.html"));
    EXPECT_NE(log.find("does not decipher with the installed encryption key"), std::string::npos);
    EXPECT_NE(log.find("was kept aside as ["), std::string::npos);
    EXPECT_NE(log.find("and is replaced with a sound copy"), std::string::npos);
    ctx.keyConfirmedSlots = 0;

    std::string archived = ctx.vault + "/krels3.rkey";
    writeFile(archived, foreign);
    writeFile(offered, "this run's key chain");
    EXPECT_EQ(vaultUpload(&ctx, 0, 0, offered.c_str(), archived.c_str(), "krels3.rkey"), 0);
    EXPECT_EQ(readFile(archived), "this run's key chain");
}

// Keeping an object aside never takes a name that stands: were the name
// taken (here by a test that can foresee it), the move fails, what stood
// there stays, and the object is neither written over nor moved.
TEST_F(StoredBlockObject, KeepingAsideNeverRenamesOverAnExistingName) {
    setFixedClock(1'700'000'000'000'000LL);
    setKeptAsideRandomForTests("0123456789abcdef");
    std::string sound = objectOf(content);
    std::string damaged = sound.substr(0, sound.size() - 16);
    std::string object = ctx.vault + "/" + hex;
    std::string taken = object + ".kept-" + formatDateTimeCompact() + "-0123456789abcdef";
    writeFile(object, damaged);
    writeFile(taken, "what stood there");
    std::string offered = dir.file("offered");
    writeFile(offered, sound);
    ctx.keptAside = makeKeepAsideLedger();

    EXPECT_NE(vaultUpload(&ctx, 0, 0, offered.c_str(), object.c_str(), hex.c_str()), 0);
    setKeptAsideRandomForTests("");
    setClockSource(nullptr);
    EXPECT_EQ(readFile(taken), "what stood there");
    EXPECT_TRUE(readFile(object) == damaged) << "neither moved nor written over";
    EXPECT_NE(readFile(dir.file("run.html")).find("was not written over"), std::string::npos);
}

// An object that could not be kept aside is left as it is, and the Error
// gives the step that lets the next run keep it aside: where the bound
// refused it, moving away kept copies; where the system refused the move
// (a block folder that cannot be written), mending that, for no removal of
// kept copies would help.
TEST_F(StoredBlockObject, TheErrorOfAnObjectNotKeptAsideGivesTheStepThatFitsItsCause) {
    const std::string boundStep = "move away those you do not need, and the next backup stores the block.";
    const std::string mendStep = "Mend what kept it from being kept aside (in brackets), so that this installation "
                                 "can write in its block folder, and the next backup stores the block.";
    std::string sound = objectOf(content);
    std::string damaged = sound.substr(0, sound.size() - 16);
    std::string object = ctx.vault + "/" + hex;
    std::string offered = dir.file("offered");
    writeFile(offered, sound);
    const struct {
        const char* what;
        int perRun;
        bool readOnly;
        std::string step, notStep, cause;
    } cases[] = {
        {"the run's bound", 1, false, boundStep, mendStep, "this run kept 1 objects aside in this vault already"},
        {"a read-only block folder", 0, true, mendStep, "those you do not need",
         "it could not be moved: system error " + std::to_string(EROFS) + " (" + strerror(EROFS) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setKeepAsideLimitsForTests(c.perRun, 0);
        ctx.keptAside = makeKeepAsideLedger();
        ctx.localVaultRoot = std::make_shared<HeldRoot>();  // a run of its own: the vault folder opened afresh
        if (c.perRun == 1) {
            // The one object the run keeps aside here: another damaged block.
            std::string plain(4000, 'o');
            uint8_t otherDigest[32];
            sha256Buffer(plain.data(), plain.size(), otherDigest);
            std::string other = objectOf(plain);
            std::string otherPath = ctx.vault + "/" + digestToHex(otherDigest);
            writeFile(otherPath, other.substr(0, other.size() - 16));
            writeFile(dir.file("other"), other);
            ASSERT_EQ(vaultUpload(&ctx, 0, 0, dir.file("other").c_str(), otherPath.c_str(), "other"), 0);
        }
        writeFile(object, damaged);
        resetLogger();
        setLogPath(dir.file("run.html"));
        unlink(dir.file("run.html").c_str());
        {
            std::unique_ptr<testsupport::ReadOnlyFolder> readOnly;
            if (c.readOnly) {
                // A folder that cannot be written takes no copy beside the
                // name either: the step of keeping aside is asked alone.
                readOnly = std::make_unique<testsupport::ReadOnlyFolder>(ctx.vault);
                ASSERT_EQ(readOnly->error(), "");
                FdHolder folder{open(ctx.vault.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_GE(folder.fd, 0);
                EXPECT_NE(keepAsideBeforeReplacing(&ctx, folder.fd, hex, object.c_str()), 0);
            } else {
                EXPECT_NE(vaultUpload(&ctx, 0, 0, offered.c_str(), object.c_str(), hex.c_str()), 0);
            }
        }
        std::string log = readFile(dir.file("run.html"));
        size_t at = log.find("Block object [" + object + "] in the local vault was not written over");
        ASSERT_NE(at, std::string::npos) << log;
        std::string line = log.substr(at, log.find("<br>", at) - at);
        EXPECT_NE(line.find("could not be kept aside (" + c.cause), std::string::npos) << line;
        EXPECT_NE(line.find(c.step), std::string::npos) << line;
        EXPECT_EQ(line.find(c.notStep), std::string::npos) << line;
        EXPECT_TRUE(readFile(object) == damaged) << "neither moved nor written over";
    }
    setKeepAsideLimitsForTests(0, 0);
}

// What another party puts under the name between any look and the
// upload's write is read and judged, never replaced unread: the naming
// refuses the taken name, the same block counts as stored, another key's
// object stays as it stands, and damage is kept aside before the upload's
// copy takes the name (judged again when more is put there meanwhile, and
// given up on after a bound, with everything kept aside). The same on a
// file system without a rename that refuses a taken name; one that has no
// second link either stores nothing, with an Error.
TEST_F(StoredBlockObject, WhatIsPutUnderTheNameBeforeAnUploadNamesItIsJudged) {
    std::string sound = objectOf(content);
    std::string recompressed = objectOf(content, nullptr, 0);
    std::string foreign = objectOf(content, "another-key-22");
    std::string cut = sound.substr(0, sound.size() - 16);
    std::string otherContent = objectOf("other bytes");
    struct Case {
        const char* what;
        std::vector<std::string> planted;  // before the first try at the name, the second, ...
        bool stores;
        int standing;  // the planted object that stands under the name after it; -1 the upload's, -2 none
        std::multiset<std::string> kept;
    };
    const Case cases[] = {
        {"the same block", {recompressed}, true, 0, {}},
        {"another key's", {foreign}, false, 0, {}},
        {"damage", {cut}, true, -1, {cut}},
        {"damage, then more put there once it is kept aside", {cut, otherContent}, true, -1, {cut, otherContent}},
        {"damage put there at every try", {cut, cut, cut, cut, cut}, false, -2, {cut, cut, cut, cut}},
    };
    std::string object = ctx.vault + "/" + hex;
    std::string offered = dir.file("offered");
    writeFile(offered, sound);
    ctx.keyConfirmedSlots = 0;
    for (const auto& way : namingWays()) {
        NamingWaysTaken taken(way.noReplaceRename, true);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.what) + ": " + c.what);
            emptyVault();
            ctx.keptAside = makeKeepAsideLedger();
            PlantingAtNaming planting(hex, c.planted);
            int rc = vaultUpload(&ctx, 0, 0, offered.c_str(), object.c_str(), hex.c_str());
            EXPECT_EQ(rc == 0, c.stores);
            if (c.standing >= 0) {
                EXPECT_TRUE(standsAsPlanted(object, (size_t)c.standing)) << "what was put there stays as it is";
            } else if (c.standing == -1) {
                EXPECT_TRUE(readFile(object) == sound);
            } else {
                EXPECT_FALSE(std::filesystem::exists(object));
            }
            EXPECT_TRUE(keptAsideContents(ctx.vault) == c.kept) << keptAsideContents(ctx.vault).size() << " kept";
            for (const auto& e : std::filesystem::directory_iterator(ctx.vault)) {
                std::string name = e.path().filename().string();
                EXPECT_TRUE(name == hex || isKeptAsideName(name)) << name << " is left behind";
            }
        }
    }
    std::string log = readFile(dir.file("run.html"));
    EXPECT_NE(log.find("its name was taken again each time what stood there was moved aside (4 times)"),
              std::string::npos)
        << log;

    NamingWaysTaken neither(false, false);
    emptyVault();
    EXPECT_NE(vaultUpload(&ctx, 0, 0, offered.c_str(), object.c_str(), hex.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_empty(ctx.vault)) << "nothing named, nothing left";
    EXPECT_NE(readFile(dir.file("run.html"))
                  .find("can neither rename a file without replacing what stands under the new name nor give a file "
                        "a second name"),
              std::string::npos);
}

}  // namespace
