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
    ctx->doremote = 1;  // the settings' default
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
