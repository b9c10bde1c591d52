// The GUI handlers' database opens.
#include "catalogue/gui_sql.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"

int openDbReadOnly(DbHandle* handle, const char* path) {
    if (!handle || !path) return SQLITE_MISUSE;
    struct stat st;
    // A missing file ends here, before the opener is tried; the mode read here is also the one
    // handed to it below.
    if (stat(path, &st) != 0) return SQLITE_CANTOPEN;
    sqlite3* db = nullptr;
    // The opener sets the file's mode afterwards: a reader keeps the one it has.
    int rc = openDbWithRetry(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, st.st_mode & 07777);
    // The handle is filled only after a successful open, so a failure leaves its earlier fields
    // untouched.
    if (rc != SQLITE_OK) return rc;
    handle->path = path;
    handle->connection = db;
    handle->mode = DB_ON_DISK;
    return SQLITE_OK;
}

int probeMemoryDatabases() {
    sqlite3* first = nullptr;
    sqlite3* second = nullptr;
    int rc = openDbWithRetry(":memory:", &first, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
    if (rc == SQLITE_OK) rc = openDbWithRetry(":memory:", &second, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
    // sqlite3_close does nothing with a null pointer, so a connection that was never opened needs
    // no test.
    sqlite3_close(second);
    sqlite3_close(first);
    return rc;
}
