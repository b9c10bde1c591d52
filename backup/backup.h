// The backup pass of a -upload run and the selection test of -sel.
#pragma once

#include <cstdint>

struct EngineContext;

// Backs up every file the scan marked in fs.db (inodeID 0, or force_backup
// for a forced full backup), largest first, into every vault of the run
// (the enabled vaults that move data and passed this run's tests), records
// the marked links, reports the totals, then runs the closing
// synchronisation and retention of the run's vault maintenance (vaults of
// foundation/services.h) once it synchronises. remainingQuota: -1
// without a quota, else the bytes the remote vaults may still take; it is
// drawn down as files are stored and the pass stops at 0. Returns the
// number of files that failed when not 0; else 0, -6 (an fs.db statement
// failed), -7 (the row of a vanished file could not be removed) or the
// result of the synchronisation or retention; -1 when the pass could not
// start (memory), -2 when a file's block list could not be made.
int backupV2(EngineContext* ctx, int64_t* remainingQuota);

// The selection test: checks the path of every file in fs.db, reporting
// progress in the Permissions rows and logging the entries that cannot be
// accessed. *failedEntries: the number of entries that failed. 0, or -6
// when a statement of fs.db could not be prepared.
int checkFile(EngineContext* ctx, uint64_t* failedEntries);

// For the signal thread's stop sequence: waits at most `millis` for every
// worker thread of the backup pipeline to end; true when none runs.
bool backupWorkersStopped(int millis);
