// Block copy between two vaults. The two databases are compared in memory
// by blockID; every block the source lists and the destination does not is
// copied, largest first, by the synchronisation workers: each fetches the
// object (the local vault's file where it lies, held open; a remote object
// into the cache folder, moved into the local vault once whole) and stores
// it in the destination, after the blackout and slowdown windows let it go. Only
// the main thread writes to the databases: it records the blocks the
// workers report stored in batches, then the block lists of the contents
// whose every block the destination holds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <memory>
#include <unordered_map>
#include <vector>

#include "catalogue/maintenance_sql.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "foundation/beneath.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/joinpath.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/sha256.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "vaults/blockwrite.h"
#include "vaults/download.h"
#include "vaults/layout.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"
#include "vaults/workfiles.h"
#include "storage/blackout.h"
#include "storage/blockobject.h"
#include "storage/local.h"
#include "storage/s3.h"
#include "storage/slots.h"

namespace {

using ull = unsigned long long;
using Clock = std::chrono::steady_clock;

constexpr int MAX_SYNC_WORKERS = 32;
constexpr size_t RECORD_BATCH = 2000;
constexpr auto RECORD_EVERY = std::chrono::seconds(2);
constexpr size_t INODE_BATCH = 2000;
// A worker silent this long has its block counted as failed (the wait of
// 5001 looks of 100 ms each).
constexpr int DEFAULT_WORKER_TIMEOUT_MS = 500100;
// A vault that fails this many block transfers in a row, none working in
// between, is left out of the rest of the run: a store that fails every
// request would otherwise hold a synchronisation for hours.
constexpr uint64_t FAILED_TRANSFERS_BEFORE_LEAVING_OUT = 10;

std::atomic<int> workerTimeoutMs{DEFAULT_WORKER_TIMEOUT_MS};
std::atomic<uint64_t> cacheCopyCounter{0};

// One copy between two vaults, shared by its workers.
struct Copy {
    EngineContext* ctx = nullptr;
    int source = 0, destination = 0;
    ListedBlockNames listed;  // the destination's, where it cannot refuse a name
    bool logEach = false;
    int workers = 1;

