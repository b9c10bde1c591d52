// The GUI's read-only queries of status.db and of the catalogues.
#include "catalogue/gui_browse_sql.h"

#include <sqlite3.h>

#include <initializer_list>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "foundation/text.h"

namespace {

// Prepares, binds and steps the statement, handing each row to the visitor.
// A statement that fails to prepare or bind yields no rows.
int visitRows(sqlite3* db, const char* sql, std::initializer_list<SqlValue> values, const RowVisitor& visit) {
    // A missing database gives the same 0 as an empty listing, so a caller that must tell failure
    // from emptiness needs a statement that yields a row on success, as countOf uses.
    if (!db) return 0;
    SqlStatement stmt(db, sql);
    if (stmt.bind(values) != SQLITE_OK) return 0;
    int rows = 0;
    // Any result but a row ends the loop, an error as well as the end of the data, so a reading
    // broken off midway returns the number of rows handed over until then.
    while (stmt.step() == SQLITE_ROW) {
        rows++;
        // The row is counted before the visitor is asked, so the one it stops at is included. The
        // QueryRow only refers to the statement, which moves on at the next step: a visitor copies
        // what it wants to keep.
        if (!visit(QueryRow(stmt))) break;
    }
    return rows;
}

// The first column of the first row into *count (0 when there is none).
// 0, or -1 when the statement gave no row.
int countOf(sqlite3* db, const char* sql, std::initializer_list<SqlValue> values, int64_t* count) {
    *count = 0;
    // An aggregate COUNT without GROUP BY gives one row even over an empty table. No row at all
    // therefore means that the statement failed, and this flag keeps that apart from a true count
    // of 0.
    bool found = false;
    visitRows(db, sql, values, [&](const QueryRow& row) {
        *count = row.number(0);
        found = true;
        return false;
    });
    return found ? 0 : -1;
}

// The two dates a listing shows of a version of table alias `files`: the
// exact modification and backup times where the catalogue records them
// (the stored dates keep only part of the seconds' bits), else the stored
// dates. Catalogues made before those columns have only the stored ones.
std::string versionDates(sqlite3* db, const char* files) {
    // Preparing resolves the column names, so the statement fails on a catalogue without mtime or
    // btime; LIMIT 0 means that no data is wanted. The probe names Files itself, whatever alias
    // the caller's query uses.
    bool exact = db && SqlStatement(db, "SELECT mtime, btime FROM Files LIMIT 0;").status() == SQLITE_OK;
    // Both forms give exactly two columns, so the column numbers after them in a caller's SELECT
    // stay the same for old and new catalogues. The name goes into the SQL text as it is and must
    // match the table or alias in the caller's FROM.
    if (!exact) return strFormat("%s.date, %s.backup_date", files, files);
    // Each date is chosen on its own, NULL and 0 both counting as not recorded: a version with
    // mtime 0 and btime 5 shows its stored date beside the exact backup time 5.
    return strFormat("CASE WHEN IFNULL(%s.mtime,0)!=0 THEN %s.mtime ELSE %s.date END, "
                     "CASE WHEN IFNULL(%s.btime,0)!=0 THEN %s.btime ELSE %s.backup_date END",
                     files, files, files, files, files, files);
}

// The order here fixes the column numbers the visitor reads: the l1 columns are 0 to 2, and rNname
// stands at 4N-1, so r1name is 3, r7name is 27 and the last column is 30.
const char THROUGHPUT_COLUMNS[] =
    "l1name,l1_mbs_up,l1_mbs_down,r1name,r1method,r1_mbs_up,r1_mbs_down,r2name,r2method,r2_mbs_up,r2_mbs_down,"
    "r3name,r3method,r3_mbs_up,r3_mbs_down,r4name,r4method,r4_mbs_up,r4_mbs_down,r5name,r5method,r5_mbs_up,"
    "r5_mbs_down,r6name,r6method,r6_mbs_up,r6_mbs_down,r7name,r7method,r7_mbs_up,r7_mbs_down";

// Dates are kept to the second, and two runs can end within one (an engine
// refused at its load ends at once): of rows of one date the one written
// last is the newest.
const char NEWEST_FIRST[] = "ORDER BY date DESC, rowid DESC LIMIT 1;";

}  // namespace

// ---- QueryRow -----------------------------------------------------------------------

