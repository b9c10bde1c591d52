// The block list of one file: its blocks in file order as the block
// differencing cuts them, the file's identity, counters and outcome, and the
// transfer slots that send its new blocks to the remote vaults.
//
// The differencing only appends (blockList_backup), waits for the file's
// transfers (waitTransferThreads) and records the cut file
// (recordFileVersion); how a new block becomes a stored block object is the
// block list's business.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/backup_run.h"
#include "catalogue/recording.h"

struct DbHandles;

// Results of the cut of a file (backup/blockdiff.h), kept in its list's
// `result`, beside 0, a positive error number of a failed read and ENOMEM
// of a failed insert.
constexpr int CUT_STOPPED = -30;           // a stop flag ended the cut
constexpr int CUT_SIZE_CHANGED = -31;      // the file ended early or went on past its size
constexpr int CUT_DEPENDENCY_FAILED = -32; // a file whose blocks this one shares was not recorded
constexpr int CUT_NOT_REGULAR = -33;       // the descriptor is no regular file

// Logs why a file's cut failed with `rc` (codes the block list returned
// were logged where they arose, unless a positive error number): the cut's
// lines, which a failed block send of the list logs too.
void logCutFailure(const char* name, int rc);

// One block of the list: as the vault databases record it.
using BlockListEntry = VersionBlock;

// Defined with the transfer threads (backup/transfer.h).
struct TransferSlot;

// A block send the pass's send workers made for a list (backup/transfer.h):
// the block's entry, its sizes for the list's counters, and the outcome.
struct BlockSendOutcome {
    int32_t entryIndex = -1;
    uint64_t plainBytes = 0;
    uint64_t storedSize = 0;
    int32_t rc = 0;
};

// The Files row a recorded version goes to, and the facts of the source
// file the version is recorded with.
struct FileRowFacts {
    int64_t rowid = 0;   // the row (0: the row of the fileID still marked with inodeID 0)
    int64_t mtime = 0;   // exact modification time in FileTime ticks (0: keep the row's)
    int64_t btime = 0;   // exact backup time in FileTime ticks (0: not known)
    int64_t uid = -1;    // owner ids (-1: keep the row's)
    int64_t gid = -1;
};

struct BlockList {
    int32_t result = 0;  // 0 while all is well, else the file's error code
    std::string name;    // display name (the source path)
    std::string path;    // the copy that is read
    int64_t inodeID = 0; // 0 until computed; -2 for an empty file
    int64_t sumID = 0;   // fold of the file digest (0 for an empty file)
    uint64_t size = 0;   // size of the copy when the list was made
    uint64_t newStoredBytes = 0;
    uint64_t storedBytes = 0;
    uint8_t fileDigest[32] = {};
    double elapsedSeconds = 0;
    int32_t entryCount = 0;
    std::vector<BlockListEntry> entries;
    uint64_t newPlainBytes = 0;
    int32_t slotsToUse = 0;  // transfer slots new blocks may use (0: send on the calling thread)
    int32_t threadBase = 0;
    int32_t slotsPrepared = 0;
    TransferSlot* slots = nullptr;  // owned by the transfer threads' code
    const int* runFlags = nullptr;
    uint32_t tableOwner = 0;  // the file's owner token in the pass's rhashtable
    int storeSlots[8] = {};   // the vaults that take the file's blocks and record it
    FileRowFacts row;
    // The list's block sends on the send workers (backup/transfer.h),
    // under their lock: those in flight, the stored ones not yet counted,
    // and the first that failed (its code and entry; taken once the cut or
    // a collection logged it).
    int32_t sendsInFlight = 0;
    std::vector<BlockSendOutcome> sendsEnded;
    int32_t sendFailure = 0;
    int32_t sendFailureEntry = -1;
    bool sendFailureTaken = false;
};

// A new list for the file (its size read from `path`, 0 when missing), or
// null when it cannot be allocated.
BlockList* newBlockList(const BackupRun& run, const int* runFlags, const char* name, const char* path,
                        int slotsToUse, int threadBase, int slotsToPrepare);
// Frees the list (null allowed). 0.
int freeBlockList(BlockList* list);

// Appends one block. `bytes` (length bytes) are valid during the call only.
// duplicate: 0 a new block; 1 a block stored before this pass (found in the
// reference vault: every other vault of the run that does not list it gets
// it now); 2 a block that a file of this pass stores (that file is recorded
// before this one, or this one is not). digest: the block's SHA-256, given
// for duplicates too. 0, or the block's error code.
int blockList_backup(const BackupRun& run, const int* runFlags, BlockList* list, int duplicate, const uint8_t* digest,
                     int64_t blockID, uint64_t rollingKey, const uint8_t* bytes, uint64_t length);

// Waits for the file's transfer slots. 0, or the result of the last slot
// whose send failed.
int waitTransferThreads(BlockList* list);

// Waits for the list's block sends still on the send workers and counts
// the blocks they stored; a file's rows are written only after this. 0,
// or the code of a failed send (logged as the cut logs a block that
// failed, unless the cut already took it).
int collectBlockSends(BlockList* list);

// Records the cut file: Blocks and Inodes rows in the vault databases of the
// run, then its Sums row and Files row (inodeID, sumID, dates, ver 1) in
// fs.db. Every block of the list must reach the rows of every vault
// database written, duplicates included. Called only when every block was
// stored. 0, or the code of the step that failed.
int recordFileVersion(DbHandles* dbs, const int* runFlags, BlockList* list, uint64_t fileID, uint64_t modifyDate,
                      uint64_t backupDate);

// The same recording made by the pass's recorder thread while the caller
// goes on: `then` gets the outcome (as recordFileVersion's) on the
// recorder's thread, once the file's turn is recorded and no lock is held.
// false when no recorder runs (outside a pass): the caller records itself.
struct QueuedRecording {
    DbHandles* dbs = nullptr;
    BlockList* list = nullptr;
    uint64_t fileID = 0, modifyDate = 0, backupDate = 0;
    void (*then)(void* arg, int rc) = nullptr;
    void* thenArg = nullptr;
};
bool queueFileRecording(const QueuedRecording& recording);
