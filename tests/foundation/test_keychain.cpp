#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/settings.h"
#include "foundation/storage_methods.h"
#include "foundation/testseam.h"
#include "foundation/aes.h"
#include "foundation/text.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::string plain(const EngineContext* ctx, const ProtectedField& field) {
    char out[512];
    DecryptProtectedField(ctx, &field, out);
    return out;
}

class KeyChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        logPath = dir.file("run.html");
        fresh(&ctx);
    }
    void TearDown() override {
        resetStorageMethodFactsForTests();
        resetLogger();
    }

    // A reset context; the reset also clears the logger, so it is set again.
    void fresh(EngineContext* c) {
        freeINI(c);
        c->brand = "krels3";
        c->path = dir.path();
        setLogPath(logPath);
        setLogFatalFlag(&ctx);
    }
    std::string keyPath() const { return dir.file("krels3.key"); }

    // A key chain with every kind of entry, written through the setters.
    void fill() {
        ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY,
                                   {.host = "PC1", .account = "Acct", .value = "WorkGroup"}),
                  0);
        ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_EKEY, KEYCHAIN_EKEY, {.value = "\"secret-key-1\""}), 0);
        ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_SHARE_KEY, KEYCHAIN_SHARE_KEY, {.value = "share-key"}), 0);
        ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_SMTP_PASSWORD, KEYCHAIN_SMTP_PASSWORD, {.value = "smtp-pw"}),
                  0);
        ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_SQL, KEYCHAIN_SQL, {.value = "sqluser", .value2 = "sqlpass"}),
                  0);
        ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_MASTER_KEY, KEYCHAIN_MASTER_KEY, {.value = "Master-Key"}), 0);
        ASSERT_EQ(write_portal(&ctx, &ctx, 2, 2, 8443, 1, "'portal.example.com'", 1, 1), 0);
        ASSERT_EQ(setKeyChainSlot(&ctx, &ctx, 1, 1,
                                  {.label = "Twenty character lbl",
                                   .host = "s3.example.com",
                                   .account = "AKIAUPPER",
                                   .value = "s3-secret",
                                   .flags = "1",
                                   .dataPort = 443}),
                  0);
        ASSERT_EQ(setKeyChainSlot(&ctx, &ctx, 7, 5,
                                  {.label = "Caf\xC3\xA9 vault",
                                   .host = "svc.example.com",
                                   .account = "UserName",
                                   .value = "pass-word",
                                   .value2 = "reg.example.com",
                                   .flags = "3",
                                   .dataPort = 8443,
                                   .regPort = 8444}),
                  0);
        ctx.lockGUI = 1;
        ASSERT_EQ(writeKeyChainFile(&ctx, &ctx, keyPath().c_str(), KEYCHAIN_NONE, 0), 0);
    }

    std::vector<std::string> datedCopies() const {
        std::vector<std::string> names;
        DIR* d = opendir(dir.path().c_str());
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() == strlen("krels3YYYYMMDD-HHMMSS.key") && n.compare(0, 6, "krels3") == 0 &&
                n[14] == '-' && n.substr(n.size() - 4) == ".key")
                names.push_back(n);
        }
        closedir(d);
        return names;
    }

    TempDir dir;
    EngineContext ctx;
    std::string logPath;
};

