// The restore worker pool and the block fetch step.
#include "vaults/download.h"
#include "vaults/workfiles.h"
#include "vaults/workfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "foundation/beneath.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/run_state.h"
#include "foundation/encfile.h"
#include "foundation/keepaside.h"
#include "foundation/logger.h"
#include "foundation/sha256.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"
#include "storage/local.h"
#include "storage/slots.h"

namespace {

// The download worker pool.
std::mutex restoreWorkerMutex;

constexpr int POOL_MIN = 2;
constexpr int POOL_MAX = 32;
constexpr size_t WORKER_STACK_BYTES = 8u << 20;
constexpr size_t PLAIN_BLOCK_LIMIT = 1u << 20;
// A stored object is a block with its format's header and padding, or a
// compressed one; anything far beyond that is not a block.
constexpr uint64_t OBJECT_SIZE_LIMIT = 64u << 20;
constexpr int START_ATTEMPTS = 20;

// A task that waits for the network keeps a thread of its own: such tasks
// wake a sleeping worker each. A task that works the processor and the disk
// is soon done: it waits for a worker already awake, and another one is
// woken only when a backlog builds up. Waking a thread costs about what a
// small file's restore costs, and the thread that queues the tasks was
// paying it for every file.
constexpr size_t WAKE_BACKLOG = 2;
// Tasks queued in batches run on one worker, one after another: queueing,
// waking and taking cost about what a small file's restore costs.
constexpr size_t BATCH_TASKS = 8;

struct Pool {
    std::mutex mutex;  // the queue, the closing flag and the counts
    std::condition_variable work;
    std::deque<std::function<void(int)>> queue;
    int awake = 0;     // workers not waiting for work
    int sleeping = 0;  // workers waiting for work
    bool closing = false;
    std::vector<pthread_t> threads;
    std::vector<std::unique_ptr<int>> indexes;
    // Block credits are taken and given back for every block, by the main
    // thread and every worker: a counter of their own, and a lock only for
    // the thread that waits for one.
    std::atomic<int64_t> credits{0};
    int64_t creditLimit = 0;
    std::atomic<int> creditWaiters{0};
    std::mutex creditMutex;
    std::condition_variable credit;
    // A pool sized for the network lets no more decryptions run at once
    // than the restore pool has threads (0: no such bound).
    std::mutex cpuMutex;
    std::condition_variable cpuFreed;
    int cpuTurns = 0, cpuBusy = 0;
};

// The pool is process-wide; restoreWorkerMutex guards its creation and
// release.
Pool* pool = nullptr;

constexpr size_t SPARE_BUFFERS = 64;
std::mutex spareMutex;
std::vector<std::vector<uint8_t>> spareBuffers;

// Each thread reads objects into a buffer of its own that keeps its pages.
thread_local std::vector<uint8_t> objectBuffer;

void* workerMain(void* arg) {
    int index = *static_cast<int*>(arg);
    Pool* p = pool;
    std::unique_lock<std::mutex> lock(p->mutex);
    p->awake++;
    for (;;) {
        while (!p->closing && p->queue.empty()) {
            p->awake--;
            p->sleeping++;
            p->work.wait(lock);
            p->sleeping--;
            p->awake++;
        }
        if (p->queue.empty()) break;  // closing and drained
        std::function<void(int)> task = std::move(p->queue.front());
        p->queue.pop_front();
        // Work piling up: another worker joins in.
        bool wakeAnother = p->sleeping > 0 && p->queue.size() >= WAKE_BACKLOG;
        lock.unlock();
        if (wakeAnother) p->work.notify_one();
        task(index);
        lock.lock();
    }
    p->awake--;
    return nullptr;
}

// What a pool's threads are called in its messages: "Unable to launch
// <thread> thread ...  Will attempt to <fallback> on main thread."
struct PoolNames {
    const char* thread;
    const char* fallback;
};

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

// One turn at the processors for a worker of a pool sized for the network.
struct CpuTurn {
    Pool* p = nullptr;
    CpuTurn() {
        if (!pool || pool->cpuTurns <= 0) return;
        p = pool;
        std::unique_lock<std::mutex> lock(p->cpuMutex);
        p->cpuFreed.wait(lock, [this] { return p->cpuBusy < p->cpuTurns; });
        p->cpuBusy++;
    }
    ~CpuTurn() {
        if (!p) return;
        {
            std::lock_guard<std::mutex> lock(p->cpuMutex);
            p->cpuBusy--;
        }
        p->cpuFreed.notify_one();
    }
};

// A worker opens the local vault's block folder once (below the vault
// folder, without following a link) and each object in it by name, never
// through a link: a lookup of one name instead of the whole path's.
struct KeptFolder {
    std::string key;  // the folder's path as the restore names it
    uint64_t hold = 0;  // the run's hold of the vault it lies in (its serial)
    BeneathFolder folder;
};
thread_local KeptFolder keptBlockFolder;

// The object is read, whatever its links and owner, as a file taken from
// the vault is not: it is deciphered and checked against its name before
// any byte of it is used (storage/local.h).
// The local vault's block folder, opened as openObject says; null (errno
// set) when it cannot be.
BeneathFolder* openBlockFolder(VaultAccess access, const std::string& folder) {
    KeptFolder& k = keptBlockFolder;
    LocalVault vault = localVaultOf(access.settings, access.run);
    uint64_t hold = vault.held ? vault.held->serial : 0;
    if (k.folder.fd < 0 || k.key != folder || k.hold != hold) {
        k.folder.close();
        k.key = folder;
        k.hold = hold;
        std::string relative;
        BeneathFolder rootFolder;
        if (!pathBeneathRoot(vault.root, folder, &relative)) {
            errno = EINVAL;
            return nullptr;
        }
        int rc = openLocalVaultRoot(vault, &rootFolder);
        if (rc == 0) rc = openFolderBeneath(rootFolder, relative, &k.folder);
        if (rc != 0) {
            k.folder.close();
            errno = rc;
            return nullptr;
        }
    }
    return &k.folder;
}

int openObject(VaultAccess access, const std::string& folder, const char* hex) {
    BeneathFolder* opened = openBlockFolder(access, folder);
    if (!opened) return -1;
    // Never blocking on a pipe planted as an object; what is no regular
    // file is refused when it is read.
    return openBeneath(*opened, hex, O_RDONLY | O_NONBLOCK);
}

// Reads the whole object at fd (closed here). 0 or the error number.
int readWholeObject(int fd, std::vector<uint8_t>* bytes) {
    if (fd < 0) return errno ? errno : EIO;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > OBJECT_SIZE_LIMIT) {
        int err = errno ? errno : EINVAL;
        close(fd);
        return err;
    }
    // Each read asks for one byte more than the object holds: the read that
    // brings the last byte stops short of that extra byte only at the
    // object's end, so no further read is needed to see that it did not
    // grow. A read short of the object is not its end: reading goes on.
    // Resizing a buffer that held a block of about this size fills nothing.
    size_t size = (size_t)st.st_size;
    bytes->resize(size + 1);
    size_t have = 0;
    int err = 0;
    while (have != size) {
        ssize_t n = read(fd, bytes->data() + have, bytes->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;  // shrank: not the object that was there
            break;
        }
        have += (size_t)n;
        if (have > size) err = EIO;  // grew
        if (have > size) break;
    }
    if (size == 0 && err == 0) {
        // An empty object: one read must find its end.
        ssize_t n;
        do n = read(fd, bytes->data(), 1);
        while (n < 0 && errno == EINTR);
        if (n != 0) err = n < 0 ? errno : EIO;
    }
    close(fd);
    bytes->resize(size);
    return err;
}