std::string QueryRow::text(int column) const {
    // Columns count from 0 in the order of the SELECT list, so a change to a query's list shifts
    // what its visitors read.
    return stmt_.text(column);
}

int64_t QueryRow::number(int column) const {
    return stmt_.integer(column);
}

double QueryRow::real(int column) const {
    return stmt_.real(column);
}

bool QueryRow::isNull(int column) const {
    // The way to tell a missing figure from a real 0, for example the Restore totals of a session
    // that has only a Backup row.
    return stmt_.isNull(column);
}

// ---- status.db ----------------------------------------------------------------------

int status_session_history(sqlite3* db, int limit, const RowVisitor& visit) {
    // The left joins keep sessions that have neither a Backup nor a Restore row. The limit applies
    // to the joined rows, and SQLite takes a negative one as no limit.
    return visitRows(db,
                     "SELECT Session.date, Session.operation, Session.stage, Session.errors, Session.retcode, "
                     "Session.sessionID, Backup.total_files, Backup.total_bytes, Restore.total_files, "
                     "Restore.total_bytes FROM Session LEFT JOIN Backup on Session.sessionID=Backup.sessionID "
                     "LEFT JOIN Restore on Session.sessionID=Restore.sessionID WHERE Session.operation IN "
                     "('upload','download','sync','test before/after commands','test selections',"
                     "'test connection') ORDER BY Session.date DESC LIMIT ?1;",
                     {(int64_t)limit}, visit);
}

int status_recent_uploads(sqlite3* db, int days, const RowVisitor& visit) {
    // With days 7 the bound text is "-7 days", and date() gives a whole day in UTC without a time,
    // so the window opens at the start of that day. A negative count would make "--3 days", which
    // is no modifier: date() then gives NULL and no row matches.
    return visitRows(db,
                     "SELECT date, stage, errors, retcode FROM Session WHERE operation='upload' AND "
                     "date >= date('now', ?1) ORDER BY date ASC;",
                     {"-" + std::to_string(days) + " days"}, visit);
}

int status_recent_storage(sqlite3* db, int days, const RowVisitor& visit) {
    return visitRows(db,
                     "SELECT date,restorable_bytes,remote_bytes FROM Storage WHERE date >= date('now', ?1) "
                     "ORDER BY date;",
                     {"-" + std::to_string(days) + " days"}, visit);
}

int status_throughput(sqlite3* db, int64_t sessionId, const RowVisitor& visit) {
    std::string sql = std::string("SELECT ") + THROUGHPUT_COLUMNS + " FROM Throughput ";
    // NEWEST_FIRST brings its own LIMIT and semicolon, so it has to come last. The joined string
    // is a temporary that lives until visitRows returns, which is as long as its c_str() is
    // needed.
    if (sessionId < 0) return visitRows(db, (sql + NEWEST_FIRST).c_str(), {}, visit);
    return visitRows(db, (sql + "WHERE sessionID=?1 LIMIT 1;").c_str(), {sessionId}, visit);
}

int status_transfer_totals(sqlite3* db, bool restore, int64_t sessionId, const RowVisitor& visit) {
    // A table name cannot be a bound parameter, so one of two whole statements is chosen. Their
    // column lists are alike, so one visitor can read either.
    return visitRows(db,
                     restore ? "SELECT total_files,percent_files,total_bytes,percent_bytes,errors FROM Restore "
                               "WHERE sessionID=?1;"
                             : "SELECT total_files,percent_files,total_bytes,percent_bytes,errors FROM Backup "
                               "WHERE sessionID=?1;",
                     {sessionId}, visit);
}

int status_session_messages(sqlite3* db, int64_t sessionId, const RowVisitor& visit) {
    // No order is asked for, so a caller that needs the messages in a certain order has to sort
    // them itself.
    return visitRows(db, "SELECT type,msdn,fname,msg FROM Message WHERE sessionID=?1;", {sessionId}, visit);
}

int status_session_selections(sqlite3* db, int64_t sessionId, const RowVisitor& visit) {
    return visitRows(db, "SELECT num,op,sel,recursive,src FROM Selections WHERE sessionID=?1;", {sessionId}, visit);
}

