#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "foundation/context.h"
#include "foundation/aes.h"
#include "foundation/encfile.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/services.h"
#include "support/keychain_files.h"
#include "vaults/archives.h"
#include "vaults/archives_int.h"
#include "vaults/layout.h"

namespace {

using archivetest::ageFile;
using archivetest::ArchiveFixture;
using archivetest::exists;
using testsupport::readFile;
using testsupport::writeFile;

class ArchivesTest : public ArchiveFixture {
protected:
    std::string keyBytes;

    void SetUp() override {
        ArchiveFixture::SetUp();
        keyBytes.assign(30936, '\0');
        for (size_t i = 0; i < keyBytes.size(); i++) keyBytes[i] = (char)(i * 7 % 251);
        writeFile(install + "/krels3.key", keyBytes);
        writeFile(install + "/krels3.ini", "account = acme\n");
    }

    // The plain content of an enciphered archive copy ("" when it does not
    // decipher under the account's key material).
    std::string decipher(const std::string& path) {
        std::string out = cache + "/deciphered";
        unlink(out.c_str());
        if (decryptFileWithAccountKey({.settings = &ctx, .identity = &ctx, .run = &ctx}, path.c_str(), out.c_str()) != 0) return "";
        return readFile(out);
    }
};

TEST_F(ArchivesTest, SettingsGoToTheDayFolderAndTheTop) {
    writeFile(install + "/krels3.sel", "+/Users/me /s\n");
    EXPECT_EQ(0, archiveSettings(&ctx));

    std::string top = local(LAYOUT_SETTINGS);
    for (const std::string& folder : {top + "/05", top}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ("+/Users/me /s\n", readFile(folder + "/krels3.sel"));
        EXPECT_EQ("account = acme\n", readFile(folder + "/krels3.ini"));
        std::string rkey = readFile(folder + "/krels3.rkey");
        EXPECT_NE(keyBytes, rkey);
        EXPECT_EQ(keyBytes, decipher(folder + "/krels3.rkey"));
    }
    EXPECT_FALSE(exists(install + "/krels3.rkey"));
}

// The key chain archived in a vault names the key of the backups it holds.
// One of another key (a second installation of the computer, or an earlier
// key chain) is not replaced while the vault holds blocks, nor is what is
// archived beside it, and the vault is no longer taken for this key's; one
// that names no history (no block stored) is replaced.
TEST_F(ArchivesTest, AnArchiveOfAnotherKeyIsKeptWhileTheVaultHoldsBlocks) {
    ASSERT_EQ(setProtectedField(&ctx, &ctx.EKey, "FirstKey1"), 0);
    ASSERT_EQ(writeKeyChainFile(&ctx, &ctx, (install + "/krels3.key").c_str(), KEYCHAIN_NONE, 0), 0);
    writeFile(install + "/krels3.sel", "+/Users/me /s\n");
    // An archived key chain as another run wrote it: the key given, and an
    // SMTP password of its own, so that its bytes are not this run's.
    auto archiveOf = [&](const char* key) {
        return testsupport::archivedKeyChainOf(ctx, key, dir.path(), [](EngineContext* other) {
            EXPECT_EQ(setProtectedField(other, &other->smtp_password, "an earlier password"), 0);
        });
    };
    std::string block = local(LAYOUT_VAULT) + "/" + std::string(64, 'a');
    struct Case {
        const char* what;
        std::string archived;
        bool blocks;
        bool kept;
    };
    const Case cases[] = {
        {"another key's, with blocks stored", archiveOf("SecondKey2"), true, true},
        {"another key's, nothing stored", archiveOf("SecondKey2"), false, false},
        {"not of this key material", std::string(4000, 'x'), true, true},
        {"this key's", archiveOf("FirstKey1"), true, false},
    };
    std::string top = local(LAYOUT_SETTINGS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctx.archivesJudged = ctx.archivesKept = 0;
        // The key check judged the vault this key's by its objects alone.
        ctx.keyConfirmedSlots = 1;
        createDirectories((top + "/05").c_str());
        createDirectories(local(LAYOUT_VAULT).c_str());
        for (const std::string& folder : {top + "/05", top}) {
            writeFile(folder + "/krels3.rkey", c.archived);
            writeFile(folder + "/krels3.sel", "the archived selection");
        }
        if (c.blocks)
            writeFile(block, "an object");
        else
            unlink(block.c_str());

        archiveSettings(&ctx);
        archiveKeys(&ctx);
        for (const std::string& folder : {top + "/05", top}) {
            EXPECT_EQ(readFile(folder + "/krels3.rkey") == c.archived, c.kept) << folder;
            EXPECT_EQ(readFile(folder + "/krels3.sel"), c.kept ? "the archived selection" : "+/Users/me /s\n");
        }
        EXPECT_EQ(exists(local(LAYOUT_KEYS) + "/krels3.rkey"), !c.kept);
        // Another key's archive beside this key's objects: the vault is not
        // taken for this key's, and nothing there that does not decipher is
        // replaced for the rest of the run.
        EXPECT_EQ(ctx.keyConfirmedSlots & 1u, c.kept ? 0u : 1u);
        std::filesystem::remove_all(local(LAYOUT_KEYS));
    }
}

// The key chain archived in the day folder and at the top say together
// what the archive says: copies that disagree (one put there by someone
// else) say nothing of whose vault it is, and are no archive to trust; one
// that cannot be read or deciphered (garbage, a folder at its name) is
// named. Where the objects were not read, an archive that is not this
// key's is kept as it is with an Error, run after run, naming each copy to
// remove (the fault: only the top one was named, and the run after the
// user removed it named the day folder's).
TEST_F(ArchivesTest, TwoArchivedCopiesThatDisagreeSayNothingOfWhoseVaultItIs) {
    std::string runLog = dir.file("run.html");
    resetLogger();
    ASSERT_EQ(setProtectedField(&ctx, &ctx.EKey, "FirstKey1"), 0);
    ASSERT_EQ(writeKeyChainFile(&ctx, &ctx, (install + "/krels3.key").c_str(), KEYCHAIN_NONE, 0), 0);
    std::string mine = testsupport::archivedKeyChainOf(ctx, "FirstKey1", dir.path(), nullptr);
    std::string another = testsupport::archivedKeyChainOf(ctx, "SecondKey2", dir.path(), nullptr);
    const std::string garbage(4000, 'x'), folder = "a folder";
    std::string top = local(LAYOUT_SETTINGS), day = top + "/05";
    struct Case {
        const char* what;
        std::string inDay, atTop;  // "" none there
        ArchivedKeyEvidence evidence;
        std::vector<std::string> named;  // the copies the reading names for removing or putting back
    };
    const Case cases[] = {
        {"none", "", "", ARCHIVE_SAYS_NOTHING, {}},
        {"both this key's", mine, mine, ARCHIVE_SAYS_THIS_KEY, {"day", "top"}},
        {"this key's at the top alone", "", mine, ARCHIVE_SAYS_THIS_KEY, {"top"}},
        {"both another key's", another, another, ARCHIVE_SAYS_ANOTHER_KEY, {"day", "top"}},
        {"this key's in the day folder, another's at the top", mine, another, ARCHIVE_UNUSABLE, {"top"}},
        {"another's in the day folder, this key's at the top", another, mine, ARCHIVE_UNUSABLE, {"day"}},
        {"garbage at the top", "", garbage, ARCHIVE_UNUSABLE, {"top"}},
        {"garbage in both", garbage, garbage, ARCHIVE_UNUSABLE, {"day", "top"}},
        {"this key's in the day folder, garbage at the top", mine, garbage, ARCHIVE_UNUSABLE, {"top"}},
        {"another's in the day folder, garbage at the top", another, garbage, ARCHIVE_UNUSABLE, {"day", "top"}},
        {"a folder at the name", "", folder, ARCHIVE_UNUSABLE, {"top"}},
    };
    createDirectories(local(LAYOUT_VAULT).c_str());
    writeFile(local(LAYOUT_VAULT) + "/" + std::string(64, 'a'), "an object");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [at, what] : {std::pair{day, c.inDay}, std::pair{top, c.atTop}}) {
            std::filesystem::remove_all(at + "/krels3.rkey");
            createDirectories(at.c_str());
            if (what == folder)
                createDirectories((at + "/krels3.rkey").c_str());
            else if (!what.empty())
                writeFile(at + "/krels3.rkey", what);
        }
        ArchivedKeyReading reading = readArchivedKeyEvidence(&ctx, 0, ctx.EKey);
        EXPECT_EQ(reading.evidence, c.evidence) << reading.text;
        std::vector<std::string> named;
        for (const std::string& where : c.named) named.push_back((where == "day" ? day : top) + "/krels3.rkey");
        EXPECT_EQ(reading.copies, named);

