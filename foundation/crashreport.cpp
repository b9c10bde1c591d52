// The fatal-signal handler that writes crash reports (see crashreport.h).
// Inside the handler only async-signal-safe calls are made: the report's
// path is prepared beforehand, and numbers are written without printf.
#include "foundation/crashreport.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/testseam.h"
#include "sysdeps/hostinfo.h"

namespace {

const int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int BACKTRACE_FRAMES = 512;
constexpr size_t CRASH_PATH_LIMIT = 4096;
// Room kept for a report in the crash folder: a backtrace of every frame
// with long symbol names fits.
constexpr off_t SPARE_BYTES = 256 * 1024;
constexpr size_t TERMINATE_TEXT_LIMIT = 1024;
const char SPARE_SUFFIX[] = ".spare";
const char FATAL_SIGNAL[] = "Fatal signal ";

char crashPrefix[CRASH_PATH_LIMIT];  // "<folder>/<program name>_"
std::atomic<bool> crashPrefixReady{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads an atomic");

// The report's file made before any crash, its space taken: a crash on a
// full disk still has a report (see prepareSpare).
char sparePath[CRASH_PATH_LIMIT + 64];
std::atomic<int> spareFd{-1};
pid_t spareOwner = 0;

// What std::terminate was called for, written into the report.
char terminateText[TERMINATE_TEXT_LIMIT];
std::atomic<bool> terminateTextReady{false};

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

// The report's own file: the spare, emptied, when there is one; else a
// new file at `path`. -1 when neither can be had.
int openReport(const char* path, bool* spare) {
    int fd = spareFd.exchange(-1);
    *spare = fd >= 0 && spareOwner == getpid();
    if (*spare && lseek(fd, 0, SEEK_SET) == 0) return fd;
    *spare = false;
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void writeReport(int sig) {
    char path[CRASH_PATH_LIMIT + 64];
    path[0] = 0;
    appendText(path, sizeof path, crashPrefix);
    appendNumber(path, sizeof path, (unsigned long long)getpid());
    appendText(path, sizeof path, "_");
    appendNumber(path, sizeof path, (unsigned long long)time(nullptr));
    appendText(path, sizeof path, ".crash");
    bool spare = false;
    int fd = openReport(path, &spare);
    if (fd < 0) return;
    char head[128] = "";
    appendText(head, sizeof head, FATAL_SIGNAL);
    appendNumber(head, sizeof head, (unsigned long long)sig);
    appendText(head, sizeof head, " (");
    appendText(head, sizeof head, crashSignalName(sig));
    appendText(head, sizeof head, ") in process ");
    appendNumber(head, sizeof head, (unsigned long long)getpid());
    appendText(head, sizeof head, "\n");
    writeText(fd, head);
    if (terminateTextReady.load()) {
        writeText(fd, terminateText);
        writeText(fd, "\n");
    }
    writeText(fd, "Backtrace:\n");
    void* frames[BACKTRACE_FRAMES];
    int n = backtrace(frames, BACKTRACE_FRAMES);
    backtrace_symbols_fd(frames, n, fd);
    const char* written = path;
    if (spare) {
        // The space taken beyond the report goes back; the report takes its
        // name (a full disk may refuse the new name: it then keeps the
        // spare's, and the next start gives it a report's name).
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end > 0) (void)ftruncate(fd, end);
        if (rename(sparePath, path) != 0) written = sparePath;
    }
    close(fd);
    writeText(STDERR_FILENO, "Crash report written to ");
    writeText(STDERR_FILENO, written);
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

// std::terminate (an exception that nothing caught, among others) names its
// cause, on the standard error as the default handler does and in the
// report, before the abort that ends the process and writes the report. No
// memory is taken for it but what the readable type name may take: the
// cause may be that there is none.
[[noreturn]] void onTerminate() {
    terminateText[0] = 0;
    const char* type = nullptr;
    const char* what = nullptr;
    if (std::exception_ptr uncaught = std::current_exception()) {
        try {
            std::rethrow_exception(uncaught);
        } catch (const std::exception& e) {
            type = typeid(e).name();
            what = e.what();
        } catch (...) {
            const std::type_info* t = abi::__cxa_current_exception_type();
            type = t ? t->name() : "an unknown type";
        }
        int status = 0;
        char* readable = abi::__cxa_demangle(type, nullptr, nullptr, &status);
        appendText(terminateText, sizeof terminateText, "Uncaught exception of type ");
        appendText(terminateText, sizeof terminateText, readable && status == 0 ? readable : type);
        free(readable);
        if (what && *what) {
            appendText(terminateText, sizeof terminateText, ": ");
            appendText(terminateText, sizeof terminateText, what);
        }
    } else {
        appendText(terminateText, sizeof terminateText, "std::terminate called without an active exception");
    }
    terminateTextReady = true;
    writeText(STDERR_FILENO, terminateText);
    writeText(STDERR_FILENO, "\n");
    abort();
}

bool processRuns(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// A spare of a process that has ended: a report written into it keeps it
// (a full disk refused the report's name then), under a report's name;
// an unused one goes.
void settleStaleSpare(const std::string& folder, const std::string& name) {
    size_t underscore = name.rfind('_');
    size_t suffix = name.size() - (sizeof SPARE_SUFFIX - 1);
    if (underscore == std::string::npos || underscore + 1 >= suffix) return;
    pid_t pid = (pid_t)atol(name.c_str() + underscore + 1);
    if (pid == getpid() || processRuns(pid)) return;
    std::string path = folder + "/" + name;
    char start[sizeof FATAL_SIGNAL - 1] = {};
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool report = fd >= 0 && read(fd, start, sizeof start) == (ssize_t)sizeof start &&
                  memcmp(start, FATAL_SIGNAL, sizeof start) == 0;
    struct stat st {};
    if (fd >= 0) fstat(fd, &st);
    if (fd >= 0) close(fd);
    if (!report) {
        unlink(path.c_str());
        return;
    }
    std::string named = folder + "/" + name.substr(1, underscore) + std::to_string((long)pid) + "_" +
                        std::to_string((long long)st.st_mtime) + ".crash";
    if (link(path.c_str(), named.c_str()) == 0) unlink(path.c_str());
}

void settleStaleSpares(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > sizeof SPARE_SUFFIX && name[0] == '.' &&
            name.compare(name.size() - (sizeof SPARE_SUFFIX - 1), std::string::npos, SPARE_SUFFIX) == 0)
            settleStaleSpare(folder, name);
    }
    closedir(dir);
}

void dropSpare() {
    int fd = spareFd.exchange(-1);
    if (fd < 0) return;
    close(fd);
    if (spareOwner == getpid()) unlink(sparePath);
}

void dropSpareAtExit() {
    std::lock_guard<std::mutex> lock(folderMutex);
    dropSpare();
}

// The spare "." <program name> "_" <pid> ".spare" in the crash folder,
// with its space taken now.
void prepareSpare(const std::string& prefix) {
    dropSpare();
    size_t slash = prefix.rfind('/');
    std::string path = prefix.substr(0, slash + 1) + "." + prefix.substr(slash + 1) + std::to_string((long)getpid()) +
                       SPARE_SUFFIX;
    if (path.size() >= sizeof sparePath) return;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (posix_fallocate(fd, 0, SPARE_BYTES) != 0) {
        close(fd);
        unlink(path.c_str());
        return;
    }
    memcpy(sparePath, path.c_str(), path.size() + 1);
    spareOwner = getpid();
    spareFd = fd;
    static std::once_flag atExit;
    std::call_once(atExit, [] { atexit(dropSpareAtExit); });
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
        settleStaleSpares(crashFolderText);
        prepareSpare(prefix);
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
    std::set_terminate(onTerminate);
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
