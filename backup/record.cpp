// Recording a backed-up file version, and the checkpoints of the databases.
//
// Recording writes the vault databases first (each in one transaction that
// is rolled back when a step fails), then the Sums and Files rows of
// fs.db. One lock covers every recording and every checkpoint: the vault
// databases share their connections among the pass's threads, so two
// transactions must never interleave, and a checkpoint must see each file
// either wholly recorded or not at all.
//
// During a pass the recording statements are prepared once and kept (under
// the same lock) until the pass ends, and recordings are committed in
// batches: each file's rows go in under a savepoint of one transaction per
// database (a file that fails is rolled back to its savepoint), and the
// transactions are committed every two seconds or so, at every checkpoint and
// at the end of the pass - the local vault flushed first, then the vault
// databases, then fs.db. A crash loses at most the batch in progress, whose
// files are backed up again. (With the databases on disk, committing every
// file would cost several flushes to disk per file.) Outside a pass each
// file is recorded in its own transactions, as it comes.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup_int.h"
#include "backup/blocklist.h"
#include "catalogue/sqldb.h"
#include "foundation/context.h"
#include "foundation/logger.h"

const char INODE_INSERT_SQL[] =
    "INSERT INTO Inodes (inodeID,blockID,blocknum) SELECT ?1,?2,?3 "
    "WHERE NOT EXISTS (SELECT 1 FROM Inodes WHERE inodeID=?1 AND blockID=?2 AND blocknum=?3);";

