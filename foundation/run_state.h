// The state of one engine run: stop flags, what the run decided about its
// vaults, its measurements and its session summary.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/beneath.h"
#include "foundation/engine_limits.h"
#include "foundation/engine_settings.h"

// A stop flag that worker threads poll and a signal thread sets. Copying a
// context copies the flag's value (the daemon works on copies of its
// settings), which a bare std::atomic would not allow.
struct StopFlag {
    std::atomic<int> value{0};
    StopFlag() = default;
    StopFlag(const StopFlag& other) : value(other.value.load()) {}
    StopFlag& operator=(const StopFlag& other) {
        value.store(other.value.load());
        return *this;
    }
    StopFlag& operator=(int v) {
        value.store(v);
        return *this;
    }
    operator int() const { return value.load(); }
};

// The listings of the vaults' block objects that a run keeps from one
// check to the next; defined by the vault maintenance.
struct KeptVaultListings;
// What a run may still keep aside in each vault, and what it kept
// (foundation/keepaside.h).
struct KeepAsideLedger;
std::shared_ptr<KeepAsideLedger> makeKeepAsideLedger();
// What each remote vault's store answered to the run's deletes; defined
// by the vault maintenance (vaults/vaultcopy.cpp).
struct VaultDeleteLedger;

// The state of one run: stop flags, what the run decided about its vaults,
// the kept listings, the quota, the throughput it measured, its log file
// and the session summary. Starts empty (freeINI) and is written by the run
// alone; a copy of the settings for a GUI request carries none of it.
struct RunState {
    // Stop flags: set by a stop request or a Fatal Error line, polled by
    // every long loop.
    StopFlag interruptedFlag, fatalFlag;

    // Bit n: slot n (0 the local vault) passed this run's destination tests;
    // the backup, restore and synchronisation use only these slots.
    uint8_t usableSlots = 0;
    // Bit n: slot n was enabled for this run and left out of it because it
    // failed (its login or throughput test, its listing, its contents, its
    // transfers). Such a run has failed, whatever else it did.
    uint8_t leftOutSlots = 0;
    // Why the destination tests left slot n out, in words ("vault <label>:
    // <cause>"); empty when they did not.
    std::array<std::string, SLOT_COUNT> leftOutCause{};

    // What the run decided against a setting: -1 the setting stands, else
    // the run's own value (read through localVaultNow, rigorousSyncNow,
    // localFirstNow and auxiliaryNow). The local vault goes when the load
    // cannot make its folders or finds no vault folder set, and when the
    // preamble leaves it out (rigorous synchronisation with it); the
    // auxiliary mirror goes when the load cannot make its folder; a forced
    // full backup turns rigorous synchronisation on; a backup pass without
    // a synchronisation after it does not store local-first; the check's
    // synchronisation leaves the auxiliary mirror alone.
    int8_t localVaultOverride = -1;
    int8_t rigorousSyncOverride = -1;
    int8_t localFirstOverride = -1;
    int8_t auxiliaryOverride = -1;
    // Why the settings load left the local vault out (its folder gone, or
    // one of its folders that could not be made): the system's error number
    // and the folder, for the messages that name the cause.
    int localVaultOffError = 0;
    std::string localVaultOffFolder;
    // Why the settings load could not open a database (the file and the
    // failure in words), for the terminal and the session of a command
    // that therefore does not run; empty when every database opened.
    std::string databaseProblem;
    // Bit k: remote slot k+1 is out of this run whatever rindices says (a
    // disabled remote side, a vault left out); read through remoteSlotsNow.
    uint16_t remoteSlotsLeftOut = 0;

