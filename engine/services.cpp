// The record of the run's services as the engine fills it. Every upward
// call of the lower folders is set here and nowhere else.
#include "engine/services.h"

#include <mutex>

#include "backup/backup.h"
#include "catalogue/fsdb.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/statusdb.h"
#include "catalogue/vaultdb.h"
#include "engine/register.h"
#include "engine/signals.h"
#include "engine/upgrade.h"
#include "foundation/context.h"
#include "foundation/services.h"
#include "foundation/settings_load.h"
#include "report/portal.h"
#include "vaults/maintenance.h"
#include "vaults/meta.h"
#include "storage/winsvc_status.h"

namespace {

// Set by the dispatcher before the settings load (engine/services.h).
bool listLocalVaultAtOpen = false;
bool leaveGoneLocalVault = false;

// The settings load opens status.db, fs.db and the vault databases of the
// run through this; each is saved once opened, as the load expects.
int openLoadDatabase(EngineContext* ctx, LoadDatabaseKind kind, int slot, const char* path) {
    DbHandle* handle = nullptr;
    int rc = 0;
    switch (kind) {
    case LOAD_STATUS_DB:
        handle = &ctx->statusDb;
        rc = openStatusDB(path, handle);
        break;
    case LOAD_FS_DB:
        handle = &ctx->fsDb;
        // The check of fs.db and the vault databases reads none of the
        // local vault's objects: the backup's first check lists them
        // meanwhile.
        if (listLocalVaultAtOpen) startEarlyLocalListing(ctx);
        rc = openAndVerifyFSDB(path, handle, ctx->dbjournal, ctx->conservememory);
        break;
    case LOAD_VAULT_DB: {
        if (slot < 0 || slot >= SLOT_COUNT) return 1;
        handle = &ctx->vaultDb[(size_t)slot];
        bool lost = false;
        rc = openAndVerifyVaultDB(path, handle, ctx->dbjournal, ctx->conservememory, &lost);
        // Versions whose blocks the rebuilt database forgot could never be
        // restored, and nothing would ever store them again.
        uint64_t marked = 0, unrestorable = 0;
        if (rc == 0 && lost && markUnmappedVersions(ctx, slot, &marked, &unrestorable) == 0 && marked != 0)
            saveDbHandle(&ctx->fsDb);
        break;
    }
    }
    if (!handle) return 1;  // a kind that names no database of the run
    if (rc == 0) saveDbHandle(handle);
    return rc;
}

// No command but a synchronisation the user starts makes a missing local
// vault folder whose database lists blocks (a backup, a restore, a test,
// -storage, a clean-up): the local vault is left out, and only that
// synchronisation (or the user) makes the folder again.
bool leaveMissingLocalVault(const char* databasePath) {
    return leaveGoneLocalVault && vaultDatabaseNamesBlocks(databasePath);
}

// The storage code's status calls carry the run context or its run state;
// the writers use the session's.
void sessionStage(const EngineContext*, const char* stage, int retcode) {
    status_session_stage(nullptr, stage, retcode);
}

void syncProgress(const RunState*, uint64_t block, uint64_t bytes) {
    status_sync_progress(nullptr, (int64_t)block, (int64_t)bytes);
}

RunServices engineServices() {
    RunServices s;
    s.status.logLine = status_log_line;
    s.status.backupStage = [](const char* stage, int percent) { status_backup_stage(stage, percent); };
    s.status.restoreStage = [](const char* stage, int percent) { status_restore_stage(stage, percent); };
    s.status.touch = [] { status_session_touch(); };
    s.status.stage = sessionStage;
    s.status.syncProgress = syncProgress;

    s.databases.open = openLoadDatabase;
    s.databases.closeAll = [](EngineContext* ctx) { closeContextDBs(ctx); };
    s.databases.save = saveDbHandle;
    s.databases.archiveLegacy = archiveLegacyDatabasesToVaults;
    s.databases.leaveMissingLocalVault = leaveMissingLocalVault;
    s.databases.failureText = [](const char* path, int code) { return databaseFileFailureText(path, code); };

    // The session's status goes to the web portals; a blackout window's
    // text is posted as the stage while it holds.
    s.portals.post = krel_web_portal_status;
    s.portals.closePosts = close_post_threads;
    s.portals.stageOverride = setPortalStageOverride;

    // The status statements sent to the storage-service slots, on one
    // queue per slot (storage/winsvc_status.h); the sender takes the
    // records it reads, converted here from the whole context.
    s.storageService.sendStatus = [](EngineContext* ctx, const char* statement, int slot, int wait) {
        return send_winsvc_status(ctx, statement, slot, wait);
    };

    s.upgrade.upgradeUnlessBlocked = upgradeUnlessBlocked;
    // A take-over makes the backup servers know this installation as the
    // computer whose history it took.
    s.registration.reregister = reregisterComputer;
    return s;
}

}  // namespace

void listLocalVaultWhileOpening(bool backupRun) {
    listLocalVaultAtOpen = backupRun;
}

void leaveGoneLocalVaultOut(bool leave) {
    leaveGoneLocalVault = leave;
}

void installRunServices() {
    setRunServices(engineServices());
    // The stop sequence waits for the backup pipeline's threads too.
    static std::once_flag stopWaiters;
    std::call_once(stopWaiters, [] { addStopWaiter(backupWorkersStopped); });
}
