// The GUI stays reachable: clients that start a TLS handshake and stall
// hold no worker of the daemon.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "e2e/gui_test_util.h"

using guitest::GuiInstallation;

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

}  // namespace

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
    call.timeoutSeconds = 20;  // a client that waited this long has failed anyway
    auto started = std::chrono::steady_clock::now();
    guitest::HttpReply status = gui.call(call);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(status.body, "krel_status_up\n") << status.error;
    EXPECT_LT(took, std::chrono::seconds(1)) << "the status page waited for stalled handshakes";
    for (int fd : stalled) close(fd);
    EXPECT_EQ(gui.get("/krel_webserver_status").body, "krel_status_up\n");
}
