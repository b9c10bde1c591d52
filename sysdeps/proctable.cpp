// Process table over /proc.
#include "sysdeps/proctable.h"

#include "sysdeps/hostinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Reads a small /proc file whole (their sizes are reported as 0, so no
// stat; read until end of file).
bool readProcFile(const std::string& path, std::string* out) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A process can end between the open and the read, which then fails. The caller gets
        // false, and `out` may hold the part read before.
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, (size_t)n);
    }
    close(fd);
    return true;
}

std::string procPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string((long)pid) + "/" + leaf;
}

// The fields of /proc/<pid>/stat after the command name, which sits in
// parentheses and may itself hold blanks and parentheses: the state is the
// first field after the last ")".
bool readStatFields(pid_t pid, std::string* comm, std::string* rest) {
    std::string stat;
    if (!readProcFile(procPath(pid, "stat"), &stat)) return false;
    // The first "(" and the last ")" bound the name. "42 (a) b) S 1 42" gives the name "a) b" and
    // the rest "S 1 42"; stopping at the first ")" would shift the fields after it.
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    // `comm` may be null for callers that want only the numbers.
    if (comm) *comm = stat.substr(open + 1, close - open - 1);
    *rest = close + 2 <= stat.size() ? stat.substr(close + 2) : std::string();
    return true;
}

// Positions in the fields after the command name (the state is field 3 of
// /proc/<pid>/stat, so position = field number - 3).
enum StatField { STAT_STATE = 0, STAT_PPID = 1, STAT_PGRP = 2, STAT_FLAGS = 6, STAT_UTIME = 11, STAT_STIME = 12,
                 // The start time is field 22 of the line, hence 19. It is the highest position
                 // used, and readStatFieldList relies on that to know how far to split.
                 STAT_STARTTIME = 19 };

bool readStatFieldList(pid_t pid, std::string* comm, std::vector<std::string>* fields) {
    std::string rest;
    if (!readStatFields(pid, comm, &rest)) return false;
    fields->clear();
    size_t pos = 0;
    // Splitting stops once position 19 is filled, at 20 fields; the rest of the line is not
    // needed.
    while (pos < rest.size() && fields->size() <= STAT_STARTTIME) {
        size_t end = rest.find(' ', pos);
        if (end == std::string::npos) end = rest.size();
        fields->push_back(rest.substr(pos, end - pos));
        pos = end + 1;
    }
    // Success promises at least 20 fields, so callers may index with any StatField without a check
    // of their own. A new, higher position would need this bound and the loop's raised.
    return fields->size() > STAT_STARTTIME;
}

// /proc also holds entries such as "meminfo" and "self"; only names made wholly of digits are
// processes.
bool isPidName(const char* s) {
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

std::string processName(pid_t pid) {
    std::string comm, rest;
    // An empty name tells listProcesses to leave the process out. It stands for a process that is
    // gone as well as for a zombie, whose state letter opens `rest`.
    if (!readStatFields(pid, &comm, &rest) || rest.empty() || rest[0] == 'Z') return std::string();
    std::string cmdline;
    if (readProcFile(procPath(pid, "cmdline"), &cmdline) && !cmdline.empty() && cmdline[0] != '\0') {
        // Arguments are separated by null bytes. "/usr/sbin/sshd", null, "-D" is cut at the null
        // and then after the last slash, giving "sshd".
        std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        size_t slash = argv0.rfind('/');
        return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    }
    return comm;  // kernel threads have no arguments
}

int listProcesses(std::vector<ProcessRecord>* table) {
    table->clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    // The result must not be 0 here, since 0 means success; EIO fills in if errno was left unset.
    if (!dir) return errno ? errno : EIO;
    while (struct dirent* entry = readdir(dir.get())) {
        if (!isPidName(entry->d_name)) continue;
        pid_t pid = (pid_t)strtol(entry->d_name, nullptr, 10);
        // Each process is read as its entry comes up, so the table is not a picture of one single
        // moment.
        std::string name = processName(pid);
        if (name.empty()) continue;  // gone meanwhile, or a zombie
        table->push_back({pid, name});
    }
    return 0;
}

std::string processExecutable(pid_t pid) {
    std::string link = procPath(pid, "exe");
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return std::string();
        // readlink cuts a long target without an error and adds no closing null. A result that
        // fills the buffer may be cut, so only a shorter one is accepted; otherwise the buffer
        // doubles from 4096 up to 65536, and after that the answer is empty.
        if ((size_t)n < buf.size()) {
            std::string path(buf.data(), (size_t)n);
            static const char deleted[] = " (deleted)";
            const size_t cut = sizeof deleted - 1;
            // The suffix is 10 characters: "/opt/app (deleted)" becomes "/opt/app". The size must
            // be greater than that, so the cut cannot leave an empty path.
            if (path.size() > cut && path.compare(path.size() - cut, cut, deleted) == 0)
                path.resize(path.size() - cut);
            return path;
        }
        if (buf.size() >= 65536) return std::string();
        buf.resize(buf.size() * 2);
    }
}