    std::mutex mutex;  // everything below
    std::condition_variable changed;
    std::vector<VaultBlock> stored;  // stored, not yet recorded
    uint64_t inFlight = 0;
    uint64_t copied = 0, bytesCopied = 0, errors = 0;
    bool abandoned = false;  // late reports are no longer recorded
    // Of the source and the destination: the block transfers that failed
    // there in a row; the one whose count reached the bound, or -1.
    uint64_t failedInARow[2] = {};
    int givenUp = -1;
};

// The tries of one block's transfer from or to a vault: the storage layer
// waits between them (5 s for S3) while the network fails, and gives up on
// a refusal (a 4xx reply, a refused login) after the one retry every first
// failure gets. A network outage shorter than the tries together costs no
// block, so it never counts towards leaving the vault out; the storage
// service's own transfers keep their attempts whatever this says.
constexpr int SYNC_TRANSFER_ATTEMPTS = S3_TRANSFER_ATTEMPTS;

// The object of the block in a slot: its path in the local vault, its name
// in a remote one.
std::string objectIn(const EngineContext* ctx, int slot, const std::string& hex) {
    return blockObjectPath(ctx, slot, hex);
}

// The size of the local vault's object of the block, or -1 when no regular
// file stands there.
int64_t localObjectSize(const EngineContext* ctx, const std::string& hex) {
    struct stat st;
    if (local_stat(localVaultOf(ctx, ctx), objectIn(ctx, 0, hex).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return (int64_t)st.st_size;
}

int64_t openFileSize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? (int64_t)st.st_size : -1;
}

// Where a worker's fetch left the source's object for the store.
struct FetchedObject {
    std::string file;     // the path the destination's upload reads
    bool cacheCopy = false;  // a download in the cache folder, deleted after use
    LocalHeldFile held;   // the local vault's object, held open (file names it)
};

// Fetches the source's object into a local file: the local vault's own
// file held open, or a download into the cache folder. 0, or 1 after its
// Debug line.
int fetchObject(Copy& c, int worker, const VaultBlock& b, const std::string& hex, FetchedObject* out) {
    EngineContext* ctx = c.ctx;
    int64_t size;
    if (c.source == 0) {
        int rc = local_hold_file(localVaultOf(ctx, ctx), objectIn(ctx, 0, hex).c_str(), &out->held);
        if (rc != 0) {
            std::string why = vaultCauseText(ctx, 0, systemErrorStatus(ctx, 0, rc, STORAGE_OP_FETCH));
            logMessage(nullptr, LOG_DEBUG,
                       "synchronization download problem [%d]->[%d], could not find block [%s] in cache; %s", 0,
                       c.destination, hex.c_str(), why.c_str());
            return 1;
        }
        out->file = out->held.path;
        size = openFileSize(out->held.fd);
    } else {
        // Into the cache folder, whatever the destination: the local vault
        // takes the object only once it is whole, below its folder.
        out->file = strFormat("%s/%s_sync_%llu", cacheFolderNow(ctx).c_str(), hex.c_str(), (ull)cacheCopyCounter.fetch_add(1));
        out->cacheCopy = true;
        int rc = vault_download(ctx, worker, c.source, out->file.c_str(), objectIn(ctx, c.source, hex).c_str(),
                                hex.c_str(), SYNC_TRANSFER_ATTEMPTS);
        if (rc != 0) {
            std::string why = vaultCauseText(ctx, c.source, lastStorageStatus());
            logMessage(nullptr, LOG_DEBUG,
                       "synchronization download problem [%d]->[%d], problem %d encountered downloading block [%s]; %s",
                       c.source, c.destination, rc, hex.c_str(), why.c_str());
            removeWorkFile(out->file);
            return 1;
        }
        struct stat st;
        size = lstat(out->file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (int64_t)st.st_size : -1;
    }
    // An object of another size than its row is not the block: it is not
    // handed on.
    if (size != b.bytes) {
        logMessage(nullptr, LOG_DEBUG,
                   "synchronization download problem [%d]->[%d], block [%s] is %lld bytes where %lld were stored",
                   c.source, c.destination, hex.c_str(), (long long)size, (long long)b.bytes);
        if (out->cacheCopy) removeWorkFile(out->file);
        return 1;
    }
    return 0;
}

// Moves the fetched object into the local vault, named without replacing
// anything: an object already stored under its name is judged only when
// the naming is refused (storeLocalBlockObject), kept when it deciphers to
// its name (the block is there already), kept aside and replaced when it
// is damaged (or does not decipher where the run judged the vault to be
// this key's), and never replaced when another key may have written it or
// it cannot be kept aside. 0, or an error number.
int moveIntoLocalVault(EngineContext* ctx, const std::string& fetched, const std::string& target) {
    return storeLocalBlockObject(localVaultOf(ctx, ctx), {.keys = {.settings = ctx, .identity = ctx}, .run = ctx},
                                 {.path = target.c_str(), .localPath = fetched.c_str(), .moveLocalFile = true});
}

// The worker's part: fetch and store one block. 0, or 1 for a failure that
// its log line explains; *faultSide: the side it failed on (0 the fetch
// from the source, 1 the store into the destination).
int copyBlockObject(Copy& c, int worker, const VaultBlock& b, int* faultSide) {
    EngineContext* ctx = c.ctx;
    std::string hex = digestToHex(b.digest);
    FetchedObject fetched;
    *faultSide = 0;
    if (fetchObject(c, worker, b, hex, &fetched) != 0) return 1;
    *faultSide = 1;
    std::string target = objectIn(ctx, c.destination, hex);
    int rc;
    StorageStatus status;
    if (c.destination == 0) {
        // A download moved into the local vault: written there without the
        // dispatch that counts such changes.
        rc = moveIntoLocalVault(ctx, fetched.file, target);
        noteBlockObjectChange(0, target.c_str());
        status = systemErrorStatus(ctx, 0, rc, STORAGE_OP_SEND);
    } else {
        // What stands under the name in the destination is judged before
        // anything is written over it, as for the backup's own sends.
        rc = writeBlockObjectIntoVault({.access = VaultAccess(ctx),
                                        .thread = worker,
                                        .slot = c.destination,
                                        .localPath = fetched.file.c_str(),
                                        .remoteName = target.c_str(),
                                        .hexName = hex.c_str(),
                                        .attempts = SYNC_TRANSFER_ATTEMPTS,
                                        .listed = &c.listed});
        status = lastStorageStatus();
    }
    if (fetched.cacheCopy) removeWorkFile(fetched.file);
    if (rc != 0) {
        std::string why = vaultCauseText(ctx, c.destination, status);
        logMessage(nullptr, LOG_ERROR,
                   "synchronization upload problem [%d]->[%d], problem %d encountered uploading block [%s]; %s",
                   c.source, c.destination, rc, hex.c_str(), why.c_str());
        return 1;
    }
    return 0;
}

// Counts a transfer in the runs of failures of the two sides: one that
// worked ends both, one that failed adds to its side's, which may give
// that side up. Under c.mutex.
void countTransfer(Copy& c, int rc, int faultSide) {
    if (rc == 0) {
        c.failedInARow[0] = c.failedInARow[1] = 0;
        return;
    }
    if (++c.failedInARow[faultSide] >= FAILED_TRANSFERS_BEFORE_LEAVING_OUT && c.givenUp < 0)
        c.givenUp = faultSide == 0 ? c.source : c.destination;
}

void reportBlock(Copy& c, const VaultBlock& b, int rc, int faultSide) {
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.inFlight--;
        if (!c.abandoned) {
            if (rc == 0) {
                c.stored.push_back(b);
                c.copied++;
                c.bytesCopied += (uint64_t)b.bytes;
            } else {
                c.errors++;
            }
            countTransfer(c, rc, faultSide);
        }
        c.changed.notify_all();
    }
    releaseBlockCredit();
    if (rc == 0 && c.logEach && c.ctx->debug)
        logMessage(nullptr, LOG_SYNC, c.destination == 0 ? "Transfered block [%s]" : "Transfered block 3 [%s]",
                   digestToHex(b.digest).c_str());
}

void skipBlock(Copy& c) {
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.inFlight--;
        c.changed.notify_all();
    }
    releaseBlockCredit();
}

// Records the blocks stored so far in the destination. 0, or SQLite's code.
int recordStored(Copy& c, std::unordered_set<int64_t>* destinationBlocks) {
    std::vector<VaultBlock> batch;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        batch.swap(c.stored);
    }
    if (batch.empty()) return 0;
    int rc = addVaultBlocks(&c.ctx->vaultDb[(size_t)c.destination], batch);
    if (rc != 0) {
        logMessage(nullptr, LOG_DEBUG, "SQL error %d on index: %d in [%s], reason [%s]; %s", rc, c.destination,
                   "addVaultBlocks", "recording the copied blocks",
                   databaseFailureText(&c.ctx->vaultDb[(size_t)c.destination], rc).c_str());
        std::lock_guard<std::mutex> lock(c.mutex);
        c.errors += batch.size();
        return rc;
    }
    for (const VaultBlock& b : batch) destinationBlocks->insert(b.blockID);
    return 0;
}

