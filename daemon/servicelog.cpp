// The service log.
#include "daemon/servicelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "daemon/identity.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"
#include "sysdeps/proctable.h"

namespace {

constexpr off_t ROTATION_SIZE = 10485760;
constexpr size_t FORMAT_LIMIT = 32767;
constexpr mode_t LOG_MODE = 0640;

std::mutex logMutex;

// "<workgroup>, <computer>", worked out on the first line and kept.
const std::string& identityText() {
    static const std::string text = [] {
        std::string workgroup, computer;
        GetWorkgroup(&workgroup);
        getComputerName(&computer);
        return workgroup + ", " + computer;
    }();
    return text;
}

std::string timeStamp() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return strFormat("%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

std::string linePrefix() {
    return strFormat("%s, %s, %llx, %12llu B, ", timeStamp().c_str(), identityText().c_str(),
                     (unsigned long long)GetCurrentThreadId(),
                     (unsigned long long)processResidentBytes(getpid()));
}

// A link at the log's name loses every line until it is gone. The log
// cannot say so: the standard error does, once, not at every line.
std::atomic<bool> linkReported{false};

int openLog(const std::string& path) {
    int fd = openServiceLogForAppend(path, LOG_MODE);
    if (fd >= 0) {
        linkReported = false;
        fchmod(fd, LOG_MODE);
        return fd;
    }
    int err = errno;
    if (err == ELOOP && !linkReported.exchange(true)) {
        fprintf(stderr, "The service log [%s] is a symbolic link, which is never written through: its lines are lost "
                        "until it is replaced by a file\n", path.c_str());
        fflush(stderr);
    }
    errno = err;
    return -1;
}

// One append of the whole line. 0, else the open's or the write's errno.
int appendLine(const std::string& line) {
    const std::string& path = service_identity().logPath;
    if (path.empty()) return ENOENT;
    int fd = openLog(path);
    if (fd < 0) return errno ? errno : EIO;
    int err = writeFull(fd, line.data(), line.size()) ? 0 : errno;
    close(fd);
    return err;
}

std::string withLineFeed(const char* text) {
    std::string line = text ? text : "";
    if (line.size() > FORMAT_LIMIT - 1) line.resize(FORMAT_LIMIT - 1);
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

// Each line on one line, escaped as the run log escapes a message's text
// (foundation/text.h): a request's name, a header or a file's name that
// holds a line break, U+2028 or a direction mark cannot write a line of
// its own.
int writeLogLine(const char* text) {
    std::string line = linePrefix() + withinOneLogLine(withLineFeed(text));
    std::lock_guard<std::mutex> lock(logMutex);
    return appendLine(line) == 0 ? 0 : 1;
}

}  // namespace

int log_line(int, const char* text) {
    return writeLogLine(text);
}

int append_log_line(int, const char* text) {
    return writeLogLine(text);
}

int log_printf(const char*, int level, const char* format, ...) {
    if (level == SLOG_DEBUG && !service_identity().debug.load()) return 0;
    va_list args;
    va_start(args, format);
    std::string text = strFormatV(format, args);
    va_end(args);
    log_line(level, text.c_str());
    return 0;
}

int log_trace(const char* text) {
    if (!text || service_identity().logPath.empty()) return 0;
    return appendLine(linePrefix() + "TRACE: [" + withinOneLogLine(text) + "]\n");
}

void trace_line(const char* text, int force) {
    if (!text || (!force && !service_identity().trace.load())) return;
    log_line(SLOG_INFO, (std::string(text) + "\r\n").c_str());
}

void rotate_service_log() {
    const std::string& path = service_identity().logPath;
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0 || st.st_size <= ROTATION_SIZE) return;
    std::string old = path + ".old";
    unlink(old.c_str());
    rename(path.c_str(), old.c_str());
    log_printf(nullptr, SLOG_ERROR, "Rotation, \"%s\" -> \"%s\"\n", path.c_str(), old.c_str());
}

void end_service_run() {
    log_printf(nullptr, SLOG_INFO, "End, %s\n", service_identity().serviceName.c_str());
}

void service_log_sink(const char* file, int level, const char* text) {
    log_printf(file, level, "%s", text);
}
