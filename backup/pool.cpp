// The backup thread pool and the small-file threads.
#include "backup/pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "backup/backup_int.h"
#include "backup/blockdiff.h"
#include "backup/reportlines.h"
#include "backup/transfer.h"
#include "catalogue/status_rows.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/run_state.h"
#include "foundation/text.h"
#include "storage/slots.h"

namespace {

// The backup pass and its small-file threads.
std::mutex backupPassMutex;

constexpr int POOL_MIN = 2;
constexpr int POOL_MAX = 32;
constexpr auto IDLE_POLL = std::chrono::milliseconds(10);

// The pool: records are touched by the main thread while idle and by their
// thread while busy; busy itself is read and written under backupPassMutex.
std::vector<BackupThreadSlot*> records;
bool poolReady = false;

// The bytes of the pool threads' in-memory copies (CopyRoomHeld).
struct CopyRoom {
    std::mutex mutex;
    std::condition_variable freed;
    uint64_t inMemory = 0;
    uint64_t most = 0;  // since the pool was set up
} copyRoom;
std::condition_variable recordIdle;  // a record fell idle
// Per record, parallel to records: its file was given, or it is to end
// (one per record, so that a hand-over wakes that record's thread alone).
std::vector<std::unique_ptr<std::condition_variable>> recordWakes;

std::condition_variable& wakeOf(const BackupThreadSlot* r) {
    for (size_t i = 0; i < records.size(); i++)
        if (records[i] == r) return *recordWakes[i];
    return *recordWakes[0];  // not reached: every record has its own
}

int indexOf(const BackupThreadSlot* r) {
    for (size_t i = 0; i < records.size(); i++)
        if (records[i] == r) return static_cast<int>(i);
    return 0;
}

// The small files between the main thread and the records' threads. Each
// is a record of its own (allocated per file), so that a thread can go on
// with the next file while the recorder records this one. On a virtual
// machine a wake-up costs about what a small file's own work does, and a
// pass handing each file over with a wake and a turn of the lock made
// about seven `futex` calls a file: the main thread collects a run of files
// and queues it under one lock, and wakes a sleeping thread only when no
// thread is awake to take from the queue, or when more files wait than the
// awake ones take in turn. The main thread sleeps only when the queue is
// full or too many files are unreported, and is woken once the queue fell
// to half, not for every file. Under backupPassMutex but `run` and
// `unreported`, which only the main thread touches.
constexpr size_t SMALL_QUEUED_PER_THREAD = 4;  // each queued file holds its source open
constexpr size_t SMALL_RUN_FILES = 8;          // collected by the main thread, queued together
constexpr size_t SMALL_QUEUED_PER_AWAKE = 2;   // waiting files an awake thread takes on before another is woken
constexpr size_t SMALL_UNREPORTED_MAX = 1024;  // handed out, not yet reported

struct SmallFiles {
    std::deque<BackupThreadSlot*> queued;   // handed out, not started
    std::vector<BackupThreadSlot*> asleep;  // records whose threads have nothing to do
    bool mainWaits = false;                 // for room in the queue (woken when it is half empty)
    std::condition_variable room;           // wakes the main thread
    std::vector<BackupThreadSlot*> run;     // collected, not yet queued
    size_t unreported = 0;                  // handed out (collected included) and not yet reported
};
SmallFiles small;

// The files that ended, waiting for the main thread's report. A lock of
// their own: the recorder hands each file over as its turn ends, and
// would otherwise queue behind the hand-out and the threads taking files.
struct EndedSmallFiles {
    std::mutex mutex;
    std::vector<BackupThreadSlot*> files;  // recorded or failed, to be reported
    bool mainWaits = false;                // the main thread sleeps until one ends
    std::condition_variable progress;      // wakes the main thread
};
EndedSmallFiles ended;

size_t smallQueueLimit() {
    return SMALL_QUEUED_PER_THREAD * std::max<size_t>(records.size(), 1);
}

// A queued file that was never started, or one not reported: its source
// duplicate and its copy go.
void discardQueuedSmallFile(BackupThreadSlot* job) {
    if (job->sourceFd >= 0) close(job->sourceFd);
    deleteBackupCopy(&job->copy);
    delete job;
}

// Files cut on the main thread end on the finisher thread: it waits for
// their transfers and for the older files they depend on and records them,
// in the order they were cut, while the main thread cuts the next file.
// The main thread reports and counts them once they are done. Each such
// file has a record of its own. Under finisherMutex.
constexpr size_t MAIN_FILES_IN_FLIGHT = 2;  // cut files not yet reported, beside the one being cut

// With the pass's send workers a cut file waits mostly for its block sends
// (and holds its list, not its copy, which goes once it is cut): as many
// files may be out as the sends kept in flight.
size_t mainFilesInFlightMost() {
    return blockSendWorkerCount() > 0 ? (size_t)REMOTE_REQUESTS_IN_FLIGHT : MAIN_FILES_IN_FLIGHT;
}

struct MainFileJob {
    BackupThreadSlot* record = nullptr;
    BackupFileCut* cut = nullptr;
};
std::mutex finisherMutex;
std::condition_variable finisherWork, finisherDone;
std::deque<MainFileJob> toFinish;              // cut, waiting for the finisher
std::deque<BackupThreadSlot*> finishedFiles;   // ended, waiting to be reported
size_t mainFilesInFlight = 0;                  // handed to the finisher, not yet reported
bool finisherQuit = false;
bool finisherRunning = false;
pthread_t finisherThread{};

void runQueuedSmallFile(BackupThreadSlot* job);

// A record's thread: backs up each file handed to the record, and the
// queued small files while it has none, until it is told to end.
void smallFileWorker(void* arg) {
    auto* r = static_cast<BackupThreadSlot*>(arg);
    std::condition_variable& wake = wakeOf(r);
    std::unique_lock<std::mutex> lock(backupPassMutex);
    int index = indexOf(r);
    for (;;) {
        if (r->work) {
            r->work = false;
            lock.unlock();
            smallFileBackupThread(r);
            lock.lock();
            r->busy = 0;
            r->finished = true;
            recordIdle.notify_all();
            continue;
        }
        if (!small.queued.empty()) {
            BackupThreadSlot* job = small.queued.front();
            small.queued.pop_front();
            bool roomMade = small.mainWaits && small.queued.size() == smallQueueLimit() / 2;
            lock.unlock();
            // Woken outside the lock, so that it does not wake only to wait for it.
            if (roomMade) small.room.notify_one();
            job->threadBase = index;
            runQueuedSmallFile(job);
            lock.lock();
            continue;
        }
        if (r->quit) return;
        if (!r->listedIdle) {
            small.asleep.push_back(r);
            r->listedIdle = true;
        }
        wake.wait(lock);
    }
}

// The records' threads that take queued files now: started, not asleep,
// and without a file of their own. Under backupPassMutex.
size_t awakeTakers() {
    size_t awake = 0;
    for (const BackupThreadSlot* r : records)
        if (r->hasThread && !r->listedIdle && !r->busy) awake++;
    return awake;
}

// The records whose threads a queued run wakes (at most every record).
struct RecordsToWake {
    std::array<BackupThreadSlot*, POOL_MAX> records{};
    size_t count = 0;
};

// Takes sleeping records' threads off the list for the files queued: one
// when no thread is awake to take them, more while more files wait than
// the awake ones take on. Under backupPassMutex; the caller wakes them
// once it let the lock go.
RecordsToWake recordsToWake() {
    RecordsToWake woken;
    size_t awake = awakeTakers();
    while (!small.asleep.empty() && woken.count < woken.records.size() &&
           (awake == 0 || small.queued.size() > awake * SMALL_QUEUED_PER_AWAKE)) {
        BackupThreadSlot* r = small.asleep.back();
        small.asleep.pop_back();
        r->listedIdle = false;
        woken.records[woken.count++] = r;
        awake++;
    }
    return woken;
}

// The record is given a file of its own: it no longer counts among the
// sleeping ones. Under backupPassMutex.
void unlistAsleep(BackupThreadSlot* r) {
    if (!r->listedIdle) return;
    small.asleep.erase(std::find(small.asleep.begin(), small.asleep.end(), r));
    r->listedIdle = false;
}

// Copies a job into a record, keeping the record's own thread state.
void fillRecord(BackupThreadSlot* r, const BackupThreadSlot& job) {
    bool hasThread = r->hasThread;
    bool listedIdle = r->listedIdle;
    pthread_t thread = r->thread;
    *r = job;
    // The caller closes its descriptor when the hand-over returns.
    r->sourceFd = job.copyPending && job.sourceFd >= 0 ? fcntl(job.sourceFd, F_DUPFD_CLOEXEC, 0) : -1;
    r->list = nullptr;
    r->busy = 0;
    r->finished = false;
    r->work = false;
    r->quit = false;
    r->largeFile = false;
    r->listedIdle = listedIdle;
    r->hasThread = hasThread;
    r->thread = thread;
}

// The request for the backup of the record's file.
FileBackupRequest backupRequestOf(const BackupThreadSlot* r) {
    FileBackupRequest request;
    request.run = r->run;
    request.runFlags = r->runFlags;
    request.table = r->table;
    request.name = r->name.c_str();
    request.path = r->copy.path.c_str();
    request.content = r->copy.inMemory ? &r->copy.bytes : nullptr;
    request.fileID = r->fileID;
    request.modifyDate = r->modifyDate;
    request.backupDate = r->backupDate;
    request.blockLength = static_cast<uint32_t>(r->blockLength);
    request.threadBase = r->threadBase;
    request.slotsToUse = r->slotsToUse;
    request.slotsToPrepare = r->slotsToPrepare;
    request.progress = r->progress;
    request.record = r->record;
    request.totalFiles = r->totalFiles;
    request.totalBytes = r->totalBytes;
    request.fileNumber = r->fileNumber;
    request.bytesDone = r->bytesDone;
    request.errors = r->errors;
    request.sourceBytesBefore = r->sourceBytesBefore;
    request.stage = r->stage.c_str();
    request.row = &r->row;
    return request;
}

BlockList* runDifferencing(BackupThreadSlot* r) {
    return blockDifferentialBackupFile(backupRequestOf(r));
}

// Waits until the record's thread is done with its file and handles the
// result (when there is one).
int collectRecord(const BackupRun& run, BackupThreadSlot* r, BackupPassFigures* figures) {
    {
        // The file's own stop handling ends it: the wait needs no stop check.
        std::unique_lock<std::mutex> lock(backupPassMutex);
        recordIdle.wait(lock, [r] { return r->busy == 0; });
        if (!r->finished) return 0;
        r->finished = false;
    }
    return processSmallFileResult(run, r, figures);
}

// Ends a record's thread.
void endRecordThread(BackupThreadSlot* r) {
    if (!r->hasThread) return;
    {
        std::lock_guard<std::mutex> lock(backupPassMutex);
        r->quit = true;
        wakeOf(r).notify_one();
    }
    joinBackupThread(r->thread);
    r->hasThread = false;
}

void finisherLoop(void*) {
    std::unique_lock<std::mutex> lock(finisherMutex);
    for (;;) {
        finisherWork.wait(lock, [] { return finisherQuit || !toFinish.empty(); });
        if (toFinish.empty()) return;
        MainFileJob job = toFinish.front();
        toFinish.pop_front();
        lock.unlock();
        job.record->list = finishFileBackup(job.cut);
        lock.lock();
        finishedFiles.push_back(job.record);
        finisherDone.notify_all();
    }
}

// Reports the main-thread files that ended, first waiting until at most
// `inFlight` are still out. 0, or -2 when a result ended the pass (the
// others are still reported).
int reportFinishedMainFiles(const BackupRun& run, BackupPassFigures* figures, size_t inFlight) {
    int result = 0;
    std::unique_lock<std::mutex> lock(finisherMutex);
    for (;;) {
        while (!finishedFiles.empty()) {
            BackupThreadSlot* r = finishedFiles.front();
            finishedFiles.pop_front();
            lock.unlock();
            if (processSmallFileResult(run, r, figures) == -2) result = -2;
            delete r;
            lock.lock();
            mainFilesInFlight--;
        }
        if (mainFilesInFlight <= inFlight) return result;
        finisherDone.wait(lock);
    }
}

void stopFinisher() {
    {
        std::lock_guard<std::mutex> lock(finisherMutex);
        if (!finisherRunning) return;
        finisherQuit = true;
    }
    finisherWork.notify_all();
    joinBackupThread(finisherThread);
    std::lock_guard<std::mutex> lock(finisherMutex);
    finisherRunning = false;
    finisherQuit = false;
    // Files nobody reported (the pass ended without the final wait): their
    // lists and copies still go.
    for (BackupThreadSlot* r : finishedFiles) {
        freeBlockList(r->list);
        deleteBackupCopy(&r->copy);
        delete r;
    }
    finishedFiles.clear();
    mainFilesInFlight = 0;
}

// Hands a cut file to the finisher thread (started with the first one).
// false when no finisher runs: the caller ends the file itself.
bool handToFinisher(const RunState* run, BackupThreadSlot* r, BackupFileCut* cut) {
    std::lock_guard<std::mutex> lock(finisherMutex);
    if (!finisherRunning) {
        if (startBackupThread(&finisherThread, finisherLoop, nullptr, run) != 0) return false;
        finisherRunning = true;
    }
    toFinish.push_back(MainFileJob{r, cut});
    mainFilesInFlight++;
    finisherWork.notify_one();
    return true;
}

void drawDownQuota(const BlockList* list, BackupPassFigures* figures) {
    int64_t* allowance = figures->quotaAllowance;
    if (!allowance || *allowance <= 0 || !anyRemoteSlot(list->storeSlots)) return;
    int64_t used = static_cast<int64_t>(std::min<uint64_t>(list->newStoredBytes, INT64_MAX));
    *allowance = *allowance > used ? *allowance - used : 0;
}

}  // namespace