TEST_F(KeyChainTest, WriteAndReadBackEveryEntry) {
    fill();
    struct stat st;
    ASSERT_EQ(stat(keyPath().c_str(), &st), 0);
    EXPECT_EQ((size_t)st.st_size, KEYCHAIN_FILE_SIZE);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EngineContext back;
    fresh(&back);
    ASSERT_EQ(readKeyChainFile(&back, &back, keyPath().c_str()), 0);
    EXPECT_EQ(back.account, "Acct");
    EXPECT_EQ(back.computer, "PC1");
    EXPECT_EQ(back.domain, "WorkGroup");
    EXPECT_EQ(plain(&back, back.EKey), "secret-key-1");
    EXPECT_EQ(plain(&back, back.ShareKey), "share-key");
    EXPECT_EQ(plain(&back, back.smtp_password), "smtp-pw");
    EXPECT_EQ(plain(&back, back.sql_user), "sqluser");
    EXPECT_EQ(plain(&back, back.sql_pass), "sqlpass");
    EXPECT_EQ(plain(&back, back.keypass), "Master-Key");
    EXPECT_EQ(plain(&back, back.portalHost[2]), "portal.example.com");
    EXPECT_EQ(back.portalProtocol[2], 2);
    EXPECT_EQ(back.portalPort[2], 8443);
    EXPECT_EQ(back.portalVersion[2], 1);
    EXPECT_EQ(back.rname[1], "Twenty character lbl");
    EXPECT_EQ(back.rmethod[1], 1);
    EXPECT_EQ(plain(&back, back.raccount[1]), "AKIAUPPER");  // S3 keys keep their case
    EXPECT_EQ(back.rflags[1], 1u);
    EXPECT_EQ(back.rdataport[1], 443);
    EXPECT_EQ(back.rname[7], "Caf\xC3\xA9 vault");
    EXPECT_EQ(back.rmethod[7], 5);
    EXPECT_EQ(plain(&back, back.raccount[7]), "username");
    EXPECT_EQ(plain(&back, back.rpass[7]), "pass-word");
    EXPECT_EQ(plain(&back, back.rhostfqdn[7]), "svc.example.com");
    EXPECT_EQ(plain(&back, back.rregfqdn[7]), "reg.example.com");
    EXPECT_EQ(back.rregport[7], 8444);
    EXPECT_EQ(back.lockGUI, 1);

    // A second write of what was read gives the same bytes.
    std::string first = readFile(keyPath());
    ASSERT_EQ(writeKeyChainFile(&back, &back, keyPath().c_str(), KEYCHAIN_NONE, 0), 0);
    EXPECT_EQ(readFile(keyPath()), first);
}

TEST_F(KeyChainTest, EveryRewriteKeepsADatedCopyOfTheOldFile) {
    ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_MASTER_KEY, KEYCHAIN_MASTER_KEY, {.value = "first"}), 0);
    EXPECT_TRUE(datedCopies().empty());
    std::string first = readFile(keyPath());
    ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_MASTER_KEY, KEYCHAIN_MASTER_KEY, {.value = "second"}), 0);
    ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_MASTER_KEY, KEYCHAIN_MASTER_KEY, {.value = "third"}), 0);
    std::vector<std::string> copies = datedCopies();
    ASSERT_FALSE(copies.empty());
    // Within one second the oldest state is the one kept.
    EXPECT_EQ(readFile(dir.file(copies.size() == 1 ? copies[0] : std::min(copies[0], copies[1]))), first);
}

