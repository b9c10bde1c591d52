// Block differencing of one file.
//
// The cut is a pure function of the file's bytes and of what the table
// holds: the key of a window depends only on its bytes, so windows may be
// hashed ahead of the cut on other threads without changing where it cuts.
//
// Costs per byte offset: one rolled key and one filter probe. A filter hit
// reads the table under one shard lock; only a key hit computes a SHA-256,
// outside any lock. A window equal to the window last confirmed (a constant
// or periodic run, proved by comparing bytes once and extending the proof
// byte by byte) reuses its digest and, when that found no match, skips the
// table too, so a long run of zeros costs no SHA-256 per offset.
#include "backup/blockdiff.h"
#include "catalogue/status_rows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "backup/blockhash_int.h"
#include "backup/scan_int.h"
#include "foundation/logger.h"
#include "foundation/run_state.h"
#include "foundation/text.h"
#include "vaults/maintenance.h"

namespace {

constexpr size_t WHOLE_FILE_READ = 4 * 1024 * 1024;
constexpr uint64_t SCAN_BATCH = SCAN_WINDOWS;    // offsets whose keys are rolled, then probed together
constexpr uint64_t STOP_CHECK_BATCHES = 1023;    // read the stop flags every 64 Ki offsets
constexpr uint64_t MEMO_TABLE_RECHECK = 1 << 16; // a remembered miss is asked again after this many offsets
constexpr int CANDIDATES_ON_STACK = 8;

bool stopped(const RunState* state) { return state && stopRequested(state); }

// Fills dst with up to `want` bytes: stops short only at the end of the
// file. 0, or the error number of a failed read.
int readFully(int fd, uint8_t* dst, size_t want, size_t* got) {
    *got = 0;
    while (*got < want) {
        ssize_t n = read(fd, dst + *got, want - *got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return 0;
}

int preadFully(int fd, uint8_t* dst, size_t want, uint64_t offset, size_t* got) {
    *got = 0;
    while (*got < want) {
        ssize_t n = pread(fd, dst + *got, want - *got, static_cast<off_t>(offset + *got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return 0;
}

// The whole-file SHA-256 on a thread of its own, reading the file a second
// time (from the page cache) so that it never waits for the cut.
struct WholeFileHasher {
    std::thread thread;
    std::atomic<bool> abandon{false};  // the cut failed: stop reading
    int result = 0;
    uint8_t digest[32] = {};

    void run(const RunState* state, int fd, uint64_t size) {
        std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[WHOLE_FILE_READ]);
        if (!chunk) {
            result = ENOMEM;
            return;
        }
        BlockHasher* hasher = newBlockHasher();
        uint64_t offset = 0;
        while (offset < size) {
            if (stopped(state) || abandon.load(std::memory_order_relaxed)) {
                result = CUT_STOPPED;
                break;
            }
            size_t want = static_cast<size_t>(std::min<uint64_t>(WHOLE_FILE_READ, size - offset));
            size_t got = 0;
            result = preadFully(fd, chunk.get(), want, offset, &got);
            if (result) break;
            if (got < want) {
                result = CUT_SIZE_CHANGED;
                break;
            }
            blockHasherUpdate(hasher, chunk.get(), got);
            offset += got;
        }
        blockHasherFinish(hasher, digest);
    }
};

// Windows hashed ahead of the cut: the key and SHA-256 of the L-byte window
// at each predicted start (s + L, s + 2L, ...: where the cut goes on after a
// window that matched or a new block of L bytes). The workers read the
// buffer only while the cut does not move it.
struct AheadTask {
    uint64_t pos = 0;
    int state = 0;  // 0 queued, 1 running, 2 done
    uint64_t key = 0;
    uint8_t digest[32] = {};
};

struct AheadPool {
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable work, done;
    std::deque<AheadTask> tasks;
    const uint8_t* bufferStart = nullptr;  // the byte of file offset `base`
    uint64_t base = 0;
    uint32_t length = 0;
    bool closing = false;

    void start(int count) {
        for (int i = 0; i < count; i++) {
            try {
                workers.emplace_back([this] { workLoop(); });
            } catch (const std::system_error&) {
                break;  // fewer helpers; the cut computes what none took
            }
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock);
            closing = true;
        }
        work.notify_all();
        for (auto& t : workers) t.join();
        workers.clear();
    }

    static void compute(AheadTask* task, const uint8_t* window, uint32_t length) {
        task->key = rollingKey(window, length);
        blockSha256(window, length, task->digest);
    }

    void workLoop() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            AheadTask* task = nullptr;
            for (auto& t : tasks)
                if (t.state == 0) {
                    task = &t;
                    break;
                }
            if (!task) {
                if (closing) return;
                work.wait(guard);
                continue;
            }
            task->state = 1;
            const uint8_t* window = bufferStart + (task->pos - base);
            uint32_t len = length;
            guard.unlock();
            compute(task, window, len);
            guard.lock();
            task->state = 2;
            done.notify_all();
        }
    }

    // Waits for running tasks and drops every task (the buffer is about to
    // move, or the predictions went wrong).
    void clear() {
        std::unique_lock<std::mutex> guard(lock);
        for (auto& t : tasks)
            if (t.state == 0) t.state = 3;  // taken by no one
        done.wait(guard, [this] {
            for (auto& t : tasks)
                if (t.state == 1) return false;
            return true;
        });
        tasks.clear();
    }

    void predict(const uint8_t* buffer, uint64_t bufferBase, uint64_t from, uint64_t end, uint32_t len) {
        {
            std::lock_guard<std::mutex> guard(lock);
            bufferStart = buffer;
            base = bufferBase;
            length = len;
            for (uint64_t pos = from; pos + len <= end; pos += len) {
                AheadTask t;
                t.pos = pos;
                tasks.push_back(t);
            }
        }
        work.notify_all();
    }

    // The key and digest of the window at pos when it was predicted: takes
    // it over when no worker started it, waits when one is on it.
    bool take(uint64_t pos, uint64_t* key, uint8_t digest[32]) {
        std::unique_lock<std::mutex> guard(lock);
        AheadTask* task = nullptr;
        for (auto& t : tasks)
            if (t.pos == pos && t.state != 3) {
                task = &t;
                break;
            }
        if (!task) return false;
        if (task->state == 0) {
            task->state = 1;
            const uint8_t* window = bufferStart + (task->pos - base);
            guard.unlock();
            compute(task, window, length);
            guard.lock();
            task->state = 2;
            done.notify_all();
        }
        done.wait(guard, [task] { return task->state == 2; });
        *key = task->key;
        memcpy(digest, task->digest, 32);
        return true;
    }

    bool has(uint64_t pos) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& t : tasks)
            if (t.pos == pos && t.state != 3) return true;
        return false;
    }
};

