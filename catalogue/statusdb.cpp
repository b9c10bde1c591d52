// status.db: schema, migrations, indexes, rebuild, and the safe form of
// status SQL text.
#include "catalogue/statusdb.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdarg>
#include <vector>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "foundation/text.h"

// The two columns the Session table gained last, one statement each.
#define SESSION_ADDS_IP "ALTER TABLE Session ADD COLUMN IP TEXT;"
// Kept as macros so that the preprocessor can paste the literals together below, while the
// migrations of the Sync entry use them as separate statements.
#define SESSION_ADDS_STARTDATE "ALTER TABLE Session ADD COLUMN startdate TEXT;"

// Adjacent literals become one text holding two statements, so running it takes a call that goes
// on past the first semicolon. openStatusDB runs the two separately instead, so a column that is
// already there does not keep the other from being added.
const char SESSION_MIGRATION_TEXT[] = SESSION_ADDS_IP SESSION_ADDS_STARTDATE;

namespace {

// Shared by Backup, Restore and Share. CREATE TABLE IF NOT EXISTS leaves an existing table as it
// is, so a column added here reaches only new tables; older ones need an ALTER in a migrations
// list as well, the way startdate has one for these three.
const char PROGRESS_COLUMNS[] =
    "sessionID INTEGER, startdate TEXT, date TEXT, perc INTEGER, stage TEXT, total_files INTEGER, "
    "total_bytes INTEGER, inprogress_file INTEGER, inprogress_bytes INTEGER, inprogress_name TEXT, "
    "cur_file_transfer_percent INTEGER, percent_files INTEGER, percent_bytes INTEGER, errors INTEGER, "
    "src_bytes INTEGER";

// Two fixed columns and then three for each n from 0 to 7, 26 in all: n = 2 adds vol2, read2Mbs
// and write2Mbs.
std::string serverPerformanceColumns() {
    std::string columns = "date TEXT, internetInMbs REAL";
    for (int n = 0; n <= 7; n++) {
        // read6Mbs has carried this type name from the start; SQLite reads it
        // as REAL.
        columns += strFormat(", vol%d TEXT, read%dMbs %s, write%dMbs REAL", n, n, n == 6 ? "REALMbs" : "REAL", n);
    }
    return columns;
}

// Five leading columns and then four for each n from 1 to 7, 33 in all.
std::string throughputColumns() {
    std::string columns = "sessionID INTEGER, date TEXT, l1name TEXT, l1_mbs_up REAL, l1_mbs_down REAL";
    for (int n = 1; n <= 7; n++)
        columns += strFormat(", r%dname TEXT, r%dmethod INTEGER, r%d_mbs_up REAL, r%d_mbs_down REAL", n, n, n, n);
    return columns;
}

// columns is an owned string because two of the lists are put together at run time; name and
// migrations point at string literals.
struct StatusTable {
    const char* name;
    std::string columns;
    std::vector<const char*> migrations;  // quiet, right after the table
};

// Built once, on the first call, and handed out by reference. The order counts: openStatusDB
// creates the tables from top to bottom, and the migrations of Sync also alter Session, Backup,
// Restore, Share and Scan, which exist by then.
const std::vector<StatusTable>& statusTables() {
    static const std::vector<StatusTable> tables = {
        {"Accounts",
         "account TEXT, computer TEXT, path TEXT, salt TEXT, password TEXT, status INTEGER, category TEXT, brand TEXT",
         {"ALTER TABLE Accounts ADD COLUMN category TEXT;", "ALTER TABLE Accounts ADD COLUMN brand TEXT;"}},
        {"Alerts",
         "alertdate TEXT, sessionID INTEGER, account TEXT, computer TEXT, type TEXT, email TEXT, subject TEXT, "
         "date TEXT",
         {}},
        {"Connections", "date TEXT, ip TEXT, method TEXT, url TEXT, user TEXT, access TEXT", {}},
        {"ServerStats",
         "date TEXT, computerupmins INTEGER, serviceupmins INTEGER, connects INTEGER, cpu INTEGER, memMB INTEGER, "
         "readIOMB INTEGER, writeIOMB INTEGER, availRAMMB INTEGER, totalRAMMB INTEGER, availMemoryMB INTEGER, "
         "totalMemoryMB INTEGER",
         {"ALTER TABLE ServerStats ADD COLUMN availRAMMB INTEGER;", "ALTER TABLE ServerStats ADD COLUMN totalRAMMB INTEGER;",
          "ALTER TABLE ServerStats ADD COLUMN availMemoryMB INTEGER;",
          "ALTER TABLE ServerStats ADD COLUMN totalMemoryMB INTEGER;"}},
        {"ServerPerformance", serverPerformanceColumns(), {}},
        {"Session",
         "sessionID INTEGER, startdate TEXT, date TEXT, brand TEXT, organization TEXT, account TEXT, computer TEXT, "
         "OS TEXT, version TEXT, log TEXT, logpath TEXT, local INTEGER, remote INTEGER, operation TEXT, stage TEXT, "
         "errors INTEGER, retcode INTEGER, billcode TEXT, firstname TEXT, lastname TEXT, phone TEXT, email TEXT, "
         "quotaMB INTEGER, versions INTEGER, retention INTEGER, IP TEXT",
         {}},
        {"Message", "sessionID INTEGER, date TEXT, type TEXT, msg TEXT, fname TEXT, msdn INTEGER", {}},
        {"Backup", PROGRESS_COLUMNS, {}},
        {"Restore", PROGRESS_COLUMNS, {}},
        {"Share", PROGRESS_COLUMNS, {}},
        {"Selections", "sessionID INTEGER, date TEXT, num INTEGER, op TEXT, src TEXT, sel TEXT, recursive INTEGER", {}},
        {"Storage",
         "sessionID INTEGER, date TEXT, selected_files INTEGER, selected_bytes INTEGER, restoreable_files INTEGER, "
         "restorable_bytes INTEGER, shared_files INTEGER, shared_bytes INTEGER, local_bytes INTEGER, "
         "remote_bytes INTEGER, nBackupVaults INTEGER, nStorageVaults INTEGER",
         {}},
        {"Scan",
         "sessionID INTEGER, startdate TEXT, date TEXT, processed INTEGER, selnum INTEGER, nsels INTEGER, op TEXT, "
         "selname TEXT",
         {}},
        {"Sync",
         "sessionID INTEGER, startdate TEXT, date TEXT, curblock INTEGER, totalblocks INTEGER, op TEXT, "
         "curbytes INTEGER, totalbytes INTEGER",
         {"ALTER TABLE Sync ADD COLUMN curbytes INTEGER;", "ALTER TABLE Sync ADD COLUMN totalbytes INTEGER;",
          SESSION_ADDS_STARTDATE, "ALTER TABLE Backup ADD COLUMN startdate TEXT;",
          "ALTER TABLE Restore ADD COLUMN startdate TEXT;", "ALTER TABLE Share ADD COLUMN startdate TEXT;",
          "ALTER TABLE Scan ADD COLUMN startdate TEXT;", "ALTER TABLE Sync ADD COLUMN startdate TEXT;",
          SESSION_ADDS_IP}},
        {"Permissions", "sessionID INTEGER, date TEXT, filenum INTEGER, totfiles INTEGER, filename TEXT, errors INTEGER",
         {}},
        {"Throughput", throughputColumns(), {}},
        {"WDI", "sessionID INTEGER, startdate TEXT, date TEXT, perc INTEGER", {}},
    };
    return tables;
}

// In this order. Two never come into being: Accounts has no sessionID, and
// the Throughput index's name already belongs to the Session index.
const char* const STATUS_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS ix_sessionID ON Session (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_multi ON Session (operation,account,brand,computer,date);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDMe ON Message (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDBa ON Backup (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDRe ON Restore (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDSh ON Share (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDSe ON Selections (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDSt ON Storage (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDSc ON Scan (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDSy ON Sync (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDPe ON Permissions (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDAc ON Accounts (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionID ON Throughput (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDAl ON Alerts (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_multiAc ON Accounts (account,computer);",
    "CREATE INDEX IF NOT EXISTS ix_multiAc2 ON Accounts (account,computer,brand);",
    "CREATE INDEX IF NOT EXISTS ix_sessionIDWDI ON WDI (sessionID);",
    "CREATE INDEX IF NOT EXISTS ix_dateSS ON ServerStats (date);",
    "CREATE INDEX IF NOT EXISTS ix_date1C ON Connections (date);",
    "CREATE INDEX IF NOT EXISTS ix_multi1C ON Connections (ip,user);",
};

// Gives the rebuild a new status.db with the full schema. The handle is closed on both paths, and
// a failure to open takes precedence over one to close in the result.
int prepareFreshStatusDB(const char* path) {
    DbHandle handle;
    int rc = openStatusDB(path, &handle);
    int closed = closeDbHandle(&handle);
    return rc != 0 ? rc : closed;
}

const DbKind STATUS_KIND = {"status.db", "status", prepareFreshStatusDB, nullptr};


}  // namespace

// The same steps serve a new file and an old one: CREATE skips a table that exists, and an ALTER
// whose column is already there fails quietly. The caller gets either 0 with an open handle or an
// error code with a closed one.
int openStatusDB(const char* path, DbHandle* handle) {
    if (!path || !handle) return SQLITE_MISUSE;
    int rc = openDbOnDisk(handle, path);
    if (rc != SQLITE_OK) return rc;
    sqlite3* db = handle->connection;
    // SQLite fixes the text encoding when a database is created, so this must run before the first
    // CREATE TABLE; on a file that already has content it changes nothing.
    rc = execSQLRetry(db, "PRAGMA encoding = \"UTF-16le\";", 0);
    if (rc != SQLITE_OK) {
        discardDbHandle(handle);
        return rc;
    }
    // One commit for a new file's schema, not one per statement.
    bool grouped = beginGroupedWrites(db);
    for (const StatusTable& table : statusTables()) {
        std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table.name + " (" + table.columns + ");";
        rc = execSQLRetry(db, sql.c_str(), 0);
        // On a fresh Accounts table both ALTERs meet a duplicate column, since CREATE has just
        // listed category and brand. execSQLOptional lets that pass, so a code that does come back
        // here is one that must stop the schema.
        for (const char* migration : table.migrations)
            if (rc == SQLITE_OK) rc = execSQLOptional(db, migration);
        if (rc != SQLITE_OK) break;
    }
    if (rc == SQLITE_OK) rc = createStatusDBIndexes(handle);
    // Reached on success and failure alike, so that a group begun above does not stay open. Its
    // result replaces rc: if the group cannot be finished, the open fails although the statements
    // themselves went well.
    rc = endGroupedWrites(db, grouped, rc);
    if (rc != SQLITE_OK) {
        discardDbHandle(handle);
        return rc;
    }
    return SQLITE_OK;
}

// Can be repeated on the same file, since IF NOT EXISTS skips a name already in use. SQLite keeps
// index names per database, not per table, so a new entry needs a name that no other index has.
int createStatusDBIndexes(DbHandle* handle) {
    if (!handle || !handle->connection) return 0;
    for (const char* sql : STATUS_INDEXES) {
        // A statement that cannot apply, such as the index on Accounts (sessionID), comes back as
        // SQLITE_OK, and the loop goes on to the later ones.
        int rc = execSQLOptional(handle->connection, sql);
        if (rc != SQLITE_OK) return rc;
    }
    return 0;
}

int reformStatusDB(const char* path, int verbose) {
    return rebuildDatabase(path, verbose, STATUS_KIND);
}

// With the format "msg='%q'" and the value "it's" the result is msg='it''s'. The text comes from
// SQLite's allocator, so it is copied and then released with sqlite3_free; when SQLite has no
// memory for it, the result is an empty string.
std::string formatStatusSQL(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = sqlite3_vmprintf(format, args);
    va_end(args);
    std::string result = text ? text : "";
    sqlite3_free(text);
    return result;
}

// The comparison is between texts: a startdate of "2021-11-22 23:59:59" counts, while "2021-11-23
// 08:00:00" sorts after the bare date and does not. A NULL startdate is not counted either.
int64_t sessionsBeforeLegacyLayout(DbHandle* statusDb) {
    if (!statusDb || !statusDb->connection) return 0;
    SqlStatement stmt(statusDb->connection, "SELECT COUNT(*) FROM Session WHERE startdate <= date('2021-11-23');");
    return stmt.step() == SQLITE_ROW ? stmt.integer(0) : 0;
}

// The totals are cleared first, so they are zero whenever the result is not 1. Only the first
// matching row is read.
int readSessionTotals(DbHandle* handle, int64_t sessionId, bool restore, SessionTotals* totals) {
    *totals = SessionTotals();
    const char* sql = restore ? "SELECT total_files,total_bytes,percent_bytes FROM Restore WHERE sessionID=?1;"
                              : "SELECT total_files,total_bytes,percent_bytes FROM Backup WHERE sessionID=?1;";
    SqlStatement stmt(handle ? handle->connection : nullptr, sql);
    int rc = stmt.first({sessionId});
    if (rc == SQLITE_DONE) return 0;
    // SQLite's codes are positive, so the negated one cannot be mistaken for 0 or 1: SQLITE_BUSY
    // (5) becomes -5.
    if (rc != SQLITE_ROW) return -rc;
    // The signed column is reinterpreted as unsigned, so a stored -1 comes back with all bits set.
    totals->files = (uint64_t)stmt.integer(0);
    totals->bytes = (uint64_t)stmt.integer(1);
    return 1;
}

// Rows are appended and the vector is not cleared. limit is compared with its whole size, so
// entries it already holds use up part of the limit.
int readSessionMessages(DbHandle* handle, int64_t sessionId, size_t limit, std::vector<SessionMessage>* rows) {
    if (limit == 0) return 0;
    SqlStatement stmt(handle ? handle->connection : nullptr,
                      "SELECT type, msdn, fname, msg FROM Message WHERE sessionID=?1 ORDER BY rowid;");
    int rc = stmt.first({sessionId});
    while (rc == SQLITE_ROW && rows->size() < limit) {
        SessionMessage m;
        m.type = stmt.text(0);
        m.msdn = stmt.integer(1);
        m.fileName = stmt.text(2);
        m.text = stmt.text(3);
        rows->push_back(std::move(m));
        // Steps on only while another row is wanted. With limit 2 and five messages, rc is still
        // SQLITE_ROW after the second push and the size check ends the loop.
        if (rows->size() < limit) rc = stmt.step();
    }
    // SQLITE_ROW means the limit was reached and SQLITE_DONE that the rows ran out; both are
    // success.
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : rc;
}
