#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "vaults/download.h"
#include "restore/filerestore.h"
#include "restore/restore.h"
#include "restore/targetpath.h"
#include "catalogue/vaultdb.h"
#include "foundation/keepaside.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "support/storage_rows.h"
#include "support/test_support.h"
#include "vault_fixture.h"

using testsupport::readFile;
using testsupport::writeFile;
using vaulttest::contentOf;
using vaulttest::FileVersion;
using vaulttest::permissionWord;
using vaulttest::ticksOf;

namespace fs = std::filesystem;

namespace {

class RestoreTest : public vaulttest::VaultFixture {
protected:
    RestoreRequest request(const std::string& location, const std::string& selection, int recursive,
                           RestoreMode mode = RESTORE_LATEST) {
        RestoreRequest r;
        r.location = location;
        r.mode = mode;
        if (!selection.empty() || recursive >= 0) r.selections.push_back({selection, recursive});
        return r;
    }

    // The fixture's context as the file restore reads it.
    RestoreSources sources() { return {.settings = &ctx, .identity = &ctx, .run = &ctx, .databases = &ctx}; }

    int restore(const RestoreRequest& r, const char* column = "date", int overwrite = 0) {
        int rc = -100;
        printed = vaulttest::captureStdout([&] { rc = vaulttest::restoreResult(&ctx, &r, column, overwrite); });
        return rc;
    }

    // The number of entries in a folder whose name marks a temporary file.
    int temporaries(const std::string& folder) {
        int n = 0;
        for (auto& e : fs::recursive_directory_iterator(folder))
            if (e.path().filename().string().find(".krs") != std::string::npos) n++;
        return n;
    }

    std::string printed;
};

struct stat lstatOf(const std::string& path) {
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

TEST_F(RestoreTest, LatestVersionsWithModesOwnersLinksEmptyFilesAndTimes) {
    FileTime d1 = ticksOf(2023, 3, 1, 10, 0, 0), d2 = ticksOf(2024, 3, 1, 10, 0, 0);
    FileTime exact = ticksOf(2024, 2, 29, 8, 30, 15) + 1234567;  // 100-ns precision
    std::string big = contentOf(5 * 4096 + 17, 1);  // six blocks of a small block size
    addVersion("/data/a.txt", {"old text", d1, d1, permissionWord(0, 0, 0100644)});
    addVersion("/data/a.txt", {"new text", d2, d2, permissionWord(1234, 5678, 0100640), -1, -1, exact});
    FileVersion b{big, d2, d2, permissionWord(0, 0, 0100755), 70000, 70001};
    b.blockSize = 4096;
    addVersion("/data/sub/b.bin", b);
    addVersion("/data/empty", {"", d2, d2, permissionWord(0, 0, 0100600)});
    addLink("/data/ln", "a.txt", 3, d2, d2);
    addLink("/data/sub/up", "../", 2, d2, d2);
    addVersion("/other/x", {"not selected", d2, d2});

    ASSERT_EQ(restore(request(out, "/data/", 1)), 0);
    EXPECT_NE(printed.find("restoring files[3] bytes [" + std::to_string(8 + big.size()) + "] links[2]"),
              std::string::npos)
        << printed;
    EXPECT_EQ(readFile(out + "data/a.txt"), "new text");
    EXPECT_EQ(readFile(out + "data/sub/b.bin"), big);
    EXPECT_TRUE(fs::is_regular_file(out + "data/empty"));
    EXPECT_EQ(fs::file_size(out + "data/empty"), 0u);
    EXPECT_FALSE(fs::exists(out + "other"));

    EXPECT_EQ(lstatOf(out + "data/a.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(lstatOf(out + "data/sub/b.bin").st_mode & 07777, 0755u);
    EXPECT_EQ(lstatOf(out + "data/empty").st_mode & 07777, 0600u);

    // The exact time where recorded, else the date column's seconds.
    struct stat a = lstatOf(out + "data/a.txt");
    EXPECT_EQ(a.st_mtim.tv_sec, fileTimeToTime(&exact));
    EXPECT_EQ(a.st_mtim.tv_nsec, 123456700);
    EXPECT_EQ(lstatOf(out + "data/sub/b.bin").st_mtim.tv_sec, fileTimeToTime(&d2));

    EXPECT_EQ(fs::read_symlink(out + "data/ln"), "a.txt");
    EXPECT_EQ(fs::read_symlink(out + "data/sub/up"), "../");
    if (geteuid() == 0) {
        EXPECT_EQ(a.st_uid, 1234u);
        EXPECT_EQ(a.st_gid, 5678u);
        // The full ids win over the word's.
        EXPECT_EQ(lstatOf(out + "data/sub/b.bin").st_uid, 70000u);
        EXPECT_EQ(lstatOf(out + "data/sub/b.bin").st_gid, 70001u);
    }
    EXPECT_EQ(temporaries(out), 0);
    EXPECT_EQ(fs::directory_iterator(ctx.cache) == fs::directory_iterator(), true);  // no block file left
}

TEST_F(RestoreTest, SequentialAndPooledFetchGiveTheSameFiles) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    std::vector<std::string> contents;
    for (int i = 0; i < 6; i++) {
        FileVersion v{contentOf(3000 * (i + 1) + i, 10 + i), d, d};
        v.blockSize = 1000 + 333 * i;
        contents.push_back(v.content);
        addVersion("/p/f" + std::to_string(i), v);
    }
    // Far more blocks than there are workers and credits.
    FileVersion many{contentOf(300 * 97, 77), d, d};
    many.blockSize = 97;
    contents.push_back(many.content);
    addVersion("/p/f6", many);
    for (int threads : {0, 1}) {
        ctx.threads = threads;
        std::string to = dir.file("t" + std::to_string(threads)) + "/";
        ASSERT_EQ(restore(request(to, "/p/", 0)), 0);
        for (int i = 0; i < 7; i++) EXPECT_EQ(readFile(to + "p/f" + std::to_string(i)), contents[i]) << threads;
    }
}

struct DateCase {
    const char* name;
    RestoreMode mode;
    FileTime first, second;
    const char* column;
    std::vector<std::string> expected;  // contents restored (mode 4: every one)
};

TEST_F(RestoreTest, DateRulesUseTheSameInclusiveBoundsForCountingAndRestoring) {
    FileTime d1 = ticksOf(2024, 1, 1, 0, 0, 0), d2 = ticksOf(2024, 2, 1, 0, 0, 0), d3 = ticksOf(2024, 3, 1, 0, 0, 0);
    // Backup dates run the other way round, so the column visibly matters.
    addVersion("/v/f", {"one", d1, d3});
    addVersion("/v/f", {"two", d2, d2});
    addVersion("/v/f", {"three", d3, d1});
    const DateCase cases[] = {
        {"latest", RESTORE_LATEST, 0, 0, "date", {"three"}},
        {"before d2", RESTORE_BEFORE, d2, 0, "date", {"one"}},
        {"since d3 (bound included)", RESTORE_SINCE, d3, 0, "date", {"three"}},
        {"between d1 and d2 (both included)", RESTORE_BETWEEN, d1, d2, "date", {"two"}},
        {"before d2 by backup date", RESTORE_BEFORE, d2, 0, "backup_date", {"three"}},
        {"latest by backup date", RESTORE_LATEST, 0, 0, "backup_date", {"one"}},
        {"nothing before d1", RESTORE_BEFORE, d1, 0, "date", {}},
    };
    int n = 0;
    for (const DateCase& c : cases) {
        std::string to = dir.file("d" + std::to_string(n++)) + "/";
        RestoreRequest r = request(to, "/v/", 1, c.mode);
        r.firstDate = c.first;
        r.secondDate = c.second;
        ASSERT_EQ(restore(r, c.column), 0) << c.name;
        EXPECT_NE(printed.find("restoring files[" + std::to_string(c.expected.size()) + "]"), std::string::npos)
            << c.name << ": " << printed;
        if (c.expected.empty()) EXPECT_FALSE(fs::exists(to + "v/f")) << c.name;
        else EXPECT_EQ(readFile(to + "v/f"), c.expected[0]) << c.name;
    }
}

TEST_F(RestoreTest, EveryVersionGetsItsDatedName) {
    FileTime d1 = ticksOf(2024, 1, 2, 3, 4, 5), d2 = ticksOf(2024, 6, 7, 8, 9, 10);
    addVersion("/v/f.txt", {"one", d1, d2});
    addVersion("/v/f.txt", {"two", d2, d2});
    addLink("/v/l", "f.txt", 3, d1, d2);
    ASSERT_EQ(restore(request(out, "/v/", 1, RESTORE_ALL_VERSIONS)), 0);
    EXPECT_EQ(readFile(out + "v/backup_date_2024_06_07_08_09_10_modify_date_2024_01_02_03_04_05_f.txt"), "one");
    EXPECT_EQ(readFile(out + "v/backup_date_2024_06_07_08_09_10_modify_date_2024_06_07_08_09_10_f.txt"), "two");
    EXPECT_TRUE(fs::is_symlink(out + "v/backup_date_2024_06_07_08_09_10_modify_date_2024_01_02_03_04_05_l"));
    EXPECT_EQ(allVersionsName("f", d1, d2), "f_backup_date_2024_06_07_08_09_10_modify_date_2024_01_02_03_04_05");
}

TEST_F(RestoreTest, InPlaceRestoreHonoursTheOverwriteFlag) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    std::string place = dir.file("home") + "/";
    addVersion(place + "doc.txt", {"stored", d, d});
    addVersion(place + "gone.txt", {"came back", d, d});
    fs::create_directories(place);
    writeFile(place + "doc.txt", "edited since");

    ASSERT_EQ(restore(request("", place, 1)), 0);
    EXPECT_EQ(readFile(place + "doc.txt"), "edited since");
    EXPECT_EQ(readFile(place + "gone.txt"), "came back");
    EXPECT_NE(logText().find("skipped since already present and restore overwrite option was set to false"),
              std::string::npos);

    ASSERT_EQ(restore(request("", place, 1), "date", 1), 0);
    EXPECT_EQ(readFile(place + "doc.txt"), "stored");
    EXPECT_EQ(temporaries(place), 0);
}

TEST_F(RestoreTest, DamagedVaultObjectFailsTheFileAndLeavesTheTargetAlone) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    std::string place = dir.file("home") + "/";
    FileVersion v{contentOf(10000, 3), d, d};
    v.blockSize = 4000;
    addVersion(place + "big", v);
    addVersion(place + "fine", {"fine", d, d});
    fs::create_directories(place);
    writeFile(place + "big", "precious old content");

