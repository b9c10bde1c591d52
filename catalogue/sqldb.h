// The databases of the engine: a DbHandle ties a database file to its
// connection and to the way the file is held (on disk, or loaded into
// memory and written back). Opening, saving, closing, copies, rebuilds and
// the SQLite shell. Only catalogue/ holds SQL and reaches SQLite; other
// folders ask the catalogue's headers, by name, for what they need (the SQL
// layer itself, statements and retries, is catalogue/sqldb_int.h).
//
// Results are SQLite's primary result codes, passed through: 0 success,
// 5 busy, 6 locked, 8 read-only, 10 I/O error, 100 row, 101 done.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/db_handles.h"



// Opens the file itself, read-write, created when missing; mode 1.
int openDbOnDisk(DbHandle* handle, const char* path);
// Loads the file (when it exists and is not empty) into a memory database;
// mode 2. A failed load leaves the handle closed.
int openDbInMemory(DbHandle* handle, const char* path);
// The encoding, page size and cache of the catalogue's databases (fs.db and
// the vault databases), on a handle just opened. A failure discards the
// handle (nothing is saved) and its code is the result.
int applyCatalogueSettings(DbHandle* handle);
// Gives back the pages of the handle's cache that no statement holds: a
// later read takes them from the file again. Nothing for a closed handle.
void releaseCachedPages(DbHandle* handle);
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
// One consistent copy of a database written into `target`, a working file
// (replaced whole, but not flushed to disk: it is copied and removed within
// the run) through SQLite's backup interface: from the handle's connection
// while it is open, else from the file at `path`, opened read-only without
// following a link. 0 or SQLite's code.
int snapshotDatabase(const DbHandle* open, const char* path, const char* target);

// Rebuilds the open database compactly ("VACUUM"). 0 or SQLite's code.
int compactDatabase(DbHandle* handle);

// The pages of an open database, and how many of them are free: left by
// deleted rows and dropped indexes, waiting to be reused.
struct DbPageCounts {
    int64_t pages = 0;
    int64_t freePages = 0;
};
// 0 or SQLite's code.
int readPageCounts(const DbHandle* handle, DbPageCounts* counts);

// What tells a database's content unchanged between two looks: the rows
// its connection changed, its schema's version and the commits of other
// connections. Equal marks: nothing was written in between (a compaction,
// which changes none of them, excepted).
struct DbChangeMark {
    int64_t ownChanges = -1;
    int64_t schemaVersion = -1;
    int64_t otherCommits = -1;
    bool operator==(const DbChangeMark&) const = default;
};
// 0 or SQLite's code.
int readChangeMark(const DbHandle* handle, DbChangeMark* mark);

// The file of a database on disk kept still while it is read as it is,
// instead of through a snapshot: a read transaction on the handle's own
// connection keeps every other connection from committing into the file,
// and no hot journal can exist beneath it; the connection's page cache
// does not spill into the file meanwhile. The file is to be opened once and
// closed only when all of it is read, with no write of the connection
// before the hold ends: closing any descriptor of a file drops every lock
// this process holds on it (POSIX locks), the hold's with them. A database
// in memory, in write-ahead-log mode (whose committed pages may live beside
// the file), already inside a transaction, or whose read fails cannot be
// held: held() is false, and the copy goes through snapshotDatabase.
class DatabaseFileHold {
public:
    explicit DatabaseFileHold(const DbHandle* handle);
    ~DatabaseFileHold();
    DatabaseFileHold(const DatabaseFileHold&) = delete;
    DatabaseFileHold& operator=(const DatabaseFileHold&) = delete;
    bool held() const { return connection_ != nullptr; }

private:
    sqlite3* connection_ = nullptr;
};

// ---- The words of a failure ----------------------------------------------------
// What a line that names a database failure by its code says after it:
// SQLite's message and the name of its extended code, the system's error
// where SQLite met one, the database's file and, when the disk is full, so
// and how much room its folder has left, as in
//   "database or disk is full (SQLITE_FULL) in [/x/fs.db]; the disk is full:
//    0 bytes free in [/x]".
// The failure described is the last one this thread met on the handle's
// connection or file when its code is `code` (a rollback since has not
// erased it), else the connection's own state when that is still the
// failure, else the code alone. A null handle gives the code's words.
std::string databaseFailureText(const DbHandle* handle, int code);
// The same for a database file without an open handle (its open failed).
std::string databaseFileFailureText(const std::string& path, int code);

// Saves the run's databases held in memory: the eight vault databases, then
// fsDb (only when every vault database was saved), then statusDb.
void saveContextDBs(DbHandles* ctx);
// The same order, closing each; an fsDb left unsaved is closed without
// saving.
void closeContextDBs(DbHandles* ctx);

// Whether this process rebuilt (or began to rebuild) the database file: its
// rows may be fewer than before, or older ones taken back from an earlier
// copy, so no deletion may go by its word in this run.
bool databaseRebuiltThisRun(const std::string& path);
// Tests only: forgets the rebuilds.
void forgetRebuiltDatabases();
// The SQLite shell on a database, on the program's own standard streams
// (the -db tool). Its exit status, or -1 when it could not be started or
// did not exit. While it runs the program ignores the terminal's interrupt
// and quit keys, as system() does: they are meant for the shell.
int runDatabaseShell(const char* database);

