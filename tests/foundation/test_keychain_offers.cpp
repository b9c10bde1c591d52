// Which vault slot of a key chain from elsewhere (a vault's upgrade folder,
// a take-over's archive) is one of the installation's own destinations:
// the same storage method, host (in any case), data port and account. Only
// such a slot may bring a new password; every other one is listed with the
// command that adds it, and never taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/keychain_offers.h"
#include "foundation/storage_methods.h"

namespace {

struct Destination {
    unsigned method;
    const char* host;
    uint16_t port;
    const char* account;
};

void setSlot(EngineContext* ctx, int slot, const Destination& d, const char* password) {
    size_t s = (size_t)slot;
    ctx->rmethod[s] = (uint16_t)d.method;
    ctx->rdataport[s] = d.port;
    ctx->rflags[s] = 1;
    ctx->rname[s] = "Vault";
    ASSERT_EQ(setProtectedField(ctx, &ctx->rhostfqdn[s], d.host), 0);
    ASSERT_EQ(setProtectedField(ctx, &ctx->raccount[s], d.account), 0);
    ASSERT_EQ(setProtectedField(ctx, &ctx->rpass[s], password), 0);
}

void fresh(EngineContext* ctx) {
    freeINI(ctx);
    ctx->brand = "krels3";
    ctx->path = "/opt/krels3";
}

TEST(KeyChainOffers, AVaultSlotIsTheInstallationsOwnOnlyForTheSameMethodHostPortAndAccount) {
    const Destination own = {METHOD_S3, "store.example", 443, "AKIAOWN"};
    const struct {
        const char* what;
        Destination offered;
        bool same;
    } cases[] = {
        {"the same destination", own, true},
        {"its host in other case", {METHOD_S3, "STORE.Example", 443, "AKIAOWN"}, true},
        {"another account on the same store", {METHOD_S3, "store.example", 443, "AKIAOTHER"}, false},
        {"the account in other case", {METHOD_S3, "store.example", 443, "akiaown"}, false},
        {"no account", {METHOD_S3, "store.example", 443, ""}, false},
        {"another host", {METHOD_S3, "other.example", 443, "AKIAOWN"}, false},
        {"another port", {METHOD_S3, "store.example", 8443, "AKIAOWN"}, false},
        {"another method", {METHOD_WINSVC, "store.example", 443, "AKIAOWN"}, false},
    };
    EngineContext installation;
    fresh(&installation);
    setSlot(&installation, 2, own, "own-password");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineContext offered;
        fresh(&offered);
        setSlot(&offered, 5, c.offered, "offered-password");
        EXPECT_EQ(keyChainSameSlot(&installation, installation, 2, offered, 5), c.same);
        EXPECT_EQ(keyChainSameSlot(&installation, offered, 5, installation, 2), c.same);
        std::vector<std::string> lines = keyChainOffersBeyondOwn(&installation, offered, "krels3.key from a vault");
        ASSERT_EQ(lines.size(), c.same ? 0u : 1u);
        if (c.same) continue;
        EXPECT_EQ(lines[0].rfind("The key chain krels3.key from a vault also names vault slot 5, [Vault] (", 0), 0u)
            << lines[0];
        for (const char* secret : {"offered-password", "own-password"})
            EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
        if (*c.offered.account) {
            EXPECT_EQ(lines[0].find(c.offered.account), std::string::npos) << lines[0];
        }
    }
}

}  // namespace