// Waits until no block is in flight. A worker that stays silent past the
// time-out counts as failed, and what it reports later is not recorded.
void waitForWorkers(Copy& c) {
    std::unique_lock<std::mutex> lock(c.mutex);
    uint64_t last = c.copied + c.errors;
    auto deadline = Clock::now() + std::chrono::milliseconds(workerTimeoutMs.load());
    while (c.inFlight > 0) {
        c.changed.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
        if (c.copied + c.errors != last) {
            last = c.copied + c.errors;
            deadline = Clock::now() + std::chrono::milliseconds(workerTimeoutMs.load());
        }
        if (c.inFlight > 0 && Clock::now() >= deadline) {
            logMessage(nullptr, LOG_DEBUG, "error TIMEOUT WAITING FOR %d:\tclose_sync_threads(%s)", c.destination,
                       slotLabel(c.ctx, c.destination));
            logMessage(nullptr, LOG_ERROR,
                       "%s: %llu block transfers did not end in time and are counted as failed",
                       slotLabel(c.ctx, c.destination), (ull)c.inFlight);
            c.errors += c.inFlight;
            c.abandoned = true;
            break;
        }
    }
}

// The vault the copy gave up on, or -1.
int givenUp(Copy& c) {
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.givenUp;
}

// Hands every block to the workers, recording what they stored as it
// comes, until a vault fails too many in a row. 0, -2 stopped, or -6 a
// recording failed.
// Where the destination cannot refuse a name, the listing the run keeps of
// its block folder (a check's, brought up to date) serves the copy's
// looks, so that the copy lists nothing itself.
void takeRunsListing(Copy& c) {
    EngineContext* ctx = c.ctx;
    if (c.destination == 0 || !ctx->keptListings || slotTakenNameCheck(ctx, c.destination) != TAKEN_NAME_LOOKED_AT)
        return;
    std::shared_ptr<const VaultListing> listing;
    ListingSource source;
    if (listBlockObjectsOnce(ctx, c.destination, 0, &listing, &source) != 0 || !listing) return;
    std::unordered_set<std::string> names;
    for (const ListedBlock& b : listing->blocks) names.insert(digestToHex(b.digest));
    takeListedNames(&c.listed, c.destination, blockObjectFolder(ctx, c.destination), std::move(names));
}

