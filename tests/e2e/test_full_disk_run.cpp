// A backup whose installation disk is full before its catalogue opens,
// through the real programs. It cannot record its session in status.db (the
// disk is full), and still is seen where the user looks, through what needs
// no disk: the terminal names the full disk and its free space, the mail
// report and the portal posts carry why, the daemon's status page says the
// last run failed and why, and the exit is a fatal run's. The disk is a
// small tmpfs mounted on the installation's folder (the test is skipped
// where mounting is not permitted).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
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

}  // namespace
