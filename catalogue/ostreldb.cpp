// ostrel.db: its schema and the statements of the activity monitor.
#include "catalogue/ostreldb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"

// Stores the activity monitor's rows in SQLite through one connection, which is the state that the
// calls share. A find, insert or update call hands a fixed SQL text and its values to lookup or
// write, and both end in runStatement, which prepares, binds and steps. The tables declare no
// unique keys, so a caller has to look first and then choose between insert and update, or
// duplicate rows appear. OpenMonitorDatabase comes before the other calls, and
// CloseMonitorDatabase comes last, when no thread uses the connection any more. A batch belongs to
// the connection, not to the thread that began it.
struct MonitorDb {
    sqlite3* connection = nullptr;
};

namespace {

// In this order; Inodes keeps the two blanks before userID that its
// statement has always had.
const char* const SCHEMA[] = {
    "PRAGMA encoding = \"UTF-8\";",
    "CREATE TABLE IF NOT EXISTS FileEvents (processID INTEGER, num INTEGER, op TEXT, fileID INTEGER, date TEXT);",
    "CREATE TABLE IF NOT EXISTS Files (fileID INTEGER, dirID INTEGER, name TEXT, dir TEXT, inodeID INTEGER, "
    "codesignID INTEGER, type INTEGER, date TEXT);",
    "CREATE TABLE IF NOT EXISTS Inodes (inodeID INTEGER, type INTEGER, bytes INTEGER, mtime INTEGER, sum256 INTEGER, "
    "sha256 TEXT,  userID INTEGER, mode INTEGER, date TEXT);",
    "CREATE TABLE IF NOT EXISTS LaunchPLists (plfileID INTEGER, exefileID INTEGER, plist TEXT, date TEXT);",
    "CREATE TABLE IF NOT EXISTS NetEvents (fileID INTEGER, num INTEGER, op TEXT, port INTEGER, ip TEXT, host TEXT, "
    "date TEXT);",
    "CREATE TABLE IF NOT EXISTS Owners (ownerID INTEGER, userID INTEGER, ruserID INTEGER);",
    "CREATE TABLE IF NOT EXISTS Processes (processID INTEGER, fileID INTEGER, parent_fileID INTEGER, ownerID INTEGER, "
    "process_flags INTEGER, start_time TEXT, name TEXT, cmd TEXT, CPU_time TEXT, process_state TEXT, "
    "diskio_read_bytes INTEGER, diskio_written_bytes INTEGER, memory_resident_size_bytes INTEGER, date TEXT);",
    "CREATE TABLE IF NOT EXISTS Signatures (codesignID INTEGER, valid INTEGER, satisfies INTEGER, identifier TEXT, "
    "timestamp TEXT, infoplist TEXT, teamidentifier TEXT, authority1 TEXT, authority2 TEXT, authority3 TEXT, "
    "verify TEXT, info TEXT, date TEXT);",
    "CREATE TABLE IF NOT EXISTS Users (userID INTEGER, uid INTEGER, gid INTEGER, uname TEXT, gname TEXT);",
    "CREATE INDEX IF NOT EXISTS Processes_idx ON Processes (processID);",
    "CREATE INDEX IF NOT EXISTS Files_idx ON Files (fileID, inodeID);",
    "CREATE INDEX IF NOT EXISTS zdx_FileEvents ON FileEvents (processID, op);",
    "CREATE INDEX IF NOT EXISTS zdx_Inodes ON Inodes (inodeID);",
    "CREATE INDEX IF NOT EXISTS zdx_LaunchPLists ON LaunchPLists (plfileID, exefileID);",
    "CREATE INDEX IF NOT EXISTS zdx_NetEvents ON NetEvents (fileID, op, ip, port);",
    "CREATE INDEX IF NOT EXISTS zdx_Owners ON Owners (ownerID);",
    "CREATE INDEX IF NOT EXISTS zdx_Signatures ON Signatures (codesignID);",
    "CREATE INDEX IF NOT EXISTS zdx_Users ON Users (userID);",
};

// Hands the code back unchanged, so that a caller can report and return in one line. Stage 2 marks
// a failure before the step (no connection, prepare, bind), stage 1 a failure of the step itself.
// Only writes print; a failed lookup is told through the result and *failed alone.
int failure(int code, const std::string& statement, bool write, int stage, std::string* failed) {
    if (write) {
        printf("ostrel_SQL_statement(%d) error:%d sql:[%s]\n", stage, code, statement.c_str());
        // Standard output is block buffered when it goes to a pipe or file, so without the flush
        // the line could stay behind for long or be lost in a crash.
        fflush(stdout);
    }
    if (failed) *failed = statement;
    return code;
}

// Prepares (once per text: the monitor runs the same few statements for
// every event), binds and steps one statement. A lookup (`row` set) gives
// the step's result and copies the integer columns of a row it found; a
// write gives 0 when it ran to its end.
int runStatement(MonitorDb* db, const char* sql, std::initializer_list<SqlValue> values, std::string* failed,
                 std::vector<int64_t>* row) {
    // The null pointer is the only thing that tells a write from a lookup, and it decides both the
    // printing and the meaning of SQLITE_DONE below.
    bool write = row == nullptr;
    if (!db || !db->connection) return failure(SQLITE_MISUSE, sql, write, 2, failed);
    SqlStatement stmt(db->connection, sql, SQL_KEEP);
    if (stmt.status() == SQLITE_MISUSE)
        fprintf(stderr, "ERROR sqlite3_prepare_v2(%s) returned error [%s]\n", sql, sqlite3_errmsg(db->connection));
    // Values are bound only after a good prepare. The status is then read again, so that the next
    // line catches a failure of either step.
    if (stmt.status() == SQLITE_OK) stmt.bind(values);
    if (stmt.status() != SQLITE_OK) return failure(stmt.status(), sql, write, 2, failed);
    // One step only: a lookup sees the first matching row and ignores further ones, and no
    // statement here asks for an order.
    int rc = stmt.step();
    if (rc == SQLITE_ROW && row) {
        // Cleared first, so that row[i] is column i of the SELECT and nothing is left over from an
        // earlier use of the vector.
        row->clear();
        for (int i = 0; i < stmt.columnCount(); i++) row->push_back(stmt.integer(i));
    }
    // A finished write turns 101 into 0, while a lookup keeps 101 as its answer for "no row".
    if (rc == SQLITE_DONE && write) return 0;
    // A write whose statement yields a row also leaves here, with 100 and no message, and its
    // caller takes that for a failure. Statements that answer with a row therefore have to go
    // through lookup.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
    // By now the values are bound, so the reported text can carry them; the earlier failures
    // report the bare SQL with its ?1 marks.
    return failure(rc, stmt.expanded(), write, 1, failed);
}

// A caller that wants only the result code may leave out the row. A spare vector then stands in,
// because a null passed on would make runStatement treat the SELECT as a write.
int lookup(MonitorDb* db, const char* sql, std::initializer_list<SqlValue> values, std::string* failed,
           std::vector<int64_t>* row = nullptr) {
    std::vector<int64_t> unused;
    return runStatement(db, sql, values, failed, row ? row : &unused);
}

int write(MonitorDb* db, const char* sql, std::initializer_list<SqlValue> values, std::string* failed) {
    return runStatement(db, sql, values, failed, nullptr);
}

// The file exists with mode 0600 before SQLite opens it, so that it is never
// readable by others, not even for a moment.
int createPrivateFile(const char* path) {
    // Without O_TRUNC or O_EXCL an existing database is kept as it is. O_NOFOLLOW makes the open
    // fail when the last part of the path is a symbolic link, and O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // The mode given to open counts only for a new file, so fchmod brings an existing one to 0600
    // too. errno is read before close can overwrite it.
    int rc = fchmod(fd, 0600) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

// Stops at the first statement that fails and leaves its text in *failed. The encoding comes first
// in SCHEMA because SQLite fixes it once the database has content. IF NOT EXISTS compares names
// only: a column added to a table in SCHEMA does not reach a file that already has that table.
int prepareMonitorFile(MonitorDb* db, std::string* failed) {
    for (const char* sql : SCHEMA) {
        int rc = write(db, sql, {}, failed);
        if (rc != 0) return rc;
    }
    // Commits without a flush each: a crash may lose the last few events,
    // where a flush per row would slow every event down.
    if (lookup(db, "PRAGMA journal_mode = WAL;", {}, failed) != SQLITE_ROW) return SQLITE_ERROR;
    // WAL mode is remembered in the file, but this setting belongs to the connection and has to be
    // made at each open. It yields no row, so write fits here where the journal mode needed
    // lookup.
    return write(db, "PRAGMA synchronous = NORMAL;", {}, failed);
}

}  // namespace

MonitorDb* OpenMonitorDatabase(const char* path, std::string* error) {
    int err = createPrivateFile(path);
    if (err) {
        *error = std::string("cannot create ") + path + ": " + strerror(err);
        return nullptr;
    }
    auto* db = new MonitorDb;
    // SQLITE_OPEN_FULLMUTEX selects the serialised mode, without which threads could not share
    // this connection.
    int rc = openDbWithRetry(path, &db->connection,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, 0600);
    if (rc != SQLITE_OK) {
        *error = std::string("cannot open ") + path + ": " + sqlite3_errstr(rc);
        delete db;
        return nullptr;
    }
    // Switched on before the schema runs, since runStatement asks for kept statements from its
    // first call. CloseMonitorDatabase undoes it.
    keepConnectionStatements(db->connection);
    std::string failed;
    rc = prepareMonitorFile(db, &failed);
    if (rc != 0) {
        *error = std::string("cannot set up ") + path + " (" + sqlite3_errstr(rc) + "): " + failed;
        // From here on a plain delete is not enough: the connection is open and may hold kept
        // statements, so the full close is used.
        CloseMonitorDatabase(db);
        return nullptr;
    }
    return db;
}

// SQLite transactions do not nest, so a second BEGIN before the COMMIT fails, from whichever
// thread it comes. Outside a batch each write commits by itself.
int beginMonitorBatch(MonitorDb* db) {
    return write(db, "BEGIN;", {}, nullptr);
}

// A COMMIT refused with SQLITE_BUSY leaves the transaction open, and later writes still join it
// until a COMMIT succeeds.
int endMonitorBatch(MonitorDb* db) {
    return write(db, "COMMIT;", {}, nullptr);
}

// Null is accepted and does nothing.
void CloseMonitorDatabase(MonitorDb* db) {
    if (!db) return;
    // sqlite3_close refuses with SQLITE_BUSY while prepared statements exist, so the kept ones
    // have to go first.
    dropConnectionStatements(db->connection);
    sqlite3_close(db->connection);
    delete db;
}

int findMonitorUser(MonitorDb* db, int64_t userID, std::string* failed) {
    return lookup(db, "SELECT userID FROM Users WHERE userID=?1;", {userID}, failed);
}

// Does not check for an existing row: a second call with the same userID adds a second row, which
// is why findMonitorUser comes first.
int insertMonitorUser(MonitorDb* db, const MonitorUserRow& r, std::string* failed) {
    return write(db, "INSERT INTO Users (userID, uid, gid, uname, gname) values (?1,?2,?3,?4,?5);",
                 {r.userID, r.uid, r.gid, r.uname, r.gname}, failed);
}

int findMonitorOwner(MonitorDb* db, int64_t ownerID, std::string* failed) {
    return lookup(db, "SELECT ownerID FROM Owners WHERE ownerID=?1;", {ownerID}, failed);
}

// No foreign key links the two user columns to Users, so SQLite accepts an owner whose users are
// not stored yet.
int insertMonitorOwner(MonitorDb* db, const MonitorOwnerRow& r, std::string* failed) {
    return write(db, "INSERT INTO Owners (ownerID, userID, ruserID) values (?1,?2,?3);", {r.ownerID, r.userID, r.ruserID},
                 failed);
}

int findMonitorProcess(MonitorDb* db, int64_t processID, std::string* failed) {
    return lookup(db, "SELECT processID FROM Processes WHERE processID=?1;", {processID}, failed);
}

// The insert and the update of a process bind the same values.
static int writeProcess(MonitorDb* db, const char* sql, const MonitorProcessRow& r, std::string* failed) {
    return write(db, sql,
                 {r.processID, r.fileID, r.parentFileID, r.ownerID, r.flags, r.startTime, r.name, r.cmd, r.cpuTime,
                  r.state, r.readBytes, r.writtenBytes, r.residentBytes},
                 failed);
}

// The thirteen values follow the order of the list in writeProcess; the date is made by SQLite, in
// UTC.
int insertMonitorProcess(MonitorDb* db, const MonitorProcessRow& r, std::string* failed) {
    return writeProcess(db,
                        "INSERT INTO Processes (processID, fileID, parent_fileID, ownerID, process_flags, start_time, "
                        "name, cmd, CPU_time, process_state, diskio_read_bytes, diskio_written_bytes, "
                        "memory_resident_size_bytes, date) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                        "?13, datetime('now'));",
                        r, failed);
}

