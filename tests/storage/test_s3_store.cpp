// The S3 back end against a real store: moto's server over TLS with
// signatures checked, and the fault proxy in front of it for the retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/curlutil.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "storage/s3.h"
#include "storage/s3api.h"
#include "storage/slots.h"
#include "storage/uploadpace.h"
#include "tests/storage/s3_test_peer.h"
#include "support/test_deletion_grant.h"

using testsupport::testDeletionGrant;

namespace fs = std::filesystem;

namespace {

constexpr int SLOT = 1;
constexpr int PROXIED = 2;  // the same store through the fault proxy

std::atomic<int> brandCounter{0};

class S3Store : public ::testing::Test {
protected:
    void SetUp() override {
        peer = &s3test::S3Peer::shared();
        // CI must run these; elsewhere a machine without moto skips them.
        if (!peer->ok() && getenv("CI") != nullptr)
            FAIL() << peer->why();
        if (!peer->ok())
            GTEST_SKIP() << peer->why();
        s3ResetState();
        peer->setFaults("[]");
        s3RetryWaitMs = 10;
        uploadThrottle = 0;
        throughputTestMB = 1;
        // Each test has a bucket of its own, named after its engine name.
        ctx = makeContext(peer->host(), peer->secretKey());
        // The same context also reaches the store through the proxy.
        setSlot(ctx.get(), PROXIED, peer->proxyHost(), peer->secretKey());
        // Every test runs with a Debug log, which must never show the secret.
        setLogPath(install.file("run.log"));
        setLogDebug(true);
    }
    void TearDown() override {
        if (peer->ok()) {
            EXPECT_EQ(runLog().find(peer->secretKey()), std::string::npos);
        }
        resetLogger();
        s3ResetState();
        s3RetryWaitMs = 5000;
        s3ListPageLimit = 1000000;
        s3ListSecondsLimit = 86400;
        uploadThrottle = 0;
    }

    std::unique_ptr<EngineContext> makeContext(const std::string& host, const std::string& secret) {
        auto c = std::make_unique<EngineContext>();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string brand = "T" + std::to_string(getpid() % 100000) + "x" + std::to_string(++brandCounter) +
                            std::string(info->name()).substr(0, 20);
        c->brand = brand;
        c->computer = "mac";
        c->domain = "home";
        c->path = install.path();
        c->cache = install.path();
        c->layoutPath[LAYOUT_META] = "krels3/acct/meta/home/mac";
        // The store's certificate is trusted through the installation's bundle.
        fs::copy_file(peer->caFile(), install.file(brand + ".crt"), fs::copy_options::overwrite_existing);
        setSlot(c.get(), SLOT, host, secret);
        return c;
    }

    void setSlot(EngineContext* c, int slot, const std::string& host, const std::string& secret) {
        c->rname[slot] = slot == SLOT ? "Cloud" : "Proxied";
        c->rmethod[slot] = METHOD_S3;
        c->rflags[slot] = 1;
        s3test::setField(c, &c->rhostfqdn[slot], host);
        s3test::setField(c, &c->raccount[slot], peer->accessKey());
        s3test::setField(c, &c->rpass[slot], secret);
    }

    std::string runLog() const {
        return fs::exists(install.file("run.log")) ? testsupport::readFile(install.file("run.log")) : "";
    }

    std::string lowerBrand() const {
        std::string b = ctx->brand;
        for (char& c : b)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return b;
    }

    // The names of a listing, with their sizes.
    std::map<std::string, uint64_t> list(const char* folder, int* result, int slot = SLOT) {
        NameList names;
        initNameList(&names);
        *result = s3_query(ctx.get(), 0, &names, folder, slot, 60);
        std::map<std::string, uint64_t> out;
        for (uint64_t i = 0; i < names.count; i++)
            out[std::string(names.names[i])] = names.values[i];
        freeNameList(&names);
        return out;
    }