    // One object flipped in its cipher text, then one replaced by a valid
    // object of other content.
    std::string second = v.content.substr(4000, 4000);
    uint8_t digest[32];
    sha256Buffer(second.data(), second.size(), digest);
    std::string object = objectPath(digestToHex(digest));
    std::string stored = readFile(object);
    std::string flipped = stored;
    flipped[stored.size() / 2] ^= 0x40;
    writeFile(object, flipped);
    EXPECT_EQ(restore(request("", place, 1), "date", 1), 1);
    EXPECT_EQ(readFile(place + "big"), "precious old content");
    EXPECT_EQ(readFile(place + "fine"), "fine");
    EXPECT_EQ(temporaries(place), 0);
    // The damage is kept aside and its block forgotten, to be stored
    // again; here it is stored again at once.
    EXPECT_FALSE(fs::exists(object));
    storeBlock(second);

    std::vector<uint8_t> image;
    std::string other = contentOf(4000, 99);
    ASSERT_EQ(encryptToMemory({.settings = &ctx, .identity = &ctx}, other.data(), other.size(), 6, FILE_KEY_USER, &image, nullptr, nullptr), 0);
    writeFile(object, std::string(image.begin(), image.end()));
    EXPECT_EQ(restore(request("", place, 1), "date", 1), 1);
    EXPECT_EQ(readFile(place + "big"), "precious old content");
    EXPECT_NE(logText().find("does not match its name"), std::string::npos);

