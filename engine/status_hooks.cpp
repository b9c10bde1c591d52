// The status writers behind the hooks of the lower folders.
#include "engine/status_hooks.h"

#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "report/portal.h"
#include "storage/status_hooks.h"

namespace {

// The storage calls carry the run context; the writers use the session's.
void storageTouch(const EngineContext*) {
    status_session_touch();
}

void storageStage(const EngineContext*, const char* stage, int retcode) {
    status_session_stage(nullptr, stage, retcode);
}

void storageSyncProgress(const EngineContext*, uint64_t block, uint64_t bytes) {
    status_sync_progress(nullptr, (int64_t)block, (int64_t)bytes);
}

}  // namespace

void registerEngineStatusHooks() {
    registerStatusHooks();
    StorageStatusHooks hooks;
    hooks.sessionTouch = storageTouch;
    hooks.sessionStage = storageStage;
    hooks.syncProgress = storageSyncProgress;
    hooks.stageOverride = setPortalStageOverride;
    hooks.saveDb = saveDbHandle;
    setStorageStatusHooks(&hooks);

    // The session's status goes to the web portals.
    setStatusPostHook(krel_web_portal_status);
    setStatusClosePostsHook(close_post_threads);
}
