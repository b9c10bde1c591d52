// Recording a backed-up file version, and the checkpoints of the databases.
//
// Recording writes the vault databases first (each in one transaction that
// is rolled back when a step fails), then the Sums and Files rows of
// fs.db. One lock covers every recording and every checkpoint: the vault
// databases share their connections among the pass's threads, so two
// transactions must never interleave, and a checkpoint must see each file
// either wholly recorded or not at all.
//
// The recording statements stay prepared on their connections (the
// catalogue keeps them). During a pass recordings are committed in
// batches: the files' rows go in under savepoints of one transaction per
// database, a run of files per savepoint (a file that fails is taken back
// with its run, which is recorded again without it), and the
// transactions are committed every five seconds or 40,000 files, at every
// checkpoint of a database held in memory and at the end of the pass - the
// local vault flushed first, then the vault databases, then fs.db. A crash
// loses at most the batch in progress, whose files are backed up again.
// (With the databases on disk, committing every file would cost several
// flushes to disk per file; each commit rewrites the pages of the random
// keys' indexes, so fewer, larger batches write less: over 200,000 small
// files a commit every 10,000 wrote those indexes whole twenty times, and
// the recorder, the pass's one serial step, stood still for each.) In a
// pass a recorder thread makes the recordings, and the commits and
// checkpoints asked for between files run on a checkpoint thread. Outside
// a pass each file is recorded in its own transactions, as it comes.
//
// A write that fails for want of disk space or by an I/O error, a commit
// that fails, or a transaction that SQLite ended on its own after a failed
// write (every statement after it would commit by itself, fs.db's rows
// apart from the vault databases' ones) stops the recording for the rest of
// the pass: the batch is taken back on every database, so that no fs.db
// row stands without its vault rows, its files and every file after them
// count as failed, and a Fatal Error stops the pass. The transactions are
// asked whether they are still open before each run of files and after a
// failed one.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "backup/backup_int.h"
#include "backup/blocklist.h"
#include "catalogue/recording.h"
#include "catalogue/sqldb.h"
#include "foundation/db_handles.h"
#include "foundation/logger.h"

