// The run preamble against local vault folders and fake storage-service
// slots that pass, fail, are disabled or move no data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "engine/dispatcher.h"
#include "engine/preamble.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/services.h"
#include "foundation/settings_load.h"
#include "foundation/testseam.h"
#include "storage/s3.h"
#include "storage/slots.h"
#include "support/https_peer.h"
#include "support/storage_rows.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// What each fake storage-service slot answers, and how often it was asked.
struct FakeSlot {
    int login = 0;       // result of the login test
    int throughput = 0;  // result of the throughput test
    int loginCurl = 0;   // libcurl's code of a login that met no answer, passed on as the service does
    int logins = 0;
};
std::array<FakeSlot, SLOT_COUNT> fakes;

int fakeCredentials(const SlotCall& call) {
    fakes[call.slot].logins++;
    if (fakes[call.slot].loginCurl != 0) return passCurlCode(fakes[call.slot].loginCurl);
    return fakes[call.slot].login;
}

int fakeBandwidth(const SlotCall& call, double* up, double* down) {
    if (fakes[call.slot].throughput != 0) {
        *up = 0.5;  // a failed test may leave figures behind
        return fakes[call.slot].throughput;
    }
    *up = 5;
    *down = 6;
    return 0;
}

constexpr uint32_t ENABLED = 1;
constexpr uint32_t LISTED_ONLY = 2;

class Preamble : public ::testing::Test {
protected:
    // Tests that run the preamble more than once call it again for a fresh
    // context, run and log file.
    void SetUp() override {
        ctx = EngineContext();
        run = CommandRun();
        fakes = {};
        resetRunServices();
        setPreambleUpgradesForTests(false);
        StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
        row.credentials = fakeCredentials;
        row.bandwidth = fakeBandwidth;
        setStorageMethodOpsForTests(METHOD_WINSVC, &row);

        resetRunValues();
        throughputTestMB = 8;
        resetLogger();
        logPath = dir.file("run" + std::to_string(++runs) + ".html");
        setLogPath(logPath);
        setLogDebug(true);
        setLogFatalFlag(&ctx);
        registerLogContext(&ctx);

        ctx.path = dir.path();
        ctx.brand = "krels3";
        ctx.account = "acct";
        ctx.domain = "dom";
        ctx.computer = "pc";
        ctx.cache = dir.file("cache");
        ctx.vault = dir.file("vault");
        mkdir(ctx.cache.c_str(), 0700);
        mkdir(ctx.vault.c_str(), 0755);
        ctx.doremote = 1;
        // The certificate bundle is in place, so that runs do not write it.
        writeFile(certificateBundlePath(&ctx), std::string(caBundleLength(), 'x'));
    }

    void TearDown() override {
        // The session the preamble started names this test's context, which
        // goes with the test.
        resetStatusForTests();
        resetRunServices();
        resetStorageMethodOpsForTests();
        setPreambleUpgradesForTests(true);
        resetLogger();
    }

    // A remote slot as the settings load leaves it (a storage-service slot
    // needs a registration host to be used at all).
    void addSlot(int slot, uint16_t method, uint32_t flags, const char* host = "",
                 const char* registrationHost = "127.0.0.1") {
        ctx.rmethod[slot] = method;
        ctx.rflags[slot] = flags;
        ctx.rname[slot] = "R" + std::to_string(slot);
        setProtectedField(&ctx, &ctx.rhostfqdn[slot], host);
        setProtectedField(&ctx, &ctx.rregfqdn[slot], registrationHost);
        if (flags & 3) ctx.rindices |= (uint16_t)(1u << (slot - 1));
    }

    bool preamble(const std::string& option) {
        run.words = {"krels3", option};
        run.option = option;
        return runEnginePreamble(&ctx, &run);
    }

    std::string log() { return readFile(logPath); }
    bool logged(const std::string& text) { return log().find(text) != std::string::npos; }

    TempDir dir;
    std::string logPath;
    int runs = 0;
    EngineContext ctx;
    CommandRun run;
};

