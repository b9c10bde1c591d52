// Pieces shared by the scan, its catalogue writers, the merge, the filters
// and the storage report. Not for use outside catalogue/.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

#include "catalogue/scan.h"
#include "foundation/sha256.h"

// The identity of a path as fs.db stores it.
inline int64_t pathId(const std::string& text) {
    uint8_t digest[32];
    return hashTextToId(text.c_str(), digest);
}

// The registered status writers (members may be null).
const ScanStatusHooks& scanStatusHooks();
// Null-safe calls of the hooks.
void scanStage(EngineContext* ctx, const char* stage);
void scanTouch();
void scanProgress(EngineContext* ctx);

// Every catalogue write of the walk runs under this lock, so that the walk's
// writes never interleave with other users of the fs.db connection.
extern std::mutex scanMutex;

// Folders and files of this scan's selections that could not be reached
// (missing, or not openable): the merge must not age away what lies below
// them. Paths without a trailing "/".
void clearUnreachableSelections();
void noteUnreachableSelection(const std::string& path);

// The current local time as FileTime ticks (the catalogue's clock for scan
// times, cut-offs and deletion dates).
FileTime localNowFileTime();

// One day in FileTime ticks.
constexpr int64_t TICKS_PER_DAY = 864000000000LL;

// ---- Bound statements ----------------------------------------------------------
struct sqlite3;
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
