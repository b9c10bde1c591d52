// "-GUI" looks for the daemon, takes the port the daemon wrote into the
// prefs, and opens what answered there; when nothing answered it says so,
// opens the provider's page on the installation's own download server and
// fails. The daemon is a stand-in process of the daemon's name, its server
// a loopback HTTPS peer, the browser a recording xdg-open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/webprobe.h"
#include "foundation/context.h"
#include "foundation/prefs.h"
#include "support/https_peer.h"
#include "support/test_support.h"

using testsupport::freeLoopbackPort;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

class OpenGui : public ::testing::Test {
protected:
    void SetUp() override {
        // A name of this process's own: tests run side by side, each with
        // its own stand-in daemon.
        name = "guiprobe" + std::to_string(getpid());
        ASSERT_TRUE(testsupport::makeLoopbackCertificate(dir.path(), "daemon"));
        fs::copy_file(dir.file("daemon.crt"), dir.file(name + ".PEM"));
        fs::create_directories(dir.file("bin"));
        writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
        chmod(dir.file("bin/xdg-open").c_str(), 0755);
        const char* path = getenv("PATH");
        savedPath = path ? path : "/usr/bin:/bin";
        setenv("PATH", (dir.file("bin") + ":" + savedPath).c_str(), 1);
        ctx.upgradeurl = "http://127.0.0.1:9/";
        search.name = name;
        search.folder = dir.path();
        search.daemonLooks = 1;
        search.portReads = 1;
        search.answerSeconds = 2;
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        if (daemon) {
            kill(daemon, SIGKILL);
            testsupport::waitProgram(daemon, 5000);
        }
    }

    // A process that runs the installation's daemon file (in `folder`, this
    // installation's by default) and does nothing.
    void startDaemonStandIn(const std::string& folder = "") {
        std::string named = (folder.empty() ? dir.path() : folder) + "/" + name + "_scheduler";
        if (!fs::exists(named)) fs::copy_file("/bin/sleep", named);
        chmod(named.c_str(), 0755);
        daemon = testsupport::startProgram({named, "60"}, {}, "/dev/null", "/dev/null");
        ASSERT_GT(daemon, 0);
    }

    void writePrefsPort(int port) {
        ASSERT_EQ(prefsSetInt("TCPPort", port, dir.file(name + ".prefs").c_str()), 0);
    }

    std::string opened() {
        testsupport::waitUntil([&] { return !readFile(dir.file("opened")).empty(); }, 10);
        return readFile(dir.file("opened"));
    }

    TempDir dir{"krels3opengui"};
    std::string name;
    EngineContext ctx;
    GuiSearch search;
    std::string savedPath;
    int daemon = 0;
};

// The settings' GUITCP names the port asked for; the daemon that had to
// take another wrote that one into the prefs, and it is the one asked.
TEST_F(OpenGui, TheDaemonsPortFromThePrefsIsOpened) {
    startDaemonStandIn();
    testsupport::HttpsPeer server(dir.path(), "daemon", "", "krel_status_up");
    ASSERT_NE(server.port(), 0) << server.errors();
    writePrefsPort(server.port());
    ctx.GUITCP = freeLoopbackPort();
    EXPECT_EQ(openDaemonGUI(&ctx, search), 0);
    EXPECT_EQ(opened(), "https://127.0.0.1:" + std::to_string(server.port()) + "/index.htm\n");
}

// The line names the port the GUI is on, or would be on: the running
// daemon's (the prefs'), else, with no daemon, the one the settings ask for
// (GUITCP, which a daemon takes as it stands), else the one it had (the
// prefs'), else the first it would try.
TEST_F(OpenGui, WhenNoGuiAnswersItSaysSoOnTheGuisPortAndFails) {
    const int asked = freeLoopbackPort(), had = freeLoopbackPort();
    struct Case {
        const char* what;
        bool daemonRuns;
        int settingsPort, prefsPort;  // 0: not named
        int named;
    } cases[] = {
        {"a daemon that does not answer", true, asked, had, had},
        {"no daemon, the settings name the port", false, asked, had, asked},
        {"no daemon, the prefs name it", false, 0, had, had},
        {"no daemon, nothing names it", false, 0, 0, 3443},
        {"no daemon, the prefs name no port", false, 0, 70000, 3443},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.daemonRuns) startDaemonStandIn();
        ctx.GUITCP = c.settingsPort;
        fs::remove(dir.file(name + ".prefs"));
        if (c.prefsPort) writePrefsPort(c.prefsPort);
        fs::remove(dir.file("opened"));
        testing::internal::CaptureStdout();
        int rc = openDaemonGUI(&ctx, search);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, GUI_NOT_ANSWERING);
        EXPECT_EQ(printed, "New GUI service not installed or not running on port " + std::to_string(c.named) + "\n");
        EXPECT_EQ(opened(), "http://127.0.0.1:9/no-service.html\n");
        if (daemon) {
            kill(daemon, SIGKILL);
            testsupport::waitProgram(daemon, 5000);
            daemon = 0;
        }
    }
}

// Another installation's daemon carries the same name and answers on the
// port this installation's prefs name: it is not this installation's GUI,
// and nothing is opened but the page that says no GUI runs.
TEST_F(OpenGui, AnotherInstallationsDaemonIsNotThisOnes) {
    TempDir elsewhere("krels3otherinstall");
    startDaemonStandIn(elsewhere.path());
    testsupport::HttpsPeer server(dir.path(), "daemon", "", "krel_status_up");
    ASSERT_NE(server.port(), 0) << server.errors();
    writePrefsPort(server.port());
    testing::internal::CaptureStdout();
    int rc = openDaemonGUI(&ctx, search);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, GUI_NOT_ANSWERING);
    EXPECT_EQ(printed, "New GUI service not installed or not running on port " + std::to_string(server.port()) + "\n");
    EXPECT_EQ(opened(), "http://127.0.0.1:9/no-service.html\n");
}

}  // namespace
