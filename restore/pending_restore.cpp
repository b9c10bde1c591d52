// Stand-ins for the slot dispatch and the status rows until they land.
// The download copies objects of a local-folder slot (what the tests
// use); every other method fails, so nothing passes for fetched that was
// not. The status writers record nothing.
#include "restore/pending_restore.h"

#include "foundation/context.h"
#include "foundation/platform.h"

int vault_download(const EngineContext* ctx, int, int slot, const char* localPath, const char* remoteName,
                   const char*) {
    if (!ctx || slot < 0 || slot >= SLOT_COUNT || !localPath || !remoteName) return 1;
    if (ctx->rmethod[slot] != METHOD_LOCAL) return 1;
    return CopyFile(remoteName, localPath, 0) ? 0 : 1;
}

int status_restore_progress(EngineContext*, const char*, uint64_t, uint64_t, uint64_t, uint64_t, const char*,
                            uint64_t, uint64_t, uint64_t, int64_t, uint64_t, int) {
    return 0;
}

int status_session_stage(EngineContext*, const char*, int) {
    return 0;
}

int storageReport(EngineContext*, int, int, int, int, int, int) {
    return 0;
}
