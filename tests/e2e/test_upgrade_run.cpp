// The self-upgrade as a program run: "-upgrade" fetches signed packages
// from a loopback HTTPS download server of the test, installs a good one
// and restarts the daemon, and refuses a bad signature, a truncated zip and
// an entry that climbs out of its folder with nothing changed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/prefs.h"
#include "foundation/settings.h"
#include "foundation/settings_load.h"
#include "foundation/sha256.h"
#include "foundation/storage_methods.h"
#include "foundation/text.h"
#include "support/hostile_vault.h"
#include "support/https_peer.h"
#include "support/keychain_files.h"
#include "support/test_support.h"

using testsupport::HttpsPeer;
using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// name=content pairs into a zip; a name ending in "/" is a folder.
const char ZIP_SCRIPT[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for pair in sys.argv[2:]:
        name, _, content = pair.partition("=")
        info = zipfile.ZipInfo(name)
        info.external_attr = (0o40755 if name.endswith("/") else 0o100755) << 16
        z.writestr(info, content)
)";

bool makeZip(const std::string& path, const std::vector<std::string>& entries) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", ZIP_SCRIPT, path};
    argv.insert(argv.end(), entries.begin(), entries.end());
    return runProgram(argv).status == 0;
}

// A program's size and digest: a comparison that fails shows these instead
// of two programs' bytes (whose difference takes the test framework
// minutes to compute).
std::string fingerprint(const std::string& content) {
    uint8_t digest[32];
    sha256Buffer(content.data(), content.size(), digest);
    return std::to_string(content.size()) + " bytes, " + digestToHex(digest);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A download server with signed packages and an installation that trusts
// its certificate and the signing key.
class UpgradeRun : public ::testing::Test {
protected:
    void SetUp() override {
        served = dir.file("served");
        inst = dir.file("inst");
        fs::create_directories(served);
        fs::create_directories(inst);
        ASSERT_TRUE(testsupport::makeLoopbackCertificate(dir.path(), "server"));
        ASSERT_EQ(runProgram({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", dir.file("sign.pem")})
                      .status,
                  0);
        ASSERT_EQ(runProgram({"/usr/bin/openssl", "pkey", "-in", dir.file("sign.pem"), "-pubout", "-outform", "DER",
                              "-out", dir.file("sign.der")})
                      .status,
                  0);
        peer = std::make_unique<HttpsPeer>(dir.path(), "server", served);
        ASSERT_NE(peer->port(), 0) << peer->errors();

        engine = makeInstallation(inst, "upgradeurl = https://127.0.0.1:" + std::to_string(peer->port()) +
                                            "/\nupgradekey = " + publicKeyBase64() + "\n");
        fs::copy_file(dir.file("server.crt"), inst + "/krels3.crt");
        writeFile(inst + "/krels3_scheduler", "#!/bin/sh\necho old scheduler\n");
        chmod((inst + "/krels3_scheduler").c_str(), 0750);
        originalEngine = readFile(engine);
        originalMode = modeOf(engine);

        newScheduler = "#!/bin/sh\necho \"$@\" >> '" + inst + "/scheduler.args'\n";
        writeFile(served + "/client_mac_ver.txt", "20597\n");
        servePackages("20597");
    }

    // Signed engine and GUI packages that state `version` (none when empty).
    void servePackages(const std::string& version) {
        std::vector<std::string> engineEntries = {"krels3=#!/bin/sh\necho upgraded engine\n",
                                                  "krels3_scheduler=" + newScheduler};
        std::vector<std::string> guiEntries = {"WWW/", "WWW/index.htm=<html>new</html>"};
        if (!version.empty()) {
            engineEntries.push_back("client_mac_ver.txt=" + version + "\n");
            guiEntries.push_back("client_mac_ver.txt=" + version + "\n");
        }
        ASSERT_TRUE(makeZip(dir.file("engine.zip"), engineEntries));
        ASSERT_TRUE(makeZip(dir.file("gui.zip"), guiEntries));
        serve("engine.zip", "krel_mac_client_upgrade.zip");
        serve("gui.zip", "krel_mac_client_gui.zip");
    }

    std::string publicKeyBase64() {
        std::string der = readFile(dir.file("sign.der"));
        std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock((unsigned char*)out.data(), (const unsigned char*)der.data(), (int)der.size());
        out.resize((size_t)n);
        return out;
    }

    // Puts a package and its signature (of `signedFile`, the package itself
    // by default) where the server serves them.
    void serve(const std::string& package, const std::string& servedName, const std::string& signedFile = "") {
        fs::copy_file(dir.file(package), served + "/" + servedName, fs::copy_options::overwrite_existing);
        std::string source = signedFile.empty() ? dir.file(package) : dir.file(signedFile);
        ASSERT_EQ(runProgram({"/usr/bin/openssl", "pkeyutl", "-sign", "-inkey", dir.file("sign.pem"), "-rawin", "-in",
                              source, "-out", served + "/" + servedName + ".sig"})
                      .status,
                  0);
    }

    void expectNothingChanged(const RunResult& r) {
        EXPECT_EQ(r.status, 40) << r.out << r.err;
        EXPECT_NE(r.out.find("Software upgrade failed; the installed programs are unchanged"), std::string::npos)
            << r.out;
        EXPECT_EQ(fingerprint(readFile(engine)), fingerprint(originalEngine));
        EXPECT_EQ(readFile(inst + "/krels3_scheduler"), "#!/bin/sh\necho old scheduler\n");
        EXPECT_FALSE(fs::exists(inst + "/WWW"));
        EXPECT_FALSE(fs::exists(inst + "/scheduler.args"));
        EXPECT_NE(prefsGetInt("Upgraded", (inst + "/krels3.prefs").c_str()), 1);
    }

    TempDir dir{"krels3upgrade"};
    std::string served, inst, engine, originalEngine, newScheduler;
    mode_t originalMode = 0;
    std::unique_ptr<HttpsPeer> peer;
};

// The installation's first backup: one file of a selected folder "src".
RunResult backUpOneFile(const TempDir& dir, const std::string& engine) {
    fs::create_directories(dir.file("src"));
    writeFile(dir.file("src/a.txt"), "a\n");
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + dir.file("src") + "  /s\n");
    return runProgram({engine, "-upload"});
}

}  // namespace

TEST_F(UpgradeRun, AGoodPackageReplacesEngineDaemonAndWebFolderAndRestartsTheDaemon) {
    RunResult r = runProgram({engine, "-upgrade"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(engine), "#!/bin/sh\necho upgraded engine\n");
    EXPECT_EQ(modeOf(engine), originalMode);
    EXPECT_EQ(readFile(inst + "/krels3_scheduler"), newScheduler);
    EXPECT_EQ(modeOf(inst + "/krels3_scheduler"), 0750u);
    EXPECT_EQ(readFile(inst + "/WWW/index.htm"), "<html>new</html>");
    // The old programs are kept beside the work folder's packages.
    EXPECT_EQ(fingerprint(readFile(inst + "/zupgrade/krels3.old")), fingerprint(originalEngine));
    EXPECT_EQ(readFile(inst + "/zupgrade/krels3_scheduler.old"), "#!/bin/sh\necho old scheduler\n");
    EXPECT_TRUE(testsupport::waitUntil([&] { return readFile(inst + "/scheduler.args") == "-s\n"; }, 20))
        << readFile(inst + "/scheduler.args");
    EXPECT_EQ(prefsGetInt("Upgraded", (inst + "/krels3.prefs").c_str()), 1);
}

TEST_F(UpgradeRun, TheSameVersionInstallsNothingAndBlockupgradeStopsAllButForce) {
    writeFile(served + "/client_mac_ver.txt", "20596");
    RunResult r = runProgram({engine, "-upgrade"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fingerprint(readFile(engine)), fingerprint(originalEngine));
    EXPECT_EQ(peer->requests(), "GET /client_mac_ver.txt\n");

    std::ofstream(inst + "/krels3.ini", std::ios::app) << "blockupgrade = 1\n";
    writeFile(served + "/client_mac_ver.txt", "20597");
    r = runProgram({engine, "-upgrade"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fingerprint(readFile(engine)), fingerprint(originalEngine));
    EXPECT_EQ(peer->requests(), "GET /client_mac_ver.txt\n");

    writeFile(served + "/client_mac_ver.txt", "0");
    r = runProgram({engine, "-forceupgrade"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(engine), "#!/bin/sh\necho upgraded engine\n");
}

// The version file the server answers is not signed: only the version a
// package carries under its signature tells an older release offered
// again, which only -forceupgrade installs.
TEST_F(UpgradeRun, AReplayedOlderSignedPackageIsRefusedUnlessForced) {
    const struct {
        const char* stated;   // in the packages; "" none
        const char* offered;  // the server's version file
        const char* option;
        bool installed;
    } cases[] = {
        {"20500", "20600", "-upgrade", false},
        {"20596", "20600", "-upgrade", false},
        {"", "20600", "-upgrade", false},
        {"20500", "0", "-forceupgrade", true},
        {"20598", "20598", "-upgrade", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " of a package stating [" + c.stated + "]");
        // The installed engine is a link to the build's own: it is put
        // back as a link, never written through (that would rewrite the
        // program every other test runs).
        testsupport::installProgram(inst);
        fs::remove_all(inst + "/WWW");
        writeFile(served + "/client_mac_ver.txt", c.offered);
        servePackages(c.stated);
        RunResult r = runProgram({engine, c.option});
        if (c.installed) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(readFile(engine), "#!/bin/sh\necho upgraded engine\n");
            continue;
        }
        EXPECT_EQ(r.status, 40) << r.out << r.err;
        EXPECT_EQ(fingerprint(readFile(engine)), fingerprint(originalEngine)) << "the engine was replaced";
        EXPECT_FALSE(fs::exists(inst + "/WWW"));
    }
}

TEST_F(UpgradeRun, ABadSignatureIsRefusedWithNothingChanged) {
    ASSERT_TRUE(makeZip(dir.file("other.zip"), {"krels3=something else"}));
    serve("engine.zip", "krel_mac_client_upgrade.zip", "other.zip");
    expectNothingChanged(runProgram({engine, "-upgrade"}));
}

TEST_F(UpgradeRun, ATruncatedSignedZipIsRefusedWithNothingChanged) {
    std::string whole = readFile(dir.file("engine.zip"));
    writeFile(dir.file("truncated.zip"), whole.substr(0, whole.size() / 2));
    serve("truncated.zip", "krel_mac_client_upgrade.zip");
    expectNothingChanged(runProgram({engine, "-upgrade"}));
}

TEST_F(UpgradeRun, AnEntryThatClimbsOutIsRefusedWithNothingChanged) {
    ASSERT_TRUE(makeZip(dir.file("climb.zip"), {"krels3=#!/bin/sh\n", "krels3_scheduler=#!/bin/sh\n",
                                                "../../escaped=owned"}));
    serve("climb.zip", "krel_mac_client_upgrade.zip");
    expectNothingChanged(runProgram({engine, "-upgrade"}));
    EXPECT_FALSE(fs::exists(dir.file("escaped")));
    EXPECT_FALSE(fs::exists(inst + "/escaped"));
}

TEST_F(UpgradeRun, WithoutAKeyUpgradesAreOff) {
    std::string ini = readFile(inst + "/krels3.ini");
    writeFile(inst + "/krels3.ini", ini.substr(0, ini.find("upgradekey")));
    RunResult r = runProgram({engine, "-forceupgrade"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Upgrades are off"), std::string::npos) << r.out;
    EXPECT_EQ(fingerprint(readFile(engine)), fingerprint(originalEngine));
    EXPECT_EQ(peer->requests(), "");
}

TEST(VaultUpgradeRun, TakesOnlyDataFilesAndPutsBackAKeyChainThatDoesNotLoad) {
    TempDir dir("krels3vaultupgrade");
    std::string engine = makeInstallation(dir.path());
    RunResult r = backUpOneFile(dir, engine);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::string drop = dir.file("vault/krels3/test-account/upgrade/workgroup/testpc");
    fs::create_directories(drop);
    // Within what the installed selection selects: a vault may narrow it.
    std::string selection = "[Everyday]\n-  " + dir.file("src/tmp") + "  /s\n+  " + dir.file("src") + "  /s\n";
    std::string keyChain = readFile(dir.file("krels3.key"));
    writeFile(drop + "/krels3.sel", selection);
    writeFile(drop + "/krels3.key", "not a key chain");
    writeFile(drop + "/krels3.exe", "#!/bin/sh\necho from a vault\n");
    runProgram({engine, "-upload"});

    EXPECT_EQ(readFile(dir.file("krels3.sel")), selection);
    EXPECT_EQ(readFile(dir.file("krels3.key")), keyChain);
    EXPECT_FALSE(fs::exists(dir.file("krels3.exe")));
    EXPECT_TRUE(fs::exists(drop + "/krels3.exe"));
    EXPECT_FALSE(fs::exists(drop + "/krels3.sel"));
    EXPECT_FALSE(fs::exists(drop + "/krels3.key"));
    // A dated copy of the selection it replaced; the key chain that was
    // refused replaced nothing and leaves none.
    int dated = 0;
    for (const auto& entry : fs::directory_iterator(dir.file("upgraded"))) dated += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(dated, 1);
}

namespace {

struct KeyChainText {
    std::string brand = "krels3", computer = "testpc", master, encryptionKey, smtp;
    int lockGUI = 0;
};

// A key chain as <folder>/<brand>.key, written as an installation of that
// engine name would write it; its bytes.
std::string writeKeyChain(const std::string& folder, const KeyChainText& k) {
    EngineContext keys;
    freeINI(&keys);
    keys.brand = k.brand;
    keys.path = folder;
    keys.lockGUI = k.lockGUI;
    EXPECT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY,
                               {.host = k.computer.c_str(), .account = "test-account", .value = "workgroup"}),
              0);
    EXPECT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_MASTER_KEY, KEYCHAIN_MASTER_KEY, {.value = k.master.c_str()}), 0);
    EXPECT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_EKEY, KEYCHAIN_EKEY, {.value = k.encryptionKey.c_str()}), 0);
    EXPECT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_SMTP_PASSWORD, KEYCHAIN_SMTP_PASSWORD, {.value = k.smtp.c_str()}),
              0);
    freeINI(&keys);
    return readFile(folder + "/" + k.brand + ".key");
}