int copyBlocks(Copy& c, const std::vector<VaultBlock>& blocks, std::unordered_set<int64_t>* destinationBlocks) {
    EngineContext* ctx = c.ctx;
    takeRunsListing(c);
    initSyncThreads(ctx, c.workers);
    int result = 0;
    auto lastRecord = Clock::now();
    for (const VaultBlock& b : blocks) {
        if (stopRequested(ctx)) {
            result = -2;
            break;
        }
        if (givenUp(c) >= 0) break;
        {
            // The windows pace every block; a pause holds the workers too.
            // The uploads share one pace (storage/uploadpace.h), so the
            // limit is not divided among them.
            std::lock_guard<std::mutex> lock(s3CacheMutex);
            handleblackout(ctx, 1, 1);
        }
        if (stopRequested(ctx)) {
            result = -2;
            break;
        }
        acquireBlockCredit();
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            c.inFlight++;
        }
        submitRestoreTask([&c, b](int worker) {
            // A block still waiting when its vault was given up on is not
            // tried: it waits for the next run like the rest.
            if (givenUp(c) >= 0) return skipBlock(c);
            int faultSide = 0;
            int rc = copyBlockObject(c, worker, b, &faultSide);
            reportBlock(c, b, rc, faultSide);
        });
        status_session_touch();
        uint64_t copied, bytes;
        size_t waiting;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            copied = c.copied;
            bytes = c.bytesCopied;
            waiting = c.stored.size();
        }
        status_sync_progress(ctx, (int64_t)copied, (int64_t)bytes);
        if (waiting >= RECORD_BATCH || Clock::now() - lastRecord >= RECORD_EVERY) {
            lastRecord = Clock::now();
            if (recordStored(c, destinationBlocks) != 0) {
                result = -6;
                break;
            }
        }
    }
    logMessage(nullptr, LOG_DEBUG, "BEGIN: close_sync_threads() -- waiting on threads");
    waitForWorkers(c);
    freeRestoreThreads();
    // The windows pace the synchronisation alone: later uploads of the run
    // go at the normal speed again.
    uploadThrottle = ctx->maxupspeed;
    logMessage(nullptr, LOG_DEBUG, "END: close_sync_threads()");
    if (recordStored(c, destinationBlocks) != 0) result = -6;
    status_sync_progress(ctx, (int64_t)c.copied, (int64_t)c.bytesCopied);
    logMessage(nullptr, LOG_DEBUG, "Wrapping up sync step 1");
    return result;
}

// Leaves out the vault the copy gave up on. true when it gave one up.
bool leaveOutFailingVault(Copy& c) {
    int slot = givenUp(c);
    if (slot < 0) return false;
    logMessage(nullptr, LOG_ERROR,
               "%s: %llu block transfers in a row failed; leaving this vault out of the rest of the run",
               slotLabel(c.ctx, slot), (ull)FAILED_TRANSFERS_BEFORE_LEAVING_OUT);
    leaveVaultOut(c.ctx, slot, true);
    return true;
}

// ---- Objects taken back -------------------------------------------------------------

