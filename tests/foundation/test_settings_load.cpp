#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/secretfiles.h"
#include "foundation/services.h"
#include "foundation/settings.h"
#include "foundation/settings_load.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

struct Opened {
    int kind;
    int slot;
    std::string path;
};
std::vector<Opened> opened;
int failingKind = -1;
int archiveCalls = 0;

int recordOpen(EngineContext*, LoadDatabaseKind kind, int slot, const char* path) {
    opened.push_back({kind, slot, path});
    return kind == failingKind ? 14 : 0;
}

int closeCalls = 0;
void countClose(EngineContext*) {
    closeCalls++;
}

int archiveAlways(EngineContext*) {
    archiveCalls++;
    return 1;
}

bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The value of a "key = value" line of a settings text ("" when none).
std::string settingIn(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0 || line.find('=') == std::string::npos) continue;
        size_t eq = line.find('=');
        if (line.find_first_not_of(" \t", key.size()) != eq) continue;
        size_t start = line.find_first_not_of(" \t", eq + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class SettingsLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        resetRunValues();
        opened.clear();
        failingKind = -1;
        archiveCalls = 0;
        RunServices s;
        s.databases.open = recordOpen;
        setRunServices(s);
        setInstallLocation("krels3", dir.path());
        setPublicIPURL("http://127.0.0.1:9/krelip.php");  // nothing listens there
        writeSettings(readFile(KRELS3_SOURCE_DIR "/tests/foundation/fixtures/settings/install.ini"));
        writeKeyChain();
    }
    void TearDown() override {
        freeINI(&ctx);
        resetLogger();
        resetRunValues();
        resetRunServices();
        setInstallLocation("", "");
    }

    void writeSettings(const std::string& text) { writeFile(dir.file("krels3.ini"), text); }

    // The identity and one storage-service slot, written by the key chain's
    // own writer.
    void writeKeyChain() {
        EngineContext keys;
        freeINI(&keys);
        keys.brand = "krels3";
        keys.path = dir.path();
        ASSERT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY,
                                   {.host = "PC1", .account = "Acme-Acct", .value = "WorkGroup"}),
                  0);
        ASSERT_EQ(setKeyChainSlot(&keys, &keys, 1, 5,
                                  {.label = "Cloud",
                                   .host = "svc.example.com",
                                   .account = "acct",
                                   .value = "pass-word",
                                   .flags = "1",
                                   .dataPort = 443}),
                  0);
        freeINI(&keys);
        for (const std::string& name : files())
            if (name != "krels3.key" && name.size() > 4 && name.substr(name.size() - 4) == ".key")
                unlink(dir.file(name).c_str());
    }

    int load(std::string* domain = nullptr, std::string* computer = nullptr) {
        return readINI(&ctx, 0, nullptr, domain, computer, &folderProblem, &localOff);
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        DIR* d = opendir(dir.path().c_str());
        while (struct dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
        return names;
    }

    TempDir dir;
    EngineContext ctx;
    int folderProblem = -1, localOff = -1;
};