namespace {

std::mutex recordMutex;

// Whether a pass records now (between its begin and its end). Under
// recordMutex.
bool inPass = false;

constexpr auto BATCH_AGE = std::chrono::seconds(5);
constexpr int BATCH_FILES = 40000;

// The pass's open transactions: the databases in commit order (vault
// databases, then fs.db). Under recordMutex.
struct Batch {
    std::vector<DbHandle*> dbs;
    std::chrono::steady_clock::time_point started;
    int files = 0;
    bool flushVault = false;  // the local vault takes the blocks
};
Batch batch;

// The recording stopped for the rest of the pass (see the top), and the
// files it had recorded that were taken back with their batch. Under
// recordMutex.
struct Stop {
    bool stopped = false;
    uint64_t takenBack = 0;
};
Stop stop;

// When the open batch began (steady clock, ns; 0: none) and its files, for
// a look without the lock (the pass asks after every file).
std::atomic<int64_t> batchOpenedAt{0};
std::atomic<int> batchFileCount{0};

int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Databases whose journal was off when the pass began (databases held in
// memory): a rollback there is undefined, so the pass keeps their journal
// in memory and turns it off again at its end. Under recordMutex.
std::vector<DbHandle*> journalsTurnedOn;

void keepJournalsInMemory(DbHandles* handles, const int* runFlags) {
    std::vector<DbHandle*> dbs = {&handles->fsDb};
    for (int s = 0; s < SLOT_COUNT; s++)
        if (runFlags && runFlags[s]) dbs.push_back(&handles->vaultDb[(size_t)s]);
    for (DbHandle* db : dbs)
        if (keepJournalInMemory(db)) journalsTurnedOn.push_back(db);
}

void restoreJournals() {
    for (DbHandle* db : journalsTurnedOn) journalOff(db);
    journalsTurnedOn.clear();
}

// Each file is recorded under a savepoint, whose journal is a temporary
// file once it outgrew a small memory buffer: then every recording wrote
// each page it touched to that file. The batch's connections keep their
// temporary files in memory (set before the first batch: the setting
// cannot change inside a transaction) until the pass ends, when their own
// setting comes back. Under recordMutex.
std::vector<std::pair<DbHandle*, int>> tempStoresChanged;

void keepTempFiles(DbHandle* db) {
    for (const auto& changed : tempStoresChanged)
        if (changed.first == db) return;
    int previous = keepTempFilesInMemory(db);
    if (previous >= 0) tempStoresChanged.emplace_back(db, previous);
}

void restoreTempStores() {
    for (const auto& changed : tempStoresChanged) restoreTempStore(changed.first, changed.second);
    tempStoresChanged.clear();
}

// Writes the file's rows into one vault database: in its own transaction
// outside a pass, under the batch's savepoint within one.
int recordInVault(DbHandles* dbs, BlockList* list, int slot, bool inBatch) {
    DbHandle* db = &dbs->vaultDb[(size_t)slot];
    int rc = inBatch ? 0 : beginTransaction(db);
    if (rc != 0) {
        logMessage(list->name.c_str(), LOG_ERROR, "Error inserting block in VDB. err[%d]; %s", rc,
                   databaseFailureText(db, rc).c_str());
        return rc;
    }
    VaultVersion version;
    version.inodeID = list->inodeID;
    version.blocks = &list->entries;
    version.name = list->name.c_str();
    version.slot = slot;
    rc = recordVersionBlocks(db, version);
    if (inBatch) return rc;
    // Outside a pass the transaction ends whatever happened (a database in
    // memory has no journal to roll back with); the rows written stay.
    int ended = commitTransaction(db);
    return rc != 0 ? rc : ended;
}

int recordSum(DbHandles* dbs, BlockList* list) {
    return recordVersionSum(&dbs->fsDb, list->sumID, list->fileDigest, list->name.c_str());
}

int recordFile(DbHandles* dbs, BlockList* list, uint64_t fileID, uint64_t modifyDate, uint64_t backupDate) {
    const FileRowFacts& facts = list->row;
    RecordedFileRow row;
    row.fileID = static_cast<int64_t>(fileID);
    row.rowid = facts.rowid;
    row.inodeID = list->inodeID;
    row.sumID = list->sumID;
    row.modifyDate = modifyDate;
    row.backupDate = backupDate;
    row.mtime = facts.mtime;
    row.btime = facts.btime;
    row.uid = facts.uid;
    row.gid = facts.gid;
    return recordVersionRow(&dbs->fsDb, row, list->name.c_str());
}

// Flushes the block objects written into the local vault since the last
// flush, so that no database saved after this names an object that a
// crash could still take away. 0, or the error number of a failed flush.
int flushLocalVault() {
    return flushWrittenObjects();
}

void forgetBatch() {
    batch.dbs.clear();
    batch.files = 0;
    batchOpenedAt = 0;
    batchFileCount = 0;
}

// Stops the recording for the rest of the pass (once): the Fatal Error
// names the failure, and stops the pass's hand-out of files.
void stopRecording(int rc, const DbHandle* db) {
    if (stop.stopped) return;
    stop.stopped = true;
    logMessage(nullptr, LOG_FATAL,
               "Internal error (SQL %d) encountered when recording backed-up files in [%s]; the files not yet "
               "committed are taken back and this backup records no more files; %s",
               rc, db && !db->path.empty() ? db->path.c_str() : "the databases", databaseFailureText(db, rc).c_str());
}

// The first database of the batch whose transaction SQLite ended on its
// own, or null.
DbHandle* batchDatabaseLost() {
    for (DbHandle* db : batch.dbs)
        if (!transactionStillOpen(db)) return db;
    return nullptr;
}

// Takes the whole batch back on every database (a database whose
// transaction SQLite ended has nothing left to take back), counts its files
// as taken back and stops the recording.
void takeBatchBack(int rc, const DbHandle* failed) {
    for (DbHandle* db : batch.dbs) rollbackTransaction(db);
    stop.takenBack += static_cast<uint64_t>(batch.files);
    forgetBatch();
    stopRecording(rc, failed);
}

// Commits the batch: the local vault's objects reach the disk before any
// database that names them, the vault databases before fs.db. A commit
// that fails takes back the rest of the batch and stops the recording (its
// files are backed up again by the next pass). 0, or the first failure's
// code.
int commitBatch() {
    if (batch.dbs.empty()) return 0;
    // A database whose transaction SQLite ended holds none of the batch's
    // rows: committing the others would leave fs.db's rows without their
    // vault rows, or the other way round.
    if (DbHandle* lost = batchDatabaseLost()) {
        takeBatchBack(RECORDING_ABORTED, lost);
        return RECORDING_ABORTED;
    }
    // Objects that may not be on disk must not be named by a committed row:
    // a failed flush takes the batch back.
    int flushed = batch.flushVault ? flushLocalVault() : 0;
    if (flushed != 0) logMessage(nullptr, LOG_ERROR, "Error committing the recorded files to a database. err[%d]", flushed);
    int result = flushed;
    DbHandle* failed = nullptr;
    for (DbHandle* db : batch.dbs) {
        int rc = result == 0 ? commitTransaction(db) : RECORDING_ABORTED;
        if (rc != 0) {
            if (result == 0) {
                logMessage(nullptr, LOG_ERROR, "Error committing the recorded files to a database. err[%d]; %s", rc,
                           databaseFailureText(db, rc).c_str());
                failed = db;
            }
            rollbackTransaction(db);
            result = rc;
        }
    }
    if (result != 0) {
        stop.takenBack += static_cast<uint64_t>(batch.files);
        stopRecording(result, failed);
    }
    forgetBatch();
    return result;
}

// Opens the batch's transactions on the databases the list records in.
int openBatch(DbHandles* handles, const BlockList* list) {
    batch.flushVault = list->storeSlots[0] != 0;
    batch.started = std::chrono::steady_clock::now();
    std::vector<DbHandle*> dbs;
    for (int s = 0; s < SLOT_COUNT; s++)
        if (list->storeSlots[s]) dbs.push_back(&handles->vaultDb[(size_t)s]);
    dbs.push_back(&handles->fsDb);
    for (DbHandle* db : dbs) keepTempFiles(db);
    for (DbHandle* db : dbs) {
        int rc = beginTransaction(db);
        if (rc != 0) {
            logMessage(list->name.c_str(), LOG_ERROR, "Error inserting block in VDB. err[%d]; %s", rc,
                   databaseFailureText(db, rc).c_str());
            for (DbHandle* begun : batch.dbs) rollbackTransaction(begun);
            batch.dbs.clear();
            return rc;
        }
        batch.dbs.push_back(db);
    }
    batchOpenedAt = std::max<int64_t>(steadyNanos(batch.started), 1);
    return 0;
}

bool batchDue(int slack = 1) {
    return !batch.dbs.empty() && (batch.files >= BATCH_FILES * slack ||
                                  std::chrono::steady_clock::now() - batch.started >= BATCH_AGE * slack);
}

// A file waiting for its recording: made on the recorder's turn, or on
// the calling thread outside a pass.
//
// A request either has its thread wait (`then` null: `done` is set) or, on
// the pass's small-file threads, lets that thread go on with its next file:
// the recorder then calls `then` with the outcome once the turn is recorded,
// outside every lock, and frees the request.
struct RecordRequest {
    RecordRequest(DbHandles* d, BlockList* l, uint64_t file, uint64_t modify, uint64_t backup)
        : dbs(d), list(l), fileID(file), modifyDate(modify), backupDate(backup) {}
    DbHandles* dbs;
    BlockList* list;
    uint64_t fileID;
    uint64_t modifyDate;
    uint64_t backupDate;
    int rc = 0;
    bool done = false;
    void (*then)(void* arg, int rc) = nullptr;
    void* thenArg = nullptr;
};

// The file's rows in the vault databases that store its blocks, then in
// fs.db, within the batch (under the caller's savepoint).
int recordFileRows(const RecordRequest& q) {
    BlockList* list = q.list;
    int rc = 0;
    for (int s = 0; s < SLOT_COUNT && rc == 0; s++)
        if (list->storeSlots[s]) rc = recordInVault(q.dbs, list, s, true);
    if (rc == 0) rc = recordSum(q.dbs, list);
    if (rc == 0) rc = recordFile(q.dbs, list, q.fileID, q.modifyDate, q.backupDate);
    return rc;
}

// Opens the recording savepoint on every database of the batch (none is
// left open when one fails). 0, or the failure's code (logged naming the
// file).
int openSavepoints(const BlockList* list) {
    for (DbHandle* db : batch.dbs) {
        int rc = openRecordingSavepoint(db);
        if (rc == 0) continue;
        logMessage(list->name.c_str(), LOG_ERROR, "Error inserting block in VDB. err[%d]; %s", rc,
                   databaseFailureText(db, rc).c_str());
        for (DbHandle* other : batch.dbs) {
            if (other == db) break;
            rollbackToRecordingSavepoint(other);
            releaseRecordingSavepoint(other);
        }
        return rc;
    }
    return 0;
}

// Ends the savepoints: keeps what they cover, or takes it back.
void closeSavepoints(bool takeBack) {
    for (DbHandle* db : batch.dbs) {
        if (takeBack) rollbackToRecordingSavepoint(db);
        releaseRecordingSavepoint(db);
    }
}

// Files recorded under one savepoint. A savepoint costs two statements on
// every database, and each page a savepoint changes is first copied into
// its journal (held in memory): one savepoint for a run of files copies a
// page that several of them change once, and bounds that journal's size.
constexpr size_t FILES_PER_SAVEPOINT = 64;

// The first request of the run whose recording has not failed, or null.
RecordRequest* firstPending(RecordRequest* const* run, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (run[i]->rc == 0) return run[i];
    return nullptr;
}

// The files of the run not recorded yet fail with the stop.
void failPending(RecordRequest* const* run, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (run[i]->rc == 0) run[i]->rc = RECORDING_ABORTED;
}

// Whether the batch can take the run: false when the recording has stopped
// or stops now, a database of the batch having lost its transaction (the
// batch is then taken back).
bool batchTakesRun() {
    if (stop.stopped) return false;
    if (DbHandle* lost = batchDatabaseLost()) {
        takeBatchBack(RECORDING_ABORTED, lost);
        return false;
    }
    return true;
}

// Records a run of files within the batch, under one savepoint on every
// database of the batch. A file that fails must leave no rows: the run is
// taken back to its savepoint and recorded again without that file (its
// failure is logged once and kept in its rc), so that the files before it
// are not lost with it. A failure that leaves the databases unwritable or
// ends a transaction stops the recording instead (see the top). Sets each
// request's rc.
void recordRunInBatch(RecordRequest* const* run, size_t n) {
    for (RecordRequest* first = firstPending(run, n); first; first = firstPending(run, n)) {
        if (!batchTakesRun()) {
            failPending(run, n);
            return;
        }
        int rc = batch.dbs.empty() ? openBatch(first->dbs, first->list) : 0;
        if (rc == 0) rc = openSavepoints(first->list);
        if (rc != 0) {
            first->rc = rc;
            if (recordingWriteFailed(rc) && !batch.dbs.empty()) takeBatchBack(rc, nullptr);
            continue;
        }
        bool failed = false;
        RecordRequest* failing = nullptr;
        for (size_t i = 0; i < n && !failed; i++) {
            RecordRequest* q = run[i];
            if (q->rc != 0) continue;
            q->rc = recordFileRows(*q);
            failed = q->rc != 0;
            if (failed) failing = q;
        }
        closeSavepoints(failed);
        if (!failed) break;
        if (recordingWriteFailed(failing->rc))
            takeBatchBack(failing->rc, nullptr);
        else if (DbHandle* lost = batchDatabaseLost())
            takeBatchBack(failing->rc, lost);
        if (stop.stopped) {
            failPending(run, n);
            return;
        }
    }
    int recorded = 0;
    for (size_t i = 0; i < n; i++) recorded += run[i]->rc == 0;
    batch.files += recorded;
    batchFileCount = batch.files;
    // The pass commits due batches between files (commitBackupRecordingsIfDue),
    // flushing the objects before it takes the lock; a recording commits
    // only a batch that was left open far too long. A commit that fails
    // counts its files, these too, as taken back.
    if (recorded && batchDue(2)) commitBatch();
}

}  // namespace

namespace {

// Records one file under recordMutex: in the pass's batch, or in its own
// transactions outside a pass.
int recordNow(RecordRequest* q) {
    if (inPass) {
        recordRunInBatch(&q, 1);
        return q->rc;
    }
    DbHandles* dbs = q->dbs;
    BlockList* list = q->list;
    // The objects reach the disk before a database on disk names them.
    if (list->storeSlots[0] && dbs->vaultDb[0].mode == DB_ON_DISK) {
        int rc = flushLocalVault();
        if (rc != 0) return rc;
    }
    for (int s = 0; s < SLOT_COUNT; s++) {
        if (!list->storeSlots[s]) continue;
        int rc = recordInVault(dbs, list, s, false);
        if (rc != 0) return rc;
    }
    int rc = recordSum(dbs, list);
    if (rc != 0) return rc;
    return recordFile(dbs, list, q->fileID, q->modifyDate, q->backupDate);
}

// A thread of the pass's own: woken through `wake`, told to end through
// `quit`, and ended by the pass's end after the work it owes.
struct PassThread {
    std::mutex mutex;  // guards these fields and those of the thread's owner
    std::condition_variable wake;
    bool running = false;
    bool quit = false;
    pthread_t thread{};
};

// Starts the thread if it is not running. Under t->mutex.
bool startPassThread(PassThread* t, void (*body)(void*), const RunState* run) {
    if (t->running) return true;
    t->quit = false;
    t->running = startBackupThread(&t->thread, body, nullptr, run) == 0;
    return t->running;
}

void stopPassThread(PassThread* t) {
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        if (!t->running) return;
        t->quit = true;
        t->wake.notify_one();
    }
    joinBackupThread(t->thread);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->running = false;
    t->quit = false;
}

// During a pass the recordings are made by a recorder thread of their own:
// a file's thread queues its request and sleeps until it is done, and the
// recorder records every request waiting at each turn of the lock. With one
// turn of the lock per file, the threads handed the lock to each other for
// every file, each hand-over waking a sleeping thread, and the recordings
// of a pass over small files spent more time waiting for the lock than
// holding it. (When a recording thread took the others' requests along,
// its own file's record stayed busy meanwhile.)
struct Recorder {
    PassThread pass;                   // woken when requests wait
    std::condition_variable recorded;  // a turn's requests are done
    std::vector<RecordRequest*> waiting;
};
Recorder recorder;

// Records the requests of one turn: within a pass, in runs of files that
// share a savepoint.
void recordTurn(const std::vector<RecordRequest*>& turn) {
    std::lock_guard<std::mutex> lock(recordMutex);
    if (!inPass) {
        for (RecordRequest* q : turn)
            if (q->rc == 0) q->rc = recordNow(q);
        return;
    }
    for (size_t at = 0; at < turn.size(); at += FILES_PER_SAVEPOINT)
        recordRunInBatch(&turn[at], std::min(FILES_PER_SAVEPOINT, turn.size() - at));
}

// Tells the turn's requests their outcome: the queued ones through their
// continuation (which may take other locks, so none is held), the waiting
// ones through `done`. Under recorder.pass.mutex on entry and on return.
void endTurn(std::vector<RecordRequest*>& turn, std::unique_lock<std::mutex>& held) {
    bool anyWaits = false;
    held.unlock();
    for (RecordRequest*& q : turn) {
        if (!q->then) continue;
        q->then(q->thenArg, q->rc);
        delete q;
        q = nullptr;
    }
    held.lock();
    for (RecordRequest* q : turn)
        if (q) {
            q->done = true;
            anyWaits = true;
        }
    turn.clear();
    if (anyWaits) recorder.recorded.notify_all();
}

void recorderLoop(void*) {
    std::unique_lock<std::mutex> held(recorder.pass.mutex);
    std::vector<RecordRequest*> turn;
    for (;;) {
        recorder.pass.wake.wait(held, [] { return !recorder.waiting.empty() || recorder.pass.quit; });
        if (recorder.waiting.empty()) return;  // told to end, nothing left
        turn.swap(recorder.waiting);
        held.unlock();
        // No row may name a block object before it is stored: the turn's
        // block sends still on the send workers end first (a failed one
        // fails its file, which is then not recorded).
        for (RecordRequest* q : turn) q->rc = collectBlockSends(q->list);
        recordTurn(turn);
        held.lock();
        endTurn(turn, held);
    }
}

}  // namespace

