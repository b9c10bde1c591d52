// The key check before a run writes into a vault: a vault is another key's
// only when none of the objects read whole from it deciphers; objects that
// do not, among others that do, are damage, named and stored again; a
// vault whose contents cannot be judged is left out alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/maintenance_sql.h"
#include "foundation/logger.h"
#include "restore/vault_fixture.h"
#include "storage/slots.h"
#include "vaults/keycheck.h"
#include "vaults/layout.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

constexpr int FILES = 12;

// What is done to the objects of the files, by the files' order of
// backing up (the last ones are the newest versions, which the check
// reads first).
enum Harm { SOUND, FLIPPED, ANOTHER_KEYS, CUT };

struct Case {
    const char* what;
    std::vector<Harm> harms;  // one per file, oldest first
    bool goesOn;              // keyFitsVaultsBeforeWriting
    bool keptInRun;           // the vault stays in the run
    bool confirmed;           // the run may mend undeciphered objects there
    size_t damagedNamed;      // Errors naming damaged objects
    const char* line;         // a line the check writes (null: none of those below)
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

    std::vector<std::string> contents;
};

class KeyCheckCases : public KeyCheck, public ::testing::WithParamInterface<Case> {};

// The fault: one flipped byte in the first cipher block of the two objects
// the check read first made it call the key another key's, and every later
// run stopped for every vault. Now the check reads on: a vault is another
// key's only when nothing read whole deciphers (two objects at least, so
// that one that does not is never enough), and objects that do not
// decipher where others do are damage, named one by one, whose blocks the
// vault's database forgets so that they are stored again.
TEST_P(KeyCheckCases, TheVaultIsAnotherKeysOnlyWhenNothingReadWholeDeciphers) {
    const Case& c = GetParam();
    std::vector<std::string> objects;
    for (int n = 0; n < FILES; n++) objects.push_back(addFile(n));
    for (int n = 0; n < FILES; n++) harm(objects[(size_t)n], contents[(size_t)n], c.harms[(size_t)n]);

    EXPECT_EQ(keyFitsVaultsBeforeWriting(&ctx, 1u), c.goesOn);
    EXPECT_EQ((ctx.usableSlots & 1u) != 0, c.keptInRun);
    EXPECT_EQ(localVaultNow(&ctx) != 0, c.keptInRun);
    EXPECT_EQ((ctx.keyConfirmedSlots & 1u) != 0, c.confirmed);
    std::string log = logText();
    size_t named = 0;
    for (int n = 0; n < FILES; n++) {
        bool damaged = c.harms[(size_t)n] != SOUND && (c.harms[(size_t)n] == CUT || c.confirmed);
        bool errorNamesIt =
            log.find("Error   : Block object [" + objects[(size_t)n] + "] of vault Local is damaged") !=
            std::string::npos;
        EXPECT_EQ(errorNamesIt, damaged) << "file " << n << log;
        // A damaged object's block is forgotten, to be stored again; the
        // rows of a vault left out stay as they are.
        EXPECT_EQ(blockRows(objects[(size_t)n]), damaged ? 0 : 1) << "file " << n;
        named += errorNamesIt;
    }
    EXPECT_EQ(named, c.damagedNamed);
    for (const char* line : {MISMATCH, UNCHECKED})
        EXPECT_EQ(log.find(line) != std::string::npos, c.line == line) << line << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Vaults, KeyCheckCases,
    ::testing::Values(Case{"sound", harms(0, SOUND), true, true, true, 0, nullptr},
                      Case{"two flipped", harms(2, FLIPPED), true, true, true, 2, nullptr},
                      Case{"ten flipped", harms(10, FLIPPED), true, true, true, 10, nullptr},
                      Case{"another key's over the newest two", harms(2, ANOTHER_KEYS), true, true, true, 2, nullptr},
                      Case{"another key's, every object", harms(FILES, ANOTHER_KEYS), false, false, false, 0, MISMATCH},
                      Case{"one of another key, the others cut", oneOfAnotherKeyTheOthersCut(), true, true, false,
                           FILES - 1, UNCHECKED}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; p++)
            if (isalnum((unsigned char)*p)) name += *p;
        return name;
    });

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
        size_t damaged;
    };
    fs::create_directories(ctx.vault + "/empty");
    const Judged cases[] = {
        {"the right key", folder, &ctx, VAULT_KEY_MATCHES, 2},
        {"another key", folder, &other, VAULT_KEY_OF_ANOTHER_KEY, 0},
        {"an empty folder", ctx.vault + "/empty", &ctx, VAULT_KEY_NOTHING_STORED, 0},
        {"no folder", ctx.vault + "/none", &ctx, VAULT_KEY_NOTHING_STORED, 0},
    };
    for (const Judged& c : cases) {
        VaultKeyJudgement j = judgeVaultBlockFolder(VaultAccess(&ctx), 0, c.folder,
                                                    {.settings = &ctx, .identity = c.identity});
        EXPECT_EQ(j.verdict, c.verdict) << c.what;
        std::vector<JudgedObject> damaged = damagedObjectsOf(j);
        EXPECT_EQ(damaged.size(), c.damaged) << c.what;
        for (const JudgedObject& object : damaged)
            EXPECT_TRUE(object.name == objects[0] || object.name == objects[1]) << c.what << ": " << object.name;
    }
    EXPECT_EQ(logText().find("Error"), std::string::npos) << "the judging itself logs no Error";
}

}  // namespace
