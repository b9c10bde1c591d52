// Block transfer threads: the new blocks of a large file are compressed,
// encrypted, stored in the local vault and sent to the remote vaults on
// threads of their own while the block differencing goes on cutting the
// file. Each block list carries up to 32 transfer slots; a slot holds one
// block from the moment it is handed over until its result is collected
// (when the slot is next used, or by the final wait of the file).
//
// With an S3 or storage-service vault among those a pass sends blocks to,
// the sends themselves go to the pass's send workers (as many as the
// requests a synchronisation keeps in flight, each with its own client and
// kept-alive connection): a request waits on the network, not on a
// processor, so the thread that stored the block goes on with the next one
// or the next file, and the file's sends are collected before its rows are
// written (collectBlockSends).
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

#include "backup/backup_run.h"
#include "backup/blocklist.h"
#include "foundation/engine_limits.h"

struct EngineSettings;
struct RunState;

constexpr int TRANSFER_SLOT_COUNT = 32;

struct TransferSlot {
    int32_t result = 0;  // the block's outcome (0: stored in every vault it went to)
    BackupRun run;
    int flags[SLOT_COUNT] = {};  // the vaults this block goes to
    std::vector<uint8_t> plain;  // the block's bytes, kept until the thread is done
    uint8_t digest[32] = {};
    uint64_t plainBytes = 0;
    uint64_t storedSize = 0;    // size of the block object, set by the thread
    int32_t entryIndex = -1;    // the list entry of the block
    int32_t threadNumber = 0;   // the S3 client number before the base is added
    int32_t base = 0;
    BlockList* list = nullptr;  // the list the block belongs to
    bool sendsQueued = false;   // its remote sends went to the send workers (the list counts the block)
    uint8_t busy = 0;           // read and written under blockListMutex
    // The slot's thread stores one block after the other until the list is
    // freed (its compressor and buffers are made once, not per block).
    // Under blockListMutex: work, a block waits for the thread; quit, the
    // thread is to end.
    bool work = false;
    bool quit = false;
    std::condition_variable wake;
    bool hasThread = false;
    pthread_t thread{};
};

// Sends the block object at `encPath` to every remote slot (1-7) flagged.
// The sum of the results of the uploads made (0 when all succeeded or none
// was due); a failure in one vault does not stop the others.
int sendBlockToVaults(const BackupRun& run, const int* flags, int threadNumber, int base, const char* encPath,
                      const char* remoteName, const char* hexName);

// A new block of a list on its way into the vaults.
struct NewBlock {
    const int* flags = nullptr;  // the vaults it goes to (SLOT_COUNT flags)
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
    const uint8_t* digest = nullptr;  // 32 bytes
    BlockList* list = nullptr;        // null: not a list's (its sends are never queued)
    int entryIndex = -1;
    int threadNumber = 0;  // the S3 client number wanted for a send made here, before the base is added
    int base = 0;
};

// Stores the block as storeBlockObject does, except that while the pass's
// send workers run its remote sends are queued for them (the call waits
// while many are queued) and *queued is set: the list then counts the
// stored block when it collects its sends. 0, or the code of the first
// step that failed here.
int storeNewBlock(const BackupRun& run, const NewBlock& block, uint64_t* storedSize, bool* queued);

// A list's block stored as storeNewBlock does, and counted in its list once
// stored (a queued one is counted when the list collects its sends).
int storeListBlock(const BackupRun& run, const NewBlock& block);

// The code of a failed send of the list that ended meanwhile, taken by the
// cut (which stops there as at a failed block), or 0.
int takeFailedBlockSend(BlockList* list);
// Waits until none of the list's sends is on the send workers (before the
// list is freed).
void awaitBlockSends(BlockList* list);

// The pass's send workers: started when a vault the pass sends blocks to
// is reached over the network (and threads are allowed), ended with the
// scope once every list is freed. They keep many sends in flight
// (REMOTE_REQUESTS_IN_FLIGHT); to a vault of the storage service at most
// as many as the backup pool its measured upload speed sizes
// (backupPoolSize), and only that many workers when no other vault of the
// pass is over the network.
struct BlockSendWorkers {
    BlockSendWorkers(const EngineSettings* settings, const RunState* run, const int runFlags[SLOT_COUNT]);
    ~BlockSendWorkers();
    BlockSendWorkers(const BlockSendWorkers&) = delete;
    BlockSendWorkers& operator=(const BlockSendWorkers&) = delete;
};
// The send workers running (0 when sends are made where the block is stored).
int blockSendWorkerCount();

// Stores the slot's block and keeps the result (the slot's thread does it
// for each block handed to it).
void blockTransferThread(TransferSlot* slot);

// Hands a block over to an idle slot of the list, waiting for one while
// all are busy; a slot's earlier block is collected first. 0 when the
// block was handed over (or, when no thread could start, stored on the
// calling thread); otherwise the code of the earlier block on the slot that
// failed, or -1 when a stop flag ended the wait.
int handBlockToSlot(const BackupRun& run, BlockList* list, const int flags[SLOT_COUNT], const uint8_t* bytes,
                    uint64_t length, const uint8_t digest[32], int entryIndex);

// Adds a stored block's size to its entry and to the list's counters.
void accountStoredBlock(BlockList* list, int entryIndex, uint64_t plainBytes, uint64_t storedSize);

// The list's slots (slotsPrepared of them); freeTransferSlots joins any
// thread still attached.
TransferSlot* newTransferSlots(int count);
void freeTransferSlots(TransferSlot* slots, int count);