TEST_F(Preamble, OnlyVaultsThatPassRemainInTheRun) {
    ctx.dolocal = 1;
    addSlot(2, VDB_WINSVC, ENABLED, "store.example");
    addSlot(3, VDB_WINSVC, ENABLED);
    fakes[3].login = STORAGE_LOGIN_REFUSED;
    addSlot(4, VDB_FTP, ENABLED);
    addSlot(5, VDB_WINSVC, LISTED_ONLY);
    addSlot(6, 9, ENABLED);
    addSlot(7, VDB_WINSVC, ENABLED);
    fakes[7].throughput = -77577;

    ASSERT_TRUE(preamble("-upload"));

    EXPECT_EQ(ctx.usableSlots, 0b00000101);
    // Failed and no-data slots are out; the listed-only slot keeps its bit.
    EXPECT_EQ(remoteSlotsNow(&ctx), 0b0010010);
    EXPECT_EQ(ctx.dolocal, 1);
    EXPECT_EQ(fakes[3].logins, 1);
    EXPECT_EQ(fakes[5].logins, 0) << "a slot that is not enabled is never contacted";
    EXPECT_EQ(ctx.throughputUp[2], 5);
    EXPECT_EQ(ctx.throughputUp[7], 0) << "a left-out slot reports no figures";
    EXPECT_GT(ctx.throughputUp[0], 0.1);
    // The last slot tested failed, yet the run goes on with a clean result.
    EXPECT_EQ(run.carried, 0);
    EXPECT_FALSE(run.runEnded);
    EXPECT_EQ(ctx.fatalFlag, 0);

    EXPECT_TRUE(logged("Network : Local: throughput upload (write): "));
    EXPECT_TRUE(logged("Network : R2: throughput upload (write): 5.000 Mbs, download (read): 6.000 Mbs to store.example"));
    EXPECT_TRUE(logged("Error   : Cannot access R3, invalid account/password provided (67); skipping backup/restore with this server"));
    EXPECT_TRUE(logged("Warning : R4: storage method 2 moves no data on this platform; skipping backup/restore with this server"));
    EXPECT_TRUE(logged("Warning : R6: illegal method 9 for remote: 6"));
    EXPECT_TRUE(logged("Error   : Cannot test throughput to R7 (-77577); skipping backup/restore with this server"));
    EXPECT_FALSE(logged("R5"));
    EXPECT_TRUE(logged("proceeding with -upload"));
}

// A storage-service slot without a registration host could get no key for
// any request: it is left out with an Error naming it, and never asked.
TEST_F(Preamble, AServiceSlotWithoutARegistrationHostIsLeftOutUnasked) {
    ctx.dolocal = 1;
    addSlot(1, VDB_WINSVC, ENABLED, "store.example", "");
    addSlot(2, VDB_WINSVC, ENABLED, "store.example");

    ASSERT_TRUE(preamble("-upload"));
    EXPECT_EQ(ctx.usableSlots, 0b00000101);
    EXPECT_EQ(fakes[1].logins, 0);
    EXPECT_EQ(fakes[2].logins, 1);
    EXPECT_TRUE(logged("Error   : Cannot use R1 (slot 1): no registration host is set, so no transport key can be "
                       "had; skipping backup/restore with this server"));
}

// A storage-service login that met no answer (the network) refused
// nothing: its Error says why, not that the account or password is wrong.
// A login the service refused still says so.
TEST_F(Preamble, ALoginThatMetNoAnswerIsNotSaidToBeRefused) {
    ctx.dolocal = 1;
    addSlot(2, VDB_WINSVC, ENABLED, "store.example");
    fakes[2].loginCurl = 7;
    addSlot(3, VDB_WINSVC, ENABLED, "store.example");
    fakes[3].login = STORAGE_LOGIN_REFUSED;

    ASSERT_TRUE(preamble("-upload"));
    EXPECT_EQ(ctx.usableSlots, 0b1);
    EXPECT_TRUE(logged("Error   : Cannot access R2, the login could not be made (7): libcurl error 7 (Couldn't "
                       "connect to server), so the account and password could not be checked; skipping "
                       "backup/restore with this server"))
        << log();
    EXPECT_FALSE(logged("Cannot access R2, invalid account/password provided"));
    EXPECT_TRUE(logged("Error   : Cannot access R3, invalid account/password provided (67); skipping backup/restore "
                       "with this server"));
}