struct Cutter {
    const RunState* state = nullptr;
    rhashtable* table = nullptr;
    uint32_t owner = 0;
    uint32_t L = 0;
    CutBlockSink sink = nullptr;
    void* sinkArg = nullptr;
    CutOutcome* out = nullptr;

    int fd = -1;
    const uint8_t* memory = nullptr;  // the whole file, when it is cut from memory (fd unused)
    uint64_t size = 0;
    // The bytes the cut reads: the file in memory itself, else `storage`,
    // which the reads fill (never zeroed first: each byte is read into it
    // before the cut looks at it).
    std::unique_ptr<uint8_t[]> storage;
    size_t capacity = 0;
    const uint8_t* view = nullptr;
    uint64_t base = 0;    // file offset of view[0]
    uint64_t filled = 0;  // bytes held in view
    BlockHasher* inlineHasher = nullptr;
    AheadPool* ahead = nullptr;

    // The window last confirmed by its SHA-256.
    struct {
        bool valid = false;
        uint64_t pos = 0, len = 0, key = 0;
        uint8_t digest[32] = {};
        bool noMatch = false;
        uint64_t askedAt = 0;  // offset where the table was last asked about it
    } memo;
    // Proof that buffer[x] == buffer[x + d] for every x in [from, to).
    struct {
        uint64_t d = 0, from = 0, to = 0;
    } period;
    // The window at the cycle's start, hashed ahead.
    struct {
        bool valid = false;
        uint64_t pos = 0, key = 0;
        uint8_t digest[32] = {};
    } pre;

    const uint8_t* at(uint64_t offset) const { return view + (offset - base); }

    void forgetWindows() {
        memo.valid = false;
        period = {};
        pre.valid = false;
    }

