// The encryption key of an installation that has backups, through the real
// krels3 binary and a local vault: -pwe and the GUI's sign-up keep the key
// the stored blocks were made with, a backup whose key does not decipher
// them stops before it writes anything, and a restore of such blocks says
// why, once. A vault holds one key's objects: a second installation of the
// computer with another key, or with none, leaves the first one's vault as
// it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/gui_test_util.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/keepaside.h"
#include "foundation/keychain.h"
#include "foundation/sha256.h"
#include "support/keychain_files.h"
#include "support/planted_object.h"
#include "support/test_support.h"

using testsupport::installedEncryptionKey;
using testsupport::makeInstallation;
using testsupport::objectOfAnotherKey;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

const char* const DEFAULT_MASTER_KEY = "krels3#";
const char* const KEY_KEPT = "Error: The encryption key was not changed: ";
const char* const KEY_MISMATCH =
    "The encryption key does not match the vault's contents: no block object read whole from vault Local";
const char* const RULES = "Password must be between 7 and 32 characters long.";
const char* const OTHER_VAULT = "the blocks stored in the local vault do not decipher with it";
const char* const UNDECIPHERED = "4 file(s) could not be restored: their stored blocks do not decipher with the "
                                 "installed encryption key. The encryption key was most likely changed after those "
                                 "files were backed up";

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Writes another encryption key into the key chain the way a copied or
// hand-edited key chain would bring it: without the engine's knowledge.
void replaceKeyBehindTheEnginesBack(const std::string& folder, const char* key) {
    EngineContext keys;
    freeINI(&keys);
    keys.brand = "krels3";
    keys.path = folder;
    ASSERT_EQ(readKeyChainFile(&keys, &keys, (folder + "/krels3.key").c_str()), 0);
    ASSERT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_EKEY, KEYCHAIN_EKEY, {.label = "Local", .value = key}), 0);
    freeINI(&keys);
}

// One byte of the object's first cipher block flipped (bit rot, a bad
// sector read back): whole, but its header no longer deciphers.
void flipFirstCipherBlock(const std::string& object) {
    std::string bytes = readFile(object);
    bytes[12] = (char)(bytes[12] ^ 0x10);
    writeFile(object, bytes);
}

class KeyChange : public ::testing::Test {
protected:
    void SetUp() override {
        // A recording xdg-open first on the PATH of the runs: nothing a run
        // starts reaches a browser.
        fs::create_directories(dir.file("bin"));
        writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
        fs::permissions(dir.file("bin/xdg-open"), fs::perms::owner_all);
        const char* path = getenv("PATH");
        browserPath = "PATH=" + dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin");
        engine = makeInstallation(dir.path(), "debug = 1\n");
        fs::create_directories(dir.file("src/sub"));
        files = {{"/a.txt", "alpha\n"},
                 {"/b.bin", std::string(70000, 'b') + "tail"},
                 {"/sub/c.txt", "the third file\n"},
                 {"/sub/d.txt", std::string(3000, 'd')}};
        for (const auto& [name, content] : files) writeFile(dir.file("src") + name, content);
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + dir.file("src") + "  /s\n");
    }

    RunResult run(std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), engine);
        RunResult r = runProgram(words, {browserPath}, input);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.file("logs"), ec)) seenLogs += readFile(entry.path());
        return r;
    }

    // Versions whose content is stored in blocks.
    std::string storedVersions() {
        return runProgram({"/usr/bin/sqlite3", dir.file("fs.db"),
                           "SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0,-1,-2);"})
            .out;
    }

    // Every file in the vault, the logs and status.db too.
    std::map<std::string, std::string> everyVaultFile() {
        std::map<std::string, std::string> found;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir.file("vault"), ec))
            if (e.is_regular_file()) found[e.path().string()] = readFile(e.path().string());
        return found;
    }

    // The vault's object of a file's content (one block).
    std::string objectOf(const std::string& content) {
        uint8_t digest[32];
        sha256Buffer(content.data(), content.size(), digest);
        std::string name = digestToHex(digest);
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir.file("vault"), ec))
            if (e.path().filename() == name) return e.path().string();
        ADD_FAILURE() << "no object " << name;
        return dir.file("none");
    }

    // Another installation of the same computer (the same identity) in
    // `folder`, pointed at this one's vault and selection, with `key` (none
    // when null) set while its own vault was still empty.
    std::string secondInstallation(const std::string& folder, const char* key) {
        std::string second = makeInstallation(folder);
        if (key) {
            EXPECT_EQ(runProgram({second, "-pwe", "-"}, {}, std::string(key) + "\n").status, 0);
        }
        pointAtVault(folder, dir.file("vault"));
        writeFile(folder + "/krels3.sel", readFile(dir.file("krels3.sel")));
        return second;
    }

    // The backup after `objects` were damaged goes on, with an Error that
    // names each object; the next run is clean, and every file restores.
    void expectDamageStoredAgain(const std::vector<std::string>& objects) {
        seenLogs.clear();
        RunResult r = run({"-upload"});
        EXPECT_NE(r.status, 0) << "its Errors";
        EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << r.out;
        for (const std::string& object : objects)
            EXPECT_NE(seenLogs.find("Error   : Block object [" + object + "] of vault Local is damaged"),
                      std::string::npos)
                << object << "\n"
                << seenLogs;
        RunResult next = run({"-upload"});
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        expectEveryFileRestores(dir.file("out"));
    }

    void expectEveryFileRestores(const std::string& target) {
        RunResult r = run({"-r", target, dir.file("src") + "/", "1", "M", "0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& [name, content] : files)
            EXPECT_TRUE(readFile(target + dir.file("src") + name) == content) << name;
    }

    // The block objects below `vault` and the objects kept aside there,
    // each with its bytes (archives and logs left out).
    std::map<std::string, std::string> objectsIn(const std::string& vault) {
        std::map<std::string, std::string> found;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(vault, ec)) {
            std::string name = e.path().filename().string();
            bool object = name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
            if (e.is_regular_file() && (object || isKeptAsideName(name))) found[e.path().string()] = readFile(e.path());
        }
        return found;
    }

    // The names of `wanted` that the engine restores whole (below the
    // source folder, into a fresh folder).
    std::set<std::string> wholeRestores(const std::string& engineAt,
                                        const std::vector<std::pair<std::string, std::string>>& wanted) {
        std::string target = dir.file("restored" + std::to_string(++restores));
        runProgram({engineAt, "-r", target, dir.file("src") + "/", "1", "M", "0"});
        std::set<std::string> whole;
        for (const auto& [name, content] : wanted) {
            std::string path = target + dir.file("src") + name;
            if (fs::is_regular_file(path) && readFile(path) == content) whole.insert(name);
        }
        return whole;
    }

    // The first installation (key FirstKey1) backs up with `firstsOwn`
    // among its files (and `firstsOthers` more of its own); its vault is
    // moved to vault-old (a new disk), and a reinstall in `folder` with
    // another key backs up into the empty vault with `secondsOwn` in their
    // place. Returns the reinstall's engine.
    const std::string firstsOwn = "only the first installation has this file\n";
    const std::string secondsOwn = "only the second installation has this file\n";
    std::string reinstallWithAnotherKey(const std::string& folder, int firstsOthers = 0) {
        EXPECT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
        writeFile(dir.file("src/first.txt"), firstsOwn);
        for (int n = 0; n < firstsOthers; n++)
            writeFile(dir.file("src/first" + std::to_string(n) + ".txt"), firstsOwn + std::to_string(n));
        EXPECT_EQ(run({"-upload"}).status, 0);
        fs::rename(dir.file("vault"), dir.file("vault-old"));
        fs::remove(dir.file("src/first.txt"));
        for (int n = 0; n < firstsOthers; n++) fs::remove(dir.file("src/first" + std::to_string(n) + ".txt"));
        writeFile(dir.file("src/second.txt"), secondsOwn);
        std::string second = secondInstallation(folder, "SecondKey2");
        EXPECT_EQ(runProgram({second, "-upload"}).status, 0);
        return second;
    }

    // The first installation's settings folder (its archived key chain)
    // put back over the reinstall's from vault-old, and with `withObjects`
    // its objects beside the reinstall's (none replaced).
    void putBackFirstsSettings(bool withObjects) {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir.file("vault-old"), ec)) {
            std::string relative = fs::relative(e.path(), dir.file("vault-old")).string();
            fs::path to = dir.file("vault") + "/" + relative;
            bool settings = relative.find("/settings/") != std::string::npos;
            if (e.is_directory()) {
                if (settings || withObjects) fs::create_directories(to);
            } else if (settings) {
                fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
            } else if (withObjects && !fs::exists(to) && e.path().filename().string().size() == 64) {
                fs::copy_file(e.path(), to);
            }
        }
    }

    // Points the installation in `folder` at the vault folder.
    static void pointAtVault(const std::string& folder, const std::string& vault) {
        std::string settings = readFile(folder + "/krels3.ini");
        size_t at = settings.find("vault = ");
        settings.replace(at, settings.find('\n', at) - at, "vault = " + vault);
        writeFile(folder + "/krels3.ini", settings);
    }

    // Where another local user can reach it (WhatAnotherUserPuts...), also
    // when $TMPDIR lies under a folder of root's own.
    TempDir dir{"krels3keychange", testsupport::TempPlace::OTHERS_MAY_ENTER};
    std::string engine, seenLogs, browserPath;
    std::vector<std::pair<std::string, std::string>> files;
    int restores = 0;
};

