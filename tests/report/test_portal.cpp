// The web-portal posts against the portal test peer over TLS: what the
// first request and the later ones carry, their order, retries of a portal
// that answers 5xx, a portal whose certificate is not trusted, and one that
// stalls.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/status.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/runvalues.h"
#include "foundation/settings.h"
#include "foundation/testseam.h"
#include "report/portal.h"
#include "report/portal_int.h"
#include "portal_test_util.h"
#include "support/test_support.h"

using portaltest::hexOf;
using portaltest::PortalPeer;
using portaltest::Request;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

// The largest value a signed 64-bit integer holds, 2^63-1, so the tests see how the top of the
// range is turned into the session_id on the wire.
constexpr int64_t LARGEST_SIGNED_SESSION = 9223372036854775807LL;

class PortalPosts : public ::testing::Test {
protected:
    // A failed ASSERT here ends the set-up and skips the test body, but TearDown still runs. The
    // second timing bounds how long a close waits on a silent portal, in milliseconds: one second
    // here, which the stalled-portal test relies on.
    void SetUp() override {
        resetPortalPostsForTests();
        setPortalPostTimings(50, 1000);
        freeINI(&ctx);
        applyINIDefaults(&ctx);
        ctx.brand = "krels3";
        ctx.path = dir.path();
        ctx.account = "acct";
        ctx.useremail = "user@example.test";
        ASSERT_TRUE(testsupport::makeTestCertificates(dir.path(), "portal"));
        // A second authority that never enters krels3.crt, so a peer showing its certificate must
        // fail verification.
        ASSERT_TRUE(testsupport::makeTestCertificates(dir.path(), "rogue"));
        // The installation trusts the portal's CA only.
        fs::copy_file(dir.file("portal-ca.crt"), dir.file("krels3.crt"));
        portalPostsEnabled = 1;
        tranType = "Upload";
    }
    // The enabling flag and the posting state are global and outlive the fixture, so both are put
    // back here before the next test begins.
    void TearDown() override {
        resetPortalPostsForTests();
        portalPostsEnabled = 0;
        freeINI(&ctx);
    }

    // Fills one index of the per-portal arrays in ctx. The host has to be "localhost" because host
    // verification is on and the peer's certificate is checked against that name. Version 0
    // matters too: a portal with version 1 is sent nothing.
    void usePortal(int portal, int port, int protocol = 2) {
        ctx.portalProtocol[(size_t)portal] = (uint8_t)protocol;
        ctx.portalPort[(size_t)portal] = (uint16_t)port;
        ctx.portalVersion[(size_t)portal] = 0;
        ctx.portalVerifyPeer[(size_t)portal] = 1;
        ctx.portalVerifyHost[(size_t)portal] = 1;
        setProtectedField(&ctx, &ctx.portalHost[(size_t)portal], "localhost");
    }

    // Only the stage and the file count vary between calls; every field not set here keeps its
    // StatusRecord default, which the first request then shows.
    StatusRecord connection(const std::string& stage, uint64_t file) {
        StatusRecord r;
        r.kind = "Connection";
        r.session_id = LARGEST_SIGNED_SESSION;
        r.version = "1.0";
        r.stage = stage;
        r.i_file = file;
        return r;
    }

    TempDir dir{"krels3portal"};
    EngineContext ctx;
};

// A request without a tran_id makes at() throw, which fails the test instead of passing unnoticed.
std::vector<uint64_t> tranIds(const std::vector<Request>& requests) {
    std::vector<uint64_t> ids;
    for (const Request& r : requests) ids.push_back(std::stoull(r.fields.at("tran_id")));
    return ids;
}

