// The one door through which tests set the process's globals: the clock,
// time limits and retry pauses (and a started server's deadline), folders
// and peers, hooks, and the resets back to a new process's state. Production code never calls these: it
// reads each value through its module's normal functions, and a value no
// test set keeps its default. (The one exception: krels3 and
// krels3_scheduler take at their start the waits a test that started them
// shortened through KRELS3_TEST_WAITS, foundation/testwaits.h.) Each function is defined in the module that
// owns the value (named beside it), so a program links only the ones of
// its own folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/timeutil.h"

struct ScanStatusHooks;
struct ServerContext;       // httpd/webserver.h
struct StorageMethodFacts;  // foundation/storage_methods.h
struct StorageMethodOps;  // storage/slots.h

// ---- foundation ----------------------------------------------------------

// The clock every reading of "now" goes through (timeutil); null restores
// the system clock.
void setClockSource(ClockSource source);
// A clock that stands still at the given microseconds since 1970.
void setFixedClock(int64_t microseconds);
// The folder crash reports go to (crashreport); empty for
// "<install folder>/crashes".
void setCrashFolder(const std::string& folder);
// The provider's address-echo page that gives the public address
// (settings_load).
void setPublicIPURL(const std::string& url);
// Called with the temporary's path once a secret file's content is in it,
// before it is renamed into place (platform); null for none.
void setSecretWrittenHookForTests(void (*hook)(const char* temporary));
// The pause between two attempts to open the daemon's service log (logger);
// null restores the real one.
void setServiceLogPauseForTests(void (*pause)(int microseconds));
// Paths beneath a root resolved by the one-component walk even where the
// kernel has openat2 (beneath), so that tests cover both ways.
void setBeneathWalkForTests(bool walk);
// Takes away the ways a file is given a name without replacing (beneath),
// as a file system may lack them: without `noReplaceRename` a rename that
// refuses a taken name answers EINVAL, as where the file system cannot
// refuse in a rename; without `links` a second link answers EPERM, as
// where it has none. (true, true) restores the system's own.
void setNamingWaysForTests(bool noReplaceRename, bool links);
// Called with the folder and the first name in the second-link way of
// naming without replacing, once the file has its new name and before the
// first name is removed (beneath); null for none. A test puts another file
// under the first name there.
void setLinkedHookForTests(void (*hook)(int fd, const char* name));
// Called with the root's path each time a held root (a run's local vault
// folder) has been handed to an operation (beneath); null for none. A test
// changes what the path names between two operations.
void setHeldRootHookForTests(void (*hook)(const std::string& root));
// Puts a copy of the row in place of the storage method's facts
// (storage_methods); the method may be one past the methods of the build
// (below STORAGE_METHOD_CAPACITY), which then exists for every question
// asked of the facts. Its operations are the row of the same number given
// to setStorageMethodOpsForTests. Null takes the test's row out again.
void setStorageMethodFactsForTests(unsigned method, const StorageMethodFacts* row);
// Every method's own facts back, and no other method (storage_methods).
void resetStorageMethodFactsForTests();
// The objects a run keeps aside in one vault, and those kept aside there in
// all (keepaside); 0 or less restores a default (16 and 256). Read when a
// run's account of them is made (a new run state, makeKeepAsideLedger).
void setKeepAsideLimitsForTests(int perRun, int perVault);
// The random part of the names objects are kept aside under (keepaside):
// 16 lower-case hex digits; empty draws it again.
void setKeptAsideRandomForTests(const std::string& digits);

// ---- catalogue -----------------------------------------------------------

// The scan's progress-row writers (scan); a member left null does nothing.
void setScanStatusHooks(const ScanStatusHooks& hooks);
// The scan's folder-entry batch limit (scan_writers).
void setFolderEntriesLimit(size_t entries);
// The retry windows of busy databases in milliseconds, opens and statements
// (sqldb); 0 or less restores the defaults of 20 seconds.
void setSqlRetryWindows(int openMs, int statementMs);
// The folder where a rebuild writes its dump script (sqldb); empty for the
// database's own folder.
void setDbRebuildFolder(const std::string& folder);
// Forgets every session state of the process (status): the record, the
// counts, the throttles, the message counter.
void resetStatusForTests();
// The versions waiting from which a backup pass records without the version
// indexes and holds the sums in memory (fsdb; default 20,000, at least half
// the catalogue's versions); 0 or less restores the default.
void setPassIndexRebuildVersionsForTests(int64_t versions);