    // Whether the windows of len bytes at q and p (q < p) hold the same
    // bytes, extending the periodic proof as far as needed.
    bool windowsEqual(uint64_t q, uint64_t p, uint64_t len) {
        uint64_t d = p - q;
        if (period.d != d || period.from > q || period.to < q) period = {d, q, q};
        uint64_t end = q + len;
        while (period.to < end) {
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(end - period.to, 4096));
            const uint8_t* x = at(period.to);
            if (memcmp(x, x + d, chunk) != 0) {
                size_t i = 0;
                while (x[i] == x[i + d]) i++;
                period.to += i;
                return false;
            }
            period.to += chunk;
        }
        // A constant or periodic run usually goes on: prove ahead, so the
        // next windows need no compare at all.
        uint64_t limit = std::min<uint64_t>(end + 65536, base + filled - d);
        while (period.to < limit) {
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(limit - period.to, 4096));
            const uint8_t* x = at(period.to);
            if (memcmp(x, x + d, chunk) != 0) {
                size_t i = 0;
                while (x[i] == x[i + d]) i++;
                period.to += i;
                break;
            }
            period.to += chunk;
        }
        return true;
    }

    int candidates(uint64_t key, std::vector<RHashCandidate>* many, RHashCandidate* few, const RHashCandidate** list) {
        int n = rhashtab_candidates(table, key, owner, few, CANDIDATES_ON_STACK);
        *list = few;
        if (n > CANDIDATES_ON_STACK) {
            many->resize(n);
            n = std::min(n, rhashtab_candidates(table, key, owner, many->data(), n));
            *list = many->data();
        }
        return n;
    }

    void digestOf(uint64_t pos, uint64_t len, uint8_t digest[32]) {
        if (pre.valid && pre.pos == pos && len == L) {
            memcpy(digest, pre.digest, 32);
            return;
        }
        blockSha256(at(pos), len, digest);
        out->verifications++;
    }

    // Whether the window of len bytes at pos, with this key, is a known
    // block; fills `match` when it is. When it is not and the window lies in
    // a constant run, *sameUntil receives the last position whose window is
    // proved to hold the same bytes (so the same key and the same answer).
    bool matchWindow(uint64_t pos, uint64_t len, uint64_t key, CutBlock* match, uint64_t* sameUntil) {
        *sameUntil = pos;
        bool same = memo.valid && memo.key == key && memo.len == len && memo.pos < pos &&
                    windowsEqual(memo.pos, pos, len);
        if (same && memo.noMatch && pos - memo.askedAt < MEMO_TABLE_RECHECK) {
            memo.pos = pos;
            if (period.d == 1 && period.to >= len) *sameUntil = std::max(pos, period.to + 1 - len);
            *sameUntil = std::min(*sameUntil, memo.askedAt + MEMO_TABLE_RECHECK - 1);
            memo.pos = *sameUntil;  // the window there holds the same bytes
            return false;
        }
        RHashCandidate few[CANDIDATES_ON_STACK];
        std::vector<RHashCandidate> many;
        const RHashCandidate* list = nullptr;
        int n = candidates(key, &many, few, &list);
        if (n == 0) {
            if (same) {
                memo.pos = pos;
                memo.askedAt = pos;
            }
            return false;
        }
        uint8_t digest[32];
        if (same)
            memcpy(digest, memo.digest, 32);
        else
            digestOf(pos, len, digest);
        int64_t fold = foldDigest(digest);
        const RHashCandidate* hit = nullptr;
        for (int i = 0; i < n && !hit; i++)
            if (list[i].blockID == fold) hit = &list[i];
        memo.valid = true;
        memo.pos = pos;
        memo.len = len;
        memo.key = key;
        memcpy(memo.digest, digest, 32);
        memo.noMatch = hit == nullptr;
        memo.askedAt = pos;
        if (!hit) return false;
        match->offset = pos;
        match->length = len;
        match->key = key;
        match->blockID = fold;
        memcpy(match->digest, digest, 32);
        match->known = 1;
        match->owner = hit->owner;
        return true;
    }

    int emit(const CutBlock& block) {
        out->blocks++;
        if (!block.known) {
            out->newBlocks++;
            out->newBytes += block.length;
        } else if (block.owner != RH_OWNER_STORED && block.owner != owner &&
                   rhashtab_ownerState(table, block.owner) != RH_RECORDED) {
            // Pending, or failed since the look-up: either way this file
            // must learn the other's outcome before it may be recorded.
            auto& deps = out->dependencies;
            if (std::find(deps.begin(), deps.end(), block.owner) == deps.end()) deps.push_back(block.owner);
        }
        return sink ? sink(sinkArg, &block, at(block.offset)) : 0;
    }

    // A new block: its digest, its entry in the table, then the append.
    int emitNew(uint64_t pos, uint64_t len, uint64_t key, const uint8_t* knownDigest) {
        CutBlock block;
        block.offset = pos;
        block.length = len;
        block.key = key;
        if (knownDigest)
            memcpy(block.digest, knownDigest, 32);
        else
            digestOf(pos, len, block.digest);
        block.blockID = foldDigest(block.digest);
        block.known = 0;
        block.owner = owner;
        int rc = rhashtab_insertOwned(table, key, block.blockID, owner);
        if (rc) return rc;
        return emit(block);
    }

    // A run that is one block whatever it holds (the bytes before a match,
    // the end of the file, an empty file): a duplicate when known, else new.
    int emitRun(uint64_t pos, uint64_t len) {
        uint64_t key = rollingKey(at(pos), len);
        CutBlock match;
        if (rhashtab_mayContain(table, key)) {
            RHashCandidate few[CANDIDATES_ON_STACK];
            std::vector<RHashCandidate> many;
            const RHashCandidate* list = nullptr;
            int n = candidates(key, &many, few, &list);
            if (n > 0) {
                uint8_t digest[32];
                blockSha256(at(pos), len, digest);
                out->verifications++;
                int64_t fold = foldDigest(digest);
                for (int i = 0; i < n; i++) {
                    if (list[i].blockID != fold) continue;
                    match.offset = pos;
                    match.length = len;
                    match.key = key;
                    match.blockID = fold;
                    memcpy(match.digest, digest, 32);
                    match.known = 1;
                    match.owner = list[i].owner;
                    return emit(match);
                }
                return emitNew(pos, len, key, digest);
            }
        }
        return emitNew(pos, len, key, nullptr);
    }

    // One cycle at offset s with `held` bytes ahead; sets consumed.
    int cycle(uint64_t s, uint64_t held, bool last, uint64_t* consumed) {
        if (held < L) {  // the end of the file, shorter than a block
            *consumed = held;
            return emitRun(s, held);
        }
        const uint8_t* w = at(s);
        uint64_t positions = last ? held - L + 1 : L;
        uint64_t key0;
        if (ahead && ahead->take(s, &pre.key, pre.digest)) {
            pre.valid = true;
            pre.pos = s;
            key0 = pre.key;
        } else {
            pre.valid = false;
            key0 = rollingKey(w, L);
        }
        RHashFilterView view = rhashtab_filterView(table);
        // The two halves of the key roll separately; the loop carries only
        // a few additions from one offset to the next. The keys of a batch
        // of offsets are rolled first and then probed together, so that
        // the filter reads of the batch overlap instead of waiting for each
        // other.
        uint32_t a = static_cast<uint32_t>(key0), b = static_cast<uint32_t>(key0 >> 32);
        CutBlock match;
        bool found = false;
        uint64_t p = 0;  // the offset whose key a and b hold
        uint64_t batches = 0;
        for (;;) {
            uint64_t n = std::min<uint64_t>(SCAN_BATCH, positions - p);
            uint64_t keys[SCAN_BATCH];
            uint64_t hits = 0;
            if (n == SCAN_BATCH) {
                hits = scanWindows(w + p, L, uint64_t(a) | (uint64_t(b) << 32), view, keys);
            } else {
                keys[0] = uint64_t(a) | (uint64_t(b) << 32);
                for (uint64_t i = 1; i < n; i++) {
                    uint32_t out = w[p + i - 1], in = w[p + i + L - 1];
                    a = a - out + in;
                    b = b - L * out + a;
                    keys[i] = uint64_t(a) | (uint64_t(b) << 32);
                }
                for (uint64_t i = 0; i < n; i++) hits |= uint64_t(rhashtab_filterHit(view, keys[i])) << i;
            }
            // The first offset the filter may know, else the batch's last.
            uint64_t step = hits ? static_cast<uint64_t>(__builtin_ctzll(hits)) : n - 1;
            p += step;
            uint64_t key = keys[step];
            a = static_cast<uint32_t>(key);
            b = static_cast<uint32_t>(key >> 32);
            if (hits) {
                uint64_t sameUntil;
                if (matchWindow(s + p, L, key, &match, &sameUntil)) {
                    found = true;
                    break;
                }
                // Every window up to sameUntil holds these same bytes (and
                // so this same key).
                if (sameUntil > s + p) p = std::min(sameUntil - s, positions - 1);
            }
            if (++p >= positions) break;
            if ((++batches & STOP_CHECK_BATCHES) == 0 && stopped(state)) return CUT_STOPPED;
            uint32_t out = w[p - 1], in = w[p + L - 1];
            a = a - out + in;
            b = b - L * out + a;
        }
        int rc = 0;
        if (found) {
            if (p > 0 && (rc = emitRun(s, p)) != 0) return rc;
            if ((rc = emit(match)) != 0) return rc;
            *consumed = p + L;
        } else {
            const uint8_t* digest = nullptr;
            if (pre.valid && pre.pos == s) digest = pre.digest;
            else if (memo.valid && memo.pos == s && memo.len == L) digest = memo.digest;
            if ((rc = emitNew(s, L, key0, digest)) != 0) return rc;
            *consumed = L;
        }
        if (last && held > *consumed) {
            rc = emitRun(s + *consumed, held - *consumed);
            *consumed = held;
        }
        return rc;
    }

    // A file in memory is cut where it lies, whole from the first call.
    void viewMemory(uint64_t s) {
        if (ahead) ahead->clear();
        if (inlineHasher && filled == 0) blockHasherUpdate(inlineHasher, memory, static_cast<size_t>(size));
        view = memory;
        base = 0;
        filled = size;
        forgetWindows();
        if (ahead) ahead->predict(view, base, s + L, base + filled, L);
    }

    // Moves the bytes from s to the front and reads until the buffer is
    // full or the file's size is reached.
    int refill(uint64_t s) {
        if (memory) {
            viewMemory(s);
            return 0;
        }
        if (ahead) ahead->clear();
        uint8_t* buffer = storage.get();
        uint64_t keep = base + filled - s;
        if (s > base && keep) memmove(buffer, at(s), keep);
        view = buffer;
        base = s;
        filled = keep;
        forgetWindows();
        uint64_t want = std::min<uint64_t>(capacity - filled, size - (base + filled));
        size_t got = 0;
        if (int rc = readFully(fd, buffer + filled, static_cast<size_t>(want), &got); rc != 0) return rc;
        if (inlineHasher) blockHasherUpdate(inlineHasher, buffer + filled, got);
        filled += got;
        if (got < want) return CUT_SIZE_CHANGED;
        if (ahead) ahead->predict(view, base, s + L, base + filled, L);
        return 0;
    }

    // The file must end exactly at its size.
    int checkEnd() {
        if (memory) return 0;
        uint8_t extra;
        for (;;) {
            ssize_t n = read(fd, &extra, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno ? errno : EIO;
            return n == 0 ? 0 : CUT_SIZE_CHANGED;
        }
    }

    int run() {
        if (size == 0) return emitRun(0, 0);
        uint64_t s = 0;
        while (s < size) {
            if (stopped(state)) return CUT_STOPPED;
            uint64_t held = std::min<uint64_t>(2 * uint64_t(L), size - s);
            if (s + held > base + filled) {
                int rc = refill(s);
                if (rc) return rc;
            } else if (ahead && !ahead->has(s)) {
                // The cut left the predicted starts (a match at p > 0):
                // predict again from here.
                ahead->clear();
                ahead->predict(view, base, s + L, base + filled, L);
            }
            bool last = size - s < 2 * uint64_t(L);
            uint64_t consumed = 0;
            int rc = cycle(s, held, last, &consumed);
            if (rc) return rc;
            s += consumed;
        }
        return checkEnd();
    }
};

}  // namespace