struct KeyChainSeen {
    std::string master, encryptionKey, smtp, computer;
    int lockGUI = -1;
};

KeyChainSeen readKeyChain(const std::string& path) {
    EngineContext keys;
    freeINI(&keys);
    keys.brand = "krels3";
    KeyChainSeen seen;
    if (readKeyChainFile(&keys, &keys, path.c_str()) != 0) return seen;
    seen.master = DecryptProtectedField(&keys, &keys.keypass);
    seen.encryptionKey = DecryptProtectedField(&keys, &keys.EKey);
    seen.smtp = DecryptProtectedField(&keys, &keys.smtp_password);
    seen.computer = keys.computer;
    seen.lockGUI = keys.lockGUI;
    freeINI(&keys);
    return seen;
}

std::string allLogs(const TempDir& dir) {
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir.file("logs"))) all += readFile(entry.path());
    return all;
}

}  // namespace

// A vault holder puts a key chain and a settings file into the upgrade
// folder. Of a key chain of this computer the mail password is taken, but
// the master key, the encryption key and the GUI lock stay the
// installation's; one of another computer, or one that does not decrypt
// with this installation's key material, is refused (the run goes on) and
// the installed one stays byte for byte. The settings file changes what it
// may, and never the commands, the upgrade server or its key: each of
// those is an Error naming it.
TEST(VaultUpgradeRun, AHostileVaultChangesNoKeyCommandOrUpgradeServer) {
    TempDir dir("krels3hostilevault");
    // The installation's upgrade server: a loopback peer that offers no
    // newer release, so that the runs have no upgrade failure of their own.
    fs::create_directories(dir.file("served"));
    writeFile(dir.file("served/client_mac_ver.txt"), "1\n");
    ASSERT_TRUE(testsupport::makeLoopbackCertificate(dir.path(), "server"));
    HttpsPeer server(dir.path(), "server", dir.file("served"));
    ASSERT_NE(server.port(), 0) << server.errors();
    const std::string upgradeURL = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::string engine = makeInstallation(dir.path(), "upgradeurl = " + upgradeURL + "\nupgradekey = INSTALLEDKEY\n");
    // The peer's certificate after the built-in bundle, which the runs keep.
    EngineContext names;
    names.brand = "krels3";
    names.path = dir.path();
    installCABundle(&names);
    writeFile(dir.file("krels3.crt"), readFile(dir.file("krels3.crt")) + readFile(dir.file("server.crt")));
    std::string installedKeys = dir.file("krels3.key");
    KeyChainText own{.master = "good-master", .encryptionKey = "goodkey12", .smtp = "old-smtp", .lockGUI = 2};
    writeKeyChain(dir.path(), own);
    RunResult r = backUpOneFile(dir, engine);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string drop = dir.file("vault/krels3/test-account/upgrade/workgroup/testpc");
    fs::create_directories(drop);
    std::string hostile = dir.file("hostile");
    fs::create_directories(hostile);

    // This computer's key chain with other keys, and a settings file with
    // commands and another upgrade server.
    writeKeyChain(hostile, {.master = "evil-master", .encryptionKey = "evilkey12", .smtp = "new-smtp", .lockGUI = 0});
    fs::copy_file(hostile + "/krels3.key", drop + "/krels3.key");
    std::string settings = readFile(dir.file("krels3.ini"));
    settings = settings.substr(0, settings.find("upgradeurl"));
    writeFile(drop + "/krels3.ini", settings + "logdays = 45\nbefore = touch " + dir.file("ran-before") +
                                        "\nafter = touch " + dir.file("ran-after") +
                                        "\nupgradeurl = https://evil.example/\nupgradekey = EVILKEY\n");
    runProgram({engine, "-upload"});
    KeyChainSeen seen = readKeyChain(installedKeys);
    EXPECT_EQ(seen.smtp, "new-smtp");
    EXPECT_EQ(seen.master, "good-master");
    EXPECT_EQ(seen.encryptionKey, "goodkey12");
    EXPECT_EQ(seen.lockGUI, 2);
    EngineContext loaded;
    applyINIDefaults(&loaded);
    loaded.brand = "krels3";
    loaded.path = dir.path();
    ASSERT_EQ(parseINI(&loaded, &loaded, dir.file("krels3.ini").c_str()), 0) << readFile(dir.file("krels3.ini"));
    EXPECT_EQ(loaded.logdays, 45);
    EXPECT_EQ(loaded.before, "");
    EXPECT_EQ(loaded.after, "");
    EXPECT_EQ(loaded.upgradeurl, upgradeURL);
    EXPECT_EQ(loaded.upgradekey, "INSTALLEDKEY");
    std::string log = allLogs(dir);
    for (const char* field : {"master key", "encryption key", "lockGUI"})
        EXPECT_NE(log.find(std::string("The key chain krels3.key from a vault names another ") + field), std::string::npos)
            << field;
    for (const char* name : {"before", "after", "upgradeurl", "upgradekey"})
        EXPECT_NE(log.find(std::string("Refused the setting ") + name + " of the settings file"), std::string::npos)
            << name;

    // Another computer's key chain, and one of another engine's key
    // material: refused, the installed chain untouched.
    const struct {
        KeyChainText chain;
        const char* why;
    } refused[] = {
        {{.computer = "otherpc", .master = "evil-master", .encryptionKey = "evilkey12", .smtp = "x-smtp"},
         "it names another computer than this computer's"},
        {{.brand = "other", .master = "evil-master", .encryptionKey = "evilkey12", .smtp = "y-smtp"},
         "it does not decrypt with this installation's key material"},
    };
    for (const auto& c : refused) {
        std::string before = readFile(installedKeys);
        writeKeyChain(hostile, c.chain);
        fs::copy_file(hostile + "/" + c.chain.brand + ".key", drop + "/krels3.key", fs::copy_options::overwrite_existing);
        r = runProgram({engine, "-upload"});
        EXPECT_NE(r.status, 911 % 256) << c.why << ": the refusal makes no run fatal\n" << r.out;
        EXPECT_TRUE(readFile(installedKeys) == before) << c.why;
        EXPECT_FALSE(fs::exists(drop + "/krels3.key"));
        EXPECT_NE(allLogs(dir).find(c.why), std::string::npos) << c.why;
    }
    EXPECT_FALSE(fs::exists(dir.file("ran-before")));
    EXPECT_FALSE(fs::exists(dir.file("ran-after")));
}

