// Pieces of the SQL layer shared by the openers of the three database kinds
// (fs.db, the vault databases, status.db). Not for use outside catalogue/.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "foundation/context.h"

struct sqlite3;

// Binds the values to ?1, ?2, ... and runs the statement to its end within
// one retry deadline. A failure is logged at Debug (not forwarded) and its
// code returned.
int execSQLRetryWith(sqlite3* db, const char* sql, std::initializer_list<int64_t> values);

// The journal statement chosen by the dbjournal setting: 0 OFF, 1 DELETE,
// 2 PERSIST, 3 TRUNCATE, 4 MEMORY, 5 WAL, any other value none; OFF for a
// database held in memory. Runs it and logs its outcome; never fails.
const char* journalStatementFor(int journal, int onDisk);
void applyJournalMode(DbHandle* handle, int journal, int onDisk);

// A kind of database as the rebuild sees it.
struct DbKind {
    const char* label;       // "fs.db", "vault.db", "status.db" in progress lines
    const char* scriptStem;  // the dump script's name begins with it
    // Gives a file its kind's schema (creating or migrating it) on disk and
    // closes it again: 0 or an SQL code.
    int (*prepareFile)(const char* path);
    // Adds to a rebuilt file the rows of an intact earlier copy of the same
    // database (attached as "copy") that it lacks; null for a kind whose
    // older rows would not hold true any more. 0 or an SQL code.
    int (*takeFromCopy)(sqlite3* rebuilt);
};

// What a rebuild came to besides its step.
struct RebuildOutcome {
    // A table holds fewer rows than before, or the damaged file's rows could
    // not be counted at all: rows may be lost (an Error of the run).
    bool rowsLost = false;
    std::string intactCopy;  // the earlier copy whose rows were taken ("": none)
};

// Rebuilds a damaged database through the sqlite3 shell: dumps it into a
// script made with O_EXCL in the rebuild folder, replays the script into an
// empty file beside it, migrates that file with the kind's schema, adds the
// rows of the newest intact earlier copy (<path>.old, <path>.old1, ... that
// passes "PRAGMA quick_check") where the kind takes them and rows may have
// been lost (the dump met errors, or fewer or uncountable rows), compares
// the row counts (rows lost are an Error) and swaps the files, keeping the old one
// under the first free name of <path>.old, <path>.old1, ... With verbose
// set, progress lines go to the standard error. 0, or the step that failed:
// 2 the shell could not run, 3 the script could not be written, 4 the dump
// failed, 5 the new file could not be made, 6 the files could not be
// swapped, 7 the replay reported errors (the rebuilt file is in place).
int rebuildDatabase(const char* path, int verbose, const DbKind& kind, RebuildOutcome* outcome = nullptr);

// Opens with the kind's opener and, when the run verifies its databases,
// checks the file: files above 268,435,455 bytes by the counting statements,
// smaller ones by "PRAGMA quick_check(1);". A file that fails is rebuilt and
// opened again; that open's code is the result. rebuiltWithLoss (may be
// null) tells whether a rebuild may have lost rows.
using DbOpener = int (*)(const char* path, DbHandle* handle, int journal, int onDisk);
int openAndVerifyDatabase(const char* path, DbHandle* handle, int journal, int onDisk,
                          DbOpener opener, const char* const* countStatements, int countCount,
                          const DbKind& kind, bool* rebuiltWithLoss = nullptr);

// ---- Bound statements ----------------------------------------------------------
struct sqlite3_stmt;

// One value to bind: an integer, a text, or NULL.
struct SqlValue {
    enum Kind { INTEGER, TEXT, NUL } kind;
    int64_t integer = 0;
    const char* text = nullptr;
    size_t length = 0;
    SqlValue(int64_t v) : kind(INTEGER), integer(v) {}
    SqlValue(int v) : kind(INTEGER), integer(v) {}
    SqlValue(uint64_t v) : kind(INTEGER), integer((int64_t)v) {}
    SqlValue(const std::string& s) : kind(TEXT), text(s.data()), length(s.size()) {}
    static SqlValue null() {
        SqlValue v((int64_t)0);
        v.kind = NUL;
        return v;
    }
};

// Binds the values to ?1, ?2, ... (texts are copied). 0, or the number
// (1-based) of the first bind that failed.
int bindSqlValues(sqlite3_stmt* stmt, std::initializer_list<SqlValue> values);
// Prepares, binds and steps once: SQLITE_ROW with *stmt holding the row
// (finalize it), SQLITE_DONE, or the failure's code (*stmt null).
int queryFirstRow(sqlite3* db, const char* sql, std::initializer_list<SqlValue> values, sqlite3_stmt** stmt);
// Prepares, binds and runs to the end: SQLITE_OK or the failure's code.
int runBoundSQL(sqlite3* db, const char* sql, std::initializer_list<SqlValue> values);
