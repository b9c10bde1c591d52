// Computer facts from /proc, /etc/os-release and smb.conf.
#include "sysdeps/hostinfo.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "sysdeps/proctable.h"

namespace {

std::string trim(const std::string& s) {
    // The casts to unsigned char matter: isspace is undefined for negative values, which bytes
    // above 127 can be. Text of blanks only ends with b equal to e and gives an empty string.
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) b++;
    while (e > b && isspace((unsigned char)s[e - 1])) e--;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// "key : value" or "key value" lines of /proc files.
bool findKeyedLine(const char* path, const char* key, char separator, std::string* value) {
    std::ifstream in(path);
    std::string line;
    size_t keyLen = strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, keyLen, key) != 0) continue;
        // In "model name : X" the key "model name" leaves one blank before the colon, which trims
        // to nothing and is accepted. The key "model" would leave " name" and the line is passed
        // over.
        size_t at = line.find(separator, keyLen);
        if (at == std::string::npos) continue;
        if (trim(line.substr(keyLen, at - keyLen)) != "") continue;  // a longer key
        *value = trim(line.substr(at + 1));
        return true;
    }
    return false;
}

}  // namespace

std::string executablePath() {
    return processExecutable(getpid());
}

std::string osProductVersion(const char* osReleasePath) {
    std::ifstream in(osReleasePath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 11, "VERSION_ID=") != 0) continue;
        std::string value = trim(line.substr(11));
        // The size check keeps a lone quote from being taken as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::string();
}

std::string smbWorkgroup(const char* smbConfPath) {
    std::ifstream in(smbConfPath);
    std::string line;
    bool inGlobal = false;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t[0] == '[') {
            size_t end = t.find(']');
            // "[ Global ]" has its bracket at 9, so the 8 characters between are trimmed and
            // lowered to "global". A header without a closing bracket ends the global section too.
            inGlobal = end != std::string::npos && lower(trim(t.substr(1, end - 1))) == "global";
            continue;
        }
        if (!inGlobal) continue;
        // The split is at the first "=", so the value may itself hold more of them.
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (lower(trim(t.substr(0, eq))) == "workgroup") return trim(t.substr(eq + 1));
    }
    return std::string();
}

bool readMemoryFigures(MemoryFigures* figures) {
    *figures = MemoryFigures();
    struct sysinfo info;
    if (sysinfo(&info) != 0) return false;
    uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    // The counts come in units of mem_unit bytes. Widening before the multiplication keeps the
    // product from overflowing where long has 32 bits.
    figures->totalRam = (uint64_t)info.totalram * unit;
    // Free memory is only the fallback; it leaves out cache the kernel could reclaim, so
    // MemAvailable replaces it below when present.
    figures->availableRam = (uint64_t)info.freeram * unit;
    figures->totalSwap = (uint64_t)info.totalswap * unit;
    figures->freeSwap = (uint64_t)info.freeswap * unit;
    std::string available;
    if (findKeyedLine("/proc/meminfo", "MemAvailable", ':', &available))
        figures->availableRam = strtoull(available.c_str(), nullptr, 10) * 1024;  // given in kB
    return true;
}

bool bootTime(time_t* when) {
    std::string value;
    if (!findKeyedLine("/proc/stat", "btime", ' ', &value) || value.empty()) return false;
    *when = (time_t)strtoll(value.c_str(), nullptr, 10);
    // A number that does not parse becomes 0 and counts as a failure, though *when has been
    // overwritten by then.
    return *when > 0;
}

std::string cpuBrandText() {
    std::string value;
    if (findKeyedLine("/proc/cpuinfo", "model name", ':', &value)) return value;
    if (findKeyedLine("/proc/cpuinfo", "Hardware", ':', &value)) return value;
    return std::string();
}
