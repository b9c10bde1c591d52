// The rolling-checksum table of known blocks.
//
// Layout (ours; only rh is a stored format):
// - a filter: a bit array with two bits per key, both in one 64-bit word, so
//   that a probe is one cache access. Bits are only ever set (a withdrawn
//   entry leaves a false positive behind). It is sized to about 32 bits per
//   entry and rebuilt larger as the table grows; readers take the current
//   one through an atomic pointer and never block.
// - 64 shards, each an open-addressing array of (key, id, owner) slots with
//   linear probing under its own mutex. Keys are spread by a 64-bit mixer
//   over shards and slots, so keys that differ in any bit spread evenly.
// - owner states in chunks of atomics, read without a lock by look-ups, and
//   per pending owner the list of pairs it inserted, for withdrawal.
#include "backup/rhashtable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "backup/blockhash_int.h"
#include "backup/reportlines.h"
#include "catalogue/progress_texts.h"
#include "catalogue/vaultdb.h"
#include "foundation/db_handles.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/run_state.h"

namespace {

// Must stay at least 1, because shardOf shifts the hash right by 64 - SHARD_BITS and a shift by
// the full 64 bits is undefined.
constexpr int SHARD_BITS = 6;
constexpr size_t SHARD_COUNT = size_t(1) << SHARD_BITS;
// A power of two, because a slot is picked by masking the hash with size - 1. Rehashing only keeps
// or doubles the size, so this holds for the life of the table.
constexpr size_t INITIAL_SHARD_SLOTS = 1024;
constexpr uint64_t FILTER_BITS_PER_ENTRY = 32;
constexpr uint64_t MIN_FILTER_BITS = uint64_t(1) << 19;  // 64 KiB
constexpr uint64_t MAX_FILTER_BITS = uint64_t(1) << 27;  // 16 MiB
// The high 16 bits of an owner token pick the chunk and the low 16 bits the entry: token 70000 is
// entry 4464 of chunk 1.
constexpr uint32_t OWNER_CHUNK_BITS = 16;
constexpr uint32_t OWNER_CHUNK_SIZE = uint32_t(1) << OWNER_CHUNK_BITS;
constexpr uint32_t OWNER_CHUNK_COUNT = uint32_t(1) << (32 - OWNER_CHUNK_BITS);

// A withdrawn slot is SLOT_GONE and not SLOT_EMPTY, because a probe ends at the first empty slot
// and would miss entries placed further along the run.
enum SlotState : uint32_t { SLOT_EMPTY = 0, SLOT_LIVE = 1, SLOT_GONE = 2 };

struct Slot {
    uint64_t key;
    int64_t id;
    uint32_t owner;
    uint32_t state;
};

// The alignment starts each shard on a 64-byte boundary, so threads locking neighbouring shards do
// not contend for one such block of memory. Everything inside is guarded by the shard's lock.
struct alignas(64) Shard {
    std::mutex lock;
    std::vector<Slot> slots;  // power-of-two size
    size_t live = 0;
    // The load limit is checked against this count and not live, since withdrawn slots lengthen
    // probes too. It keeps some slots empty, which is what ends every probe loop.
    size_t used = 0;  // live and withdrawn slots
    uint64_t probes = 0;
};

struct Filter {
    uint64_t wordMask = 0;
    // The top bits of the filter hash pick the word, so this is 64 minus log2 of the word count:
    // 8192 words give 51.
    unsigned shift = 64;
    std::unique_ptr<std::atomic<uint64_t>[]> words;
};

// splitmix64's finaliser: every input bit moves every output bit.
inline uint64_t mixKey(uint64_t key) { return rhashtab_mix(key); }

// The atomic OR is needed because inserts under different shard locks can hit the same word at
// once, and a plain read and write could lose a bit.
inline void filterAdd(Filter* f, uint64_t key) {
    uint64_t h = rhashtab_filterHash(key);
    f->words[h >> f->shift].fetch_or(rhashtab_filterBits(h), std::memory_order_relaxed);
}

// Expects a power-of-two number of bits that fills at least two words, which filterBitsFor
// guarantees; a single word would give a shift of 64. Returns null when memory is short, and the
// caller owns the result.
Filter* makeFilter(uint64_t bits) {
    auto* f = new (std::nothrow) Filter;
    if (!f) return nullptr;
    uint64_t words = bits / 64;
    f->words.reset(new (std::nothrow) std::atomic<uint64_t>[words]);
    if (!f->words) {
        delete f;
        return nullptr;
    }
    for (uint64_t i = 0; i < words; i++) f->words[i].store(0, std::memory_order_relaxed);
    f->wordMask = words - 1;
    unsigned log2 = 0;
    while ((uint64_t(1) << log2) < words) log2++;
    f->shift = 64 - log2;
    return f;
}

// Doubles from the minimum until each entry has 32 bits or the maximum is reached. 16384 entries
// fit in 2^19 bits and one more needs 2^20; above 2^21 entries the size stays at 2^27.
uint64_t filterBitsFor(uint64_t entries) {
    uint64_t bits = MIN_FILTER_BITS;
    while (bits < entries * FILTER_BITS_PER_ENTRY && bits < MAX_FILTER_BITS) bits <<= 1;
    return bits;
}

}  // namespace

