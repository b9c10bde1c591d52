// The rows of a vault database set aside, taken back into the current one.
#include "catalogue/setaside.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "catalogue/sqldb_int.h"
#include "foundation/logger.h"

namespace {

// Copies block rows and block lists from a second SQLite file, attached under the name setaside,
// into the current database. takeBackSetAsideRows leads: it attaches the file, notes the caller's
// present blocks in a temporary table, copies the rows in one grouped write, then drops the table
// and detaches. These steps must share one connection, since the attachment and the temporary
// table belong to it. The caller can read the block ids from the file beforehand with
// forEachSetAsideBlock, which opens it separately and read-only.
const char SET_ASIDE_SUFFIX[] = ".away";

// "vault" and four digits and ".db".
bool isCurrentVaultDatabaseName(const std::string& name) {
    // Twelve is 5 + 4 + 3, as in "vault0042.db". Testing the length first keeps the compares and
    // the digit loop in range.
    if (name.size() != 12 || name.compare(0, 5, "vault") != 0 || name.compare(9, 3, ".db") != 0) return false;
    for (size_t i = 5; i < 9; i++)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// The blocks whose objects are in the vault again, in a table of the
// connection's own (dropped by takeBackSetAsideRows when it ends).
int notePresentBlocks(sqlite3* db, const std::vector<int64_t>& present) {
    int rc = execSQL(db, "CREATE TEMP TABLE IF NOT EXISTS TakenBackBlocks (blockID INTEGER PRIMARY KEY);", 0, 0);
    // Empties a table that an earlier run on this connection may have left, whose ids would
    // otherwise be taken as present.
    if (rc == SQLITE_OK) rc = execSQL(db, "DELETE FROM temp.TakenBackBlocks;", 0, 0);
    if (rc != SQLITE_OK) return rc;
    // Prepared only now, as the table must exist first. OR IGNORE lets the same id occur twice in
    // the list.
    SqlStatement noting(db, "INSERT OR IGNORE INTO temp.TakenBackBlocks (blockID) VALUES (?1);");
    for (int64_t blockID : present) {
        rc = noting.run({blockID});
        noting.reset();
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

int countOne(sqlite3* db, const char* sql, uint64_t* count) {
    SqlStatement counting(db, sql);
    int rc = counting.first();
    // A count yields one row, so an end without a row is turned into an error.
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    *count = (uint64_t)counting.integer(0);
    return SQLITE_OK;
}

const char CONTENTS_LEFT_SQL[] =
    "SELECT COUNT(DISTINCT inodeID) FROM setaside.Inodes c WHERE NOT EXISTS (SELECT 1 FROM main.Inodes i WHERE "
    "i.inodeID=c.inodeID);";
// The bare blockID term leaves out rows whose id is 0 or null.
const char BLOCKS_LEFT_SQL[] =
    "SELECT COUNT(DISTINCT blockID) FROM setaside.Blocks c WHERE blockID AND NOT EXISTS (SELECT 1 FROM main.Blocks b "
    "WHERE b.blockID=c.blockID);";

// The block rows, then the block lists whose every block is listed now:
// a list is taken whole or not at all, never mixed with another.
int takeRows(sqlite3* db, SetAsideTakeBack* result) {
    // The file may list a block several times; the smallest rowid of each id picks one row. Blocks
    // the current database already has keep their own row.
    static const char* const withKeys =
        "INSERT INTO main.Blocks (blockID,i1,i2,i3,i4,bytes,rh) SELECT blockID,i1,i2,i3,i4,bytes,rh FROM "
        "setaside.Blocks c WHERE c.rowid IN (SELECT MIN(rowid) FROM setaside.Blocks WHERE blockID IN (SELECT "
        "blockID FROM temp.TakenBackBlocks) GROUP BY blockID) AND NOT EXISTS (SELECT 1 FROM main.Blocks b WHERE "
        "b.blockID=c.blockID);";
    // A file older than the rolling keys has no rh column: its blocks get
    // none (-1), as the migration gives them.
    static const char* const withoutKeys =
        "INSERT INTO main.Blocks (blockID,i1,i2,i3,i4,bytes) SELECT blockID,i1,i2,i3,i4,bytes FROM setaside.Blocks c "
        "WHERE c.rowid IN (SELECT MIN(rowid) FROM setaside.Blocks WHERE blockID IN (SELECT blockID FROM "
        "temp.TakenBackBlocks) GROUP BY blockID) AND NOT EXISTS (SELECT 1 FROM main.Blocks b WHERE "
        "b.blockID=c.blockID);";
    // The inner double NOT EXISTS refuses a list with any block missing from main: with blocks 1,
    // 2 and 3 listed and only 1 and 2 in main, no row is taken. It must therefore run after the
    // block insert.
    static const char* const lists =
        "INSERT INTO main.Inodes (inodeID,blockID,blocknum) SELECT DISTINCT inodeID,blockID,blocknum FROM "
        "setaside.Inodes c WHERE NOT EXISTS (SELECT 1 FROM main.Inodes i WHERE i.inodeID=c.inodeID) AND NOT EXISTS "
        "(SELECT 1 FROM setaside.Inodes x WHERE x.inodeID=c.inodeID AND NOT EXISTS (SELECT 1 FROM main.Blocks b "
        "WHERE b.blockID=x.blockID));";
    // What was taken is found by difference: 10 blocks missing before and 3 after means 7 taken.
    uint64_t blocksBefore = 0, contentsBefore = 0;
    int rc = countOne(db, BLOCKS_LEFT_SQL, &blocksBefore);
    if (rc == SQLITE_OK) rc = countOne(db, CONTENTS_LEFT_SQL, &contentsBefore);
    if (rc != SQLITE_OK) return rc;
    rc = execSQL(db, withKeys, 0, 1);
    // A missing rh column fails the first statement before it writes a row, so this one starts
    // from the same state.
    if (rc != SQLITE_OK) rc = execSQL(db, withoutKeys, 0, 0);
    if (rc == SQLITE_OK) rc = execSQL(db, lists, 0, 0);
    if (rc == SQLITE_OK) rc = countOne(db, BLOCKS_LEFT_SQL, &result->blocksLeft);
    if (rc == SQLITE_OK) rc = countOne(db, CONTENTS_LEFT_SQL, &result->contentsLeft);
    if (rc != SQLITE_OK) return rc;
    // Cannot wrap below zero, as the inserts only add to main and so can only lower the number
    // left.
    result->blocks = blocksBefore - result->blocksLeft;
    result->contents = contentsBefore - result->contentsLeft;
    return SQLITE_OK;
}

int attachSetAside(sqlite3* db, const std::string& path) {
    SqlStatement attach(db, "ATTACH DATABASE ?1 AS setaside;");
    // The path is bound, so a quote in it cannot break the statement.
    return attach.run({path});
}

}  // namespace

std::string setAsideVaultDatabasePath(const std::string& database) {
    return database + SET_ASIDE_SUFFIX;
}

bool isVaultDatabaseFileName(const std::string& name) {
    size_t suffix = sizeof(SET_ASIDE_SUFFIX) - 1;
    // Takes off one suffix only: "vault0042.db.away" is accepted, the same name with a second
    // ".away" is not.
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, SET_ASIDE_SUFFIX) == 0)
        return isCurrentVaultDatabaseName(name.substr(0, name.size() - suffix));
    return isCurrentVaultDatabaseName(name);
}

bool setAsideDatabaseExists(const std::string& path) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path counts as absent, in line with
    // the NOFOLLOW open below.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int forEachSetAsideBlock(const std::string& path, StoredBlockRow row, void* arg) {
    DbHandle file;
    int rc = sqlite3_open_v2(path.c_str(), &file.connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) rc = forEachStoredBlock(&file, row, arg);
    // Also reached when the open failed, since SQLite usually hands out a connection even then;
    // closing a null one does nothing.
    sqlite3_close(file.connection);
    return rc;
}

