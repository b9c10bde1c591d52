// The engine's HTML run log.
#include "foundation/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/context.h"
#include "foundation/platform.h"
#include "foundation/services.h"
#include "foundation/text.h"

namespace {

std::mutex logMutex;
std::mutex stateMutex;  // guards the path texts below against a concurrent reset
std::string logPath;
std::string serviceLogPath;
std::atomic<bool> headerWritten{false};
std::atomic<bool> debugOn{false};
std::atomic<EngineContext*> fatalContext{nullptr};
std::atomic<EngineContext*> registeredContext{nullptr};
std::atomic<bool> fatalPending{false};
std::atomic<LogSink> logSink{nullptr};

const char* const levelNames[] = {
    "",         "Fatal Error", "Error   ", "Warning ", "Info    ", "Debug   ", "System  ",
    "Log     ", "Interrupt",   "Note    ", "Backup  ", "Restore ", "Local   ", "S3      ",
    "FTP     ", "SFTP    ",    "KREL    ", "Scan    ", "Vault   ", "Data    ", "Network ",
    "Begin   ", "End     ",    "Upgrade ", "Status  ", "Blackout", "Share",    "Retention",
    "Sync",
};

const char logHeader[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-16\">\n"
    "<title>Log File</title>\n"
    "</style>\n"
    "</head>\n";

std::string currentLogPath() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return logPath;
}

int levelIndex(int level) {
    int n = level < 0 ? -level : level;
    return n > 28 ? LOG_DEBUG : n;
}

std::string localStamp(const char* format) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char stamp[64];
    snprintf(stamp, sizeof stamp, format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    return stamp;
}

// Log files list every path a run touched: they are for the owner only,
// and a link planted at a log's name is never followed.
constexpr mode_t LOG_FILE_MODE = 0600;

int openLogFile(const std::string& path, int extraFlags) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | extraFlags, LOG_FILE_MODE);
}

// A run writes its log a line at a time (a line per file it backs up or
// restores), and opening the file for each line cost more than writing it.
// The descriptor is kept for its path; once a second the name is checked
// against it, so a log moved or removed meanwhile is opened again by name.
struct KeptLog {
    std::mutex mutex;
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    int64_t checkedAt = 0;  // monotonic milliseconds
};

KeptLog keptLog;

constexpr int64_t KEPT_LOG_CHECK_MS = 1000;

int64_t monotonicMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Under keptLog.mutex.
void closeKeptLog() {
    if (keptLog.fd >= 0) close(keptLog.fd);
    keptLog.fd = -1;
    keptLog.path.clear();
}

// Under keptLog.mutex: the kept descriptor still stands for the file of
// that name.
bool keptLogCurrent(const std::string& path) {
    if (keptLog.fd < 0 || keptLog.path != path) return false;
    int64_t now = monotonicMilliseconds();
    if (now - keptLog.checkedAt < KEPT_LOG_CHECK_MS) return true;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || st.st_dev != keptLog.device || st.st_ino != keptLog.inode) return false;
    keptLog.checkedAt = now;
    return true;
}

// Under keptLog.mutex: the descriptor for path, opened when needed; -1 with
// errno set when the file cannot be opened.
int keptLogFor(const std::string& path, int extraFlags) {
    if (keptLogCurrent(path)) return keptLog.fd;
    closeKeptLog();
    int fd = openLogFile(path, extraFlags);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int kept = errno;
        close(fd);
        errno = kept;
        return -1;
    }
    keptLog.fd = fd;
    keptLog.path = path;
    keptLog.device = st.st_dev;
    keptLog.inode = st.st_ino;
    keptLog.checkedAt = monotonicMilliseconds();
    return fd;
}

// One write call per text, so concurrent appenders (another run logging
// into the same file) never overwrite each other.
bool appendToFile(const std::string& path, const std::string& text, int* err, int extraFlags = 0) {
    std::lock_guard<std::mutex> lock(keptLog.mutex);
    int fd = keptLogFor(path, extraFlags);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
        *err = errno;
        closeKeptLog();
    }
    return written == (ssize_t)text.size();
}

void forgetKeptLog() {
    std::lock_guard<std::mutex> lock(keptLog.mutex);
    closeKeptLog();
}

void setFatal() {
    EngineContext* ctx = fatalContext.load();
    if (ctx)
        ctx->fatalFlag = 1;
    else
        fatalPending = true;
}

// Takes the header step of a line: false when there is no log path yet.
bool ensureHeader() {
    if (headerWritten) return true;
    if (writeLogHeader() == 0) return false;
    headerWritten = true;
    return true;
}

void writeLine(const std::string& line, int k) {
    std::string path = currentLogPath();
    if (path.empty()) {
        fputs(line.c_str(), stdout);
        fflush(stdout);
        return;
    }
    int err = 0;
    if (appendToFile(path, line, &err)) {
        if (k == LOG_FATAL || k == LOG_INTERRUPT || k == LOG_NOTE) {
            fputs(line.c_str(), stdout);
            fflush(stdout);
        }
        return;
    }
    printf("%sLOG OPEN FAILURE %d]: %s", strerror(err), err, line.c_str());
    fflush(stdout);
}

}  // namespace

