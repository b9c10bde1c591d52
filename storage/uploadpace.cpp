// The shared upload pace. Every paced piece takes its place in one
// schedule: it may go out at the moment the pieces before it have used up
// their share of the rate, and the schedule moves on by its own share. A
// piece that finds the schedule behind the clock goes at once: the budget
// does not save up unused time (no burst after an idle spell).
#include "storage/uploadpace.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/run_state.h"
#include "foundation/testseam.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t PIECE_MIN = 1024;
constexpr int64_t PIECES_PER_SECOND = 10;
constexpr auto STOP_POLL = std::chrono::milliseconds(100);

std::mutex paceMutex;  // the schedule and the figures
Clock::time_point nextFree;
UploadPaceFigures figures;

// The moment this piece may go, with the schedule moved past it.
Clock::time_point takePlace(size_t bytes, int64_t bytesPerSecond) {
    auto share = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((double)bytes / (double)bytesPerSecond));
    std::lock_guard<std::mutex> lock(paceMutex);
    Clock::time_point at = std::max(nextFree, Clock::now());
    nextFree = at + share;
    figures.bytes += bytes;
    return at;
}

void countWait(Clock::duration waited) {
    std::lock_guard<std::mutex> lock(paceMutex);
    figures.waits++;
    figures.waitedMs += (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
}

}  // namespace

size_t uploadPacePiece(int64_t bytesPerSecond, size_t wanted) {
    if (bytesPerSecond <= 0) return wanted;
    size_t piece = std::max(PIECE_MIN, (size_t)(bytesPerSecond / PIECES_PER_SECOND));
    return std::min(piece, wanted);
}

bool paceUpload(const RunState* run, size_t bytes, int64_t bytesPerSecond) {
    if (bytesPerSecond <= 0 || bytes == 0) return true;
    Clock::time_point at = takePlace(bytes, bytesPerSecond);
    Clock::time_point began = Clock::now();
    if (at <= began) return true;
    while (Clock::now() < at) {
        if (run && stopRequested(run)) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(at - Clock::now(), STOP_POLL));
    }
    countWait(Clock::now() - began);
    return true;
}

UploadPaceFigures uploadPaceFigures() {
    std::lock_guard<std::mutex> lock(paceMutex);
    return figures;
}

void resetUploadPace() {
    std::lock_guard<std::mutex> lock(paceMutex);
    nextFree = Clock::time_point();
    figures = UploadPaceFigures();
}
