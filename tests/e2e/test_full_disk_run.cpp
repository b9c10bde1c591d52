// Runs that stop for want of room, or at a folder they cannot write,
// through the real programs, are seen where the user looks: the terminal
// and the daemon's status page (LastRun) say why in one line, with the
// full disk's free space or the folder and the system's error. A run that
// cannot record its session in status.db (the disk is full) is seen
// through what needs no disk too: the mail report and the portal posts
// carry why, and the exit is a fatal run's. The disks are small tmpfs
// mounts (the tests are skipped where mounting is not permitted).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/gui_test_util.h"
#include "foundation/context.h"
#include "foundation/settings_load.h"
#include "report/portal_test_util.h"
#include "support/full_disk.h"
#include "support/python_peer.h"
#include "support/test_support.h"

using portaltest::PortalPeer;
using portaltest::Request;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// A fatal run's code, 911, as the shell sees it.
constexpr int FATAL_RUN_STATUS = 911 & 0xff;

// The text of a hex field of a post.
std::string fromHex(const std::string& hex) {
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) text += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return text;
}

class FullDiskRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.file("install");
        uint64_t programs = testsupport::builtProgramBytes("krels3") + testsupport::builtProgramBytes("krels3_scheduler");
        disk = std::make_unique<testsupport::SmallDisk>(folder, programs + 16 * 1048576);
        if (!disk->permitted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        ASSERT_TRUE(disk->mounted()) << disk->error();

        fs::create_directories(dir.file("mail"));
        smtp = std::make_unique<testsupport::PythonPeer>(
            "smtp_peer.py", std::vector<std::string>{"--out", dir.file("mail")}, dir.file("smtp.err"));
        ASSERT_NE(smtp->port(), 0) << readFile(dir.file("smtp.err"));
        ASSERT_TRUE(testsupport::makeTestCertificates(dir.path(), "portal"));
        portal = std::make_unique<PortalPeer>(dir.path(), "portal");
        ASSERT_NE(portal->port(), 0);

        guiPort = testsupport::freeLoopbackPort();
        engine = testsupport::makeInstallation(
            folder, "smtp_host = 127.0.0.1\nsmtp_port = " + std::to_string(smtp->port()) +
                        "\nemail_from = backup@example.test\nemail_to = owner@example.test\nemaillogs = 1\n"
                        "GUITCP = " + std::to_string(guiPort) + "\nwaituntil = 01/01/2099\nblockupgrade = 1\n"
                        // The run's work files need keepfreemb of room beside them.
                        "cache = " + dir.file("cache") + "\n");
        daemon = testsupport::installProgram(folder, "krels3_scheduler");
        trustPortal();
        ASSERT_EQ(run({"-pwp", "0", "2", "localhost", std::to_string(portal->port()), "0", "1"}).status, 0);

        fs::create_directories(dir.file("data"));
        writeFile(dir.file("data/a.txt"), "before the disk filled");
        writeFile(folder + "/krels3.sel", "[Everyday]\n+  " + dir.file("data") + "  /s\n");
        RunResult first = run({"-upload"});
        ASSERT_EQ(first.status, 0) << first.out << first.err;
    }

    void TearDown() override {
        if (daemonPid) {
            kill(daemonPid, SIGTERM);
            testsupport::waitProgram(daemonPid, 20000);
        }
    }

    // The portal's authority after the built-in bundle of the installation.
    void trustPortal() {
        EngineContext names;
        names.brand = "krels3";
        names.path = folder;
        installCABundle(&names);
        writeFile(folder + "/krels3.crt", readFile(folder + "/krels3.crt") + readFile(dir.file("portal-ca.crt")));
    }

    RunResult run(std::vector<std::string> words) {
        words.insert(words.begin(), engine);
        return runProgram(words);
    }

    // The daemon, with a recording xdg-open first on its PATH: false when it
    // does not serve.
    bool startDaemon() {
        fs::create_directories(dir.file("bin"));
        writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
        chmod(dir.file("bin/xdg-open").c_str(), 0755);
        const char* path = getenv("PATH");
        testsupport::rememberDaemonPort(folder, guiPort);
        daemonPid = testsupport::startProgram(
            {daemon, "-r"},
            {"PATH=" + dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"), "KRELS3_PORT_FOLDER=" + dir.file("ports"),
             "KRELS3_SERVICE_MANAGER=own", "KRELS3_UNIT_FOLDER=" + dir.file("units")},
            dir.file("daemon.out"), dir.file("daemon.err"));
        return daemonPid > 0 &&
               guitest::waitFor([&] { return gui("GET", "/krel_webserver_status").body.rfind("krel_status_up", 0) == 0; },
                                60);
    }

    guitest::HttpReply gui(const std::string& method, const std::string& path) {
        guitest::HttpCall call;
        call.method = method;
        call.path = path;
        return guitest::httpsCall(guiPort, folder + "/krels3.PEM", call);
    }

    size_t mails() {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir.file("mail"))) n += e.path().extension() == ".eml";
        return n;
    }

    // The messages the portal was told, in words.
    std::vector<std::string> portalMessages() {
        std::vector<std::string> texts;
        for (const Request& q : portal->requests())
            if (q.path == "/message/" && q.fields.count("message")) texts.push_back(fromHex(q.fields.at("message")));
        return texts;
    }

    // What the terminal got of a run: its standard output and error.
    static std::string terminal(const RunResult& r) { return r.out + r.err; }

    // The terminal says what it says in lines of words: no SQL, and a log
    // that could not be written is said once, not glued to each line.
    static void expectPlainTerminal(const std::string& shown) {
        EXPECT_EQ(shown.find("INSERT INTO"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("deviceLOG OPEN FAILURE"), std::string::npos) << shown;
        size_t notices = 0;
        for (size_t at = shown.find("LOG OPEN FAILURE"); at != std::string::npos;
             at = shown.find("LOG OPEN FAILURE", at + 1))
            notices++;
        EXPECT_LE(notices, 1u) << shown;
    }

    // A backup the daemon starts, followed to its end: the status page's
    // LastRun once it tells of a run other than the one it told of before.
    struct LastRun {
        int status = -1;
        std::string result, why;
    };
    LastRun backupThroughTheDaemon() {
        auto read = [&] {
            guitest::Json service(gui("GET", "/json_service").body);
            const cJSON* run = service.ok() ? service["LastRun"] : nullptr;
            auto text = [&](const char* name) {
                const char* value = cJSON_GetStringValue(cJSON_GetObjectItem(run, name));
                return std::string(value ? value : "");
            };
            const cJSON* status = cJSON_GetObjectItem(run, "ExitStatus");
            return std::make_tuple(text("Command"), text("Ended"), status ? status->valueint : -1, text("Result"),
                                   text("Why"));
        };
        auto before = read();
        EXPECT_EQ(gui("POST", "/backup_now").status, 200);
        decltype(before) now;
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                now = read();
                return std::get<0>(now) == "-upload" && now != before;
            },
            60));
        return {std::get<2>(now), std::get<3>(now), std::get<4>(now)};
    }

    void setSetting(const std::string& line) {
        writeFile(folder + "/krels3.ini", readFile(folder + "/krels3.ini") + line + "\n");
    }
    void dropSetting(const std::string& line) {
        std::string text = readFile(folder + "/krels3.ini");
        size_t at = text.find(line + "\n");
        if (at != std::string::npos) text.erase(at, line.size() + 1);
        writeFile(folder + "/krels3.ini", text);
    }

    bool portalSawFatalEnd() {
        for (const Request& q : portal->requests())
            if (q.fields.count("stage") && fromHex(q.fields.at("stage")) == "completed (with fatal error)") return true;
        return false;
    }

    TempDir dir{"krels3diskfullrun"};
    std::string folder, engine, daemon;
    std::unique_ptr<testsupport::SmallDisk> disk;
    std::unique_ptr<testsupport::PythonPeer> smtp;
    std::unique_ptr<PortalPeer> portal;
    int guiPort = 0;
    int daemonPid = 0;
};

