// The key check before a run writes into a vault: whose vault it is rests
// on its archived key chain where that says so, else on the objects read
// (one deciphering among undeciphered ones is not enough); a vault of
// another key, or of both keys, is left out alone, nothing there written,
// forgotten or moved; in this key's vault objects that do not decipher are
// damage, kept aside under a name of their own and stored again, within
// bounds; a vault whose contents cannot be judged is left out alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "catalogue/maintenance_sql.h"
#include "catalogue/vaultdb.h"
#include "foundation/keepaside.h"
#include "foundation/logger.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "restore/vault_fixture.h"
#include "storage/slots.h"
#include "storage/winsvc.h"
#include "support/storage_rows.h"
#include "vaults/blockwrite.h"
#include "vaults/download.h"
#include "vaults/keepaside.h"
#include "vaults/keycheck.h"
#include "vaults/layout.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// A parameterised case's name: the letters and digits of its `what`.
template <class Param>
std::string caseName(const ::testing::TestParamInfo<Param>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; p++)
        if (isalnum((unsigned char)*p)) name += *p;
    return name;
}

constexpr int FILES = 12;

// What is done to the objects of the files, by the files' order of
// backing up (the last ones are the newest versions, which the check
// reads first).
enum Harm { SOUND, FLIPPED, ANOTHER_KEYS, CUT };

// The key chain archived in the vault's settings folder.
enum Archive { NO_ARCHIVE, ARCHIVE_OF_THIS_KEY, ARCHIVE_OF_ANOTHER_KEY };

struct Case {
    const char* what;
    std::vector<Harm> harms;  // one per file, oldest first
    Archive archive;
    bool goesOn;              // keyFitsVaultsBeforeWriting
    bool keptInRun;           // the vault stays in the run
    bool confirmed;           // the run judged the vault this key's
    size_t damagedNamed;      // Errors naming damaged objects (each kept aside)
    const char* line;         // a line the check writes (null: none of those below)
    const char* says;         // what the log says besides (null: nothing more asked)
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

std::vector<Harm> harms(size_t harmed, Harm harm, Harm rest = SOUND) {
    std::vector<Harm> all(FILES, rest);
    for (size_t i = 0; i < harmed; i++) all[FILES - 1 - i] = harm;
    return all;
}

std::vector<Harm> oneOfAnotherKeyTheOthersCut() {
    std::vector<Harm> all(FILES, CUT);
    all[FILES - 1] = ANOTHER_KEYS;
    return all;
}

const char* const MISMATCH = "Fatal Error: The encryption key does not match the vault's contents";
const char* const UNCHECKED = "Warning : The encryption key could not be checked against the vaults' contents";

class KeyCheck : public vaulttest::VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        ctx.path = dir.path();
        ctx.usableSlots = 1;
    }
    void TearDown() override {
        setKeepAsideLimitsForTests(0, 0);
        VaultFixture::TearDown();
    }

    // A file of one block; the path of its object.
    std::string addFile(int n) {
        vaulttest::FileVersion v;
        v.content = vaulttest::contentOf(2000 + 300 * (size_t)n, (unsigned)n + 1);
        v.date = v.backupDate = localNowFileTime();
        addVersion("/k/file" + std::to_string(n), v);
        uint8_t digest[32];
        sha256Buffer(v.content.data(), v.content.size(), digest);
        contents.push_back(v.content);
        return objectPath(digestToHex(digest));
    }

    void harm(const std::string& object, const std::string& content, Harm how) {
        std::string bytes = readFile(object);
        switch (how) {
        case SOUND:
            return;
        case FLIPPED:
            bytes[12] = (char)(bytes[12] ^ 0x10);
            break;
        case ANOTHER_KEYS:
            bytes = objectUnderAnotherKey(content);
            break;
        case CUT:
            bytes.resize(bytes.size() - 16);
            break;
        }
        writeFile(object, bytes);
    }

    void archive(Archive which) {
        if (which != NO_ARCHIVE) archiveKeyChain(which == ARCHIVE_OF_THIS_KEY ? nullptr : "another-installation-key");
    }

    int64_t blockRows(const std::string& object) {
        uint8_t digest[32];
        std::string hex = object.substr(object.rfind('/') + 1);
        for (size_t i = 0; i < 32; i++) digest[i] = (uint8_t)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(ctx.vaultDb[0].connection, "SELECT COUNT(*) FROM Blocks WHERE blockID=?;", -1, &stmt,
                           nullptr);
        sqlite3_bind_int64(stmt, 1, digestToId(digest));
        int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return n;
    }

    // Every file of the block folder with its bytes.
    std::map<std::string, std::string> blockFolderFiles() {
        std::map<std::string, std::string> found;
        for (const auto& e : fs::directory_iterator(ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT]))
            found[e.path().filename().string()] = readFile(e.path().string());
        return found;
    }

    // The kept-aside files of the object (its name, ".kept-" and a date).
    std::vector<std::string> keptCopiesOf(const std::string& object) {
        std::vector<std::string> kept;
        std::string hex = object.substr(object.rfind('/') + 1);
        for (const auto& [name, bytes] : blockFolderFiles())
            if (name.rfind(hex + ".kept-", 0) == 0 && isKeptAsideName(name)) kept.push_back(name);
        return kept;
    }

    std::vector<std::string> makeFiles(int count) {
        std::vector<std::string> objects;
        for (int n = 0; n < count; n++) objects.push_back(addFile(n));
        return objects;
    }

    int64_t blockIdOf(const std::string& hex) {
        std::string digest = hexDecode(hex);
        return digestToId((const uint8_t*)digest.data());
    }

    std::vector<std::string> contents;
};

class KeyCheckCases : public KeyCheck, public ::testing::WithParamInterface<Case> {};

