// Throughput of the cutting core and of the table's probes.
//
//   cmake --build build --target bench && build/bench/bench --benchmark_filter=Cut
//
// Each cut benchmark cuts one 256 MiB file (in the page cache) against a
// table that already holds 100,000 unrelated entries, so the filter is as
// full as after a large initial backup.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backup/blockdiff.h"
#include "backup/rhashtable.h"

namespace {

constexpr uint64_t FILE_SIZE = 256ull << 20;

std::string benchFolder() {
    static std::string folder = [] {
        char pattern[] = "/tmp/krels3-bench-cut-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

void writeAll(const std::string& path, const std::vector<uint8_t>& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    size_t done = 0;
    while (fd >= 0 && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    if (fd >= 0) close(fd);
}

// "random", "zeros", or "random" with 1,000 bytes inserted near the start.
const std::string& benchFile(const std::string& kind) {
    static std::string random, zeros, shifted;
    std::string* path = kind == "zeros" ? &zeros : kind == "shifted" ? &shifted : &random;
    if (!path->empty()) return *path;
    std::vector<uint8_t> data(FILE_SIZE, 0);
    if (kind != "zeros") {
        std::mt19937_64 rng(1);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = rng();
            memcpy(&data[i], &v, 8);
        }
    }
    if (kind == "shifted") data.insert(data.begin() + 5000, 1000, 0x5a);
    *path = benchFolder() + "/" + kind;
    writeAll(*path, data);
    return *path;
}

rhashtable* tableWithUnrelatedEntries() {
    rhashtable* t = newRHashTable();
    std::mt19937_64 rng(2);
    for (int i = 0; i < 100000; i++) rhashtab_insert(t, rng(), int64_t(rng()));
    return t;
}

int64_t cutOnce(const std::string& path, rhashtable* table, int helpers, CutOutcome* outcome) {
    int fd = open(path.c_str(), O_RDONLY);
    CutOptions options;
    options.helperThreads = helpers;
    int rc = cutFileIntoBlocks(nullptr, fd, table, options, nullptr, nullptr, outcome);
    close(fd);
    return rc;
}

// New data: a rolled key and a filter probe at every offset, one SHA-256
// per new block. The table is fresh for every iteration.
void CutNewData(benchmark::State& state) {
    const std::string& path = benchFile("random");
    for (auto _ : state) {
        state.PauseTiming();
        rhashtable* t = tableWithUnrelatedEntries();
        state.ResumeTiming();
        CutOutcome outcome;
        if (cutOnce(path, t, int(state.range(0)), &outcome) != 0) state.SkipWithError("cut failed");
        state.PauseTiming();
        destroyRHashTable(t);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * FILE_SIZE));
}
BENCHMARK(CutNewData)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Known data shifted by 1,000 bytes: one scan to find the first old block,
// then a key and a SHA-256 per block (hashed ahead with helpers).
void CutShiftedKnownData(benchmark::State& state) {
    rhashtable* t = tableWithUnrelatedEntries();
    const std::string& path = benchFile("shifted");
    CutOutcome first;
    cutOnce(benchFile("random"), t, 3, &first);
    for (auto _ : state) {
        CutOutcome outcome;
        if (cutOnce(path, t, int(state.range(0)), &outcome) != 0) state.SkipWithError("cut failed");
        state.counters["new_MiB"] = double(outcome.newBytes) / (1 << 20);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * FILE_SIZE));
    destroyRHashTable(t);
}
BENCHMARK(CutShiftedKnownData)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Zeros against a table that knows the empty file (key 0): every window is
// a candidate; the run must not cost a SHA-256 per offset.
void CutZeros(benchmark::State& state) {
    const std::string& path = benchFile("zeros");
    for (auto _ : state) {
        state.PauseTiming();
        rhashtable* t = tableWithUnrelatedEntries();
        rhashtab_insert(t, 0, 0x1234);  // some other block with key 0
        state.ResumeTiming();
        CutOutcome outcome;
        if (cutOnce(path, t, int(state.range(0)), &outcome) != 0) state.SkipWithError("cut failed");
        state.counters["sha256"] = double(outcome.verifications);
        state.PauseTiming();
        destroyRHashTable(t);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * FILE_SIZE));
}
BENCHMARK(CutZeros)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The filter probe alone, and a full candidate look-up, on unknown keys,
// from one to four threads sharing the table.
void TableProbe(benchmark::State& state) {
    static rhashtable* t = tableWithUnrelatedEntries();
    RHashFilterView view = rhashtab_filterView(t);
    uint64_t key = 12345, hits = 0;
    for (auto _ : state) {
        key = key * 6364136223846793005ULL + 1442695040888963407ULL;
        if (state.range(0) == 0)
            hits += rhashtab_filterHit(view, key);
        else {
            RHashCandidate c[4];
            hits += uint64_t(rhashtab_candidates(t, key, 0, c, 4));
        }
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(TableProbe)->Arg(0)->Arg(1)->ThreadRange(1, 4);

}  // namespace