int status_session_storage(sqlite3* db, int64_t sessionId, const RowVisitor& visit) {
    return visitRows(db,
                     "SELECT selected_files,selected_bytes,restoreable_files,restorable_bytes,local_bytes,"
                     "remote_bytes,nBackupVaults,shared_files,shared_bytes,nStorageVaults FROM Storage "
                     "WHERE sessionID=?1;",
                     {sessionId}, visit);
}

int status_session_log(sqlite3* db, int64_t sessionId, const RowVisitor& visit) {
    // The newest session is taken from all operations, not only from the kinds that
    // status_session_history lists.
    if (sessionId < 0) return visitRows(db, (std::string("SELECT logpath,log FROM Session ") + NEWEST_FIRST).c_str(), {}, visit);
    return visitRows(db, "SELECT logpath,log FROM Session WHERE sessionID=?1;", {sessionId}, visit);
}

// ---- The progress report ------------------------------------------------------------

int status_newest_session(sqlite3* db, const RowVisitor& visit) {
    // The pick is the same as that of status_session_log with a negative id. The sessionID in
    // column 5 is the key that the progress queries below take.
    return visitRows(db,
                     (std::string("SELECT date, operation, stage, errors, retcode, sessionID, startdate FROM Session ") +
                      NEWEST_FIRST)
                         .c_str(),
                     {}, visit);
}

int64_t status_message_count(sqlite3* db, int64_t sessionId) {
    int64_t count = 0;
    // The result can be dropped because countOf sets the count to 0 before it reads; a failure
    // thus looks like a session without messages.
    countOf(db, "SELECT COUNT(*) FROM Message WHERE sessionID=?1;", {sessionId}, &count);
    return count;
}

int status_imaging_progress(sqlite3* db, int64_t sessionId, const RowVisitor& visit) {
    return visitRows(db, "SELECT perc FROM WDI WHERE sessionID=?1;", {sessionId}, visit);
}

int status_sync_progress(sqlite3* db, int64_t sessionId, const RowVisitor& visit) {
    return visitRows(db, "SELECT curblock,totalblocks,op,date,curbytes,totalbytes FROM Sync WHERE sessionID=?1;",
                     {sessionId}, visit);
}

int status_permissions_progress(sqlite3* db, int64_t sessionId, const RowVisitor& visit) {
    return visitRows(db, "SELECT filename,filenum,totfiles,date FROM Permissions WHERE sessionID=?1;", {sessionId},
                     visit);
}

int status_scan_progress(sqlite3* db, int64_t sessionId, const RowVisitor& visit) {
    return visitRows(db, "SELECT processed,selnum,nsels,selname FROM Scan WHERE sessionID=?1;", {sessionId}, visit);
}

int status_transfer_progress(sqlite3* db, TransferTable table, int64_t sessionId, const RowVisitor& visit) {
    // Indexed by TransferTable without a range check: the statements must stand in the order of
    // the enumerators (Backup 0, Restore 1, Share 2), and a new enumerator needs its statement at
    // the same place. The column lists are kept alike so that one visitor serves all three.
    static const char* const SQL[] = {
        "SELECT stage,src_bytes,total_files,percent_files,inprogress_file,total_bytes,percent_bytes,"
        "inprogress_name,cur_file_transfer_percent,errors,perc,date FROM Backup WHERE sessionID=?1;",
        "SELECT stage,src_bytes,total_files,percent_files,inprogress_file,total_bytes,percent_bytes,"
        "inprogress_name,cur_file_transfer_percent,errors,perc,date FROM Restore WHERE sessionID=?1;",
        "SELECT stage,src_bytes,total_files,percent_files,inprogress_file,total_bytes,percent_bytes,"
        "inprogress_name,cur_file_transfer_percent,errors,perc,date FROM Share WHERE sessionID=?1;",
    };
    return visitRows(db, SQL[table], {sessionId}, visit);
}

// ---- Catalogues -----------------------------------------------------------------------

int catalogue_top_folders(sqlite3* db, const RowVisitor& visit) {
    // In Dirs, type 0 is a folder, 1 a file and 2 a link. NOCASE folds only the ASCII letters, so
    // names that differ in the case of other letters sort apart.
    return visitRows(db,
                     "SELECT DISTINCT dirID,name,path FROM Dirs WHERE type=0 AND parentID=0 "
                     "ORDER BY name COLLATE NOCASE ASC;",
                     {}, visit);
}