uint64_t rollingKey(const uint8_t* bytes, uint64_t length) {
    // Every new block's key is taken over its whole length: the wide sum
    // where the processor has it.
    static const bool wide = wideKeyAvailable();
    if (wide && length >= 64) return rollingKeyWide(bytes, length);
    uint32_t a = 0, b = 0;
    uint64_t i = 0;
    // Four bytes at a time: the four running values of a add 4a + 4x0 +
    // 3x1 + 2x2 + x3 to b.
    for (; i + 4 <= length; i += 4) {
        uint32_t x0 = bytes[i], x1 = bytes[i + 1], x2 = bytes[i + 2], x3 = bytes[i + 3];
        b += 4 * a + 4 * x0 + 3 * x1 + 2 * x2 + x3;
        a += x0 + x1 + x2 + x3;
    }
    for (; i < length; i++) {
        a += bytes[i];
        b += a;
    }
    return uint64_t(a) | (uint64_t(b) << 32);
}

namespace {

// Cuts what `cut` names (its fd or memory, and size, set by the caller).
int runCut(Cutter& cut, const RunState* state, rhashtable* table, const CutOptions& options, CutBlockSink sink,
           void* sinkArg, CutOutcome* outcome) {
    if (options.blockLength == 0) return EINVAL;
    cut.state = state;
    cut.table = table;
    cut.owner = options.owner;
    cut.L = options.blockLength;
    cut.sink = sink;
    cut.sinkArg = sinkArg;
    cut.out = outcome;
    outcome->size = cut.size;

    const uint64_t L = options.blockLength;
    bool parallel = options.helperThreads > 0 && cut.size > 2 * L;
    int aheadWorkers = parallel ? options.helperThreads - 1 : 0;
    uint64_t capacity = (2 + 2 * uint64_t(aheadWorkers)) * L;
    if (!cut.memory) {
        cut.capacity = static_cast<size_t>(std::min<uint64_t>(capacity, std::max<uint64_t>(cut.size, 1)));
        cut.storage.reset(new (std::nothrow) uint8_t[cut.capacity]);
        if (!cut.storage) return ENOMEM;
    }
    cut.view = cut.memory ? cut.memory : cut.storage.get();

    // A file in memory is hashed as the cut reads it: it has no descriptor
    // for a second reader.
    WholeFileHasher wholeFile;
    bool hasherThread = false;
    if (parallel && !cut.memory) {
        try {
            int fd = cut.fd;
            uint64_t size = cut.size;
            wholeFile.thread = std::thread([&wholeFile, state, fd, size] { wholeFile.run(state, fd, size); });
            hasherThread = true;
        } catch (const std::system_error&) {
        }
    }
    if (!hasherThread) cut.inlineHasher = newBlockHasher();

    AheadPool pool;
    if (aheadWorkers > 0) {
        pool.start(aheadWorkers);
        if (!pool.workers.empty()) cut.ahead = &pool;
    }

    int rc;
    try {
        rc = cut.run();
    } catch (const std::bad_alloc&) {
        rc = ENOMEM;
    } catch (const std::system_error&) {
        rc = ENOMEM;  // a lock or thread the library could not make
    }

    if (cut.ahead) {
        pool.clear();
        pool.stop();
    }
    if (hasherThread) {
        if (rc) wholeFile.abandon = true;
        wholeFile.thread.join();
        if (rc == 0) rc = wholeFile.result;
        memcpy(outcome->fileDigest, wholeFile.digest, 32);
    } else {
        blockHasherFinish(cut.inlineHasher, outcome->fileDigest);
    }
    return rc;
}

}  // namespace