TEST_F(FullDiskRun, ARunThatCannotOpenItsCatalogueSaysWhyWhereTheUserLooks) {
    ASSERT_TRUE(startDaemon()) << readFile(folder + "/krels3_scheduler.log") << readFile(dir.file("daemon.err"));
    testsupport::fillUpTo(folder + "/ballast", 0);
    const std::string fullDisk = "the disk is full: ";
    const std::string freeHere = " free in [" + folder + "]";

    // The terminal: the command did not run, because the catalogue's disk
    // is full, with how much room is left.
    size_t mailed = mails();
    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, FATAL_RUN_STATUS) << r.out << r.err;
    EXPECT_NE(r.out.find("Cannot run -upload: a database could not be opened: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(fullDisk), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(freeHere), std::string::npos) << r.out;
    expectPlainTerminal(terminal(r));

    // The mail report names the failure.
    ASSERT_EQ(mails(), mailed + 1);
    std::string report = readFile(dir.file("mail/msg-" + std::to_string(mailed + 1) + ".eml"));
    EXPECT_NE(report.find("Subject: Backup status - "), std::string::npos) << report.substr(0, 3000);
    EXPECT_NE(report.find(" severe issues // krels3 // test-account // "), std::string::npos);
    EXPECT_NE(report.find("encountered in opening internal file storage database"), std::string::npos)
        << report.substr(0, 6000);
    EXPECT_NE(report.find(fullDisk), std::string::npos);

    // So do the portal's posts, and they end the session as fatal.
    EXPECT_TRUE(portalSawFatalEnd());
    bool named = false;
    for (const std::string& m : portalMessages()) named = named || m.find(fullDisk) != std::string::npos;
    EXPECT_TRUE(named) << "no message post named the full disk";

    // The daemon's status page, once a backup it started has ended (the
    // request itself is answered at the engine's start).
    guitest::HttpReply started = gui("POST", "/backup_now");
    EXPECT_EQ(started.status, 200) << started.error;
    EXPECT_NE(started.body.find("FAIL"), std::string::npos) << started.body;
    EXPECT_NE(started.body.find(fullDisk), std::string::npos) << started.body;
    std::unique_ptr<guitest::Json> service;
    auto lastRunEnded = [&] {
        service = std::make_unique<guitest::Json>(gui("GET", "/json_service").body);
        const cJSON* run = service->ok() ? (*service)["LastRun"] : nullptr;
        const char* command = cJSON_GetStringValue(cJSON_GetObjectItem(run, "Command"));
        return command && std::string(command) == "-upload";
    };
    ASSERT_TRUE(testsupport::waitUntil(lastRunEnded, 60));
    const cJSON* last = (*service)["LastRun"];
    ASSERT_TRUE(cJSON_IsObject(last));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(last, "Command")), "-upload");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(last, "Result")), "failed");
    EXPECT_EQ(cJSON_GetObjectItem(last, "ExitStatus")->valueint, FATAL_RUN_STATUS);
    std::string why = cJSON_GetStringValue(cJSON_GetObjectItem(last, "Why"));
    EXPECT_NE(why.find("Cannot run -upload: a database could not be opened: "), std::string::npos) << why;
    EXPECT_NE(why.find(fullDisk), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(dir.file("opened"))) << "nothing opened a browser";

    // With room again, the next backup runs.
    fs::remove(folder + "/ballast");
    r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// keepfreemb above the free space of the cache folder's disk: the Fatal