int readWholeObject(const char* path, std::vector<uint8_t>* bytes) {
    return readWholeObject(open(path, O_RDONLY | O_CLOEXEC), bytes);
}

// ---- Copies kept aside beside a block's name ----------------------------------------
//
// Where two keys take turns in one vault, each keeps the other's object
// aside before it stores its own under the name (foundation/keepaside.h):
// the block of the first key's history then lies in a kept copy. Only a
// block whose object under its name fails is looked for there, so the
// common path lists and reads nothing more.

// The kept copies of one slot's block folder by the name they were kept
// aside from, newest first. Listed on the first failure, and again after a
// block object of the slot changed (storage/slots.h counts the changes).
struct KeptCopies {
    std::mutex mutex;
    bool listed = false;
    std::string folder;
    uint64_t changes = 0;
    std::unordered_map<std::string, std::vector<std::string>> byName;
};
KeptCopies keptCopies[SLOT_COUNT];
// The tag of a check's reads of kept copies (their files in the cache folder).
constexpr uint64_t KEPT_COPY_CHECK_TAG = 3;

// The names in the local vault's block folder, opened beneath the vault
// without following a link. 0 or the error number.
int listLocalBlockFolder(VaultAccess access, const std::string& folder, std::vector<std::string>* names) {
    BeneathFolder* opened = openBlockFolder(access, folder);
    if (!opened) return errno ? errno : EIO;
    int fd = openat(opened->fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        int err = errno ? errno : EIO;
        if (fd >= 0) close(fd);
        return err;
    }
    errno = 0;
    while (struct dirent* entry = readdir(dir)) names->push_back(entry->d_name);
    int err = errno;
    closedir(dir);
    return err;
}

