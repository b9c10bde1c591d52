// Account registration against the registration server of the
// storage-service test peer: the enciphered request of a storage-service
// slot and the provider's form, the numbered result lines, and the key
// chain afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/register.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/storage_methods.h"
#include "foundation/testseam.h"
#include "storage/winsvc.h"
#include "support/test_support.h"
#include "support/winsvc_peer.h"

namespace fs = std::filesystem;

namespace {

// The one slot the fixture fills in; the tests index the per-slot arrays of ctx with it.
constexpr int SLOT = 2;

// The kind follows from the first word and the brackets together. A $create or $reuse needs a
// second bracket with the key, which becomes the text; without it the kind is the matching NO_KEY
// one and the text is empty. After -ERR a leading "!" is dropped, so "[!Account suspended]" and
// "[no bang]" both give plain messages.
TEST(RegistrationReply, TheBracketsSayWhatTheServerMeant) {
    struct {
        const char* reply;
        RegistrationReplyKind kind;
        const char* text;
    } cases[] = {
        {"+OK [$create][A1B2]", REPLY_CREATED, "A1B2"},
        {"+OK welcome [$reuse] [C3]", REPLY_REUSED, "C3"},
        {"+OK [$create]", REPLY_CREATED_NO_KEY, ""},
        {"+OK [$reuse]", REPLY_REUSED_NO_KEY, ""},
        {"+OK [Quota changed]", REPLY_OK_MESSAGE, "Quota changed"},
        {"+OK", REPLY_OK_NO_BRACKET, ""},
        {"-ERR [!Account suspended]", REPLY_MESSAGE, "Account suspended"},
        {"-ERR [no bang]", REPLY_MESSAGE, "no bang"},
        {"something else", REPLY_UNEXPECTED, ""},
    };
    for (const auto& c : cases) {
        RegistrationReply r = parseRegistrationReply(c.reply);
        EXPECT_EQ(r.kind, c.kind) << c.reply;
        EXPECT_EQ(r.text, c.text) << c.reply;
    }
}

// Starts a peer on the loopback address and points both the registration host and SLOT at its
// port. The globals that SetUp changes outlive a test, so TearDown has to set them again.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<winsvctest::WinsvcPeer>();
        // Under CI a peer that cannot start is a failure, elsewhere only a skip. This check comes
        // first because both macros return from SetUp.
        if (!peer->ok() && getenv("CI") != nullptr) FAIL() << peer->why();
        if (!peer->ok()) GTEST_SKIP() << peer->why();
        serverTextFirstDelayMs = 1;
        registrationGarbledWaitMs = 0;
        // Transport keys are dropped here and again in TearDown, so that no test starts with those
        // of an earlier test's peer.
        forgetTransportKeys();
        freeINI(&ctx);
        ctx.brand = "regtest";
        ctx.path = install.path();
        ctx.cache = install.path();
        ctx.account = "run-account";
        ctx.computer = "mac";
        ctx.domain = "home";
        ctx.organization = "Org";
        // The same port serves the slot below, so one peer records the enciphered request and the
        // form in a single list, in order of arrival.
        ctx.registrationhost = "127.0.0.1:" + std::to_string(peer->port());
        ctx.rname[SLOT] = "Service";
        ctx.rmethod[SLOT] = METHOD_WINSVC;
        ctx.rflags[SLOT] = 1;
        ctx.rdataport[SLOT] = (uint16_t)peer->port();
        ctx.rregport[SLOT] = (uint16_t)peer->port();
        setProtectedField(&ctx, &ctx.rhostfqdn[SLOT], "127.0.0.1");
        setProtectedField(&ctx, &ctx.rregfqdn[SLOT], "127.0.0.1");
        setProtectedField(&ctx, &ctx.EKey, "users-encryption-key");
        // The peer's certificate file goes into the folder ctx.path names, under the brand's name.
        fs::copy_file(peer->caFile(), install.file("regtest.crt"));
        setLogPath(install.file("run.log"));
        // With debug lines on, the search for the encryption key in TearDown covers them as well.
        setLogDebug(true);
    }
    // GoogleTest calls this after a skip or a fatal failure in SetUp too, when there may be no
    // usable peer and no log; hence the condition around the log check.
    void TearDown() override {
        if (peer && peer->ok()) {
            EXPECT_EQ(testsupport::readFile(install.file("run.log")).find("users-encryption-key"), std::string::npos);
        }
        // Takes back the stub method's facts even when a failed ASSERT left the test early.
        resetStorageMethodFactsForTests();
        resetLogger();
        forgetTransportKeys();
        serverTextFirstDelayMs = 100;
        registrationGarbledWaitMs = 15000;
    }

    // Returns what the registration printed. The return code is expected to be 0 even for a
    // refused registration: the outcome is told by the number that starts the line. The names are
    // passed with their quotes, as a command line might hold them.
    std::string registerQuietly(bool quiet, bool direct) {
        RegistrationRequest request;
        request.firstName = "\"Ada\"";
        request.billCode = "\"\"";
        request.quiet = quiet;
        request.direct = direct;
        testing::internal::CaptureStdout();
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value; the
        // capture is thus ended in either case.
        EXPECT_EQ(registerComputer(&ctx, SLOT, request), 0);
        return testing::internal::GetCapturedStdout();
    }

    std::unique_ptr<winsvctest::WinsvcPeer> peer;
    testsupport::TempDir install{"krels3reg"};
    EngineContext ctx;
};

