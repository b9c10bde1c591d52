// Block objects and the block transfer threads.
//
// A new block is compressed and encrypted in memory and written once: into
// the local vault, given its name without replacing anything (two files
// with the same content may store the same block at once), or, without a local
// vault, into one encrypted block file in the cache folder. The remote
// vaults are sent that one file.
#include "backup/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <bitset>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>

#include "backup/backup_int.h"
#include "backup/pool.h"
#include "foundation/beneath.h"
#include "foundation/encfile.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/sha256.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "storage/blockobject.h"
#include "storage/local.h"
#include "storage/s3.h"
#include "storage/slots.h"
#include "vaults/blockwrite.h"
#include "vaults/keepaside.h"

namespace {

// The block lists and the transfer threads' records.
std::mutex blockListMutex;

// Signalled (under blockListMutex) whenever a transfer slot falls idle.
std::condition_variable transferIdle;
// The block-file counter and the count of started transfer threads, both
// under blockListMutex.
uint64_t blockFileCounter = 0;
uint64_t startedTransferThreads = 0;
std::atomic<uint64_t> objectTempCounter{0};
// Whether block objects are written as unnamed files where the file system
// has them (setUnnamedObjectFilesForTests).
std::atomic<bool> unnamedObjectFiles{true};

constexpr auto IDLE_POLL = std::chrono::milliseconds(10);
constexpr size_t EARLY_WRITEBACK_BYTES = 256 * 1024;

// Block objects written into the local vault since the last flush, and the
// folders that gained their names. A flush before each commit makes them
// durable with one syncfs of each vault file system: one journal commit for
// the whole batch, where a flush of each object cost a journal commit per
// object (most of the time of a pass over small files). Under mutex.
struct WrittenObjects {
    std::mutex mutex;
    uint64_t count = 0;                        // objects written so far
    LocalVault vault;                          // the local vault they lie in
    std::unordered_set<std::string> folders;  // folders that gained a name since the last flush
    int error = 0;                            // the first failure since the last commit
    std::vector<std::string> paths;           // the objects since the last flush, while a test looks
};
WrittenObjects written;

// A test's look at each flush (setUnflushedObjectsHookForTests).
std::atomic<void (*)(const std::vector<std::string>&)> unflushedObjectsHook{nullptr};

// One flush at a time: a caller that finds one running waits for it and
// then flushes what was written meanwhile. flushedCount under it.
std::mutex flushMutex;
uint64_t flushedCount = 0;

// The S3 and storage-service client numbers: each is used by one send at a
// time, whichever thread sends (the files of a pass overlap: one is cut
// while the blocks of others are still being sent).
std::mutex clientMutex;
std::condition_variable clientFreed;
std::bitset<S3_THREAD_COUNT> clientsInUse;  // bit n: number n is taken

// A free client number, preferring `wanted`; -1 when a stop flag ended the
// wait.
int takeClientNumber(const RunState* run, int wanted) {
    std::unique_lock<std::mutex> lock(clientMutex);
    for (;;) {
        if (wanted >= 0 && wanted < S3_THREAD_COUNT && !clientsInUse.test((size_t)wanted)) {
            clientsInUse.set((size_t)wanted);
            return wanted;
        }
        for (int n = 0; n < S3_THREAD_COUNT; n++)
            if (!clientsInUse.test((size_t)n)) {
                clientsInUse.set((size_t)n);
                return n;
            }
        if (stopRequested(run)) return -1;
        clientFreed.wait_for(lock, IDLE_POLL);
    }
}

void giveClientNumber(int number) {
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        clientsInUse.reset((size_t)number);
    }
    clientFreed.notify_one();
}

// An object written (path) or a block folder made again (no path).
void noteWrittenObject(const LocalVault& vault, const std::string& folder, const std::string& path = "") {
    std::lock_guard<std::mutex> lock(written.mutex);
    written.count++;
    written.vault = vault;
    written.folders.insert(folder);
    if (!path.empty() && unflushedObjectsHook.load()) written.paths.push_back(path);
}