// Lists the slot's block folder into *k. false when it could not be listed.
bool listKeptCopies(VaultAccess access, int worker, int slot, const std::string& folder, KeptCopies* k) {
    std::vector<std::string> names;
    if (slot == 0) {
        if (listLocalBlockFolder(access, folder, &names) != 0) return false;
    } else {
        NameList list;
        ProbeLogging quiet;
        if (vaultQuery(access, worker, slot, &list, folder.c_str(), S3_TRANSFER_ATTEMPTS) != 0) return false;
        names = std::move(list.names);
    }
    k->byName.clear();
    for (const std::string& name : names)
        if (isKeptAsideName(name)) k->byName[name.substr(0, 2 * SHA256_DIGEST_SIZE)].push_back(name);
    // The date in the name orders them.
    for (auto& [hex, kept] : k->byName) std::sort(kept.rbegin(), kept.rend());
    k->folder = folder;
    k->listed = true;
    return true;
}

// The kept copies of the block's name, newest first.
std::vector<std::string> keptCopiesOf(VaultAccess access, int worker, const RestoreBlockRef& block) {
    if (block.slot < 0 || block.slot >= SLOT_COUNT) return {};
    std::string folder = block.folder ? *block.folder : std::string();
    KeptCopies& k = keptCopies[block.slot];
    std::lock_guard<std::mutex> lock(k.mutex);
    uint64_t changes = blockObjectChanges(block.slot);
    if (!k.listed || k.folder != folder || k.changes != changes) {
        k.listed = false;
        k.changes = changes;
        if (!listKeptCopies(access, worker, block.slot, folder, &k)) return {};
    }
    auto found = k.byName.find(block.hex);
    return found == k.byName.end() ? std::vector<std::string>() : found->second;
}

// The bytes of the kept copy `name` beside the block's name. 0 or why not.
int readKeptCopy(VaultAccess access, int worker, const RestoreBlockRef& block, const std::string& name, uint64_t tag,
                 std::vector<uint8_t>* stored) {
    std::string folder = block.folder ? *block.folder : std::string();
    if (block.slot == 0) return readWholeObject(openObject(access, folder, name.c_str()), stored);
    std::string copyFile = cacheFolderNow(access.settings) + "/" + std::string(block.hex) + "_" +
                           std::to_string(block.index) + "_" + std::to_string(tag) + "_kept";
    for (char& c : copyFile)
        if (c == '\\') c = '/';
    int rc;
    {
        // A copy that cannot be had is passed over: no Error of the restore.
        ProbeLogging quiet;
        rc = vault_download(access, worker, block.slot, copyFile.c_str(), (folder + "/" + name).c_str(),
                            name.c_str());
    }
    int err = rc == 0 ? readWholeObject(copyFile.c_str(), stored) : EIO;
    removeWorkFile(copyFile);
    return err;
}