    // A missing object fails the same way.
    fs::remove(object);
    EXPECT_EQ(restore(request("", place, 1), "date", 1), 1);
    EXPECT_EQ(readFile(place + "big"), "precious old content");
    EXPECT_EQ(temporaries(place), 0);
}

// Damage a restore meets is stored again: the vault's database forgets the
// block (its object kept aside first), so that the next backup stores it
// from the file. Only in the installation's own databases, and only where
// the vault is this key's: a damaged object (it deciphers, but not to its
// name) says so by itself, and so does one alone that does not decipher
// among others that do; two that do not, only with the vault's archived
// key chain. Elsewhere the database is left alone, and the closing Error
// says why.
TEST_F(RestoreTest, DamageARestoreMeetsIsForgottenOnlyInThisKeysOwnVault) {
    enum Damage { FLIPPED_INSIDE, ANOTHER_KEYS, ANOTHER_KEYS_TWICE };
    struct Case {
        const char* what;
        Damage damage;
        bool archive;           // this key's archived key chain in the vault
        bool anotherComputers;  // the databases are another computer's
        bool forgotten;
        const char* says;
    };
    const Case cases[] = {
        {"damaged", FLIPPED_INSIDE, false, false, true, "kept aside as ["},
        {"one undeciphered, the archive silent", ANOTHER_KEYS, false, false, true, "kept aside as ["},
        {"two undeciphered, the archive silent", ANOTHER_KEYS_TWICE, false, false, false,
         "its archived key chain does not say the vault is this installation's"},
        {"two undeciphered, this key's archive", ANOTHER_KEYS_TWICE, true, false, true, "kept aside as ["},
        {"damaged, another computer's databases", FLIPPED_INSIDE, false, true, false,
         "this restore reads another computer's databases"},
    };
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string place = dir.file("case" + std::to_string(++n)) + "/";
        FileVersion v{contentOf(10000, 40 + n), d, d};
        v.blockSize = 4000;
        addVersion(place + "big", v);
        std::string fine = "fine " + std::to_string(n);
        addVersion(place + "fine", {fine, d, d});
        // A block that deciphers whatever the others do, so that two
        // decipher however far the damaged file is read.
        addVersion(place + "sound", {"sound " + std::to_string(n), d, d});
        std::string second = v.content.substr(4000, 4000);
        uint8_t digest[32];
        sha256Buffer(second.data(), second.size(), digest);
        std::string object = objectPath(digestToHex(digest));
        std::string harmed = readFile(object);
        if (c.damage == FLIPPED_INSIDE) harmed[harmed.size() / 2] ^= 0x40;
        else harmed = objectUnderAnotherKey(second);
        writeFile(object, harmed);
        // The other file's one block too, another key's.
        const bool twice = c.damage == ANOTHER_KEYS_TWICE;
        if (twice) {
            uint8_t fineDigest[32];
            sha256Buffer(fine.data(), fine.size(), fineDigest);
            writeFile(objectPath(digestToHex(fineDigest)), objectUnderAnotherKey(fine));
        }
        std::string archived = ctx.vault + "/" + ctx.layoutPath[LAYOUT_SETTINGS] + "/krels3.rkey";
        if (c.archive) archiveKeyChain();
        ctx.databasesOfAnotherComputer = c.anotherComputers;
        ctx.keptAside = makeKeepAsideLedger();

        RestoreRequest r = request(dir.file("out" + std::to_string(n)) + "/", place, 1);
        RestoreOutcome outcome;
        printed = vaulttest::captureStdout([&] { restoreFiles(&ctx, &r, "date", 1, &outcome); });
        EXPECT_EQ(outcome.failed, twice ? 2u : 1u);
        int found = 0;
        isBlockInVDB(&ctx, digestToId(digest), &found, 0);
        EXPECT_EQ(found == 0, c.forgotten);
        EXPECT_EQ(!fs::exists(object), c.forgotten) << "the object kept aside";
        ASSERT_EQ(outcome.vaultDamage.size(), 1u);
        EXPECT_EQ(outcome.vaultDamage[0].rfind(twice ? "vault Local: 2 block object(s)" : "vault Local: 1 block object(s)", 0),
                  0u)
            << outcome.vaultDamage[0];
        EXPECT_NE(outcome.vaultDamage[0].find(c.says), std::string::npos) << outcome.vaultDamage[0];
        if (c.forgotten) {
            const std::string& said = outcome.vaultDamage[0];
            size_t kept = said.find(object + ".kept-") + object.size();
            EXPECT_TRUE(readFile(object + said.substr(kept, said.find(']', kept) - kept)) == harmed) << said;
        } else {
            EXPECT_TRUE(readFile(object) == harmed) << "left as it was";
        }
        fs::remove(archived);
    }
    ctx.databasesOfAnotherComputer = false;
}

// The local vault is read below its folder without following a link: an
// object that is a link to a whole copy outside the vault, or a block
// folder that is a link to a folder of such copies, is not read through;
// the file fails, and an Error names the link.
TEST_F(RestoreTest, AVaultObjectOrBlockFolderThatIsALinkIsNotReadThrough) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    std::string place = dir.file("home") + "/";
    std::string content = contentOf(3000, 8);
    addVersion(place + "f", {content, d, d});
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    std::string object = objectPath(digestToHex(digest));
    std::string copies = dir.file("copies");
    fs::create_directories(copies);
    fs::copy_file(object, copies + "/" + digestToHex(digest));
    fs::remove(object);
    fs::create_symlink(copies + "/" + digestToHex(digest), object);
    EXPECT_EQ(restore(request("", place, 1), "date", 1), 1);
    EXPECT_FALSE(fs::exists(place + "f"));
    EXPECT_NE(logText().find("[" + object + "] is a link where a file is expected"), std::string::npos);

    std::string folder = object.substr(0, object.rfind('/'));
    fs::remove_all(folder);
    fs::create_directory_symlink(copies, folder);
    EXPECT_EQ(restore(request("", place, 1), "date", 1), 1);
    EXPECT_FALSE(fs::exists(place + "f"));
    EXPECT_NE(logText().find("[" + folder + "] is a link where a folder is expected"), std::string::npos);
}

TEST_F(RestoreTest, ABlockListThatIsNotTheFileIsRefused) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    FileVersion v{contentOf(6000, 5), d, d};
    v.blockSize = 3000;
    int64_t inode = addVersion("/w/f", v);
    // Swap the two blocks: each is whole and named right, the file is not.
    vaulttest::execBound(ctx.vaultDb[0].connection, "UPDATE Inodes SET blocknum=1-blocknum WHERE inodeID=?;",
                         {inode});
    EXPECT_EQ(restore(request(out, "/w/", 1)), 1);
    EXPECT_FALSE(fs::exists(out + "w/f"));
    EXPECT_NE(logText().find("does not match its recorded identity"), std::string::npos);
}

