// The S3 back end without a store: bucket names, endpoint classification,
// the retry test, request forms, error replies, the client cache and the
// modes that make no request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/context.h"
#include "foundation/runvalues.h"
#include "foundation/curlutil.h"
#include "foundation/text.h"
#include "storage/s3.h"
#include "storage/s3api.h"
#include "storage/slots.h"
#include "tests/storage/s3_test_peer.h"

namespace {

// Checks what the S3 code works out by itself, using hosts that are either only parsed or sit on a
// loopback port where nothing answers. S3Unit gives each of its tests a new context whose slot 1
// is an S3 store named Cloud, and the tests then set the host, brand or keys they need. Bucket
// names, clients, the throttle and the retry wait outlive a context, so they are reset around a
// test or put back by the test that changed them. Most rules are written as tables of input and
// expected result, run in a loop. Tests of plain functions that need no such state use TEST
// without the fixture.
class S3Unit : public ::testing::Test {
protected:
    // The reset comes first, because a bucket name or client left by an earlier test would
    // otherwise be returned from the cache and hide what this test set up.
    void SetUp() override {
        s3ResetState();
        uploadThrottle = 0;
        throughputTestMB = 1;
        ctx = std::make_unique<EngineContext>();
        ctx->brand = "krels3";
        ctx->rname[1] = "Cloud";
        ctx->rmethod[1] = METHOD_S3;
        ctx->rflags[1] = 1;
    }
    // Resets again on the way out, so that tests outside this fixture in the same process do not
    // meet its clients or its throttle.
    void TearDown() override {
        s3ResetState();
        uploadThrottle = 0;
    }
    void setHost(int slot, const std::string& host) { s3test::setField(ctx.get(), &ctx->rhostfqdn[slot], host); }

