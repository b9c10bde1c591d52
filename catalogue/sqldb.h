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

#include "foundation/context.h"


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
// One consistent copy of a database written into `target` (replaced whole,
// as saveDbHandle writes) through SQLite's backup interface: from the
// handle's connection while it is open, else from the file at `path`,
// opened read-only without following a link. 0 or SQLite's code.
int snapshotDatabase(const DbHandle* open, const char* path, const char* target);

// Rebuilds the open database compactly ("VACUUM"). 0 or SQLite's code.
int compactDatabase(DbHandle* handle);

// Saves the run's databases held in memory: the eight vault databases, then
// fsDb (only when every vault database was saved), then statusDb.
void saveContextDBs(EngineContext* ctx);
// The same order, closing each; an fsDb left unsaved is closed without
// saving.
void closeContextDBs(EngineContext* ctx);

// The SQLite shell on a database, on the program's own standard streams
// (the -db tool). Its exit status, or -1 when it could not be started or
// did not exit. While it runs the program ignores the terminal's interrupt
// and quit keys, as system() does: they are meant for the shell.
int runDatabaseShell(const char* database);

// The folder where a rebuild writes its dump script (the run's cache folder,
// set by the settings load). Empty: the database's own folder.
void setDbRebuildFolder(const std::string& folder);

// Tests only: the retry windows in milliseconds (opens, statements); 0 or
// less restores the defaults of 20 seconds.
void setSqlRetryWindows(int openMs, int statementMs);