TEST_F(RestoreTest, CataloguedPathsThatClimbOutAreRefused) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    addVersion("/z/../../escaped", {"evil", d, d});
    addVersion("/z/ok", {"ok", d, d});
    addLink("/z/../lnk", "/etc/passwd", 3, d, d);
    EXPECT_EQ(restore(request(out, "/z/", 1)), 2);
    EXPECT_EQ(readFile(out + "z/ok"), "ok");
    EXPECT_FALSE(fs::exists(dir.file("escaped")));
    EXPECT_FALSE(fs::exists(dir.path() + "/../escaped"));
    EXPECT_FALSE(fs::exists(out + "lnk"));
    EXPECT_NE(logText().find("Refusing to restore [/z/../../escaped]"), std::string::npos);
}

TEST_F(RestoreTest, ALinkPlantedInTheTargetTreeIsNotFollowed) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    addVersion("/t/sub/f", {"data", d, d});
    std::string elsewhere = dir.file("elsewhere");
    fs::create_directories(elsewhere);
    fs::create_directories(out + "t");
    fs::create_directory_symlink(elsewhere, out + "t/sub");
    // Whoever owns the link: another user, or root (or the engine's user)
    // through an earlier restore or the system.
    for (uid_t owner : {(uid_t)4242, geteuid()}) {
        if (owner != geteuid() && geteuid() != 0) continue;  // only root can plant another user's link
        ASSERT_EQ(lchown((out + "t/sub").c_str(), owner, owner), 0);
        EXPECT_EQ(restore(request(out, "/t/", 1), "date", 1), 1) << owner;
        EXPECT_FALSE(fs::exists(elsewhere + "/f")) << owner;
    }
    EXPECT_NE(logText().find("restore never follows such a link"), std::string::npos);

    // A link above the folder the user named is the user's way there.
    fs::create_directory_symlink(dir.file("out"), dir.file("via"));
    EXPECT_EQ(restore(request(dir.file("via") + "/again/", "/t/", 1)), 0);
    EXPECT_EQ(readFile(out + "again/t/sub/f"), "data");

    // A file target that is a link is replaced, not written through.
    addVersion("/u/f", {"new", d, d});
    fs::create_directories(out + "u");
    writeFile(elsewhere + "/victim", "keep");
    fs::create_symlink(elsewhere + "/victim", out + "u/f");
    EXPECT_EQ(restore(request(out, "/u/", 1), "date", 1), 0);
    EXPECT_EQ(readFile(elsewhere + "/victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(out + "u/f"));
    EXPECT_EQ(readFile(out + "u/f"), "new");
}

// In place, the folder the user named is the selection's: links on its
// way are followed (a system's merged folders), links below it never.
TEST_F(RestoreTest, InPlaceFollowsLinksAboveTheSelectionOnly) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    std::string real = dir.file("real"), via = dir.file("via");
    fs::create_directories(real + "/sel/sub");
    fs::create_directory_symlink(real, via);
    addVersion(via + "/sel/f", {"through the named path", d, d});
    addVersion(via + "/sel/sub/g", {"below", d, d});
    std::string elsewhere = dir.file("elsewhere");
    fs::create_directories(elsewhere);
    fs::remove(real + "/sel/sub");
    fs::create_directory_symlink(elsewhere, real + "/sel/sub");  // root's own, when run as root

    EXPECT_EQ(restore(request("", via + "/sel/", 1), "date", 1), 1);
    EXPECT_EQ(readFile(real + "/sel/f"), "through the named path");
    EXPECT_FALSE(fs::exists(elsewhere + "/g"));
    EXPECT_NE(logText().find("restore never follows such a link"), std::string::npos);
}

// A Linux name holds any byte but "/" and NUL: every such name comes back
// under its own path, never another.
TEST_F(RestoreTest, HardNamesComeBackUnderTheirOwnPaths) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    const std::vector<std::string> names = {
        "r\\y", "\\lead", "tab\tname", "line\nfeed", "bell\x07", "star*q?[x]", "-leading-dash", "del\x7f",
        "sp ace ", std::string(255, 'n'),
    };
    addVersion("/h/r/y", {"the other file", d, d});
    for (size_t i = 0; i < names.size(); i++) addVersion("/h/" + names[i], {"content " + std::to_string(i), d, d});
    addLink("/h/link\\to", "r\\y", 3, d, d);

    ASSERT_EQ(restore(request(out, "/h/", 1)), 0) << logText();
    EXPECT_EQ(readFile(out + "h/r/y"), "the other file");
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(readFile(out + "h/" + names[i]), "content " + std::to_string(i)) << names[i];
    EXPECT_EQ(fs::read_symlink(out + "h/link\\to"), "r\\y");
    EXPECT_FALSE(fs::exists(out + "h/link/to"));

    // A selection naming such a file selects it, and only it.
    std::string one = dir.file("one") + "/";
    ASSERT_EQ(restore(request(one, "/h/r\\y", 0)), 0);
    EXPECT_EQ(readFile(one + "h/r\\y"), "content 0");
    EXPECT_FALSE(fs::exists(one + "h/r/y"));
}

// A path longer than the system's limit is made one folder at a time.
TEST_F(RestoreTest, PathsBeyondThePathLimitAreRestored) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    std::string deep = "/deep";
    while (deep.size() < 5000) deep += "/" + std::string(200, (char)('a' + deep.size() % 26));
    addVersion(deep + "/f", {"far down", d, d});
    ASSERT_EQ(restore(request(out, "/deep/", 1)), 0) << logText();
    std::string target = dir.file("out") + deep + "/f";
    auto readLong = [](const std::string& path) {
        std::string text;
        int fd = openLongPath(path.c_str(), O_RDONLY);
        char buffer[64];
        ssize_t n = fd >= 0 ? read(fd, buffer, sizeof buffer) : -1;
        if (n > 0) text.assign(buffer, (size_t)n);
        if (fd >= 0) close(fd);
        return text;
    };
    EXPECT_EQ(readLong(target), "far down");
    // Present now: without overwrite it is skipped, not replaced.
    int fd = openLongPath(target.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "edited", 6), 6);
    close(fd);
    ASSERT_EQ(restore(request(out, "/deep/", 1)), 0);
    EXPECT_EQ(readLong(target), "edited");
    EXPECT_EQ(deleteTree(dir.file("out").c_str()), 0);
}

