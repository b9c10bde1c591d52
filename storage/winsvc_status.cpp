// Status texts to the storage-service slots: one queue and one thread per
// slot. The status writer calls in while it holds the status lock, so
// nothing here may wait for that lock: the threads log only lines that are
// kept out of the session's message rows, and a synchronous send whose
// result calls for a Fatal Error logs it on the caller's thread.
#include "storage/winsvc_status.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "storage/slots.h"
#include "storage/winsvc_int.h"

std::atomic<int> winsvcStatusWaitMs{300000};
std::atomic<int> winsvcStatusQueueLimit{1000};

namespace {

// The status-thread pool below.
std::mutex winsvcPoolMutex;

// A status text gets this many attempts, not the 120 of the transfers: a
// service that does not answer must not hold the texts behind it for hours.
constexpr int STATUS_ATTEMPTS = 5;
constexpr size_t STATUS_TEXT_LIMIT = 32766;
// How long the end of the threads waits for texts still queued, and then
// for a thread whose send was abandoned.
constexpr auto STOP_DRAIN_WAIT = std::chrono::seconds(30);
constexpr auto JOIN_WAIT = std::chrono::seconds(10);
constexpr const char* PERSISTS =
    "  If this problem persists over several backups then please contact technical support.";

struct SyncResult {
    bool done = false;
    int result = 0;
};

struct StatusJob {
    WinsvcTarget target;
    std::string text;
    std::shared_ptr<SyncResult> sync;  // null for an asynchronous send
};

// One slot's queue. A thread that had to be left running when the threads
// were stopped keeps its own queue; the slot then gets a new one.
struct SlotQueue {
    int slot = 0;
    std::mutex mutex;
    std::condition_variable work;  // a job came, or the thread is to stop
    std::condition_variable idle;  // a job finished, or the thread ended
    std::deque<StatusJob> jobs;
    bool busy = false;
    bool stopping = false;
    bool ended = false;
    uint64_t dropped = 0;
    std::atomic<bool> abandon{false};
    std::thread thread;