// A local vault that cannot be written is left out like any other vault; the
// back end's Fatal Error lines do not stop a run that still has one.
TEST_F(Preamble, FailingLocalVaultIsLeftOut) {
    ctx.dolocal = 1;
    ctx.vault = dir.file("missing");
    ctx.rigoroussync = 1;
    addSlot(1, VDB_WINSVC, ENABLED);

    ASSERT_TRUE(preamble("-sync"));

    EXPECT_EQ(ctx.usableSlots, 0b10);
    EXPECT_EQ(localVaultNow(&ctx), 0);
    EXPECT_EQ(rigorousSyncNow(&ctx), 0);
    EXPECT_EQ(ctx.fatalFlag, 0);
    EXPECT_EQ(run.carried, 0);
    EXPECT_TRUE(logged("Error   : Cannot test throughput to Local (-7); skipping backup/restore with this server"));
}

TEST_F(Preamble, RunEndsThroughTheFinisherWhenNoVaultRemains) {
    struct Case {
        const char* name;
        bool missingLocal;
        uint16_t remoteMethod;
        int remoteLogin;
    };
    const Case cases[] = {
        {"local and remote fail", true, VDB_WINSVC, STORAGE_LOGIN_REFUSED},
        {"local fails", true, 0, 0},
        {"only a no-data slot", false, VDB_SFTP, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ctx.dolocal = c.missingLocal ? 1 : 0;
        ctx.vault = dir.file("missing");
        if (c.remoteMethod) addSlot(1, c.remoteMethod, ENABLED);
        fakes[1].login = c.remoteLogin;

        EXPECT_FALSE(preamble("-upload"));
        EXPECT_TRUE(run.runEnded);
        // The run exits with what its closing records hold.
        EXPECT_GT(run.carried, 0);
        EXPECT_EQ(run.carried, closingRunCode.load());
        EXPECT_TRUE(logged("Error   : None of the enabled vaults can be used in this run; ending it"));
        EXPECT_TRUE(logged("End     : Exiting with "));
        EXPECT_FALSE(logged("Exiting with no errors"));
        EXPECT_FALSE(logged("proceeding with"));
    }
}

TEST_F(Preamble, NothingEnabledIsNotAFailure) {
    // A fresh installation: no local vault, no remote slot.
    ASSERT_TRUE(preamble("-date"));
    EXPECT_EQ(ctx.usableSlots, 0);
    EXPECT_FALSE(logged("Error"));

    // Both sides switched off is a fatal setting, which the finisher of the
    // command records; the command itself still runs.
    SetUp();
    ctx.doremote = 0;
    ASSERT_TRUE(preamble("-date"));
    EXPECT_TRUE(logged("Fatal Error: Both remote and local backups are turned off in INI"));
    EXPECT_EQ(ctx.fatalFlag, 1);
}

TEST_F(Preamble, DisabledRemoteSideTestsOnlyTheLocalVault) {
    ctx.dolocal = 1;
    ctx.doremote = 0;
    addSlot(1, VDB_WINSVC, ENABLED);

    ASSERT_TRUE(preamble("-sel"));
    EXPECT_EQ(remoteSlotsNow(&ctx), 0);
    EXPECT_EQ(ctx.usableSlots, 1);
    EXPECT_EQ(fakes[1].logins, 0);
    std::string text = log();
    const std::string warning = "Warning : User has disabled remote backups via GUI or INI setting";
    size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(warning, first + warning.size()), std::string::npos);

    // A command that keeps remote slots listed still does not contact them.
    SetUp();
    ctx.doremote = 0;
    ctx.dolocal = 1;
    addSlot(1, VDB_WINSVC, ENABLED);
    ASSERT_TRUE(preamble("-connect"));
    EXPECT_EQ(ctx.rindices, 1);
    EXPECT_EQ(ctx.usableSlots, 1);
    EXPECT_EQ(fakes[1].logins, 0);
}