// Looks among the kept copies of the block's name for one that deciphers
// with the installed key to the block: true with its plain bytes in *bytes
// and its name in *from.
bool blockFromKeptCopy(VaultAccess access, int worker, const RestoreBlockRef& block, uint64_t tag,
                       std::vector<uint8_t>* bytes, uint64_t* fetched, std::string* from) {
    std::vector<uint8_t> stored;
    for (const std::string& name : keptCopiesOf(access, worker, block)) {
        if (stopRequested(access.run) || readKeptCopy(access, worker, block, name, tag, &stored) != 0) continue;
        *fetched += stored.size();
        CpuTurn turn;
        if (decryptFromMemory({.settings = access.settings, .identity = access.identity}, stored.data(),
                              stored.size(), FILE_KEY_USER, PLAIN_BLOCK_LIMIT, bytes) != 0)
            continue;
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256Buffer(bytes->data(), bytes->size(), digest);
        if (memcmp(digest, block.digest, sizeof digest) != 0) continue;
        *from = name;
        return true;
    }
    return false;
}

// True where a block's object under its name failed in a way a kept copy
// may make good: it is not there, or not the block with this key.
bool keptCopyMayServe(int rc, const StorageStatus& status) {
    switch (static_cast<BlockFetchResult>(rc)) {
    case BLOCK_DECRYPT_FAILED:
    case BLOCK_DAMAGED:
        return true;
    case BLOCK_READ_FAILED:
        return status.systemError == ENOENT;
    case BLOCK_DOWNLOAD_FAILED:
        return readFoundNothing(status);
    case BLOCK_OK:
    case BLOCK_STOPPED:
        break;
    }
    return false;
}

}  // namespace

int restorePoolSize(const EngineSettings* settings, const RunState* run, unsigned hardwareThreads) {
    int n = hardwareThreads ? (int)(2 * hardwareThreads) : 4;
    int service = -1;
    for (int slot = 1; slot < SLOT_COUNT; slot++)
        if ((remoteSlotsNow(settings, run) & (1u << (slot - 1))) && (settings->rflags[slot] & 1) &&
            slotPoolsByThroughput(settings, slot))
            service = slot;
    if (service > 0) {
        int m = (int)(run->throughputUp[service] * 0.0625) + 2;
        if (m < n) n = m;
    }
    if (n < POOL_MIN) n = POOL_MIN;
    if (n > POOL_MAX) n = POOL_MAX;
    return n;
}

namespace {

int initPool(const EngineSettings* settings, int n, const PoolNames& names) {
    std::lock_guard<std::mutex> guard(restoreWorkerMutex);
    if (pool) return 0;
    logMessage(nullptr, LOG_DEBUG, "THREADING initializing %s max_threads[%d]", names.thread, n);
    pool = new Pool();
    if (settings->threads == 0) return 0;
    for (int i = 0; i < n; i++) {
        int rc = startWorker(pool, i);
        if (rc != 0) {
            logStartFailure(rc, names);
            break;
        }
    }
    pool->creditLimit = (int64_t)pool->threads.size() + 2;
    pool->credits = pool->creditLimit;
    return 0;
}

}  // namespace

bool restoreReadsOverNetwork(const EngineSettings* settings, const RunState* run) {
    // The order of restoreVaultsInOrder: the best download figure, the
    // earlier slot of equal ones.
    int best = localVaultNow(settings, run) ? 0 : -1;
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        if (!(settings->rindices & (1u << (slot - 1))) || !slotMovesData(settings, slot)) continue;
        if (best < 0 || run->throughputDown[(size_t)slot] > run->throughputDown[(size_t)best]) best = slot;
    }
    return best > 0 && slotIsOverNetwork(settings, best);
}

int initRestoreThreads(const EngineSettings* settings, const RunState* run) {
    int n = restorePoolSize(settings, run, std::thread::hardware_concurrency());
    if (!restoreReadsOverNetwork(settings, run)) return initPool(settings, n, {"restore", "backup"});
    // The workers wait on the network: many more requests in flight than
    // threads for the decryption, which keeps to the pool's size.
    int rc = initPool(settings, std::max(n, REMOTE_REQUESTS_IN_FLIGHT), {"restore", "backup"});
    std::lock_guard<std::mutex> guard(restoreWorkerMutex);
    if (pool && !pool->threads.empty() && pool->cpuTurns == 0) pool->cpuTurns = n;
    return rc;
}

int initSyncThreads(const EngineSettings* settings, int count) {
    return initPool(settings, count < 1 ? 1 : count, {"sync", "sync"});
}