TEST_F(SettingsLoadTest, LoadsEverythingARunNeeds) {
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(folderProblem, 0);
    EXPECT_EQ(localOff, 0);
    EXPECT_EQ(ctx.brand, "krels3");
    EXPECT_EQ(ctx.path, dir.path());
    EXPECT_EQ(ctx.account, "Acme-Acct");
    EXPECT_EQ(ctx.computer, "pc1");
    EXPECT_EQ(ctx.domain, "workgroup");
    EXPECT_EQ(ctx.organization, "Acme Ltd");
    EXPECT_EQ(ctx.rindices, 1);
    EXPECT_EQ(ctx.GUITCP, 3443);
    EXPECT_EQ(ctx.billcode.compare(0, 6, "krels3"), 0);
    EXPECT_GT(ctx.billcode.size(), 6u);
    EXPECT_EQ(ctx.selectionFilePath, dir.file("krels3.sel"));
    EXPECT_EQ(ctx.rname[0], "Local");
    EXPECT_EQ(accountRoot, "krels3/acme-acct");

    EXPECT_EQ(ctx.layoutPath[LAYOUT_VAULT], "krels3/acme-acct/vault/workgroup/pc1");
    EXPECT_EQ(ctx.layoutPath[LAYOUT_KEYS], "krels3/acme-acct/keys/workgroup/pc1");
    for (const std::string& layout : ctx.layoutPath) {
        EXPECT_FALSE(layout.empty());
        EXPECT_TRUE(isDir(ctx.vault + "/" + layout)) << layout;
    }
    EXPECT_TRUE(isDir(dir.file("cache")));
    EXPECT_TRUE(isDir(dir.file("logs")));
    // The work folders and every level of the local vault are the owner's.
    EXPECT_EQ(modeOf(dir.file("cache")), 0700u);
    EXPECT_EQ(modeOf(dir.file("logs")), 0700u);
    for (std::string level = ctx.vault + "/" + ctx.layoutPath[LAYOUT_KEYS]; level.size() > dir.path().size();
         level = level.substr(0, level.rfind('/')))
        EXPECT_EQ(modeOf(level), 0700u) << level;

    EXPECT_EQ(ctx.log.compare(0, dir.file("logs/").size(), dir.file("logs/")), 0);
    EXPECT_EQ(ctx.log.substr(ctx.log.size() - 5), ".html");
    EXPECT_EQ(getLogPath(), ctx.log);

    EXPECT_EQ(readFile(dir.file("LEGAL.TXT")).compare(0, 2, "\xFF\xFE"), 0);
    EXPECT_EQ(readFile(dir.file("LICENSE.TXT")).compare(0, 2, "\xFF\xFE"), 0);
    EXPECT_EQ(sizeOf(dir.file("krels3.inip")), 0);

    ASSERT_EQ(opened.size(), 4u);
    EXPECT_EQ(opened[0].path, dir.file("status.db"));
    EXPECT_EQ(opened[1].path, dir.file("fs.db"));
    EXPECT_EQ(opened[2].path, dir.file("vault0000.db"));
    EXPECT_EQ(opened[3].path, dir.file("vault0105.db"));
    EXPECT_EQ(opened[3].slot, 1);

    // A Fatal Error after the load reaches this context's flag.
    logMessage(nullptr, LOG_FATAL, "test");
    EXPECT_NE(ctx.fatalFlag, 0);
    EXPECT_EQ(modeOf(ctx.log), 0600u);
}

TEST_F(SettingsLoadTest, WorkFoldersLeftOpenByAnOlderRunAreClosed) {
    ASSERT_EQ(mkdir(dir.file("cache").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0777), 0);
    chmod(dir.file("logs").c_str(), 0777);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(modeOf(dir.file("cache")), 0700u);
    EXPECT_EQ(modeOf(dir.file("logs")), 0700u);

    // A cache set elsewhere may be shared: its mode is not touched.
    TempDir shared;
    chmod(shared.path().c_str(), 0755);
    freeINI(&ctx);
    writeSettings(readFile(KRELS3_SOURCE_DIR "/tests/foundation/fixtures/settings/install.ini") +
                  "[Folders]\ncache = " + shared.path() + "\n");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(ctx.cache, shared.path());
    EXPECT_EQ(modeOf(shared.path()), 0755u);
}

