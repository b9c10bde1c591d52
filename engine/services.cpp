// The record of the run's services as the engine fills it. Every upward
// call of the lower folders is set here and nowhere else; the groups whose
// work is still being built get the engine's stand-ins (engine/pending_*.h).
#include "engine/services.h"

#include <mutex>

#include "backup/backup.h"
#include "catalogue/fsdb.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/statusdb.h"
#include "catalogue/vaultdb.h"
#include "engine/pending_preamble.h"
#include "engine/pending_sequences.h"
#include "engine/pending_services.h"
#include "engine/signals.h"
#include "foundation/context.h"
#include "foundation/services.h"
#include "foundation/settings_load.h"
#include "restore/meta.h"

namespace {

// The settings load opens status.db, fs.db and the vault databases of the
// run through this; each is saved once opened, as the load expects.
int openLoadDatabase(EngineContext* ctx, int kind, int slot, const char* path) {
    DbHandle* handle = nullptr;
    int rc = 0;
    switch (kind) {
    case LOAD_STATUS_DB:
        handle = &ctx->statusDb;
        rc = openStatusDB(path, handle);
        break;
    case LOAD_FS_DB:
        handle = &ctx->fsDb;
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
    default:
        return 1;
    }
    if (rc == 0) saveDbHandle(handle);
    return rc;
}

// The storage code's status calls carry the run context; the writers use
// the session's.
void sessionStage(const EngineContext*, const char* stage, int retcode) {
    status_session_stage(nullptr, stage, retcode);
}

void syncProgress(const EngineContext*, uint64_t block, uint64_t bytes) {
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
    s.databases.closeAll = closeContextDBs;
    s.databases.save = saveDbHandle;
    s.databases.archiveLegacy = archiveLegacyDatabasesToVaults;

    // The portal posts are not in this build: nothing is posted (post and
    // stageOverride keep their defaults).
    s.portals.closePosts = close_post_threads;

    // The storage service's client is not in this build: its operations
    // keep their defaults, which fail naming the slot, and nothing is sent.
    s.storageService.closeThreads = close_winsvc_threads;

    // Vault maintenance is not in this build: the stand-ins say so, and the
    // backup pass neither synchronises nor retains (synchronises is false).
    s.vaults.syncVaults = syncVaults;
    s.vaults.syncVaultsPerIni = syncVaultsPerIni;
    s.vaults.selfHealingCheck = selfHealingCheck;
    s.vaults.mirrorLocalAndAuxiliary = mirrorLocalAndAuxiliary;

    s.upgrade.upgradeClient = upgradeClient;
    s.upgrade.checkForUpgrade = checkForUpgrade;
    s.upgrade.upgradeUnlessBlocked = upgradeUnlessBlocked;
    // Registration is not in this build: a take-over tells no server.
    return s;
}

}  // namespace

void installRunServices() {
    setRunServices(engineServices());
    // The stop sequence waits for the backup pipeline's threads too.
    static std::once_flag stopWaiters;
    std::call_once(stopWaiters, [] { addStopWaiter(backupWorkersStopped); });
}
