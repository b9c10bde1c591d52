// The statements of the database checks.
#include "catalogue/dbcheck.h"

#include <sqlite3.h>

#include <memory>

#include "catalogue/sqldb_int.h"

namespace {

// Pasted into the statements as literal text. A NULL inodeID fails the test too, so such rows are
// left out along with the markers.
#define NOT_A_MARKER "inodeID NOT IN (0,-1,-2)"

// Indexed by DbCheckCount, so the order must follow that enum. Where a statement gives two counts,
// their difference shows repeated ids: the ids 5, 5 and 7 give 2 and 3.
const char* const COUNT_SQL[] = {
    "SELECT COUNT(DISTINCT inodeID),COUNT(inodeID) FROM Files WHERE " NOT_A_MARKER ";",
    "SELECT COUNT(*) FROM Files WHERE inodeID=0;",
    "SELECT COUNT(DISTINCT inodeID),COUNT(inodeID) FROM Inodes WHERE " NOT_A_MARKER ";",
    "SELECT COUNT(*) FROM Inodes WHERE inodeID IN (0,-1,-2);",
    "SELECT COUNT(DISTINCT blockID),COUNT(blockID) FROM Inodes;",
    "SELECT COUNT(*) FROM Inodes WHERE blockID=0 OR blockID=-1;",
    "SELECT COUNT(DISTINCT blockID),COUNT(blockID) FROM Blocks;",
    "SELECT COUNT(*) FROM Blocks WHERE blockID=0 OR blockID=-1;",
    "SELECT COUNT(*) FROM Blocks WHERE NOT EXISTS (SELECT 1 FROM Inodes WHERE Inodes.blockID=Blocks.blockID);",
};

// Indexed by DbCheckIdList, in that enum's order.
const char* const ID_SQL[] = {
    "SELECT DISTINCT inodeID FROM Files WHERE " NOT_A_MARKER " ORDER BY inodeID;",
    "SELECT DISTINCT inodeID FROM Inodes WHERE " NOT_A_MARKER " ORDER BY inodeID;",
    "SELECT DISTINCT blockID FROM Inodes WHERE NOT EXISTS (SELECT 1 FROM Blocks WHERE Blocks.blockID=Inodes.blockID) "
    "ORDER BY blockID;",
};

}  // namespace

int dbCheckCount(const DbHandle* db, DbCheckCount which, DbCountPair* counts) {
    *counts = DbCountPair();
    SqlStatement stmt(db ? db->connection : nullptr, COUNT_SQL[which]);
    int rc = stmt.first();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
    if (rc == SQLITE_ROW) {
        counts->first = (uint64_t)stmt.integer(0);
        // Statements with a single column leave the second count at 0.
        if (stmt.columnCount() > 1) counts->second = (uint64_t)stmt.integer(1);
    }
    return 0;
}

int dbCheckIds(const DbHandle* db, DbCheckIdList which, void (*visit)(int64_t id, void* data), void* data) {
    SqlStatement stmt(db ? db->connection : nullptr, ID_SQL[which]);
    int rc = stmt.first();
    while (rc == SQLITE_ROW) {
        // Runs between two steps, while the read statement is still open on this connection.
        visit(stmt.integer(0), data);
        rc = stmt.step();
    }
    return rc == SQLITE_DONE ? 0 : rc;
}

namespace {

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// A file from a vault may hold anything: no view or trigger of it runs
// functions with side effects, and it cannot corrupt itself on purpose.
void makeDefensive(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

}  // namespace

int quickCheckForeignDatabase(const char* path, std::string* why) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Takes ownership before the result is looked at, because SQLite usually hands out a
    // connection even when the open fails, and that one must be closed too.
    std::unique_ptr<sqlite3, ConnectionCloser> db(raw);
    if (rc != SQLITE_OK) {
        *why = raw ? sqlite3_errmsg(raw) : "cannot be opened";
        return rc;
    }
    // Must come before the first statement, since the check itself makes SQLite read the file's
    // schema.
    makeDefensive(raw);
    SqlStatement check(raw, "PRAGMA quick_check;");
    std::string findings;
    // A sound file yields the single row "ok", a damaged one a row for each finding; these are
    // joined with "; ".
    while ((rc = check.step()) == SQLITE_ROW) {
        std::string line = check.text(0);
        if (line == "ok") continue;
        if (!findings.empty()) findings += "; ";
        findings += line;
    }
    // SQLite reads the file lazily, so one that is no database at all usually opens without error
    // and fails only here. Such a failure takes precedence over findings gathered before it.
    if (rc != SQLITE_DONE) {
        *why = sqlite3_errmsg(raw);
        return rc;
    }
    if (!findings.empty()) {
        *why = findings;
        return -1;
    }
    return 0;
}
