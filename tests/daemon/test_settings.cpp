// The daemon's settings load and the helpers its threads share: the
// request copy of the settings, the JSON escape, local dates, the set-up
// test and the close that spares the GUI's status.db connection.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <type_traits>

#include "catalogue/sqldb_int.h"
#include "daemon/guiaccess.h"
#include "daemon/helpers.h"
#include "daemon/launcher.h"
#include "daemon_test_util.h"
#include "foundation/keychain.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/settings.h"

using testsupport::makeInstallation;
using testsupport::writeFile;

namespace {

int loadNow(bool* portFromSettings = nullptr) {
    std::lock_guard<std::mutex> lock(settings_mutex());
    return load_daemon_settings(1, portFromSettings);
}


}  // namespace

TEST(DaemonSettings, TheGuiPortComesFromTheSettingsThenThePrefsThen3443) {
    DaemonInstall d;
    makeInstallation(d.folder());
    bool fromSettings = true;
    ASSERT_EQ(loadNow(&fromSettings), 0);
    EXPECT_EQ(daemon_settings().GUITCP, 3443);
    EXPECT_FALSE(fromSettings);

    prefsSetInt("TCPPort", 4443, d.file("krels3.prefs").c_str());
    ASSERT_EQ(loadNow(&fromSettings), 0);
    EXPECT_EQ(daemon_settings().GUITCP, 4443);
    EXPECT_FALSE(fromSettings);

    // No port: the settings file could not hold it once written back.
    prefsSetInt("TCPPort", 70000, d.file("krels3.prefs").c_str());
    ASSERT_EQ(loadNow(&fromSettings), 0);
    EXPECT_EQ(daemon_settings().GUITCP, 3443);
    prefsSetInt("TCPPort", 4443, d.file("krels3.prefs").c_str());

    makeInstallation(d.folder(), "GUITCP = 5000\n");
    ASSERT_EQ(loadNow(&fromSettings), 0);
    EXPECT_EQ(daemon_settings().GUITCP, 5000);
    EXPECT_TRUE(fromSettings);
}

