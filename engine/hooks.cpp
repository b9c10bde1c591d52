#include "engine/hooks.h"

#include <mutex>

#include "engine/status_hooks.h"

#include "backup/backup.h"
#include "catalogue/fsdb.h"
#include "catalogue/sqldb.h"
#include "catalogue/statusdb.h"
#include "catalogue/vaultdb.h"
#include "engine/signals.h"
#include "engine/upgrade.h"
#include "foundation/context.h"
#include "foundation/settings_load.h"
#include "restore/archives.h"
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

}  // namespace

void registerEngineHooks() {
    registerEngineStatusHooks();
    setCloseContextDBsHook(closeContextDBs);
    setOpenDatabaseHook(openLoadDatabase);
    setArchiveLegacyDatabasesHook(archiveLegacyDatabasesToVaults);
    setArchiveUpgradeHook(upgradeUnlessBlocked);
    // The stop sequence waits for the backup pipeline's threads too.
    static std::once_flag stopWaiters;
    std::call_once(stopWaiters, [] { addStopWaiter(backupWorkersStopped); });
}