int recordFileVersion(DbHandles* dbs, const int* runFlags, BlockList* list, uint64_t fileID, uint64_t modifyDate,
                      uint64_t backupDate) {
    (void)runFlags;  // the list knows the vaults of the run
    if (!dbs || !list) return -1;
    int sent = collectBlockSends(list);  // before any row names the file's blocks
    if (sent != 0) return sent;
    RecordRequest mine(dbs, list, fileID, modifyDate, backupDate);
    {
        std::unique_lock<std::mutex> held(recorder.pass.mutex);
        if (recorder.pass.running && !recorder.pass.quit) {
            recorder.waiting.push_back(&mine);
            recorder.pass.wake.notify_one();
            recorder.recorded.wait(held, [&mine] { return mine.done; });
            return mine.rc;
        }
    }
    // No recorder (outside a pass, or its thread could not start).
    std::lock_guard<std::mutex> lock(recordMutex);
    return recordNow(&mine);
}

bool queueFileRecording(const QueuedRecording& recording) {
    if (!recording.dbs || !recording.list || !recording.then) return false;
    auto* q = new (std::nothrow) RecordRequest(recording.dbs, recording.list, recording.fileID, recording.modifyDate,
                                               recording.backupDate);
    if (!q) return false;
    q->then = recording.then;
    q->thenArg = recording.thenArg;
    bool first;
    {
        std::lock_guard<std::mutex> held(recorder.pass.mutex);
        if (!recorder.pass.running || recorder.pass.quit) {
            delete q;
            return false;
        }
        recorder.waiting.push_back(q);
        // A recorder in the middle of a turn takes this one with its next turn.
        first = recorder.waiting.size() == 1;
    }
    // Woken once the lock is free, so that it does not wake only to wait
    // for it (the recorder and its wake last the whole pass).
    if (first) recorder.pass.wake.notify_one();
    return true;
}