TEST(DaemonSettings, TheLoadReadsFilesOnlyAndLeavesTheKeyChainAlone) {
    DaemonInstall d;
    makeInstallation(d.folder(), "debug = 1\n");
    std::string keyChain = d.file("krels3.key");
    // A key chain of the older, shorter size: the engine would rewrite it.
    std::string image = testsupport::readFile(keyChain);
    writeFile(keyChain, image.substr(0, KEYCHAIN_OLD_FILE_SIZE));
    struct stat before;
    ASSERT_EQ(stat(keyChain.c_str(), &before), 0);

    ASSERT_EQ(loadNow(), 0);
    const GuiSettings& s = daemon_settings();
    EXPECT_EQ(s.organization, "Test Org");
    EXPECT_EQ(s.account, "test-account");
    EXPECT_EQ(s.billcode, "");
    EXPECT_EQ(s.selectionFilePath, d.folder() + "/krels3.sel");
    EXPECT_EQ(s.layoutPath[LAYOUT_VAULT], "krels3/test-account/vault/" + s.domain + "/" + s.computer);
    EXPECT_EQ(service_identity().debug.load(), 1);

    struct stat after;
    ASSERT_EQ(stat(keyChain.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    for (const char* never : {"status.db", "fs.db", "LEGAL.TXT", "LICENSE.TXT", "cache/GetIP"})
        EXPECT_FALSE(fileExists(d.file(never).c_str())) << never;

    // The debug switch follows the file at the next load.
    makeInstallation(d.folder());
    ASSERT_EQ(loadNow(), 0);
    EXPECT_EQ(service_identity().debug.load(), 0);
}

// The daemon reloads its settings whenever their file changes: a load
// that made the local vault's folders would make them on the bare mount
// point of a vault disk that is not there, where the engine's next run
// would take them for an emptied vault. Only the engine makes them.
TEST(DaemonSettings, TheLoadMakesNoVaultFolder) {
    DaemonInstall d;
    std::string mountPoint = d.file("mnt");
    ASSERT_TRUE(std::filesystem::create_directory(mountPoint));
    makeInstallation(d.folder(), "vault = " + mountPoint + "\ndoauxiliary = 1\nauxiliary = " + d.file("aux") + "\n");
    ASSERT_EQ(loadNow(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(mountPoint)) << "no folder made on the mount point";
    EXPECT_FALSE(std::filesystem::exists(d.file("aux")));
    EXPECT_TRUE(std::filesystem::is_directory(d.file("logs"))) << "the daemon's own folders are made";
}

TEST(DaemonSettings, AFailedLoadSaysWhyInTheServiceLog) {
    DaemonInstall d;
    makeInstallation(d.folder(), "organization =\n");
    EXPECT_EQ(loadNow(), -7);
    EXPECT_NE(d.log().find("No organization specified in INI file [" + d.file("krels3.ini") + "]"),
              std::string::npos);
    std::remove(d.file("krels3.ini").c_str());
    EXPECT_EQ(loadNow(), -1);
    EXPECT_EQ(daemon_settings().GUITCP, 0);
}

// A value the settings file refuses leaves the rest of it loaded: the
// daemon keeps its port, its schedule and its folders, says why in its
// log and to its GUI, and says so again once the file is mended.
TEST(DaemonSettings, ARefusedValueLeavesTheRestLoadedAndIsSaidOnce) {
    DaemonInstall d;
    makeInstallation(d.folder(), "GUITCP = 5000\nschedule = 2\nretention = thirty\n");
    EXPECT_EQ(loadNow(), -101);
    const GuiSettings& s = daemon_settings();
    EXPECT_EQ(s.GUITCP, 5000);
    EXPECT_EQ(s.schedule, 2);
    EXPECT_EQ(s.selectionFilePath, d.folder() + "/krels3.sel");
    EXPECT_FALSE(s.layoutPath[LAYOUT_VAULT].empty());
    std::string refusal = "the settings file [" + d.file("krels3.ini") +
                          "] refuses retention [thirty] (retention cannot be zero)";
    EXPECT_EQ(settings_refusal(s), refusal);
    EXPECT_EQ(loadNow(), -101);
    std::string log = d.log();
    size_t said = log.find("ERROR: " + refusal + ". Until it is mended");
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR: " + refusal, said + 1), std::string::npos) << "said once, not at every load";

    makeInstallation(d.folder(), "GUITCP = 5000\nschedule = 2\nretention = 30\n");
    EXPECT_EQ(loadNow(), 0);
    EXPECT_EQ(settings_refusal(daemon_settings()), "");
    EXPECT_NE(d.log().find("The settings file refuses no value any more"), std::string::npos);
}

// A load that stops before it reads the settings file (a key chain that no
// longer decrypts) says what stopped it, and nothing of refusals it did
// not judge; the lock that key chain holds is not known, so the GUI keeps
// its strictest lock. A key chain that is not there holds no lock.
TEST(DaemonSettings, ALoadTheKeyChainStopsSaysSoAndKeepsTheStrictestLock) {
    DaemonInstall d;
    makeInstallation(d.folder(), "retention = thirty\n");
    std::string ini = d.file("krels3.ini"), keyChain = d.file("krels3.key");
    std::string refused = testsupport::readFile(ini);
    ASSERT_EQ(loadNow(), -101);
    EXPECT_EQ(daemon_settings().lockGUI, 0);

    writeFile(ini, refused + "keymaterialfiller = another filler\n");
    chmod(ini.c_str(), 0600);
    EXPECT_EQ(loadNow(), KEYCHAIN_UNDECIPHERABLE);
    const GuiSettings& s = daemon_settings();
    std::string problem =
        "the key chain file [" + keyChain + "] does not decrypt with this installation's key material";
    EXPECT_EQ(s.loadProblem, problem);
    EXPECT_EQ(s.lockGUI, GUI_LOCK_STRICTEST);
    EXPECT_EQ(guiLockNote(&s), "The GUI lock cannot be read: " + problem +
                                   "; the strictest lock, 2, is kept until it is read");
    std::string log = d.log();
    EXPECT_EQ(log.find("refuses no value any more"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: the settings do not load: " + problem), std::string::npos) << log;

    // Mended: the load says so, and that the file still refuses a value.
    writeFile(ini, refused);
    chmod(ini.c_str(), 0600);
    EXPECT_EQ(loadNow(), -101);
    EXPECT_EQ(daemon_settings().loadProblem, "");
    EXPECT_EQ(daemon_settings().lockGUI, 0);
    log = d.log();
    size_t again = log.find("The settings are loaded again");
    EXPECT_NE(again, std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: the settings file [" + ini + "] refuses retention [thirty]", again), std::string::npos)
        << log;

    std::remove(keyChain.c_str());
    EXPECT_EQ(loadNow(), -50);
    EXPECT_EQ(daemon_settings().lockGUI, 0);
    EXPECT_EQ(guiLockNote(&daemon_settings()), "");
}

// The engine refuses, as root, an installation that another user could
// write; so does the daemon: it reads nothing of it (no GUI users from a
// planted settings file) and starts no engine, until the files are safe.
TEST(DaemonSettings, AnInstallationOthersCouldWriteIsNotLoadedAndRunsNoEngine) {
    if (geteuid() != 0) GTEST_SKIP() << "the checks hold for root";
    const uid_t nobody = getpwnam("nobody") ? getpwnam("nobody")->pw_uid : 65534;
    const struct {
        const char* file;  // "" for the install folder
        mode_t mode;
        const char* what;
    } cases[] = {
        {"krels3.ini", 0666, "settings file"},
        {"krels3.ini", 0620, "settings file"},
        {"krels3.key", 0606, "key chain"},
        {"krels3.inip", 0666, "pending settings file"},
        {"", 0777, "install folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonInstall d;
        makeInstallation(d.folder(), "guiusers = nobody\n");
        d.installEngine();
        std::string path = *c.file ? d.file(c.file) : d.folder();
        if (!fileExists(path.c_str())) writeFile(path, "");
        struct stat safe {};
        ASSERT_EQ(stat(path.c_str(), &safe), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);

        EXPECT_EQ(loadNow(), DAEMON_INSTALLATION_REFUSED);
        EXPECT_FALSE(gui_user_allowed(nobody)) << "the planted guiusers were taken";
        EXPECT_EQ(daemon_settings().brand, "");
        EXPECT_NE(installation_refusal().find(std::string("the ") + c.what + " [" + path), std::string::npos)
            << installation_refusal();
        EXPECT_EQ(launch_engine("krels3", {"-upload"}), -1);
        std::string output;
        EXPECT_EQ(run_engine_command(d.settings(), {"-testcommands"}, &output, false), -1);
        EXPECT_TRUE(d.calls().empty()) << "an engine ran";
        std::string log = d.log();
        EXPECT_NE(log.find("ERROR: Refusing to run as root: the " + std::string(c.what)), std::string::npos) << log;

        // Made safe again, it loads.
        ASSERT_EQ(chmod(path.c_str(), safe.st_mode & 07777), 0);
        EXPECT_EQ(loadNow(), 0);
        EXPECT_TRUE(gui_user_allowed(nobody));
        EXPECT_NE(d.log().find("The installation's files are safe again"), std::string::npos);
        std::lock_guard<std::mutex> lock(settings_mutex());
        reset_daemon_settings();
    }
}

// As root, the daemon's load narrows the key chain, settings and selection
// files that others may read to the owner's bits, as the engine's does, and
// names each in the service log.
TEST(DaemonSettings, TheLoadNarrowsSecretFilesOthersMayRead) {
    if (geteuid() != 0) GTEST_SKIP() << "the files are narrowed as root";
    DaemonInstall d;
    makeInstallation(d.folder());
    writeFile(d.file("krels3.sel"), "[Everyday]\n+ /nowhere /s\n");
    const std::pair<const char*, const char*> secrets[] = {
        {"krels3.key", "key chain"}, {"krels3.ini", "settings file"}, {"krels3.sel", "selection file"}};
    for (const auto& [name, what] : secrets) ASSERT_EQ(chmod(d.file(name).c_str(), 0644), 0) << name;

    ASSERT_EQ(loadNow(), 0);
    std::string log = d.log();
    for (const auto& [name, what] : secrets) {
        struct stat st {};
        ASSERT_EQ(stat(d.file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        EXPECT_NE(log.find(std::string("The ") + what + " [" + d.file(name) + "] could be read by others"),
                  std::string::npos)
            << log;
    }
}

TEST(SettingsSnapshot, CopiesTheSettingsAndIdentityButNotTheRun) {
    GuiSettings global;
    global.account = "acct";
    global.schedule = 3;
    global.GUITCP = 4443;
    global.blockupgrade = 1;
    global.maxBackupThreads = 4;
    global.showhost = 1;
    global.rhostfqdn[2].length = 7;
    global.selectionDays[DAY_EVERYDAY].entries.push_back(SelectionEntry{});
    auto copy = settings_snapshot(global);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->account, "acct");
    EXPECT_EQ(copy->schedule, 3);
    EXPECT_EQ(copy->rhostfqdn[2].length, 7);
    EXPECT_EQ(copy->GUITCP, 4443);
    EXPECT_EQ(copy->blockupgrade, 1);
    EXPECT_EQ(copy->maxBackupThreads, 4);
    EXPECT_EQ(copy->showhost, 1);
    // No run state and no database handle: the copy's type has none.
    static_assert(!std::is_base_of_v<RunState, GuiSettings>);
    static_assert(!std::is_base_of_v<DbHandles, GuiSettings>);
    EXPECT_TRUE(copy->selectionDays[DAY_EVERYDAY].entries.empty());
}

TEST(JsonEscape, EscapesEveryControlByteAndKeepsOnlyValidUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\\b\"c/d", "a\\\\b\\\"c\\/d"},
        {"\n\n\n", "\\n\\n\\n"},
        {"\t\r\b\f", "\\t\\r\\b\\f"},
        {std::string("\x01\x1f\x00", 3), "\\u0001\\u001f\\u0000"},
        {"\x7f", "\x7f"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad \xff end", "bad \xef\xbf\xbd end"},
        {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(LocalDates, UseTheOffsetInForceAtThatDate) {
    testsupport::TimeZoneScope zone("Europe/Berlin");
    FileTime winter = FILETIME_UNIX_EPOCH + (FileTime)1704110400 * TICKS_PER_SECOND;  // 2024-01-01 12:00 UTC
    FileTime summer = FILETIME_UNIX_EPOCH + (FileTime)1719835200 * TICKS_PER_SECOND;  // 2024-07-01 12:00 UTC
    FileTime local = 0;
    EXPECT_EQ(utc_ticks_to_local(winter, &local), 1);
    EXPECT_EQ(local - winter, 3600 * TICKS_PER_SECOND);
    utc_ticks_to_local(summer, &local);
    EXPECT_EQ(local - summer, 72000000000LL);
}

TEST(Registration, NeedsTheSettingsFileAndNoWizardInProgress) {
    DaemonInstall d;
    EXPECT_FALSE(is_registered());
    writeFile(d.file("krels3.ini"), "organization = x\n");
    EXPECT_TRUE(is_registered());
    writeFile(d.file("wizard_processing.txt"), "");
    EXPECT_FALSE(is_registered());
}

TEST(DatabaseClose, SparesOnlyTheGuisSharedStatusConnection) {
    DaemonInstall d;
    DbHandle* shared = gui_status_db();
    ASSERT_EQ(openDbOnDisk(shared, d.file("status.db").c_str()), 0);
    DbHandle own;
    ASSERT_EQ(openDbOnDisk(&own, d.file("fs.db").c_str()), 0);

    EXPECT_EQ(daemon_close_db_handle(shared), 0);
    EXPECT_NE(shared->connection, nullptr);
    EXPECT_EQ(shared->mode, DB_ON_DISK);
    EXPECT_EQ(shared->path, d.file("status.db"));
    EXPECT_EQ(execSQLRetry(shared->connection, "SELECT 1;", -1), 0);

    EXPECT_EQ(daemon_close_db_handle(&own), 0);
    EXPECT_EQ(own.connection, nullptr);
    EXPECT_EQ(own.mode, DB_CLOSED);
    EXPECT_EQ(own.path, "");
    closeDbHandle(shared);
}

// /var/tmp is every user's: the restore folder offered there must be the
// daemon user's own, or another user would choose where root restores go.
TEST(DefaultRestoreRoot, IsOfferedOnlyWhenTheDaemonsUserOwnsIt) {
    DaemonInstall d;
    GuiSettings s;
    s.brand = "krels3test" + std::to_string(getpid());
    const std::string root = "/var/tmp/" + s.brand + "-restore";
    const std::string fallback = d.folder() + "/restore";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool offered;
    } cases[] = {
        {"missing: made 0700", [] {}, true},
        {"a link planted by another user", [&] { ASSERT_EQ(symlink(d.folder().c_str(), root.c_str()), 0); }, false},
        {"a folder of another user",
         [&] {
             ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
             ASSERT_EQ(chown(root.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         false},
        {"the daemon user's folder that others may write", [&] {
             ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
             ASSERT_EQ(chmod(root.c_str(), 0777), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root);
        c.plant();
        EXPECT_EQ(default_restore_root(s), c.offered ? root : fallback);
        struct stat st {};
        if (c.offered) {
            ASSERT_EQ(lstat(root.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
    std::filesystem::remove_all(root);
}