void deleteBackupCopy(BackupCopy* copy) {
    if (!copy->inMemory && !copy->path.empty()) unlink(copy->path.c_str());
    copy->path.clear();
    copy->inMemory = false;
    // A record keeps a small buffer for its next file, not a large one.
    if (copy->bytes.capacity() > BACKUP_KEPT_COPY_BUFFER)
        RawBytes().swap(copy->bytes);
    else
        copy->bytes.clear();
}

int backupPoolSize(const EngineSettings* settings, const RunState* run, unsigned hardwareThreads) {
    int winsvcSlot = 0;
    for (int s = SLOT_COUNT - 1; s >= 1 && !winsvcSlot; s--)
        if ((remoteSlotsNow(settings, run) & (1u << (s - 1))) && (settings->rflags[(size_t)s] & 1u) &&
            slotPoolsByThroughput(settings, s))
            winsvcSlot = s;
    int n = hardwareThreads ? static_cast<int>(std::min<unsigned>(hardwareThreads, 4096)) : 4;
    if (winsvcSlot) {
        double up = run->throughputUp[(size_t)winsvcSlot];
        int d = (std::isfinite(up) && up > 0 ? static_cast<int>(std::min(up * 0.0625, 4096.0)) : 0) + 2;
        n = std::min(d, n) / 2;
    }
    n = std::clamp(n, POOL_MIN, POOL_MAX);
    int m = settings->maxBackupThreads;
    if (m > 0 && m < n) {
        logMessage(nullptr, LOG_DEBUG,
                   "Overriding max_threads to use INI setting of [%d] threads rather than calculated max_threads of "
                   "[%d].",
                   m, n);
        n = m;
    }
    return n;
}

