// The restore worker pool and the block fetch step.
#include "restore/download.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/mutexes.h"
#include "foundation/sha256.h"
#include "foundation/sysquery.h"
#include "storage/slots.h"

namespace {

constexpr int POOL_MIN = 2;
constexpr int POOL_MAX = 32;
// This fixes each worker's stack at 8 MiB, whatever the process default is.
constexpr size_t WORKER_STACK_BYTES = 8u << 20;
// Upper bound handed to the decryption of one block: 1 << 20 is 1048576 bytes of plain content.
constexpr size_t PLAIN_BLOCK_LIMIT = 1u << 20;
// A stored object is a block with its format's header and padding, or a
// compressed one; anything far beyond that is not a block.
constexpr uint64_t OBJECT_SIZE_LIMIT = 64u << 20;
constexpr int START_ATTEMPTS = 20;

// Tasks enter queue from submitRestoreTask and leave it in workerMain, oldest first. Credits are a
// separate count that callers take and give back around their blocks; the queue itself has no
// length limit. The threads and indexes vectors are not under the mutex: they are filled while the
// pool is made and read afterwards.
struct Pool {
    std::mutex mutex;  // the queue, the closing flag and the credits
    std::condition_variable work, credit;
    std::deque<std::function<void(int)>> queue;
    bool closing = false;
    std::vector<pthread_t> threads;
    // Each worker's argument lives on the heap, so its address stays valid when this vector grows
    // while a new thread has yet to read it.
    std::vector<std::unique_ptr<int>> indexes;
    int64_t credits = 0;
};

// The pool is process-wide; restoreWorkerMutex guards its creation and
// release.
Pool* pool = nullptr;

// At most this many returned buffers are kept for reuse; beyond that their memory is freed.
constexpr size_t SPARE_BUFFERS = 64;
std::mutex spareMutex;
std::vector<std::vector<uint8_t>> spareBuffers;

// Each thread reads objects into a buffer of its own that keeps its pages.
thread_local std::vector<uint8_t> objectBuffer;

// Runs tasks until the pool is closing and the queue is empty, so work queued before the close is
// still done. The pool pointer is read once at the start, which relies on initPool setting it
// before any thread is created.
void* workerMain(void* arg) {
    int index = *static_cast<int*>(arg);
    Pool* p = pool;
    for (;;) {
        std::function<void(int)> task;
        {
            std::unique_lock<std::mutex> lock(p->mutex);
            p->work.wait(lock, [p] { return p->closing || !p->queue.empty(); });
            if (p->queue.empty()) return nullptr;  // closing and drained
            task = std::move(p->queue.front());
            p->queue.pop_front();
        }
        // The task runs with the mutex released, so other workers can take work and the task
        // itself may submit tasks or return credits.
        task(index);
    }
}

// What a pool's threads are called in its messages: "Unable to launch
// <thread> thread ...  Will attempt to <fallback> on main thread."
struct PoolNames {
    const char* thread;
    const char* fallback;
};

// EAGAIN has no case of its own: when startWorker runs out of attempts, it is logged by the
// default branch.
void logStartFailure(int err, const PoolNames& names) {
    switch (err) {
    case ENOMEM: {
        uint64_t freeRam = 0, totalRam = 0, freeSwap = 0, totalSwap = 0;
        getMemoryStatus(&freeRam, &totalRam, &freeSwap, &totalSwap);
        logMessage(nullptr, LOG_WARNING,
                   "Unable to launch %s thread (ENOMEM); Microsoft System Error Code %ld. Will attempt to %s "
                   "on main thread. RAM: %dMB of %dMB available; VM: %dMB of %dMB available",
                   names.thread, (long)err, names.fallback, (int)freeRam, (int)totalRam, (int)(freeSwap / 1024),
                   (int)(totalSwap / 1024));
        break;
    }
    case EACCES:
        logMessage(nullptr, LOG_WARNING,
                   "Unable to launch %s thread (EACCES); Microsoft System Error Code %ld. Will attempt to %s "
                   "on main thread.",
                   names.thread, (long)err, names.fallback);
        break;
    case EINVAL:
        logMessage(nullptr, LOG_WARNING,
                   "Unable to launch %s thread (EINVAL); Microsoft System Error Code %ld. Will attempt to %s "
                   "on main thread.",
                   names.thread, (long)err, names.fallback);
        break;
    default:
        logMessage(nullptr, LOG_WARNING,
                   "Unable to launch %s thread (%ld); Microsoft System Error Code %ld.  Will attempt to %s on "
                   "main thread.",
                   names.thread, (long)err, (long)err, names.fallback);
    }
}

// Returns 0 or the error number of pthread_create, and records the thread only on success. EAGAIN,
// a passing shortage, is tried again: 20 attempts with 10 ms after each make about 200 ms before
// giving up. Other errors return at once.
int startWorker(Pool* p, int index) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
    auto slot = std::make_unique<int>(index);
    pthread_t thread;
    int rc = EAGAIN;
    for (int attempt = 0; attempt < START_ATTEMPTS && rc == EAGAIN; attempt++) {
        rc = pthread_create(&thread, &attr, workerMain, slot.get());
        if (rc == EAGAIN) usleep(10000);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) return rc;
    p->threads.push_back(thread);
    p->indexes.push_back(std::move(slot));
    return 0;
}

