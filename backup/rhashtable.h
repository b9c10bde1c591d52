// The rhashtable: the in-memory index of known blocks that lets the block
// differencing recognise a stored block at any byte offset of a file. It maps
// a block's rolling key (the rh column of a vault database's Blocks rows) to
// its BlockId. A key hit is only a candidate; it matches when the fold of the
// SHA-256 of the candidate bytes equals the stored BlockId.
//
// The pass builds one table, loads it from the reference vault, lets every
// file of the pass look up and insert blocks, and destroys it at the end.
//
// Threads: every operation may run on any thread at once. Look-ups start
// with a lock-free filter of known keys (cheap enough to ask at every byte
// offset); only a filter hit reads the table, under the lock of one of many
// shards, and the SHA-256 of a candidate is always computed outside any lock.
//
// Owners: a file takes an owner token before it inserts its new blocks, and
// closes it once it knows whether the file was recorded. A failed file's
// entries are withdrawn. Entries of a file still in progress are seen only
// by itself and by files that started after it; such a later file depends
// on the earlier one and must not be recorded before it, nor when it fails
// (see rhashtab_awaitOwner). Dependencies thus always point to older files,
// so waiting for them never deadlocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct DbHandle;
struct DbHandles;
struct EngineSettings;
struct RunState;
struct rhashtable;

// Owner 0 holds the entries loaded from a vault database: blocks stored and
// recorded before this pass.
constexpr uint32_t RH_OWNER_STORED = 0;

// State of an owner.
enum RHashOwnerState { RH_PENDING = 0, RH_RECORDED = 1, RH_FAILED = 2 };

// A new empty table, or null when memory runs out.
rhashtable* newRHashTable();
// Releases the table and everything it holds; null is allowed.
void destroyRHashTable(rhashtable* table);

// The filter: false means no entry has this key. Lock-free and cheap enough
// for every byte offset; true may be a false positive.
bool rhashtab_mayContain(const rhashtable* table, uint64_t key);

// The filter as it stands, for a loop that probes it at every byte offset.
// A view stays valid for the table's life; keys inserted after a later
// growth of the filter are missed by an old view, so take a fresh one now
// and then (the cut takes one per stretch of the file).
struct RHashFilterView {
    const std::atomic<uint64_t>* words;
    unsigned shift;  // 64 - log2(number of words)
};
RHashFilterView rhashtab_filterView(const rhashtable* table);

// The mixer that spreads keys over the shards and their slots.
inline uint64_t rhashtab_mix(uint64_t key) {
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9ULL;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebULL;
    key ^= key >> 31;
    return key;
}

// The filter's hash: one multiplication, its top bits choose the word (they
// depend on every bit of the key), two groups of middle bits the two bits.
inline uint64_t rhashtab_filterHash(uint64_t key) { return key * 0x9E3779B97F4A7C15ULL; }
inline uint64_t rhashtab_filterBits(uint64_t h) {
    return (uint64_t(1) << ((h >> 20) & 63)) | (uint64_t(1) << ((h >> 26) & 63));
}

inline bool rhashtab_filterHit(const RHashFilterView& view, uint64_t key) {
    uint64_t h = rhashtab_filterHash(key);
    uint64_t mask = rhashtab_filterBits(h);
    return (view.words[h >> view.shift].load(std::memory_order_relaxed) & mask) == mask;
}

// 1 when an entry with this key matches the fold of the SHA-256 of the
// `length` bytes at `bytes + offset` (blockID receives it), else 0 (blockID
// receives 0). Sees the entries of owner 0 and of recorded files only.
int rhashtab_lookup(rhashtable* table, uint64_t key, int64_t* blockID, const uint8_t* bytes, int32_t offset,
                    int32_t length);
// 1 when exactly this pair is stored (by any owner that has not failed).
int rhashtab_contains(rhashtable* table, uint64_t key, int64_t blockID);
// Stores the pair for owner 0 unless it is stored already. 0 (also for a
// pair already stored), or ENOMEM.
int rhashtab_insert(rhashtable* table, uint64_t key, int64_t blockID);

// Loads every "blockID, rh" row of the slot's vault database (of the run's
// databases) with rh != -1. Ends early, with 0, when a stop flag of the run
// (may be null) is set. 0, or the error of the first failed insert.
int loadRHashTable(const RunState* run, DbHandles* dbs, int slot, rhashtable* table);
// The same from a database handle (the slot's handle is dbs->vaultDb[slot]).
int loadRHashTableFromDb(const RunState* run, DbHandle* db, rhashtable* table);

// ---- Owners -------------------------------------------------------------------

// A fresh owner token for one file's inserts; tokens rise in the order files
// start. 0 (RH_OWNER_STORED) when memory runs out: the file must then not
// insert anything.
uint32_t rhashtab_openOwner(rhashtable* table);
// Stores the pair for the owner unless it is stored already (the check and
// the insert are one step under the shard's lock). 0, or ENOMEM.
int rhashtab_insertOwned(rhashtable* table, uint64_t key, int64_t blockID, uint32_t owner);

// One visible entry with a key.
struct RHashCandidate {
    int64_t blockID;
    uint32_t owner;  // RH_OWNER_STORED, a recorded owner, the viewer, or an older pending owner
};
// The entries with this key that `viewer` may match: owner 0, recorded
// owners, the viewer's own entries and those of older owners still pending
// (viewer 0 sees only owner 0 and recorded owners). Writes at most `max`
// and returns how many there are (may exceed max).
int rhashtab_candidates(rhashtable* table, uint64_t key, uint32_t viewer, RHashCandidate* out, int max);

// Ends an owner: recorded 1 makes its entries visible to every file;
// recorded 0 marks it failed and withdraws every entry it inserted. Wakes
// the files that wait for it.
void rhashtab_closeOwner(rhashtable* table, uint32_t owner, int recorded);
// Waits until the owner is closed. Returns RH_RECORDED or RH_FAILED, or
// RH_PENDING when a stop flag of the run (may be null) ended the wait.
int rhashtab_awaitOwner(rhashtable* table, uint32_t owner, const RunState* run);
int rhashtab_ownerState(const rhashtable* table, uint32_t owner);

// ---- Statistics ---------------------------------------------------------------

struct RHashStatistics {
    uint64_t entries;     // pairs held now
    uint64_t inserts;     // pairs stored since creation (withdrawn ones included)
    uint64_t withdrawn;   // pairs taken out again
    uint64_t slots;       // table slots over all shards
    uint64_t filterBytes; // size of the filter
    uint64_t tableBytes;  // size of the shards' slot arrays
    uint64_t longestRun;  // longest probe run found in any shard
};
void rhashtab_statistics(rhashtable* table, RHashStatistics* out);
// Logs the statistics as Debug lines (with INI debug on).
void logRHashTableStatistics(const EngineSettings* settings, rhashtable* table);