// With restoremodifydate the folders that a restore writes into get their
// recorded times after their content is in place.
TEST_F(RestoreTest, FoldersGetTheirTimesBackAfterTheirContent) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    FileTime top = ticksOf(2021, 5, 6, 7, 8, 9) + 1234500, sub = ticksOf(2022, 1, 2, 3, 4, 5);
    addVersion("/m/f", {"f", d, d});
    addVersion("/m/s/g", {"g", d, d});
    addLink("/m/s/l", "g", 3, d, d);
    addFolder("/m/empty/");
    vaulttest::execBound(fs(), "UPDATE Dirs SET mtime=? WHERE path='/m/';", {top});
    vaulttest::execBound(fs(), "UPDATE Dirs SET mtime=? WHERE path='/m/s/';", {sub});
    vaulttest::execBound(fs(), "UPDATE Dirs SET mtime=? WHERE path='/m/empty/';", {sub});
    ASSERT_EQ(restore(request(out, "/m/", 1)), 0);
    EXPECT_EQ(lstatOf(out + "m").st_mtim.tv_sec, fileTimeToTime(&top));
    EXPECT_EQ(lstatOf(out + "m").st_mtim.tv_nsec, 123450000);
    EXPECT_EQ(lstatOf(out + "m/s").st_mtim.tv_sec, fileTimeToTime(&sub));
    EXPECT_FALSE(fs::exists(out + "m/empty"));

    // A folder the restore leaves alone (everything skipped) keeps its time.
    struct timespec later[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (out + "m").c_str(), later, 0), 0);
    ASSERT_EQ(restore(request(out, "/m/", 1)), 0);
    EXPECT_EQ(lstatOf(out + "m").st_mtim.tv_sec, 1700000000);

    // Without the setting the folders keep the time of the restore.
    ctx.restoremodifydate = 0;
    std::string again = dir.file("again") + "/";
    ASSERT_EQ(restore(request(again, "/m/", 1)), 0);
    EXPECT_GT(lstatOf(again + "m").st_mtim.tv_sec, fileTimeToTime(&d));
}

// A temporary file that a killed restore left beside its target goes with
// the next restore into that folder; those of running restores stay.
TEST_F(RestoreTest, LeftoversOfAKilledRestoreAreRemoved) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    addVersion("/k/f", {"f", d, d});
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);  // a process that is gone
    std::string folder = out + "k/";
    fs::create_directories(folder);
    std::string stale = ".f.krs" + std::to_string(child) + "_7.tmp";
    std::string running = ".f.krs" + std::to_string(getppid()) + "_7.tmp";
    writeFile(folder + stale, "half a file");
    fs::create_symlink("nowhere", folder + ".l.krs" + std::to_string(child) + "_8.tmp");
    writeFile(folder + running, "in progress");
    writeFile(folder + ".mine.krsnotes.tmp", "a user's file");
    ASSERT_EQ(restore(request(out, "/k/", 1)), 0);
    EXPECT_EQ(readFile(folder + "f"), "f");
    EXPECT_FALSE(fs::exists(folder + stale));
    EXPECT_FALSE(fs::is_symlink(folder + ".l.krs" + std::to_string(child) + "_8.tmp"));
    EXPECT_TRUE(fs::exists(folder + running));
    EXPECT_TRUE(fs::exists(folder + ".mine.krsnotes.tmp"));
}

TEST_F(RestoreTest, AStopLeavesNoPartialFile) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    FileVersion v{contentOf(9000, 4), d, d};
    v.blockSize = 1000;
    int64_t inode = addVersion("/s/f", v);
    fs::create_directories(out);
    writeFile(out + "f", "before");
    RestoreVersion version;
    version.inodeID = inode;
    version.sumID = inode;
    version.bytes = v.content.size();
    for (int threads : {0, 1}) {
        ctx.threads = threads;
        initRestoreThreads(&ctx, &ctx);
        ctx.interruptedFlag = 1;
        EXPECT_EQ(restoreFile(sources(), (out + "f").c_str(), version, nullptr, nullptr, nullptr),
                  RESTORE_FILE_STOPPED);
        freeRestoreThreads();
        EXPECT_EQ(readFile(out + "f"), "before");
        EXPECT_EQ(temporaries(out), 0);
        ctx.interruptedFlag = 0;
    }
    EXPECT_EQ(restoreFile(sources(), (out + "f").c_str(), version, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(readFile(out + "f"), v.content);
}

// The counter of the next temporary sibling name this process takes.
uint64_t nextSiblingNumber() {
    std::string probe = temporarySiblingName("probe");
    return std::stoull(probe.substr(probe.rfind('_') + 1)) + 1;
}

// A file whose temporary file cannot be made fails alone, with the result
// of a failed fetch, and leaves its target as it was; the others restore.
TEST_F(RestoreTest, AnAssemblyFileThatCannotBeMadeFailsItsFileOnly) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    FileVersion several{contentOf(9000, 8), d, d};
    several.blockSize = 1000;
    addVersion("/t/empty", {"", d, d});
    addVersion("/t/one", {"a single block", d, d});
    addVersion("/t/several", several);
    addVersion("/t/fine", {"fine", d, d});
    const char* kinds[] = {"empty", "one", "several"};
    int run = 0;
    for (int threads : {0, 1}) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(std::string(kind) + (threads ? " pooled" : " sequential"));
            ctx.threads = threads;
            std::string to = dir.file("blocked" + std::to_string(run++)) + "/";
            std::string folder = to + "t/";
            fs::create_directories(folder);
            writeFile(folder + kind, "old content");
            // Every name the victim's temporary could take is a folder; the
            // other files of the run take some of the numbers meanwhile.
            uint64_t first = nextSiblingNumber();
            for (uint64_t n = first; n < first + 120; n++)
                fs::create_directory(folder + "." + kind + ".krs" + std::to_string(getpid()) + "_" +
                                     std::to_string(n) + ".tmp");

            size_t logged = logText().size();
            EXPECT_EQ(restore(request(to, "/t/", 1), "date", 1), 1);
            EXPECT_EQ(readFile(folder + kind), "old content");
            EXPECT_EQ(readFile(folder + "fine"), "fine");
            for (const char* other : kinds) {
                if (strcmp(other, kind) != 0) {
                    EXPECT_TRUE(fs::is_regular_file(folder + other)) << other;
                }
            }
            // No temporary file is left: only the folders in the way.
            for (auto& e : fs::directory_iterator(folder)) {
                if (e.path().filename().string().find(".krs") != std::string::npos) {
                    EXPECT_TRUE(e.is_directory()) << e.path();
                }
            }
            std::string log = logText().substr(logged);
            EXPECT_NE(log.find(std::string("Error -3 encountered restoring file [/t/") + kind + "]"),
                      std::string::npos);
            EXPECT_NE(log.find("unable to open file " + folder + kind + " because of System Error Code 17"),
                      std::string::npos);
        }
    }
}

