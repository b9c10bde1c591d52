// fs.db: schema, migrations, opening, rebuild and the shared lookups.
#include "catalogue/fsdb.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "catalogue/entry_sql_int.h"
#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "foundation/logger.h"
#include "foundation/sha256.h"
#include "foundation/testseam.h"
#include "foundation/text.h"

namespace {

enum SchemaStep { FATAL, QUIET };
struct SchemaStatement {
    SchemaStep step;
    const char* sql;
};

// The scan's list of the files it met: read only by the merge. Its walk
// writes it without them (see dropScanListIndexesFSDB).
constexpr const char* SCAN_LIST_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS ix_multi1S ON ScanFileList (dirID,fileID);",
    "CREATE INDEX IF NOT EXISTS ix_dirIDS ON ScanFileList (dirID);",
    "CREATE INDEX IF NOT EXISTS ix_multi2S ON ScanFileList (fileID,bytes,date);",
};
const char* const SCAN_LIST_INDEX_NAMES[] = {"ix_multi1S", "ix_dirIDS", "ix_multi2S"};

// Of those, the one a statement of the merge reads (its look-ups and
// groups by fileID). The merge sorts the list by folder in memory, so the
// two by folder are built only by the schema, on the empty list of an open.
constexpr size_t SCAN_LIST_MERGE_INDEX = 2;
static_assert(std::string_view(SCAN_LIST_INDEXES[SCAN_LIST_MERGE_INDEX]).find(" ON ScanFileList (fileID,") !=
              std::string_view::npos);

// Sums by digest: read only by the recording's look-up of a sum (see
// dropSumDigestIndexFSDB).
constexpr const char SUM_DIGEST_INDEX_TEXT[] = "CREATE INDEX IF NOT EXISTS ix_is ON Sums (i1, i2, i3, i4);";

// In order. FATAL statements must succeed; QUIET ones are migrations and
// optional indexes whose failure (a column that exists) means nothing.
const SchemaStatement FS_SCHEMA[] = {
    {FATAL, "CREATE TABLE IF NOT EXISTS Sums (sumID INTEGER, i1 INTEGER, i2 INTEGER, i3 INTEGER, i4 INTEGER);"},
    {QUIET, "CREATE INDEX IF NOT EXISTS ix_sumID ON Sums (sumID);"},
    {QUIET, SUM_DIGEST_INDEX_TEXT},

    // delete_date and permission default to 0 as they do in files that
    // gained them by migration.
    {FATAL, "CREATE TABLE IF NOT EXISTS Files (fileID INTEGER, inodeID INTEGER, shareBytes INTEGER, sumID INTEGER, "
            "dirID INTEGER, vssID INTEGER, bytes INTEGER, date INTEGER, backup_date INTEGER, share_date INTEGER, "
            "compress INTEGER, efs_encrypted INTEGER, delete_date INTEGER DEFAULT 0, permission INTEGER DEFAULT 0);"},
    {QUIET, "ALTER TABLE Files ADD COLUMN delete_date INTEGER DEFAULT 0;"},
    {QUIET, "ALTER TABLE Files ADD COLUMN permission INTEGER DEFAULT 0;"},
    {QUIET, "ALTER TABLE Files ADD COLUMN ver INTEGER DEFAULT 0;"},
    {QUIET, "ALTER TABLE Files ADD COLUMN uid INTEGER;"},
    {QUIET, "ALTER TABLE Files ADD COLUMN gid INTEGER;"},
    {QUIET, "ALTER TABLE Files ADD COLUMN mtime INTEGER DEFAULT 0;"},
    {QUIET, "ALTER TABLE Files ADD COLUMN force_backup INTEGER DEFAULT 0;"},
    {QUIET, "ALTER TABLE Files ADD COLUMN btime INTEGER DEFAULT 0;"},
    // The device and inode the scan saw: the backup reads only that file.
    {QUIET, "ALTER TABLE Files ADD COLUMN dev INTEGER;"},
    {QUIET, "ALTER TABLE Files ADD COLUMN ino INTEGER;"},

    {FATAL, "CREATE TABLE IF NOT EXISTS ScanFileList (fileID INTEGER, dirID INTEGER, parentID INTEGER, dir TEXT, "
            "name TEXT, vssID INTEGER, bytes INTEGER, date INTEGER, compress INTEGER, efs_encrypted INTEGER, "
            "permission INTEGER);"},
    {QUIET, "ALTER TABLE ScanFileList ADD COLUMN dirID INTEGER;"},
    {QUIET, "ALTER TABLE ScanFileList ADD COLUMN parentID INTEGER;"},
    {QUIET, "ALTER TABLE ScanFileList ADD COLUMN date INTEGER;"},
    {QUIET, "ALTER TABLE ScanFileList ADD COLUMN permission INTEGER;"},
    {QUIET, "ALTER TABLE ScanFileList ADD COLUMN uid INTEGER;"},
    {QUIET, "ALTER TABLE ScanFileList ADD COLUMN gid INTEGER;"},
    {QUIET, "ALTER TABLE ScanFileList ADD COLUMN mtime INTEGER DEFAULT 0;"},
    {QUIET, "ALTER TABLE ScanFileList ADD COLUMN dev INTEGER;"},
    {QUIET, "ALTER TABLE ScanFileList ADD COLUMN ino INTEGER;"},
    {QUIET, SCAN_LIST_INDEXES[0]},
    {QUIET, SCAN_LIST_INDEXES[1]},
    {QUIET, SCAN_LIST_INDEXES[2]},
};

