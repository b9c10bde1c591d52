// The daemon krels3_scheduler as a program: the service run serves the
// liveness request over HTTPS with the installation's own certificate,
// picks its port and publishes it, ends on SIGTERM with status 1; the
// installation options drive a recording systemctl or our own start; and a
// scheduled backup runs the real engine into the local vault.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "foundation/prefs.h"
#include "sysdeps/proctable.h"
#include "support/daemon_installation.h"
#include "support/test_support.h"

using testsupport::freeLoopbackPort;
using testsupport::installProgram;
using testsupport::LoopbackListener;
using testsupport::loopbackPortAccepts;
using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::startProgram;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::waitProgram;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

size_t collect(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// GET over HTTPS, the server's certificate checked against the PEM file.
std::string httpsGet(const std::string& url, const std::string& caFile, long* status) {
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    CURLcode rc = curl_easy_perform(curl);
    *status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK ? body : std::string("curl error: ") + curl_easy_strerror(rc);
}

using Installation = testsupport::DaemonInstallation;

// Starts the service of an installation whose settings name its GUI port
// (and whose prefs remember it) with -s; no backup starts.
RunResult startOnItsPort(Installation& inst, int port) {
    writeFile(inst.dir.file("wizard_processing.txt"), "");
    testsupport::rememberDaemonPort(inst.dir.path(), port);
    return runProgram({inst.daemon, "-s"}, inst.env);
}

}  // namespace

TEST(DaemonRun, ServesTheLivenessRequestOverHttpsAndEndsOnSigterm) {
    int port = freeLoopbackPort();
    Installation inst("GUITCP = " + std::to_string(port) + "\n");
    writeFile(inst.dir.file("wizard_processing.txt"), "");  // no backup starts
    inst.start();
    ASSERT_TRUE(waitFor([&] { return inst.port() == port && loopbackPortAccepts(port); }, 30))
        << inst.out() << inst.log();

    long status = 0;
    std::string pem = inst.dir.file("krels3.PEM");
    for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string body =
            httpsGet("https://" + std::string(host) + ":" + std::to_string(port) + "/krel_webserver_status", pem,
                     &status);
        EXPECT_EQ(status, 200) << host << ": " << body;
        EXPECT_EQ(body.rfind("krel_status_up", 0), 0u) << host << ": " << body;
    }
    httpsGet("https://127.0.0.1:" + std::to_string(port) + "/index.htm", pem, &status);
    EXPECT_EQ(status, 404);

    EXPECT_EQ(inst.stop(), 1) << inst.out();
    std::string out = inst.out();
    EXPECT_NE(out.find("Signal: received"), std::string::npos) << out;
    EXPECT_NE(out.find("SIGTERM signal received, exiting gracefully"), std::string::npos) << out;
    EXPECT_NE(out.find("Signal: (exiting)"), std::string::npos) << out;
    std::string log = inst.log();
    EXPECT_NE(log.find("TRACE: [!!! SIGTERM signal received, exiting gracefully !!!]"), std::string::npos) << log;
    EXPECT_NE(log.find("End, krels3_scheduler"), std::string::npos) << log;
    EXPECT_NE(log.find("Using TCPport from INI = " + std::to_string(port)), std::string::npos) << log;
}

// The port the daemon remembers is held by another program: it steps on by
// 1000 to the next free one, as it does from the default 3443. The held
// port is one of this test's own, so the test needs nothing of the
// computer's ports. It is picked where the suite's picks take turns, so
// that no other test is handed the port 1000 above it meanwhile.
TEST(DaemonRun, TakesTheNextPortStepWhenItsPortIsHeld) {
    LoopbackListener holder(freeLoopbackPort());
    int held = holder.port();
    ASSERT_NE(held, 0);
    ASSERT_LE(held + 1000, 65534);
    int expected = held + 1000;
    while (loopbackPortAccepts(expected)) expected += 1000;
    ASSERT_LE(expected, 65534);

    Installation inst("");
    writeFile(inst.dir.file("wizard_processing.txt"), "");
    testsupport::rememberDaemonPort(inst.dir.path(), held);
    inst.start();
    ASSERT_TRUE(waitFor([&] { return inst.port() != 0 && loopbackPortAccepts(inst.port()); }, 30)) << inst.out();
    EXPECT_EQ(inst.port(), expected);
    EXPECT_EQ(readFile(inst.dir.file("ports/krels3")), std::to_string(expected));
    EXPECT_EQ(prefsGetInt("TCPPort", inst.dir.file("krels3.prefs").c_str()), expected);
    EXPECT_NE(inst.log().find("TCPport " + std::to_string(held) + " in use, will try +1000"), std::string::npos)
        << inst.log();
    long status = 0;
    std::string body = httpsGet("https://127.0.0.1:" + std::to_string(expected) + "/krel_webserver_status",
                                inst.dir.file("krels3.PEM"), &status);
    EXPECT_EQ(body.rfind("krel_status_up", 0), 0u) << body;
    EXPECT_EQ(inst.stop(), 1);
}