// ?1 serves in the WHERE clause here, which lets the insert's value list be used unchanged. An
// update that matches no row still runs to its end and gives 0, so success does not prove that the
// process was stored.
int updateMonitorProcess(MonitorDb* db, const MonitorProcessRow& r, std::string* failed) {
    return writeProcess(db,
                        "UPDATE Processes SET fileID=?2, parent_fileID=?3, ownerID=?4, process_flags=?5, "
                        "start_time=?6, name=?7, cmd=?8, CPU_time=?9, process_state=?10, diskio_read_bytes=?11, "
                        "diskio_written_bytes=?12, memory_resident_size_bytes=?13, date=datetime('now') "
                        "WHERE processID=?1;",
                        r, failed);
}

// Copies only integer columns, so sha256 and type of *stored keep what they held. Without a row,
// or on failure, *stored is not touched at all.
int findMonitorInode(MonitorDb* db, int64_t inodeID, MonitorInodeRow* stored, std::string* failed) {
    std::vector<int64_t> row;
    int rc = lookup(db, "SELECT inodeID, sum256, mode, bytes, mtime, userID FROM Inodes WHERE inodeID=?1;", {inodeID},
                    failed, &row);
    // The size and the indexes below mirror the SELECT. If a column is added there and not here,
    // the result is still 100 but *stored stays unfilled.
    if (rc == SQLITE_ROW && row.size() == 6) {
        stored->inodeID = row[0];
        stored->sum256 = row[1];
        stored->mode = row[2];
        stored->bytes = row[3];
        stored->mtime = row[4];
        stored->userID = row[5];
    }
    return rc;
}