// Copies into the local vault, from the auxiliary mirror, each block the
// mirror holds at its recorded size. Both folders are worked below their
// roots without following a link. An object the vault holds under the
// name is judged only when the naming is refused (storeLocalBlockObject):
// it stays, or is kept aside first.
void takeBackFromMirror(EngineContext* ctx, const std::vector<VaultBlock>& blocks,
                        std::unordered_set<int64_t>* taken) {
    if (ctx->auxiliary.empty()) return;
    BeneathFolder mirror, vault;
    if (openBeneathRoot(ctx->auxiliary, &mirror) != 0 || openLocalVaultRoot(localVaultOf(ctx, ctx), &vault) != 0) return;
    std::string folder = layoutText(ctx, LAYOUT_VAULT);
    for (const VaultBlock& b : blocks) {
        if (stopRequested(ctx)) return;
        std::string hex = digestToHex(b.digest);
        std::string object = folder + "/" + hex;
        FdHolder from(openFileBeneath(mirror, object));
        if (from.fd < 0 || openFileSize(from.fd) != b.bytes) continue;
        std::string path = blockObjectPath(ctx, 0, hex);
        int rc = storeLocalBlockObject(localVaultOf(ctx, ctx), {.keys = {.settings = ctx, .identity = ctx}, .run = ctx},
                                       {.path = path.c_str(), .fd = from.fd});
        noteBlockObjectChange(0, hex.c_str());
        status_session_touch();
        if (rc != 0 || localObjectSize(ctx, hex) != b.bytes) {
            logMessage(nullptr, LOG_DEBUG, "Could not take block [%s] back from the auxiliary mirror [%s] (%d)",
                       hex.c_str(), joinPath(mirror.path, object).c_str(), rc);
            continue;
        }
        logMessage(nullptr, LOG_DEBUG, "Took block [%s] back into [%s] from the auxiliary mirror", hex.c_str(),
                   slotLabel(ctx, 0));
        taken->insert(b.blockID);
    }
}

// Of the blocks, those the slot holds at their recorded size: the local
// vault's by their files, a remote vault's by its listing. false when the
// slot could not be listed.
bool heldAsRecorded(EngineContext* ctx, int slot, const std::vector<VaultBlock>& blocks,
                    std::vector<VaultBlock>* held) {
    if (slot == 0) {
        for (const VaultBlock& b : blocks)
            if (localObjectSize(ctx, digestToHex(b.digest)) == b.bytes) held->push_back(b);
        return true;
    }
    std::shared_ptr<const VaultListing> listing;
    ListingSource source = LISTING_MADE;
    if (listBlockObjectsOnce(ctx, slot, blocks.size(), &listing, &source) != 0) return false;
    for (const VaultBlock& b : blocks) {
        const ListedBlock* found = listing->find(b.digest);
        if (found && (int64_t)found->bytes == b.bytes) held->push_back(b);
    }
    return true;
}

// Copies into `destination` the blocks `source` holds as recorded. The
// blockIDs stored go to *taken. false when the source could not say what
// it holds or could not give it all (its listing or its transfers failed,
// or the run stopped).
bool takeBackFrom(EngineContext* ctx, int source, int destination, const std::vector<VaultBlock>& wanted,
                  std::unordered_set<int64_t>* taken) {
    std::vector<VaultBlock> held;
    if (!heldAsRecorded(ctx, source, wanted, &held)) return false;
    if (held.empty()) return true;
    std::stable_sort(held.begin(), held.end(), [](const VaultBlock& a, const VaultBlock& b) { return a.bytes > b.bytes; });
    if (destination == 0) makeLocalVaultFolder(ctx, ctx, blockObjectFolder(ctx, 0));
    Copy c;
    c.ctx = ctx;
    c.source = source;
    c.destination = destination;
    c.workers = copyWorkers(ctx, source, destination);
    std::unordered_set<int64_t> stored;
    int rc = copyBlocks(c, held, &stored);
    for (const VaultBlock& b : held)
        if (stored.count(b.blockID)) {
            logMessage(nullptr, LOG_DEBUG, "Took block [%s] back into [%s] from [%s]", digestToHex(b.digest).c_str(),
                       slotLabel(ctx, destination), slotLabel(ctx, source));
            taken->insert(b.blockID);
        }
    bool leftOut = leaveOutFailingVault(c);
    return rc == 0 && !leftOut;
}