TEST_F(SettingsLoadTest, RunsAsRootRefuseAnInstallationOthersCouldChange) {
    // The temporary installation is root's own only when the tests run as root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string folder = dir.path(), settings = dir.file("krels3.ini"), keys = dir.file("krels3.key"),
                      pending = dir.file("krels3.inip");
    writeFile(pending, "");
    struct Case {
        std::string path;
        mode_t mode;
        uid_t owner;
        const char* expected;  // empty: the installation may be used
    } cases[] = {
        {folder, 0700, 0, ""},
        {folder, 0755, 0, ""},
        {settings, 0644, 0, ""},
        {keys, 0600, 0, ""},
        {folder, 0775, 0, "the install folder [%s] is writable by group or others"},
        {folder, 0757, 0, "the install folder [%s] is writable by group or others"},
        {folder, 0700, 1234, "the install folder [%s] is owned by user 1234, not by root"},
        {settings, 0664, 0, "the settings file [%s] is writable by group or others"},
        {settings, 0600, 1234, "the settings file [%s] is owned by user 1234"},
        {pending, 0646, 0, "the pending settings file [%s] is writable by group or others"},
        {keys, 0620, 0, "the key chain [%s] is writable by group or others"},
        {keys, 0600, 4321, "the key chain [%s] is owned by user 4321"},
    };
    for (const Case& c : cases) {
        struct stat before;
        ASSERT_EQ(stat(c.path.c_str(), &before), 0) << c.path;
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(chown(c.path.c_str(), c.owner, (gid_t)-1), 0);
        }
        std::string problem = installationProblem(0);
        std::string expected = c.expected;
        if (!expected.empty()) {
            expected = strFormat(c.expected, c.path.c_str());
            EXPECT_NE(problem.find(expected), std::string::npos) << problem;
            EXPECT_EQ(problem.compare(0, 27, "Refusing to run as root: th"), 0) << problem;
            // The fix names the file.
            std::string fix = c.owner != 0 ? "Fix it with: chown root '" : "Fix it with: chmod go-w '";
            EXPECT_NE(problem.find(fix + c.path + "'"), std::string::npos) << problem;
            // Only a run as root is refused.
            EXPECT_EQ(installationProblem(1000), "");
        } else {
            EXPECT_EQ(problem, "") << c.path << " " << std::oct << c.mode;
        }
        chmod(c.path.c_str(), before.st_mode & 07777);
        if (c.owner != 0) {
            ASSERT_EQ(chown(c.path.c_str(), before.st_uid, (gid_t)-1), 0);
        }
    }
    // A key chain that is not there yet is no fault of the installation.
    unlink(keys.c_str());
    EXPECT_EQ(installationProblem(0), "");
}

// A folder of the local vault's layout that another party made a link to a
// folder outside: the load makes nothing through it, an Error names it, and
// the local vault is off for the run.
TEST_F(SettingsLoadTest, AVaultFolderThatIsALinkTurnsTheLocalVaultOffAndMakesNothingThrough) {
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(ctx.dolocal, 1);
    std::string vault = ctx.vault;
    std::string account = vault + "/krels3/acme-acct";
    for (const char* kind : {"vault", "logs", "upgrade", "meta", "settings", "keys"}) {
        SCOPED_TRACE(kind);
        std::string folder = account + "/" + kind, scratch = dir.file(std::string("scratch-") + kind);
        mkdir(scratch.c_str(), 0700);
        fs::remove_all(folder);
        ASSERT_EQ(symlink(scratch.c_str(), folder.c_str()), 0);
        freeINI(&ctx);
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(localVaultNow(&ctx), 0);
        EXPECT_EQ(ctx.dolocal, 1);  // the user's setting stays
        EXPECT_EQ(localOff, 1);
        EXPECT_TRUE(fs::is_empty(scratch));
        EXPECT_NE(readFile(ctx.log).find("[" + folder + "] is a link where a folder is expected"), std::string::npos);
        unlink(folder.c_str());
    }
}

