// The rows of a backed-up file version, and the transactions of the pass.
// Every statement is kept prepared on its connection: the pass records
// thousands of files with the same few statements.
#include "catalogue/recording.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "foundation/logger.h"
#include "foundation/text.h"

// An inode ID names the file's content, not one way of cutting it: the same
// bytes cut otherwise (other blocks known by now, or two files cut at once)
// replace the listed rows instead of adding to them, or a restore would
// join both lists.
const char INODE_ROWS_SQL[] = "SELECT blockID,blocknum FROM Inodes WHERE inodeID=?1 ORDER BY blocknum;";

namespace {

// Rows are looked up first and inserted plainly where missing (all under
// the recording's lock). An insert that selects from its own table, with
// NOT EXISTS, made SQLite copy its one row into a temporary table first:
// a temporary b-tree opened and freed for every row recorded.
const char BLOCK_LISTED_SQL[] = "SELECT blockID FROM Blocks WHERE blockID=?1;";
const char BLOCK_INSERT_SQL[] = "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) VALUES (?1,?2,?3,?4,?5,?6,?7);";
const char INODE_INSERT_SQL[] = "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (?1,?2,?3);";
const char INODE_DELETE_SQL[] = "DELETE FROM Inodes WHERE inodeID=?1;";
const char SUM_FIND_SQL[] = "SELECT sumID FROM Sums WHERE i1=?1 AND i2=?2 AND i3=?3 AND i4=?4;";
const char SUM_ROW_SQL[] = "SELECT 1 FROM Sums WHERE sumID=?1 AND i1=?2 AND i2=?3 AND i3=?4 AND i4=?5;";
const char SUM_INSERT_SQL[] = "INSERT INTO Sums (sumID,i1,i2,i3,i4) values (?1,?2,?3,?4,?5);";
// The version takes over the row that waits for it: a new row (inodeID 0)
// or a version marked for a new backup (by a forced full backup or by the
// self-healing check) that recorded no content yet.
const char FILE_BY_ROW_SQL[] =
    "UPDATE Files SET inodeID=?1,sumID=?2,date=?3,backup_date=?4,btime=?10,ver=1,force_backup=0,"
    "mtime=CASE WHEN ?5!=0 THEN ?5 ELSE mtime END,uid=CASE WHEN ?6>=0 THEN ?6 ELSE uid END,"
    "gid=CASE WHEN ?7>=0 THEN ?7 ELSE gid END WHERE rowid=?8 AND fileID=?9 AND (inodeID=0 OR force_backup!=0);";
const char FILE_BY_ID_SQL[] =
    "UPDATE Files SET inodeID=?1,sumID=?2,date=?3,backup_date=?4,btime=?10,ver=1,force_backup=0,"
    "mtime=CASE WHEN ?5!=0 THEN ?5 ELSE mtime END,uid=CASE WHEN ?6>=0 THEN ?6 ELSE uid END,"
    "gid=CASE WHEN ?7>=0 THEN ?7 ELSE gid END WHERE fileID=?9 AND inodeID=0 AND ?8=0;";

// A marked version keeps its identity until its new backup is recorded
// (so it stays restorable meanwhile), and what the backup found decides
// what becomes of it.
const char MARKED_ROW_SQL[] = "SELECT inodeID,force_backup FROM Files WHERE rowid=?1 AND fileID=?2;";
// The content the version recorded, stored again: the version stays as it
// was recorded, its dates with it, so that a restore by date finds it
// where it always was (a forced full backup, or the healing of a damaged
// block, is no new version of the file). Only an exact modification time
// the row never had is filled in: the file the scan matched to the version
// carries it.
const char SAME_CONTENT_SQL[] =
    "UPDATE Files SET sumID=?2,ver=1,force_backup=0,uid=CASE WHEN ?3>=0 THEN ?3 ELSE uid END,"
    "gid=CASE WHEN ?4>=0 THEN ?4 ELSE gid END,mtime=CASE WHEN IFNULL(mtime,0)=0 THEN ?5 ELSE mtime END "
    "WHERE rowid=?1 AND force_backup!=0;";
// Another content: the file changed since the version was recorded, and the
// version's own bytes may be nowhere else (the block a healing backup was
// to store again). The version keeps its content and its dates (a restore
// that asks for it says whether it can be had, never giving another in its
// place), and the file as it is now becomes a version of its own.
const char CHANGED_VERSION_SQL[] =
    "INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,vssID,bytes,date,backup_date,share_date,compress,"
    "efs_encrypted,delete_date,permission,ver,uid,gid,mtime,force_backup,btime,dev,ino) SELECT fileID,?2,-1,?3,"
    "dirID,vssID,bytes,?4,?5,0,compress,efs_encrypted,0,permission,1,CASE WHEN ?7>=0 THEN ?7 ELSE uid END,"
    "CASE WHEN ?8>=0 THEN ?8 ELSE gid END,CASE WHEN ?6!=0 THEN ?6 ELSE mtime END,0,?9,dev,ino FROM Files "
    "WHERE rowid=?1 AND force_backup!=0;";
const char UNMARK_SQL[] = "UPDATE Files SET force_backup=0 WHERE rowid=?1;";

sqlite3* connectionOf(DbHandle* db) {
    return db ? db->connection : nullptr;
}

// A statement that must run to its end: 0 or the failure's code.
int runKept(DbHandle* db, const char* sql, std::initializer_list<SqlValue> values = {}) {
    return SqlStatement(connectionOf(db), sql, SQL_KEEP).run(values);
}

bool stepFailed(int rc) {
    return rc != SQLITE_ROW && rc != SQLITE_DONE;
}

// The digest as the four signed words of the Sums and Blocks rows: bytes
// 0-7, 8-15, 16-23 and 24-31, each read little-endian.
int64_t digestWord(const uint8_t* digest, int word) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | digest[word * 8 + i];
    return static_cast<int64_t>(v);
}

