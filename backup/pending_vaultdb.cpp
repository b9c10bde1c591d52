// Stand-in for the vault databases' listing of block keys until the
// catalogue provides it: the same query straight through SQLite.
#include <sqlite3.h>

#include "backup/rhashtable.h"
#include "foundation/context.h"

int forEachBlockKey(DbHandle* db, BlockKeyRow row, void* arg) {
    if (!db || !db->connection) return SQLITE_MISUSE;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db->connection, "SELECT DISTINCT blockID,rh FROM Blocks WHERE rh != -1;", -1, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (row(arg, sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)) != 0) {
            rc = SQLITE_DONE;
            break;
        }
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? 0 : rc;
}