TEST_F(PortalPosts, TheSessionIsCreatedThenPatchedInTheOrderOfItsChanges) {
    PortalPeer peer(dir.path(), "portal");
    ASSERT_NE(peer.port(), 0);
    usePortal(3, peer.port());
    // A slow portal: the requests queue up behind each other.
    peer.setRules(R"([{"action": "delay", "seconds": 0.2}])");

    StatusRecord first = connection("backing up", 0);
    // The third argument is 0 for the record that opens the session and 1 for those after it: the
    // first becomes a POST to /connection/, later Connection records become PATCHes.
    ASSERT_EQ(krel_web_portal_status(&ctx, &first, 0, 0), 0);
    // Files 1 to 3 repeat the stage the session was created with, so only the change at file 4
    // should put a stage into a PATCH.
    for (uint64_t file = 1; file <= 6; file++) {
        StatusRecord r = connection(file < 4 ? "backing up" : "cleaning up", file);
        ASSERT_EQ(krel_web_portal_status(&ctx, &r, 1, 0), 0);
    }
    StatusRecord message;
    message.kind = "Message";
    message.session_id = LARGEST_SIGNED_SESSION;
    message.m_type = "Error";
    message.message = "cannot open";
    message.file_name = "/home/u/a & b.txt";
    ASSERT_EQ(krel_web_portal_status(&ctx, &message, 1, 0), 0);
    // Posts go out in the background, so the queue has to drain before the peer's list is read.
    close_post_threads(false);

    std::vector<Request> requests = peer.requests();
    // Between 3 and 8 requests can arrive: the creation, one to six PATCHes depending on how many
    // were merged, and the message.
    ASSERT_GE(requests.size(), 3u);
    const Request& create = requests.front();
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.path, "/connection/");
    EXPECT_EQ(create.auth, "Basic " + std::string("cXXzaynofXj5hKz="));  // the default portal credentials
    EXPECT_EQ(create.fields.at("tran_ver"), "1");
    // The session id loses its two lowest bits on the way: (2^63-1) / 4, rounded down, is 2^61-1 =
    // 2305843009213693951. The PATCH path below carries the same number.
    EXPECT_EQ(create.fields.at("session_id"), "2305843009213693951");
    EXPECT_EQ(create.fields.at("password").size(), 64u);
    EXPECT_EQ(create.fields.at("tran_type"), hexOf("Upload"));
    EXPECT_EQ(create.fields.at("email"), hexOf("user@example.test"));
    EXPECT_EQ(create.fields.at("stage"), hexOf("backing up"));
    // connection() never sets this count, so its default goes out, as 2^64-1.
    EXPECT_EQ(create.fields.at("xfer_t_files"), "18446744073709551615");
    EXPECT_EQ(create.fields.at("tran_id"), "0");
    EXPECT_EQ(create.fields.count("i_file"), 0u) << "an unchanged zero is not sent";

    // Later changes are PATCH requests of the session, in order; PATCHes
    // that waited behind the slow portal may have gone out as one.
    std::vector<uint64_t> ids = tranIds(requests);
    // Ids must rise but may skip: merging a waiting PATCH 4 with PATCH 5 leaves only 5.
    for (size_t i = 1; i < ids.size(); i++) EXPECT_LT(ids[i - 1], ids[i]);
    const Request& last = requests.back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.path, "/message/");
    // Text travels as hex, so the & in the name cannot split the form body into another field.
    EXPECT_EQ(last.fields.at("file_name"), hexOf("/home/u/a & b.txt"));
    const Request& lastPatch = requests[requests.size() - 2];
    EXPECT_EQ(lastPatch.method, "PATCH");
    EXPECT_EQ(lastPatch.path, "/connection/2305843009213693951/");
    // However the PATCHes were merged, the newest count wins.
    EXPECT_EQ(lastPatch.fields.at("i_file"), "6");
    bool stageSent = false;
    // Leaves out the creation, which carries the old stage, and the message at the end.
    for (size_t i = 1; i + 1 < requests.size(); i++) {
        if (requests[i].fields.count("stage")) {
            EXPECT_EQ(requests[i].fields.at("stage"), hexOf("cleaning up"));
            stageSent = true;
        }
    }
    EXPECT_TRUE(stageSent) << "the stage is sent once when it changes";
}

TEST_F(PortalPosts, APortalThatAnswers5xxGetsTheRequestAgain) {
    PortalPeer peer(dir.path(), "portal");
    ASSERT_NE(peer.port(), 0);
    usePortal(0, peer.port());
    peer.setRules(R"([{"action": "503", "count": 2}])");
    // The close waits until the queue is empty, however slowly the three
    // attempts go: only a portal silent for minutes would be given up.
    setPortalPostTimings(50, 300000);
    StatusRecord r = connection("starting", 0);
    ASSERT_EQ(krel_web_portal_status(&ctx, &r, 0, 0), 0);
    close_post_threads(false);
    std::vector<Request> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u) << "two refusals, then taken";
    // A retry repeats the same request under its own number instead of taking a new one.
    for (const Request& q : requests) EXPECT_EQ(q.fields.at("tran_id"), "0");
}

