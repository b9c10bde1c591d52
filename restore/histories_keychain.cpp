// The key chain of a computer whose history a take-over fetches. Whoever
// can write a vault can archive a key chain under any computer's name, and
// with the default key material anyone of the account can encipher one: so
// the installation takes from it only what reading that computer's history
// needs, its identity and its encryption key, each checked, and keeps its
// own vault slots, portals, mail credentials, master key and lock. A key
// chain that brought its own would send the next backup, the catalogue and
// the portal credentials wherever its writer wanted.
#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/keychain.h"
#include "foundation/keychain_offers.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "restore/histories_int.h"
#include "storage/slots.h"
#include "vaults/keycheck.h"
#include "vaults/layout.h"

namespace {

// Objects a refusal names at most.
constexpr size_t NAMED_OBJECTS = 3;

#define NOTHING_CHANGED " Nothing of this installation was changed."

// "computer [c] of domain [d]".
std::string computerText(const std::string& domain, const std::string& computer) {
    return "computer [" + quotedInput(computer) + "] of domain [" + quotedInput(domain) + "]";
}

// ---- Identity ----

// Empty when the fetched key chain names the installation's account and
// the domain and computer asked for (without regard to case, as the vault
// folders named after them); else the refusal.
std::string identityRefusal(const EngineContext* ctx, const EngineContext& fetched, const std::string& domain,
                            const std::string& computer) {
    EngineIdentity asked;
    asked.account = ctx->account;
    asked.computer = computer;
    asked.domain = domain;
    const char* part = changedIdentityPart(&asked, {.host = fetched.computer.c_str(),
                                                    .account = fetched.account.c_str(),
                                                    .value = fetched.domain.c_str()});
    if (!part) return std::string();
    return strFormat("Refused the key chain archived for %s of account [%s]: it names computer [%s] of domain [%s] "
                     "of account [%s] (another %s). A take-over installs the identity and key only of the computer "
                     "it was asked for." NOTHING_CHANGED,
                     computerText(domain, computer).c_str(), quotedInput(ctx->account).c_str(),
                     quotedInput(fetched.computer).c_str(), quotedInput(fetched.domain).c_str(),
                     quotedInput(fetched.account).c_str(), part);
}

// ---- Key ----

// The vaults whose block folders of that computer the key is judged by:
// the download vault first, then every other vault of the run that stores
// data.
std::vector<int> vaultsToJudge(const EngineContext* ctx, int downloadSlot) {
    std::vector<int> slots = {downloadSlot};
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        bool usable = (ctx->usableSlots & (1u << slot)) != 0 && slotIsEnabled(ctx, ctx, slot) &&
                      slotMovesData(ctx, slot);
        if (slot != downloadSlot && usable) slots.push_back(slot);
    }
    return slots;
}

std::vector<VaultKeyJudgement> judgeTakenKey(EngineContext* ctx, const EngineContext& fetched, int downloadSlot,
                                             const std::string& domain, const std::string& computer) {
    // The key is the fetched identity's: its stored key, under its account
    // (which names the same folders as the installation's, perhaps in
    // another case, and makes the key).
    CipherRecords keys{.settings = ctx, .identity = &fetched};
    std::vector<VaultKeyJudgement> judged;
    for (int slot : vaultsToJudge(ctx, downloadSlot)) {
        std::string folder = computerKindFolder(ctx, ctx, slot, LAYOUT_VAULT, domain, computer);
        judged.push_back(judgeVaultBlockFolder(VaultAccess(ctx), slot, folder, keys));
        if (judged.back().verdict == VAULT_KEY_OF_ANOTHER_KEY) break;
    }
    return judged;
}

std::string objectNames(const std::vector<JudgedObject>& objects) {
    std::string text;
    for (size_t i = 0; i < objects.size() && i < NAMED_OBJECTS; i++) text += (i ? ", [" : "[") + objects[i].hex + "]";
    if (objects.size() > NAMED_OBJECTS) text += strFormat(" and %zu more", objects.size() - NAMED_OBJECTS);
    return text;
}

// What one vault said, for the refusal of a key that could not be checked.
std::string judgementText(const EngineContext* ctx, const VaultKeyJudgement& j) {
    std::string vault = std::string("vault ") + slotLabel(ctx, j.slot) + ": ";
    if (j.verdict == VAULT_KEY_NOTHING_STORED)
        return vault + "it holds no block object of that computer, so the history holds nothing to restore from it";
    return vault + j.cause;
}

std::string keyRefusal(const EngineContext* ctx, const TakenKeyDecision& decision,
                       const std::vector<VaultKeyJudgement>& judged, const std::string& domain,
                       const std::string& computer) {
    std::string whose = "Refused the key chain archived for " + computerText(domain, computer) + ": ";
    if (decision.verdict == TAKEN_KEY_OF_ANOTHER) {
        const VaultKeyJudgement& j = *decision.rests;
        return whose +
               strFormat("its encryption key deciphers none of that computer's block objects read whole from vault "
                         "%s (%d read: %s), so it is not the key that computer's backups were made with, and its "
                         "history would not restore with it." NOTHING_CHANGED,
                         slotLabel(ctx, j.slot), j.read, objectNames(j.undeciphered).c_str());
    }
    std::string what;
    for (const VaultKeyJudgement& j : judged) what += (what.empty() ? "" : "; ") + judgementText(ctx, j);
    return whose + "no vault of this installation gave a block object of that computer to check its encryption key "
                   "against (" + what + "), and a key that was not checked is not installed." NOTHING_CHANGED;
}

