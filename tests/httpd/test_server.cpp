// The server running in the test process with a handler of the tests' own,
// driven by raw TLS and plain sockets, curl, openssl s_client and Python.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testseam.h"
#include "httpd_test_util.h"

using namespace httpdtest;

namespace {

// Set by SetUp and read by testHandler on the server's threads. It is a global because the handler
// is a plain function that cannot reach the fixture.
std::string filesDir;  // the folder "/file/<name>" serves from
// Raised by the handler once a /slow request is running, so the stop test knows that a request is
// really in progress before it stops the server.
std::atomic<bool> slowEntered{false};

// snprintf cuts the text to the buffer and ends it with a null. The text goes through "%s" so that
// a percent sign in an echoed URI is not read as a format.
void copyReply(char* reply, size_t size, const std::string& text) {
    snprintf(reply, size, "%s", text.c_str());
}

// The tests' own request handler, by URI.
int testHandler(HttpConnection* conn, const DispatchedRequest& request) {
    const char *method = request.method, *uri = request.uri, *user = request.user, *password = request.password;
    const char* body = request.body;
    char* reply = request.reply;
    size_t replySize = request.replySize;
    int32_t bodyLength = request.bodyLength;
    {
        // The handler runs on server threads while the test thread reads the recorder. The lock
        // ends with this block, before any reply is made, so the sleep in /slow does not keep
        // others out.
        std::lock_guard<std::mutex> lock(recorder().mutex);
        Recorder& r = recorder();
        r.calls++;
        r.method = method;
        r.uri = uri;
        r.user = user;
        // A null password becomes nullopt, which keeps "no password given" apart from an empty
        // one; BasicCredentials compares the two.
        r.password = password ? std::optional<std::string>(password) : std::nullopt;
        r.bodyLength = bodyLength;
        // The length is -1 for a request without Content-Length. The test for a positive value
        // keeps -1 from being cast to a huge size.
        r.body = bodyLength > 0 ? std::string(body, (size_t)bodyLength) : "";
    }
    std::string name = uri;
    if (name == "/text") {
        copyReply(reply, replySize, "hello");
    } else if (name == "/empty") {
        // Leaves the reply buffer untouched. RepliesByHandlerResult expects the client to get no
        // bytes at all then, not even a status line.
        return 200;
    } else if (name == "/krelget") {
        // Fills the reply and returns 200 like /text, yet the test expects nothing on the wire:
        // here the server goes by the URI, not by the handler's result.
        copyReply(reply, replySize, "not sent");
    } else if (name == "/unauth") {
        copyReply(reply, replySize, "denied");
        return 401;
    } else if (name == "/chunked") {
        // The order matters: header first, then the chunks, then the closing chunk. After that the
        // handler returns 200 with an empty reply buffer, so that nothing follows the chunked
        // body.
        send_chunked_header(conn);
        send_chunk(conn, 5, "first");
        // A chunk of size zero marks the end of a chunked body. If this call reached the wire, the
        // client would stop after "first"; CurlTextChunkedAndFiles checks that the rest still
        // arrives.
        send_chunk(conn, 0, "");
        std::string large(100000, 'x');
        send_chunk(conn, large.size(), large.c_str());
        send_chunk(conn, 4, "last");
        send_last_chunk(conn);
        return 200;
    } else if (name.rfind("/file/", 0) == 0) {
        // Six is the length of "/file/", so "/file/data.bin" gives "data.bin".
        std::string file = name.substr(6);
        send_gui_file(conn, (filesDir + "/" + file).c_str(), file.c_str());
        return 200;
    } else if (name == "/slow") {
        // Raised before the sleep, which leaves the waiting test half a second to call stop while
        // this request is still running.
        slowEntered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        copyReply(reply, replySize, "slow done");
    } else {
        // Any other URI is echoed with its method and body length, so a test can read from the
        // reply what the server made of the request.
        copyReply(reply, replySize, std::string(method) + " " + uri + " length=" + std::to_string(bodyLength));
    }
    return 200;
}

// Gives each test its own folder, certificate and server. SetUp only prepares them; a test calls
// startServer itself, so it can add options or start servers of its own instead. The server is
// declared after dir and is therefore destroyed first, while the folder it serves from still
// exists.
class Server : public ::testing::Test {
protected:
    void SetUp() override {
        pem = makeServerPem(dir.path());
        ASSERT_FALSE(pem.empty());
        filesDir = dir.path();
        std::string data;
        // The letters repeat every 26 bytes, so a range that starts at the wrong offset shows up
        // in the content: offset 100 holds 'w', since 100 % 26 is 22, and offset 101 holds 'x'.
        for (int i = 0; i < 1000; i++) data += (char)('a' + i % 26);
        testsupport::writeFile(dir.file("data.bin"), data);
        testsupport::writeFile(dir.file("app.js"), "var x = 1;\n");
        // The upper-case suffixes of this file and the next let the tests see that the server
        // matches suffixes without regard to case.
        testsupport::writeFile(dir.file("LICENSE.TXT"), "licence\n");
        testsupport::writeFile(dir.file("font.WOFF2"), "font");
        // The recorder is shared by the tests, so the call count and the log start afresh here.
        // Its other fields keep the last request's values, and a test must make a request before
        // it reads them.
        std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().calls = 0;
        recorder().logLines.clear();
    }

