// The backup pass of a -upload run and the selection test of -sel.
#pragma once

#include <cstdint>

#include "vaults/maintenance.h"
#include "vaults/meta.h"

struct EngineContext;

// Codes of backupV2.
constexpr int BACKUP_NO_MEMORY = -1;          // the pass could not start
constexpr int BACKUP_BLOCK_LIST_FAILED = -2;  // a file's block list could not be made
constexpr int BACKUP_SQL_FAILED = -6;         // an fs.db statement failed
constexpr int BACKUP_VANISHED_FAILED = -7;    // the row of a vanished file could not be removed

// What a backup pass that ran to its end counted.
struct BackupOutcome {
    // Files that failed, and the files a used-up quota left unstored.
    uint64_t failedFiles = 0;
    // What the closing synchronisation came to (empty when none ran).
    SyncOutcome sync;
    // The closing retention's result, when it ran.
    bool retentionRan = false;
    int retentionCode = 0;
};

// What closes a pass: the vault maintenance of vaults/ (the
// synchronisation, retention, then the storage report and the catalogue's
// archive enciphered by the last pause: from a copy of fs.db taken once the
// pass has written it, enciphered beside retention, when retention writes
// nothing into it). A null reportStorage or readAheadForRetention is
// skipped. A
// pass without it (closingSteps false: a benchmark, a
// test of the pass alone) runs neither closing step and stores every block
// in every vault of the run, as local-first would leave the remote vaults
// waiting for a synchronisation that never comes. A test may put its own
// steps in their place; a null startArchive or prepareArchive is skipped
// (no early copy is started without a prepareArchive to take it).
struct BackupOptions {
    bool closingSteps = true;
    SyncOutcome (*syncVaults)(EngineContext* ctx, int doSync, int validate, uint8_t* noReport, int cleanup) = ::syncVaults;
    int (*retention)(EngineContext* ctx) = retainVersions;
    void (*reportStorage)(EngineContext* ctx) = reportStorageAfterRetention;
    void (*readAheadForRetention)(EngineContext* ctx) = ::readAheadForRetention;
    void (*startArchive)(EngineContext* ctx) = startCatalogueArchive;
    void (*prepareArchive)(EngineContext* ctx) = prepareCatalogueArchive;
};

// Backs up every file the scan marked in fs.db (inodeID 0, or force_backup
// for a forced full backup), largest first, into every vault of the run
// (the enabled vaults that move data and passed this run's tests), records
// the marked links, reports the totals, then runs the closing
// synchronisation and retention of options (when it has closing steps).
// remainingQuota: -1
// without a quota, else the bytes the remote vaults may still take; it is
// drawn down as files are stored and the pass stops at 0. Returns the
// pass's own code: 0, BACKUP_SQL_FAILED or BACKUP_VANISHED_FAILED for a
// pass that ran to its end, with its counts and what its closing steps
// came to in *outcome; BACKUP_NO_MEMORY or BACKUP_BLOCK_LIST_FAILED for one
// that ended early, *outcome then left empty.
int backupV2(EngineContext* ctx, int64_t* remainingQuota, BackupOutcome* outcome, const BackupOptions& options);

// The run's result of a backup: the files that failed, plus one for a
// failed synchronisation, when that is not 0; else the retention's result
// when it ran; else the pass's own code.
int backupResult(int passCode, const BackupOutcome& outcome);

// The selection test: checks the path of every file in fs.db, reporting
// progress in the Permissions rows and logging the entries that cannot be
// accessed. *failedEntries: the number of entries that failed. 0, or -6
// when a statement of fs.db could not be prepared.
int checkFile(EngineContext* ctx, uint64_t* failedEntries);

// For the signal thread's stop sequence: waits at most `millis` for every
// worker thread of the backup pipeline to end; true when none runs.
bool backupWorkersStopped(int millis);