int initBackupThreads(const EngineSettings* settings, const RunState* run) {
    if (poolReady) return 0;
    int n = backupPoolSize(settings, run, std::thread::hardware_concurrency());
    logMessage(nullptr, LOG_DEBUG, "THREADING       initializing backup max_threads[%d]", n);
    try {
        records.assign(static_cast<size_t>(n), nullptr);
        small.run.reserve(SMALL_RUN_FILES);  // collected without an allocation that may fail
        recordWakes.clear();
        for (int i = 0; i < n; i++) recordWakes.push_back(std::make_unique<std::condition_variable>());
    } catch (const std::bad_alloc&) {
        records.clear();
        recordWakes.clear();
        logMessage(nullptr, LOG_ERROR, "Unable to allocate memory for backup threads (1) %d", ENOMEM);
        return ENOMEM;
    }
    for (int i = 0; i < n; i++) {
        records[(size_t)i] = new (std::nothrow) BackupThreadSlot;
        if (!records[(size_t)i]) {
            logMessage(nullptr, LOG_ERROR, "Unable to allocate memory for backup threads (2) %d", ENOMEM);
            freeBackupThreadSlots(i);
            records.clear();
            return ENOMEM;
        }
    }
    {
        std::lock_guard<std::mutex> lock(copyRoom.mutex);
        copyRoom.most = 0;
    }
    poolReady = true;
    return 0;
}

