// Stand-ins for foundation calls that are being built beside the engine.
// They do just enough for the dispatcher to run and log; each is replaced
// by the real call when its part of the foundation lands.
#include "engine/pending_foundation.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/text.h"

namespace {

time_t processStartTime;

std::string readProcFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void unlinkEntries(const char* folder) {
    if (!folder || !*folder) return;
    std::string base = folder;
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    DIR* dir = opendir(base.c_str());
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) unlink((base + "/" + entry->d_name).c_str());
    closedir(dir);
}

// The leading decimal value of "debug" in the settings file, if any.
int debugSetting(const std::string& iniPath) {
    std::ifstream in(iniPath);
    std::string line;
    int value = 0;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos) continue;
        size_t end = line.find_first_of(" \t=", i);
        if (end == std::string::npos) continue;
        std::string key = line.substr(i, end - i);
        if (key.size() != 5) continue;
        for (char& c : key) c = (char)tolower((unsigned char)c);
        if (key != "debug") continue;
        size_t v = line.find_first_not_of(" \t=", end);
        value = v == std::string::npos ? 0 : atoi(line.c_str() + v);
    }
    return value;
}

std::string logFileName(const std::string& logs) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return strFormat("%s/%04d%02d%02d-%02d%02d%02d.html", logs.c_str(), t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

int getModuleNameAndFolder(std::string* name, std::string* folder) {
    name->clear();
    folder->clear();
    char buf[32768];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return errno;
    std::string path(buf, (size_t)n);
    size_t slash = path.rfind('/');
    *name = path.substr(slash + 1);
    *folder = path.substr(0, slash);
    if (folder->size() >= 2 && folder->compare(folder->size() - 2, 2, "/.") == 0) folder->resize(folder->size() - 2);
    size_t underscore = name->find('_');
    if (underscore != std::string::npos) name->resize(underscore);
    return 0;
}

void clearFolder(const char* folder) {
    unlinkEntries(folder);
}

void emptyFolder(const char* folder) {
    unlinkEntries(folder);
}

int countProcessesNamed(const char* name) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    while (struct dirent* entry = readdir(proc)) {
        if (!isdigit((unsigned char)entry->d_name[0])) continue;
        std::string cmdline = readProcFile(std::string("/proc/") + entry->d_name + "/cmdline");
        std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        size_t slash = argv0.rfind('/');
        if (argv0.substr(slash == std::string::npos ? 0 : slash + 1) == name) count++;
    }
    closedir(proc);
    return count;
}

int setThreadStackSize(int logFlag, int megabytes) {
    (void)logFlag;
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return errno;
    rlim_t target = (rlim_t)(megabytes > 32 ? 32 : megabytes) * 1024 * 1024;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        limit.rlim_cur = target;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < target) limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_STACK, &limit) != 0) return errno;
    }
    return 0;
}

void recordStartTime() {
    processStartTime = time(nullptr);
}

int prefsSetInt(const char* key, int value, const char* path) {
    (void)key;
    (void)value;
    (void)path;
    return 0;
}

int readINI(EngineContext* ctx, int toolRun, const char* databaseFolder, std::string* restoreDomain,
            std::string* restoreComputer, int* folderProblem, int* localOff) {
    (void)toolRun;
    (void)databaseFolder;
    (void)restoreDomain;
    (void)restoreComputer;
    freeINI(ctx);
    *folderProblem = 0;
    *localOff = 0;
    setLogFatalFlag(ctx);
    getModuleNameAndFolder(&ctx->brand, &ctx->path);
    ctx->cache = ctx->path + "/cache";
    ctx->logs = ctx->path + "/logs";
    ctx->vault = ctx->path + "/vault";
    ctx->selectionFilePath = ctx->path + "/" + ctx->brand + ".sel";
    mkdir(ctx->logs.c_str(), 0755);
    mkdir(ctx->cache.c_str(), 0700);
    ctx->debug = debugSetting(ctx->path + "/" + ctx->brand + ".ini");
    setLogDebug(ctx->debug != 0);
    ctx->log = logFileName(ctx->logs);
    setLogPath(ctx->log);
    return 0;
}

void freeINI(EngineContext* ctx) {
    resetLogger();
    *ctx = EngineContext();
}

int readKeyChainFile(EngineContext* ctx, const char* path) {
    (void)ctx;
    (void)path;
    return -50;  // the file cannot be opened
}