// Starts writing a large object's pages out now, without waiting: by the
// time the batch that names it is committed they are on disk, and the
// flush there only has to confirm it. A small object is left to the flush
// of its batch: one write-out each made thousands of tiny writes to the
// disk, one after the other.
void startWriteback(int fd, size_t size) {
    if (size >= EARLY_WRITEBACK_BYTES) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// 0, or the error number of a failed write.
int writeWhole(int fd, const uint8_t* data, size_t size) {
    return writeFull(fd, data, size) ? 0 : (errno ? errno : EIO);
}

int closeChecked(int fd) {
    return close(fd) != 0 ? (errno ? errno : EIO) : 0;
}

// One block object to store in the local vault: its name in its folder
// (the digest in hex), its bytes, and how what stands under that name is
// judged when the naming is refused (judgeTakenLocalName): by the key it
// was made with, and by the run, which may have found the vault's objects
// to decipher with it. The size of the object that stands under the name
// once it is stored goes to judging.storedBytes: ours, or the one found
// there and kept.
struct ObjectWrite {
    const std::string& name;
    const std::vector<uint8_t>& bytes;
    LocalObjectJudging judging;
};

// Gives the new object its name in the open folder through `tryName`,
// which never replaces: an object already there is judged as
// judgeTakenLocalName says (a damaged one kept aside before ours is named
// again). 0, or an error number.
int nameObjectIn(const BeneathFolder& folder, const ObjectWrite& w, std::function<int()> tryName) {
    return nameBlockObject({.folder = &folder,
                            .name = w.name.c_str(),
                            .tryName = std::move(tryName),
                            .judgeTaken = [&] { return judgeTakenLocalName(folder, w.name.c_str(), w.judging); }});
}

// Writes the object under a temporary name in the open folder and gives it
// its name, so a reader never meets a partial object. 0, or an error
// number.
int writeObjectNamedIn(const BeneathFolder& folder, const ObjectWrite& w) {
    std::string temp = strFormat("%s.%d-%llu.tmp", w.name.c_str(), (int)getpid(),
                                 (unsigned long long)objectTempCounter.fetch_add(1));
    int fd = openat(folder.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno ? errno : EIO;
    int rc = writeWhole(fd, w.bytes.data(), w.bytes.size());
    if (rc == 0) startWriteback(fd, w.bytes.size());
    int closed = closeChecked(fd);
    if (rc == 0) rc = closed;
    if (rc == 0)
        rc = nameObjectIn(folder, w, [&] {
            return renameWithoutReplacing(folder.fd, temp.c_str(), folder.fd, w.name.c_str());
        });
    unlinkat(folder.fd, temp.c_str(), 0);
    return rc;
}

// The block folder `folder` opened below the local vault's folder, made
// again first when it went missing (its own entry must then reach the disk
// as well). 0, or an error number.
int openObjectFolder(const LocalVault& vault, const std::string& folder, bool makeMissing, BeneathFolder* out) {
    BeneathFolder rootFolder;
    std::string relative;
    if (!pathBeneathRoot(vault.root, folder, &relative)) return EINVAL;
    int rc = openLocalVaultRoot(vault, &rootFolder);
    if (rc != 0) return rc;
    rc = openFolderBeneath(rootFolder, relative, out);
    if (rc != ENOENT || !makeMissing) return rc;
    rc = openFolderBeneath(rootFolder, relative, out, true);
    if (rc == 0) noteWrittenObject(vault, folderOf(folder));
    return rc;
}

// ---- The block folder held open for the pass ----------------------------------------
//
// Every object of the local vault goes into one folder. Held open for the
// pass (from its begin to its end), the folder is not looked up by its path
// for each object: the unnamed file is made in it and named there, and
// where the process may (linkat with AT_EMPTY_PATH wants a capability that
// root usually has) named from its descriptor rather than through its name
// under /proc. A pass of small files spent a fifth of its stores' time in
// those path look-ups. The folder is opened below the vault folder without
// following a link. When this way fails before the object has its name,
// the object is stored in its folder opened anew (made again when missing)
// and the held folder is let go: the next object opens it anew.

// An open folder, closed once no store uses it: a store holds a reference
// of its own, so the descriptor is never closed (nor its number reused)
// under a store that may use it.
struct OpenFolder {
    std::string path;
    BeneathFolder folder;
};

std::mutex openFolderMutex;
std::shared_ptr<OpenFolder> openFolder;  // under openFolderMutex
// Held only within a pass: outside one, a folder another program moved
// aside and made again is found by its path.
bool holdingFolder = false;  // under openFolderMutex

// How an unnamed file is named from its descriptor: found with the first
// object named, kept for the process.
enum NamingWay { NAMING_UNKNOWN, NAMING_EMPTY_PATH, NAMING_PROC };
std::atomic<int> namingWay{NAMING_UNKNOWN};

// The folder held open, opened now (below the vault folder, without
// following a link) when none or another one is.
std::shared_ptr<OpenFolder> heldFolder(const LocalVault& vault, const std::string& path) {
    std::lock_guard<std::mutex> lock(openFolderMutex);
    if (!holdingFolder) return nullptr;
    if (openFolder && openFolder->path == path) return openFolder;
    auto made = std::make_shared<OpenFolder>();
    made->path = path;
    if (openObjectFolder(vault, path, false, &made->folder) != 0) return nullptr;
    openFolder = made;
    return made;
}

// The folder failed a store: it goes (a folder removed and made again is
// opened anew by the next store).
void dropHeldFolder(const std::shared_ptr<OpenFolder>& folder) {
    std::lock_guard<std::mutex> lock(openFolderMutex);
    if (openFolder == folder) openFolder.reset();
}

// Names the unnamed file `name` in the open folder. 0, or an error number
// (the file then has no name).
int linkUnnamedInFolder(int fd, int folderFd, const char* name) {
    int way = namingWay.load(std::memory_order_relaxed);
    if (way != NAMING_UNKNOWN) return linkUnnamedAt(fd, folderFd, name, way == NAMING_EMPTY_PATH);
    int err = linkUnnamedAt(fd, folderFd, name, true);
    if (err == 0) {
        namingWay.store(NAMING_EMPTY_PATH, std::memory_order_relaxed);
        return 0;
    }
    // Without the capability the kernel answers ENOENT, as for a removed
    // folder: the way through /proc tells the two apart.
    if (err != ENOENT && err != EPERM) return err;
    err = linkUnnamedAt(fd, folderFd, name, false);
    if (err == 0) namingWay.store(NAMING_PROC, std::memory_order_relaxed);
    return err;
}

// Names the unnamed file in the open folder: a link never replaces, so
// an object already there is judged (nameObjectIn) and ours is linked
// again once a damaged one is kept aside. 0, or an error number;
// *reached: the name was reached (ours got it, or it was refused), so
// another way would only meet the same object.
int nameUnnamedInFolder(int fd, const BeneathFolder& folder, const ObjectWrite& w, bool* reached) {
    return nameObjectIn(folder, w, [&] {
        int rc = linkUnnamedInFolder(fd, folder.fd, w.name.c_str());
        if (rc == 0 || rc == EEXIST) *reached = true;
        return rc;
    });
}

// Writes the object as an unnamed file of the open folder and names it
// there. 0, or an error number; NOT_NAMED when this way failed before the
// object had its name (a file system without unnamed files, a folder
// removed meanwhile, no /proc).
constexpr int NOT_NAMED = -1;
int writeObjectInFolder(const BeneathFolder& folder, const ObjectWrite& w) {
    if (!unnamedObjectFiles.load(std::memory_order_relaxed)) return NOT_NAMED;
    int fd = openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return NOT_NAMED;
    bool reached = false;
    int rc = writeWhole(fd, w.bytes.data(), w.bytes.size());
    if (rc == 0) startWriteback(fd, w.bytes.size());
    if (rc == 0) rc = nameUnnamedInFolder(fd, folder, w, &reached);
    int closed = closeChecked(fd);
    // Named, kept as stored, or refused for what is there: another way
    // would only meet the same object.
    if (reached) return rc == 0 ? closed : rc;
    return NOT_NAMED;
}

// The object stored in the held folder. 0, or an error number;
// NOT_IN_HELD_FOLDER when this way failed before the object had its name
// (the caller then opens the folder anew).
constexpr int NOT_IN_HELD_FOLDER = -2;
int writeObjectInHeldFolder(const LocalVault& vault, const std::string& folderPath, const ObjectWrite& w) {
    std::shared_ptr<OpenFolder> folder = heldFolder(vault, folderPath);
    if (!folder) return NOT_IN_HELD_FOLDER;
    int rc = writeObjectInFolder(folder->folder, w);
    if (rc == NOT_NAMED) {
        dropHeldFolder(folder);
        return NOT_IN_HELD_FOLDER;
    }
    return rc;
}

// The object stored in its folder opened for it (made again when missing).
// 0, or an error number.
int writeObjectInFreshFolder(const LocalVault& vault, const std::string& folderPath, const ObjectWrite& w) {
    BeneathFolder folder;
    int rc = openObjectFolder(vault, folderPath, true, &folder);
    if (rc != 0) return rc;
    rc = writeObjectInFolder(folder, w);
    // No unnamed file, or one that could not be named: a temporary name
    // given the object's name, once.
    if (rc == NOT_NAMED) rc = writeObjectNamedIn(folder, w);
    return rc;
}

// Writes the block object once, below the local vault folder and never
// through a link. An unnamed file (O_TMPFILE) that gets its name when
// complete costs one change of the folder instead of two; where the file
// system has none, a temporary name is given the object's name. Either
// naming refuses a taken name (nameBlockObject): where the name is free,
// nothing is looked at first. The objects
// reach the disk before any database names them (the recording flushes the
// objects written since its last commit), not one by one. An object
// already stored under the name is kept when sound (*storedBytes: its
// size, which may differ from ours when it was compressed otherwise),
// mended when damaged (an undeciphered one too, in a vault whose objects
// this run found to decipher), and otherwise never replaced when it does
// not decipher (the write then fails with EEXIST after its Error).
int writeObjectOnce(const BackupRun& run, const std::string& path, const std::vector<uint8_t>& object,
                    uint64_t* storedBytes) {
    *storedBytes = object.size();
    LocalVault vault = localVaultOf(run.settings, run.state);
    CipherRecords keys = {.settings = run.settings, .identity = run.identity};
    std::string folder = folderOf(path);
    size_t slash = path.rfind('/');
    int rc = EINVAL;
    if (slash != std::string::npos && slash + 1 < path.size()) {
        std::string name = path.substr(slash + 1);
        ObjectWrite w{.name = name,
                      .bytes = object,
                      .judging = {.keys = keys, .run = run.state, .bytes = &object, .storedBytes = storedBytes}};
        rc = writeObjectInHeldFolder(vault, folder, w);
        if (rc == NOT_IN_HELD_FOLDER) rc = writeObjectInFreshFolder(vault, folder, w);
    }
    if (rc == 0) noteWrittenObject(vault, folder, path);
    // Counted however it went: a failed write may still have kept an object
    // aside, and a validation must not take an older listing's word for it.
    noteBlockObjectChange(0, path.c_str());
    return rc;
}

std::string cacheBlockPath(const EngineSettings* settings, const std::string& hex) {
    uint64_t number;
    {
        std::lock_guard<std::mutex> lock(blockListMutex);
        number = blockFileCounter++;
    }
    std::string path =
        strFormat("%s/%s_%llu.enc", cacheFolderNow(settings).c_str(), hex.c_str(), (unsigned long long)number);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// A slot's thread: stores each block handed to the slot until it is told
// to end.
void blockTransferBody(void* arg) {
    auto* slot = static_cast<TransferSlot*>(arg);
    std::unique_lock<std::mutex> lock(blockListMutex);
    for (;;) {
        slot->wake.wait(lock, [slot] { return slot->work || slot->quit; });
        if (!slot->work) return;
        slot->work = false;
        lock.unlock();
        blockTransferThread(slot);
        lock.lock();
        slot->busy = 0;
        transferIdle.notify_all();
    }
}

// Takes the block's outcome from an idle slot: 0 after the stored block was
// counted, else the block's code.
int collectSlot(BlockList* list, TransferSlot* slot) {
    if (slot->entryIndex < 0) return 0;
    int rc = slot->result;
    if (rc == 0 && !slot->sendsQueued) accountStoredBlock(list, slot->entryIndex, slot->plainBytes, slot->storedSize);
    slot->entryIndex = -1;
    return rc;
}

}  // namespace

namespace {

// syncfs of the file system that holds `folder` (opened below the local
// vault's folder), unless one of `synced` (device numbers) already was: a
// batch names objects in many folders of one vault, so most folders need
// only their device looked up. 0, or an error number.
int syncFileSystemOf(const LocalVault& vault, const std::string& folder, std::vector<dev_t>* synced) {
    BeneathFolder opened;
    int rc = openObjectFolder(vault, folder, false, &opened);
    if (rc != 0) return rc;
    struct stat st;
    if (fstat(opened.fd, &st) != 0) return errno ? errno : EIO;
    if (std::find(synced->begin(), synced->end(), st.st_dev) != synced->end()) return 0;
    rc = syncfs(opened.fd) == 0 ? 0 : (errno ? errno : EIO);
    if (rc == 0) synced->push_back(st.st_dev);
    return rc;
}

// Flushes every object written so far and the folders that name them. A
// failure is kept in written.error for the next commit to take.
void flushObjectsWrittenSoFar() {
    std::lock_guard<std::mutex> flushLock(flushMutex);
    uint64_t target;
    LocalVault vault;
    std::unordered_set<std::string> folders;
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(written.mutex);
        target = written.count;
        vault = written.vault;
        folders.swap(written.folders);
        paths.swap(written.paths);
    }
    if (target == flushedCount && folders.empty()) return;
    if (auto hook = unflushedObjectsHook.load()) hook(paths);
    std::vector<dev_t> synced;
    for (const std::string& folder : folders) {
        int rc = syncFileSystemOf(vault, folder, &synced);
        if (rc == 0) continue;
        logMessage(folder.c_str(), LOG_ERROR, "Unable to flush vault folder [%s] to disk error[%d]", folder.c_str(), rc);
        std::lock_guard<std::mutex> lock(written.mutex);
        if (written.error == 0) written.error = rc;
    }
    flushedCount = target;
}

}  // namespace

void setUnflushedObjectsHookForTests(void (*hook)(const std::vector<std::string>& objects)) {
    unflushedObjectsHook = hook;
}

void setUnnamedObjectFilesForTests(bool use) {
    unnamedObjectFiles.store(use, std::memory_order_relaxed);
}

void holdBlockFolderForPass() {
    std::lock_guard<std::mutex> lock(openFolderMutex);
    holdingFolder = true;
}

void releaseHeldBlockFolder() {
    std::lock_guard<std::mutex> lock(openFolderMutex);
    holdingFolder = false;
    openFolder.reset();
}

void flushWrittenObjectsAhead() {
    flushObjectsWrittenSoFar();
}

int flushWrittenObjects() {
    flushObjectsWrittenSoFar();
    std::lock_guard<std::mutex> lock(written.mutex);
    int result = written.error;
    written.error = 0;
    return result;
}

int writeNewBlock(const char* path, const uint8_t* bytes, uint64_t length) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return reportOpenFailure("writeNewBlock", errno, -5, path, "backup creating block");
    int rc = writeWhole(fd, bytes, static_cast<size_t>(length));
    if (close(fd) != 0 && rc == 0) rc = errno ? errno : EIO;
    if (rc != 0) {
        unlink(path);
        return reportOpenFailure("writeNewBlock", rc, -6, path, "backup writing block");
    }
    return 0;
}