// The vault object of the content below `vault` (one block), or "".
std::string objectIn(const std::string& vault, const std::string& content) {
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    std::string name = digestToHex(digest);
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(vault, ec))
        if (e.path().filename() == name) return e.path().string();
    return "";
}

// The fault: another key given after a backup was stored, the next backup
// shared the old blocks, and a restore brought back only the files changed
// since. Now the key stays while backups exist; the same key given again,
// and any key on an installation without backups, are taken as before.
TEST_F(KeyChange, AnotherKeyIsRefusedOnceBackupsExist) {
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-pwe", "-"}, "SecondKey2\n").status, 0) << "no backup yet: the key may change";
    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(storedVersions(), "4\n");
    std::string keyChain = readFile(dir.file("krels3.key"));

    for (const char* other : {"OtherKey22\n", "'OtherKey22'\n"}) {
        r = run({"-pwe", "-"}, other);
        EXPECT_NE(r.status, 0) << other;
        EXPECT_EQ(r.out.find(KEY_KEPT), 0u) << r.out;
        EXPECT_NE(r.out.find("The key cannot be changed once backups exist"), std::string::npos) << r.out;
        EXPECT_EQ(occurrences(r.out, "\n"), 1u) << r.out;
        EXPECT_EQ(readFile(dir.file("krels3.key")), keyChain) << "nothing changed";
    }
    EXPECT_NE(seenLogs.find("Error   : The encryption key was not changed"), std::string::npos);
    EXPECT_EQ(seenLogs.find("OtherKey22"), std::string::npos) << "the key never reaches the log";

    // The installed key given again (as sign-up does) is no change.
    r = run({"-pwe", "-"}, "SecondKey2\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir.file("krels3.key")), keyChain);

    // Every file still restores, the changed one and the unchanged ones.
    writeFile(dir.file("src/a.txt"), "alpha, edited\n");
    files[0].second = "alpha, edited\n";
    ASSERT_EQ(run({"-upload"}).status, 0);
    expectEveryFileRestores(dir.file("out"));
    EXPECT_EQ(installedEncryptionKey(dir.path()), "SecondKey2");

    // A fresh installation takes a first key, and another one, as before.
    TempDir fresh{"krels3keyfresh"};
    std::string other = makeInstallation(fresh.path());
    EXPECT_EQ(runProgram({other, "-pwe", "-"}, {}, "FirstKey1\n").out, "");
    RunResult second = runProgram({other, "-pwe", "-"}, {}, "OtherKey22\n");
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(installedEncryptionKey(fresh.path()), "OtherKey22");
}

// Backups kept only in remote vaults (here: the local vault turned off
// after the backup): the tool has no block at hand to try the key on, and
// without that verdict another key is refused.
TEST_F(KeyChange, WithoutALocalVaultToCheckAnotherKeyIsRefused) {
    ASSERT_EQ(run({"-pwe", "FirstKey1"}).status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    ASSERT_EQ(storedVersions(), "4\n");
    writeFile(dir.file("krels3.ini"), readFile(dir.file("krels3.ini")) + "dolocal = 0\n");
    std::string keyChain = readFile(dir.file("krels3.key"));

    RunResult r = run({"-pwe", "OtherKey22"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find(KEY_KEPT), 0u) << r.out;
    EXPECT_TRUE(readFile(dir.file("krels3.key")) == keyChain) << "the key chain was rewritten";
    EXPECT_EQ(installedEncryptionKey(dir.path()), "FirstKey1");
}

// A key chain that brings another key behind the tool's back (a copy from
// elsewhere, an edit): the next backup deciphers a stored block first, and
// stops with a Fatal Error before it writes anything; a restore says once
// why its files do not come back. Putting the right key back (-pwe takes
// a key that deciphers the stored blocks) mends the installation.
TEST_F(KeyChange, ABackupWhoseKeyDoesNotDecipherTheVaultStopsBeforeItWrites) {
    ASSERT_EQ(run({"-pwe", "FirstKey1"}).status, 0);
    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string versions = storedVersions();
    ASSERT_EQ(versions, "4\n");

    replaceKeyBehindTheEnginesBack(dir.path(), "OtherKey22");
    writeFile(dir.file("src/a.txt"), "alpha, edited\n");
    writeFile(dir.file("src/new.txt"), "a new file\n");
    std::map<std::string, std::string> before = everyVaultFile();
    seenLogs.clear();

    r = run({"-upload"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(occurrences(r.out, std::string("Fatal Error: ") + KEY_MISMATCH), 1u) << r.out;
    EXPECT_NE(seenLogs.find(std::string("Fatal Error: ") + KEY_MISMATCH), std::string::npos);
    EXPECT_EQ(storedVersions(), versions) << "no version recorded";
    EXPECT_TRUE(everyVaultFile() == before) << "no block, archive, key chain copy or log written to the vault";
    RunResult stage = runProgram({"/usr/bin/sqlite3", dir.file("status.db"),
                                  "SELECT stage, retcode FROM Session ORDER BY rowid DESC LIMIT 1;"});
    EXPECT_EQ(stage.out, "completed (with fatal error)|911\n");

    // The restore with the wrong key: one line for all four files.
    r = run({"-r", dir.file("wrong"), dir.file("src") + "/", "1", "M", "0"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(occurrences(r.out, "could not be restored"), 1u) << r.out;
    EXPECT_NE(r.out.find(std::string("Error: ") + UNDECIPHERED), std::string::npos) << r.out;

    // Another wrong key is refused, the one the blocks were made with taken.
    r = run({"-pwe", "ThirdKey33"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("the blocks stored in the local vault do not decipher with it"), std::string::npos) << r.out;
    EXPECT_EQ(installedEncryptionKey(dir.path()), "OtherKey22");
    r = run({"-pwe", "FirstKey1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(installedEncryptionKey(dir.path()), "FirstKey1");
    files[0].second = "alpha, edited\n";
    files.push_back({"/new.txt", "a new file\n"});
    r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectEveryFileRestores(dir.file("right"));
}

// A block the check cannot read whole (a vault that lost or cut its
// objects) says nothing about the key: the backup goes on past the check.
// Without a word from the vault's archived key chain that is a Warning
// (vaults/test_keycheck.cpp); here the archive holds the key, so the
// vault is this key's and its cut objects are damage: named, kept aside,
// stored again, and every file restores.
TEST_F(KeyChange, AVaultThatCannotGiveABlockIsNoKeyMismatch) {
    ASSERT_EQ(run({"-pwe", "FirstKey1"}).status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::vector<std::string> cut;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("vault"), ec))
        if (e.is_regular_file() && e.path().filename().string().size() == 64) {
            fs::resize_file(e.path(), 20);
            cut.push_back(e.path().string());
        }
    seenLogs.clear();

    RunResult r = run({"-upload"});
    EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << r.out;
    EXPECT_EQ(seenLogs.find(KEY_MISMATCH), std::string::npos);
    for (const std::string& object : cut)
        EXPECT_NE(seenLogs.find("Error   : Block object [" + object + "] of vault Local is damaged: it is not the "
                                "length its header announces"),
                  std::string::npos)
            << object << "\n"
            << seenLogs;
    run({"-upload"});
    expectEveryFileRestores(dir.file("out"));
}

// The fault: a reinstall (a new disk, a lost install folder) with another
// key, or none, pointed at the vault that holds the first installation's
// backups, backed up the same files with exit 0 and wrote every object it
// shared with them, and the archives, over under its own key: the first
// installation's restores brought nothing back. Now it stops with the
// Fatal Error before it writes anything into the vault, and -storage,
// which archives without a backup's check, leaves the first one's key
// chain and catalogue archives alone.
TEST_F(KeyChange, ASecondInstallationWithAnotherKeyLeavesTheFirstOnesVaultAlone) {
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::map<std::string, std::string> before = everyVaultFile();
    struct Case {
        const char* what;
        const char* key;
    };
    for (const Case& c : {Case{"no key", nullptr}, Case{"another key", "SecondKey2"}}) {
        TempDir other{"krels3keysecond"};
        std::string second = secondInstallation(other.path(), c.key);
        RunResult r = runProgram({second, "-upload"});
        EXPECT_NE(r.status, 0) << c.what << r.out;
        EXPECT_EQ(occurrences(r.out, std::string("Fatal Error: ") + KEY_MISMATCH), 1u) << c.what << r.out;
        EXPECT_NE(r.out.find("or give this installation a vault of its own"), std::string::npos) << r.out;
        EXPECT_TRUE(everyVaultFile() == before) << c.what << ": nothing written into the vault, not even a log";

        r = runProgram({second, "-storage"});
        std::string logs;
        for (const auto& entry : fs::directory_iterator(other.file("logs"))) logs += readFile(entry.path());
        EXPECT_NE(logs.find("the key chain archived there"), std::string::npos) << c.what;
        std::map<std::string, std::string> now = everyVaultFile();
        for (const auto& [path, content] : before) {
            if (path.find("/logs/") != std::string::npos) continue;
            EXPECT_TRUE(now[path] == content) << c.what << ": " << path << " was replaced";
        }
    }
    expectEveryFileRestores(dir.file("out"));
}

// -pwe on a fresh installation pointed at a vault that holds another
// key's blocks takes only the key those blocks were made with. Everywhere,
// a key that breaks the key's own rules is told those rules first.
TEST_F(KeyChange, PweTakesOnlyTheKeyOfTheBlocksTheVaultHolds) {
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    TempDir other{"krels3keysecond"};
    std::string second = secondInstallation(other.path(), nullptr);
    std::string keyChain = readFile(other.file("krels3.key"));
    struct Case {
        const char* what;
        std::string engine;
        const char* key;
        const char* told;  // null: the key is stored
    };
    const Case cases[] = {
        {"too short, with backups", engine, "abc", RULES},
        {"too short, fresh", second, "abc", RULES},
        {"a quote, fresh", second, "Other'Key22", "Illegal character ['] found in password."},
        {"another key, fresh", second, "OtherKey22", OTHER_VAULT},
        {"the blocks' key, fresh", second, "FirstKey1", nullptr},
    };
    for (const Case& c : cases) {
        RunResult r = runProgram({c.engine, "-pwe", "-"}, {}, std::string(c.key) + "\n");
        if (!c.told) {
            EXPECT_EQ(r.status, 0) << c.what << r.out;
            continue;
        }
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_NE(r.out.find(c.told), std::string::npos) << c.what << ": " << r.out;
        if (c.told == RULES) {
            EXPECT_EQ(r.out.find(KEY_KEPT), std::string::npos) << c.what << ": " << r.out;
        }
        if (c.engine == second) {
            EXPECT_TRUE(readFile(other.file("krels3.key")) == keyChain) << c.what << ": the key chain changed";
        }
    }
    EXPECT_EQ(installedEncryptionKey(other.path()), "FirstKey1");

    // With the key back, the second installation backs up into the vault,
    // and both restore every byte.
    RunResult r = runProgram({second, "-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectEveryFileRestores(dir.file("out"));
    r = runProgram({second, "-r", other.file("out"), dir.file("src") + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& [name, content] : files)
        EXPECT_TRUE(readFile(other.file("out") + dir.file("src") + name) == content) << name;
}

// A reinstall with the right key backs up the same files into the vault
// again: an object it finds damaged is mended, one that deciphers is the
// block already, and one that does not decipher (another key's object put
// under its name) is mended too, since the vault's archived key chain
// holds the key: there it is damage, not another key. What each held is
// kept aside beside its name.
TEST_F(KeyChange, AReinstallWithTheRightKeyMendsDamagedObjects) {
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::string damaged = objectOf(files[3].second), foreign = objectOf(files[2].second);
    std::string whole = readFile(damaged), sound = readFile(foreign);
    fs::resize_file(damaged, whole.size() - 16);
    writeFile(foreign, objectOfAnotherKey(files[2].second));

    TempDir reinstall{"krels3keyreinstall"};
    std::string second = secondInstallation(reinstall.path(), "FirstKey1");
    RunResult r = runProgram({second, "-upload"});
    std::string logs;
    for (const auto& entry : fs::directory_iterator(reinstall.file("logs"))) logs += readFile(entry.path());
    EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << r.out;
    EXPECT_TRUE(readFile(damaged) == whole) << "mended";
    EXPECT_TRUE(readFile(foreign) == sound) << "mended";
    for (const std::string& object : {damaged, foreign}) {
        EXPECT_NE(logs.find("Warning : Block object [" + object + "] in the local vault was damaged"),
                  std::string::npos)
            << logs;
        EXPECT_NE(logs.find("was kept aside as [" + object + ".kept-"), std::string::npos) << logs;
    }
    std::set<std::string> kept;
    for (const auto& [path, bytes] : objectsIn(dir.file("vault")))
        if (isKeptAsideName(fs::path(path).filename().string())) kept.insert(bytes);
    EXPECT_EQ(kept, (std::set<std::string>{whole.substr(0, whole.size() - 16), objectOfAnotherKey(files[2].second)}));
    expectEveryFileRestores(dir.file("out"));
}

// The fault: a second installation of the computer with another key found
// one object of its own among the first one's (anyone who can write the
// vault can put it there) and took the vault for its own: every other
// object it read there it called damage and wrote over, and the first
// installation's restores failed for every file. Now one object that
// deciphers among others that do not is not enough: the first one's
// archived key chain says whose vault it is, the second installation is
// told "another key" with what it read of each kind, and nothing in the
// vault changes. The first one backs up the planted object's content
// itself and keeps that object aside: neither history loses a byte.
TEST_F(KeyChange, AnotherKeysObjectPutAmongTheVaultsObjectsCostsNoHistory) {
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    TempDir other{"krels3keysecond"};
    std::string second = makeInstallation(other.path());
    ASSERT_EQ(runProgram({second, "-pwe", "-"}, {}, "SecondKey2\n").status, 0);
    writeFile(other.file("krels3.sel"), readFile(dir.file("krels3.sel")));
    const std::string secondsOwn = "a file the second installation backed up first\n";
    writeFile(dir.file("src/second.txt"), secondsOwn);
    ASSERT_EQ(runProgram({second, "-upload"}).status, 0);
    std::string planted = objectIn(other.file("vault"), secondsOwn);
    ASSERT_FALSE(planted.empty());
    std::string plantedBytes = readFile(planted);
    std::string blockFolder = fs::path(objectOf(files[0].second)).parent_path().string();
    writeFile(blockFolder + "/" + fs::path(planted).filename().string(), plantedBytes);
    pointAtVault(other.path(), dir.file("vault"));
    std::map<std::string, std::string> before = objectsIn(dir.file("vault"));

    RunResult r = runProgram({second, "-upload"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Fatal Error: The encryption key does not match the vault's contents: of the block objects "
                         "read whole from vault Local, 1 decipher with the installed key"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" and 4 do not ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] holds another encryption key"), std::string::npos) << r.out;
    EXPECT_TRUE(objectsIn(dir.file("vault")) == before) << "no object written over, moved or added";
    expectEveryFileRestores(dir.file("out"));

    // The vault is the first installation's: it backs up the new file,
    // whose object the planted one is not, and keeps that one aside.
    RunResult first = run({"-upload"});
    EXPECT_EQ(first.status, 0) << first.out;
    files.push_back({"/second.txt", secondsOwn});
    expectEveryFileRestores(dir.file("out2"));
    std::map<std::string, std::string> after = objectsIn(dir.file("vault"));
    std::multiset<std::string> held;
    for (const auto& [path, bytes] : after) held.insert(bytes);
    for (const auto& [path, bytes] : before) EXPECT_TRUE(held.count(bytes)) << path << " lost what it held";
    EXPECT_NE(seenLogs.find("was kept aside as ["), std::string::npos) << seenLogs;

    // The second installation's own history is whole in its own vault.
    pointAtVault(other.path(), other.file("vault"));
    EXPECT_EQ(wholeRestores(second, files).size(), files.size());
}

// The fault: the vault emptied (a new disk), a reinstall with another key
// backed up into it, and the first installation's objects put back beside
// the new ones without replacing any: from then on each installation in
// turn took the other's objects for damage and wrote over them, and both
// histories lost what they shared. Now the vault's archived key chain is
// the reinstall's: the first installation is left out with "another key"
// and what it read, its restore leaves the vault's database alone, the
// reinstall backs up as before, and no object changes.
TEST_F(KeyChange, AVaultPutBackBesideAnotherKeysBackupsCostsNeitherHistory) {
    TempDir other{"krels3keysecond"};
    std::string second = reinstallWithAnotherKey(other.path());
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("vault-old"), ec)) {
        fs::path to = dir.file("vault") / fs::relative(e.path(), dir.file("vault-old"));
        if (e.is_directory()) fs::create_directories(to);
        else if (!fs::exists(to)) fs::copy_file(e.path(), to);
    }
    auto firstFiles = files, secondFiles = files;
    firstFiles.push_back({"/first.txt", firstsOwn});
    secondFiles.push_back({"/second.txt", secondsOwn});
    std::map<std::string, std::string> before = objectsIn(dir.file("vault"));
    std::set<std::string> firstRestored = wholeRestores(engine, firstFiles);
    std::set<std::string> secondRestored = wholeRestores(second, secondFiles);
    EXPECT_EQ(firstRestored, std::set<std::string>{"/first.txt"}) << "the shared objects are the reinstall's";
    EXPECT_EQ(secondRestored.size(), secondFiles.size());
    EXPECT_TRUE(objectsIn(dir.file("vault")) == before) << "a restore forgets nothing of another key's vault";

    seenLogs.clear();
    RunResult r = run({"-upload"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Fatal Error: The encryption key does not match the vault's contents: of the block objects "
                         "read whole from vault Local, 1 decipher with the installed key"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("] holds another encryption key"), std::string::npos) << r.out;
    EXPECT_TRUE(objectsIn(dir.file("vault")) == before);
    EXPECT_EQ(runProgram({second, "-upload"}).status, 0);
    EXPECT_TRUE(objectsIn(dir.file("vault")) == before);
    EXPECT_EQ(run({"-upload"}).status, r.status) << "and again";
    EXPECT_TRUE(objectsIn(dir.file("vault")) == before);
    EXPECT_EQ(wholeRestores(engine, firstFiles), firstRestored);
    EXPECT_EQ(wholeRestores(second, secondFiles), secondRestored);
}

// The fault: the first installation's objects put back beside a
// reinstall's (the administrator's older copy), and the reinstall's
// -cleanupvaults deleted them without reading them, exit 0 and no word:
// the first installation's history was gone for good. Now the clean-up
// reads each object no database of the reinstall names: what deciphers
// with the reinstall's key (its own orphan) goes, the first one's objects
// stay byte for byte, one Warning names the vault, and the run exits 0.
TEST_F(KeyChange, ACleanUpLeavesTheFirstInstallationsObjectsPutBackBesideTheReinstalls) {
    const std::vector<std::string> firstsOwn = {"the first's own one\n", "the first's own two\n",
                                                "the first's own three\n"};
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    for (size_t i = 0; i < firstsOwn.size(); i++) writeFile(dir.file("src/first" + std::to_string(i)), firstsOwn[i]);
    ASSERT_EQ(run({"-upload"}).status, 0);
    fs::rename(dir.file("vault"), dir.file("vault-old"));
    for (size_t i = 0; i < firstsOwn.size(); i++) fs::remove(dir.file("src/first" + std::to_string(i)));
    TempDir other{"krels3keycleanup"};
    std::string second = secondInstallation(other.path(), "SecondKey2");
    ASSERT_EQ(runProgram({second, "-upload"}).status, 0);
    std::map<std::string, std::string> firsts;
    for (const std::string& content : firstsOwn) {
        std::string object = objectIn(dir.file("vault-old"), content);
        ASSERT_FALSE(object.empty());
        std::string to = dir.file("vault") + "/" + fs::relative(object, dir.file("vault-old")).string();
        ASSERT_FALSE(fs::exists(to));
        // Moved, not copied: the shared vault holds their only copy.
        firsts[to] = readFile(object);
        fs::rename(object, to);
    }
    // An orphan of the reinstall's own: one of its objects under a name no
    // database names (it deciphers, to another content than its name's).
    std::string own = objectOf(files[0].second);
    std::string orphan = fs::path(own).parent_path().string() + "/" + std::string(64, 'f');
    fs::copy_file(own, orphan);
    ASSERT_TRUE(testsupport::recordDroppedIn(other.file("vault0000.db"), std::string(64, 'f')));

    seenLogs.clear();
    RunResult r = runProgram({second, "-cleanupvaults"}, {browserPath});
    std::string logs;
    for (const auto& entry : fs::directory_iterator(other.file("logs"))) logs += readFile(entry.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& [path, bytes] : firsts) EXPECT_TRUE(fs::exists(path) && readFile(path) == bytes) << path;
    EXPECT_FALSE(fs::exists(orphan));
    const std::string left = "Warning : 3 block objects that no database of this installation names do not decipher "
                             "with its encryption key and were left in vault Local:";
    EXPECT_EQ(occurrences(logs, left), 1u) << logs;
    EXPECT_NE(logs.find("Cleanup of vault Local resulted in deletion of 1 blocks"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("damage"), std::string::npos) << "another key's objects are no damage";
    EXPECT_EQ(wholeRestores(second, files).size(), files.size());

    // Every version of the first installation restores too, once its
    // objects go back to its own vault.
    for (const auto& [path, bytes] : firsts)
        fs::rename(path, dir.file("vault-old") + "/" + fs::relative(path, dir.file("vault")).string());
    fs::rename(dir.file("vault"), dir.file("vault-second"));
    fs::rename(dir.file("vault-old"), dir.file("vault"));
    std::vector<std::pair<std::string, std::string>> firstFiles;
    for (size_t i = 0; i < firstsOwn.size(); i++) firstFiles.push_back({"/first" + std::to_string(i), firstsOwn[i]});
    EXPECT_EQ(wholeRestores(engine, firstFiles).size(), firstFiles.size());
}

// A vault folder another local user may write (a shared disk): what that
// user puts there under names no database names, another key's object and
// a link to a file only root may read, is neither deleted nor followed by
// root's clean-up, and every version still restores.
TEST_F(KeyChange, WhatAnotherUserPutsInTheVaultFolderOutlivesTheCleanUp) {
    if (geteuid() != 0) GTEST_SKIP() << "another user is made with runuser, as root";
    std::string closed = testsupport::folderOthersCannotEnter(fs::path(dir.path()).parent_path().string());
    if (!closed.empty()) GTEST_SKIP() << "another user cannot enter " << closed << ", above the test's folder";
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::string blocks = fs::path(objectOf(files[0].second)).parent_path().string();
    for (std::string level = blocks; level.size() > dir.path().size(); level = fs::path(level).parent_path())
        ASSERT_EQ(chmod(level.c_str(), 0711), 0) << level;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(blocks.c_str(), 0777), 0);
    const std::string secretBytes = "root's only, never read through the vault\n";
    std::string secret = dir.file("secret");
    writeFile(secret, secretBytes);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

    const std::string theirs = "another user's file, under another key\n";
    uint8_t digest[32];
    sha256Buffer(theirs.data(), theirs.size(), digest);
    std::string planted = blocks + "/" + digestToHex(digest);
    std::string link = blocks + "/" + std::string(64, 'e');
    std::string theirBytes = objectOfAnotherKey(theirs);
    RunResult made = runProgram({"/usr/sbin/runuser", "-u", "nobody", "--", "/bin/sh", "-c", "cat > \"$1\"", "sh", planted},
                                {}, theirBytes);
    ASSERT_EQ(made.status, 0) << made.err;
    made = runProgram({"/usr/sbin/runuser", "-u", "nobody", "--", "/bin/ln", "-s", secret, link});
    ASSERT_EQ(made.status, 0) << made.err;

    RunResult r = run({"-cleanupvaults"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(planted) && readFile(planted) == theirBytes) << "another user's object deleted";
    EXPECT_TRUE(fs::is_symlink(link)) << "another user's link deleted";
    EXPECT_EQ(readFile(secret), secretBytes);
    EXPECT_EQ(seenLogs.find(secretBytes.substr(0, 20)), std::string::npos);
    expectEveryFileRestores(dir.file("out"));
}

// The key chains archived in the settings folders below `vault` (today's
// day folder and the top).
std::vector<std::string> archivedKeyChains(const std::string& vault) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(vault, ec))
        if (e.path().filename() == "krels3.rkey" && e.path().string().find("/settings/") != std::string::npos)
            found.push_back(e.path().string());
    return found;
}

// The fault: an older copy of the vault's settings folder, whose archived
// key chain holds the first installation's key, put back over that of a
// reinstall with another key (with or without the first one's older
// objects beside the reinstall's) made the first installation take the
// vault for its own although none of the reinstall's objects it read
// deciphered with its key: it kept them aside and wrote its own under
// their names, and the reinstall's history stopped restoring. Now the
// archive disputes the objects, so neither decides: the first
// installation leaves the vault out with an Error that names the archive
// and what the objects said, writes nothing there, and the reinstall's
// every file restores.
class PutBackArchive : public KeyChange, public ::testing::WithParamInterface<bool> {};

TEST_P(PutBackArchive, OverAReinstallsVaultIsNoOwner) {
    const bool withObjects = GetParam();
    TempDir other{"krels3keysecond"};
    std::string second = reinstallWithAnotherKey(other.path());
    putBackFirstsSettings(withObjects);
    std::vector<std::string> archives = archivedKeyChains(dir.file("vault"));
    ASSERT_FALSE(archives.empty());
    auto secondFiles = files;
    secondFiles.push_back({"/second.txt", secondsOwn});
    std::map<std::string, std::string> before = everyVaultFile();

    for (int n = 0; n < 2; n++) {
        seenLogs.clear();
        RunResult r = run({"-upload"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(seenLogs.find("The encryption key does not match the vault's contents: " +
                                std::string(withObjects ? "of the block objects read whole from vault Local, 1 "
                                                          "decipher with the installed key"
                                                        : "no block object read whole from vault Local deciphers")),
                  std::string::npos)
            << seenLogs;
        EXPECT_NE(seenLogs.find("holds this installation's encryption key"), std::string::npos) << seenLogs;
        EXPECT_NE(seenLogs.find("but its objects do not decipher with it, so neither says whose vault it is"),
                  std::string::npos)
            << seenLogs;
        // Every copy of the archive is named, the day folder's and the top.
        size_t at = seenLogs.find("remove [");
        ASSERT_NE(at, std::string::npos) << seenLogs;
        std::string named = seenLogs.substr(at, seenLogs.find(" or put back", at) - at);
        for (const std::string& archive : archives)
            EXPECT_NE(named.find("[" + archive + "]"), std::string::npos) << archive << "\n" << named;
        EXPECT_TRUE(everyVaultFile() == before) << "nothing written, moved or forgotten in the vault";
    }
    EXPECT_EQ(wholeRestores(second, secondFiles).size(), secondFiles.size());
}

INSTANTIATE_TEST_SUITE_P(KeyChange, PutBackArchive, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithItsObjects" : "Alone");
                         });

// The fault: the first installation's archived key chain and objects put
// back over a reinstall's vault, two objects of the first one's own among
// them, made the first installation take the vault for its own: it kept
// the reinstall's objects it met aside as damage and stored its own under
// their names, and the reinstall, left out as "another key", was not told
// where its objects lay while its files stopped restoring. Now the
// reinstall's Error names each of its objects kept aside; put back under
// their names (with the first one's archive removed), every file of the
// reinstall restores again.
TEST_F(KeyChange, AReinstallLeftOutIsToldWhereItsObjectsKeptAsideLie) {
    TempDir other{"krels3keysecond"};
    std::string second = reinstallWithAnotherKey(other.path(), 1);
    auto secondFiles = files;
    secondFiles.push_back({"/second.txt", secondsOwn});
    std::map<std::string, std::string> reinstalls;
    for (const auto& [name, content] : secondFiles) reinstalls[objectOf(content)] = readFile(objectOf(content));
    putBackFirstsSettings(true);
    run({"-upload"});
    for (const auto& [object, bytes] : reinstalls)
        ASSERT_TRUE(readFile(object) != bytes) << object << ": the first installation kept it aside";
    // Neither history loses its restore: the reinstall's blocks come from
    // its objects kept aside beside their names (its restores failed for
    // every file), the first one's from the objects under the names.
    EXPECT_EQ(wholeRestores(second, secondFiles).size(), secondFiles.size());
    EXPECT_EQ(wholeRestores(engine, files).size(), files.size());

    RunResult r = runProgram({second, "-upload"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Fatal Error: The encryption key does not match the vault's contents"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Copies of this installation's own objects lie kept aside"), std::string::npos) << r.out;
    std::map<std::string, std::string> keptCopies;
    for (const auto& [object, bytes] : reinstalls) {
        size_t at = r.out.find("[" + object + ".kept-");
        ASSERT_NE(at, std::string::npos) << object << "\n" << r.out;
        std::string kept = r.out.substr(at + 1, r.out.find(']', at) - at - 1);
        EXPECT_TRUE(readFile(kept) == bytes) << kept << " is the reinstall's object as it stored it";
        keptCopies[kept] = object;
    }

    // Put back as the Error says, the vault made the reinstall's alone.
    for (const auto& [kept, object] : keptCopies) fs::rename(kept, object);
    for (const std::string& archive : archivedKeyChains(dir.file("vault"))) fs::remove(archive);
    r = runProgram({second, "-upload"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(wholeRestores(second, secondFiles).size(), secondFiles.size());
}

// The fault: where the object under a block's name was gone (another
// installation of the vault kept it aside, and has not stored its own
// there yet) while the copy kept aside beside the name held the block, the
// validation dropped the block's row as missing and the restore failed for
// the file. Now both look among the name's kept copies: the row stays and
// the file restores from the kept copy.
TEST_F(KeyChange, AKeptCopyOfABlockKeepsItsFileRestoring) {
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::string object = objectOf(files[1].second);
    std::string bytes = readFile(object);
    fs::rename(object, object + ".kept-20200101-000000-0123456789abcdef");
    run({"-sync"});
    EXPECT_EQ(seenLogs.find("Could not find block ["), std::string::npos) << seenLogs;
    expectEveryFileRestores(dir.file("out"));
    EXPECT_TRUE(readFile(object + ".kept-20200101-000000-0123456789abcdef") == bytes);
}

// The fault: the installation's own vault with its archived key chain
// replaced (another key's, garbage, a folder at its name) made every run
// blame another key or warn "this time", and stopped the vault's archives
// for good; then one damaged object of its own made every run a Fatal
// Error "another key" although every other object read deciphered. And one
// object of its own whose first cipher block was flipped (whole, so it
// reads as undeciphered, not cut) did so beside any archive but one of its
// key, none at all too: every backup stopped until that one object was
// moved out. Now the objects decide: the backups go on, the damage is
// named and stored again as damage, and every run until the archive is
// mended says in an Error which files to remove (each copy there); once
// they are removed, the archives go on.
struct ReplacedArchiveCase {
    const char* archive;  // what lies at the archive's names ("no archive": both copies removed)
    bool flipped;         // the object's first cipher block flipped, else the object cut short
};

void PrintTo(const ReplacedArchiveCase& c, std::ostream* os) {
    *os << c.archive << (c.flipped ? ", flipped" : ", cut");
}

class ReplacedArchive : public KeyChange, public ::testing::WithParamInterface<ReplacedArchiveCase> {};

TEST_P(ReplacedArchive, InTheOwnVaultIsNamedAndDamageIsHealedAsDamage) {
    const std::string how = GetParam().archive;
    const bool none = how == "no archive";
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::vector<std::string> archives = archivedKeyChains(dir.file("vault"));
    ASSERT_EQ(archives.size(), 2u) << "the day folder's copy and the top one";
    std::string anotherKeys;
    if (how == "another key's") {
        TempDir other{"krels3keysecond"};
        std::string second = makeInstallation(other.path());
        ASSERT_EQ(runProgram({second, "-pwe", "-"}, {}, "SecondKey2\n").status, 0);
        writeFile(other.file("krels3.sel"), readFile(dir.file("krels3.sel")));
        ASSERT_EQ(runProgram({second, "-upload"}).status, 0);
        std::vector<std::string> theirs = archivedKeyChains(other.file("vault"));
        ASSERT_FALSE(theirs.empty());
        anotherKeys = readFile(theirs[0]);
    }
    auto replaceArchives = [&]() {
        for (const std::string& archive : archives) {
            fs::remove(archive);
            if (how == "a folder")
                fs::create_directories(archive);
            else if (!none)
                writeFile(archive, how == "garbage" ? std::string(3000, 'g') : anotherKeys);
        }
    };
    // A run of the engine, and the log it wrote alone (seenLogs).
    auto upload = [&]() {
        std::set<std::string> earlier;
        for (const auto& entry : fs::directory_iterator(dir.file("logs"))) earlier.insert(entry.path().string());
        RunResult r = run({"-upload"});
        seenLogs.clear();
        for (const auto& entry : fs::directory_iterator(dir.file("logs")))
            if (!earlier.count(entry.path().string())) seenLogs += readFile(entry.path());
        return r;
    };
    // A replaced archive is named, each copy of it, in an Error every run;
    // none is named where there is none (the run archives the key chain).
    auto expectArchiveNamed = [&](const RunResult& r, const char* when, bool damageNow) {
        EXPECT_EQ(r.status != 0, damageNow || !none) << when << r.out;
        EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << when << r.out;
        EXPECT_EQ(seenLogs.find("another key"), std::string::npos) << when << seenLogs;
        EXPECT_EQ(seenLogs.find("this time"), std::string::npos) << when << seenLogs;
        size_t at = seenLogs.find("Error   : Not archiving settings, key chain and catalogue into vault Local");
        if (none) {
            EXPECT_EQ(at, std::string::npos) << when << seenLogs;
            return;
        }
        ASSERT_NE(at, std::string::npos) << when << seenLogs;
        // What it says to remove, after what the archive holds.
        size_t advice = seenLogs.find("until this is mended", at);
        ASSERT_NE(advice, std::string::npos) << when << seenLogs;
        std::string error = seenLogs.substr(advice, seenLogs.find("the next run archives", advice) - advice);
        EXPECT_NE(error.find("remove"), std::string::npos) << when << error;
        for (const std::string& archive : archives)
            EXPECT_NE(error.find("[" + archive + "]"), std::string::npos) << when << archive << "\n" << error;
    };
    if (!none) {
        replaceArchives();
        expectArchiveNamed(upload(), "before the damage", false);
    }

    std::string damaged = objectOf(files[3].second);
    if (GetParam().flipped)
        flipFirstCipherBlock(damaged);
    else
        fs::resize_file(damaged, fs::file_size(damaged) - 16);
    // Every run archives the key chain where there is none: its copies go
    // with the damage.
    if (none) replaceArchives();
    expectArchiveNamed(upload(), "with the damage", true);
    EXPECT_NE(seenLogs.find("Error   : Block object [" + damaged + "] of vault Local is damaged"), std::string::npos)
        << seenLogs;
    expectArchiveNamed(upload(), "after the damage was healed", false);
    EXPECT_EQ(seenLogs.find("is damaged"), std::string::npos) << seenLogs;
    // (The restore says the archive's Error too: it archives the settings.)
    EXPECT_EQ(wholeRestores(engine, files).size(), files.size());

    // Mended: the files named removed, the next run archives again.
    if (!none) {
        for (const std::string& archive : archives) fs::remove_all(archive);
        RunResult mended = upload();
        EXPECT_EQ(mended.status, 0) << mended.out << seenLogs;
    }
    EXPECT_FALSE(archivedKeyChains(dir.file("vault")).empty());
}

INSTANTIATE_TEST_SUITE_P(KeyChange, ReplacedArchive,
                         ::testing::Values(ReplacedArchiveCase{"another key's", false},
                                           ReplacedArchiveCase{"garbage", false},
                                           ReplacedArchiveCase{"a folder", false},
                                           ReplacedArchiveCase{"another key's", true},
                                           ReplacedArchiveCase{"garbage", true},
                                           ReplacedArchiveCase{"no archive", true}),
                         [](const ::testing::TestParamInfo<ReplacedArchiveCase>& info) {
                             std::string name;
                             for (const char* p = info.param.archive; *p; p++)
                                 if (isalnum((unsigned char)*p)) name += *p;
                             return name + (info.param.flipped ? "Flipped" : "Cut");
                         });

// Another installation's objects over the newest versions' (the files as
// they are now), while the vault's other objects decipher: that is damage
// (a vault holder can put any object under any name), not another key.
// An Error names each object, the backup goes on and stores their blocks
// again, the next run is clean, and every file restores as it is now.
TEST_F(KeyChange, AnotherKeysObjectsOverTheNewestBlocksAreStoredAgain) {
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    const std::string third = "the third file, as it is now\n" + std::string(200, '3');
    const std::string fourth = std::string(400, '4') + "the fourth, as it is now\n";
    writeFile(dir.file("src/sub/c.txt"), third);
    writeFile(dir.file("src/sub/d.txt"), fourth);
    files[2].second = third;
    files[3].second = fourth;
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::vector<std::string> replaced;
    for (const std::string& content : {third, fourth}) {
        replaced.push_back(objectOf(content));
        writeFile(replaced.back(), objectOfAnotherKey(content));
    }
    expectDamageStoredAgain(replaced);
}

// The fault: a block kept aside once and damaged again was refused a
// second keep-aside, neither healed nor forgotten; the run that found it
// failed, and the next backups exited 0 with no word while the file did not
// restore, until the check's rotating share came back to it. Now, with more
// contents than one run's check reads, the object damaged again after its
// heal is kept aside and stored again: every backup from the one that finds
// it until it is whole exits non-zero, and every file restores.
TEST_F(KeyChange, ABlockDamagedAgainAfterItsHealHealsAgain) {
    for (int n = 0; n < 30; n++) {
        std::string name = "/many/f" + std::to_string(n) + ".txt";
        files.push_back({name, "file " + std::to_string(n) + " of many\n"});
        fs::create_directories(dir.file("src/many"));
        writeFile(dir.file("src") + name, files.back().second);
    }
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    const std::string object = objectOf(files[6].second), whole = readFile(object);
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("damaged time " + std::to_string(round));
        writeFile(object, whole.substr(0, whole.size() - 16));
        bool found = false;
        for (int runs = 0; runs < 6 && readFile(object) != whole; runs++) {
            seenLogs.clear();
            RunResult r = run({"-upload"});
            found |= seenLogs.find("Block object [" + object + "] of vault Local is damaged") != std::string::npos;
            if (found && readFile(object) != whole) {
                EXPECT_NE(r.status, 0) << "run " << runs << " of a damaged object said nothing\n" << seenLogs;
            }
        }
        EXPECT_TRUE(found);
        EXPECT_TRUE(readFile(object) == whole) << "stored again";
    }
    size_t kept = 0;
    for (const auto& [path, bytes] : objectsIn(dir.file("vault")))
        kept += path.rfind(object + ".kept-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(kept, 2u) << "kept aside each time";
    expectEveryFileRestores(dir.file("out"));
}

// Damage in the first cipher block of objects the check reads: `flipped`
// new files backed up after the others (the newest versions, which a
// backup's check reads first) of two bytes each (the smallest objects,
// which -pwe reads first) have one byte of their objects flipped.
class FlippedObjects : public KeyChange, public ::testing::WithParamInterface<int> {
protected:
    // The objects of the new files, each with its byte at offset 12 flipped.
    std::vector<std::string> flipNewestObjects(int flipped) {
        std::vector<std::string> objects;
        for (int n = 0; n < flipped; n++) {
            std::string name = "/new" + std::to_string(n) + ".txt";
            files.push_back({name, std::to_string(n) + "\n"});
            writeFile(dir.file("src") + name, files.back().second);
        }
        EXPECT_EQ(run({"-upload"}).status, 0);
        for (int n = 0; n < flipped; n++) {
            objects.push_back(objectOf(files[files.size() - 1 - (size_t)n].second));
            flipFirstCipherBlock(objects.back());
        }
        return objects;
    }
};

// The fault: one flipped byte in two objects (bit rot, a bad sector read
// back) made the check call the key another key's, and every later backup
// stopped with a Fatal Error, for good. Now they are damage: an Error names
// each, the backup goes on and stores their blocks again, the next run is
// clean, and every file restores as it is.
TEST_P(FlippedObjects, AreDamageThatTheBackupStoresAgain) {
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    expectDamageStoredAgain(flipNewestObjects(GetParam()));
}

// The right key over a vault whose smallest objects are damaged: a
// reinstall's -pwe reads on past them, takes the key, and says which
// objects are damaged.
TEST_P(FlippedObjects, DoNotKeepPweFromTakingTheRightKey) {
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::vector<std::string> objects = flipNewestObjects(GetParam());
    TempDir other{"krels3keysecond"};
    std::string second = secondInstallation(other.path(), nullptr);

    RunResult r = runProgram({second, "-pwe", "-"}, {}, "OtherKey22\n");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(OTHER_VAULT), std::string::npos) << r.out;
    r = runProgram({second, "-pwe", "-"}, {}, "FirstKey1\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(installedEncryptionKey(other.path()), "FirstKey1");
    std::string logs;
    for (const auto& entry : fs::directory_iterator(other.file("logs"))) logs += readFile(entry.path());
    for (const std::string& object : objects)
        EXPECT_NE(logs.find("Block object [" + object + "] of the local vault is damaged"), std::string::npos)
            << object << "\n"
            << logs;
}

INSTANTIATE_TEST_SUITE_P(KeyChange, FlippedObjects, ::testing::Values(2, 10));

// A restore that meets one damaged object among sound ones does not blame
// the key: the other files' blocks deciphered, so the line says damage (or
// another party writing the vault), and names the count of each.
TEST_F(KeyChange, ARestoreMeetingOneDamagedObjectSaysDamageNotAnotherKey) {
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::string object = objectOf(files[0].second);
    flipFirstCipherBlock(object);

    RunResult r = run({"-r", dir.file("out"), dir.file("src") + "/", "1", "M", "0"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(occurrences(r.out, "could not be restored"), 1u) << r.out;
    EXPECT_NE(r.out.find("Error: 1 file(s) could not be restored: their stored blocks do not decipher with the "
                         "installed encryption key, while the stored blocks of 3 other file(s) of this restore did. "
                         "Those blocks were most likely damaged"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("most likely changed"), std::string::npos) << r.out;
    // The Error names the vault and what became of the object.
    EXPECT_NE(r.out.find("; vault Local: 1 block object(s) that do not decipher with the installed key or are "
                         "damaged"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("kept aside as [" + object + ".kept-"), std::string::npos) << r.out;
    // One sentence: the vault follows the cause, not a full stop.
    EXPECT_EQ(r.out.find(".;"), std::string::npos) << r.out;
    size_t line = r.out.find("Error: 1 file(s) could not be restored");
    ASSERT_NE(line, std::string::npos);
    std::string error = r.out.substr(line, r.out.find('\n', line) - line);
    EXPECT_EQ(error.back(), '.') << error;
}

// The fault: damage a restore met in a later block of a file (one the key
// check, which reads first blocks, never reads) was found by no backup:
// every later run left the block as it was, and the file's version stayed
// unrestorable until the file itself was gone. Now the restore keeps the
// damaged object aside and has the vault's database forget its block,
// naming the vault in its Error: the restore fails, the next backup stores
// the block again from the unchanged file, and the restore after that is
// exact.
TEST_F(KeyChange, DamageARestoreMeetsInALaterBlockIsStoredAgainByTheNextBackup) {
    std::mt19937_64 rng(3);
    std::string big(2 * 1048576 + 500000, '\0');
    for (char& c : big) c = (char)(rng() & 0xff);
    files.push_back({"/big.bin", big});
    writeFile(dir.file("src/big.bin"), big);
    ASSERT_EQ(run({"-pwe", "-"}, "FirstKey1\n").status, 0);
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::string object = objectOf(big.substr(1048576, 1048576));
    std::string bytes = readFile(object);
    bytes[bytes.size() / 2] = (char)(bytes[bytes.size() / 2] ^ 0x10);
    writeFile(object, bytes);

    RunResult r = run({"-r", dir.file("out"), dir.file("src") + "/", "1", "M", "0"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Error: 1 file(s) could not be restored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; vault Local: 1 block object(s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kept aside as [" + object + ".kept-"), std::string::npos) << r.out;
    std::vector<std::string> kept;
    for (const auto& [path, held] : objectsIn(dir.file("vault")))
        if (held == bytes) kept.push_back(path);
    ASSERT_EQ(kept.size(), 1u) << "the damaged bytes, kept aside";
    EXPECT_TRUE(isKeptAsideName(fs::path(kept[0]).filename().string())) << kept[0];

    run({"-upload"});
    EXPECT_TRUE(fs::exists(object)) << "stored again";
    expectEveryFileRestores(dir.file("out2"));
}

// The fault: each backup's check read the first block of the same few
// contents (the newest, and the smallest of the same sample of all), and
// stopped at the first that deciphered: same-size damage in any other
// object was found by no backup. Now each backup reads the first block of
// the next share of the stored contents (20 of them, in the order of their
// ids, going on from the lowest past the highest) beside the newest: with
// C contents, every first block is read within C / 20 backups, rounded up.
// Damage where the reading has not come yet is found within that many
// backups, and so is damage where it has just been, once it comes round.
TEST_F(KeyChange, EachStoredContentsFirstBlockIsReadWithinThePromisedBackups) {
    fs::create_directories(dir.file("src/many"));
    for (int n = 0; n < 46; n++) {
        files.push_back({"/many/f" + std::to_string(n) + ".txt",
                         "content " + std::to_string(n) + "\n" + std::string((size_t)n * 40, 'x')});
        writeFile(dir.file("src") + files.back().first, files.back().second);
    }
    ASSERT_EQ(run({"-upload"}).status, 0);
    // Each file's content is one block; the contents in the order of their
    // ids, and those of the newest versions (which every backup reads).
    std::map<int64_t, std::string> byId;
    for (const auto& [name, content] : files) {
        uint8_t digest[32];
        sha256Buffer(content.data(), content.size(), digest);
        byId[digestToId(digest)] = content;
    }
    ASSERT_EQ(storedVersions(), std::to_string(byId.size()) + "\n");
    std::string newestRows = runProgram({"/usr/bin/sqlite3", dir.file("fs.db"),
                                         "SELECT inodeID FROM Files ORDER BY rowid DESC LIMIT 4;"})
                                 .out;
    std::vector<std::string> ordered;
    for (const auto& [id, content] : byId)
        if (newestRows.find(std::to_string(id) + "\n") == std::string::npos) ordered.push_back(content);
    const int promised = (int)(byId.size() + 19) / 20;
    ASSERT_EQ(promised, 3);

    // Backups until the object is mended (the check found it damaged, and
    // the backup stored its block again): how many it took, 0 when more.
    auto backupsUntilMended = [&](const std::string& content) {
        std::string object = objectOf(content);
        std::string bytes = readFile(object);
        bytes[bytes.size() / 2] = (char)(bytes[bytes.size() / 2] ^ 0x20);
        writeFile(object, bytes);
        for (int n = 1; n <= promised; n++) {
            run({"-upload"});
            if (readFile(object) != bytes) return n;
        }
        return 0;
    };
    struct Damage {
        const char* where;
        std::string content;
    };
    const Damage damages[] = {
        {"the highest id, where the reading comes last", ordered.back()},
        {"a low id, which the reading has passed by then", ordered[2]},
    };
    for (const Damage& d : damages) {
        int took = backupsUntilMended(d.content);
        EXPECT_GE(took, 1) << d.where << ": not found within " << promised << " backups";
    }
    expectEveryFileRestores(dir.file("out"));
}

// The GUI's sign-up hands its key to the engine's -pwe: with backups
// stored, another key fails the sign-up and leaves the key chain as it was;
// the installed key signs up as before.
TEST(KeyChangeGui, SignUpKeepsTheKeyOfStoredBackups) {
    guitest::GuiOptions options;
    options.stubEngine = false;
    guitest::GuiInstallation gui(options);
    std::string src = gui.file("src");
    fs::create_directories(src);
    writeFile(src + "/one.txt", "one\n");
    writeFile(gui.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    RunResult backup = runProgram({gui.file("krels3"), "-upload"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    ASSERT_TRUE(gui.start()) << gui.log();

    const std::string signUp = "{\"firstname\":\"Ann\",\"lastname\":\"Lee\",\"phone\":\"1\",\"email\":\"ann@example\","
                               "\"account\":\"test-account\",\"org\":\"Test Org\",\"hostPass\":\"";
    guitest::Json refused(gui.post("/Json_doRegistration", signUp + "other-key-99\"}").body);
    EXPECT_EQ(refused.text("response"), "Failed");
    EXPECT_EQ(refused.text("detail").find(KEY_KEPT), 0u) << refused.text("detail");
    EXPECT_NE(gui.log().find("Json_doRegistration function FAILED"), std::string::npos) << gui.log();
    EXPECT_EQ(installedEncryptionKey(gui.folder()), guitest::ENCRYPTION_KEY);

    guitest::Json accepted(gui.post("/Json_doRegistration", signUp + guitest::ENCRYPTION_KEY + "\"}").body);
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted.text("response"), "") << "no vault to register";
    EXPECT_EQ(installedEncryptionKey(gui.folder()), guitest::ENCRYPTION_KEY);
}

}  // namespace
