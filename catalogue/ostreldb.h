// ostrel.db, the activity monitor's record of the computer: the processes
// that ran with their executables, owners and users, the files they changed,
// and the connections they made. Nothing else in the system reads it.
//
// One connection, opened in SQLite's serialised mode, serves every thread of
// the monitor. Lookups and writes are separate calls: a writer that looks
// before it writes holds its own lock of the table across both.
//
// Lookups give 100 (SQLITE_ROW) with the row's figures, 101 (SQLITE_DONE)
// when there is none, else the failure's SQLite code. Writes give 0 or the
// failure's code, after the line "ostrel_SQL_statement(1) error:..." on the
// standard output. On any failure *failed (may be null) gets the statement
// with its values, for the caller's own error line. Every value is bound;
// every date column gets datetime('now') of the statement.
#pragma once

#include <cstdint>
#include <string>

struct MonitorDb;

// Opens the file, creating it when missing (mode 0600), sets UTF-8 and
// makes the nine tables and their indexes where they are missing. Null
// with the reason in *error.
MonitorDb* OpenMonitorDatabase(const char* path, std::string* error);
void CloseMonitorDatabase(MonitorDb* db);

// Everything written between the two (by any thread) is committed at once:
// a capture pass writes hundreds of rows.
int beginMonitorBatch(MonitorDb* db);
int endMonitorBatch(MonitorDb* db);

struct MonitorUserRow {
    int64_t userID = 0;  // uid << 32 | gid
    int64_t uid = 0, gid = 0;
    std::string uname, gname;
};

struct MonitorOwnerRow {
    int64_t ownerID = 0, userID = 0, ruserID = 0;
};

struct MonitorProcessRow {
    int64_t processID = 0, fileID = 0, parentFileID = 0, ownerID = 0;
    int64_t flags = 0;
    std::string startTime, name, cmd, cpuTime, state;
    int64_t readBytes = 0, writtenBytes = 0, residentBytes = 0;
};

struct MonitorInodeRow {
    int64_t inodeID = 0, sum256 = 0;
    std::string sha256;
    int64_t userID = 0, mode = 0, bytes = 0, mtime = 0;
    int type = 0;  // 1 folder, 0 file
};

struct MonitorFileRow {
    int64_t fileID = 0, dirID = 0;
    std::string name, dir;
    int64_t inodeID = 0, codesignID = 0;
    int type = 0;  // 1 folder, 0 file
};

struct MonitorSignatureRow {
    int64_t codesignID = 0;
    int valid = 0, satisfies = 0;
    std::string identifier, timestamp, infoplist, teamidentifier;
    std::string authority[3];
    std::string verify, info;
};

struct MonitorLaunchListRow {
    int64_t plfileID = 0, exefileID = 0;
    std::string plist;
};

struct MonitorFileEventKey {
    int64_t processID = 0;
    std::string op;
};

struct MonitorNetEventKey {
    int64_t fileID = 0;
    std::string op;
    int64_t port = 0;
    std::string ip;
};

int findMonitorUser(MonitorDb* db, int64_t userID, std::string* failed);
int insertMonitorUser(MonitorDb* db, const MonitorUserRow& row, std::string* failed);

int findMonitorOwner(MonitorDb* db, int64_t ownerID, std::string* failed);
int insertMonitorOwner(MonitorDb* db, const MonitorOwnerRow& row, std::string* failed);

int findMonitorProcess(MonitorDb* db, int64_t processID, std::string* failed);
int insertMonitorProcess(MonitorDb* db, const MonitorProcessRow& row, std::string* failed);
int updateMonitorProcess(MonitorDb* db, const MonitorProcessRow& row, std::string* failed);

// A row found fills sum256, userID, mode, bytes and mtime of *stored.
int findMonitorInode(MonitorDb* db, int64_t inodeID, MonitorInodeRow* stored, std::string* failed);
int insertMonitorInode(MonitorDb* db, const MonitorInodeRow& row, std::string* failed);
int updateMonitorInode(MonitorDb* db, const MonitorInodeRow& row, std::string* failed);

int findMonitorFile(MonitorDb* db, int64_t fileID, int64_t inodeID, std::string* failed);
int insertMonitorFile(MonitorDb* db, const MonitorFileRow& row, std::string* failed);

int findMonitorSignature(MonitorDb* db, int64_t codesignID, std::string* failed);
int insertMonitorSignature(MonitorDb* db, const MonitorSignatureRow& row, std::string* failed);

int findMonitorLaunchList(MonitorDb* db, int64_t plfileID, int64_t exefileID, std::string* failed);
int insertMonitorLaunchList(MonitorDb* db, const MonitorLaunchListRow& row, std::string* failed);

// The count of the process's events of one operation (0 when none).
int findMonitorFileEvents(MonitorDb* db, const MonitorFileEventKey& key, int64_t* num, std::string* failed);
// A first event (num 1) of the operation, naming the file.
int insertMonitorFileEvent(MonitorDb* db, const MonitorFileEventKey& key, int64_t fileID, std::string* failed);
// The new count and the last file of the operation.
int updateMonitorFileEvents(MonitorDb* db, const MonitorFileEventKey& key, int64_t fileID, int64_t num,
                            std::string* failed);

// The count of an executable's events of one operation, port and address.
int findMonitorNetEvents(MonitorDb* db, const MonitorNetEventKey& key, int64_t* num, std::string* failed);
// A first event (num 1), with the reverse name of the address.
int insertMonitorNetEvent(MonitorDb* db, const MonitorNetEventKey& key, const std::string& host,
                          std::string* failed);
int updateMonitorNetEvents(MonitorDb* db, const MonitorNetEventKey& key, int64_t num, std::string* failed);