void freeRestoreThreads() {
    flushRestoreTasks();
    std::lock_guard<std::mutex> guard(restoreWorkerMutex);
    if (!pool) return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->closing = true;
    }
    pool->work.notify_all();
    for (pthread_t t : pool->threads) pthread_join(t, nullptr);
    delete pool;
    pool = nullptr;
    std::lock_guard<std::mutex> lock(spareMutex);
    spareBuffers.clear();
}

int restoreWorkerCount() {
    return pool ? (int)pool->threads.size() : 0;
}

namespace {

// The batch that the calling thread is filling.
thread_local std::vector<std::function<void(int)>> pendingBatch;

void pushTask(std::function<void(int worker)> task, TaskWake wake) {
    bool notify;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->queue.push_back(std::move(task));
        notify = pool->sleeping > 0 &&
                 (wake == WAKE_AT_ONCE || pool->awake == 0 || pool->queue.size() >= WAKE_BACKLOG * (size_t)pool->awake);
    }
    if (notify) pool->work.notify_one();
}

}  // namespace

void flushRestoreTasks() {
    if (pendingBatch.empty()) return;
    auto batch = std::make_shared<std::vector<std::function<void(int)>>>(std::move(pendingBatch));
    pendingBatch.clear();
    if (!pool || pool->threads.empty()) {
        for (auto& task : *batch) task(0);
        return;
    }
    pushTask(
        [batch](int worker) {
            for (auto& task : *batch) task(worker);
        },
        WAKE_WHEN_BACKLOGGED);
}

void submitRestoreTask(std::function<void(int worker)> task, TaskWake wake) {
    if (!pool || pool->threads.empty()) {
        task(0);
        return;
    }
    if (wake == WAKE_IN_BATCH) {
        pendingBatch.push_back(std::move(task));
        if (pendingBatch.size() >= BATCH_TASKS) flushRestoreTasks();
        return;
    }
    pushTask(std::move(task), wake);
}

namespace {

bool takeCredit(Pool* p) {
    int64_t c = p->credits.load();
    while (c > 0)
        if (p->credits.compare_exchange_weak(c, c - 1)) return true;
    return false;
}

}  // namespace

void acquireBlockCredit() {
    // Tasks on the calling thread finish before the next is handed out.
    if (!pool || pool->threads.empty()) return;
    Pool* p = pool;
    if (takeCredit(p)) return;
    // Credits come back from tasks that have been handed out.
    flushRestoreTasks();
    std::unique_lock<std::mutex> lock(p->creditMutex);
    p->creditWaiters++;
    p->credit.wait(lock, [p] { return takeCredit(p); });
    p->creditWaiters--;
}

void releaseBlockCredits(uint64_t count) {
    if (count == 0 || !pool || pool->threads.empty()) return;
    Pool* p = pool;
    int64_t now = p->credits.fetch_add((int64_t)count) + (int64_t)count;
    // A waiting thread is woken once a quarter of the credits is back, not
    // for each one: it then hands out several blocks before it waits again.
    if (p->creditWaiters.load() == 0) return;
    if (now < (p->creditLimit + 3) / 4) return;
    std::lock_guard<std::mutex> lock(p->creditMutex);
    p->credit.notify_all();
}

void releaseBlockCredit() {
    releaseBlockCredits(1);
}