// As root, the key chain with the earlier key chains its writes left, the
// settings files and the selection file that others may read are narrowed
// to the owner's bits when the settings are loaded, each named in a
// Warning of the run log that says what it holds; a file that is the
// owner's only already is left as it is, a name that is no earlier key
// chain's is left alone, and a link in a file's place is not followed. Not
// as root, nothing changes.
TEST_F(SettingsLoadTest, RunsAsRootNarrowTheSecretFilesOthersMayRead) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+ /nowhere /s\n");
    writeFile(dir.file("krels3.inip"), "");
    writeFile(dir.file("elsewhere"), "not the installation's");
    ASSERT_EQ(chmod(dir.file("elsewhere").c_str(), 0644), 0);
    for (const char* earlier : {"krels320240101-120000.key", "krels320231231-235959.key", "krels320240102-000000.key",
                                "krels32024010-1200000.key", "krels320240101-120000.key.bak", "other20240101-120000.key"})
        writeFile(dir.file(earlier), "an earlier key chain");
    const struct {
        const char* name;
        const char* what;  // "" for a file left alone
        const char* holds;
        mode_t mode, after;
    } cases[] = {
        {"krels3.key", "key chain", "it holds every stored credential", 0644, 0600},
        {"krels3.ini", "settings file", "it holds the settings, the key material and the portals' credentials among them",
         0640, 0600},
        {"krels3.sel", "selection file", "it names the folders that are backed up (it holds no secret)", 0604, 0600},
        {"krels3.inip", "pending settings file", "", 0400, 0400},
        {"krels320240101-120000.key", "earlier key chain", "it holds the credentials stored when it was made", 0644,
         0600},
        {"krels320231231-235959.key", "earlier key chain", "it holds the credentials stored when it was made", 0640,
         0600},
        {"krels320240102-000000.key", "earlier key chain", "", 0600, 0600},
        {"krels32024010-1200000.key", "", "", 0644, 0644},
        {"krels320240101-120000.key.bak", "", "", 0644, 0644},
        {"other20240101-120000.key", "", "", 0644, 0644},
    };
    for (const auto& c : cases) ASSERT_EQ(chmod(dir.file(c.name).c_str(), c.mode), 0) << c.name;

    EXPECT_EQ(narrowSecretFiles(&ctx, 0), 0);  // nothing loaded: no installation named
    ASSERT_EQ(load(), 0);
    std::string log = readFile(ctx.log);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modeOf(dir.file(c.name)), c.after);
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", (unsigned)c.mode);
        std::string warning = std::string("The ") + c.what + " [" + dir.file(c.name) + "] could be read by others (mode " +
                              mode + "); " + c.holds + ", so it is now mode 0600";
        EXPECT_EQ(log.find(warning) != std::string::npos, c.mode != c.after) << log;
        EXPECT_EQ(log.find("[" + dir.file(c.name) + "] could be read") != std::string::npos, c.mode != c.after);
    }
    EXPECT_EQ(modeOf(dir.file("elsewhere")), 0644u);

    // A selection file that is a link is left alone, and so is its target.
    ASSERT_EQ(unlink(dir.file("krels3.sel").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("krels3.sel").c_str()), 0);
    ASSERT_EQ(chmod(dir.file("krels3.key").c_str(), 0644), 0);
    EXPECT_EQ(narrowSecretFiles(&ctx, 1000), 0);
    EXPECT_EQ(modeOf(dir.file("krels3.key")), 0644u);
    EXPECT_EQ(narrowSecretFiles(&ctx, 0), 1);
    EXPECT_EQ(modeOf(dir.file("krels3.key")), 0600u);
    EXPECT_EQ(modeOf(dir.file("elsewhere")), 0644u);
}

// As root, each folder of the local vault and the auxiliary folder that
// another user owns or that others may write is named in a Warning at
// every load; the vault's own folders as the load makes them are not.
TEST_F(SettingsLoadTest, RunsAsRootWarnOfVaultFoldersOthersCouldChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    writeSettings("organization = Acme\ndolocal = 1\ndoauxiliary = 1\nauxiliary = " + dir.file("aux") + "\n");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(warnAboutSharedVaultFolders(&ctx, 0), 0) << readFile(ctx.log);
    std::string account = ctx.vault + "/krels3/acme-acct";
    ASSERT_EQ(chmod(ctx.vault.c_str(), 0777), 0);
    ASSERT_EQ(chown((account + "/logs").c_str(), 1234, (gid_t)-1), 0);
    ASSERT_EQ(chmod(ctx.auxiliary.c_str(), 0770), 0);
    EXPECT_EQ(warnAboutSharedVaultFolders(&ctx, 1000), 0);
    EXPECT_EQ(warnAboutSharedVaultFolders(&ctx, 0), 3);
    std::string log = readFile(ctx.log);
    EXPECT_NE(log.find("The local vault folder [" + ctx.vault + "] is writable by group or others"), std::string::npos)
        << log;
    EXPECT_NE(log.find("The local vault folder [" + account + "/logs] is owned by user 1234, not by root"),
              std::string::npos);
    EXPECT_NE(log.find("The auxiliary vault folder [" + ctx.auxiliary + "] is writable by group or others"),
              std::string::npos);

    // Said by every load of a run as root.
    freeINI(&ctx);
    ASSERT_EQ(load(), 0);
    EXPECT_NE(readFile(ctx.log).find("The local vault folder [" + ctx.vault + "] is writable"), std::string::npos);
}

