// The catalogue merge, the de-selection writer and the pre-scan clean-up.
#include "catalogue/merge.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "catalogue/fsdb.h"
#include "catalogue/progress_texts.h"
#include "catalogue/scan_int.h"
#include "catalogue/sqldb.h"
#include "foundation/db_handles.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/run_state.h"
#include "foundation/runvalues.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

namespace {

std::vector<std::string> unreachable;
uint64_t agedCount = 0;

// Progress of one long loop: a stage line when the shown percent changed
// and two seconds have passed, else a touch of the session.
struct ProgressThrottle {
    int64_t lastPercent = -1;
    int64_t lastSeconds = 0;
};
ProgressThrottle ageingProgress, forcedProgress, flaggingProgress;

const uint64_t COMMIT_INTERVAL = 10000;

// The merge writes its marks and new versions in transactions of up to
// COMMIT_INTERVAL rows. A commit that fails, a write that fails for want of
// disk space or by an I/O error, or a transaction SQLite ended on its own
// after a failed write loses rows already written, and what would follow
// commits row by row: the merge stops there with a Fatal Error, which
// stops the scan before the backup pass. *lost is then set.
void reportLostMergeWrites(int rc, const char* sql, uint64_t* errorCount, bool* lost) {
    logMessage(nullptr, LOG_FATAL,
               "Internal error (SQL %d - 6) encountered when merging scan databases in fs.db [%s]; %s", rc, sql,
               sqlFailureText(nullptr, rc).c_str());
    (*errorCount)++;
    *lost = true;
}

// Whether a failed write (its code rc) says the catalogue cannot be
// written: no room, or an I/O error.
bool writeFailedOnDisk(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

// Whether a failed write (its code rc) lost the merge's transaction.
bool writeLostTransaction(sqlite3* db, int rc) {
    return writeFailedOnDisk(rc) || !transactionOpenSQL(db);
}

// Commits the rows written so far. False (reported) when they are lost.
bool commitMergeWrites(sqlite3* db, uint64_t* errorCount, bool* lost) {
    int rc = endDBTransSQL(db);
    if (rc == SQLITE_OK) return true;
    reportLostMergeWrites(rc, "END;", errorCount, lost);
    return false;
}

// Commits and begins the next transaction. False (reported) when the rows
// written so far are lost.
bool commitAndGoOn(sqlite3* db, uint64_t* errorCount, bool* lost) {
    if (!commitMergeWrites(db, errorCount, lost)) return false;
    beginDBTransSQL(db);
    return true;
}

void offerProgress(const RunState* run, ProgressThrottle* t, uint64_t rows, uint64_t base, const char* format,
                   bool alsoInfo) {
    if (rows % (base / 10000 + 1) != 0) return;
    double percent = (double)rows / (double)base * 100.0;
    int64_t shown = (int64_t)(percent * 0.97);
    int64_t seconds = clockMicroseconds() / 1000000;
    if (shown == t->lastPercent || seconds - t->lastSeconds < 2) {
        scanTouch();
        return;
    }
    t->lastPercent = shown;
    t->lastSeconds = seconds;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::string stage = strFormat(format, percent);
#pragma GCC diagnostic pop
    scanStage(run, stage.c_str());
    if (alsoInfo) logMessage(nullptr, LOG_INFO, "%s", stage.c_str());
}

sqlite3* fsConnection(DbHandles* ctx) {
    return ctx ? ctx->fsDb.connection : nullptr;
}

void logSqlError(sqlite3* db, int code, const std::string& statement) {
    logMessage(nullptr, LOG_DEBUG, "SQL error %d for statement [%s], reason [%s]", code, statement.c_str(),
               db ? sqlite3_errmsg(db) : "");
}

// Whether a question "SELECT EXISTS (...)" finds a row; a failed one
// answers yes, so that the statement it guards runs.
bool mayDeleteRows(sqlite3* db, const char* question) {
    SqlStatement row(db, question);
    return row.first() != SQLITE_ROW || row.integer(0) != 0;
}

// Folders and files that this scan could not reach: nothing below them is
// taken for deleted.
struct Protected {
    std::set<int64_t> dirs, files;
    bool covers(int64_t dirID, int64_t fileID) const { return dirs.count(dirID) || files.count(fileID); }
};

Protected protectedByUnreachable(sqlite3* db) {
    Protected p;
    for (const std::string& path : unreachable) {
        p.files.insert(pathId(path));
        std::string prefix = path == "/" ? path : path + "/";
        SqlStatement stmt(db, "SELECT dirID FROM Dirs WHERE type=0 AND substr(path,1,length(?1))=?1 COLLATE BINARY;");
        if (stmt.status() != SQLITE_OK) continue;
        stmt.bind({prefix});
        while (stmt.step() == SQLITE_ROW) p.dirs.insert(stmt.integer(0));
        p.dirs.insert(pathId(prefix));
    }
    return p;
}

struct AgeingRow {
    int64_t fileID, backupDate, dirID, date, deleteDate;
};

// Each version dated gone or aged away is its own commit. A write that
// fails for want of room or by an I/O error stops the ageing with a Fatal
// Error (which stops the scan): the run must not report success over a
// catalogue it could not write. False then (*lost set).
bool ageingWriteFailed(int rc, const std::string& statement, uint64_t* errorCount, bool* lost) {
    if (!writeFailedOnDisk(rc)) return false;
    reportLostMergeWrites(rc, statement.c_str(), errorCount, lost);
    return true;
}

// Dates gone, and ages away, the versions of files this scan did not meet.
// False after a write that failed on the disk (reported; *lost set).
bool ageDeletedFiles(const ScanRecords& scan, FileTime curdate, FileTime cutoff, uint64_t base, uint64_t* errorCount,
                     bool* lost) {
    const EngineSettings* settings = scan.settings;
    sqlite3* db = fsConnection(scan.dbs);
    SystemTime c;
    FileTimeToSystemTime(&cutoff, &c);
    logMessage(nullptr, LOG_DEBUG,
               "Looking for versions of files in backup store(s) whose backup dates are older than %d days (i.e. "
               "backup dates before [%04d/%02d/%02d %02d:%02d:%02d]) and which are no longer selected or exist to "
               "age away",
               settings->retention, c.year, c.month, c.day, c.hour, c.minute, c.second);
    static const char* const sql =
        "SELECT fileID,backup_date,dirID,date,delete_date FROM Files WHERE fileID NOT IN (SELECT DISTINCT fileID "
        "from ScanFileList) AND backup_date < ?1 AND shareBytes=-1 ORDER BY fileID DESC;";
    std::string shown = strFormat(
        "SELECT fileID,backup_date,dirID,date,delete_date FROM Files WHERE fileID NOT IN (SELECT DISTINCT fileID "
        "from ScanFileList) AND backup_date < %lld AND shareBytes=-1 ORDER BY fileID DESC;",
        (long long)cutoff);
    logMessage(nullptr, LOG_DEBUG, "2: DELETION SQL: %s", shown.c_str());

    // Rows are read whole before any of them is changed.
    std::vector<AgeingRow> rows;
    int rc;
    {
        SqlStatement stmt(db, sql);
        if (stmt.status() != SQLITE_OK) {
            logSqlError(db, stmt.status(), shown);
            return true;
        }
        stmt.bind({(int64_t)cutoff});
        while ((rc = stmt.step()) == SQLITE_ROW)
            rows.push_back({stmt.integer(0), stmt.integer(1), stmt.integer(2), stmt.integer(3), stmt.integer(4)});
    }
    if (rc != SQLITE_DONE) {
        logSqlError(db, rc, shown);
        return true;
    }

    Protected unreached = protectedByUnreachable(db);
    uint64_t count = 0;
    bool first = true;
    int64_t previous = 0;
    for (const AgeingRow& r : rows) {
        if (!first && r.fileID == previous) continue;
        first = false;
        previous = r.fileID;
        count++;
        offerProgress(scan.run, &ageingProgress, count, base, "scanning - processing deleted files (%0.2f%%)", false);
        if (unreached.covers(r.dirID, r.fileID)) {
            logMessage(nullptr, LOG_DEBUG, "DELETION SKIPPED: fileID %lld lies under a selection not reached by this scan",
                       (long long)r.fileID);
            continue;
        }
        if (r.deleteDate == 0) {
            std::string text = strFormat("UPDATE Files SET delete_date=%lld WHERE fileID=%lld AND shareBytes=-1;",
                                         (long long)curdate, (long long)r.fileID);
            rc = SqlStatement(db, "UPDATE Files SET delete_date=?1 WHERE fileID=?2 AND shareBytes=-1;", SQL_KEEP)
                     .run({(int64_t)curdate, r.fileID});
            logMessage(nullptr, LOG_DEBUG, "DELETION TRIGGER: %s", text.c_str());
            if (rc != SQLITE_OK) {
                logSqlError(db, rc, text);
                return !ageingWriteFailed(rc, text, errorCount, lost);
            }
            continue;
        }
        if (r.deleteDate > cutoff) continue;

        std::string text = strFormat("DELETE FROM Files WHERE fileID=%lld AND shareBytes=-1 AND delete_date!=0;",
                                     (long long)r.fileID);
        logMessage(nullptr, LOG_DEBUG, "DELETION AGED: %s", text.c_str());
        std::string path;
        FileTime modified = r.date;
        SystemTime m;
        FileTimeToSystemTime(&modified, &m);
        bool found = getFileFullPathFSDB(scan.dbs, &path, r.dirID, r.fileID) == 0;
        if (!found)
            logMessage(nullptr, LOG_DEBUG,
                       "DELETION PROBLEM DELETING AGED VERSION OF FILE: date: [%04d/%02d/%02d %02d:%02d:%02d] SQL: "
                       "[%s]",
                       m.year, m.month, m.day, m.hour, m.minute, m.second, text.c_str());
        rc = SqlStatement(db, "DELETE FROM Files WHERE fileID=?1 AND shareBytes=-1 AND delete_date!=0;", SQL_KEEP)
                 .run({r.fileID});
        if (rc != SQLITE_OK) {
            logSqlError(db, rc, text);
            return !ageingWriteFailed(rc, text, errorCount, lost);
        }
        if (!found) continue;
        agedCount++;
        logMessage(path.c_str(), LOG_VAULT,
                   "Found file \"%s\" in vault with modify date [%04d/%02d/%02d %02d:%02d:%02d] which was backed up "
                   "more then %d days ago and it is no longer selected or has been deleted from local disk at least "
                   "%d days ago, so will it age away (ID=%lld).",
                   loggedName(path).c_str(), m.year, m.month, m.day, m.hour, m.minute, m.second, settings->retention,
                   settings->retention, (long long)r.fileID);
    }
    logMessage(nullptr, LOG_DEBUG, "DELETION: No more deleted/de-selected files to age away");
    return true;
}

// The match of a scanned file and a catalogued version: equal size, equal
// date and, where the version recorded one, equal exact time; with
// fuzzydates both times are compared without their low 11 bits.
std::string versionMatch(bool fuzzy, const char* f, const char* t) {
    if (fuzzy)
        return strFormat("%s.bytes=%s.bytes AND (%s.date>>11)=(%s.date>>11) AND (IFNULL(%s.mtime,0)=0 OR "
                         "(%s.mtime>>11)=(%s.mtime>>11))",
                         f, t, f, t, f, f, t);
    return strFormat("%s.bytes=%s.bytes AND %s.date=%s.date AND (IFNULL(%s.mtime,0)=0 OR %s.mtime=%s.mtime)", f, t,
                     f, t, f, f, t);
}

// Marks every scanned file that a catalogued version matches for a new
// backup. The versions keep their inodeID, so each stays restorable until
// its new version is recorded. False after an SQL failure (*lost set when
// marks written were lost; the transaction is then closed).
bool markForcedFull(const ScanRecords& scan, uint64_t* errorCount, uint64_t base, bool* lost) {
    sqlite3* db = fsConnection(scan.dbs);
    const char* stage = "scanning - triggering full (please wait 0)";
    scanStage(scan.run, stage);
    logMessage(nullptr, LOG_INFO, "%s", stage);
    bool fuzzy = scan.settings->fuzzydates != 0;
    std::string select = "SELECT t.fileID,t.bytes,t.date,t.dir,t.name,t.permission,t.mtime FROM ScanFileList t "
                         "JOIN Files f WHERE t.fileID=f.fileID AND " +
                         versionMatch(fuzzy, "f", "t") + " ORDER BY t.fileID;";
    const char* update =
        fuzzy ? "UPDATE Files SET force_backup=1,shareBytes=CASE WHEN shareBytes=-2 THEN -1 ELSE shareBytes END,"
                "permission=?1 WHERE fileID=?2 AND (date>>11)=(?3>>11) AND bytes=?4 AND (IFNULL(mtime,0)=0 OR "
                "(mtime>>11)=(?5>>11));"
              : "UPDATE Files SET force_backup=1,shareBytes=CASE WHEN shareBytes=-2 THEN -1 ELSE shareBytes END,"
                "permission=?1 WHERE fileID=?2 AND date=?3 AND bytes=?4 AND (IFNULL(mtime,0)=0 OR mtime=?5);";
    SqlStatement stmt(db, select);
    int rc = stmt.status();
    if (rc == SQLITE_OK) {
        beginDBTransSQL(db);
        uint64_t count = 0;
        bool first = true;
        int64_t previous = 0;
        SqlStatement marking(db, update);
        while ((rc = stmt.step()) == SQLITE_ROW) {
            int64_t fileID = stmt.integer(0);
            if (!first && fileID == previous) continue;
            first = false;
            previous = fileID;
            count++;
            if (count % COMMIT_INTERVAL == 0 && !commitAndGoOn(db, errorCount, lost)) return false;
            int64_t bytes = stmt.integer(1), date = stmt.integer(2);
            int64_t permission = stmt.integer(5), mtime = stmt.integer(6);
            int written = marking.run({permission, fileID, date, bytes, mtime});
            marking.reset();
            if (written != SQLITE_OK && writeLostTransaction(db, written)) {
                if (transactionOpenSQL(db)) execSQL(db, "ROLLBACK;", 0, 1);
                reportLostMergeWrites(written, update, errorCount, lost);
                return false;
            }
            logMessage(nullptr, LOG_DEBUG, "force_full: (reset) SQL [%s] fileID[%lld]", update, (long long)fileID);
            offerProgress(scan.run, &forcedProgress, count, base, "scanning - marking files for full (%0.2f%%)", false);
        }
        stmt.reset();
        if (!commitMergeWrites(db, errorCount, lost)) return false;
        if (rc == SQLITE_DONE) return true;
    }
    logMessage(nullptr, LOG_FATAL,
               "Internal error (SQL %d - 1) encountered when merging scan databases in fs.db [%s]; %s", rc,
               select.c_str(), sqlFailureText(db, rc).c_str());
    (*errorCount)++;
    return false;
}

const char* const FILES_INSERT_SQL =
    "INSERT INTO Files (fileID,shareBytes,inodeID,sumID,dirID,vssID,bytes,date,compress,efs_encrypted,permission,"
    "delete_date,mtime,uid,gid,dev,ino) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";

// A file as the scan saw it: its ScanFileList row. uid and gid are -1
// when the scan could not have them.
struct ScannedVersion {
    int64_t fileID = 0, dirID = 0, vssID = 0;
    int64_t bytes = 0, date = 0, mtime = 0;
    int compress = 0, efsEncrypted = 0;
    int64_t permission = 0, uid = -1, gid = -1;
    // The file the backup must find again (the bits of dev_t and ino_t).
    bool identified = false;
    int64_t dev = 0, ino = 0;
};

// A column that may be NULL: -1 for NULL.
int64_t optionalColumn(const SqlStatement& stmt, int column) {
    return stmt.isNull(column) ? -1 : stmt.integer(column);
}

// A row of the scan's select in flagNewAndChanged (its column order).
ScannedVersion scannedVersionOf(const SqlStatement& stmt) {
    ScannedVersion v;
    v.fileID = stmt.integer(0);
    v.vssID = stmt.integer(1);
    v.bytes = stmt.integer(2);
    v.date = stmt.integer(3);
    v.compress = (int)stmt.integer(4);
    v.efsEncrypted = (int)stmt.integer(5);
    v.dirID = stmt.integer(8);
    v.permission = stmt.integer(9);
    v.mtime = stmt.integer(10);
    v.uid = optionalColumn(stmt, 11);
    v.gid = optionalColumn(stmt, 12);
    v.identified = !stmt.isNull(14);
    v.dev = stmt.integer(13);
    v.ino = stmt.integer(14);
    return v;
}

// Inserts one new version (waiting for backup) through the merge's prepared
// insert, with the mode, owner, device and inode the scan read (path only
// names it in messages). A failure counts one error; the statement is left
// clean either way. SQLITE_OK, or the SQL code of the failure.
int insertScannedVersion(const char* path, const ScannedVersion& v, uint64_t* errorCount, SqlStatement* insert) {
    auto owner = [](int64_t id) { return id < 0 ? SqlValue::null() : SqlValue(id); };
    SqlValue dev = v.identified ? SqlValue(v.dev) : SqlValue::null();
    SqlValue ino = v.identified ? SqlValue(v.ino) : SqlValue::null();
    int sc = insert->bind({v.fileID, (int64_t)-1, (int64_t)0, (int64_t)0, v.dirID, v.vssID, v.bytes, v.date,
                           (int64_t)v.compress, (int64_t)v.efsEncrypted, v.permission, (int64_t)0, v.mtime,
                           owner(v.uid), owner(v.gid), dev, ino});
    int rc = sc == SQLITE_OK ? insert->step() : sc;
    if (sc == SQLITE_OK && rc != SQLITE_DONE) sc = 18;
    int code = sqlite3_errcode(sqlite3_db_handle(insert->handle()));
    if (sc != SQLITE_OK) {
        (*errorCount)++;
        logMessage(nullptr, LOG_DEBUG, "ERROR - internalInsertFileInFSDB() [%s] [%lld] sc[%d] sql[%d]",
                   loggedName(path).c_str(),
                   (long long)v.fileID, sc, code);
    }
    insert->reset();
    return sc == SQLITE_OK ? SQLITE_OK : code != SQLITE_OK ? code : SQLITE_ERROR;
}

// The highest rowid of Files: the versions the merge inserts after it get
// higher ones (SQLite gives a new row the highest rowid plus one, until a
// rowid reaches its largest value). -1 when every row must be taken.
int64_t lastVersionRowid(sqlite3* db) {
    SqlStatement row(db, "SELECT MAX(rowid) FROM Files;");
    if (row.first() != SQLITE_ROW) return -1;
    int64_t last = row.integer(0);
    return last == INT64_MAX ? -1 : last;
}

// The device and inode of every version still waiting for its backup
// follow the file the scan found now: the backup reads only that file, and
// one that another file replaced since an earlier scan is taken again.
// The versions the merge has just inserted (rowids above lastBefore, unless
// that is -1) took both from the scan's own row: on a first scan the
// update would visit 200,000 new rows to change none.
void refreshWaitingVersions(DbHandles* dbs, uint64_t* errorCount, int64_t lastBefore) {
    sqlite3* db = fsConnection(dbs);
    static const char* const sql =
        "UPDATE Files SET dev=s.dev, ino=s.ino FROM ScanFileList s WHERE Files.rowid<=?1 AND Files.fileID=s.fileID AND "
        "(Files.inodeID=0 OR Files.force_backup!=0) AND (Files.dev IS NOT s.dev OR Files.ino IS NOT s.ino);";
    if (lastBefore == 0) return;
    int rc = SqlStatement(db, sql).run({lastBefore < 0 ? INT64_MAX : lastBefore});
    if (rc != SQLITE_OK) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 5) encountered when merging scan databases in fs.db [%s]; %s", rc, sql,
                   sqlFailureText(db, rc).c_str());
        (*errorCount)++;
    }
}

