// Block differencing of one file: the file is cut into blocks of at most
// one block length by a rolling checksum that finds blocks already known to
// the rhashtable at any byte offset, hashed whole (its SHA-256 gives the
// file version's inode ID), and every block is appended to the file's block
// list as a duplicate of a known block or as a new block.
//
// The cut: starting at offset s, with held = min(2L, size - s) bytes ahead,
// the windows of L bytes at s, s+1, ... are tested in order (L positions, or
// in the last stretch every full window up to the end of the file); the
// first window whose key and SHA-256 match a known block is a duplicate, the
// bytes before it one block of their own; with no match the first L bytes
// are a new block. The bytes left after the last full window form one final
// block. So the blocks follow each other, add up to the file, and a new
// block is L bytes long except before a match and at the end. A file of 0
// bytes is one block of 0 bytes; a file whose length is a multiple of L has
// no 0-byte tail.
#pragma once

#include <cstdint>
#include <vector>

#include "backup/backup_run.h"
#include "backup/blocklist.h"
#include "backup/rhashtable.h"
#include "foundation/rawbytes.h"

struct RunState;

constexpr uint32_t BACKUP_BLOCK_LENGTH = 1048576;

// The cut's results (CUT_STOPPED, ...) are those of a file's block list
// (backup/blocklist.h).

// The rolling key of a run of bytes: a = the sum of the bytes, b = the sum
// of the running values of a, both modulo 2^32; key = a + b * 2^32. The key
// of the empty run is 0.
uint64_t rollingKey(const uint8_t* bytes, uint64_t length);
// The key of the window of `length` bytes moved on by one byte: `out`
// leaves at the front, `in` enters at the back.
inline uint64_t rollKey(uint64_t key, uint8_t out, uint8_t in, uint32_t length) {
    uint32_t a = static_cast<uint32_t>(key) - out + in;
    uint32_t b = static_cast<uint32_t>(key >> 32) - length * static_cast<uint32_t>(out) + a;
    return uint64_t(a) | (uint64_t(b) << 32);
}

// One block of the cut.
struct CutBlock {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t key = 0;
    int64_t blockID = 0;
    uint8_t digest[32] = {};
    int known = 0;       // 1: matched a known block; 0: new, inserted into the table
    uint32_t owner = 0;  // for a known block: the owner of the entry it matched
};

// Receives each block in file order with its bytes (valid during the call
// only); a non-zero result ends the cut with that result.
using CutBlockSink = int (*)(void* arg, const CutBlock* block, const uint8_t* bytes);

struct CutOptions {
    uint32_t blockLength = BACKUP_BLOCK_LENGTH;
    // Threads the cut may use beside the calling one (whole-file hash and
    // hashing ahead of the cut); 0 does everything on the calling thread.
    int helperThreads = 0;
    // The table owner of the file's inserts and look-ups (0: the file sees
    // and adds entries as owner 0; only for tools and tests).
    uint32_t owner = 0;
};

struct CutOutcome {
    uint8_t fileDigest[32] = {};
    uint64_t size = 0;
    uint64_t blocks = 0;
    uint64_t newBlocks = 0;
    uint64_t newBytes = 0;
    uint64_t verifications = 0;  // SHA-256 computed to confirm a key hit
    // Older files still in progress whose entries this file matched.
    std::vector<uint32_t> dependencies;
};

// Cuts the open file `fd` (read from its current offset, which must be 0)
// against the table. run may be null (no stop flags). 0, a positive error
// number of a failed read, ENOMEM, CUT_STOPPED, CUT_SIZE_CHANGED,
// CUT_NOT_REGULAR, or the sink's result.
int cutFileIntoBlocks(const RunState* run, int fd, rhashtable* table, const CutOptions& options,
                      CutBlockSink sink, void* sinkArg, CutOutcome* outcome);
// The same for a file whose whole content is in memory (a small file's
// private copy): `size` bytes at `bytes`.
int cutBytesIntoBlocks(const RunState* run, const uint8_t* bytes, uint64_t size, rhashtable* table,
                       const CutOptions& options, CutBlockSink sink, void* sinkArg, CutOutcome* outcome);

// Whole-file hash: SHA-256 of the file read in 4 MiB reads; returns the fold
// (0 with *error set: 1 the file has size 0 or is missing, 2 it cannot be
// opened or read, 3 no memory).
int64_t blockDifferentialInodeIDFile(const char* path, uint8_t digest[32], int progress, int* error);

// What the backup of one file needs: the file, the row to record it in,
// the transfer slots, and the pass's figures for its progress rows.
struct FileBackupRequest {
    BackupRun run;
    const int* runFlags = nullptr;
    rhashtable* table = nullptr;
    const char* name = nullptr;  // the source path, as logged and recorded
    const char* path = nullptr;  // the copy that is read (a file)
    // A small file's copy in memory; when set, path is not read.
    const RawBytes* content = nullptr;
    uint64_t fileID = 0;
    uint64_t modifyDate = 0;
    uint64_t backupDate = 0;
    uint32_t blockLength = 0;    // 0: BACKUP_BLOCK_LENGTH
    int threadBase = 0;
    int slotsToUse = 0;
    int slotsToPrepare = 0;
    int progress = 0;            // 1: write progress rows
    int record = 1;              // 1: record the version when all went well
    // The pass's figures, shown in the progress rows.
    uint64_t totalFiles = 0;
    uint64_t totalBytes = 0;
    uint64_t fileNumber = 0;
    uint64_t bytesDone = 0;
    uint64_t errors = 0;
    uint64_t sourceBytesBefore = 0;
    const char* stage = nullptr;
    // The Files row to record the version in, with the source's facts (null:
    // the fileID's row marked with inodeID 0).
    const FileRowFacts* row = nullptr;
};

// Backs up one file: cuts the copy at `path`, appends every block to a new
// block list, waits for its transfers, waits for the older files whose
// blocks it shares, and records the version when all went well. Returns the
// list (its result 0 when the file was backed up), or null when the list or
// its work memory cannot be allocated.
BlockList* blockDifferentialBackupFile(const FileBackupRequest& request);

// The same in two steps, so that the calling thread can go on with the next
// file while this one's blocks are still being stored: the cut (its new
// blocks handed to the list's transfer slots), then the end (the wait for
// the transfers and for the older files it depends on, the recording, the
// owner's close). cutFileForBackup gives null only when no list could be
// made; finishFileBackup takes the cut over and gives its list (null for
// null).
struct BackupFileCut;
BackupFileCut* cutFileForBackup(const FileBackupRequest& request);
BlockList* finishFileBackup(BackupFileCut* cut);
// The end without waiting for the recording: the calling thread waits for
// the transfers and the older files, then the recorder records the file and
// calls `ended` with its list (on the recorder's thread; on the calling
// thread when nothing is recorded or no recorder runs).
void finishFileBackupLater(BackupFileCut* cut, void (*ended)(void* arg, BlockList* list), void* arg);