namespace {

// Checkpoints asked for between files run on a thread of their own: a
// checkpoint flushes every object written since the last one and commits
// the batch, a few tens of milliseconds over a large tree, and on the main
// thread it held back the hand-out of files to every record's thread.
// Requests that come while one runs make one more checkpoint after it.
struct Checkpointer {
    PassThread pass;
    bool wanted = false;     // a checkpoint: the databases saved
    bool commitDue = false;  // the batch's commit
    DbHandles* dbs = nullptr;
    const int* runFlags = nullptr;
};
Checkpointer checkpointer;

// One save at a time: the checkpointer's and those of the pass itself.
std::mutex saveMutex;

// Commits the batch when it is due: its objects are flushed while the
// recordings go on, then the lock is taken for the commit.
void commitIfDue() {
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        if (!batchDue()) return;
    }
    flushWrittenObjectsAhead();
    std::lock_guard<std::mutex> lock(recordMutex);
    if (batchDue()) commitBatch();
}

// Whether the fs.db or a vault database of the run is held in memory: a
// checkpoint then saves it to its file. On disk a checkpoint is the
// batch's commit, made when the batch is due.
bool anyDatabaseInMemory(const DbHandles* dbs, const int* runFlags) {
    if (dbs->fsDb.mode == DB_IN_MEMORY) return true;
    for (int s = 0; s < SLOT_COUNT; s++)
        if (runFlags && runFlags[s] && dbs->vaultDb[(size_t)s].mode == DB_IN_MEMORY) return true;
    return false;
}

