// Process table over /proc.
#include "sysdeps/proctable.h"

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
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    if (comm) *comm = stat.substr(open + 1, close - open - 1);
    *rest = close + 2 <= stat.size() ? stat.substr(close + 2) : std::string();
    return true;
}

bool isPidName(const char* s) {
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

std::string processName(pid_t pid) {
    std::string comm, rest;
    if (!readStatFields(pid, &comm, &rest) || rest.empty() || rest[0] == 'Z') return std::string();
    std::string cmdline;
    if (readProcFile(procPath(pid, "cmdline"), &cmdline) && !cmdline.empty() && cmdline[0] != '\0') {
        std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        size_t slash = argv0.rfind('/');
        return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    }
    return comm;  // kernel threads have no arguments
}

int listProcesses(std::vector<ProcessRecord>* table) {
    table->clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    if (!dir) return errno ? errno : EIO;
    while (struct dirent* entry = readdir(dir.get())) {
        if (!isPidName(entry->d_name)) continue;
        pid_t pid = (pid_t)strtol(entry->d_name, nullptr, 10);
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
        if ((size_t)n < buf.size()) {
            std::string path(buf.data(), (size_t)n);
            static const char deleted[] = " (deleted)";
            const size_t cut = sizeof deleted - 1;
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
    if (sscanf(statm.c_str(), "%llu %llu", &size, &pages) != 2) return 0;
    long pageSize = sysconf(_SC_PAGESIZE);
    return (uint64_t)pages * (uint64_t)(pageSize > 0 ? pageSize : 4096);
}

bool processCpuTicks(pid_t pid, uint64_t* cpuTicks, uint64_t* startTicks) {
    std::string rest;
    if (!readStatFields(pid, nullptr, &rest)) return false;
    // rest starts at field 3 (state); utime and stime are fields 14 and 15,
    // starttime is field 22.
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < rest.size() && fields.size() < 20) {
        size_t end = rest.find(' ', pos);
        if (end == std::string::npos) end = rest.size();
        fields.push_back(rest.substr(pos, end - pos));
        pos = end + 1;
    }
    if (fields.size() < 20) return false;
    *cpuTicks = strtoull(fields[11].c_str(), nullptr, 10) + strtoull(fields[12].c_str(), nullptr, 10);
    *startTicks = strtoull(fields[19].c_str(), nullptr, 10);
    return true;
}

double systemUptimeSeconds() {
    std::string uptime;
    if (!readProcFile("/proc/uptime", &uptime)) return 0;
    return strtod(uptime.c_str(), nullptr);
}