// What the match of a scanned file and a catalogued version compares (see
// versionMatch), with SQL's NULLs: a NULL size or date matches nothing; a
// version's NULL or 0 exact time matches any, a scanned NULL one only those.
struct MatchKey {
    int64_t fileID = 0, bytes = 0, date = 0, mtime = 0;
    bool sized = false;  // fileID, bytes and date are all not NULL
    bool timed = false;  // mtime is not NULL
};

// The key of the row whose first four columns are fileID, bytes, date, mtime.
MatchKey matchKeyOf(const SqlStatement& stmt) {
    MatchKey k;
    k.fileID = stmt.integer(0);
    k.bytes = stmt.integer(1);
    k.date = stmt.integer(2);
    k.mtime = stmt.integer(3);
    // A NULL reads as 0, so only a 0 is asked whether it was NULL: each
    // question asked of a row is a call that takes the connection's mutex,
    // for every version and every scanned file.
    auto known = [&stmt](int64_t value, int column) { return value != 0 || !stmt.isNull(column); };
    k.sized = known(k.fileID, 0) && known(k.bytes, 1) && known(k.date, 2);
    k.timed = known(k.mtime, 3);
    return k;
}

bool keysMatch(bool fuzzy, const MatchKey& version, const MatchKey& scanned) {
    if (!version.sized || !scanned.sized || version.bytes != scanned.bytes) return false;
    if (fuzzy ? (version.date >> 11) != (scanned.date >> 11) : version.date != scanned.date) return false;
    if (!version.timed || version.mtime == 0) return true;
    if (!scanned.timed) return false;
    return fuzzy ? (version.mtime >> 11) == (scanned.mtime >> 11) : version.mtime == scanned.mtime;
}