// Lists a block whose object this file stored, unless another file's
// store listed it already (two files can store one block at once).
int listBlock(DbHandle* db, const VersionBlock& b) {
    int rc = SqlStatement(connectionOf(db), BLOCK_LISTED_SQL, SQL_KEEP).first({b.blockID});
    if (rc == SQLITE_ROW) return 0;
    if (rc != SQLITE_DONE) return rc;
    const uint8_t* d = b.digest;
    return runKept(db, BLOCK_INSERT_SQL,
                   {b.blockID, digestWord(d, 0), digestWord(d, 1), digestWord(d, 2), digestWord(d, 3),
                    static_cast<int64_t>(b.storedSize), static_cast<int64_t>(b.rollingKey)});
}

// A known block made no object here: the vault must list it already
// (stored before the pass, by an earlier file, or earlier in this one).
int checkBlockListed(DbHandle* db, const VaultVersion& v, const VersionBlock& b) {
    int rc = SqlStatement(connectionOf(db), BLOCK_LISTED_SQL, SQL_KEEP).first({b.blockID});
    if (rc == SQLITE_ROW) return 0;
    if (rc == SQLITE_DONE) {
        logMessage(v.name, LOG_ERROR, "Block [%lld] of file [%s] is not listed in vault DB[%d]", (long long)b.blockID,
                   loggedName(v.name).c_str(), v.slot);
        return 1;
    }
    return rc;
}

// How the vault lists the inode: not at all, with the version's blocks, or
// otherwise.
enum InodeListing { INODE_UNLISTED, INODE_LISTED_SAME, INODE_LISTED_OTHERWISE };

// Looks the inode's rows up (*listing). 0, or the failure's code.
int inodeListing(DbHandle* db, const VaultVersion& v, InodeListing* listing) {
    *listing = INODE_UNLISTED;
    const std::vector<VersionBlock>& blocks = *v.blocks;
    SqlStatement rows(connectionOf(db), INODE_ROWS_SQL, SQL_KEEP);
    int rc = rows.first({v.inodeID});
    size_t k = 0;
    while (rc == SQLITE_ROW) {
        int64_t blockID = rows.integer(0);
        int64_t blocknum = rows.integer(1);
        if (k >= blocks.size() || blocknum != static_cast<int64_t>(k) || blockID != blocks[k].blockID) {
            *listing = INODE_LISTED_OTHERWISE;
            return 0;
        }
        k++;
        rc = rows.step();
    }
    if (rc != SQLITE_DONE) return rc;
    if (k != 0) *listing = k == blocks.size() ? INODE_LISTED_SAME : INODE_LISTED_OTHERWISE;
    return 0;
}

// ---- The sums held in memory ---------------------------------------------------

// A digest as the four words of its Sums row.
struct SumKey {
    int64_t w[4];
    bool operator==(const SumKey& o) const {
        return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
    }
};
struct SumKeyHash {
    size_t operator()(const SumKey& k) const { return static_cast<size_t>(k.w[0]); }  // already a hash
};

