// Throughput of the block path: hashing, compressing and encrypting one
// block in memory, and the way back.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/sha256.h"

namespace {

// The generator has a fixed seed, so each run gets the same bytes. Compressible content repeats a
// 20-character phrase and flips the lowest bit of about one byte in four; otherwise each byte is
// the low byte of a fresh random number, which leaves a compressor almost nothing to gain.
std::vector<uint8_t> blockContent(size_t size, bool compressible) {
    std::vector<uint8_t> data(size);
    std::mt19937 gen(1);
    for (size_t i = 0; i < size; i++)
        data[i] = compressible ? static_cast<uint8_t>("some repeated text, "[i % 20] ^ (gen() % 4 == 0))
                               : static_cast<uint8_t>(gen());
    return data;
}

EngineContext benchContext() {
    EngineContext ctx;
    ctx.brand = "krels3";
    ctx.account = "bench";
    setProtectedField(&ctx, &ctx.EKey, "a-stored-encryption-key-for-the-bench");
    return ctx;
}

void BM_Sha256Block(benchmark::State& state) {
    std::vector<uint8_t> data = blockContent(static_cast<size_t>(state.range(0)), false);
    uint8_t digest[32];
    for (auto _ : state) {
        // The digest goes to DoNotOptimize so that the compiler can't drop the hashing as unused
        // work.
        sha256Block(data.data(), static_cast<uint32_t>(data.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Block)->Arg(64 << 10)->Arg(1 << 20);

// Arguments: block size, compression level, compressible content.
void BM_EncryptBlock(benchmark::State& state) {
    EngineContext ctx = benchContext();
    std::vector<uint8_t> data = blockContent(static_cast<size_t>(state.range(0)), state.range(2) != 0);
    std::vector<uint8_t> file;
    for (auto _ : state) {
        encryptToMemory({.settings = &ctx, .identity = &ctx}, data.data(), data.size(), static_cast<int>(state.range(1)), 0, &file, nullptr, nullptr);
        benchmark::DoNotOptimize(file.data());
    }
    // Counts the plain bytes, not the size of the encrypted result, so runs at different levels
    // can be compared.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The first two cases differ only in level (0 and 6, on random bytes), the last two only in
// content.
BENCHMARK(BM_EncryptBlock)->Args({1 << 20, 0, 0})->Args({1 << 20, 6, 0})->Args({1 << 20, 6, 1});

void BM_DecryptBlock(benchmark::State& state) {
    EngineContext ctx = benchContext();
    std::vector<uint8_t> data = blockContent(static_cast<size_t>(state.range(0)), state.range(2) != 0);
    std::vector<uint8_t> file, back;
    // Encrypted once, before the timed loop, with the same context that decrypts it, so that the
    // loop measures the way back alone.
    encryptToMemory({.settings = &ctx, .identity = &ctx}, data.data(), data.size(), static_cast<int>(state.range(1)), 0, &file, nullptr, nullptr);
    for (auto _ : state) {
        decryptFromMemory({.settings = &ctx, .identity = &ctx}, file.data(), file.size(), 0, data.size(), &back);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecryptBlock)->Args({1 << 20, 0, 0})->Args({1 << 20, 6, 1});

}  // namespace