// A version's place in its file's history: the order of the backups, as
// retention and a restore by backup date read it (BACKUP_ORDER_SQL: the
// exact backup time where recorded, else the stored date's whole seconds,
// then the rowid), with a version still to be recorded (new, or marked by
// a forced full backup) after every recorded one, since its backup comes
// now, and one without a backup date before them all. SQL computes the
// time in one column: each value asked of a row costs a call that takes
// the connection's mutex, over every version of the catalogue.
#define HISTORY_TIME_SQL                                                                                      \
    "(CASE WHEN inodeID=0 OR force_backup!=0 THEN 9223372036854775807 WHEN IFNULL(btime,0)!=0 THEN btime " \
    "ELSE IFNULL(backup_date&-4294967296,-9223372036854775807-1) END)"

struct HistoryPlace {
    int64_t time = 0;
    int64_t rowid = 0;
    bool comesAfter(const HistoryPlace& o) const { return time != o.time ? time > o.time : rowid > o.rowid; }
};

// The place of the row whose columns from `first` on are HISTORY_TIME_SQL
// and the rowid.
HistoryPlace historyPlaceOf(const SqlStatement& stmt, int first) {
    return {stmt.integer(first), stmt.integer(first + 1)};
}

// A ScanFileList row as the flagging reads it first: its key, where it
// sorts among the new rows (by folder, then in the walk's order, as the
// folder index gave them), and whether its file's newest version matches
// it. A file found as an older version left it (put back by a restore, or
// copied back) is a new version: the newest backup must hold what is on
// disk, and retention keeps the newest.
struct ScannedKey {
    MatchKey key;
    int64_t rowid = 0, dirID = 0;
    bool inFolder = false;  // dirID is not NULL (NULLs sort first)
    bool matched = false;   // by the newest version seen so far
    bool seen = false;      // a version of the file was seen
    HistoryPlace newest;    // of the versions seen
};