int cutFileIntoBlocks(const RunState* run, int fd, rhashtable* table, const CutOptions& options,
                      CutBlockSink sink, void* sinkArg, CutOutcome* outcome) {
    *outcome = CutOutcome{};
    struct stat st;
    if (fstat(fd, &st) != 0) return errno ? errno : EIO;
    if (!S_ISREG(st.st_mode)) return CUT_NOT_REGULAR;
    Cutter cut;
    cut.fd = fd;
    cut.size = static_cast<uint64_t>(st.st_size);
    return runCut(cut, run, table, options, sink, sinkArg, outcome);
}

int cutBytesIntoBlocks(const RunState* run, const uint8_t* bytes, uint64_t size, rhashtable* table,
                       const CutOptions& options, CutBlockSink sink, void* sinkArg, CutOutcome* outcome) {
    *outcome = CutOutcome{};
    static const uint8_t none = 0;
    Cutter cut;
    cut.memory = bytes ? bytes : &none;
    cut.size = size;
    return runCut(cut, run, table, options, sink, sinkArg, outcome);
}

int64_t blockDifferentialInodeIDFile(const char* path, uint8_t digest[32], int progress, int* error) {
    logMessage(nullptr, LOG_DEBUG, "blockDifferentialInodeIDFile - iFname: %s", loggedName(path).c_str());
    memset(digest, 0, 32);
    *error = 0;
    struct stat st;
    if (!path || stat(path, &st) != 0 || st.st_size == 0) {
        *error = 1;
        return 0;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = 2;
        return 0;
    }
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[WHOLE_FILE_READ]);
    if (!chunk) {
        close(fd);
        *error = 3;
        return 0;
    }
    BlockHasher* hasher = newBlockHasher();
    uint64_t total = static_cast<uint64_t>(st.st_size), done = 0;
    for (;;) {
        size_t got = 0;
        if (readFully(fd, chunk.get(), WHOLE_FILE_READ, &got) != 0) {
            *error = 2;
            break;
        }
        if (got == 0) break;
        blockHasherUpdate(hasher, chunk.get(), got);
        done += got;
        if (progress) status_backup_stage("de-duping", static_cast<int>(done * 100 / std::max<uint64_t>(total, 1)));
        if (got < WHOLE_FILE_READ) break;
    }
    close(fd);
    uint8_t result[32];
    blockHasherFinish(hasher, result);
    if (*error) return 0;
    memcpy(digest, result, 32);
    return foldDigest(digest);
}