// What a key chain write killed with kill -9 left (a temporary holding a
// whole key chain) is removed by the next load; a name of its form that
// another write may still be using, or that is not such a temporary, is
// kept, and so is every one while the key chain itself is not whole.
TEST_F(KeyChainTest, TemporariesAnEndedWriteLeftAreRemovedAndNothingElse) {
    fill();
    std::string chain = readFile(keyPath());
    auto make = [&](const std::string& name, int ageSeconds) {
        std::string path = dir.file(name);
        writeFile(path, chain);
        chmod(path.c_str(), 0600);
        struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - ageSeconds, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    };
    const int OLD = 3600;
    const struct {
        const char* name;
        int age;
        bool removed;
    } cases[] = {
        {".krels3.key.aB3xYz", OLD, true},
        {".krels320240101-120000.key.Q9w8E7", OLD, true},
        {".krels3.key.Fresh1", 0, false},          // a write may still be at it
        {".krels3.key.TooLong7", OLD, false},      // not a temporary's name
        {".krels3.ini.aB3xYz", OLD, false},        // another file's
        {".other.key.aB3xYz", OLD, false},         // another installation's
        {"krels3.key.aB3xYz", OLD, false},
    };
    for (const auto& c : cases) make(c.name, c.age);
    make(".krels3.key.Linked", OLD);
    ASSERT_EQ(link(dir.file(".krels3.key.Linked").c_str(), dir.file("second-name").c_str()), 0);
    ASSERT_EQ(symlink(keyPath().c_str(), dir.file(".krels3.key.Symlnk").c_str()), 0);
    make(".krels3.key.Locked", OLD);
    FdHolder held{open(dir.file(".krels3.key.Locked").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_EQ(flock(held.fd, LOCK_EX), 0);  // as a live write holds its temporary

    // The key chain cut short: every temporary may be the only copy.
    ASSERT_EQ(truncate(keyPath().c_str(), 100), 0);
    EXPECT_EQ(removeStaleKeyChainTemporaries(&ctx), 0);
    EXPECT_TRUE(fileExists(dir.file(".krels3.key.aB3xYz").c_str()));
    writeFile(keyPath(), chain);

    EXPECT_EQ(removeStaleKeyChainTemporaries(&ctx), 2);
    for (const auto& c : cases) EXPECT_EQ(fileExists(dir.file(c.name).c_str()) != 0, !c.removed) << c.name;
    for (const char* kept : {".krels3.key.Linked", ".krels3.key.Symlnk", ".krels3.key.Locked"}) {
        struct stat st;
        EXPECT_EQ(lstat(dir.file(kept).c_str(), &st), 0) << kept;
    }
    EXPECT_EQ(readFile(keyPath()), chain);
}

TEST_F(KeyChainTest, OldLayoutReadsWithoutLockGUI) {
    fill();
    std::string data = readFile(keyPath());
    writeFile(keyPath(), data.substr(0, KEYCHAIN_OLD_FILE_SIZE));
    EngineContext back;
    fresh(&back);
    ASSERT_EQ(readKeyChainFile(&back, &back, keyPath().c_str()), 0);
    EXPECT_EQ(back.lockGUI, 0);
    EXPECT_EQ(back.rmethod[7], 5);
    EXPECT_EQ(readFile(logPath).find("too small"), std::string::npos);
}

// The key chain keeps lockGUI in 16 bits: a value that is no level keeps
// the strictest lock and says so, rather than acting as some lock.
TEST_F(KeyChainTest, ALockThatIsNoLevelKeepsTheStrictest) {
    const struct {
        int stored, read;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {7, 2}, {65535, 2}};
    fill();
    for (const auto& c : cases) {
        ctx.lockGUI = c.stored;
        ASSERT_EQ(writeKeyChainFile(&ctx, &ctx, keyPath().c_str(), KEYCHAIN_NONE, 0), 0);
        EngineContext back;
        fresh(&back);
        ASSERT_EQ(readKeyChainFile(&back, &back, keyPath().c_str()), 0);
        EXPECT_EQ(back.lockGUI, c.read) << c.stored;
        std::string note = guiLockNote(&back);
        if (c.read == c.stored) {
            EXPECT_EQ(note, "") << c.stored;
        } else {
            EXPECT_EQ(note, "The key chain file [" + keyPath() + "] holds the GUI lock " + std::to_string(c.stored) +
                                ", which is no lock level [0..2]; the strictest lock, 2, is kept; " +
                                guiLockChangeHint(&back));
            EXPECT_NE(readFile(logPath).find(note), std::string::npos);
        }
    }
    // Read again into settings that hold a lock (the settings file gave
    // it), a key chain's 0 leaves that lock as it is.
    ctx.lockGUI = 0;
    ASSERT_EQ(writeKeyChainFile(&ctx, &ctx, keyPath().c_str(), KEYCHAIN_NONE, 0), 0);
    EngineContext loaded;
    fresh(&loaded);
    loaded.lockGUI = 2;
    ASSERT_EQ(readKeyChainFile(&loaded, &loaded, keyPath().c_str()), 0);
    EXPECT_EQ(loaded.lockGUI, 2);
}

TEST_F(KeyChainTest, SmallCountsReadOnlyTheirSlots) {
    fill();
    std::string data = readFile(keyPath());
    for (int count : {3, 0}) {
        data[2] = (char)count;
        writeFile(keyPath(), data);
        EngineContext back;
        fresh(&back);
        ASSERT_EQ(readKeyChainFile(&back, &back, keyPath().c_str()), 0);
        EXPECT_EQ(back.rmethod[1], count == 3 ? 1 : 0);
        EXPECT_EQ(back.rmethod[7], 0);
        EXPECT_EQ(plain(&back, back.EKey), "secret-key-1");
        std::string warning = strFormat("is too small for this version of software (%d &lt; 8) OR (30936 &lt; 30936)", count);
        EXPECT_NE(readFile(logPath).find(warning), std::string::npos);
    }
}

TEST_F(KeyChainTest, DamagedFilesFailAndStoreNothing) {
    struct Case {
        std::string data;
        int result;
    };
    std::string bigType(KEYCHAIN_FILE_SIZE, '\0');
    bigType[0] = 1;
    const Case cases[] = {
        {std::string("\x00", 1), -51},
        {std::string("\x00\x00\x08", 3), -54},
        {bigType, -53},
    };
    for (const Case& c : cases) {
        writeFile(keyPath(), c.data);
        EngineContext back;
        fresh(&back);
        back.account = "kept";
        EXPECT_EQ(readKeyChainFile(&back, &back, keyPath().c_str()), c.result);
        EXPECT_EQ(back.account, "kept");
    }
    EXPECT_EQ(readKeyChainFile(&ctx, &ctx, dir.file("missing.key").c_str()), -50);
}

// Another key material (another keymaterialfiller) turns the identity into
// noise: the read stops with a Fatal Error instead of using it.
TEST_F(KeyChainTest, AKeyChainOfOtherKeyMaterialIsRefused) {
    fill();
    setKeyMaterialFiller("a-filler-of-another-installation");
    EngineContext back;
    fresh(&back);
    back.account = "kept";
    EXPECT_EQ(readKeyChainFile(&back, &back, keyPath().c_str()), KEYCHAIN_UNDECIPHERABLE);
    EXPECT_EQ(back.account, "kept");
    EXPECT_EQ(back.EKey.length, 0);
    EXPECT_TRUE(back.fatalFlag || ctx.fatalFlag);
    EXPECT_NE(readFile(logPath).find("does not decrypt with the key material of this installation"),
              std::string::npos);

    // Under its own key material it reads again; a key chain without an
    // identity has nothing to check.
    setKeyMaterialFiller(DEFAULT_KEY_MATERIAL_FILLER);
    fresh(&back);
    EXPECT_EQ(readKeyChainFile(&back, &back, keyPath().c_str()), 0);
    EXPECT_EQ(back.account, "Acct");
    ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY, {}), 0);
    setKeyMaterialFiller("a-filler-of-another-installation");
    fresh(&back);
    EXPECT_EQ(readKeyChainFile(&back, &back, keyPath().c_str()), 0);
    setKeyMaterialFiller(DEFAULT_KEY_MATERIAL_FILLER);
}