// Warnings of a key that fits: vaults it could not be checked against, and
// damaged objects among those it deciphers (a backup's key check or a
// restore that meets them later heals them where the vault is this key's).
void warnAboutOtherVaults(const EngineContext* ctx, const std::vector<VaultKeyJudgement>& judged,
                          const std::string& who) {
    for (const VaultKeyJudgement& j : judged) {
        // No archive of that computer is read here: its objects alone say
        // which are damage.
        std::vector<JudgedObject> damaged = damagedObjectsOf(j, ARCHIVE_SAYS_NOTHING);
        if (j.verdict == VAULT_KEY_UNDECIDED)
            logMessage(nullptr, LOG_WARNING,
                       "History retrieval, the encryption key of %s could not be checked against vault %s: %s",
                       who.c_str(), slotLabel(ctx, j.slot), j.cause.c_str());
        if (!damaged.empty())
            logMessage(nullptr, LOG_WARNING,
                       "History retrieval, vault %s holds damaged block objects of %s (%s): a backup's key check "
                       "or a restore that meets them keeps them aside and stores their blocks again, where the "
                       "vault is judged this key's",
                       slotLabel(ctx, j.slot), who.c_str(), objectNames(damaged).c_str());
    }
}

// ---- What is installed ----

// The installed key chain with the fetched identity and key, written over
// the fetched file (which the swap then moves into place).
bool writeKeyChainToInstall(const EngineContext& fetched, const std::string& fetchedPath,
                            const std::string& installedPath) {
    std::string image;
    bool made = readWholeFile(installedPath.c_str(), &image) == 1 && keyChainWithIdentityAndKeyOf(&image, fetched);
    if (!made) {
        logMessage(nullptr, LOG_ERROR, "History retrieval, the installed key chain [%s] could not be read to keep "
                   "its vault slots, portals and lock", installedPath.c_str());
    } else {
        unlinkFile(fetchedPath.c_str());
        made = writeSecretFileAtomically(fetchedPath.c_str(), image) == 1;
    }
    OPENSSL_cleanse(image.data(), image.size());
    return made;
}

// The fetched key chain's stored key does not outlive the take-over.
struct ForgetsKey {
    EngineIdentity* identity;
    ~ForgetsKey() { OPENSSL_cleanse(&identity->EKey, sizeof identity->EKey); }
};

void refuse(KeyChainTakeOver* taken, KeyChainTakeOverResult result, const std::string& why) {
    taken->result = result;
    taken->refusal = why;
    logMessage(nullptr, LOG_ERROR, "%s", why.c_str());
}

}  // namespace

TakenKeyDecision decideTakenKey(const std::vector<VaultKeyJudgement>& judged) {
    TakenKeyDecision decision;
    for (const VaultKeyJudgement& j : judged) {
        switch (j.verdict) {
        case VAULT_KEY_OF_ANOTHER_KEY:
            return {TAKEN_KEY_OF_ANOTHER, &j};
        case VAULT_KEY_MATCHES:
            decision.verdict = TAKEN_KEY_FITS;
            break;
        case VAULT_KEY_NOTHING_STORED:
        case VAULT_KEY_UNDECIDED:
            break;
        }
    }
    return decision;
}

KeyChainTakeOver takeOverKeyChain(EngineContext* ctx, int slot, const std::string& domain,
                                  const std::string& computer, const std::string& fetchedPath,
                                  const std::string& installedPath) {
    KeyChainTakeOver taken;
    EngineContext fetched;
    ForgetsKey forgets{&fetched};
    int rc = readForeignKeyChain({.own = ctx, .settings = &fetched, .identity = &fetched, .path = fetchedPath.c_str()});
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "History retrieval, the key chain [%s] taken from the vault does not load (%d)",
                   fetchedPath.c_str(), rc);
        return taken;
    }
    std::string why = identityRefusal(ctx, fetched, domain, computer);
    if (!why.empty()) {
        refuse(&taken, KEY_CHAIN_OF_ANOTHER, why);
        return taken;
    }
    std::vector<VaultKeyJudgement> judged = judgeTakenKey(ctx, fetched, slot, domain, computer);
    TakenKeyDecision decision = decideTakenKey(judged);
    if (decision.verdict != TAKEN_KEY_FITS) {
        refuse(&taken, KEY_CHAIN_KEY_REFUSED, keyRefusal(ctx, decision, judged, domain, computer));
        return taken;
    }
    std::string who = computerText(domain, computer);
    logMessage(nullptr, LOG_INFO,
               "History retrieval, the key chain archived for %s names that computer, and its encryption key "
               "deciphers its block objects: of that key chain, its identity and key are taken",
               who.c_str());
    warnAboutOtherVaults(ctx, judged, who);
    if (!writeKeyChainToInstall(fetched, fetchedPath, installedPath)) return taken;
    taken.offered = keyChainOffersBeyondOwn(ctx, fetched, "archived for " + who);
    taken.result = KEY_CHAIN_TAKEN;
    return taken;
}

void useTakenKeyChain(EngineContext* ctx, const std::string& installedPath) {
    EngineContext installed;
    ForgetsKey forgets{&installed};
    if (readForeignKeyChain({.own = ctx, .settings = &installed, .identity = &installed, .path = installedPath.c_str()}) !=
        0)
        return;
    ctx->EAccount = installed.EAccount;
    ctx->EComputer = installed.EComputer;
    ctx->EDomain = installed.EDomain;
    ctx->EKey = installed.EKey;
    ctx->account = installed.account;
}