namespace {

// ---- The storage service's turns ----------------------------------------------------
//
// The provider's storage service takes as many of the pass's sends at once
// as the backup pool its measured upload speed sizes (backupPoolSize); more
// only queue up on its server. The sends to a slot of such a method take a
// turn here, while those to an S3 store keep the pass's many in flight.

struct SendTurns {
    std::mutex mutex;
    std::condition_variable freed;
    int limit = 0;  // sends at once to one paced slot; 0: no turns are taken
    int taken[SLOT_COUNT] = {};
};
SendTurns sendTurns;

void setSendTurns(int limit) {
    std::lock_guard<std::mutex> lock(sendTurns.mutex);
    sendTurns.limit = limit;
}

// Waits for a turn to send to the slot when its method is paced by its
// measured throughput. false when a stop flag ended the wait; *taken: a
// turn was taken (to be given back).
bool takeSendTurn(const EngineSettings* settings, const RunState* run, int slot, bool* taken) {
    *taken = false;
    if (!slotPoolsByThroughput(settings, slot)) return true;
    std::unique_lock<std::mutex> lock(sendTurns.mutex);
    for (;;) {
        if (sendTurns.limit <= 0) return true;
        if (sendTurns.taken[slot] < sendTurns.limit) {
            sendTurns.taken[slot]++;
            *taken = true;
            return true;
        }
        if (stopRequested(run)) return false;
        sendTurns.freed.wait_for(lock, IDLE_POLL);
    }
}

void giveSendTurn(int slot) {
    {
        std::lock_guard<std::mutex> lock(sendTurns.mutex);
        sendTurns.taken[slot]--;
    }
    sendTurns.freed.notify_one();
}

// ---- The pass's send workers --------------------------------------------------------

// Sends the block to the remote vaults from its source: a block file of
// the cache folder, or the local vault's object, held open and read through
// its descriptor (a link put in its place meanwhile is not followed).
int sendBlockFrom(const BackupRun& run, const int* flags, int threadNumber, int base, const std::string& source,
                  bool ownSource, const std::string& remote, const std::string& hex) {
    if (ownSource)
        return sendBlockToVaults(run, flags, threadNumber, base, source.c_str(), remote.c_str(), hex.c_str());
    LocalHeldFile held;
    int rc = local_hold_file(localVaultOf(run.settings, run.state), source.c_str(), &held);
    if (rc != 0) {
        std::string why = vaultCauseText(run.settings, 0, systemErrorStatus(run.settings, 0, rc, STORAGE_OP_FETCH));
        logMessage(source.c_str(), LOG_ERROR, "Unable to read block [%s] at [%s] to send it; %s", hex.c_str(),
                   source.c_str(), why.c_str());
        return rc;
    }
    return sendBlockToVaults(run, flags, threadNumber, base, held.path.c_str(), remote.c_str(), hex.c_str());
}

// A block's remote sends waiting for a send worker, or being made by one.
struct QueuedSend {
    BackupRun run;
    int flags[SLOT_COUNT] = {};
    std::string source;      // the block object sent: the local vault's, or a block file in the cache
    bool ownSource = false;  // the block file is deleted once sent
    std::string remote, hex;
    uint8_t digest[32] = {};
    BlockList* list = nullptr;
    BlockSendOutcome outcome;
};

// Sends waiting beyond those in flight: each may hold a block file in the
// cache folder, so a fast cut waits here rather than fill the disk.
constexpr size_t SENDS_WAITING_MOST = REMOTE_REQUESTS_IN_FLIGHT;

struct SendWorkers {
    std::deque<QueuedSend> queue;
    std::vector<pthread_t> threads;
    bool closing = false;
    std::condition_variable work;  // a send waits, or the workers are to end
    std::condition_variable room;  // the queue has room again
};

// Guards sendWorkers and the send fields of every block list; sendEnded
// is signalled whenever a list's send ended.
std::mutex sendMutex;
std::condition_variable sendEnded;
SendWorkers* sendWorkers = nullptr;
// Read without the lock by the cutting threads: false in a pass that
// sends where each block is stored (a local-only one, for instance).
std::atomic<bool> sendWorkersRunning{false};

// The sends of one block, as storeBlockObject makes them in place.
int sendQueuedBlock(QueuedSend& job, int workerNumber) {
    int sent = sendBlockFrom(job.run, job.flags, workerNumber, 0, job.source, job.ownSource, job.remote, job.hex);
    if (job.ownSource) unlink(job.source.c_str());
    if (sent == 0) noteBlockObjectStored(job.flags, job.digest);
    return sent;
}

// Hands the outcome to the block's list. Under sendMutex.
void endQueuedSend(QueuedSend& job) {
    BlockList* list = job.list;
    const BlockSendOutcome& o = job.outcome;
    bool kept = true;
    if (o.rc == 0) {
        try {
            list->sendsEnded.push_back(o);
        } catch (const std::bad_alloc&) {
            kept = false;  // a stored block the list cannot count must not be recorded uncounted
        }
    }
    if ((o.rc != 0 || !kept) && list->sendFailure == 0) {
        list->sendFailure = o.rc != 0 ? o.rc : ENOMEM;
        list->sendFailureEntry = o.entryIndex;
    }
    list->sendsInFlight--;
    sendEnded.notify_all();
}

// A send worker: makes the queued sends, one after the other, with the
// client number of its own (and so that client's kept-alive connection),
// until the workers are told to end and nothing waits.
void sendWorkerBody(void* arg) {
    int number = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    std::unique_lock<std::mutex> lock(sendMutex);
    SendWorkers* w = sendWorkers;
    for (;;) {
        w->work.wait(lock, [w] { return !w->queue.empty() || w->closing; });
        if (w->queue.empty()) return;
        QueuedSend job = std::move(w->queue.front());
        w->queue.pop_front();
        w->room.notify_one();
        lock.unlock();
        job.outcome.rc = sendQueuedBlock(job, number);
        lock.lock();
        endQueuedSend(job);
    }
}

// Queues the block's remote sends for the send workers. false when none
// run (or the queue could not take it): the caller sends in place.
bool queueBlockSend(const BackupRun& run, const NewBlock& block, const std::string& source, bool ownSource,
                    const std::string& remote, const std::string& hex, uint64_t storedSize) {
    if (!block.list || !sendWorkersRunning.load(std::memory_order_acquire)) return false;
    try {
        QueuedSend job;
        job.run = run;
        memcpy(job.flags, block.flags, sizeof job.flags);
        job.source = source;
        job.ownSource = ownSource;
        job.remote = remote;
        job.hex = hex;
        memcpy(job.digest, block.digest, sizeof job.digest);
        job.list = block.list;
        job.outcome.entryIndex = block.entryIndex;
        job.outcome.plainBytes = block.length;
        job.outcome.storedSize = storedSize;
        std::unique_lock<std::mutex> lock(sendMutex);
        SendWorkers* w = sendWorkers;
        if (!w) return false;
        w->room.wait(lock, [w] { return w->queue.size() < SENDS_WAITING_MOST || w->closing; });
        if (w->closing) return false;
        w->queue.push_back(std::move(job));
        block.list->sendsInFlight++;
        w->work.notify_one();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// How the pass's vaults over the network take its sends: whether it has
// any, and whether every one of them is paced by its measured throughput
// (the storage service).
struct PassSends {
    bool overNetwork = false;
    bool allPacedByThroughput = true;
    bool anyPacedByThroughput = false;
};
PassSends passSendsOf(const EngineSettings* settings, const RunState* run, const int runFlags[SLOT_COUNT]) {
    int storeSlots[SLOT_COUNT];
    blockStoreSlots(settings, run, runFlags, storeSlots);
    PassSends sends;
    for (int s = 1; s < SLOT_COUNT; s++) {
        if (!storeSlots[s] || !slotIsOverNetwork(settings, s)) continue;
        sends.overNetwork = true;
        bool paced = slotPoolsByThroughput(settings, s);
        sends.anyPacedByThroughput = sends.anyPacedByThroughput || paced;
        sends.allPacedByThroughput = sends.allPacedByThroughput && paced;
    }
    return sends;
}

void startSendWorkers(const RunState* run, int count) {
    auto* w = new (std::nothrow) SendWorkers;
    if (!w) return;
    try {
        w->threads.reserve((size_t)count);
    } catch (const std::bad_alloc&) {
        delete w;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        sendWorkers = w;
    }
    for (int i = 0; i < count; i++) {
        pthread_t thread{};
        if (startBackupThread(&thread, sendWorkerBody, reinterpret_cast<void*>(static_cast<intptr_t>(i)), run) != 0)
            break;
        w->threads.push_back(thread);  // reserved above
    }
    if (w->threads.empty()) {
        std::lock_guard<std::mutex> lock(sendMutex);
        sendWorkers = nullptr;
        delete w;
        return;
    }
    logMessage(nullptr, LOG_DEBUG, "THREADING initializing backup sends max_threads[%d]", (int)w->threads.size());
    sendWorkersRunning.store(true, std::memory_order_release);
}

}  // namespace

BlockSendWorkers::BlockSendWorkers(const EngineSettings* settings, const RunState* run,
                                   const int runFlags[SLOT_COUNT]) {
    if (!settings || !run || settings->threads == 0) return;
    PassSends sends = passSendsOf(settings, run, runFlags);
    if (!sends.overNetwork) return;
    int paced = sends.anyPacedByThroughput ? backupPoolSize(settings, run, std::thread::hardware_concurrency()) : 0;
    setSendTurns(paced);
    startSendWorkers(run, sends.allPacedByThroughput ? paced : REMOTE_REQUESTS_IN_FLIGHT);
}

BlockSendWorkers::~BlockSendWorkers() {
    SendWorkers* w;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        w = sendWorkers;
        if (!w) return;
        w->closing = true;
        sendWorkersRunning.store(false, std::memory_order_release);
    }
    // The workers make every send still queued before they end.
    w->work.notify_all();
    w->room.notify_all();
    for (pthread_t thread : w->threads) joinBackupThread(thread);
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        sendWorkers = nullptr;
    }
    delete w;
    setSendTurns(0);
}