void checkpointLoop(void*) {
    std::unique_lock<std::mutex> lock(checkpointer.pass.mutex);
    for (;;) {
        checkpointer.pass.wake.wait(
            lock, [] { return checkpointer.wanted || checkpointer.commitDue || checkpointer.pass.quit; });
        if (!checkpointer.wanted && !checkpointer.commitDue) return;
        bool save = checkpointer.wanted;
        checkpointer.wanted = false;
        checkpointer.commitDue = false;
        DbHandles* dbs = checkpointer.dbs;
        const int* runFlags = checkpointer.runFlags;
        lock.unlock();
        if (save && anyDatabaseInMemory(dbs, runFlags))
            saveBackupDatabases(dbs, runFlags);
        else
            commitIfDue();
        lock.lock();
    }
}

// Starts the checkpointer if it is not running. Under checkpointer.pass.mutex.
bool checkpointerStarted(const RunState* run) {
    if (!checkpointer.pass.running) {
        checkpointer.wanted = false;
        checkpointer.commitDue = false;
    }
    return startPassThread(&checkpointer.pass, checkpointLoop, run);
}

// Whether the open batch has reached its size or age, looked at without
// the lock (the pass asks after every file).
bool batchLooksDue() {
    int64_t opened = batchOpenedAt.load();
    if (opened == 0) return false;
    return batchFileCount.load() >= BATCH_FILES ||
           steadyNanos(std::chrono::steady_clock::now()) - opened >=
               std::chrono::duration_cast<std::chrono::nanoseconds>(BATCH_AGE).count();
}

