// The post queues: one per portal, each emptied in order by a thread of its
// own, so that a status writer (which holds statusMutex) only ever appends
// to a queue and a portal sees a session's requests in the order they were
// made. A request is retried a bounded number of times with a growing
// pause; a portal whose certificate fails is switched off for the process.
#include "report/portal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/testseam.h"
#include "report/portal_int.h"
#include "foundation/curlutil.h"
#include "foundation/logger.h"
#include "foundation/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_RETRY_PAUSE_MS = 2000;
constexpr int DEFAULT_SILENT_PORTAL_MS = 10000;
constexpr int DRAIN_LIMIT_MS = 240000;  // the longest any close waits
constexpr int MAX_ATTEMPTS = 3;
constexpr long REQUEST_TIMEOUT_SECONDS = 90;
constexpr size_t QUEUE_LIMIT = 1000;  // requests waiting per portal
constexpr size_t ERROR_TEXT_SIZE = 256;

std::atomic<int> retryPauseMs{DEFAULT_RETRY_PAUSE_MS};
std::atomic<int> silentPortalMs{DEFAULT_SILENT_PORTAL_MS};

// One request waiting in a queue or being sent.
struct PortalPostJob {
    PortalPostTarget target;
    std::string url;
    std::string body;
    bool patch = false;
    bool started = false;

    void clearSecrets() {
        if (!target.password.empty()) OPENSSL_cleanse(target.password.data(), target.password.size());
        target.password.clear();
        body.clear();
    }
};

struct PortalQueue {
    std::deque<PortalPostJob> jobs;  // the front one is being sent while busy
    bool busy = false;
    bool workerRunning = false;
    std::thread worker;
    Clock::time_point lastAnswer{};  // the last request that came to an end
    bool silent = false;             // a waiter gave up on it; until it answers again
    uint64_t dropped = 0;
};

// Guards the queues and the flags below; queueChanged tells workers and
// waiters of every change.
std::mutex queueMutex;
std::condition_variable queueChanged;
// Never destroyed: a thread still recorded at exit must not end the process.
PortalQueue* const queues = new PortalQueue[PORTAL_QUEUES];
bool closing = false;  // workers end once their queue is empty
std::atomic<bool> cancelling{false};  // workers drop what they hold, transfers abort
bool portalWritable[PORTAL_QUEUES] = {true, true, true, true, true, true, true, true};

bool cancelRequested(const void*) {
    return cancelling.load();
}

size_t discardAnswer(char*, size_t size, size_t count, void*) {
    return size * count;
}

bool isCertificateFailure(int rc) {
    return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE;
}

// A pause that ends early when the posts are cancelled.
void pauseBeforeRetry(int milliseconds) {
    std::unique_lock<std::mutex> lock(queueMutex);
    queueChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return cancelling.load(); });
}

struct Attempt {
    int rc = 0;
    long status = 0;
    std::string error;
};

Attempt sendOnce(const PortalPostTarget& t, const std::string& url, const std::string& body, bool patch) {
    Attempt a;
    CURL* curl = curl_easy_init();
    if (!curl) {
        a.rc = CURLE_FAILED_INIT;
        a.error = curl_easy_strerror(CURLE_FAILED_INIT);
        return a;
    }
    char errorText[CURL_ERROR_SIZE > ERROR_TEXT_SIZE ? CURL_ERROR_SIZE : ERROR_TEXT_SIZE] = {};
    if (!t.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, t.user.c_str());
        if (!t.password.empty()) curl_easy_setopt(curl, CURLOPT_PASSWORD, t.password.c_str());
    }
    long peer = portalVerifyPeerValue(t.verifyPeer, t.verifyHost);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, peer);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, portalVerifyHostValue(t.verifyHost));
    if (peer && !t.caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, t.caBundle.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PORT, (long)t.port);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)body.size());
    if (patch) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardAnswer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, REQUEST_TIMEOUT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    a.rc = curlPerformUntil(curl, cancelRequested, nullptr);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    a.error = errorText[0] ? errorText : curl_easy_strerror((CURLcode)a.rc);
    curl_easy_cleanup(curl);
    // A portal that answers with an error has not taken the request.
    if (a.rc == CURLE_OK && (a.status < 200 || a.status > 299)) {
        a.rc = CURLE_HTTP_RETURNED_ERROR;
        a.error = strFormat("HTTP %ld", a.status);
    }
    return a;
}