namespace {

struct BackupSink {
    BackupRun run;
    const int* runFlags = nullptr;
    BlockList* list = nullptr;
    uint32_t blockLength = 0;
    int progress = 0;
    const char* stage = "";
    uint64_t totalFiles = 0, totalBytes = 0, fileNumber = 0, bytesDone = 0, errors = 0, sourceBytesBefore = 0;
};

void reportProgress(const BackupSink* s, uint64_t fileFigure2, uint64_t percent) {
    const BlockList* list = s->list;
    status_backup_progress(s->run.state, {.phase = "transferring",
                                        .totalFiles = s->totalFiles,
                                        .totalBytes = s->totalBytes,
                                        .filesDone = s->fileNumber,
                                        .bytesDone = s->bytesDone + list->size * percent / 100,
                                        .itemName = list->name.c_str(),
                                        .itemTotal = list->size / s->blockLength,
                                        .itemDone = fileFigure2,
                                        .sourceBytes = static_cast<int64_t>(list->size),
                                        .stage = s->stage,
                                        .extraBytes = s->sourceBytesBefore + list->newPlainBytes});
}

int appendBlock(void* arg, const CutBlock* block, const uint8_t* bytes) {
    auto* s = static_cast<BackupSink*>(arg);
    // A known block is either stored from before the pass (owner 0) or by
    // a file of this pass, which the block list treats differently.
    int duplicate = !block->known ? 0 : block->owner == RH_OWNER_STORED ? 1 : 2;
    int rc = blockList_backup(s->run, s->runFlags, s->list, duplicate, block->digest, block->blockID, block->key,
                              bytes, block->length);
    if (rc) {
        logMessage(s->list->name.c_str(), LOG_ERROR, "Error appending block list. err[%d] blockID[%llu]", rc,
                   static_cast<unsigned long long>(block->blockID));
        return rc;
    }
    if (s->progress && s->list->size >= s->blockLength) {
        uint64_t end = block->offset + block->length;
        reportProgress(s, static_cast<uint64_t>(s->list->entryCount), end * 100 / s->list->size);
    }
    return 0;
}

// Waits for the older files whose entries this file matched: it may be
// recorded only after each of them was.
int awaitDependencies(const RunState* run, rhashtable* table, const std::vector<uint32_t>& deps, const char* name) {
    for (uint32_t dep : deps) {
        int state = rhashtab_awaitOwner(table, dep, run);
        if (state == RH_RECORDED) continue;
        if (state == RH_PENDING) return CUT_STOPPED;
        logMessage(name, LOG_ERROR,
                   "Error backing up file [%s]: it shares blocks with a file whose backup failed; it will be tried again",
                   loggedName(name).c_str());
        return CUT_DEPENDENCY_FAILED;
    }
    return 0;
}

int helperThreadsFor(int slotsToUse) {
    if (slotsToUse <= 0) return 0;  // small-file threads keep to their own core
    unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::min<unsigned>(hw > 1 ? hw - 1 : 0, 3));
}

}  // namespace