        // The archives' look, twice: the same Error each run, and nothing
        // written over what is kept.
        bool kept = c.evidence == ARCHIVE_SAYS_ANOTHER_KEY || c.evidence == ARCHIVE_UNUSABLE;
        for (int run = 0; run < 2; run++) {
            ctx.archivesJudged = ctx.archivesKept = 0;
            unlink(runLog.c_str());
            setLogPath(runLog);
            judgeArchivedKeyChains(&ctx);
            std::string log = readFile(runLog);
            EXPECT_EQ(archiveKeptAsItIs(&ctx, 0), kept) << "run " << run;
            EXPECT_EQ(log.find("Error   : Not archiving") != std::string::npos, kept) << log;
            if (c.evidence == ARCHIVE_UNUSABLE) {
                std::string copies = "[" + named[0] + "]" + (named.size() > 1 ? " and [" + named[1] + "] are" : " is");
                EXPECT_NE(log.find("if " + copies + " no key chain this installation archived"), std::string::npos)
                    << log;
            }
            if (kept) {
                for (const std::string& copy : named) EXPECT_NE(log.find("[" + copy + "]"), std::string::npos) << log;
            }
        }
    }
}

TEST_F(ArchivesTest, BeforeTheFirstSelectionOnlyDatedSettings) {
    writeFile(install + "/krels3.sel", "");
    EXPECT_EQ(0, archiveSettings(&ctx));

    std::string top = local(LAYOUT_SETTINGS);
    for (const std::string& folder : {top + "/05", top}) {
        EXPECT_EQ("account = acme\n", readFile(folder + "/krels3.installed_2026-05-05.ini"));
        EXPECT_EQ(keyBytes, decipher(folder + "/krels3.installed_2026-05-05.rkey"));
        EXPECT_FALSE(exists(folder + "/krels3.sel"));
        EXPECT_FALSE(exists(folder + "/krels3.ini"));
    }
}