// A take-over installs another computer's identity and encryption key into
// the installation's own key chain: those four fields change, every other
// byte (slots, portals, credentials, master key, lock) stays.
TEST_F(KeyChainTest, ATakenIdentityAndKeyReplaceOnlyTheirFields) {
    fill();
    const std::string installed = readFile(keyPath());
    EngineContext other;
    fresh(&other);
    other.path = dir.file("other");
    ASSERT_EQ(mkdir(other.path.c_str(), 0700), 0);
    ASSERT_EQ(setKeyChainValue(&other, &other, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY,
                               {.host = "pc2", .account = "acct", .value = "home"}),
              0);
    ASSERT_EQ(setKeyChainValue(&other, &other, KEYCHAIN_EKEY, KEYCHAIN_EKEY, {.value = "the-other-key"}), 0);
    ASSERT_EQ(write_portal(&other, &other, 0, 1, 80, 0, "holder.example", 0, 0), 0);
    ASSERT_EQ(setKeyChainSlot(&other, &other, 1, 1, {.label = "theirs", .host = "s3.holder.example",
                                                     .account = "AKIAHOLDER", .value = "x", .flags = "1"}),
              0);

    std::string image = installed;
    ASSERT_TRUE(keyChainWithIdentityAndKeyOf(&image, other));
    ASSERT_EQ(image.size(), installed.size());
    // The fields: account, computer and domain from byte 4, the key after
    // the reserved field.
    const size_t field = sizeof(ProtectedField), identityEnd = 4 + 3 * field, keyStart = identityEnd + field;
    EXPECT_TRUE(image.compare(identityEnd, field, installed, identityEnd, field) == 0) << "the reserved field";
    EXPECT_TRUE(image.compare(keyStart + field, std::string::npos, installed, keyStart + field) == 0)
        << "everything after the key";
    writeFile(keyPath(), image);
    EngineContext back;
    fresh(&back);
    ASSERT_EQ(readKeyChainFile(&back, &back, keyPath().c_str()), 0);
    EXPECT_EQ(back.account, "acct");
    EXPECT_EQ(back.computer, "pc2");
    EXPECT_EQ(back.domain, "home");
    EXPECT_EQ(plain(&back, back.EKey), "the-other-key");
    EXPECT_EQ(plain(&back, back.portalHost[2]), "portal.example.com");
    EXPECT_EQ(plain(&back, back.portalHost[0]), "");
    EXPECT_EQ(plain(&back, back.raccount[1]), "AKIAUPPER");
    EXPECT_EQ(plain(&back, back.keypass), "Master-Key");
    EXPECT_EQ(back.lockGUI, 1);

    // What is no key chain of the layout is left as it is.
    for (std::string notAKeyChain : {installed.substr(0, 2056), std::string("\x01") + installed.substr(1)}) {
        std::string before = notAKeyChain;
        EXPECT_FALSE(keyChainWithIdentityAndKeyOf(&notAKeyChain, other));
        EXPECT_EQ(notAKeyChain, before);
    }
}

