// Vault maintenance: what keeps several vaults whole over months. Each
// vault is validated against its own database, the vaults are brought level
// with each other through a hub vault, objects that no database names are
// cleaned up, old versions age away by days and by count, the local vault is
// mirrored into the auxiliary folder, and inodes whose blocks are missing
// are healed from another vault or, when none holds them, backed up again.
//
// No step deletes on the word of a database that is empty or was rebuilt in
// this run, from a listing that could not be made whole, or more than the
// setting `maxdeletepercent` allows of what is stored: each refuses with an
// Error that names the vault and the reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct DbHandles;
struct EngineContext;
struct EngineIdentity;
struct EngineSettings;
struct RunState;

// Work that waits for idle time: each pause that ends a vault validation or
// clean-up hands it the moment the pause ends, before the pause's own work
// (which may read what it builds: a validation that found damage looks up
// the versions of each lost block by inodeID), until it is withdrawn (the
// work itself knows when nothing is left of it). It runs on the thread of
// the check. A scope: offered while it lives.
using CheckPauseWork = std::function<void(std::chrono::steady_clock::time_point pauseEnd)>;
struct OfferedCheckPauseWork {
    explicit OfferedCheckPauseWork(CheckPauseWork work);
    ~OfferedCheckPauseWork();
    OfferedCheckPauseWork(const OfferedCheckPauseWork&) = delete;
    OfferedCheckPauseWork& operator=(const OfferedCheckPauseWork&) = delete;
};

// Validates every vault of the run against its contents and, with doSync
// (or when a validation found missing blocks) and two vaults or more, copies
// what one vault lacks from the others through the hub vault; with cleanup,
// then deletes from each vault the objects no database names that decipher
// with this key (shrinkVDB). A missing or
// damaged object is first taken back from where another copy lies whole;
// a vault that holds nothing is left out of a backup run (only a
// synchronisation the user starts fills it again), as is one that cannot
// be listed or fails too many transfers in a row. *noReport is set to 0.
// What it came to is a SyncOutcome: whether a copy failed, and how many
// vaults did not complete.
struct SyncOutcome {
    // A copy between two vaults failed, or a stop came before the copies.
    bool copyFailed = false;
    // Vaults whose validation did not complete.
    int unvalidatedVaults = 0;
    // With cleanup: vaults whose clean-up failed, was refused or skipped.
    int uncleanedVaults = 0;

    bool ok() const { return !copyFailed && unvalidatedVaults == 0 && uncleanedVaults == 0; }
};
SyncOutcome syncVaults(EngineContext* ctx, int doSync, int validate, uint8_t* noReport, int cleanup);
// syncVaults with the setting `sync` and no clean-up.
SyncOutcome syncVaultsPerIni(EngineContext* ctx, int validate, uint8_t* noReport);
// The number a synchronisation's result line prints and its run exits
// with: 0; 101 when a copy failed; else the vaults that did not complete.
int syncResultCode(const SyncOutcome& outcome);

// Leaves the slot out of the rest of the run: the backup, the restores and
// the maintenance no longer use it (its bit of remoteSlotsNow, or for the
// local vault localVaultNow, with the run's rigorous sync and database
// checks; the settings stay as set), and nothing is deleted on its word.
// failed: the slot failed (its login or throughput test, its listing, its
// contents, its transfers), which makes the run a failure
// (ctx->leftOutSlots); a slot that is of no use on this platform is merely
// left out. The caller logs why.
void leaveVaultOut(EngineContext* ctx, int slot, bool failed);

// What the user does about a vault that holds none of the blocks its
// database names, or whose local folder is gone while they are named (the
// engine drops no row on its word: it may be a disk not mounted): first,
// that a vault only away needs no step (run again once it is back; -sync
// fills it from another copy), then, its contents gone for good, the
// rename of its database to the set-aside name (vaults/setaside.h).
// Sentences that follow the Error saying what was found. syncTried: said
// after a -sync that found no other copy, and at the end of a run no vault
// was left for (its first words are the vault and the cause).
std::string emptyVaultStepsText(const EngineContext* ctx, int slot, bool syncTried);
// The file of the slot's vault database: the one open, else where it is
// made.
std::string vaultDatabaseFileOf(const EngineContext* ctx, int slot);

