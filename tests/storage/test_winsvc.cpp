// The storage-service client against the storage-service test peer: the
// request frame and its retries, the transport key, the listing format,
// downloads that become files only when whole and right, and the status
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/sha256.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/slots.h"
#include "storage/winsvc.h"
#include "storage/winsvc_status.h"
#include "support/winsvc_peer.h"

namespace fs = std::filesystem;

namespace {

constexpr int SLOT = 1;
constexpr const char* PASSWORD = "service-password-7731";
constexpr const char* VAULT = "krels3/acct/vault/home/mac";

const std::string ENDING_A =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK";
const std::string ENDING_B =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, Accept\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nConnection: close\r\n\r\nOK";
const std::string HTML_HEAD = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";

std::vector<std::string> names(const NameList& list) {
    return list.names;
}

// ---- Listing files, without a service ----

struct ListingCase {
    const char* what;
    std::string text;
    int result;
    std::vector<std::string> names;
    std::vector<uint64_t> sizes;
};

TEST(WinsvcListing, TheEndingDecidesWhatIsAListing) {
    const std::string line = "1024 2024-01-01 00:00 -rw 1 name with inner blank  \r\n";
    const std::vector<ListingCase> cases = {
        {"ending A and one line feed", line + ENDING_A + "\n", 0, {"name with inner blank"}, {1024}},
        {"ending A and two characters more", line + ENDING_A + "xy", -5, {}, {}},
        {"only ending B", ENDING_B, 0, {}, {}},
        {"ending C", "7 d t m l a.bin\n9 d t m l b\tignored\r\n" + HTML_HEAD + ENDING_A, 0, {"a.bin", "b"}, {7, 9}},
        {"ending D", "5 d t m l z\r\n" + HTML_HEAD + ENDING_B, 0, {"z"}, {5}},
        {"a line of fewer fields names nothing", "5 d t m\r\n" + ENDING_A, 0, {}, {}},
        {"no ending at all", std::string(200, 'x'), -5, {}, {}},
        {"84 bytes or less", ENDING_A.substr(0, 84), -1, {}, {}},
    };
    testsupport::TempDir dir{"krels3wslist"};
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("list");
        testsupport::writeFile(path, c.text);
        NameList list;
        EXPECT_EQ(winsvc_load_query(nullptr, path.c_str(), &list), c.result);
        EXPECT_EQ(list.names, c.names);
        EXPECT_EQ(list.values, c.sizes);
    }
    testsupport::writeFile(dir.file("refused"), "Error 500: the service is down");
    EXPECT_EQ(winsvc_validate_query(dir.file("refused").c_str()), 500);
    EXPECT_EQ(winsvc_validate_query(dir.file("missing").c_str()), -44);
    EXPECT_EQ(winsvc_validate_query(dir.file("list").c_str()), 0);
}

// ---- Against the peer ----

