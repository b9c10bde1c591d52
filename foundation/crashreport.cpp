// The fatal-signal handler that writes crash reports (see crashreport.h).
// Inside the handler only async-signal-safe calls are made: the report's
// path is prepared beforehand, and numbers are written without printf.
#include "foundation/crashreport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/testseam.h"
#include "sysdeps/hostinfo.h"

namespace {

const int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int BACKTRACE_FRAMES = 512;
constexpr size_t CRASH_PATH_LIMIT = 4096;

char crashPrefix[CRASH_PATH_LIMIT];  // "<folder>/<program name>_"
std::atomic<bool> crashPrefixReady{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads an atomic");

std::mutex folderMutex;
std::string crashFolderText;

const char* crashSignalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// writeFull is a loop of write() calls: safe in a signal handler.
void writeText(int fd, const char* text) {
    (void)writeFull(fd, text, strlen(text));
}

void appendText(char* buffer, size_t size, const char* text) {
    size_t len = strlen(buffer);
    while (*text && len + 1 < size) buffer[len++] = *text++;
    buffer[len] = 0;
}

void appendNumber(char* buffer, size_t size, unsigned long long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value && n < (int)sizeof digits);
    size_t len = strlen(buffer);
    while (n > 0 && len + 1 < size) buffer[len++] = digits[--n];
    buffer[len] = 0;
}

void writeReport(int sig) {
    char path[CRASH_PATH_LIMIT + 64];
    path[0] = 0;
    appendText(path, sizeof path, crashPrefix);
    appendNumber(path, sizeof path, (unsigned long long)getpid());
    appendText(path, sizeof path, "_");
    appendNumber(path, sizeof path, (unsigned long long)time(nullptr));
    appendText(path, sizeof path, ".crash");
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char head[128] = "Fatal signal ";
    appendNumber(head, sizeof head, (unsigned long long)sig);
    appendText(head, sizeof head, " (");
    appendText(head, sizeof head, crashSignalName(sig));
    appendText(head, sizeof head, ") in process ");
    appendNumber(head, sizeof head, (unsigned long long)getpid());
    appendText(head, sizeof head, "\nBacktrace:\n");
    writeText(fd, head);
    void* frames[BACKTRACE_FRAMES];
    int n = backtrace(frames, BACKTRACE_FRAMES);
    backtrace_symbols_fd(frames, n, fd);
    close(fd);
    writeText(STDERR_FILENO, "Crash report written to ");
    writeText(STDERR_FILENO, path);
    writeText(STDERR_FILENO, "\n");
}

void onCrashSignal(int sig) {
    if (crashPrefixReady.load()) writeReport(sig);
    // The run log's lines that wait for their writer thread.
    flushLogWithoutLocks();
    // SA_RESETHAND has put the default action back; raising the signal again
    // ends the process as the signal would have.
    raise(sig);
}

// Called with folderMutex held.
void prepareCrashPrefix() {
    std::string name, folder;
    installNameAndFolder(&name, &folder);
    if (crashFolderText.empty()) crashFolderText = folder + "/crashes";
    mkdir(crashFolderText.c_str(), 0700);
    // The program's own file name, so that the daemon's reports stand apart
    // from the engine's (both begin with the engine name).
    std::string program = executablePath();
    program = program.substr(program.rfind('/') + 1);
    std::string prefix = crashFolderText + "/" + (program.empty() ? name : program) + "_";
    crashPrefixReady = false;
    if (prefix.size() < sizeof crashPrefix) {
        memcpy(crashPrefix, prefix.c_str(), prefix.size() + 1);
        crashPrefixReady = true;
    }
}

}  // namespace

void installCrashReportHandlers() {
    // backtrace() loads its unwinder on first use, which must not happen
    // inside the handler.
    void* warm[4];
    backtrace(warm, 4);
    {
        std::lock_guard<std::mutex> lock(folderMutex);
        prepareCrashPrefix();
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onCrashSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : CRASH_SIGNALS) sigaction(sig, &sa, nullptr);
}

void setCrashFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(folderMutex);
    crashFolderText = folder;
    prepareCrashPrefix();
}

std::string crashFolder() {
    std::lock_guard<std::mutex> lock(folderMutex);
    return crashFolderText;
}
