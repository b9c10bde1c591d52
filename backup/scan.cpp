// The scan of new data, plain and wide (see scan_int.h).
//
// The key of a window is a = the sum of its bytes, b = the sum of the
// running values of a (both modulo 2^32). Moving on by one byte, `out`
// leaving and `in` entering: a' = a - out + in, b' = b - L*out + a'. Over
// a run of offsets both are prefix sums: a_t = a_0 + sum(in - out) and
// b_t = b_0 + sum(a - L*out), which the wide form computes for sixteen
// offsets at once in log steps.
#include "backup/scan_int.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

uint64_t scanWindowsPlain(const uint8_t* w, uint32_t L, uint64_t key0, const RHashFilterView& view,
                          uint64_t keys[SCAN_WINDOWS]) {
    uint32_t a = static_cast<uint32_t>(key0), b = static_cast<uint32_t>(key0 >> 32);
    keys[0] = key0;
    for (int i = 1; i < SCAN_WINDOWS; i++) {
        uint32_t out = w[i - 1], in = w[i + L - 1];
        a = a - out + in;
        b = b - L * out + a;
        keys[i] = uint64_t(a) | (uint64_t(b) << 32);
    }
    // Probed together, so that the filter reads overlap instead of waiting
    // for each other.
    uint64_t hits = 0;
    for (int i = 0; i < SCAN_WINDOWS; i++) hits |= uint64_t(rhashtab_filterHit(view, keys[i])) << i;
    return hits;
}

#if defined(__x86_64__)

#define WIDE_TARGET __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl")))

// GCC 12 takes the intrinsics' deliberately undefined pass-through vectors
// for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// Lane j receives the sum of lanes 0..j.
WIDE_TARGET inline __m512i prefixSum16(__m512i x) {
    const __m512i zero = _mm512_setzero_si512();
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));  // lanes moved up by 1
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));  // by 2
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));  // by 4
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));   // by 8
    return x;
}

}  // namespace

WIDE_TARGET uint64_t scanWindowsWide(const uint8_t* w, uint32_t L, uint64_t key0, const RHashFilterView& view,
                                     uint64_t keys[SCAN_WINDOWS]) {
    // Keys of offsets 0..64: the last one is rolled but not kept (its
    // entering byte lies past the windows and is not read).
    alignas(64) uint64_t k[SCAN_WINDOWS + 16];
    k[0] = key0;
    __m512i aPrev = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(key0)));
    __m512i bPrev = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(key0 >> 32)));
    const __m512i length = _mm512_set1_epi32(static_cast<int>(L));
    const __m512i lastLane = _mm512_set1_epi32(15);
    const __m512i pairsLow = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i pairsHigh = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    for (int v = 0; v < SCAN_WINDOWS / 16; v++) {
        // Lane j moves to offset t = 16v + 1 + j: out = w[t - 1], in = w[t - 1 + L].
        const uint8_t* outAt = w + 16 * v;
        __m128i outBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(outAt));
        __m128i inBytes = v + 1 < SCAN_WINDOWS / 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(outAt + L))
                                                    : _mm_maskz_loadu_epi8(0x7FFF, outAt + L);
        __m512i out = _mm512_cvtepu8_epi32(outBytes);
        __m512i in = _mm512_cvtepu8_epi32(inBytes);
        __m512i a = _mm512_add_epi32(aPrev, prefixSum16(_mm512_sub_epi32(in, out)));
        __m512i term = _mm512_sub_epi32(a, _mm512_mullo_epi32(out, length));
        __m512i b = _mm512_add_epi32(bPrev, prefixSum16(term));
        aPrev = _mm512_permutexvar_epi32(lastLane, a);
        bPrev = _mm512_permutexvar_epi32(lastLane, b);
        // Each key is the pair (a, b) read as one little-endian word.
        _mm512_storeu_si512(k + 1 + 16 * v, _mm512_permutex2var_epi32(a, pairsLow, b));
        _mm512_storeu_si512(k + 9 + 16 * v, _mm512_permutex2var_epi32(a, pairsHigh, b));
    }

    // The filter probe of rhashtab_filterHit, eight keys at a time.
    const __m512i multiplier = _mm512_set1_epi64(static_cast<long long>(0x9E3779B97F4A7C15ULL));
    const __m512i bitMask = _mm512_set1_epi64(63);
    const __m512i one = _mm512_set1_epi64(1);
    const __m128i wordShift = _mm_cvtsi32_si128(static_cast<int>(view.shift));
    const auto* words = reinterpret_cast<const long long*>(view.words);
    uint64_t hits = 0;
    for (int g = 0; g < SCAN_WINDOWS / 8; g++) {
        __m512i key = _mm512_load_si512(k + 8 * g);
        __m512i h = _mm512_mullo_epi64(key, multiplier);
        __m512i word = _mm512_i64gather_epi64(_mm512_srl_epi64(h, wordShift), words, 8);
        __m512i bit1 = _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(h, 20), bitMask));
        __m512i bit2 = _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(h, 26), bitMask));
        __m512i mask = _mm512_or_si512(bit1, bit2);
        __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_and_si512(word, mask), mask);
        hits |= uint64_t(hit) << (8 * g);
    }
    memcpy(keys, k, sizeof(uint64_t) * SCAN_WINDOWS);
    return hits;
}

#pragma GCC diagnostic pop

// A window's key is a = sum of x_i and b = sum of x_i * (n - i) over its n
// bytes. Over chunks of 32 bytes, chunk k of K holding bytes x_32k+j:
// b = 32 * sum_k (K - k) * S_k - sum_k sum_j j * x_32k+j, where S_k is the
// chunk's sum; sum_k (K - 1 - k) * S_k is the running total of the sums of
// the chunks before each chunk. All of it modulo 2^32, as the byte loop.
__attribute__((target("avx2"))) uint64_t rollingKeyWide(const uint8_t* bytes, uint64_t length) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i weights = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                             20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i sums = zero;      // 64-bit lanes: the chunks' sums so far
    __m256i earlier = zero;   // 64-bit lanes: sum over chunks of the sums before them
    __m256i weighted = zero;  // 32-bit lanes: sum of j * x_32k+j
    uint64_t chunks = length / 32;
    for (uint64_t k = 0; k < chunks; k++) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * k));
        earlier = _mm256_add_epi64(earlier, sums);
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(x, zero));
        weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
    }
    alignas(32) uint64_t s[4], e[4];
    alignas(32) uint32_t w[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums);
    _mm256_store_si256(reinterpret_cast<__m256i*>(e), earlier);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), weighted);
    uint32_t total = static_cast<uint32_t>(s[0] + s[1] + s[2] + s[3]);
    uint32_t before = static_cast<uint32_t>(e[0] + e[1] + e[2] + e[3]);
    uint32_t within = w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    uint32_t a = total;
    uint32_t b = 32u * (before + total) - within;
    for (uint64_t i = 32 * chunks; i < length; i++) {
        a += bytes[i];
        b += a;
    }
    return uint64_t(a) | (uint64_t(b) << 32);
}

bool wideKeyAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool wideScanAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

#else

#include "backup/blockdiff.h"

uint64_t scanWindowsWide(const uint8_t* w, uint32_t L, uint64_t key0, const RHashFilterView& view,
                         uint64_t keys[SCAN_WINDOWS]) {
    return scanWindowsPlain(w, L, key0, view, keys);
}

bool wideScanAvailable() { return false; }

uint64_t rollingKeyWide(const uint8_t* bytes, uint64_t length) { return rollingKey(bytes, length); }

bool wideKeyAvailable() { return false; }

#endif
