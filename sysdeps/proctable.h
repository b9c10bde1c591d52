// The process table, read from /proc (stands in for sysctl, libproc and
// task_info).
//
// A process is named by the base name of argv[0] from /proc/<pid>/cmdline:
// the kernel's short name (comm) is cut at 15 characters, and
// "krels3_scheduler" has 16. Zombies are not listed: they no longer run.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
