// One file version from its blocks to its target.
#include "restore/filerestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "catalogue/versions.h"
#include "catalogue/vaultdb.h"
#include "foundation/db_handles.h"
#include "foundation/encfile.h"
#include "foundation/keepaside.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "vaults/download.h"
#include "vaults/layout.h"
#include "storage/blockobject.h"
#include "storage/slots.h"

namespace {
struct FileJob;
}

struct RestoreQueue {
    RestoreSources sources;
    std::mutex mutex;
    std::condition_variable changed;
    size_t inFlight = 0;
    std::vector<FinishedRestore> finished;
    // What the blocks fetched were, by slot (under mutex).
    std::vector<VaultBlocksMet> met = std::vector<VaultBlocksMet>(SLOT_COUNT);
    // Finished jobs, freed by the thread that made them: a worker freeing
    // the main thread's memory waits for its allocator's lock.
    std::vector<FileJob*> spent;
};

namespace {

std::atomic<uint64_t> jobCounter{0};

// A file of at most this size in one block of the local vault is restored
// in a batch with others, and its block takes no credit.
constexpr uint64_t SMALL_FILE_BYTES = 64u << 10;

// Another vault that holds the file's inode: its block folder and the
// blocks it lists for the inode (sorted). A block that fails from the
// chosen vault is read from it when it lists that block; a vault that cut
// the same content otherwise may list other blocks.
struct OtherHolder {
    int slot = 0;
    std::string folder;
    std::vector<int64_t> blocks;
};

// One file in flight. The main thread fills it; from then on its workers
// share it under its mutex (the first one makes its assembly file); the
// worker that completes it puts the file in place, reports it and frees it.
struct FileJob {
    RestoreSources sources;
    RestoreQueue* queue = nullptr;
    SharedFolder folder;
    std::string name, tempName, target;
    RestoreVersion version;
    int slot = 0;
    int replacing = 0;
    uint64_t tag = 0, serial = 0;
    double start = 0;
    std::vector<RestoreBlockRef> blocks;
    std::string blockFolder;          // of the chosen vault
    std::vector<OtherHolder> others;  // the vaults a failed block is read from next
    bool haveFullDigest = false;
    uint8_t fullDigest[SHA256_DIGEST_SIZE] = {};
    int fd = -1;            // the temporary file being assembled
    bool unnamed = false;   // it has no name yet (made in the folder with O_TMPFILE)
    bool madeKnown = false; // made with made's owner and mode
    MadeFileFacts made;
    std::string rawPath;    // whole-file form: the assembled object in the cache
    bool assemblyTried = false;  // the first task of the file makes it
    bool usesCredits = true;     // its blocks hold block credits while in flight