    // Bit n: the run checked its encryption key against what slot n holds
    // (vaults/keycheck.h) and may write there; a later check of the run
    // asks only the others.
    uint8_t keyCheckedSlots = 0;
    // Bit n: of those, the run judged slot n to be this key's vault: its
    // archived key chain holds this installation's key, or (where that
    // archive says nothing) every object read whole from it deciphers with
    // the key. An object there that does not is damage, not another key's,
    // and a write into the local vault keeps it aside and puts a sound copy
    // in its place.
    uint8_t keyConfirmedSlots = 0;
    // What the run may still keep aside in each vault, and what it kept
    // there and has not yet recorded in the vault's database.
    std::shared_ptr<KeepAsideLedger> keptAside = makeKeepAsideLedger();
    // The deletes each remote store answered this run: once one failed
    // after its retries, the run asks that store for no more (made by the
    // first deletion of the run).
    std::shared_ptr<VaultDeleteLedger> deleteLedger;
    // The databases are another computer's, from another folder (a restore
    // of that computer's backups): what this run finds in a vault is never
    // written into them.
    bool databasesOfAnotherComputer = false;

    // Bit n: the run looked at the key chain archived in slot n
    // (vaults/archives.h); of those, archivesKept: slot n's archive is
    // another key's (or could not be read), and the run leaves the key
    // chain, settings and catalogue archived there as they are.
    uint8_t archivesJudged = 0;
    uint8_t archivesKept = 0;
    // The run has said that its key chain could not be enciphered for the
    // vaults: a backup archives its settings before the pass and again as
    // it ends, and the Fatal Error is one fault, said once.
    bool keyChainUnencipheredSaid = false;
    // The local vault folder, held from the run's first use of it on
    // (storage/local.h): every operation of the run works in the folder
    // that use found, whatever the folder's path names meanwhile. A new
    // run state (freeINI) lets it go.
    std::shared_ptr<HeldRoot> localVaultRoot = std::make_shared<HeldRoot>();

    // Set while the run keeps its vault listings (beginKeepingVaultListings
    // of vaults/maintenance.h); they go with the context.
    std::shared_ptr<KeptVaultListings> keptListings;

    // The contents the catalogue names that the self-healing check found
    // held whole by no vault (ascending): the backup pass may store their
    // missing blocks again, and retention then judges which are lost
    // (vaults/maintenance_int.h, settleLostContents).
    std::vector<int64_t> contentsHeldWholeNowhere;

    int quotaExceeded = 0;

    // Measured throughput in megabits per second.
    std::array<double, SLOT_COUNT> throughputUp{}, throughputDown{};

    std::string log;  // this run's HTML log file

    // Session summary texts, named by the portal form keys that carry them.
    std::string client_uploadKBs, client_downloadKBs;
    std::string client_scan_files_ignored, client_scan_folders_ignored, client_scan_links_ignored;
    std::string client_scan_files_OK, client_scan_folders_OK, client_scan_links_OK;
    std::string client_scan_selected, client_optype, client_opfiles, client_operrors;
    std::string client_opseconds, client_opbytes, client_storageMB;
};

// True when the run has been asked to stop (signal, stop request or a Fatal
// Error line).
inline bool stopRequested(const RunState* ctx) {
    return ctx->interruptedFlag != 0 || ctx->fatalFlag != 0;
}

// The effective values of the settings a run may decide against (see the
// overrides above): what the engine acts on. The writer, the dump and the
// GUI show the setting itself.
inline int localVaultNow(const EngineSettings* settings, const RunState* run) {
    return run->localVaultOverride >= 0 ? run->localVaultOverride : settings->dolocal;
}
inline int rigorousSyncNow(const EngineSettings* settings, const RunState* run) {
    return run->rigorousSyncOverride >= 0 ? run->rigorousSyncOverride : settings->rigoroussync;
}
inline int localFirstNow(const EngineSettings* settings, const RunState* run) {
    return run->localFirstOverride >= 0 ? run->localFirstOverride : settings->localfirst;
}
inline int auxiliaryNow(const EngineSettings* settings, const RunState* run) {
    return run->auxiliaryOverride >= 0 ? run->auxiliaryOverride : settings->doauxiliary;
}
inline uint16_t remoteSlotsNow(const EngineSettings* settings, const RunState* run) {
    return (uint16_t)(settings->rindices & ~run->remoteSlotsLeftOut);
}