// Asks the checkpointer for a checkpoint (save) or the batch's commit;
// false when it has no thread.
bool handToCheckpointer(DbHandles* dbs, const RunState* run, const int* runFlags, bool save) {
    std::lock_guard<std::mutex> lock(checkpointer.pass.mutex);
    if (!checkpointerStarted(run)) return false;
    checkpointer.dbs = dbs;
    checkpointer.runFlags = runFlags;
    if (save)
        checkpointer.wanted = true;
    else
        checkpointer.commitDue = true;
    checkpointer.pass.wake.notify_one();
    return true;
}

}  // namespace

void commitBackupRecordingsIfDue(DbHandles* dbs, const RunState* run, const int* runFlags) {
    if (batchLooksDue() && !handToCheckpointer(dbs, run, runFlags, false)) commitIfDue();
}

void requestBackupCheckpoint(DbHandles* dbs, const RunState* run, const int* runFlags) {
    // No thread to spare: the checkpoint is made here.
    if (!handToCheckpointer(dbs, run, runFlags, true)) saveBackupDatabases(dbs, runFlags);
}

void beginBackupRecording(DbHandles* dbs, const RunState* run, const int* runFlags) {
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        commitBatch();
        restoreTempStores();
        restoreJournals();
        keepJournalsInMemory(dbs, runFlags);
        inPass = true;
        stop = Stop();
    }
    holdBlockFolderForPass();
    std::lock_guard<std::mutex> lock(recorder.pass.mutex);
    startPassThread(&recorder.pass, recorderLoop, run);
}

