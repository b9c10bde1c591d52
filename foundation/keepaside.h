// Objects kept aside. A block object that does not decipher with the key,
// or is damaged or cut, may be the only copy of another key's history or of
// a version: it is never destroyed. Before a sound copy takes its name it
// is kept aside beside it, in the same block folder, as
// "<its 64 hex digits>.kept-YYYYMMDD-HHMMSS-<16 random hex digits>" (local
// time). That is no block object's name and no temporary file's: no
// listing, check, clean-up, synchronisation, mirror or retention takes it
// for a block or deletes it. Only the user removes it. The random part is
// there so that whoever can write the vault cannot take the name before the
// run does (a file planted under the next second's name stopped the keeping
// aside, run after run); names of the older form, without it, are still
// recognised.
//
// What a run keeps aside is bounded, so that whoever can write a vault
// cannot make the installation fill that vault's disk: KEEP_ASIDE_PER_RUN
// objects per vault and run, KEEP_ASIDE_PER_VAULT per vault in all (the
// vault's database records what this installation kept aside there). The
// bounds count objects, never copies of one block: a block damaged again
// after it was healed is kept aside and healed again. Beyond the bounds an
// object is neither kept aside nor written over nor forgotten, and the
// vault's database records the damage until it is healed.
//
// This is the run's account of it (RunState::keptAside): what it may still
// keep aside in each vault, and what it kept and has not yet recorded. The
// vault maintenance fills each vault's part from the vault's record before
// the run writes there; the writers that keep an object aside take their
// turn from it, on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/engine_limits.h"

// Objects kept aside in one vault in one run, and in all.
int keepAsidePerRun();
int keepAsidePerVault();

// "<hex>.kept-YYYYMMDD-HHMMSS-<random>" with the local time now; empty when
// the random generator fails (then nothing is kept aside).
std::string keptAsideName(const std::string& hex);
// A name keptAsideName gives, or gave before it had a random part (64
// lower-case hex digits, ".kept-", the date, and maybe "-" and 16 lower-case
// hex digits).
bool isKeptAsideName(const std::string& name);

// An object kept aside: its block, the name it was given in the block
// folder, when (FileTime) and its stored size.
struct KeptAsideObject {
    int64_t blockID = 0;
    std::string name;
    int64_t kept = 0;
    int64_t bytes = 0;
};

// Why an object may not be kept aside.
enum KeepAsideTurn {
    KEEP_ASIDE_GRANTED,
    KEEP_ASIDE_RUN_FULL,     // this run kept as many aside there as a run may
    KEEP_ASIDE_VAULT_FULL,   // the vault holds as many as this installation keeps aside there
};

struct KeepAsideLedger {
    std::mutex mutex;
    struct Vault {
        // The vault's record was read: vaultLeft stands for it. Until then
        // a run may keep a run's share aside there, and nothing is known of
        // earlier runs.
        bool prepared = false;
        // The block folder was looked through for kept copies the record
        // lacks (a run killed between a move and its record), once a run.
        bool adoptionLooked = false;
        int runLeft = 0;
        int vaultLeft = 0;
        std::vector<KeptAsideObject> unrecorded;  // kept this run, not yet in the record
        // A request to keep an object aside in a remote vault failed this
        // run, after its retries (why): none is made again there this run,
        // so that a store that keeps failing costs one request's retries,
        // not each object's.
        std::string failedRequest;
    };
    std::array<Vault, SLOT_COUNT> vaults;
    KeepAsideLedger();
};

std::shared_ptr<KeepAsideLedger> makeKeepAsideLedger();

// The vault's record read: `recorded` objects kept aside there before.
// Once per run and vault; later calls change nothing.
void prepareKeepAside(KeepAsideLedger* ledger, int slot, int recorded);
bool keepAsidePrepared(KeepAsideLedger* ledger, int slot);
// True the first time it is asked in a run for the slot: then the caller
// looks for kept copies the record lacks.
bool takeAdoptionLook(KeepAsideLedger* ledger, int slot);
// `count` kept copies found beside their names without a record were
// recorded: they count towards the vault's bound.
void noteAdoptedKeptAside(KeepAsideLedger* ledger, int slot, int count);
// Takes a turn to keep the block's object aside in the slot, or says why
// not. A turn taken is given back (returnKeepAsideTurn) or used
// (noteKeptAside).
KeepAsideTurn takeKeepAsideTurn(KeepAsideLedger* ledger, int slot);
void returnKeepAsideTurn(KeepAsideLedger* ledger, int slot);
void noteKeptAside(KeepAsideLedger* ledger, int slot, const KeptAsideObject& object);
// What was kept aside in the slot and not yet recorded; the ledger forgets
// it (the caller records it).
std::vector<KeptAsideObject> takeUnrecordedKeptAside(KeepAsideLedger* ledger, int slot);
// A remote request of the keeping aside in the slot failed (why), and the
// cause of the first such failure of the run ("" while none failed).
void noteKeepAsideRequestFailed(KeepAsideLedger* ledger, int slot, const std::string& cause);
std::string keepAsideRequestFailed(KeepAsideLedger* ledger, int slot);
// Why a turn was refused, for the Errors ("this run kept 16 objects aside
// in this vault already, the most one run keeps aside there").
std::string keepAsideRefusalText(KeepAsideTurn turn);
