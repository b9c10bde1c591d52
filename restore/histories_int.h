// Helpers the history modules share.
#pragma once

#include <string>
#include <vector>

struct EngineContext;
struct VaultKeyJudgement;

// The first components of what the slot lists under `folder`, each once,
// sorted; names starting with "/" are left out. The listing's code.
int listChildNames(const EngineContext* ctx, int slot, const std::string& folder, std::vector<std::string>* names);

// Deletes any file at `local` and downloads the slot's object `remote`
// into it, logging "<what>, downloading [remote] to [local]" first: the
// download's code.
int downloadInto(const EngineContext* ctx, int slot, const std::string& remote, const std::string& local,
                 const char* what);

// ---- The key chain of a take-over ----

// What the vaults say of the encryption key of a key chain fetched for a
// take-over, each vault having judged that computer's block objects.
enum TakenKeyVerdict {
    TAKEN_KEY_FITS,         // a vault's objects decipher with it, and no vault's say another key
    TAKEN_KEY_OF_ANOTHER,   // a vault's objects were read whole and none deciphers with it
    TAKEN_KEY_UNCHECKED,    // no vault gave an object of that computer to check it against
};
struct TakenKeyDecision {
    TakenKeyVerdict verdict = TAKEN_KEY_UNCHECKED;
    // TAKEN_KEY_OF_ANOTHER: the judgement of the vault it rests on.
    const VaultKeyJudgement* rests = nullptr;
};
// The verdict on the vaults' judgements (vaults/keycheck.h): another key as
// soon as one vault says so; else the key fits once one vault's objects
// decipher; with none (nothing stored, nothing read), unchecked.
TakenKeyDecision decideTakenKey(const std::vector<VaultKeyJudgement>& judged);

// What the take-over of `domain`/`computer` made of the key chain fetched
// into `fetchedPath`.
enum KeyChainTakeOverResult {
    KEY_CHAIN_TAKEN,         // `fetchedPath` now holds the key chain to install
    KEY_CHAIN_UNUSABLE,      // it does not load, or what to install could not be written
    KEY_CHAIN_OF_ANOTHER,    // it names another account, computer or domain than asked
    KEY_CHAIN_KEY_REFUSED,   // its key is another's than that computer's objects, or unchecked
};
struct KeyChainTakeOver {
    KeyChainTakeOverResult result = KEY_CHAIN_UNUSABLE;
    // A refusal's reason, as the Error and the terminal give it.
    std::string refusal;
    // The vault slots and portals the fetched key chain names that this
    // installation lacks: one line each, with the command that adds it, for
    // the log and the terminal once the key chain is installed.
    std::vector<std::string> offered;
};

// Takes from the key chain fetched into `fetchedPath` (another computer's,
// or this computer's own archive) only what reading that computer's history
// needs: its identity, when it names the installation's account and the
// domain and computer asked for, and its encryption key, when it deciphers
// that computer's block objects in the vaults of the run (the download
// vault `slot` first). `fetchedPath` is then rewritten as the installed
// key chain at `installedPath` with those fields in place of its own
// (keyChainWithIdentityAndKeyOf), so the installation keeps its vault
// slots, portals, mail credentials, master key and lock; what the fetched
// one names beyond them is listed in `offered`, never taken.
// A refusal is an Error; nothing of the installation is changed here.
KeyChainTakeOver takeOverKeyChain(EngineContext* ctx, int slot, const std::string& domain,
                                  const std::string& computer, const std::string& fetchedPath,
                                  const std::string& installedPath);

// After the swap installed it: the run goes on as the computer taken over
// (its identity and key in the run context; the slots stay the
// installation's, so a key chain rewritten later in the run, by a
// re-registration, keeps both).
void useTakenKeyChain(EngineContext* ctx, const std::string& installedPath);