bool worthRetrying(const Attempt& a) {
    if (a.rc == CURLE_HTTP_RETURNED_ERROR) return a.status >= 500 || a.status == 429;
    return curlTransientFailure(a.rc);
}

bool portalStillWritable(int portal) {
    std::lock_guard<std::mutex> lock(queueMutex);
    return portalWritable[portal];
}

// Switches the portal off for HTTPS; true when this call did it.
bool switchPortalOff(int portal) {
    std::lock_guard<std::mutex> lock(queueMutex);
    bool was = portalWritable[portal];
    portalWritable[portal] = false;
    return was;
}

void reportFailure(const PortalPostTarget& t, const std::string& url, const std::string& body, const Attempt& a) {
    if (isCertificateFailure(a.rc) && switchPortalOff(t.portal)) {
        logMessage(nullptr, LOG_DEBUG,
                   a.rc == CURLE_SSL_CACERT_BADFILE
                       ? "http_post_or_patch(%d of %d): DISABLING because (%d==CURLE_SSL_CACERT_BADFILE) pem[ %s ] host[ %s ] data[ %s ]"
                       : "http_post_or_patch(%d of %d): DISABLING because (%d==CURLE_SSL_CACERT) pem[ %s ] host[ %s ] data[ %s ]",
                   t.portal, PORTAL_QUEUES, a.rc, t.caBundle.c_str(), url.c_str(), redactedBody(body).c_str());
        logMessage(nullptr, -LOG_WARNING,
                   "Disabling web portal writing to %s, because cannot post[%d] to portal (port:%d uses_https:%d), "
                   "reason (%d) [%s] host[%s] pem[%s]",
                   url.c_str(), t.portal, t.port, t.https ? 1 : 0, a.rc, a.error.c_str(), url.c_str(),
                   t.caBundle.c_str());
        return;
    }
    logMessage(nullptr, -LOG_WARNING, "%s: cannot post[%d] to portal (port:%d uses_https:%d) because (%d) [%s] host[%s]",
               url.c_str(), t.portal, t.port, t.https ? 1 : 0, a.rc, a.error.c_str(), url.c_str());
}

// Runs the front job of a queue (or a job of the caller's own) to its end:
// true when the portal answered, whatever it answered. A portal that
// cannot be reached has not answered, however quickly it fails.
bool postThreadWorker(PortalPostJob* job) {
    int rc = http_post_or_patch(job->target, job->url, job->body, job->patch);
    job->clearSecrets();
    return rc == CURLE_OK || rc == CURLE_HTTP_RETURNED_ERROR;
}

void noteAnswer(PortalQueue* q) {
    q->lastAnswer = Clock::now();
    q->silent = false;
}

void workerLoop(int portal) {
    PortalQueue& q = queues[portal];
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        queueChanged.wait(lock, [&] { return !q.jobs.empty() || closing || cancelling.load(); });
        if (cancelling.load() || q.jobs.empty()) break;
        PortalPostJob& job = q.jobs.front();
        job.started = true;
        q.busy = true;
        lock.unlock();
        bool answered = postThreadWorker(&job);
        lock.lock();
        q.jobs.pop_front();
        q.busy = false;
        if (answered) noteAnswer(&q);
        queueChanged.notify_all();
    }
    for (PortalPostJob& job : q.jobs) job.clearSecrets();
    q.jobs.clear();
    q.workerRunning = false;
    queueChanged.notify_all();
}

// Starts the portal's thread when none runs. A thread that cannot be
// started leaves the requests queued: the next hand-over tries again, and a
// close sends them on its own thread.
void ensureWorker(int portal) {
    PortalQueue& q = queues[portal];
    if (q.workerRunning) return;
    if (q.worker.joinable()) q.worker.join();  // a worker that ended at a close
    try {
        q.worker = std::thread(workerLoop, portal);
        q.workerRunning = true;
        logMessage(nullptr, LOG_DEBUG, "THREADING       initializing post max_threads[%d]", portal + 1);
    } catch (const std::system_error& e) {
        logMessage(nullptr, LOG_DEBUG,
                   "Unable to launch post thread (%d); Microsoft System Error Code %d.  Will attempt to post on main "
                   "thread.",
                   e.code().value(), e.code().value());
    }
}

