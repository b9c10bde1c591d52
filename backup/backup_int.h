// Internals shared by the files of the backup pipeline: which vaults take
// the blocks of a run, where a block object goes, the pipeline's worker
// threads, the recording lock with the checkpoint of the databases, and the
// selection test on the run's records.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "backup/backup_run.h"
#include "foundation/engine_limits.h"
#include "foundation/timeutil.h"

struct DbHandles;
struct EngineSettings;
struct RunState;

// Files of at most this size may run on small-file threads.
constexpr uint64_t BACKUP_SMALL_FILE_LIMIT = 4194304;
// Files up to this size are backed up in the order of their catalogue rows.
constexpr uint64_t BACKUP_TINY_FILE_LIMIT = 65536;
// A record keeps its copy buffer for the next file up to this capacity.
constexpr size_t BACKUP_KEPT_COPY_BUFFER = 1 << 20;
// Bytes of the pool threads' in-memory copies at once (one copy always
// goes ahead, whatever its size).
constexpr uint64_t BACKUP_COPIES_IN_MEMORY_MOST = 2 * BACKUP_SMALL_FILE_LIMIT;
// New stored bytes after which the databases are saved.
constexpr uint64_t BACKUP_CHECKPOINT_BYTES = 0x2000000;
// Stack of every worker thread of the pipeline.
constexpr size_t BACKUP_THREAD_STACK = 8 * 1024 * 1024;

// ---- Vaults of the run -----------------------------------------------------------

// The vaults that take a new block at once: only the local vault when local
// backup runs first (the remotes are filled by the synchronisation after the
// pass), else every vault of the run. These are also the vault databases a
// file's version is recorded in. out: 8 flags.
void blockStoreSlots(const EngineSettings* settings, const RunState* run, const int* runFlags, int out[SLOT_COUNT]);
bool anySlot(const int flags[SLOT_COUNT]);
bool anyRemoteSlot(const int flags[SLOT_COUNT]);

// The 64 lower-case hex digits of a digest.
std::string blockHexName(const uint8_t digest[32]);
// "<local vault>/<vault layout>/<hex>" and "<vault layout>/<hex>", with
// backslashes turned into slashes.
std::string localBlockObjectPath(const EngineSettings* settings, const std::string& hex);
std::string remoteBlockObjectName(const EngineSettings* settings, const std::string& hex);

// Compresses and encrypts the block in memory, writes it once into the
// local vault (when flags[0]) and sends it to every remote vault flagged,
// from the local object or, without one, from one encrypted block file in
// the cache folder that is deleted afterwards. storedSize receives the
// size of the block object. 0, or the code of the first step that failed
// (the sum of the remote results when only sends failed).
int storeBlockObject(const BackupRun& run, const int flags[SLOT_COUNT], const uint8_t* bytes, uint64_t length,
                     const uint8_t digest[32], int threadNumber, int base, uint64_t* storedSize);

// ---- Vault objects of a forced full backup ------------------------------------------

// A forced full backup (-upload 1) checks that the vault objects of the
// blocks it matches exist, and stores missing ones again. Begins the check
// for the pass: lists the block folder of each remote vault among the
// flags (a listing that fails is an Error, and that vault goes unchecked).
// Outside a forced backup the check does nothing.
void beginObjectCheck(const BackupRun& run, const int storeSlots[SLOT_COUNT]);
void endObjectCheck();
// True when a check runs and the vault does not hold the block's object
// (slot 0: no regular file at its path; a remote slot: not in its listing).
bool blockObjectMissing(int slot, const uint8_t digest[32]);
// The object was stored in the flagged vaults: later blocks find it.
void noteBlockObjectStored(const int flags[SLOT_COUNT], const uint8_t digest[32]);

// Flushes to disk every block object written into the local vault since
// the last call, and the folders that name them: a database that names an
// object is committed only after this. 0, or the error number of the first
// object or folder that could not be flushed (the others are still tried).
int flushWrittenObjects();
// The same without taking the failures (they stay for flushWrittenObjects):
// done ahead of a commit, outside the recording lock, so that the commit's
// own flush finds little left and the recordings wait less.
void flushWrittenObjectsAhead();

// Within a pass the local vault's block folder is held open for the stores
// from its first object on (begin), and let go at the pass's end: the next
// pass opens the folder its path names then.
void holdBlockFolderForPass();
void releaseHeldBlockFolder();

// The private copy a file is backed up from, read from the open source
// (the file the scan recorded, checked on its descriptor): a small file
// read once into memory, a larger one copied into a new file of the cache
// folder. false when no copy could be made.
struct BackupCopy;
bool makeBackupCopyOf(const EngineSettings* settings, int source, uint64_t size, BackupCopy* copy);

// ---- Backup dates --------------------------------------------------------------------

// A version's backup date: the modification time of the run's log file (the
// clock without one), in the catalogue's stored form and exactly (btime).
struct BackupTime {
    uint64_t date = 0;
    FileTime exact = 0;
};
BackupTime backupTimeNow(const RunState* run);

// ---- Worker threads ----------------------------------------------------------------

// Starts a joinable thread with an 8 MiB stack running body(arg). A start
// that fails for want of resources is tried again a bounded number of
// times while no stop flag of the run (may be null) is set. 0, or the error
// number of the last try.
int startBackupThread(pthread_t* thread, void (*body)(void*), void* arg, const RunState* run);
void joinBackupThread(pthread_t thread);

// ---- Recording and checkpoints ----------------------------------------------------

// A pass keeps the recording statements prepared from its begin to its end
// and commits the recordings in batches (a database whose journal is off
// keeps one in memory meanwhile, so that a failed file can be rolled back); the end commits the last batch
// (and must come before the databases close): 0, or the failed commit's
// code.
void beginBackupRecording(DbHandles* dbs, const RunState* run, const int* runFlags);
int endBackupRecording();
// Whether the pass's recording stopped (a database could not be written, or
// SQLite ended a transaction of it: every recording after that fails), and
// how many files it had recorded that were taken back with their batch.
// Both hold from the stop until the next pass begins.
bool backupRecordingStopped();
uint64_t backupRecordingsTakenBack();
// Commits the batch when it is five seconds old or holds 40,000 files, on
// the thread of the pass's checkpoints (below) while the caller goes on.
void commitBackupRecordingsIfDue(DbHandles* dbs, const RunState* run, const int* runFlags);
// Other writes to the pass's databases while a batch may be open: they must
// not fall between a file's savepoint and its release.
std::unique_lock<std::mutex> lockBackupRecording();

// Saves the vault databases that take the run's blocks (after the local
// vault's objects are flushed to disk), then fs.db, holding the recording
// lock so that both files hold the same set of recorded files. 0, or the
// code of the first save that failed.
int saveBackupDatabases(DbHandles* dbs, const int* runFlags);
// The same checkpoint made on a thread of the pass's own while the caller
// goes on (the pass's end waits for it); its outcome is logged there.
void requestBackupCheckpoint(DbHandles* dbs, const RunState* run, const int* runFlags);

// Writes a file that must not exist yet (the encrypted block files of the
// cache folder). 0; -5 it cannot be created; -6 it was written short (it is
// then deleted).
int writeNewBlock(const char* path, const uint8_t* bytes, uint64_t length);

// ---- The selection test ------------------------------------------------------------

// The selection test of checkFile (backup/backup.h), on the run's records.
int checkSelectedFiles(const BackupRun& run, uint64_t* failedEntries);