// Errors on the terminal and the status page say so, with the free space,
// not a bare code. Such a run stops before its end, leaving the catalogue
// as a stopped run leaves it; the installation's disk then filling up is
// said as a full disk, not as a commit that found no transaction.
TEST_F(FullDiskRun, TooLittleRoomForKeepfreembAndThenAFullDiskAreSaidAsSuch) {
    ASSERT_TRUE(startDaemon()) << readFile(folder + "/krels3_scheduler.log") << readFile(dir.file("daemon.err"));
    const std::string keepFree = "keepfreemb = 2147483647";
    const std::string tooLittle = "too little free disk space: the volume of [" + dir.file("cache") + "] has ";
    const std::string kept = " MB that the setting keepfreemb keeps free";
    setSetting(keepFree);
    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, FATAL_RUN_STATUS) << terminal(r);
    for (const std::string& line :
         {"Fatal Error: Unable to backup encryption key chain, please contact technical support [code -3]; " + tooLittle,
          "Fatal Error: Unable to encrypt fs.db, please contact technical support [MSDN code " +
              std::to_string(ENOSPC) + "]; " + tooLittle})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << terminal(r);
    EXPECT_NE(r.out.find(kept), std::string::npos) << r.out;
    // One fault, said once, though the backup archives its settings twice.
    const std::string keyChainLine = "Fatal Error: Unable to backup encryption key chain";
    EXPECT_EQ(r.out.find(keyChainLine), r.out.rfind(keyChainLine)) << terminal(r);
    LastRun last = backupThroughTheDaemon();
    EXPECT_EQ(last.status, FATAL_RUN_STATUS);
    EXPECT_EQ(last.result, "failed");
    EXPECT_EQ(last.why.rfind("Unable to backup encryption key chain, please contact technical support [code -3]; " +
                                 tooLittle, 0),
              0u)
        << last.why;
    EXPECT_NE(last.why.find(kept), std::string::npos) << last.why;

    dropSetting(keepFree);
    testsupport::fillUpTo(folder + "/ballast", 0);
    const std::string cannotOpen = "Cannot run -upload: a database could not be opened: database or disk is full "
                                   "(SQLITE_FULL) in [" + folder + "/fs.db]; the disk is full: ";
    r = run({"-upload"});
    EXPECT_EQ(r.status, FATAL_RUN_STATUS) << terminal(r);
    EXPECT_NE(r.out.find(cannotOpen), std::string::npos) << terminal(r);
    EXPECT_EQ(r.out.find("no transaction is active"), std::string::npos) << terminal(r);
    expectPlainTerminal(terminal(r));
    last = backupThroughTheDaemon();
    EXPECT_EQ(last.status, FATAL_RUN_STATUS);
    EXPECT_EQ(last.why.rfind(cannotOpen, 0), 0u) << last.why;
    EXPECT_FALSE(fs::exists(folder + "/fs.db.old")) << "nothing is rebuilt on a full disk";

    fs::remove(folder + "/ballast");
    r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << terminal(r);
}