TEST_F(KeyChainTest, PasswordRulesRefuseAndChangeNothing) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_SHARE_KEY, KEYCHAIN_SHARE_KEY, {.value = "abc"}), -2);
    EXPECT_EQ(setKeyChainSlot(&ctx, &ctx, 3, 5,
                              {.label = "x", .host = "h", .account = "user", .value = "pass|word", .flags = "1"}),
              -3);
    EXPECT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_EKEY, KEYCHAIN_EKEY, {.value = "short"}), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Password must be between 7 and 32 characters long.\n"), std::string::npos);
    EXPECT_NE(out.find("Illegal character [|] found in password.\n"), std::string::npos);
    EXPECT_EQ(ctx.rmethod[3], 0);
    EXPECT_EQ(ctx.ShareKey.length, 0);
    EXPECT_EQ(access(keyPath().c_str(), F_OK), -1);

    // A legacy-method slot lowers the key minimum to 5; a method-0 slot
    // skips the rules and is stored as method 0.
    ctx.rmethod[2] = METHOD_LEGACY;
    testing::internal::CaptureStdout();
    EXPECT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_EKEY, KEYCHAIN_EKEY, {.value = "short"}), 0);
    EXPECT_EQ(setKeyChainSlot(&ctx, &ctx, 4, KEYCHAIN_SLOT_METHOD0,
                              {.label = "usb", .account = "Me", .value = "x", .flags = "1"}),
              0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ctx.rmethod[4], METHOD_LOCAL);
    EXPECT_EQ(plain(&ctx, ctx.raccount[4]), "me");
}

