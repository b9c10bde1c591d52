// The daemon's identity and prefs, the GUI port probe, the port file and the
// GUI's certificate.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/certificate.h"
#include "daemon/identity.h"
#include "daemon_test_util.h"
#include "foundation/prefs.h"

using testsupport::readFile;
using testsupport::writeFile;

namespace {

struct PortFolder {
    testsupport::TempDir dir{"krels3ports"};
    testsupport::EnvironmentScope folder{"KRELS3_PORT_FOLDER", (dir.path() + "/tarvola").c_str()};
};

}  // namespace

TEST(ServiceIdentity, NamesAndPathsComeFromTheExecutableNeverFromThePrefs) {
    DaemonInstall d;
    writeFile(d.file("krels3.prefs"),
              R"({"Folder": "/elsewhere/", "Name": "evil_scheduler", "Cmd": "/elsewhere/",
                  "LogFile": "/etc/passwd", "Debug": 1, "TCPPort": 5443, "Upgraded": 1})");
    read_service_prefs(true);
    write_service_prefs();
    const ServiceIdentity& id = service_identity();
    EXPECT_EQ(id.engineName, "krels3");
    EXPECT_EQ(id.installFolder, d.folder() + "/");
    EXPECT_EQ(id.serviceName, "krels3_scheduler");
    EXPECT_EQ(id.logPath, d.folder() + "/krels3_scheduler.log");
    EXPECT_EQ(id.pemPath, d.folder() + "/krels3.PEM");
    EXPECT_EQ(id.debug.load(), 1);
    EXPECT_EQ(id.guiPort.load(), 5443);

    std::string prefs = service_prefs_path();
    std::string text;
    ASSERT_TRUE(prefsGetString("LogFile", prefs.c_str(), &text));
    EXPECT_EQ(text, d.folder() + "/krels3_scheduler.log");
    ASSERT_TRUE(prefsGetString("Description", prefs.c_str(), &text));
    EXPECT_EQ(text, "Scheduling service (krels3_scheduler) for krels3 online backup");
    EXPECT_EQ(prefsGetInt("Upgraded", prefs.c_str()), 1) << "the engine's keys stay";
    struct stat st;
    ASSERT_EQ(stat(prefs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A fresh installation seeks its GUI port from 3443: the search runs in a
// child process with a network of its own, where 3443 is free, so that it
// neither depends on nor reaches whatever serves on this computer's 3443.
TEST(ServiceIdentity, AFreshInstallationWritesTheTenKeysWithTheirDefaults) {
    DaemonInstall d;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        read_service_prefs(true);
        _exit(write_service_prefs() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network of its own for the port search (needs root)";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    cJSON* prefs = prefsLoad(service_prefs_path().c_str());
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(prefs), 10);
    EXPECT_EQ(cJSON_GetObjectItem(prefs, "Debug")->valueint, 0);
    EXPECT_EQ(cJSON_GetObjectItem(prefs, "RMGR_enable")->valueint, 1);
    EXPECT_EQ(cJSON_GetObjectItem(prefs, "RMGR_ID")->valueint, 0);
    EXPECT_EQ(cJSON_GetObjectItem(prefs, "EventLog")->valueint, 1);
    EXPECT_EQ(cJSON_GetObjectItem(prefs, "TCPPort")->valueint, GUI_PORT_FIRST);
    cJSON_Delete(prefs);

    // The management switch turned off in the file is seen once.
    prefsSetInt("RMGR_enable", 0, service_prefs_path().c_str());
    EXPECT_EQ(read_rmgr_state(), 0);
    EXPECT_EQ(read_rmgr_state(), 0);
    std::string log = d.log();
    EXPECT_NE(log.find("RMGR disabled"), std::string::npos);
    EXPECT_EQ(log.find("RMGR disabled"), log.rfind("RMGR disabled"));
}

TEST(GuiPort, APortInUseIsPassedOverInStepsOfAThousand) {
    DaemonInstall d;
    testsupport::LoopbackListener busy;
    ASSERT_NE(busy.port(), 0);
    std::string message;
    EXPECT_EQ(probe_local_port(&message, "localhost/ignored", busy.port()), 1);
    EXPECT_EQ(message, "Port " + std::to_string(busy.port()) + " is being used!");

    bool allBusy = true;
    int port = first_free_port(busy.port(), true, &allBusy);
    EXPECT_FALSE(allBusy);
    EXPECT_GT(port, busy.port());
    EXPECT_EQ((port - busy.port()) % GUI_PORT_STEP, 0);
    EXPECT_NE(d.log().find("TCPport " + std::to_string(busy.port()) + " in use, will try +1000"), std::string::npos);
}

TEST(GuiPort, AProbeOfAPortThatTakesNoConnectionEndsWithinItsBound) {
    // A listener whose queue is full takes no connection: the kernel drops
    // further attempts and the client's connect would wait for minutes.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, (sockaddr*)&address, sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, (sockaddr*)&address, &length), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)!connect(fd, (sockaddr*)&address, sizeof address);
        fillers.push_back(fd);
    }
    int port = ntohs(address.sin_port);
    pollfd first{fillers[0], POLLOUT, 0};
    ASSERT_EQ(poll(&first, 1, 20000), 1) << "the first one fills the queue";

    // Run aside, so that a probe without its bound fails the test instead
    // of holding it.
    auto result = std::make_shared<std::atomic<int>>(-100);
    std::thread([result, port] { result->store(probe_local_port(nullptr, "localhost", port)); }).detach();
    EXPECT_TRUE(testsupport::waitFor([&] { return result->load() != -100; }, 20));
    EXPECT_EQ(result->load(), 1) << "a port that something holds is in use";
    for (int fd : fillers) close(fd);
    close(listener);
}

TEST(PortFile, HoldsThePortAloneAndNamesOnlyAPlainName) {
    PortFolder ports;
    std::string path = ports.dir.path() + "/tarvola/krels3";
    writeFile(path, "3443\nold text that is longer");
    ASSERT_EQ(write_port_file("krels3", 4443), 0);
    EXPECT_EQ(readFile(path), "4443");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((ports.dir.path() + "/tarvola").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    for (const char* bad : {"", "..", "a/b", "../krels3"}) EXPECT_NE(write_port_file(bad, 1), 0) << bad;
}

TEST(GuiCertificate, IsMadeOnceForTheInstallationAndKeptWhileUsable) {
    DaemonInstall d;
    std::string pem = d.file("krels3.PEM");
    ASSERT_EQ(make_gui_certificate_if_missing(pem), 0);
    EXPECT_TRUE(gui_certificate_usable(pem));
    std::string first = readFile(pem);
    EXPECT_NE(first.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(first.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(pem.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(make_gui_certificate_if_missing(pem), 0);
    EXPECT_EQ(readFile(pem), first);

    writeFile(pem, first.substr(0, first.find("-----BEGIN CERTIFICATE-----")));
    EXPECT_FALSE(gui_certificate_usable(pem));
    ASSERT_EQ(make_gui_certificate_if_missing(pem), 0);
    EXPECT_TRUE(gui_certificate_usable(pem));
    EXPECT_NE(readFile(pem), first);
}