const SchemaStatement FS_SCHEMA_LINKS[] = {
    {FATAL, "CREATE TABLE IF NOT EXISTS ScanLinkList (linkID INTEGER);"},
    {QUIET, "CREATE INDEX IF NOT EXISTS ix_linkIDS ON ScanLinkList (linkID);"},
};

const SchemaStatement FS_SCHEMA_REST[] = {
    {QUIET, "CREATE TABLE IF NOT EXISTS Links (linkID INTEGER, target TEXT COLLATE NOCASE, dirID INTEGER, "
            "date INTEGER, backup_date INTEGER, type INTEGER, permission INTEGER);"},
    {QUIET, "ALTER TABLE Links ADD COLUMN delete_date INTEGER;"},
    {QUIET, "ALTER TABLE Links ADD COLUMN permission INTEGER;"},
    {QUIET, "ALTER TABLE Links ADD COLUMN mtime INTEGER DEFAULT 0;"},
    {QUIET, "ALTER TABLE Links ADD COLUMN btime INTEGER DEFAULT 0;"},
    {QUIET, "CREATE INDEX IF NOT EXISTS ix_linkID ON Links (linkID);"},
    {QUIET, "CREATE INDEX IF NOT EXISTS ix_multi1L ON Links (linkID,date);"},
    {QUIET, "CREATE INDEX IF NOT EXISTS ix_multi3L ON Links (linkID,backup_date);"},

    {FATAL, "CREATE TABLE IF NOT EXISTS Dirs (dirID INTEGER, parentID INTEGER, fileID INTEGER, linkID INTEGER, "
            "name TEXT COLLATE NOCASE, path TEXT COLLATE NOCASE, type INTEGER, permission INTEGER);"},
    {QUIET, "ALTER TABLE Dirs ADD COLUMN permission INTEGER;"},
    // A folder's exact modification time (FileTime ticks) as last scanned.
    {QUIET, "ALTER TABLE Dirs ADD COLUMN mtime INTEGER DEFAULT 0;"},
};

const SchemaStatement FS_SCHEMA_VSS[] = {
    {FATAL, "CREATE TABLE IF NOT EXISTS VSS (vssID INTEGER, name TEXT COLLATE NOCASE);"},
    {QUIET, "CREATE INDEX IF NOT EXISTS ix_vssID ON VSS (vssID);"},
};

// The contents this catalogue stopped naming: a version row deleted (by
// retention, by the ageing of deleted files, by anything else) or given a
// new content. The vaults drop a content only when this catalogue itself
// let go of it, never because it does not name it: a catalogue that is new
// or rebuilt names nothing of the history the vaults hold. The triggers
// write one row per content and nothing else, so a pass that records
// thousands of versions pays one look-up per row it changes.
const SchemaStatement FS_SCHEMA_AGED[] = {
    {FATAL, "CREATE TABLE IF NOT EXISTS AgedInodes (inodeID INTEGER PRIMARY KEY);"},
};

// Where the encryption key check's reading of the stored contents stands in
// each vault (by slot): the content its last share ended at.
const SchemaStatement FS_SCHEMA_KEY_CHECK[] = {
    {FATAL, "CREATE TABLE IF NOT EXISTS KeyCheckCursor (slot INTEGER PRIMARY KEY, inodeID INTEGER NOT NULL);"},
};

// The triggers, by name and the text after it. The markers 0, -1 and -2
// are told apart by three comparisons: a list of three values after NOT IN
// made SQLite fill a temporary table with them each time a trigger fired,
// for every version a pass records. (A NULL inodeID fails both forms
// alike.) A file whose trigger has another text gets this one at its next
// open, in the open's one transaction: never a moment without it.
struct AgedTrigger {
    const char* name;
    const char* body;
};
const AgedTrigger AGED_TRIGGERS[] = {
    {"aged_inode_deleted",
     "AFTER DELETE ON Files WHEN OLD.inodeID!=0 AND OLD.inodeID!=-1 AND OLD.inodeID!=-2 "
     "BEGIN INSERT OR IGNORE INTO AgedInodes (inodeID) VALUES (OLD.inodeID); END"},
    {"aged_inode_replaced",
     "AFTER UPDATE OF inodeID ON Files WHEN OLD.inodeID!=0 AND OLD.inodeID!=-1 AND OLD.inodeID!=-2 "
     "AND NEW.inodeID IS NOT OLD.inodeID BEGIN INSERT OR IGNORE INTO AgedInodes (inodeID) VALUES (OLD.inodeID); END"},
};

