#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restore/histories_int.h"
#include "vaults/keycheck.h"

namespace {

// What the vaults' judgements of that computer's block objects make of a
// fetched key chain's encryption key: one vault of another key refuses it,
// whatever the others say; one whose objects decipher takes it; with none
// of either it was never checked, and is refused too.
TEST(TakenKey, IsTakenOnlyWhereAVaultsObjectsDecipherAndNoneSayAnotherKey) {
    struct Case {
        const char* what;
        std::vector<VaultKeyVerdict> verdicts;  // slot by slot from 0
        TakenKeyVerdict expected;
        int restsOn;  // the slot an OF_ANOTHER verdict names
    };
    const Case cases[] = {
        {"one vault deciphers", {VAULT_KEY_MATCHES}, TAKEN_KEY_FITS, -1},
        {"the download vault holds nothing, another deciphers", {VAULT_KEY_NOTHING_STORED, VAULT_KEY_MATCHES},
         TAKEN_KEY_FITS, -1},
        {"one deciphers, one could not be read", {VAULT_KEY_MATCHES, VAULT_KEY_UNDECIDED}, TAKEN_KEY_FITS, -1},
        {"one deciphers, one is another key's", {VAULT_KEY_MATCHES, VAULT_KEY_OF_ANOTHER_KEY}, TAKEN_KEY_OF_ANOTHER, 1},
        {"another key's", {VAULT_KEY_OF_ANOTHER_KEY}, TAKEN_KEY_OF_ANOTHER, 0},
        {"nothing stored", {VAULT_KEY_NOTHING_STORED}, TAKEN_KEY_UNCHECKED, -1},
        {"nothing read", {VAULT_KEY_UNDECIDED, VAULT_KEY_NOTHING_STORED}, TAKEN_KEY_UNCHECKED, -1},
        {"no vault", {}, TAKEN_KEY_UNCHECKED, -1},
    };
    for (const Case& c : cases) {
        std::vector<VaultKeyJudgement> judged;
        for (VaultKeyVerdict verdict : c.verdicts) {
            judged.emplace_back();
            judged.back().slot = (int)judged.size() - 1;
            judged.back().verdict = verdict;
        }
        TakenKeyDecision decision = decideTakenKey(judged);
        EXPECT_EQ(decision.verdict, c.expected) << c.what;
        if (c.restsOn >= 0) {
            ASSERT_NE(decision.rests, nullptr) << c.what;
            EXPECT_EQ(decision.rests->slot, c.restsOn) << c.what;
        }
    }
}

}  // namespace