// As root, a vault folder that lies in a folder another user owns, or that
// others may write without the sticky bit, along its path or along the
// path it resolves to, is named in a Warning: that user can put another
// folder in the vault's place before a run takes it. A sticky folder such
// as /tmp lets no one else move what is root's.
TEST_F(SettingsLoadTest, RunsAsRootWarnOfAVaultWhosePlaceOthersCouldChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const uid_t nobody = 65534;
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool throughLink;  // the vault is reached through a link in a folder of root's
        const char* warning;  // "" for none
    } cases[] = {
        {"owned", nobody, 0755, false, "which user 65534 owns"},
        {"writable", 0, 0777, false, "which group or others may write"},
        {"group", 0, 0770, false, "which group or others may write"},
        {"resolved", nobody, 0755, true, "which user 65534 owns"},
        {"sticky", 0, 01777, false, ""},
        {"root's", 0, 0755, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string parent = dir.file(std::string("place-") + c.name), vault = parent + "/vault";
        ASSERT_TRUE(fs::create_directories(vault));
        ASSERT_EQ(chown(parent.c_str(), c.owner, (gid_t)-1), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
        std::string setting = vault;
        if (c.throughLink) {
            setting = dir.file(std::string("link-") + c.name);
            ASSERT_EQ(symlink(vault.c_str(), setting.c_str()), 0);
        }
        writeSettings("organization = Acme\ndolocal = 1\nvault = " + setting + "\n");
        freeINI(&ctx);
        ASSERT_EQ(load(), 0);
        std::string log = readFile(ctx.log);
        std::string said = "The local vault folder [" + setting + "] lies in [" + parent + "], ";
        if (*c.warning)
            EXPECT_NE(log.find(said + c.warning), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("The local vault folder [" + setting + "] lies in"), std::string::npos) << log;
    }
}

TEST_F(SettingsLoadTest, KeyChainAndSettingsFileFailuresStopEarly) {
    unlink(dir.file("krels3.key").c_str());
    EXPECT_EQ(load(), -50);
    EXPECT_EQ(ctx.organization, "unspecified_organization");
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(isDir(dir.file("logs")));

    writeKeyChain();
    writeSettings("organization = Acme\ncompression = 12\n");
    // A tool: the load stops at the refusal (the tool may be its mend).
    EXPECT_EQ(readINI(&ctx, 1, nullptr, nullptr, nullptr, &folderProblem, &localOff), -101);
    EXPECT_NE(ctx.fatalFlag, 0);
    EXPECT_TRUE(ctx.billcode.empty());
    EXPECT_TRUE(ctx.layoutPath[LAYOUT_LOGS].empty());
    EXPECT_TRUE(opened.empty());

    writeSettings("organization =\n");
    EXPECT_EQ(load(), -7);

    unlink(dir.file("krels3.ini").c_str());
    EXPECT_EQ(readINI(&ctx, 1, nullptr, nullptr, nullptr, &folderProblem, &localOff), -1);
}

// An engine command on a settings file that refuses a value does not run,
// but records why: the load goes on as far as the run's log (which gets
// the reader's Warnings too) and status.db, and leaves every vault out of
// the run: no vault folder is made, no catalogue or vault database opened.
TEST_F(SettingsLoadTest, AnEngineRunOnRefusedSettingsLoadsOnlyWhatRecordsTheRefusal) {
    writeSettings(readFile(KRELS3_SOURCE_DIR "/tests/foundation/fixtures/settings/install.ini") +
                  "compression = 12\nretention = 30 days\n");
    EXPECT_EQ(load(), -101);
    EXPECT_NE(ctx.fatalFlag, 0);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].path, dir.file("status.db"));
    EXPECT_EQ(ctx.layoutPath[LAYOUT_LOGS], "krels3/acme-acct/logs/workgroup/pc1");
    EXPECT_FALSE(isDir(ctx.vault));
    EXPECT_EQ(localVaultNow(&ctx), 0);
    EXPECT_EQ(remoteSlotsNow(&ctx), 0);
    EXPECT_EQ(ctx.retention, 30);
    ASSERT_FALSE(ctx.log.empty());
    EXPECT_NE(readFile(ctx.log).find("only the number 30 is taken of the value [30 days]"), std::string::npos)
        << readFile(ctx.log);
    EXPECT_EQ(settingsLoadProblem(&ctx, -101),
              "the settings file [" + dir.file("krels3.ini") +
                  "] refuses compression [12] (illegal compress value (expecting number in range [0..9]))");
}

