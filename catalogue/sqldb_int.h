// The SQL layer under the catalogue: retries, statements, the bound-statement
// helper, and the pieces shared by the openers of the database kinds. Not
// for use outside catalogue/ (tests excepted).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "catalogue/sqldb.h"
#include "foundation/db_handles.h"

struct sqlite3;
struct sqlite3_stmt;

// ---- Retries and statements -----------------------------------------------------
// The codes 5, 6, 8 and 10 are transient: retrying operations repeat on
// exactly these, within one deadline per operation (about 20 seconds).
// Values never become SQL text: statements take bound parameters.

// True for the four codes that are worth waiting out.
bool isTransientSqlCode(int code);

// The mode of every database file, its journals and the copies kept of it:
// they hold the names of the computer's files and the vaults' accounts.
constexpr unsigned DATABASE_FILE_MODE = 0600;

// sqlite3_open_v2 with the given flags, repeated while transient (200 tries,
// 100 ms apart). A file that the open is to create is made with `mode`
// first; afterwards the file's mode is set to `mode`, and its journals and
// kept copies (<path>.old, .old1, ...) lose the bits that `mode` lacks (not
// for ":memory:"). On failure *db is null.
int openDbWithRetry(const char* path, sqlite3** db, int flags, unsigned mode = DATABASE_FILE_MODE);

// Prepares one statement (sqlite3_prepare_v2); maxBytes <= 0 reads up to the
// terminator. Repeated while transient (400 tries, 50 ms apart). On failure
// *stmt is null.
int prepareWithRetry(sqlite3* db, const char* sql, int maxBytes, sqlite3_stmt** stmt,
                     const char** tail);
// One step, repeated while transient. 100 a row is ready, 101 done. A step
// that failed inside a transaction which SQLite then ended is not repeated:
// it would run by itself, in autocommit.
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
// The page cache of each catalogue connection, in KiB (applyCatalogueSettings).
#define CATALOGUE_CACHE_KIB "16384"
int execSQLRetry(sqlite3* db, const char* sql, int size);
inline int execSQLRetryEntry(sqlite3* db, const char* sql, int size) {
    return execSQLRetry(db, sql, size);
}
// The same, quiet: always 0.
int execSQLRetryQuiet(sqlite3* db, const char* sql, int size);
// A statement whose own error means nothing (SQLITE_ERROR: a column that is
// there already, an index on a column an older file lacks), run quietly:
// SQLITE_OK for that. Any other failure (a full disk, an I/O error) is
// returned, and so is the one that ended the transaction the statement ran
// in (SQLite takes a whole transaction back on a full disk or an I/O
// error): what follows such a loss would commit piece by piece, apart from
// the writes the transaction lost, so the caller stops.
int execSQLOptional(sqlite3* db, const char* sql);

// "BEGIN;" quietly: 0 (1 was an allocation failure).
int beginDBTransSQL(sqlite3* db);
// "END;" quietly: SQLITE_OK, or the failure's code, after which the
// transaction is rolled back if it is still open. A caller whose writes
// matter checks it: they are then lost.
int endDBTransSQL(sqlite3* db);
// Whether the connection is inside a transaction. A write that fails (a
// full disk, an I/O error) may make SQLite roll the whole transaction back
// on its own; every statement after that commits by itself, unless the
// writer asks this first.
bool transactionOpenSQL(sqlite3* db);

// Statements that would each commit on their own (a schema's, a set of
// indexes) grouped in one transaction: one commit, with its flushes to
// disk, in place of one per statement. Nothing is begun inside an open
// transaction or when BEGIN fails: the statements then commit one by one.
// true when it began one.
bool beginGroupedWrites(sqlite3* db);
// Ends what beginGroupedWrites began (began false: nothing to end): commits
// when rc is SQLITE_OK, else rolls back. rc, or the failure of the commit
// (the group then rolled back), or, when SQLite took the group back on its
// own, the failure that made it do so (not the commit's "no transaction is
// active").
int endGroupedWrites(sqlite3* db, bool began, int rc);

// toFile 1: writes every page of the open database into the handle's file,
// atomically as saveDbHandle says. toFile 0: loads the handle's file into the
// open database.
int copyDatabase(sqlite3* db, DbHandle* handle, int toFile = 1);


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

// One value to bind: an integer, a real, a text, a blob or NULL. Texts and
// blobs are copied when bound.
struct SqlValue {
    enum Kind : int { INTEGER, REAL, TEXT, BLOB, NUL } kind;
    int64_t integer = 0;
    double real = 0;
    const void* bytes = nullptr;
    size_t length = 0;
    SqlValue(int64_t v) : kind(INTEGER), integer(v) {}
    SqlValue(int v) : kind(INTEGER), integer(v) {}
    SqlValue(uint64_t v) : kind(INTEGER), integer((int64_t)v) {}
    SqlValue(double v) : kind(REAL), real(v) {}
    SqlValue(const std::string& s) : kind(TEXT), bytes(s.data()), length(s.size()) {}
    SqlValue(const char* s) : kind(s ? TEXT : NUL), bytes(s), length(s ? strlen(s) : 0) {}
    static SqlValue blob(const void* data, size_t size) {
        SqlValue v((int64_t)0);
        v.kind = BLOB;
        v.bytes = data;
        v.length = size;
        return v;
    }
    static SqlValue null() {
        SqlValue v((int64_t)0);
        v.kind = NUL;
        return v;
    }
};

