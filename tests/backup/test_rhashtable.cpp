/*
 * Exercises the table that maps rolling keys to block IDs, first with plain inserts and look-ups,
 * then with owners, threads and rows loaded from SQLite. A key alone decides nothing: look-ups
 * confirm a candidate by the digest of its bytes, and mayContain may answer yes wrongly but must
 * not miss a stored key. Entries inserted under an owner are pending until closeOwner either
 * records or withdraws them, and who may see them in the meantime depends on the order in which
 * the owners were opened.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/blockhash_int.h"
#include "backup/rhashtable.h"
#include "foundation/context.h"

namespace {

// Must outlive the threads that use the table, so each test declares it first and joins its
// threads before the scope ends.
struct TableHolder {
    rhashtable* t = newRHashTable();
    ~TableHolder() { destroyRHashTable(t); }
};

// The ID a block of these bytes gets, computed just as the look-up has to compute it to confirm a
// match.
int64_t foldOf(const std::string& bytes) {
    uint8_t digest[32];
    blockSha256(bytes.data(), bytes.size(), digest);
    return foldDigest(digest);
}

// Points into the string, so it is valid only while that string lives unchanged.
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The key 42 is made up and not the rolling key of the text; the table takes keys as given and
// checks only the bytes against the ID.
TEST(RHashTable, LookUpConfirmsTheKeyWithTheDigestOfTheBytes) {
    TableHolder h;
    std::string block = "the bytes of a block";
    int64_t id = foldOf(block);
    ASSERT_EQ(rhashtab_insert(h.t, 42, id), 0);

    int64_t out = -1;
    EXPECT_EQ(rhashtab_lookup(h.t, 42, &out, bytesOf(block), 0, int32_t(block.size())), 1);
    EXPECT_EQ(out, id);
    // The key matches but the bytes hash to another id: no match, out 0.
    std::string other = "other bytes, same key";
    // Set to -1 again so that the 0 expected below must have been written by the failed look-up.
    out = -1;
    EXPECT_EQ(rhashtab_lookup(h.t, 42, &out, bytesOf(other), 0, int32_t(other.size())), 0);
    EXPECT_EQ(out, 0);
    // Offset into the candidate bytes.
    std::string padded = "xx" + block;
    // Skips the two bytes "xx" and hashes the 20 after them, which are the stored block.
    EXPECT_EQ(rhashtab_lookup(h.t, 42, &out, bytesOf(padded), 2, int32_t(block.size())), 1);
    // Unknown key.
    EXPECT_EQ(rhashtab_lookup(h.t, 43, &out, bytesOf(block), 0, int32_t(block.size())), 0);
}

TEST(RHashTable, APairIsStoredOnceAndKeysShareBucketsWithoutLoss) {
    TableHolder h;
    ASSERT_EQ(rhashtab_insert(h.t, 7, 100), 0);
    // Inserting a pair again is no error: it returns 0 and leaves the count at 1.
    ASSERT_EQ(rhashtab_insert(h.t, 7, 100), 0);
    RHashStatistics st;
    rhashtab_statistics(h.t, &st);
    EXPECT_EQ(st.entries, 1u);

    // Several ids under one key (the key of every all-zero run is 0, for
    // example): all kept, each found by its own bytes.
    std::vector<std::string> runs = {"", std::string(5, '\0'), std::string(64, '\0')};
    for (const auto& r : runs) ASSERT_EQ(rhashtab_insert(h.t, 0, foldOf(r)), 0);
    for (const auto& r : runs) {
        int64_t out = 0;
        EXPECT_EQ(rhashtab_lookup(h.t, 0, &out, bytesOf(r), 0, int32_t(r.size())), 1) << r.size();
        EXPECT_EQ(out, foldOf(r));
        EXPECT_EQ(rhashtab_contains(h.t, 0, foldOf(r)), 1);
    }
    // The key is present but this ID is not, so the answer has to rest on the pair.
    EXPECT_EQ(rhashtab_contains(h.t, 0, 12345), 0);
    RHashCandidate c[8];
    EXPECT_EQ(rhashtab_candidates(h.t, 0, RH_OWNER_STORED, c, 8), 3);
}

TEST(RHashTable, ManyEntriesGrowTheTableAndTheFilterWithoutFalseNegatives) {
    TableHolder h;
    std::mt19937_64 rng(7);
    std::vector<std::pair<uint64_t, int64_t>> pairs(200000);
    // The low halves have only 65536 possible values for 200000 keys, so about three keys share
    // each one and the high half has to help spread them.
    for (auto& p : pairs) {
        // Keys as the rolling checksum makes them: a small sum in the low
        // half, so a table indexed by low bits alone would crowd.
        p.first = (rng() & 0xFFFF) | (rng() << 32);
        p.second = static_cast<int64_t>(rng());
        ASSERT_EQ(rhashtab_insert(h.t, p.first, p.second), 0);
    }
    for (const auto& p : pairs) {
        // A filter may err only towards yes. A no for a stored key would make the scan pass over a
        // known block.
        ASSERT_TRUE(rhashtab_mayContain(h.t, p.first));
        ASSERT_EQ(rhashtab_contains(h.t, p.first, p.second), 1);
    }
    RHashStatistics st;
    rhashtab_statistics(h.t, &st);
    EXPECT_EQ(st.entries, pairs.size());
    EXPECT_LT(st.longestRun, 200u);  // keys spread over the slots
    // The filter answers "no" for nearly every unknown key.
    int hits = 0;
    for (int i = 0; i < 100000; i++) hits += rhashtab_mayContain(h.t, rng()) ? 1 : 0;
    // Allows wrong answers for up to 2% of the unknown keys.
    EXPECT_LT(hits, 2000);
}

// An owner sees recorded entries, its own, and pending ones of lower-numbered owners. As files can
// thus depend only on older ones, they can't end up waiting for each other in a circle.
TEST(RHashTable, OwnersSeeOlderPendingEntriesAndAFailedOwnerIsWithdrawn) {
    TableHolder h;
    uint32_t older = rhashtab_openOwner(h.t);
    uint32_t mine = rhashtab_openOwner(h.t);
    uint32_t newer = rhashtab_openOwner(h.t);
    ASSERT_LT(older, mine);
    ASSERT_LT(mine, newer);
    ASSERT_EQ(rhashtab_insertOwned(h.t, 1, 11, older), 0);
    ASSERT_EQ(rhashtab_insertOwned(h.t, 2, 22, newer), 0);
    ASSERT_EQ(rhashtab_insertOwned(h.t, 3, 33, mine), 0);

    RHashCandidate c[4];
    EXPECT_EQ(rhashtab_candidates(h.t, 1, mine, c, 4), 1);  // older, pending: seen
    EXPECT_EQ(c[0].owner, older);
    EXPECT_EQ(rhashtab_candidates(h.t, 2, mine, c, 4), 0);  // newer, pending: not seen
    EXPECT_EQ(rhashtab_candidates(h.t, 3, mine, c, 4), 1);  // own entries
    EXPECT_EQ(rhashtab_candidates(h.t, 1, RH_OWNER_STORED, c, 4), 0);  // the pass sees recorded ones only

    rhashtab_closeOwner(h.t, newer, 1);
    EXPECT_EQ(rhashtab_ownerState(h.t, newer), RH_RECORDED);
    EXPECT_EQ(rhashtab_candidates(h.t, 2, mine, c, 4), 1);
    EXPECT_EQ(rhashtab_candidates(h.t, 2, RH_OWNER_STORED, c, 4), 1);

    // Closing with 0 withdraws the owner's entries: the pair (1, 11) goes, while (2, 22) and (3,
    // 33) stay, hence 2 entries and 1 withdrawn below.
    rhashtab_closeOwner(h.t, older, 0);
    EXPECT_EQ(rhashtab_ownerState(h.t, older), RH_FAILED);
    EXPECT_EQ(rhashtab_candidates(h.t, 1, mine, c, 4), 0);
    EXPECT_EQ(rhashtab_contains(h.t, 1, 11), 0);
    RHashStatistics st;
    rhashtab_statistics(h.t, &st);
    EXPECT_EQ(st.withdrawn, 1u);
    EXPECT_EQ(st.entries, 2u);
    // The withdrawn pair can be inserted again by a later file.
    uint32_t later = rhashtab_openOwner(h.t);
    ASSERT_EQ(rhashtab_insertOwned(h.t, 1, 11, later), 0);
    EXPECT_EQ(rhashtab_candidates(h.t, 1, later, c, 4), 1);
}

TEST(RHashTable, AwaitingAnOwnerEndsWhenItClosesOrOnAStop) {
    TableHolder h;
    uint32_t owner = rhashtab_openOwner(h.t);
    std::thread closer([&] {
        // The pause makes it likely that the wait has begun before the owner closes. The result is
        // the same if it has not.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rhashtab_closeOwner(h.t, owner, 0);
    });
    EXPECT_EQ(rhashtab_awaitOwner(h.t, owner, nullptr), RH_FAILED);
    closer.join();

    uint32_t stuck = rhashtab_openOwner(h.t);
    EngineContext ctx;
    // Nobody closes this owner, so only the flag can end the wait. The answer is then RH_PENDING,
    // which callers must tell apart from a failure.
    ctx.interruptedFlag = 1;
    EXPECT_EQ(rhashtab_awaitOwner(h.t, stuck, &ctx), RH_PENDING);
    EXPECT_EQ(rhashtab_awaitOwner(h.t, RH_OWNER_STORED, nullptr), RH_RECORDED);
}

TEST(RHashTable, ConcurrentInsertsAndLookUpsLoseNothing) {
    TableHolder h;
    constexpr int threads = 4, perThread = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            uint32_t owner = rhashtab_openOwner(h.t);
            for (int i = 0; i < perThread; i++) {
                // The thread number sits above bit 40 and i below it, so no two threads insert the
                // same key.
                uint64_t key = uint64_t(t) << 40 | uint64_t(i);
                rhashtab_insertOwned(h.t, key, int64_t(i), owner);
                RHashCandidate c[2];
                // Looks up the neighbour's keys while that thread may be inserting them. The
                // result depends on timing and is ignored; the point is to mix reads with writes.
                rhashtab_candidates(h.t, uint64_t((t + 1) % threads) << 40 | uint64_t(i), owner, c, 2);
            }
            // Threads 0 and 2 record their entries and 1 and 3 withdraw theirs, which leaves 2 *
            // 20000 = 40000.
            rhashtab_closeOwner(h.t, owner, t % 2 == 0);
        });
    }
    for (auto& w : workers) w.join();
    RHashStatistics st;
    rhashtab_statistics(h.t, &st);
    EXPECT_EQ(st.entries, uint64_t(threads / 2 * perThread));
    for (int i = 0; i < perThread; i += 97) {
        EXPECT_EQ(rhashtab_contains(h.t, uint64_t(0) << 40 | uint64_t(i), i), 1);
        EXPECT_EQ(rhashtab_contains(h.t, uint64_t(1) << 40 | uint64_t(i), i), 0);
    }
}

// A database that exists only as long as its connection, with a Blocks table to load from. The
// destructor closes the connection, so a copy would close it twice.
struct VaultDb {
    DbHandle handle;
    VaultDb() {
        sqlite3_open(":memory:", &handle.connection);
        handle.mode = DB_IN_MEMORY;
        exec("CREATE TABLE Blocks (blockID INTEGER, i1 INTEGER, i2 INTEGER, i3 INTEGER, i4 INTEGER, bytes INTEGER, rh INTEGER);");
    }
    ~VaultDb() { sqlite3_close(handle.connection); }
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(handle.connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }
};

TEST(RHashTable, LoadingTakesEveryRowWithARollingKey) {
    VaultDb db;
    // The first column is the block ID and the last the rolling key. The row with -1 has no key
    // and must be skipped, and the last row repeats the first pair.
    db.exec("INSERT INTO Blocks VALUES (100,0,0,0,0,10,5),(101,0,0,0,0,10,-1),(102,0,0,0,0,10,6),(100,0,0,0,0,10,5);");
    TableHolder h;
    EngineContext ctx;
    ctx.vaultDb[0] = db.handle;
    EXPECT_EQ(loadRHashTable(&ctx, &ctx, 0, h.t), 0);
    // The context held a second pointer to the connection that VaultDb closes, so it is cleared
    // once loading is done.
    ctx.vaultDb[0] = DbHandle{};
    EXPECT_EQ(rhashtab_contains(h.t, 5, 100), 1);
    EXPECT_EQ(rhashtab_contains(h.t, 6, 102), 1);
    EXPECT_EQ(rhashtab_contains(h.t, uint64_t(-1), 101), 0);
    RHashStatistics st;
    rhashtab_statistics(h.t, &st);
    EXPECT_EQ(st.entries, 2u);
    EXPECT_EQ(st.inserts, 2u);  // a pair on two rows counts once

    // Only rows without a key: an empty table. A stop flag: nothing more.
    VaultDb keyless;
    keyless.exec("INSERT INTO Blocks VALUES (1,0,0,0,0,1,-1);");
    TableHolder empty;
    EXPECT_EQ(loadRHashTableFromDb(nullptr, &keyless.handle, empty.t), 0);
    // The same database gave two entries above, so an empty table here is the work of the flag. A
    // load that is stopped still returns 0, so the return value alone doesn't show that the table
    // is complete.
    ctx.fatalFlag = 1;
    TableHolder stopped;
    EXPECT_EQ(loadRHashTableFromDb(&ctx, &db.handle, stopped.t), 0);
    rhashtab_statistics(empty.t, &st);
    EXPECT_EQ(st.entries, 0u);
    rhashtab_statistics(stopped.t, &st);
    EXPECT_EQ(st.entries, 0u);
}

}  // namespace