    // A TLS port and a plain port on the loopback address.
    void startServer(std::vector<std::string> extra = {}) {
        // Port 0 lets the system pick a free port and the "s" asks for TLS. The order of the list
        // gives the indexes used below: 0 is TLS, 1 is plain. The limit of 16384 lies between the
        // sizes the tests use, such as heads of 9 and 20 KiB.
        std::vector<std::string> options = {"listening_ports", "0s,0",  "ssl_certificate", pem,
                                            "max_request_size", "16384", "num_threads",     "6"};
        // Extra options go last, and a repeated option takes its last value, so a test can also
        // replace one of the defaults above.
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(options, testHandler));
        tlsPort = server.port(0);
        plainPort = server.port(1);
    }

    // Returns the reply headers followed by the body, as "-D -" writes the headers to standard
    // output too; statusOf and bodyOf can then read it like a raw reply. "-k" accepts the test
    // certificate, and the time limit ends a transfer that hangs.
    std::string curl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sk", "--max-time", "20", "-D", "-"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProgram(argv).out;
    }
    std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(tlsPort) + path; }

    testsupport::TempDir dir;
    std::string pem;
    TestServer server;
    // Filled by startServer with the ports the system chose; url() and the exchanges are of use
    // only after that.
    int tlsPort = 0, plainPort = 0;
};