uint64_t copyBytesInMemoryMost() {
    std::lock_guard<std::mutex> lock(copyRoom.mutex);
    return copyRoom.most;
}

int backupPoolCount() {
    return static_cast<int>(records.size());
}

void freeBackupThreadSlots(int n) {
    for (int i = 0; i < n && i < static_cast<int>(records.size()); i++) {
        BackupThreadSlot* r = records[(size_t)i];
        if (!r) continue;
        endRecordThread(r);
        freeBlockList(r->list);
        delete r;
        records[(size_t)i] = nullptr;
    }
}

void freeBackupThreads() {
    stopFinisher();
    freeBackupThreadSlots(static_cast<int>(records.size()));
    // Queued files nobody took or reported (the pass ended without the
    // final wait): their sources, lists and copies still go.
    for (BackupThreadSlot* job : small.queued) discardQueuedSmallFile(job);
    for (BackupThreadSlot* job : small.run) discardQueuedSmallFile(job);
    for (BackupThreadSlot* job : ended.files) {
        freeBlockList(job->list);
        discardQueuedSmallFile(job);
    }
    small.queued.clear();
    small.run.clear();
    ended.files.clear();
    small.asleep.clear();
    small.unreported = 0;
    records.clear();
    recordWakes.clear();
    // One pass per process in the engine; tests run several.
    poolReady = false;
}