int catalogue_child_folders(sqlite3* db, int64_t parentId, const RowVisitor& visit) {
    return visitRows(db,
                     "SELECT DISTINCT dirID,name,path FROM Dirs WHERE parentID=?1 AND type=0 "
                     "ORDER BY name COLLATE NOCASE ASC;",
                     {parentId}, visit);
}

int catalogue_child_folder_count(sqlite3* db, int64_t parentId, int64_t* count) {
    // Names are counted, not rows: two child folders with the same name but different dirIDs count
    // as one here, while catalogue_child_folders lists both.
    return countOf(db, "SELECT COUNT(DISTINCT name) FROM Dirs WHERE parentID=?1 AND type=0;", {parentId}, count);
}

// A file is listed only with a stored version: the join leaves out file
// rows that no Files row backs.
int catalogue_folder_file_count(sqlite3* db, int64_t dirId, int64_t* count) {
    // The join repeats a file once per version, so a file with three versions gives three rows;
    // DISTINCT on the name brings them back to one.
    return countOf(db,
                   "SELECT COUNT(DISTINCT Dirs.name) FROM Dirs JOIN Files ON Dirs.fileID = Files.fileID "
                   "WHERE Dirs.type=1 AND Dirs.dirID=?1;",
                   {dirId}, count);
}

int catalogue_folder_files(sqlite3* db, int64_t dirId, const RowVisitor& visit) {
    // Unlike catalogue_folder_versions, this does not look at inodeID, so versions with 0 or -1
    // are listed too. DISTINCT folds rows that agree in all the listed columns.
    std::string sql = "SELECT DISTINCT Dirs.name, Dirs.fileID, Files.bytes, " + versionDates(db, "Files") +
                      " FROM Dirs JOIN Files ON Dirs.fileID = Files.fileID WHERE Dirs.type=1 AND Dirs.dirID=?1 "
                      "ORDER BY Dirs.name COLLATE NOCASE ASC;";
    return visitRows(db, sql.c_str(), {dirId}, visit);
}

int catalogue_folder_version_count(sqlite3* db, int64_t dirId, int64_t* count) {
    // The IN list, rather than a join, counts a version once even when several Dirs rows of the
    // folder name its file. A NULL inodeID is left out as well, since comparing it gives no true
    // result.
    return countOf(db,
                   "SELECT COUNT(inodeID) FROM Files WHERE fileID IN (SELECT DISTINCT fileID FROM Dirs WHERE "
                   "type=1 AND dirID=?1) AND inodeID!=0 AND inodeID!=-1;",
                   {dirId}, count);
}

int catalogue_folder_versions(sqlite3* db, int64_t dirId, const RowVisitor& visit) {
    // The inner DISTINCT keeps repeated Dirs rows from multiplying the versions. A file under two
    // names in the folder still lists its versions under each name, though
    // catalogue_folder_version_count counts them once.
    std::string sql = "SELECT d.name, f.bytes, " + versionDates(db, "f") +
                      " FROM (SELECT DISTINCT name, fileID FROM Dirs WHERE type=1 AND dirID=?1) AS d JOIN Files AS f "
                      "ON f.fileID = d.fileID WHERE f.inodeID!=0 AND f.inodeID!=-1 "
                      "ORDER BY f.bytes ASC, d.name COLLATE NOCASE ASC;";
    return visitRows(db, sql.c_str(), {dirId}, visit);
}

bool catalogue_folder_path(sqlite3* db, int64_t dirId, std::string* path) {
    bool found = false;
    // A folder row whose path is NULL counts as not found, and *path is then left as the caller
    // had it.
    visitRows(db, "SELECT path FROM Dirs WHERE dirID=?1 AND type=0 AND path NOT NULL LIMIT 1;", {dirId},
              [&](const QueryRow& row) {
                  *path = row.text(0);
                  found = true;
                  return false;
              });
    return found;
}

int catalogue_search_names(sqlite3* db, const std::string& contains, const RowVisitor& visit) {
    // The two dates fill columns 4 and 5, which puts parentID at 6. The left join keeps folders
    // and links, which have no matching version, and the doubled backslash reaches SQLite as a
    // single one.
    std::string sql = "SELECT DISTINCT Dirs.name, Dirs.type, Dirs.path, Files.bytes, " + versionDates(db, "Files") +
                      ", Dirs.parentID FROM Dirs LEFT JOIN Files ON Dirs.fileID = Files.fileID WHERE Dirs.name LIKE ?1 "
                      "ESCAPE '\\' ORDER BY Dirs.name COLLATE NOCASE ASC;";
    return visitRows(db, sql.c_str(), {like_contains_pattern(contains)}, visit);
}

