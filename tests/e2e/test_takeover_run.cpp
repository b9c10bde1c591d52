// A take-over of a computer's history (-impersonate, -resetall) through the
// real krels3 binary, over a vault folder that two installations of one
// account share and whose archives the test writes as a holder of the
// vault would: the fetched key chain gives only its identity, checked
// against the computer asked for, and its encryption key, checked against
// that computer's block objects; anything else is refused with nothing of
// the installation changed, and the GUI's impersonation says why as the
// terminal does. A genuine take-over keeps the installation's own portals
// and lock, and restores every version of the computer taken over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/gui_test_util.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/keychain.h"
#include "foundation/sha256.h"
#include "report/portal_test_util.h"
#include "support/keychain_files.h"
#include "support/test_support.h"

using testsupport::installedEncryptionKey;
using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

constexpr const char* ACCOUNT = "test-account";
constexpr const char* DOMAIN = "workgroup";
// The computer taken over, its key, and the taker.
constexpr const char* COMPUTER = "testpc";
constexpr const char* TAKEN_KEY = "TakenKey77";
constexpr const char* TAKER = "otherpc";
constexpr const char* TAKER_KEY = "OwnKey55";
constexpr const char* HOLDER_KEY = "HolderKey9";

// What a holder of the vault archives as a computer's key chain: the
// engine's own writer, in a folder of the test's, with a portal of the
// holder's; enciphered with the account's key material as every archive
// is, into the settings archive of `archivedFor`.
struct ForgedKeyChain {
    std::string account = ACCOUNT, computer = COMPUTER;
    const char* key = HOLDER_KEY;
};

void archiveForgedKeyChain(const std::string& vault, const std::string& archivedFor, const ForgedKeyChain& forged,
                           const std::string& scratch) {
    fs::create_directories(scratch);
    EngineContext keys;
    freeINI(&keys);
    keys.brand = "krels3";
    keys.path = scratch;
    ASSERT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY,
                               {.host = forged.computer.c_str(), .account = forged.account.c_str(), .value = DOMAIN}),
              0);
    ASSERT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_EKEY, KEYCHAIN_EKEY, {.label = "Local", .value = forged.key}), 0);
    ASSERT_EQ(write_portal(&keys, &keys, 0, 1, 8080, 0, "holder.example", 0, 0), 0);
    freeINI(&keys);
    EngineContext account;
    freeINI(&account);
    account.brand = "krels3";
    account.account = ACCOUNT;
    std::string archive = vault + "/krels3/" + ACCOUNT + "/settings/" + DOMAIN + "/" + archivedFor + "/krels3.rkey";
    fs::remove(archive);
    ASSERT_EQ(encryptFileWithAccountKey({.settings = &account, .identity = &account},
                                        (scratch + "/krels3.key").c_str(), archive.c_str(), 0),
              0);
    freeINI(&account);
}

// Sets the installation's identity (a fresh one takes any).
void setIdentity(const std::string& folder, const char* computer) {
    testsupport::withKeyChain(folder, false, [&](EngineContext* keys) {
        EXPECT_EQ(setKeyChainValue(keys, keys, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY,
                                   {.host = computer, .account = ACCOUNT, .value = DOMAIN}),
                  0);
    });
}

// A key chain's bytes but its identity (account, computer, domain from
// byte 4) and its encryption key (after the reserved field): what a
// take-over keeps of the installation's own.
std::string keptOfKeyChain(const std::string& image) {
    const size_t field = sizeof(ProtectedField), identityEnd = 4 + 3 * field, keyEnd = identityEnd + 2 * field;
    if (image.size() < keyEnd) return "<too short>";
    return image.substr(0, 4) + image.substr(identityEnd, field) + image.substr(keyEnd);
}

// A content's size and digest: a difference stays short.
std::string fingerprint(const std::string& content) {
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    return std::to_string(content.size()) + ":" + digestToHex(digest).substr(0, 16);
}

// The installation's files a refused take-over leaves as they were (status.db
// and the logs record the run itself), and the rows of its catalogue.
std::map<std::string, std::string> ownState(const std::string& folder) {
    std::map<std::string, std::string> state;
    for (const char* name : {"krels3.key", "krels3.ini", "krels3.sel", "vault0000.db"})
        state[name] = fingerprint(readFile(folder + "/" + name));
    state["fs.db rows"] = runProgram({"/usr/bin/sqlite3", "-batch", "-readonly", folder + "/fs.db",
                                      "SELECT * FROM Files ORDER BY fileID, date; SELECT * FROM Dirs ORDER BY dirID;"})
                              .out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.find("_impersonate") != std::string::npos || name.find(".before") != std::string::npos)
            state["left over " + name] = "";
    }
    return state;
}

