// Vault synchronisation: validates every vault of the run, brings them level
// through a hub vault (each into the hub, then the hub into each), and
// cleans them up when asked.
#include <string>
#include <unordered_set>

#include "catalogue/progress_texts.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/text.h"
#include "vaults/keycheck.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"
#include "storage/slots.h"

namespace {

using ull = unsigned long long;

constexpr int SYNC_FAILED = 101;

// The hub: the local vault when local backup is on; otherwise the vault of
// the run with the highest upload plus download figure (the first in slot
// order among equals).
int chooseHub(const EngineContext* ctx) {
    if (maintainedVault(ctx, 0)) return 0;
    int hub = -1;
    double best = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!maintainedVault(ctx, slot)) continue;
        double sum = ctx->throughputUp[(size_t)slot] + ctx->throughputDown[(size_t)slot];
        if (hub < 0 || sum > best) {
            hub = slot;
            best = sum;
        }
    }
    return hub;
}

// Validates each vault; true when one reported missing blocks. *problems:
// the vaults whose validation did not complete (a listing that failed, a
// vault that holds nothing, a refusal of the deletion guard, ...): their
// damage is unknown or left as it was, which the run must not report as a
// success.
bool validateVaults(EngineContext* ctx, int* problems) {
    bool anyMissing = false;
    for (int slot = 0; slot < SLOT_COUNT && !stopRequested(ctx); slot++) {
        if (!maintainedVault(ctx, slot)) continue;
        const char* label = slotLabel(ctx, slot);
        std::string stage = strFormat("Validating vault %s", label);
        status_session_stage(ctx, stage.c_str(), 0);
        logMessage(nullptr, LOG_DEBUG, "Validating(a) [%s]", label);
        uint64_t missing = 0;
        int rc = validateVDB(ctx, slot, &missing);
        logMessage(nullptr, LOG_DEBUG, "Validation of [%s] returned %d [blocks missing %llu]", label, rc, (ull)missing);
        saveDbHandle(&ctx->vaultDb[(size_t)slot]);
        if (missing) anyMissing = true;
        if (rc != 0) (*problems)++;
    }
    return anyMissing;
}

int synchronizePair(EngineContext* ctx, int from, int into, int logEach) {
    saveDbHandle(&ctx->vaultDb[(size_t)from]);
    saveDbHandle(&ctx->vaultDb[(size_t)into]);
    std::string text = strFormat("Synchronizing [%s] vault to [%s]", slotLabel(ctx, from), slotLabel(ctx, into));
    status_session_stage(ctx, text.c_str(), 0);
    logMessage(nullptr, LOG_SYNC, "%s", text.c_str());
    int rc = synchronizeVDB(ctx, from, into, text.c_str(), logEach);
    saveDbHandle(&ctx->vaultDb[(size_t)into]);
    return rc;
}

// Every vault into the hub, then the hub into every vault, until one copy
// fails; a copy that failed because the vault beside the hub was left out
// of the run (too many failed transfers) lets the others go on. false when
// one failed.
bool synchronizeThroughHub(EngineContext* ctx, int hub, int logEach) {
    saveDbHandle(&ctx->fsDb);
    bool whole = true;
    for (int pass = 0; pass < 2; pass++) {
        for (int slot = 0; slot < SLOT_COUNT; slot++) {
            if (slot == hub || !maintainedVault(ctx, slot)) continue;
            if (stopRequested(ctx)) return whole;
            int rc = pass == 0 ? synchronizePair(ctx, slot, hub, logEach) : synchronizePair(ctx, hub, slot, logEach);
            if (rc == 0) continue;
            whole = false;
            if (maintainedVault(ctx, slot) || !maintainedVault(ctx, hub)) return false;
        }
    }
    return whole;
}

// Cleans each vault up. The number of vaults whose clean-up did not
// complete (a stop leaves the rest uncleaned).
int cleanUpVaults(EngineContext* ctx) {
    std::unordered_set<int64_t> referenced;
    if (!collectInstallationReferences(ctx, &referenced)) return maintainedVaultCount(ctx);
    int failed = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!maintainedVault(ctx, slot)) continue;
        if (stopRequested(ctx)) {
            failed++;
            continue;
        }
        status_session_touch();
        uint64_t blocks = 0, bytes = 0;
        int rc = shrinkVDB(ctx, slot, referenced, &blocks, &bytes);
        if (rc != 0) {
            logMessage(nullptr, LOG_ERROR, "Cleanup of vault %s did not complete successfully.", slotLabel(ctx, slot));
            failed++;
        } else {
            logMessage(nullptr, LOG_SYNC, "Cleanup of vault %s resulted in deletion of %llu blocks of size %s",
                       slotLabel(ctx, slot), (ull)blocks, formatSize(ctx, bytes).c_str());
        }
    }
    return failed;
}

}  // namespace

int syncResultCode(const SyncOutcome& outcome) {
    if (outcome.copyFailed) return SYNC_FAILED;
    return outcome.unvalidatedVaults + outcome.uncleanedVaults;
}

SyncOutcome syncVaults(EngineContext* ctx, int doSync, int validate, uint8_t* noReport, int cleanup) {
    logMessage(nullptr, LOG_DEBUG, "sync: doSync=%d validate=%d need=%d cleanup=%d", doSync, validate || cleanup, 0,
               cleanup);
    if (noReport) *noReport = 0;
    SyncOutcome outcome;
    int vaults = maintainedVaultCount(ctx);
    if (vaults == 0) return outcome;
    status_session_stage(ctx, "Synchronizing vaults", 0);
    logMessage(nullptr, LOG_DEBUG, "sync: nmethods=%d validate=%d", vaults, validate);
    if (vaults == 1) {
        if (!doSync && !validate && !cleanup) {
            logMessage(nullptr, LOG_DEBUG, "Less then 2 vaults, so no need to synchronize");
            return outcome;
        }
        logMessage(nullptr, LOG_DEBUG, "Only 1 vault, will perform rigorous check");
    }
    logSeparator();
    logMessage(nullptr, LOG_SYNC, "Synchronizing backup vaults");

    // Objects taken back and copies through the hub are writes: each vault
    // takes them only once the key is known to fit what it holds (a backup
    // run checked before its first write already). A vault of another key
    // is left out, and the others are synchronised; with none left, nothing
    // is.
    unsigned maintained = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++)
        if (maintainedVault(ctx, slot)) maintained |= 1u << slot;
    if (!keyFitsVaultsBeforeWriting(ctx, maintained)) {
        outcome.copyFailed = true;
        return outcome;
    }

    bool missing = validateVaults(ctx, &outcome.unvalidatedVaults);
    // A vault that validation left out is no longer one of them.
    vaults = maintainedVaultCount(ctx);
    if (vaults >= 2 && (doSync || missing)) {
        // A stop (a signal, or a Fatal Error) before the copies leaves the
        // vaults apart: not a synchronisation that completed.
        outcome.copyFailed = stopRequested(ctx) || !synchronizeThroughHub(ctx, chooseHub(ctx), validate || cleanup);
    }
    if (outcome.copyFailed || !cleanup) return outcome;
    if (missing) {
        logMessage(nullptr, LOG_ERROR,
                   "Skipping cleanup as vault validation exposed missing blocks.  When this is resolved you can rerun a "
                   "cleanup.");
        outcome.uncleanedVaults = vaults;
        return outcome;
    }
    outcome.uncleanedVaults = cleanUpVaults(ctx);
    return outcome;
}

SyncOutcome syncVaultsPerIni(EngineContext* ctx, int validate, uint8_t* noReport) {
    return syncVaults(ctx, ctx->sync, validate, noReport, 0);
}
