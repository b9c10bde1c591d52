// The process table, read from /proc (stands in for sysctl, libproc and
// task_info).
//
// A process is named by the base name of argv[0] from /proc/<pid>/cmdline:
// the kernel's short name (comm) is cut at 15 characters, and
// "krels3_scheduler" has 16. Zombies are not listed: they no longer run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct ProcessRecord {
    pid_t pid = 0;
    std::string name;  // base name of argv[0]; the kernel's short name when argv is empty
};

// Every live process, in /proc order. 0, or the error number when /proc
// cannot be listed.
int listProcesses(std::vector<ProcessRecord>* table);

// The name of one process as listProcesses gives it; empty when the process
// is gone, a zombie, or cannot be read.
std::string processName(pid_t pid);

// The path of the process's executable (readlink of /proc/<pid>/exe),
// without the " (deleted)" the kernel appends once the file was replaced.
// Empty when the process is gone or may not be examined.
std::string processExecutable(pid_t pid);

// Resident size in bytes (from /proc/<pid>/statm); 0 when it cannot be read.
uint64_t processResidentBytes(pid_t pid);

// Processor time used (utime + stime) and the start time since boot, both in
// clock ticks (from /proc/<pid>/stat). False when they cannot be read.
bool processCpuTicks(pid_t pid, uint64_t* cpuTicks, uint64_t* startTicks);

// Seconds since boot (from /proc/uptime); 0 when it cannot be read.
double systemUptimeSeconds();

// ---- One process in full, for the activity monitor ----
// (stands in for the kernel's process record, proc_pidpath, the argument
// area and proc_pid_rusage).

// Process states as the BSD process table numbers them.
enum BsdProcessState { BSD_PROC_IDLE = 1, BSD_PROC_RUN = 2, BSD_PROC_SLEEP = 3, BSD_PROC_STOP = 4,
                       BSD_PROC_ZOMBIE = 5 };

struct ProcessSnapshot {
    pid_t pid = 0, parentPid = -1, groupId = 0;
    // A BsdProcessState; a Linux state without a BSD counterpart keeps its
    // letter's value.
    unsigned state = 0;
    unsigned flags = 0;  // the kernel's process flags
    uid_t realUid = 0, savedUid = 0;
    gid_t realGid = 0, savedGid = 0;
    time_t startTime = 0;  // seconds since 1970
    uint64_t cpuMilliseconds = 0;  // user and system time
    uint64_t residentBytes = 0, diskReadBytes = 0, diskWrittenBytes = 0;
    std::string commandName;  // the kernel's short name
};

// False when the process is gone (or /proc cannot be read); figures that
// cannot be read stay 0.
bool readProcessSnapshot(pid_t pid, ProcessSnapshot* snapshot);
// Every process id in /proc, zombies included. 0, or the error number.
int listProcessIds(std::vector<pid_t>* pids);
// The executable's path (/proc/<pid>/exe, without the " (deleted)" of a
// replaced file), else argv[0]; empty when neither can be read.
std::string processExecutablePath(pid_t pid);
// The arguments joined by single blanks, at most `limit` bytes; empty when
// they cannot be read.
std::string processCommandLine(pid_t pid, size_t limit);
// The parent's id, -1 when the process cannot be read.
pid_t parentProcessId(pid_t pid);
// The kernel's short name of the process; empty when it cannot be read.
std::string processCommandName(pid_t pid);
