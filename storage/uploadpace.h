// The upload pace: one budget of bytes per second shared by every upload of
// the process, whichever back end, thread or connection sends it. With many
// requests in flight a limit per connection would let the sum run far past
// the user's maxupspeed (and an object smaller than libcurl's first buffer
// would never be held at all); a shared budget keeps the sum at the limit
// however many requests share it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct RunState;

// The most bytes one piece of an upload's body may hold at the given rate:
// a tenth of a second's worth (at least 1 KiB), so that the pace is smooth
// and a stop is seen within about that long.
size_t uploadPacePiece(int64_t bytesPerSecond, size_t wanted);

// Holds the caller until `bytes` more may go out at `bytesPerSecond` (the
// budget's rate as the caller's throttle gives it; 0 or less: no limit),
// sharing the budget with every other upload. false when a stop flag of the
// run (when one is given) ended the wait: the piece must not be sent.
bool paceUpload(const RunState* run, size_t bytes, int64_t bytesPerSecond);

// What the pace held back so far: the waits made and their milliseconds
// (read by tests and the Debug lines).
struct UploadPaceFigures {
    uint64_t waits = 0;
    uint64_t waitedMs = 0;
    uint64_t bytes = 0;  // bytes paced
};
UploadPaceFigures uploadPaceFigures();
