// Who holds the client's end of a loopback connection, as the kernel
// tells it (socket diagnostics and socket tables), and the server's check
// of that user at accept time: refused users get no handshake, and the log
// names them without being flooded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>

#include "httpd_test_util.h"
#include "sysdeps/sockowner.h"

using namespace httpdtest;

namespace {

constexpr uid_t NOBODY = 65534;

// A TCP socket that belongs to `uid`: the kernel gives a socket the
// file-system user of the thread that makes it.
int socketOwnedBy(uid_t uid, int family) {
    int previous = setfsuid(uid);
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setfsuid((uid_t)previous);
    return fd;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One loopback connection: the client's socket (made by `owner`, IPv4 or
// an IPv6 socket speaking IPv4) and the server's accepted one.
struct Connection {
    int listener = -1, client = -1, server = -1;
    sockaddr_in clientEnd{}, serverEnd{};

    Connection(uid_t owner, int family) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (bind(listener, (sockaddr*)&address, sizeof address) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, (sockaddr*)&address, &length) != 0)
            return;
        client = socketOwnedBy(owner, family);
        int rc;
        if (family == AF_INET) {
            rc = connect(client, (sockaddr*)&address, sizeof address);
        } else {
            sockaddr_in6 mapped{};
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = address.sin_port;
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
            rc = connect(client, (sockaddr*)&mapped, sizeof mapped);
        }
        if (rc != 0) return;
        length = sizeof clientEnd;
        server = accept4(listener, (sockaddr*)&clientEnd, &length, SOCK_CLOEXEC);
        length = sizeof serverEnd;
        getsockname(server, (sockaddr*)&serverEnd, &length);
    }
    ~Connection() {
        for (int fd : {listener, client, server})
            if (fd >= 0) close(fd);
    }
    // The client goes away at once (a reset, no closing handshake).
    void dropClient() {
        linger abort{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(client);
        client = -1;
    }
};

bool runAsRoot() {
    return geteuid() == 0;
}

// Whether the kernel's socket tables list a connection in TIME_WAIT whose
// own port is the end's.
bool lingersInTables(const sockaddr_in& end) {
    char port[16];
    snprintf(port, sizeof port, ":%04X ", ntohs(end.sin_port));
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(testsupport::readFile(table));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (fields >> slot >> local >> remote >> state && (local + " ").find(port) != std::string::npos &&
                state == "06")
                return true;
        }
    }
    return false;
}

}  // namespace

TEST(SocketOwner, TheKernelNamesTheUserHoldingTheClientsEnd) {
    if (!runAsRoot()) GTEST_SKIP() << "sockets of another user need root";
    struct Case {
        uid_t owner;
        int family;
    } cases[] = {{0, AF_INET}, {NOBODY, AF_INET}, {NOBODY, AF_INET6}, {1, AF_INET6}};
    for (const Case& c : cases) {
        Connection link(c.owner, c.family);
        ASSERT_GE(link.server, 0) << c.owner;
        for (auto lookup : {tcpSocketOwner, tcpSocketOwnerFromDiag}) {
            uid_t uid = 12345;
            EXPECT_EQ(lookup(link.clientEnd, link.serverEnd, &uid), 0) << c.owner << " " << c.family;
            EXPECT_EQ(uid, c.owner) << c.family;
        }
        uid_t uid = 12345;
        EXPECT_EQ(tcpSocketOwnerFromTables(link.clientEnd, link.serverEnd, &uid), 0) << c.owner << " " << c.family;
        EXPECT_EQ(uid, c.owner) << c.family;
        // The server's own end is root's, and never taken for the client's.
        EXPECT_EQ(tcpSocketOwner(link.serverEnd, link.clientEnd, &uid), 0);
        EXPECT_EQ(uid, 0u);

        // Once the client is gone nobody holds its end: the kernel keeps a
        // record of the closing connection, with uid 0, which must not pass
        // for root.
        link.dropClient();
        EXPECT_EQ(tcpSocketOwnerFromDiag(link.clientEnd, link.serverEnd, &uid), ENOENT);
        EXPECT_EQ(tcpSocketOwnerFromTables(link.clientEnd, link.serverEnd, &uid), ENOENT);
        EXPECT_EQ(tcpSocketOwner(link.clientEnd, link.serverEnd, &uid), ENOENT);
    }
}