namespace {

// Takes the record's backup date when it is still to be taken.
void takePendingDates(BackupThreadSlot* r) {
    if (!r->datesOnThread) return;
    r->datesOnThread = false;
    BackupTime backedUp = backupTimeNow(r->run.state);
    r->backupDate = backedUp.date;
    r->row.btime = backedUp.exact;
    if (r->modifyIsBackupDate) r->modifyDate = backedUp.date;
}

// The pool threads' in-memory copies share a bound on their bytes: with a
// thread a processor each reading files near the small-file limit whole,
// the copies were most of the engine's peak memory. A thread whose copy
// would pass the bound waits until others' cuts end; it waits only while
// some copy is in memory, and those cuts need nothing of it, so one always
// goes ahead.
// Room for one pool thread's copy, held while the copy is in memory.
class CopyRoomHeld {
public:
    explicit CopyRoomHeld(const BackupThreadSlot* r) {
        if (!r->copyPending || r->sourceSize > BACKUP_SMALL_FILE_LIMIT) return;
        std::unique_lock<std::mutex> lock(copyRoom.mutex);
        uint64_t want = r->sourceSize;
        copyRoom.freed.wait(lock, [want] {
            return copyRoom.inMemory == 0 || copyRoom.inMemory + want <= BACKUP_COPIES_IN_MEMORY_MOST;
        });
        copyRoom.inMemory += want;
        copyRoom.most = std::max(copyRoom.most, copyRoom.inMemory);
        bytes_ = want;
    }
    ~CopyRoomHeld() {
        if (bytes_ == 0) return;
        {
            std::lock_guard<std::mutex> lock(copyRoom.mutex);
            copyRoom.inMemory -= bytes_;
        }
        copyRoom.freed.notify_all();
    }
    CopyRoomHeld(const CopyRoomHeld&) = delete;
    CopyRoomHeld& operator=(const CopyRoomHeld&) = delete;

private:
    uint64_t bytes_ = 0;
};

// Each pool thread keeps the buffer of its last private copy for the next
// one: a fresh buffer per small file is an allocation, its page faults and
// its free, and freed buffers of many threads stay in the allocator's
// per-thread arenas. deleteBackupCopy bounds what a buffer keeps.
thread_local RawBytes keptCopyBuffer;

// Makes the record's copy when it is still to be made. false when that
// failed (logged; the result is then the failed copy, not a list).
bool makePendingCopy(BackupThreadSlot* r) {
    if (!r->copyPending) return true;
    r->copyPending = false;
    if (r->copy.bytes.capacity() == 0) r->copy.bytes.swap(keptCopyBuffer);
    int source = r->sourceFd;
    r->sourceFd = -1;
    bool made = source >= 0 && makeBackupCopyOf(r->run.settings, source, r->sourceSize, &r->copy);
    if (source >= 0) close(source);
    if (made) return true;
    logMessage(r->name.c_str(), LOG_ERROR, "Unable to copy file for encryption/compression [%s]",
               loggedName(r->name).c_str());
    r->copyFailed = true;
    r->list = nullptr;
    return false;
}

// Readies the record's file for its cut on this thread: its backup date
// and its copy. false when the copy failed (logged; the result is then the
// failed copy, not a list).
bool readyToCut(BackupThreadSlot* r) {
    takePendingDates(r);
    if (!makePendingCopy(r)) return false;
    logMessage(nullptr, LOG_DEBUG, "calling blockDifferentialBackupFile [%s] with thread_num: ?? (C) %d + %d",
               loggedName(r->name).c_str(), r->threadBase, r->slotsToUse);
    return true;
}

// A queued small file ended (recorded, failed, or never cut): it waits for
// the main thread's report.
void smallFileEnded(void* arg, BlockList* list) {
    auto* job = static_cast<BackupThreadSlot*>(arg);
    job->list = list;
    bool mainWaits;
    {
        std::lock_guard<std::mutex> lock(ended.mutex);
        ended.files.push_back(job);
        // One wake for the files that end while the main thread sleeps.
        mainWaits = ended.mainWaits;
        ended.mainWaits = false;
    }
    if (mainWaits) ended.progress.notify_one();
}

// The cut has stored every new block: the in-memory copy is not read
// again, and its buffer goes back to the thread for its next file.
void endCopyInMemory(BackupCopy* copy) {
    if (!copy->inMemory) return;
    deleteBackupCopy(copy);
    copy->bytes.swap(keptCopyBuffer);
    RawBytes().swap(copy->bytes);
}

void runQueuedSmallFile(BackupThreadSlot* job) {
    BackupFileCut* cut = nullptr;
    {
        CopyRoomHeld room(job);
        if (!readyToCut(job)) {
            smallFileEnded(job, nullptr);
            return;
        }
        cut = cutFileForBackup(backupRequestOf(job));
        // The file may wait a while for its report.
        endCopyInMemory(&job->copy);
    }
    finishFileBackupLater(cut, smallFileEnded, job);
}

// The main thread's sleep until a queued file ended. Every file handed out
// is queued (none waits in the main thread's run), so one will end.
void waitForEndedSmallFile() {
    std::unique_lock<std::mutex> lock(ended.mutex);
    ended.mainWaits = true;
    ended.progress.wait(lock, [] { return !ended.files.empty(); });
    ended.mainWaits = false;
}

// Reports the queued small files that ended. 0, or -2 when a result ended
// the pass (the others are still reported).
int reportEndedSmallFiles(const BackupRun& run, BackupPassFigures* figures) {
    int result = 0;
    std::vector<BackupThreadSlot*> taken;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(ended.mutex);
            if (ended.files.empty()) return result;
            taken.swap(ended.files);
        }
        for (BackupThreadSlot* job : taken) {
            if (processSmallFileResult(run, job, figures) == -2) result = -2;
            delete job;
        }
        small.unreported -= taken.size();
        taken.clear();
    }
}