// Takes one catalogued version of the scanned file into account.
void noteVersion(bool fuzzy, const MatchKey& version, const HistoryPlace& place, ScannedKey* scanned) {
    if (scanned->seen && !place.comesAfter(scanned->newest)) return;
    scanned->seen = true;
    scanned->newest = place;
    scanned->matched = keysMatch(fuzzy, version, scanned->key);
}

bool byFileID(const ScannedKey& a, const ScannedKey& b) {
    return a.key.fileID < b.key.fileID;
}

bool inInsertOrder(const ScannedKey* a, const ScannedKey* b) {
    if (a->inFolder != b->inFolder) return !a->inFolder;
    if (a->dirID != b->dirID) return a->dirID < b->dirID;
    return a->rowid < b->rowid;
}

void logMergeFailure(int rc, const char* sql) {
    logMessage(nullptr, LOG_FATAL,
               "Internal error (SQL %d - 3) encountered when merging scan databases in fs.db [%s]; %s", rc, sql,
               sqlFailureText(nullptr, rc).c_str());
}

// The scan's list in its table's order, then sorted by fileID. False after
// an SQL failure (logged).
bool readScannedKeys(sqlite3* db, std::vector<ScannedKey>* out) {
    static const char* const sql = "SELECT fileID,bytes,date,mtime,rowid,dirID FROM ScanFileList NOT INDEXED;";
    SqlStatement rows(db, sql);
    int rc = rows.status();
    while (rc == SQLITE_OK && (rc = rows.step()) == SQLITE_ROW) {
        ScannedKey k;
        k.key = matchKeyOf(rows);
        k.rowid = rows.integer(4);
        k.dirID = rows.integer(5);
        k.inFolder = !rows.isNull(5);
        out->push_back(k);
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
        logMergeFailure(rc, sql);
        return false;
    }
    std::sort(out->begin(), out->end(), byFileID);
    return true;
}