// A client that closed its end properly leaves the kernel a record of the
// closing connection (TIME_WAIT) that no process holds and that shows uid
// 0: it names no owner, least of all root.
TEST(SocketOwner, AClosedConnectionsLingeringRecordNamesNoOwner) {
    if (!runAsRoot()) GTEST_SKIP() << "sockets of another user need root";
    for (int family : {AF_INET, AF_INET6}) {
        Connection link(NOBODY, family);
        ASSERT_GE(link.server, 0) << family;
        close(link.client);  // the client closes first: its end lingers
        link.client = -1;
        char byte;
        EXPECT_EQ(read(link.server, &byte, 1), 0) << family;
        close(link.server);
        link.server = -1;
        ASSERT_TRUE(testsupport::waitFor([&] { return lingersInTables(link.clientEnd); }, 10)) << family;
        uid_t uid = 12345;
        EXPECT_EQ(tcpSocketOwnerFromDiag(link.clientEnd, link.serverEnd, &uid), ENOENT) << family << " uid " << uid;
        EXPECT_EQ(tcpSocketOwnerFromTables(link.clientEnd, link.serverEnd, &uid), ENOENT) << family << " uid " << uid;
        EXPECT_EQ(tcpSocketOwner(link.clientEnd, link.serverEnd, &uid), ENOENT) << family << " uid " << uid;
    }
}

TEST(SocketOwner, TablesAreReadByAddressPortAndHolder) {
    testsupport::TempDir dir;
    // 127.0.0.1:40000 -> 127.0.0.1:3443 held by uid 1000; the same ports
    // one step on in TIME_WAIT (no holder, shown as uid 0); an IPv6 socket
    // speaking IPv4 from 127.0.0.1:40002, held by uid 33.
    testsupport::writeFile(dir.file("tcp"),
                           "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                           "timeout inode\n"
                           "   0: 0100007F:0D73 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
                           "0 1111 1 0000000000000000 100 0 0 10 0\n"
                           "   1: 0100007F:9C40 0100007F:0D73 01 00000000:00000000 00:00000000 00000000  1000        "
                           "0 2222 1 0000000000000000 20 4 30 10 -1\n"
                           "   2: 0100007F:9C41 0100007F:0D73 06 00000000:00000000 03:00001770 00000000     0        "
                           "0 0 3 0000000000000000\n");
    testsupport::writeFile(dir.file("tcp6"),
                           "  sl  local_address                         remote_address                        st "
                           "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                           "   0: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:0D73 01 "
                           "00000000:00000000 00:00000000 00000000    33        0 3333 1 0000000000000000 20 4 30 10 -1\n");
    struct Case {
        int clientPort;
        int result;
        uid_t uid;
    } cases[] = {{40000, 0, 1000}, {40001, ENOENT, 0}, {40002, 0, 33}, {40003, ENOENT, 0}};
    for (const Case& c : cases) {
        uid_t uid = 0;
        int rc = tcpSocketOwnerFromTables(loopback(c.clientPort), loopback(3443), &uid, dir.file("tcp").c_str(),
                                          dir.file("tcp6").c_str());
        EXPECT_EQ(rc, c.result) << c.clientPort;
        if (rc == 0) {
            EXPECT_EQ(uid, c.uid) << c.clientPort;
        }
    }
    uid_t uid = 0;
    EXPECT_EQ(tcpSocketOwnerFromTables(loopback(3443), loopback(40000), &uid, dir.file("tcp").c_str(),
                                       dir.file("tcp6").c_str()),
              ENOENT)
        << "the direction of a connection counts";
    EXPECT_NE(tcpSocketOwnerFromTables(loopback(40000), loopback(3443), &uid, dir.file("none").c_str(),
                                       dir.file("none6").c_str()),
              0);
}

// ---- The server's check ---------------------------------------------------------------

