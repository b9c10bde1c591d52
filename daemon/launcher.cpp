// Starting the engine and reading what it prints.
#include "daemon/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/servicelog.h"
#include "daemon/guisettings.h"
#include "foundation/joinpath.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/sysquery.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "sysdeps/launch.h"
#include "sysdeps/proctable.h"

namespace {

// With the default step of 1000 ms, 600 steps make a wait of about ten minutes, plus the time the
// process lookups take.
constexpr int UPGRADE_WAIT_STEPS = 600;
// Counted in steps: a line at step 0, 60, 120 and so on up to 540, so at most ten lines in one
// wait.
constexpr int UPGRADE_WAIT_LOG_EVERY = 60;
// Both pauses are atomic because set_automatic_backup_pauses may change them while another thread
// is in launch_automatic_backup.
std::atomic<int> settlePauseMs{5000};
std::atomic<int> waitStepMs{1000};

void pauseMs(int ms) {
    if (ms <= 0) return;
    // Whole seconds and the rest in nanoseconds: 1500 ms gives 1 s and 500000000 ns. The rest must
    // stay below one second or nanosleep rejects it.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time still left into ts, so the retry sleeps only the
    // remainder and signals do not stretch the pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The engine beside the daemon: the installation's.
std::string installationEnginePath() {
    return installation_path(service_identity().engineName);
}

// Resolves symbolic links, so that the engine's path can be compared as text with the executable
// of a running process. A path that cannot be resolved, for example because the file is missing,
// is returned as given.
std::string canonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Removes trailing line breaks and tabs but not spaces, and leaves breaks inside the text alone.
void trimTrailingBreaks(std::string* text) {
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == '\t'))
        text->pop_back();
}

