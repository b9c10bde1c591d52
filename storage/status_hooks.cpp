// Session status calls of the storage code, through hooks set at start-up.
#include "storage/status_hooks.h"

#include <mutex>

namespace {

// Holds one process-wide table of callbacks behind a mutex; each status call takes a copy of it
// and calls its own hook if that is set.
std::mutex hooksMutex;
StorageStatusHooks hooks;

// Returns a copy, so the lock is released before the hook runs: a hook may replace the table
// without deadlock, and a replaced hook may still finish a call.
StorageStatusHooks current() {
    std::lock_guard<std::mutex> lock(hooksMutex);
    return hooks;
}

}  // namespace

void setStorageStatusHooks(const StorageStatusHooks* table) {
    std::lock_guard<std::mutex> lock(hooksMutex);
    hooks = table ? *table : StorageStatusHooks{};
}

void statusSessionTouch(const EngineContext* ctx) {
    if (auto fn = current().sessionTouch) fn(ctx);
}

void statusSessionStage(const EngineContext* ctx, const char* stage, int retcode) {
    if (auto fn = current().sessionStage) fn(ctx, stage, retcode);
}

void statusSyncProgress(const EngineContext* ctx, uint64_t block, uint64_t bytes) {
    if (auto fn = current().syncProgress) fn(ctx, block, bytes);
}

void statusStageOverride(const char* text) {
    // Null becomes an empty string, so the hook never receives null.
    if (auto fn = current().stageOverride) fn(text ? text : "");
}

void statusSaveDb(DbHandle* handle) {
    // The hook's int result is dropped here.
    if (auto fn = current().saveDb) fn(handle);
}