namespace {

// The fetch of the object under the block's name, as fetchRestoreBlock
// says.
int fetchUnderName(VaultAccess access, int worker, const RestoreBlockRef& block, int perBlockDecryption,
                   uint64_t tag, std::vector<uint8_t>* bytes, uint64_t* fetched, StorageStatus* cause) {
    *fetched = 0;
    if (cause) *cause = StorageStatus{};
    objectBuffer.clear();
    if (stopRequested(access.run)) return BLOCK_STOPPED;

    std::vector<uint8_t>& stored = objectBuffer;
    if (block.slot == 0) {
        // The local vault is a folder: its object is read where it lies.
        int err = readWholeObject(openObject(access, block.folder ? *block.folder : std::string(), block.hex), &stored);
        if (err != 0) {
            if (cause) *cause = systemErrorStatus(access.settings, block.slot, err, STORAGE_OP_FETCH);
            return BLOCK_READ_FAILED;
        }
    } else {
        std::string object = restoreBlockObject(block);
        std::string blockFile = cacheFolderNow(access.settings) + "/" + std::string(block.hex) + "_" +
                                std::to_string(block.index) + "_" + std::to_string(tag);
        for (char& c : blockFile)
            if (c == '\\') c = '/';
        int rc = vault_download(access, worker, block.slot, blockFile.c_str(), object.c_str(), block.hex);
        StorageStatus status = lastStorageStatus();
        // A store that refused the object as not matching its name handed
        // over what it holds all the same: that is judged here, as what
        // any other store hands out is.
        bool refused = rc != 0 && status.damaged;
        int err = rc == 0 || refused ? readWholeObject(blockFile.c_str(), &stored) : 0;
        removeWorkFile(blockFile);
        if (err != 0) status = systemErrorStatus(access.settings, block.slot, err, STORAGE_OP_FETCH);
        if ((rc != 0 && !refused) || err != 0) {
            if (cause) *cause = status;
            return BLOCK_DOWNLOAD_FAILED;
        }
        if (refused && cause) *cause = status;
        if (refused && perBlockDecryption != 1) {
            // Not decrypted here: the caller judges the object as stored.
            *fetched = stored.size();
            return BLOCK_DAMAGED;
        }
    }
    *fetched = stored.size();

    if (perBlockDecryption != 1) {
        // The caller gets the bytes; this thread keeps the caller's buffer.
        bytes->swap(stored);
        return BLOCK_OK;
    }
    CpuTurn turn;
    int rc = decryptFromMemory({.settings = access.settings, .identity = access.identity}, stored.data(), stored.size(), FILE_KEY_USER,
                               PLAIN_BLOCK_LIMIT, bytes);
    if (rc != 0) return BLOCK_DECRYPT_FAILED;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256Buffer(bytes->data(), bytes->size(), digest);
    if (memcmp(digest, block.digest, sizeof digest) != 0) return BLOCK_DAMAGED;
    return BLOCK_OK;
}

}  // namespace

int fetchRestoreBlock(VaultAccess access, int worker, const RestoreBlockRef& block, int perBlockDecryption,
                      uint64_t tag, std::vector<uint8_t>* bytes, uint64_t* fetched, StorageStatus* cause) {
    StorageStatus status;
    // What the store said of the read under the name (a bucket's Errors
    // for a name that holds nothing) stands only where no kept copy gives
    // the block: a restore the copy served has no failure to name.
    HeldLogging held;
    int rc = fetchUnderName(access, worker, block, perBlockDecryption, tag, bytes, fetched, &status);
    held.stopHolding();
    if (cause) *cause = status;
    // Only a block stored block by block is checked against its name, so
    // only such a block is taken from a kept copy.
    if (perBlockDecryption != 1 || !keptCopyMayServe(rc, status)) return rc;
    std::string from;
    if (!blockFromKeptCopy(access, worker, block, tag, bytes, fetched, &from)) return rc;
    held.dismiss();
    logMessage(nullptr, LOG_INFO, "%s: block [%s] came from its copy kept aside as [%s]",
               slotLabel(access.settings, block.slot), block.hex, from.c_str());
    return BLOCK_OK;
}

bool keptCopyHoldsBlock(VaultAccess access, int worker, int slot, const std::string& folder,
                        const uint8_t digest[SHA256_DIGEST_SIZE], std::string* from) {
    std::string named = folder;
    std::replace(named.begin(), named.end(), '\\', '/');
    RestoreBlockRef block;
    block.slot = slot;
    block.folder = &named;
    memcpy(block.digest, digest, sizeof block.digest);
    std::string hex = digestToHex(digest);
    memcpy(block.hex, hex.c_str(), sizeof block.hex - 1);
    block.blockID = digestToId(block.digest);
    std::vector<uint8_t> bytes;
    uint64_t fetched = 0;
    std::string name;
    if (!blockFromKeptCopy(access, worker, block, KEPT_COPY_CHECK_TAG, &bytes, &fetched, &name)) return false;
    if (from) *from = name;
    return true;
}

std::vector<uint8_t> lastFetchedObject() {
    return objectBuffer;
}

std::string restoreBlockObject(const RestoreBlockRef& block) {
    return (block.folder ? *block.folder : std::string()) + "/" + block.hex;
}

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