TEST_F(Registration, ANewAccountIsRegisteredDirectlyThenWithTheProviderAndKept) {
    EXPECT_EQ(registerQuietly(false, true), "0 New account registered.\n");
    auto regs = peer->registrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].kind, "enc");
    // The slot had no account: the run's is registered and kept, with the
    // encryption key as the password.
    EXPECT_EQ(regs[0].account, "run-account");
    EXPECT_EQ(regs[0].firstName, "Ada");
    // The bill code passed was just a pair of quotes, so the request carries one beginning with
    // KREL instead. Searching with rfind from position 0 tests for a prefix.
    EXPECT_EQ(regs[0].billCode.rfind("KREL", 0), 0u);
    EXPECT_EQ(regs[1].kind, "form");
    EXPECT_EQ(DecryptProtectedField(&ctx, &ctx.raccount[SLOT]), "run-account");
    EXPECT_EQ(DecryptProtectedField(&ctx, &ctx.rpass[SLOT]), "users-encryption-key");
    EXPECT_TRUE(fs::exists(install.file("regtest.key")));

    // Known now: reused, and nothing more is sent.
    EXPECT_EQ(registerQuietly(false, true), "0 Registration was successful.\n");
    // Two requests from the first call and one from this one: a reused account sends no form.
    EXPECT_EQ(peer->registrations().size(), 3u);
    // The quiet flag silences the result line but not the registration itself.
    EXPECT_EQ(registerQuietly(true, true), "");
}

TEST_F(Registration, EveryOtherReplyIsANumberedLineOfItsOwn) {
    // The lines for unexpected replies end with this host; the others do not.
    std::string host = "Host: https://127.0.0.1:" + std::to_string(peer->port()) + "/.\n";
    struct {
        const char* reply;
        std::string line;
    } cases[] = {
        {"-ERR [!Account suspended]", "9 Account suspended\n"},
        {"+OK [Quota\\r\\nchanged]", "7 Quota  changed\n"},
        {"+OK [$create]", "5 Registration failed.  Unexpected response received: +OK [$create].  " + host},
        {"+OK fine", "8 Registration failed.  Unexpected response received: +OK fine.  " + host},
        {"busy\\r\\ntoday", "10 Registration failed.  Unexpected response received: busy  today.  " + host},
        {"+OK [$reuse][00112233445566778899AABBCCDDEEFF]",
         "12 Registration failed.  Garbled encryption traffic.  Please contact technical support.\n"},
    };
    for (const auto& c : cases) {
        // The reply goes into the JSON as it stands, so its backslash pairs are JSON escapes for
        // CR and LF. Each of the two becomes a space on the way out: "Quota\r\nchanged" prints as
        // "Quota  changed".
        peer->setFaults(std::string(R"([{"op": "reg", "action": "body", "body": ")") + c.reply + R"("}])");
        EXPECT_EQ(registerQuietly(false, false), c.line) << c.reply;
    }
    // Replies made by the fault are not recorded as registrations.
    EXPECT_EQ(peer->registrations().size(), 0u);
}

// How a slot registers is its method's row's say: a method the build does
// not have registers in each style as the build's own method of that style.
TEST_F(Registration, AMethodRegistersInTheStyleOfItsRow) {
    const unsigned STUB_METHOD = STORAGE_METHOD_ROWS;
    struct {
        StorageRegistration style;
        std::string out;
        std::vector<std::string> sent;  // the kinds of request the peer took
    } cases[] = {
        {REGISTRATION_ENCIPHERED, "0 New account registered.\n", {"enc", "form"}},
        {REGISTRATION_FORM, "0 Registration was successful.\n", {"form"}},  // the peer's form reuses
        {REGISTRATION_ACCOUNT_ONLY, "\n", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE((int)c.style);
        StorageMethodFacts facts;
        facts.word = "stub";
        facts.registration = c.style;
        setStorageMethodFactsForTests(STUB_METHOD, &facts);
        // A new account each time, from the run, on a slot that has none.
        ctx.account = "stub-account-" + std::to_string(n++);
        ctx.rmethod[SLOT] = (uint16_t)STUB_METHOD;
        // The round before left its account and password in the slot; they are emptied so that the
        // run's new account is taken up.
        setProtectedField(&ctx, &ctx.raccount[SLOT], "");
        setProtectedField(&ctx, &ctx.rpass[SLOT], "");
        // The peer's list grows over the rounds, so each round looks just at the entries from this
        // index on.
        size_t before = peer->registrations().size();

        EXPECT_EQ(registerQuietly(false, true), c.out);
        auto regs = peer->registrations();
        // Must stop the test on a mismatch, as the loop below indexes regs by the expected count.
        ASSERT_EQ(regs.size() - before, c.sent.size());
        for (size_t i = 0; i < c.sent.size(); i++) {
            EXPECT_EQ(regs[before + i].kind, c.sent[i]);
            EXPECT_EQ(regs[before + i].account, ctx.account);
        }
        // The slot keeps the run's account, under its method's kind.
        EXPECT_EQ(DecryptProtectedField(&ctx, &ctx.raccount[SLOT]), ctx.account);
        EXPECT_EQ(ctx.rmethod[SLOT], STUB_METHOD);
    }
}

TEST_F(Registration, AServerThatCannotBeReachedIsLineFour) {
    // Nothing listens on a port that was just found free, so the connection fails.
    ctx.registrationhost = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    std::string out = registerQuietly(false, false);
    // Just the number and the opening words are compared, then a part of the address; the rest of
    // the line is left open.
    EXPECT_EQ(out.rfind("4 Registration failed.  ", 0), 0u) << out;
    EXPECT_NE(out.find("kreltest.php"), std::string::npos) << out;
}

}  // namespace
