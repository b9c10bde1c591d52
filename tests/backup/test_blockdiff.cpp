/*
 * Checks how a file is cut into blocks against a table of known blocks, from the rolling key up to
 * the backup of a whole file. A typical test writes a file into a temporary folder, cuts it with
 * cutFile and passes the result to expectWellFormed, which recomputes offsets, keys and digests
 * from the data. The rhashtable is the state shared between cuts: what one cut inserts, a later
 * cut of the same test can find as known, so the order of the cuts matters. The last tests go
 * through the backup request, where a file opens an owner in the table and may have to wait for
 * another file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/blockdiff.h"
#include "backup/blockhash_int.h"
#include "backup/scan_int.h"
#include "support/test_support.h"
#include "backup_test_util.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Block length in bytes for the tests that name no other. It is small, so a file of a few hundred
// bytes already has several blocks: 5 * L + 17 is 337 bytes.
constexpr uint32_t L = 64;

// Ties a table to a scope, so a failed ASSERT that leaves the test early still destroys it.
// Copying a holder would destroy the same table twice.
struct TableHolder {
    rhashtable* t = newRHashTable();
    ~TableHolder() { destroyRHashTable(t); }
};

// What one run of cutFile produced: the return code, the blocks in the order they were delivered,
// their bytes strung together, and the totals the cut filled in itself.
struct Cut {
    int rc = 0;
    std::vector<CutBlock> blocks;
    std::string joined;
    CutOutcome outcome;

    uint64_t newBytes() const { return outcome.newBytes; }
    size_t newCount() const { return outcome.newBlocks; }
};

// The sink handed to the cut; `arg` is the Cut being filled. It copies the block and its bytes, so
// the checks can run after the cut has returned. Returning 0 lets the cut go on, while another
// value would end it.
int collect(void* arg, const CutBlock* block, const uint8_t* bytes) {
    auto* cut = static_cast<Cut*>(arg);
    cut->blocks.push_back(*block);
    cut->joined.append(reinterpret_cast<const char*>(bytes), block->length);
    return 0;
}

// Opens the file anew for each cut and leaves the table to the caller, so two calls with one table
// act like two backup runs. With owner 0 the blocks count as stored at once; with an opened owner
// they stay pending until that owner is closed.
Cut cutFile(const std::string& path, rhashtable* table, uint32_t blockLength = L, int helpers = 0,
            uint32_t owner = 0) {
    Cut cut;
    int fd = open(path.c_str(), O_RDONLY);
    // An EXPECT, because gtest's ASSERT macros return without a value and so don't compile in a
    // function that returns a Cut.
    EXPECT_GE(fd, 0);
    CutOptions options;
    options.blockLength = blockLength;
    options.helperThreads = helpers;
    options.owner = owner;
    cut.rc = cutFileIntoBlocks(nullptr, fd, table, options, collect, &cut, &cut.outcome);
    close(fd);
    return cut;
}

// Takes the low byte of each draw. The generators have fixed seeds, so a failing test fails again
// with the same bytes.
std::string randomBytes(std::mt19937_64& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string sha256Of(const std::string& s) {
    uint8_t d[32];
    blockSha256(s.data(), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), 32);
}

// Every cut must hold: blocks in order, adding up to the file, each at most
// one block length, the joined bytes equal to the file, and the file digest.
void expectWellFormed(const Cut& cut, const std::string& data, uint32_t blockLength = L) {
    // ASSERT leaves only this helper, not the test that called it, so a failed cut is reported
    // here and the caller's own checks still run.
    ASSERT_EQ(cut.rc, 0);
    EXPECT_EQ(cut.joined, data);
    // Running sum of the lengths, which must equal each block's offset. For blocks of 64 and 5
    // bytes it goes 0, 64 and ends at 69, the file size, so gaps and overlaps both show.
    uint64_t offset = 0;
    for (const auto& b : cut.blocks) {
        EXPECT_EQ(b.offset, offset);
        EXPECT_LE(b.length, blockLength);
        // A block of 0 bytes is allowed only as the single block of an empty file.
        EXPECT_TRUE(b.length > 0 || data.empty()) << "0-byte block in a file of " << data.size();
        std::string bytes = data.substr(b.offset, b.length);
        EXPECT_EQ(b.key, rollingKey(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.digest), 32), sha256Of(bytes));
        // The block ID is derived from the digest alone, which is why equal bytes get equal IDs in
        // different files.
        EXPECT_EQ(b.blockID, foldDigest(b.digest));
        offset += b.length;
    }
    EXPECT_EQ(offset, data.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut.outcome.fileDigest), 32), sha256Of(data));
}

// The low half of the key is the plain sum of the bytes, the high half a sum weighted by the
// distance from the end. Bytes 1, 2, 3 give a = 6 and b = 3*1 + 2*2 + 1*3 = 10, so the key is 10
// << 32 | 6. Both halves wrap at 32 bits.
TEST(RollingKey, FollowsItsDefinitionAndRollsOneByteOn) {
    std::mt19937_64 rng(1);
    std::string data = randomBytes(rng, 300);
    auto naive = [&](size_t from, size_t n) {
        uint32_t a = 0, b = 0;
        for (size_t i = 0; i < n; i++) {
            a += uint8_t(data[from + i]);
            b += uint32_t(n - i) * uint8_t(data[from + i]);
        }
        return uint64_t(a) | uint64_t(b) << 32;
    };
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(rollingKey(bytes, 0), 0u);
    for (size_t n : {1, 3, 4, 7, 64, 255}) EXPECT_EQ(rollingKey(bytes, n), naive(0, n)) << n;
    uint64_t key = rollingKey(bytes, 64);
    // Each step drops the byte before the window and takes in the one at its end: p = 1 drops byte
    // 0 and adds byte 64. The key is carried from step to step, so one wrong roll would spoil
    // those after it; hence the ASSERT inside.
    for (size_t p = 1; p + 64 <= data.size(); p++) {
        key = rollKey(key, bytes[p - 1], bytes[p + 63], 64);
        ASSERT_EQ(key, naive(p, 64)) << p;
    }
}

// The key summed 32 bytes at a time gives the definition's key: lengths
// around the chunk size and a whole block, bytes all 255 (the largest sums,
// which wrap) as well as random ones and zeros.
TEST(RollingKey, TheWideSumMatchesTheDefinition) {
    if (!wideKeyAvailable()) GTEST_SKIP() << "no wide key on this processor";
    auto naive = [](const uint8_t* bytes, size_t n) {
        uint32_t a = 0, b = 0;
        for (size_t i = 0; i < n; i++) {
            a += bytes[i];
            b += uint32_t(n - i) * bytes[i];
        }
        return uint64_t(a) | uint64_t(b) << 32;
    };
    constexpr size_t block = 1 << 20;
    std::mt19937_64 rng(3);
    // The 100 spare bytes leave room for the length block + 100 and for the window that starts 5
    // bytes in.
    std::vector<uint8_t> bytes(block + 100);
    for (int fill = 0; fill < 3; fill++) {
        // With 255 everywhere and n = 1 << 20, the weighted sum is about 1.4e14 and wraps many
        // times, while the plain sum, 267386880, still fits into 32 bits.
        for (auto& byte : bytes) byte = fill == 0 ? 255 : fill == 1 ? 0 : static_cast<uint8_t>(rng());
        for (size_t n : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(64), size_t(95),
                         size_t(1000), size_t(65536 + 7), block, block + 100})
            ASSERT_EQ(rollingKeyWide(bytes.data(), n), naive(bytes.data(), n)) << "fill " << fill << " length " << n;
        // Starts at an odd offset, so the result must not depend on how the buffer is aligned.
        EXPECT_EQ(rollingKey(bytes.data() + 5, block), naive(bytes.data() + 5, block)) << "fill " << fill;
    }
}

// The wide scan (where the processor has it) gives the plain scan's keys
// and filter answers: random bytes, block lengths short and long, a filter
// that knows some of the windows, the windows ending at the buffer's end.
TEST(RollingKey, TheWideScanMatchesThePlainOne) {
    if (!wideScanAvailable()) GTEST_SKIP() << "no wide scan on this processor";
    std::mt19937_64 rng(7);
    for (uint32_t length : {1u, 7u, 64u, 1000u, 65536u}) {
        TableHolder table;
        // Exactly enough bytes for SCAN_WINDOWS windows one byte apart: the last starts at
        // SCAN_WINDOWS - 1 and ends on the last byte. A longer buffer could hide a read past the
        // end.
        std::vector<uint8_t> bytes(length + SCAN_WINDOWS - 1);
        for (int round = 0; round < 40; round++) {
            // Rounds divisible by 5 are all zeros, other rounds divisible by 3 use only the values
            // 0 to 3, and the rest use any byte. Low variety makes equal keys at several offsets
            // likely.
            for (auto& byte : bytes) byte = round % 5 == 0 ? 0 : static_cast<uint8_t>(rng() % (round % 3 == 0 ? 4 : 256));
            uint64_t key0 = rollingKey(bytes.data(), length);
            // Plants keys of eight windows from this buffer, so the filter has something to hit,
            // and eight random ones as noise. The table is kept for all 40 rounds of a length, so
            // the filter gets fuller as they go on.
            for (int i = 0; i < 8; i++) {
                int at = static_cast<int>(rng() % SCAN_WINDOWS);
                ASSERT_EQ(rhashtab_insert(table.t, rollingKey(bytes.data() + at, length), i), 0);
                ASSERT_EQ(rhashtab_insert(table.t, rng(), i), 0);
            }
            // Taken after the inserts, since the check for at least one hit below relies on this
            // round's keys being in the filter.
            RHashFilterView view = rhashtab_filterView(table.t);
            uint64_t plain[SCAN_WINDOWS], wide[SCAN_WINDOWS];
            uint64_t plainHits = scanWindowsPlain(bytes.data(), length, key0, view, plain);
            uint64_t wideHits = scanWindowsWide(bytes.data(), length, key0, view, wide);
            ASSERT_EQ(wideHits, plainHits) << "length " << length << " round " << round;
            ASSERT_NE(plainHits, 0u);
            for (int i = 0; i < SCAN_WINDOWS; i++) {
                ASSERT_EQ(wide[i], plain[i]) << "length " << length << " offset " << i;
                // Holds the plain scan itself to the directly computed key, so both scans being
                // wrong in the same way would not pass.
                ASSERT_EQ(plain[i], rollingKey(bytes.data() + i, length));
            }
        }
    }
}

// Full blocks come first and the remainder last: 3 * L + 1 is 193 bytes and gives 64, 64, 64, 1.
// Exact multiples get no empty tail block, but an empty file gets one block of length 0.
TEST(BlockCut, FileSizesGiveTheExpectedBlocks) {
    struct Case {
        size_t size;
        std::vector<uint64_t> lengths;
    };
    const Case cases[] = {
        {0, {0}},
        {3, {3}},
        {L, {L}},
        {L + 5, {L, 5}},
        {2 * L, {L, L}},
        {3 * L, {L, L, L}},
        {3 * L + 1, {L, L, L, 1}},
    };
    std::mt19937_64 rng(2);
    TempDir dir;
    for (const auto& c : cases) {
        // A new table for each size, so no block can be known from the case before.
        TableHolder h;
        std::string data = randomBytes(rng, c.size);
        writeFile(dir.file("f"), data);
        Cut cut = cutFile(dir.file("f"), h.t);
        expectWellFormed(cut, data);
        std::vector<uint64_t> lengths;
        for (const auto& b : cut.blocks) {
            lengths.push_back(b.length);
            EXPECT_EQ(b.known, 0);
        }
        EXPECT_EQ(lengths, c.lengths) << "size " << c.size;
    }
}

TEST(BlockCut, ASecondRunFindsEveryBlockAndAnEmptyFileIsOneKnownBlock) {
    std::mt19937_64 rng(3);
    TempDir dir;
    TableHolder h;
    // The table is kept across sizes. The first cut puts every block in it, including the short
    // tail (17 bytes for 5 * L + 17) and the 0-byte block of the empty file, so the second must
    // find nothing new.
    for (size_t size : {size_t(0), size_t(L - 1), size_t(5 * L + 17), size_t(4 * L)}) {
        std::string data = randomBytes(rng, size);
        writeFile(dir.file("f"), data);
        Cut first = cutFile(dir.file("f"), h.t);
        expectWellFormed(first, data);
        Cut second = cutFile(dir.file("f"), h.t);
        expectWellFormed(second, data);
        EXPECT_EQ(second.newCount(), 0u) << size;
        EXPECT_EQ(second.blocks.size(), first.blocks.size());
    }
}

// Three bytes in front shift every old block off the multiples of L, so only a search at every
// offset finds them. A stored file of 104 bytes was cut as 64, 40; the edited one must be cut as
// 3, 64, 40, with the short tail matched as well.
TEST(BlockCut, BytesPrependedToAStoredFileFindEveryOldBlock) {
    std::mt19937_64 rng(4);
    TempDir dir;
    for (size_t size : {size_t(L), size_t(L + 40), size_t(2 * L), size_t(2 * L + 40), size_t(7 * L + 9)}) {
        TableHolder h;
        std::string stored = randomBytes(rng, size);
        writeFile(dir.file("f"), stored);
        Cut first = cutFile(dir.file("f"), h.t);
        expectWellFormed(first, stored);

        std::string edited = "abc" + stored;
        writeFile(dir.file("f"), edited);
        Cut second = cutFile(dir.file("f"), h.t);
        expectWellFormed(second, edited);
        ASSERT_EQ(second.blocks.size(), first.blocks.size() + 1) << size;
        EXPECT_EQ(second.blocks[0].length, 3u);
        EXPECT_EQ(second.blocks[0].known, 0);
        for (size_t i = 1; i < second.blocks.size(); i++) {
            EXPECT_EQ(second.blocks[i].known, 1) << "size " << size << " block " << i;
            EXPECT_EQ(second.blocks[i].blockID, first.blocks[i - 1].blockID);
        }
        EXPECT_EQ(second.newBytes(), 3u);
    }
}

TEST(BlockCut, ABlockThatOccursTwiceInAFileIsStoredOnce) {
    std::mt19937_64 rng(5);
    TempDir dir;
    TableHolder h;
    std::string block = randomBytes(rng, L);
    // 202 bytes, to be cut as 64 new, 10 new, 64 known, 64 known. The repeats are found although
    // the first copy entered the table during this same cut, and new data adds up to 74 bytes.
    std::string data = block + randomBytes(rng, 10) + block + block;
    writeFile(dir.file("f"), data);
    Cut cut = cutFile(dir.file("f"), h.t);
    expectWellFormed(cut, data);
    ASSERT_EQ(cut.blocks.size(), 4u);
    EXPECT_EQ(cut.blocks[0].known, 0);
    EXPECT_EQ(cut.blocks[1].length, 10u);
    EXPECT_EQ(cut.blocks[2].known, 1);
    EXPECT_EQ(cut.blocks[3].known, 1);
    EXPECT_EQ(cut.newBytes(), L + 10u);
}

TEST(BlockCut, ZerosCostNoDigestPerOffset) {
    TempDir dir;
    TableHolder h;
    // An empty file first: its entry has key 0, the key of every run of
    // zeros, so every window of zeros is a candidate.
    writeFile(dir.file("empty"), "");
    ASSERT_EQ(cutFile(dir.file("empty"), h.t).rc, 0);

    const uint32_t length = 4096;
    std::string zeros(64 * length + 100, '\0');
    writeFile(dir.file("zeros"), zeros);
    // 64 full blocks and a tail of 100 bytes make 65 blocks. The limit below is thus 195 digests,
    // against more than 262000 offsets in the file.
    Cut cut = cutFile(dir.file("zeros"), h.t, length);
    expectWellFormed(cut, zeros, length);
    EXPECT_EQ(cut.blocks.size(), 65u);
    EXPECT_EQ(cut.newCount(), 2u);  // one block of zeros and the tail
    // About one digest per block, not one per offset.
    EXPECT_LT(cut.outcome.verifications, 3 * cut.blocks.size());

    // Zeros behind new bytes: the windows that straddle them and the run
    // itself stay cheap too.
    std::mt19937_64 rng(6);
    std::string mixed = randomBytes(rng, 3 * length + 7) + std::string(20 * length, '\0') + randomBytes(rng, 99);
    writeFile(dir.file("mixed"), mixed);
    // The first table already knows a full block of zeros, so a fresh one is needed to meet the
    // run of zeros as new data.
    TableHolder fresh;
    writeFile(dir.file("empty"), "");
    ASSERT_EQ(cutFile(dir.file("empty"), fresh.t, length).rc, 0);
    Cut second = cutFile(dir.file("mixed"), fresh.t, length);
    expectWellFormed(second, mixed, length);
    EXPECT_LT(second.outcome.verifications, 3 * second.blocks.size());
}

TEST(BlockCut, HelperThreadsCutExactlyTheSame) {
    std::mt19937_64 rng(7);
    TempDir dir;
    const uint32_t length = 1024;
    std::string stored = randomBytes(rng, 40 * length + 333);
    // Eight inserted bytes shift what follows, and two stored blocks (25 and 26) give way to three
    // blocks of random bytes. The cut therefore has to lose and regain its matches twice.
    std::string edited = stored.substr(0, 5 * length) + "inserted" + stored.substr(5 * length, 20 * length) +
                         randomBytes(rng, 3 * length) + stored.substr(27 * length);
    writeFile(dir.file("stored"), stored);
    writeFile(dir.file("edited"), edited);
    std::vector<std::vector<std::pair<uint64_t, int>>> layouts;
    // Each helper count starts from its own table and cuts both files, so the layouts of lengths
    // and known flags can differ only through the threading.
    for (int helpers : {0, 1, 3}) {
        TableHolder h;
        ASSERT_EQ(cutFile(dir.file("stored"), h.t, length, helpers).rc, 0);
        Cut cut = cutFile(dir.file("edited"), h.t, length, helpers);
        expectWellFormed(cut, edited, length);
        std::vector<std::pair<uint64_t, int>> layout;
        for (const auto& b : cut.blocks) layout.emplace_back(b.length, b.known);
        layouts.push_back(layout);
    }
    EXPECT_EQ(layouts[0], layouts[1]);
    EXPECT_EQ(layouts[0], layouts[2]);
}

// Random files with random edits: the cut always rebuilds the file, and new
// data stays within a bound per edit.
TEST(BlockCut, RandomEditsKeepTheFileWholeAndNewDataBounded) {
    std::mt19937_64 rng(8);
    TempDir dir;
    const uint32_t length = 256;
    for (int round = 0; round < 40; round++) {
        TableHolder h;
        std::string data = randomBytes(rng, rng() % (40 * length));
        // Every fifth round ends in a run of zeros, where many windows share one key.
        if (round % 5 == 0) data += std::string(rng() % (8 * length), '\0');
        writeFile(dir.file("f"), data);
        Cut first = cutFile(dir.file("f"), h.t, length, round % 3 == 0 ? 2 : 0);
        expectWellFormed(first, data, length);

        int edits = 1 + int(rng() % 4);
        size_t editBytes = 0;
        for (int e = 0; e < edits; e++) {
            // An empty file would make the remainder a division by zero, so it is edited at 0.
            size_t at = data.empty() ? 0 : rng() % data.size();
            size_t n = 1 + rng() % 50;
            editBytes += n;
            switch (rng() % 3) {
                case 0: data.insert(at, randomBytes(rng, n)); break;
                case 1: data.erase(at, n); break;
                // Only the bytes up to the end are replaced, but n are put in, so an edit near the
                // end also lengthens the file.
                default: data.replace(at, std::min(n, data.size() - at), randomBytes(rng, n)); break;
            }
        }
        writeFile(dir.file("f"), data);
        Cut second = cutFile(dir.file("f"), h.t, length, round % 2);
        expectWellFormed(second, data, length);
        // Allows two block lengths per edit for the blocks around it, the edited bytes themselves,
        // and one more length for the tail. Four edits of 50 bytes give 4 * 512 + 200 + 256 = 2504
        // bytes.
        EXPECT_LE(second.newBytes(), edits * (2ull * length) + editBytes + length) << "round " << round;
    }
}

TEST(BlockCut, AFileThatChangesSizeWhileCutFails) {
    std::mt19937_64 rng(9);
    TempDir dir;
    std::string data = randomBytes(rng, 6 * L);
    for (int grow : {1, 0}) {
        writeFile(dir.file("f"), data);
        TableHolder h;
        // The sink has no captures, since it is passed as a plain function with a void pointer, so
        // its state travels in this struct. `done` makes the change happen at the first block
        // only, while the cut is still running.
        struct Arg {
            std::string path;
            int grow;
            bool done = false;
        } arg{dir.file("f"), grow};
        auto sink = [](void* a, const CutBlock*, const uint8_t*) {
            auto* s = static_cast<Arg*>(a);
            if (!s->done) {
                s->done = true;
                if (s->grow) {
                    int fd = open(s->path.c_str(), O_WRONLY | O_APPEND);
                    EXPECT_EQ(write(fd, "more", 4), 4);
                    close(fd);
                } else {
                    // Halves the file of 6 * L bytes while it is being cut. The other round
                    // appends 4 bytes instead, and both must give the same error.
                    EXPECT_EQ(truncate(s->path.c_str(), 3 * L), 0);
                }
            }
            return 0;
        };
        int fd = open(dir.file("f").c_str(), O_RDONLY);
        CutOutcome outcome;
        CutOptions options;
        options.blockLength = L;
        EXPECT_EQ(cutFileIntoBlocks(nullptr, fd, h.t, options, sink, &arg, &outcome), CUT_SIZE_CHANGED) << grow;
        close(fd);
    }
    // A folder is no file to cut; a sink's error ends the cut with it.
    TableHolder h;
    // Opening a folder read-only succeeds, so the refusal has to come from the cut itself.
    int fd = open(dir.path().c_str(), O_RDONLY);
    CutOutcome outcome;
    EXPECT_EQ(cutFileIntoBlocks(nullptr, fd, h.t, CutOptions{}, nullptr, nullptr, &outcome), CUT_NOT_REGULAR);
    close(fd);
    writeFile(dir.file("g"), data);
    fd = open(dir.file("g").c_str(), O_RDONLY);
    CutOptions options;
    options.blockLength = L;
    EXPECT_EQ(cutFileIntoBlocks(nullptr, fd, h.t, options, [](void*, const CutBlock*, const uint8_t*) { return -7; },
                                nullptr, &outcome),
              -7);
    close(fd);
}

TEST(BlockCut, MatchingAnOlderFileInProgressMakesItADependency) {
    std::mt19937_64 rng(10);
    TempDir dir;
    TableHolder h;
    std::string shared = randomBytes(rng, L);
    // Opened before `mine`, which gives it the lower number. Its block stays pending because the
    // owner is left open while the second file is cut.
    uint32_t older = rhashtab_openOwner(h.t);
    writeFile(dir.file("a"), shared);
    ASSERT_EQ(cutFile(dir.file("a"), h.t, L, 0, older).rc, 0);

    uint32_t mine = rhashtab_openOwner(h.t);
    std::string data = randomBytes(rng, 10) + shared;
    writeFile(dir.file("b"), data);
    Cut cut = cutFile(dir.file("b"), h.t, L, 0, mine);
    expectWellFormed(cut, data);
    EXPECT_EQ(cut.blocks.back().known, 1);
    EXPECT_EQ(cut.outcome.dependencies, std::vector<uint32_t>{older});

    // The pass itself (owner 0) does not see the file in progress.
    Cut pass = cutFile(dir.file("b"), h.t, L, 0, 0);
    EXPECT_TRUE(pass.outcome.dependencies.empty());
    rhashtab_closeOwner(h.t, mine, 0);
    rhashtab_closeOwner(h.t, older, 0);
}

// ---- The backup of one file -------------------------------------------------------

// The backup of the file into the environment's local vault, recording it
// in a row marked for it (`path` must outlive the request).
FileBackupRequest backUpRequest(backuptest::BackupEnv& env, rhashtable* table, const std::string& path) {
    // Static because the request keeps a pointer to it and is used after this function has
    // returned.
    static const int runFlags[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    int64_t fileID = env.markFile(path, 0);
    FileBackupRequest request;
    request.run = BackupRun{.settings = &env.ctx, .identity = &env.ctx, .state = &env.ctx, .dbs = &env.ctx};
    request.runFlags = runFlags;
    request.table = table;
    request.name = path.c_str();
    request.path = path.c_str();
    request.fileID = static_cast<uint64_t>(fileID);
    request.modifyDate = 2;
    request.backupDate = 3;
    request.blockLength = L;
    request.record = 1;
    request.totalFiles = 1;
    request.fileNumber = 1;
    request.stage = "backup";
    request.slotsToPrepare = 2;
    return request;
}

// Cuts, waits and records in one call. The caller owns the returned list and must release it with
// freeBlockList, even when the result is an error.
BlockList* backUp(backuptest::BackupEnv& env, rhashtable* table, const std::string& path) {
    return blockDifferentialBackupFile(backUpRequest(env, table, path));
}

TEST(BlockDifferentialBackup, AppendsEveryBlockAndSetsTheFileIdentity) {
    std::mt19937_64 rng(11);
    backuptest::BackupEnv env;
    TempDir dir;
    TableHolder h;
    writeFile(dir.file("empty"), "");
    BlockList* empty = backUp(env, h.t, dir.file("empty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->result, 0);
    EXPECT_EQ(empty->inodeID, -2);
    EXPECT_EQ(empty->sumID, 0);
    ASSERT_EQ(empty->entryCount, 1);
    EXPECT_EQ(empty->entries[0].plainLength, 0u);
    freeBlockList(empty);

    std::string data = randomBytes(rng, 3 * L + 5);
    writeFile(dir.file("f"), data);
    BlockList* list = backUp(env, h.t, dir.file("f"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->result, 0);
    // 197 bytes are cut as 64, 64, 64 and 5. The file's identity is the folded digest of all its
    // bytes, whereas the empty file above has the fixed values -2 and 0.
    EXPECT_EQ(list->entryCount, 4);
    uint8_t digest[32];
    blockSha256(data.data(), data.size(), digest);
    EXPECT_EQ(list->inodeID, foldDigest(digest));
    EXPECT_EQ(list->sumID, list->inodeID);
    EXPECT_EQ(memcmp(list->fileDigest, digest, 32), 0);
    EXPECT_EQ(rhashtab_ownerState(h.t, list->tableOwner), RH_RECORDED);
    freeBlockList(list);

    // Recorded: the next file sees its blocks as known.
    BlockList* again = backUp(env, h.t, dir.file("f"));
    for (const auto& e : again->entries) EXPECT_EQ(e.duplicate, 1);
    freeBlockList(again);

    BlockList* missing = backUp(env, h.t, dir.file("missing"));
    EXPECT_EQ(missing->result, ENOENT);
    freeBlockList(missing);
}

TEST(BlockDifferentialBackup, AFileIsNotRecordedWhenAFileItSharesBlocksWithFails) {
    std::mt19937_64 rng(12);
    backuptest::BackupEnv env;
    TempDir dir;
    TableHolder h;
    std::string shared = randomBytes(rng, L);
    // An older file in progress holds the shared block.
    uint32_t older = rhashtab_openOwner(h.t);
    writeFile(dir.file("a"), shared);
    ASSERT_EQ(cutFile(dir.file("a"), h.t, L, 0, older).rc, 0);

    std::string data = randomBytes(rng, 2 * L) + shared;
    // Kept in a variable because the request holds pointers into it and the other thread uses them
    // until finishFileBackup returns.
    std::string b = dir.file("b");
    writeFile(b, data);
    // The later file is cut (it matches the older file's block while that
    // one is in progress) and then waits for the older file, which fails.
    BlockList* list = nullptr;
    std::atomic<bool> cut{false};
    // The backup is split into its two halves so that the main thread can act in between. If the
    // older owner were closed before the cut, its block would not be matched and there would be no
    // dependency to fail.
    std::thread later([&] {
        BackupFileCut* done = cutFileForBackup(backUpRequest(env, h.t, b));
        cut = true;
        list = finishFileBackup(done);
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return cut.load(); }, 120));
    rhashtab_closeOwner(h.t, older, 0);  // the older file failed
    // `list` is written by the other thread without a lock, so it may be read only after the join.
    later.join();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->result, CUT_DEPENDENCY_FAILED);
    EXPECT_EQ(rhashtab_ownerState(h.t, list->tableOwner), RH_FAILED);
    // Neither file left an entry behind: a new run stores every block.
    for (const auto& e : list->entries) EXPECT_EQ(rhashtab_contains(h.t, e.rollingKey, e.blockID), 0);
    freeBlockList(list);
    Cut retry = cutFile(dir.file("b"), h.t);
    EXPECT_EQ(retry.newCount(), retry.blocks.size());
}

}  // namespace