TEST_F(RestoreTest, EmptyFoldersAreMadeWithTheirModesWhenAsked) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    addFolder("/e/empty/", permissionWord(0, 0, 040705));
    addVersion("/e/f", {"x", d, d});
    ASSERT_EQ(restore(request(out, "/e/", 1)), 0);
    EXPECT_FALSE(fs::exists(out + "e/empty"));

    ctx.restoreemptyfolders = 1;
    ASSERT_EQ(restore(request(out, "/e/", 1)), 0);
    ASSERT_TRUE(fs::is_directory(out + "e/empty"));
    EXPECT_EQ(lstatOf(out + "e/empty").st_mode & 07777, 0705u);
}

// Every permission bit of a recorded mode comes back, the group's and the
// others' as well as the owner's; the set-id and sticky bits never do. A
// folder the restore makes is never more open than recorded.
TEST_F(RestoreTest, RecordedModesComeBackBitForBit) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    struct Case {
        uint32_t recorded;
        mode_t restored;
    };
    const Case files[] = {
        {0100777, 0777}, {0100666, 0666}, {0100664, 0664}, {0100644, 0644}, {0100604, 0604},
        {0100070, 0070}, {0100007, 0007}, {0100751, 0751}, {0100444, 0444}, {0100400, 0400},
        {0104755, 0755}, {0102775, 0775}, {0101777, 0777},
    };
    const Case emptyFolders[] = {{040777, 0777}, {040775, 0775}, {040750, 0750}, {040705, 0705}, {040711, 0711}};
    auto name = [](uint32_t mode) {
        char text[16];
        snprintf(text, sizeof text, "%06o", mode);
        return std::string(text);
    };
    for (const Case& c : files) addVersion("/modes/f" + name(c.recorded), {"x", d, d, permissionWord(0, 0, c.recorded)});
    for (const Case& c : emptyFolders) addFolder("/modes/d" + name(c.recorded) + "/", permissionWord(0, 0, c.recorded));
    addFolder("/modes/full/", permissionWord(0, 0, 040750));
    addVersion("/modes/full/f", {"y", d, d, permissionWord(0, 0, 0100666)});
    ctx.restoreemptyfolders = 1;

    ASSERT_EQ(restore(request(out, "/modes/", 1)), 0);
    for (const Case& c : files) {
        std::string path = out + "modes/f" + name(c.recorded);
        EXPECT_EQ(lstatOf(path).st_mode & 07777, c.restored) << path;
    }
    for (const Case& c : emptyFolders) {
        std::string path = out + "modes/d" + name(c.recorded);
        ASSERT_TRUE(fs::is_directory(path)) << path;
        EXPECT_EQ(lstatOf(path).st_mode & 07777, c.restored) << path;
    }
    EXPECT_EQ(lstatOf(out + "modes/full/f").st_mode & 07777, 0666u);
    EXPECT_EQ(lstatOf(out + "modes/full").st_mode & 07777 & ~0750u, 0u);
}

// A file made in a folder that hands its group down gets the folder's
// group, not the restoring process's: a recorded group equal to the
// process's must still be given to it.
TEST_F(RestoreTest, RecordedOwnersWinOverWhatAFolderHandsDown) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder another group needs root";
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    const gid_t folderGroup = getegid() + 4242;
    struct Case {
        const char* name;
        uint32_t uid, gid;
    } cases[] = {
        {"own", geteuid(), getegid()},
        {"folders", geteuid(), folderGroup},
        {"other", 4321, 8765},
    };
    for (const Case& c : cases) addVersion(std::string("/g/") + c.name, {c.name, d, d, permissionWord(c.uid, c.gid, 0100644)});
    std::string folder = out + "g";
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), geteuid(), folderGroup), 0);
    ASSERT_EQ(chmod(folder.c_str(), 02775), 0);

    ASSERT_EQ(restore(request(out, "/g/", 1)), 0);
    for (const Case& c : cases) {
        struct stat st = lstatOf(folder + "/" + c.name);
        EXPECT_EQ(st.st_uid, c.uid) << c.name;
        EXPECT_EQ(st.st_gid, c.gid) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
    }
}

// Files, links and folders, empty or not, get their recorded times only
// with restoremodifydate; without it each keeps the time the restore gave
// it.
TEST_F(RestoreTest, RecordedTimesOnlyWithRestoreModifyDate) {
    FileTime d = ticksOf(2021, 5, 6, 7, 8, 9);
    FileTime folderTime = ticksOf(2022, 1, 2, 3, 4, 5);
    addVersion("/t/sub/f", {"f", d, d});
    addLink("/t/sub/l", "f", 3, d, d);
    addFolder("/t/empty/");
    for (const char* folder : {"/t/", "/t/sub/", "/t/empty/"})
        vaulttest::execBound(fs(), "UPDATE Dirs SET mtime=? WHERE path=?;", {folderTime, std::string(folder)});
    ctx.restoreemptyfolders = 1;

    struct Entry {
        const char* path;
        FileTime recorded;
    };
    const Entry entries[] = {{"t", folderTime}, {"t/sub", folderTime}, {"t/empty", folderTime},
                             {"t/sub/f", d},    {"t/sub/l", d}};
    for (int setting : {1, 0}) {
        SCOPED_TRACE(setting);
        ctx.restoremodifydate = setting;
        std::string location = dir.file("times" + std::to_string(setting)) + "/";
        time_t before = time(nullptr);
        ASSERT_EQ(restore(request(location, "/t/", 1)), 0);
        for (const Entry& e : entries) {
            struct stat st = lstatOf(location + e.path);
            ASSERT_NE(st.st_mode, 0u) << e.path;
            if (setting)
                EXPECT_EQ(st.st_mtim.tv_sec, fileTimeToTime(&e.recorded)) << e.path;
            else
                EXPECT_GE(st.st_mtim.tv_sec, before - 1) << e.path;
        }
    }
}