// Both inode statements must number their parameters in this order, which differs from the column
// order of the table.
static int writeInode(MonitorDb* db, const char* sql, const MonitorInodeRow& r, std::string* failed) {
    return write(db, sql, {r.inodeID, r.sum256, r.sha256, r.userID, r.mode, r.bytes, r.mtime, r.type}, failed);
}

int insertMonitorInode(MonitorDb* db, const MonitorInodeRow& r, std::string* failed) {
    return writeInode(db,
                      "INSERT INTO Inodes (inodeID, sum256, sha256, userID, mode, bytes, mtime, type, date) values "
                      "(?1,?2,?3,?4,?5,?6,?7,?8,datetime('now'));",
                      r, failed);
}

// The WHERE clause spells the column inodeid; SQLite ignores case in column names, so it is the
// same column.
int updateMonitorInode(MonitorDb* db, const MonitorInodeRow& r, std::string* failed) {
    return writeInode(db,
                      "UPDATE Inodes SET sum256=?2, sha256=?3, userID=?4, mode=?5, bytes=?6, mtime=?7, type=?8, "
                      "date=datetime('now') WHERE inodeid=?1;",
                      r, failed);
}

// Matches the pair, not the file alone. With (7, 20) stored, asking for (7, 21) gives 101, and the
// insert that follows adds a second row for file 7.
int findMonitorFile(MonitorDb* db, int64_t fileID, int64_t inodeID, std::string* failed) {
    return lookup(db, "SELECT fileID, inodeID FROM Files WHERE fileID=?1 AND inodeID=?2;", {fileID, inodeID}, failed);
}

