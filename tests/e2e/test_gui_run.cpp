// "-GUI" and the liveness probe: the engine finds the running daemon, asks
// it on 127.0.0.1 with the daemon's own certificate pinned, and opens its
// index page through xdg-open (a recording stand-in here). A server with
// another certificate, or a reply that only holds the status text later,
// does not count as the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/webprobe.h"
#include "support/https_peer.h"
#include "support/test_support.h"

using testsupport::freeLoopbackPort;
using testsupport::HttpsPeer;
using testsupport::installProgram;
using testsupport::loopbackPortAccepts;
using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::startProgram;
using testsupport::TempDir;
using testsupport::waitProgram;
using testsupport::writeFile;

namespace fs = std::filesystem;

// Starts a real daemon, runs the engine with -GUI against the same installation and compares the
// address the engine hands to xdg-open. The port is written into the settings before either
// program starts, so both work from the same number.
TEST(GuiRun, OpensTheRunningDaemonsIndexPageOn127001) {
    TempDir dir("krels3gui");
    int port = freeLoopbackPort();
    std::string engine = makeInstallation(dir.path(), "GUITCP = " + std::to_string(port) + "\n");
    std::string daemon = installProgram(dir.path(), "krels3_scheduler");
    writeFile(dir.file("wizard_processing.txt"), "");  // no backup starts
    testsupport::rememberDaemonPort(dir.path(), port);
    std::vector<std::string> env = {"KRELS3_PORT_FOLDER=" + dir.file("ports"), "KRELS3_SERVICE_MANAGER=own",
                                    "KRELS3_UNIT_FOLDER=" + dir.file("units")};
    int pid = startProgram({daemon, "-r"}, env, dir.file("out.txt"), dir.file("err.txt"));
    ASSERT_GT(pid, 0);
    // The result is only stored here. Asserting now would leave the test at once on failure, with
    // the daemon still running.
    bool up = testsupport::waitUntil([&] { return loopbackPortAccepts(port); }, 30);

    fs::create_directories(dir.file("bin"));
    // The script appends each argument on a line of its own, so a second call or an extra argument
    // would show up as another line and fail the comparison at the end.
    writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
    chmod(dir.file("bin/xdg-open").c_str(), 0755);
    // The engine looks xdg-open up in its PATH, which it inherits.
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    // The script's folder goes first so that it is found before an installed xdg-open.
    setenv("PATH", (dir.file("bin") + ":" + oldPath).c_str(), 1);
    RunResult r = up ? runProgram({engine, "-GUI"}) : RunResult{};
    // setenv changes the whole test process, so the old value is put back before anything can
    // leave the test.
    setenv("PATH", oldPath.c_str(), 1);

    kill(pid, SIGTERM);
    waitProgram(pid, 20000);
    ASSERT_TRUE(up) << readFile(dir.file("err.txt"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The page may be opened after the engine itself has exited, so the file is polled and not
    // read just once.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !readFile(dir.file("opened")).empty(); }, 10));
    EXPECT_EQ(readFile(dir.file("opened")), "https://127.0.0.1:" + std::to_string(port) + "/index.htm\n");
}

// The probe itself, against stand-ins of the daemon's server.
class ProbeRun : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no probe works without its
    // certificates.
    void SetUp() override {
        ASSERT_TRUE(testsupport::makeLoopbackCertificate(dir.path(), "daemon"));
        ASSERT_TRUE(testsupport::makeLoopbackCertificate(dir.path(), "other"));
    }
    // Serves body under the certificate named stem and probes it with daemon.crt pinned whatever
    // stem is, so "other" gives a valid server with the wrong certificate.
    int probe(const std::string& body, const std::string& stem) {
        HttpsPeer peer(dir.path(), stem, "", body);
        // EXPECT is used because ASSERT can only stand in a function that returns void.
        EXPECT_NE(peer.port(), 0) << peer.errors();
        return probeWebService("https://127.0.0.1/krel_webserver_status", peer.port(), 5,
                               dir.file("daemon.crt").c_str());
    }
    TempDir dir{"krels3probe"};
};

TEST_F(ProbeRun, CountsOnlyTheStatusTextAtTheStartFromThePinnedCertificate) {
    EXPECT_EQ(probe("KREL_STATUS_UP and more", "daemon"), 0);
    EXPECT_EQ(probe("krel_status_up", "daemon"), 0);
    EXPECT_EQ(probe("status: krel_status_up", "daemon"), 1);
    EXPECT_EQ(probe("krel_status_up", "other"), 1);
}

TEST_F(ProbeRun, WaitingSleepsOneStepAfterAnAnswerAndGivesUpAfterItsTime) {
    HttpsPeer peer(dir.path(), "daemon", "", "krel_status_up");
    ASSERT_NE(peer.port(), 0) << peer.errors();
    std::string pem = dir.file("daemon.crt");
    auto start = std::chrono::steady_clock::now();
    // The peer answers at once, yet the call must still last its one-second step, which the clock
    // check on the next line measures.
    EXPECT_EQ(waitForWebService("https://127.0.0.1/krel_webserver_status", peer.port(), 1, pem.c_str()), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(waitForWebService("https://127.0.0.1/krel_webserver_status", freeLoopbackPort(), 1, pem.c_str()), 0);
    // With no time to wait the result is 0, even though this same peer has just been found.
    EXPECT_EQ(waitForWebService("https://127.0.0.1/krel_webserver_status", peer.port(), 0, pem.c_str()), 0);
}