// Copies the block lists of the contents the source holds whole and the
// destination lacks or holds incomplete, when every block is in the
// destination. *lists: the lists copied. 0, -9 a recording failed, -10
// the lists could not be read.
int copyInodes(Copy& c, const std::unordered_set<int64_t>& destinationBlocks, uint64_t* lists) {
    EngineContext* ctx = c.ctx;
    DbHandle* source = &ctx->vaultDb[(size_t)c.source];
    DbHandle* destination = &ctx->vaultDb[(size_t)c.destination];
    *lists = 0;
    std::unordered_set<int64_t> sourceBlocks;
    std::unordered_map<int64_t, bool> held;  // content -> held whole
    int rc = readVaultBlockIds(source, &sourceBlocks);
    if (rc == 0)
        rc = forEachVaultInode(destination, [&](const InodeRows& inode) {
            held[inode.inodeID] = inodeRowsComplete(inode, &destinationBlocks);
            return true;
        });
    if (rc != 0) {
        std::string why = databaseFailureText(nullptr, rc);
        logMessage(nullptr, LOG_DEBUG, "SQL error %d in [%s], reason [%s]; %s", rc, "forEachVaultInode",
                   "reading the block lists", why.c_str());
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d %d) encountered when synchronizing VDB [%d] to [%d], reason [%s]; %s", rc,
                   -10, c.source, c.destination, "reading the block lists", why.c_str());
        return -10;
    }
    uint64_t missing = 0, waiting = 0;
    std::vector<InodeRows> batch;
    int result = 0;
    auto flush = [&] {
        if (batch.empty()) return true;
        int written = replaceVaultInodes(destination, batch);
        if (written != 0) {
            logMessage(nullptr, LOG_DEBUG, "2:SQL error %d in [%s], reason [%s]; %s", written,
                       "replaceVaultInodes", "recording the copied block lists",
                       databaseFailureText(destination, written).c_str());
            std::lock_guard<std::mutex> lock(c.mutex);
            c.errors += batch.size();
            result = -9;
            return false;
        }
        *lists += batch.size();
        batch.clear();
        return true;
    };
    rc = forEachVaultInode(source, [&](const InodeRows& inode) {
        auto found = held.find(inode.inodeID);
        if (found != held.end() && found->second) return true;
        if (!inodeRowsComplete(inode, &sourceBlocks)) return true;  // nothing whole to give
        missing++;
        // A list goes only with all its blocks: it must never name an
        // object the destination lacks.
        if (!inodeRowsComplete(inode, &destinationBlocks)) {
            waiting++;
            return true;
        }
        status_session_touch();
        batch.push_back(inode);
        return batch.size() < INODE_BATCH || flush();
    });
    if (rc == 0 && result == 0) flush();
    if (rc != 0) {
        logMessage(nullptr, LOG_FATAL,
                   "Internal error (SQL %d %d) encountered when synchronizing VDB [%d] to [%d], reason [%s]; %s", rc,
                   -10, c.source, c.destination, "reading the block lists", databaseFailureText(source, rc).c_str());
        return -10;
    }
    logMessage(nullptr, LOG_DEBUG,
               "NOTE-in-attached-db total_block_count:%llu, total_inodes_in_blocks_count:%llu, missing_inodes_count=%llu",
               (ull)destinationBlocks.size(), (ull)held.size(), (ull)missing);
    if (waiting)
        logMessage(nullptr, LOG_DEBUG, "%llu block lists wait for blocks that could not be copied to [%d]",
                   (ull)waiting, c.destination);
    return result;
}

}  // namespace

int copyWorkers(const EngineContext* ctx, int source, int destination) {
    // threads = 0: one block at a time, on the calling thread.
    if (ctx->threads == 0) return 1;
    int pool = syncPoolSize(ctx, std::thread::hardware_concurrency());
    // The storage service takes as many requests at once as the pool its
    // measured upload speed sizes, not the many an S3 store keeps in flight.
    if (slotPoolsByThroughput(ctx, source) || slotPoolsByThroughput(ctx, destination)) return pool;
    if (slotIsOverNetwork(ctx, source) || slotIsOverNetwork(ctx, destination))
        return std::max(pool, REMOTE_REQUESTS_IN_FLIGHT);
    return pool;
}

int syncPoolSize(const EngineContext* ctx, unsigned hardwareThreads) {
    int service = -1;
    for (int slot = 1; slot < SLOT_COUNT; slot++)
        if (slotIsEnabled(ctx, slot) && slotPoolsByThroughput(ctx, slot)) service = slot;
    int n = service > 0 ? (int)(ctx->throughputUp[(size_t)service] * 0.0625) + 2
                        : (hardwareThreads ? (int)hardwareThreads : 4);
    return n > MAX_SYNC_WORKERS ? MAX_SYNC_WORKERS : n;
}

// A store that fails every delete (a bucket policy that refuses DELETE, a
// gateway that answers 500) would cost each object its retries, 64 at a
// time, every run. So the run's first delete in a remote vault goes
// alone, and once a delete there failed after its retries (an object not
// found is no failure), the run asks that store for no more: the objects
// left are reported not deleted, with that failure as their cause, and one
// Warning names the store and its answer.
struct VaultDeleteLedger {
    std::mutex mutex;
    std::condition_variable settled;
    struct Store {
        bool answered = false;      // a delete there came back this run
        bool firstUnderWay = false; // the run's first delete there is under way
        bool failed = false;
        StorageStatus failure;      // the first failure's
    };
    std::array<Store, SLOT_COUNT> stores;
};