TEST_F(SettingsLoadTest, RestoreModeUsesTheSourceComputerForTheVaultOnly) {
    std::string domain = "DOM1", computer = "pc1src";
    ASSERT_EQ(load(&domain, &computer), 0);
    EXPECT_EQ(ctx.layoutPath[LAYOUT_VAULT], "krels3/acme-acct/vault/dom1/pc1src");
    EXPECT_EQ(ctx.layoutPath[LAYOUT_LOGS], "krels3/acme-acct/logs/workgroup/pc1");
    EXPECT_EQ(domain, "workgroup");
    EXPECT_EQ(computer, "pc1");
    EXPECT_EQ(localVaultNow(&ctx), 0);  // no vault0000.db to restore from
    EXPECT_EQ(ctx.dolocal, 1);          // the setting stays
}

TEST_F(SettingsLoadTest, EmptyVaultTurnsLocalBackupOff) {
    writeSettings("organization = Acme\ndolocal = 1\nvault =\n");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(localVaultNow(&ctx), 0);
    EXPECT_EQ(ctx.dolocal, 1);
    for (const Opened& o : opened) EXPECT_FALSE(o.kind == LOAD_VAULT_DB && o.slot == 0);
}

TEST_F(SettingsLoadTest, PendingSettingsOnlyForIni) {
    writeFile(dir.file("krels3.inip"), "threads = 6\n");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(readFile(dir.file("krels3.inip")), "threads = 6\n");
    EXPECT_EQ(ctx.threads, 1);

    iniFromCommandLine = 1;
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(ctx.threads, 6);
    EXPECT_EQ(sizeOf(dir.file("krels3.inip")), 0);
}

TEST_F(SettingsLoadTest, OldKeyChainIsBroughtToTheCurrentLayout) {
    std::string keys = readFile(dir.file("krels3.key"));
    writeFile(dir.file("krels3.key"), keys.substr(0, KEYCHAIN_OLD_FILE_SIZE));
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(sizeOf(dir.file("krels3.key")), (off_t)KEYCHAIN_FILE_SIZE);
    bool datedCopy = false;
    for (const std::string& name : files())
        if (name.size() == 25 && name != "krels3.key" && name.substr(21) == ".key") datedCopy = true;
    EXPECT_TRUE(datedCopy);
}

TEST_F(SettingsLoadTest, GUIPortFromPrefsWhenNotSet) {
    writeFile(dir.file("krels3.prefs"), "{\n\t\"TCPPort\":\t4555\n}");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(ctx.GUITCP, 4555);
}

TEST_F(SettingsLoadTest, LogsFolderThatCannotBeMadeFallsBack) {
    writeFile(dir.file("blocker"), "a file where a folder should be");
    writeSettings("organization = Acme\nlogs = " + dir.file("blocker/logs") + "\n");
    EXPECT_EQ(load(), -800);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(folderProblem, 1);
    EXPECT_EQ(logsFolderNow(&ctx), dir.file("cache/logs"));
    EXPECT_TRUE(isDir(logsFolderNow(&ctx)));
    EXPECT_EQ(ctx.log.rfind(dir.file("cache/logs/"), 0), 0u) << ctx.log;
    EXPECT_FALSE(opened.empty());  // databases are open all the same
}

TEST_F(SettingsLoadTest, AuxiliaryFailureKeepsTheLocalVault) {
    writeFile(dir.file("blocker"), "x");
    writeSettings("organization = Acme\ndolocal = 1\ndoauxiliary = 1\nauxiliary = " + dir.file("blocker/aux") + "\n");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(auxiliaryNow(&ctx), 0);
    EXPECT_EQ(localVaultNow(&ctx), 1);
    EXPECT_EQ(localOff, 0);
    EXPECT_EQ(scanProblemCount.load(), 1u);
    EXPECT_TRUE(isDir(ctx.vault + "/" + ctx.layoutPath[LAYOUT_KEYS]));
}