// Writes the secret to the child's standard input. A child that is gone
// already must not end us with SIGPIPE: the signal is held back for this
// thread while writing and a pending one is taken away afterwards.
void writeInput(int fd, const std::string& input) {
    sigset_t pipeSet, previous;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // A SIGPIPE raised by a write goes to the writing thread, so blocking it here is enough and
    // the other threads keep their own handling.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    bool broken = !writeFull(fd, input.data(), input.size()) && errno == EPIPE;
    if (broken) {
        struct timespec none = {0, 0};
        // The zero timeout takes the pending signal without waiting. It must happen before the old
        // mask returns, or the signal would be delivered at that moment.
        sigtimedwait(&pipeSet, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Reads the pipe to its end, keeping the first ENGINE_OUTPUT_LIMIT bytes.
void drainOutput(int fd, std::string* output) {
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit the bytes are dropped but reading goes on: if it stopped, the pipe would
        // fill and the engine would block in its writes and not finish.
        if (output->size() < ENGINE_OUTPUT_LIMIT)
            output->append(buffer, std::min((size_t)n, ENGINE_OUTPUT_LIMIT - output->size()));
    }
}

// ---- How the last run ended ----

std::mutex lastRunMutex;
EngineRunEnd lastRun;  // under lastRunMutex

// Local time such as "2024-05-01 13:45:00". That is 19 characters, well inside the buffer, and
// localtime_r keeps the call usable from several threads.
std::string localTimeNow() {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

// One line of the output, without its line end.
std::string plainLine(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// The text of a run log's line as it was logged: without the line's break
// and with the three characters the log escapes back.
std::string loggedText(std::string line) {
    // The line end goes first, since the "<br>" is looked for at the very end of the text. Both go
    // before unescaping, so a "&lt;br&gt;" that belonged to the message is kept and comes out as
    // "<br>".
    line = plainLine(line);
    static const std::string BREAK = "<br>";
    if (line.size() >= BREAK.size() && line.compare(line.size() - BREAK.size(), std::string::npos, BREAK) == 0)
        line.resize(line.size() - BREAK.size());
    std::string text;
    // One pass from left to right, so text just unescaped is not looked at again: "&amp;lt;"
    // becomes "&lt;" and not "<". Each branch skips the escape's length less one, because the loop
    // adds the last step.
    for (size_t i = 0; i < line.size(); i++) {
        if (line.compare(i, 4, "&lt;") == 0) {
            text += '<';
            i += 3;
        } else if (line.compare(i, 4, "&gt;") == 0) {
            text += '>';
            i += 3;
        } else if (line.compare(i, 5, "&amp;") == 0) {
            text += '&';
            i += 4;
        } else {
            text += line[i];
        }
    }
    return text;
}

// Called once a run's exit has been collected, from the waiting caller or from a follower thread.
// Runs may overlap, so lastRun holds the one that ended last, not the one started last. The
// command kept is the first word only, such as "-upload".
void noteRunEnd(const EngineLaunch& launch, int status, const std::string& output) {
    EngineRunEnd end;
    end.command = launch.words.empty() ? std::string() : launch.words[0];
    end.ended = localTimeNow();
    end.status = status;
    // The reason is worked out even for status 0, but only a non-zero status is logged.
    end.why = engine_failure_line(output);
    if (status != 0)
        log_printf(nullptr, SLOG_ERROR, "The engine's run [%s] ended with status %d%s%s\n", end.command.c_str(), status,
                   end.why.empty() ? "" : ": ", end.why.c_str());
    // Taken only for the move, so readers of lastRun do not wait for the log write above.
    std::lock_guard<std::mutex> lock(lastRunMutex);
    lastRun = std::move(end);
}

// Follows a detached run to its end: reads its standard output (keeping
// the first ENGINE_OUTPUT_LIMIT bytes to judge), then collects its exit.
void followDetachedRun(EngineLaunch launch, pid_t pid, int outputFd) {
    std::string output;
    // The output is read to its end before the exit is collected. Waiting first could hang, with
    // the engine blocked on a full pipe and nobody emptying it.
    drainOutput(outputFd, &output);
    close(outputFd);
    noteRunEnd(launch, waitForChild(pid), output);
}

// Returns -1 so that a failing step can log and leave in one statement. `err` is an error number,
// from errno or from spawnProgram.
int reportStartFailure(const EngineLaunch& launch, int err) {
    log_printf(nullptr, SLOG_ERROR, "Unable to run [%s] command. error[%d]", launch.program.c_str(), err);
    return -1;
}

SpawnRequest requestFor(const EngineLaunch& launch) {
    SpawnRequest request;
    request.path = launch.program;
    // The program's path goes first as argv[0], as programs expect; the caller's words follow,
    // each as an argument of its own with no shell to split or expand them.
    request.argv.push_back(launch.program);
    request.argv.insert(request.argv.end(), launch.words.begin(), launch.words.end());
    return request;
}

// In a session of its own, its output read by a thread that follows it to
// its end (the engine ignores SIGPIPE: a daemon that exits first costs it
// only the lines it writes afterwards).
int spawnDetachedRun(const EngineLaunch& launch) {
    if (!launch.quiet) log_printf(nullptr, SLOG_INFO, "Spawning[%s]", launch.program.c_str());
    int out[2];
    // Close-on-exec keeps these ends out of other children started at the same time; a stray copy
    // of the write end would hold back the end of the output.
    if (pipe2(out, O_CLOEXEC) != 0) return reportStartFailure(launch, errno);
    FdHolder outRead(out[0]), outWrite(out[1]);
    SpawnRequest request = requestFor(launch);
    FdHolder null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    request.stdinFd = null.fd;
    request.stdoutFd = outWrite.fd;
    request.newSession = true;
    pid_t pid = 0;
    int rc = spawnProgram(request, &pid);
    // The daemon's own copy of the write end must go, or the follower would never see the end of
    // the output.
    outWrite.reset();
    if (rc != 0) return reportStartFailure(launch, rc);
    try {
        // The thread gets the bare descriptor while the holder still owns it. If the thread cannot
        // be created the holder closes it on return; once the thread exists, release gives up
        // ownership so that it is closed once only.
        std::thread follower(followDetachedRun, launch, pid, outRead.fd);
        outRead.release();  // the thread's now
        follower.detach();
    } catch (...) {
        // No thread to spare: the run's output is not read (the engine
        // ignores the closed pipe) and it stays a zombie until we exit.
    }
    return 0;
}

// Starts the program with its standard output on a pipe (*outRead gets
// the pipe's end) and its standard input from `stdinFd`: 0, or -1 after
// the failure is reported.
int startWithOutputPipe(const EngineLaunch& launch, int stdinFd, FdHolder* outRead, pid_t* pid) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return reportStartFailure(launch, errno);
    outRead->reset(out[0]);
    // Closed when this function returns, on success too. Only the child's side then holds the
    // write end, and the reader sees the end of output when that is closed.
    FdHolder outWrite(out[1]);
    SpawnRequest request = requestFor(launch);
    request.stdinFd = stdinFd;
    request.stdoutFd = outWrite.fd;
    int rc = spawnProgram(request, pid);
    return rc == 0 ? 0 : reportStartFailure(launch, rc);
}

int spawnCapturedRun(const EngineLaunch& launch, std::string* output) {
    int in[2] = {-1, -1};
    if (launch.input && pipe2(in, O_CLOEXEC) != 0) return reportStartFailure(launch, errno);
    // Without input the child reads from /dev/null and gets an immediate end of file, instead of
    // sharing the daemon's standard input.
    FdHolder inRead(launch.input ? in[0] : open("/dev/null", O_RDONLY | O_CLOEXEC)), inWrite(in[1]);
    FdHolder outRead;
    pid_t pid = 0;
    int rc = startWithOutputPipe(launch, inRead.fd, &outRead, &pid);
    // With our copy of the read end closed, writing to a child that has exited fails with EPIPE,
    // which writeInput handles. While we held it open, such a write would not fail.
    inRead.reset();
    if (rc != 0) return rc;
    if (launch.input) writeInput(inWrite.fd, *launch.input);
    // Closing the write end is what tells the child that its input is complete; a child reading to
    // the end of its input would otherwise wait while we wait for its output.
    inWrite.reset();
    drainOutput(outRead.fd, output);
    // Only after the output has ended, for the same reason as in followDetachedRun.
    int status = waitForChild(pid);
    // The engine's own status goes out here. The return value says only whether the run could be
    // started, so a run that failed still returns 0.
    if (launch.exitStatus) *launch.exitStatus = status;
    noteRunEnd(launch, status, *output);
    if (!launch.quiet)
        log_printf(nullptr, SLOG_INFO, "command[%s] returned[%s]", launch.program.c_str(), output->c_str());
    return 0;
}

// Whoever may write the install folder may have put anything at the
// engine's name, and whoever may write its settings chooses the commands
// that an engine run starts as root: such an installation runs nothing.
bool refusedInstallation(const EngineLaunch& launch) {
    if (installation_refusal().empty()) return false;
    log_printf(nullptr, SLOG_ERROR, "Unable to run [%s]: the installation is refused\n", launch.program.c_str());
    return true;
}

// ---- A run whose verdict comes before its end ------------------------------------

// Where a run stands while its first lines are read.
struct VerdictRead {
    int fd = -1;
    std::string output;  // what it printed (the first ENGINE_OUTPUT_LIMIT bytes)
    // Starts at the beginning of a line. An unfinished last line stays beyond it and is looked at
    // again once the rest has arrived.
    size_t scanned = 0;  // the output up to here is whole lines already looked at
};

// The first whole line not looked at yet that begins with a verdict.
bool verdictLineIn(VerdictRead* read, const std::vector<std::string>& verdicts, std::string* line) {
    // After "a\nOK" the first line moves `scanned` to 2, and "OK" waits there for its line break.
    // The loop's step is skipped on a match, so the match moves `scanned` itself before returning.
    for (size_t end; (end = read->output.find('\n', read->scanned)) != std::string::npos; read->scanned = end + 1) {
        // A view into the output, valid only until the next append; that is why the matching line
        // is copied out.
        std::string_view candidate(read->output.data() + read->scanned, end - read->scanned);
        for (const std::string& verdict : verdicts)
            if (candidate.substr(0, verdict.size()) == verdict) {
                *line = std::string(candidate);
                read->scanned = end + 1;
                return true;
            }
    }
    return false;
}

// Reads until a verdict line, the end of the output, or the deadline.
EarlyVerdictKind readUntilVerdict(VerdictRead* read, const std::vector<std::string>& verdicts, int boundMs,
                                  std::string* line) {
    struct timespec start;
    // The monotonic clock, so that a change of the system time neither shortens nor stretches the
    // bound.
    clock_gettime(CLOCK_MONOTONIC, &start);
    char buffer[4096];
    for (;;) {
        // Checked before the deadline, so a verdict that has already been read wins even when time
        // is up.
        if (verdictLineIn(read, verdicts, line)) return VERDICT_LINE;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still works out: from 10.9 s to 12.1 s it is
        // 2000 - 800 = 1200 ms.
        int64_t spentMs = (int64_t)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        // With a bound of 0 or less the function returns here on the first round, before reading
        // anything.
        if (spentMs >= boundMs) return VERDICT_STILL_RUNNING;
        struct pollfd p = {read->fd, POLLIN, 0};
        // Waits only for the time left, so output arriving in small pieces does not renew the
        // bound.
        int ready = poll(&p, 1, (int)std::min<int64_t>(boundMs - spentMs, INT_MAX));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout goes back to the top, where the deadline check ends the loop.
        if (ready <= 0) continue;
        ssize_t n = ::read(read->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The end of the output, or a read error. A last line without a line break does not count
        // as a verdict, though it is in the output.
        if (n <= 0) return VERDICT_ENDED;
        if (read->output.size() < ENGINE_OUTPUT_LIMIT)
            read->output.append(buffer, std::min((size_t)n, ENGINE_OUTPUT_LIMIT - read->output.size()));
    }
}

// What is left of a run once its verdict is known: its output is read to
// the end and its exit collected, on a thread of its own when one can be
// had, else here.
void finishRunAside(const EngineLaunch& launch, VerdictRead read, pid_t pid) {
    // Captures `launch` and the pid by copy, since the thread may run long after the caller has
    // returned. It starts from the output read so far, so that engine_failure_line judges the run
    // as a whole.
    auto finish = [launch, pid](int fd, std::string output) {
        drainOutput(fd, &output);
        closeFd(fd);
        noteRunEnd(launch, waitForChild(pid), output);
        if (!launch.quiet)
            log_printf(nullptr, SLOG_INFO, "command[%s] returned[%s]", launch.program.c_str(), output.c_str());
    };
    try {
        std::thread(finish, read.fd, std::move(read.output)).detach();
    } catch (const std::system_error&) {
        finish(read.fd, std::move(read.output));
    }
}

// Returns as soon as the verdict is known, while the engine may still be running. If the run
// cannot be started, the result is a default EarlyVerdict.
EarlyVerdict spawnUntilVerdict(const EngineLaunch& launch, const std::vector<std::string>& verdicts, int boundMs) {
    EarlyVerdict verdict;
    FdHolder null(open("/dev/null", O_RDONLY | O_CLOEXEC)), outRead;
    pid_t pid = 0;
    if (startWithOutputPipe(launch, null.fd, &outRead, &pid) != 0) return verdict;
    VerdictRead read;
    read.fd = outRead.fd;
    verdict.kind = readUntilVerdict(&read, verdicts, boundMs, &verdict.line);
    // Copied before `read` is moved away below. It holds what had been read when the verdict came;
    // later output reaches only the log and lastRun.
    verdict.output = read.output;
    trimTrailingBreaks(&verdict.output);
    // The output has ended, so the exit is collected on this thread, and outRead closes the pipe
    // on return.
    if (verdict.kind == VERDICT_ENDED) {
        noteRunEnd(launch, waitForChild(pid), read.output);
        if (!launch.quiet)
            log_printf(nullptr, SLOG_INFO, "command[%s] returned[%s]", launch.program.c_str(), read.output.c_str());
        return verdict;
    }
    // The rest of the run closes the descriptor itself, so the holder must let go first, or it
    // would be closed twice.
    outRead.release();  // the run's rest owns it now
    finishRunAside(launch, std::move(read), pid);
    return verdict;
}

// The pid's executable is this installation's engine.
bool runsEngine(pid_t pid, const std::string& engine) {
    // Compares the executable's path and not just the process name, since an unrelated program, or
    // another installation's engine, can carry the same name.
    return pid > 0 && processExecutable(pid) == engine;
}

int sendToEngine(pid_t pid, int signalNumber) {
    // To kill, 0 means our own process group, and negative values mean other groups or nearly
    // every process. They are therefore ignored, with 0 as the result.
    if (pid <= 0) return 0;
    // The pid may come from an earlier look and have been reused since, so it is checked again
    // just before the signal. A process that is not our engine is reported as if it did not exist.
    if (!is_installation_engine(pid)) return ESRCH;
    return kill(pid, signalNumber) == 0 ? 0 : errno;
}

// Names the errors that kill documents; null for any other makes the caller log the number
// instead.
const char* stopFailureName(int err) {
    switch (err) {
        case EINVAL: return "EINVAL";
        case ESRCH: return "ESRCH";
        case EPERM: return "EPERM";
        default: return nullptr;
    }
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it while other runs end.
EngineRunEnd last_engine_run_end() {
    std::lock_guard<std::mutex> lock(lastRunMutex);
    return lastRun;
}

// The one line that best explains a failed run. A "command not run" line wins at once wherever it
// stands, then the first fatal message, then the first "backup failed" line. Empty when there is
// none of these.
std::string engine_failure_line(const std::string& output) {
    static const std::string CANNOT_RUN = PHRASE_COMMAND_NOT_RUN_START;
    static const std::string BACKUP_FAILED = PHRASE_BACKUP_FAILED_START;
    // Matches a log line's level, which stands between the closing bracket and a colon; only what
    // follows is kept, so "...: disk full<br>" after the level gives "disk full".
    static const std::string FATAL = std::string("] ") + logLevelName(LOG_FATAL) + ": ";
    std::string firstFatal, backupFailed;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A last line without a line break is still examined; moving to the output's size then
        // ends the loop.
        at = end == std::string::npos ? output.size() : end + 1;
        if (line.compare(0, CANNOT_RUN.size(), CANNOT_RUN) == 0) return plainLine(line);
        size_t fatal = line.find(FATAL);
        // A fatal line with no text leaves firstFatal empty, so a later one can still fill it.
        if (firstFatal.empty() && fatal != std::string::npos) firstFatal = loggedText(line.substr(fatal + FATAL.size()));
        if (backupFailed.empty() && line.compare(0, BACKUP_FAILED.size(), BACKUP_FAILED) == 0)
            backupFailed = plainLine(line);
    }
    return firstFatal.empty() ? backupFailed : firstFatal;
}

// The output is cleared before the refusal check, so a refused run leaves no text from an earlier
// call. A detached run leaves it empty too, because its output goes to the follower thread.
int spawn_process(const EngineLaunch& launch, std::string* output) {
    std::string discarded;
    if (!output) output = &discarded;
    output->clear();
    if (refusedInstallation(launch)) return -1;
    return launch.detached ? spawnDetachedRun(launch) : spawnCapturedRun(launch, output);
}

namespace {

int runInstallationEngine(const GuiSettings& s, EngineLaunch launch, std::string* output) {
    std::string discarded;
    if (!output) output = &discarded;
    output->clear();
    if (s.debug) log_printf(nullptr, SLOG_DIAGNOSTIC, "before process the command \n");
    // The path set here replaces any program in the caller's launch, so runs through this function
    // use the installation's own engine.
    launch.program = installationEnginePath();
    if (!fileExists(launch.program.c_str())) return -1;
    const std::vector<std::string>& words = launch.words;
    if (s.debug) {
        std::string line = launch.program;
        for (const std::string& w : words) line += " " + w;
        log_printf(nullptr, SLOG_DIAGNOSTIC, "after validate engine with buff[%s]\n", line.c_str());
    }
    int rc = spawn_process(launch, output);
    // Trimmed only for the caller; the log line and the run's end were made from the untrimmed
    // text.
    trimTrailingBreaks(output);
    if (s.debug)
        log_printf(nullptr, SLOG_DIAGNOSTIC, "after process the command with retval=%d text[%s]\n", rc,
                   output->c_str());
    return rc;
}

}  // namespace

// `input` is only borrowed and must live until the call returns. It reaches the engine in a run
// that is waited for; a detached run reads /dev/null.
int run_engine_command(const GuiSettings& s, const std::vector<std::string>& words, std::string* output,
                       bool detached, const std::string* input) {
    EngineLaunch launch;
    launch.words = words;
    launch.detached = detached;
    launch.input = input;
    return runInstallationEngine(s, launch, output);
}

// The status is set to -1 first and keeps that value when the engine is missing, refused or cannot
// be started. A caller can thus tell "did not run" from the engine's own exit status.
int run_engine_for_status(const GuiSettings& s, const std::vector<std::string>& words, std::string* output,
                          int* exitStatus) {
    *exitStatus = -1;
    EngineLaunch launch;
    launch.words = words;
    launch.exitStatus = exitStatus;
    return runInstallationEngine(s, launch, output);
}

EarlyVerdict run_engine_until_verdict(const GuiSettings& s, const std::vector<std::string>& words,
                                      const std::vector<std::string>& verdicts, int boundMs) {
    EngineLaunch launch;
    launch.program = installationEnginePath();
    launch.words = words;
    if (s.debug) log_printf(nullptr, SLOG_DIAGNOSTIC, "before process the command \n");
    // This path does not go through spawn_process, so it has to make the refusal check itself.
    if (!fileExists(launch.program.c_str()) || refusedInstallation(launch)) return EarlyVerdict{};
    EarlyVerdict verdict = spawnUntilVerdict(launch, verdicts, boundMs);
    if (s.debug)
        log_printf(nullptr, SLOG_DIAGNOSTIC, "after process the command with verdict[%s] text[%s]\n",
                   verdict.line.c_str(), verdict.output.c_str());
    return verdict;
}

// A missing engine is logged but still gives 0; -1 means that the engine is there and could not be
// started, or was refused.
int launch_engine(const std::string& engineName, const std::vector<std::string>& words) {
    EngineLaunch launch;
    launch.program = installation_path(engineName);
    if (!fileExists(launch.program.c_str())) {
        log_printf(nullptr, SLOG_ERROR, "ERROR: Can't find engine [%s]\n", launch.program.c_str());
        return 0;
    }
    log_printf(nullptr, SLOG_INFO, "Launching engine\n");
    launch.words = words;
    launch.detached = true;
    launch.quiet = true;
    if (spawn_process(launch, nullptr) == 0) return 0;
    log_printf(nullptr, SLOG_ERROR, "ERROR: engine call failed in trying to launch\n");
    return -1;
}

// The result is that of starting the upgrade check, 0 when that is blocked. The upload's own
// result is not part of it.
int launch_automatic_backup(int blockupgrade) {
    const std::string engineName = service_identity().engineName;
    std::string engine = installationEnginePath();
    if (!fileExists(engine.c_str())) {
        log_printf(nullptr, SLOG_ERROR, "ERROR: Can't find engine [%s]\n", engine.c_str());
        return 0;
    }
    int upgrade = 0;
    if (!blockupgrade) {
        log_printf(nullptr, SLOG_INFO, "Checking for upgrade\n");
        EngineLaunch launch;
        launch.program = engine;
        launch.words = {"-upgrade"};
        launch.quiet = true;
        // Not detached, so this returns only after the "-upgrade" run has ended. The value is 0
        // once the run could be started, whatever its exit status.
        upgrade = spawn_process(launch, nullptr);
        pauseMs(settlePauseMs.load());
        EngineFigures figures;
        // Goes on while an engine of this installation is still running, which get_engine_stats
        // shows by a pid other than 0. After the last step the wait is given up and the upload
        // starts all the same.
        for (int step = 0; step < UPGRADE_WAIT_STEPS && get_engine_stats(engineName, &figures) != 0; step++) {
            if (step % UPGRADE_WAIT_LOG_EVERY == 0) log_printf(nullptr, SLOG_INFO, "Waiting on upgrade\n");
            pauseMs(waitStepMs.load());
        }
    }
    // Started even when the upgrade run could not be, so a failed upgrade check does not by itself
    // cost the backup.
    launch_engine(engineName, {"-upload"});
    if (upgrade != 0)
        log_printf(nullptr, SLOG_ERROR, "ERROR: engine call failed in trying to launch an automatic backup\n");
    return upgrade;
}

int restart_automatic_backup(int blockupgrade) {
    return launch_automatic_backup(blockupgrade);
}

// A pause of 0 or less is skipped altogether by pauseMs. A wait already under way picks up the new
// step at its next round.
void set_automatic_backup_pauses(int settleMs, int stepMs) {
    settlePauseMs = settleMs;
    waitStepMs = stepMs;
}

// ---- Running engines ----------------------------------------------------------

pid_t get_engine_usage(const std::string& engineName, EngineFigures* figures) {
    *figures = EngineFigures{};
    std::vector<ProcessRecord> table;
    // The figures are already reset at this point, so a return of 0 leaves them at their defaults
    // and not at those of an earlier call.
    if (engineName.empty() || listProcesses(&table) != 0) return 0;
    std::string engine = canonicalPath(installationEnginePath());
    for (const ProcessRecord& p : table) {
        // The name is compared first because it is at hand in the table; the executable is looked
        // up only for processes that pass.
        if (p.name != engineName || !runsEngine(p.pid, engine)) continue;
        figures->memory = processResidentBytes(p.pid);
        // A negative percentage is raised to 0 first, since a cast of -1 to the unsigned type
        // would give an enormous figure.
        figures->cpu = (uint64_t)std::max(0, getProcessorPercent(p.pid));
        // The first match ends the search, so with several engines running the figures are those
        // of one process and not a sum.
        return p.pid;
    }
    return 0;
}

pid_t get_engine_stats(const std::string& engineName, EngineFigures* figures) {
    pid_t pid = get_engine_usage(engineName, figures);
    // Scales the memory figure down by 1024, dropping the remainder: 3145728 becomes 3072. Callers
    // of get_engine_usage get it unscaled.
    figures->memory /= 1024;
    return pid;
}

bool is_installation_engine(pid_t pid) {
    return runsEngine(pid, canonicalPath(installationEnginePath()));
}

int signal_engine(pid_t pid) {
    return sendToEngine(pid, SIGUSR1);
}

// SIGKILL cannot be caught, so the engine gets no chance to finish or tidy up, unlike with
// signal_engine.
int kill_engine(pid_t pid) {
    return sendToEngine(pid, SIGKILL);
}

// Signals every running engine of this installation and returns the pid of the last one found,
// whether or not its signal went through; 0 when none was found or the process list could not be
// read.
pid_t stop_engine_processes() {
    const std::string& name = service_identity().engineName;
    log_printf(nullptr, SLOG_INFO, "Searching for instances of process [%s] to signal\n", name.c_str());
    std::vector<ProcessRecord> table;
    if (listProcesses(&table) != 0) return 0;
    std::string engine = canonicalPath(installationEnginePath());
    pid_t last = 0;
    for (const ProcessRecord& p : table) {
        if (p.name != name || !runsEngine(p.pid, engine)) continue;
        last = p.pid;
        if (kill(p.pid, SIGUSR1) == 0) {
            log_printf(nullptr, SLOG_INFO, "INTERACTIVE stop succeeded process[%s] pid[%lld]\n", name.c_str(),
                       (long long)p.pid);
            continue;
        }
        // Saved at once, because the logging below may change errno.
        int err = errno;
        if (const char* errName = stopFailureName(err))
            log_printf(nullptr, SLOG_ERROR, "INTERACTIVE stop FAILED (%s) process[%s] pid[%lld]\n", errName,
                       name.c_str(), (long long)p.pid);
        else
            log_printf(nullptr, SLOG_ERROR, "INTERACTIVE stop FAILED (errno %d) process[%s] pid[%lld]\n", err,
                       name.c_str(), (long long)p.pid);
    }
    return last;
}

pid_t stop_engine_tasks() {
    return stop_engine_processes();
}