// ix7 to ix9 serve the look-ups of entry_sql_int.h that no older index
// serves: folders by parent and name, rows by path, link entries by link.
// Each holds only the rows those look-ups can find (see their statements),
// so file entries cost them nothing. Files made before them gain them at
// their next open.
const char* const DIRS_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS ix2_dirID ON Dirs (parentID,dirID,type);",
    "CREATE INDEX IF NOT EXISTS ix5_dirID ON Dirs (dirID,fileID,type);",
    "CREATE INDEX IF NOT EXISTS ix3_dirID ON Dirs (dirID,name,type);",
    "CREATE INDEX IF NOT EXISTS ix4_dirID ON Dirs (dirID,type);",
    "CREATE INDEX IF NOT EXISTS ix6_dirID ON Dirs (fileID,type);",
    "CREATE INDEX IF NOT EXISTS ix7_dirID ON Dirs (parentID,name) WHERE type=0;",
    "CREATE INDEX IF NOT EXISTS ix8_dirID ON Dirs (path) WHERE path IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS ix9_dirID ON Dirs (linkID,dirID) WHERE linkID!=0;",
};
const char* const DIRS_INDEX_NAMES[] = {"ix2_dirID", "ix5_dirID", "ix3_dirID", "ix4_dirID", "ix6_dirID",
                                        "ix7_dirID", "ix8_dirID", "ix9_dirID"};

constexpr const char* FILES_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS ix_fileID ON Files (fileID,dirID,bytes,date,inodeID);",
    "CREATE INDEX IF NOT EXISTS ix_fileID2 ON Files (inodeID,fileID,dirID,bytes);",
    "CREATE INDEX IF NOT EXISTS ix_inodeID ON Files (inodeID);",
    "CREATE INDEX IF NOT EXISTS ix_multia ON Files (fileID,inodeID);",
    "CREATE INDEX IF NOT EXISTS ix_multi2a ON Files (sumID,fileID,date);",
    "CREATE INDEX IF NOT EXISTS ix_fileID4 ON Files (fileID);",
    "CREATE INDEX IF NOT EXISTS ix_multi3 ON Files (inodeID,date);",
    "CREATE INDEX IF NOT EXISTS ix_multi4 ON Files (inodeID,backup_date);",
    "CREATE INDEX IF NOT EXISTS ix_multi5 ON Files (fileID,bytes,date);",
};
const char* const FILES_INDEX_NAMES[] = {"ix_fileID",  "ix_fileID2", "ix_inodeID", "ix_multia", "ix_multi2a",
                                         "ix_fileID4", "ix_multi3",  "ix_multi4",  "ix_multi5"};

// Every Files index but ix_fileID4 holds a column that recording a version
// changes (inodeID, sumID, date or backup_date).
const char* const VERSION_INDEX_NAMES[] = {"ix_fileID", "ix_fileID2", "ix_inodeID", "ix_multia",
                                           "ix_multi2a", "ix_multi3", "ix_multi4", "ix_multi5"};

// The Dirs indexes that no statement of the scan's walk reads: its look-ups
// of folders and files go by ix7, ix3, ix4 and ix8.
const char* const DIRS_INDEXES_UNREAD_BY_SCAN[] = {"ix2_dirID", "ix5_dirID", "ix6_dirID"};

// A folder tree smaller than this gets its scan's rows without the indexes
// the walk does not read, which are built after the merge: on the first
// scan of a tree most of its rows are new.
constexpr int64_t SCAN_INDEX_REBUILD_ROWS = 20000;

// The Files index on inodeID alone (its place in FILES_INDEXES).
constexpr size_t FILES_INODE_INDEX = 2;
static_assert(std::string_view(FILES_INDEXES[FILES_INODE_INDEX]).find(" ix_inodeID ON Files (inodeID);") !=
              std::string_view::npos);

// The one Files index a pass keeps while it records (see VERSION_INDEX_NAMES).
const char* const FILES_IDENTITY_INDEX[] = {"CREATE INDEX IF NOT EXISTS ix_fileID4 ON Files (fileID);"};

// A pass with at least this many versions waiting, and at least half the
// catalogue's, records them faster without the version indexes (tests
// lower the figure, so that a small pass takes that way).
constexpr int64_t PASS_INDEX_REBUILD_VERSIONS = 20000;
std::atomic<int64_t> passIndexRebuildVersions{PASS_INDEX_REBUILD_VERSIONS};

const char* const SUM_ID_INDEX[] = {"CREATE INDEX IF NOT EXISTS ix_sumID ON Sums (sumID);"};
const char* const SUM_ID_INDEX_NAME[] = {"ix_sumID"};
const char* const SUM_DIGEST_INDEX[] = {SUM_DIGEST_INDEX_TEXT};
const char* const SUM_DIGEST_INDEX_NAME[] = {"ix_is"};

const char* const FS_COUNTS[] = {"SELECT COUNT(*) from Files;", "SELECT COUNT(*) from Dirs;",
                                 "SELECT COUNT(*) from Links;", "SELECT COUNT(*) from Sums;"};

