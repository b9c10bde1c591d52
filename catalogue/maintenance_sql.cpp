// The statements of vault maintenance.
#include "catalogue/maintenance_sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/status.h"
#include "catalogue/version_order.h"
#include "catalogue/vaultdb_int.h"

namespace {

sqlite3* connectionOf(DbHandle* handle) {
    return handle ? handle->connection : nullptr;
}

// Binds the values, then calls `row` for every row until it returns false.
// 0, or the code of the prepare, bind or step that failed.
int eachRow(sqlite3* db, const char* sql, std::initializer_list<SqlValue> values,
            const std::function<bool(const SqlStatement&)>& row) {
    SqlStatement stmt(db, sql);
    int rc = stmt.first(values);
    while (rc == SQLITE_ROW) {
        // A callback that stops the walk counts as success: the code alone does not tell a caller
        // whether the rows ran out or were cut short.
        if (!row(stmt)) return SQLITE_OK;
        rc = stmt.step();
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Runs the statement to its end once more with other values.
int runAgain(SqlStatement& stmt, std::initializer_list<SqlValue> values) {
    // SQLite refuses new values on a statement that has been stepped and not reset, so the reset
    // comes before the run. On a statement not yet run it changes nothing, which lets the loops
    // below use this for their first row too.
    stmt.reset();
    return stmt.run(values);
}

// Runs the work in one transaction: committed when it gives 0, else rolled
// back.
int inTransaction(sqlite3* db, const std::function<int()>& work) {
    if (!db) return SQLITE_MISUSE;
    // SQLite has no nested BEGIN: called while a transaction is already open on the connection,
    // this fails and returns at once, leaving the outer transaction as it was. Work passed in must
    // therefore not call another function that goes through here.
    int rc = execSQL(db, "BEGIN;", 0, 0);
    if (rc != SQLITE_OK) return rc;
    rc = work();
    if (rc == SQLITE_OK) rc = execSQL(db, "COMMIT;", 0, 0);
    // A COMMIT that fails, on a busy database for example, can leave the transaction open, so it
    // is rolled back just like failed work. The rollback's own result is dropped: the caller gets
    // the code of the first failure.
    if (rc != SQLITE_OK) execSQL(db, "ROLLBACK;", 0, 1);
    return rc;
}

int countOf(sqlite3* db, const char* sql, uint64_t* count) {
    *count = 0;
    return eachRow(db, sql, {}, [&](const SqlStatement& s) {
        *count = (uint64_t)s.integer(0);
        return false;
    });
}

VaultBlock blockOf(const SqlStatement& s) {
    VaultBlock b;
    b.blockID = s.integer(0);
    // Columns are read by position, so a SELECT used with this must list
    // blockID,i1,i2,i3,i4,bytes,rh in that order: word 0 comes from column 1, word 3 from column
    // 4.
    for (int w = 0; w < 4; w++) putDigestWord(b.digest, w, s.integer(1 + w));
    b.bytes = s.integer(5);
    // NULL and a stored -1 both read as -1. A block read here and listed again by addVaultBlocks
    // is written with -1, not NULL.
    b.rh = s.isNull(6) ? -1 : s.integer(6);
    return b;
}

// Columns: rowid, fileID, dirID, inodeID, date, backup_date, shareBytes,
// mtime, btime.
CatalogueVersion versionOf(const SqlStatement& s) {
    CatalogueVersion v;
    v.rowid = s.integer(0);
    v.fileID = s.integer(1);
    v.dirID = s.integer(2);
    v.inodeID = s.integer(3);
    v.date = s.integer(4);
    v.backupDate = s.integer(5);
    v.shareBytes = s.integer(6);
    v.mtime = s.integer(7);
    v.btime = s.integer(8);
    return v;
}

// Adds to the set without clearing it, so the ids of several databases can be gathered in one set
// by repeated calls. The readers that fill a vector clear it first.
int collectIds(sqlite3* db, const char* sql, std::unordered_set<int64_t>* ids) {
    return eachRow(db, sql, {}, [&](const SqlStatement& s) {
        ids->insert(s.integer(0));
        return true;
    });
}

// Inodes is read as well as Blocks, so a block that some content still uses counts as named even
// when its Blocks row is missing.
const char REFERENCED_SQL[] = "SELECT blockID FROM Blocks UNION SELECT blockID FROM Inodes;";

}  // namespace

// ---- Vault databases --------------------------------------------------------

namespace {

template <typename Listed>
bool rowsCompleteWhere(const InodeRows& inode, const Listed& listed) {
    // A content without rows is not complete; without this test the loop would pass it unchecked.
    if (inode.rows.empty()) return false;
    for (size_t i = 0; i < inode.rows.size(); i++) {
        const auto& [number, block] = inode.rows[i];
        // Comparing each number with its position finds holes and repeats at once: numbers 0,2
        // fail at position 1 because 2 is not 1, and 0,0 fail there because 0 is not 1. This needs
        // the rows sorted by block number, as forEachVaultInode delivers them.
        if (number != (int64_t)i || block == 0) return false;
        if (!listed(block)) return false;
    }
    return true;
}

}  // namespace

bool inodeRowsComplete(const InodeRows& inode, const std::unordered_set<int64_t>* listed) {
    // A null set drops only the look-up: numbering and the refusal of block 0 still apply.
    return rowsCompleteWhere(inode, [listed](int64_t block) { return !listed || listed->count(block) != 0; });
}

bool inodeRowsComplete(const InodeRows& inode, const std::vector<int64_t>& sortedListed) {
    // The binary search is only right on an ascending list; in an unsorted one it can miss a block
    // that is there, and a whole content would be reported as incomplete.
    return rowsCompleteWhere(
        inode, [&sortedListed](int64_t block) { return std::binary_search(sortedListed.begin(), sortedListed.end(), block); });
}

int countVaultBlocks(DbHandle* vault, uint64_t* rows, uint64_t* bytes) {
    *rows = *bytes = 0;
    // TOTAL gives 0.0 for an empty table, where SUM would give NULL, and it cannot fail with an
    // integer overflow. The price is a floating-point sum, exact only up to 2^53 bytes.
    return eachRow(connectionOf(vault), "SELECT COUNT(*),TOTAL(bytes) FROM Blocks;", {}, [&](const SqlStatement& s) {
        *rows = (uint64_t)s.integer(0);
        *bytes = (uint64_t)s.real(1);
        return false;
    });
}

int vaultNamesAnyBlock(DbHandle* vault, bool* any) {
    *any = false;
    return eachRow(connectionOf(vault), "SELECT EXISTS (SELECT 1 FROM Blocks);", {}, [&](const SqlStatement& s) {
        *any = s.integer(0) != 0;
        return false;
    });
}

int forEachVaultBlock(DbHandle* vault, bool largestFirst, const std::function<bool(const VaultBlock&)>& row) {
    // Without largestFirst no order is asked for, so a caller must not rely on the one it happens
    // to get.
    const char* sql = largestFirst ? "SELECT blockID,i1,i2,i3,i4,bytes,rh FROM Blocks ORDER BY bytes DESC;"
                                   : "SELECT blockID,i1,i2,i3,i4,bytes,rh FROM Blocks;";
    return eachRow(connectionOf(vault), sql, {}, [&](const SqlStatement& s) { return row(blockOf(s)); });
}

int readVaultBlockIds(DbHandle* vault, std::unordered_set<int64_t>* ids) {
    return collectIds(connectionOf(vault), "SELECT blockID FROM Blocks;", ids);
}

int readVaultBlockIds(DbHandle* vault, std::vector<int64_t>* ids) {
    ids->clear();
    int rc = eachRow(connectionOf(vault), "SELECT blockID FROM Blocks;", {}, [&](const SqlStatement& s) {
        ids->push_back(s.integer(0));
        return true;
    });
    // The sort also runs after a failed read. The list is then ordered but may lack ids, so the
    // code must be checked before an absent id is taken to mean an unlisted block.
    std::sort(ids->begin(), ids->end());
    return rc;
}

// Rows arrive sorted by content and block number and are gathered in `current` until the inodeID
// changes. DISTINCT merges identical rows, but two different blocks under one number both stay,
// and inodeRowsComplete then refuses the content.
int forEachVaultInode(DbHandle* vault, const std::function<bool(const InodeRows&)>& inode) {
    InodeRows current;
    bool open = false, go = true;
    int rc = eachRow(connectionOf(vault),
                     "SELECT DISTINCT inodeID,blocknum,blockID FROM Inodes WHERE inodeID NOT IN (0,-1) "
                     "ORDER BY inodeID,blocknum;",
                     {}, [&](const SqlStatement& s) {
                         int64_t id = s.integer(0);
                         // With rows (5,0,11), (5,1,12), (8,0,13), the third closes content 5 with
                         // two pairs and starts content 8. `open` keeps the very first row from
                         // handing over an empty content.
                         if (open && id != current.inodeID) {
                             go = inode(current);
                             // The same object is filled again for the next content, so a callback
                             // must copy what it wants to keep after it returns.
                             current.rows.clear();
                             if (!go) return false;
                         }
                         open = true;
                         current.inodeID = id;
                         current.rows.emplace_back(s.integer(1), s.integer(2));
                         return true;
                     });
    // The last content has no following row to close it, so it is handed over here. After a
    // failure it is withheld, since its rows may be cut short. `go` is tested because eachRow also
    // returns 0 when the callback stopped the walk, and the callback must not be called again
    // then.
    if (rc == SQLITE_OK && go && open) inode(current);
    return rc;
}

int inodesOfBlock(DbHandle* vault, int64_t blockID, std::vector<int64_t>* inodeIDs) {
    inodeIDs->clear();
    return eachRow(connectionOf(vault), "SELECT DISTINCT inodeID FROM Inodes WHERE blockID=?1;", {blockID},
                   [&](const SqlStatement& s) {
                       inodeIDs->push_back(s.integer(0));
                       return true;
                   });
}

int addVaultBlocks(DbHandle* vault, const std::vector<VaultBlock>& blocks) {
    // An empty list succeeds without opening a transaction, even on a null handle; the other
    // functions here that take lists to write do the same.
    if (blocks.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(vault);
    return inTransaction(db, [&] {
        // The existence test runs for each row and sees those inserted earlier in this
        // transaction: if the list holds a blockID twice, the first entry is kept and the second
        // is passed over without an error.
        SqlStatement insert(db, "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) SELECT ?1,?2,?3,?4,?5,?6,?7 "
                        "WHERE NOT EXISTS (SELECT 1 FROM Blocks WHERE blockID=?1);");
        for (const VaultBlock& b : blocks) {
            int rc = runAgain(insert, {b.blockID, digestWord(b.digest, 0), digestWord(b.digest, 1), digestWord(b.digest, 2),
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
        SqlStatement drop(db, "DELETE FROM Inodes WHERE inodeID=?1;");
        SqlStatement insert(db, "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (?1,?2,?3);");
        for (const InodeRows& inode : inodes) {
            // The old rows go before the new ones are written. A content given with no rows is
            // thus simply removed, and one given twice ends up with the rows of its last entry.
            int rc = runAgain(drop, {inode.inodeID});
            // A pair holds (blocknum, blockID), while the statement takes the blockID first, hence
            // `second` before `first`. The loop condition also skips the inserts when the delete
            // failed.
            for (size_t i = 0; rc == SQLITE_OK && i < inode.rows.size(); i++)
                rc = runAgain(insert, {inode.inodeID, inode.rows[i].second, inode.rows[i].first});
            if (rc != SQLITE_OK) return rc;
        }
        return (int)SQLITE_OK;
    });
}

namespace {

// Deletes the rows of the contents, then the Blocks rows of the blocks;
// inside a transaction the caller holds.
int deleteVaultRows(sqlite3* db, const std::vector<int64_t>& inodeIDs, const std::vector<int64_t>& blockIDs) {
    // Both statements are prepared once and run again for each id. An id without rows deletes
    // nothing and is no failure, so a repeated removal succeeds.
    SqlStatement dropInode(db, "DELETE FROM Inodes WHERE inodeID=?1;");
    SqlStatement dropBlock(db, "DELETE FROM Blocks WHERE blockID=?1;");
    for (int64_t id : inodeIDs)
        if (int rc = runAgain(dropInode, {id}); rc != SQLITE_OK) return rc;
    for (int64_t id : blockIDs)
        if (int rc = runAgain(dropBlock, {id}); rc != SQLITE_OK) return rc;
    return (int)SQLITE_OK;
}

}  // namespace

int removeVaultRows(DbHandle* vault, const std::vector<int64_t>& inodeIDs, const std::vector<int64_t>& blockIDs) {
    if (inodeIDs.empty() && blockIDs.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(vault);
    return inTransaction(db, [&] { return deleteVaultRows(db, inodeIDs, blockIDs); });
}

int dropVaultRowsRecorded(DbHandle* vault, const std::vector<int64_t>& inodeIDs, const std::vector<VaultBlock>& blocks) {
    if (inodeIDs.empty() && blocks.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(vault);
    return inTransaction(db, [&] {
        std::vector<int64_t> blockIDs;
        blockIDs.reserve(blocks.size());
        // The records are written ahead of the deletes, and a failure in either undoes both. OR
        // REPLACE lets a new record take the place of one it clashes with under a unique key,
        // instead of failing the whole drop.
        SqlStatement record(db, "INSERT OR REPLACE INTO Dropped (blockID,i1,i2,i3,i4) VALUES (?1,?2,?3,?4,?5);");
        for (const VaultBlock& b : blocks) {
            blockIDs.push_back(b.blockID);
            int rc = runAgain(record, {b.blockID, digestWord(b.digest, 0), digestWord(b.digest, 1),
                                       digestWord(b.digest, 2), digestWord(b.digest, 3)});
            if (rc != SQLITE_OK) return rc;
        }
        // deleteVaultRows is called directly: removeVaultRows would issue a second BEGIN inside
        // this transaction and fail.
        return deleteVaultRows(db, inodeIDs, blockIDs);
    });
}

int readDroppedBlocks(DbHandle* vault, std::vector<DroppedBlock>* blocks) {
    blocks->clear();
    return eachRow(connectionOf(vault), "SELECT blockID,i1,i2,i3,i4 FROM Dropped;", {}, [&](const SqlStatement& s) {
        DroppedBlock b;
        b.blockID = s.integer(0);
        for (int w = 0; w < 4; w++) putDigestWord(b.digest, w, s.integer(1 + w));
        blocks->push_back(b);
        return true;
    });
}

int forgetDroppedBlocks(DbHandle* vault, const std::vector<int64_t>& blockIDs) {
    if (blockIDs.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(vault);
    return inTransaction(db, [&] {
        SqlStatement forgetting(db, "DELETE FROM Dropped WHERE blockID=?1;");
        for (int64_t id : blockIDs)
            if (int rc = runAgain(forgetting, {id}); rc != SQLITE_OK) return rc;
        return (int)SQLITE_OK;
    });
}

int readKeptAsideRows(DbHandle* vault, std::vector<KeptAsideRow>* rows) {
    rows->clear();
    return eachRow(connectionOf(vault), "SELECT blockID,name,kept,bytes FROM KeptAside;", {},
                   [&](const SqlStatement& s) {
                       rows->push_back({.blockID = s.integer(0), .name = s.text(1), .kept = s.integer(2),
                                        .bytes = s.integer(3)});
                       return true;
                   });
}

int addKeptAsideRows(DbHandle* vault, const std::vector<KeptAsideRow>& rows) {
    if (rows.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(vault);
    return inTransaction(db, [&] {
        SqlStatement adding(db, "INSERT INTO KeptAside (blockID,name,kept,bytes) VALUES (?1,?2,?3,?4);");
        for (const KeptAsideRow& row : rows)
            if (int rc = runAgain(adding, {row.blockID, row.name, row.kept, row.bytes}); rc != SQLITE_OK) return rc;
        return (int)SQLITE_OK;
    });
}

int removeKeptAsideRows(DbHandle* vault, const std::vector<std::string>& names) {
    if (names.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(vault);
    return inTransaction(db, [&] {
        // The name alone selects the rows, so every record under that name goes, whichever block
        // it belongs to.
        SqlStatement removing(db, "DELETE FROM KeptAside WHERE name=?1;");
        for (const std::string& name : names)
            if (int rc = runAgain(removing, {name}); rc != SQLITE_OK) return rc;
        return (int)SQLITE_OK;
    });
}

int referencedBlockIds(DbHandle* vault, std::unordered_set<int64_t>* ids) {
    return collectIds(connectionOf(vault), REFERENCED_SQL, ids);
}

int blocksNamedAmong(DbHandle* vault, const std::vector<int64_t>& blockIDs, std::unordered_set<int64_t>* named) {
    // Both IN lists use the same numbered parameters, so a full group binds 400 values, not 800,
    // well below the limit of 999 that older SQLite builds have by default. A list of 900 ids runs
    // as groups of 400, 400 and 100.
    constexpr size_t GROUP = 400;
    for (size_t at = 0; at < blockIDs.size(); at += GROUP) {
        size_t n = std::min(GROUP, blockIDs.size() - at);
        std::string list;
        // For n = 3 this builds "?1,?2,?3". The numbers are what allow the second IN list to reuse
        // the values bound for the first.
        for (size_t i = 0; i < n; i++) list += (i == 0 ? "?" : ",?") + std::to_string(i + 1);
        std::string sql = "SELECT blockID FROM Blocks WHERE blockID IN (" + list +
                          ") UNION SELECT blockID FROM Inodes WHERE blockID IN (" + list + ");";
        SqlStatement stmt(connectionOf(vault), sql);
        for (size_t i = 0; i < n; i++) stmt.bindAt((int)i + 1, blockIDs[at + i]);
        int rc = stmt.step();
        for (; rc == SQLITE_ROW; rc = stmt.step()) named->insert(stmt.integer(0));
        // Ids found by this and earlier groups stay in `named` after a failure, so the set is then
        // incomplete and an id missing from it proves nothing.
        if (rc != SQLITE_DONE) return rc;
    }
    return SQLITE_OK;
}

int referencedBlockIdsInFile(const std::string& path, std::unordered_set<int64_t>* ids) {
    sqlite3* db = nullptr;
    int rc = openDbWithRetry(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
    if (rc != SQLITE_OK) return rc;
    rc = collectIds(db, REFERENCED_SQL, ids);
    // The connection belongs to this call alone and is closed whether or not the read succeeded;
    // the read's code is the one returned.
    sqlite3_close(db);
    return rc;
}

// ---- fs.db ------------------------------------------------------------------

int countBackedUpVersions(DbHandle* fs, uint64_t* versions) {
    return countOf(connectionOf(fs), "SELECT COUNT(*) FROM Files WHERE shareBytes<0 AND inodeID!=0;", versions);
}

int catalogueInodeIdList(DbHandle* fs, std::vector<int64_t>* ids) {
    ids->clear();
    const char* sql = "SELECT DISTINCT inodeID FROM Files WHERE inodeID NOT IN (0,-1,-2);";
    int rc = eachRow(connectionOf(fs), sql, {}, [&](const SqlStatement& s) {
        ids->push_back(s.integer(0));
        return true;
    });
    std::sort(ids->begin(), ids->end());
    return rc;
}

int forEachNewestVersion(DbHandle* fs, const std::function<bool(const CatalogueVersion&)>& row) {
    // A bare column beside MAX() comes from the row that holds the maximum.
    return eachRow(connectionOf(fs),
                   "SELECT MAX(rowid),fileID,dirID,inodeID,date,backup_date,shareBytes,mtime,btime FROM Files GROUP BY fileID;", {},
                   [&](const SqlStatement& s) { return row(versionOf(s)); });
}

int versionsOfInode(DbHandle* fs, int64_t inodeID, std::vector<CatalogueVersion>* rows) {
    rows->clear();
    return eachRow(connectionOf(fs),
                   "SELECT rowid,fileID,dirID,inodeID,date,backup_date,shareBytes,mtime,btime FROM Files WHERE inodeID=?1;",
                   {inodeID}, [&](const SqlStatement& s) {
                       rows->push_back(versionOf(s));
                       return true;
                   });
}

// The dates of these rows are exact where recorded (btime, mtime), so that
// versions backed up minutes apart are told apart. A row waiting for its
// backup (inodeID 0) is no version yet. The files with an aged version are
// found in one pass over the table: walking a fileID index instead fetches
// every row by its rowid for its dates, a random read per version, several
// times the cost where few versions have aged (the usual case).
int forEachVersionOfAgedFiles(DbHandle* fs, int64_t cutoff, const std::function<bool(const CatalogueVersion&)>& row) {
    // The string is built once and kept. MODIFY_TIME_SQL and BACKUP_TIME_SQL stand where date and
    // backup_date would, so versionOf, which reads by position, puts them in `date` and
    // `backupDate`. One row before the cut-off brings in all backed-up versions of its file, later
    // ones included, so the callback must compare dates itself.
    static const std::string sql = std::string("SELECT rowid,fileID,dirID,inodeID,") + MODIFY_TIME_SQL + "," +
                                   BACKUP_TIME_SQL +
                                   ",shareBytes,mtime,btime FROM Files WHERE fileID IN (SELECT DISTINCT fileID FROM Files NOT INDEXED WHERE " +
                                   BACKUP_TIME_SQL + " < ?1) AND shareBytes<0 AND inodeID!=0 ORDER BY fileID," + BACKUP_ORDER_SQL +
                                   ";";
    return eachRow(connectionOf(fs), sql.c_str(), {cutoff}, [&](const SqlStatement& s) { return row(versionOf(s)); });
}

int forEachVersionOfCrowdedFiles(DbHandle* fs, int limit, const std::function<bool(const CatalogueVersion&)>& row) {
    // The count takes in all rows of a file, but only backed-up ones with shareBytes -1 are handed
    // over. With limit 3, a file with three such versions and one waiting row counts 4 and is
    // visited, yet the callback sees three. A file with exactly `limit` rows is not visited.
    static const std::string sql = std::string("SELECT rowid,fileID,dirID,inodeID,") + MODIFY_TIME_SQL + "," +
                                   BACKUP_TIME_SQL +
                                   ",shareBytes,mtime,btime FROM Files WHERE shareBytes=-1 AND inodeID!=0 AND fileID IN (SELECT fileID FROM "
                                   "Files GROUP BY fileID HAVING COUNT(fileID) > ?1) ORDER BY fileID," +
                                   BACKUP_ORDER_SQL + ";";
    return eachRow(connectionOf(fs), sql.c_str(), {limit}, [&](const SqlStatement& s) { return row(versionOf(s)); });
}

int deleteVersions(DbHandle* fs, const std::vector<int64_t>& rowids) {
    if (rowids.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(fs);
    return inTransaction(db, [&] {
        // The shareBytes test is made again at the delete, so a rowid whose row no longer counts
        // as backed up is passed over and the call still returns 0.
        SqlStatement drop(db, "DELETE FROM Files WHERE rowid=?1 AND shareBytes<0;");
        for (int64_t id : rowids)
            if (int rc = runAgain(drop, {id}); rc != SQLITE_OK) return rc;
        return (int)SQLITE_OK;
    });
}

int agedInodeIdList(DbHandle* fs, std::vector<int64_t>* ids) {
    ids->clear();
    // The table's key orders the rows.
    return eachRow(connectionOf(fs), "SELECT inodeID FROM AgedInodes ORDER BY inodeID;", {}, [&](const SqlStatement& s) {
        ids->push_back(s.integer(0));
        return true;
    });
}

int forgetAgedInodes(DbHandle* fs, const std::vector<int64_t>& ids) {
    if (ids.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(fs);
    return inTransaction(db, [&] {
        // Only the given ids are removed, so a caller can forget the contents it has dealt with
        // and leave the others for a later call.
        SqlStatement forget(db, "DELETE FROM AgedInodes WHERE inodeID=?1;");
        for (int64_t id : ids)
            if (int rc = runAgain(forget, {id}); rc != SQLITE_OK) return rc;
        return (int)SQLITE_OK;
    });
}

int markVersionsForBackup(DbHandle* fs, const std::vector<int64_t>& rowids) {
    if (rowids.empty()) return SQLITE_OK;
    sqlite3* db = connectionOf(fs);
    return inTransaction(db, [&] {
        SqlStatement mark(db, "UPDATE Files SET force_backup=1 WHERE rowid=?1;");
        for (int64_t id : rowids)
            if (int rc = runAgain(mark, {id}); rc != SQLITE_OK) return rc;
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
    // Session must come first: the following deletes pick rows by what is no longer in Session.
    // They take any row without a session, so they also clear what an earlier run left when it
    // stopped halfway. VACUUM comes last to give back the space the deletes freed.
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
        // The code -5 marks the one step that takes a parameter. If the Session step had another
        // code, its ?1 would stay unbound, which SQLite reads as NULL, and the delete would match
        // no row without reporting an error.
        int rc = step.code == -5 ? SqlStatement(db, step.sql).run({cutoffUtc}) : execSQLRetry(db, step.sql, 0);
        if (rc != SQLITE_OK) {
            *failed = step.table;
            *sqlCode = rc;
            return step.code;
        }
    }
    // `failed` and `sqlCode` are written only when a step fails; after success they hold whatever
    // the caller put there.
    return 0;
}
