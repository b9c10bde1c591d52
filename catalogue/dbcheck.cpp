// The statements of the database checks.
#include "catalogue/dbcheck.h"

#include <sqlite3.h>

#include "catalogue/sqldb_int.h"
#include "foundation/context.h"

namespace {

#define NOT_A_MARKER "inodeID NOT IN (0,-1,-2)"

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
        if (stmt.columnCount() > 1) counts->second = (uint64_t)stmt.integer(1);
    }
    return 0;
}

int dbCheckIds(const DbHandle* db, DbCheckIdList which, void (*visit)(int64_t id, void* data), void* data) {
    SqlStatement stmt(db ? db->connection : nullptr, ID_SQL[which]);
    int rc = stmt.first();
    while (rc == SQLITE_ROW) {
        visit(stmt.integer(0), data);
        rc = stmt.step();
    }
    return rc == SQLITE_DONE ? 0 : rc;
}