// Gives up the files collected and not yet queued: none was started, so
// they stay marked for the next run.
void discardSmallRun() {
    for (BackupThreadSlot* job : small.run) discardQueuedSmallFile(job);
    small.unreported -= small.run.size();
    small.run.clear();
}

// Queues the collected run of small files under one lock, once the queue
// has room, and wakes the threads it needs. 0, or -1 when a stop gave the
// run up.
int queueSmallRun(const BackupRun& run) {
    if (small.run.empty()) return 0;
    RecordsToWake woken;
    {
        std::unique_lock<std::mutex> lock(backupPassMutex);
        for (;;) {
            if (stopRequested(run.state)) {
                lock.unlock();
                discardSmallRun();
                return -1;
            }
            if (small.queued.size() < smallQueueLimit()) break;
            small.mainWaits = true;
            small.room.wait(lock);
            small.mainWaits = false;
        }
        small.queued.insert(small.queued.end(), small.run.begin(), small.run.end());
        small.run.clear();
        woken = recordsToWake();
    }
    // Woken once the lock is free, so that they do not wake only to wait for it.
    for (size_t i = 0; i < woken.count; i++) wakeOf(woken.records[i]).notify_one();
    return 0;
}

// Reports every queued small file, waiting for those still in progress,
// after the collected run is queued (or, after a stop, given up). 0, or -2
// when a result ended the pass.
int drainSmallFiles(const BackupRun& run, BackupPassFigures* figures) {
    queueSmallRun(run);
    int result = 0;
    for (;;) {
        if (reportEndedSmallFiles(run, figures) == -2) result = -2;
        if (small.unreported == 0) return result;
        waitForEndedSmallFile();
    }
}

// Starts the record's thread when it has none. 0, or the start's error.
int startRecordThread(const RunState* run, BackupThreadSlot* r) {
    if (r->hasThread) return 0;
    int rc = startBackupThread(&r->thread, smallFileWorker, r, run);
    r->hasThread = rc == 0;
    return rc;
}

// Starts the thread of every record that has none. Whether any runs.
bool recordThreadsStarted(const BackupRun& run) {
    bool any = false;
    for (size_t i = 0; i < records.size(); i++) {
        int rc = startRecordThread(run.state, records[i]);
        if (rc != 0 && run.settings->debug && run.settings->experimental)
            logMessage(nullptr, LOG_DEBUG, "error small file backup thread: thread_num[%d]; errno: %d.",
                       static_cast<int>(i), rc);
        any = any || records[i]->hasThread;
    }
    return any;
}

}  // namespace

void smallFileBackupThread(BackupThreadSlot* r) {
    CopyRoomHeld room(r);
    if (!readyToCut(r)) return;
    r->list = runDifferencing(r);
    // The file waits for the main thread's report without its copy.
    endCopyInMemory(&r->copy);
}

int processSmallFileResult(const BackupRun& run, BackupThreadSlot* r, BackupPassFigures* f) {
    BlockList* list = r->list;
    const char* name = r->name.c_str();
    if (r->copyFailed) {  // logged where the copy failed; there is no list and no copy
        r->copyFailed = false;
        f->errors++;
        logMessage(nullptr, LOG_DEBUG, "ERROR above on file [%s]", loggedName(name).c_str());
        return 1;
    }
    if (!list) {
        run.state->fatalFlag = 1;
        logMessage(name, LOG_ERROR, "[1] Unable to backup file [%s] error[%lu]", loggedName(name).c_str(),
                   (unsigned long)ENOMEM);
        if (r->deleteCopy) deleteBackupCopy(&r->copy);
        return -2;
    }
    bool failed = list->result != 0;
    // A file that a stop request cut short is not a failure of its own.
    bool stopped = list->result == CUT_STOPPED || (failed && run.state->interruptedFlag != 0);
    if (failed && stopped) {
        logMessage(name, LOG_DEBUG, "Backup of file [%s] stopped before its end ret[%d]", loggedName(name).c_str(),
                   list->result);
    } else if (failed) {
        logMessage(name, LOG_ERROR, "[2] Error backing up file [%s] error[%lu] ret[%d]", loggedName(name).c_str(),
                   (unsigned long)(list->result > 0 ? list->result : 0), list->result);
    } else {
        BackedUpFileLine line;
        line.name = name;
        line.size = list->size;
        line.bytesTransferred = list->newStoredBytes;
        line.bytesStored = list->storedBytes;
        line.seconds = list->elapsedSeconds;
        line.fileNumber = r->fileNumber;
        line.totalFiles = r->totalFiles;
        // The catalogue's date keeps only part of the seconds: the line
        // shows the exact time the row records beside it.
        FileTime exact = r->modifyIsBackupDate ? r->row.btime : r->row.mtime;
        line.modifyDate = catalogueTimeOf(static_cast<int64_t>(r->modifyDate), exact);
        queueBackedUpFileLine(run.settings, LOG_BACKUP, line, 0);
        if (!f->quotaAllowance || *f->quotaAllowance != 0) {
            f->filesDone++;
            f->newStoredBytes += list->newStoredBytes;
            f->bytesDone += list->size;
            f->storedBytes += list->storedBytes;
            status_backup_progress(run.state, {.phase = "transferring",
                                             .totalFiles = r->totalFiles,
                                             .totalBytes = r->totalBytes,
                                             .filesDone = r->fileNumber,
                                             .bytesDone = f->bytesDone,
                                             .itemName = name,
                                             .itemTotal = r->totalFiles,
                                             .itemDone = r->fileNumber,
                                             .sourceBytes = static_cast<int64_t>(list->size),
                                             .stage = r->stage.c_str(),
                                             .extraBytes = f->newStoredBytes});
            drawDownQuota(list, f);
        }
    }
    f->bytesSinceSave += list->newStoredBytes;
    if (f->bytesSinceSave >= BACKUP_CHECKPOINT_BYTES || (list->storedBytes && f->filesDone % 1000 == 1)) {
        requestBackupCheckpoint(run.dbs, run.state, r->runFlags);
        f->bytesSinceSave = 0;
    } else {
        commitBackupRecordingsIfDue(run.dbs, run.state, r->runFlags);
    }
    if (failed && !stopped) {
        logMessage(nullptr, LOG_DEBUG, "ERROR above on file [%s]", loggedName(name).c_str());
        f->errors++;
    }
    if (r->deleteCopy) deleteBackupCopy(&r->copy);
    freeBlockList(list);
    r->list = nullptr;
    return failed ? 1 : 0;
}