TEST_F(PortalPosts, APortalWithAnUntrustedCertificateIsSwitchedOffForPostAndPatchAlike) {
    PortalPeer peer(dir.path(), "rogue");
    ASSERT_NE(peer.port(), 0);
    // Calls the sending function directly, without the queue or ctx, so its return codes can be
    // checked.
    PortalPostTarget target;
    target.portal = 2;
    target.port = peer.port();
    target.https = true;
    target.verifyPeer = 1;
    target.verifyHost = 1;
    target.caBundle = dir.file("krels3.crt");
    std::string url = "https://localhost/connection/1/";
    EXPECT_EQ(http_post_or_patch(target, url, "tran_ver=1", true), (int)CURLE_PEER_FAILED_VERIFICATION);
    // Another URL and a POST instead of a PATCH, but the same portal number: the refusal holds for
    // the portal as a whole.
    EXPECT_EQ(http_post_or_patch(target, "https://localhost/message/", "tran_ver=1", false), -1)
        << "the portal stays switched off";
    // Verification fails during the TLS handshake, before any HTTP is sent.
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(PortalPosts, AStalledPortalHoldsNoWriterAndIsLeftBehindAtTheClose) {
    PortalPeer stalled(dir.path(), "portal");
    ASSERT_NE(stalled.port(), 0);
    usePortal(1, stalled.port());
    stalled.setRules(R"([{"action": "stall", "seconds": 600}])");
    // Each call has to return 0 at once although the first request never gets an answer; the stall
    // would last 600 seconds.
    for (uint64_t file = 0; file < 20; file++) {
        StatusRecord r = connection("backing up", file);
        ASSERT_EQ(krel_web_portal_status(&ctx, &r, 1, 1), 0);
    }
    // The close gives up on the silent portal and ends its thread.
    close_post_threads(true);
    // Only the request in flight reached the peer; the later records were still waiting behind it.
    EXPECT_EQ(stalled.requests().size(), 1u);
}

TEST_F(PortalPosts, NoRequestForLegacyPortalsOrBeforeThePostsAreEnabled) {
    PortalPeer peer(dir.path(), "portal");
    ASSERT_NE(peer.port(), 0);
    usePortal(0, peer.port());
    StatusRecord r = connection("starting", 0);
    // Each condition is tried alone: first posts disabled with a current portal, then posts
    // enabled with a legacy one. Skipping counts as success, hence 0 both times.
    portalPostsEnabled = 0;
    EXPECT_EQ(krel_web_portal_status(&ctx, &r, 1, 1), 0);
    portalPostsEnabled = 1;
    ctx.portalVersion[0] = 1;
    EXPECT_EQ(krel_web_portal_status(&ctx, &r, 1, 1), 0);
    close_post_threads(false);
    EXPECT_TRUE(peer.requests().empty());
}

TEST(PortalFormBodies, AQueuedPatchTakesTheNewerFieldsAndKeepsTheRest) {
    // stage exists only in the older body and stays; i_file goes from 2 to 3 and tran_id from 4 to
    // 5, each in its old place.
    EXPECT_EQ(mergeFormBodies("tran_ver=1&stage=41&i_file=2&tran_id=4", "tran_ver=1&i_file=3&tran_id=5"),
              "tran_ver=1&stage=41&i_file=3&tran_id=5");
    // A field only the newer one carries goes before the tail fields, which
    // end every request.
    EXPECT_EQ(mergeFormBodies("stage=41&tran_id=4&client_date=2026-01-02T03:04:05",
                              "i_perc=7&tran_id=5&client_date=2026-01-02T03:04:06"),
              "stage=41&i_perc=7&tran_id=5&client_date=2026-01-02T03:04:06");
    // Only the length is shown, 20 characters here, so neither the password nor the address
    // appears.
    EXPECT_EQ(redactedBody("password=abc&email=x"), "[20 bytes, not shown]");
}

}  // namespace