// Locks are taken in one order: growLock before the shard locks, and these by rising index.
// ownerLock is not held together with a shard lock; keep it so, or closing an owner could deadlock
// with an insert.
struct rhashtable {
    Shard shards[SHARD_COUNT];

    std::atomic<Filter*> filter{nullptr};
    // Replaced filters stay here because lock-free readers may still hold a pointer into them. As
    // each is at least twice the one before, the old ones together take less room than the current
    // one.
    std::vector<std::unique_ptr<Filter>> filters;  // every filter made, freed with the table
    std::mutex growLock;
    std::atomic<uint64_t> live{0};
    std::atomic<uint64_t> inserts{0};
    std::atomic<uint64_t> withdrawn{0};

    std::atomic<uint32_t> nextOwner{1};
    // Chunks are allocated on first use and do not move or go away before the table does, so a
    // state can be read without a lock.
    std::atomic<std::atomic<uint8_t>*> ownerChunks[OWNER_CHUNK_COUNT] = {};
    std::mutex ownerLock;
    std::condition_variable ownerClosed;
    // Guarded by ownerLock. Holds just the pairs an owner really added, not those it found present
    // already.
    std::unordered_map<uint32_t, std::vector<std::pair<uint64_t, int64_t>>> ownerPairs;

    ~rhashtable() {
        for (auto& chunk : ownerChunks) delete[] chunk.load();
    }
};