// A drive not plugged in: the folders the settings name cannot be made.
// The run works without them (or in fallback folders), but the settings
// keep what the user set, so that a settings file written afterwards (a
// -settings or a GUI save) does not turn them off for good.
TEST_F(SettingsLoadTest, FoldersThatCannotBeMadeChangeTheRunNotTheSettings) {
    writeFile(dir.file("unplugged"), "a file where the drive's folder should be");
    const std::string gone = dir.file("unplugged");
    const std::string vault = "vault = " + gone + "/vault\n", aux = "doauxiliary = 1\nauxiliary = " + gone + "/aux\n";
    struct Case {
        const char* what;
        std::string settings;
        int result;
        int localNow, auxiliaryNow;
        std::string cacheNow, logsNow;  // empty: the setting's own folder
    } cases[] = {
        {"vault", vault, 0, 0, 0, "", ""},
        {"auxiliary", aux, 0, 1, 0, "", ""},
        {"vault and auxiliary", vault + aux, 0, 0, 0, "", ""},
        {"cache", "cache = " + gone + "/cache\n", SETTINGS_LOAD_FOLDER_PROBLEM, 1, 0, dir.file("cache/temp"), ""},
        {"logs", "logs = " + gone + "/logs\n", SETTINGS_LOAD_FOLDER_PROBLEM, 1, 0, "", dir.file("cache/logs")},
    };
    for (const Case& c : cases) {
        writeSettings("organization = Acme\ndolocal = 1\n" + c.settings);
        ASSERT_EQ(load(), c.result) << c.what;
        EXPECT_EQ(localVaultNow(&ctx), c.localNow) << c.what;
        EXPECT_EQ(auxiliaryNow(&ctx), c.auxiliaryNow) << c.what;
        EXPECT_EQ(cacheFolderNow(&ctx), c.cacheNow.empty() ? ctx.cache : c.cacheNow) << c.what;
        EXPECT_EQ(logsFolderNow(&ctx), c.logsNow.empty() ? ctx.logs : c.logsNow) << c.what;
        bool localVaultDb = false;
        for (const Opened& o : opened) localVaultDb |= o.kind == LOAD_VAULT_DB && o.slot == 0;
        EXPECT_EQ(localVaultDb, c.localNow != 0) << c.what;
        opened.clear();

        // The file the writer makes from the loaded record says what the
        // user set, every line of it.
        ASSERT_EQ(writeINI(&ctx, &ctx), 0) << c.what;
        std::string written = readFile(dir.file("krels3.ini"));
        std::istringstream lines(c.settings + "dolocal = 1\n");
        for (std::string line; std::getline(lines, line);) {
            size_t eq = line.find(" = ");
            EXPECT_EQ(settingIn(written, line.substr(0, eq)), line.substr(eq + 3)) << c.what << "\n" << written;
        }
        EXPECT_EQ(written.find(dir.file("cache/")), std::string::npos) << c.what << "\n" << written;
    }
}

TEST_F(SettingsLoadTest, DatabaseFailuresEndTheLoad) {
    failingKind = LOAD_FS_DB;
    EXPECT_EQ(load(), -12);
    EXPECT_FALSE(ctx.log.empty());
    EXPECT_NE(readFile(ctx.log).find("encountered in opening internal file storage database, filename [" +
                                     dir.file("fs.db") + "], SQL error 14"),
              std::string::npos);
    failingKind = LOAD_VAULT_DB;
    EXPECT_EQ(load(), -16);
}

TEST_F(SettingsLoadTest, LegacyArchiveReloadsOnce) {
    RunServices s = runServices();
    s.databases.archiveLegacy = archiveAlways;
    setRunServices(s);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(archiveCalls, 1);
    EXPECT_NE(readFile(dir.file("krels3.prefs")).find("\"Upgraded\""), std::string::npos);
    EXPECT_EQ(ctx.organization, "Acme Ltd");
}

TEST_F(SettingsLoadTest, CABundleIsInstalledWhenItsSizeDiffers) {
    ctx.brand = "krels3";
    ctx.path = dir.path();
    std::string crt = dir.file("krels3.crt");
    writeFile(crt, "stale");
    ASSERT_EQ(installCABundle(&ctx), 0);
    std::string bundle = readFile(crt);
    EXPECT_EQ(bundle.size(), caBundleLength());
    EXPECT_EQ(bundle.compare(0, 36, "##\n## Bundle of CA Root Certificates"), 0);
    size_t certificates = 0;
    for (size_t at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1))
        certificates++;
    EXPECT_GT(certificates, 100u);
    EXPECT_EQ(bundle.find("-----END CERTIFICATE-----\n\n"), bundle.find("-----END CERTIFICATE-----"));
}