// From begin to end, the checks of the vaults (validation, clean-up) keep
// each listing of a vault's block objects that they make, and a later check
// of the same vault takes it instead of listing again as long as none of
// its block objects was written, replaced or deleted since. Such a check
// does not see an object that went behind the engine's back in between: a
// run keeps them for its own span alone, and its next run lists afresh.
// end frees them.
void beginKeepingVaultListings(EngineContext* ctx);
void endKeepingVaultListings(EngineContext* ctx);
// From the settings load of a backup whose self-healing check will validate
// the local vault: lists the local vault's block folder on a thread of its
// own while the run opens and checks its databases, which does not touch
// the vault. The first listing of that folder takes it, with the Debug
// lines a listing then would write, when no block object of the vault was
// written, replaced or deleted since it began; else, or when it failed, the
// folder is listed then as before. endKeepingVaultListings drops one not
// taken; a new call drops the last one. Says nothing.
void startEarlyLocalListing(EngineContext* ctx);
// A check of the local vault that has no rows to check lists nothing: the
// early listing, when still current, is kept then for the run's later
// checks (even when empty: a folder answers in full), so that the check
// after a first backup's pass takes it with the objects the pass wrote
// rather than listing every one of them. Writes no line.
void keepEarlyListingOfUncheckedVault(EngineContext* ctx, int slot);
// A block object the run wrote into the slot's block folder, complete, at
// `bytes`: while the run keeps a listing of that folder, the next check
// takes it with these objects added, in place of a new listing, when they
// are every change the folder counted since the listing began (a deletion,
// a failed write or a copy into the vault is counted without such a note,
// and the folder is then listed again).
void noteWrittenBlockObject(const RunState* run, int slot, const uint8_t digest[32], uint64_t bytes);

// Before a backup: inodes whose blocks are incomplete in a vault are copied
// from a vault that holds them whole; only when none does is the current
// version of each file that uses them marked for a new backup. No block
// list is dropped: once the pass stores the missing blocks again, every
// version that shares them is whole again; what is still held whole
// nowhere after the pass is lost (retention names it and does not count
// it). 0; -1 when the catalogue could not be read.
int selfHealingCheck(EngineContext* ctx);

// Ages away versions by the settings `retention` (days) and `versions`
// (lost versions, which no vault holds whole, named and not counted),
// prunes status.db's old sessions, then drops from each vault the inodes no
// version names and the blocks no inode names (an object whose deletion
// fails, or that does not decipher with this key, stays with a Warning).
// 0, or a negative step code.
int applyRetention(EngineContext* ctx);
// applyRetention in its two steps: the ageing and roll-up, then the storage
// report that closes it (what is stored once retention is done). A caller
// may do other work between them that writes into no database.
int retainVersions(EngineContext* ctx);
void reportStorageAfterRetention(EngineContext* ctx);
// What retention gives when a guard refused its ageing and nothing was
// deleted: a share beyond maxdeletepercent (its Error), fs.db rebuilt in
// this run (its Warning). That message is the run's word for it: the run
// exits as its session recorded, not with this code.
constexpr int RETENTION_REFUSED = -16;
// Reads ahead what retention's roll-up reads of fs.db and of the first
// vault's database, for a caller with idle time before retention; the
// next retention takes it when neither database changed since (else reads
// again), and drops it either way. Says nothing.
void readAheadForRetention(EngineContext* ctx);

// What the mirror of the local vault into the auxiliary folder works with:
// the settings (both folders, the deletion guard, Debug lines), the run (its
// decisions about the two vaults, its stop flags; its session rows show the
// mirror's stages) and the run's open databases (the vault databases name
// the blocks a prune must spare).
struct AuxiliaryMirrorRun {
    const EngineSettings* settings = nullptr;
    const RunState* run = nullptr;
    DbHandles* databases = nullptr;
    // The key a prune judges a block object by before it deletes it.
    const EngineIdentity* identity = nullptr;
};

// Brings the auxiliary folder level with the local vault: copies what it
// lacks or holds at another size or time, then deletes what the local vault
// no longer has. 0 (also when no mirror is set up); 3 the copy failed; 4
// the removal failed or was refused.
int mirrorLocalAndAuxiliary(const AuxiliaryMirrorRun& job);
