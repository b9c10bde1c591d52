// The statements of vault maintenance.
#include "catalogue/maintenance_sql.h"

#include <sqlite3.h>

#include <mutex>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/version_order.h"
#include "catalogue/vaultdb_int.h"
#include "foundation/mutexes.h"

namespace {

sqlite3* connectionOf(DbHandle* handle) {
    return handle ? handle->connection : nullptr;
}

// Prepares and binds the statement, then calls `row` for every row until
// it returns false. 0, or the code of the step that failed.
int eachRow(sqlite3* db, const char* sql, std::initializer_list<SqlValue> values,
            const std::function<bool(sqlite3_stmt*)>& row) {
    if (!db) return SQLITE_MISUSE;
    sqlite3_stmt* raw = nullptr;
    int rc = prepareWithRetry(db, sql, -1, &raw, nullptr);
    if (rc != SQLITE_OK) return rc;
    Statement stmt(raw);
    if (bindSqlValues(raw, values) != 0) return SQLITE_MISUSE;
    while ((rc = stepWithRetry(raw)) == SQLITE_ROW)
        if (!row(raw)) return SQLITE_OK;
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// One statement run once per item, inside the caller's transaction.
class Repeated {
public:
    Repeated(sqlite3* db, const char* sql) {
        rc_ = db ? prepareWithRetry(db, sql, -1, &stmt_, nullptr) : SQLITE_MISUSE;
    }
    ~Repeated() { finalizeStatement(stmt_); }
    Repeated(const Repeated&) = delete;
    Repeated& operator=(const Repeated&) = delete;

    int run(std::initializer_list<SqlValue> values) {
        if (rc_ != SQLITE_OK) return rc_;
        int rc = bindSqlValues(stmt_, values) == 0 ? stepWithRetry(stmt_) : SQLITE_MISUSE;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Runs the work in one transaction: committed when it gives 0, else rolled
// back.
int inTransaction(sqlite3* db, const std::function<int()>& work) {
    if (!db) return SQLITE_MISUSE;
    int rc = execSQL(db, "BEGIN;", 0, 0);
    if (rc != SQLITE_OK) return rc;
    rc = work();
    if (rc == SQLITE_OK) rc = execSQL(db, "COMMIT;", 0, 0);
    if (rc != SQLITE_OK) execSQL(db, "ROLLBACK;", 0, 1);
    return rc;
}

int countOf(sqlite3* db, const char* sql, uint64_t* count) {
    *count = 0;
    return eachRow(db, sql, {}, [&](sqlite3_stmt* s) {
        *count = (uint64_t)sqlite3_column_int64(s, 0);
        return false;
    });
}

VaultBlock blockOf(sqlite3_stmt* s) {
    VaultBlock b;
    b.blockID = sqlite3_column_int64(s, 0);
    for (int w = 0; w < 4; w++) putDigestWord(b.digest, w, sqlite3_column_int64(s, 1 + w));
    b.bytes = sqlite3_column_int64(s, 5);
    b.rh = sqlite3_column_type(s, 6) == SQLITE_NULL ? -1 : sqlite3_column_int64(s, 6);
    return b;
}

// Columns: rowid, fileID, dirID, inodeID, date, backup_date, shareBytes.
CatalogueVersion versionOf(sqlite3_stmt* s) {
    CatalogueVersion v;
    v.rowid = sqlite3_column_int64(s, 0);
    v.fileID = sqlite3_column_int64(s, 1);
    v.dirID = sqlite3_column_int64(s, 2);
    v.inodeID = sqlite3_column_int64(s, 3);
    v.date = sqlite3_column_int64(s, 4);
    v.backupDate = sqlite3_column_int64(s, 5);
    v.shareBytes = sqlite3_column_int64(s, 6);
    return v;
}

int collectIds(sqlite3* db, const char* sql, std::unordered_set<int64_t>* ids) {
    return eachRow(db, sql, {}, [&](sqlite3_stmt* s) {
        ids->insert(sqlite3_column_int64(s, 0));
        return true;
    });
}

const char REFERENCED_SQL[] = "SELECT blockID FROM Blocks UNION SELECT blockID FROM Inodes;";

}  // namespace

// ---- Vault databases --------------------------------------------------------

bool inodeRowsComplete(const InodeRows& inode, const std::unordered_set<int64_t>* listed) {
    if (inode.rows.empty()) return false;
    for (size_t i = 0; i < inode.rows.size(); i++) {
        const auto& [number, block] = inode.rows[i];
        if (number != (int64_t)i || block == 0) return false;
        if (listed && listed->count(block) == 0) return false;
    }
    return true;
}

int countVaultBlocks(DbHandle* vault, uint64_t* rows, uint64_t* bytes) {
    *rows = *bytes = 0;
    return eachRow(connectionOf(vault), "SELECT COUNT(*),TOTAL(bytes) FROM Blocks;", {}, [&](sqlite3_stmt* s) {
        *rows = (uint64_t)sqlite3_column_int64(s, 0);
        *bytes = (uint64_t)sqlite3_column_double(s, 1);
        return false;
    });
}

int forEachVaultBlock(DbHandle* vault, bool largestFirst, const std::function<bool(const VaultBlock&)>& row) {
    const char* sql = largestFirst ? "SELECT blockID,i1,i2,i3,i4,bytes,rh FROM Blocks ORDER BY bytes DESC;"
                                   : "SELECT blockID,i1,i2,i3,i4,bytes,rh FROM Blocks;";
    return eachRow(connectionOf(vault), sql, {}, [&](sqlite3_stmt* s) { return row(blockOf(s)); });
}

int readVaultBlockIds(DbHandle* vault, std::unordered_set<int64_t>* ids) {
    return collectIds(connectionOf(vault), "SELECT blockID FROM Blocks;", ids);
}

int forEachVaultInode(DbHandle* vault, const std::function<bool(const InodeRows&)>& inode) {
    InodeRows current;
    bool open = false, go = true;
    int rc = eachRow(connectionOf(vault),
                     "SELECT DISTINCT inodeID,blocknum,blockID FROM Inodes WHERE inodeID NOT IN (0,-1) "
                     "ORDER BY inodeID,blocknum;",
                     {}, [&](sqlite3_stmt* s) {
                         int64_t id = sqlite3_column_int64(s, 0);
                         if (open && id != current.inodeID) {
                             go = inode(current);
                             current.rows.clear();
                             if (!go) return false;
                         }
                         open = true;
                         current.inodeID = id;
                         current.rows.emplace_back(sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2));
                         return true;
                     });
    if (rc == SQLITE_OK && go && open) inode(current);
    return rc;
}

int inodesOfBlock(DbHandle* vault, int64_t blockID, std::vector<int64_t>* inodeIDs) {
    inodeIDs->clear();
    return eachRow(connectionOf(vault), "SELECT DISTINCT inodeID FROM Inodes WHERE blockID=?1;", {blockID},
                   [&](sqlite3_stmt* s) {
                       inodeIDs->push_back(sqlite3_column_int64(s, 0));
                       return true;
                   });
}

int addVaultBlocks(DbHandle* vault, const std::vector<VaultBlock>& blocks) {
    if (blocks.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(vault);
    return inTransaction(db, [&] {
        Repeated insert(db,
                        "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) SELECT ?1,?2,?3,?4,?5,?6,?7 "
                        "WHERE NOT EXISTS (SELECT 1 FROM Blocks WHERE blockID=?1);");
        for (const VaultBlock& b : blocks) {
            int rc = insert.run({b.blockID, digestWord(b.digest, 0), digestWord(b.digest, 1), digestWord(b.digest, 2),
                                 digestWord(b.digest, 3), b.bytes, b.rh});
            if (rc != SQLITE_OK) return rc;
        }
        return (int)SQLITE_OK;
    });
}

int replaceVaultInodes(DbHandle* vault, const std::vector<InodeRows>& inodes) {
    if (inodes.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(vault);
    return inTransaction(db, [&] {
        Repeated drop(db, "DELETE FROM Inodes WHERE inodeID=?1;");
        Repeated insert(db, "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (?1,?2,?3);");
        for (const InodeRows& inode : inodes) {
            int rc = drop.run({inode.inodeID});
            for (size_t i = 0; rc == SQLITE_OK && i < inode.rows.size(); i++)
                rc = insert.run({inode.inodeID, inode.rows[i].second, inode.rows[i].first});
            if (rc != SQLITE_OK) return rc;
        }
        return (int)SQLITE_OK;
    });
}

int removeVaultRows(DbHandle* vault, const std::vector<int64_t>& inodeIDs, const std::vector<int64_t>& blockIDs) {
    if (inodeIDs.empty() && blockIDs.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(vault);
    return inTransaction(db, [&] {
        Repeated dropInode(db, "DELETE FROM Inodes WHERE inodeID=?1;");
        Repeated dropBlock(db, "DELETE FROM Blocks WHERE blockID=?1;");
        for (int64_t id : inodeIDs)
            if (int rc = dropInode.run({id}); rc != SQLITE_OK) return rc;
        for (int64_t id : blockIDs)
            if (int rc = dropBlock.run({id}); rc != SQLITE_OK) return rc;
        return (int)SQLITE_OK;
    });
}

int referencedBlockIds(DbHandle* vault, std::unordered_set<int64_t>* ids) {
    return collectIds(connectionOf(vault), REFERENCED_SQL, ids);
}

int referencedBlockIdsInFile(const std::string& path, std::unordered_set<int64_t>* ids) {
    sqlite3* db = nullptr;
    int rc = openDbWithRetry(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
    if (rc != SQLITE_OK) return rc;
    rc = collectIds(db, REFERENCED_SQL, ids);
    sqlite3_close(db);
    return rc;
}

// ---- fs.db ------------------------------------------------------------------

int countBackedUpVersions(DbHandle* fs, uint64_t* versions) {
    return countOf(connectionOf(fs), "SELECT COUNT(*) FROM Files WHERE shareBytes<0 AND inodeID!=0;", versions);
}

int catalogueInodeIds(DbHandle* fs, std::unordered_set<int64_t>* ids) {
    return collectIds(connectionOf(fs), "SELECT DISTINCT inodeID FROM Files WHERE inodeID NOT IN (0,-1,-2);", ids);
}

int forEachNewestVersion(DbHandle* fs, const std::function<bool(const CatalogueVersion&)>& row) {
    // A bare column beside MAX() comes from the row that holds the maximum.
    return eachRow(connectionOf(fs),
                   "SELECT MAX(rowid),fileID,dirID,inodeID,date,backup_date,shareBytes FROM Files GROUP BY fileID;", {},
                   [&](sqlite3_stmt* s) { return row(versionOf(s)); });
}

int versionsOfInode(DbHandle* fs, int64_t inodeID, std::vector<CatalogueVersion>* rows) {
    rows->clear();
    return eachRow(connectionOf(fs),
                   "SELECT rowid,fileID,dirID,inodeID,date,backup_date,shareBytes FROM Files WHERE inodeID=?1;",
                   {inodeID}, [&](sqlite3_stmt* s) {
                       rows->push_back(versionOf(s));
                       return true;
                   });
}

// The dates of these rows are exact where recorded (btime, mtime), so that
// versions backed up minutes apart are told apart. A row waiting for its
// backup (inodeID 0) is no version yet.
int forEachVersionOfAgedFiles(DbHandle* fs, int64_t cutoff, const std::function<bool(const CatalogueVersion&)>& row) {
    static const std::string sql = std::string("SELECT rowid,fileID,dirID,inodeID,") + MODIFY_TIME_SQL + "," +
                                   BACKUP_TIME_SQL +
                                   ",shareBytes FROM Files WHERE fileID IN (SELECT DISTINCT fileID FROM Files WHERE " +
                                   BACKUP_TIME_SQL + " < ?1) AND shareBytes<0 AND inodeID!=0 ORDER BY fileID," + BACKUP_ORDER_SQL +
                                   ";";
    return eachRow(connectionOf(fs), sql.c_str(), {cutoff}, [&](sqlite3_stmt* s) { return row(versionOf(s)); });
}

int forEachVersionOfCrowdedFiles(DbHandle* fs, int limit, const std::function<bool(const CatalogueVersion&)>& row) {
    static const std::string sql = std::string("SELECT rowid,fileID,dirID,inodeID,") + MODIFY_TIME_SQL + "," +
                                   BACKUP_TIME_SQL +
                                   ",shareBytes FROM Files WHERE shareBytes=-1 AND inodeID!=0 AND fileID IN (SELECT fileID FROM "
                                   "Files GROUP BY fileID HAVING COUNT(fileID) > ?1) ORDER BY fileID," +
                                   MODIFY_ORDER_SQL + ";";
    return eachRow(connectionOf(fs), sql.c_str(), {limit}, [&](sqlite3_stmt* s) { return row(versionOf(s)); });
}

int deleteVersions(DbHandle* fs, const std::vector<int64_t>& rowids) {
    if (rowids.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(fs);
    return inTransaction(db, [&] {
        Repeated drop(db, "DELETE FROM Files WHERE rowid=?1 AND shareBytes<0;");
        for (int64_t id : rowids)
            if (int rc = drop.run({id}); rc != SQLITE_OK) return rc;
        return (int)SQLITE_OK;
    });
}

int markVersionsForBackup(DbHandle* fs, const std::vector<int64_t>& rowids) {
    if (rowids.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(fs);
    return inTransaction(db, [&] {
        Repeated mark(db, "UPDATE Files SET force_backup=1 WHERE rowid=?1;");
        for (int64_t id : rowids)
            if (int rc = mark.run({id}); rc != SQLITE_OK) return rc;
        return (int)SQLITE_OK;
    });
}

// ---- status.db --------------------------------------------------------------

int pruneStatusSessions(DbHandle* status, const std::string& cutoffUtc, std::string* failed, int* sqlCode) {
    struct Step {
        const char* table;
        const char* sql;
        int code;
    };
    static const Step steps[] = {
        {"Session", "DELETE FROM Session WHERE startdate < ?1;", -5},
        {"Message", "DELETE FROM Message WHERE sessionID NOT IN (select sessionID FROM Session);", -6},
        {"Backup", "DELETE FROM Backup WHERE sessionID NOT IN (select sessionID FROM Session);", -7},
        {"Restore", "DELETE FROM Restore WHERE sessionID NOT IN (select sessionID FROM Session);", -8},
        {"Storage", "DELETE FROM Storage WHERE sessionID NOT IN (select sessionID FROM Session);", -9},
        {"Share", "DELETE FROM Share WHERE sessionID NOT IN (select sessionID FROM Session);", -10},
        {"Selections", "DELETE FROM Selections WHERE sessionID NOT IN (select sessionID FROM Session);", -11},
        {"Scan", "DELETE FROM Scan WHERE sessionID NOT IN (select sessionID FROM Session);", -12},
        {"Permissions", "DELETE FROM Permissions WHERE sessionID NOT IN (select sessionID FROM Session);", -13},
        {"Throughput", "DELETE FROM Throughput WHERE sessionID NOT IN (select sessionID FROM Session);", -14},
        {"VACUUM", "VACUUM;", -15},
    };
    sqlite3* db = connectionOf(status);
    // The status writer runs its statements on the same connection.
    std::lock_guard<std::mutex> lock(statusMutex);
    for (const Step& step : steps) {
        int rc = step.code == -5 ? runBoundSQL(db, step.sql, {SqlValue(cutoffUtc)}) : execSQLRetry(db, step.sql, 0);
        if (rc != SQLITE_OK) {
            *failed = step.table;
            *sqlCode = rc;
            return step.code;
        }
    }
    return 0;
}
