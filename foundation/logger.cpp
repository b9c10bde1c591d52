// The engine's HTML run log.
#include "foundation/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/services.h"
#include "foundation/testseam.h"
#include "foundation/text.h"

namespace {

std::mutex logMutex;
std::mutex stateMutex;  // guards the path texts below against a concurrent reset
std::string logPath;
std::string serviceLogPath;
std::atomic<bool> headerWritten{false};
std::atomic<bool> debugOn{false};
std::atomic<RunState*> fatalRun{nullptr};
std::atomic<RunState*> registeredRun{nullptr};
std::atomic<bool> fatalPending{false};
std::atomic<LogSink> logSink{nullptr};
// The run's End line has been written: the log is closed (closedLevel).
std::atomic<bool> endLineWritten{false};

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

// The kept file's modification time, noted by logModifyTime: it holds until
// this process writes the file again, and for a second at most (another
// writer of the same file). The backup's threads ask per file, also while a
// line is being written under the mutex: the note is read without it, and
// `sequence` tells a note being changed (odd) or changed while it was read.
// Changed under keptLog.mutex.
struct ModifyTimeNote {
    std::atomic<uint64_t> sequence{1};  // odd: no note
    std::atomic<size_t> pathHash{0};
    std::atomic<int64_t> seconds{0}, nanoseconds{0};
    std::atomic<int64_t> notedAt{0};  // monotonic milliseconds
};
ModifyTimeNote modifyNote;

// Under keptLog.mutex: the note no longer holds.
void dropModifyNote() {
    uint64_t s = modifyNote.sequence.load(std::memory_order_relaxed);
    if ((s & 1) == 0) modifyNote.sequence.store(s + 1, std::memory_order_release);
}

// Under keptLog.mutex.
void noteModifyTime(const std::string& path, const struct timespec& when, int64_t now) {
    dropModifyNote();
    modifyNote.pathHash.store(std::hash<std::string>{}(path), std::memory_order_relaxed);
    modifyNote.seconds.store(when.tv_sec, std::memory_order_relaxed);
    modifyNote.nanoseconds.store(when.tv_nsec, std::memory_order_relaxed);
    modifyNote.notedAt.store(now, std::memory_order_relaxed);
    modifyNote.sequence.fetch_add(1, std::memory_order_release);
}

// The note for path when it holds, without the mutex.
bool notedModifyTime(const std::string& path, struct timespec* when) {
    uint64_t before = modifyNote.sequence.load(std::memory_order_acquire);
    if (before & 1) return false;
    size_t hash = modifyNote.pathHash.load(std::memory_order_relaxed);
    struct timespec noted = {(time_t)modifyNote.seconds.load(std::memory_order_relaxed),
                             (long)modifyNote.nanoseconds.load(std::memory_order_relaxed)};
    int64_t at = modifyNote.notedAt.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (modifyNote.sequence.load(std::memory_order_relaxed) != before) return false;
    if (hash != std::hash<std::string>{}(path) || monotonicMilliseconds() - at >= KEPT_LOG_CHECK_MS) return false;
    *when = noted;
    return true;
}

// Under keptLog.mutex.
void closeKeptLog() {
    if (keptLog.fd >= 0) close(keptLog.fd);
    dropModifyNote();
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
// errno set when the file cannot be opened. Each caller writes the file.
int keptLogFor(const std::string& path, int extraFlags) {
    dropModifyNote();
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

// Under keptLog.mutex: the kept file's modification time, from the note or
// from the descriptor. false when the file of that name is not the one kept.
bool keptLogModifyTime(const std::string& path, struct timespec* when) {
    if (keptLog.fd < 0 || keptLog.path != path) return false;
    if (notedModifyTime(path, when)) return true;
    struct stat st;
    if (!keptLogCurrent(path) || fstat(keptLog.fd, &st) != 0) return false;
    noteModifyTime(path, st.st_mtim, monotonicMilliseconds());
    *when = st.st_mtim;
    return true;
}

}  // namespace

bool logModifyTime(const std::string& path, struct timespec* when) {
    if (notedModifyTime(path, when)) return true;
    {
        std::lock_guard<std::mutex> lock(keptLog.mutex);
        if (keptLogModifyTime(path, when)) return true;
    }
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    *when = st.st_mtim;
    return true;
}

namespace {

// ---- Lines written in batches ---------------------------------------------------
//
// A restore writes two lines per file, and writing each with a call of its
// own held the thread that restores (as did waking a writer for each). While
// batching is on, ordinary lines are added to a buffer that a writer thread
// appends to the file: the first line to wait wakes it, and it writes that
// line with those that come in the next millisecond, in one call. So each
// line is in the file a moment after it was logged (a process killed
// outright loses a millisecond of lines, not a tenth of a second), while
// the thread that logs pays for one wake-up per batch, and nothing while no
// line comes. A line that must be seen at once (Fatal Error, Error,
// Warning, Interrupt, Note, or any line once the run is stopping) first
// writes out what waits, so the file keeps the order in which lines were
// logged. The buffers are fixed arrays, so that the crash handler can write
// out what waits without taking a lock or touching the heap.

constexpr size_t BATCH_BYTES = 256u << 10;
constexpr size_t BATCH_HIGH_WATER = 64u << 10;
constexpr auto BATCH_GATHER = std::chrono::milliseconds(1);
constexpr size_t LOG_PATH_COPY = 4096;

struct LogBatch {
    std::mutex mutex;  // adding lines, turning the buffers, the writer's life
    std::condition_variable wake;
    char buffer[2][BATCH_BYTES];
    std::atomic<size_t> used[2] = {0, 0};
    std::atomic<int> active{0};    // the buffer lines are added to
    std::atomic<int> writing{-1};  // the buffer being written out, if any
    int users = 0;                 // beginLogBatching calls not yet ended
    bool stopping = false;
    bool writerAsleep = false;     // the writer waits for a line: the next one wakes it
    std::thread* writer = nullptr;
};

// Never destroyed: a thread may still add a line while the process exits.
LogBatch& logBatch() {
    static LogBatch* batch = new LogBatch();
    return *batch;
}

std::atomic<bool> batching{false};

// The log's path and kept descriptor as the crash handler reads them.
char crashLogPath[LOG_PATH_COPY];
std::atomic<int> crashLogFd{-1};

void copyPathForCrash(const std::string& path) {
    size_t n = path.size() < LOG_PATH_COPY - 1 ? path.size() : 0;  // a longer path is not used there
    memcpy(crashLogPath, path.data(), n);
    crashLogPath[n] = 0;
}

// Under keptLog.mutex: turns the buffers and hands back the one that holds
// the waiting lines (its size in *size; -1 when nothing waits). It must be
// written, and released with releaseWritten, before the next turn.
int takeWaitingLines(size_t* size) {
    LogBatch& b = logBatch();
    std::lock_guard<std::mutex> lock(b.mutex);
    int full = b.active.load();
    *size = b.used[full].load();
    if (*size == 0) return -1;
    b.writing = full;
    b.active = 1 - full;
    return full;
}

void releaseWritten(int which) {
    LogBatch& b = logBatch();
    b.used[which] = 0;
    b.writing = -1;
}

// The log file and the cause that standard output was last told of, so
// that one line says why the log takes no lines, not a prefix on each of
// them. Guarded by keptLog.mutex; cleared once a line is written again.
struct UnwritableLog {
    std::string path;
    int err = 0;
};
UnwritableLog unwritableLog;

// Under keptLog.mutex: lines the log could not take go to standard output
// as they would have been written, after one line (for each log and cause)
// that names the file and why: on a full disk, the room left.
void reportUnwritten(const std::string& path, const char* lines, size_t size, int err) {
    if (unwritableLog.path != path || unwritableLog.err != err) {
        unwritableLog = {path, err};
        printf("LOG OPEN FAILURE: the run's log [%s] cannot be written: %s%s; its lines follow here\n",
               loggedName(path).c_str(), systemErrorText(err).c_str(), noRoomText(err, folderOf(path)).c_str());
    }
    fwrite(lines, 1, size, stdout);
    fflush(stdout);
}

// What one writev left unwritten of its parts, written now: a short write
// tells no cause, the next call does (ENOSPC for one that writes nothing).
// False with errno set.
bool writeRest(int fd, const struct iovec* parts, int count, size_t written) {
    std::string rest;
    for (int i = 0; i < count; i++) {
        size_t length = parts[i].iov_len;
        if (written >= length) {
            written -= length;
            continue;
        }
        rest.append(static_cast<const char*>(parts[i].iov_base) + written, length - written);
        written = 0;
    }
    return writeFull(fd, rest.data(), rest.size());
}

// The run's End line as it went into the file: where it begins, so that a
// run a stop signal ended after it was written can take it back out.
// Guarded by keptLog.mutex.
struct WrittenEndLine {
    std::string path, line;
    off_t at = -1;
};
WrittenEndLine writtenEndLine;

// One write call per text, so concurrent appenders (another run logging
// into the same file) never overwrite each other; the lines that wait go
// out in the same call, before the text. `textAt`, when given, receives
// the offset at which the text begins in the file (-1 when unknown).
bool appendToFile(const std::string& path, const std::string& text, int* err, int extraFlags = 0,
                  off_t* textAt = nullptr) {
    std::lock_guard<std::mutex> lock(keptLog.mutex);
    size_t waitingSize = 0;
    int waiting = takeWaitingLines(&waitingSize);
    LogBatch& b = logBatch();
    int fd = keptLogFor(path, extraFlags);
    if (fd < 0) {
        *err = errno;
        if (waiting >= 0) {
            reportUnwritten(path, b.buffer[waiting], waitingSize, *err);
            releaseWritten(waiting);
        }
        return false;
    }
    crashLogFd = fd;
    struct iovec parts[2];
    int count = 0;
    if (waiting >= 0) parts[count++] = {b.buffer[waiting], waitingSize};
    if (!text.empty()) parts[count++] = {const_cast<char*>(text.data()), text.size()};
    size_t total = waitingSize + text.size();
    ssize_t written = count ? writev(fd, parts, count) : 0;
    if (written >= 0 && (size_t)written < total)
        written = writeRest(fd, parts, count, (size_t)written) ? (ssize_t)total : -1;
    int failure = written < 0 ? errno : 0;
    if (failure && waiting >= 0) reportUnwritten(path, b.buffer[waiting], waitingSize, failure);
    if (waiting >= 0) releaseWritten(waiting);
    if (textAt) {
        // An append leaves the file's offset at the end of what it wrote.
        off_t end = written == (ssize_t)total ? lseek(fd, 0, SEEK_CUR) : -1;
        *textAt = end >= (off_t)text.size() ? end - (off_t)text.size() : -1;
    }
    if (written < 0) {
        *err = failure;
        crashLogFd = -1;
        closeKeptLog();
        return false;
    }
    unwritableLog = {};
    return true;
}

// Writes out the lines that wait (the writer thread, the end of a batch,
// the exits).
void writeWaitingLines() {
    LogBatch& b = logBatch();
    if (b.used[b.active.load()].load() == 0) return;
    std::string path = currentLogPath();
    if (path.empty()) return;
    int err = 0;
    appendToFile(path, std::string(), &err);  // a failure reports the lines itself
}

void runBatchWriter() {
    LogBatch& b = logBatch();
    std::unique_lock<std::mutex> lock(b.mutex);
    for (;;) {
        while (!b.stopping && b.used[b.active.load()] == 0) {
            b.writerAsleep = true;
            b.wake.wait(lock);
        }
        b.writerAsleep = false;
        // The lines of the next moment go out with the one that woke it.
        b.wake.wait_for(lock, BATCH_GATHER, [&b] { return b.stopping || b.used[b.active.load()] >= BATCH_HIGH_WATER; });
        bool stop = b.stopping;
        lock.unlock();
        writeWaitingLines();
        lock.lock();
        if (stop) return;
    }
}

// Adds a whole line to the waiting ones; false when it must be written at
// once (no batching, or no room).
bool addWaitingLine(const std::string& line) {
    if (!batching.load(std::memory_order_relaxed)) return false;
    LogBatch& b = logBatch();
    bool wake;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        if (b.users == 0) return false;
        int a = b.active.load();
        size_t used = b.used[a].load();
        if (line.size() > BATCH_BYTES - used) return false;
        memcpy(b.buffer[a] + used, line.data(), line.size());
        // Published after the copy: the crash handler reads up to here.
        b.used[a].store(used + line.size(), std::memory_order_release);
        wake = b.writerAsleep || (used < BATCH_HIGH_WATER && used + line.size() >= BATCH_HIGH_WATER);
        b.writerAsleep = false;
    }
    if (wake) b.wake.notify_one();
    return true;
}

void forgetKeptLog() {
    std::lock_guard<std::mutex> lock(keptLog.mutex);
    crashLogFd = -1;
    closeKeptLog();
}

void setFatal() {
    RunState* run = fatalRun.load();
    if (run)
        run->fatalFlag = 1;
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

// Lines that are read at once: those that echo to the standard output, and
// those that say something went wrong. The End line too, so that where it
// begins in the file is known (takeBackEndLine).
bool mustWriteAtOnce(int k) {
    return k == LOG_FATAL || k == LOG_ERROR || k == LOG_WARNING || k == LOG_INTERRUPT || k == LOG_NOTE ||
           k == LOG_END;
}

void rememberEndLine(const std::string& path, const std::string& line, off_t at) {
    std::lock_guard<std::mutex> lock(keptLog.mutex);
    writtenEndLine = {path, line, at};
}

void forgetEndLine() {
    std::lock_guard<std::mutex> lock(keptLog.mutex);
    writtenEndLine = {};
}

void writeLine(const std::string& line, int k, bool stopping) {
    std::string path = currentLogPath();
    if (path.empty()) {
        fputs(line.c_str(), stdout);
        fflush(stdout);
        return;
    }
    if (!stopping && !mustWriteAtOnce(k) && addWaitingLine(line)) return;
    int err = 0;
    off_t at = -1;
    if (appendToFile(path, line, &err, 0, k == LOG_END ? &at : nullptr)) {
        if (k == LOG_END) rememberEndLine(path, line, at);
        if (k == LOG_FATAL || k == LOG_INTERRUPT || k == LOG_NOTE) {
            fputs(line.c_str(), stdout);
            fflush(stdout);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(keptLog.mutex);
    reportUnwritten(path, line.data(), line.size(), err);
}

// The End line is the run's last word in its log, and says how the run
// ended: what comes after it (the e-mail report, the last copies into the
// vaults) is written as a Debug line naming its level, so no Error or
// Warning appears below the line that counted them. Only a stop signal's
// Interrupt line may follow it: the stop is news the End line could not
// give. A run a stop signal ended writes no End line at all (the stop
// sequence records it), whatever step was under way when the signal came.
// The level the line is written at: its own, or Debug.
int closedLevel(int k, const RunState* run) {
    if (k == LOG_DEBUG || k == LOG_INTERRUPT) return k;
    if (k == LOG_END && run && run->interruptedFlag != 0) return LOG_DEBUG;
    return endLineWritten.load() ? LOG_DEBUG : k;
}

// A line's level name without the blanks that align it.
std::string trimmedLevelName(int k) {
    std::string name = logLevelName(k);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

}  // namespace

namespace {

thread_local int probeDepth = 0;

// A probe's Errors and Warnings are Debug lines, never forwarded.
int levelUnderProbe(int level) {
    if (probeDepth == 0) return level;
    int k = levelIndex(level);
    return k == LOG_ERROR || k == LOG_WARNING ? -LOG_DEBUG : level;
}

}  // namespace

ProbeLogging::ProbeLogging() {
    probeDepth++;
}

ProbeLogging::~ProbeLogging() {
    probeDepth--;
}

namespace {

// Where the thread's Errors and Warnings wait, or nullptr.
thread_local std::vector<HeldLogging::Line>* heldLines = nullptr;

// True when the line was taken to wait in the thread's HeldLogging.
bool heldBack(const char* file, int level, const char* format, va_list args) {
    int k = levelIndex(level);
    if (!heldLines || (k != LOG_ERROR && k != LOG_WARNING)) return false;
    heldLines->push_back({file != nullptr, file ? file : "", level, strFormatV(format ? format : "", args)});
    return true;
}

}  // namespace

HeldLogging::HeldLogging() : outer_(heldLines) {
    heldLines = &lines_;
}

HeldLogging::~HeldLogging() {
    stopHolding();
    for (const Line& line : lines_)
        logMessage(line.hasFile ? line.file.c_str() : nullptr, dismissed_ ? -LOG_DEBUG : line.level, "%s",
                   line.text.c_str());
}

void HeldLogging::stopHolding() {
    if (!holding_) return;
    holding_ = false;
    heldLines = outer_;
}

void HeldLogging::dismiss() {
    dismissed_ = true;
}

namespace {

thread_local int repeatedDepth = 0;

}  // namespace

RepeatedInTheLog::RepeatedInTheLog(bool active) : active_(active) {
    if (active_) repeatedDepth++;
}

RepeatedInTheLog::~RepeatedInTheLog() {
    if (active_) repeatedDepth--;
}

std::string logLineText(std::string_view text) {
    return escapeHtml(withinOneLogLine(text));
}

int logMessageV(const char* file, int level, const char* format, va_list args) {
    int savedErrno = errno;
    level = levelUnderProbe(level);
    if (heldBack(file, level, format, args)) {
        errno = savedErrno;
        return 0;
    }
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

    RunState* run = registeredRun.load();
    std::string text = strFormatV(format ? format : "", args);
    int shown = closedLevel(k, run);
    std::string shownText = shown == k ? text : trimmedLevelName(k) + ": " + text;
    std::string line = "[" + localStamp("%04d/%02d/%02d-%02d:%02d:%02d") + "] " + logLevelName(shown) + ": " +
                       logLineText(shownText) + "<br>\n";

    if (!ensureHeader()) {
        // Before the settings load there is no log file. A Fatal Error must
        // still stop the run and be seen.
        if (k == LOG_FATAL) {
            if (repeatedDepth == 0) fputs(line.c_str(), stderr);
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

    bool stopping = run && stopRequested(run);
    bool locked = run && !stopping;
    if (locked) logMutex.lock();
    if (shown != LOG_DEBUG || debugOn) writeLine(line, shown, stopping);
    if (shown == LOG_END) endLineWritten = true;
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

namespace {

// Reads `size` bytes at `at`; false on a short read.
bool readAt(int fd, off_t at, size_t size, std::string* out) {
    out->assign(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out->data() + done, size - done, at + (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Under keptLog.mutex: cuts the End line out of the file the kept
// descriptor holds, keeping every line after it. Only when the file still
// holds that very line where it was written: a log someone moved, cut or
// wrote over is left as it is.
bool cutEndLine(const WrittenEndLine& end) {
    int fd = keptLogFor(end.path, 0);
    if (fd < 0) return false;
    FdHolder reader(open(end.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat kept, named;
    if (reader.fd < 0 || fstat(fd, &kept) != 0 || fstat(reader.fd, &named) != 0 || kept.st_dev != named.st_dev ||
        kept.st_ino != named.st_ino)
        return false;
    off_t after = end.at + (off_t)end.line.size();
    if (named.st_size < after) return false;
    std::string written, tail;
    if (!readAt(reader.fd, end.at, end.line.size(), &written) || written != end.line) return false;
    if (!readAt(reader.fd, after, (size_t)(named.st_size - after), &tail)) return false;
    if (ftruncate(fd, end.at) != 0) return false;
    return writeFull(fd, tail.data(), tail.size());
}

}  // namespace

bool takeBackEndLine() {
    writeWaitingLines();
    std::string path = currentLogPath();
    bool cut = false;
    {
        std::lock_guard<std::mutex> lock(keptLog.mutex);
        WrittenEndLine end = std::move(writtenEndLine);
        writtenEndLine = {};
        cut = end.at >= 0 && !path.empty() && end.path == path && cutEndLine(end);
    }
    // The log is open again: the lines of the stop are the run's last word.
    endLineWritten = false;
    return cut;
}

void logErrnoText(const char* file, int level) {
    logMessage(file, level, "%s", strerror(errno));
}

void logSeparator() {
    if (endLineWritten.load() || !ensureHeader()) return;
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
    // The daemon's log, mode 0640 as the daemon keeps it.
    int fd = openServiceLogForAppend(path, 0640);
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
                                 (unsigned long long)GetCurrentThreadId(), resident,
                                 withinOneLogLine(text).c_str());
    bool written = writeFull(fd, line.data(), line.size());
    int err = written ? 0 : errno;
    close(fd);
    return err;
}

namespace {

constexpr int SERVICE_LOG_OPEN_ATTEMPTS = 20;
constexpr int SERVICE_LOG_OPEN_PAUSE_US = 100000;

void sleepMicroseconds(int microseconds) {
    usleep((useconds_t)microseconds);
}

std::atomic<void (*)(int)> serviceLogPause{sleepMicroseconds};

}  // namespace

int openServiceLogForAppend(const std::string& path, mode_t mode) {
    int fd = -1;
    for (int attempt = 0; attempt < SERVICE_LOG_OPEN_ATTEMPTS && fd < 0; attempt++) {
        if (attempt) serviceLogPause.load()(SERVICE_LOG_OPEN_PAUSE_US);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno == ELOOP) break;
    }
    return fd;
}

void setServiceLogPauseForTests(void (*pause)(int microseconds)) {
    serviceLogPause = pause ? pause : sleepMicroseconds;
}

void initLogMutex() {}
void destroyLogMutex() {}

const char* logLevelName(int level) {
    return levelNames[levelIndex(level)];
}

void setLogPath(const std::string& path) {
    // Lines that wait belong to the log they were logged for.
    writeWaitingLines();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        logPath = path;
        headerWritten = false;
        endLineWritten = false;
        copyPathForCrash(path);
    }
    forgetKeptLog();
    forgetEndLine();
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

void setLogFatalFlag(RunState* run) {
    fatalRun = run;
    if (run && fatalPending.exchange(false)) run->fatalFlag = 1;
}

void registerLogContext(RunState* run) {
    registeredRun = run;
}

void resetLogger() {
    writeWaitingLines();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        logPath.clear();
        copyPathForCrash(std::string());
        serviceLogPath.clear();
    }
    forgetKeptLog();
    forgetEndLine();
    endLineWritten = false;
    debugOn = false;
    fatalRun = nullptr;
    registeredRun = nullptr;
}

void setLogSink(LogSink sink) {
    logSink = sink;
}

void beginLogBatching() {
    LogBatch& b = logBatch();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.users++ > 0) return;
    static bool exitFlushSet = false;
    if (!exitFlushSet) {
        exitFlushSet = true;
        atexit(flushLog);
    }
    b.stopping = false;
    try {
        b.writer = new std::thread(runBatchWriter);
    } catch (...) {
        b.users--;  // no thread: every line is written at once
        return;
    }
    batching = true;
}

void endLogBatching() {
    LogBatch& b = logBatch();
    std::thread* writer;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        if (b.users == 0 || --b.users > 0) return;
        batching = false;
        b.stopping = true;
        writer = b.writer;
        b.writer = nullptr;
    }
    b.wake.notify_one();
    if (writer) {
        writer->join();
        delete writer;
    }
    writeWaitingLines();
}

void flushLog() {
    writeWaitingLines();
}

void flushLogWithoutLocks() {
    // Only calls that are safe in a signal handler: the descriptor kept for
    // the log, or the log opened by its path, and the buffers as far as
    // their lines are whole. A buffer being written as the crash came may
    // be written twice; none is lost.
    LogBatch& b = logBatch();
    int fd = crashLogFd.load();
    bool opened = false;
    if (fd < 0 && crashLogPath[0]) {
        fd = open(crashLogPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        opened = fd >= 0;
    }
    if (fd < 0) return;
    int writing = b.writing.load();
    int active = b.active.load();
    if (writing >= 0 && writing != active) (void)!write(fd, b.buffer[writing], b.used[writing].load(std::memory_order_acquire));
    (void)!write(fd, b.buffer[active], b.used[active].load(std::memory_order_acquire));
    if (opened) close(fd);
}