// The faults: one flipped byte in the first cipher block of the two
// objects the check read first made it call the key another key's, and
// every later run stopped for every vault; then, with one object that
// deciphered among others that did not, it took the vault for this key's
// and wrote its own objects over another installation's history; then an
// archive of this key put back took a vault whose objects none deciphered
// for this key's, and one of another key made a vault whose every object
// deciphered another key's. Now the archive and the objects are weighed
// together: a vault is this key's when every object read deciphers
// (whatever its archive says: one of another key is kept and named), or
// its archive holds this key and at least two objects decipher (planted
// objects never keep it out); an archive of this key beside objects that
// say another key disputes them, and the vault is left out; another key's
// when the archive holds another key and not every object deciphers, or
// nothing read deciphers; both keys' when, the archive silent, objects
// that decipher lie beside objects that do not. Only this key's vault
// heals: each damaged object is named, kept aside beside its name and its
// block forgotten so that it is stored again. Elsewhere nothing in the
// vault changes.
TEST_P(KeyCheckCases, WhoseVaultItIsRestsOnEvidenceAnotherKeysHistoryCannotGive) {
    const Case& c = GetParam();
    std::vector<std::string> objects = makeFiles(FILES);
    for (int n = 0; n < FILES; n++) harm(objects[(size_t)n], contents[(size_t)n], c.harms[(size_t)n]);
    archive(c.archive);
    std::vector<std::string> harmed;
    for (const std::string& object : objects) harmed.push_back(readFile(object));

    EXPECT_EQ(keyFitsVaultsBeforeWriting(&ctx, 1u), c.goesOn);
    EXPECT_EQ((ctx.usableSlots & 1u) != 0, c.keptInRun);
    EXPECT_EQ(localVaultNow(&ctx) != 0, c.keptInRun);
    EXPECT_EQ((ctx.keyConfirmedSlots & 1u) != 0, c.confirmed);
    std::string log = logText();
    size_t named = 0;
    for (int n = 0; n < FILES; n++) {
        const std::string& object = objects[(size_t)n];
        bool damaged = c.harms[(size_t)n] != SOUND && c.keptInRun && (c.harms[(size_t)n] == CUT || c.confirmed);
        bool errorNamesIt =
            log.find("Error   : Block object [" + object + "] of vault Local is damaged") != std::string::npos;
        EXPECT_EQ(errorNamesIt, damaged) << "file " << n << log;
        // A damaged object's block is forgotten, to be stored again; the
        // rows of a vault left out stay as they are.
        EXPECT_EQ(blockRows(object), damaged ? 0 : 1) << "file " << n;
        std::vector<std::string> kept = keptCopiesOf(object);
        if (damaged) {
            // What it held lies beside its name, whole, and the name is free.
            EXPECT_FALSE(fs::exists(object)) << "file " << n;
            ASSERT_EQ(kept.size(), 1u) << "file " << n;
            EXPECT_TRUE(readFile(objectPath(kept[0])) == harmed[(size_t)n]) << "file " << n;
            EXPECT_NE(log.find("was kept aside as [" + objectPath(kept[0]) + "]"), std::string::npos) << log;
        } else {
            EXPECT_TRUE(kept.empty()) << "file " << n;
            EXPECT_TRUE(readFile(object) == harmed[(size_t)n]) << "file " << n << ": nothing changed";
        }
        named += errorNamesIt;
    }
    EXPECT_EQ(named, c.damagedNamed);
    for (const char* line : {MISMATCH, UNCHECKED})
        EXPECT_EQ(log.find(line) != std::string::npos, c.line == line) << line << "\n" << log;
    if (c.says) {
        EXPECT_NE(log.find(c.says), std::string::npos) << c.says << "\n" << log;
    }
    // A vault left out says what makes a vault of its own usable: the
    // database that names the blocks of this one moved away.
    if (c.line == MISMATCH) {
        EXPECT_NE(log.find("Once this installation has a vault of its own (another vault folder or bucket in its "
                           "settings), move [" + ctx.vaultDb[0].path + "] away"),
                  std::string::npos)
            << log;
    }
    // While the objects that decipher are more than those that do not, no
    // line says another key.
    size_t whole = 0, undeciphered = 0;
    for (Harm h : c.harms) {
        whole += h == SOUND;
        undeciphered += h == FLIPPED || h == ANOTHER_KEYS;
    }
    if (whole > undeciphered) {
        EXPECT_EQ(log.find("another key"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vaults, KeyCheckCases,
    ::testing::Values(
        Case{"sound", harms(0, SOUND), NO_ARCHIVE, true, true, true, 0, nullptr, nullptr},
        Case{"two flipped, this key's archive", harms(2, FLIPPED), ARCHIVE_OF_THIS_KEY, true, true, true, 2, nullptr,
             "it does not decipher with the key, in a vault whose archived key chain holds this installation's key"},
        Case{"ten flipped, this key's archive", harms(10, FLIPPED), ARCHIVE_OF_THIS_KEY, true, true, true, 10, nullptr,
             nullptr},
        Case{"two cut, no archive", harms(2, CUT), NO_ARCHIVE, true, true, true, 2, nullptr, nullptr},
        Case{"another key's over the newest two, this key's archive", harms(2, ANOTHER_KEYS), ARCHIVE_OF_THIS_KEY,
             true, true, true, 2, nullptr, nullptr},
        Case{"another key's, every object, this key's archive", harms(FILES, ANOTHER_KEYS), ARCHIVE_OF_THIS_KEY,
             false, false, false, 0, MISMATCH, "but its objects do not decipher with it, so neither says whose vault"},
        Case{"another key's, all but one, this key's archive", harms(FILES - 1, ANOTHER_KEYS), ARCHIVE_OF_THIS_KEY,
             false, false, false, 0, MISMATCH, "of the block objects read whole from vault Local, 1 decipher"},
        Case{"two flipped, no archive", harms(2, FLIPPED), NO_ARCHIVE, false, false, false, 0, MISMATCH,
             "of the block objects read whole from vault Local, 10 decipher with the installed key"},
        Case{"another key's over the newest two, no archive", harms(2, ANOTHER_KEYS), NO_ARCHIVE, false, false, false,
             0, MISMATCH, "and its archived key chain does not say whose vault it is"},
        Case{"another key's over the newest two, another key's archive", harms(2, ANOTHER_KEYS),
             ARCHIVE_OF_ANOTHER_KEY, false, false, false, 0, MISMATCH, "] holds another encryption key"},
        Case{"two cut, another key's archive", harms(2, CUT), ARCHIVE_OF_ANOTHER_KEY, true, true, true, 2, nullptr,
             "holds another encryption key, while 10 of the 12 block objects read from vault Local decipher with the "
             "installed key, and 2 are cut short"},
        Case{"another key's, every object", harms(FILES, ANOTHER_KEYS), NO_ARCHIVE, false, false, false, 0, MISMATCH,
             "no block object read whole from vault Local deciphers with the installed key"},
        Case{"one of another key, the others cut", oneOfAnotherKeyTheOthersCut(), NO_ARCHIVE, true, true, false,
             FILES - 1, UNCHECKED, nullptr},
        // One undeciphered object among objects that decipher is damage,
        // whatever the archive says; two, beside another key's archive
        // while most decipher, are both keys', not another key's.
        Case{"one flipped, no archive", harms(1, FLIPPED), NO_ARCHIVE, true, true, true, 1, nullptr,
             "it does not decipher with the key, while the vault's other objects do"},
        Case{"one flipped, another key's archive", harms(1, FLIPPED), ARCHIVE_OF_ANOTHER_KEY, true, true, true, 1,
             nullptr,
             "holds another encryption key, while 11 of the 12 block objects read from vault Local decipher with the "
             "installed key"},
        Case{"one of another key's, another key's archive", harms(1, ANOTHER_KEYS), ARCHIVE_OF_ANOTHER_KEY, true, true,
             true, 1, nullptr, "it does not decipher with the key, while the vault's other objects do"},
        Case{"two flipped, another key's archive", harms(2, FLIPPED), ARCHIVE_OF_ANOTHER_KEY, false, false, false, 0,
             MISMATCH, "and its archived key chain is not this installation's, while most of the objects read "
             "decipher with the installed key"}),
    caseName<Case>);

// Whoever can write a vault cannot make the installation keep its disk's
// worth aside, or send its data again run after run: beyond what one run
// keeps aside in a vault, an object is neither kept aside nor written over
// nor forgotten, and its Error says why and what to do.
TEST_F(KeyCheck, BeyondWhatARunKeepsAsideNothingIsMovedOrForgotten) {
    setKeepAsideLimitsForTests(3, 0);
    ctx.keptAside = makeKeepAsideLedger();
    std::vector<std::string> objects = makeFiles(FILES);
    for (int n = FILES - 6; n < FILES; n++) harm(objects[(size_t)n], contents[(size_t)n], FLIPPED);
    archive(ARCHIVE_OF_THIS_KEY);

    EXPECT_TRUE(keyFitsVaultsBeforeWriting(&ctx, 1u));
    EXPECT_EQ(ctx.keyConfirmedSlots & 1u, 1u);
    size_t kept = 0, left = 0;
    for (int n = FILES - 6; n < FILES; n++) {
        const std::string& object = objects[(size_t)n];
        if (keptCopiesOf(object).size() == 1 && !fs::exists(object) && blockRows(object) == 0) kept++;
        if (keptCopiesOf(object).empty() && fs::exists(object) && blockRows(object) == 1) left++;
    }
    EXPECT_EQ(kept, 3u);
    EXPECT_EQ(left, 3u) << "neither kept aside, written over nor forgotten";
    std::string log = logText();
    EXPECT_NE(log.find("It could not be kept aside (this run kept 3 objects aside in this vault already, the most one "
                       "run keeps aside there), so it is neither written over nor forgotten"),
              std::string::npos)
        << log;
    std::vector<KeptAsideRow> rows;
    ASSERT_EQ(readKeptAsideRows(&ctx.vaultDb[0], &rows), 0);
    EXPECT_EQ(rows.size(), 3u) << "the vault's database records what was kept aside";
}

// A vault keeps at most so many objects this installation kept aside:
// beyond that nothing is kept aside or forgotten, and the damage left is
// recorded. The bound counts objects, not blocks: a block kept aside before
// is kept aside again. An object the user removed no longer counts.
TEST_F(KeyCheck, AVaultKeepsBoundedObjectsAsideCountingObjectsNotBlocks) {
    setKeepAsideLimitsForTests(0, 4);
    ctx.keptAside = makeKeepAsideLedger();
    std::vector<std::string> objects = makeFiles(FILES);
    std::string folder = ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT];
    std::string firstHex = objects[0].substr(objects[0].rfind('/') + 1);
    // Kept aside by earlier runs: the first file's block, another block,
    // and one the user has removed since.
    std::vector<KeptAsideRow> earlier = {
        {.blockID = blockIdOf(firstHex), .name = firstHex + ".kept-20200101-000000", .kept = 1, .bytes = 10},
        {.blockID = 7, .name = std::string(64, 'a') + ".kept-20200101-000000", .kept = 1, .bytes = 10},
        {.blockID = 8, .name = std::string(64, 'b') + ".kept-20200101-000000", .kept = 1, .bytes = 10},
    };
    ASSERT_EQ(addKeptAsideRows(&ctx.vaultDb[0], earlier), 0);
    writeFile(folder + "/" + earlier[0].name, "kept before");
    writeFile(folder + "/" + earlier[1].name, "kept before");
    const std::vector<int> damaged = {0, FILES - 3, FILES - 2, FILES - 1};
    for (int n : damaged) harm(objects[(size_t)n], contents[(size_t)n], FLIPPED);
    archive(ARCHIVE_OF_THIS_KEY);

    EXPECT_TRUE(keyFitsVaultsBeforeWriting(&ctx, 1u));
    std::string log = logText();
    size_t keptNow = 0, left = 0;
    for (int n : damaged) {
        const std::string& object = objects[(size_t)n];
        keptNow += fs::exists(object) ? 0 : 1;
        left += fs::exists(object) && blockRows(object) == 1 ? 1 : 0;
    }
    EXPECT_EQ(keptNow, 2u) << "two kept before, one gone: room for two more";
    EXPECT_EQ(left, 2u);
    EXPECT_NE(log.find("this installation keeps 4 objects aside in this vault already"), std::string::npos) << log;
    std::vector<KeptAsideRow> rows;
    ASSERT_EQ(readKeptAsideRows(&ctx.vaultDb[0], &rows), 0);
    EXPECT_EQ(rows.size(), 4u);
    for (const KeptAsideRow& row : rows) EXPECT_NE(row.name, earlier[2].name) << "the removed one is forgotten";
    std::vector<UnhealedDamageRow> unhealed;
    ASSERT_EQ(readUnhealedDamage(&ctx.vaultDb[0], &unhealed), 0);
    EXPECT_EQ(unhealed.size(), 2u) << "what was left is recorded";
}

// A vault whose database names nothing (a new installation) and whose
// folder cannot be listed holds what no one knows: it is left out of the
// run with an Error that says why, and nothing is written there.
TEST_F(KeyCheck, AVaultThatCannotBeListedIsLeftOutWithItsCause) {
    std::string folder = ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT];
    fs::remove_all(folder);
    fs::create_directories(dir.file("elsewhere"));
    fs::create_directory_symlink(dir.file("elsewhere"), folder);

    EXPECT_TRUE(keyFitsVaultsBeforeWriting(&ctx, 1u));
    EXPECT_EQ(ctx.usableSlots & 1u, 0u);
    EXPECT_EQ(localVaultNow(&ctx), 0);
    EXPECT_EQ(ctx.leftOutSlots & 1u, 1u);
    std::string log = logText();
    size_t at = log.find("Error   : Leaving vault Local out of this run: what it holds could not be listed or read");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("(its block folder could not be listed: ", at), std::string::npos) << log;
}