// While held, the answer SUM_FIND_SQL gives for each digest of the file's
// Sums (the sumID of its first row: the index by digest orders equal
// digests by rowid), so that the file can do without that index. A digest
// the open transaction added is forgotten again when the transaction or
// its savepoint takes its row back. Under the caller's lock of the
// recordings, as every statement of the pass.
struct HeldSums {
    DbHandle* db = nullptr;
    std::unordered_map<SumKey, int64_t, SumKeyHash> first;
    std::vector<SumKey> added;  // digests of rows the open transaction inserted
    size_t transactionMark = 0;
    size_t savepointMark = 0;
};
HeldSums heldSums;

bool sumsHeld(DbHandle* db) {
    return db && heldSums.db == db;
}

void forgetAddedSince(size_t mark) {
    for (size_t i = mark; i < heldSums.added.size(); i++) heldSums.first.erase(heldSums.added[i]);
    if (mark < heldSums.added.size()) heldSums.added.resize(mark);
    heldSums.savepointMark = std::min(heldSums.savepointMark, mark);
}

}  // namespace

bool holdSumsInMemory(DbHandle* db, int64_t most) {
    if (!connectionOf(db) || heldSums.db) return false;
    int64_t rows = 0;
    {
        SqlStatement count(connectionOf(db), "SELECT COUNT(*) FROM Sums;");
        if (count.first() != SQLITE_ROW) return false;
        rows = count.integer(0);
    }
    if (rows > most) return false;
    // Room for the pass's own sums too (at most one a version it records):
    // a rehash while it records would hold two bucket arrays at once, when
    // the pass holds the most.
    std::unordered_map<SumKey, int64_t, SumKeyHash> first;
    first.reserve(static_cast<size_t>(rows + most));
    SqlStatement all(connectionOf(db), "SELECT sumID,i1,i2,i3,i4 FROM Sums ORDER BY rowid;");
    int rc = all.step();
    for (; rc == SQLITE_ROW; rc = all.step())
        first.emplace(SumKey{{all.integer(1), all.integer(2), all.integer(3), all.integer(4)}}, all.integer(0));
    if (rc != SQLITE_DONE) return false;
    heldSums.first.swap(first);
    heldSums.added.clear();
    heldSums.transactionMark = heldSums.savepointMark = 0;
    heldSums.db = db;
    return true;
}

void releaseSumsInMemory() {
    heldSums = HeldSums();
}

namespace {

// The sumID of the digest's first Sums row (*known, 0 when none):
// SQLITE_ROW, SQLITE_DONE, or the failure's code.
int findSum(DbHandle* db, const SumKey& key, int64_t* known) {
    *known = 0;
    if (sumsHeld(db)) {
        auto at = heldSums.first.find(key);
        if (at == heldSums.first.end()) return SQLITE_DONE;
        // A digest the memory knows is looked up in the table by its sumID
        // (an index the pass keeps): a transaction that SQLite took back
        // on its own (a full disk, an I/O error) took its rows with it
        // unseen, and a version must never name a sum that has no row.
        SqlStatement row(connectionOf(db), SUM_ROW_SQL, SQL_KEEP);
        int rc = row.first({at->second, key.w[0], key.w[1], key.w[2], key.w[3]});
        if (rc == SQLITE_DONE) heldSums.first.erase(at);
        if (rc == SQLITE_ROW) *known = at->second;
        return rc;
    }
    SqlStatement find(connectionOf(db), SUM_FIND_SQL, SQL_KEEP);
    int rc = find.first({key.w[0], key.w[1], key.w[2], key.w[3]});
    if (rc == SQLITE_ROW) *known = find.integer(0);
    return rc;
}

// A row the digest now has: the first one when it had none.
void noteSumInserted(DbHandle* db, const SumKey& key, int64_t sumID) {
    if (sumsHeld(db) && heldSums.first.emplace(key, sumID).second) heldSums.added.push_back(key);
}

}  // namespace

int recordVersionBlocks(DbHandle* db, const VaultVersion& v) {
    if (!connectionOf(db) || !v.blocks) return SQLITE_MISUSE;
    const std::vector<VersionBlock>& blocks = *v.blocks;
    int rc = 0;
    for (const VersionBlock& b : blocks) {
        rc = b.duplicate ? checkBlockListed(db, v, b) : listBlock(db, b);
        if (rc != 0) {
            if (!b.duplicate) logMessage(v.name, LOG_ERROR, "Error inserting block in VDB. err[%d]; %s", rc,
                                       databaseFailureText(db, rc).c_str());
            return rc;
        }
    }
    InodeListing listing = INODE_UNLISTED;
    rc = inodeListing(db, v, &listing);
    if (rc == 0 && listing == INODE_LISTED_OTHERWISE) rc = runKept(db, INODE_DELETE_SQL, {v.inodeID});
    if (rc != 0) {
        logMessage(v.name, LOG_ERROR, "Error inserting into Inodes table in database. err[%d]; %s", rc,
                   databaseFailureText(db, rc).c_str());
        return rc;
    }
    if (listing == INODE_LISTED_SAME) return 0;
    for (size_t k = 0; k < blocks.size(); k++) {
        rc = runKept(db, INODE_INSERT_SQL, {v.inodeID, blocks[k].blockID, static_cast<int64_t>(k)});
        if (rc != 0) {
            logMessage(v.name, LOG_ERROR, "Error inserting into Inodes table in database. err[%d]; %s", rc,
                   databaseFailureText(db, rc).c_str());
            logMessage(nullptr, LOG_DEBUG, "16: src[%s] retcode[%d]", loggedName(v.name).c_str(), rc);
            return rc;
        }
    }
    return 0;
}