// A file whose cut is done and whose end (transfers, dependencies,
// recording) is still to come.
struct BackupFileCut {
    BackupRun run;
    const int* runFlags = nullptr;
    rhashtable* table = nullptr;
    BlockList* list = nullptr;
    uint32_t owner = RH_OWNER_STORED;
    BackupSink sink;
    CutOutcome outcome;
    uint64_t fileID = 0, modifyDate = 0, backupDate = 0;
    int record = 1;
    std::chrono::steady_clock::time_point start;
    // Where a file ended through the recorder goes (finishFileBackupLater).
    void (*ended)(void* arg, BlockList* list) = nullptr;
    void* endedArg = nullptr;
};

BackupFileCut* cutFileForBackup(const FileBackupRequest& request) {
    const BackupRun& run = request.run;
    const int* runFlags = request.runFlags;
    rhashtable* table = request.table;
    const char* name = request.name;
    auto* cut = new (std::nothrow) BackupFileCut;
    if (!cut) {
        logMessage(name, LOG_FATAL, "Ran out of memory trying to allocate block list data structure.");
        return nullptr;
    }
    cut->start = std::chrono::steady_clock::now();
    const RawBytes* content = request.content;
    BlockList* list = newBlockList(run, runFlags, name, content ? nullptr : request.path, request.slotsToUse,
                                   request.threadBase, request.slotsToPrepare);
    if (!list) {
        logMessage(name, LOG_FATAL, "Ran out of memory trying to allocate block list data structure.");
        delete cut;
        return nullptr;
    }
    cut->run = run;
    cut->runFlags = runFlags;
    cut->table = table;
    cut->list = list;
    cut->fileID = request.fileID;
    cut->modifyDate = request.modifyDate;
    cut->backupDate = request.backupDate;
    cut->record = request.record;
    if (request.row) list->row = *request.row;
    if (content) list->size = content->size();
    const char* shown = list->name.c_str();

    uint32_t owner = rhashtab_openOwner(table);
    if (owner == RH_OWNER_STORED) {
        logMessage(shown, LOG_FATAL, "Out of memory 6!");
        list->result = ENOMEM;
        return cut;
    }
    list->tableOwner = owner;
    cut->owner = owner;

    BackupSink& sink = cut->sink;
    sink.run = run;
    sink.runFlags = runFlags;
    sink.list = list;
    sink.blockLength = request.blockLength ? request.blockLength : BACKUP_BLOCK_LENGTH;
    sink.progress = request.progress;
    sink.stage = request.stage ? request.stage : "";
    sink.totalFiles = request.totalFiles;
    sink.totalBytes = request.totalBytes;
    sink.fileNumber = request.fileNumber;
    sink.bytesDone = request.bytesDone;
    sink.errors = request.errors;
    sink.sourceBytesBefore = request.sourceBytesBefore;

    if (sink.progress)
        status_backup_progress(run.state, {.phase = "de-duping",
                                         .totalFiles = sink.totalFiles,
                                         .totalBytes = sink.totalBytes,
                                         .filesDone = sink.fileNumber,
                                         .bytesDone = sink.bytesDone,
                                         .itemName = shown,
                                         .itemTotal = 0,
                                         .itemDone = list->size > sink.blockLength ? list->size - sink.blockLength : 1,
                                         .sourceBytes = static_cast<int64_t>(list->size),
                                         .stage = sink.stage,
                                         .extraBytes = sink.sourceBytesBefore});

    CutOptions options;
    options.blockLength = sink.blockLength;
    options.helperThreads = helperThreadsFor(request.slotsToUse);
    options.owner = owner;
    int fd = content ? -1 : open(request.path, O_RDONLY | O_CLOEXEC);
    if (!content && fd < 0) {
        int err = errno;
        logMessage(shown, LOG_ERROR, "[2] Error finding changes to file. src[%s] error[%d]", loggedName(shown).c_str(),
                   err);
        list->result = err ? err : -1;
    } else {
        int rc = content ? cutBytesIntoBlocks(run.state, content->data(), content->size(), table, options,
                                              appendBlock, &sink, &cut->outcome)
                         : cutFileIntoBlocks(run.state, fd, table, options, appendBlock, &sink, &cut->outcome);
        if (fd >= 0) close(fd);
        if (rc) {
            logCutFailure(shown, rc);
            list->result = rc;
        }
    }

    if (list->result == 0) {
        if (cut->outcome.size == 0) {
            logMessage(shown, LOG_DEBUG, "src_bytes is 0 so we are setting inodeID to -2 and returning early");
            list->inodeID = -2;
            list->sumID = 0;
        } else {
            memcpy(list->fileDigest, cut->outcome.fileDigest, 32);
            list->inodeID = foldDigest(cut->outcome.fileDigest);
            list->sumID = list->inodeID;
        }
    }
    return cut;
}