int insertMonitorFile(MonitorDb* db, const MonitorFileRow& r, std::string* failed) {
    return write(db,
                 "INSERT INTO Files (fileID, dirID, name, dir, inodeID, codesignID, type, date) values "
                 "(?1,?2,?3,?4,?5,?6,?7,datetime('now'));",
                 {r.fileID, r.dirID, r.name, r.dir, r.inodeID, r.codesignID, r.type}, failed);
}

int findMonitorSignature(MonitorDb* db, int64_t codesignID, std::string* failed) {
    return lookup(db, "SELECT codesignID FROM Signatures WHERE codesignID=?1;", {codesignID}, failed);
}

// The three authority entries fill ?8 to ?10, so the array order decides which column each one
// lands in.
int insertMonitorSignature(MonitorDb* db, const MonitorSignatureRow& r, std::string* failed) {
    return write(db,
                 "INSERT INTO Signatures (codesignID, valid, satisfies, identifier, timestamp, infoplist, "
                 "teamidentifier, authority1, authority2, authority3, verify, info, date) values "
                 "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, datetime('now'));",
                 {r.codesignID, r.valid, r.satisfies, r.identifier, r.timestamp, r.infoplist, r.teamidentifier,
                  r.authority[0], r.authority[1], r.authority[2], r.verify, r.info},
                 failed);
}