// Two installations of the account share a vault folder: the computer
// taken over (testpc, its own key) has backed up a file in two versions,
// the taker (otherpc, its key) a file of its own. Every run has a
// recording xdg-open first on its PATH; every server setting points at
// loopback ports nothing answers on (makeInstallation).
class TakeOverKeyChain : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.file("bin"));
        writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
        chmod(dir.file("bin/xdg-open").c_str(), 0755);
        path = "PATH=" + dir.file("bin") + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        vault = dir.file("vault");
        taken = dir.file("taken");
        taker = dir.file("taker");
        src = dir.file("src");
        for (const std::string& folder : {taken, taker, src, taker + "/own"}) fs::create_directories(folder);
        std::string settings = "vault = " + vault + "\n";
        takenEngine = makeInstallation(taken, settings);
        takerEngine = makeInstallation(taker, settings);
        setIdentity(taker, TAKER);
        writeFile(taken + "/krels3.sel", "[Everyday]\n+  " + src + "  /s\n");
        writeFile(taker + "/krels3.sel", "[Everyday]\n+  " + taker + "/own  /s\n");
        writeFile(taker + "/own/mine.txt", "the taker's file\n");
        ASSERT_EQ(run(takenEngine, {"-pwe", "-"}, std::string(TAKEN_KEY) + "\n").status, 0);
        ASSERT_EQ(run(takerEngine, {"-pwe", "-"}, std::string(TAKER_KEY) + "\n").status, 0);
        for (const char* version : {"the first version\n", "the second version, longer\n"}) {
            writeFile(src + "/doc.txt", version);
            writeFile(src + "/data.bin", std::string(40000, version[4]) + version);
            versions.push_back(fingerprint(readFile(src + "/doc.txt")));
            versions.push_back(fingerprint(readFile(src + "/data.bin")));
            RunResult r = run(takenEngine, {"-upload"});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        std::sort(versions.begin(), versions.end());
        RunResult r = run(takerEngine, {"-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    RunResult run(const std::string& engine, std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), engine);
        return runProgram(words, {path}, input);
    }

    std::string archiveOf(const char* kind, const char* computer) const {
        return vault + "/krels3/" + ACCOUNT + "/" + kind + "/" + DOMAIN + "/" + computer;
    }

    TempDir dir{"krels3takeover"};
    std::string path, vault, taken, taker, src, takenEngine, takerEngine;
    std::vector<std::string> versions;  // fingerprints of every version backed up
};

// The fault: the take-over installed the fetched key chain whole, after
// checking only that it deciphered (with the default key material anyone
// of the account can encipher one). Now a key chain that names another
// computer or account, a key that deciphers none of the computer's objects,
// or a key with no object to check it against, is refused with an Error
// that says why, on the terminal after the result line and in the log, and
// nothing of the installation changes; -resetall, which takes the
// computer's own archive, follows the same rule.
TEST_F(TakeOverKeyChain, AKeyChainThatIsNotTheComputersIsRefusedAndNothingChanges) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::function<void()> prepare;
        const char* code;  // the result line's
        std::string why;   // in the Error
    };
    const std::string refusedForTaken = "Refused the key chain archived for computer [testpc] of domain [workgroup]";
    const Case cases[] = {
        {"another computer's identity", {"-impersonate", DOMAIN, COMPUTER},
         [&] { archiveForgedKeyChain(vault, COMPUTER, {.computer = "holderpc", .key = TAKEN_KEY}, dir.file("f1")); },
         "-22",
         refusedForTaken + " of account [test-account]: it names computer [holderpc] of domain [workgroup] of account "
                           "[test-account] (another computer)"},
        {"another account's identity", {"-impersonate", DOMAIN, COMPUTER},
         [&] {
             archiveForgedKeyChain(vault, COMPUTER, {.account = "holder-account", .key = TAKEN_KEY}, dir.file("f2"));
         },
         "-22", "of account [holder-account] (another account)"},
        {"another key", {"-impersonate", DOMAIN, COMPUTER},
         [&] { archiveForgedKeyChain(vault, COMPUTER, {}, dir.file("f3")); }, "-23",
         refusedForTaken + ": its encryption key deciphers none of that computer's block objects read whole from "
                           "vault Local"},
        {"no object to check the key against", {"-impersonate", DOMAIN, COMPUTER},
         [&] {
             for (const auto& e : fs::directory_iterator(archiveOf("vault", COMPUTER))) fs::remove_all(e.path());
         },
         "-23",
         refusedForTaken + ": no vault of this installation gave a block object of that computer to check its "
                           "encryption key against (vault Local: it holds no block object of that computer, so the "
                           "history holds nothing to restore from it)"},
        {"-resetall, its own archive of another key", {"-resetall"},
         [&] { archiveForgedKeyChain(vault, TAKER, {.computer = TAKER}, dir.file("f5")); }, "-23",
         "Refused the key chain archived for computer [otherpc] of domain [workgroup]: no vault of this installation "
         "gave a block object of that computer to check its encryption key against (vault Local: only one block "
         "object read whole, ["},
    };
    fs::copy(vault, dir.file("vault.kept"), fs::copy_options::recursive);
    const std::map<std::string, std::string> before = ownState(taker);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(vault);
        fs::copy(dir.file("vault.kept"), vault, fs::copy_options::recursive);
        c.prepare();
        RunResult r = run(takerEngine, c.words);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find(std::string(c.code) + " Please contact technical support"), 0u) << r.out;
        EXPECT_NE(r.out.find("\nError: Refused the key chain archived for computer ["), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
        EXPECT_NE(readFile(taker + "/impersonate_log.html").find(c.why), std::string::npos);
        EXPECT_EQ(ownState(taker), before);
        EXPECT_EQ(installedEncryptionKey(taker), TAKER_KEY);
    }
}