// ---- Raw request heads ---------------------------------------------------------------
TEST_F(Server, RawRequestHeadsOverTls) {
    startServer();
    // 9216 bytes fit into the 16384 allowed for a request, while the 20480 below do not. The first
    // must be answered as usual, the second with 413.
    std::string big(9 * 1024, 'v');
    std::string huge(20 * 1024, 'v');
    // Each case is sent on a connection of its own, and bodyPart may stand anywhere in the reply.
    // A GET without Content-Length is fine and reports length -1, a POST without one gets 411, and
    // a POST that announces 0 reaches the handler with length 0.
    struct Case {
        std::string request;
        int status;
        const char* bodyPart;
    } cases[] = {
        {"GET /echo HTTP/1.1\r\n\r\n", 200, "GET /echo length=-1"},
        {"GET /echo HTTP/1.0\n\n", 200, "GET /echo length=-1"},
        {"BREW /pot HTTP/1.1\r\n\r\n", 400, "Cannot parse HTTP request: [BREW /pot HTTP/1.1\r\n\r\n]"},
        {"GET /echo HTTP/2.0\r\n\r\n", 505, "Error 505: HTTP version not supported"},
        {"POST /echo HTTP/1.1\r\n\r\n", 411, "Error 411: Length Required"},
        {"GET foo HTTP/1.1\r\n\r\n", 400, "Cannot parse HTTP request"},
        {"POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400, "Invalid Content-Length"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 400, "Invalid Content-Length"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400, "Invalid Content-Length"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 20000\r\n\r\n", 413, "Error 413: Request Too Large"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, "POST /echo length=0"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nExpect: 200-ok\r\n\r\nabc", 417, "Expectation Failed"},
        {"GET /echo HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 200, "GET /echo length=-1"},
        {"GET /echo HTTP/1.1\r\nX-Big: " + huge + "\r\n\r\n", 413, "Error 413: Request Too Large"},
        {"GET /unauth HTTP/1.1\r\n\r\n", 401, "denied\n"},
        {"GET /text HTTP/1.1\r\n\r\n", 200, "hello\n"},
        {"DELETE /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 200, "DELETE /echo length=4"},
    };
    for (const Case& c : cases) {
        std::string reply = tlsExchange(tlsPort, c.request);
        // Request and reply are cut in the failure message because some cases carry kilobytes of
        // header.
        EXPECT_EQ(statusOf(reply), c.status) << c.request.substr(0, 80) << "\n" << reply.substr(0, 200);
        EXPECT_NE(reply.find(c.bodyPart), std::string::npos) << c.request.substr(0, 80) << "\n" << reply.substr(0, 300);
        // Checked for error replies as well as good ones: each answer announces that the
        // connection ends after it.
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    }
    // The rejected requests must leave a trace in the server's log, with the offending method,
    // address and URL.
    EXPECT_TRUE(logHas("REJECTING BAD-METHOD:      METHOD \"BREW\" IP \"127.0.0.1\" URL \"/pot\""));
    EXPECT_TRUE(logHas("REJECTING UNEXPECTED-HTTP-VERSION-2.0:"));
    EXPECT_TRUE(logHas("REJECTING OVERFLOW-ATTEMPT:"));
}

TEST_F(Server, RefusedBodiesNeverReachTheHandler) {
    startServer();
    // The whole body is sent along, so the refusal can only come from its size, 20000 against a
    // limit of 16384, and not from missing bytes.
    tlsExchange(tlsPort, "POST /echo HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'));
    tlsExchange(tlsPort, "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n");
    tlsExchange(tlsPort, "POST /echo HTTP/1.1\r\n\r\n");
    // SetUp has set the count to zero, so this covers all three requests: too large, negative
    // length and no length.
    EXPECT_EQ(handlerCalls(), 0);
}

TEST_F(Server, RepliesByHandlerResult) {
    startServer();
    EXPECT_EQ(tlsExchange(tlsPort, "GET /empty HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(tlsExchange(tlsPort, "GET /krelget HTTP/1.1\r\n\r\n"), "");
    std::string text = tlsExchange(tlsPort, "GET /text HTTP/1.1\r\n\r\n");
    // 17 is the length of the status line with its line end: 15 characters and CR LF.
    EXPECT_EQ(text.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    // The handler wrote the five characters of "hello"; the server adds a newline and counts it.
    EXPECT_NE(text.find("Content-Length: 6\r\n"), std::string::npos);
    EXPECT_NE(text.find("Strict-Transport-Security: max-age=31536000\r\n"), std::string::npos);
    EXPECT_NE(text.find("Cache-Control: no-cache, no-store, must-revalidate\r\n"), std::string::npos);
    // Two requests on one connection: the first is answered, then it closes.
    std::string two = tlsExchange(tlsPort, "GET /text HTTP/1.1\r\n\r\nGET /text HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(two), "hello\n");
    // The search starts at 1 to step over the reply's own first status line. A second hit would
    // mean that the second request had been answered too.
    EXPECT_EQ(two.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(Server, BasicCredentials) {
    startServer();
    // The scheme's case does not matter, but the colon does: without one neither a user nor a
    // password is passed on. With nothing before the colon the user is empty and the password
    // still arrives. All four requests reach the handler, which is left to judge the credentials.
    struct Case {
        std::string authorization;
        const char* user;
        std::optional<std::string> password;
    } cases[] = {
        {"Basic dXNlcjpwYXNz", "user", "pass"},      // user:pass
        {"basic dXNlcg==", "", std::nullopt},        // user (no colon)
        {"Basic OnB3", "", "pw"},                    // :pw
        {"Bearer dXNlcjpwYXNz", "", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string reply = tlsExchange(tlsPort, "GET /echo HTTP/1.1\r\nAuthorization: " + c.authorization + "\r\n\r\n");
        // Stops the test on failure, since the recorder would otherwise still hold the previous
        // case's credentials and the checks below would compare those.
        ASSERT_EQ(statusOf(reply), 200) << c.authorization;
        // Held only to the end of this round. The next request's handler needs the same mutex, and
        // the exchange would wait for it without end.
        std::lock_guard<std::mutex> lock(recorder().mutex);
        EXPECT_EQ(recorder().user, c.user) << c.authorization;
        EXPECT_EQ(recorder().password, c.password) << c.authorization;
    }
    int before = handlerCalls();
    // "Q" is a valid Base64 character and 2000 is a multiple of four, so only the length, 1500
    // bytes once decoded, is left as a ground for refusal.
    std::string longCredentials(2000, 'Q');
    std::string refused = tlsExchange(tlsPort, "GET /echo HTTP/1.1\r\nAuthorization: Basic " + longCredentials + "\r\n\r\n");
    EXPECT_EQ(statusOf(refused), 401);
    // The 401 comes from the server itself, before the handler is asked.
    EXPECT_EQ(handlerCalls(), before);
}

TEST_F(Server, BodiesArriveWholeOrNotAtAll) {
    startServer();
    std::string body;
    for (int i = 0; i < 10000; i++) body += (char)('0' + i % 10);
    std::vector<std::string> pieces = {"POST /echo HTTP/1.1\r\nContent-Length: 10000\r\n\r\n"};
    // The head and then 100 pieces of 100 bytes each: the server has to gather the body from many
    // reads before it calls the handler once with all of it.
    for (size_t at = 0; at < body.size(); at += 100) pieces.push_back(body.substr(at, 100));
    std::string reply = tlsExchange(tlsPort, pieces);
    EXPECT_EQ(statusOf(reply), 200);
    {
        // The block lets go of the recorder before the next exchange, whose handler call has to
        // lock it.
        std::lock_guard<std::mutex> lock(recorder().mutex);
        EXPECT_EQ(recorder().bodyLength, 10000);
        EXPECT_EQ(recorder().body, body);
    }
    // 100-continue is answered before the body is read.
    std::string continued = plainExchange(plainPort, "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc");
    // 25 is the length of the interim reply, 21 characters and two line ends. The final reply
    // follows on the same connection, so its status is read from offset 25.
    EXPECT_EQ(continued.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(statusOf(continued.substr(25)), 200);

    // The client gives up in the middle of its body: 577, the handler is not called.
    int before = handlerCalls();
    // Ten of the announced 1000 bytes are sent; the log line below names both figures. The handler
    // count is compared with the one taken just before, as the earlier exchanges have raised it.
    std::string cut = plainExchange(plainPort, "POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n0123456789", true);
    EXPECT_EQ(statusOf(cut), 577);
    EXPECT_EQ(handlerCalls(), before);
    EXPECT_TRUE(logHas("Warning(get_body_data(577)) in forward_body_data content=10 len=1000"));
}

// ---- Replies through curl ------------------------------------------------------------------
TEST_F(Server, CurlTextChunkedAndFiles) {
    startServer();
    std::string text = curl({url("/text")});
    EXPECT_EQ(statusOf(text), 200);
    EXPECT_EQ(bodyOf(text), "hello\n");

    std::string chunked = curl({url("/chunked")});
    EXPECT_NE(chunked.find("Transfer-Encoding: chunked"), std::string::npos);
    // curl removes the chunk framing, so the body must be the three texts joined, with no trace of
    // the empty chunk between the first two.
    EXPECT_EQ(bodyOf(chunked), "first" + std::string(100000, 'x') + "last");

    std::string file = curl({url("/file/data.bin")});
    EXPECT_EQ(statusOf(file), 200);
    EXPECT_EQ(bodyOf(file), testsupport::readFile(dir.file("data.bin")));
    EXPECT_NE(file.find("Accept-Ranges: bytes"), std::string::npos);

    // The query must hinder neither finding the file nor choosing the type by its suffix.
    std::string js = curl({url("/file/app.js?v=123")});
    EXPECT_NE(js.find("Content-Type: application/x-javascript\r\n"), std::string::npos);
    EXPECT_NE(js.find("Cache-Control: no-cache"), std::string::npos);
    std::string licence = curl({url("/file/LICENSE.TXT")});
    EXPECT_EQ(statusOf(licence), 200);
    // A file of this kind carries no caching header at all, unlike the script above.
    EXPECT_EQ(licence.find("Cache-Control"), std::string::npos);
    EXPECT_NE(curl({url("/file/font.WOFF2")}).find("Content-Type: application/x-font-woff2\r\n"), std::string::npos);

    std::string missing = curl({url("/file/nothing.html")});
    EXPECT_EQ(statusOf(missing), 404);
    EXPECT_EQ(bodyOf(missing), "Error 404: Not Found\nFile not found");

    // "-I" sends a HEAD request, which is answered with the size of the file.
    std::string head = curl({"-I", url("/file/data.bin")});
    EXPECT_NE(head.find("Content-Length: 1000\r\n"), std::string::npos);
}

TEST_F(Server, CurlRanges) {
    startServer();
    std::string data = testsupport::readFile(dir.file("data.bin"));
    // Both ends of a range count, so 100-199 is 100 bytes. An end beyond the file is cut to 999,
    // and "-10" means the last ten bytes, 990 to 999. A start of 1000 lies just past the last byte
    // and gives 416, as does a range that runs backwards. An unknown unit is ignored and the whole
    // file is sent; contentRange is null there and not checked.
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        std::string body;
    } cases[] = {
        {"bytes=100-199", 206, "Content-Range: bytes 100-199/1000", data.substr(100, 100)},
        {"bytes=100-", 206, "Content-Range: bytes 100-999/1000", data.substr(100)},
        {"bytes=900-5000", 206, "Content-Range: bytes 900-999/1000", data.substr(900)},
        {"bytes=-10", 206, "Content-Range: bytes 990-999/1000", data.substr(990)},
        {"bytes=1000-1100", 416, "Content-Range: bytes */1000", ""},
        {"bytes=500-100", 416, "Content-Range: bytes */1000", ""},
        {"pages=1-2", 200, nullptr, data},
    };
    for (const Case& c : cases) {
        std::string reply = curl({"-H", std::string("Range: ") + c.range, url("/file/data.bin")});
        EXPECT_EQ(statusOf(reply), c.status) << c.range;
        if (c.contentRange) {
            EXPECT_NE(reply.find(c.contentRange), std::string::npos) << c.range << "\n" << reply;
        }
        EXPECT_EQ(bodyOf(reply), c.body) << c.range;
        // The length is that of the part sent, not of the file: 10 for "bytes=-10" and 0 for the
        // 416 replies.
        EXPECT_NE(reply.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos) << c.range;
    }
}

// ---- TLS versions and other clients ----------------------------------------------------
TEST_F(Server, OnlyTls12And13AreAccepted) {
    startServer();
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        // The request goes in through standard input. "-quiet" also keeps s_client from quitting
        // when that input ends, so it stays to print the reply.
        auto r = testsupport::runProgram({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(tlsPort),
                                          version, "-quiet"},
                                         {}, "GET /text HTTP/1.0\r\n\r\n");
        EXPECT_NE(r.out.find("hello"), std::string::npos) << version << r.err;
    }
    // Security level 0 makes the client itself willing to speak TLS 1.1, which newer OpenSSL
    // releases refuse by default. The refusal tested here is meant to be the server's.
    auto old = testsupport::runProgram({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(tlsPort),
                                        "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-quiet"},
                                       {}, "GET /text HTTP/1.0\r\n\r\n");
    EXPECT_NE(old.status, 0);
    EXPECT_EQ(old.out.find("hello"), std::string::npos);
    // The same check with the tests' own client, which also covers TLS 1.0. The two lines after
    // the loop show that this client does connect with the accepted versions.
    for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        TlsClient client(tlsPort, version);
        EXPECT_FALSE(client.connected) << version;
    }
    EXPECT_TRUE(TlsClient(tlsPort, TLS1_2_VERSION).connected);
    EXPECT_TRUE(TlsClient(tlsPort, TLS1_3_VERSION).connected);
}

TEST_F(Server, PythonClientVerifiesAndTalks) {
    startServer();
    // The default context checks both the chain and the host, so the certificate has to name
    // 127.0.0.1. The TLS version is read before getresponse(), because http.client gives up its
    // socket once a reply says the connection will close.
    const char* script =
        "import ssl, sys, http.client\n"
        "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
        "c = http.client.HTTPSConnection('127.0.0.1', int(sys.argv[2]), context=ctx, timeout=20)\n"
        "c.request('POST', '/echo', body=b'x' * 5000)\n"
        "version = c.sock.version()\n"
        "r = c.getresponse()\n"
        "print(r.status, r.read().decode().strip(), version)\n";
    auto r = testsupport::runProgram({"/usr/bin/python3", "-c", script, dir.file("cert.pem"), std::to_string(tlsPort)});
    EXPECT_EQ(r.status, 0) << r.err;
    // strip() has removed the newline the server adds to a text reply. Both sides offer several
    // versions, and the newest they share is chosen.
    EXPECT_EQ(r.out, "200 POST /echo length=5000 TLSv1.3\n");
}

TEST_F(Server, PlainClientOnTlsPortGetsNothing) {
    startServer();
    // The plain request is no TLS record. The client gets no error page, only a closed connection;
    // the reason goes to the log.
    EXPECT_EQ(plainExchange(tlsPort, "GET /text HTTP/1.1\r\n\r\n"), "");
    EXPECT_TRUE(logHas("Client connection reject/drop (not SSL?) during: SSL_accept()"));
    EXPECT_TRUE(logHas("Ignoring non-SSL (or bad SSL) connection from IP 127.0.0.1"));
    EXPECT_EQ(handlerCalls(), 0);
}

// ---- Concurrency ----------------------------------------------------------------------------
TEST_F(Server, ManyParallelClients) {
    startServer();
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    // 32 clients with 8 requests each make 256 connections for six workers. Each URI is unique,
    // such as /echo/3/5, so a reply that went to the wrong client would not be counted as good.
    for (int t = 0; t < 32; t++) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before the function ends.
        clients.emplace_back([&, t] {
            for (int i = 0; i < 8; i++) {
                std::string uri = "/echo/" + std::to_string(t) + "/" + std::to_string(i);
                std::string reply = tlsExchange(tlsPort, "GET " + uri + " HTTP/1.1\r\n\r\n");
                if (statusOf(reply) == 200 && bodyOf(reply) == "GET " + uri + " length=-1\n") good++;
            }
        });
    }
    for (std::thread& c : clients) c.join();
    EXPECT_EQ(good.load(), 32 * 8);
}

TEST_F(Server, SilentClientsDoNotStopOthers) {
    startServer();  // six workers
    std::vector<int> silent;
    // Ten connections that never send a byte, and ten more below that stop after the handshake:
    // twenty in all against six workers. If an idle connection took up a worker, the request after
    // them would get no answer.
    for (int i = 0; i < 10; i++) silent.push_back(connectLoopback(tlsPort));
    std::vector<std::unique_ptr<TlsClient>> idle;  // handshake done, then nothing
    for (int i = 0; i < 10; i++) {
        idle.push_back(std::make_unique<TlsClient>(tlsPort));
        EXPECT_TRUE(idle.back()->connected);
    }
    std::string reply = tlsExchange(tlsPort, "GET /text HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(reply), "hello\n");
    // The idle ones are still served when they finally ask.
    ASSERT_TRUE(idle[3]->send("GET /text HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(bodyOf(idle[3]->readAll()), "hello\n");
    // The raw descriptors have to be closed by hand; the TlsClient objects go with their vector.
    for (int fd : silent) close(fd);
}

TEST_F(Server, HandshakesLeftHalfWayHoldNoWorker) {
    startServer();  // six workers
    // Far more clients than workers start a handshake with one byte and
    // wait: each would hold a worker until its deadline if workers ran
    // handshakes.
    std::vector<int> stalled;
    for (int i = 0; i < 200; i++) {
        int fd = connectLoopback(tlsPort);
        ASSERT_GE(fd, 0) << i;
        // 0x16 opens a TLS handshake record, so the server cannot dismiss the client as not
        // speaking TLS and has to wait for more.
        ASSERT_EQ(write(fd, "\x16", 1), 1);
        stalled.push_back(fd);
    }
    // Both ports must still answer while all 200 stalled connections are open; they are closed
    // only afterwards.
    EXPECT_EQ(bodyOf(tlsExchange(tlsPort, "GET /text HTTP/1.1\r\n\r\n")), "hello\n");
    EXPECT_EQ(bodyOf(plainExchange(plainPort, "GET /text HTTP/1.1\r\n\r\n")), "hello\n");
    for (int fd : stalled) close(fd);
}

TEST_F(Server, SilentClientsAreDroppedAtTheDeadline) {
    startServer();
    // Set on the running server before the connections below are made, so the test waits 300 ms
    // for each instead of the usual limit.
    set_request_deadline_ms(server.ctx, 300);
    int silent = connectLoopback(tlsPort);
    char byte;
    EXPECT_EQ(read(silent, &byte, 1), 0);  // closed by the server, long before the client's own limit
    close(silent);
    // A handshake that stops half-way.
    int stalled = connectLoopback(tlsPort);
    // A record header that announces 0x0200, that is 512 bytes, and then only the first of them.
    // The handshake has clearly begun and cannot go on.
    ASSERT_EQ(write(stalled, "\x16\x03\x01\x02\x00\x01", 6), 6);
    EXPECT_EQ(read(stalled, &byte, 1), 0);
    close(stalled);
    // The log text is the same whatever the deadline is set to, so it is expected with 300 ms too.
    EXPECT_TRUE(logHas("Client connection timeout >5 mins: SSL_accept() timeout"));
    TlsClient partial(tlsPort);
    ASSERT_TRUE(partial.connected);
    // Here the handshake is complete but the request line is not. The connection is closed without
    // an error reply, and the handler is not called.
    ASSERT_TRUE(partial.send("GET /text HT"));
    EXPECT_EQ(partial.readAll(), "");
    EXPECT_EQ(handlerCalls(), 0);
}

TEST_F(Server, StopLetsARunningRequestFinish) {
    startServer();
    // The flag is global, so it is cleared in case an earlier run of this test has left it raised.
    slowEntered = false;
    std::string reply;
    // The client thread writes reply, and the test reads it only after join(), so it needs no
    // lock.
    std::thread client([&] { reply = tlsExchange(tlsPort, "GET /slow HTTP/1.1\r\n\r\n"); });
    while (!slowEntered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Called while the handler is still asleep. The full reply checked below shows that the
    // request was not cut off.
    EXPECT_EQ(stop_web_server(server.ctx), 1);
    // The test has stopped the server itself, so the fixture's object must not go on holding it.
    server.ctx = nullptr;
    client.join();
    EXPECT_EQ(bodyOf(reply), "slow done\n");
}

// ---- Access list, options, logs ------------------------------------------------------------
TEST_F(Server, AccessListRefusesWithoutReply) {
    startServer({"access_control_list", "-0.0.0.0/0,+127.0.0.2"});
    EXPECT_EQ(tlsExchange(tlsPort, "GET /text HTTP/1.1\r\n\r\n"), "HANDSHAKE-FAILED");
    EXPECT_TRUE(logHas("ERROR: TCP [client ] accept_new_connection: 127.0.0.1 is not allowed to connect"));
    EXPECT_EQ(handlerCalls(), 0);
}

TEST_F(Server, AccessListAllowsListedAddress) {
    // The option is given by its short name here. The later entry overrides the general denial
    // before it.
    startServer({"l", "-0.0.0.0/0,+127.0.0.1"});
    EXPECT_EQ(bodyOf(tlsExchange(tlsPort, "GET /text HTTP/1.1\r\n\r\n")), "hello\n");
}

TEST_F(Server, AccessLogHasOneLinePerRequest) {
    std::string log = dir.file("access.log");
    startServer({"access_log_file", log});
    tlsExchange(tlsPort, "GET /text HTTP/1.1\r\nUser-Agent: tester\r\n\r\n");
    // A request the server rejects gets its line in the log as well, with the status sent.
    tlsExchange(tlsPort, "BREW /pot HTTP/1.1\r\n\r\n");
    // Read straight after the last exchange, without waiting, so the server has to write the line
    // before the client sees the connection end.
    std::string lines = testsupport::readFile(log);
    EXPECT_NE(lines.find("127.0.0.1 - - ["), std::string::npos);
    EXPECT_NE(lines.find("] \"GET /text HTTP/1.1\" 200 "), std::string::npos) << lines;
    EXPECT_NE(lines.find(" - \"tester\"\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"BREW /pot HTTP/1.1\" 400 "), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    struct stat facts;
    ASSERT_EQ(stat(log.c_str(), &facts), 0);
    // The mask leaves only the permission bits: the owner may read and write the log, and nobody
    // else may do either.
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
}

// Collects the messages a server logs through its event callback. The list is static because the
// callback is a plain function, so it lasts from test to test, and a test has to clear it before
// the start it wants to watch.
struct CapturedMessages {
    static std::vector<std::string>& list() {
        static std::vector<std::string> messages;
        return messages;
    }
    static int callback(int event, HttpConnection* conn) {
        // The text is copied into a string, so it outlives the callback. Other events are passed
        // over.
        if (event == SERVER_EVENT_LOG) list().push_back(connection_log_message(conn));
        return 0;
    }
};

TEST_F(Server, StartFailuresNameTheirReason) {
    // Each list of options fails at a different check of the start. In the second, 33 is one more
    // than the 32 bits of an address; the third asks for TLS without naming a certificate.
    struct Case {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{"listening_ports", "8443x"}, "set_ports_option: 8443x: invalid port spec. Expecting list of: [IP_ADDRESS:]PORT[s|p]"},
        {{"listening_ports", "0", "access_control_list", "+10.0.0.1/33"}, "check_acl: bad subnet mask: 33 [+10.0.0.1/33]"},
        {{"listening_ports", "0s"}, "Cannot add SSL socket, is -ssl_certificate option set?"},
        {{"listening_ports", "0s", "ssl_certificate", "/nonexistent.pem"}, "set_ssl_option: cannot open /nonexistent.pem:"},
        {{"bogus", "1"}, "Invalid option: bogus"},
        {{"listening_ports", "0", "max_request_size", "abc"}, "max_request_size: must be a number from 1024"},
        {{"listening_ports", "0", "run_as_user", "no-such-user-here"}, "set_uid_option: unknown user [no-such-user-here]"},
    };
    for (const Case& c : cases) {
        CapturedMessages::list().clear();
        TestServer failing;
        EXPECT_FALSE(failing.start(c.options, testHandler, CapturedMessages::callback));
        bool found = false;
        // All messages are searched, because the reason need not be the first or the last one
        // logged.
        for (const std::string& m : CapturedMessages::list()) found = found || m.find(c.message) != std::string::npos;
        EXPECT_TRUE(found) << c.message;
    }
    // A port that is taken.
    int taken = 0;
    {
        // The first server stays alive to the end of this block and so keeps the port while the
        // second tries to bind it.
        TestServer first;
        ASSERT_TRUE(first.start({"listening_ports", "0"}, testHandler));
        taken = first.port();
        TestServer second;
        CapturedMessages::list().clear();
        EXPECT_FALSE(second.start({"listening_ports", std::to_string(taken)}, testHandler, CapturedMessages::callback));
        ASSERT_FALSE(CapturedMessages::list().empty());
        EXPECT_NE(CapturedMessages::list().back().find("cannot bind to " + std::to_string(taken) + ": Address already in use"),
                  std::string::npos);
    }
}

TEST_F(Server, PortsBindLoopbackUnlessOpenedToTheNetwork) {
    // The listener keeps its address in network byte order, while dotted_address takes host order.
    auto boundAddress = [](const ServerContext* ctx, size_t i) {
        return dotted_address(ntohl(ctx->listeners[i].local.sin_addr.s_addr));
    };
    {
        TestServer s;
        // The first port names no address and must still end up on loopback. The "s" belongs to
        // its own entry alone, so the second port stays plain.
        ASSERT_TRUE(s.start({"listening_ports", "0s,127.0.0.1:0", "ssl_certificate", pem}, testHandler));
        EXPECT_EQ(boundAddress(s.ctx, 0), "127.0.0.1");
        EXPECT_TRUE(s.ctx->listeners[0].tls);
        EXPECT_FALSE(s.ctx->listeners[1].tls);
    }
    {
        TestServer s;
        // Only with network_access does a port without an address listen on every interface.
        ASSERT_TRUE(s.start({"listening_ports", "0", "network_access", "yes"}, testHandler));
        EXPECT_EQ(boundAddress(s.ctx, 0), "0.0.0.0");
    }
}

TEST_F(Server, WorkerCountFollowsNumThreads) {
    // Values are held between 6 and 512: 3 is raised, 100 is kept and 1000 is cut. A negative
    // number ends at the upper bound, not the lower.
    struct Case {
        const char* option;
        unsigned workers;
    } cases[] = {{"3", 6}, {"100", 100}, {"1000", 512}, {"-1", 512}};
    for (const Case& c : cases) {
        TestServer s;
        ASSERT_TRUE(s.start({"listening_ports", "0", "num_threads", c.option, "max_request_size", "1024"}, testHandler));
        EXPECT_EQ(s.ctx->workerTarget, c.workers) << c.option;
    }
}

TEST_F(Server, DuplicateOptionWarnsAndLastWins) {
    CapturedMessages::list().clear();
    TestServer s;
    // "t" is the short name of num_threads, so the two count as the same option. The start
    // succeeds with a warning that uses the name as it was given the second time.
    ASSERT_TRUE(s.start({"num_threads", "7", "t", "8", "listening_ports", "0"}, testHandler, CapturedMessages::callback));
    EXPECT_EQ(s.ctx->workerTarget, 8u);
    ASSERT_FALSE(CapturedMessages::list().empty());
    EXPECT_EQ(CapturedMessages::list()[0], "warning: t: duplicate option");
    // These options were not given, so their defaults apply; 1048576 is 1 MiB.
    EXPECT_STREQ(option_value(s.ctx, OPT_ENABLE_KEEP_ALIVE), "no");
    EXPECT_STREQ(option_value(s.ctx, OPT_MAX_REQUEST_SIZE), "1048576");
}

// Atomic because the test sets it while the running server asks for it through the function below.
std::atomic<int> serviceStop{0};
int serviceStopRequested() {
    return serviceStop.load();
}

TEST_F(Server, AServiceStopEndsTheServer) {
    // The server is handed a pointer to this local object, so the pointer is taken back with
    // setHttpdServices(nullptr) before the test returns.
    HttpdServices services;
    services.processRequest = testHandler;
    services.serviceStopRequested = serviceStopRequested;
    setHttpdServices(&services);
    // Names and values alternate, and a null pointer ends the list.
    const char* options[] = {"listening_ports", "0", nullptr};
    ServerContext* ctx = start_web_server(nullptr, nullptr, options);
    ASSERT_NE(ctx, nullptr);
    struct sigaction child {};
    // With a null new action sigaction only reads the current one. If SIGCHLD were ignored, the
    // system would discard the exit status of child processes and waitpid could not return it.
    sigaction(SIGCHLD, nullptr, &child);
    EXPECT_NE(child.sa_handler, SIG_IGN) << "the exit statuses of the programs the daemon starts stay readable";
    // From here the server has to stop by itself: the loop waits for stopFlag to reach 2 without
    // calling stop. stop_web_server must then still succeed on the server that has already ended.
    serviceStop = 1;
    while (ctx->stopFlag.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stop_web_server(ctx), 1);
    serviceStop = 0;
    setHttpdServices(nullptr);
}

}  // namespace