int recordVersionSum(DbHandle* db, int64_t sumID, const uint8_t digest[32], const char* name) {
    if (sumID == 0) return 0;  // an empty file: 0 stands for no row
    SumKey key = {{digestWord(digest, 0), digestWord(digest, 1), digestWord(digest, 2), digestWord(digest, 3)}};
    int64_t known = 0;
    int rc = findSum(db, key, &known);
    if (stepFailed(rc)) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 3) encountered when querying for presence of sumID [%lld] in fs.db "
                   "[%s]; %s",
                   rc, (long long)sumID, loggedName(name).c_str(), databaseFailureText(db, rc).c_str());
        logMessage(nullptr, LOG_DEBUG, "17: src[%s] retcode[%d]", loggedName(name).c_str(), rc);
        return rc;
    }
    if (known == sumID) return 0;
    rc = runKept(db, SUM_INSERT_SQL, {sumID, key.w[0], key.w[1], key.w[2], key.w[3]});
    if (rc == 0) {
        noteSumInserted(db, key, sumID);
        return 0;
    }
    logMessage(name, LOG_ERROR, "Error inserting int Sums table in database. err[%d]; %s", rc,
               databaseFailureText(db, rc).c_str());
    logMessage(nullptr, LOG_DEBUG, "18: src[%s] retcode[%d]", loggedName(name).c_str(), rc);
    return rc;
}