// The columns both ways read of each version: its match key, then its
// place in the history (historyPlaceOf from column 4).
#define VERSION_COLUMNS "fileID,bytes,date,mtime," HISTORY_TIME_SQL ",rowid"

// One walk of Files in its table's order finds, for every scanned file,
// whether its newest version matches it. False after an SQL failure
// (logged).
bool markMatchedFiles(sqlite3* db, bool fuzzy, std::vector<ScannedKey>* scanned) {
    static const char* const sql = "SELECT " VERSION_COLUMNS " FROM Files NOT INDEXED;";
    SqlStatement rows(db, sql);
    int rc = rows.status();
    while (rc == SQLITE_OK && (rc = rows.step()) == SQLITE_ROW) {
        rc = SQLITE_OK;
        // Versions of files this scan did not meet are passed over first.
        ScannedKey probe;
        probe.key.fileID = rows.integer(0);
        auto it = std::lower_bound(scanned->begin(), scanned->end(), probe, byFileID);
        if (it == scanned->end() || it->key.fileID != probe.key.fileID) continue;
        MatchKey version = matchKeyOf(rows);
        if (!version.sized && rows.isNull(0)) continue;  // a NULL fileID is no file's version
        HistoryPlace place = historyPlaceOf(rows, 4);
        for (; it != scanned->end() && it->key.fileID == version.fileID; ++it) noteVersion(fuzzy, version, place, &*it);
    }
    if (rc == SQLITE_DONE) return true;
    logMergeFailure(rc, sql);
    return false;
}