namespace {

// Hands a file to an idle record's thread. A file over the small-file limit
// (transferSlots > 0) waits until fewer than maxLarge such files are in
// progress, and sends its new blocks on transferSlots transfer slots of its
// own; a small file stores its blocks on the record's thread.
int handFileToRecord(const BackupRun& run, const BackupThreadSlot& job, int transferSlots, int maxLarge,
                     BackupPassFigures* figures) {
    bool large = transferSlots > 0;
    int index = -1;
    {
        std::unique_lock<std::mutex> lock(backupPassMutex);
        for (;;) {
            if (stopRequested(run.state)) return -1;
            int largeBusy = 0;
            for (BackupThreadSlot* r : records)
                if (r->busy && r->largeFile) largeBusy++;
            if (!large || largeBusy < maxLarge)
                for (size_t i = 0; i < records.size() && index < 0; i++)
                    if (!records[i]->busy) index = static_cast<int>(i);
            if (index >= 0) break;
            recordIdle.wait_for(lock, IDLE_POLL);
        }
    }
    BackupThreadSlot* r = records[(size_t)index];
    if (collectRecord(run, r, figures) == -2) {
        logMessage(nullptr, LOG_DEBUG, "[2] processSmallFileResult returned -2, returning early");
        return -2;
    }
    {
        // Its thread may be awake for the queued small files meanwhile, and
        // reads the record's flags.
        std::lock_guard<std::mutex> lock(backupPassMutex);
        fillRecord(r, job);
        r->progress = large ? 1 : 0;
        r->record = 1;
        r->threadBase = index;
        r->slotsToUse = large ? transferSlots : 0;
        r->slotsToPrepare = backupPoolCount();
        r->deleteCopy = 1;
        r->largeFile = large;
    }
    if (run.settings->debug && large)
        logMessage(nullptr, LOG_DEBUG, "large file [%s] goes to thread_num[%d] with %d transfer slots",
                   loggedName(r->name).c_str(),
                   index, transferSlots);
    else if (run.settings->debug)
        logMessage(nullptr, LOG_DEBUG, "will spawn small file backup thread for thread_num[%d]", index);
    int rc = startRecordThread(run.state, r);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(backupPassMutex);
        r->busy = 1;
        r->work = true;
        unlistAsleep(r);
        wakeOf(r).notify_one();
        return 0;
    }
    if (run.settings->debug && run.settings->experimental)
        logMessage(nullptr, LOG_DEBUG, "error small file backup thread: thread_num[%d]; errno: %d.", index, rc);
    logMessage(nullptr, LOG_DEBUG, "calling blockDifferentialBackupFile [%s] with thread_num: %d (A) %d %d",
               loggedName(r->name).c_str(), index, index, r->slotsToUse);
    takePendingDates(r);
    if (makePendingCopy(r)) r->list = runDifferencing(r);
    if (processSmallFileResult(run, r, figures) == -2) {
        logMessage(nullptr, LOG_DEBUG, "[3] processSmallFileResult returned -2, returning early");
        return -2;
    }
    return 0;
}

}  // namespace