// Runs schema statements; the first FATAL failure is the result, and so is
// a QUIET one's that cost the open's transaction.
template <size_t N>
int runSchema(sqlite3* db, const SchemaStatement (&statements)[N]) {
    for (const SchemaStatement& s : statements) {
        int rc = s.step == QUIET ? execSQLOptional(db, s.sql) : execSQLRetry(db, s.sql, 0);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// Makes each trigger of AGED_TRIGGERS, replacing one of its name whose
// stored text differs (SQLite keeps "CREATE TRIGGER " and the text from the
// name on). Under the open's transaction. SQLITE_OK or the failure's code.
int makeAgedTriggers(sqlite3* db) {
    for (const AgedTrigger& t : AGED_TRIGGERS) {
        std::string stored;
        {
            SqlStatement row(db, "SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?1;");
            int rc = row.first({t.name});
            if (rc == SQLITE_ROW) stored = row.text(0);
            else if (rc != SQLITE_DONE) return rc;
        }
        std::string text = std::string(t.name) + " " + t.body;
        if (stored == "CREATE TRIGGER " + text) continue;
        int rc = stored.empty() ? SQLITE_OK : execSQLRetry(db, ("DROP TRIGGER " + std::string(t.name) + ";").c_str(), 0);
        if (rc == SQLITE_OK) rc = execSQLRetry(db, ("CREATE TRIGGER IF NOT EXISTS " + text + ";").c_str(), 0);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// Statements whose failure means nothing (see execSQLOptional): 0, or the
// code of the one that cost the transaction they ran in (the rest are not
// run).
int runQuietly(DbHandle* handle, const char* const* statements, size_t count) {
    if (!handle || !handle->connection) return 0;
    for (size_t i = 0; i < count; i++) {
        int rc = execSQLOptional(handle->connection, statements[i]);
        if (rc != SQLITE_OK) return rc;
    }
    return 0;
}

int dropIndexes(DbHandle* handle, const char* const* names, size_t count) {
    if (!handle || !handle->connection) return 0;
    for (size_t i = 0; i < count; i++) {
        std::string sql = std::string("DROP INDEX IF EXISTS ") + names[i] + ";";
        int rc = execSQLOptional(handle->connection, sql.c_str());
        if (rc != SQLITE_OK) return rc;
    }
    return 0;
}

int prepareFreshFSDB(const char* path) {
    DbHandle handle;
    int rc = openFSDB(path, &handle, 1, 1);
    int closed = closeDbHandle(&handle);
    return rc != 0 ? rc : closed;
}

const DbKind FS_KIND = {"fs.db", "fs", prepareFreshFSDB, nullptr};

sqlite3* fsConnection(DbHandles* ctx) {
    return ctx ? ctx->fsDb.connection : nullptr;
}

// A one-row look-up: the step's result, SQLITE_ROW or SQLITE_DONE, or the
// failure's code. The look-ups of every file keep their statements prepared.
int lookUp(SqlStatement* stmt, std::initializer_list<SqlValue> values) {
    return stmt->first(values);
}

bool lookUpFailed(int rc) {
    return rc != SQLITE_ROW && rc != SQLITE_DONE;
}

// The last folder found, per thread: the backup threads look paths up at the
// same time, and a folder's identity always names the same path.
struct FolderCache {
    bool valid = false;
    int64_t dirID = 0;
    std::string path;
};

struct FullPathTexts {
    const char* folderSql;
    const char* nameSql;
    const char* errorFolder;
    const char* noFolder;
    const char* errorName;
    const char* orphan;
};

const FullPathTexts MAIN_TEXTS = {
    DIRS_FOLDER_PATH_SQL,
    DIRS_FILE_NAME_SQL,
    "Internal error (SQL %d - 1) encountered when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db; "
    "%s",
    "No dirID found when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db",
    "Internal error (SQL %d - 2) encountered when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db; "
    "%s",
    "orphan? No fileID found when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db",
};

const FullPathTexts ATTACHED_TEXTS = {
    "SELECT path FROM fsb.Dirs WHERE fsb.Dirs.dirID=?1 and fsb.Dirs.type=0;",
    "SELECT name FROM fsb.Dirs WHERE fsb.Dirs.dirID=?1 AND fsb.Dirs.fileID=?2 and fsb.Dirs.type=1;",
    "Internal error (SQL %d - 1) encountered when querying for attached fullpath for dirID [%lld] and fileID [%lld] "
    "in fs.db; %s",
    "No dirID found when querying for attached fullpath for dirID [%lld] and fileID [%lld] in fs.db",
    "Internal error (SQL %d - 2) encountered when querying for attached fullpath for dirID [%lld] and fileID [%lld] "
    "in fs.db; %s",
    "attached orphan? No fileID found when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db",
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

int fullPath(sqlite3* db, FolderCache* cache, const FullPathTexts& t, std::string* out, int64_t dirID,
             int64_t fileID) {
    out->clear();
    if (!cache->valid || cache->dirID != dirID) {
        cache->valid = false;
        cache->path.clear();
        SqlStatement folder(db, t.folderSql, SQL_KEEP);
        int rc = lookUp(&folder, {dirID});
        if (lookUpFailed(rc)) {
            logMessage(nullptr, LOG_FATAL, t.errorFolder, rc, (long long)dirID, (long long)fileID,
                       sqlFailureText(db, rc).c_str());
            return 1;
        }
        std::string path = rc == SQLITE_ROW ? folder.text(0) : "";
        if (path.empty()) {
            logMessage(nullptr, LOG_DEBUG, t.noFolder, (long long)dirID, (long long)fileID);
            return 2;
        }
        cache->valid = true;
        cache->dirID = dirID;
        cache->path = path;
    }
    SqlStatement name(db, t.nameSql, SQL_KEEP);
    int rc = lookUp(&name, {dirID, fileID});
    if (lookUpFailed(rc)) {
        logMessage(nullptr, LOG_FATAL, t.errorName, rc, (long long)dirID, (long long)fileID,
                   sqlFailureText(db, rc).c_str());
        return 1;
    }
    std::string leaf = rc == SQLITE_ROW ? name.text(0) : "";
    if (leaf.empty()) {
        logMessage(nullptr, LOG_DEBUG, t.orphan, (long long)dirID, (long long)fileID);
        return 4;
    }
    *out = cache->path + leaf;
    return 0;
}

#pragma GCC diagnostic pop

thread_local FolderCache mainFolderCache;
thread_local FolderCache attachedFolderCache;

std::atomic<int64_t> exchangeWriter{-1};
std::atomic<int64_t> ntdsWriter{-1};

int isWriter(DbHandles* ctx, int64_t vssID, int* yes, std::atomic<int64_t>* known, const char* name,
             const char* label) {
    *yes = 0;
    if (vssID == 0) return 0;
    int64_t id = known->load();
    if (id != -1 && id == vssID) {
        *yes = 1;
        return 0;
    }
    if (id != -1 || !ctx) return 0;
    SqlStatement row(fsConnection(ctx), "SELECT vssID FROM VSS WHERE name=?1;");
    int rc = lookUp(&row, {name});
    if (lookUpFailed(rc)) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 1) encountered when querying for presence of %s [%lld] in fs.db; %s", rc,
                   label, (long long)vssID, sqlFailureText(fsConnection(ctx), rc).c_str());
        return 1;
    }
    int64_t writer = rc == SQLITE_ROW ? row.integer(0) : 0;
    if (writer == vssID) {
        *yes = 1;
        known->store(writer);
    }
    return 0;
}

}  // namespace

namespace {

// The count a COUNT(*) statement gives. 0 or the SQL code; the statement
// has ended when it returns.
int countRows(DbHandle* handle, const char* sql, int64_t* count) {
    *count = 0;
    SqlStatement stmt(handle ? handle->connection : nullptr, sql);
    int rc = stmt.first();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
    *count = stmt.integer(0);
    return SQLITE_OK;
}

// The versions waiting for the backup pass, as the pass reads them.
int countWaitingVersions(DbHandle* handle, int64_t* count) {
    return countRows(handle, "SELECT COUNT(*) FROM Files WHERE inodeID=0 OR force_backup!=0;", count);
}

// A run that ended inside a pass that had dropped the version indexes left
// Files with only some of its indexes: they are built again at the next
// open. (A new file has none until its first merge.) 0, or the code of a
// build that cost the open's transaction.
int buildMissingVersionIndexes(DbHandle* handle) {
    SqlStatement stmt(handle->connection, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Files';");
    if (stmt.first() != SQLITE_ROW) return SQLITE_OK;
    int64_t present = stmt.integer(0);
    if (present > 0 && present < static_cast<int64_t>(std::size(FILES_INDEXES))) return createFilesIndexesFSDB(handle);
    return SQLITE_OK;
}

}  // namespace

int openFSDB(const char* path, DbHandle* handle, int journal, int onDisk) {
    if (!path || !handle) return SQLITE_MISUSE;
    int rc;
    if (onDisk) {
        logMessage(nullptr, LOG_DEBUG, "Opening on-disk DB");
        rc = openDbOnDisk(handle, path);
    } else {
        logMessage(nullptr, LOG_DEBUG, "Opening in-memory DB");
        rc = openDbInMemory(handle, path);
    }
    if (rc != SQLITE_OK) return rc;

    rc = applyCatalogueSettings(handle);
    if (rc != SQLITE_OK) return rc;
    sqlite3* db = handle->connection;
    applyJournalMode(handle, journal, onDisk);

    // One transaction: on a new file each of some fifty statements would
    // otherwise commit on its own, and every open clears the scan's lists.
    // Each step is checked: a write that finds the disk full makes SQLite
    // take the whole transaction back, and that failure, not a later one of
    // statements left to commit by themselves, is the open's.
    bool grouped = beginGroupedWrites(db);
    rc = runSchema(db, FS_SCHEMA);
    if (rc == SQLITE_OK) rc = execSQLRetry(db, "DELETE FROM ScanFileList;", 0);
    if (rc == SQLITE_OK) rc = runSchema(db, FS_SCHEMA_LINKS);
    if (rc == SQLITE_OK) rc = execSQLRetry(db, "DELETE FROM ScanLinkList;", 0);
    if (rc == SQLITE_OK) rc = runSchema(db, FS_SCHEMA_REST);
    if (rc == SQLITE_OK) rc = createDirsIndexesFSDB(handle);
    if (rc == SQLITE_OK) rc = buildMissingVersionIndexes(handle);
    if (rc == SQLITE_OK) rc = runSchema(db, FS_SCHEMA_VSS);
    if (rc == SQLITE_OK) rc = runSchema(db, FS_SCHEMA_AGED);
    if (rc == SQLITE_OK) rc = runSchema(db, FS_SCHEMA_KEY_CHECK);
    if (rc == SQLITE_OK) rc = makeAgedTriggers(db);
    rc = endGroupedWrites(db, grouped, rc);
    if (rc != SQLITE_OK) {
        discardDbHandle(handle);
        return rc;
    }
    return SQLITE_OK;
}

int openAndVerifyFSDB(const char* path, DbHandle* handle, int journal, int onDisk) {
    return openAndVerifyDatabase(path, handle, journal, onDisk, openFSDB, FS_COUNTS, 4, FS_KIND);
}

int reformFSDB(const char* path, int verbose) {
    return rebuildDatabase(path, verbose, FS_KIND);
}

int deleteUnbackedFileEntriesFSDB(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return SQLITE_CANTOPEN;
    sqlite3* db = nullptr;
    int rc = openDbWithRetry(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, st.st_mode & 07777);
    if (rc != SQLITE_OK) return rc;
    static const char sql[] = "DELETE FROM Dirs WHERE type=1 AND fileID NOT IN (SELECT fileID FROM Files);";
    rc = execSQLRetry(db, sql, (int)sizeof sql - 1);
    int closed = sqlite3_close_v2(db);
    return rc != SQLITE_OK ? rc : closed;
}

int createDirsIndexesFSDB(DbHandle* handle) {
    return runQuietly(handle, DIRS_INDEXES, std::size(DIRS_INDEXES));
}

int dropDirsIndexesFSDB(DbHandle* handle) {
    return dropIndexes(handle, DIRS_INDEX_NAMES, std::size(DIRS_INDEX_NAMES));
}

int dropDirsIndexesForScanFSDB(DbHandle* handle) {
    int64_t rows = 0;
    if (countRows(handle, FS_COUNTS[1], &rows) != SQLITE_OK || rows >= SCAN_INDEX_REBUILD_ROWS) return 0;
    return dropIndexes(handle, DIRS_INDEXES_UNREAD_BY_SCAN, std::size(DIRS_INDEXES_UNREAD_BY_SCAN));
}

int dropScanListIndexesFSDB(DbHandle* handle) {
    return dropIndexes(handle, SCAN_LIST_INDEX_NAMES, std::size(SCAN_LIST_INDEX_NAMES));
}

int createScanListIndexesFSDB(DbHandle* handle) {
    return runQuietly(handle, &SCAN_LIST_INDEXES[SCAN_LIST_MERGE_INDEX], 1);
}

int createFilesIndexesFSDB(DbHandle* handle) {
    return runQuietly(handle, FILES_INDEXES, std::size(FILES_INDEXES));
}

int dropFilesIndexesFSDB(DbHandle* handle) {
    return dropIndexes(handle, FILES_INDEX_NAMES, std::size(FILES_INDEX_NAMES));
}

// Runs the work in one transaction, unless one is open already: on its
// own each index made or dropped is a transaction with its own flushes to
// disk. A failed commit leaves the indexes as they were (the next open
// builds any that are missing).
template <class Work>
void inOneTransaction(DbHandle* handle, Work work) {
    if (!handle || !handle->connection) return;
    bool grouped = beginGroupedWrites(handle->connection);
    work();
    endGroupedWrites(handle->connection, grouped, SQLITE_OK);
}

int dropVersionIndexesFSDB(DbHandle* handle) {
    inOneTransaction(handle, [handle] {
        dropIndexes(handle, VERSION_INDEX_NAMES, std::size(VERSION_INDEX_NAMES));
        dropIndexes(handle, SUM_ID_INDEX_NAME, 1);
    });
    return 0;
}

int buildVersionIndexesFSDB(DbHandle* handle) {
    buildVersionIndexesWhileFSDB(handle, [] { return true; });
    return 0;
}

bool buildVersionIndexesWhileFSDB(DbHandle* handle, const std::function<bool()>& another) {
    bool all = true;
    inOneTransaction(handle, [&] {
        for (const char* sql : FILES_INDEXES) {
            if (!another()) {
                all = false;
                return;
            }
            runQuietly(handle, &sql, 1);
        }
        for (const char* const* sums : {SUM_ID_INDEX, SUM_DIGEST_INDEX}) {
            if (!another()) {
                all = false;
                return;
            }
            runQuietly(handle, sums, 1);
        }
    });
    return all;
}

int dropSumDigestIndexFSDB(DbHandle* handle) {
    return dropIndexes(handle, SUM_DIGEST_INDEX_NAME, 1);
}

// fs.db's cache while a large pass records: what a batch writes, and the
// interior pages of the tables it writes.
#define PASS_CACHE_KIB "4096"

int setPassCacheFSDB(DbHandle* handle, bool narrow) {
    if (!handle || !handle->connection) return SQLITE_MISUSE;
    return execSQLRetry(handle->connection,
                        narrow ? "PRAGMA main.cache_size=-" PASS_CACHE_KIB ";" : "PRAGMA main.cache_size=-" CATALOGUE_CACHE_KIB ";", 0);
}

int buildInodeIndexFSDB(DbHandle* handle) {
    return runQuietly(handle, &FILES_INDEXES[FILES_INODE_INDEX], 1);
}

bool passOutrunsVersionIndexes(int64_t waiting, int64_t versions) {
    return waiting >= passIndexRebuildVersions.load() && waiting * 2 >= versions;
}

void setPassIndexRebuildVersionsForTests(int64_t versions) {
    passIndexRebuildVersions = versions > 0 ? versions : PASS_INDEX_REBUILD_VERSIONS;
}

int rebuildFilesIndexesAfterMergeFSDB(DbHandle* handle) {
    int64_t waiting = 0, versions = 0;
    if (countWaitingVersions(handle, &waiting) == SQLITE_OK && countVersionsFSDB(handle, &versions) == SQLITE_OK &&
        passOutrunsVersionIndexes(waiting, versions))
        return runQuietly(handle, FILES_IDENTITY_INDEX, 1);
    return createFilesIndexesFSDB(handle);
}

int countVersionsFSDB(DbHandle* handle, int64_t* count) {
    return countRows(handle, FS_COUNTS[0], count);
}

namespace {

// Contents stored in blocks, each once, in the order of their ids (a
// content's id is a digest's, of either sign), walked along the inodeID
// index from a place in it: above the place, then from the lowest up to
// it. 0 marks a file waiting for its backup, -1 and -2 versions that hold
// no blocks.
constexpr const char STORED_CONTENT_ABOVE_SQL[] =
    "SELECT inodeID,MAX(bytes) FROM Files WHERE inodeID>?1 AND inodeID!=0 AND inodeID!=-1 AND inodeID!=-2 AND "
    "ver=1 GROUP BY inodeID ORDER BY inodeID LIMIT ?2;";
constexpr const char STORED_CONTENT_UP_TO_SQL[] =
    "SELECT inodeID,MAX(bytes) FROM Files WHERE inodeID<=?1 AND inodeID!=0 AND inodeID!=-1 AND inodeID!=-2 AND "
    "ver=1 GROUP BY inodeID ORDER BY inodeID LIMIT ?2;";
// The newest rows first, walked backwards through the table itself (no
// index has them in that order) until enough are found.
constexpr const char NEWEST_STORED_CONTENT_SQL[] =
    "SELECT inodeID,bytes FROM Files NOT INDEXED WHERE (inodeID>0 OR inodeID<-2) AND ver=1 ORDER BY rowid DESC "
    "LIMIT ?1;";
// Rows read for each content asked: a new version of a file shares its
// content with no other row, but a copy of a file does.
constexpr int NEWEST_ROWS_PER_CONTENT = 4;
constexpr const char ANY_STORED_CONTENT_SQL[] =
    "SELECT EXISTS (SELECT 1 FROM Files WHERE inodeID>0) OR EXISTS (SELECT 1 FROM Files WHERE inodeID<-2);";

int holdsStoredContents(sqlite3* db, bool* holds) {
    *holds = false;
    SqlStatement stmt(db, ANY_STORED_CONTENT_SQL);
    int rc = stmt.first();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
    *holds = stmt.integer(0) != 0;
    return SQLITE_OK;
}

int appendStoredContents(sqlite3* db, const char* sql, std::initializer_list<SqlValue> values,
                         std::vector<StoredContentSample>* samples) {
    SqlStatement stmt(db, sql);
    int rc = stmt.bind(values);
    if (rc != SQLITE_OK) return rc;
    while ((rc = stmt.step()) == SQLITE_ROW) samples->push_back({stmt.integer(0), stmt.integer(1)});
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

int holdsStoredContentsFSDB(DbHandle* handle, bool* holds) {
    return holdsStoredContents(handle ? handle->connection : nullptr, holds);
}

int fileHoldsStoredContentsFSDB(const char* path, bool* holds) {
    *holds = false;
    struct stat st;
    if (!path || (lstat(path, &st) != 0 && errno == ENOENT)) return SQLITE_OK;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        rc = holdsStoredContents(db, holds);
    }
    sqlite3_close(db);
    return rc;
}

int sampleStoredContentsFromFSDB(DbHandle* handle, const ContentCursor& from, int limit,
                                 std::vector<StoredContentSample>* samples) {
    samples->clear();
    sqlite3* db = handle ? handle->connection : nullptr;
    int rc = SQLITE_OK;
    if (from.known) rc = appendStoredContents(db, STORED_CONTENT_ABOVE_SQL, {from.after, (int64_t)limit}, samples);
    int64_t upTo = from.known ? from.after : INT64_MAX;
    if (rc == SQLITE_OK && (int)samples->size() < limit)
        rc = appendStoredContents(db, STORED_CONTENT_UP_TO_SQL, {upTo, (int64_t)(limit - (int)samples->size())},
                                  samples);
    return rc;
}

int readContentCursorFSDB(DbHandle* handle, int slot, ContentCursor* cursor) {
    *cursor = ContentCursor();
    SqlStatement stmt(handle ? handle->connection : nullptr, "SELECT inodeID FROM KeyCheckCursor WHERE slot=?1;");
    int rc = stmt.first({(int64_t)slot});
    if (rc == SQLITE_ROW) {
        cursor->known = true;
        cursor->after = stmt.integer(0);
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int writeContentCursorFSDB(DbHandle* handle, int slot, int64_t after) {
    return SqlStatement(handle ? handle->connection : nullptr,
                        "INSERT INTO KeyCheckCursor (slot,inodeID) VALUES (?1,?2) ON CONFLICT(slot) DO UPDATE SET "
                        "inodeID=excluded.inodeID;")
        .run({(int64_t)slot, after});
}

int sampleNewestStoredContentsFSDB(DbHandle* handle, int limit, std::vector<StoredContentSample>* samples) {
    samples->clear();
    std::vector<StoredContentSample> rows;
    int rc = appendStoredContents(handle ? handle->connection : nullptr, NEWEST_STORED_CONTENT_SQL,
                                  {(int64_t)(limit * NEWEST_ROWS_PER_CONTENT)}, &rows);
    for (const StoredContentSample& row : rows) {
        if ((int)samples->size() >= limit) break;
        bool seen = false;
        for (const StoredContentSample& kept : *samples) seen = seen || kept.inodeID == row.inodeID;
        if (!seen) samples->push_back(row);
    }
    return rc;
}

int getFileFullPathFSDB(DbHandles* ctx, std::string* out, int64_t dirID, int64_t fileID) {
    return fullPath(fsConnection(ctx), &mainFolderCache, MAIN_TEXTS, out, dirID, fileID);
}

int getAttachedFileFullPathFSDB(DbHandles*, sqlite3* db, std::string* out, int64_t dirID, int64_t fileID) {
    return fullPath(db, &attachedFolderCache, ATTACHED_TEXTS, out, dirID, fileID);
}

int getLinkFullPathFSDB(DbHandles* ctx, std::string* out, int64_t dirID, int64_t linkID) {
    out->clear();
    sqlite3* db = fsConnection(ctx);
    SqlStatement folder(db, DIRS_FOLDER_PATH_SQL, SQL_KEEP);
    int folderRc = lookUp(&folder, {dirID});
    if (lookUpFailed(folderRc)) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 1) encountered when querying for fullpath for dirID [%lld] and linkID "
                   "[%lld] in fs.db; %s",
                   folderRc, (long long)dirID, (long long)linkID, sqlFailureText(db, folderRc).c_str());
        return 1;
    }
    SqlStatement name(db, DIRS_LINK_NAME_SQL, SQL_KEEP);
    int nameRc = lookUp(&name, {dirID, linkID});
    if (lookUpFailed(nameRc)) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 2) encountered when querying for fullpath for dirID [%lld] and linkID "
                   "[%lld] in fs.db; %s",
                   nameRc, (long long)dirID, (long long)linkID, sqlFailureText(db, nameRc).c_str());
        return 1;
    }
    if (folderRc == SQLITE_ROW) *out = folder.text(0);
    if (nameRc == SQLITE_ROW) *out += name.text(0);
    return 0;
}

