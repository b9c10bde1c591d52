// The pipeline's worker threads, the vaults of a run and the names of block
// objects.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "backup/backup.h"
#include "backup/backup_int.h"
#include "foundation/engine_settings.h"
#include "foundation/run_state.h"
#include "foundation/sha256.h"
#include "foundation/testseam.h"

namespace {

// Bounds the retries in startBackupThread, which repeats a start only after EAGAIN.
constexpr int THREAD_START_TRIES = 100;

// Thread starts left before every further one is refused as the system
// refuses one it has no room for (EAGAIN); negative: no limit. Tests only.
std::atomic<int> threadStartsLeft{-1};

// Takes one start from the allowance: false when it is used up.
bool threadStartAllowed() {
    int left = threadStartsLeft.load();
    // A failed exchange reloads left, so the loop tests the current allowance again. With 1 left,
    // the exchange stores 0 while left stays 1, so this start is allowed and the next refused; a
    // negative value skips the loop and is allowed.
    while (left > 0 && !threadStartsLeft.compare_exchange_weak(left, left - 1)) {
    }
    return left != 0;
}

// Threads of the pipeline that have started and not yet ended, for the
// signal thread's wait.
std::mutex workersMutex;
std::condition_variable workersEnded;
// Guarded by workersMutex.
int runningWorkers = 0;

struct Trampoline {
    void (*body)(void*);
    void* arg;
};

void workerEnded() {
    std::lock_guard<std::mutex> lock(workersMutex);
    runningWorkers--;
    workersEnded.notify_all();
}

// Copies the trampoline and frees it before the body runs, so a long-lived worker doesn't hold it.
// The count drops only once the body has returned.
void* runWorker(void* p) {
    Trampoline t = *static_cast<Trampoline*>(p);
    delete static_cast<Trampoline*>(p);
    t.body(t.arg);
    workerEnded();
    return nullptr;
}

std::string withSlashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

// Null runFlags give all zeros. When slot 0 is flagged and localFirstNow holds, the remote slots
// are cleared: 1,1,0,... becomes 1,0,0,...
void blockStoreSlots(const EngineSettings* settings, const RunState* run, const int* runFlags, int out[SLOT_COUNT]) {
    for (int s = 0; s < SLOT_COUNT; s++) out[s] = runFlags && runFlags[s] ? 1 : 0;
    if (out[0] && settings && run && localFirstNow(settings, run))
        for (int s = 1; s < SLOT_COUNT; s++) out[s] = 0;
}

bool anySlot(const int flags[SLOT_COUNT]) {
    return std::any_of(flags, flags + SLOT_COUNT, [](int f) { return f != 0; });
}

bool anyRemoteSlot(const int flags[SLOT_COUNT]) {
    return std::any_of(flags + 1, flags + SLOT_COUNT, [](int f) { return f != 0; });
}

std::string blockHexName(const uint8_t digest[32]) {
    return digestToHex(digest);
}

std::string localBlockObjectPath(const EngineSettings* settings, const std::string& hex) {
    std::string folder = withSlashes(settings->vault);
    // An empty vault setting also gets the slash, so the path then starts at the root.
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + remoteBlockObjectName(settings, hex);
}

std::string remoteBlockObjectName(const EngineSettings* settings, const std::string& hex) {
    return withSlashes(settings->layoutPath[LAYOUT_VAULT]) + "/" + hex;
}

// Returns 0 or an error number. On success the new thread owns the trampoline; with a null run, no
// stop request cuts the retries short.
int startBackupThread(pthread_t* thread, void (*body)(void*), void* arg, const RunState* run) {
    auto* t = new (std::nothrow) Trampoline{body, arg};
    if (!t) return ENOMEM;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, BACKUP_THREAD_STACK);
    {
        std::lock_guard<std::mutex> lock(workersMutex);
        // Counted before the thread exists, so backupWorkersStopped can't see zero while a start
        // is under way, nor can a quick worker take the count below zero.
        runningWorkers++;
    }
    // Stays the result when the allowance refuses the very first try.
    int rc = EAGAIN;
    for (int tries = 0; tries < THREAD_START_TRIES && threadStartAllowed(); tries++) {
        rc = pthread_create(thread, &attr, runWorker, t);
        if (rc != EAGAIN || (run && stopRequested(run))) break;
        sched_yield();
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread took the trampoline, so it is freed here and the early count undone, which
        // also wakes a waiter.
        delete t;
        workerEnded();
    }
    return rc;
}

void setBackupThreadStartsForTests(int starts) {
    threadStartsLeft = starts;
}

void joinBackupThread(pthread_t thread) {
    pthread_join(thread, nullptr);
}

// True once the count is zero, false if millis pass first; a negative time checks just once.
// Threads counted as ended may still need joining.
bool backupWorkersStopped(int millis) {
    std::unique_lock<std::mutex> lock(workersMutex);
    return workersEnded.wait_for(lock, std::chrono::milliseconds(std::max(millis, 0)),
                                 [] { return runningWorkers == 0; });
}
