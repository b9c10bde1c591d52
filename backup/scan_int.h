// The scan of new data: the rolling keys of 64 windows at consecutive byte
// offsets and which of them the filter of known keys may hold. It is most
// of the cost of cutting new data, so it has a wide form (AVX-512: sixteen
// keys rolled at once by prefix sums, eight filter words gathered at once)
// beside the plain one; both give the same keys and the same answer.
#pragma once

#include <cstdint>

#include "backup/rhashtable.h"

constexpr int SCAN_WINDOWS = 64;

// w: the first byte of the window at the first offset; its key is key0. The
// 64 windows of L bytes at w, w + 1, ... w + 63 must lie in readable memory.
// keys receives their keys; the result has bit i set when the filter may
// know keys[i].
uint64_t scanWindowsPlain(const uint8_t* w, uint32_t L, uint64_t key0, const RHashFilterView& view,
                          uint64_t keys[SCAN_WINDOWS]);
uint64_t scanWindowsWide(const uint8_t* w, uint32_t L, uint64_t key0, const RHashFilterView& view,
                         uint64_t keys[SCAN_WINDOWS]);
// Whether this processor runs the wide form.
bool wideScanAvailable();

// The key of one window (rollingKey) summed 32 bytes at a time with AVX2,
// where the processor has it: the same key as the byte loop.
uint64_t rollingKeyWide(const uint8_t* bytes, uint64_t length);
bool wideKeyAvailable();

// The form the cut uses: the wide one where the processor has it.
inline uint64_t scanWindows(const uint8_t* w, uint32_t L, uint64_t key0, const RHashFilterView& view,
                            uint64_t keys[SCAN_WINDOWS]) {
    static const bool wide = wideScanAvailable();
    return wide ? scanWindowsWide(w, L, key0, view, keys) : scanWindowsPlain(w, L, key0, view, keys);
}
