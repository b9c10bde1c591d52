// Helpers of the HTTPS server's tests: a certificate made at run time, a
// server started in the test process with a handler of the tests' own, and
// raw TLS and plain clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpd/httpd_int.h"
#include "support/test_support.h"

namespace httpdtest {

// A self-signed P-256 certificate for 127.0.0.1 and localhost, made with
// the openssl program: <dir>/server.pem holds chain and key, <dir>/cert.pem
// the certificate alone (for clients that verify).
inline std::string makeServerPem(const std::string& dir) {
    std::string key = dir + "/key.pem", cert = dir + "/cert.pem", pem = dir + "/server.pem";
    auto r = testsupport::runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                                      "2", "-subj", "/CN=localhost", "-addext",
                                      "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    if (r.status != 0) return "";
    testsupport::writeFile(pem, testsupport::readFile(cert) + testsupport::readFile(key));
    return pem;
}

// ---- Log lines and handler calls the tests look at --------------------------------
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> logLines;
    int calls = 0;
    std::string method, uri, user, body;
    std::optional<std::string> password;
    int32_t bodyLength = -2;
};

inline Recorder& recorder() {
    static Recorder r;
    return r;
}

inline void recordLogLine(int, const char* text) {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    recorder().logLines.push_back(text);
}

inline bool logHas(const std::string& part) {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    for (const std::string& line : recorder().logLines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

inline int handlerCalls() {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    return recorder().calls;
}

// ---- Clients ----------------------------------------------------------------------------
constexpr int CLIENT_TIMEOUT_SECONDS = 20;

inline int connectLoopback(int port, const char* address = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{CLIENT_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &to.sin_addr);
    if (connect(fd, (sockaddr*)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client context that accepts any certificate, limited to one TLS
// version when `version` is not 0.
inline SSL_CTX* clientContext(int version = 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (version) {
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, version);
        SSL_CTX_set_max_proto_version(ctx, version);
    }
    return ctx;
}

struct TlsClient {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    bool connected = false;

    explicit TlsClient(int port, int version = 0) {
        ctx = clientContext(version);
        fd = connectLoopback(port);
        if (fd < 0) return;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        connected = SSL_connect(ssl) == 1;
    }
    ~TlsClient() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) close(fd);
        SSL_CTX_free(ctx);
    }
    bool send(const std::string& bytes) {
        return bytes.empty() || SSL_write(ssl, bytes.data(), (int)bytes.size()) == (int)bytes.size();
    }
    // Everything the server sends until it closes.
    std::string readAll() {
        std::string got;
        char buffer[16384];
        for (;;) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, (size_t)n);
        }
        return got;
    }
};

// One request over TLS in pieces; what came back ("HANDSHAKE-FAILED" when
// the handshake did not complete).
inline std::string tlsExchange(int port, const std::vector<std::string>& pieces) {
    TlsClient client(port);
    if (!client.connected) return "HANDSHAKE-FAILED";
    for (const std::string& piece : pieces)
        if (!client.send(piece)) break;
    return client.readAll();
}

inline std::string tlsExchange(int port, const std::string& request) {
    return tlsExchange(port, std::vector<std::string>{request});
}

// One exchange over a plain socket; with `halfClose` the client closes its
// sending side after the request.
inline std::string plainExchange(int port, const std::string& request, bool halfClose = false) {
    int fd = connectLoopback(port);
    if (fd < 0) return "CONNECT-FAILED";
    (void)!write(fd, request.data(), request.size());
    if (halfClose) shutdown(fd, SHUT_WR);
    std::string got;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, (size_t)n);
    }
    close(fd);
    return got;
}

inline int statusOf(const std::string& reply) {
    int status = 0;
    return sscanf(reply.c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : 0;
}

inline std::string bodyOf(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

// ---- A server in the test process --------------------------------------------------------
struct TestServer {
    ServerContext* ctx = nullptr;

    // Starts with the options given (pairs) and the recording services;
    // `userMayConnect` as the host program's check of local users.
    bool start(std::vector<std::string> options, RequestHandler handler, ServerCallback callback = nullptr,
               int (*userMayConnect)(uint32_t) = nullptr) {
        HttpdServices services;
        services.processRequest = handler;
        services.logLine = recordLogLine;
        services.userMayConnect = userMayConnect;
        setHttpdServices(&services);
        std::vector<const char*> pairs;
        for (const std::string& text : options) pairs.push_back(text.c_str());
        pairs.push_back(nullptr);
        ctx = start_web_server(callback, nullptr, pairs.data());
        return ctx != nullptr;
    }
    int port(size_t index = 0) const { return server_port(ctx, index); }
    ~TestServer() {
        if (ctx) stop_web_server(ctx);
        setHttpdServices(nullptr);
    }
};

}  // namespace httpdtest