namespace {

VaultDeleteLedger::Store* deleteLedgerStore(EngineContext* ctx, int slot) {
    if (slot < 0 || slot >= SLOT_COUNT || !slotIsOverNetwork(ctx, slot)) return nullptr;
    return &ctx->deleteLedger->stores[(size_t)slot];
}

// True, with the cause, once a delete in the store failed this run.
bool deleteStoreFailed(EngineContext* ctx, int slot, StorageStatus* failure) {
    VaultDeleteLedger::Store* store = deleteLedgerStore(ctx, slot);
    if (!store) return false;
    std::lock_guard<std::mutex> lock(ctx->deleteLedger->mutex);
    if (store->failed) *failure = store->failure;
    return store->failed;
}

// Whether a delete may be asked of the store now: false, with the cause,
// once one there failed. The run's first delete there is asked alone: the
// others wait for its answer.
bool takeDeleteTurn(EngineContext* ctx, int slot, StorageStatus* failure) {
    VaultDeleteLedger::Store* store = deleteLedgerStore(ctx, slot);
    if (!store) return true;
    std::unique_lock<std::mutex> lock(ctx->deleteLedger->mutex);
    ctx->deleteLedger->settled.wait(lock, [&] { return !store->firstUnderWay; });
    if (store->failed) {
        *failure = store->failure;
        return false;
    }
    if (!store->answered) store->firstUnderWay = true;
    return true;
}

// The store's answer to a delete; the first failure of the run is said in
// the one Warning.
void noteDeleteAnswer(EngineContext* ctx, int slot, bool failed, const StorageStatus& status) {
    VaultDeleteLedger::Store* store = deleteLedgerStore(ctx, slot);
    if (!store) return;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(ctx->deleteLedger->mutex);
        store->answered = true;
        store->firstUnderWay = false;
        if (failed && !store->failed) {
            store->failed = true;
            store->failure = status;
            first = true;
        }
    }
    ctx->deleteLedger->settled.notify_all();
    if (first)
        logMessage(nullptr, LOG_WARNING,
                   "The store of vault %s failed a delete after its retries (%s): this run asks it to delete nothing "
                   "more, and the objects it was to delete there stay for now",
                   slotLabel(ctx, slot), storageStatusText(status).c_str());
}

// True when the store could not delete the object: a failure, not an
// object that was not there.
bool deleteFailed(int rc, const StorageStatus& status) {
    return rc != 0 && !readFoundNothing(status);
}

}  // namespace

void deleteVaultObjects(EngineContext* ctx, int slot, const std::vector<std::string>& objects,
                        const DeletionEvidenceOf& evidenceOf,
                        const std::function<void(size_t index, const ObjectDeletion& outcome)>& done) {
    if (objects.empty()) return;
    if (!ctx->deleteLedger) ctx->deleteLedger = std::make_shared<VaultDeleteLedger>();
    std::mutex reporting;
    initSyncThreads(ctx, copyWorkers(ctx, slot, slot));
    for (size_t i = 0; i < objects.size() && !stopRequested(ctx); i++) {
        acquireBlockCredit();
        submitRestoreTask([&, i](int worker) {
            ObjectDeletion outcome;
            // A store that failed a delete already is asked nothing more,
            // not even the reads of the evidence.
            if (!deleteStoreFailed(ctx, slot, &outcome.status)) {
                // The owner first: in a vault not judged this key's nothing
                // is read, nor deleted.
                outcome.evidence = vaultJudgedThisKeys(ctx, slot) ? evidenceOf(i, worker) : DELETION_UNREAD;
                DeletionGrant grant = mayDeleteFromVault(ctx, slot, outcome.evidence);
                outcome.kept = !grant;
                if (grant && takeDeleteTurn(ctx, slot, &outcome.status)) {
                    int rc = vault_delete(ctx, slot, objects[i].c_str(), grant, worker);
                    outcome.deleted = rc == 0;
                    outcome.status = lastStorageStatus();
                    // A delete cut short by a stop says nothing of the store.
                    noteDeleteAnswer(ctx, slot, deleteFailed(rc, outcome.status) && !stopRequested(ctx),
                                     outcome.status);
                }
            }
            {
                std::lock_guard<std::mutex> lock(reporting);
                done(i, outcome);
            }
            releaseBlockCredit();
        });
    }
    freeRestoreThreads();
}