    std::mutex mutex;
    std::map<uint64_t, std::vector<uint8_t>> parked;  // fetched, waiting for their turn
    uint64_t nextWrite = 0, tasksDone = 0, fetched = 0;
    bool writing = false, finishing = false;
    int result = 0;
    int writeErrno = 0;
    bool undeciphered = false;  // a block did not decipher from some vault
    bool damaged = false;       // a block was damaged in some vault
    Sha256Context whole;
};

// How a file made without a name (O_TMPFILE) gets one: linkat with
// AT_EMPTY_PATH needs a capability that root usually has, else through the
// descriptor's name under /proc. Found once per process on a file of its
// own, so no restored file fails for the way alone; when neither works,
// files are made under temporary names.
enum UnnamedLinking { LINKING_UNKNOWN, LINKING_EMPTY_PATH, LINKING_PROC, LINKING_NONE };
std::atomic<int> unnamedLinking{LINKING_UNKNOWN};
std::mutex unnamedProbeMutex;

int openUnnamedAt(int folderFd, mode_t mode = 0600) {
    return openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// The process's umask, read once; -1 when it cannot be read.
int processUmask() {
    static const int mask = [] {
        int found = -1;
        if (FILE* f = fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            while (fgets(line, sizeof line, f))
                if (sscanf(line, "Umask: %o", &value) == 1) {
                    found = (int)value;
                    break;
                }
            fclose(f);
        }
        return found;
    }();
    return mask;
}

int linkUnnamed(int fd, int folderFd, const char* name, int how) {
    return linkUnnamedAt(fd, folderFd, name, how == LINKING_EMPTY_PATH);
}

int probeUnnamedLinking(int folderFd) {
    for (int how : {LINKING_EMPTY_PATH, LINKING_PROC}) {
        // A file once named cannot be named again: a fresh one per way.
        int fd = openUnnamedAt(folderFd);
        if (fd < 0) return LINKING_NONE;
        std::string name = temporarySiblingName("probe");
        int err = linkUnnamed(fd, folderFd, name.c_str(), how);
        close(fd);
        if (err == 0) {
            unlinkat(folderFd, name.c_str(), 0);
            return how;
        }
    }
    return LINKING_NONE;
}

// A new file without a name in the open folder, made with `mode`, or -1
// (the folder's file system makes none, or they cannot be named here).
int openUnnamedFile(int folderFd, mode_t mode) {
    if (unnamedLinking.load() == LINKING_NONE) return -1;
    int fd = openUnnamedAt(folderFd, mode);
    if (fd < 0) return -1;
    if (unnamedLinking.load() == LINKING_UNKNOWN) {
        std::lock_guard<std::mutex> lock(unnamedProbeMutex);
        if (unnamedLinking.load() == LINKING_UNKNOWN) unnamedLinking = probeUnnamedLinking(folderFd);
    }
    if (unnamedLinking.load() == LINKING_NONE) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives the whole unnamed file its name and closes it. A name that
// appeared meanwhile is replaced, as a renamed temporary file replaces it.
// 0 or the error number (the name is then not made).
int nameUnnamedFile(int fd, int folderFd, const std::string& name) {
    int how = unnamedLinking.load();
    int err = linkUnnamed(fd, folderFd, name.c_str(), how);
    for (int attempt = 0; err == EEXIST && attempt < 100; attempt++) {
        std::string temp = temporarySiblingName(name);
        err = linkUnnamed(fd, folderFd, temp.c_str(), how);
        if (err == EEXIST) continue;
        if (err != 0) break;
        if (renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) {
            err = errno;
            unlinkat(folderFd, temp.c_str(), 0);
        }
        break;
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
        unlinkat(folderFd, name.c_str(), 0);
    }
    return err;
}

bool vaultHolds(DbHandles* databases, int slot, int64_t inodeID) {
    if (!databases->vaultDb[slot].connection) return false;
    int found = 0;
    return isInodeInVDB(databases, inodeID, &found, slot) == 0 && found;
}

std::string blockFolderOf(const RestoreSources& sources, int slot) {
    std::string folder = vaultKindFolder(sources.settings, slot, LAYOUT_VAULT);
    for (char& c : folder)
        if (c == '\\') c = '/';
    return folder;
}



bool matchesIdentity(const FileJob* job, const uint8_t digest[32]) {
    if (job->haveFullDigest) return memcmp(digest, job->fullDigest, 32) == 0;
    return digestToId(digest) == job->version.inodeID;
}

// The digest of an open file's whole content.
bool digestOfFile(int fd, uint8_t digest[32]) {
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    Sha256Context sha;
    sha256Init(&sha);
    std::vector<uint8_t> buffer(4u << 20);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        sha256Update(&sha, buffer.data(), (uint32_t)n);
    }
    sha256Final(&sha, digest);
    return true;
}

// A failed fetch's Error names the vault and the cause after its numbered
// text.
void logBlockFailure(const FileJob* job, const RestoreBlockRef& block, int rc, const StorageStatus& cause) {
    const char* target = job->target.c_str();
    std::string why = vaultCauseText(job->sources.settings, block.slot, cause);
    switch (static_cast<BlockFetchResult>(rc)) {
    case BLOCK_OK:
    case BLOCK_STOPPED:
        return;
    case BLOCK_READ_FAILED:
        logMessage(restoreBlockObject(block).c_str(), LOG_ERROR, "Unable to copy local block to cache folder. err: %llu",
                   (unsigned long long)cause.systemError);
        logMessage(target, LOG_ERROR,
                   "encountered restoring [%s], problem %d encountered downloading block [%s] for method %d; %s",
                   loggedName(target).c_str(), rc, block.hex, block.slot, why.c_str());
        return;
    case BLOCK_DOWNLOAD_FAILED:
        logMessage(target, LOG_ERROR,
                   "encountered restoring [%s], could not find block [%s] or write file locally in cache using method "
                   "%d; %s",
                   loggedName(target).c_str(), block.hex, block.slot, why.c_str());
        return;
    case BLOCK_DECRYPT_FAILED:
        logMessage(target, LOG_ERROR, "encountered restoring [%s], block [%s] could not be decrypted",
                   loggedName(target).c_str(),
                   block.hex);
        return;
    case BLOCK_DAMAGED:
        logMessage(target, LOG_ERROR,
                   "encountered restoring [%s], block [%s] does not match its name: the vault object is damaged",
                   loggedName(target).c_str(),
                   block.hex);
        return;
    }
    logMessage(target, LOG_ERROR, "encountered restoring [%s], problem %d encountered downloading block [%s] for method %d",
               loggedName(target).c_str(), rc, block.hex, block.slot);
}

std::string blockTrouble(int rc, const StorageStatus& cause) {
    switch (static_cast<BlockFetchResult>(rc)) {
    case BLOCK_READ_FAILED:
        return "cannot be read: " + storageStatusText(cause);
    case BLOCK_DOWNLOAD_FAILED:
        return "could not be downloaded: " + storageStatusText(cause);
    case BLOCK_DECRYPT_FAILED:
        return "could not be decrypted";
    case BLOCK_DAMAGED:
        return "does not match its name";
    case BLOCK_OK:
    case BLOCK_STOPPED:
        break;
    }
    return strFormat("failed with %d", rc);
}

// Notes what a fetch of a block stored block by block found in its vault:
// a block that deciphered, or the object that did not (judged from its
// bytes as stored). Each object once; the bytes kept only as far as a run
// keeps objects aside in a vault.
void noteBlockMet(FileJob* job, const RestoreBlockRef& block, int rc) {
    if (job->version.ver != 1 || (rc != BLOCK_OK && rc != BLOCK_DECRYPT_FAILED && rc != BLOCK_DAMAGED)) return;
    RestoreQueue* queue = job->queue;
    if (rc == BLOCK_OK) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->met[(size_t)block.slot].deciphered++;
        return;
    }
    std::vector<uint8_t> stored = lastFetchedObject();
    JudgedObject object;
    object.name = restoreBlockObject(block);
    object.hex = block.hex;
    object.blockID = block.blockID;
    object.state = judgeBlockObject({.settings = job->sources.settings, .identity = job->sources.identity},
                                    stored.data(), stored.size(), block.digest);
    // A fetch that failed otherwise (a limit, memory) judges sound: it says
    // nothing of the object.
    if (object.state == BLOCK_OBJECT_SOUND) return;
    std::lock_guard<std::mutex> lock(queue->mutex);
    std::vector<JudgedObject>& faulty = queue->met[(size_t)block.slot].faulty;
    for (const JudgedObject& seen : faulty)
        if (seen.blockID == object.blockID) return;
    if (block.slot != 0 && faulty.size() < (size_t)keepAsidePerRun()) object.stored = std::move(stored);
    faulty.push_back(std::move(object));
}

// Reads the block from the vault chosen for the file and, when that fails,
// from each other vault that holds it, in the order of their download
// figures: a vault that lost or damaged an object costs no file another
// vault can give. Each vault that failed is named in a Warning; only the
// last failure is an Error. What a store said of a read that another vault
// then made good (a bucket's Errors for a name that holds nothing) waits
// while the next vault is tried, and goes to Debug once one gives the
// block: the Warning has named it. The result of the last vault tried;
// *seen what was fetched and found.
struct FetchSeen {
    uint64_t fetched = 0;
    bool undeciphered = false;  // a vault gave the block in a form the installed key does not decipher
    bool damaged = false;       // a vault gave it deciphering to another block
    void note(int rc, uint64_t got) {
        fetched += got;
        if (rc == BLOCK_DECRYPT_FAILED) undeciphered = true;
        if (rc == BLOCK_DAMAGED) damaged = true;
    }
};
int fetchFromAnyHolder(FileJob* job, size_t index, int worker, std::vector<uint8_t>* bytes, FetchSeen* seen) {
    const RestoreBlockRef& chosen = job->blocks[index];
    StorageStatus cause;
    uint64_t got = 0;
    // The first read is held on the stack: it gives the block as a rule,
    // and the reads of the other vaults are the exception.
    std::vector<std::unique_ptr<HeldLogging>> otherReads;
    HeldLogging firstRead;
    int rc = fetchRestoreBlock(vaultAccess(job->sources), worker, chosen, job->version.ver, job->serial, bytes, &got,
                               &cause);
    firstRead.stopHolding();
    seen->note(rc, got);
    noteBlockMet(job, chosen, rc);
    if (rc == BLOCK_OK || rc == BLOCK_STOPPED) return rc;
    RestoreBlockRef tried = chosen;
    for (const OtherHolder& other : job->others) {
        if (!std::binary_search(other.blocks.begin(), other.blocks.end(), chosen.blockID)) continue;
        logMessage(job->target.c_str(), LOG_WARNING,
                   "restoring [%s]: block [%s] from vault %s %s; trying vault %s", loggedName(job->target).c_str(),
                   chosen.hex, slotLabel(job->sources.settings, tried.slot), blockTrouble(rc, cause).c_str(),
                   slotLabel(job->sources.settings, other.slot));
        tried.slot = other.slot;
        tried.folder = &other.folder;
        otherReads.push_back(std::make_unique<HeldLogging>());
        rc = fetchRestoreBlock(vaultAccess(job->sources), worker, tried, job->version.ver, job->serial, bytes, &got,
                               &cause);
        otherReads.back()->stopHolding();
        seen->note(rc, got);
        noteBlockMet(job, tried, rc);
        if (rc == BLOCK_OK) {
            firstRead.dismiss();
            for (size_t n = 0; n + 1 < otherReads.size(); n++) otherReads[n]->dismiss();
            logMessage(job->target.c_str(), LOG_INFO, "restoring [%s]: block [%s] came from vault %s",
                       loggedName(job->target).c_str(), chosen.hex, slotLabel(job->sources.settings, other.slot));
            return rc;
        }
        if (rc == BLOCK_STOPPED) return rc;
    }
    logBlockFailure(job, tried, rc, cause);
    return rc;
}

// The whole-file form: the assembled object decrypts into a second
// temporary file beside the target, which then takes the first one's place.
int decryptWholeFile(FileJob* job) {
    std::string plainName = temporarySiblingName(job->name);
    std::string plainPath = "/proc/self/fd/" + std::to_string(job->folder->fd) + "/" + plainName;
    int rc = decryptFileWithUserKey({.settings = job->sources.settings, .identity = job->sources.identity, .run = job->sources.run},
                                    job->rawPath.c_str(), plainPath.c_str(), nullptr, nullptr, 0,
                                    job->version.efsEncrypted, job->version.source.c_str());
    unlink(job->rawPath.c_str());
    job->rawPath.clear();
    if (rc != 0) {
        unlinkat(job->folder->fd, plainName.c_str(), 0);
        return RESTORE_FILE_DECRYPT_FAILED;
    }
    close(job->fd);
    job->tempName = plainName;
    job->fd = openat(job->folder->fd, plainName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (job->fd < 0) return reportOpenFailure("restoreFile", errno, RESTORE_FILE_WRITE_FAILED, job->target.c_str(),
                                              "restore writing");
    return 0;
}

// Checks the assembled content and puts the file in place.
int completeFile(FileJob* job) {
    if (job->result != 0) return job->result;
    if (job->nextWrite != job->blocks.size()) return RESTORE_FILE_FETCH_FAILED;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256Final(&job->whole, digest);
    bool emptyFile = job->version.inodeID == EMPTY_FILE_INODE;
    if (job->version.ver == 0 && !emptyFile) {
        // The identity may be that of the stored object or of its content.
        bool rawMatches = matchesIdentity(job, digest);
        int rc = decryptWholeFile(job);
        if (rc != 0) return rc;
        if (!rawMatches && (!digestOfFile(job->fd, digest) || !matchesIdentity(job, digest))) {
            logMessage(job->target.c_str(), LOG_ERROR,
                       "restored content of [%s] does not match its recorded identity (inodeID [%lld]); the target "
                       "was left as it was",
                       loggedName(job->target).c_str(), (long long)job->version.inodeID);
            return RESTORE_FILE_DAMAGED;
        }
    } else if (!emptyFile && !matchesIdentity(job, digest)) {
        logMessage(job->target.c_str(), LOG_ERROR,
                   "restored content of [%s] does not match its recorded identity (inodeID [%lld]); the target was "
                   "left as it was",
                   loggedName(job->target).c_str(), (long long)job->version.inodeID);
        return RESTORE_FILE_DAMAGED;
    }
    applyRestoredFileMetadata(job->fd, job->version.meta, job->sources.settings->restoremodifydate,
                              job->madeKnown ? &job->made : nullptr);
    // A file that replaces another must be whole on disk before it does.
    if (job->replacing && fdatasync(job->fd) != 0)
        return reportOpenFailure("restoreFile", errno, RESTORE_FILE_WRITE_FAILED, job->target.c_str(), "restore writing");
    int fd = job->fd;
    job->fd = -1;
    int err = 0;
    if (job->unnamed) {
        err = nameUnnamedFile(fd, job->folder->fd, job->name);
    } else {
        if (close(fd) != 0) err = errno;
        if (err == 0 && renameat(job->folder->fd, job->tempName.c_str(), job->folder->fd, job->name.c_str()) != 0)
            err = errno;
    }
    if (err != 0) return reportOpenFailure("restoreFile", err, RESTORE_FILE_WRITE_FAILED, job->target.c_str(), "restore writing");
    job->tempName.clear();
    return RESTORE_FILE_OK;
}

// Runs once per file, on the thread that saw its last block through.
void finishJob(FileJob* job) {
    // Blocks still parked (after a failure) give their credits back.
    uint64_t credits = job->usesCredits ? job->parked.size() : 0;
    for (auto& entry : job->parked) returnBlockBuffer(std::move(entry.second));
    job->parked.clear();
    releaseBlockCredits(credits);

    int result = completeFile(job);
    if (job->fd >= 0) close(job->fd);
    if (!job->tempName.empty()) unlinkat(job->folder->fd, job->tempName.c_str(), 0);
    if (!job->rawPath.empty()) unlink(job->rawPath.c_str());

    FinishedRestore done;
    done.tag = job->tag;
    done.result = result;
    done.fetched = job->fetched;
    done.seconds = elapsedSeconds(job->start, getMicroseconds());
    done.vaultBit = 1ull << job->slot;
    done.undeciphered = job->undeciphered || result == RESTORE_FILE_DECRYPT_FAILED;
    done.damaged = job->damaged;
    RestoreQueue* queue = job->queue;
    // Notified under the lock: once it is released the queue, and the job,
    // may be gone.
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->finished.push_back(done);
    queue->spent.push_back(job);
    queue->inFlight--;
    queue->changed.notify_all();
}

void freeSpentJobs(std::vector<FileJob*>* spent) {
    for (FileJob* job : *spent) delete job;
    spent->clear();
}

// Writes the parked blocks that are next in line. Called with the job's
// lock held; whoever finds no writer becomes it. The lookup that ends the
// loop and the clearing of the writer flag happen under one hold of the
// lock, so a block parked meanwhile is never left behind.
void writeInOrder(FileJob* job, std::unique_lock<std::mutex>& lock) {
    if (job->writing || job->finishing) return;
    job->writing = true;
    for (;;) {
        if (job->result != 0) break;
        auto it = job->parked.find(job->nextWrite);
        if (it == job->parked.end()) break;
        std::vector<uint8_t> bytes = std::move(it->second);
        job->parked.erase(it);
        lock.unlock();
        bool ok = writeFull(job->fd, bytes.data(), bytes.size());
        int err = errno;
        if (ok) sha256Update(&job->whole, bytes.data(), (uint32_t)bytes.size());
        returnBlockBuffer(std::move(bytes));
        if (job->usesCredits) releaseBlockCredit();
        lock.lock();
        if (!ok && job->result == 0) {
            job->result = RESTORE_FILE_WRITE_FAILED;
            job->writeErrno = err;
        }
        job->nextWrite++;
    }
    job->writing = false;
    if (job->tasksDone == job->blocks.size() && !job->finishing) {
        job->finishing = true;
        lock.unlock();
        if (job->result == RESTORE_FILE_WRITE_FAILED)
            reportOpenFailure("restoreFile", job->writeErrno, RESTORE_FILE_WRITE_FAILED, job->target.c_str(),
                              "restore writing");
        finishJob(job);
    }
}

// The file the blocks are assembled into: beside the target, or for the
// whole-file form in the cache folder (it is decrypted into place later).
int openAssembly(FileJob* job) {
    if (job->version.ver == 0 && job->version.inodeID != EMPTY_FILE_INODE) {
        if (GetTempInCache(cacheFolderNow(job->sources.settings).c_str(), &job->rawPath, "res") != 0) {
            job->rawPath.clear();
            logMessage(nullptr, LOG_FATAL, "Could not get temporary file to perform restore");
            return RESTORE_FILE_FETCH_FAILED;
        }
        job->fd = open(job->rawPath.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (job->fd < 0) return reportOpenFailure("restoreFile", errno, RESTORE_FILE_FETCH_FAILED, job->rawPath.c_str(),
                                                  "local restore reading");
        return 0;
    }
    // A file that replaces another is flushed and renamed over it; a new
    // one is made without a name and named once it is whole.
    if (!job->replacing) {
        // Nobody reaches a file without a name: it may be made with its
        // restored mode when the umask leaves that mode alone.
        mode_t mode = restoredFileMode(job->version.meta);
        int mask = processUmask();
        bool exact = mask >= 0 && (mode & (mode_t)mask) == 0;
        job->fd = openUnnamedFile(job->folder->fd, exact ? mode : 0600);
        if (job->fd >= 0) {
            job->unnamed = true;
            if (exact && job->version.newFileGid >= 0) {
                job->madeKnown = true;
                job->made.uid = processEffectiveUid();
                job->made.gid = (gid_t)job->version.newFileGid;
                job->made.mode = mode;
            }
            return 0;
        }
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = temporarySiblingName(job->name);
        job->fd = openat(job->folder->fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (job->fd >= 0) {
            job->tempName = name;
            return 0;
        }
        if (errno != EEXIST) break;
    }
    return reportOpenFailure("restoreFile", errno, RESTORE_FILE_FETCH_FAILED, job->target.c_str(),
                             "local restore reading");
}

// The first task of a file to run makes its assembly file, on a worker:
// creating a file costs the file system far more than anything else the
// main thread does for a small one. A failure fails the file, whose tasks
// then fetch nothing. Called with the job's lock held, which every task
// takes before it touches the file.
void makeAssemblyOnce(FileJob* job) {
    if (job->assemblyTried) return;
    job->assemblyTried = true;
    int rc = openAssembly(job);
    if (rc != 0 && job->result == 0) job->result = rc;
}

void runBlockTask(FileJob* job, size_t index, int worker) {
    const RestoreBlockRef& block = job->blocks[index];
    bool skip;
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        makeAssemblyOnce(job);
        skip = job->result != 0;
    }
    std::vector<uint8_t> bytes = takeBlockBuffer();
    FetchSeen seen;
    int rc = skip ? BLOCK_STOPPED : fetchFromAnyHolder(job, index, worker, &bytes, &seen);

    std::unique_lock<std::mutex> lock(job->mutex);
    job->fetched += seen.fetched;
    if (seen.undeciphered) job->undeciphered = true;
    if (seen.damaged) job->damaged = true;
    bool keep = rc == BLOCK_OK && job->result == 0;
    if (keep) {
        job->parked[block.index] = std::move(bytes);
    } else {
        returnBlockBuffer(std::move(bytes));
        if (job->result == 0) job->result = rc == BLOCK_STOPPED ? RESTORE_FILE_STOPPED : RESTORE_FILE_FETCH_FAILED;
    }
    job->tasksDone++;
    bool credited = job->usesCredits;
    writeInOrder(job, lock);  // may complete and free the job
    if (lock.owns_lock()) lock.unlock();
    if (!keep && credited) releaseBlockCredit();
}

// The block list of the version and each block's digest, from the vault
// at `slot`. 0, or the failure after its line: an Error when no other
// vault is left to try (`next` < 0), else a Warning naming the next one.
int readBlockList(FileJob* job, int slot, int next) {
    DbHandles* databases = job->sources.databases;
    const RestoreVersion& v = job->version;
    int level = next < 0 ? LOG_ERROR : LOG_WARNING;
    std::string trying =
        next < 0 ? std::string() : strFormat("; trying vault %s", slotLabel(job->sources.settings, next));
    job->blocks.clear();
    std::vector<int64_t> ids;
    int64_t count = 0;
    if (getInodeBlocksFromVDB(databases, v.inodeID, &ids, &count, slot) != 0) {
        logMessage(job->target.c_str(), level,
                   "failure (a) to find file block [%lld] to restore, please synchronize remote storage%s",
                   (long long)v.inodeID, trying.c_str());
        return RESTORE_FILE_NO_BLOCK_LIST;
    }
    job->blocks.resize((size_t)count);
    job->blockFolder = blockFolderOf(job->sources, slot);
    for (int64_t n = 0; n < count; n++) {
        RestoreBlockRef& b = job->blocks[(size_t)n];
        b.slot = slot;
        b.blockID = ids[(size_t)n];
        b.index = (uint64_t)n;
        b.count = (uint64_t)count;
        if (getBlockIDSumFromVDB(databases, b.digest, b.blockID, slot) != 0) {
            logMessage(job->target.c_str(), level,
                       "failure (b-%d) to find block %lld [%lu of %lu] in DB %d for inodeID %lld to restore, please "
                       "synchronize storage%s",
                       restoreWorkerCount() > 0 ? 1 : 0, (long long)b.blockID, (unsigned long)n, (unsigned long)count,
                       slot, (long long)v.inodeID, trying.c_str());
            job->blocks.clear();
            return RESTORE_FILE_FETCH_FAILED;
        }
        digestToHex(b.hex, b.digest);
        b.folder = &job->blockFolder;
    }
    job->slot = slot;
    return 0;
}

// A vault that holds the inode, for the blocks that fail from the chosen
// one; a vault whose list cannot be read is left out.
void addOtherHolder(FileJob* job, int slot) {
    OtherHolder other;
    other.slot = slot;
    int64_t count = 0;
    if (getInodeBlocksFromVDB(job->sources.databases, job->version.inodeID, &other.blocks, &count, slot) != 0)
        return;
    other.blocks.resize((size_t)count);
    std::sort(other.blocks.begin(), other.blocks.end());
    other.folder = blockFolderOf(job->sources, slot);
    job->others.push_back(std::move(other));
}

// Whether none of the vaults that list the content maps it whole (a list
// with holes, or one that names a block the vault no longer lists: its
// damage was found and its blocks were not stored again), every look-up
// answered: then the version is held nowhere, which the restore says.
bool mappedWholeByNone(DbHandles* databases, const std::vector<int>& holders, int64_t inodeID) {
    for (int slot : holders) {
        int mapped = 0;
        if (isInodeMappedInVDB(databases, inodeID, &mapped, slot) != 0 || mapped) return false;
    }
    return true;
}

// Reads everything the workers need from the databases: the vault, the
// ordered blocks with their digests, the other vaults that hold the inode,
// the version's full digest.
int prepareJob(FileJob* job) {
    const RestoreVersion& v = job->version;
    if (v.inodeID == EMPTY_FILE_INODE) return 0;
    std::vector<int> holders = restoreVaultsInOrder(job->sources, v.inodeID);
    if (holders.empty()) {
        job->slot = 0;
        logMessage(job->target.c_str(), LOG_ERROR, "could not find blocks for inode [%lld] to restore",
                   (long long)v.inodeID);
        return RESTORE_FILE_NO_VAULT;
    }
    size_t used = 0;
    for (;; used++) {
        int next = used + 1 < holders.size() ? holders[used + 1] : -1;
        int rc = readBlockList(job, holders[used], next);
        if (rc == 0) break;
        if (next < 0) return mappedWholeByNone(job->sources.databases, holders, v.inodeID) ? RESTORE_FILE_NO_VAULT : rc;
    }
    for (size_t i = used + 1; i < holders.size(); i++) addOtherHolder(job, holders[i]);
    job->haveFullDigest = versionDigest(job->sources.databases, v.sumID, job->fullDigest);
    if (restoreWorkerCount() > 0)
        logMessage(nullptr, LOG_INFO, "retrieveBlocksParallel(%s) inodeID[%lld] numBlocks[%llu]",
                   loggedName(job->target).c_str(),
                   (long long)v.inodeID, (unsigned long long)job->blocks.size());
    return 0;
}

}  // namespace

std::vector<int> restoreVaultsInOrder(const RestoreSources& sources, int64_t inodeID) {
    const EngineSettings* settings = sources.settings;
    const RunState* run = sources.run;
    std::vector<int> holders;
    if (localVaultNow(settings, run) && vaultHolds(sources.databases, 0, inodeID)) holders.push_back(0);
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        if (!(remoteSlotsNow(settings, run) & (1u << (slot - 1))) || !slotMovesData(settings, slot)) continue;
        if (vaultHolds(sources.databases, slot, inodeID)) holders.push_back(slot);
    }
    // Of equal figures the earlier slot comes first.
    std::stable_sort(holders.begin(), holders.end(),
                     [run](int a, int b) { return run->throughputDown[a] > run->throughputDown[b]; });
    return holders;
}

int chooseRestoreVault(const RestoreSources& sources, int64_t inodeID) {
    std::vector<int> holders = restoreVaultsInOrder(sources, inodeID);
    return holders.empty() ? -1 : holders.front();
}

RestoreQueue* openRestoreQueue(const RestoreSources& sources) {
    RestoreQueue* queue = new RestoreQueue();
    queue->sources = sources;
    return queue;
}

int queueFileRestore(RestoreQueue* queue, const SharedFolder& folder, const std::string& name,
                     const std::string& target, const RestoreVersion& version, int replacing, uint64_t tag) {
    auto job = std::make_unique<FileJob>();
    job->sources = queue->sources;
    job->queue = queue;
    job->folder = folder;
    job->name = name;
    job->target = target;
    job->version = version;
    job->replacing = replacing;
    job->tag = tag;
    job->serial = ++jobCounter;
    job->start = getMicroseconds();
    sha256Init(&job->whole);

    int rc = prepareJob(job.get());
    if (rc != 0) return rc;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->inFlight++;
    }
    FileJob* running = job.release();
    if (running->blocks.empty()) {
        // Nothing to fetch: once made, the (empty) file is complete. It holds
        // no block, so it takes no credit.
        submitRestoreTask(
            [running](int) {
                std::unique_lock<std::mutex> lock(running->mutex);
                makeAssemblyOnce(running);
                writeInOrder(running, lock);
            },
            WAKE_IN_BATCH);
        return 0;
    }
    size_t count = running->blocks.size();
    if (count == 1 && running->slot == 0 && running->version.bytes <= SMALL_FILE_BYTES) {
        // A small file of the local vault: its one block is small, and the
        // files in flight bound how many such blocks are held.
        running->usesCredits = false;
        submitRestoreTask([running](int worker) { runBlockTask(running, 0, worker); }, WAKE_IN_BATCH);
        return 0;
    }
    // Blocks of the local vault are read where they lie; others wait for
    // the network.
    TaskWake wake = running->slot == 0 ? WAKE_WHEN_BACKLOGGED : WAKE_AT_ONCE;
    for (size_t i = 0; i < count; i++) {
        // After the last hand-out the job may already be gone.
        acquireBlockCredit();
        submitRestoreTask([running, i](int worker) { runBlockTask(running, i, worker); }, wake);
    }
    return 0;
}