// ---- storage -------------------------------------------------------------

// Called with the open folder and the name just before each try to give a
// new block object its name there (blockobject); null for none. A test puts
// something under the name, as another party may at any moment.
void setBlockObjectNamingHookForTests(void (*hook)(int folderFd, const char* name));
// Replaces the blackout pacing's sleep (blackout); null for the real one.
void setBlackoutSleeper(void (*sleeper)(int milliseconds));
// The blackout pacing's state back to a new process's (blackout).
void resetBlackoutState();
// The upload pace back to a new process's state (uploadpace): an empty
// schedule, figures at 0.
void resetUploadPace();
// Puts a copy of the row in place of the storage method's own in the table
// of methods (slots), so that every dispatch to a slot of that method runs
// the test's operations; null puts the method's own row back. A method
// number past the build's own (below STORAGE_METHOD_CAPACITY) takes a new
// method's operations, beside its facts (setStorageMethodFactsForTests).
void setStorageMethodOpsForTests(unsigned method, const StorageMethodOps* row);
// Every storage method's own row back, and no other method (slots).
void resetStorageMethodOpsForTests();

// ---- report --------------------------------------------------------------

// The portal posts' pause before a retry and the time a portal may stay
// silent before a waiter gives up, in milliseconds (portal_posts); 0 or less
// restores the defaults (2,000 and 10,000).
void setPortalPostTimings(int retryPauseMs, int silentPortalMs);
// Ends the portal post threads (dropping what is queued) and forgets every
// state of the process (portal_posts).
void resetPortalPostsForTests();

// ---- vaults --------------------------------------------------------------

// Waits until the listing of the local vault that startEarlyLocalListing
// began is made (vaultset).
void awaitEarlyLocalListingForTests();

// ---- restore -------------------------------------------------------------

// The time a vault copy waits for a silent worker before it counts the
// block as failed (vaultcopy); 0 restores the default.
void setSyncWorkerTimeoutForTests(int milliseconds);

// ---- backup --------------------------------------------------------------

// The backup pipeline's thread starts (workers): the next `starts` succeed
// and every one after is refused, as the system refuses a thread it has no
// room for; negative lifts the limit.
void setBackupThreadStartsForTests(int starts);
// Whether the backup writes a block object as an unnamed file of its
// folder where the file system has them (transfer; default true): false
// takes the way of a file system without them, a temporary name given the
// object's name.
void setUnnamedObjectFilesForTests(bool use);
// Called at each flush of the block objects written into the local vault,
// before they are flushed, with the paths of those written since the last
// flush (transfer); null for none. What a crash there would leave is the
// databases as the disk holds them, perhaps without those objects.
void setUnflushedObjectsHookForTests(void (*hook)(const std::vector<std::string>& objects));

// ---- engine --------------------------------------------------------------

// The stop sequence's whole wait for the run and its workers (signals;
// default 10 s).
void setStopWaitLimit(int millis);
// Whether the run preamble runs the self-upgrade and the vault upgrade
// check (preamble; default true). Tests of the preamble alone turn them
// off, so that the engine under test never upgrades itself.
void setPreambleUpgradesForTests(bool run);

// ---- httpd ---------------------------------------------------------------

// The deadline of handshakes, heads and body reads of a started server, in
// milliseconds (server).
void set_request_deadline_ms(ServerContext* ctx, int milliseconds);

// ---- daemon --------------------------------------------------------------

// The pauses of the automatic backup: the settle after the upgrade run and
// one step of the wait, in milliseconds (launcher; 5,000 and 1,000 unless
// changed).
void set_automatic_backup_pauses(int settleMs, int waitStepMs);
// The pauses of the remote-management client thread: before its first
// check-in (15 s, then 30 s) and the unit of the portal's intervals
// (1,000 ms) (rmgr).
void set_rmgr_pauses(int firstPauseMs, int secondMs);
// What one second of those pauses lasts, in milliseconds: the first pause
// is 15 of them (rmgr). The daemon sets it from KRELS3_TEST_WAITS
// (foundation/testwaits.h).
void set_rmgr_second(int milliseconds);
// What one second of the crash scan's pauses lasts (15 before it starts, 30
// before its first scan, 3,600 between scans), in milliseconds; 0 or less
// restores 1,000 (crashreports). The daemon sets it from KRELS3_TEST_WAITS.
void set_crash_scan_second(int milliseconds);