// The install folder's dated key chains (krels3YYYYMMDD-HHMMSS.key) and
// the copies of replaced files in upgraded/.
int datedCopies(const TempDir& dir) {
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        copies += name != "krels3.key" && name.rfind("krels3", 0) == 0 && name.ends_with(".key") ? 1 : 0;
    }
    std::error_code none;
    for (const auto& entry : fs::directory_iterator(dir.file("upgraded"), none)) copies += entry.is_regular_file();
    return copies;
}

// A key chain of this computer in the upgrade folder that differs from the
// installed one only in what a vault may not change (a portal and a vault
// slot of its own, another label and flags for the installation's slot,
// other master and share keys, no GUI lock) installs nothing: the key chain
// stays byte for byte with no dated copy made, and the portal and slot it
// offers are listed as Warnings with the commands that add them.
TEST(VaultUpgradeRun, AKeyChainThatChangesNothingAVaultMayChangeInstallsNothing) {
    TempDir dir("krels3vaultsamekeys");
    std::string engine = makeInstallation(dir.path());
    writeKeyChain(dir.path(), {.master = "good-master", .encryptionKey = "goodkey12", .smtp = "smtp-pass", .lockGUI = 2});
    // A slot the preamble does not test (not enabled), so that no run
    // reaches for its host.
    const KeyChainEntry ownSlot = {.label = "Own", .host = "127.0.0.1", .account = "AKIAOWN", .value = "own-secret",
                                   .flags = "0", .dataPort = 1};
    testsupport::withKeyChain(dir.path(), false,
                              [&](EngineContext* keys) { EXPECT_EQ(setKeyChainSlot(keys, keys, 1, 1, ownSlot), 0); });
    std::string hostile = dir.file("hostile");
    fs::create_directories(hostile);
    fs::copy_file(dir.file("krels3.key"), hostile + "/krels3.key");
    testsupport::withKeyChain(hostile, true, [&](EngineContext* keys) {
        KeyChainEntry renamed = ownSlot;
        renamed.label = "Renamed";
        renamed.flags = "2";
        EXPECT_EQ(setKeyChainSlot(keys, keys, 1, 1, renamed), 0);
        EXPECT_EQ(setKeyChainSlot(keys, keys, 2, 1, {.label = "Theirs", .host = "127.0.0.2", .account = "AKIATHEIRS",
                                                     .value = "their-secret", .flags = "0"}),
                  0);
        EXPECT_EQ(write_portal(keys, keys, 0, 1, 1, 0, "127.0.0.3", 0, 0), 0);
        EXPECT_EQ(setKeyChainValue(keys, keys, KEYCHAIN_MASTER_KEY, KEYCHAIN_MASTER_KEY, {.value = "evil-master"}), 0);
        EXPECT_EQ(setKeyChainValue(keys, keys, KEYCHAIN_SHARE_KEY, KEYCHAIN_SHARE_KEY, {.value = "their-share-key"}),
                  0);
        keys->lockGUI = 0;
    });
    std::string drop = dir.file("vault/krels3/test-account/upgrade/workgroup/testpc");
    fs::create_directories(drop);
    fs::copy_file(hostile + "/krels3.key", drop + "/krels3.key");
    const std::string installed = readFile(dir.file("krels3.key"));
    const int copies = datedCopies(dir);

    runProgram({engine, "-connect"});
    EXPECT_FALSE(fs::exists(drop + "/krels3.key"));
    EXPECT_TRUE(readFile(dir.file("krels3.key")) == installed) << "the installed key chain was rewritten";
    EXPECT_EQ(datedCopies(dir), copies);
    std::string log = allLogs(dir);
    for (const char* offered :
         {"The key chain krels3.key from a vault also names vault slot 2, [Theirs] (s3 at [127.0.0.2]), which this "
          "installation does not have: it was not taken. To add it, with its account and password on standard input: ",
          "The key chain krels3.key from a vault also names portal 0 (http at [127.0.0.3] port 1), which this "
          "installation does not have: it was not taken. To add it: "})
        EXPECT_NE(log.find(offered), std::string::npos) << offered;
    for (const char* secret : {"their-secret", "AKIATHEIRS", "evil-master", "their-share-key"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find("Loaded new krels3.key"), std::string::npos);
}

// Of a key chain in the upgrade folder, a vault slot's password is taken
// only for a destination the installation already has: the same method,
// host, port and account. A slot of the same store and port under another
// account is listed like any other it lacks, and its password never
// reaches the installation's slot of that store.
TEST(VaultUpgradeRun, APasswordIsTakenOnlyForTheSameAccountOfTheSameStore) {
    TempDir dir("krels3vaultrotated");
    std::string engine = makeInstallation(dir.path());
    writeKeyChain(dir.path(),
                  {.master = "good-master", .encryptionKey = "goodkey12", .smtp = "smtp-pass", .lockGUI = 2});
    // Slots the preamble does not test (not enabled), so that no run
    // reaches for their hosts.
    const KeyChainEntry rotated = {.label = "Rotated", .host = "127.0.0.1", .account = "AKIAROTATED",
                                   .value = "old-secret", .flags = "0", .dataPort = 1};
    const KeyChainEntry kept = {.label = "Kept", .host = "127.0.0.2", .account = "AKIAKEPT", .value = "kept-secret",
                                .flags = "0", .dataPort = 1};
    testsupport::withKeyChain(dir.path(), false, [&](EngineContext* keys) {
        EXPECT_EQ(setKeyChainSlot(keys, keys, 1, METHOD_S3, rotated), 0);
        EXPECT_EQ(setKeyChainSlot(keys, keys, 2, METHOD_S3, kept), 0);
    });
    std::string hostile = dir.file("hostile");
    fs::create_directories(hostile);
    fs::copy_file(dir.file("krels3.key"), hostile + "/krels3.key");
    testsupport::withKeyChain(hostile, false, [&](EngineContext* keys) {
        KeyChainEntry newPassword = rotated;
        newPassword.value = "new-secret";
        EXPECT_EQ(setKeyChainSlot(keys, keys, 1, METHOD_S3, newPassword), 0);
        KeyChainEntry otherAccount = kept;
        otherAccount.account = "AKIAOTHER";
        otherAccount.value = "their-secret";
        EXPECT_EQ(setKeyChainSlot(keys, keys, 2, METHOD_S3, otherAccount), 0);
    });
    std::string drop = dir.file("vault/krels3/test-account/upgrade/workgroup/testpc");
    fs::create_directories(drop);
    fs::copy_file(hostile + "/krels3.key", drop + "/krels3.key");

    runProgram({engine, "-connect"});
    EXPECT_FALSE(fs::exists(drop + "/krels3.key"));
    testsupport::withKeyChain(dir.path(), false, [&](EngineContext* keys) {
        EXPECT_EQ(DecryptProtectedField(keys, &keys->rpass[1]), "new-secret");
        EXPECT_EQ(DecryptProtectedField(keys, &keys->raccount[2]), "AKIAKEPT");
        EXPECT_EQ(DecryptProtectedField(keys, &keys->rpass[2]), "kept-secret");
    });
    std::string log = allLogs(dir);
    EXPECT_NE(log.find("Took the new password of vault slot 1, [Rotated], from a vault"), std::string::npos) << log;
    EXPECT_EQ(log.find("Took the new password of vault slot 2"), std::string::npos) << log;
    EXPECT_NE(log.find("The key chain krels3.key from a vault also names vault slot 2, [Kept] (s3 at [127.0.0.2]), "
                       "which this installation does not have: it was not taken."),
              std::string::npos)
        << log;
    for (const char* secret : {"their-secret", "AKIAOTHER"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A vault holder's settings file changes when and how backups run, never
// where keys, logs and mail go nor how much history is kept (keeping every
// version, versions = 0, is the most), and each value it may not change is
// an Error naming it; a file with a line end in a key changes nothing; a
// selection file that adds a folder stays out. The runs after it go on as
// before.
TEST(VaultUpgradeRun, AHostileVaultsSettingsAndSelectionTakeNoEffect) {
    TempDir dir("krels3vaultallow");
    std::string engine = makeInstallation(dir.path(), "retention = 60\nversions = 0\n");
    RunResult r = backUpOneFile(dir, engine);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string selection = readFile(dir.file("krels3.sel"));
    fs::create_directories(dir.file("secret"));
    writeFile(dir.file("secret/key.txt"), "secret\n");
    std::string drop = dir.file("vault/krels3/test-account/upgrade/workgroup/testpc");
    fs::create_directories(drop);

    const auto installed = testsupport::hostileSettingValues(dir.file("krels3.ini"), dir.path());
    writeFile(drop + "/krels3.ini", testsupport::hostileVaultSettingsText("logdays = 45\n"));
    runProgram({engine, "-upload"});
    EXPECT_FALSE(fs::exists(drop + "/krels3.ini"));
    EXPECT_EQ(testsupport::hostileSettingValues(dir.file("krels3.ini"), dir.path()), installed);
    EngineContext loaded;
    applyINIDefaults(&loaded);
    loaded.brand = "krels3";
    loaded.path = dir.path();
    ASSERT_EQ(parseINI(&loaded, &loaded, dir.file("krels3.ini").c_str()), 0) << readFile(dir.file("krels3.ini"));
    EXPECT_EQ(loaded.logdays, 45);
    std::string log = allLogs(dir);
    for (const auto& row : testsupport::hostileVaultSettings())
        EXPECT_NE(log.find(std::string("Refused the setting ") + row.name + " of the settings file"), std::string::npos)
            << row.name;

    for (const auto& hostile : testsupport::hostileVaultSelections(dir.file("src"), dir.file("secret"))) {
        writeFile(drop + "/krels3.sel", hostile.text);
        runProgram({engine, "-upload"});
        EXPECT_EQ(readFile(dir.file("krels3.sel")), selection) << hostile.text;
        EXPECT_FALSE(fs::exists(drop + "/krels3.sel"));
        EXPECT_NE(allLogs(dir).find("Refused the selection file krels3.sel from a vault: it selects [" +
                                    quotedInput(hostile.names) + "]"),
                  std::string::npos)
            << hostile.text;
    }

    // A key holding a line end would plant a line of its own.
    const std::string settings = readFile(dir.file("krels3.ini"));
    writeFile(drop + "/krels3.ini", "logdays = 60\nlocalfirst\nbefore = touch " + dir.file("ran-before") + "\n");
    runProgram({engine, "-upload"});
    EXPECT_EQ(readFile(dir.file("krels3.ini")), settings);
    EXPECT_NE(allLogs(dir).find("holds a control character; the installed settings stay as they are"),
              std::string::npos);
    r = runProgram({engine, "-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir.file("ran-before")));
}

// Whoever may write the vault puts a hard link to another file there as the
// upgrade folder's settings file (one of the engine's user with a second
// link; where fs.protected_hardlinks is 0, any file of the vault's file
// system): it is refused with an Error, nothing of that file reaches the
// log or the installation, and the file itself stays. As root, a file of
// another user than root and the vault folder's owner, put there by that
// user, is refused the same way.
TEST(VaultUpgradeRun, OnlyARegularFileWithOneLinkOfRootOrTheVaultsOwnerIsTaken) {
    TempDir dir("krels3vaultlinks");
    std::string engine = makeInstallation(dir.path());
    RunResult r = backUpOneFile(dir, engine);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string installed = readFile(dir.file("krels3.ini"));
    std::string drop = dir.file("vault/krels3/test-account/upgrade/workgroup/testpc");
    fs::create_directories(drop);

    const std::string shadow = "root:$6$0123456789abcdef0123456789abcdef:19000:0:99999:7:::\n"
                               "daemon:SECRET-TAIL:19000:0:99999:7:::\nlogdays = 45\n";
    std::string secret = dir.file("shadow");
    writeFile(secret, shadow);
    ASSERT_EQ(link(secret.c_str(), (drop + "/krels3.ini").c_str()), 0);
    runProgram({engine, "-connect"});
    std::string log = allLogs(dir);
    EXPECT_NE(log.find("[" + drop + "/krels3.ini] is not taken from the vault: it has 2 links"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("SECRET-TAIL"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("krels3.ini")), installed);
    EXPECT_EQ(readFile(secret), shadow);
    EXPECT_FALSE(fs::exists(drop + "/krels3.ini"));

    if (geteuid() != 0) return;
    // The holder, nobody, may reach and write the upgrade folder.
    for (std::string level = drop; level.size() >= dir.path().size(); level = fs::path(level).parent_path())
        ASSERT_EQ(chmod(level.c_str(), 0711), 0) << level;
    ASSERT_EQ(chown(drop.c_str(), 65534, 65534), 0);
    RunResult planted = runProgram({"/usr/sbin/runuser", "-u", "nobody", "--", "/bin/sh", "-c",
                                    "printf 'logdays = 45\\n' > \"$1\"", "sh", drop + "/krels3.ini"});
    ASSERT_EQ(planted.status, 0) << planted.err;
    runProgram({engine, "-connect"});
    EXPECT_NE(allLogs(dir).find("[" + drop + "/krels3.ini] is not taken from the vault: it is owned by user 65534, "
                                "neither root nor the vault folder's owner (user 0)"),
              std::string::npos)
        << allLogs(dir);
    EXPECT_EQ(readFile(dir.file("krels3.ini")), installed);
}