// A run rewrites a legal text only when it is not already exactly the
// text, as a regular file of mode 0644; a current one is left as it is
// (same file: no write, no flush).
TEST_F(SettingsLoadTest, LegalTextsAreRewrittenOnlyWhenTheyDiffer) {
    ctx.path = dir.path();
    std::string legal = dir.file("LEGAL.TXT");
    installLegalTexts(&ctx);
    const std::string current = readFile(legal);
    ASSERT_GT(current.size(), 1000u);
    struct Case {
        const char* what;
        void (*spoil)(const std::string& path, const std::string& text);
    } cases[] = {
        {"missing", [](const std::string& path, const std::string&) { unlink(path.c_str()); }},
        {"another text", [](const std::string& path, const std::string&) { writeFile(path, "an old text\n"); }},
        {"one byte changed",
         [](const std::string& path, const std::string& text) {
             std::string changed = text;
             changed[changed.size() / 2] ^= 1;
             writeFile(path, changed);
             chmod(path.c_str(), 0644);
         }},
        {"the text, mode 0600",
         [](const std::string& path, const std::string& text) {
             writeFile(path, text);
             chmod(path.c_str(), 0600);
         }},
        {"a link to the text",
         [](const std::string& path, const std::string& text) {
             writeFile(path + ".elsewhere", text);
             chmod((path + ".elsewhere").c_str(), 0644);
             unlink(path.c_str());
             ASSERT_EQ(symlink((path + ".elsewhere").c_str(), path.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil(legal, current);
        installLegalTexts(&ctx);
        struct stat st;
        ASSERT_EQ(lstat(legal.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(readFile(legal), current);
    }

    struct stat before, after;
    ASSERT_EQ(stat(legal.c_str(), &before), 0);
    installLegalTexts(&ctx);
    ASSERT_EQ(stat(legal.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // a rewrite renames a new file over it
}

// An authority appended to the bundle (a self-hosted store's own) is kept;
// a bundle that no longer begins with the built-in one is replaced.
TEST_F(SettingsLoadTest, CABundleKeepsCertificatesAppendedAfterIt) {
    ctx.brand = "krels3";
    ctx.path = dir.path();
    std::string crt = dir.file("krels3.crt");
    ASSERT_EQ(installCABundle(&ctx), 0);
    std::string bundle = readFile(crt);
    std::string own = "-----BEGIN CERTIFICATE-----\nOWN\n-----END CERTIFICATE-----\n";
    writeFile(crt, bundle + own);
    ASSERT_EQ(installCABundle(&ctx), 0);
    EXPECT_EQ(readFile(crt), bundle + own);
    EXPECT_TRUE(caBundleIsCurrent(crt.c_str()));

    std::string edited = bundle;
    edited[edited.size() / 2] ^= 1;
    writeFile(crt, edited + own);
    EXPECT_FALSE(caBundleIsCurrent(crt.c_str()));
    ASSERT_EQ(installCABundle(&ctx), 0);
    EXPECT_EQ(readFile(crt), bundle);
    writeFile(crt, bundle.substr(0, bundle.size() - 1));
    EXPECT_FALSE(caBundleIsCurrent(crt.c_str()));
}

TEST_F(SettingsLoadTest, ResetSetsDayFlagsAndAnEveningStartTime) {
    RunServices s = runServices();
    s.databases.closeAll = countClose;
    setRunServices(s);
    freeINI(&ctx);
    resetRunServices();
    EXPECT_EQ(closeCalls, 1);
    EXPECT_EQ(ctx.weekdays, (std::array<uint8_t, 7>{0, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(ctx.weekend, (std::array<uint8_t, 7>{1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(ctx.monfriHour, ctx.satsunHour);
    EXPECT_EQ(ctx.monfriMinute, ctx.satsunMinute);
    EXPECT_EQ(ctx.pausemonfriHour, 9);
    EXPECT_EQ(ctx.pausesatsunHour, 9);

    for (int now : {0, 30, 18 * 60 + 5, 19 * 60 + 30, 23 * 60 + 59, 4 * 60 + 20, 12 * 60}) {
        for (uint32_t seed = 1; seed < 300; seed++) {
            int hour = -1, minute = -1;
            defaultScheduleTime(now, seed, &hour, &minute);
            EXPECT_TRUE(hour >= 18 || hour <= 4) << hour;
            EXPECT_TRUE(minute >= 0 && minute <= 59);
            int chosen = hour * 60 + minute;
            EXPECT_FALSE(chosen <= now && chosen >= now - 60) << now << " " << chosen;
        }
    }
}

}  // namespace