int takeBackSetAsideRows(DbHandle* current, const std::string& setAside, const std::vector<int64_t>& present,
                         SetAsideTakeBack* result) {
    *result = SetAsideTakeBack{};
    sqlite3* db = current ? current->connection : nullptr;
    // A transaction already open on the connection is refused; the detach at the end would fail
    // while it still held the attached file.
    if (!db || !sqlite3_get_autocommit(db)) return SQLITE_MISUSE;
    int rc = attachSetAside(db, setAside);
    if (rc != SQLITE_OK) return rc;
    rc = notePresentBlocks(db, present);
    if (rc == SQLITE_OK) {
        bool grouped = beginGroupedWrites(db);
        rc = grouped ? takeRows(db, result) : SQLITE_BUSY;
        // Its return value replaces rc, so a failure in ending the write is reported too.
        rc = endGroupedWrites(db, grouped, rc);
        // takeRows may have filled in the counts before the write failed, and they must not tell
        // of rows that were not kept.
        if (rc != SQLITE_OK) *result = SetAsideTakeBack{};
    }
    execSQL(db, "DROP TABLE IF EXISTS temp.TakenBackBlocks;", 0, 1);
    // Runs after success and failure alike, once the write has ended. With the name still
    // attached, the next call's ATTACH would fail. The results of both clean-up statements leave
    // rc as it was.
    execSQL(db, "DETACH DATABASE setaside;", 0, 1);
    return rc;
}