// A restore never gives a folder more than its recorded mode: the folders
// it makes start 0700 and get their recorded modes once their content is
// in; one without a recorded mode stays 0700. Folders that were there
// already keep theirs.
TEST_F(RestoreTest, MadeFoldersGetAtMostTheirRecordedModes) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    const struct {
        const char* folder;
        uint64_t recorded;  // 0: none recorded
        mode_t restored;
    } folders[] = {
        {"/f/", 040750, 0750},          {"/f/priv/", 040700, 0700},  {"/f/priv/deep/", 040711, 0711},
        {"/f/open/", 040755, 0755},     {"/f/none/", 0, 0700},       {"/f/exec/", 040500, 0500},
    };
    for (const auto& f : folders) {
        addFolder(f.folder, f.recorded ? permissionWord(0, 0, f.recorded) : 0);
        addVersion(std::string(f.folder) + "file", {f.folder, d, d, permissionWord(0, 0, 0100600)});
    }
    addLink("/f/none/link", "file", 3, d, d);
    for (int emptyFolders : {0, 1}) {
        ctx.restoreemptyfolders = emptyFolders;
        std::string to = dir.file("empty" + std::to_string(emptyFolders)) + "/";
        ASSERT_EQ(restore(request(to, "/f/", 1)), 0) << logText();
        for (const auto& f : folders) {
            std::string path = to + std::string(f.folder).substr(1);
            EXPECT_EQ(readFile(path + "file"), f.folder) << emptyFolders;
            EXPECT_EQ(lstatOf(path).st_mode & 07777, f.restored) << f.folder << " restoreemptyfolders " << emptyFolders;
        }
    }

    // Into folders that are there: their modes stay.
    std::string to = dir.file("existing") + "/";
    fs::create_directories(to + "f/priv");
    chmod((to + "f").c_str(), 0751);
    chmod((to + "f/priv").c_str(), 0777);
    ctx.restoreemptyfolders = 0;
    ASSERT_EQ(restore(request(to, "/f/", 1)), 0);
    EXPECT_EQ(lstatOf(to + "f").st_mode & 07777, 0751u);
    EXPECT_EQ(lstatOf(to + "f/priv").st_mode & 07777, 0777u);
    EXPECT_EQ(lstatOf(to + "f/priv/deep").st_mode & 07777, 0711u);
}

// The levels missing on the way to a folder start 0700: a folder's recorded
// mode and owner are its own, not its parents'.
TEST(TargetFolders, OnlyTheFolderItselfTakesItsPermissionWord) {
    testsupport::TempDir dir;
    std::string base = dir.file("base") + "/";
    fs::create_directories(base);
    const struct {
        const char* folder;
        uint64_t word;
        std::vector<std::pair<const char*, mode_t>> modes;
    } cases[] = {
        {"a/b/c/", permissionWord(0, 0, 040755), {{"a", 0700}, {"a/b", 0700}, {"a/b/c", 0755}}},
        {"x/y/", 0, {{"x", 0700}, {"x/y", 0700}}},
        {"a/b/d/", permissionWord(0, 0, 040555), {{"a", 0700}, {"a/b/d", 0555}}},
    };
    for (const auto& c : cases) {
        SharedFolder folder;
        std::string failedAt;
        int err = 0;
        ASSERT_EQ(openTargetFolder(base, base + c.folder, 1, c.word, &folder, &failedAt, &err), TARGET_FOLDER_OK)
            << c.folder << " " << failedAt << " " << err;
        for (const auto& [path, mode] : c.modes)
            EXPECT_EQ(lstatOf(base + path).st_mode & 07777, mode) << c.folder << " " << path;
    }
}

TEST_F(RestoreTest, UnsupportedLinkTypesCountAndTheCommandGoesOn) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    addLink("/k/seven", "x", 7, d, d);
    addLink("/k/junction", "C:\\x", 5, d, d);
    addLink("/k/alias", "/k/f", 8, d, d);
    addVersion("/k/f", {"f", d, d});
    EXPECT_EQ(restore(request(out, "/k/", 1)), 2);
    EXPECT_EQ(readFile(out + "k/f"), "f");
    std::string log = logText();
    EXPECT_NE(log.find("unsupported link type 7"), std::string::npos);
    EXPECT_NE(log.find("could not create Windows junction point"), std::string::npos);
    EXPECT_NE(log.find("Unable to restore alias"), std::string::npos);
}