// A PATCH still waiting at the tail takes a newer one's fields: a portal
// that answers slowly gets the latest state, not a backlog of it.
bool mergeIntoTail(PortalQueue* q, const std::string& url, const std::string& body, bool patch) {
    if (!patch || q->jobs.empty()) return false;
    PortalPostJob& tail = q->jobs.back();
    if (tail.started || !tail.patch || tail.url != url) return false;
    tail.body = mergeFormBodies(tail.body, body);
    return true;
}

bool queueIsIdle(const PortalQueue& q) {
    return q.jobs.empty() && !q.busy;
}

// Sends what a queue without a thread holds, on the calling thread, each
// request with a job record of its own, until the portal does not answer
// (what is left then stays queued).
void sendQueuedHere(int portal, std::unique_lock<std::mutex>* lock) {
    PortalQueue& q = queues[portal];
    while (!q.jobs.empty() && !q.workerRunning && !cancelling.load()) {
        PortalPostJob job = std::move(q.jobs.front());
        q.jobs.pop_front();
        q.busy = true;
        lock->unlock();
        logMessage(nullptr, LOG_DEBUG, " =+==+= SYNCHRONOUS-FAILED-SPAWN-START http_post_async[%d] host [%s]", portal,
                   job.url.c_str());
        bool answered = postThreadWorker(&job);
        lock->lock();
        q.busy = false;
        if (!answered) break;
        noteAnswer(&q);
    }
}

// Waits until every queue is idle, or its portal has been silent too long.
void drainQueues(std::unique_lock<std::mutex>* lock) {
    Clock::time_point start = Clock::now();
    Clock::time_point limit = start + std::chrono::milliseconds(DRAIN_LIMIT_MS);
    std::chrono::milliseconds silence(silentPortalMs.load());
    for (int p = 0; p < PORTAL_QUEUES; p++) {
        PortalQueue& q = queues[p];
        if (!q.workerRunning) sendQueuedHere(p, lock);
        for (;;) {
            if (queueIsIdle(q) || q.silent || cancelling.load()) break;
            Clock::time_point heard = q.lastAnswer > start ? q.lastAnswer : start;
            Clock::time_point now = Clock::now();
            if (now >= limit || now - heard >= silence) {
                q.silent = true;
                logMessage(nullptr, LOG_DEBUG, "%d:\tDoing close_post_threads: portal silent, %zu posts left", p,
                           q.jobs.size());
                break;
            }
            queueChanged.wait_until(*lock, std::min(limit, heard + silence));
        }
    }
}

void endWorkers(std::unique_lock<std::mutex>* lock) {
    bool pending = false;
    uint64_t left = 0;
    for (int p = 0; p < PORTAL_QUEUES; p++) {
        pending = pending || !queueIsIdle(queues[p]);
        left += queues[p].jobs.size();
    }
    if (pending) {
        logMessage(nullptr, LOG_DEBUG, "close_post_threads: %llu posts of silent portals dropped",
                   (unsigned long long)left);
        cancelling = true;
    }
    closing = true;
    queueChanged.notify_all();
    std::vector<std::thread> workers;
    for (int p = 0; p < PORTAL_QUEUES; p++)
        if (queues[p].worker.joinable()) workers.push_back(std::move(queues[p].worker));
    lock->unlock();
    // Each worker ends within about a second: a transfer in flight is aborted
    // at its next progress call.
    for (std::thread& w : workers) w.join();
    lock->lock();
    for (int p = 0; p < PORTAL_QUEUES; p++) {
        for (PortalPostJob& job : queues[p].jobs) job.clearSecrets();
        queues[p] = PortalQueue();
    }
    closing = false;
    cancelling = false;
}

}  // namespace

std::string redactedBody(const std::string& body) {
    return strFormat("[%zu bytes, not shown]", body.size());
}

long portalVerifyPeerValue(int verifyPeer, int verifyHost) {
    return verifyPeer != 0 || verifyHost != 0 ? 1L : 0L;
}

long portalVerifyHostValue(int verifyHost) {
    return verifyHost != 0 ? 2L : 0L;
}