int isFolderInFSDB(DbHandles* ctx, const char* path, int* found) {
    *found = 0;
    std::string folder = path ? path : "";
    if (folder.empty() || folder.back() != '/') folder += '/';
    uint8_t digest[32];
    SqlStatement row(fsConnection(ctx), DIRS_FOLDER_ROW_SQL, SQL_KEEP);
    int rc = lookUp(&row, {hashTextToId(folder.c_str(), digest)});
    if (lookUpFailed(rc)) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 2) encountered when querying for presence of folder [%s] in fs.db; %s",
                   rc, loggedName(folder).c_str(), sqlFailureText(fsConnection(ctx), rc).c_str());
        return 1;
    }
    if (rc == SQLITE_ROW) *found = 1;
    return 0;
}

int isFolderPathInFSDB(DbHandles* ctx, const char* path, int* found) {
    *found = 0;
    SqlStatement row(fsConnection(ctx), DIRS_PATH_PRESENCE_SQL, SQL_KEEP);
    int rc = lookUp(&row, {std::string(path ? path : "")});
    if (lookUpFailed(rc)) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 1) encountered when querying for presence of folder path [%s] in fs.db; "
                   "%s",
                   rc, loggedName(path).c_str(), sqlFailureText(fsConnection(ctx), rc).c_str());
        return 1;
    }
    if (rc == SQLITE_ROW) *found = 1;
    return 0;
}

