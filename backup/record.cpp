// Recording a backed-up file version, and the checkpoints of the databases.
//
// Recording writes the vault databases first (each in one transaction that
// is rolled back when a step fails), then the Sums and Files rows of
// fs.db. One lock covers every recording and every checkpoint: the vault
// databases share their connections among the pass's threads, so two
// transactions must never interleave, and a checkpoint must see each file
// either wholly recorded or not at all.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <initializer_list>
#include <mutex>

#include "backup/backup_int.h"
#include "backup/blocklist.h"
#include "catalogue/sqldb.h"
#include "catalogue/vaultdb.h"
#include "foundation/context.h"
#include "foundation/logger.h"

namespace {

std::mutex recordMutex;

// The digest as the four signed words of the Sums and Blocks rows: bytes
// 0-7, 8-15, 16-23 and 24-31, each read little-endian.
int64_t digestWord(const uint8_t* digest, int word) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | digest[word * 8 + i];
    return static_cast<int64_t>(v);
}

// Runs one statement with bound integers: SQLITE_DONE or SQLITE_ROW (the
// first row is left in *stmt for the caller), else the failure's code.
int stepBound(sqlite3* db, const char* sql, std::initializer_list<int64_t> values, Statement* stmt) {
    if (!db) return SQLITE_MISUSE;
    sqlite3_stmt* raw = nullptr;
    int rc = prepareWithRetry(db, sql, -1, &raw, nullptr);
    if (rc != SQLITE_OK) return rc;
    stmt->reset(raw);
    int index = 1;
    for (int64_t v : values) {
        rc = sqlite3_bind_int64(raw, index++, v);
        if (rc != SQLITE_OK) return rc;
    }
    return stepWithRetry(raw);
}

bool stepFailed(int rc) { return rc != SQLITE_ROW && rc != SQLITE_DONE; }

int recordInVault(EngineContext* ctx, BlockList* list, int slot) {
    sqlite3* db = ctx->vaultDb[(size_t)slot].connection;
    if (!db) {
        logMessage(list->name.c_str(), LOG_ERROR, "Error inserting block in VDB. err[%d]", SQLITE_MISUSE);
        return SQLITE_MISUSE;
    }
    int rc = execSQLRetry(db, "BEGIN;", 0);
    if (rc != SQLITE_OK) {
        logMessage(list->name.c_str(), LOG_ERROR, "Error inserting block in VDB. err[%d]", rc);
        return rc;
    }
    for (const BlockListEntry& e : list->entries) {
        if (!e.duplicate) {
            rc = insertBlockInVDBV2(ctx, e.digest, e.blockID, static_cast<int64_t>(e.rollingKey),
                                    static_cast<int64_t>(e.storedSize), slot);
            if (rc != 0) {
                logMessage(list->name.c_str(), LOG_ERROR, "Error inserting block in VDB. err[%d]", rc);
                break;
            }
            continue;
        }
        // A known block made no object here: the vault must list it already
        // (stored before the pass, by an earlier file, or earlier in this one).
        int found = 0;
        rc = isBlockInVDB(ctx, e.blockID, &found, slot);
        if (rc == 0 && !found) {
            logMessage(list->name.c_str(), LOG_ERROR, "Block [%lld] of file [%s] is not listed in vault DB[%d]",
                       (long long)e.blockID, list->name.c_str(), slot);
            rc = 1;
        }
        if (rc != 0) break;
    }
    for (size_t k = 0; rc == 0 && k < list->entries.size(); k++) {
        rc = insertInodeBlockInVDB(ctx, list->inodeID, list->entries[k].blockID, static_cast<int>(k), slot);
        if (rc != 0) {
            logMessage(list->name.c_str(), LOG_ERROR, "Error inserting into Inodes table in database. err[%d]", rc);
            logMessage(nullptr, LOG_DEBUG, "16: src[%s] retcode[%d]", list->name.c_str(), rc);
        }
    }
    if (rc == 0) rc = execSQLRetry(db, "END;", 0);
    if (rc != 0) execSQLRetryQuiet(db, "ROLLBACK;", 0);
    return rc;
}