int catalogue_search_entries(sqlite3* db, const std::string& contains, const RowVisitor& visit) {
    // Only Dirs is read, so a file's versions do not multiply its entry as they do in
    // catalogue_search_names.
    return visitRows(db,
                     "SELECT DISTINCT name,path,type,dirID,fileID FROM Dirs WHERE name LIKE ?1 ESCAPE '\\' "
                     "ORDER BY name COLLATE NOCASE ASC;",
                     {like_contains_pattern(contains)}, visit);
}

int catalogue_disk_images(sqlite3* db, const RowVisitor& visit) {
    // The patterns are tied to the end of the name, so '%.vhd' does not cover ".vhdx" and both are
    // needed. Entries of any type match, and the type column tells a folder with such a name from
    // a file.
    return visitRows(db,
                     "SELECT DISTINCT name,path,type,dirID,fileID FROM Dirs WHERE name LIKE '%.ova' OR "
                     "name LIKE '%.vmdk' OR name LIKE '%.vhd' OR name LIKE '%.vhdx' ORDER BY name COLLATE NOCASE ASC;",
                     {}, visit);
}

int catalogue_file_versions(sqlite3* db, int64_t fileId, const RowVisitor& visit) {
    // Versions come in no set order and whatever their inodeID; a file without versions simply
    // visits no rows.
    std::string sql = "SELECT Files.bytes, " + versionDates(db, "Files") + " FROM Files WHERE fileID=?1;";
    return visitRows(db, sql.c_str(), {fileId}, visit);
}

int catalogue_tree_folder_count(sqlite3* db, int64_t parentId, int64_t* count) {
    // Distinct dirIDs are counted here, so two folders of the same name count as two, unlike in
    // catalogue_child_folder_count.
    return countOf(db, "SELECT COUNT(DISTINCT dirID) FROM Dirs WHERE parentID=?1 AND type=0;", {parentId}, count);
}

int catalogue_tree_file_count(sqlite3* db, int64_t parentId, int64_t* count) {
    return countOf(db, "SELECT COUNT(DISTINCT name) FROM Dirs WHERE type=1 AND parentID=?1;", {parentId}, count);
}

int catalogue_tree_files(sqlite3* db, int64_t parentId, const RowVisitor& visit) {
    // A file without a version gives one row whose dates are NULL too, as both CASE forms fall
    // back to the empty stored columns. A file with three differing versions gives three rows, so
    // the rows can outnumber catalogue_tree_file_count.
    std::string sql = "SELECT DISTINCT Dirs.name, Dirs.type, Files.bytes, " + versionDates(db, "Files") +
                      " FROM Dirs LEFT JOIN Files ON Dirs.fileID = Files.fileID WHERE Dirs.type=1 AND "
                      "Dirs.parentID=?1 ORDER BY Dirs.name COLLATE NOCASE ASC;";
    return visitRows(db, sql.c_str(), {parentId}, visit);
}

int catalogue_tree_links(sqlite3* db, int64_t parentId, const RowVisitor& visit) {
    // The dates are the stored ones of Links, as versionDates probes only the columns of Files. A
    // link entry without a Links row is still listed, with a NULL target.
    return visitRows(db,
                     "SELECT DISTINCT Dirs.name, Dirs.type, Links.target, Links.date, Links.backup_date FROM Dirs "
                     "LEFT JOIN Links ON Dirs.linkID = Links.linkID WHERE Dirs.type=2 AND Dirs.parentID=?1 "
                     "ORDER BY Dirs.name COLLATE NOCASE ASC;",
                     {parentId}, visit);
}

std::string like_contains_pattern(const std::string& text) {
    std::string pattern = "%";
    for (char c : text) {
        // The backslash is escaped too, being the escape character itself: left bare, "a\b" would
        // search for "ab". The text 50%_a becomes %50\%\_a%. Bytes of multi-byte UTF-8 characters
        // never equal these three and pass unchanged.
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    // An empty text gives "%%", which matches every name that is not NULL. The pattern holds only
    // in a LIKE that carries the ESCAPE clause, as both name searches do.
    return pattern + "%";
}