// The same by one look-up of its versions per scanned file, in fileID
// order: cheaper than the walk where the catalogue holds many more versions
// than this scan met files. False after an SQL failure (logged).
bool seekMatchedFiles(sqlite3* db, bool fuzzy, std::vector<ScannedKey>* scanned) {
    static const char* const sql = "SELECT " VERSION_COLUMNS " FROM Files WHERE fileID=?1;";
    SqlStatement rows(db, sql);
    int rc = rows.status();
    for (auto it = scanned->begin(); rc == SQLITE_OK && it != scanned->end(); ++it) {
        if (it != scanned->begin() && std::prev(it)->key.fileID == it->key.fileID) {
            it->matched = std::prev(it)->matched;
            continue;
        }
        rc = rows.first({it->key.fileID});
        for (; rc == SQLITE_ROW; rc = rows.step()) noteVersion(fuzzy, matchKeyOf(rows), historyPlaceOf(rows, 4), &*it);
        rows.reset();
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK) return true;
    logMergeFailure(rc, sql);
    return false;
}

// A walk of Files costs about what a look-up costs per this many versions.
constexpr int64_t VERSIONS_PER_LOOK_UP = 8;

// Inserts a version for every scanned file that its newest catalogued
// version does not match (a new file, a changed one, or one put back as an
// older version was: its new version names the same stored content), by
// folder. The scan's list is read once in its table's order
// and matched in memory, to Files read the same way where the scan met a
// good part of the catalogue's files: asking SQLite for the same (each
// scanned row seeking its versions through an index, the rows walked by a
// folder index built for it) cost several times more in a catalogue of
// many files.
// *lost is set when rows written were lost (the transaction is then
// closed).
void flagNewAndChanged(const ScanRecords& scan, uint64_t* errorCount, uint64_t files, uint64_t base, bool* lost) {
    sqlite3* db = fsConnection(scan.dbs);
    bool fuzzy = scan.settings->fuzzydates != 0;
    std::string stage = strFormat("scanning - comparing %llu files to backup history (please be patient)",
                                  (unsigned long long)files);
    scanStage(scan.run, stage.c_str());
    // Many new rows go in faster without the indexes, built once after the
    // merge. A catalogue that already holds most of the scanned files gets
    // few: building its indexes again cost more than the merge itself. The
    // folder tree's indexes stay: the merge writes no folder row, and the
    // scan has just kept them in order.
    int64_t versions = 0;
    bool indexed = countVersionsFSDB(&scan.dbs->fsDb, &versions) == 0 && static_cast<uint64_t>(versions) >= files / 2;
    if (!indexed) dropFilesIndexesFSDB(&scan.dbs->fsDb);
    beginDBTransSQL(db);
    std::vector<ScannedKey> scanned;
    scanned.reserve(files);
    bool walk = !indexed || versions <= static_cast<int64_t>(files) * VERSIONS_PER_LOOK_UP;
    if (!readScannedKeys(db, &scanned) ||
        !(walk ? markMatchedFiles(db, fuzzy, &scanned) : seekMatchedFiles(db, fuzzy, &scanned))) {
        (*errorCount)++;
        return;
    }
    std::vector<const ScannedKey*> fresh;
    for (const ScannedKey& k : scanned)
        if (!k.matched) fresh.push_back(&k);
    std::sort(fresh.begin(), fresh.end(), inInsertOrder);

    static const char* const select =
        "SELECT fileID,vssID,bytes,date,compress,efs_encrypted,dir,name,parentID,permission,mtime,uid,gid,dev,ino "
        "FROM ScanFileList WHERE rowid=?1;";
    SqlStatement row(db, select);
    int rc = row.status();
    if (rc != SQLITE_OK) {
        logMergeFailure(rc, select);
        (*errorCount)++;
        return;
    }
    SqlStatement insert(db, FILES_INSERT_SQL);
    rc = insert.status();
    if (rc != SQLITE_OK) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d - 4) encountered when merging scan databases in fs.db [%s]; %s", rc,
                   FILES_INSERT_SQL, sqlFailureText(db, rc).c_str());
        (*errorCount)++;
        return;
    }

    logMessage(nullptr, LOG_DEBUG, "merge loop begin");
    uint64_t n = 0;
    rc = SQLITE_DONE;
    for (const ScannedKey* k : fresh) {
        rc = row.first({k->rowid});
        if (rc != SQLITE_ROW) break;  // no row: the list changed under the merge
        n++;
        if (n == 1) scanStage(scan.run, "scanning - flagging new/changed files (0.00%)");
        if (n % COMMIT_INTERVAL == 0 && !commitAndGoOn(db, errorCount, lost)) return;
        std::string dir = row.text(6), name = row.text(7);
        std::string path = !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
        offerProgress(scan.run, &flaggingProgress, n, base, "scanning - flagging new/changed files (%0.2f%%)", true);
        int written = insertScannedVersion(path.c_str(), scannedVersionOf(row), errorCount, &insert);
        row.reset();
        if (written != SQLITE_OK && writeLostTransaction(db, written)) {
            if (transactionOpenSQL(db)) execSQL(db, "ROLLBACK;", 0, 1);
            reportLostMergeWrites(written, FILES_INSERT_SQL, errorCount, lost);
            return;
        }
    }
    logMessage(nullptr, LOG_DEBUG, "merge loop end, count = %llu", (unsigned long long)n);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        logMergeFailure(rc, select);
        (*errorCount)++;
    }
}

// The de-selection pass: its transaction and the retention cut-off of its
// start. Its statements (waiting versions go, a forced backup is called
// off, backed-up versions before the cut-off are marked) stay prepared.
struct Deselection {
    bool begun = false;
    bool lost = false;  // a write of the pass was lost: it writes nothing more
    int64_t cutoff = 0;
};
Deselection deselection;

