// The run sequences of the engine commands: what each command does after
// the run preamble, from its quota check to the finisher. One function per
// row of the command table; each returns the run's result. Unless a
// sequence ends the run itself (run->runEnded), the dispatcher's common end
// follows.
#pragma once

struct EngineContext;
struct CommandRun;

// The quota check of a backup, a restore and a vault synchronisation (only
// with the setting quotamb). true: go on, with run->quotaExceeded and
// run->quotaRemaining set. false: the check failed or the quota is used
// up; the finisher has recorded the run, the context has been reset,
// run->runEnded is set and *result holds the exit status (0 when only the
// quota was exceeded).
bool passQuotaCheck(EngineContext* ctx, CommandRun* run, int* result);
// The closing line of a backup that recorded Errors and no Fatal Error
// (PHRASE_BACKUP_FAILED), on the standard output; nothing for a run that
// recorded none, or a Fatal Error, or that a stop signal ended.
void sayBackupFailed(const EngineContext* ctx);
// The same closing line in the words of the phrase (a printf format of the
// count and the first Error as it was logged).
void sayErrorsRecorded(const EngineContext* ctx, const char* phrase);


int runUpload(EngineContext* ctx, CommandRun* run);             // -upload [n]
int runSelectionTest(EngineContext* ctx, CommandRun* run);      // -sel
int runConnectionTest(EngineContext* ctx, CommandRun* run);     // -connect
int runStorageReport(EngineContext* ctx, CommandRun* run);      // -storage [x]
int runVaultSync(EngineContext* ctx, CommandRun* run);          // -sync [v]
int runVaultCleanup(EngineContext* ctx, CommandRun* run);       // -cleanupvaults
int runLocalSync(EngineContext* ctx, CommandRun* run);          // -synclocal [v]
int runDatabaseCheck(EngineContext* ctx, CommandRun* run);      // -checkDBs
int runComputerQuery(EngineContext* ctx, CommandRun* run);      // -querymachines
int runHistoryRetrieval(EngineContext* ctx, CommandRun* run);   // -retrievehistory
int runHistoryReset(EngineContext* ctx, CommandRun* run);       // -resetall
int runImpersonation(EngineContext* ctx, CommandRun* run);      // -impersonate domain computer
int runArchiveTest(EngineContext* ctx, CommandRun* run);        // -test
int runBlockValidation(EngineContext* ctx, CommandRun* run);    // -validateBlocks
int runDateConversion(EngineContext* ctx, CommandRun* run);     // -date day time
