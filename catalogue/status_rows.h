// The session's progress and message rows in status.db: messages of the
// logger, selections and scan, vault synchronisation, the backup and restore
// passes, storage and throughput reports, permissions, retention. Each
// writer updates the session status record, hands its statement to the
// status writer (catalogue/status.h) and keeps its own throttle, so callers
// may report as often as they like.
//
// Results: 0 on success and when a throttle or filter skipped the call; -2
// when the write failed (-1 for status_message, status_retention_stage and
// status_throughput), 7 when status_selection or status_scan had no memory.
// Callers do not stop on them.
#pragma once

#include <cstdint>

struct EngineContext;

// A Fatal Error, Error, Warning or Interrupt line of the logger (other kinds
// are ignored): raises the session's counts and writes a Message row, at most
// 32 per run and then one notice row. An Interrupt also records the stage
// "interrupted" with retcode -999.
int status_message(int kind, const char* text, const char* fileName, long systemError);
// The logger's line (status.logLine of the run's services): status_message,
// except that a line logged from inside a status operation (its thread holds
// statusMutex already) is only counted.
void status_log_line(int level, const char* text, const char* file, int savedErrno);

// One selection of the scan (kinds 2 include, 3 exclude, 4 exclude pattern).
int status_selection(EngineContext* ctx, uint32_t number, int kind, const char* source, const char* selection,
                     int recursive);
// The scan reaching a selection, and its per-item progress.
int status_scan(EngineContext* ctx, uint32_t number, uint32_t count, int kind, const char* selection);
int status_scan_progress(EngineContext* ctx);

// Vault synchronisation and validation.
int status_sync_start(EngineContext* ctx, int64_t currentBlock, int64_t totalBlocks, int64_t currentBytes,
                      int64_t totalBytes, const char* operation);
int status_sync_progress(EngineContext* ctx, int64_t currentBlock, int64_t currentBytes);

// The backup and restore passes. A total of -1 (all bits set) means not yet
// known; a source of -1 counts as 0.
int status_backup_progress(EngineContext* ctx, const char* phase, uint64_t totalFiles, uint64_t totalBytes,
                           uint64_t filesDone, uint64_t bytesDone, const char* itemName, uint64_t unused,
                           uint64_t itemTotal, uint64_t itemDone, int64_t sourceBytes, const char* stage,
                           int finalCall, uint64_t extraBytes);
int status_restore_progress(EngineContext* ctx, const char* phase, uint64_t totalFiles, uint64_t totalBytes,
                            uint64_t filesDone, uint64_t bytesDone, const char* itemName, uint64_t unused,
                            uint64_t itemTotal, uint64_t itemDone, int64_t sourceBytes, uint64_t extraBytes,
                            int finalCall);
// Stages inside one file ("compressing", "encrypting", "de-duping";
// "decompressing", "decrypting").
int status_backup_stage(const char* stage, int percent);
int status_restore_stage(const char* stage, int percent);
// Called repeatedly while retention runs.
int status_retention_stage(EngineContext* ctx);

// The storage report (update: the row exists already).
int status_storage(EngineContext* ctx, uint64_t selectedFiles, uint64_t selectedBytes, uint64_t restorableFiles,
                   uint64_t restorableBytes, uint64_t sharedFiles, uint64_t sharedBytes, uint64_t backupVaults,
                   uint64_t storageVaults, uint64_t remoteBytes, uint64_t localBytes, int update);
// The throughput measured for every slot.
int status_throughput(EngineContext* ctx);
// The check of the selected files, once per file.
int status_permissions(EngineContext* ctx, const char* fileName, uint64_t fileNumber, uint64_t totalFiles,
                       uint64_t unused, int last);
// Log archiving's status call: does nothing. 0.
int status_stub();

// The engine's progress notification (kinds 4 backup, 5 restore, 6
// retention, 7 scan): nothing listens on this platform. 0.
int notifyProgress(EngineContext* ctx, int kind, uint64_t count, const char* name, uint64_t count2, uint64_t count3,
                   uint64_t bytes1, uint64_t bytes2, uint64_t bytes3);

