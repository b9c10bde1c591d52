/*
 * Splits work over threads: runInShares lets its caller and helper threads claim consecutive
 * ranges from one shared counter, while runSideBySide pairs two jobs; both join their helpers
 * before returning.
 */
#include "foundation/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

void runInShares(size_t count, size_t share, size_t maxThreads, const std::function<void(size_t from, size_t to)>& work) {
    if (count == 0) return;
    share = std::max<size_t>(share, 1);
    // Rounds up, so 10 items in shares of 4 make (10 + 3) / 4 = 3 shares, and no more threads than
    // that start.
    size_t shares = (count + share - 1) / share;
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    size_t threads = std::min({maxThreads, cores, shares});
    std::atomic<size_t> next{0};
    auto takeShares = [&] {
        for (;;) {
            // The atomic step gives each range to one thread: 0-4, 4-8, then 8-10, clipped to
            // count.
            size_t from = next.fetch_add(share);
            if (from >= count) return;
            work(from, std::min(count, from + share));
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (size_t t = 1; t < threads; t++) helpers.emplace_back(takeShares);
    } catch (const std::system_error&) {
        // No thread to spare: those running take the rest.
    }
    takeShares();
    for (std::thread& helper : helpers) helper.join();
}

void runSideBySide(const std::function<void()>& first, const std::function<void()>& second) {
    std::thread helper;
    try {
        helper = std::thread(second);
    } catch (const std::system_error&) {
        first();
        second();
        return;
    }
    first();
    helper.join();
}