int recordSum(EngineContext* ctx, BlockList* list) {
    if (list->sumID == 0) return 0;  // an empty file: 0 stands for no row
    sqlite3* db = ctx->fsDb.connection;
    const uint8_t* d = list->fileDigest;
    int64_t w1 = digestWord(d, 0), w2 = digestWord(d, 1), w3 = digestWord(d, 2), w4 = digestWord(d, 3);
    Statement found;
    int rc = stepBound(db, "SELECT sumID FROM Sums WHERE i1=?1 AND i2=?2 AND i3=?3 AND i4=?4;", {w1, w2, w3, w4},
                       &found);
    if (stepFailed(rc)) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 3) encountered when querying for presence of sumID [%lld] in fs.db [%s]",
                   rc, (long long)list->sumID, list->name.c_str());
        logMessage(nullptr, LOG_DEBUG, "17: src[%s] retcode[%d]", list->name.c_str(), rc);
        return rc;
    }
    int64_t known = rc == SQLITE_ROW ? sqlite3_column_int64(found.get(), 0) : 0;
    found.reset();
    if (known == list->sumID) return 0;
    Statement insert;
    rc = stepBound(db, "INSERT INTO Sums (sumID,i1,i2,i3,i4) values (?1,?2,?3,?4,?5);",
                   {list->sumID, w1, w2, w3, w4}, &insert);
    if (rc == SQLITE_DONE) return 0;
    logMessage(list->name.c_str(), LOG_ERROR, "Error inserting int Sums table in database. err[%d]", rc);
    logMessage(nullptr, LOG_DEBUG, "18: src[%s] retcode[%d]", list->name.c_str(), rc);
    return rc;
}

int recordFile(EngineContext* ctx, BlockList* list, uint64_t fileID, uint64_t modifyDate, uint64_t backupDate) {
    sqlite3* db = ctx->fsDb.connection;
    const FileRowFacts& row = list->row;
    // The version takes over the row that waits for it: a new row (inodeID
    // 0) or a version marked by a forced full backup, which keeps its old
    // identity until this moment.
    static const char setColumns[] =
        "UPDATE Files SET inodeID=?1,sumID=?2,date=?3,backup_date=?4,ver=1,force_backup=0,"
        "mtime=CASE WHEN ?5!=0 THEN ?5 ELSE mtime END,uid=CASE WHEN ?6>=0 THEN ?6 ELSE uid END,"
        "gid=CASE WHEN ?7>=0 THEN ?7 ELSE gid END ";
    std::string sql = std::string(setColumns) +
                      (row.rowid ? "WHERE rowid=?8 AND fileID=?9 AND (inodeID=0 OR force_backup!=0);"
                                 : "WHERE fileID=?9 AND inodeID=0 AND ?8=0;");
    Statement update;
    int rc = stepBound(db, sql.c_str(),
                       {list->inodeID, list->sumID, static_cast<int64_t>(modifyDate), static_cast<int64_t>(backupDate),
                        row.mtime, row.uid, row.gid, row.rowid, static_cast<int64_t>(fileID)},
                       &update);
    if (rc != SQLITE_DONE) {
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

// Flushes the local vault's file system, so that no database saved after
// this names an object that a crash could still take away.
void flushLocalVault(const EngineContext* ctx) {
    if (ctx->vault.empty()) return;
    int fd = open(ctx->vault.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (syncfs(fd) != 0) logMessage(nullptr, LOG_DEBUG, "syncfs of the local vault failed, errno %d", errno);
    close(fd);
}

}  // namespace

int recordFileVersion(EngineContext* ctx, const int* runFlags, BlockList* list, uint64_t fileID, uint64_t modifyDate,
                      uint64_t backupDate) {
    (void)runFlags;  // the list knows the vaults of the run
    if (!ctx || !list) return -1;
    std::lock_guard<std::mutex> lock(recordMutex);
    for (int s = 0; s < SLOT_COUNT; s++) {
        if (!list->storeSlots[s]) continue;
        int rc = recordInVault(ctx, list, s);
        if (rc != 0) return rc;
    }
    int rc = recordSum(ctx, list);
    if (rc != 0) return rc;
    return recordFile(ctx, list, fileID, modifyDate, backupDate);
}

int saveBackupDatabases(EngineContext* ctx, const int* runFlags) {
    std::lock_guard<std::mutex> lock(recordMutex);
    int result = 0;
    if (runFlags && runFlags[0] && ctx->vaultDb[0].mode == DB_IN_MEMORY) flushLocalVault(ctx);
    for (int s = 0; s < SLOT_COUNT; s++) {
        if (!runFlags || !runFlags[s]) continue;
        int rc = saveDbHandle(&ctx->vaultDb[(size_t)s]);
        if (rc != 0 && result == 0) result = rc;
    }
    // fs.db only after every vault database it may refer to.
    if (result == 0) result = saveDbHandle(&ctx->fsDb);
    return result;
}