const char* const DESELECT_DELETE_SQL = "DELETE FROM Files WHERE fileID=? AND inodeID=0;";
const char* const DESELECT_UNFORCE_SQL = "UPDATE Files SET force_backup=0 WHERE fileID=? AND force_backup!=0;";
const char* const DESELECT_MARK_SQL =
    "UPDATE Files SET shareBytes=-2 WHERE fileID=? AND backup_date < ? AND shareBytes=-1;";

// SQLITE_OK, or the failure of the pass's commit (a pass whose writes were
// lost has nothing to commit).
int closeDeselection(sqlite3* db) {
    int rc = deselection.begun && !deselection.lost ? endDBTransSQL(db) : SQLITE_OK;
    deselection = Deselection();
    return rc;
}

// A de-selection whose writes were lost (a failed commit, or a write that
// failed for want of room, by an I/O error, or with its transaction ended
// by SQLite): versions the user de-selected would still be backed up, and
// what followed would commit row by row. The scan stops with a Fatal Error.
int deselectionLost(int rc, uint64_t* errorCount) {
    logMessage(nullptr, LOG_FATAL,
               "Internal error (SQL %d) encountered when de-selecting files in fs.db; the scan stops here; %s", rc,
               sqlFailureText(nullptr, rc).c_str());
    (*errorCount)++;
    return 1;
}

// The same for a write of the pass: it stops there. What SQLite left of its
// transaction is taken back, so that the flush commits none of it after the
// failure, and it writes nothing more.
int deselectionWriteLost(sqlite3* db, int rc, uint64_t* errorCount) {
    if (transactionOpenSQL(db)) execSQL(db, "ROLLBACK;", 0, 1);
    deselection.lost = true;
    return deselectionLost(rc, errorCount);
}

// One de-selection statement for the file: SQLITE_DONE or the failure's code.
int deselect(sqlite3* db, const char* sql, std::initializer_list<SqlValue> values) {
    SqlStatement stmt(db, sql, SQL_KEEP);
    int rc = stmt.first(values);
    return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

int64_t retentionCutoff(const EngineSettings* ctx) {
    return daysBefore(localNowFileTime(), ctx->retention);
}

}  // namespace

// ---- Unreachable selections -------------------------------------------------------

void clearUnreachableSelections() {
    unreachable.clear();
}

void noteUnreachableSelection(const std::string& path) {
    // A pattern protects the folder above its first wildcard.
    std::string p = path;
    size_t magic = p.find_first_of("*?[");
    if (magic != std::string::npos) {
        size_t slash = p.rfind('/', magic);
        p = slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
    }
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!p.empty()) unreachable.push_back(p);
}

uint64_t mergeAgedCount() {
    return agedCount;
}

// ---- Merge ----------------------------------------------------------------------------

int mergeFileSelectionsInFSDB(const ScanRecords& scan, uint64_t* errorCount, uint64_t files) {
    const EngineSettings* settings = scan.settings;
    sqlite3* db = fsConnection(scan.dbs);
    scanStage(scan.run, "scanning - deduping scanned files (please wait)");
    // Each delete runs only when some identity has two rows: the question
    // reads one index, the delete the whole table.
    if (mayDeleteRows(db, "SELECT EXISTS (SELECT 1 FROM Dirs WHERE type=0 GROUP BY dirID HAVING COUNT(*)>1);"))
        execSQLRetry(db,
                     "DELETE FROM Dirs WHERE type=0 AND rowid NOT IN (SELECT MAX(rowid) FROM Dirs where type=0 GROUP "
                     "BY dirID);",
                     0);
    if (mayDeleteRows(db, "SELECT EXISTS (SELECT 1 FROM ScanFileList GROUP BY fileID HAVING COUNT(*)>1);"))
        execSQLRetry(db,
                     "DELETE FROM ScanFileList WHERE rowid NOT IN (SELECT MAX(rowid) FROM ScanFileList GROUP BY "
                     "fileID);",
                     0);

    uint64_t bytes = 0;
    {
        SqlStatement row(db, "SELECT COUNT(fileID),SUM(bytes) FROM ScanFileList;");
        if (row.step() == SQLITE_ROW) {
            files = (uint64_t)row.integer(0);
            bytes = (uint64_t)row.integer(1);
        }
    }
    logMessage(nullptr, LOG_SCAN, "%llu files of size %s encountered during this scan", (unsigned long long)files,
               formatSize(settings, bytes).c_str());
    uint64_t base = files ? files : 1000000;

    scanStage(scan.run, "scanning - checking for deleted files (please wait)");
    agedCount = 0;
    logMessage(nullptr, LOG_DEBUG, "Checking for de-selected and deleted files");
    FileTime curdate = localNowFileTime();
    logMessage(nullptr, LOG_DEBUG, "mergeFileSelectionsInFSDB curdate=%llu", (unsigned long long)curdate);
    logMessage(nullptr, LOG_DEBUG, "retentionDays: %d", settings->retention);
    FileTime cutoff = daysBefore(curdate, settings->retention);
    SystemTime c;
    FileTimeToSystemTime(&cutoff, &c);
    logMessage(nullptr, LOG_DEBUG,
               "mergeFileSelectionsInFSDB(preservedeleted:%d retention:%d) -- curDate: %llu startDate: %llu  "
               "[%04d/%02d/%02d %02d:%02d:%02d] difference: %llu)",
               settings->preservedeleted, settings->retention, (unsigned long long)curdate, (unsigned long long)cutoff,
               c.year, c.month, c.day, c.hour, c.minute, c.second, (unsigned long long)(curdate - cutoff));
    bool compare = true, lost = false;
    if (settings->preservedeleted == 0 && settings->retention > 0)
        compare = ageDeletedFiles(scan, curdate, cutoff, base, errorCount, &lost);
    if (compare && forcedFullBackup != 0) compare = markForcedFull(scan, errorCount, base, &lost);
    int64_t lastBefore = lastVersionRowid(db);
    if (compare) flagNewAndChanged(scan, errorCount, files, base, &lost);
    if (!lost) {
        refreshWaitingVersions(scan.dbs, errorCount, lastBefore);
        if (compare) commitMergeWrites(db, errorCount, &lost);  // the comparison's transaction
    }
    scanStage(scan.run, "scanning - flagging new/changed files (100%)");
    logMessage(nullptr, LOG_DEBUG, "re-index begin");
    scanStage(scan.run, "scanning - re-indexing");
    createDirsIndexesFSDB(&scan.dbs->fsDb);
    rebuildFilesIndexesAfterMergeFSDB(&scan.dbs->fsDb);
    logMessage(nullptr, LOG_DEBUG, "re-index end");
    saveDbHandle(&scan.dbs->fsDb);
    return 0;
}