// The fault: a new installation (its vault's database names nothing) whose
// block folder held one file of random bytes under a block's name: the key
// check read it, found nothing whole, left the only vault out as one that
// "could not be listed or read", naming no object, and every backup ended
// Fatal. One object, cut or not deciphering, is too little to judge a
// vault by: it is damage or another key's object, named by its path; a cut
// one is kept aside, one that does not decipher is left where it is, and
// the vault stays in the run.
TEST_F(KeyCheck, OneStrayObjectInANewVaultIsNamedAndTheRunGoesOn) {
    struct Stray {
        const char* what;
        std::string bytes;
        bool keptAside;
    };
    std::string random(5000, '\0');
    for (size_t i = 0; i < random.size(); i++) random[i] = (char)(i * 7919 % 251);
    const Stray strays[] = {
        {"random bytes", random, true},
        {"another key's object", objectUnderAnotherKey("a block of another installation"), false},
    };
    std::string folder = ctx.vault + "/" + ctx.layoutPath[LAYOUT_VAULT];
    for (const Stray& stray : strays) {
        SCOPED_TRACE(stray.what);
        // The run holds the block folder it found: emptied, not made anew.
        fs::create_directories(folder);
        for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
        std::string object = folder + "/" + std::string(64, stray.keptAside ? 'c' : 'd');
        writeFile(object, stray.bytes);
        ctx.usableSlots = 1;
        ctx.leftOutSlots = 0;
        ctx.keyCheckedSlots = 0;
        size_t before = logText().size();

        EXPECT_TRUE(keyFitsVaultsBeforeWriting(&ctx, 1u));
        std::string log = logText().substr(before);
        EXPECT_EQ(ctx.usableSlots & 1u, 1u) << log;
        EXPECT_EQ(ctx.leftOutSlots & 1u, 0u) << log;
        EXPECT_EQ(log.find("Fatal"), std::string::npos) << log;
        EXPECT_EQ(log.find("could not be listed or read"), std::string::npos) << log;
        size_t at = log.find(UNCHECKED);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find("[" + object + "]", at), std::string::npos) << "named by its path: " << log;
        EXPECT_EQ(fs::exists(object), !stray.keptAside) << log;
        EXPECT_EQ(keptCopiesOf(object).size(), stray.keptAside ? 1u : 0u) << log;
    }
}