uint64_t processResidentBytes(pid_t pid) {
    std::string statm;
    if (!readProcFile(procPath(pid, "statm"), &statm)) return 0;
    unsigned long long size = 0, pages = 0;
    // The second number is the resident set in pages: 500 pages of 4096 bytes give 2048000. A
    // result of 0 can also mean that the process could not be read.
    if (sscanf(statm.c_str(), "%llu %llu", &size, &pages) != 2) return 0;
    long pageSize = sysconf(_SC_PAGESIZE);
    return (uint64_t)pages * (uint64_t)(pageSize > 0 ? pageSize : 4096);
}

// Both results stay in clock ticks. The first is user plus system time, the second the start
// counted from boot, which helps to tell a process from a later one that got the same id.
bool processCpuTicks(pid_t pid, uint64_t* cpuTicks, uint64_t* startTicks) {
    std::vector<std::string> fields;
    if (!readStatFieldList(pid, nullptr, &fields)) return false;
    *cpuTicks = strtoull(fields[STAT_UTIME].c_str(), nullptr, 10) + strtoull(fields[STAT_STIME].c_str(), nullptr, 10);
    *startTicks = strtoull(fields[STAT_STARTTIME].c_str(), nullptr, 10);
    return true;
}

double systemUptimeSeconds() {
    std::string uptime;
    if (!readProcFile("/proc/uptime", &uptime)) return 0;
    // The file holds two numbers; strtod stops at the blank after the first, the uptime.
    return strtod(uptime.c_str(), nullptr);
}

namespace {

unsigned bsdStateOf(char linuxState) {
    switch (linuxState) {
        case 'R': return BSD_PROC_RUN;
        case 'S':
        case 'D':
        case 'I': return BSD_PROC_SLEEP;
        case 'T':
        case 't': return BSD_PROC_STOP;
        case 'Z': return BSD_PROC_ZOMBIE;
        // A letter without a counterpart is passed on as its character code, so 'X' gives 88.
        // Callers must expect values outside the BSD states.
        default: return (unsigned char)linuxState;
    }
}

// The first and third numbers of a "Uid:" or "Gid:" line of
// /proc/<pid>/status: the real and the saved id.
void readRealAndSaved(const std::string& status, const char* key, unsigned* real, unsigned* saved) {
    size_t at = status.find(key);
    if (at == std::string::npos) return;
    unsigned r = 0, e = 0, s = 0;
    // From "1000 1001 1002 1003" the real id becomes 1000 and the saved one 1002. Unless three
    // numbers parse, the targets keep the values they had.
    if (sscanf(status.c_str() + at + strlen(key), "%u %u %u", &r, &e, &s) == 3) {
        *real = r;
        *saved = s;
    }
}

uint64_t keyedNumber(const std::string& text, const char* key) {
    size_t at = text.find(key);
    // A missing key and a true zero both give 0. The first occurrence of the key counts, wherever
    // it stands in a line, so a key that could end a longer one needs a leading newline.
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + strlen(key), nullptr, 10);
}

}  // namespace

