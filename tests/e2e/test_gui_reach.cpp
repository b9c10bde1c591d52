// The GUI stays reachable and speaks of this installation only: clients
// that start a TLS handshake and stall hold no worker of the daemon, the
// status report shows this installation's processes and no other one named
// like them, and the daemon's options that serve nothing make no port probe.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/gui_test_util.h"
#include "foundation/prefs.h"
#include "support/daemon_installation.h"
#include "sysdeps/proctable.h"

using guitest::GuiInstallation;
using guitest::Json;

namespace {

constexpr int STALLED_HANDSHAKES = 200;

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (sockaddr*)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has ended the connection or answered on it (it then
// no longer waits for the client's handshake).
bool connectionEnded(int fd) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    return poll(&entry, 1, 0) > 0;
}

// A process that is not this installation's but is named `name` (its
// argv[0]), holding about `megabytes` of resident memory until stopped.
struct NamedLikeOurs {
    int pid = 0;
    NamedLikeOurs(const std::string& name, int megabytes, const std::string& folder) {
        std::string script = "import time\nheld = b'x' * (" + std::to_string(megabytes) +
                             " << 20)\nprint('ready', flush=True)\ntime.sleep(600)\n";
        pid = testsupport::startProgram({"/bin/bash", "-c", "exec -a " + name + " /usr/bin/python3 -c \"$0\"", script},
                                        {}, folder + "/" + name + ".out", folder + "/" + name + ".err");
    }
    ~NamedLikeOurs() {
        if (pid) {
            kill(pid, SIGKILL);
            testsupport::waitProgram(pid, 5000);
        }
    }
    bool holds(int megabytes) const { return processResidentBytes(pid) >= (uint64_t)megabytes << 20; }
};

}  // namespace

// The stalled handshakes hold their connections until the server drops
// them at its request deadline; the status page must not wait for that: its
// answer comes while every stalled connection is still open and silent.
TEST(GuiReach, TheStatusPageAnswersWhileHandshakesStall) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    std::vector<int> stalled;
    for (int i = 0; i < STALLED_HANDSHAKES; i++) {
        int fd = connectTo(gui.port());
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(write(fd, "\x16", 1), 1);  // the first byte of a TLS record, and no more
        stalled.push_back(fd);
    }
    guitest::HttpCall call;
    call.path = "/krel_webserver_status";
    guitest::HttpReply status = gui.call(call);
    int ended = 0;
    for (int fd : stalled) ended += connectionEnded(fd) ? 1 : 0;
    EXPECT_EQ(status.body, "krel_status_up\n") << status.error;
    EXPECT_EQ(ended, 0) << "the status page was answered only after stalled handshakes ended";
    for (int fd : stalled) close(fd);
    EXPECT_EQ(gui.get("/krel_webserver_status").body, "krel_status_up\n");
}

TEST(GuiReach, TheStatusReportShowsThisInstallationsProcessesOnly) {
    constexpr int FOREIGN_MB = 96;
    testsupport::TempDir elsewhere("krels3other");
    // Started first, so that a search by name meets them first.
    NamedLikeOurs engine("krels3", FOREIGN_MB, elsewhere.path());
    NamedLikeOurs daemon("krels3_scheduler", FOREIGN_MB, elsewhere.path());
    ASSERT_TRUE(testsupport::waitFor([&] { return engine.holds(FOREIGN_MB) && daemon.holds(FOREIGN_MB); }, 30));

    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();
    ASSERT_LT(processResidentBytes(gui.daemonPid()), (uint64_t)FOREIGN_MB << 20);
    Json service(gui.get("/json_service").body);
    ASSERT_TRUE(service.ok());
    const cJSON* ours = service["Engine"];
    EXPECT_STREQ(cJSON_GetObjectItem(ours, "Running")->valuestring, "no");
    EXPECT_EQ(cJSON_GetObjectItem(ours, "Memory_MB")->valueint, 0) << "another installation's engine";
    const cJSON* daemonFigures = service["Service"];
    EXPECT_GT(cJSON_GetObjectItem(daemonFigures, "Memory_MB")->valueint, 0);
    EXPECT_LT(cJSON_GetObjectItem(daemonFigures, "Memory_MB")->valueint, FOREIGN_MB) << "another daemon";
}

TEST(GuiReach, OptionsThatServeNothingMakeNoPortProbe) {
    testsupport::DaemonInstallation inst("");
    std::string prefs = inst.dir.file("krels3.prefs");
    // The usage text asked for, and an option the daemon does not know.
    for (std::pair<const char*, int> asked : {std::pair<const char*, int>{"-?", 0}, {"-I", 64}}) {
        const char* option = asked.first;
        testsupport::RunResult r = testsupport::runProgram({inst.daemon, option}, inst.env);
        EXPECT_EQ(r.status, asked.second) << option << r.err;
        EXPECT_NE(r.out.find("-s  to start the service\n"), std::string::npos) << option;
        // The prefs are written, with no port sought for them.
        int port = -1;
        EXPECT_EQ(prefsGetInt("TCPPort", prefs.c_str(), &port), 1) << option;
        EXPECT_EQ(port, 0) << option;
    }
}