uint64_t backupRecordingsTakenBack() {
    std::lock_guard<std::mutex> lock(recordMutex);
    return stop.takenBack;
}

bool backupRecordingStopped() {
    std::lock_guard<std::mutex> lock(recordMutex);
    return stop.stopped;
}

int endBackupRecording() {
    stopPassThread(&recorder.pass);  // after every queued recording
    stopPassThread(&checkpointer.pass);  // after the checkpoint it may owe
    std::lock_guard<std::mutex> lock(recordMutex);
    int rc = commitBatch();
    inPass = false;
    releaseSumsInMemory();
    restoreTempStores();
    restoreJournals();
    releaseHeldBlockFolder();
    return rc;
}

std::unique_lock<std::mutex> lockBackupRecording() {
    return std::unique_lock<std::mutex>(recordMutex);
}

int saveBackupDatabases(DbHandles* dbs, const int* runFlags) {
    std::lock_guard<std::mutex> saving(saveMutex);
    flushWrittenObjectsAhead();  // outside the lock: the commit's own flush finds little left
    std::lock_guard<std::mutex> lock(recordMutex);
    int result = commitBatch();
    if (runFlags && runFlags[0] && dbs->vaultDb[0].mode == DB_IN_MEMORY) {
        int rc = flushLocalVault();
        if (rc != 0 && result == 0) result = rc;
    }
    for (int s = 0; s < SLOT_COUNT; s++) {
        if (!runFlags || !runFlags[s]) continue;
        int rc = saveDbHandle(&dbs->vaultDb[(size_t)s]);
        if (rc != 0 && result == 0) result = rc;
    }
    // fs.db only after every vault database it may refer to.
    if (result == 0) result = saveDbHandle(&dbs->fsDb);
    return result;
}