namespace {

std::mutex recordMutex;

// The pass's prepared statements by connection and text; null outside a
// pass. Under recordMutex.
std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*>* passStatements = nullptr;

const char BEGIN_SQL[] = "BEGIN;";
const char COMMIT_SQL[] = "END;";
const char ROLLBACK_SQL[] = "ROLLBACK;";
const char SAVEPOINT_SQL[] = "SAVEPOINT recording;";
const char RELEASE_SQL[] = "RELEASE recording;";
const char ROLLBACK_TO_SQL[] = "ROLLBACK TO recording;";

constexpr auto BATCH_AGE = std::chrono::seconds(2);
constexpr int BATCH_FILES = 1000;

// The pass's open transactions: the databases in commit order (vault
// databases, then fs.db). Under recordMutex.
struct Batch {
    std::vector<sqlite3*> dbs;
    std::chrono::steady_clock::time_point started;
    int files = 0;
    bool flushVault = false;  // the local vault takes the blocks
};
Batch batch;
// When the open batch began (steady clock, ns; 0: none) and its files, for
// a look without the lock (the pass asks after every file).
std::atomic<int64_t> batchOpenedAt{0};
std::atomic<int> batchFileCount{0};

int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Connections whose journal was off when the pass began (databases held in
// memory): a rollback there is undefined, so the pass keeps their journal
// in memory and turns it off again at its end. Under recordMutex.
std::vector<sqlite3*> journalsTurnedOn;

std::string journalMode(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    if (prepareWithRetry(db, "PRAGMA journal_mode;", -1, &raw, nullptr) != SQLITE_OK) return "";
    Statement stmt(raw);
    return stepWithRetry(raw) == SQLITE_ROW ? columnText(raw, 0) : "";
}

void keepJournalsInMemory(EngineContext* ctx, const int* runFlags) {
    std::vector<sqlite3*> dbs = {ctx->fsDb.connection};
    for (int s = 0; s < SLOT_COUNT; s++)
        if (runFlags && runFlags[s]) dbs.push_back(ctx->vaultDb[(size_t)s].connection);
    for (sqlite3* db : dbs) {
        if (!db || journalMode(db) != "off") continue;
        if (execSQL(db, "PRAGMA journal_mode=MEMORY;", 0, 1) == SQLITE_OK && journalMode(db) == "memory")
            journalsTurnedOn.push_back(db);
    }
}

void restoreJournals() {
    for (sqlite3* db : journalsTurnedOn) execSQL(db, "PRAGMA journal_mode=OFF;", 0, 1);
    journalsTurnedOn.clear();
}

// Each file is recorded under a savepoint, whose journal is a temporary
// file once it outgrew a small memory buffer: then every recording wrote
// each page it touched to that file. The batch's connections keep their
// temporary files in memory (set before the first batch: the setting
// cannot change inside a transaction) until the pass ends, when their own
// setting comes back. Under recordMutex.
std::vector<std::pair<sqlite3*, int>> tempStoresChanged;

void keepTempFilesInMemory(sqlite3* db) {
    for (const auto& changed : tempStoresChanged)
        if (changed.first == db) return;
    sqlite3_stmt* raw = nullptr;
    if (prepareWithRetry(db, "PRAGMA temp_store;", -1, &raw, nullptr) != SQLITE_OK) return;
    int previous = -1;
    {
        Statement stmt(raw);
        if (stepWithRetry(raw) == SQLITE_ROW) previous = sqlite3_column_int(raw, 0);
    }
    if (previous < 0 || previous == 2) return;
    if (execSQL(db, "PRAGMA temp_store=MEMORY;", 0, 1) == SQLITE_OK) tempStoresChanged.emplace_back(db, previous);
}

void restoreTempStores() {
    for (const auto& changed : tempStoresChanged)
        execSQL(changed.first, changed.second == 1 ? "PRAGMA temp_store=FILE;" : "PRAGMA temp_store=DEFAULT;", 0, 1);
    tempStoresChanged.clear();
}
const char BLOCK_LISTED_SQL[] = "SELECT blockID FROM Blocks WHERE blockID=?1;";
// Two stores of one block never list it twice: the insert checks itself.
const char BLOCK_INSERT_SQL[] =
    "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) SELECT ?1,?2,?3,?4,?5,?6,?7 "
    "WHERE NOT EXISTS (SELECT 1 FROM Blocks WHERE blockID=?1);";
// An inode ID names the file's content, not one way of cutting it: the same
// bytes cut otherwise (other blocks known by now, or two files cut at once)
// replace the listed rows instead of adding to them, or a restore would
// join both lists.
const char INODE_ROWS_SQL[] = "SELECT blockID,blocknum FROM Inodes WHERE inodeID=?1 ORDER BY blocknum;";
const char INODE_DELETE_SQL[] = "DELETE FROM Inodes WHERE inodeID=?1;";
const char SUM_FIND_SQL[] = "SELECT sumID FROM Sums WHERE i1=?1 AND i2=?2 AND i3=?3 AND i4=?4;";
const char SUM_INSERT_SQL[] = "INSERT INTO Sums (sumID,i1,i2,i3,i4) values (?1,?2,?3,?4,?5);";
// The version takes over the row that waits for it: a new row (inodeID 0)
// or a version marked by a forced full backup, which keeps its old identity
// until this moment.
const char FILE_BY_ROW_SQL[] =
    "UPDATE Files SET inodeID=?1,sumID=?2,date=?3,backup_date=?4,btime=?10,ver=1,force_backup=0,"
    "mtime=CASE WHEN ?5!=0 THEN ?5 ELSE mtime END,uid=CASE WHEN ?6>=0 THEN ?6 ELSE uid END,"
    "gid=CASE WHEN ?7>=0 THEN ?7 ELSE gid END WHERE rowid=?8 AND fileID=?9 AND (inodeID=0 OR force_backup!=0);";
const char FILE_BY_ID_SQL[] =
    "UPDATE Files SET inodeID=?1,sumID=?2,date=?3,backup_date=?4,btime=?10,ver=1,force_backup=0,"
    "mtime=CASE WHEN ?5!=0 THEN ?5 ELSE mtime END,uid=CASE WHEN ?6>=0 THEN ?6 ELSE uid END,"
    "gid=CASE WHEN ?7>=0 THEN ?7 ELSE gid END WHERE fileID=?9 AND inodeID=0 AND ?8=0;";

// One use of a statement: a kept one is reset for the next use, a one-off
// is finalized.
class Use {
public:
    Use(sqlite3* db, const char* sql) {
        if (!db) {
            rc_ = SQLITE_MISUSE;
            return;
        }
        if (passStatements) {
            auto key = std::make_pair(db, sql);
            auto found = passStatements->find(key);
            if (found != passStatements->end()) {
                stmt_ = found->second;
                kept_ = true;
                return;
            }
            rc_ = prepareWithRetry(db, sql, -1, &stmt_, nullptr);
            if (rc_ == SQLITE_OK) {
                (*passStatements)[key] = stmt_;
                kept_ = true;
            }
            return;
        }
        rc_ = prepareWithRetry(db, sql, -1, &stmt_, nullptr);
    }
    ~Use() {
        if (!stmt_) return;
        if (kept_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        } else {
            finalizeStatement(stmt_);
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // Binds the values and steps once: SQLITE_ROW, SQLITE_DONE or the
    // failure's code.
    int step(std::initializer_list<int64_t> values = {}) {
        if (rc_ != SQLITE_OK) return rc_;
        int index = 1;
        for (int64_t v : values) {
            int rc = sqlite3_bind_int64(stmt_, index++, v);
            if (rc != SQLITE_OK) return rc;
        }
        return stepWithRetry(stmt_);
    }
    // A statement that must run to its end: 0, or the failure's code.
    int run(std::initializer_list<int64_t> values = {}) {
        int rc = step(values);
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
    }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;
    int rc_ = SQLITE_OK;
};

// The digest as the four signed words of the Sums and Blocks rows: bytes
// 0-7, 8-15, 16-23 and 24-31, each read little-endian.
int64_t digestWord(const uint8_t* digest, int word) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | digest[word * 8 + i];
    return static_cast<int64_t>(v);
}

bool stepFailed(int rc) { return rc != SQLITE_ROW && rc != SQLITE_DONE; }

int listBlock(sqlite3* db, const BlockListEntry& e) {
    const uint8_t* d = e.digest;
    return Use(db, BLOCK_INSERT_SQL)
        .run({e.blockID, digestWord(d, 0), digestWord(d, 1), digestWord(d, 2), digestWord(d, 3),
              static_cast<int64_t>(e.storedSize), static_cast<int64_t>(e.rollingKey)});
}

// A known block made no object here: the vault must list it already
// (stored before the pass, by an earlier file, or earlier in this one).
int checkBlockListed(sqlite3* db, const BlockList* list, const BlockListEntry& e, int slot) {
    int rc = Use(db, BLOCK_LISTED_SQL).step({e.blockID});
    if (rc == SQLITE_ROW) return 0;
    if (rc == SQLITE_DONE) {
        logMessage(list->name.c_str(), LOG_ERROR, "Block [%lld] of file [%s] is not listed in vault DB[%d]",
                   (long long)e.blockID, list->name.c_str(), slot);
        return 1;
    }
    return rc;
}

// Whether the vault lists the list's inode with blocks other than the
// list's (*otherwise). 0, or the failure's code.
int inodeListedOtherwise(sqlite3* db, const BlockList* list, bool* otherwise) {
    *otherwise = false;
    Use rows(db, INODE_ROWS_SQL);
    int rc = rows.step({list->inodeID});
    size_t k = 0;
    while (rc == SQLITE_ROW) {
        int64_t blockID = sqlite3_column_int64(rows.get(), 0);
        int64_t blocknum = sqlite3_column_int64(rows.get(), 1);
        if (k >= list->entries.size() || blocknum != static_cast<int64_t>(k) || blockID != list->entries[k].blockID) {
            *otherwise = true;
            return 0;
        }
        k++;
        rc = stepWithRetry(rows.get());
    }
    if (rc != SQLITE_DONE) return rc;
    *otherwise = k != 0 && k != list->entries.size();
    return 0;
}

// Writes the file's rows into one vault database: in its own transaction
// outside a pass, under the batch's savepoint within one.
int recordInVault(EngineContext* ctx, BlockList* list, int slot, bool inBatch) {
    sqlite3* db = ctx->vaultDb[(size_t)slot].connection;
    int rc = inBatch ? 0 : Use(db, BEGIN_SQL).run();
    if (rc != SQLITE_OK) {
        logMessage(list->name.c_str(), LOG_ERROR, "Error inserting block in VDB. err[%d]", rc);
        return rc;
    }
    for (const BlockListEntry& e : list->entries) {
        rc = e.duplicate ? checkBlockListed(db, list, e, slot) : listBlock(db, e);
        if (rc != 0) {
            if (!e.duplicate) logMessage(list->name.c_str(), LOG_ERROR, "Error inserting block in VDB. err[%d]", rc);
            break;
        }
    }
    if (rc == 0) {
        bool otherwise = false;
        rc = inodeListedOtherwise(db, list, &otherwise);
        if (rc == 0 && otherwise) rc = Use(db, INODE_DELETE_SQL).run({list->inodeID});
        if (rc != 0)
            logMessage(list->name.c_str(), LOG_ERROR, "Error inserting into Inodes table in database. err[%d]", rc);
    }
    for (size_t k = 0; rc == 0 && k < list->entries.size(); k++) {
        rc = Use(db, INODE_INSERT_SQL).run({list->inodeID, list->entries[k].blockID, static_cast<int64_t>(k)});
        if (rc != 0) {
            logMessage(list->name.c_str(), LOG_ERROR, "Error inserting into Inodes table in database. err[%d]", rc);
            logMessage(nullptr, LOG_DEBUG, "16: src[%s] retcode[%d]", list->name.c_str(), rc);
        }
    }
    if (inBatch) return rc;
    // Outside a pass the transaction ends whatever happened (a database in
    // memory has no journal to roll back with); the rows written stay.
    int ended = Use(db, COMMIT_SQL).run();
    return rc != 0 ? rc : ended;
}

int recordSum(EngineContext* ctx, BlockList* list) {
    if (list->sumID == 0) return 0;  // an empty file: 0 stands for no row
    sqlite3* db = ctx->fsDb.connection;
    const uint8_t* d = list->fileDigest;
    int64_t w1 = digestWord(d, 0), w2 = digestWord(d, 1), w3 = digestWord(d, 2), w4 = digestWord(d, 3);
    int64_t known = 0;
    {
        Use find(db, SUM_FIND_SQL);
        int rc = find.step({w1, w2, w3, w4});
        if (stepFailed(rc)) {
            logMessage(nullptr, LOG_FATAL,
                       "Internal error (SQL %d - 3) encountered when querying for presence of sumID [%lld] in fs.db "
                       "[%s]",
                       rc, (long long)list->sumID, list->name.c_str());
            logMessage(nullptr, LOG_DEBUG, "17: src[%s] retcode[%d]", list->name.c_str(), rc);
            return rc;
        }
        if (rc == SQLITE_ROW) known = sqlite3_column_int64(find.get(), 0);
    }
    if (known == list->sumID) return 0;
    int rc = Use(db, SUM_INSERT_SQL).run({list->sumID, w1, w2, w3, w4});
    if (rc == 0) return 0;
    logMessage(list->name.c_str(), LOG_ERROR, "Error inserting int Sums table in database. err[%d]", rc);
    logMessage(nullptr, LOG_DEBUG, "18: src[%s] retcode[%d]", list->name.c_str(), rc);
    return rc;
}

int recordFile(EngineContext* ctx, BlockList* list, uint64_t fileID, uint64_t modifyDate, uint64_t backupDate) {
    sqlite3* db = ctx->fsDb.connection;
    const FileRowFacts& row = list->row;
    int rc = Use(db, row.rowid ? FILE_BY_ROW_SQL : FILE_BY_ID_SQL)
                 .run({list->inodeID, list->sumID, static_cast<int64_t>(modifyDate), static_cast<int64_t>(backupDate),
                       row.mtime, row.uid, row.gid, row.rowid, static_cast<int64_t>(fileID), row.btime});
    if (rc != 0) {
        logMessage(list->name.c_str(), LOG_ERROR, "Error updating Files table in database. err[%d]", rc);
        logMessage(nullptr, LOG_DEBUG, "19: src[%s] retcode[%d]", list->name.c_str(), rc);
        return rc;
    }
    if (sqlite3_changes(db) == 0) {
        logMessage(list->name.c_str(), LOG_ERROR, "Error updating Files table in database. err[%d]", SQLITE_NOTFOUND);
        logMessage(nullptr, LOG_DEBUG, "19: src[%s] retcode[%d] (no row waits for this version)", list->name.c_str(),
                   SQLITE_NOTFOUND);
        return SQLITE_NOTFOUND;
    }
    return 0;
}

// Flushes the block objects written into the local vault since the last
// flush, so that no database saved after this names an object that a
// crash could still take away. 0, or the error number of a failed flush.
int flushLocalVault() {
    return flushWrittenObjects();
}

// Commits the batch: the local vault's objects reach the disk before any
// database that names them, the vault databases before fs.db. A commit
// that fails takes back the rest of the batch (its files are backed up
// again by the next pass). 0, or the first failure's code.
int commitBatch() {
    if (batch.dbs.empty()) return 0;
    // Objects that may not be on disk must not be named by a committed row:
    // a failed flush takes the batch back.
    int flushed = batch.flushVault ? flushLocalVault() : 0;
    if (flushed != 0) logMessage(nullptr, LOG_ERROR, "Error committing the recorded files to a database. err[%d]", flushed);
    int result = flushed;
    for (sqlite3* db : batch.dbs) {
        int rc = result == 0 ? Use(db, COMMIT_SQL).run() : SQLITE_ABORT;
        if (rc != 0) {
            if (result == 0)
                logMessage(nullptr, LOG_ERROR, "Error committing the recorded files to a database. err[%d]", rc);
            Use(db, ROLLBACK_SQL).run();
            result = rc;
        }
    }
    batch.dbs.clear();
    batch.files = 0;
    batchOpenedAt = 0;
    batchFileCount = 0;
    return result;
}

// Opens the batch's transactions on the databases the list records in.
int openBatch(EngineContext* ctx, const BlockList* list) {
    batch.flushVault = list->storeSlots[0] != 0;
    batch.started = std::chrono::steady_clock::now();
    std::vector<sqlite3*> dbs;
    for (int s = 0; s < SLOT_COUNT; s++)
        if (list->storeSlots[s]) dbs.push_back(ctx->vaultDb[(size_t)s].connection);
    dbs.push_back(ctx->fsDb.connection);
    for (sqlite3* db : dbs) keepTempFilesInMemory(db);
    for (sqlite3* db : dbs) {
        int rc = Use(db, BEGIN_SQL).run();
        if (rc != 0) {
            logMessage(list->name.c_str(), LOG_ERROR, "Error inserting block in VDB. err[%d]", rc);
            for (sqlite3* begun : batch.dbs) Use(begun, ROLLBACK_SQL).run();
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

// One file within the batch, under a savepoint on every database of the
// batch.
int recordInBatch(EngineContext* ctx, BlockList* list, uint64_t fileID, uint64_t modifyDate, uint64_t backupDate) {
    if (batch.dbs.empty()) {
        int rc = openBatch(ctx, list);
        if (rc != 0) return rc;
    }
    for (sqlite3* db : batch.dbs) {
        int rc = Use(db, SAVEPOINT_SQL).run();
        if (rc != 0) {
            logMessage(list->name.c_str(), LOG_ERROR, "Error inserting block in VDB. err[%d]", rc);
            for (sqlite3* other : batch.dbs) {
                if (other == db) break;
                Use(other, ROLLBACK_TO_SQL).run();
                Use(other, RELEASE_SQL).run();
            }
            return rc;
        }
    }
    int rc = 0;
    for (int s = 0; s < SLOT_COUNT && rc == 0; s++)
        if (list->storeSlots[s]) rc = recordInVault(ctx, list, s, true);
    if (rc == 0) rc = recordSum(ctx, list);
    if (rc == 0) rc = recordFile(ctx, list, fileID, modifyDate, backupDate);
    for (sqlite3* db : batch.dbs) {
        if (rc != 0) Use(db, ROLLBACK_TO_SQL).run();
        Use(db, RELEASE_SQL).run();
    }
    if (rc != 0) return rc;
    batch.files++;
    batchFileCount = batch.files;
    // The pass commits due batches between files (commitBackupRecordingsIfDue),
    // flushing the objects before it takes the lock; a recording commits
    // only a batch that was left open far too long.
    if (batchDue(2)) return commitBatch();
    return 0;
}

void finalizePassStatements() {
    if (!passStatements) return;
    for (auto& kept : *passStatements) finalizeStatement(kept.second);
    delete passStatements;
    passStatements = nullptr;
}

}  // namespace

int recordFileVersion(EngineContext* ctx, const int* runFlags, BlockList* list, uint64_t fileID, uint64_t modifyDate,
                      uint64_t backupDate) {
    (void)runFlags;  // the list knows the vaults of the run
    if (!ctx || !list) return -1;
    std::lock_guard<std::mutex> lock(recordMutex);
    if (passStatements) return recordInBatch(ctx, list, fileID, modifyDate, backupDate);
    // The objects reach the disk before a database on disk names them.
    if (list->storeSlots[0] && ctx->vaultDb[0].mode == DB_ON_DISK) {
        int rc = flushLocalVault();
        if (rc != 0) return rc;
    }
    for (int s = 0; s < SLOT_COUNT; s++) {
        if (!list->storeSlots[s]) continue;
        int rc = recordInVault(ctx, list, s, false);
        if (rc != 0) return rc;
    }
    int rc = recordSum(ctx, list);
    if (rc != 0) return rc;
    return recordFile(ctx, list, fileID, modifyDate, backupDate);
}

void beginBackupRecording(EngineContext* ctx, const int* runFlags) {
    std::lock_guard<std::mutex> lock(recordMutex);
    commitBatch();
    finalizePassStatements();
    restoreTempStores();
    restoreJournals();
    keepJournalsInMemory(ctx, runFlags);
    startObjectFlushers();
    passStatements = new (std::nothrow) std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*>;
}

int endBackupRecording() {
    std::lock_guard<std::mutex> lock(recordMutex);
    int rc = commitBatch();
    finalizePassStatements();
    restoreTempStores();
    restoreJournals();
    stopObjectFlushers();
    return rc;
}

int commitBackupRecordingsIfDue() {
    // A look without the lock first: the recordings hold it most of the time.
    int64_t opened = batchOpenedAt.load();
    if (opened == 0 || (batchFileCount.load() < BATCH_FILES &&
                        steadyNanos(std::chrono::steady_clock::now()) - opened <
                            std::chrono::duration_cast<std::chrono::nanoseconds>(BATCH_AGE).count()))
        return 0;
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        if (!batchDue()) return 0;
    }
    // The objects of the batch's files are written: flush them while the
    // other threads go on recording, then commit.
    flushWrittenObjectsAhead();
    std::lock_guard<std::mutex> lock(recordMutex);
    return batchDue() ? commitBatch() : 0;
}

std::unique_lock<std::mutex> lockBackupRecording() {
    return std::unique_lock<std::mutex>(recordMutex);
}

int saveBackupDatabases(EngineContext* ctx, const int* runFlags) {
    flushWrittenObjectsAhead();  // outside the lock: the commit's own flush finds little left
    std::lock_guard<std::mutex> lock(recordMutex);
    int result = commitBatch();
    if (runFlags && runFlags[0] && ctx->vaultDb[0].mode == DB_IN_MEMORY) {
        int rc = flushLocalVault();
        if (rc != 0 && result == 0) result = rc;
    }
    for (int s = 0; s < SLOT_COUNT; s++) {
        if (!runFlags || !runFlags[s]) continue;
        int rc = saveDbHandle(&ctx->vaultDb[(size_t)s]);
        if (rc != 0 && result == 0) result = rc;
    }
    // fs.db only after every vault database it may refer to.
    if (result == 0) result = saveDbHandle(&ctx->fsDb);
    return result;
}