namespace {

// What a waiting row holds before its version is recorded.
struct WaitingRow {
    bool found = false;
    int64_t inodeID = 0;
    bool marked = false;  // force_backup
};

// SQLITE_OK, or the failure's code.
int readWaitingRow(DbHandle* db, const RecordedFileRow& row, WaitingRow* waiting) {
    SqlStatement look(connectionOf(db), MARKED_ROW_SQL, SQL_KEEP);
    int rc = look.first({row.rowid, row.fileID});
    if (rc == SQLITE_ROW) {
        waiting->found = true;
        waiting->inodeID = look.integer(0);
        waiting->marked = look.integer(1) != 0;
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Runs a kept statement that must change a row: SQLITE_NOTFOUND when it
// changed none.
int changeRow(DbHandle* db, const char* sql, std::initializer_list<SqlValue> values) {
    SqlStatement stmt(connectionOf(db), sql, SQL_KEEP);
    int rc = stmt.run(values);
    if (rc == SQLITE_OK && stmt.changes() == 0) rc = SQLITE_NOTFOUND;
    return rc;
}

int takeWaitingRow(DbHandle* db, const RecordedFileRow& row) {
    return changeRow(db, row.rowid ? FILE_BY_ROW_SQL : FILE_BY_ID_SQL,
                     {row.inodeID, row.sumID, static_cast<int64_t>(row.modifyDate),
                      static_cast<int64_t>(row.backupDate), row.mtime, row.uid, row.gid, row.rowid, row.fileID,
                      row.btime});
}

// The new row first: a version unmarked without it would leave the file's
// new content unrecorded, with a scan that finds nothing changed. Both or
// neither, whatever transaction the caller holds.
int addChangedVersion(DbHandle* db, const RecordedFileRow& row) {
    int rc = runKept(db, "SAVEPOINT changed_version;");
    if (rc != SQLITE_OK) return rc;
    rc = changeRow(db, CHANGED_VERSION_SQL,
                   {row.rowid, row.inodeID, row.sumID, static_cast<int64_t>(row.modifyDate),
                    static_cast<int64_t>(row.backupDate), row.mtime, row.uid, row.gid, row.btime});
    if (rc == SQLITE_OK) rc = changeRow(db, UNMARK_SQL, {row.rowid});
    if (rc != SQLITE_OK) runKept(db, "ROLLBACK TO changed_version;");
    int released = runKept(db, "RELEASE changed_version;");
    return rc != SQLITE_OK ? rc : released;
}

int recordIntoRow(DbHandle* db, const RecordedFileRow& row) {
    WaitingRow waiting;
    int rc = row.rowid ? readWaitingRow(db, row, &waiting) : SQLITE_OK;
    if (rc != SQLITE_OK) return rc;
    if (!waiting.found || !waiting.marked || waiting.inodeID == 0) return takeWaitingRow(db, row);
    if (waiting.inodeID == row.inodeID)
        return changeRow(db, SAME_CONTENT_SQL, {row.rowid, row.sumID, row.uid, row.gid, row.mtime});
    return addChangedVersion(db, row);
}

}  // namespace

int recordVersionRow(DbHandle* db, const RecordedFileRow& row, const char* name) {
    int rc = recordIntoRow(db, row);
    if (rc == SQLITE_NOTFOUND) {
        logMessage(name, LOG_ERROR, "Error updating Files table in database. err[%d]; no row of the catalogue waits for "
                   "this version", SQLITE_NOTFOUND);
        logMessage(nullptr, LOG_DEBUG, "19: src[%s] retcode[%d] (no row waits for this version)",
                   loggedName(name).c_str(), SQLITE_NOTFOUND);
        return SQLITE_NOTFOUND;
    }
    if (rc != 0) {
        logMessage(name, LOG_ERROR, "Error updating Files table in database. err[%d]; %s", rc,
                   databaseFailureText(db, rc).c_str());
        logMessage(nullptr, LOG_DEBUG, "19: src[%s] retcode[%d]", loggedName(name).c_str(), rc);
    }
    return rc;
}

// ---- Transactions -------------------------------------------------------------------

// The sums held in memory follow what the transactions keep: a digest
// whose row is taken back is forgotten (even when the taking back failed:
// a row listed twice is harmless, a row missing is not).
int beginTransaction(DbHandle* db) {
    if (sumsHeld(db)) heldSums.transactionMark = heldSums.added.size();
    return runKept(db, "BEGIN;");
}

int commitTransaction(DbHandle* db) {
    int rc = runKept(db, "END;");
    if (rc == 0 && sumsHeld(db)) {
        heldSums.added.clear();
        heldSums.transactionMark = heldSums.savepointMark = 0;
    }
    return rc;
}

int rollbackTransaction(DbHandle* db) {
    if (sumsHeld(db)) forgetAddedSince(heldSums.transactionMark);
    return runKept(db, "ROLLBACK;");
}

bool transactionStillOpen(DbHandle* db) {
    return transactionOpenSQL(connectionOf(db));
}

bool recordingWriteFailed(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

int openRecordingSavepoint(DbHandle* db) {
    if (sumsHeld(db)) heldSums.savepointMark = heldSums.added.size();
    return runKept(db, "SAVEPOINT recording;");
}

int releaseRecordingSavepoint(DbHandle* db) {
    return runKept(db, "RELEASE recording;");
}

int rollbackToRecordingSavepoint(DbHandle* db) {
    if (sumsHeld(db)) forgetAddedSince(heldSums.savepointMark);
    return runKept(db, "ROLLBACK TO recording;");
}

namespace {

std::string journalMode(DbHandle* db) {
    SqlStatement stmt(connectionOf(db), "PRAGMA journal_mode;");
    return stmt.step() == SQLITE_ROW ? stmt.text(0) : "";
}

}  // namespace

bool keepJournalInMemory(DbHandle* db) {
    if (!connectionOf(db) || journalMode(db) != "off") return false;
    return execSQL(db->connection, "PRAGMA journal_mode=MEMORY;", 0, 1) == SQLITE_OK && journalMode(db) == "memory";
}

void journalOff(DbHandle* db) {
    if (connectionOf(db)) execSQL(db->connection, "PRAGMA journal_mode=OFF;", 0, 1);
}

int keepTempFilesInMemory(DbHandle* db) {
    int previous = -1;
    {
        SqlStatement stmt(connectionOf(db), "PRAGMA temp_store;");
        if (stmt.status() != SQLITE_OK) return -1;
        if (stmt.step() == SQLITE_ROW) previous = (int)stmt.integer(0);
    }
    if (previous < 0 || previous == 2) return -1;
    return execSQL(db->connection, "PRAGMA temp_store=MEMORY;", 0, 1) == SQLITE_OK ? previous : -1;
}

void restoreTempStore(DbHandle* db, int previous) {
    if (!connectionOf(db) || previous < 0) return;
    execSQL(db->connection, previous == 1 ? "PRAGMA temp_store=FILE;" : "PRAGMA temp_store=DEFAULT;", 0, 1);
}