TEST_F(ArchivesTest, FailedDayCopySkipsTheTopCopy) {
    writeFile(install + "/krels3.sel", "+/Users/me /s\n");
    std::string top = local(LAYOUT_SETTINGS);
    createDirectories(top.c_str());
    writeFile(top + "/05", "not a folder");

    EXPECT_EQ(3, archiveSettings(&ctx));
    EXPECT_FALSE(exists(top + "/krels3.sel"));
    EXPECT_FALSE(exists(top + "/krels3.ini"));
    EXPECT_FALSE(exists(top + "/krels3.rkey"));
}

TEST_F(ArchivesTest, KeyChainsOnlyWithBackupkeysAndOnlyEnciphered) {
    std::string keys = local(LAYOUT_KEYS);
    writeFile(install + "/krels320240101-101010.key", keyBytes.substr(0, 1000));
    writeFile(install + "/empty.key", "");
    writeFile(dir.file("secret"), "outside the install folder");
    ASSERT_EQ(0, symlink(dir.file("secret").c_str(), (install + "/link.key").c_str()));

    ctx.hidekeys = 1;
    EXPECT_EQ(0, archiveKeys(&ctx));
    EXPECT_FALSE(exists(keys));

    ctx.hidekeys = 0;
    EXPECT_EQ(0, archiveKeys(&ctx));
    EXPECT_EQ(keyBytes, decipher(keys + "/krels3.rkey"));
    EXPECT_EQ(keyBytes.substr(0, 1000), decipher(keys + "/krels320240101-101010.rkey"));
    EXPECT_FALSE(exists(keys + "/krels3.key"));
    EXPECT_FALSE(exists(keys + "/empty.rkey"));
    EXPECT_FALSE(exists(keys + "/link.rkey"));

    // A dated copy the vault holds at its size stays; the key chain itself
    // is sent again.
    std::string dated = readFile(keys + "/krels320240101-101010.rkey");
    std::string current = readFile(keys + "/krels3.rkey");
    writeFile(keys + "/krels320240101-101010.rkey", std::string(dated.size(), 'x'));
    writeFile(keys + "/krels3.rkey", std::string(current.size(), 'x'));
    EXPECT_EQ(0, archiveKeys(&ctx));
    EXPECT_EQ(std::string(dated.size(), 'x'), readFile(keys + "/krels320240101-101010.rkey"));
    EXPECT_EQ(current, readFile(keys + "/krels3.rkey"));
}