// How a statement is prepared: afresh and finalized at its end, or taken
// from its connection's cache of prepared statements and handed back, reset,
// at its end (SQL_KEEP; only for fixed texts: each distinct text stays
// prepared until its connection closes). Only the connections of DbHandle
// openers and of ostrel.db have a cache; on others SQL_KEEP prepares afresh.
enum SqlReuse { SQL_ONCE = 0, SQL_KEEP = 1 };

// One statement from its prepare to its end: prepared with the busy retries
// of prepareWithRetry, values bound by their type to ?1, ?2, ..., stepped
// with those of stepWithRetry (a transient code is waited out within one
// window per step), then finalized or handed back to the cache. A failure
// of the prepare or of a bind is kept: every later step gives its code.
class SqlStatement {
public:
    SqlStatement(sqlite3* db, const char* sql, int reuse = SQL_ONCE);
    SqlStatement(sqlite3* db, const std::string& sql) : SqlStatement(db, sql.c_str(), SQL_ONCE) {}
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    // SQLITE_OK while the prepare and every bind succeeded, else the first
    // failure's code (SQLITE_MISUSE for a null connection or text).
    int status() const { return rc_; }
    // Binds the values to ?1, ?2, ...: SQLITE_OK or the failure's code.
    int bind(std::initializer_list<SqlValue> values);
    // Binds one value to ?index.
    int bindAt(int index, const SqlValue& value);
    // The index (1-based) of the first bind that failed; 0 when none did.
    int failedBind() const { return failedBind_; }
    // One step: SQLITE_ROW (read the row with the column calls),
    // SQLITE_DONE, or the failure's code.
    int step();
    // Binds the values and steps once.
    int first(std::initializer_list<SqlValue> values = {});
    // Binds the values and steps to the end, rows ignored: SQLITE_OK, or
    // the failure's code.
    int run(std::initializer_list<SqlValue> values = {});
    // Back to before the first step, bindings cleared, for another round.
    void reset();

    // Columns of the current row.
    int columnCount() const;
    bool isNull(int column) const;
    int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;  // empty for NULL
    // Rows changed by the last step of an INSERT, UPDATE or DELETE.
    int changes() const;
    // The text with the values in place, for error lines.
    std::string expanded() const;
    const char* sqlText() const { return sql_ ? sql_ : ""; }
    sqlite3_stmt* handle() const { return stmt_; }

private:
    sqlite3* db_ = nullptr;
    const char* sql_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;
    int rc_ = 0;
    int failedBind_ = 0;
};

// The Debug line of a statement whose failure matters but does not stop the
// caller (never forwarded to the message rows).
void logSqlFailure(int rc, sqlite3* db, const char* sql);

// ---- The words of a failure (databaseFailureText of sqldb.h) -------------------

// What is known of one failure.
struct SqlFailureFacts {
    int code = 0;         // SQLite's code, extended where known
    int systemErrno = 0;  // the system's error SQLite met (0: none)
    std::string message;  // SQLite's message ("" for its standard text of the code)
    std::string path;     // the database's file ("" when none is known)
};
// The words of the facts; the free space is read from the file's folder.
std::string sqlFailureWords(const SqlFailureFacts& facts);
// The words of a failure on a connection (null: none), with the file when
// `path` is given (else the connection's main file).
std::string sqlFailureText(sqlite3* db, int code, const char* path = nullptr);
// Keeps the connection's failure for this thread's next words (the layer's
// prepares, steps and opens call it). Success codes are ignored. With
// `path` the failure is the file's: the connection is about to be closed
// (an open that failed).
void noteSqlFailure(sqlite3* db, int code, const char* path = nullptr);
// The same for a failure of a file that has no connection.
void noteSqlFileFailure(const char* path, int code, int systemErrno);
// The code of the last failure noted on the connection (by any thread for a
// handle's connection, else by this one); SQLITE_OK when none is known.
int lastNotedFailureCode(const sqlite3* db);
// Whether the failure (the code, on the file at `path`) found no room: the
// disk full or the disk quota used up. A rebuild of the file could not be
// written either, and says nothing of damage.
bool failureFoundNoRoom(const std::string& path, int code);
// A handle's connection, from its open to its close: the file it stands
// for, named as the handle names it, and its last failure, whichever thread
// met it.
void registerHandleConnection(const sqlite3* db, const std::string& path);
void forgetHandleConnection(const sqlite3* db);

// The connection's cache of prepared statements: opened by the DbHandle
// openers (and ostrel.db's), dropped (every statement finalized) before the
// connection closes.
void keepConnectionStatements(sqlite3* db);
void dropConnectionStatements(sqlite3* db);

// Makes the layer that combines each rollback journal's appends into fewer
// writes SQLite's default file layer (sqlvfs.cpp). Before any connection
// opens; false when SQLite's own layer is kept.
bool registerJournalCombiningVfs();
