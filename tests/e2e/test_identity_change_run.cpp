// The identity (account, computer, domain) of an installation that has
// backups, through the real krels3 binary and a local vault: the vaults
// keep a computer's blocks in folders named after it, so -ident and the
// GUI's sign-up keep the identity the stored versions were backed up
// under, and a first set-up takes any.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/gui_test_util.h"
#include "foundation/context.h"
#include "foundation/keychain.h"
#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

const char* const IDENTITY_KEPT = "Error: The identity was not changed: ";

struct Identity {
    std::string account, computer, domain;
    bool operator==(const Identity&) const = default;
};

Identity installedIdentity(const std::string& folder) {
    EngineContext keys;
    freeINI(&keys);
    keys.brand = "krels3";
    keys.path = folder;
    Identity seen;
    if (readKeyChainFile(&keys, &keys, (folder + "/krels3.key").c_str()) == 0)
        seen = {keys.account, keys.computer, keys.domain};
    freeINI(&keys);
    return seen;
}

class IdentityChange : public ::testing::Test {
protected:
    void SetUp() override {
        engine = makeInstallation(dir.path());
        fs::create_directories(dir.file("src/sub"));
        files = {{"/a.txt", "alpha\n"}, {"/b.bin", std::string(70000, 'b') + "tail"}, {"/sub/c.txt", "third\n"}};
        for (const auto& [name, content] : files) writeFile(dir.file("src") + name, content);
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + dir.file("src") + "  /s\n");
    }

    RunResult ident(const Identity& id) { return runProgram({engine, "-ident", id.account, id.computer, id.domain}); }

    TempDir dir{"krels3identity"};
    std::string engine;
    std::vector<std::pair<std::string, std::string>> files;
};

// The fault: another account given after backups was stored without a
// word, and every later backup and restore looked into the new account's
// empty folders. Now the identity stays while backups exist, and says why;
// the installed one given again is no change; before the first backup any
// identity is taken, and a first set-up without a key chain too.
TEST_F(IdentityChange, AnotherIdentityIsRefusedOnceBackupsExist) {
    const Identity own = {"test-account", "testpc", "workgroup"};
    fs::remove(dir.file("krels3.key"));
    RunResult r = ident({"first-account", "firstpc", "firstdomain"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(installedIdentity(dir.path()), (Identity{"first-account", "firstpc", "firstdomain"}));
    r = ident(own);
    EXPECT_EQ(r.status, 0) << "no backup yet: the identity may change " << r.out;
    EXPECT_EQ(installedIdentity(dir.path()), own);
    r = runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string keyChain = readFile(dir.file("krels3.key"));

    const struct {
        Identity given;
        const char* part;
    } refused[] = {
        {{"other-account", "testpc", "workgroup"}, "account"},
        {{"'other-account'", "testpc", "workgroup"}, "account"},
        {{"test-account", "otherpc", "workgroup"}, "computer"},
        {{"test-account", "testpc", "otherdomain"}, "domain"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.given.account + " " + c.given.computer + " " + c.given.domain);
        r = ident(c.given);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out.find(IDENTITY_KEPT), 0u) << r.out;
        EXPECT_NE(r.out.find(std::string("under another ") + c.part + " no backup"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("The identity cannot be changed once backups exist"), std::string::npos) << r.out;
        EXPECT_TRUE(readFile(dir.file("krels3.key")) == keyChain) << "nothing changed";
    }

    // The installed identity again, as the GUI's sign-up gives it (lower
    // case) or as typed: no change.
    const Identity same[] = {own, {"Test-Account", "TESTPC", "WorkGroup"}, {"'test-account'", "testpc", "workgroup"}};
    for (const Identity& again : same) {
        r = ident(again);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(readFile(dir.file("krels3.key")) == keyChain);
    }

    // Backups and restores go on as before.
    writeFile(dir.file("src/a.txt"), "alpha, edited\n");
    files[0].second = "alpha, edited\n";
    r = runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string out = dir.file("out");
    r = runProgram({engine, "-r", out, dir.file("src") + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& [name, content] : files) EXPECT_TRUE(readFile(out + dir.file("src") + name) == content) << name;
}

// The GUI's sign-up hands its account to the engine's -ident: with backups
// stored, another account fails the sign-up with the engine's reason, and
// neither the key chain nor the daemon's own record takes it; the installed
// account signs up as before.
TEST(IdentityChangeGui, SignUpKeepsTheAccountOfStoredBackups) {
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
    const std::string keyChain = readFile(gui.file("krels3.key"));

    auto signUp = [&](const std::string& account) {
        return guitest::Json(gui.post("/Json_doRegistration",
                                      "{\"firstname\":\"Ann\",\"lastname\":\"Lee\",\"phone\":\"1\",\"email\":"
                                      "\"ann@example\",\"account\":\"" + account +
                                          "\",\"org\":\"Test Org\",\"hostPass\":\"" + guitest::ENCRYPTION_KEY + "\"}")
                                 .body);
    };
    guitest::Json refused = signUp("other-account");
    EXPECT_EQ(refused.text("response"), "Failed");
    EXPECT_EQ(refused.text("detail").find(IDENTITY_KEPT), 0u) << refused.text("detail");
    EXPECT_TRUE(readFile(gui.file("krels3.key")) == keyChain);
    guitest::Json images(gui.post("/json_restore_disk_image_search", "{\"computer\":\"pc@home\"}").body);
    EXPECT_NE(images.text("defaultLocation").find("Restore/krels3/test-account/home/pc/"), std::string::npos)
        << images.text("defaultLocation");

    guitest::Json accepted = signUp("test-account");
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted.text("response"), "") << "no vault to register";
    EXPECT_EQ(installedIdentity(gui.folder()), (Identity{"test-account", "testpc", "workgroup"}));
}

}  // namespace