class Winsvc : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<winsvctest::WinsvcPeer>();
        // CI must run these; elsewhere a machine without the peer's Python
        // package skips them.
        if (!peer->ok() && getenv("CI") != nullptr) FAIL() << peer->why();
        if (!peer->ok()) GTEST_SKIP() << peer->why();
        winsvcRetryWaitMs = 10;
        serverTextFirstDelayMs = 5;
        forgetTransportKeys();
        resetRunValues();
        throughputTestMB = 1;
        peer->addAccount("acct\\home\\mac", PASSWORD);

        ctx.brand = "wstest";
        ctx.computer = "mac";
        ctx.domain = "home";
        ctx.path = install.path();
        ctx.cache = install.path();
        ctx.threads = 1;
        ctx.layoutPath[LAYOUT_VAULT] = VAULT;
        ctx.layoutPath[LAYOUT_UPGRADE] = "krels3/acct/upgrade/home/mac";
        ctx.rindices = 1;
        peer->setSlot(&ctx, SLOT, "Service", "acct", PASSWORD);
        setProtectedField(&ctx, &ctx.EKey, "the user's encryption key");
        fs::copy_file(peer->caFile(), install.file("wstest.crt"));
        setLogPath(install.file("run.log"));
        setLogDebug(true);
    }
    void TearDown() override {
        close_winsvc_threads(true);
        if (peer && peer->ok()) {
            std::string log = testsupport::readFile(install.file("run.log"));
            EXPECT_EQ(log.find(PASSWORD), std::string::npos);
        }
        resetLogger();
        setClockSource(nullptr);
        forgetTransportKeys();
        winsvcRetryWaitMs = 2000;
        serverTextFirstDelayMs = 100;
        winsvcStatusWaitMs = 300000;
    }

    int upload(const std::string& remote, const std::string& data) {
        testsupport::writeFile(work.file("up"), data);
        return winsvc_upload_retry(&ctx, work.file("up").c_str(), remote.c_str(), "up", SLOT);
    }
    int download(const std::string& remote) {
        return winsvc_download_retry(&ctx, work.file("down").c_str(), remote.c_str(), "down", SLOT);
    }
    std::vector<std::string> workFiles() {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(work.path())) found.push_back(e.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }

    // A block object as the backup stores it: its content encrypted, named
    // by the content's SHA-256.
    std::pair<std::string, std::string> block(const std::string& content) {
        std::vector<uint8_t> stored;
        EXPECT_EQ(encryptToMemory({.settings = &ctx, .identity = &ctx}, content.data(), content.size(), 5, FILE_KEY_USER, &stored, nullptr, nullptr),
                  0);
        uint8_t digest[32];
        sha256Buffer(content.data(), content.size(), digest);
        return {std::string(VAULT) + "/" + digestToHex(digest), std::string(stored.begin(), stored.end())};
    }

    std::unique_ptr<winsvctest::WinsvcPeer> peer;
    testsupport::TempDir install{"krels3wsinst"};
    testsupport::TempDir work{"krels3wswork"};
    EngineContext ctx;
};

TEST_F(Winsvc, ObjectsTravelWholeAndAreListedAndDeleted) {
    EXPECT_EQ(winsvc_credentials(&ctx, SLOT), 0);
    std::string data;
    for (int i = 0; i < 200000; i++) data += (char)(i * 13 + i / 97);
    ASSERT_EQ(upload("krels3/acct/meta/home/mac/one file.bin", data), 0);
    ASSERT_EQ(upload("krels3/acct/meta/home/mac/empty", ""), 0);

    NameList list;
    ASSERT_EQ(winsvc_query(&ctx, &list, "krels3/acct/meta/home/mac", SLOT, 0), 0);
    EXPECT_EQ(names(list), (std::vector<std::string>{"empty", "one file.bin"}));
    EXPECT_EQ(list.values, (std::vector<uint64_t>{0, data.size()}));

    ASSERT_EQ(download("krels3/acct/meta/home/mac/one file.bin"), 0);
    EXPECT_TRUE(testsupport::readFile(work.file("down")) == data);
    ASSERT_EQ(download("krels3/acct/meta/home/mac/empty"), 0);
    EXPECT_EQ(testsupport::readFile(work.file("down")), "");

    EXPECT_EQ(winsvc_delete_retry(&ctx, "krels3/acct/meta/home/mac/one file.bin", SLOT), 0);
    NameList after;
    ASSERT_EQ(winsvc_query(&ctx, &after, "krels3/acct/meta/home/mac", SLOT, 0), 0);
    EXPECT_EQ(names(after), std::vector<std::string>{"empty"});
    // One key served every request.
    EXPECT_EQ(peer->count("key:"), 1u);
}

TEST_F(Winsvc, AWrongPasswordIsALoginRefused) {
    setProtectedField(&ctx, &ctx.rpass[SLOT], "not-the-password");
    EXPECT_EQ(winsvc_credentials(&ctx, SLOT), STORAGE_LOGIN_REFUSED);
    EXPECT_EQ(ctx.fatalFlag, 0);  // the run goes on without this vault
}