TEST_F(Preamble, ConnectTriesEverySlotAndReportsSuccessOnlyWhenAllPass) {
    addSlot(1, VDB_WINSVC, ENABLED);
    addSlot(2, VDB_WINSVC, ENABLED);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(preamble("-connect"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Trying: R1\nTrying: R2\nConnection test(s) completed successfully\n");

    // The vault that failed is named, with why, below its Trying line.
    fakes[2].login = STORAGE_LOGIN_REFUSED;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(preamble("-connect"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Trying: R1\nTrying: R2\nFAILED: vault R2: the storage service refused the login\n");
    EXPECT_EQ(ctx.usableSlots, 0b10);
    EXPECT_EQ(ctx.throughputUp[2], 0);
}

TEST_F(Preamble, UntestedRunsStillLogIn) {
    // -impersonate measures nothing: remote slots log in, the local vault is
    // taken as it is.
    throughputTestMB = 0;
    ctx.dolocal = 1;
    ctx.vault = dir.file("missing");
    addSlot(1, VDB_WINSVC, ENABLED);
    run.words = {"krels3", "-impersonate", "dom", "pc"};
    run.option = "-impersonate";
    ASSERT_TRUE(runEnginePreamble(&ctx, &run));
    EXPECT_EQ(ctx.usableSlots, 0b11);
    EXPECT_EQ(fakes[1].logins, 1);
    EXPECT_EQ(ctx.throughputUp[1], 0);
    // The run logs into a file of its own, which starts with the header.
    std::string own = readFile(dir.file("impersonate_log.html"));
    EXPECT_EQ(own.find("<!DOCTYPE"), 0u);
    EXPECT_NE(own.find("Info    : Account    acct"), std::string::npos);
    EXPECT_EQ(tranType, "Other");
}

TEST_F(Preamble, HeaderAndRunValues) {
    ctx.maxupspeed = 300;
    ctx.conservememory = 0;
    ASSERT_TRUE(preamble("-UPLOAD"));
    std::string text = log();
    size_t account = text.find("Info    : Account    acct");
    size_t version = text.find("Info    : Version    26.05.22.000000000.osx [krels3]");
    size_t source = text.find("System  : Source     dom\\pc");
    size_t memory = text.find("System  : Memory conservation option has been disabled so using memory based DBs");
    ASSERT_NE(account, std::string::npos);
    EXPECT_LT(account, version);
    EXPECT_LT(version, source);
    EXPECT_LT(source, memory);
    EXPECT_NE(memory, std::string::npos);
    EXPECT_EQ(tranType, "Upload");
    EXPECT_EQ(backupRunFlag, 1);
    EXPECT_EQ(runKind, 5);
    EXPECT_EQ(uploadThrottle, 300);
    EXPECT_EQ(portalPostsEnabled, 1);

    SetUp();
    ASSERT_TRUE(preamble("-rbet"));
    EXPECT_EQ(tranType, "Download");
    EXPECT_EQ(runKind, 6);
    EXPECT_EQ(backupRunFlag, 0);
    EXPECT_TRUE(logged("restore using -rbet"));

    SetUp();
    ctx.portalProtocol.fill(1);
    ASSERT_TRUE(preamble("-plugins"));
    EXPECT_EQ(ctx.portalProtocol[7], 0);
}

TEST_F(Preamble, CriticalFolderEndsTheRunAsFatal) {
    ctx.dolocal = 1;
    addSlot(1, VDB_WINSVC, ENABLED);
    run.criticalFolderFlag = 1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(preamble("-upload"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(run.runEnded);
    // Recorded as fatal, so it does not exit as a success either.
    EXPECT_EQ(run.carried, 911);
    EXPECT_EQ(fakes[1].logins, 0);
    EXPECT_NE(out.find("return code is 911; check log file for more details"), std::string::npos);
    EXPECT_TRUE(logged("Fatal Error: Exiting due to invalid path specified in a critical INI setting such as "
                       "cache, logs, auxiliary, or local backup vault folder."));
}

TEST_F(Preamble, CertificateBundleIsReplacedUnlessItHasTheRightSize) {
    std::string path = certificateBundlePath(&ctx);
    EXPECT_EQ(path, dir.file("krels3.crt"));
    std::string same(caBundleLength(), 'y');
    writeFile(path, same);
    ASSERT_TRUE(preamble("-date"));
    EXPECT_EQ(readFile(path), same);
    EXPECT_FALSE(logged("PEM:"));

    writeFile(path, "short");
    ASSERT_TRUE(preamble("-date"));
    EXPECT_EQ(readFile(path).size(), caBundleLength());
    EXPECT_NE(readFile(path), same);
    EXPECT_TRUE(logged("PEM:2    " + path));

    unlink(path.c_str());
    ASSERT_TRUE(preamble("-date"));
    EXPECT_EQ(readFile(path).size(), caBundleLength());
    EXPECT_TRUE(logged("PEM:1    " + path));

    // An authority appended after the built-in bundle stays.
    std::string extended = readFile(path) + "-----BEGIN CERTIFICATE-----\nOWN\n-----END CERTIFICATE-----\n";
    writeFile(path, extended);
    ASSERT_TRUE(preamble("-date"));
    EXPECT_EQ(readFile(path), extended);

    EngineContext other;
    other.brand = "krels3";
    other.path = "\\\\?\\C:\\Data";
    EXPECT_EQ(certificateBundlePath(&other), "C:\\Data/krels3.crt");
    other.path = "/opt\\x";
    EXPECT_EQ(certificateBundlePath(&other), "/opt/x/krels3.crt");
}

// An S3 store whose TLS certificate no authority of the bundle vouches for:
// its slot is left out with an Error that says so, not one that blames the
// account or the key, which were never checked.
TEST_F(Preamble, AnS3StoreWhoseCertificateIsNotTrustedIsNotSaidToRefuseTheKey) {
    ASSERT_TRUE(testsupport::makeLoopbackCertificate(dir.path(), "store"));
    testsupport::HttpsPeer store(dir.path(), "store", dir.path(), "<ListAllMyBucketsResult/>");
    ASSERT_NE(store.port(), 0) << store.errors();
    // The built-in bundle alone: public authorities, not the store's own.
    unlink(certificateBundlePath(&ctx).c_str());
    ASSERT_EQ(installCABundle(&ctx), 0);
    s3ResetState();
    s3RetryWaitMs = 10;
    ctx.dolocal = 1;
    addSlot(1, VDB_S3, ENABLED, ("127.0.0.1:" + std::to_string(store.port())).c_str());
    setProtectedField(&ctx, &ctx.raccount[1], "AKIDEXAMPLE");
    setProtectedField(&ctx, &ctx.rpass[1], "a-secret-the-store-never-saw");

    ASSERT_TRUE(preamble("-upload"));
    s3ResetState();
    s3RetryWaitMs = 5000;
    EXPECT_EQ(remoteSlotsNow(&ctx) & 1u, 0u);
    EXPECT_EQ(ctx.usableSlots, 0b1);
    EXPECT_TRUE(logged("Error   : Cannot access R1, the store's TLS certificate could not be verified (-1): "))
        << log();
    EXPECT_TRUE(logged("; the account and key could not be checked; skipping backup/restore with this server"));
    EXPECT_FALSE(logged("invalid account/secret key"));
    EXPECT_EQ(store.requests(), "");  // no request reached it
}

}  // namespace