    void put(const std::string& remote, const std::string& data) {
        testsupport::writeFile(work.file("up"), data);
        ASSERT_EQ(s3_upload(ctx.get(), 0, work.file("up").c_str(), remote.c_str(), SLOT, 60), 0) << remote;
    }

    // Everything in the work folder except the given names: a download must
    // leave no temporary file behind.
    std::vector<std::string> strayFiles(std::initializer_list<std::string> expected) {
        std::vector<std::string> stray;
        for (const auto& e : fs::directory_iterator(work.path())) {
            std::string name = e.path().filename();
            if (std::find(expected.begin(), expected.end(), name) == expected.end())
                stray.push_back(name);
        }
        return stray;
    }

    s3test::S3Peer* peer = nullptr;
    testsupport::TempDir install{"krels3s3inst"};
    testsupport::TempDir work{"krels3s3work"};
    std::unique_ptr<EngineContext> ctx;
};

TEST_F(S3Store, LoginCreatesTheBucketOnceAndFindsItLater) {
    EXPECT_EQ(s3BucketName(ctx.get(), SLOT), "krel_" + lowerBrand());
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    // Neither name existed: the bucket is made with "-", which is a valid
    // bucket name, and that name is used from now on.
    std::string bucket = "krel-" + lowerBrand();
    EXPECT_EQ(s3BucketName(ctx.get(), SLOT), bucket);

    // A new run finds the bucket instead of making another.
    s3ResetState();
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    EXPECT_EQ(s3BucketName(ctx.get(), SLOT), bucket);
    int ok = 0;
    std::vector<std::string> buckets;
    S3Error error;
    ASSERT_TRUE(s3ListBuckets(createClient(ctx.get(), 0, SLOT, &ok), &buckets, &error)) << error.message;
    EXPECT_EQ(std::count(buckets.begin(), buckets.end(), bucket), 1);

    // The check runs once per slot and process: later calls make no request
    // even when the store is gone.
    s3test::setField(ctx.get(), &ctx->rhostfqdn[SLOT], "127.0.0.1:9");
    EXPECT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
}

TEST_F(S3Store, AWrongSecretIsRefusedByTheStore) {
    auto wrong = makeContext(peer->host(), peer->secretKey() + "x");
    EXPECT_EQ(s3_credentials(wrong.get(), 0, SLOT, 3), -1);
    // The slot stays pending and the next operation checks it again.
    testsupport::writeFile(work.file("f"), "data");
    EXPECT_EQ(s3_upload(wrong.get(), 0, work.file("f").c_str(), "v/f", SLOT, 3), -3);
}

TEST_F(S3Store, ObjectsTravelWholeAndKeysKeepBlanksAndPercentSigns) {
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    std::string data;
    for (int i = 0; i < 300000; i++)
        data += static_cast<char>(i * 7 + i / 251);
    const std::vector<std::string> names = {"v/plain", "v/with blank", "v/100% sure", "v/a+b=c&d", "v/sub/deeper file"};
    for (const auto& name : names)
        put(name, data + name);
    put("w/empty", "");
    ASSERT_EQ(s3_download(ctx.get(), 1, work.file("down").c_str(), "w/empty", SLOT, 60), 0);
    EXPECT_EQ(testsupport::readFile(work.file("down")), "");

    int result = -9;
    auto listed = list("v", &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(listed.size(), names.size());
    for (const auto& name : names)
        EXPECT_EQ(listed[name.substr(2)], data.size() + name.size()) << name;

    for (const auto& name : names) {
        ASSERT_EQ(s3_download(ctx.get(), 2, work.file("down").c_str(), name.c_str(), SLOT, 60), 0) << name;
        EXPECT_TRUE(testsupport::readFile(work.file("down")) == data + name) << name;
    }

    ASSERT_EQ(s3_delete(ctx.get(), 0, "v/100% sure", SLOT, 60), 0);
    listed = list("v", &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(listed.count("100% sure"), 0u);
    EXPECT_EQ(listed.size(), names.size() - 1);
}

// The backup's sends reach the S3 back end without the dispatch: its puts
// and deletions of block objects count themselves, and nothing else does.
TEST_F(S3Store, ItsPutsAndDeletionsOfBlockObjectsAreCountedAsChanges) {
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    std::string block = "v/" + std::string(64, 'b');
    testsupport::writeFile(work.file("up"), "object");
    struct Case {
        const char* what;
        std::function<int()> operation;
        uint64_t counted;
    };
    const Case cases[] = {
        {"dispatched put", [&] { return vaultUpload(ctx.get(), 0, SLOT, work.file("up").c_str(), block.c_str(), "b"); },
         1},
        {"the backup's put",
         [&] { return s3UploadWithRetry(ctx.get(), 0, work.file("up").c_str(), block.c_str(), SLOT, 3); }, 1},
        {"a log beside", [&] { return s3_upload(ctx.get(), 0, work.file("up").c_str(), "v/sync.html", SLOT, 3); }, 0},
        {"deletion", [&] { return vault_delete(ctx.get(), SLOT, block.c_str(), testDeletionGrant(SLOT)); }, 1},
        {"listing", [&] {
             NameList names;
             return s3_query(ctx.get(), 0, &names, "v", SLOT, 3);
         }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t before = blockObjectChanges(SLOT), other = blockObjectChanges(PROXIED);
        EXPECT_EQ(c.operation(), 0);
        EXPECT_EQ(blockObjectChanges(SLOT) - before, c.counted);
        EXPECT_EQ(blockObjectChanges(PROXIED), other);
    }
}

TEST_F(S3Store, ANameOfTheFolderIsOnlyWhatFollowsItsSlash) {
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    put("a/b", "1");
    put("ab/c", "22");
    int result = -9;
    auto listed = list("a", &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(listed, (std::map<std::string, uint64_t>{{"b", 1}}));
    listed = list("nothing-here", &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(listed.empty());
}

TEST_F(S3Store, NamesWithSpecialCharactersAreEncodedKeysAndComeBackPlain) {
    // A computer name that needs percent-encoding turns key encoding on.
    ctx->computer = "Mac Pro 50%";
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    std::string folder = "krels3/acct/vault/home/Mac Pro 50%";
    put(folder + "/blk 1", "xyz");
    int ok = 0;
    S3ListPage page;
    S3Error error;
    ASSERT_TRUE(s3ListObjectsV2(createClient(ctx.get(), 0, SLOT, &ok), s3BucketName(ctx.get(), SLOT), "krels3/",
                                1000, "", &page, &error));
    ASSERT_EQ(page.objects.size(), 1u);
    EXPECT_EQ(page.objects[0].key, "krels3/acct/vault/home/Mac%20Pro%2050%25/blk%201");

    int result = -9;
    auto listed = list(folder.c_str(), &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(listed, (std::map<std::string, uint64_t>{{"blk 1", 3}}));
    ASSERT_EQ(s3_download(ctx.get(), 0, work.file("d").c_str(), (folder + "/blk 1").c_str(), SLOT, 60), 0);
    EXPECT_EQ(testsupport::readFile(work.file("d")), "xyz");
}

TEST_F(S3Store, AListingOf2500ObjectsComesInThreePages) {
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    // A few objects travel through the protocol, the rest are stored
    // directly: 2,500 uploads would make the test slow.
    testsupport::writeFile(work.file("blk"), "b");
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&, t] {
            // Each worker has its own thread number and so its own client.
            std::string name = "vault/" + std::string(63, '9') + std::to_string(t);
            if (s3_upload(ctx.get(), t, work.file("blk").c_str(), name.c_str(), SLOT, 60) != 0)
                failures++;
        });
    for (auto& w : workers)
        w.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_TRUE(peer->seed(s3BucketName(ctx.get(), SLOT), "vault/", 2496));

    // Through the proxy, so that the pages can be counted.
    ASSERT_EQ(s3_credentials(ctx.get(), 0, PROXIED, 3), 0);
    peer->setFaults("[]");
    NameList names;
    initNameList(&names);
    ASSERT_EQ(s3_query(ctx.get(), 0, &names, "vault", PROXIED, 60), 0);
    EXPECT_EQ(names.count, 2500u);
    std::set<std::string> unique;
    for (uint64_t i = 0; i < names.count; i++)
        unique.insert(names.names[i]);
    EXPECT_EQ(unique.size(), 2500u);
    EXPECT_EQ(*unique.begin(), std::string(64, '0'));
    EXPECT_EQ(*unique.rbegin(), std::string(63, '9') + "3");
    freeNameList(&names);
    int pages = 0;
    for (const auto& line : peer->proxyLog())
        if (line.find("list-type=2") != std::string::npos)
            pages++;
    EXPECT_EQ(pages, 3);
}

TEST_F(S3Store, AListingThatNeverEndsStopsAtItsBounds) {
    ASSERT_EQ(s3_credentials(ctx.get(), 0, PROXIED, 3), 0);
    s3ListPageLimit = 25;
    // A store that always has one more page: the listing ends with an
    // error after its bound, never with a partial list taken for whole.
    peer->setFaults(R"([{"method":"GET","path":"list-type=2","action":"endless-list","count":1000}])");
    int result = 0;
    auto names = list("vault", &result, PROXIED);
    EXPECT_EQ(result, -305);
    EXPECT_EQ(peer->proxyLog().size(), 25u);
    EXPECT_NE(runLog().find("did not end after 25 pages"), std::string::npos);

    // One that repeats its token is stopped at the repeat.
    peer->setFaults(R"([{"method":"GET","path":"list-type=2","action":"endless-list","token":"again","count":1000}])");
    names = list("vault", &result, PROXIED);
    EXPECT_EQ(result, -305);
    EXPECT_EQ(peer->proxyLog().size(), 2u);

    // The time bound holds as well.
    s3ListPageLimit = 1000000;
    s3ListSecondsLimit = 1;
    peer->setFaults(R"([{"method":"GET","path":"list-type=2","action":"endless-list","count":100000}])");
    names = list("vault", &result, PROXIED);
    EXPECT_EQ(result, -305);
    EXPECT_GE(peer->proxyLog().size(), 1u);
    s3ListSecondsLimit = 86400;
}

TEST_F(S3Store, AnErrorReplyNeverBecomesAFile) {
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    // Missing object: the first failure is retried, the second ends it.
    EXPECT_EQ(s3_download(ctx.get(), 0, work.file("new").c_str(), "v/missing", SLOT, 60), -1);
    EXPECT_FALSE(fs::exists(work.file("new")));
    testsupport::writeFile(work.file("old"), "previous content");
    EXPECT_EQ(s3_download(ctx.get(), 0, work.file("old").c_str(), "v/missing", SLOT, 60), -1);
    EXPECT_EQ(testsupport::readFile(work.file("old")), "previous content");

    // A body cut short is retried; when every attempt is cut, nothing lands.
    put("v/object", std::string(100000, 'o'));
    ASSERT_EQ(s3_credentials(ctx.get(), 0, PROXIED, 3), 0);
    peer->setFaults(R"([{"method":"GET","action":"truncate","count":1}])");
    ASSERT_EQ(s3_download(ctx.get(), 0, work.file("old").c_str(), "v/object", PROXIED, 60), 0);
    EXPECT_EQ(testsupport::readFile(work.file("old")), std::string(100000, 'o'));
    testsupport::writeFile(work.file("old"), "previous content");
    peer->setFaults(R"([{"method":"GET","action":"truncate","count":100}])");
    EXPECT_EQ(s3_download(ctx.get(), 0, work.file("old").c_str(), "v/object", PROXIED, 3), -1);
    EXPECT_EQ(testsupport::readFile(work.file("old")), "previous content");
    EXPECT_EQ(peer->proxyLog().size(), 3u);
    EXPECT_EQ(strayFiles({"old", "up"}), std::vector<std::string>());
}

TEST_F(S3Store, SlowDownAndResetConnectionsAreRetried) {
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    ASSERT_EQ(s3_credentials(ctx.get(), 0, PROXIED, 3), 0);
    testsupport::writeFile(work.file("f"), "payload");

    // 503 SlowDown stays retryable after the first retry.
    peer->setFaults(R"([{"method":"PUT","action":"503","count":2}])");
    EXPECT_EQ(s3_upload(ctx.get(), 0, work.file("f").c_str(), "v/slow", PROXIED, 60), 0);
    EXPECT_EQ(peer->proxyLog(),
              (std::vector<std::string>{"PUT /" + s3BucketName(ctx.get(), SLOT) + "/v/slow 503",
                                        "PUT /" + s3BucketName(ctx.get(), SLOT) + "/v/slow 503",
                                        "PUT /" + s3BucketName(ctx.get(), SLOT) + "/v/slow forward"}));

    // A reset connection is a network error: retried as well.
    peer->setFaults(R"([{"method":"GET","action":"reset","count":2}])");
    EXPECT_EQ(s3_download(ctx.get(), 0, work.file("g").c_str(), "v/slow", PROXIED, 60), 0);
    EXPECT_EQ(testsupport::readFile(work.file("g")), "payload");
    EXPECT_EQ(peer->proxyLog().size(), 3u);

    peer->setFaults(R"([{"method":"DELETE","action":"reset","count":1}])");
    EXPECT_EQ(s3_delete(ctx.get(), 0, "v/slow", PROXIED, 60), 0);
    EXPECT_EQ(peer->proxyLog().size(), 2u);

    peer->setFaults(R"([{"method":"GET","action":"500","count":1}])");
    int result = -9;
    auto listed = list("v", &result, PROXIED);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(listed.empty());

    // Three attempts that all meet SlowDown: three requests, then 33.
    peer->setFaults(R"([{"method":"PUT","action":"503","count":100}])");
    EXPECT_EQ(s3_upload(ctx.get(), 0, work.file("f").c_str(), "v/never", PROXIED, 3), 33);
    EXPECT_EQ(peer->proxyLog().size(), 3u);
    EXPECT_NE(runLog().find("Aborting upload of file [" + work.file("f") + "] due to repeated network issues."),
              std::string::npos);
    EXPECT_NE(runLog().find("S3-UPLOAD-RETRY upload of file ["), std::string::npos);

    // A refusal is retried once (every first failure is), then given up: -3.
    peer->setFaults(R"([{"method":"PUT","action":"403","count":100}])");
    EXPECT_EQ(s3_upload(ctx.get(), 0, work.file("f").c_str(), "v/never", PROXIED, 60), -3);
    EXPECT_EQ(peer->proxyLog().size(), 2u);

    // Deletions that never get through fail.
    peer->setFaults(R"([{"method":"DELETE","action":"503","count":100}])");
    EXPECT_EQ(s3_delete(ctx.get(), 0, "v/slow", PROXIED, 4), -1);
    EXPECT_EQ(peer->proxyLog().size(), 4u);
    peer->setFaults("[]");
}

TEST_F(S3Store, ThroughputTestMovesItsFileBothWays) {
    double up = 0, down = 0;
    ASSERT_EQ(s3_bandwidth(ctx.get(), &up, &down, SLOT), 0);
    EXPECT_GT(up, 0.0);
    EXPECT_GT(down, 0.0);
    EXPECT_FALSE(fs::exists(install.file("testbandwidth.dat")));
    int result = -9;
    auto listed = list("krels3/acct/meta/home/mac", &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(listed.empty());
}

// A throughput test whose transfers the store keeps failing (a full disk
// behind it answers so): its Error (the vault alone is left out of the run,
// not the run ended) ends on the store's answer after the system's words,
// not on "(33)".
TEST_F(S3Store, AFailedThroughputTestNamesTheStoresAnswer) {
    const struct {
        const char* faults;
        const char* line;
    } cases[] = {
        {R"([{"method":"PUT","path":"testbandwidth.dat","action":"500","count":100}])",
         "Proxied: could not upload a test file to determine bandwidth (33); vault Proxied: the S3 transfer gave up "
         "after its attempts: HTTP status 500<br>"},
        {R"([{"method":"GET","path":"testbandwidth.dat","action":"500","count":100}])",
         "Proxied: could not download a test file to determine bandwidth (-1); vault Proxied: the operation failed: "
         "HTTP status 500<br>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        peer->setFaults(c.faults);
        double up = 0, down = 0;
        EXPECT_NE(vaultBandwidth(ctx.get(), PROXIED, &up, &down), 0);
        EXPECT_NE(runLog().find(std::string("Error   : ") + c.line), std::string::npos) << runLog();
    }
    peer->setFaults("[]");
}

TEST_F(S3Store, AStopEndsAPacedUploadAtOnce) {
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    uploadThrottle = 1;  // 768 bytes a second
    testsupport::writeFile(work.file("big"), std::string(200000, 'x'));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ctx->interruptedFlag = 1;
    });
    auto begin = std::chrono::steady_clock::now();
    int result = s3_upload(ctx.get(), 0, work.file("big").c_str(), "v/big", SLOT, 60);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    stopper.join();
    EXPECT_NE(result, 0);
    EXPECT_LT(seconds, 30.0);  // not the four minutes the paced upload would take
}

// An upload that the run's stop cut short, or kept from being made, is no
// network failure: no Error says it met "repeated network issues" (which
// the run would count, and which the log shows even after its End line as
// a Debug line naming the Error), and its result is not the 33 of an
// upload that gave up, only a Debug line says why.
TEST_F(S3Store, AnUploadTheStopCutIsNoNetworkFailure) {
    ASSERT_EQ(s3_credentials(ctx.get(), 0, PROXIED, 3), 0);
    testsupport::writeFile(work.file("f"), "payload");
    const struct {
        const char* when;
        bool held;  // the store holds the upload when the stop comes
    } cases[] = {{"stopped before the upload", false}, {"stopped while the store holds it", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        std::string logName = c.held ? "held.log" : "before.log";
        setLogPath(install.file(logName));
        ctx->interruptedFlag = 0;
        peer->setFaults(c.held ? R"([{"method":"PUT","action":"stall","seconds":600,"count":1}])" : "[]");
        std::thread stopper;
        if (c.held) {
            stopper = std::thread([&] {
                testsupport::waitFor(
                    [&] {
                        std::vector<std::string> log = peer->proxyLog();
                        return !log.empty() && log.back().size() > 6 && log.back().substr(log.back().size() - 6) == " stall";
                    },
                    60);
                ctx->interruptedFlag = 1;
            });
        } else {
            ctx->interruptedFlag = 1;
        }
        int result = s3_upload(ctx.get(), 0, work.file("f").c_str(), "v/cut", PROXIED, 60);
        if (stopper.joinable()) stopper.join();
        EXPECT_NE(result, STORAGE_OK);
        EXPECT_NE(result, STORAGE_S3_GAVE_UP);
        std::string log = testsupport::readFile(install.file(logName));
        EXPECT_EQ(log.find("repeated network issues"), std::string::npos) << log;
        EXPECT_EQ(log.find("] Error   : "), std::string::npos) << log;
        EXPECT_NE(log.find("Debug   : Upload of file [" + work.file("f") + "] " +
                           (c.held ? "given up" : "not made") + ": the run is stopping"),
                  std::string::npos)
            << log;
    }
    ctx->interruptedFlag = 0;
    peer->setFaults("[]");
}

TEST_F(S3Store, UploadsInFlightShareOneUploadPace) {
    // Eight uploads at once, each smaller than libcurl's first buffer, at
    // 40 units (30,720 bytes a second) for all of them together: the last
    // piece cannot leave before the budget of the others has run out.
    ASSERT_EQ(s3_credentials(ctx.get(), 0, SLOT, 3), 0);
    constexpr int UPLOADS = 8;
    constexpr size_t EACH = 4096;
    const double rate = 40.0 * 768;
    for (int i = 0; i < UPLOADS; i++) testsupport::writeFile(work.file("p" + std::to_string(i)), std::string(EACH, 'p'));
    resetUploadPace();
    uploadThrottle = 40;
    std::vector<std::thread> senders;
    std::atomic<int> failed{0};
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < UPLOADS; i++)
        senders.emplace_back([&, i] {
            std::string name = "p" + std::to_string(i);
            if (s3_upload(ctx.get(), i, work.file(name).c_str(), ("v/" + name).c_str(), SLOT, 3) != 0) failed++;
        });
    for (std::thread& t : senders) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(failed.load(), 0);
    UploadPaceFigures paced = uploadPaceFigures();
    EXPECT_EQ(paced.bytes, UPLOADS * EACH);
    EXPECT_GE(paced.waits, (uint64_t)UPLOADS - 1);
    size_t piece = uploadPacePiece((int64_t)rate, EACH);
    EXPECT_GE(seconds, (double)(UPLOADS * EACH - piece) / rate);
    for (int i = 0; i < UPLOADS; i++) {
        std::string name = "p" + std::to_string(i);
        ASSERT_EQ(s3_download(ctx.get(), 0, work.file(name + ".back").c_str(), ("v/" + name).c_str(), SLOT, 3), 0);
        EXPECT_EQ(testsupport::readFile(work.file(name + ".back")), std::string(EACH, 'p'));
    }
    resetUploadPace();
}

TEST_F(S3Store, VirtualHostAddressingReachesTheBucketHost) {
    // The store's name has room for a bucket label; libcurl connects to the
    // loopback peer in its place.
    S3ClientConfig config;
    config.endpoint = "s3.krels3.test:" + std::to_string(peer->port());
    config.connectTo = "::127.0.0.1:" + std::to_string(peer->port());
    config.accessKey = peer->accessKey();
    config.secretKey = peer->secretKey();
    config.caBundle = peer->caFile();
    S3Client* client = s3ClientCreate(config);
    ASSERT_NE(client, nullptr);
    std::string bucket = "krel-vhost" + std::to_string(getpid());
    S3Error error;
    ASSERT_TRUE(s3CreateBucket(client, bucket, "", &error)) << error.name << " " << error.message;
    testsupport::writeFile(work.file("v"), "virtual");
    ASSERT_TRUE(s3PutObject(client, bucket, "k 1", work.file("v"), &error)) << error.message;
    ASSERT_TRUE(s3GetObject(client, bucket, "k 1", work.file("w"), &error)) << error.message;
    EXPECT_EQ(testsupport::readFile(work.file("w")), "virtual");
    EXPECT_EQ(s3RequestUrl(config, bucket, "k", {}).rfind("https://" + bucket + ".s3.krels3.test:", 0), 0u);
    s3ClientDestroy(client);

    // A bucket outside us-east-1 is made with its location constraint.
    config.region = "eu-west-1";
    client = s3ClientCreate(config);
    ASSERT_TRUE(s3CreateBucket(client, bucket + "-eu", "eu-west-1", &error)) << error.name << " " << error.message;
    s3ClientDestroy(client);
    config.region.clear();

    // Without the installation's bundle the store's certificate is refused.
    config.caBundle.clear();
    client = s3ClientCreate(config);
    EXPECT_FALSE(s3GetObject(client, bucket, "k 1", work.file("x"), &error));
    EXPECT_EQ(error.curlCode, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_FALSE(error.retryable);
    s3ClientDestroy(client);
}

}  // namespace
