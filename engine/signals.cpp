// Stop signals and fatal signals of the engine (the crash report itself is
// foundation's).
//
// The handlers do only what is safe inside a signal handler: a stop handler
// stores the signal number and posts a semaphore; the signal thread takes it
// from there. Signals are not blocked in the other threads, because a
// blocked mask would be inherited by every program the engine starts.
#include "engine/signals.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "engine/finisher.h"
#include "foundation/context.h"
#include "foundation/crashreport.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "report/portal.h"
#include "storage/winsvc_status.h"

namespace {

const int STOP_SIGNALS[] = {SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGTERM};

constexpr int DEFAULT_STOP_WAIT_MS = 10000;
constexpr size_t ALERT_TRACE_LIMIT = 128;

// ---- Handler side: only atomics and async-signal-safe calls -------------------
std::atomic<int> pendingSignal{0};
sem_t signalSemaphore;

// ---- Thread side ----------------------------------------------------------------
std::mutex installMutex;
bool signalThreadRunning = false;
bool forkHandlersSet = false;

// The run and the stop sequence meet here.
std::mutex runMutex;
std::condition_variable runParkedChanged;
bool stopInProgress = false;
bool runParked = false;

std::mutex waitersMutex;
std::vector<StopWaiter> stopWaiters;
std::atomic<int> stopWaitLimit{DEFAULT_STOP_WAIT_MS};

int stopSignalsTaken = 0;  // the signal thread's own count

static_assert(std::atomic<int>::is_always_lock_free, "the handlers store into atomics");

const char* signalName(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGTERM: return "SIGTERM";
        default: return "signal";
    }
}

void onStopSignal(int sig) {
    int saved = errno;
    pendingSignal.store(sig);
    sem_post(&signalSemaphore);
    errno = saved;
}

// ---- The stop sequence ------------------------------------------------------------

void writeOut(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

std::string gracefulText(int sig) {
    return strFormat("%s signal received, exiting gracefully", signalName(sig));
}

std::string fastText(int sig) {
    return strFormat("%s signal received during curl, exiting fast", signalName(sig));
}

void setStopFlags(EngineContext* ctx) {
    if (!ctx) return;
    ctx->interruptedFlag = 1;
    ctx->fatalFlag = 1;
}

// Waits, within one limit, for the run to unwind to its end and for every
// registered pool. True when all of them finished.
bool waitForWorkers() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopWaitLimit.load());
    bool parked;
    {
        std::unique_lock<std::mutex> lock(runMutex);
        parked = runParkedChanged.wait_until(lock, deadline, [] { return runParked; });
    }
    std::vector<StopWaiter> waiters;
    {
        std::lock_guard<std::mutex> lock(waitersMutex);
        waiters = stopWaiters;
    }
    bool all = parked;
    for (StopWaiter waiter : waiters) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!waiter(left.count() > 0 ? (int)left.count() : 0)) all = false;
    }
    return all;
}

bool runHasParked() {
    std::lock_guard<std::mutex> lock(runMutex);
    return runParked;
}

// Saves the databases held in memory. When the run has unwound nothing else
// uses them and they are closed as well; otherwise they stay open, because a
// thread that did not stop in time may still hold them.
void releaseData(EngineContext* ctx) {
    if (runHasParked()) {
        closeContextDBs(ctx);
        return;
    }
    saveContextDBs(ctx);
}

void runStopSequence(int sig) {
    EngineContext* ctx;
    {
        std::lock_guard<std::mutex> lock(runMutex);
        stopInProgress = true;
        ctx = status_current_context();
    }
    setStopFlags(ctx);
    writeOut("\n");
    writeOut("Signal: received\n");
    // The Interrupt line comes after the run has wound down, so that nothing
    // the run still records comes after the stage "interrupted". A run whose
    // End line and report had gone out ended as they say: the line follows
    // them, and the exit status is theirs.
    if (ctx) waitForWorkers();
    closeSettledSession(ctx);
    printAlert(LOG_INTERRUPT, true, gracefulText(sig).c_str());
    int settled = settledExitStatus();
    exitOnSignal(settled >= 0 ? settled : 1);
}

