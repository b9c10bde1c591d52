// The SQL layer: every database access of the engine goes through these
// calls. Connections open with retries, statements prepare and step with
// retries, and a DbHandle ties a database file to its connection and to the
// way the file is held (on disk, or loaded into memory and written back).
//
// Results are SQLite's primary result codes, passed through: 0 success,
// 5 busy, 6 locked, 8 read-only, 10 I/O error, 100 row, 101 done. The codes
// 5, 6, 8 and 10 are transient: retrying operations repeat on exactly these,
// within one deadline per operation (about 20 seconds).
//
// Values never become SQL text: statements take bound parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/context.h"

struct sqlite3;
struct sqlite3_stmt;

// True for the four codes that are worth waiting out.
bool isTransientSqlCode(int code);

// sqlite3_open_v2 with the given flags, repeated while transient (200 tries,
// 100 ms apart). Afterwards the file's mode is set to `mode` (not for
// ":memory:"). On failure *db is null.
int openDbWithRetry(const char* path, sqlite3** db, int flags, unsigned mode = 0640);

// Prepares one statement (sqlite3_prepare_v2); maxBytes <= 0 reads up to the
// terminator. Repeated while transient (400 tries, 50 ms apart). On failure
// *stmt is null.
int prepareWithRetry(sqlite3* db, const char* sql, int maxBytes, sqlite3_stmt** stmt,
                     const char** tail);
// One step, repeated while transient. 100 a row is ready, 101 done.
int stepWithRetry(sqlite3_stmt* stmt);
// Finalizes the statement; null gives 0.
int finalizeStatement(sqlite3_stmt* stmt);

// The text of a column, empty for NULL.
std::string columnText(sqlite3_stmt* stmt, int column);

// Statements owned by a scope.
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { finalizeStatement(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Runs every statement of the text from prepare to finalize. Unless quiet, a
// failure is logged at Debug (never forwarded to the message rows) and its
// code returned; quiet always gives 0. The whole text shares one retry
// deadline, and a transient failure resumes at the statement that failed.
int execSQL(sqlite3* db, const char* sql, int size, int quiet);
// The usual way to run a statement whose failure matters.
int execSQLRetry(sqlite3* db, const char* sql, int size);
inline int execSQLRetryEntry(sqlite3* db, const char* sql, int size) {
    return execSQLRetry(db, sql, size);
}
// The same, quiet: always 0.
int execSQLRetryQuiet(sqlite3* db, const char* sql, int size);

// "BEGIN;" and "END;", quietly. 0 (1 was an allocation failure).
int beginDBTransSQL(sqlite3* db);
int endDBTransSQL(sqlite3* db);

// Opens the file itself, read-write, created when missing; mode 1.
int openDbOnDisk(DbHandle* handle, const char* path);
// Loads the file (when it exists and is not empty) into a memory database;
// mode 2. A failed load leaves the handle closed.
int openDbInMemory(DbHandle* handle, const char* path);
// The encoding, page size and cache of the catalogue's databases (fs.db and
// the vault databases), on a handle just opened. A failure discards the
// handle (nothing is saved) and its code is the result.
int applyCatalogueSettings(DbHandle* handle);
// Writes an in-memory database to its file: a temporary file in the same
// folder is filled through the backup interface, flushed and renamed over the
// file. A failure leaves the old file whole and the memory database open; it
// is logged as an Error and its code returned. On disk or closed: 0.
int saveDbHandle(DbHandle* handle);
// Saves an in-memory database, closes the connection and clears the handle
// (whatever happened). The first failure's code is the result.
int closeDbHandle(DbHandle* handle);
// Closes without saving (an opener that failed half-way must not write a
// half-made memory database over the file). Clears the handle.
void discardDbHandle(DbHandle* handle);
// toFile 1: writes every page of the open database into the handle's file,
// atomically as saveDbHandle says. toFile 0: loads the handle's file into the
// open database.
int copyDatabase(sqlite3* db, DbHandle* handle, int toFile = 1);

// Saves the run's databases held in memory: the eight vault databases, then
// fsDb (only when every vault database was saved), then statusDb.
void saveContextDBs(EngineContext* ctx);
// The same order, closing each; an fsDb left unsaved is closed without
// saving.
void closeContextDBs(EngineContext* ctx);

// Whether this process rebuilt (or began to rebuild) the database file: its
// rows may be fewer than before, or older ones taken back from an earlier
// copy, so no deletion may go by its word in this run.
bool databaseRebuiltThisRun(const std::string& path);
// Tests only: forgets the rebuilds.
void forgetRebuiltDatabases();

// The folder where a rebuild writes its dump script (the run's cache folder,
// set by the settings load). Empty: the database's own folder.
void setDbRebuildFolder(const std::string& folder);

// Tests only: the retry windows in milliseconds (opens, statements); 0 or
// less restores the defaults of 20 seconds.
void setSqlRetryWindows(int openMs, int statementMs);