// The fault: a login the service answered with 503 or 404 read as a
// refused account, and its status was dropped, so the run said the
// password was wrong. Such a reply checked no account: its status is the
// cause, and the refusal of the credentials stays a refusal.
TEST_F(Winsvc, ALoginAnsweredWithAnotherStatusKeepsItAndIsNoRefusal) {
    const struct {
        const char* action;
        int status;
    } cases[] = {{"503", 503}, {"404", 404}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        peer->setFaults(std::string(R"([{"op": "auth", "action": ")") + c.action + R"(", "count": 1000}])");
        int rc = vaultCredentials(&ctx, SLOT, 3);
        EXPECT_NE(rc, 0);
        EXPECT_NE(rc, STORAGE_LOGIN_REFUSED);
        EXPECT_EQ(lastStorageStatus().httpStatus, c.status);
        EXPECT_NE(storageStatusText(lastStorageStatus()).find("HTTP status " + std::to_string(c.status)),
                  std::string::npos)
            << storageStatusText(lastStorageStatus());
    }
    peer->setFaults("[]");
    setProtectedField(&ctx, &ctx.rpass[SLOT], "not-the-password");
    EXPECT_EQ(vaultCredentials(&ctx, SLOT, 3), STORAGE_LOGIN_REFUSED);
}

TEST_F(Winsvc, ParametersAreWholeBlocksUnderTheTransportKey) {
    struct {
        const char* text;
        size_t hexDigits;
    } cases[] = {{"abc", 32}, {"abcdefghijk", 32}, {"abcdefghijkl", 64}};
    for (const auto& c : cases) {
        std::string hex;
        ASSERT_EQ(encrypt_string(&ctx, SLOT, c.text, &hex, 0), 0);
        EXPECT_EQ(hex.size(), c.hexDigits) << c.text;
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
}

TEST_F(Winsvc, TheKeyIsRenewedAfter1740SecondsAndWhenTheServiceRefusesIt) {
    int64_t start = clockMicroseconds();
    setFixedClock(start);
    std::string hex;
    ASSERT_EQ(encrypt_string(&ctx, SLOT, "x", &hex, 0), 0);
    setFixedClock(start + 1739LL * 1000000);
    ASSERT_EQ(encrypt_string(&ctx, SLOT, "x", &hex, 0), 0);
    EXPECT_EQ(peer->count("key:"), 1u);
    setFixedClock(start + 1741LL * 1000000);
    ASSERT_EQ(encrypt_string(&ctx, SLOT, "x", &hex, 0), 0);
    EXPECT_EQ(peer->count("key:"), 2u);

    // The service forgot every key: the upload is refused once, and sent
    // again under a fresh key.
    peer->rotateKeys();
    testsupport::writeFile(work.file("up"), "payload");
    EXPECT_EQ(KREL_winsvc_upload(&ctx, work.file("up").c_str(), "v/a", "a", SLOT, 0), STORAGE_WINSVC_UNDECIPHERABLE);
    EXPECT_EQ(upload("v/a", "payload"), 0);
    EXPECT_EQ(peer->objects("v/a").size(), 1u);
}

TEST_F(Winsvc, WithoutAKeyNothingIsSentAndTheFetchIsTriedAgainAfterAMinute) {
    int64_t start = clockMicroseconds();
    setFixedClock(start);
    peer->setFaults(R"([{"op": "key", "action": "500", "count": 1000}])");
    testing::internal::CaptureStdout();
    EXPECT_EQ(upload("v/a", "payload"), WINSVC_NO_KEY);
    EXPECT_EQ(upload("v/b", "payload"), WINSVC_NO_KEY);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("21 Failed."), std::string::npos) << out;
    EXPECT_EQ(peer->count("put:"), 0u);
    size_t fetches = peer->count("key:");

    // Within the minute the next request fails here without a fetch; after
    // it the key is fetched again.
    peer->setFaults("[]");
    setFixedClock(start + 30LL * 1000000);
    EXPECT_EQ(upload("v/c", "payload"), WINSVC_NO_KEY);
    EXPECT_EQ(peer->count("key:"), fetches);
    setFixedClock(start + 61LL * 1000000);
    EXPECT_EQ(upload("v/c", "payload"), 0);
    EXPECT_EQ(peer->objects("v/").size(), 1u);
}

// A slot without a registration host has no server to ask for its key:
// an Error naming the slot, the numbered line, and no request of any kind
// (the address would lack its host, and its path would be looked up as one).
TEST_F(Winsvc, ASlotWithoutARegistrationHostIsAnErrorAndAsksNoOne) {
    setProtectedField(&ctx, &ctx.rregfqdn[SLOT], "");
    testing::internal::CaptureStdout();
    int uploaded = upload("v/a", "payload");
    unsigned char key[32];
    int fetched = fetchTunnelKey(&ctx, SLOT, key);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(uploaded, WINSVC_NO_KEY);
    EXPECT_EQ(fetched, 2);
    EXPECT_EQ(out.rfind("21 Failed.  No registration host is set for vault slot 1 [Service].\n", 0), 0u) << out;
    EXPECT_EQ(out.find("krelkey"), std::string::npos) << out;
    EXPECT_EQ(peer->count("key:"), 0u);
    EXPECT_EQ(peer->count(""), 0u) << "nothing reached the service";
    std::string log = testsupport::readFile(install.file("run.log"));
    EXPECT_NE(log.find("Error   : Vault slot 1 [Service] has no registration host"), std::string::npos) << log;
}

TEST_F(Winsvc, KeyRepliesThatAreNoKey) {
    struct {
        const char* body;
        int result;
        const char* line;
    } cases[] = {
        {"", 2, ""},
        {"7", 3, "23 Unexpected return value from server [7]"},
        {"AZ", 4, "24 Unexpected return value from server [AZ]"},
        {"ABCDEF", 4, "24 Unexpected return value from server [ABCDEF]"},  // no whole block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        peer->setFaults(std::string(R"([{"op": "key", "action": "body", "body": ")") + c.body + R"("}])");
        unsigned char key[32];
        testing::internal::CaptureStdout();
        EXPECT_EQ(fetchTunnelKey(&ctx, SLOT, key), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        if (*c.line)
            EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
        else
            EXPECT_EQ(out, "");
    }
}

// A download becomes the file only when it came whole. A block object
// that does not match its name is fetched again; one that never does is
// handed on as the service gave it, said damaged: what the vault holds
// under the name is the engine's to judge, never thrown away.
TEST_F(Winsvc, DownloadsBecomeFilesOnlyWhenWholeAndDamageIsHandedOn) {
    auto [name, stored] = block(std::string(300000, 'q') + "tail");
    peer->putObject(name, stored);
    struct {
        const char* what;
        const char* faults;
        int result;
    } cases[] = {
        {"a 404 reply", R"([{"op": "get", "action": "404"}])", WINSVC_NOT_FOUND},
        {"the not-found text with status 200", R"([{"op": "get", "action": "404body200"}])", WINSVC_NOT_FOUND},
        {"a short body, then a whole one", R"([{"op": "get", "action": "short"}])", 0},
        {"two 503 replies", R"([{"op": "get", "action": "503", "count": 2}])", 0},
        {"a stall shorter than the time-out", R"([{"op": "get", "action": "stall", "seconds": 2}])", 0},
        {"one damaged copy, then a right one", R"([{"op": "get", "action": "badhash"}])", 0},
        {"damaged every time", R"([{"op": "get", "action": "badhash", "count": 100}])", WINSVC_DAMAGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(work.file("down"));
        peer->setFaults(c.faults);
        int rc = KREL_winsvc_download(&ctx, work.file("down").c_str(), name.c_str(), "b", SLOT, 0);
        EXPECT_EQ(rc, c.result);
        if (rc == 0) {
            EXPECT_TRUE(testsupport::readFile(work.file("down")) == stored);
            EXPECT_EQ(workFiles(), std::vector<std::string>{"down"});
        } else if (rc == WINSVC_DAMAGED) {
            // The peer's damaged copy has its first byte changed.
            std::string damaged = stored;
            damaged[0] = (char)(damaged[0] ^ 0xFF);
            EXPECT_TRUE(testsupport::readFile(work.file("down")) == damaged);
            EXPECT_EQ(workFiles(), std::vector<std::string>{"down"});
        } else {
            // Nothing at the target, and no temporary file left behind.
            EXPECT_EQ(workFiles(), std::vector<std::string>{});
        }
    }
    // A missing object is not found.
    EXPECT_EQ(download(std::string(VAULT) + "/" + std::string(64, 'a')), WINSVC_NOT_FOUND);
}

// A caller that reads only to judge bounds the download's attempts, as it
// does S3's tries: a service that fails every read is asked that often,
// not the 120 times a transfer waits out.
TEST_F(Winsvc, ABoundedDownloadTriesTheServiceNoMoreOftenThanItsBound) {
    auto [name, stored] = block("held by the service, never handed over");
    peer->putObject(name, stored);
    for (const char* action : {"500", "short"}) {
        SCOPED_TRACE(action);
        std::string got = std::string("get:") + action;
        size_t before = peer->count(got);
        peer->setFaults(std::string(R"([{"op": "get", "action": ")") + action + R"(", "count": 1000}])");
        {
            BoundedDownloads bounded(2);
            EXPECT_NE(vault_download(&ctx, 0, SLOT, work.file("down").c_str(), name.c_str(), "b"), 0);
        }
        EXPECT_EQ(peer->count(got) - before, 2u);
        EXPECT_EQ(downloadAttemptsBound(), 0) << "the bound ends with its scope";
    }
    peer->setFaults("[]");
}

// A failed operation keeps its cause for the engine's messages, in the
// service's own words: the service's refusal, libcurl's code, the system's
// error.
TEST_F(Winsvc, AFailedOperationKeepsItsCauseInTheServicesWords) {
    auto [name, stored] = block("held by the service");
    peer->putObject(name, stored);
    int answering = ctx.rdataport[SLOT];
    NameList list;
    struct Case {
        const char* what;
        const char* faults;
        std::function<int()> call;
        const char* text;
    };
    const Case cases[] = {
        {"a 404 reply", R"([{"op": "get", "action": "404"}])",
         [&] { return vault_download(&ctx, 0, SLOT, work.file("down").c_str(), name.c_str(), "b"); },
         "the copy failed: HTTP status 404"},
        {"the not-found text with status 200", R"([{"op": "get", "action": "404body200"}])",
         [&] { return vault_download(&ctx, 0, SLOT, work.file("down").c_str(), name.c_str(), "b"); },
         "the copy failed: HTTP status 404"},
        {"the same damaged copy every time", R"([{"op": "get", "action": "badhash", "count": 3}])",
         [&] { return vault_download(&ctx, 0, SLOT, work.file("down").c_str(), name.c_str(), "b"); },
         "the copy failed: the store refused the object: its bytes do not match its name"},
        {"an upload of a file that is not there", "[]",
         [&] { return vaultUpload(&ctx, 0, SLOT, work.file("missing").c_str(), "v/x", "x"); },
         "system error 2 (No such file or directory)"},
        {"a listing from a port nothing answers on", "[]",
         [&] {
             ctx.rdataport[SLOT] = (uint16_t)testsupport::freeLoopbackPort();
             int rc = vaultQueryBlockObjects(&ctx, 0, SLOT, &list, VAULT, 10);
             ctx.rdataport[SLOT] = (uint16_t)answering;
             return rc;
         },
         "the storage service's listing could not be fetched or read: libcurl error 7 (Couldn't connect to server)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->setFaults(c.faults);
        EXPECT_NE(c.call(), 0);
        EXPECT_EQ(storageStatusText(lastStorageStatus()), c.text);
    }
}

TEST_F(Winsvc, UploadsAreRetriedAfterServerErrorsAndLostRequests) {
    peer->setFaults(R"([{"op": "put", "action": "500", "count": 2}, {"op": "put", "action": "577", "count": 1}])");
    EXPECT_EQ(upload("v/a", "payload"), 0);
    EXPECT_EQ(peer->objects("v/a").size(), 1u);
    EXPECT_EQ(peer->count("put:500"), 2u);
    EXPECT_EQ(peer->count("put:577"), 1u);
}

TEST_F(Winsvc, TheListingWithProgressReportsEveryPieceAndTheEnd) {
    for (int i = 0; i < 20; i++) ASSERT_EQ(upload("v/f" + std::to_string(i), "x"), 0);
    static int finals;
    static uint64_t lastLines;
    finals = 0;
    lastLines = 0;
    ListingProgressFn progress = [](VaultAccess, int, const char*, size_t, uint64_t, uint64_t* lines,
                                    uint64_t* bytes, int final) {
        if (final) finals++;
        *lines += 1;
        *bytes += 1;
        lastLines = *lines;
        return 0;
    };
    NameList list;
    ASSERT_EQ(winsvc_query_advanced(&ctx, &list, "v", SLOT, 0, 20, progress), 0);
    EXPECT_EQ(list.count, 20u);
    EXPECT_EQ(finals, 1);
    EXPECT_GE(lastLines, 2u);
}

TEST_F(Winsvc, TheThroughputTestMeasuresBothWaysAndLeavesNothing) {
    double up = 0, down = 0;
    ASSERT_EQ(KREL_winsvc_bandwidth(&ctx, &up, &down, SLOT), 0);
    EXPECT_GT(up, 0);
    EXPECT_GT(down, 0);
    EXPECT_TRUE(peer->objects().empty());
    EXPECT_FALSE(fs::exists(install.file("testbandwidth.dat")));
}

// A throughput test whose upload or download the service keeps failing:
// its Error (the vault alone is left out of the run, not the run ended)
// ends on the service's answer after the system's words, not on a bare
// number.
TEST_F(Winsvc, AFailedThroughputTestNamesTheServicesAnswer) {
    const struct {
        const char* faults;
        const char* line;
    } cases[] = {
        {R"([{"op": "put", "action": "500", "count": 1000}])",
         "Service: could not upload a test file to determine bandwidth (-3); vault Service: the storage service "
         "answered with an error: HTTP status 500<br>"},
        {R"([{"op": "get", "action": "500", "count": 1000}])",
         "Service: could not download a test file to determine bandwidth (-2); vault Service: the request to the "
         "storage service did not complete: HTTP status 500<br>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        peer->setFaults(c.faults);
        double up = 0, down = 0;
        EXPECT_NE(vaultBandwidth(&ctx, SLOT, &up, &down), 0);
        std::string log = testsupport::readFile(install.file("run.log"));
        EXPECT_NE(log.find(std::string("Error   : ") + c.line), std::string::npos) << log;
    }
    peer->setFaults("[]");
}

// ---- Status threads ----

TEST_F(Winsvc, StatusTextsOfASlotArriveInTheOrderTheyWereWritten) {
    std::vector<std::string> sent;
    for (int i = 0; i < 40; i++) {
        sent.push_back("UPDATE Session SET stage='step " + std::to_string(i) + "';");
        EXPECT_EQ(send_winsvc_status(&ctx, sent.back().c_str(), SLOT, 0), 0);
    }
    // A synchronous text waits for those before it.
    sent.push_back("UPDATE Session SET stage='completed';");
    EXPECT_EQ(send_winsvc_status(&ctx, sent.back().c_str(), SLOT, 1), 0);
    EXPECT_EQ(peer->statusTexts(), sent);

    // With threads 0 every text is sent on the caller's thread.
    ctx.threads = 0;
    EXPECT_EQ(send_winsvc_status(&ctx, "inline;", SLOT, 0), 0);
    EXPECT_EQ(peer->statusTexts().back(), "inline;");

    // A slot that is not enabled gets nothing.
    ctx.rflags[SLOT] = 0;
    EXPECT_EQ(send_winsvc_status(&ctx, "not sent;", SLOT, 1), 0);
    EXPECT_EQ(peer->statusTexts().size(), sent.size() + 1);
}

// The service holds every status text far longer than the test runs: the
// end of the threads waits its bound for the queue, then abandons the send
// in progress, and returns while the service still holds it (no stalled
// text was ever taken).
TEST_F(Winsvc, TheStatusThreadsEndWithinTheirBoundWhenTheServiceStalls) {
    winsvcStatusWaitMs = 300;
    peer->setFaults(R"([{"op": "stat", "action": "stall", "seconds": 3600, "count": 100}])");
    for (int i = 0; i < 5; i++) send_winsvc_status(&ctx, "stalled;", SLOT, 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return peer->count("stat:stall") >= 1; }, 120)) << peer->errText();
    close_winsvc_threads(false);  // waits its bound, leaves the threads
    close_winsvc_threads(true);   // then abandons the send in progress
    EXPECT_EQ(peer->statusTexts(), std::vector<std::string>{}) << "the end of the threads waited for the service";

    // The next text starts a new thread (and may take the time it needs).
    winsvcStatusWaitMs = 300000;
    peer->setFaults("[]");
    EXPECT_EQ(send_winsvc_status(&ctx, "after;", SLOT, 1), 0);
    EXPECT_EQ(peer->statusTexts(), std::vector<std::string>{"after;"});
}

TEST_F(Winsvc, ASynchronousTextRefusedUnderARenewedKeyIsFatal) {
    registerLogContext(&ctx);
    setLogFatalFlag(&ctx);
    peer->setFaults(R"([{"op": "stat", "action": "badkey", "count": 2}])");
    EXPECT_EQ(send_winsvc_status(&ctx, "refused;", SLOT, 1), STORAGE_WINSVC_UNDECIPHERABLE);
    EXPECT_NE(ctx.fatalFlag, 0);
    EXPECT_EQ(peer->count("key:"), 2u);  // the second try had a renewed key
}

}  // namespace