TEST(DaemonRun, AServerThatCannotListenEndsTheDaemonForARestart) {
    LoopbackListener holder;
    ASSERT_NE(holder.port(), 0);
    Installation inst("GUITCP = " + std::to_string(holder.port()) + "\n");
    writeFile(inst.dir.file("wizard_processing.txt"), "");
    inst.start();
    int status = waitProgram(inst.pid, 30000);
    inst.pid = 0;
    EXPECT_NE(status, 0) << inst.out();
    EXPECT_NE(status, -1) << "the daemon lived on without its server";
    // The server's thread hands its failure back: an exit() there ran the
    // destructors of paths the scheduler's thread was still writing to,
    // and it wrote its log and prefs under names made of freed memory.
    EXPECT_NE(inst.log().find("ERROR: the GUI server stopped.  Exiting..."), std::string::npos) << inst.log();
}

TEST(DaemonRun, ASetUpInstallationWhoseSettingsCannotLoadIsNotServed) {
    Installation inst("organization =\n");
    inst.start();
    EXPECT_EQ(waitProgram(inst.pid, 30000), 1) << inst.out();
    inst.pid = 0;
    EXPECT_NE(inst.log().find("No organization specified in INI file"), std::string::npos) << inst.log();
    EXPECT_NE(inst.log().find("the settings could not be loaded (error -7)"), std::string::npos) << inst.log();
}

