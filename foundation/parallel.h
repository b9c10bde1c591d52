// Work split over a few threads: the status reads of a large vault folder,
// the checks of a vault's objects, the pieces of a large file to deflate,
// reads of two databases that do not wait for each other.
#pragma once

#include <cstddef>
#include <functional>

// Runs work(from, to) over the items [0, count), a share of at most `share`
// items at a time, on up to maxThreads threads (never more than the
// machine's cores; the calling thread is one of them). A thread that cannot
// be started leaves its shares to the others. Returns when every share is
// done.
void runInShares(size_t count, size_t share, size_t maxThreads, const std::function<void(size_t from, size_t to)>& work);

// Runs two independent jobs at once: `first` on the calling thread, `second`
// on a thread of its own (after `first` when no thread can be started).
// Returns when both are done.
void runSideBySide(const std::function<void()>& first, const std::function<void()>& second);