bool takeBackBlockObjects(EngineContext* ctx, int slot, const std::vector<VaultBlock>& blocks,
                          std::unordered_set<int64_t>* taken) {
    if (slot == 0) takeBackFromMirror(ctx, blocks, taken);
    bool whole = true;
    for (int source = 0; source < SLOT_COUNT; source++) {
        if (stopRequested(ctx) || !maintainedVault(ctx, slot)) return false;
        if (source == slot || !maintainedVault(ctx, source)) continue;
        std::vector<VaultBlock> wanted;
        for (const VaultBlock& b : blocks)
            if (!taken->count(b.blockID)) wanted.push_back(b);
        if (wanted.empty()) return true;
        if (!takeBackFrom(ctx, source, slot, wanted, taken)) whole = false;
    }
    return whole && !stopRequested(ctx);
}

void setSyncWorkerTimeoutForTests(int milliseconds) {
    workerTimeoutMs = milliseconds > 0 ? milliseconds : DEFAULT_WORKER_TIMEOUT_MS;
}

int synchronizeVDB(EngineContext* ctx, int source, int destination, const char* text, int logEach) {
    DbHandle* from = &ctx->vaultDb[(size_t)source];
    DbHandle* into = &ctx->vaultDb[(size_t)destination];
    logMessage(nullptr, LOG_DEBUG, "synchronizeVDB() [%d] -> [%d] [%s]", source, destination, into->path.c_str());

    std::unordered_set<int64_t> destinationBlocks;
    std::vector<VaultBlock> missing;
    uint64_t missingBytes = 0;
    int rc = readVaultBlockIds(into, &destinationBlocks);
    if (rc == 0)
        rc = forEachVaultBlock(from, true, [&](const VaultBlock& b) {
            if (destinationBlocks.count(b.blockID) == 0) {
                missing.push_back(b);
                missingBytes += (uint64_t)b.bytes;
                if (missing.size() % 5000 == 0) status_session_touch();
            }
            return true;
        });
    if (rc != 0) {
        logMessage(nullptr, LOG_FATAL, "synchronization DB error encountered [%s], please contact technical support.",
                   "the block rows could not be read");
        return -1;
    }

    Copy c;
    c.ctx = ctx;
    c.source = source;
    c.destination = destination;
    c.logEach = logEach != 0;
    c.workers = copyWorkers(ctx, source, destination);
    int result = 0;
    if (!missing.empty()) {
        if (destination == 0) makeLocalVaultFolder(ctx, ctx, blockObjectFolder(ctx, 0));
        logMessage(nullptr, LOG_DEBUG, "THREADING       initializing synchronize max_threads[%d]", c.workers);
        logMessage(nullptr, LOG_DEBUG, "%s -- %llu blocks (%llu bytes) will be transferred", text, (ull)missing.size(),
                   (ull)missingBytes);
        status_sync_start(ctx, 0, (int64_t)missing.size(), 0, (int64_t)missingBytes, text);
        result = copyBlocks(c, missing, &destinationBlocks);
    }
    uint64_t lists = 0;
    // A vault given up on is left out: its lists wait for the next run.
    bool leftOut = leaveOutFailingVault(c);
    if (result == 0 && !leftOut) result = copyInodes(c, destinationBlocks, &lists);

    if (c.errors)
        logMessage(nullptr, LOG_ERROR,
                   "%s: %llu errors encountered, transferred (synchronized) %llu blocks (%llu files).  You can run in "
                   "verbose mode to determine which blocks are missing.  We suggest you run engine with -sync 1 to try "
                   "and recover the bad blocks.",
                   slotLabel(ctx, destination), (ull)c.errors, (ull)c.copied, (ull)lists);
    else if (c.copied || lists)
        logMessage(nullptr, LOG_SYNC, "%s: transferred (synchronized) %llu blocks (%llu files)",
                   slotLabel(ctx, destination), (ull)c.copied, (ull)lists);
    if (saveDbHandle(into) != 0 && result == 0) result = -6;
    if (c.errors) return (int)std::min<uint64_t>(c.errors, 0x7fffffff);
    return result;
}
