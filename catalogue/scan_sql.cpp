// Bound statements and the local clock shared by the scan, the merge, the
// filters and the storage report.
#include <sqlite3.h>

#include "catalogue/scan_int.h"
#include "catalogue/sqldb.h"

int bindSqlValues(sqlite3_stmt* stmt, std::initializer_list<SqlValue> values) {
    int index = 1;
    for (const SqlValue& v : values) {
        int rc;
        if (v.kind == SqlValue::INTEGER)
            rc = sqlite3_bind_int64(stmt, index, v.integer);
        else if (v.kind == SqlValue::TEXT)
            rc = sqlite3_bind_text(stmt, index, v.text, (int)v.length, SQLITE_TRANSIENT);
        else
            rc = sqlite3_bind_null(stmt, index);
        if (rc != SQLITE_OK) return index;
        index++;
    }
    return 0;
}

int queryFirstRow(sqlite3* db, const char* sql, std::initializer_list<SqlValue> values, sqlite3_stmt** out) {
    *out = nullptr;
    if (!db) return SQLITE_MISUSE;
    sqlite3_stmt* stmt = nullptr;
    int rc = prepareWithRetry(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    if (bindSqlValues(stmt, values) != 0) {
        rc = sqlite3_errcode(db);
        finalizeStatement(stmt);
        return rc != SQLITE_OK ? rc : SQLITE_MISUSE;
    }
    rc = stepWithRetry(stmt);
    if (rc == SQLITE_ROW) {
        *out = stmt;
        return rc;
    }
    finalizeStatement(stmt);
    return rc;
}

int runBoundSQL(sqlite3* db, const char* sql, std::initializer_list<SqlValue> values) {
    sqlite3_stmt* stmt = nullptr;
    int rc = queryFirstRow(db, sql, values, &stmt);
    finalizeStatement(stmt);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

FileTime localNowFileTime() {
    SystemTime now;
    GetLocalTime(&now);
    FileTime ft = 0;
    SystemTimeToFileTime(&now, &ft);
    return ft;
}