// A computer backs up, and a new installation with a portal and a GUI lock
// of its own takes it over: it gets the computer's identity and key, keeps
// its portal and lock byte for byte, and every version of the computer's
// files restores.
TEST_F(TakeOverKeyChain, AGenuineTakeOverKeepsTheInstallationsOwnAndRestoresEveryVersion) {
    std::string fresh = dir.file("fresh");
    fs::create_directories(fresh);
    std::string engine = makeInstallation(fresh, "vault = " + vault + "\n");
    setIdentity(fresh, "newpc");
    // It is to back up what the computer did: the computer's selection is
    // then taken too, and the run has nothing to refuse.
    writeFile(fresh + "/krels3.sel", readFile(taken + "/krels3.sel"));
    fs::create_directories(dir.file("fresh-portal"));
    portaltest::PortalPeer portal(dir.file("fresh-portal"));
    ASSERT_NE(portal.port(), 0);
    ASSERT_EQ(run(engine, {"-pwp", "0", "1", "127.0.0.1", std::to_string(portal.port()), "0", "0"}).status, 0);
    testsupport::withKeyChain(fresh, true, [](EngineContext* keys) { keys->lockGUI = 1; });
    std::string keyChain = readFile(fresh + "/krels3.key");

    RunResult r = run(engine, {"-impersonate", DOMAIN, COMPUTER});
    ASSERT_EQ(r.out.find("0 History retrieved.\n"), 0u) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out;
    std::string installed = readFile(fresh + "/krels3.key");
    EXPECT_TRUE(keptOfKeyChain(installed) == keptOfKeyChain(keyChain)) << "slots, portals and lock";
    EXPECT_TRUE(readFile(fresh + "/krels3.key.before") == keyChain);
    EXPECT_EQ(installedEncryptionKey(fresh), TAKEN_KEY);

    std::string into = dir.file("restored");
    r = run(engine, {"-rall", into, src + "/", "1", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> restored;
    for (const auto& e : fs::recursive_directory_iterator(into))
        if (e.is_regular_file()) restored.push_back(fingerprint(readFile(e.path().string())));
    std::sort(restored.begin(), restored.end());
    EXPECT_EQ(restored, versions);
}

// The GUI's impersonation runs the same take-over: a refused key chain
// fails it with the engine's reason after "Retrieval failed!", and the
// installation keeps its own.
TEST(TakeOverKeyChainGui, ARefusalIsTheEnginesOwnReason) {
    TempDir bin{"krels3takeoverbin"};
    writeFile(bin.file("xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + bin.file("opened") + "'\n");
    chmod(bin.file("xdg-open").c_str(), 0755);
    std::string path = bin.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    testsupport::EnvironmentScope onPath("PATH", path.c_str());
    guitest::GuiOptions options;
    options.stubEngine = false;
    guitest::GuiInstallation gui(options);
    archiveForgedKeyChain(gui.file("vault"), TAKER, {.computer = "holderpc", .key = guitest::ENCRYPTION_KEY},
                          bin.file("forged"));
    std::string keyChain = readFile(gui.file("krels3.key"));
    ASSERT_TRUE(gui.start()) << gui.log();

    guitest::Json reply(gui.post("/Json_engine_impersonate", "{\"domain_computer\":\"workgroup/otherpc\"}").body);
    EXPECT_EQ(reply.text("response"), "Failed");
    EXPECT_EQ(reply.text("detail").find("Retrieval failed!\tRefused the key chain archived for computer [otherpc] of "
                                        "domain [workgroup] of account [test-account]: it names computer [holderpc]"),
              0u)
        << reply.text("detail");
    EXPECT_TRUE(readFile(gui.file("krels3.key")) == keyChain);
}

}  // namespace