bool readProcessSnapshot(pid_t pid, ProcessSnapshot* snapshot) {
    *snapshot = ProcessSnapshot();
    std::vector<std::string> fields;
    // Only the stat file is required. When it cannot be read the caller gets false and a snapshot
    // already reset to its defaults.
    if (!readStatFieldList(pid, &snapshot->commandName, &fields)) return false;
    snapshot->pid = pid;
    snapshot->state = bsdStateOf(fields[STAT_STATE].empty() ? '?' : fields[STAT_STATE][0]);
    snapshot->parentPid = (pid_t)strtol(fields[STAT_PPID].c_str(), nullptr, 10);
    snapshot->groupId = (pid_t)strtol(fields[STAT_PGRP].c_str(), nullptr, 10);
    snapshot->flags = (unsigned)strtoul(fields[STAT_FLAGS].c_str(), nullptr, 10);
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) ticksPerSecond = 100;
    uint64_t cpuTicks = strtoull(fields[STAT_UTIME].c_str(), nullptr, 10) + strtoull(fields[STAT_STIME].c_str(), nullptr, 10);
    // Multiplying first keeps the fractions of a second: at 100 ticks per second, 250 ticks give
    // 2500 ms, where dividing first would give 2000.
    snapshot->cpuMilliseconds = cpuTicks * 1000 / (uint64_t)ticksPerSecond;
    time_t booted = 0;
    bootTime(&booted);
    // The start is counted in ticks since boot: 12345 ticks at 100 per second are 123 whole
    // seconds after the boot time. If the boot time cannot be found, `booted` stays 0 and the
    // result is just the seconds since boot.
    snapshot->startTime = booted + (time_t)(strtoull(fields[STAT_STARTTIME].c_str(), nullptr, 10) / (uint64_t)ticksPerSecond);

    std::string status;
    // The ids and the disk figures are extras: if their file cannot be read, the fields keep their
    // defaults and the snapshot still counts as good. The io file in particular is closed to
    // ordinary users for processes of others.
    if (readProcFile(procPath(pid, "status"), &status)) {
        readRealAndSaved(status, "\nUid:", &snapshot->realUid, &snapshot->savedUid);
        readRealAndSaved(status, "\nGid:", &snapshot->realGid, &snapshot->savedGid);
    }
    std::string io;
    if (readProcFile(procPath(pid, "io"), &io)) {
        snapshot->diskReadBytes = keyedNumber(io, "read_bytes:");
        // The leading newline keeps the key from matching inside "cancelled_write_bytes:".
        snapshot->diskWrittenBytes = keyedNumber(io, "\nwrite_bytes:");
    }
    snapshot->residentBytes = processResidentBytes(pid);
    return true;
}

int listProcessIds(std::vector<pid_t>* pids) {
    pids->clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    if (!dir) return errno ? errno : EIO;
    // Unlike listProcesses, this opens no file of the processes, so zombies are included. An id
    // may belong to no process by the time the caller uses it.
    while (struct dirent* entry = readdir(dir.get()))
        if (isPidName(entry->d_name)) pids->push_back((pid_t)strtol(entry->d_name, nullptr, 10));
    return 0;
}

std::string processExecutablePath(pid_t pid) {
    char target[4096];
    ssize_t n = readlink(procPath(pid, "exe").c_str(), target, sizeof target - 1);
    // readlink adds no closing null, so the path is built from the length it returned.
    if (n > 0) {
        std::string path(target, (size_t)n);
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        return path;
    }
    // The link may be unreadable, as for another user's process. The first argument then stands
    // in; it is whatever the starter passed, so it may be a bare name and not a path.
    // processExecutable has no such fallback.
    std::string cmdline;
    if (!readProcFile(procPath(pid, "cmdline"), &cmdline)) return std::string();
    return cmdline.substr(0, cmdline.find('\0'));
}

std::string processCommandLine(pid_t pid, size_t limit) {
    std::string cmdline;
    if (!readProcFile(procPath(pid, "cmdline"), &cmdline)) return std::string();
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    // The trailing nulls are gone by now, so only the separators turn into blanks: "ls", null,
    // "-l", null gives "ls -l". An argument that holds a blank can no longer be told from two.
    for (char& c : cmdline)
        if (c == '\0') c = ' ';
    if (cmdline.size() > limit) cmdline.resize(limit);
    return cmdline;
}

pid_t parentProcessId(pid_t pid) {
    std::vector<std::string> fields;
    // -1 marks a failure, because 0 is a real answer: it is the parent id of process 1.
    if (!readStatFieldList(pid, nullptr, &fields)) return -1;
    return (pid_t)strtol(fields[STAT_PPID].c_str(), nullptr, 10);
}

std::string processCommandName(pid_t pid) {
    std::string comm, rest;
    // This is the kernel's own name for the process, not one taken from its arguments as in
    // processName, and a zombie still has one.
    return readStatFields(pid, &comm, &rest) ? comm : std::string();
}