// Any key against any block folder, as a take-over judges a fetched key
// and -pwe a key given before the first backup: the right key over a
// folder whose smallest objects are damaged deciphers the others.
TEST_F(KeyCheck, AFolderIsJudgedWithTheKeyGiven) {
    std::vector<std::string> objects;
    for (int n = 0; n < 4; n++) objects.push_back(addFile(n));
    harm(objects[0], contents[0], FLIPPED);
    harm(objects[1], contents[1], FLIPPED);
    EngineContext other = ctx;
    ASSERT_EQ(setProtectedField(&other, &other.EKey, "another-installation-key"), 0);
    std::string folder = vaultKindFolder(&ctx, 0, LAYOUT_VAULT);
    struct Judged {
        const char* what;
        std::string folder;
        const EngineIdentity* identity;
        VaultKeyVerdict verdict;
        ArchivedKeyEvidence archive;  // what the caller read of the archive
        size_t damaged;
    };
    fs::create_directories(ctx.vault + "/empty");
    // Undeciphered objects among deciphering ones are damage only where
    // the archive says the key's vault: without that they may be another
    // key's history.
    const Judged cases[] = {
        {"the right key, its archive", folder, &ctx, VAULT_KEY_MATCHES, ARCHIVE_SAYS_THIS_KEY, 2},
        {"the right key, no archive", folder, &ctx, VAULT_KEY_MATCHES, ARCHIVE_SAYS_NOTHING, 0},
        {"another key", folder, &other, VAULT_KEY_OF_ANOTHER_KEY, ARCHIVE_SAYS_THIS_KEY, 0},
        {"an empty folder", ctx.vault + "/empty", &ctx, VAULT_KEY_NOTHING_STORED, ARCHIVE_SAYS_THIS_KEY, 0},
        {"no folder", ctx.vault + "/none", &ctx, VAULT_KEY_NOTHING_STORED, ARCHIVE_SAYS_THIS_KEY, 0},
    };
    for (const Judged& c : cases) {
        VaultKeyJudgement j = judgeVaultBlockFolder(VaultAccess(&ctx), 0, c.folder,
                                                    {.settings = &ctx, .identity = c.identity});
        EXPECT_EQ(j.verdict, c.verdict) << c.what;
        std::vector<JudgedObject> damaged = damagedObjectsOf(j, c.archive);
        EXPECT_EQ(damaged.size(), c.damaged) << c.what;
        for (const JudgedObject& object : damaged)
            EXPECT_TRUE(object.name == objects[0] || object.name == objects[1]) << c.what << ": " << object.name;
    }
    EXPECT_EQ(logText().find("Error"), std::string::npos) << "the judging itself logs no Error";
}

}  // namespace

// ---- Damage found is never forgotten ------------------------------------------

class DamageFound : public KeyCheck {
protected:
    void TearDown() override {
        setClockSource(nullptr);
        setKeptAsideRandomForTests("");
        KeyCheck::TearDown();
    }

    // One run's key check, as a backup makes it before it writes: its log.
    std::string checkRun() {
        size_t before = logText().size();
        ctx.keyCheckedSlots = 0;
        ctx.keyConfirmedSlots = 0;
        ctx.keptAside = makeKeepAsideLedger();
        EXPECT_TRUE(keyFitsVaultsBeforeWriting(&ctx, 1u));
        return logText().substr(before);
    }

    static bool names(const std::string& log, const std::string& object) {
        return log.find("Error   : Block object [" + object + "]") != std::string::npos;
    }

    // Runs until one names the object (the rotating share reaches it):
    // that run's log.
    std::string runUntilFound(const std::string& object) {
        for (int run = 0; run < 4; run++) {
            std::string log = checkRun();
            if (names(log, object)) return log;
        }
        ADD_FAILURE() << "no run read " << object;
        return "";
    }

    size_t unhealedRecords() {
        std::vector<UnhealedDamageRow> rows;
        EXPECT_EQ(readUnhealedDamage(&ctx.vaultDb[0], &rows), 0);
        return rows.size();
    }
};

// More contents than one run's check reads, so that the run after the one
// that found the damage does not read it again.
constexpr int MANY_FILES = 40;

struct AgainCase {
    const char* what;
    int perVault;    // objects kept aside in the vault at most
    bool healsAtOnce;
};

void PrintTo(const AgainCase& c, std::ostream* os) {
    *os << c.what;
}

class DamagedAgain : public DamageFound, public ::testing::WithParamInterface<AgainCase> {};

// The fault: a block kept aside once and damaged again was refused a second
// keep-aside, neither healed nor forgotten; the run that found it said so,
// and the next runs said nothing while the file's version did not restore.
// Now it is kept aside and healed again where the vault's bound leaves room,
// and where it does not, every run names it (an Error: the run fails) until
// it heals, then none does.
TEST_P(DamagedAgain, EveryRunNamesItUntilItHeals) {
    const AgainCase& c = GetParam();
    setKeepAsideLimitsForTests(0, c.perVault);
    std::vector<std::string> objects = makeFiles(MANY_FILES);
    archive(ARCHIVE_OF_THIS_KEY);
    const int n = 5;
    const std::string& object = objects[(size_t)n];
    harm(object, contents[(size_t)n], FLIPPED);
    std::string log = runUntilFound(object);
    ASSERT_NE(log.find("was kept aside as"), std::string::npos) << log;
    ASSERT_EQ(blockRows(object), 0);
    storeBlock(contents[(size_t)n]);  // the next backup stores it again
    harm(object, contents[(size_t)n], FLIPPED);

    log = runUntilFound(object);
    if (c.healsAtOnce) {
        EXPECT_EQ(keptCopiesOf(object).size(), 2u) << log;
        EXPECT_EQ(blockRows(object), 0) << "forgotten, so that it is stored again";
        EXPECT_EQ(unhealedRecords(), 0u);
        return;
    }
    EXPECT_NE(log.find("It could not be kept aside (this installation keeps 1 objects aside"), std::string::npos)
        << log;
    EXPECT_EQ(unhealedRecords(), 1u);
    for (int run = 0; run < 3; run++) {
        log = checkRun();
        EXPECT_TRUE(names(log, object)) << "run " << run << ": " << log;
    }
    // The user moves away what was kept aside, as the Error says: the next
    // run heals it, and the runs after it say nothing of it.
    for (const std::string& kept : keptCopiesOf(object)) fs::remove(objectPath(kept));
    log = checkRun();
    EXPECT_NE(log.find("Its block is stored again"), std::string::npos) << log;
    EXPECT_EQ(blockRows(object), 0);
    EXPECT_EQ(unhealedRecords(), 0u);
    EXPECT_FALSE(names(checkRun(), object));
}

INSTANTIATE_TEST_SUITE_P(KeyCheck, DamagedAgain,
                         ::testing::Values(AgainCase{"room in the vault's bound", 0, true},
                                           AgainCase{"the vault's bound reached", 1, false}),
                         [](const auto& info) { return std::string(info.param.healsAtOnce ? "Room" : "Full"); });