// The pair is the key, so one plfileID can have several rows with different executables.
int findMonitorLaunchList(MonitorDb* db, int64_t plfileID, int64_t exefileID, std::string* failed) {
    return lookup(db, "SELECT plfileID FROM LaunchPLists WHERE plfileID=?1 AND exefileID=?2;", {plfileID, exefileID},
                  failed);
}

int insertMonitorLaunchList(MonitorDb* db, const MonitorLaunchListRow& r, std::string* failed) {
    return write(db, "INSERT INTO LaunchPLists (plfileID, exefileID, plist, date) values (?1, ?2, ?3, datetime('now'));",
                 {r.plfileID, r.exefileID, r.plist}, failed);
}

// *num is 0 after a failure as well as when there is no row; only the result code tells the two
// apart.
int findMonitorFileEvents(MonitorDb* db, const MonitorFileEventKey& key, int64_t* num, std::string* failed) {
    std::vector<int64_t> row;
    int rc = lookup(db, "SELECT num FROM FileEvents WHERE processID=?1 AND op=?2;", {key.processID, key.op}, failed,
                    &row);
    *num = rc == SQLITE_ROW && !row.empty() ? row[0] : 0;
    return rc;
}

int insertMonitorFileEvent(MonitorDb* db, const MonitorFileEventKey& key, int64_t fileID, std::string* failed) {
    return write(db,
                 "INSERT INTO FileEvents (processID, op, fileID, num, date) values (?1, ?2, ?3, ?4, datetime('now'));",
                 {key.processID, key.op, fileID, 1}, failed);
}

// Writes the count it is given rather than adding to the stored one. If two threads both read 4,
// both write 5 and one event is lost, so the caller's lock must span the find and this call. The
// key leaves out the file, so fileID is overwritten each time.
int updateMonitorFileEvents(MonitorDb* db, const MonitorFileEventKey& key, int64_t fileID, int64_t num,
                            std::string* failed) {
    return write(db,
                 "UPDATE FileEvents SET fileID=?3, num=?4, date=datetime('now') WHERE processID=?1 AND op=?2;",
                 {key.processID, key.op, fileID, num}, failed);
}

int findMonitorNetEvents(MonitorDb* db, const MonitorNetEventKey& key, int64_t* num, std::string* failed) {
    std::vector<int64_t> row;
    int rc = lookup(db, "SELECT num FROM NetEvents WHERE fileID=?1 AND op=?2 AND port=?3 AND ip=?4;",
                    {key.fileID, key.op, key.port, key.ip}, failed, &row);
    *num = rc == SQLITE_ROW && !row.empty() ? row[0] : 0;
    return rc;
}

// The columns name ip before port but the values are bound with port as ?3 and ip as ?4, hence the
// swapped ?4, ?3 in the statement.
int insertMonitorNetEvent(MonitorDb* db, const MonitorNetEventKey& key, const std::string& host, std::string* failed) {
    return write(db,
                 "INSERT INTO NetEvents (fileID, op, ip, port, num, host, date) values "
                 "(?1, ?2, ?4, ?3, ?5, ?6, datetime('now'));",
                 {key.fileID, key.op, key.port, key.ip, 1, host}, failed);
}

// Leaves host alone, so the row keeps the name stored with its first event. As with file events,
// num is the complete new count.
int updateMonitorNetEvents(MonitorDb* db, const MonitorNetEventKey& key, int64_t num, std::string* failed) {
    return write(db,
                 "UPDATE NetEvents SET num=?5, date=datetime('now') WHERE fileID=?1 AND op=?2 AND port=?3 AND ip=?4;",
                 {key.fileID, key.op, key.port, key.ip, num}, failed);
}