TEST_F(ArchivesTest, LogsAreMirroredAndAgedByLogdays) {
    std::string remote = local(LAYOUT_LOGS);
    createDirectories(remote.c_str());
    writeFile(ctx.log, "this run");
    ageFile(ctx.log, 200);  // the run's own log is never aged away
    writeFile(logs + "/20260101-000000.html", "old");
    ageFile(logs + "/20260101-000000.html", 91);
    writeFile(logs + "/20260420-000000.html", "young");
    ageFile(logs + "/20260420-000000.html", 10);
    writeFile(logs + "/notes.txt", "not a run log");
    ageFile(logs + "/notes.txt", 300);
    writeFile(logs + "/empty.html", "");
    writeFile(dir.file("outside.html"), "outside");
    ASSERT_EQ(0, symlink(dir.file("outside.html").c_str(), (logs + "/20200101-000000.html").c_str()));
    ageFile(logs + "/20200101-000000.html", 300);
    writeFile(install + "/krels3_scheduler.log", "daemon lines\n");

    writeFile(remote + "/20260101-000000.html", "old");
    writeFile(remote + "/20260420-000000.html", "YOUNG");  // same size: not sent again
    writeFile(remote + "/notes.txt", "stale");           // other size: replaced
    writeFile(remote + "/gone.html", "no local counterpart");          // no name the engine writes: kept
    writeFile(remote + "/20250101-000000.html", "no local counterpart");  // older than logdays: goes
    writeFile(remote + "/sync.html", "a running log");                    // goes

    EXPECT_EQ(0, archiveLogs(&ctx, 0));

    EXPECT_FALSE(exists(logs + "/20260101-000000.html"));
    EXPECT_FALSE(exists(remote + "/20260101-000000.html"));
    EXPECT_EQ("this run", readFile(remote + "/20260505-115900.html"));
    EXPECT_TRUE(exists(ctx.log));
    EXPECT_EQ("YOUNG", readFile(remote + "/20260420-000000.html"));
    EXPECT_EQ("not a run log", readFile(remote + "/notes.txt"));
    EXPECT_TRUE(exists(logs + "/notes.txt"));
    EXPECT_FALSE(exists(remote + "/empty.html"));
    EXPECT_TRUE(exists(remote + "/gone.html"));
    EXPECT_FALSE(exists(remote + "/20250101-000000.html"));
    EXPECT_FALSE(exists(remote + "/sync.html"));
    EXPECT_EQ("daemon lines\n", readFile(remote + "/service.log"));
    EXPECT_FALSE(exists(logs + "/service.log"));

    // The link named like a run log is neither followed nor aged nor sent.
    EXPECT_TRUE(exists(logs + "/20200101-000000.html"));
    EXPECT_EQ("outside", readFile(dir.file("outside.html")));
    EXPECT_FALSE(exists(remote + "/20200101-000000.html"));
}