TEST_F(RestoreTest, ASelectionNamesAFileAFolderOrItsDirectChildren) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    addVersion("/Users/A/x", {"x", d, d});
    addVersion("/Users/A/B/y", {"y", d, d});
    addVersion("/Users/Ab", {"ab", d, d});
    struct Case {
        std::string selection;
        int recursive;
        std::vector<std::string> restored, absent;
    } cases[] = {
        {"/Users/A/", 0, {"Users/A/x"}, {"Users/A/B/y", "Users/Ab"}},
        {"/users/a/", 1, {}, {"Users/A/x", "Users/A/B/y"}},  // another folder on this file system
        {"/Users/A", 1, {"Users/A/x", "Users/A/B/y"}, {"Users/Ab"}},
        {"/Users/A/x", 0, {"Users/A/x"}, {"Users/A/B/y"}},
        {"/Users/Ab", 0, {"Users/Ab"}, {"Users/A/x"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string to = dir.file("s" + std::to_string(n++)) + "/";
        ASSERT_EQ(restore(request(to, c.selection, c.recursive)), 0) << c.selection;
        for (const std::string& p : c.restored) EXPECT_TRUE(fs::exists(to + p)) << c.selection << " " << p;
        for (const std::string& p : c.absent) EXPECT_FALSE(fs::exists(to + p)) << c.selection << " " << p;
    }
}

TEST(RestoreTargets, LocationsAndCataloguedPathForms) {
    struct Case {
        const char *location, *path, *target;
    } cases[] = {
        {"/r/", "/a/f", "/r/a/f"},
        {"/r", "/a/f", "/r/a/f"},
        {"", "/a/f", "/a/f"},
        {"/r/", "\\\\?\\c:\\x\\y", "/r/C/x/y"},
        {"/r/", "\\\\?\\UNC\\srv\\share\\f", "/r/srv/share/f"},
        {"\\\\.\\PhysicalDrive0", "/a/f", ""},
        // "\\" in a Linux name is a byte of the name, in the location too.
        {"/r/", "/sub/r\\y", "/r/sub/r\\y"},
        {"", "/sub/r\\y", "/sub/r\\y"},
        {"/o\\ut/", "/a/f", "/o\\ut/a/f"},
        {"/r/", "/t\tb/l\nf", "/r/t\tb/l\nf"},
    };
    for (const Case& c : cases) EXPECT_EQ(restoreTargetPath(c.location, c.path), c.target) << c.path;
}

TEST_F(RestoreTest, VaultChoiceFollowsTheDownloadFigures) {
    for (int slot : {1, 2}) {
        ASSERT_EQ(openVaultDB(vaultDbPath(dir.path(), slot, 0).c_str(), &ctx.vaultDb[slot], 0, 0), 0);
        vaulttest::execBound(ctx.vaultDb[slot].connection, "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (7,1,0);", {});
    }
    vaulttest::execBound(ctx.vaultDb[0].connection, "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (7,1,0);", {});
    struct Case {
        int dolocal;
        uint16_t mask;
        double local, one, two;
        uint16_t methodTwo;
        int chosen;
    } cases[] = {
        {1, 3, 10, 10, 5, METHOD_S3, 0},   // a tie keeps the local vault
        {1, 3, 10, 11, 12, METHOD_S3, 2},  // the best figure wins
        {0, 3, 0, 0, 0, METHOD_S3, 1},     // all 0: the first in slot order
        {1, 1, 1, 5, 50, METHOD_S3, 1},    // slot 2 is outside the mask
        {0, 3, 0, 1, 9, METHOD_FTP, 1},    // slot 2 moves no data here
        {0, 0, 0, 0, 0, METHOD_S3, -1},
    };
    for (const Case& c : cases) {
        ctx.dolocal = c.dolocal;
        ctx.rindices = c.mask;
        ctx.throughputDown = {c.local, c.one, c.two};
        ctx.rmethod[1] = METHOD_S3;
        ctx.rmethod[2] = c.methodTwo;
        EXPECT_EQ(chooseRestoreVault(sources(), 7), c.chosen);
    }
    EXPECT_EQ(chooseRestoreVault(sources(), 8), -1);
}

TEST_F(RestoreTest, TheWholeFileFormDecryptsIntoPlace) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    std::string plain = contentOf(9000, 7);
    std::string source = dir.file("plain"), encrypted = dir.file("whole");
    writeFile(source, plain);
    ASSERT_EQ(encryptFileWithUserKey({.settings = &ctx, .identity = &ctx}, source.c_str(), encrypted.c_str(), nullptr, nullptr, 0, "x", 6, 0), 0);
    std::string image = readFile(encrypted);
    // The encrypted file cut into blocks as stored, catalogued with ver 0.
    uint8_t whole[32];
    sha256Buffer(plain.data(), plain.size(), whole);
    int64_t inode = digestToId(whole);
    for (size_t at = 0, n = 0; at < image.size(); at += 4096, n++) {
        std::string piece = image.substr(at, 4096);
        uint8_t digest[32];
        sha256Buffer(piece.data(), piece.size(), digest);
        std::string hex = digestToHex(digest);
        writeFile(objectPath(hex), piece);
        ASSERT_EQ(insertBlockInVDBV2(&ctx, digest, digestToId(digest), -1, (int64_t)piece.size(), 0), 0);
        vaulttest::execBound(ctx.vaultDb[0].connection, "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (?,?,?);",
                             {inode, digestToId(digest), (int64_t)n});
    }
    RestoreVersion v;
    v.inodeID = inode;
    v.ver = 0;
    v.bytes = plain.size();
    v.meta.date = d;
    v.source = "/w/f";
    uint64_t fetched = 0;
    EXPECT_EQ(restoreFile(sources(), (out + "f").c_str(), v, &fetched, nullptr, nullptr), 0);
    EXPECT_EQ(readFile(out + "f"), plain);
    EXPECT_EQ(fetched, image.size());
    EXPECT_EQ(temporaries(out), 0);
}

}  // namespace

namespace {

// A block a remote vault cannot give: the fetch says so by its result, and
// gives why beside it for the restore's Error (the back end's libcurl code
// read apart from the storage result it became).
TEST_F(RestoreTest, AFailedRemoteFetchGivesItsCause) {
    StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
    row.download = [](const SlotCall&, const char*, const char*) { return passCurlCode(28); };
    setStorageMethodOpsForTests(METHOD_WINSVC, &row);
    ctx.rmethod[1] = METHOD_WINSVC;
    std::string folder = "blocks";
    RestoreBlockRef block;
    block.slot = 1;
    block.folder = &folder;
    memset(block.hex, 'a', 64);
    std::vector<uint8_t> bytes;
    uint64_t fetched = 0;
    StorageStatus cause;
    EXPECT_EQ(fetchRestoreBlock(&ctx, 0, block, 1, 1, &bytes, &fetched, &cause), BLOCK_DOWNLOAD_FAILED);
    resetStorageMethodOpsForTests();
    EXPECT_EQ(vaultCauseText(&ctx, 1, cause),
              std::string("vault ") + slotLabel(&ctx, 1) + ": the copy failed: libcurl error 28 (Timeout was reached)");
}

}  // namespace