int logMessageV(const char* file, int level, const char* format, va_list args) {
    int savedErrno = errno;
    if (LogSink sink = logSink.load()) {
        sink(file, level, strFormatV(format ? format : "", args).c_str());
        errno = savedErrno;
        return 0;
    }
    int k = levelIndex(level);
    if (k == LOG_DEBUG && !debugOn) {
        errno = savedErrno;
        return 0;
    }

    std::string text = strFormatV(format ? format : "", args);
    std::string line =
        "[" + localStamp("%04d/%02d/%02d-%02d:%02d:%02d") + "] " + logLevelName(k) + ": " + escapeHtml(text) + "<br>\n";

    if (!ensureHeader()) {
        // Before the settings load there is no log file. A Fatal Error must
        // still stop the run and be seen.
        if (k == LOG_FATAL) {
            fputs(line.c_str(), stderr);
            setFatal();
        }
        errno = savedErrno;
        return 0;
    }

    // Forwarded before the log mutex is taken: the message rows take the
    // status mutex, and status operations log while they hold it.
    int n = level < 0 ? -level : level;
    if (level >= 0 && n <= 28 && (k == LOG_FATAL || k == LOG_ERROR || k == LOG_WARNING || k == LOG_INTERRUPT))
        runServices().status.logLine(k, text.c_str(), file, savedErrno);

    EngineContext* ctx = registeredContext.load();
    bool locked = ctx && !stopRequested(ctx);
    if (locked) logMutex.lock();
    writeLine(line, k);
    if (locked) logMutex.unlock();

    if (k == LOG_FATAL) setFatal();
    errno = savedErrno;
    return 0;
}

int logMessage(const char* file, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = logMessageV(file, level, format, args);
    va_end(args);
    return rc;
}

void logErrnoText(const char* file, int level) {
    logMessage(file, level, "%s", strerror(errno));
}

void logSeparator() {
    if (!ensureHeader()) return;
    std::lock_guard<std::mutex> lock(logMutex);
    int err = 0;
    appendToFile(currentLogPath(), "<br>\n", &err);
}

// Log files are named to the second: a run that starts within the second
// another one started in finds that run's log and goes on after its lines
// instead of truncating them (the header is written once, into an empty
// file).
int writeLogHeader() {
    std::string path = currentLogPath();
    if (path.empty()) return 0;
    int fd = openLogFile(path, O_CREAT);
    if (fd >= 0) {
        struct stat st;
        bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        // A log left by an older run may still be readable by others.
        if (regular) fchmod(fd, LOG_FILE_MODE);
        if (regular && st.st_size == 0) {
            ssize_t ignored = write(fd, logHeader, sizeof logHeader - 1);
            (void)ignored;
        }
        close(fd);
    }
    return 1;
}

bool appendToLogFile(const std::string& text) {
    std::string path = currentLogPath();
    int err = 0;
    return !path.empty() && appendToFile(path, text, &err, O_CREAT);
}

int traceMemory(const char* text) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        path = serviceLogPath;
    }
    if (!text || path.empty()) return 0;
    // The daemon's log: appended to, never through a link, mode 0640 as the
    // daemon keeps it.
    int fd = -1;
    for (int attempt = 0; attempt < 20 && fd < 0; attempt++) {
        if (attempt) usleep(100000);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    }
    if (fd < 0) return errno;

    unsigned long long resident = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0, pages = 0;
        if (fscanf(statm, "%llu %llu", &size, &pages) == 2) resident = pages * (unsigned long long)sysconf(_SC_PAGESIZE);
        fclose(statm);
    }
    if (resident == 0) {
        struct rusage usage;
        if (getrusage(RUSAGE_SELF, &usage) == 0) resident = (unsigned long long)usage.ru_maxrss * 1024;
    }
    std::string line = strFormat("%s, *engine*, *engine*, %llx, %12llu B, TRACE: [%s]\n",
                                 localStamp("%04d/%02d/%02d %02d:%02d:%02d").c_str(),
                                 (unsigned long long)GetCurrentThreadId(), resident, text);
    bool written = writeFull(fd, line.data(), line.size());
    int err = written ? 0 : errno;
    close(fd);
    return err;
}

void initLogMutex() {}
void destroyLogMutex() {}

const char* logLevelName(int level) {
    return levelNames[levelIndex(level)];
}

void setLogPath(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        logPath = path;
        headerWritten = false;
    }
    forgetKeptLog();
}

std::string getLogPath() {
    return currentLogPath();
}

void setServiceLogPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(stateMutex);
    serviceLogPath = path;
}

void setLogDebug(bool on) {
    debugOn = on;
}

bool getLogDebug() {
    return debugOn;
}

void setLogFatalFlag(EngineContext* ctx) {
    fatalContext = ctx;
    if (ctx && fatalPending.exchange(false)) ctx->fatalFlag = 1;
}

void registerLogContext(EngineContext* ctx) {
    registeredContext = ctx;
}

void resetLogger() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        logPath.clear();
        serviceLogPath.clear();
    }
    forgetKeptLog();
    debugOn = false;
    fatalContext = nullptr;
    registeredContext = nullptr;
}

void setLogSink(LogSink sink) {
    logSink = sink;
}