// The cache folder's disk full: the speed test's file cannot be written
// there, which no vault could do without. The run is fatal, and the
// terminal and the status page say the file, the system's error and the
// free space.
TEST_F(FullDiskRun, AFullCacheFolderIsAFatalRunThatSaysTheDiskIsFull) {
    const std::string cache = dir.file("cache");
    testsupport::SmallDisk cacheDisk(cache, 1048576);
    ASSERT_TRUE(cacheDisk.mounted()) << cacheDisk.error();
    testsupport::fillUpTo(cache + "/ballast", 0);
    ASSERT_TRUE(startDaemon()) << readFile(folder + "/krels3_scheduler.log") << readFile(dir.file("daemon.err"));
    const std::string why = "Error writing test file [" + cache + "/testbandwidthA.dat]; system error " +
                            std::to_string(ENOSPC) + " (" + strerror(ENOSPC) + "); the disk is full: 0 bytes free in [" +
                            cache + "]";

    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, FATAL_RUN_STATUS) << terminal(r);
    EXPECT_NE(r.out.find("Fatal Error: " + why), std::string::npos) << terminal(r);
    expectPlainTerminal(terminal(r));
    EXPECT_TRUE(portalSawFatalEnd());
    LastRun last = backupThroughTheDaemon();
    EXPECT_EQ(last.status, FATAL_RUN_STATUS);
    EXPECT_EQ(last.result, "failed");
    EXPECT_EQ(last.why, why);
}