void collectFinishedRestores(RestoreQueue* queue, int wait, std::vector<FinishedRestore>* out) {
    std::vector<FileJob*> spent;
    {
        std::unique_lock<std::mutex> lock(queue->mutex, std::defer_lock);
        if (wait) {
            flushRestoreTasks();
            lock.lock();
            queue->changed.wait(lock, [queue] { return !queue->finished.empty() || queue->inFlight == 0; });
        } else if (!lock.try_lock()) {
            return;  // a worker is reporting: the next look takes it
        }
        for (FinishedRestore& f : queue->finished) out->push_back(f);
        queue->finished.clear();
        spent.swap(queue->spent);
    }
    freeSpentJobs(&spent);
}

size_t restoresInFlight(RestoreQueue* queue) {
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->inFlight;
}

void closeRestoreQueue(RestoreQueue* queue) {
    if (!queue) return;
    flushRestoreTasks();
    {
        std::unique_lock<std::mutex> lock(queue->mutex);
        queue->changed.wait(lock, [queue] { return queue->inFlight == 0; });
    }
    freeSpentJobs(&queue->spent);
    delete queue;
}

std::vector<VaultBlocksMet> vaultBlocksMet(RestoreQueue* queue) {
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->met;
}

int restoreFile(const RestoreSources& sources, const char* target, const RestoreVersion& version,
                uint64_t* fetchedBytes, double* seconds, uint64_t* vaultBit) {
    double start = getMicroseconds();
    std::string folderPath, name;
    splitTargetPath(target ? target : "", &folderPath, &name);
    SharedFolder folder;
    std::string failedAt;
    int err = 0;
    if (name.empty() ||
        openTargetFolder(folderPath, folderPath, 1, 0, &folder, &failedAt, &err) != TARGET_FOLDER_OK)
        return reportOpenFailure("restoreFile", err ? err : EINVAL, RESTORE_FILE_FETCH_FAILED, target ? target : "",
                                 "local restore reading");
    struct stat st;
    int replacing = fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;

    RestoreQueue* queue = openRestoreQueue(sources);
    int rc = queueFileRestore(queue, folder, name, target, version, replacing, 0);
    std::vector<FinishedRestore> done;
    while (rc == 0 && done.empty() && restoresInFlight(queue) > 0) collectFinishedRestores(queue, 1, &done);
    collectFinishedRestores(queue, 0, &done);
    closeRestoreQueue(queue);
    if (rc == 0 && !done.empty()) {
        rc = done[0].result;
        if (fetchedBytes) *fetchedBytes += done[0].fetched;
        if (vaultBit) *vaultBit = done[0].vaultBit;
    }
    if (seconds) *seconds = elapsedSeconds(start, getMicroseconds());
    return rc;
}
