// The picture of the computer: running processes with their owners, and the
// launch lists with the programs they start.
#include <dirent.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <vector>

#include "foundation/text.h"
#include "monitor/monitor_int.h"
#include "sysdeps/launchlists.h"
#include "sysdeps/proctable.h"

namespace {

// 14400 seconds is four hours. The test in CaptureSystemState is a strict "more than", and it is
// made at each capture, so the lists are read at the first capture past that age.
constexpr time_t LAUNCH_LIST_INTERVAL = 14400;
constexpr size_t LAUNCH_LIST_LIMIT = 131068;

// Wall-clock time at which the last launch list pass began. Zero means none since the last reset
// and makes the next capture read the lists.
time_t lastLaunchListCapture = 0;

// A state outside the five named ones keeps its number in the text: 42 gives "? 42 ?".
std::string stateText(unsigned state) {
    switch (state) {
        case BSD_PROC_IDLE: return "idle";
        case BSD_PROC_RUN: return "run";
        case BSD_PROC_SLEEP: return "sleep";
        case BSD_PROC_STOP: return "stop";
        case BSD_PROC_ZOMBIE: return "zombie";
        default: {
            char text[32];
            snprintf(text, sizeof text, "? %u ?", state);
            return text;
        }
    }
}

// Lookup and insert share one lock, so two threads cannot both miss the row and both insert it. A
// failed lookup is printed and the insert is still tried.
void recordOwner(int64_t ownerID, int64_t userID, int64_t ruserID, MonitorDb* db) {
    std::lock_guard<std::mutex> lock(monitorLocks.owners);
    std::string failed;
    int rc = findMonitorOwner(db, ownerID, &failed);
    if (rc == FOUND_ROW) return;
    if (isLookupFailure(rc)) printf("ERROR-O-1 %d QUERY [%s]\n", rc, loggedName(failed).c_str());
    rc = insertMonitorOwner(db, {ownerID, userID, ruserID}, &failed);
    if (rc != 0) printf("ERROR-0-3 %d INSERT [%s]\n", rc, loggedName(failed).c_str());
}

// RecordProcess must have set info.processID before this copies it. The file id comes from the
// executable's record, whose path MakeFileRecord has already put in its final form.
MonitorProcessRow processRowOf(const ProcessInfo& info, int64_t ownerID) {
    MonitorProcessRow row;
    row.processID = info.processID;
    row.fileID = info.executable.fileID;
    row.parentFileID = info.parentFileID;
    row.ownerID = ownerID;
    row.flags = info.flags;
    row.startTime = info.startTime;
    row.name = info.name;
    row.cmd = info.cmd;
    row.cpuTime = info.cpuTime;
    row.state = info.state;
    row.readBytes = (int64_t)info.readBytes;
    row.writtenBytes = (int64_t)info.writtenBytes;
    row.residentBytes = (int64_t)info.residentBytes;
    return row;
}

// A row is identified by the list and its program together, so a list that names another program
// later gets a second row.
void recordLaunchList(const MonitorLaunchListRow& row, MonitorDb* db) {
    std::lock_guard<std::mutex> lock(monitorLocks.launchLists);
    std::string failed;
    int rc = findMonitorLaunchList(db, row.plfileID, row.exefileID, &failed);
    if (rc == FOUND_ROW) return;
    if (isLookupFailure(rc)) printf("ERROR-PLS-1 %d QUERY [%s]\n", rc, loggedName(failed).c_str());
    rc = insertMonitorLaunchList(db, row, &failed);
    if (rc != 0) printf("ERROR-PLS-3 %d INSERT [%s]\n", rc, loggedName(failed).c_str());
}

// A link to a folder counts as a folder, because MakeFileRecord follows the link and reads the
// facts through the added '/'.
bool isFolderPath(const std::string& path) {
    FileRecord probe;
    MakeFileRecord(&probe, path, false);
    return probe.folder;
}

// The steady clock keeps the duration right when the system time is changed during a capture.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The result carries no zone mark. Time 0 gives "1970-01-01 00:00:00".
std::string utcTimeText(time_t when) {
    struct tm t;
    gmtime_r(&when, &t);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

// The leading unit is not padded, the later ones are: 59999 gives "59.999", 61005 gives "1:01.005"
// and 3661001 gives "1:01:01.001".
std::string cpuTimeText(uint64_t ms) {
    char text[64];
    unsigned long long seconds = ms / 1000, millis = ms % 1000;
    if (ms < 60000)
        snprintf(text, sizeof text, "%llu.%03llu", seconds, millis);
    else if (ms < 3600000)
        snprintf(text, sizeof text, "%llu:%02llu.%03llu", seconds / 60, seconds % 60, millis);
    else
        snprintf(text, sizeof text, "%llu:%02llu:%02llu.%03llu", seconds / 3600, seconds / 60 % 60, seconds % 60, millis);
    return text;
}

pid_t ParentPidOf(pid_t pid) {
    return parentProcessId(pid);
}

// The cut uses the same limit as MakeFileRecord, so hashing this text gives the id which that
// file's record carries.
std::string ProcessPathOf(pid_t pid) {
    return processExecutablePath(pid).substr(0, MONITOR_PATH_LIMIT);
}

std::string ProcessNameOf(pid_t pid) {
    std::string name = processName(pid);
    return name.empty() ? processCommandName(pid) : name;
}

// Returns false for a pid of 0 or less and for a process whose snapshot cannot be read; info then
// holds defaults and the pid. The processID stays unset even on success, since RecordProcess
// derives it.
bool FillProcessInfo(pid_t pid, const std::string& executablePath, const std::string& cmd, ProcessInfo* info) {
    *info = ProcessInfo();
    info->pid = pid;
    ProcessSnapshot snapshot;
    if (pid <= 0 || !readProcessSnapshot(pid, &snapshot)) return false;
    info->name = ProcessNameOf(pid);
    // The process may have ended since the snapshot was taken, so the name saved in the snapshot
    // serves as the last resort.
    if (info->name.empty()) info->name = snapshot.commandName;
    MakeFileRecord(&info->executable, executablePath, true);
    info->cmd = cmd;
    info->startTime = utcTimeText(snapshot.startTime);
    info->parentPid = snapshot.parentPid;
    info->groupId = snapshot.groupId;
    info->fileID = IdFromText(executablePath);
    info->parentFileID = IdFromText(ProcessPathOf(snapshot.parentPid));
    info->realUid = snapshot.realUid;
    info->realGid = snapshot.realGid;
    info->savedUid = snapshot.savedUid;
    info->savedGid = snapshot.savedGid;
    info->readBytes = snapshot.diskReadBytes;
    info->writtenBytes = snapshot.diskWrittenBytes;
    info->residentBytes = snapshot.residentBytes;
    info->cpuTime = cpuTimeText(snapshot.cpuMilliseconds);
    info->state = stateText(snapshot.state);
    info->flags = snapshot.flags;
    return true;
}

void RecordProcess(ProcessInfo* info, MonitorDb* db) {
    int64_t userID = RecordUser(info->savedUid, info->savedGid, db);
    int64_t ruserID = RecordUser(info->realUid, info->realGid, db);
    int64_t ownerID = (int64_t)(((uint64_t)userID << 32) + (uint64_t)ruserID);
    recordOwner(ownerID, userID, ruserID, db);

    // The id is a hash of facts about the process, so seeing the same process again finds its row.
    // The start time sets a later run of the same program apart.
    std::string text = std::to_string(info->fileID) + std::to_string(info->parentFileID) +
                       std::to_string(info->executable.fileID) + std::to_string((int)info->flags) + info->startTime +
                       info->name + info->cmd;
    info->processID = IdFromText(text);

    MonitorProcessRow row = processRowOf(*info, ownerID);
    // Taken after RecordUser and recordOwner have released their own locks, so this function holds
    // one table lock at a time.
    std::lock_guard<std::mutex> lock(monitorLocks.processes);
    std::string failed;
    int rc = findMonitorProcess(db, info->processID, &failed);
    if (rc == FOUND_ROW) {
        rc = updateMonitorProcess(db, row, &failed);
        if (rc != 0) printf("ERROR-ST-3 %d UPDATE [%s]\n", rc, loggedName(failed).c_str());
        return;
    }
    if (isLookupFailure(rc)) printf("ERROR-ST-1 %d QUERY [%s]\n", rc, loggedName(failed).c_str());
    rc = insertMonitorProcess(db, row, &failed);
    if (rc != 0) printf("ERROR-ST-2 %d INSERT [%s]\n", rc, loggedName(failed).c_str());
}

// The folder must end in '/', because entry names are appended directly: "/a/" and "b" give
// "/a/b".
void CaptureLaunchPlists(const std::string& folder, MonitorDb* db) {
    if (!isFolderPath(folder)) return;
    std::vector<std::string> entries;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return;
    while (struct dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") entries.push_back(name);
    }
    // The names are already copied, so the directory need not stay open during the slow
    // fingerprinting below.
    dir.reset();
    for (const std::string& name : entries) {
        FileRecord list;
        MakeFileRecord(&list, folder + name, false);
        if (list.folder) continue;
        // Runs on this thread and not through the pool, so the work on the list's own file is done
        // before its launch list row is written.
        FingerprintFile(list, db);
        MonitorLaunchListRow row;
        row.plfileID = list.fileID;
        readLaunchList(list.path, LAUNCH_LIST_LIMIT, &row.plist);
        std::string program = launchListProgram(row.plist);
        FileRecord executable;
        if (!program.empty()) MakeFileRecord(&executable, program, true);
        // With no program named, or one that is not on disk, exefileID keeps its default and the
        // list is still recorded.
        if (executable.exists) {
            FingerprintFile(executable, db);
            row.exefileID = executable.fileID;
        }
        recordLaunchList(row, db);
    }
}

void CaptureSystemState(MonitorDb* db) {
    auto start = std::chrono::steady_clock::now();
    beginMonitorBatch(db);
    time_t now = time(nullptr);
    if (lastLaunchListCapture == 0 || now - lastLaunchListCapture > LAUNCH_LIST_INTERVAL) {
        lastLaunchListCapture = now;
        printf(". HOUSEKEEPNG %s Capturing state of current installed launch plists\n", utcTimeText(now).c_str());
        fflush(stdout);
        for (const std::string& folder : launchListFolders()) CaptureLaunchPlists(folder, db);
    }
    printf(". HOUSEKEEPNG %s Capturing state of current running processes\n", utcTimeText(time(nullptr)).c_str());
    fflush(stdout);
    // The pids are a snapshot. A process that ends before its turn makes FillProcessInfo return
    // false and is skipped.
    std::vector<pid_t> pids;
    listProcessIds(&pids);
    for (pid_t pid : pids) {
        ProcessInfo info;
        std::string path = ProcessPathOf(pid);
        if (!FillProcessInfo(pid, path, processCommandLine(pid, MONITOR_CMD_LIMIT), &info)) continue;
        // Blocks while more than 10 fingerprints are outstanding, so a long process list cannot
        // flood the queue.
        StartFingerprint(info.executable, db, 10);
        RecordProcess(&info, db);
    }
    // The workers write through the same db, so their jobs must be finished before the batch is
    // ended.
    WaitForFingerprints(0);
    endMonitorBatch(db);
    printf(". HOUSEKEEPNG %s Capture took: %0.6f sec\n", utcTimeText(time(nullptr)).c_str(), secondsSince(start));
    fflush(stdout);
}

void resetCaptureClock() {
    lastLaunchListCapture = 0;
}