std::string mergeFormBodies(const std::string& older, const std::string& newer) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto take = [&pairs](const std::string& body) {
        size_t at = 0;
        while (at <= body.size()) {
            size_t end = body.find('&', at);
            if (end == std::string::npos) end = body.size();
            std::string pair = body.substr(at, end - at);
            size_t eq = pair.find('=');
            std::string name = pair.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            bool replaced = false;
            for (auto& p : pairs)
                if (p.first == name) {
                    p.second = value;
                    replaced = true;
                }
            if (!replaced && !name.empty()) pairs.emplace_back(name, value);
            at = end + 1;
        }
    };
    take(older);
    take(newer);
    // The tail fields close every request, in this order, merged or not.
    for (const char* tail : {"tran_id", "client_date"}) {
        auto at = std::find_if(pairs.begin(), pairs.end(), [tail](const auto& p) { return p.first == tail; });
        if (at != pairs.end()) std::rotate(at, at + 1, pairs.end());
    }
    std::string merged;
    for (const auto& p : pairs) merged += (merged.empty() ? "" : "&") + p.first + "=" + p.second;
    return merged;
}

void http_post_async(const PortalPostTarget& target, const std::string& url, const std::string& body, bool patch) {
    if (target.portal < 0 || target.portal >= PORTAL_QUEUES) return;
    std::lock_guard<std::mutex> lock(queueMutex);
    // The threads are being ended: nothing may start another.
    if (closing) return;
    PortalQueue& q = queues[target.portal];
    if (!mergeIntoTail(&q, url, body, patch)) {
        if (q.jobs.size() >= QUEUE_LIMIT) {
            // Logged without a message row: the caller holds statusMutex.
            if (q.dropped++ == 0)
                logMessage(nullptr, -LOG_WARNING,
                           "Web portal %d does not keep up: its status updates are dropped until it does (%s)",
                           target.portal, url.c_str());
            return;
        }
        PortalPostJob job;
        job.target = target;
        job.url = url;
        job.body = body;
        job.patch = patch;
        q.jobs.push_back(std::move(job));
    }
    ensureWorker(target.portal);
    queueChanged.notify_all();
}

int http_post_or_patch(const PortalPostTarget& target, const std::string& url, const std::string& body, bool patch) {
    if (target.portal < 0 || target.portal >= PORTAL_QUEUES) return -1;
    if (target.https && !portalStillWritable(target.portal)) {
        logMessage(nullptr, LOG_DEBUG,
                   "http_post_or_patch(%d of %d): SKIPPING=%d (!secured:%d && use_https:%d && (verify_peer:%d || "
                   "verify_host:%d)) host[%s] post[%s]",
                   target.portal, PORTAL_QUEUES, 1, 1, 1, target.verifyPeer, target.verifyHost, url.c_str(),
                   redactedBody(body).c_str());
        return -1;
    }
    Attempt a;
    for (int attempt = 1;; attempt++) {
        a = sendOnce(target, url, body, patch);
        if (a.rc == CURLE_OK || cancelling.load() || attempt >= MAX_ATTEMPTS || !worthRetrying(a)) break;
        int pause = retryPauseMs.load() << (attempt - 1);
        if (target.debugLines)
            logMessage(nullptr, LOG_DEBUG,
                       "=+==+= portal(%d): (libcurl %d [%s]) will keep retrying the portal operation for up to %lu "
                       "more minutes...",
                       target.portal, a.rc, a.error.c_str(), 1UL);
        pauseBeforeRetry(pause);
        if (cancelling.load()) break;
    }
    if (a.rc != CURLE_OK) reportFailure(target, url, body, a);
    return a.rc;
}

void close_post_threads(bool freeAll) {
    logMessage(nullptr, LOG_DEBUG, freeAll ? "close_post_threads(true)" : "close_post_threads(false)");
    std::unique_lock<std::mutex> lock(queueMutex);
    drainQueues(&lock);
    if (freeAll) endWorkers(&lock);
}

void setPortalPostTimings(int retryPause, int silentPortal) {
    retryPauseMs = retryPause > 0 ? retryPause : DEFAULT_RETRY_PAUSE_MS;
    silentPortalMs = silentPortal > 0 ? silentPortal : DEFAULT_SILENT_PORTAL_MS;
}

void resetPortalPostsForTests() {
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        cancelling = true;
        endWorkers(&lock);
        for (bool& w : portalWritable) w = true;
    }
    setPortalPostTimings(0, 0);
    resetPortalPostRequests();
}
