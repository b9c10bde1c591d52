// The restore workers: a pool of threads that fetch block objects from a
// vault, decrypt them and check them against their names, fed from one
// queue. The pool lives from the start of a restore command to its end
// and is joined when it is freed. With the setting threads = 0, or when no
// worker thread could be started, every task runs on the calling thread.
//
// How many blocks are in flight (fetched or being fetched, not yet written
// to their file) is bounded by block credits, so memory stays bounded
// however far the fetch runs ahead of the writing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct EngineSettings;
struct RunState;
struct StorageStatus;
struct VaultAccess;

// The pool size: twice the hardware threads (4 when that is 0); with an
// enabled storage-service remote (the last one in slot order) at most
// int(its upload figure in Mbit/s x 0.0625) + 2; clamped to 2..32.
int restorePoolSize(const EngineSettings* settings, const RunState* run, unsigned hardwareThreads);

// True when the vault a restore takes first (the best download figure, the
// local vault first of equal ones) is one over the network.
bool restoreReadsOverNetwork(const EngineSettings* settings, const RunState* run);
// Creates the pool once per command (later calls do nothing until it is
// freed). 0; a worker that cannot be started is logged, and with none
// started the work runs on the calling thread. A restore that reads over
// the network gets at least REMOTE_REQUESTS_IN_FLIGHT workers, of which
// no more than the pool size decrypt at once.
int initRestoreThreads(const EngineSettings* settings, const RunState* run);
// The same pool for the block copies of vault synchronisation, with
// `count` workers (at least 1), once per copy.
int initSyncThreads(const EngineSettings* settings, int count);
// Lets the queued tasks run, joins the workers and frees the pool.
void freeRestoreThreads();
// Workers running; 0 when tasks run on the calling thread.
int restoreWorkerCount();

// How a queued task gets a worker: a sleeping one woken at once (a task
// that waits for the network), or one already awake unless work piles up
// (a task that is soon done: a block of the local vault). A task queued in
// a batch waits until the calling thread has queued a few more (or calls
// flushRestoreTasks); the batch then runs on one worker, task after task:
// for the small files of the local vault.
enum TaskWake { WAKE_AT_ONCE, WAKE_WHEN_BACKLOGGED, WAKE_IN_BATCH };

// Queues a task. A worker runs it with its own index (0 .. n-1, also its
// S3 client number); without workers it runs at once, with index 0.
void submitRestoreTask(std::function<void(int worker)> task, TaskWake wake = WAKE_AT_ONCE);
// Queues the calling thread's batch as it is. Whoever waits for the tasks
// it queued calls it first (waiting for a block credit does it itself).
void flushRestoreTasks();

// Takes one block credit, waiting while all are out; gives one back.
void acquireBlockCredit();
void releaseBlockCredit();
void releaseBlockCredits(uint64_t count);

// Block buffers go round: a fresh megabyte costs page faults and zero
// filling on every block, which a reused one does not. A buffer taken keeps
// whatever size it had; one given back may be reused by any thread.
std::vector<uint8_t> takeBlockBuffer();
void returnBlockBuffer(std::vector<uint8_t>&& buffer);

// One block object of a stored version. It holds nothing of its own on
// the heap: the workers that free it are not the thread that made it.
struct RestoreBlockRef {
    int slot = 0;
    int64_t blockID = 0;
    uint64_t index = 0, count = 0;
    uint8_t digest[32] = {};
    char hex[65] = {};                    // its 64 hex digits
    const std::string* folder = nullptr;  // the vault's block folder, kept by the caller
};
// The local object path (slot 0) or the remote object name: the block
// folder, "/" and the hex digits.
std::string restoreBlockObject(const RestoreBlockRef& block);
// The object the calling thread's last fetchRestoreBlock read, as it was
// stored, when that fetch ended in BLOCK_DECRYPT_FAILED or BLOCK_DAMAGED:
// the object is judged, and kept aside, from it.
std::vector<uint8_t> lastFetchedObject();

enum BlockFetchResult : int {
    BLOCK_OK = 0,
    BLOCK_READ_FAILED = 1,      // the local object could not be read
    BLOCK_DOWNLOAD_FAILED = 2,  // not found, or not writable in the cache
    BLOCK_DECRYPT_FAILED = 3,
    BLOCK_DAMAGED = 4,          // its content does not match its name
    BLOCK_STOPPED = 5,
};

// The block fetch step: the object's bytes, decrypted and checked against
// the block's digest when the version is stored block by block
// (perBlockDecryption 1), else as stored. *bytes should come from
// takeBlockBuffer; its old content is replaced. *fetched gets the object's
// stored size. Remote objects pass through a file in the cache folder,
// named after the block and `tag` (so that files in flight at the same
// time never share one) and deleted after reading. A local object that
// cannot be read gives BLOCK_READ_FAILED, a remote one that cannot be had
// BLOCK_DOWNLOAD_FAILED, and *cause (when given) why, as a storage
// operation's status (the system's error number, libcurl's code, the
// server's status); the caller says what it does about it. An object the
// store refused because its bytes do not match its name is no failed
// read: its bytes are judged as any store's are (stored block by block:
// BLOCK_DECRYPT_FAILED or BLOCK_DAMAGED), and where the caller takes the
// object as stored it is BLOCK_DAMAGED, with the bytes in
// lastFetchedObject (and *cause says the store refused it). A block
// stored block by block whose object under its name is not there, or is
// not the block with the installed key, is looked for among the copies kept
// aside beside its name (foundation/keepaside.h), newest first: the first
// that deciphers to the block gives it (BLOCK_OK), while *cause and
// lastFetchedObject still tell of the object under the name; what the
// store logged of that read (a bucket's Errors for a name that holds
// nothing) is then a Debug line, and stands as it was only where no kept
// copy gives the block.
int fetchRestoreBlock(VaultAccess access, int worker, const RestoreBlockRef& block, int perBlockDecryption,
                      uint64_t tag, std::vector<uint8_t>* bytes, uint64_t* fetched, StorageStatus* cause = nullptr);

// True when a copy kept aside beside the block's name in the slot's block
// folder deciphers with the installed key to the block: the vault holds the
// block there whatever stands under its name, and a restore takes it from
// there. Lists the folder once (kept while no block object of the slot
// changes), and reads only the copies of that name. *from (when given):
// the name of the copy that holds it.
bool keptCopyHoldsBlock(VaultAccess access, int worker, int slot, const std::string& folder,
                        const uint8_t digest[32], std::string* from = nullptr);