// Returns 0 with the complete object in bytes, or an error number. On failure the buffer may hold
// part of the object and must not be used.
int readWholeObject(const char* path, std::vector<uint8_t>* bytes) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > OBJECT_SIZE_LIMIT) {
        int err = errno ? errno : EINVAL;
        close(fd);
        return err;
    }
    // Resizing a buffer that held a block of about this size fills nothing.
    bytes->resize((size_t)st.st_size);
    size_t have = 0;
    // A read may deliver less than was asked for, so the loop continues from the offset reached
    // until the size seen by fstat is filled.
    while (have < bytes->size()) {
        ssize_t n = read(fd, bytes->data() + have, bytes->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A short read is not the end of the object.
            int err = n < 0 ? errno : EIO;
            close(fd);
            return err;
        }
        have += (size_t)n;
    }
    // One more read must find the end: the object did not grow.
    char extra;
    ssize_t more = read(fd, &extra, 1);
    close(fd);
    return more == 0 ? 0 : EIO;
}

}  // namespace

// Starts from two threads per hardware thread, or 4 when that number is unknown (0). An active
// METHOD_WINSVC slot can only lower it; if several qualify, the highest slot decides. With 8
// hardware threads and a throughputUp of 64, n is 16, m is 64 * 0.0625 + 2 = 6, and the result is
// 6.
int restorePoolSize(const EngineContext* ctx, unsigned hardwareThreads) {
    int n = hardwareThreads ? (int)(2 * hardwareThreads) : 4;
    int service = -1;
    for (int slot = 1; slot < SLOT_COUNT; slot++)
        if ((remoteSlotsNow(ctx) & (1u << (slot - 1))) && (ctx->rflags[slot] & 1) && ctx->rmethod[slot] == METHOD_WINSVC)
            service = slot;
    if (service > 0) {
        int m = (int)(ctx->throughputUp[service] * 0.0625) + 2;
        if (m < n) n = m;
    }
    if (n < POOL_MIN) n = POOL_MIN;
    if (n > POOL_MAX) n = POOL_MAX;
    return n;
}

namespace {

// Returns 0 in every case, even when no thread starts; callers learn the real number from
// restoreWorkerCount. If a pool exists it is kept as it is, and n and names are ignored.
int initPool(EngineContext* ctx, int n, const PoolNames& names) {
    std::lock_guard<std::mutex> guard(restoreWorkerMutex);
    if (pool) return 0;
    logMessage(nullptr, LOG_DEBUG, "THREADING initializing %s max_threads[%d]", names.thread, n);
    pool = new Pool();
    // A pool without threads is valid: submitRestoreTask then runs tasks on the caller's thread
    // and the credit functions do nothing.
    if (ctx->threads == 0) return 0;
    for (int i = 0; i < n; i++) {
        int rc = startWorker(pool, i);
        if (rc != 0) {
            logStartFailure(rc, names);
            // The workers already started stay in use, so a failure at the fifth leaves a pool of
            // four.
            break;
        }
    }
    // Counts the threads that really started: four workers give six credits, one block for each
    // and two in reserve.
    pool->credits = (int64_t)pool->threads.size() + 2;
    return 0;
}

}  // namespace

int initRestoreThreads(EngineContext* ctx) {
    return initPool(ctx, restorePoolSize(ctx, std::thread::hardware_concurrency()), {"restore", "backup"});
}

// Shares the one pool with restores. The count is raised to at least 1 but, unlike
// restorePoolSize, not held to POOL_MAX.
int initSyncThreads(EngineContext* ctx, int count) {
    return initPool(ctx, count < 1 ? 1 : count, {"sync", "sync"});
}

// Waits for all queued tasks to finish. restoreWorkerMutex is held during the joins, so a task
// that locked it would never end.
void freeRestoreThreads() {
    std::lock_guard<std::mutex> guard(restoreWorkerMutex);
    if (!pool) return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        // Set under the pool's mutex so that a worker between testing its condition and going to
        // sleep cannot miss the wake-up.
        pool->closing = true;
    }
    pool->work.notify_all();
    for (pthread_t t : pool->threads) pthread_join(t, nullptr);
    // Only after the joins, because workers use the pool's mutex and queue until they return.
    delete pool;
    pool = nullptr;
    std::lock_guard<std::mutex> lock(spareMutex);
    spareBuffers.clear();
}