void escapeDoubleQuotes(std::string* text) {
    if (text->find('"') == std::string::npos) return;
    std::string doubled;
    doubled.reserve(text->size() + 8);
    for (char c : *text) {
        if (c == '"') doubled += '"';
        doubled += c;
    }
    if (doubled.size() > TEXT_LIMIT - 1) doubled.resize(TEXT_LIMIT - 1);
    *text = doubled;
}

int setLinkBackupDateFSDB(DbHandles* ctx, int64_t linkID, int64_t date, int64_t exact) {
    SqlStatement update(fsConnection(ctx), "UPDATE Links SET backup_date=?1,btime=?3 WHERE linkID=?2 AND backup_date=0;",
                        SQL_KEEP);
    int rc = update.run({date, linkID, exact});
    if (rc != SQLITE_OK) logSqlFailure(rc, fsConnection(ctx), update.sqlText());
    return rc == SQLITE_OK ? 0 : 1;
}

int isExchange(DbHandles* ctx, int64_t vssID, int* yes) {
    return isWriter(ctx, vssID, yes, &exchangeWriter, "Microsoft Exchange Writer", "Exchange");
}

int isNTDS(DbHandles* ctx, int64_t vssID, int* yes) {
    return isWriter(ctx, vssID, yes, &ntdsWriter, "NTDS", "NTDS");
}

uint64_t getPermissionWordWithIds(const char* path, int64_t* uid, int64_t* gid) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) {
        if (uid) *uid = -1;
        if (gid) *gid = -1;
        return 0;
    }
    if (uid) *uid = st.st_uid;
    if (gid) *gid = st.st_gid;
    uint32_t owner = ((uint32_t)st.st_uid << 16) | (uint32_t)st.st_gid;
    return ((uint64_t)owner << 32) | (uint64_t)(st.st_mode & 0xffff);
}

uint64_t getPermissionWord(const char* path) {
    return getPermissionWordWithIds(path, nullptr, nullptr);
}

void unpackPermissionWord(uint64_t word, uint32_t* uid, uint32_t* gid, uint32_t* mode) {
    if (uid) *uid = (uint32_t)((word >> 48) & 0xffff);
    if (gid) *gid = (uint32_t)((word >> 32) & 0xffff);
    if (mode) *mode = (uint32_t)(word & 0xffff);
}