    std::unique_ptr<EngineContext> ctx;
};

// The prefix "krel_" is followed by the brand in lower case, without dots, blanks and underscores
// but with dashes kept, and each "goog" becomes "g--g". For "googoog" the first pass gives
// "g--goog", which holds a new "goog", and the second gives "g--g--g".
TEST_F(S3Unit, BucketNamesFollowTheEngineName) {
    struct Case {
        const char* brand;
        const char* primary;
    } cases[] = {
        {"Acme.Goog-1", "krel_acmeg--g-1"},  // dot dropped, lower case, goog rule
        {"googoog", "krel_g--g--g"},         // the rule repeats until no goog is left
        {"Tarvola Backup_2", "krel_tarvolabackup2"},
        {"", "krel_"},
    };
    for (const auto& c : cases) {
        // Without this reset the second case would get the name cached for the first brand.
        s3ResetState();
        ctx->brand = c.brand;
        EXPECT_EQ(s3BucketName(ctx.get(), 1), c.primary) << c.brand;
    }
    // The prefix takes 5 of the 63 characters a bucket name may have, so 58 of the 70 letters
    // remain.
    s3ResetState();
    ctx->brand = std::string(70, 'A');
    EXPECT_EQ(s3BucketName(ctx.get(), 1), "krel_" + std::string(58, 'a'));  // 63 characters

    // The name is cached until the run clears the names.
    ctx->brand = "other";
    // Still the long name, although the brand is now "other": a changed brand has no effect until
    // the cache is cleared.
    EXPECT_EQ(s3BucketName(ctx.get(), 1).size(), 63u);
    clearS3BucketNameCache();
    EXPECT_EQ(s3BucketName(ctx.get(), 1), "krel_other");
}

// An Amazon host with no region in it, or no host at all, means us-east-1. The region is found in
// several places: after "s3-", between "s3." and the domain, or as the first label, as in
// "eu-002.s3.synologyc2.net".
TEST_F(S3Unit, EndpointsAreClassifiedByProvider) {
    struct Case {
        const char* host;
        int code;
        const char* region;
    } cases[] = {
        {"", S3_PROVIDER_AMAZON, "us-east-1"},
        {"s3.amazonaws.com", S3_PROVIDER_AMAZON, "us-east-1"},
        {"s3-external-1.amazonaws.com", S3_PROVIDER_AMAZON, "us-east-1"},
        {"s3-eu-west-1.amazonaws.com", S3_PROVIDER_AMAZON, "eu-west-1"},
        {"s3.ap-south-1.amazonaws.com", S3_PROVIDER_AMAZON, "ap-south-1"},
        {"s3.wasabisys.com", S3_PROVIDER_WASABI, "us-east-1"},
        {"s3.eu-central-1.wasabisys.com", S3_PROVIDER_WASABI, "eu-central-1"},
        {"s3.backblazeb2.com", S3_PROVIDER_BACKBLAZE, "us-west-001"},
        {"s3.us-west-002.backblazeb2.com", S3_PROVIDER_BACKBLAZE, "us-west-002"},
        {"eu-002.s3.synologyc2.net", S3_PROVIDER_SYNOLOGY, "eu-002"},
        {"x1y2.va.revavae2.com", S3_PROVIDER_REVAVA, "x1y2"},
        {"mybucket.storage.googleapis.com", S3_PROVIDER_GOOGLE, "mybucket"},
        {"storage.googleapis.com", S3_PROVIDER_GOOGLE, "us"},
        {"minio.example.net:9000", S3_PROVIDER_OTHER, ""},
    };
    for (const auto& c : cases) {
        setHost(1, c.host);
        // Starts with a wrong value so that the case expecting an empty region proves that the
        // function writes the region even when it finds none.
        std::string region = "stale";
        EXPECT_EQ(classifyS3Endpoint(ctx.get(), 1, &region), c.code) << c.host;
        EXPECT_EQ(region, c.region) << c.host;
        // The call without a region must agree with the classifier for the same host.
        EXPECT_EQ(s3_provider_code(ctx.get(), 1), c.code) << c.host;
    }
}

TEST_F(S3Unit, ClientsAreKeptPerThreadAndSlotAndRebuiltForANewThrottle) {
    setHost(1, "minio.example.net:9000");
    setHost(2, "s3.eu-central-1.wasabisys.com");
    ctx->rmethod[2] = METHOD_S3;
    int ok = 0;
    S3Client* a = createClient(ctx.get(), 3, 1, &ok);
    ASSERT_EQ(ok, 1);
    S3Client* b = createClient(ctx.get(), 3, 2, &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_NE(a, b);
    // Each slot keeps its own store: a self-hosted host is its own endpoint.
    EXPECT_EQ(s3ClientConfig(a).endpoint, "minio.example.net:9000");
    EXPECT_EQ(s3ClientConfig(b).endpoint, "s3.eu-central-1.wasabisys.com");
    EXPECT_EQ(s3ClientConfig(b).region, "eu-central-1");
    // The same thread number and slot give back the same client while the settings are unchanged.
    EXPECT_EQ(createClient(ctx.get(), 3, 1, &ok), a);
    EXPECT_EQ(s3ClientConfig(a).sendBytesPerSecond, 0);

    uploadThrottle = 100;
    // The configuration is read through the newly returned pointer, because a changed throttle can
    // replace the client that a points to.
    S3Client* paced = createClient(ctx.get(), 3, 1, &ok);
    ASSERT_EQ(ok, 1);
    // One throttle unit is 768 bytes a second, so 100 units make 76800.
    EXPECT_EQ(s3ClientConfig(paced).sendBytesPerSecond, 76800);

    // A thread number of 32 gets no client. Since ok was 1 from the call before, the 0 proves that
    // a refusal writes it too.
    EXPECT_EQ(createClient(ctx.get(), 32, 1, &ok), nullptr);
    EXPECT_EQ(ok, 0);

    // The tear-down releases the clients; a later use builds a new one.
    s3ReleaseClients();
    EXPECT_EQ(s3CachedClientCount(), 0);
    // Compared with null and not with the earlier pointers, because the allocator may hand out a
    // freed address again.
    EXPECT_NE(createClient(ctx.get(), 3, 1, &ok), nullptr);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(s3CachedClientCount(), 1);
}

// Clients are looked up by thread number but belong to the running thread that last used that
// number, and that thread's end frees them.
TEST_F(S3Unit, AThreadsClientsAreFreedWhenItEnds) {
    setHost(1, "minio.example.net:9000");
    int ok = 0;
    S3Client* mine = createClient(ctx.get(), 0, 1, &ok);
    ASSERT_EQ(ok, 1);
    std::thread worker([&] {
        int workerOk = 0;
        EXPECT_NE(createClient(ctx.get(), 4, 1, &workerOk), nullptr);
        EXPECT_NE(createClient(ctx.get(), 5, 1, &workerOk), nullptr);
        // Counted while the worker is alive: its two clients, for numbers 4 and 5, and the main
        // thread's one for number 0.
        EXPECT_EQ(s3CachedClientCount(), 3);
    });
    worker.join();
    EXPECT_EQ(s3CachedClientCount(), 1);
    EXPECT_EQ(createClient(ctx.get(), 0, 1, &ok), mine);

    // A number another thread took over goes with that thread, not with
    // the one that made its client.
    std::promise<void> made, takenOver;
    // The two promises fix the order: the first thread makes the client and stays alive until the
    // main thread has asked for the same number. If it ended earlier, its client would be freed
    // before anyone took it over. Waiting on made also makes the write to sixth visible here.
    S3Client* sixth = nullptr;
    std::thread first([&] {
        int workerOk = 0;
        sixth = createClient(ctx.get(), 6, 1, &workerOk);
        made.set_value();
        takenOver.get_future().wait();
    });
    made.get_future().wait();
    EXPECT_EQ(createClient(ctx.get(), 6, 1, &ok), sixth);
    takenOver.set_value();
    first.join();
    // Number 0 and the number 6 taken over both remain after the thread that made the sixth client
    // is gone.
    EXPECT_EQ(s3CachedClientCount(), 2);
    EXPECT_EQ(createClient(ctx.get(), 6, 1, &ok), sixth);
}

// The old dashed Amazon form becomes the dotted one. A leading bucket or account label is cut from
// the Google and Revava hosts, while the Synology host keeps its first label, which is its region.
TEST_F(S3Unit, AmazonHostsGetTheRegionalEndpoint) {
    struct Case {
        const char* host;
        const char* endpoint;
    } cases[] = {
        {"", "s3.amazonaws.com"},
        {"s3-eu-west-1.amazonaws.com", "s3.eu-west-1.amazonaws.com"},
        {"mybucket.storage.googleapis.com", "storage.googleapis.com"},
        {"x1y2.va.revavae2.com", "va.revavae2.com"},
        {"eu-002.s3.synologyc2.net", "eu-002.s3.synologyc2.net"},
    };
    int thread = 0;
    for (const auto& c : cases) {
        setHost(1, c.host);
        int ok = 0;
        // Each case takes the next thread number, 0 to 4, so its client is built for its own host
        // and not found in the cache.
        S3Client* client = createClient(ctx.get(), thread++, 1, &ok);
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(s3ClientConfig(client).endpoint, c.endpoint) << c.host;
    }
}

// The arguments are the error, whether a retry was already made, and the attempts left. Each error
// sets just one ground for a retry (flag, type, name or message), so each expectation after a
// retry tests one rule alone.
TEST_F(S3Unit, ShouldRetryFollowsItsRules) {
    S3Error retryable;
    retryable.retryable = true;
    S3Error denied;
    denied.type = S3_ERR_ACCESS_DENIED;
    denied.name = "AccessDenied";
    S3Error slowDown;
    slowDown.type = S3_ERR_SLOW_DOWN;
    S3Error throttled;
    throttled.type = S3_ERR_THROTTLING;
    S3Error unavailable;
    unavailable.name = "TemporarilyUnavailable";
    S3Error tls;
    tls.message = "InvalidTlsVersion: Please update your client to use TLS version 1.2";

    // The budget outranks everything else: even a retryable error on its first failure stops at 0.
    EXPECT_FALSE(s3ShouldRetry(retryable, false, 0));  // no attempts left
    EXPECT_TRUE(s3ShouldRetry(denied, false, 1));      // a first failure is always retried
    // Attempts left do not help here: after one retry, an error with no ground for another is
    // final.
    EXPECT_FALSE(s3ShouldRetry(denied, true, 5));
    EXPECT_TRUE(s3ShouldRetry(retryable, true, 1));
    EXPECT_TRUE(s3ShouldRetry(slowDown, true, 1));
    EXPECT_TRUE(s3ShouldRetry(throttled, true, 1));
    EXPECT_TRUE(s3ShouldRetry(unavailable, true, 1));
    EXPECT_TRUE(s3ShouldRetry(tls, true, 1));
}

// Neither the status nor the code decides alone. A 400 is retryable when its code is
// RequestTimeout or Throttling, and 429 or 500 is retryable without a readable code.
TEST(S3Api, ErrorRepliesAreClassified) {
    struct Case {
        long status;
        const char* body;
        int type;
        const char* name;
        bool retryable;
    } cases[] = {
        {503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>",
         S3_ERR_SLOW_DOWN, "SlowDown", true},
        {400, "<Error><Code>RequestTimeout</Code><Message>idle</Message></Error>", S3_ERR_REQUEST_TIMEOUT,
         "RequestTimeout", true},
        {400, "<Error><Code>Throttling</Code><Message>x</Message></Error>", S3_ERR_THROTTLING, "Throttling", true},
        {403, "<Error><Code>SignatureDoesNotMatch</Code><Message>no</Message></Error>",
         S3_ERR_SIGNATURE_DOES_NOT_MATCH, "SignatureDoesNotMatch", false},
        {404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>", S3_ERR_RESOURCE_NOT_FOUND,
         "NoSuchKey", false},
        {429, "", S3_ERR_THROTTLING, "", true},
        {500, "not xml", S3_ERR_UNKNOWN, "", true},
        {301, "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>", S3_ERR_UNKNOWN,
         "PermanentRedirect", false},
    };
    for (const auto& c : cases) {
        S3Error e;
        s3ErrorFromReply(c.status, c.body, &e);
        EXPECT_EQ(e.type, c.type) << c.status << " " << c.body;
        EXPECT_EQ(e.name, c.name) << c.body;
        EXPECT_EQ(e.retryable, c.retryable) << c.status << " " << c.body;
        EXPECT_EQ(e.status, c.status);
        // Holds for the empty body and the one that is not XML as well, so a log line built from
        // the message has some text.
        EXPECT_FALSE(e.message.empty());
    }
}

TEST(S3Api, RequestsAreBuiltInCanonicalForm) {
    // A slash separates parts of a key and stays as it is, while in a query value it is escaped.
    // The last character is two UTF-8 bytes, each encoded on its own.
    EXPECT_EQ(s3EncodePath("a b/c%d+e~_.-/\xC3\xA9"), "a%20b/c%25d%2Be~_.-/%C3%A9");
    EXPECT_EQ(s3EncodeQueryValue("a b/c"), "a%20b%2Fc");
    // A plus sign decodes to a blank, and the cut-off "%2" at the end is kept as it stands.
    EXPECT_EQ(s3DecodeUrlKey("a+b%2Fc%25d%2"), "a b/c%d%2");

    S3ClientConfig cfg;
    cfg.endpoint = "s3.eu-west-1.amazonaws.com";
    // Query sorted by name, values encoded with "/" escaped.
    EXPECT_EQ(s3RequestUrl(cfg, "krel-acme", "",
                           {{"prefix", "a b/"}, {"list-type", "2"}, {"encoding-type", "url"},
                            {"continuation-token", "x/y="}}),
              "https://krel-acme.s3.eu-west-1.amazonaws.com/"
              "?continuation-token=x%2Fy%3D&encoding-type=url&list-type=2&prefix=a%20b%2F");
    EXPECT_EQ(s3RequestUrl(cfg, "krel-acme", "v/1 2", {}), "https://krel-acme.s3.eu-west-1.amazonaws.com/v/1%202");
    // Names that cannot be a host label go in the path.
    EXPECT_EQ(s3RequestUrl(cfg, "krel_acme", "k", {}), "https://s3.eu-west-1.amazonaws.com/krel_acme/k");
    EXPECT_EQ(s3RequestUrl(cfg, "krel-acme.g--g", "k", {}),
              "https://s3.eu-west-1.amazonaws.com/krel-acme.g--g/k");
    // With no bucket and no key the address is the root of the service.
    EXPECT_EQ(s3RequestUrl(cfg, "", "", {}), "https://s3.eu-west-1.amazonaws.com/");
    // So do stores addressed by an IP address or a single-label name.
    cfg.endpoint = "127.0.0.1:9000";
    EXPECT_EQ(s3RequestUrl(cfg, "krel-acme", "k", {}), "https://127.0.0.1:9000/krel-acme/k");
    cfg.endpoint = "localhost:9000";
    // In path form an empty key adds no slash after the bucket, unlike the host form, which ends
    // in "/".
    EXPECT_EQ(s3RequestUrl(cfg, "krel-acme", "", {}), "https://localhost:9000/krel-acme");
}

// With this mode set, each operation reports success without contacting the store, so a result of
// 0 here does not mean that anything was stored or fetched.
TEST_F(S3Unit, ExperimentalModeMakesNoRequest) {
    ctx->experimental = S3_EXPERIMENTAL_OFF;
    setHost(1, "127.0.0.1:9");  // nothing listens there
    testsupport::TempDir dir;
    ctx->cache = dir.path();
    ctx->layoutPath[LAYOUT_META] = "krels3/acct/meta/dom/mac";
    testsupport::writeFile(dir.file("f"), "x");
    NameList list;
    EXPECT_EQ(s3_credentials(ctx.get(), 0, 1, 3), 0);
    EXPECT_EQ(s3_upload(ctx.get(), 0, dir.file("f").c_str(), "a/f", 1, 60), 0);
    EXPECT_EQ(s3_download(ctx.get(), 0, dir.file("g").c_str(), "a/f", 1, 60), 0);
    EXPECT_EQ(s3_delete(ctx.get(), 0, "a/f", 1, 60), 0);
    EXPECT_EQ(s3_query(ctx.get(), 0, &list, "a", 1, 60), 0);
    EXPECT_EQ(list.count, 0u);
    // Starts below zero so that the 0.0 expected for down must have been written by the call.
    double up = -1, down = -1;
    EXPECT_EQ(s3_bandwidth(ctx.get(), &up, &down, 1), 0);
    EXPECT_EQ(down, 0.0);  // nothing was downloaded to measure
    EXPECT_FALSE(std::filesystem::exists(dir.file("testbandwidth.dat")));
}

// A size of 0 MB is a success that sets both figures to 1.0, which therefore are not measured
// speeds.
TEST_F(S3Unit, NoThroughputTestSizeMeansNoMeasurement) {
    throughputTestMB = 0;
    double up = 0, down = 0;
    EXPECT_EQ(s3_bandwidth(ctx.get(), &up, &down, 1), 0);
    EXPECT_EQ(up, 1.0);
    EXPECT_EQ(down, 1.0);
}

TEST_F(S3Unit, UnreachableStoreFailsAfterItsAttempts) {
    // The usual wait is 5000 ms, which would make every failing call below take seconds.
    s3RetryWaitMs = 1;
    setHost(1, "127.0.0.1:9");
    s3test::setField(ctx.get(), &ctx->raccount[1], "AKIAEXAMPLE");
    s3test::setField(ctx.get(), &ctx->rpass[1], "secret");
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("f"), "x");
    testsupport::writeFile(dir.file("old"), "kept");
    // A store that never answered has not refused the keys: it gave up.
    EXPECT_EQ(s3_credentials(ctx.get(), 0, 1, 2), STORAGE_S3_GAVE_UP);
    // 33 is the result of an upload that used up its tries, while a local file that cannot be
    // found gives -1.
    EXPECT_EQ(s3_upload(ctx.get(), 0, dir.file("f").c_str(), "a/f", 1, 3), 33);
    EXPECT_EQ(s3_upload(ctx.get(), 0, dir.file("missing").c_str(), "a/f", 1, 3), -1);
    EXPECT_EQ(s3_download(ctx.get(), 0, dir.file("old").c_str(), "a/f", 1, 2), -1);
    // A failed download must leave the file already at the target untouched.
    EXPECT_EQ(testsupport::readFile(dir.file("old")), "kept");
    EXPECT_EQ(s3_delete(ctx.get(), 0, "a/f", 1, 2), -1);
    NameList list;
    EXPECT_EQ(s3_query(ctx.get(), 0, &list, "a", 1, 2), -1);
    EXPECT_EQ(s3_query(ctx.get(), 0, &list, "a", 1, 0), 0);
    // The wait is a process-wide value, so later tests need it put back.
    s3RetryWaitMs = 5000;
}

// Every S3 request retries the same way: each try uses one of the budget,
// the first failure to stop retrying ends at once, and a stop (interrupt or
// fatal flag) ends before the next try.
TEST(S3WithRetries, TriesWithinTheBudgetUntilDoneFailedOrStopped) {
    struct Case {
        const char* what;
        int attempts;
        std::vector<S3Attempt> answers;  // one per try; the last repeats
        int stopAfterTry;                // 0: never; n: a stop is asked after try n
        bool fatalStop;
        S3Attempt outcome;
        int tries;
    } cases[] = {
        {"done at once", 3, {S3_ATTEMPT_DONE}, 0, false, S3_ATTEMPT_DONE, 1},
        {"done after two retries", 3, {S3_ATTEMPT_RETRY, S3_ATTEMPT_RETRY, S3_ATTEMPT_DONE}, 0, false,
         S3_ATTEMPT_DONE, 3},
        {"retries used up", 3, {S3_ATTEMPT_RETRY}, 0, false, S3_ATTEMPT_RETRY, 3},
        {"failed for good", 5, {S3_ATTEMPT_RETRY, S3_ATTEMPT_FAILED}, 0, false, S3_ATTEMPT_FAILED, 2},
        {"no budget", 0, {S3_ATTEMPT_DONE}, 0, false, S3_ATTEMPT_RETRY, 0},
        {"interrupted", 5, {S3_ATTEMPT_RETRY}, 2, false, S3_ATTEMPT_RETRY, 2},
        {"fatal flag", 5, {S3_ATTEMPT_RETRY}, 1, true, S3_ATTEMPT_RETRY, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineContext ctx;
        S3Retries retries;
        retries.attemptsLeft = c.attempts;
        retries.waitMs = 1;
        int tries = 0;
        std::vector<bool> retriedSeen;
        S3Attempt outcome = s3WithRetries(&ctx, &retries, [&](const S3Retries& now) {
            retriedSeen.push_back(now.retried);
            // The count includes the try in progress: a budget of 3 is seen as 3, 2 and 1.
            EXPECT_EQ(now.attemptsLeft, c.attempts - tries);
            // The index stops at the last answer, so a single RETRY serves all three tries of
            // "retries used up".
            S3Attempt answer = c.answers[std::min<size_t>(tries, c.answers.size() - 1)];
            // The stop is set inside the try, whose own answer still counts. In "interrupted", try
            // 2 sets it and returns RETRY, and the loop ends with 3 of its 5 attempts unused. A
            // stopAfterTry of 0 never matches, since tries is at least 1 here.
            if (++tries == c.stopAfterTry) (c.fatalStop ? ctx.fatalFlag : ctx.interruptedFlag) = 1;
            return answer;
        });
        // With no budget the callback never runs, so the outcome is RETRY even though its answer
        // would have been DONE.
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(tries, c.tries);
        for (size_t i = 0; i < retriedSeen.size(); i++) EXPECT_EQ(retriedSeen[i], i > 0);
    }
}

// The abort code tells a stop from a failed transfer, since a refused connection has a curl code
// of its own.
TEST(CurlPerform, AStoppedRunMakesNoTransfer) {
    EngineContext ctx;
    ctx.interruptedFlag = 1;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, "https://127.0.0.1:9/");
    EXPECT_EQ(curlPerform(curl, &ctx), CURLE_ABORTED_BY_CALLBACK);
    curl_easy_cleanup(curl);
}

}  // namespace