int restoreWorkerCount() {
    return pool ? (int)pool->threads.size() : 0;
}

// Without workers the task has finished when this returns, run as worker 0; otherwise it may
// finish before or after the return.
void submitRestoreTask(std::function<void(int worker)> task) {
    if (!pool || pool->threads.empty()) {
        task(0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->queue.push_back(std::move(task));
    }
    pool->work.notify_one();
}

// Blocks the caller while no credit is free, which bounds the blocks in flight. Each credit taken
// must come back through releaseBlockCredit or releaseBlockCredits, or later callers wait forever.
void acquireBlockCredit() {
    // Tasks on the calling thread finish before the next is handed out.
    if (!pool || pool->threads.empty()) return;
    std::unique_lock<std::mutex> lock(pool->mutex);
    pool->credit.wait(lock, [] { return pool->credits > 0; });
    pool->credits--;
}

void releaseBlockCredits(uint64_t count) {
    if (count == 0 || !pool || pool->threads.empty()) return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->credits += (int64_t)count;
    }
    // Several credits may have come back at once, so every waiter is woken and tests the count
    // again.
    pool->credit.notify_all();
}

void releaseBlockCredit() {
    releaseBlockCredits(1);
}

// Returns a BLOCK_ result. bytes is usable only with BLOCK_OK: after BLOCK_DAMAGED it holds the
// wrong content. fetched counts the stored size, also when decryption or the digest check then
// fails. readError is set only for slot 0.
int fetchRestoreBlock(EngineContext* ctx, int worker, const RestoreBlockRef& block, int perBlockDecryption,
                      uint64_t tag, std::vector<uint8_t>* bytes, uint64_t* fetched, int* readError) {
    *fetched = 0;
    if (readError) *readError = 0;
    if (stopRequested(ctx)) return BLOCK_STOPPED;

    std::vector<uint8_t>& stored = objectBuffer;
    if (block.slot == 0) {
        // The local vault is a folder: its object is read where it lies.
        int err = readWholeObject(block.object.c_str(), &stored);
        if (err != 0) {
            if (readError) *readError = err;
            return BLOCK_READ_FAILED;
        }
    } else {
        // Index and tag keep fetches of the same block apart: hex ab, index 3 and tag 7 give
        // ab_3_7 in the cache folder.
        std::string blockFile = ctx->cache + "/" + block.hex + "_" + std::to_string(block.index) + "_" +
                                std::to_string(tag);
        for (char& c : blockFile)
            if (c == '\\') c = '/';
        int rc = vault_download(ctx, worker, block.slot, blockFile.c_str(), block.object.c_str(), block.hex.c_str());
        int err = rc == 0 ? readWholeObject(blockFile.c_str(), &stored) : 0;
        // Removed whatever the outcome, so neither a partial download nor a read one stays in the
        // cache.
        unlink(blockFile.c_str());
        if (rc != 0 || err != 0) return BLOCK_DOWNLOAD_FAILED;
    }
    *fetched = stored.size();

    // Any value but 1 hands over the object as stored, neither decrypted nor compared with the
    // digest; those checks are then the caller's.
    if (perBlockDecryption != 1) {
        // The caller gets the bytes; this thread keeps the caller's buffer.
        bytes->swap(stored);
        return BLOCK_OK;
    }
    int rc = decryptFromMemory(ctx, stored.data(), stored.size(), FILE_KEY_USER, PLAIN_BLOCK_LIMIT, bytes);
    if (rc != 0) return BLOCK_DECRYPT_FAILED;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256Buffer(bytes->data(), bytes->size(), digest);
    // The digest is that of the decrypted content, so this catches an object that decrypts but
    // holds another block.
    if (memcmp(digest, block.digest, sizeof digest) != 0) return BLOCK_DAMAGED;
    return BLOCK_OK;
}

// A reused buffer comes with its old size and content; the caller must replace both.
std::vector<uint8_t> takeBlockBuffer() {
    std::lock_guard<std::mutex> lock(spareMutex);
    if (spareBuffers.empty()) return std::vector<uint8_t>();
    std::vector<uint8_t> buffer = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    return buffer;
}

void returnBlockBuffer(std::vector<uint8_t>&& buffer) {
    std::lock_guard<std::mutex> lock(spareMutex);
    if (spareBuffers.size() < SPARE_BUFFERS) spareBuffers.push_back(std::move(buffer));
    else buffer = std::vector<uint8_t>();
}
