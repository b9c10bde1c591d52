// The session status calls that storage code makes (session touch and
// stage, synchronisation progress, the portal stage override, database
// saves). The status writers register them at start-up; until then, and in
// tests that set nothing, each call does nothing.
#pragma once

#include <cstdint>

struct EngineContext;
struct DbHandle;

struct StorageStatusHooks {
    // Refreshes the session row's date.
    void (*sessionTouch)(const EngineContext* ctx) = nullptr;
    // Records a session stage with its retcode.
    void (*sessionStage)(const EngineContext* ctx, const char* stage, int retcode) = nullptr;
    // The synchronisation progress row: current block and current bytes.
    void (*syncProgress)(const EngineContext* ctx, uint64_t block, uint64_t bytes) = nullptr;
    // The text the portal posts send in place of the session's stage while
    // it is not empty.
    void (*stageOverride)(const char* text) = nullptr;
    // Writes a database held in memory back to its file.
    int (*saveDb)(DbHandle* handle) = nullptr;
};

// Copies the table; null clears every hook.
void setStorageStatusHooks(const StorageStatusHooks* hooks);

void statusSessionTouch(const EngineContext* ctx);
void statusSessionStage(const EngineContext* ctx, const char* stage, int retcode);
void statusSyncProgress(const EngineContext* ctx, uint64_t block, uint64_t bytes);
void statusStageOverride(const char* text);
void statusSaveDb(DbHandle* handle);
