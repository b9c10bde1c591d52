// Calls of the restore into parts that are being built beside it: the slot
// dispatch of the storage destinations and the status rows of the session.
// restore/pending_restore.cpp holds small stand-ins with the same
// signatures until those land; each group names the header it will come
// from.
#pragma once

#include <cstdint>

struct EngineContext;

// storage/slots.h
// Fetches the slot's remote object into the local path: 0, or 1 for any
// failure. thread selects the caller's S3 client (0-31).
int vault_download(const EngineContext* ctx, int thread, int slot, const char* localPath,
                   const char* remoteName, const char* label);

// catalogue/status_rows.h
// The session's Restore progress row.
int status_restore_progress(EngineContext* ctx, const char* phase, uint64_t totalFiles, uint64_t totalBytes,
                            uint64_t filesDone, uint64_t bytesDone, const char* itemName, uint64_t unused,
                            uint64_t itemTotal, uint64_t itemDone, int64_t sourceBytes, uint64_t extraBytes,
                            int final);
// The session's stage with its return code.
int status_session_stage(EngineContext* ctx, const char* stage, int retcode);
// The storage report lines and the Storage row.
int storageReport(EngineContext* ctx, int brief, int stageAndRow, int final, int update, int full, int lastScan);