int blockSendWorkerCount() {
    std::lock_guard<std::mutex> lock(sendMutex);
    return sendWorkers ? static_cast<int>(sendWorkers->threads.size()) : 0;
}

int takeFailedBlockSend(BlockList* list) {
    if (!sendWorkersRunning.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> lock(sendMutex);
    if (list->sendFailure == 0 || list->sendFailureTaken) return 0;
    list->sendFailureTaken = true;
    return list->sendFailure;
}

void awaitBlockSends(BlockList* list) {
    std::unique_lock<std::mutex> lock(sendMutex);
    sendEnded.wait(lock, [list] { return list->sendsInFlight == 0; });
}

int collectBlockSends(BlockList* list) {
    std::vector<BlockSendOutcome> stored;
    int failure, failedEntry;
    bool logIt;
    {
        std::unique_lock<std::mutex> lock(sendMutex);
        sendEnded.wait(lock, [list] { return list->sendsInFlight == 0; });
        stored.swap(list->sendsEnded);
        failure = list->sendFailure;
        failedEntry = list->sendFailureEntry;
        logIt = failure != 0 && !list->sendFailureTaken;
        if (failure != 0) list->sendFailureTaken = true;
    }
    if (failure != 0) {
        // The lines the cut logs for a block it failed to store, where the
        // block was stored in place; a transfer slot's failure found by the
        // file's final wait has none.
        if (logIt && list->slotsToUse == 0) {
            unsigned long long blockID = failedEntry >= 0 && (size_t)failedEntry < list->entries.size()
                                             ? static_cast<unsigned long long>(list->entries[(size_t)failedEntry].blockID)
                                             : 0;
            logMessage(list->name.c_str(), LOG_ERROR, "Error appending block list. err[%d] blockID[%llu]", failure,
                       blockID);
            logCutFailure(list->name.c_str(), failure);
        }
        return failure;
    }
    for (const BlockSendOutcome& o : stored) accountStoredBlock(list, o.entryIndex, o.plainBytes, o.storedSize);
    return 0;
}

int storeNewBlock(const BackupRun& run, const NewBlock& block, uint64_t* storedSize, bool* queued) {
    *storedSize = 0;
    *queued = false;
    const int* flags = block.flags;
    std::string hex = blockHexName(block.digest);
    // Each thread keeps its object buffer: a fresh megabyte per block costs
    // page faults. Everything below writes it out before it returns.
    thread_local std::vector<uint8_t> object;
    if (encryptToMemory({.settings = run.settings, .identity = run.identity}, block.bytes, static_cast<size_t>(block.length), run.settings->compression,
                        FILE_KEY_USER, &object, nullptr, nullptr) != 0) {
        logMessage(nullptr, LOG_ERROR, "Unable to compress and encrypt block [%s]: out of memory", hex.c_str());
        return ENOMEM;
    }
    *storedSize = object.size();

    std::string source;
    bool ownSource = false;
    if (flags[0]) {
        source = localBlockObjectPath(run.settings, hex);
        logMessage(nullptr, LOG_DEBUG, "blockList_backup(LOCAL) localfirst:(%d), [%s] -> [%s]",
                   localFirstNow(run.settings, run.state), hex.c_str(), source.c_str());
        int rc = writeObjectOnce(run, source, object, storedSize);
        if (rc != 0) {
            std::string why = vaultCauseText(run.settings, 0, systemErrorStatus(run.settings, 0, rc, STORAGE_OP_SEND));
            logMessage(source.c_str(), LOG_ERROR, "Unable to store block [%s] at [%s]; %s", hex.c_str(), source.c_str(),
                       why.c_str());
            return rc;
        }
    }
    if (!anyRemoteSlot(flags)) return 0;
    if (source.empty()) {
        source = cacheBlockPath(run.settings, hex);
        int rc = writeNewBlock(source.c_str(), object.data(), object.size());
        if (rc != 0) {
            logMessage(nullptr, LOG_DEBUG, "returning -2 because of issue in blocklist_write");
            return rc;
        }
        ownSource = true;
    }
    // The sends read the file; a buffer grown for a rare large block is not kept.
    if (object.capacity() > (8u << 20)) std::vector<uint8_t>().swap(object);
    std::string remote = remoteBlockObjectName(run.settings, hex);
    if (queueBlockSend(run, block, source, ownSource, remote, hex, *storedSize)) {
        *queued = true;
        return 0;
    }
    int sent = sendBlockFrom(run, flags, block.threadNumber, block.base, source, ownSource, remote, hex);
    if (ownSource) unlink(source.c_str());
    if (sent == 0) noteBlockObjectStored(flags, block.digest);
    return sent;
}

int storeBlockObject(const BackupRun& run, const int flags[SLOT_COUNT], const uint8_t* bytes, uint64_t length,
                     const uint8_t digest[32], int threadNumber, int base, uint64_t* storedSize) {
    NewBlock block{.flags = flags,
                   .bytes = bytes,
                   .length = length,
                   .digest = digest,
                   .threadNumber = threadNumber,
                   .base = base};
    bool queued = false;
    return storeNewBlock(run, block, storedSize, &queued);
}

int storeListBlock(const BackupRun& run, const NewBlock& block) {
    uint64_t stored = 0;
    bool queued = false;
    int rc = storeNewBlock(run, block, &stored, &queued);
    if (rc == 0 && !queued) accountStoredBlock(block.list, block.entryIndex, block.length, stored);
    return rc;
}

namespace {

// One block object to one slot by its method's row: 0, or the back end's
// code. sum: the failures so far, for the debug lines.
int sendBlockToSlot(const BackupRun& run, int client, int slot, const char* encPath, const char* remoteName,
                    const char* hexName, int sum) {
    const StorageMethodOps* m = slotMethod(run.settings, slot);
    // Methods that move no data here never take part in a run.
    if (!m || !m->movesData) return 0;
    if (m->blockTag) logMessage(nullptr, LOG_DEBUG, "%s      ->%s[%d] [%s]", hexName, m->blockTag, client, remoteName);
    bool turn = false;
    if (!takeSendTurn(run.settings, run.state, slot, &turn)) return STORAGE_FAILED;  // stopped before the send
    int rc = writeBlockObjectIntoVault({.access = vaultAccess(run),
                                        .thread = client,
                                        .slot = slot,
                                        .localPath = encPath,
                                        .remoteName = remoteName,
                                        .hexName = hexName,
                                        .listed = run.listedNames});
    StorageStatus status = lastStorageStatus();
    if (m->sendBlock)
        logMessage(nullptr, LOG_DEBUG, "%s      %d = ->%s[%d] [%s]", hexName, sum + rc, m->blockTag, client,
                   remoteName);
    if (turn) giveSendTurn(slot);
    // A send that a stop cut short is no failure of the vault.
    // A name found taken has its own Error.
    if (rc != 0 && rc != STORAGE_NAME_TAKEN && !stopRequested(run.state))
        logMessage(nullptr, LOG_ERROR, "Unable to send block [%s]; %s", hexName,
                   vaultCauseText(run.settings, slot, status).c_str());
    return rc;
}

}  // namespace

int sendBlockToVaults(const BackupRun& run, const int* flags, int threadNumber, int base, const char* encPath,
                      const char* remoteName, const char* hexName) {
    if (!anyRemoteSlot(flags)) return 0;
    int client = takeClientNumber(run.state, threadNumber + base);
    if (client < 0) return STORAGE_FAILED;  // stopped before the send
    int sum = 0;
    bool failed = false;
    for (int s = 1; s < SLOT_COUNT; s++) {
        if (!flags[s]) continue;
        int rc = sendBlockToSlot(run, client, s, encPath, remoteName, hexName, sum);
        if (rc != 0) {
            failed = true;
            sum += rc;
        }
    }
    giveClientNumber(client);
    // Codes of opposite sign must not add up to success.
    return failed && sum == 0 ? STORAGE_FAILED : sum;
}

void blockTransferThread(TransferSlot* slot) {
    NewBlock block;
    block.flags = slot->flags;
    block.bytes = slot->plain.data();
    block.length = slot->plainBytes;
    block.digest = slot->digest;
    block.list = slot->list;
    block.entryIndex = slot->entryIndex;
    block.threadNumber = slot->threadNumber;
    block.base = slot->base;
    slot->result = storeNewBlock(slot->run, block, &slot->storedSize, &slot->sendsQueued);
}

void accountStoredBlock(BlockList* list, int entryIndex, uint64_t plainBytes, uint64_t storedSize) {
    if (entryIndex >= 0 && (size_t)entryIndex < list->entries.size())
        list->entries[(size_t)entryIndex].storedSize = storedSize;
    list->newStoredBytes += storedSize;
    list->storedBytes += storedSize;
    list->newPlainBytes += plainBytes;
}

int handBlockToSlot(const BackupRun& run, BlockList* list, const int flags[SLOT_COUNT], const uint8_t* bytes,
                    uint64_t length, const uint8_t digest[32], int entryIndex) {
    int count = std::min(list->slotsToUse, list->slotsPrepared);
    TransferSlot* slot = nullptr;
    int index = 0;
    {
        std::unique_lock<std::mutex> lock(blockListMutex);
        for (;;) {
            if (stopRequested(run.state)) return -1;
            for (int i = 0; i < count && !slot; i++)
                if (!list->slots[i].busy) {
                    slot = &list->slots[i];
                    index = i;
                }
            if (slot) break;
            transferIdle.wait_for(lock, IDLE_POLL);
        }
    }

    int earlier = collectSlot(list, slot);
    if (earlier != 0) {
        list->result = earlier;
        if (run.settings->debug) logMessage(nullptr, LOG_DEBUG, "error encountered for thread_num[%d]", index);
        return earlier;
    }
    if (run.settings->debug && run.settings->experimental)
        logMessage(nullptr, LOG_DEBUG, "capturing data from returned thread_num[%d]", index);

    try {
        slot->plain.assign(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    slot->result = 0;
    slot->run = run;
    memcpy(slot->flags, flags, sizeof slot->flags);
    memcpy(slot->digest, digest, sizeof slot->digest);
    slot->plainBytes = length;
    slot->storedSize = 0;
    slot->entryIndex = entryIndex;
    slot->list = list;
    slot->sendsQueued = false;
    slot->threadNumber = list->threadBase + index;
    slot->base = list->threadBase;
    int rc = 0;
    if (!slot->hasThread) {
        if (run.settings->debug && run.settings->experimental)
            logMessage(nullptr, LOG_DEBUG, "will spawn transfer thread for thread_num[%d]", index);
        rc = startBackupThread(&slot->thread, blockTransferBody, slot, run.state);
        if (rc == 0) {
            slot->hasThread = true;
            std::lock_guard<std::mutex> lock(blockListMutex);
            startedTransferThreads++;
        }
    }
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(blockListMutex);
        slot->busy = 1;
        slot->work = true;
        slot->wake.notify_one();
        return 0;
    }
    if (run.settings->debug && run.settings->experimental)
        logMessage(nullptr, LOG_DEBUG, "error transfer thread: thread_num[%d]; errno: %d.", index, rc);
    slot->entryIndex = -1;
    return storeListBlock(run, NewBlock{.flags = flags,
                                        .bytes = bytes,
                                        .length = length,
                                        .digest = digest,
                                        .list = list,
                                        .entryIndex = entryIndex,
                                        .threadNumber = index});
}

int waitTransferThreads(BlockList* list) {
    if (!list || !list->slots) return 0;
    int result = 0;
    int count = std::min(list->slotsToUse, list->slotsPrepared);
    // Every block is waited for, also after a stop: the sends end on their
    // own once a stop flag is set.
    {
        std::unique_lock<std::mutex> lock(blockListMutex);
        for (int i = 0; i < count; i++) {
            TransferSlot* slot = &list->slots[i];
            transferIdle.wait(lock, [slot] { return slot->busy == 0; });
        }
    }
    for (int i = 0; i < count; i++) {
        int rc = collectSlot(list, &list->slots[i]);
        if (rc != 0) result = rc;
    }
    return result;
}

TransferSlot* newTransferSlots(int count) {
    if (count <= 0) return nullptr;
    return new (std::nothrow) TransferSlot[(size_t)count];
}

void freeTransferSlots(TransferSlot* slots, int count) {
    if (!slots) return;
    // A thread ends once its block, if any, is stored.
    for (int i = 0; i < count; i++) {
        if (!slots[i].hasThread) continue;
        {
            std::lock_guard<std::mutex> lock(blockListMutex);
            slots[i].quit = true;
            slots[i].wake.notify_one();
        }
        joinBackupThread(slots[i].thread);
    }
    delete[] slots;
}
