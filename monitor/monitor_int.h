// The activity monitor's pieces, shared by its files. Not for use outside
// monitor/.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "catalogue/ostreldb.h"

// Limits of the texts of an event and of a process.
constexpr size_t MONITOR_PATH_LIMIT = 32767;
constexpr size_t MONITOR_EXEC_ARGS_LIMIT = 32766;
constexpr size_t MONITOR_CMD_LIMIT = 32767;

// Results of the lookups of catalogue/ostreldb.h.
constexpr int FOUND_ROW = 100;
constexpr int NO_ROW = 101;
inline bool isLookupFailure(int rc) {
    return rc != FOUND_ROW && rc != NO_ROW;
}

// One lock per table: a writer holds it across its lookup and its write.
struct MonitorLocks {
    std::mutex signatures, users, files, inodes, owners, processes, launchLists, fileEvents, netEvents;
};
extern MonitorLocks monitorLocks;

// ---- Files (fingerprint.cpp) ----

// One path being recorded. A folder's path ends with '/'.
struct FileRecord {
    std::string path;
    std::string name;  // the last component as given, a trailing '/' kept
    int64_t fileID = 0;
    // lstat facts; inode and size stay 0 for a folder.
    bool exists = false;
    uint32_t uid = 0, gid = 0, mode = 0;
    int64_t mtime = 0;
    bool folder = false;
    int64_t inode = 0, size = 0;
    // Only executables are hashed and checked for a signature.
    bool executable = false;
    int64_t sum256 = 0;
    std::string sha256;
    int64_t codesignID = 0;
};

// The last eight bytes of the SHA-256 of the text, big-endian.
int64_t IdFromText(const std::string& text);
// The SHA-256 of a regular file in 4 MiB pieces: 0; 0 with a zero digest
// when the path does not exist; -1 when it cannot be opened or read, or is
// no regular file.
int fileSha256(const char* path, uint8_t digest[32]);

void MakeFileRecord(FileRecord* record, const std::string& path, bool executable);
// The Inodes and Files rows of the record and the rows of its folders; the
// hash and the signature of an executable whose inode facts changed.
void FingerprintFile(FileRecord record, MonitorDb* db);
// The rows of a folder (path ending with '/') and of its parents; its
// fileID, 0 for the root.
int64_t RecordFolder(const std::string& folder, MonitorDb* db);
// The Signatures row of the record's file; its codesignID (0 for none).
int64_t RecordCodeSignature(const FileRecord& record, MonitorDb* db);
// The Users row of a user and group; its userID.
int64_t RecordUser(uint32_t uid, uint32_t gid, MonitorDb* db);
// The rest of the line after the first occurrence of `key` at or after
// *from, or empty; *from moves past the key found.
std::string ValueAfterKey(const std::string& text, const std::string& key, size_t* from);

// Fingerprint jobs run on a bounded pool of workers, each on its own copy of
// the record. A path already waiting or being fingerprinted is not queued
// twice. With a limit above 0 the caller first waits until at most that
// many jobs are outstanding; without one it waits only for room in the
// queue.
void StartFingerprint(const FileRecord& record, MonitorDb* db, int limit);
// Waits until at most `limit` jobs are outstanding (0: all done).
void WaitForFingerprints(int limit);
// Waits for every job and ends the workers.
void StopFingerprintWorkers();

// ---- Processes and system state (capture.cpp) ----

struct ProcessInfo {
    pid_t pid = -1;
    std::string name;
    FileRecord executable;
    std::string cmd;
    std::string startTime;
    pid_t parentPid = -1;
    pid_t groupId = 0;
    int64_t fileID = 0, parentFileID = 0;
    uint32_t realUid = 0, realGid = 0, savedUid = 0, savedGid = 0;
    uint64_t readBytes = 0, writtenBytes = 0, residentBytes = 0;
    std::string cpuTime, state;
    unsigned flags = 0;
    int64_t processID = -1;
};

// "%Y-%m-%d %H:%M:%S" in UTC.
std::string utcTimeText(time_t when);
// CPU time as "s.mmm", "m:ss.mmm" or "h:mm:ss.mmm".
std::string cpuTimeText(uint64_t milliseconds);

pid_t ParentPidOf(pid_t pid);
std::string ProcessPathOf(pid_t pid);
std::string ProcessNameOf(pid_t pid);

// The facts of a running process, its executable's record made from
// `executablePath` and its command line `cmd`. False when the process is
// gone (processID -1).
bool FillProcessInfo(pid_t pid, const std::string& executablePath, const std::string& cmd, ProcessInfo* info);
// The Owners, Users and Processes rows; sets info->processID.
void RecordProcess(ProcessInfo* info, MonitorDb* db);
// The launch lists of one folder and the programs they start.
void CaptureLaunchPlists(const std::string& folder, MonitorDb* db);
// Every running process, and every four hours (and on the first call) the
// launch lists.
void CaptureSystemState(MonitorDb* db);
// Forgets when the launch lists were last captured.
void resetCaptureClock();