// The fault: whoever could write the vault planted a file under the name
// the next keeping aside would take ("<block>.kept-<the next seconds>"),
// and the keeping aside failed with "file exists", every run. Now the name
// has a random part no one can foresee; the planted file stays as it was.
TEST_F(DamageFound, APlantedKeptAsideNameDoesNotStopTheHeal) {
    setFixedClock(1'700'000'000'000'000LL);
    std::vector<std::string> objects = makeFiles(FILES);
    archive(ARCHIVE_OF_THIS_KEY);
    const std::string& object = objects[FILES - 1];
    std::string planted = object + ".kept-" + formatDateTimeCompact();
    writeFile(planted, "planted");
    harm(object, contents[FILES - 1], FLIPPED);

    std::string log = checkRun();
    EXPECT_FALSE(fs::exists(object)) << log;
    EXPECT_EQ(blockRows(object), 0) << "forgotten, so that it is stored again";
    EXPECT_EQ(keptCopiesOf(object).size(), 2u) << "the planted one and the object's own";
    EXPECT_EQ(readFile(planted), "planted");
    EXPECT_EQ(unhealedRecords(), 0u);
}

// The fault: a run killed while the key check kept objects aside left
// kept copies with no record (the records were written after the loop),
// out of the bound's count. Now each is recorded as it is made, and a
// kept copy found beside its name without a record is recorded when the
// run next keeps something aside there, so it counts.
TEST_F(DamageFound, AKeptCopyWithoutARecordIsAdoptedAndCounts) {
    setKeepAsideLimitsForTests(0, 2);
    std::vector<std::string> objects = makeFiles(FILES);
    archive(ARCHIVE_OF_THIS_KEY);
    std::string orphan = objects[1] + ".kept-20200101-000000-0123456789abcdef";
    writeFile(orphan, "kept by a run that was killed");
    for (int n : {FILES - 1, FILES - 2}) harm(objects[(size_t)n], contents[(size_t)n], FLIPPED);

    std::string log = checkRun();
    std::vector<KeptAsideRow> rows;
    ASSERT_EQ(readKeptAsideRows(&ctx.vaultDb[0], &rows), 0);
    ASSERT_EQ(rows.size(), 2u) << log;
    bool adopted = false;
    for (const KeptAsideRow& row : rows) adopted |= objectPath(row.name) == orphan;
    EXPECT_TRUE(adopted);
    size_t keptFiles = 0;
    for (const auto& [name, bytes] : blockFolderFiles()) keptFiles += isKeptAsideName(name) ? 1 : 0;
    EXPECT_EQ(keptFiles, 2u) << "the bound holds the copy found too";
    EXPECT_EQ(unhealedRecords(), 1u);
    EXPECT_EQ(readFile(orphan), "kept by a run that was killed");
}

// Copies of the installation's own objects kept aside beside names that
// now hold objects it cannot decipher (another installation kept them
// aside and stored its own there).
struct KeptOwnCase {
    const char* what;
    size_t taken;  // the newest files whose objects were kept aside and replaced
    Archive archive;
    const char* verdict;  // what the Error says whose vault it is
};

void PrintTo(const KeptOwnCase& c, std::ostream* os) {
    *os << c.what;
}

class KeptOwnCopies : public KeyCheck, public ::testing::WithParamInterface<KeptOwnCase> {};

// The fault: another installation that took this one's vault for its own
// kept this one's objects aside and stored its own under their names; this
// one was then left out with "another key" (or "disputed"), and its Error
// said nothing of where its objects lay, so its files stopped restoring
// with no word of how to have them back. Now the Error of the vault left
// out names the kept copies that decipher with this key beside the names
// whose objects do not (a few, the rest counted), and nothing else: not a
// kept copy of another key, nor one beside a name whose object deciphers.
// Nothing in the vault changes.
TEST_P(KeptOwnCopies, AreNamedInTheErrorOfTheVaultLeftOut) {
    const KeptOwnCase& c = GetParam();
    std::vector<std::string> objects = makeFiles(FILES);
    std::vector<std::string> own, notOwn;
    for (size_t n = FILES - c.taken; n < FILES; n++) {
        std::string hex = objects[n].substr(objects[n].rfind('/') + 1);
        std::string kept = objectPath(keptAsideName(hex));
        fs::rename(objects[n], kept);
        own.push_back(kept);
        writeFile(objects[n], objectUnderAnotherKey(contents[n]));
    }
    // Another key's object kept aside beside a taken name, and a copy of
    // an object that deciphers kept beside its own name.
    std::string lastHex = objects[FILES - 1].substr(objects[FILES - 1].rfind('/') + 1);
    notOwn.push_back(objectPath(keptAsideName(lastHex)));
    writeFile(notOwn.back(), objectUnderAnotherKey(contents[FILES - 1]));
    if (c.taken < FILES) {
        std::string hex = objects[0].substr(objects[0].rfind('/') + 1);
        notOwn.push_back(objectPath(keptAsideName(hex)));
        writeFile(notOwn.back(), readFile(objects[0]));
    }
    archive(c.archive);
    std::map<std::string, std::string> before = blockFolderFiles();

    EXPECT_FALSE(keyFitsVaultsBeforeWriting(&ctx, 1u));
    std::string log = logText();
    size_t at = log.find(MISMATCH);
    ASSERT_NE(at, std::string::npos) << log;
    log = log.substr(at, log.find("<br>", at) - at);
    EXPECT_NE(log.find(c.verdict), std::string::npos) << log;
    EXPECT_NE(log.find("Copies of this installation's own objects lie kept aside"), std::string::npos) << log;
    size_t named = 0;
    for (const std::string& kept : own) named += log.find("[" + kept + "]") != std::string::npos;
    EXPECT_EQ(named, std::min<size_t>(c.taken, 6)) << log;
    if (c.taken > 6) {
        EXPECT_NE(log.find(" and " + std::to_string(c.taken - 6) + " more (each deciphers"), std::string::npos)
            << log;
    }
    for (const std::string& kept : notOwn) EXPECT_EQ(log.find(kept), std::string::npos) << kept << "\n" << log;
    EXPECT_TRUE(blockFolderFiles() == before) << "nothing in the vault changed";
}

INSTANTIATE_TEST_SUITE_P(
    Vaults, KeptOwnCopies,
    ::testing::Values(KeptOwnCase{"another key's archive, eight of twelve taken", 8, ARCHIVE_OF_ANOTHER_KEY,
                                  "] holds another encryption key"},
                      KeptOwnCase{"this key's archive, every one taken", FILES, ARCHIVE_OF_THIS_KEY,
                                  "but its objects do not decipher with it, so neither says whose vault it is"},
                      KeptOwnCase{"no archive, four of twelve taken", 4, NO_ARCHIVE,
                                  "and its archived key chain does not say whose vault it is"}),
    caseName<KeptOwnCase>);

// The fault: any file under a kept-aside name in the block folder was
// recorded as a kept copy, so that files planted by whoever can write the
// vault (empty ones, or ones of blocks the vault never held) filled the
// bound, and damage found was never kept aside and healed again. Now only a
// plausible copy is recorded: one that holds bytes, of a block this vault's
// database names or has recorded. The planted files stay as they are.
TEST_F(DamageFound, PlantedKeptCopiesDoNotTakeTheBound) {
    setKeepAsideLimitsForTests(0, 1);
    std::vector<std::string> objects = makeFiles(FILES);
    archive(ARCHIVE_OF_THIS_KEY);
    const std::string suffix = ".kept-20200101-000000-0123456789abcdef";
    std::string empty = objects[1] + suffix;
    std::string unknown = objects[1].substr(0, objects[1].rfind('/') + 1) + std::string(64, 'e') + suffix;
    writeFile(empty, "");
    writeFile(unknown, "bytes of a block this vault never held");
    const std::string& object = objects[FILES - 1];
    harm(object, contents[FILES - 1], FLIPPED);

    std::string log = checkRun();
    EXPECT_NE(log.find("was kept aside as"), std::string::npos) << log;
    EXPECT_EQ(blockRows(object), 0) << "forgotten, so that it is stored again";
    EXPECT_EQ(unhealedRecords(), 0u);
    std::vector<KeptAsideRow> rows;
    ASSERT_EQ(readKeptAsideRows(&ctx.vaultDb[0], &rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name.substr(0, 64), object.substr(object.size() - 64));
    EXPECT_EQ(readFile(empty), "");
    EXPECT_EQ(readFile(unknown), "bytes of a block this vault never held");
}

namespace {

// Whose vault it is, from the evidence alone: the archive and the objects
// weighed together, neither trusted where the other says otherwise.
TEST(VaultOwnerOf, EvidenceThatDisagreesWithTheObjectsIsNoOwner) {
    struct Row {
        const char* what;
        VaultKeyVerdict objects;
        int deciphered, undeciphered, cut;
        ArchivedKeyEvidence archive;
        VaultOwner owner;
    };
    const Row rows[] = {
        {"nothing stored", VAULT_KEY_NOTHING_STORED, 0, 0, 0, ARCHIVE_SAYS_THIS_KEY, VAULT_OWNER_UNKNOWN},
        {"nothing read, this key's archive", VAULT_KEY_UNDECIDED, 0, 0, 0, ARCHIVE_SAYS_THIS_KEY, VAULT_OWNER_UNKNOWN},
        {"nothing read, another key's archive", VAULT_KEY_UNDECIDED, 0, 0, 0, ARCHIVE_SAYS_ANOTHER_KEY,
         VAULT_OWNER_UNKNOWN},
        {"every one deciphers", VAULT_KEY_MATCHES, 12, 0, 0, ARCHIVE_SAYS_NOTHING, VAULT_OF_THIS_KEY},
        {"every one deciphers, this key's archive", VAULT_KEY_MATCHES, 12, 0, 0, ARCHIVE_SAYS_THIS_KEY,
         VAULT_OF_THIS_KEY},
        // A forged or put-back archive of another key does not take the
        // installation's own vault from it, damage or not.
        {"every one deciphers, another key's archive", VAULT_KEY_MATCHES, 12, 0, 0, ARCHIVE_SAYS_ANOTHER_KEY,
         VAULT_OF_THIS_KEY},
        {"every one whole deciphers, one cut, another key's archive", VAULT_KEY_MATCHES, 12, 0, 1,
         ARCHIVE_SAYS_ANOTHER_KEY, VAULT_OF_THIS_KEY},
        {"every one whole deciphers, one cut, an unreadable archive", VAULT_KEY_MATCHES, 12, 0, 1, ARCHIVE_UNUSABLE,
         VAULT_OF_THIS_KEY},
        // An archive of this key put back over another key's vault.
        {"none deciphers, this key's archive", VAULT_KEY_OF_ANOTHER_KEY, 0, 4, 0, ARCHIVE_SAYS_THIS_KEY,
         VAULT_OWNER_DISPUTED},
        {"one among undeciphered ones, this key's archive", VAULT_KEY_MATCHES, 1, 4, 0, ARCHIVE_SAYS_THIS_KEY,
         VAULT_OWNER_DISPUTED},
        {"the only one offered does not, this key's archive", VAULT_KEY_OF_ANOTHER_KEY, 0, 1, 0,
         ARCHIVE_SAYS_THIS_KEY, VAULT_OWNER_DISPUTED},
        // Damage in this key's vault.
        {"two among undeciphered ones, this key's archive", VAULT_KEY_MATCHES, 2, 10, 0, ARCHIVE_SAYS_THIS_KEY,
         VAULT_OF_THIS_KEY},
        {"one of two does not, this key's archive", VAULT_KEY_MATCHES, 1, 1, 1, ARCHIVE_SAYS_THIS_KEY,
         VAULT_OF_THIS_KEY},
        {"one read of several does not, this key's archive", VAULT_KEY_UNDECIDED, 0, 1, 0, ARCHIVE_SAYS_THIS_KEY,
         VAULT_OF_THIS_KEY},
        {"only cut ones, this key's archive", VAULT_KEY_UNDECIDED, 0, 0, 3, ARCHIVE_SAYS_THIS_KEY, VAULT_OF_THIS_KEY},
        // Another key's vault, or both keys'.
        // Another key's archive while those that decipher are more: both
        // keys', never another key's.
        {"some do not, another key's archive", VAULT_KEY_MATCHES, 10, 2, 0, ARCHIVE_SAYS_ANOTHER_KEY,
         VAULT_OF_BOTH_KEYS},
        {"as many do as do not, another key's archive", VAULT_KEY_MATCHES, 2, 2, 0, ARCHIVE_SAYS_ANOTHER_KEY,
         VAULT_OF_ANOTHER_KEY},
        {"one among undeciphered ones, another key's archive", VAULT_KEY_MATCHES, 1, 4, 0, ARCHIVE_SAYS_ANOTHER_KEY,
         VAULT_OF_ANOTHER_KEY},
        {"one read of several does not, another key's archive", VAULT_KEY_UNDECIDED, 0, 1, 0,
         ARCHIVE_SAYS_ANOTHER_KEY, VAULT_OF_ANOTHER_KEY},
        // One undeciphered object among objects that decipher is damage,
        // whatever the archive says.
        {"one of many does not, another key's archive", VAULT_KEY_MATCHES, 11, 1, 0, ARCHIVE_SAYS_ANOTHER_KEY,
         VAULT_OF_THIS_KEY},
        {"one of many does not, no archive", VAULT_KEY_MATCHES, 11, 1, 0, ARCHIVE_SAYS_NOTHING, VAULT_OF_THIS_KEY},
        {"one of many does not, an unreadable archive", VAULT_KEY_MATCHES, 11, 1, 0, ARCHIVE_UNUSABLE,
         VAULT_OF_THIS_KEY},
        {"one of two does not, no archive", VAULT_KEY_MATCHES, 1, 1, 0, ARCHIVE_SAYS_NOTHING, VAULT_OF_THIS_KEY},
        {"one of many does not, others cut, another key's archive", VAULT_KEY_MATCHES, 3, 1, 8,
         ARCHIVE_SAYS_ANOTHER_KEY, VAULT_OF_THIS_KEY},
        {"only cut ones, another key's archive", VAULT_KEY_UNDECIDED, 0, 0, 3, ARCHIVE_SAYS_ANOTHER_KEY,
         VAULT_OF_ANOTHER_KEY},
        {"none deciphers, no archive", VAULT_KEY_OF_ANOTHER_KEY, 0, 4, 0, ARCHIVE_SAYS_NOTHING, VAULT_OF_ANOTHER_KEY},
        {"none deciphers, an unreadable archive", VAULT_KEY_OF_ANOTHER_KEY, 0, 4, 0, ARCHIVE_UNUSABLE,
         VAULT_OF_ANOTHER_KEY},
        {"some do not, no archive", VAULT_KEY_MATCHES, 10, 2, 0, ARCHIVE_SAYS_NOTHING, VAULT_OF_BOTH_KEYS},
        {"some do not, an unreadable archive", VAULT_KEY_MATCHES, 10, 2, 0, ARCHIVE_UNUSABLE, VAULT_OF_BOTH_KEYS},
        {"one read of several does not, no archive", VAULT_KEY_UNDECIDED, 0, 1, 0, ARCHIVE_SAYS_NOTHING,
         VAULT_OWNER_UNKNOWN},
        {"only cut ones, no archive", VAULT_KEY_UNDECIDED, 0, 0, 3, ARCHIVE_SAYS_NOTHING, VAULT_OWNER_UNKNOWN},
    };
    for (const Row& r : rows) {
        OwnerEvidence e;
        e.objects = r.objects;
        e.deciphered = r.deciphered;
        e.undeciphered = r.undeciphered;
        e.cut = r.cut;
        e.archive = r.archive;
        EXPECT_EQ(vaultOwnerOf(e), r.owner) << r.what;
    }
}

}  // namespace

// ---- A vault on a store that checks what it hands out -------------------------

namespace {

// How the fake storage service answers a read of an object.
enum Answer { SERVE, REFUSE_AS_DAMAGED, NOT_FOUND, ACCESS_REFUSED, NO_REPLY };

// Its objects by name, its answers by hex name (SERVE where none is set),
// the hex names read in order, and what a test does at a deletion.
std::map<std::string, std::string> serviceObjects;
std::map<std::string, Answer> serviceAnswers;
std::vector<std::string> serviceReads;
std::function<void(const std::string&)> atServiceDelete;

std::string leafOf(const std::string& name) {
    return name.substr(name.rfind('/') + 1);
}

// As the service: an object refused as not matching its name is handed
// over all the same, said damaged.
int serviceDownload(const SlotCall&, const char* local, const char* remote) {
    std::string hex = leafOf(remote);
    serviceReads.push_back(hex);
    Answer answer = serviceAnswers.count(hex) ? serviceAnswers[hex] : SERVE;
    auto found = serviceObjects.find(remote);
    if (answer == NO_REPLY) return passCurlCode(7);
    if (answer == ACCESS_REFUSED) {
        passHttpStatus(403);
        return WINSVC_TRANSFER_FAILED;
    }
    if (answer == NOT_FOUND || found == serviceObjects.end()) {
        passHttpStatus(404);
        return WINSVC_NOT_FOUND;
    }
    testsupport::writeFile(local, found->second);
    return answer == REFUSE_AS_DAMAGED ? passDamagedObject(WINSVC_DAMAGED) : 0;
}

int serviceUpload(const SlotCall&, const char* local, const char* remote) {
    serviceObjects[remote] = readFile(local);
    return 0;
}

int serviceRemove(const SlotCall&, const char* name) {
    if (atServiceDelete) atServiceDelete(name);
    serviceObjects.erase(name);
    return 0;
}

int serviceList(const SlotCall&, NameList* list, const char* folder, uint64_t, uint64_t) {
    std::string prefix = std::string(folder) + "/";
    for (const auto& [name, bytes] : serviceObjects)
        if (name.rfind(prefix, 0) == 0 && name.find('/', prefix.size()) == std::string::npos)
            addToNameList(list, name.substr(prefix.size()).c_str(), bytes.size());
    return 0;
}

constexpr int SERVICE = 1;

class ServiceVault : public KeyCheck {
protected:
    void SetUp() override {
        KeyCheck::SetUp();
        serviceObjects.clear();
        serviceAnswers.clear();
        serviceReads.clear();
        atServiceDelete = nullptr;
        StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
        row.download = serviceDownload;
        row.upload = serviceUpload;
        row.remove = serviceRemove;
        row.listWithProgress = serviceList;
        row.list = [](const SlotCall& call, NameList* list, const char* folder) {
            return serviceList(call, list, folder, 0, 0);
        };
        setStorageMethodOpsForTests(METHOD_WINSVC, &row);
        ctx.rmethod[SERVICE] = METHOD_WINSVC;
        ctx.rflags[SERVICE] = 1;
        ctx.rname[SERVICE] = "Service";
        ctx.rindices |= (uint16_t)(1u << (SERVICE - 1));
        ASSERT_EQ(openVaultDB(databasePath().c_str(), &ctx.vaultDb[SERVICE], 0, 0), 0);
    }
    void TearDown() override {
        atServiceDelete = nullptr;
        resetStorageMethodOpsForTests();
        KeyCheck::TearDown();
    }

    std::string databasePath() { return vaultDbPath(dir.path(), SERVICE, METHOD_WINSVC); }
    std::string folder() { return vaultKindFolder(&ctx, SERVICE, LAYOUT_VAULT); }

    // Stores a block of the content on the service, listed in its vault
    // database; its hex name.
    std::string storeOnService(const std::string& content) {
        uint8_t digest[32];
        sha256Buffer(content.data(), content.size(), digest);
        std::string hex = digestToHex(digest);
        std::string object = objectOfThisKey(content);
        serviceObjects[folder() + "/" + hex] = object;
        EXPECT_EQ(insertBlockInVDBV2(&ctx, digest, digestToId(digest), -1, (int64_t)object.size(), SERVICE), 0);
        return hex;
    }

    // One byte in the middle of the object changed, and the service refusing
    // it as not matching its name: its bytes now.
    std::string damageOnService(const std::string& hex) {
        std::string& bytes = serviceObjects[folder() + "/" + hex];
        bytes[bytes.size() / 2] = (char)(bytes[bytes.size() / 2] ^ 0x40);
        serviceAnswers[hex] = REFUSE_AS_DAMAGED;
        return bytes;
    }
};

struct ReadCase {
    const char* what;
    std::vector<Answer> answers;  // of the objects, smallest first
    std::vector<bool> damaged;    // their bytes changed
    size_t reads;                 // objects asked for
    std::vector<size_t> named;    // the objects the judgement names damaged
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.what;
}

class ServiceReads : public ServiceVault, public ::testing::WithParamInterface<ReadCase> {};

// The fault: the service refused an object whose bytes did not match its
// name, and the check took that for a read that failed: it named nothing
// and read nothing more in that vault, so one damaged object hid the
// damage in the rest. Now a refusal for damage is damage found, judged
// from the bytes the service handed over; an object the vault does not
// give is passed over and the others are read; only a store that gives no
// reply or refuses access ends the reading (each further read would cost
// the same and bring nothing), and so do three objects in a row that the
// vault does not give (each costs a remote store's retry: a vault whose
// contents are gone cost every read the limit allows on every run).
TEST_P(ServiceReads, ARefusalForDamageIsDamageFoundAndAFailedReadDoesNotEndTheReading) {
    const ReadCase& c = GetParam();
    std::vector<std::string> hexes;
    for (size_t n = 0; n < c.answers.size(); n++) {
        hexes.push_back(storeOnService(vaulttest::contentOf(2000 + 1500 * n, (unsigned)n + 1)));
        if (c.damaged[n]) damageOnService(hexes[n]);
        if (c.answers[n] != SERVE) serviceAnswers[hexes[n]] = c.answers[n];
    }
    VaultKeyJudgement j =
        judgeVaultBlockFolder(VaultAccess(&ctx), SERVICE, folder(), {.settings = &ctx, .identity = &ctx});
    std::vector<std::string> asked(hexes.begin(), hexes.begin() + (ptrdiff_t)c.reads);
    EXPECT_EQ(serviceReads, asked);
    std::vector<std::string> named, expected;
    for (const JudgedObject& object : damagedObjectsOf(j, ARCHIVE_SAYS_THIS_KEY)) named.push_back(object.hex);
    for (size_t n : c.named) expected.push_back(hexes[n]);
    EXPECT_EQ(named, expected);
}

INSTANTIATE_TEST_SUITE_P(
    KeyCheck, ServiceReads,
    ::testing::Values(
        ReadCase{"the smallest refused as damaged", {SERVE, SERVE, SERVE, SERVE}, {true, false, false, true}, 4,
                 {0, 3}},
        ReadCase{"one not found, then one refused", {NOT_FOUND, SERVE, SERVE}, {false, true, false}, 3, {1}},
        ReadCase{"two not found, then one refused", {NOT_FOUND, NOT_FOUND, SERVE}, {false, false, true}, 3, {2}},
        ReadCase{"three not found in a row", {NOT_FOUND, NOT_FOUND, NOT_FOUND, SERVE}, {false, false, false, true}, 3,
                 {}},
        // Each object read starts the count of those not given again: a
        // vault that misses one here and there is read to its end.
        ReadCase{"misses with reads between them",
                 {NOT_FOUND, SERVE, NOT_FOUND, NOT_FOUND, SERVE, NOT_FOUND, NOT_FOUND, SERVE},
                 {false, true, false, false, false, false, false, true},
                 8,
                 {1, 7}},
        ReadCase{"access refused", {ACCESS_REFUSED, SERVE, SERVE}, {false, true, false}, 1, {}},
        ReadCase{"no reply", {NO_REPLY, SERVE, SERVE}, {false, true, false}, 1, {}}),
    caseName<ReadCase>);

// The same refusal met by the other readers of a vault's objects: a
// restore's fetch judges the bytes the service handed over (the block
// stored block by block, or as stored), and a write that finds the name
// taken judges them too, so that damage in a vault of this key is kept
// aside and replaced. Before, the fetch failed as a download that could not
// be had, and the write left the damage under the name.
TEST_F(ServiceVault, EveryReaderJudgesWhatTheServiceRefusesAsDamaged) {
    std::string content = vaulttest::contentOf(5000, 3);
    std::string hex = storeOnService(content);
    std::string object = folder() + "/" + hex;
    std::string sound = serviceObjects[object];
    std::string damaged = damageOnService(hex);
    std::string digest = hexDecode(hex);
    RestoreBlockRef block;
    block.slot = SERVICE;
    memcpy(block.digest, digest.data(), sizeof block.digest);
    memcpy(block.hex, hex.c_str(), 64);
    block.blockID = blockIdOf(hex);
    block.count = 1;
    std::string blocks = folder();
    block.folder = &blocks;
    for (int perBlock : {1, 0}) {
        SCOPED_TRACE(perBlock ? "a restore's fetch, block by block" : "a fetch as stored");
        std::vector<uint8_t> bytes;
        uint64_t fetched = 0;
        StorageStatus cause;
        int rc = fetchRestoreBlock(VaultAccess(&ctx), 0, block, perBlock, 9, &bytes, &fetched, &cause);
        // Judged from its bytes: stored block by block, they do not decipher
        // whole or not to the block; as stored, they are the store's refusal.
        EXPECT_TRUE(rc == BLOCK_DAMAGED || (perBlock == 1 && rc == BLOCK_DECRYPT_FAILED)) << rc;
        std::vector<uint8_t> read = lastFetchedObject();
        EXPECT_TRUE(std::string(read.begin(), read.end()) == damaged);
        EXPECT_TRUE(cause.damaged);
    }

    // A write of the block whose name holds the refused object, in a vault
    // this run judged this key's.
    ctx.keyConfirmedSlots = 1u << SERVICE;
    prepareKeepingAside(&ctx, SERVICE);
    std::string own = dir.file("own");
    writeFile(own, sound);
    BlockObjectWrite w;
    w.access = VaultAccess(&ctx);
    w.slot = SERVICE;
    w.localPath = own.c_str();
    w.remoteName = object.c_str();
    w.hexName = hex.c_str();
    EXPECT_EQ(writeBlockObjectIntoVault(w), 0) << logText();
    EXPECT_TRUE(serviceObjects[object] == sound);
    size_t kept = 0;
    for (const auto& [name, bytes] : serviceObjects) kept += leafOf(name).rfind(hex + ".kept-", 0) == 0 && bytes == damaged;
    EXPECT_EQ(kept, 1u);
}

// The fault: the record of the damage was written after every object was
// kept aside, so a run killed while it deleted a kept-aside original left
// none, and no later run named the object. Now the record is saved before
// the first step of keeping it aside, and forgotten once it is kept aside
// and its block forgotten.
TEST_F(ServiceVault, DamageIsRecordedBeforeItsObjectIsKeptAside) {
    std::vector<std::string> hexes;
    for (int n = 0; n < 3; n++) hexes.push_back(storeOnService(vaulttest::contentOf(2000 + 1500 * n, n + 7)));
    std::string damaged = damageOnService(hexes[0]);
    std::vector<std::string> recordedAtDelete;
    atServiceDelete = [&](const std::string& name) {
        if (leafOf(name) != hexes[0]) return;
        // What a run killed here leaves: the database as saved.
        DbHandle saved;
        std::vector<UnhealedDamageRow> rows;
        ASSERT_EQ(openVaultDB(databasePath().c_str(), &saved, 0, 0), 0);
        EXPECT_EQ(readUnhealedDamage(&saved, &rows), 0);
        discardDbHandle(&saved);
        for (const UnhealedDamageRow& row : rows) recordedAtDelete.push_back(row.object);
    };
    ctx.usableSlots = 1u << SERVICE;

    EXPECT_TRUE(keyFitsVaultsBeforeWriting(&ctx, 1u << SERVICE));
    EXPECT_EQ(recordedAtDelete, std::vector<std::string>{hexes[0]}) << logText();
    EXPECT_EQ(serviceObjects.count(folder() + "/" + hexes[0]), 0u) << "kept aside, its name freed";
    size_t kept = 0;
    for (const auto& [name, bytes] : serviceObjects)
        kept += leafOf(name).rfind(hexes[0] + ".kept-", 0) == 0 && bytes == damaged;
    EXPECT_EQ(kept, 1u);
    int listed = -1;
    EXPECT_EQ(isBlockInVDB(&ctx, blockIdOf(hexes[0]), &listed, SERVICE), 0);
    EXPECT_EQ(listed, 0) << "forgotten, so that it is stored again";
    std::vector<UnhealedDamageRow> rows;
    EXPECT_EQ(readUnhealedDamage(&ctx.vaultDb[SERVICE], &rows), 0);
    EXPECT_TRUE(rows.empty()) << "healed: no longer recorded";
}

}  // namespace