    bool drained() const { return jobs.empty() && !busy; }
};

// Guarded by winsvcPoolMutex. Never destroyed: a process may end with
// threads still waiting for texts (a -storage run leaves them to the end).
std::array<std::shared_ptr<SlotQueue>, SLOT_COUNT>& queues = *new std::array<std::shared_ptr<SlotQueue>, SLOT_COUNT>();

void logStatusFailure(const WinsvcTarget& t, const char* reason) {
    std::string form = std::string("Status update on %s failed, reason [%s].") + PERSISTS;
    logMessage(nullptr, -LOG_ERROR, form.c_str(), t.label.c_str(), reason);
}

// The send of an asynchronous text: once more after a lost request, and
// once more with a renewed key after a refused one.
int sendWithRetries(const WinsvcTarget& t, const WinsvcStop& stop, const char* text) {
    int rc = winsvcStatusRequest(t, stop, text, 0, STATUS_ATTEMPTS);
    if (rc == STORAGE_WINSVC_LOST) {
        logMessage(nullptr, -LOG_WARNING, "Status update on %s failed, reason [577 - loss of packets?], retrying...",
                   t.label.c_str());
        rc = winsvcStatusRequest(t, stop, text, 0, STATUS_ATTEMPTS);
        if (rc == STORAGE_WINSVC_LOST) logStatusFailure(t, "577 - loss of packets?");
    } else if (rc == STORAGE_WINSVC_UNDECIPHERABLE) {
        logMessage(nullptr, -LOG_WARNING, "Status update on %s failed, reason [encryption key changed], retrying...",
                   t.label.c_str());
        rc = winsvcStatusRequest(t, stop, text, 1, STATUS_ATTEMPTS);
        if (rc == STORAGE_WINSVC_UNDECIPHERABLE) logStatusFailure(t, "garbled URL or encryption problem");
    }
    return rc;
}

// The send of a synchronous text: only a refused key is tried again.
int sendWithKeyRenewal(const WinsvcTarget& t, const WinsvcStop& stop, const char* text) {
    int rc = winsvcStatusRequest(t, stop, text, 0, STATUS_ATTEMPTS);
    if (rc != STORAGE_WINSVC_UNDECIPHERABLE) return rc;
    logMessage(nullptr, -LOG_WARNING, "Status update on %s failed, reason [encryption key changed], retrying...",
               t.label.c_str());
    return winsvcStatusRequest(t, stop, text, 1, STATUS_ATTEMPTS);
}

// On the caller's thread: a synchronous send that the renewed key did not
// save ends the run.
int reportSyncResult(const WinsvcTarget& t, int rc) {
    if (rc == STORAGE_WINSVC_UNDECIPHERABLE) {
        std::string form = std::string("Status update on %s failed, reason [garbled URL or encryption problem].") +
                           PERSISTS;
        logMessage(nullptr, LOG_FATAL, form.c_str(), t.label.c_str());
    }
    return rc;
}

void finishJob(StatusJob* job, int rc) {
    if (!job->sync) return;
    job->sync->done = true;
    job->sync->result = rc;
}

void statusThread(std::shared_ptr<SlotQueue> q) {
    WinsvcStop stop{nullptr, &q->abandon};
    std::unique_lock<std::mutex> lock(q->mutex);
    for (;;) {
        q->work.wait(lock, [&] { return q->stopping || !q->jobs.empty(); });
        if (q->jobs.empty()) break;
        StatusJob job = std::move(q->jobs.front());
        q->jobs.pop_front();
        q->busy = true;
        lock.unlock();
        int rc = job.sync ? sendWithKeyRenewal(job.target, stop, job.text.c_str())
                          : sendWithRetries(job.target, stop, job.text.c_str());
        lock.lock();
        finishJob(&job, rc);
        q->busy = false;
        q->idle.notify_all();
    }
    q->ended = true;
    q->idle.notify_all();
}

// The slot's queue with its thread running: null when no thread could be
// started (*err then holds the error number).
std::shared_ptr<SlotQueue> runningQueue(int slot, int* err) {
    std::lock_guard<std::mutex> pool(winsvcPoolMutex);
    std::shared_ptr<SlotQueue>& q = queues[(size_t)slot];
    if (q) return q;
    auto fresh = std::make_shared<SlotQueue>();
    fresh->slot = slot;
    try {
        fresh->thread = std::thread(statusThread, fresh);
    } catch (const std::system_error& e) {
        *err = e.code().value() ? e.code().value() : EAGAIN;
        return nullptr;
    }
    q = fresh;
    return q;
}

void warnThreadNotStarted(int err) {
    const char* name = err == ENOMEM ? "ENOMEM" : err == EACCES ? "EACCES" : err == EINVAL ? "EINVAL" : nullptr;
    if (name)
        logMessage(nullptr, -LOG_WARNING,
                   "Unable to launch winsvc_status thread (%s); Microsoft System Error Code %ld.  Will run on main "
                   "thread.", name, (long)err);
    else
        logMessage(nullptr, -LOG_WARNING,
                   "Unable to launch winsvc_status thread (%ld); Microsoft System Error Code %ld.  Will run on main "
                   "thread.", (long)err, (long)err);
}

int sendInline(const WinsvcTarget& t, const char* text, bool synchronous) {
    WinsvcStop stop;
    if (synchronous) return reportSyncResult(t, sendWithKeyRenewal(t, stop, text));
    sendWithRetries(t, stop, text);
    return 0;
}

// Queues the job; a synchronous one is waited for. The queue's result, or
// ETIMEDOUT when a synchronous text was not sent within the wait (it stays
// queued).
int queueJob(const std::shared_ptr<SlotQueue>& q, StatusJob job) {
    std::shared_ptr<SyncResult> sync = job.sync;
    std::unique_lock<std::mutex> lock(q->mutex);
    if (!sync && q->jobs.size() >= (size_t)winsvcStatusQueueLimit.load()) {
        if (q->dropped++ == 0)
            logMessage(nullptr, -LOG_DEBUG, "send_winsvc_status(%d): the queue is full; status texts are dropped",
                       q->slot);
        return 0;
    }
    q->jobs.push_back(std::move(job));
    q->work.notify_one();
    if (!sync) return 0;
    auto wait = std::chrono::milliseconds(winsvcStatusWaitMs.load());
    if (!q->idle.wait_for(lock, wait, [&] { return sync->done || q->ended; })) return ETIMEDOUT;
    return sync->done ? sync->result : ECANCELED;
}

// Waits until the queue is drained, or its thread ended, or the deadline.
void waitDrained(SlotQueue* q, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(q->mutex);
    q->idle.wait_until(lock, deadline, [&] { return q->drained() || q->ended; });
}

// Ends the queue's thread: the texts still queued are dropped and a send in
// progress is abandoned.
void stopQueue(const std::shared_ptr<SlotQueue>& q) {
    uint64_t dropped;
    bool ended;
    {
        std::unique_lock<std::mutex> lock(q->mutex);
        q->stopping = true;
        if (!q->drained()) q->abandon = true;
        for (StatusJob& job : q->jobs) finishJob(&job, ECANCELED);
        q->dropped += q->jobs.size();
        q->jobs.clear();
        q->work.notify_all();
        q->idle.notify_all();
        ended = q->idle.wait_for(lock, JOIN_WAIT, [&] { return q->ended; });
        dropped = q->dropped;
    }
    if (dropped)
        logMessage(nullptr, -LOG_DEBUG, "close_winsvc_threads(%d): %llu status texts were not sent", q->slot,
                   (unsigned long long)dropped);
    if (ended) {
        q->thread.join();
    } else {
        logMessage(nullptr, -LOG_DEBUG, "close_winsvc_threads(%d): the status thread did not end; left running",
                   q->slot);
        q->thread.detach();
    }
}

std::array<std::shared_ptr<SlotQueue>, SLOT_COUNT> currentQueues() {
    std::lock_guard<std::mutex> pool(winsvcPoolMutex);
    return queues;
}

}  // namespace