namespace {

// The shard comes from the top bits of the hash and the slot from the low bits, so keys that share
// a shard still spread over its slots.
Shard& shardOf(rhashtable* t, uint64_t h) { return t->shards[h >> (64 - SHARD_BITS)]; }

uint8_t loadOwnerState(const rhashtable* t, uint32_t owner) {
    if (owner == RH_OWNER_STORED) return RH_RECORDED;
    // This acquire pairs with the release in rhashtab_openOwner, so a reader that sees the chunk
    // also sees its entries set to pending.
    std::atomic<uint8_t>* chunk = t->ownerChunks[owner >> OWNER_CHUNK_BITS].load(std::memory_order_acquire);
    if (!chunk) return RH_FAILED;  // a token never handed out
    return chunk[owner & (OWNER_CHUNK_SIZE - 1)].load(std::memory_order_acquire);
}

void storeOwnerState(rhashtable* t, uint32_t owner, uint8_t state) {
    std::atomic<uint8_t>* chunk = t->ownerChunks[owner >> OWNER_CHUNK_BITS].load(std::memory_order_acquire);
    if (chunk) chunk[owner & (OWNER_CHUNK_SIZE - 1)].store(state, std::memory_order_release);
}

// Pending entries show only to their own owner and to owners opened later: viewer 7 sees those of
// pending owner 5, but 5 does not see those of 7. Waits on such entries therefore run from newer
// to older and cannot form a circle. The stored viewer sees no pending entry.
bool visibleTo(const rhashtable* t, uint32_t owner, uint32_t viewer) {
    if (owner == RH_OWNER_STORED || owner == viewer) return true;
    uint8_t state = loadOwnerState(t, owner);
    if (state == RH_RECORDED) return true;
    return state == RH_PENDING && viewer != RH_OWNER_STORED && owner < viewer;
}

// Rebuilds the shard's array with room for its live slots (withdrawn slots
// are dropped). Called with the shard's lock held.
bool rehashShard(Shard& s, size_t capacity) {
    std::vector<Slot> fresh;
    try {
        fresh.assign(capacity, Slot{0, 0, 0, SLOT_EMPTY});
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t mask = capacity - 1;
    for (const Slot& old : s.slots) {
        // Dropping withdrawn slots is possible only here, where every live entry is placed anew
        // and no probe run depends on the old positions.
        if (old.state != SLOT_LIVE) continue;
        size_t i = mixKey(old.key) & mask;
        while (fresh[i].state != SLOT_EMPTY) i = (i + 1) & mask;
        fresh[i] = old;
    }
    s.slots.swap(fresh);
    s.used = s.live;
    return true;
}

// Makes the filter larger once entries outgrow it. All shard locks are held
// while the new filter is filled and published, so no insert can set its
// bits in the old filter only.
void growFilterIfNeeded(rhashtable* t) {
    uint64_t wanted = filterBitsFor(t->live.load(std::memory_order_relaxed));
    Filter* current = t->filter.load(std::memory_order_acquire);
    if (wanted <= (current->wordMask + 1) * 64) return;
    std::lock_guard<std::mutex> grow(t->growLock);
    // Another thread may have grown the filter while this one waited for growLock, so the size is
    // compared again.
    current = t->filter.load(std::memory_order_acquire);
    if (wanted <= (current->wordMask + 1) * 64) return;
    std::unique_ptr<Filter> bigger(makeFilter(wanted));
    if (!bigger) return;  // the old filter still answers correctly, only less sharply
    // Taking every shard lock at once cannot deadlock, because other code holds one shard lock at
    // a time and asks for no second one.
    for (Shard& s : t->shards) s.lock.lock();
    for (Shard& s : t->shards)
        for (const Slot& slot : s.slots)
            if (slot.state == SLOT_LIVE) filterAdd(bigger.get(), slot.key);
    // The release store comes after the filling, so a reader that loads the new pointer finds the
    // bits of all live entries and cannot get a false "absent".
    t->filter.store(bigger.get(), std::memory_order_release);
    t->filters.push_back(std::move(bigger));
    for (Shard& s : t->shards) s.lock.unlock();
}

// Inserts the pair unless stored already: the check and the insert happen
// under the shard's one lock. 0 stored, 1 present already, ENOMEM.
int insertPair(rhashtable* t, uint64_t key, int64_t id, uint32_t owner) {
    uint64_t h = mixKey(key);
    Shard& s = shardOf(t, h);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        size_t mask = s.slots.size() - 1;
        // Remembers the first reusable slot. The probe still runs on to an empty slot, since the
        // same pair may sit beyond a withdrawn one.
        size_t free = SIZE_MAX;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& slot = s.slots[i];
            s.probes++;
            if (slot.state == SLOT_EMPTY) {
                if (free == SIZE_MAX) free = i;
                break;
            }
            if (slot.state == SLOT_GONE) {
                if (free == SIZE_MAX) free = i;
                continue;
            }
            // A pair whose owner failed does not count as present: it is about to be withdrawn, so
            // the new owner needs a slot of its own.
            if (slot.key == key && slot.id == id && loadOwnerState(t, slot.owner) != RH_FAILED) return 1;
        }
        // Keeps at most 70% of the slots used: in a shard of 1024, taking the 717th empty slot
        // triggers a rehash. Reusing a withdrawn slot leaves the load as it is and skips this.
        if (s.slots[free].state == SLOT_EMPTY && (s.used + 1) * 10 > s.slots.size() * 7) {
            size_t capacity = s.slots.size();
            // Doubles only when live entries would fill more than half. With 1024 slots and 716
            // used, 600 live ones lead to 2048 slots, while 300 are rehashed at the same size just
            // to clear the withdrawn ones.
            if ((s.live + 1) * 2 > capacity) capacity *= 2;
            if (!rehashShard(s, capacity)) return ENOMEM;
            mask = s.slots.size() - 1;
            // The rehash moved everything, so the earlier index is void and the probe starts
            // again; no withdrawn slots remain to be considered.
            for (free = h & mask; s.slots[free].state != SLOT_EMPTY;) free = (free + 1) & mask;
        }
        Slot& target = s.slots[free];
        if (target.state == SLOT_EMPTY) s.used++;
        target = Slot{key, id, owner, SLOT_LIVE};
        s.live++;
        // Done under the shard lock, which growFilterIfNeeded also needs: the bits go into the old
        // filter before its slots are copied, or into the new one after it is published.
        filterAdd(t->filter.load(std::memory_order_acquire), key);
    }
    t->live.fetch_add(1, std::memory_order_relaxed);
    t->inserts.fetch_add(1, std::memory_order_relaxed);
    // Must run after the shard lock is released, because growing locks every shard, this one
    // included.
    growFilterIfNeeded(t);
    return 0;
}