TEST(DaemonOptions, DriveSystemdThroughSystemctlAndFailWhenItFails) {
    Installation inst("");
    std::string calls = inst.dir.file("systemctl_calls");
    std::string fake = inst.dir.file("systemctl");
    writeFile(fake, "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n[ \"$1\" != start ] || [ ! -e '" +
                        inst.dir.file("refuse") + "' ] || exit 3\n");
    chmod(fake.c_str(), 0755);
    fs::create_directories(inst.dir.file("units"));
    std::vector<std::string> env = {"KRELS3_SERVICE_MANAGER=systemd", "KRELS3_SYSTEMCTL=" + fake,
                                    "KRELS3_UNIT_FOLDER=" + inst.dir.file("units")};

    RunResult r = runProgram({inst.daemon, "-i", "user", "pass", "1234"}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string unit = readFile(inst.dir.file("units/com.krels3.tarvola.service"));
    EXPECT_NE(unit.find("ExecStart=\"" + inst.daemon + "\" -r\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=always\n"), std::string::npos);
    EXPECT_EQ(runProgram({inst.daemon, "/e"}, env).status, 0);
    EXPECT_EQ(runProgram({inst.daemon, "-u"}, env).status, 0);
    EXPECT_EQ(readFile(calls),
              "daemon-reload\nenable com.krels3.tarvola.service\nstart com.krels3.tarvola.service\n"
              "daemon-reload\nenable com.krels3.tarvola.service\nstart com.krels3.tarvola.service\n"
              "stop com.krels3.tarvola.service\n"
              "stop com.krels3.tarvola.service\ndisable com.krels3.tarvola.service\n");

    writeFile(inst.dir.file("refuse"), "");
    r = runProgram({inst.daemon, "-s"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not start the service (code 3)"), std::string::npos) << r.err;

    r = runProgram({inst.daemon, "-I"}, env);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.out.find("\nERROR: Unrecognized option: -I\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-s  to start the service\n"), std::string::npos);
}

TEST(DaemonOptions, WithoutSystemdTheDaemonStartsItselfAndStopsByItsRecordedId) {
    int port = freeLoopbackPort();
    Installation inst("GUITCP = " + std::to_string(port) + "\n");
    RunResult r = startOnItsPort(inst, port);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string pidFile = inst.dir.file("krels3_scheduler.pid");
    int pid = std::stoi(readFile(pidFile));
    EXPECT_EQ(processExecutable(pid), inst.daemon);
    ASSERT_TRUE(waitFor([&] { return loopbackPortAccepts(port); }, 30)) << inst.log();

    EXPECT_EQ(runProgram({inst.daemon, "-s"}, inst.env).status, 0);
    EXPECT_EQ(readFile(pidFile), std::to_string(pid)) << "a second start must not start a second daemon";

    EXPECT_EQ(runProgram({inst.daemon, "-e"}, inst.env).status, 0);
    EXPECT_FALSE(fs::exists(pidFile));
    EXPECT_EQ(processExecutable(pid), "");
    EXPECT_NE(inst.log().find("End, krels3_scheduler"), std::string::npos);
}

// A service that ends before its GUI listens (here on a settings file that
// names no organization) is no started service: -i and -s say so and exit
// with 1, where they used to exit 0 saying the port was not known yet.
TEST(DaemonOptions, InstallAndStartFailWhenTheServiceTheyStartedEnded) {
    for (const char* option : {"-i", "-s"}) {
        SCOPED_TRACE(option);
        Installation inst("organization =\n");
        RunResult r = runProgram({inst.daemon, option}, inst.env);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("ERROR: the service ended before its GUI listened; its log " +
                             inst.dir.file("krels3_scheduler.log") + " says why"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("not known yet"), std::string::npos) << r.out;
        EXPECT_NE(inst.log().find("No organization specified in INI file"), std::string::npos) << inst.log();
    }
}

// A stopped service's port file goes with it: another program may take
// the port, and a later start whose service cannot listen there does not
// name that program's port as the GUI's: it says the service ended.
TEST(DaemonOptions, AStoppedServiceLeavesNoPortFileAndItsPortIsNotTakenForTheGui) {
    int port = freeLoopbackPort();
    Installation inst("GUITCP = " + std::to_string(port) + "\n");
    RunResult r = startOnItsPort(inst, port);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The GUI listens on port " + std::to_string(port)), std::string::npos) << r.out;
    ASSERT_EQ(inst.port(), port);

    r = runProgram({inst.daemon, "-e"}, inst.env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(inst.dir.file("ports/krels3")));

    LoopbackListener other(port);
    ASSERT_EQ(other.port(), port);
    r = runProgram({inst.daemon, "-s"}, inst.env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("The GUI listens on port"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("ERROR: the service ended before its GUI listened"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(inst.dir.file("ports/krels3")));
}

// A port file that an earlier run left (a daemon that was killed) names a
// port another program holds now: a start whose service ends before it
// removes that file does not take the program for its GUI.
TEST(DaemonOptions, AStartTakesOnlyItsOwnServiceForTheGui) {
    LoopbackListener other;
    ASSERT_NE(other.port(), 0);
    Installation inst("organization =\n");
    fs::create_directories(inst.portFolder());
    writeFile(inst.dir.file("ports/krels3"), std::to_string(other.port()));
    RunResult r = runProgram({inst.daemon, "-s"}, inst.env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("The GUI listens on port"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("ERROR: the service ended before its GUI listened"), std::string::npos) << r.err;
}

// A value the settings file refuses does not end the service of a set-up
// installation (no sign-up under way, where a settings file that cannot be
// loaded ends it): it starts, serves and says why; -s waits until its GUI
// listens.
TEST(DaemonOptions, AServiceOnARefusedSettingsFileStartsAndSaysWhy) {
    int port = freeLoopbackPort();
    Installation inst("GUITCP = " + std::to_string(port) + "\nretention = thirty\n");
    ASSERT_FALSE(fs::exists(inst.dir.file("wizard_processing.txt")));
    RunResult r = runProgram({inst.daemon, "-s"}, inst.env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The GUI listens on port " + std::to_string(port)), std::string::npos) << r.out;
    EXPECT_TRUE(loopbackPortAccepts(port));
    EXPECT_NE(inst.log().find("ERROR: the settings file [" + inst.dir.file("krels3.ini") +
                              "] refuses retention [thirty] (retention cannot be zero)"),
              std::string::npos)
        << inst.log();
    EXPECT_EQ(runProgram({inst.daemon, "-e"}, inst.env).status, 0);
}

TEST(DaemonRun, AScheduledBackupRunsTheEngineIntoTheLocalVault) {
    int port = freeLoopbackPort();
    Installation inst("schedule = 0\ndelay = 0\nblockupgrade = 1\nGUITCP = " + std::to_string(port) + "\n");
    std::string src = inst.dir.file("src");
    std::mt19937_64 rng(18);
    std::string big(3 * 1048576 + 77, '\0');
    for (char& c : big) c = (char)rng();
    fs::create_directories(src + "/sub");
    writeFile(src + "/big.bin", big);
    writeFile(src + "/sub/note.txt", "scheduled\n");
    writeFile(inst.dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");

    inst.start();
    std::string engine = inst.dir.file("krels3");
    auto engineRuns = [&] {
        std::vector<ProcessRecord> table;
        listProcesses(&table);
        for (const ProcessRecord& p : table)
            if (p.name == "krels3" && processExecutable(p.pid) == engine) return true;
        return false;
    };
    // The engine's run log appears when its run begins; the run is over
    // when no process of this installation's engine is left.
    auto runLogWritten = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(inst.dir.file("logs"), ec))
            if (entry.path().extension() == ".html") return true;
        return false;
    };
    ASSERT_TRUE(waitFor(runLogWritten, 90)) << inst.log() << inst.out();
    ASSERT_TRUE(waitFor([&] { return !engineRuns(); }, 120)) << inst.log();
    EXPECT_NE(inst.log().find("Launching engine"), std::string::npos) << inst.log();
    EXPECT_EQ(inst.stop(), 1);
    std::string log = inst.log();
    EXPECT_NE(log.find("Initiating continuous backup"), std::string::npos) << log;
    EXPECT_EQ(log.find("Checking for upgrade"), std::string::npos) << log;

    std::string out = inst.dir.file("restored");
    RunResult r = runProgram({engine, "-r", out, src + "/", "1", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(out + src + "/big.bin") == big);
    EXPECT_EQ(readFile(out + src + "/sub/note.txt"), "scheduled\n");
}