int winsvc_status_sync(VaultAccess ctx, const char* text, int slot) {
    WinsvcTarget t;
    if (!makeWinsvcTarget(ctx, slot, &t)) return STORAGE_FAILED;
    return reportSyncResult(t, sendWithKeyRenewal(t, WinsvcStop{}, text));
}

int send_winsvc_status(VaultAccess ctx, const char* text, int slot, int synchronous) {
    if (!ctx.complete() || !text || slot < 1 || slot >= SLOT_COUNT) return 0;
    if (ctx.settings->rmethod[(size_t)slot] != VDB_WINSVC || !slotIsEnabled(ctx, slot)) return 0;
    StatusJob job;
    if (!makeWinsvcTarget(ctx, slot, &job.target)) return 0;
    job.text = text;
    if (!synchronous && job.text.size() > STATUS_TEXT_LIMIT) job.text.resize(STATUS_TEXT_LIMIT);
    if (ctx.settings->threads == 0) return sendInline(job.target, job.text.c_str(), synchronous != 0);

    int err = 0;
    std::shared_ptr<SlotQueue> q = runningQueue(slot, &err);
    if (!q) {
        warnThreadNotStarted(err);
        int rc = sendInline(job.target, job.text.c_str(), synchronous != 0);
        return synchronous ? rc : err;
    }
    if (synchronous) job.sync = std::make_shared<SyncResult>();
    WinsvcTarget target = job.target;
    int rc = queueJob(q, std::move(job));
    return synchronous ? reportSyncResult(target, rc) : rc;
}

void close_winsvc_threads(bool stopThreads) {
    auto all = currentQueues();
    auto wait = stopThreads ? std::min<std::chrono::milliseconds>(STOP_DRAIN_WAIT,
                                                                  std::chrono::milliseconds(winsvcStatusWaitMs.load()))
                            : std::chrono::milliseconds(winsvcStatusWaitMs.load());
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (const auto& q : all)
        if (q) waitDrained(q.get(), deadline);
    if (!stopThreads) return;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        std::shared_ptr<SlotQueue> q = all[(size_t)slot];
        if (!q) continue;
        {
            std::lock_guard<std::mutex> pool(winsvcPoolMutex);
            if (queues[(size_t)slot] == q) queues[(size_t)slot] = nullptr;
        }
        stopQueue(q);
    }
}