int unSelectFileInFSDB(const ScanRecords& scan, const char* path, const char*, const char*, uint64_t,
                       uint64_t* errorCount, const struct stat*, int flush) {
    sqlite3* db = fsConnection(scan.dbs);
    if (flush) {
        int rc = closeDeselection(db);
        // A scan stopped already said why.
        if (rc != SQLITE_OK && scan.run && !stopRequested(scan.run)) return deselectionLost(rc, errorCount);
        return 0;
    }
    if (deselection.lost) return 1;
    int64_t fileID = pathId(path ? path : "");
    scanProgress(scan.run);
    if (!deselection.begun) {
        beginDBTransSQL(db);
        deselection.begun = true;
        deselection.cutoff = retentionCutoff(scan.settings);
    }
    if (fileID == 0) return 0;

    int rc = deselect(db, DESELECT_DELETE_SQL, {fileID});
    if (rc != SQLITE_DONE) {
        logMessage(nullptr, LOG_DEBUG, "SQL ERROR(1) returned %d DELETE [%s] SQL [%s] fileID:%lld", rc,
                   loggedName(path).c_str(),
                   DESELECT_DELETE_SQL, (long long)fileID);
        logMessage(nullptr, LOG_DEBUG, "SQL ERROR DELETE [%s] SQL [%s] fileID:%lld", loggedName(path).c_str(),
                   DESELECT_DELETE_SQL,
                   (long long)fileID);
        if (writeLostTransaction(db, rc)) return deselectionWriteLost(db, rc, errorCount);
        (*errorCount)++;
        return 1;
    }
    rc = deselect(db, DESELECT_UNFORCE_SQL, {fileID});
    if (rc != SQLITE_DONE) {
        logMessage(nullptr, LOG_DEBUG, "SQL ERROR(1) returned %d DELETE [%s] SQL [%s] fileID:%lld", rc,
                   loggedName(path).c_str(),
                   DESELECT_UNFORCE_SQL, (long long)fileID);
        if (writeLostTransaction(db, rc)) return deselectionWriteLost(db, rc, errorCount);
        (*errorCount)++;
        return 1;
    }
    rc = deselect(db, DESELECT_MARK_SQL, {fileID, deselection.cutoff});
    if (rc != SQLITE_DONE) {
        logMessage(nullptr, LOG_DEBUG, "SQL ERROR(2) returned %d DELETE [%s] SQL [%s] fileID:%lld", rc,
                   loggedName(path).c_str(),
                   DESELECT_MARK_SQL, (long long)fileID);
        // Not an error of its own, unless the pass's writes went with it.
        if (writeLostTransaction(db, rc)) return deselectionWriteLost(db, rc, errorCount);
    }
    return 0;
}

int cleanUpFSDB(DbHandles* dbs) {
    sqlite3* db = fsConnection(dbs);
    // The two orphan deletes read every row of both tables, and almost
    // always find nothing: each goes first through a question that reads
    // only the two fileID indexes and names every row it could delete (and
    // more: EXCEPT takes NULLs for equal, where NOT IN never deletes a
    // row against a NULL). No candidate, no delete.
    struct Step {
        const char* sql;
        const char* failure;
        const char* candidates;
    };
    static const Step steps[] = {
        {"DELETE FROM Files WHERE fileID NOT IN (SELECT DISTINCT fileID FROM Dirs);", "0a-ERROR SQL [%s]",
         "SELECT EXISTS (SELECT fileID FROM Files EXCEPT SELECT fileID FROM Dirs);"},
        {"DELETE FROM Dirs WHERE type=1 AND fileID NOT IN (SELECT DISTINCT fileID FROM Files);", "0a-ERROR SQL [%s]",
         "SELECT EXISTS (SELECT fileID FROM Dirs WHERE type=1 EXCEPT SELECT fileID FROM Files);"},
        {"DELETE FROM Dirs WHERE fileID=0 AND type=1;", "a-ERROR SQL [%s]", nullptr},
        {"DELETE FROM Files WHERE inodeID=0;", "c-ERROR SQL [%s]", nullptr},
    };
    for (const Step& s : steps) {
        if (s.candidates && !mayDeleteRows(db, s.candidates)) continue;
        if (execSQLRetry(db, s.sql, 0) != SQLITE_OK) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            logMessage(nullptr, LOG_DEBUG, s.failure, s.sql);
#pragma GCC diagnostic pop
            return 1;
        }
    }
    return 0;
}