int handSmallFileToThread(const BackupRun& run, BackupThreadSlot& job, BackupPassFigures* figures) {
    // Without a thread the file runs here, through the record's own path.
    if (!recordThreadsStarted(run)) return handFileToRecord(run, job, 0, 0, figures);
    auto* queued = new (std::nothrow) BackupThreadSlot;
    if (!queued) return handFileToRecord(run, job, 0, 0, figures);
    // The descriptor moves over with the file: a duplicate for every file
    // cost the hand-out two more system calls.
    int source = job.sourceFd;
    job.sourceFd = -1;
    fillRecord(queued, job);
    queued->sourceFd = queued->copyPending ? source : -1;
    if (!queued->copyPending && source >= 0) close(source);
    queued->progress = 0;
    queued->record = 1;
    queued->slotsToUse = 0;
    queued->slotsToPrepare = backupPoolCount();
    queued->deleteCopy = 1;
    if (stopRequested(run.state)) {
        discardQueuedSmallFile(queued);
        discardSmallRun();
        return -1;
    }
    small.run.push_back(queued);
    small.unreported++;
    if (small.run.size() < SMALL_RUN_FILES) return 0;
    // The files that ended are reported as each run goes out; too many
    // unreported (the recorder behind) hold the run back.
    for (;;) {
        if (reportEndedSmallFiles(run, figures) == -2) {
            logMessage(nullptr, LOG_DEBUG, "[2] processSmallFileResult returned -2, returning early");
            discardSmallRun();
            return -2;
        }
        if (stopRequested(run.state)) {
            discardSmallRun();
            return -1;
        }
        if (small.unreported - small.run.size() < SMALL_UNREPORTED_MAX) break;
        waitForEndedSmallFile();
    }
    return queueSmallRun(run);
}

bool largeFileSlotFree(int maxLarge) {
    std::lock_guard<std::mutex> lock(backupPassMutex);
    int largeBusy = 0;
    for (BackupThreadSlot* r : records)
        if (r->busy && r->largeFile) largeBusy++;
    return largeBusy < std::max(maxLarge, 1);
}

int handLargeFileToThread(const BackupRun& run, const BackupThreadSlot& job, int transferSlots, int maxLarge,
                          BackupPassFigures* figures) {
    // The small files collected go first, not after this file's wait for a record.
    if (queueSmallRun(run) == -1) return -1;
    return handFileToRecord(run, job, std::max(transferSlots, 1), std::max(maxLarge, 1), figures);
}

namespace {

int collectSmallFileRecords(const BackupRun& run, BackupPassFigures* figures) {
    int result = drainSmallFiles(run, figures);
    // Every thread is joined, also after a stop: the records must not be
    // reused or freed under a running thread, and the files that finished
    // must still be counted.
    for (BackupThreadSlot* r : records)
        if (r && collectRecord(run, r, figures) == -2) result = -2;
    return result;
}

}  // namespace

int waitSmallFileThreads(const BackupRun& run, BackupPassFigures* figures) {
    int result = collectSmallFileRecords(run, figures);
    if (reportFinishedMainFiles(run, figures, 0) == -2) result = -2;
    return result;
}

int runFileOnMainThread(const BackupRun& run, const BackupThreadSlot& job, int transferSlots,
                        BackupPassFigures* figures) {
    // The small files' entries must all be in before this file's cut looks
    // at the table; the earlier main-thread files' are (their cuts ended).
    int early = collectSmallFileRecords(run, figures);
    if (reportFinishedMainFiles(run, figures, mainFilesInFlightMost()) == -2) early = -2;
    if (early == -2) return -2;
    if (records.empty()) return -2;
    auto* r = new (std::nothrow) BackupThreadSlot;
    if (!r) {
        logMessage(job.name.c_str(), LOG_FATAL, "Ran out of memory trying to allocate block list data structure.");
        return -2;
    }
    fillRecord(r, job);
    r->progress = 1;
    r->record = 1;
    r->threadBase = 0;
    r->slotsToUse = transferSlots;
    r->slotsToPrepare = backupPoolCount();
    r->deleteCopy = 1;
    logMessage(nullptr, LOG_DEBUG, "calling blockDifferentialBackupFile [%s] with thread_num: %d (B) %d %d",
               loggedName(r->name).c_str(), 0, 0, transferSlots);
    BackupFileCut* cut = cutFileForBackup(backupRequestOf(r));
    // The cut handed every new block over: the copy is not read again.
    deleteBackupCopy(&r->copy);
    // A file that sends on the calling thread has nothing left to overlap;
    // under a quota each file is counted before the next one starts.
    bool quota = figures->quotaAllowance && *figures->quotaAllowance >= 0;
    if (cut && transferSlots > 0 && !quota && handToFinisher(run.state, r, cut)) return 0;
    r->list = finishFileBackup(cut);
    int rc = processSmallFileResult(run, r, figures);
    delete r;
    return rc;
}