[[noreturn]] void exitFast(int sig) {
    setStopFlags(status_current_context());
    writeOut("\n");
    printAlert(LOG_INTERRUPT, false, fastText(sig).c_str());
    removeSecretTemporaries();
    flushLogWithoutLocks();
    fflush(stderr);
    _exit(1);
}

void signalThreadBody() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        if (sem_wait(&signalSemaphore) != 0) continue;  // EINTR
        int sig = pendingSignal.exchange(0);
        if (sig == 0) continue;  // a second post for a signal already taken
        if (stopSignalsTaken++ > 0) exitFast(sig);  // a second signal while the first is handled
        try {
            std::thread(runStopSequence, sig).detach();
        } catch (...) {
            runStopSequence(sig);  // without a thread of its own the second signal must wait
        }
    }
}

// A forked child has no signal thread: it starts with the default actions
// until it installs the handlers itself.
void lockBeforeFork() {
    installMutex.lock();
    runMutex.lock();
}

void unlockInParent() {
    runMutex.unlock();
    installMutex.unlock();
}

void resetInChild() {
    runMutex.unlock();
    installMutex.unlock();
    signalThreadRunning = false;
    stopInProgress = false;
    runParked = false;
    stopSignalsTaken = 0;
    pendingSignal = 0;
    for (int sig : STOP_SIGNALS) signal(sig, SIG_DFL);
}

}  // namespace

void installEngineSignalHandlers(bool graceful) {
    if (!graceful) return;
    std::lock_guard<std::mutex> lock(installMutex);
    if (!forkHandlersSet) {
        pthread_atfork(lockBeforeFork, unlockInParent, resetInChild);
        forkHandlersSet = true;
    }
    if (!signalThreadRunning) {
        sem_init(&signalSemaphore, 0, 0);
        try {
            std::thread(signalThreadBody).detach();
        } catch (...) {
            return;  // no thread: the signals keep their default actions
        }
        signalThreadRunning = true;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : STOP_SIGNALS) sigaction(sig, &sa, nullptr);
    installCrashReportHandlers();
}

void signalRunEnded() {
    std::unique_lock<std::mutex> lock(runMutex);
    if (stopInProgress) {
        runParked = true;
        runParkedChanged.notify_all();
        runParkedChanged.wait(lock, [] { return false; });  // the stop sequence ends the process
    }
    status_session_detach();
}

void addStopWaiter(StopWaiter waiter) {
    if (!waiter) return;
    std::lock_guard<std::mutex> lock(waitersMutex);
    stopWaiters.push_back(waiter);
}

void setStopWaitLimit(int millis) {
    stopWaitLimit = millis > 0 ? millis : DEFAULT_STOP_WAIT_MS;
}

void printAlert(int level, bool log, const char* text) {
    const char* t = text ? text : "";
    fputs(t, stdout);
    fputs("\n", stdout);
    fflush(stdout);
    std::string trace = strFormat("!!! %s !!!", t);
    if (trace.size() >= ALERT_TRACE_LIMIT) trace.resize(ALERT_TRACE_LIMIT - 1);
    traceMemory(trace.c_str());
    if (log && status_current_context()) logMessage(nullptr, level, "%s", t);
}

void exitOnSignal(int status) {
    if (EngineContext* ctx = status_current_context()) {
        writeOut("Signal: (closing session)\n");
        status_session_touch();
        writeOut("Signal: (sending end) 1b\n");
        writeOut("Signal: (closing post threads)\n");
        close_post_threads(true);
        writeOut("Signal: (closing remaining threads)\n");
        close_winsvc_threads(true);
        writeOut("Signal: (releasing data)\n");
        releaseData(ctx);
    }
    // A key chain being written is left as it was: its temporary, a whole
    // key chain in the open, goes.
    removeSecretTemporaries();
    writeOut("Signal: (exiting)\n");
    flushLog();
    fflush(stderr);
    _exit(status);
}
