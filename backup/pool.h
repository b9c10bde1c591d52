// The backup thread pool: files are backed up in parallel on the records'
// threads (a record's thread is started with its first file and then waits
// for the next one, so a thread is not made per file). A large file (over
// the small-file limit) is handed to one record and has transfer slots of
// its own, and only a few run at once. Small files wait in one queue that
// every record's thread takes from when it has no file of its own (the
// main thread queues them in runs and wakes a thread only when none awake
// takes them on); such a thread stores the file's new blocks, hands the
// recording to the pass's recorder thread and goes on with the next file,
// and the recorder hands the file back to the main thread to be reported. Without that overlap (a
// storage-service remote, a quota, no threads) a large file runs on the
// main thread with pool size - 1 transfer slots after the small files in
// progress are collected. The main thread hands the files out, collects
// each record's result when it needs the record again, and reports and
// counts every result in one place (processSmallFileResult).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backup/backup_run.h"
#include "backup/blocklist.h"
#include "foundation/rawbytes.h"

struct EngineSettings;
struct RunState;
struct rhashtable;

// The pass's figures that the results of the files move on.
struct BackupPassFigures {
    uint64_t totalFiles = 0, totalBytes = 0, links = 0;
    uint64_t fileNumber = 0, filesDone = 0, bytesDone = 0;
    uint64_t newStoredBytes = 0, storedBytes = 0, orphans = 0, errors = 0;
    uint64_t bytesSinceSave = 0;  // new stored bytes since the databases were last saved
    int64_t* quotaAllowance = nullptr;  // -1 no quota; 0 the quota is used up
};

// The private copy a file is backed up from: a small file's bytes in
// memory, read once from the source, or a larger file's copy in a file of
// the cache folder.
struct BackupCopy {
    bool inMemory = false;
    RawBytes bytes;              // the copy in memory
    std::string path;            // the copy in the cache folder
};

struct BackupThreadSlot {
    BlockList* list = nullptr;  // the result of the last file run in this record
    BackupRun run;
    const int* runFlags = nullptr;
    int referenceSlot = 0;
    rhashtable* table = nullptr;
    std::string name;  // the source path
    uint64_t fileID = 0;
    uint64_t modifyDate = 0, backupDate = 0;
    BackupCopy copy;       // the private copy that is read
    int blockLength = 1048576;
    int progress = 0;
    int record = 1;
    uint64_t totalFiles = 0, totalBytes = 0, fileNumber = 0, bytesDone = 0, errors = 0;
    std::string stage;
    uint64_t sourceBytesBefore = 0;
    int threadBase = 0;
    int slotsToUse = 0;
    int slotsToPrepare = 0;
    uint8_t deleteCopy = 1;
    // The copy is still to be made, on the record's thread, from the open
    // source (the caller's descriptor; the record keeps a duplicate of its
    // own until the copy is made); copyFailed once that failed (the failure
    // is logged, the file counted as failed).
    bool copyPending = false;
    int sourceFd = -1;
    bool copyFailed = false;
    uint64_t sourceSize = 0;
    // The backup date (backupDate, row.btime, and modifyDate when
    // modifyIsBackupDate) is still to be taken, on the record's thread.
    bool datesOnThread = false;
    bool modifyIsBackupDate = false;
    FileRowFacts row;
    // Under backupPassMutex: busy while the record's thread works on a file;
    // finished once it is done and until the result is handled.
    uint8_t busy = 0;
    bool finished = false;
    bool work = false;  // a file waits for the record's thread
    bool quit = false;  // the record's thread is to end
    bool largeFile = false;  // a file over the small-file limit, with transfer slots of its own
    bool listedIdle = false;  // the record's thread is listed among those asleep with nothing to do
    bool hasThread = false;
    pthread_t thread{};
};

// The pool size for this many hardware threads (0 counts as 4): with an
// enabled remote of the provider's storage service (the highest one) its
// upload speed caps it, min(int(Mbit/s * 0.0625) + 2, n) / 2; then 2 to
// 32; the setting maxBackupThreads only lowers it.
int backupPoolSize(const EngineSettings* settings, const RunState* run, unsigned hardwareThreads);

// Sets the pool up (once, until freeBackupThreads). 0, or the error number
// of a failed allocation.
int initBackupThreads(const EngineSettings* settings, const RunState* run);
int backupPoolCount();
// The most bytes the pool threads' in-memory copies held at once since the
// pool was set up (at most BACKUP_COPIES_IN_MEMORY_MOST, or one copy).
uint64_t copyBytesInMemoryMost();
void freeBackupThreads();
void freeBackupThreadSlots(int n);

// Backs up the record's file (the body of a small-file thread's work).
void smallFileBackupThread(BackupThreadSlot* record);

// Deletes a file's private copy (a file in the cache, or one in memory).
void deleteBackupCopy(BackupCopy* copy);

// Reports and counts the record's finished file, frees its list and
// deletes its copy. 0 the file was backed up, 1 it failed, -2 the record
// holds no list (the second stop flag is then set).
int processSmallFileResult(const BackupRun& run, BackupThreadSlot* record, BackupPassFigures* figures);

// Queues a small file (the job's fields) for the records' threads, first
// reporting the small files that ended meanwhile; waits while many are
// queued or not yet reported. A queued file takes the job's source
// descriptor over (job.sourceFd is then -1); otherwise the caller closes it.
// Runs it on the calling thread when no thread starts. 0; -1 when a stop
// flag gave the file up (its copy is the caller's to delete); -2 when a
// result ended the pass.
int handSmallFileToThread(const BackupRun& run, BackupThreadSlot& job, BackupPassFigures* figures);

// The same for a file over the small-file limit, while other files go on:
// it runs on a record's thread with transferSlots transfer slots of its own,
// at most maxLarge such files at once (the call waits for one to end).
int handLargeFileToThread(const BackupRun& run, const BackupThreadSlot& job, int transferSlots, int maxLarge,
                          BackupPassFigures* figures);

// Whether fewer than maxLarge files over the small-file limit are in progress.
bool largeFileSlotFree(int maxLarge);

// Waits for every small-file thread and every queued small file and
// handles their results. 0, or -2 when a result said the pass must end.
int waitSmallFileThreads(const BackupRun& run, BackupPassFigures* figures);

// Runs a file on the calling thread with the pool's transfer slots (after
// every small-file thread was collected). transferSlots: how many the file
// may use. 0, 1 (the file failed) or -2.
int runFileOnMainThread(const BackupRun& run, const BackupThreadSlot& job, int transferSlots,
                        BackupPassFigures* figures);