// Another installation of this computer (a reinstall that brought the key
// chain back) finds the first one's logs in the vault: it deletes only
// those older than logdays (by the start the name gives, to the second)
// and the running log; its own logs go from the vault once they are gone
// from its logs folder, by the record it keeps of them.
TEST_F(ArchivesTest, AnotherInstallationsLogsStayInTheVaultForTheirTime) {
    std::string remote = local(LAYOUT_LOGS);
    createDirectories(remote.c_str());
    const struct {
        const char* name;
        bool stays;
    } left[] = {
        {"20260420-000000.html", true},   // young
        {"20260203-120001.html", true},   // 91 days less a second
        {"20260203-120000.html", false},  // 91 days
        {"20250101-000000.html", false},
        {"service.log", true},
        {"sync.html", false},  // a copy every run makes and removes
    };
    for (const auto& l : left) writeFile(remote + "/" + l.name, std::string("first installation's ") + l.name);
    writeFile(ctx.log, "this run");
    writeFile(logs + "/20260430-000000.html", "an earlier run of this installation");

    EXPECT_EQ(0, archiveLogs(&ctx, 0));
    for (const auto& l : left) EXPECT_EQ(l.stays, exists(remote + "/" + l.name)) << l.name;
    EXPECT_EQ("this run", readFile(remote + "/20260505-115900.html"));
    EXPECT_EQ("an earlier run of this installation", readFile(remote + "/20260430-000000.html"));
    std::string record = logs + "/" + ARCHIVED_LOGS_RECORD;
    EXPECT_EQ("20260430-000000.html\n20260505-115900.html\n", readFile(record));
    struct stat st;
    ASSERT_EQ(0, stat(record.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_FALSE(exists(remote + "/" + ARCHIVED_LOGS_RECORD));

    // A log of its own that it no longer has goes from the vault, and from
    // the record; the first installation's stay.
    unlink((logs + "/20260430-000000.html").c_str());
    EXPECT_EQ(0, archiveLogs(&ctx, 0));
    EXPECT_FALSE(exists(remote + "/20260430-000000.html"));
    EXPECT_EQ("20260505-115900.html\n", readFile(record));
    for (const auto& l : left) EXPECT_EQ(l.stays, exists(remote + "/" + l.name)) << l.name;
}

// Over logdays' whole range (the load keeps it within, a context may hold
// any int): a negative one keeps every log another installation left in
// the vault, a large one reaches before every date a name can give and
// keeps them too, and no count wraps round to delete a young log.
TEST_F(ArchivesTest, AnotherInstallationsLogsAgeOnlyWithinLogdaysAtItsExtremes) {
    std::string remote = local(LAYOUT_LOGS);
    const char* const names[] = {"16010101-000000.html", "20000101-000000.html", "20260504-000000.html"};
    const struct {
        int logdays;
        std::vector<bool> stays;  // of names, in order
    } cases[] = {
        {INT_MIN, {true, true, true}},       {-1, {true, true, true}},
        {1, {false, false, true}},           {10000, {false, true, true}},
        {10675199, {true, true, true}},      {INT_MAX - 1, {true, true, true}},
        {INT_MAX, {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logdays);
        std::filesystem::remove_all(remote);
        createDirectories(remote.c_str());
        for (const char* name : names) writeFile(remote + "/" + name, "first installation's log");
        writeFile(ctx.log, "this run");
        ctx.logdays = c.logdays;
        EXPECT_EQ(0, archiveLogs(&ctx, 0));
        for (size_t i = 0; i < std::size(names); i++)
            EXPECT_EQ(c.stays[i], exists(remote + "/" + names[i])) << names[i];
    }
}

// A folder of the vault (a kind's folder, or a day folder) that another
// party made a link to a folder outside, here one that holds the
// installation's own files: no archive writes into it or deletes from it,
// and an Error names the link.
TEST_F(ArchivesTest, AVaultFolderThatIsALinkIsNeitherWrittenNorEmptiedThrough) {
    resetLogger();
    std::string runLog = dir.file("run.html");
    setLogPath(runLog);
    writeFile(ctx.log, "this run");
    writeFile(logs + "/20260420-000000.html", "young");
    writeFile(install + "/krels3.sel", "+/Users/me /s\n");
    const struct {
        const char* what;
        std::string folder;
    } places[] = {
        {"logs", local(LAYOUT_LOGS)},
        {"keys", local(LAYOUT_KEYS)},
        {"settings", local(LAYOUT_SETTINGS)},
        {"settings day folder", local(LAYOUT_SETTINGS) + "/05"},
    };
    const std::vector<std::string> held = {"20200101-000000.html", "krels3.ini", "krels3.key", "krels3.sel",
                                           "service.log", "sync.html"};
    for (const auto& place : places) {
        SCOPED_TRACE(place.what);
        std::string scratch = dir.file(std::string("scratch-") + place.what);
        createDirectories(scratch.c_str());
        for (const std::string& name : held) writeFile(scratch + "/" + name, "outside " + name);
        createDirectories(local(LAYOUT_SETTINGS).c_str());
        createDirectories(local(LAYOUT_LOGS).c_str());
        createDirectories(local(LAYOUT_KEYS).c_str());
        std::filesystem::remove_all(place.folder);
        ASSERT_EQ(0, symlink(scratch.c_str(), place.folder.c_str()));

        archiveLogs(&ctx, 0);
        archiveKeys(&ctx);
        archiveSettings(&ctx);

        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(scratch)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, held);
        for (const std::string& name : held) EXPECT_EQ("outside " + name, readFile(scratch + "/" + name)) << name;
        EXPECT_NE(readFile(runLog).find("[" + place.folder + "] is a link where a folder is expected"),
                  std::string::npos);
        unlink(place.folder.c_str());
    }
    resetLogger();
}

TEST_F(ArchivesTest, LogsAreKeptWithoutAVaultOrWithLogdaysOff) {
    writeFile(logs + "/20260101-000000.html", "old");
    ageFile(logs + "/20260101-000000.html", 400);

    ctx.dolocal = 0;  // no vault visited: nothing is aged
    EXPECT_EQ(0, archiveLogs(&ctx, 0));
    EXPECT_TRUE(exists(logs + "/20260101-000000.html"));

    ctx.dolocal = 1;
    ctx.logdays = -1;  // the settings load's form of 0
    EXPECT_EQ(0, archiveLogs(&ctx, 0));
    EXPECT_TRUE(exists(logs + "/20260101-000000.html"));

    // A log dated in the future is young, not ancient.
    ctx.logdays = 90;
    writeFile(logs + "/20270101-000000.html", "ahead");
    ageFile(logs + "/20270101-000000.html", -30);
    EXPECT_EQ(0, archiveLogs(&ctx, 0));
    EXPECT_TRUE(exists(logs + "/20270101-000000.html"));
    EXPECT_FALSE(exists(logs + "/20260101-000000.html"));
}

TEST_F(ArchivesTest, UnreadableLogsFolderDeletesNothingFromTheVault) {
    std::string remote = local(LAYOUT_LOGS);
    createDirectories(remote.c_str());
    writeFile(remote + "/20260101-000000.html", "kept");
    ctx.logs = dir.file("missing");

    EXPECT_EQ(1, archiveLogs(&ctx, 0));
    EXPECT_EQ("kept", readFile(remote + "/20260101-000000.html"));

    // An empty logs folder says nothing either.
    ctx.logs = dir.file("emptylogs");
    createDirectories(ctx.logs.c_str());
    EXPECT_EQ(0, archiveLogs(&ctx, 0));
    EXPECT_EQ("kept", readFile(remote + "/20260101-000000.html"));
}

int upgradeChecks = 0;
int countUpgradeCheck(EngineContext*) {
    upgradeChecks++;
    return 0;
}

TEST_F(ArchivesTest, UpgradeCheckOnlyWhenAsked) {
    RunServices s;
    s.upgrade.upgradeUnlessBlocked = countUpgradeCheck;
    setRunServices(s);
    upgradeChecks = 0;
    archiveLogs(&ctx, 0);
    EXPECT_EQ(0, upgradeChecks);
    archiveLogs(&ctx, 1);
    EXPECT_EQ(1, upgradeChecks);
    resetRunServices();
}

}  // namespace