namespace {

uid_t refusedUser = NOBODY;
int mayConnect(uint32_t uid) {
    return uid != refusedUser;
}

int answerText(HttpConnection*, const DispatchedRequest& request) {
    snprintf(request.reply, request.replySize, "hello");
    return 200;
}

size_t logLinesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    size_t count = 0;
    for (const std::string& line : recorder().logLines)
        if (line.find(part) != std::string::npos) count++;
    return count;
}

class ServerUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runAsRoot()) GTEST_SKIP() << "clients of another user need root";
        pem = makeServerPem(dir.path());
        ASSERT_FALSE(pem.empty());
        std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().logLines.clear();
    }
    testsupport::TempDir dir;
    std::string pem;
};

}  // namespace

TEST_F(ServerUsers, ARefusedUserIsClosedBeforeTheHandshakeAndLoggedOnceAMinute) {
    TestServer server;
    ASSERT_TRUE(server.start({"listening_ports", "0s", "ssl_certificate", pem}, answerText, nullptr, mayConnect));
    int port = server.port();
    EXPECT_EQ(bodyOf(tlsExchange(port, "GET /text HTTP/1.1\r\n\r\n")), "hello\n") << "root is served";

    for (int attempt = 0; attempt < 3; attempt++) {
        int fd = socketOwnedBy(NOBODY, AF_INET);
        sockaddr_in to = loopback(port);
        ASSERT_EQ(connect(fd, (sockaddr*)&to, sizeof to), 0);
        // Closed by the server with nothing sent: no TLS byte, no reply.
        ASSERT_EQ(write(fd, "\x16\x03\x01", 3), 3);
        char byte;
        timeval limit{CLIENT_TIMEOUT_SECONDS, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        EXPECT_LE(read(fd, &byte, 1), 0) << attempt;
        close(fd);
    }
    EXPECT_EQ(logLinesWith("REJECTED: connection from user nobody (uid 65534, client port "), 1u)
        << "one line a minute for the same user";
    EXPECT_EQ(logLinesWith("not allowed to use the GUI"), 1u);
    EXPECT_EQ(logLinesWith("SSL_accept"), 0u) << "no handshake was tried";
    EXPECT_EQ(bodyOf(tlsExchange(port, "GET /text HTTP/1.1\r\n\r\n")), "hello\n");
}

TEST_F(ServerUsers, AClientWithoutAUserIsRefusedAndCountsAreLogged) {
    HttpdServices services;
    services.logLine = recordLogLine;
    services.userMayConnect = mayConnect;
    setHttpdServices(&services);
    RefusalNotes notes;
    {
        Connection link(0, AF_INET);
        ASSERT_GE(link.server, 0);
        ServerSocket accepted;
        accepted.fd = link.server;
        accepted.remote = link.clientEnd;
        EXPECT_TRUE(connection_user_allowed(accepted, &notes));
        link.dropClient();
        EXPECT_FALSE(connection_user_allowed(accepted, &notes)) << "a client end that nobody holds";
        EXPECT_EQ(logLinesWith("REJECTED: connection from 127.0.0.1 (client port " +
                               std::to_string(ntohs(link.clientEnd.sin_port)) + "): no local user holds it"),
                  1u);
    }
    Connection refused(NOBODY, AF_INET);
    ASSERT_GE(refused.server, 0);
    ServerSocket accepted;
    accepted.fd = refused.server;
    accepted.remote = refused.clientEnd;
    for (int i = 0; i < 4; i++) EXPECT_FALSE(connection_user_allowed(accepted, &notes));
    EXPECT_EQ(logLinesWith("(uid 65534"), 1u);
    notes[NOBODY].loggedAtMs -= REFUSAL_LOG_INTERVAL_MS;  // a minute later
    EXPECT_FALSE(connection_user_allowed(accepted, &notes));
    EXPECT_EQ(logLinesWith("(uid 65534"), 2u);
    EXPECT_EQ(logLinesWith("not allowed to use the GUI (and 3 more since the last line)"), 1u);
    setHttpdServices(nullptr);
}