// A block folder that cannot be written (read-only, for root too): the
// backup's Errors name the folder and the system's error in the log, and
// the terminal and the status page give the first of them.
TEST_F(FullDiskRun, AnUnwritableBlockFolderIsNamedOnTheTerminalAndTheStatusPage) {
    const std::string blocks = folder + "/vault/krels3/test-account/vault/workgroup/testpc";
    ASSERT_TRUE(fs::is_directory(blocks));
    writeFile(dir.file("data/b.txt"), "its block finds the folder read-only");
    testsupport::ReadOnlyFolder readOnly(blocks);
    ASSERT_EQ(readOnly.error(), "");
    ASSERT_TRUE(startDaemon()) << readFile(folder + "/krels3_scheduler.log") << readFile(dir.file("daemon.err"));
    const std::string named = "] at [" + blocks + "/";
    const std::string cause = "; vault Local: system error " + std::to_string(EROFS) + " (" + strerror(EROFS) + ")";

    RunResult r = run({"-upload"});
    EXPECT_NE(r.status, 0) << terminal(r);
    size_t line = r.out.find("Backup failed: ");
    ASSERT_NE(line, std::string::npos) << terminal(r);
    std::string said = r.out.substr(line, r.out.find('\n', line) - line);
    EXPECT_NE(said.find("the first: Unable to store block ["), std::string::npos) << said;
    EXPECT_NE(said.find(named), std::string::npos) << said;
    EXPECT_NE(said.find(cause), std::string::npos) << said;
    LastRun last = backupThroughTheDaemon();
    EXPECT_NE(last.status, 0);
    EXPECT_EQ(last.result, "failed");
    EXPECT_EQ(last.why.rfind("Backup failed: ", 0), 0u) << last.why;
    EXPECT_NE(last.why.find(named), std::string::npos) << last.why;
    EXPECT_NE(last.why.find(cause), std::string::npos) << last.why;
}

// The local vault turned off by the settings load (its folder cannot be
// made: a file stands in its path), and no other vault: the run's Fatal
// Error keeps its words and names the vault, the folder and why, on the
// terminal and the status page.
TEST_F(FullDiskRun, ALocalVaultTheLoadTurnedOffIsNamedWithWhy) {
    ASSERT_TRUE(startDaemon()) << readFile(folder + "/krels3_scheduler.log") << readFile(dir.file("daemon.err"));
    writeFile(dir.file("a file"), "not a folder");
    const std::string vault = dir.file("a file") + "/vault";
    dropSetting("vault = " + folder + "/vault");
    setSetting("vault = " + vault);
    const std::string why = "No vaults have been available or specified to backup to, please contact technical "
                            "support (1); vault Local: system error " + std::to_string(ENOTDIR) + " (" +
                            strerror(ENOTDIR) + ") at [" + vault + "]";

    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, FATAL_RUN_STATUS) << terminal(r);
    EXPECT_NE(r.out.find("Fatal Error: " + why + "<br>"), std::string::npos) << terminal(r);
    LastRun last = backupThroughTheDaemon();
    EXPECT_EQ(last.status, FATAL_RUN_STATUS);
    EXPECT_EQ(last.why, why);
}

// Run by the test below as a process of its own, which that test kills.
TEST(SmallDiskOfAKilledTest, HoldsItsDiskUntilKilled) {
    const char* where = getenv("KRELS3_HOLD_SMALL_DISK");
    if (!where) GTEST_SKIP() << "run by SmallDiskOfAKilledTest.IsUnmountedAllTheSame";
    testsupport::SmallDisk disk(where, 1048576);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    for (;;) pause();
}

// A test killed outright runs no destructor: its small disk goes all the
// same, rather than staying mounted on a folder of the temporary folder.
TEST(SmallDiskOfAKilledTest, IsUnmountedAllTheSame) {
    TempDir dir{"krels3killeddisk"};
    {
        testsupport::SmallDisk probe(dir.file("probe"), 1048576);
        if (!probe.permitted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    const std::string held = dir.file("disk");
    fs::create_directories(held);
    auto mounted = [&] {
        struct stat disk {}, above {};
        return stat(held.c_str(), &disk) == 0 && stat(dir.path().c_str(), &above) == 0 && disk.st_dev != above.st_dev;
    };
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    int pid = testsupport::startProgram({self, "--gtest_filter=SmallDiskOfAKilledTest.HoldsItsDiskUntilKilled"},
                                        {"KRELS3_HOLD_SMALL_DISK=" + held, "TMPDIR=" + dir.path()},
                                        dir.file("holder.out"), dir.file("holder.err"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testsupport::waitUntil(mounted, 30)) << readFile(dir.file("holder.out"));
    kill(pid, SIGKILL);
    testsupport::waitProgram(pid, 10000);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !mounted(); }, 30));
    if (mounted()) umount2(held.c_str(), MNT_DETACH);
}

}  // namespace