namespace {

// The file's new block objects in the local vault, each written whole
// (its stored size is set only then): the check after the pass adds them
// to the listing the run keeps instead of listing the vault again.
void noteLocalObjectsWritten(const RunState* run, const BlockList* list) {
    if (!list->storeSlots[0]) return;
    for (const BlockListEntry& e : list->entries)
        if (!e.duplicate && e.storedSize != 0) noteWrittenBlockObject(run, 0, e.digest, e.storedSize);
}

// Whether the cut file is to be recorded now: its transfers are done and
// the older files it depends on were recorded (the list's result says
// otherwise).
bool settleFileBackup(BackupFileCut* cut) {
    BlockList* list = cut->list;
    if (cut->owner == RH_OWNER_STORED) return false;
    int sent = waitTransferThreads(list);
    if (sent && list->result == 0) list->result = sent;
    if (list->result == 0)
        list->result = awaitDependencies(cut->run.state, cut->table, cut->outcome.dependencies, list->name.c_str());
    if (list->result != 0 || !cut->record) return false;
    noteLocalObjectsWritten(cut->run.state, list);
    return true;
}

// The end of a file once its recording (if any) is done: `recorded` is the
// recording's outcome. Takes the cut over and gives its list.
BlockList* completeFileBackup(BackupFileCut* cut, int recorded) {
    BlockList* list = cut->list;
    if (recorded && list->result == 0) list->result = recorded;
    // A file that was not recorded takes its entries out again, so no
    // later file counts on blocks that may not be in every vault.
    if (cut->owner != RH_OWNER_STORED) rhashtab_closeOwner(cut->table, cut->owner, list->result == 0);
    if (list->result == 0) {
        list->elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut->start).count();
        if (cut->sink.progress) reportProgress(&cut->sink, static_cast<uint64_t>(list->entryCount), 100);
    }
    delete cut;
    return list;
}

// The cut file's recording, made on the calling thread.
int recordCut(BackupFileCut* cut) {
    return recordFileVersion(cut->run.dbs, cut->runFlags, cut->list, cut->fileID, cut->modifyDate, cut->backupDate);
}

void recordedByRecorder(void* arg, int rc) {
    auto* cut = static_cast<BackupFileCut*>(arg);
    void (*ended)(void*, BlockList*) = cut->ended;
    void* endedArg = cut->endedArg;
    ended(endedArg, completeFileBackup(cut, rc));
}

}  // namespace

BlockList* finishFileBackup(BackupFileCut* cut) {
    if (!cut) return nullptr;
    return completeFileBackup(cut, settleFileBackup(cut) ? recordCut(cut) : 0);
}

void finishFileBackupLater(BackupFileCut* cut, void (*ended)(void* arg, BlockList* list), void* arg) {
    if (!cut) {
        ended(arg, nullptr);
        return;
    }
    if (!settleFileBackup(cut)) {
        ended(arg, completeFileBackup(cut, 0));
        return;
    }
    cut->ended = ended;
    cut->endedArg = arg;
    QueuedRecording recording;
    recording.dbs = cut->run.dbs;
    recording.list = cut->list;
    recording.fileID = cut->fileID;
    recording.modifyDate = cut->modifyDate;
    recording.backupDate = cut->backupDate;
    recording.then = recordedByRecorder;
    recording.thenArg = cut;
    if (!queueFileRecording(recording)) ended(arg, completeFileBackup(cut, recordCut(cut)));
}

BlockList* blockDifferentialBackupFile(const FileBackupRequest& request) {
    return finishFileBackup(cutFileForBackup(request));
}
