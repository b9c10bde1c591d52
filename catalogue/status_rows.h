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

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct EngineContext;
struct EngineSettings;
struct RunState;
struct SessionMessage;  // catalogue/statusdb.h

// A Fatal Error, Error, Warning or Interrupt line of the logger (other kinds
// are ignored): raises the session's counts and writes a Message row, at most
// 32 per run and then one notice row. An Interrupt also records the stage
// "interrupted" with retcode -999. A Fatal Error or an Error logged before
// the session began (by the settings load) gets its row when the session
// begins; such an Error is shown on the standard error too ("Error: <text>",
// the logger shows a Fatal Error itself).
int status_message(int kind, const char* text, const char* fileName, long systemError);
// The first `limit` Message rows of this run's session as the run recorded
// them, whether or not status.db could take them (a full disk): for a
// report that must not depend on the disk.
std::vector<SessionMessage> sessionMessagesRecorded(size_t limit);
// The first Error this run's session recorded, in the words it was logged
// in (its Message row drops the quotes); empty when it recorded none.
std::string firstErrorRecorded();
// The logger's line (status.logLine of the run's services): status_message,
// except that a line logged from inside a status operation (its thread holds
// statusMutex already) is only counted.
void status_log_line(int level, const char* text, const char* file, int savedErrno);

// The writers that take the caller's run state write for the run registered
// by the session start and do not read it (the scan's per-item progress
// takes it as the scan's hook hands it on: writable).

// One selection of the scan (kinds 2 include, 3 exclude, 4 exclude pattern).
int status_selection(const RunState* run, uint32_t number, int kind, const char* source, const char* selection,
                     int recursive);
// The scan reaching a selection, and its per-item progress.
int status_scan(const RunState* run, uint32_t number, uint32_t count, int kind, const char* selection);
int status_scan_progress(RunState* run);
// The writer thread of the scan's progress rows. While it runs,
// status_scan_progress only counts and leaves a due write for it (a write
// still waiting is replaced by the newer one: it is the same row), so the
// walk never waits for a commit of status.db; its result is then 0.
// Without the thread (none started, or none could be) the rows are written
// on the caller's thread. The stop writes what waits, ends the thread and
// leaves the Scan row with the last count; the scan calls it (never under
// the status lock) before any row that follows the scan's.
void status_scan_writer_start();
void status_scan_writer_stop();

// Vault synchronisation and validation.
int status_sync_start(const RunState* run, int64_t currentBlock, int64_t totalBlocks, int64_t currentBytes,
                      int64_t totalBytes, const char* operation);
int status_sync_progress(const RunState* run, int64_t currentBlock, int64_t currentBytes);

// Where the backup or restore pass stands. A total of -1 (all bits set)
// means not yet known; a source of -1 counts as 0. itemTotal and itemDone
// measure the item in progress; stage is the backup's session stage (the
// restore shows its phase).
struct TransferProgress {
    const char* phase = nullptr;
    uint64_t totalFiles = 0;
    uint64_t totalBytes = 0;
    uint64_t filesDone = 0;
    uint64_t bytesDone = 0;
    const char* itemName = nullptr;
    uint64_t itemTotal = 0;
    uint64_t itemDone = 0;
    int64_t sourceBytes = 0;
    const char* stage = nullptr;
    uint64_t extraBytes = 0;
    int finalCall = 0;
};
int status_backup_progress(const RunState* run, const TransferProgress& progress);
int status_restore_progress(const RunState* run, const TransferProgress& progress);
// Stages inside one file ("compressing", "encrypting", "de-duping";
// "decompressing", "decrypting").
int status_backup_stage(const char* stage, int percent);
int status_restore_stage(const char* stage, int percent);
// Called repeatedly while retention runs.
int status_retention_stage(const RunState* run);

// The figures of the session's Storage row.
struct StorageRow {
    uint64_t selectedFiles = 0;
    uint64_t selectedBytes = 0;
    uint64_t restorableFiles = 0;
    uint64_t restorableBytes = 0;
    uint64_t sharedFiles = 0;
    uint64_t sharedBytes = 0;
    uint64_t backupVaults = 0;
    uint64_t storageVaults = 0;
    uint64_t remoteBytes = 0;
    uint64_t localBytes = 0;
};
// The storage report (update: the row exists already).
int status_storage(EngineContext* ctx, const StorageRow& row, int update);
// The throughput the run measured for every slot, named as the settings
// name the slots.
int status_throughput(const EngineSettings* settings, const RunState* run);
// The check of the selected files, once per file.
int status_permissions(const RunState* run, const char* fileName, uint64_t fileNumber, uint64_t totalFiles,
                       uint64_t unused, int last);
// Log archiving's status call: does nothing. 0.
int status_stub();

// The engine's progress notification (kinds 4 backup, 5 restore, 6
// retention, 7 scan): nothing listens on this platform. 0.
int notifyProgress(const RunState* run, int kind, uint64_t count, const char* name, uint64_t count2, uint64_t count3,
                   uint64_t bytes1, uint64_t bytes2, uint64_t bytes3);