// Takes the owner's pair out. Called with no lock held.
void withdrawPair(rhashtable* t, uint64_t key, int64_t id, uint32_t owner) {
    uint64_t h = mixKey(key);
    Shard& s = shardOf(t, h);
    std::lock_guard<std::mutex> guard(s.lock);
    size_t mask = s.slots.size() - 1;
    for (size_t i = h & mask; s.slots[i].state != SLOT_EMPTY; i = (i + 1) & mask) {
        Slot& slot = s.slots[i];
        // The owner must match too, since another owner may have inserted the same pair after this
        // one failed, and that entry has to stay.
        if (slot.state == SLOT_LIVE && slot.key == key && slot.id == id && slot.owner == owner) {
            slot.state = SLOT_GONE;
            s.live--;
            t->live.fetch_sub(1, std::memory_order_relaxed);
            t->withdrawn.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

}  // namespace

// Returns null when any part cannot be allocated, after freeing what was built.
rhashtable* newRHashTable() {
    auto* t = new (std::nothrow) rhashtable;
    if (!t) return nullptr;
    try {
        for (Shard& s : t->shards) s.slots.assign(INITIAL_SHARD_SLOTS, Slot{0, 0, 0, SLOT_EMPTY});
        std::unique_ptr<Filter> f(makeFilter(MIN_FILTER_BITS));
        if (!f) throw std::bad_alloc();
        t->filter.store(f.get());
        t->filters.push_back(std::move(f));
    } catch (const std::bad_alloc&) {
        delete t;
        return nullptr;
    }
    return t;
}

// No other thread may still use the table or a filter view taken from it.
void destroyRHashTable(rhashtable* table) { delete table; }

// The view stays readable until the table is destroyed, but keys inserted after a growth reach
// only the newer filter. Take a fresh view to see them.
RHashFilterView rhashtab_filterView(const rhashtable* table) {
    const Filter* f = table->filter.load(std::memory_order_acquire);
    return RHashFilterView{f->words.get(), f->shift};
}

bool rhashtab_mayContain(const rhashtable* table, uint64_t key) {
    return rhashtab_filterHit(rhashtab_filterView(table), key);
}

// Returns the number of visible matches, which can exceed max; only the first max are written. A
// caller that gets more than it had room for can call again with a larger array.
int rhashtab_candidates(rhashtable* table, uint64_t key, uint32_t viewer, RHashCandidate* out, int max) {
    if (!rhashtab_mayContain(table, key)) return 0;
    uint64_t h = mixKey(key);
    Shard& s = shardOf(table, h);
    int count = 0;
    std::lock_guard<std::mutex> guard(s.lock);
    size_t mask = s.slots.size() - 1;
    for (size_t i = h & mask; s.slots[i].state != SLOT_EMPTY; i = (i + 1) & mask) {
        const Slot& slot = s.slots[i];
        s.probes++;
        if (slot.state != SLOT_LIVE || slot.key != key || !visibleTo(table, slot.owner, viewer)) continue;
        if (count < max) out[count] = RHashCandidate{slot.id, slot.owner};
        count++;
    }
    return count;
}

// The rolling key is only a cheap first test. SHA-256 is computed once, and only if the key has
// candidates; a candidate matches when its id equals the folded digest.
int rhashtab_lookup(rhashtable* table, uint64_t key, int64_t* blockID, const uint8_t* bytes, int32_t offset,
                    int32_t length) {
    *blockID = 0;
    RHashCandidate found[16];
    int n = rhashtab_candidates(table, key, RH_OWNER_STORED, found, 16);
    if (n == 0) return 0;
    std::vector<RHashCandidate> many;
    if (n > 16) {
        many.resize(n);
        // The shard was unlocked between the two calls, so the count may have changed; the minimum
        // keeps the loop within the entries actually written.
        n = std::min(n, rhashtab_candidates(table, key, RH_OWNER_STORED, many.data(), n));
    }
    const RHashCandidate* list = n > 16 ? many.data() : found;
    uint8_t digest[32];
    blockSha256(bytes + offset, length > 0 ? size_t(length) : 0, digest);
    int64_t fold = foldDigest(digest);
    for (int i = 0; i < n; i++) {
        if (list[i].blockID == fold) {
            *blockID = fold;
            return 1;
        }
    }
    return 0;
}

// Unlike rhashtab_candidates this takes no viewer: a pair of any pending owner counts as present,
// and only failed owners are skipped.
int rhashtab_contains(rhashtable* table, uint64_t key, int64_t blockID) {
    if (!rhashtab_mayContain(table, key)) return 0;
    uint64_t h = mixKey(key);
    Shard& s = shardOf(table, h);
    std::lock_guard<std::mutex> guard(s.lock);
    size_t mask = s.slots.size() - 1;
    for (size_t i = h & mask; s.slots[i].state != SLOT_EMPTY; i = (i + 1) & mask) {
        const Slot& slot = s.slots[i];
        s.probes++;
        if (slot.state == SLOT_LIVE && slot.key == key && slot.id == blockID &&
            loadOwnerState(table, slot.owner) != RH_FAILED)
            return 1;
    }
    return 0;
}

int rhashtab_insert(rhashtable* table, uint64_t key, int64_t blockID) {
    int rc = insertPair(table, key, blockID, RH_OWNER_STORED);
    return rc == 1 ? 0 : rc;
}

// The token starts out pending because its whole chunk is filled with that state beforehand. On
// failure the stored owner is returned, whose entries are visible to everyone and are not
// withdrawn.
uint32_t rhashtab_openOwner(rhashtable* table) {
    uint32_t owner = table->nextOwner.fetch_add(1);
    if (owner == RH_OWNER_STORED) return RH_OWNER_STORED;  // tokens ran out
    auto& chunk = table->ownerChunks[owner >> OWNER_CHUNK_BITS];
    if (!chunk.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(table->ownerLock);
        if (!chunk.load(std::memory_order_acquire)) {
            auto* states = new (std::nothrow) std::atomic<uint8_t>[OWNER_CHUNK_SIZE];
            if (!states) return RH_OWNER_STORED;
            for (uint32_t i = 0; i < OWNER_CHUNK_SIZE; i++) states[i].store(RH_PENDING, std::memory_order_relaxed);
            chunk.store(states, std::memory_order_release);
        }
    }
    return owner;
}

// A pair that is present already returns 0 and is not listed for this owner, so its failure cannot
// remove an entry that belongs to another. Finish all inserts of an owner before closing it, since
// pairs listed later would miss the withdrawal.
int rhashtab_insertOwned(rhashtable* table, uint64_t key, int64_t blockID, uint32_t owner) {
    int rc = insertPair(table, key, blockID, owner);
    if (rc == 1) return 0;
    if (owner != RH_OWNER_STORED && rc != ENOMEM) {
        std::lock_guard<std::mutex> guard(table->ownerLock);
        table->ownerPairs[owner].emplace_back(key, blockID);
    }
    return rc;
}

void rhashtab_closeOwner(rhashtable* table, uint32_t owner, int recorded) {
    if (owner == RH_OWNER_STORED) return;
    std::vector<std::pair<uint64_t, int64_t>> pairs;
    {
        std::lock_guard<std::mutex> guard(table->ownerLock);
        auto it = table->ownerPairs.find(owner);
        if (it != table->ownerPairs.end()) {
            // The list is moved out so that the withdrawals below, which take shard locks, run
            // without ownerLock.
            pairs.swap(it->second);
            table->ownerPairs.erase(it);
        }
    }
    // Failed: hide the entries first (look-ups skip failed owners), then take
    // them out, then wake the files that depend on this one.
    storeOwnerState(table, owner, recorded ? RH_RECORDED : RH_FAILED);
    if (!recorded)
        for (const auto& [key, id] : pairs) withdrawPair(table, key, id, owner);
    {
        // A waiter reads the state under this lock before it sleeps; passing
        // through the lock here keeps the wake-up from falling between.
        std::lock_guard<std::mutex> guard(table->ownerLock);
    }
    table->ownerClosed.notify_all();
}

int rhashtab_ownerState(const rhashtable* table, uint32_t owner) { return loadOwnerState(table, owner); }

// Returns the final state, or RH_PENDING if a stop was requested first. Without a run only closing
// the owner ends the wait, so a thread must not wait for an owner it has yet to close itself.
int rhashtab_awaitOwner(rhashtable* table, uint32_t owner, const RunState* run) {
    std::unique_lock<std::mutex> guard(table->ownerLock);
    for (;;) {
        uint8_t state = loadOwnerState(table, owner);
        if (state != RH_PENDING) return state;
        if (run && stopRequested(run)) return RH_PENDING;
        // The timeout is there for the stop request, which does not signal this condition; it is
        // noticed within about 50 ms.
        table->ownerClosed.wait_for(guard, std::chrono::milliseconds(50));
    }
}

// Shards are locked one after another, so under concurrent inserts the figures are not one
// consistent snapshot.
void rhashtab_statistics(rhashtable* table, RHashStatistics* out) {
    *out = RHashStatistics{};
    out->entries = table->live.load();
    out->inserts = table->inserts.load();
    out->withdrawn = table->withdrawn.load();
    Filter* f = table->filter.load();
    out->filterBytes = (f->wordMask + 1) * 8;
    for (Shard& s : table->shards) {
        std::lock_guard<std::mutex> guard(s.lock);
        out->slots += s.slots.size();
        out->tableBytes += s.slots.size() * sizeof(Slot);
        uint64_t run = 0;
        for (const Slot& slot : s.slots) {
            // Withdrawn slots count, as probes must pass them too. A run that wraps from the end
            // of the array to its start is counted as two.
            run = slot.state == SLOT_EMPTY ? 0 : run + 1;
            out->longestRun = std::max(out->longestRun, run);
        }
    }
}

void logRHashTableStatistics(const EngineSettings* settings, rhashtable* table) {
    // Leaves before gathering the figures, which would lock each shard and walk all its slots.
    if (!settings || !settings->debug) return;
    RHashStatistics st;
    rhashtab_statistics(table, &st);
    // Rounds up to whole bits, since shards grow separately and the sum need not be a power of
    // two: 65536 slots give 16 bits, 66560 give 17.
    unsigned bits = 0;
    while ((uint64_t(1) << bits) < st.slots) bits++;
    logMessage(nullptr, LOG_DEBUG, "Loaded %s hashes into %s entry hash table (%u bits)",
               formatSizeShort(settings, st.entries).c_str(), formatSizeShort(settings, st.slots).c_str(), bits);
    logMessage(nullptr, LOG_DEBUG, "\thash table .slots %llu * %llu = %sB", (unsigned long long)st.slots,
               (unsigned long long)sizeof(Slot), formatSizeShort(settings, st.tableBytes).c_str());
    logMessage(nullptr, LOG_DEBUG, "\thash table .filter %llu * %llu = %sB",
               (unsigned long long)(st.filterBytes / 8), 8ULL, formatSizeShort(settings, st.filterBytes).c_str());
    logMessage(nullptr, LOG_DEBUG, "\thash table total size is %sB",
               formatSizeShort(settings, st.tableBytes + st.filterBytes).c_str());
    logMessage(nullptr, LOG_DEBUG, "Loaded %s unique hashs into %s indexes with %llu collisions and max collision length of %llu",
               formatSizeShort(settings, st.entries).c_str(), formatSizeShort(settings, st.slots).c_str(), 0ULL,
               (unsigned long long)st.longestRun);
}

namespace {

struct LoadState {
    const RunState* run;
    rhashtable* table;
    int result;
};

int loadOneBlockKey(void* arg, int64_t blockID, int64_t rh) {
    auto* st = static_cast<LoadState*>(arg);
    // A stop leaves result at 0, so the load functions return 0 for a partly filled table as well;
    // a caller that must tell the two apart asks the run state.
    if (st->run && stopRequested(st->run)) return 1;
    // The signed database value is reinterpreted bit for bit, so a negative rh becomes a key with
    // its top bit set.
    int rc = rhashtab_insert(st->table, static_cast<uint64_t>(rh), blockID);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "Error inserting into rhashtable. ret[%d], rhash[%llu], blockID [%llu]", rc,
                   (unsigned long long)rh, (unsigned long long)blockID);
        st->result = rc;
        return 1;
    }
    return 0;
}

}  // namespace

int loadRHashTableFromDb(const RunState* run, DbHandle* db, rhashtable* table) {
    LoadState st{run, table, 0};
    forEachBlockKey(db, loadOneBlockKey, &st);
    return st.result;
}

// With no handles or a slot out of range there is nothing to load: the table is left as it is and
// 0 is returned.
int loadRHashTable(const RunState* run, DbHandles* dbs, int slot, rhashtable* table) {
    if (!dbs || slot < 0 || slot >= SLOT_COUNT) return 0;
    return loadRHashTableFromDb(run, &dbs->vaultDb[slot], table);
}