// A slot stored under its method's key chain kind is read back as that
// method: the folder's kind stands in for 0, which names the encryption
// key; a method's row may name a kind of its own, and a method with no row
// is its own kind.
TEST_F(KeyChainTest, ASlotStoredUnderItsMethodsKindComesBackAsThatMethod) {
    const unsigned OWN_KIND_METHOD = STORAGE_METHOD_ROWS;
    const unsigned PLAIN_METHOD = STORAGE_METHOD_ROWS + 1;
    const unsigned ROWLESS_METHOD = STORAGE_METHOD_ROWS + 2;
    StorageMethodFacts ownKind;
    ownKind.word = "ownkind";
    ownKind.keyChainKind = 17;
    setStorageMethodFactsForTests(OWN_KIND_METHOD, &ownKind);
    StorageMethodFacts plainRow;
    plainRow.word = "plain";
    setStorageMethodFactsForTests(PLAIN_METHOD, &plainRow);
    ASSERT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_EKEY, KEYCHAIN_EKEY, {.value = "encryption-key"}), 0);

    struct {
        unsigned method;
        int kind;
    } cases[] = {
        {METHOD_LOCAL, KEYCHAIN_SLOT_METHOD0},
        {METHOD_S3, METHOD_S3},
        {METHOD_WINSVC, METHOD_WINSVC},
        {OWN_KIND_METHOD, 17},
        {PLAIN_METHOD, (int)PLAIN_METHOD},
        {ROWLESS_METHOD, (int)ROWLESS_METHOD},
    };
    int slot = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        int kind = keyChainSlotKind((int)c.method);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(storageMethodOfKeyChainKind(kind), c.method);
        ASSERT_EQ(setKeyChainSlot(&ctx, &ctx, slot, kind,
                                  {.label = "vault", .host = "h", .account = "user", .value = "pass-word", .flags = "1"}),
                  0);
        EXPECT_EQ(ctx.rmethod[(size_t)slot], c.method);
        slot++;
    }
    EXPECT_EQ(plain(&ctx, ctx.EKey), "encryption-key");
    // A number the GUI posts that no method has is handed on as it is.
    EXPECT_EQ(keyChainSlotKind(-3), -3);

    // Kind 0 is the encryption key whatever slot is named with it, and that
    // slot becomes a folder: it never names a method whose row leaves its
    // kind to its number (S3's).
    EXPECT_EQ(storageMethodOfKeyChainKind(0), (unsigned)METHOD_LOCAL);
    ctx.rmethod[7] = METHOD_S3;
    ASSERT_EQ(setKeyChainValue(&ctx, &ctx, 7, KEYCHAIN_EKEY, {.value = "another-key"}), 0);
    EngineContext back;
    fresh(&back);
    ASSERT_EQ(readKeyChainFile(&back, &back, keyPath().c_str()), 0);
    EXPECT_EQ(plain(&back, back.EKey), "another-key");
    EXPECT_EQ(back.rmethod[7], METHOD_LOCAL);
    EXPECT_EQ(back.rmethod[1], METHOD_LOCAL) << "the folder's slot, stored under its own kind";
    EXPECT_EQ(back.rmethod[2], METHOD_S3);
}

TEST_F(KeyChainTest, ValuesThatDoNotFitAreRefused) {
    std::string longText(300, 'a');
    EXPECT_EQ(setKeyChainValue(&ctx, &ctx, KEYCHAIN_SMTP_PASSWORD, KEYCHAIN_SMTP_PASSWORD, {.value = longText.c_str()}),
              -4);
    EXPECT_EQ(ctx.smtp_password.length, 0);
    EXPECT_EQ(setKeyChainSlot(&ctx, &ctx, 9, 5, {.label = "x", .host = "h", .flags = "1"}), -5);
    EXPECT_EQ(write_portal(&ctx, &ctx, 8, 1, 80, 2, "h", 0, 0), -5);
    EXPECT_EQ(access(keyPath().c_str(), F_OK), -1);
}

TEST_F(KeyChainTest, DumpWithoutSecretsPrintsTheEmptyFrame) {
    fill();
    testing::internal::CaptureStdout();
    dumpKeyChain(&ctx, &ctx, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.compare(0, 38, "[Local]\nname = \nencyptionKey = \nshareK"), 0);
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_NE(out.find("[7]\nname = \nmethod = 0\n"), std::string::npos);
}

}  // namespace
