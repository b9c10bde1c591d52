// The upload pace that every upload of the process shares.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/context.h"
#include "foundation/testseam.h"
#include "storage/uploadpace.h"

namespace {

class UploadPace : public ::testing::Test {
protected:
    void SetUp() override { resetUploadPace(); }
    void TearDown() override { resetUploadPace(); }
};

TEST_F(UploadPace, PiecesAreATenthOfASecondAtTheRate) {
    const struct {
        int64_t rate;
        size_t wanted, piece;
    } cases[] = {
        {0, 65536, 65536},          // unpaced: what libcurl asks for
        {7680, 65536, 1024},        // never below 1 KiB
        {100000, 65536, 10000},
        {1000000, 65536, 65536},    // never more than asked for
        {100000, 300, 300},
    };
    for (const auto& c : cases) EXPECT_EQ(uploadPacePiece(c.rate, c.wanted), c.piece) << c.rate << " " << c.wanted;
}

TEST_F(UploadPace, SendersShareOneBudgetAndAStopEndsAWait) {
    // Unpaced pieces are not counted and never wait.
    EXPECT_TRUE(paceUpload(nullptr, 1 << 20, 0));
    EXPECT_EQ(uploadPaceFigures().bytes, 0u);

    // Four senders of 2,000 bytes each at 20,000 bytes a second: whoever
    // goes first, the last leaves at least 0.3 s after the start.
    constexpr int SENDERS = 4;
    std::vector<std::thread> senders;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < SENDERS; i++) senders.emplace_back([] { EXPECT_TRUE(paceUpload(nullptr, 2000, 20000)); });
    for (std::thread& t : senders) t.join();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    UploadPaceFigures figures = uploadPaceFigures();
    EXPECT_EQ(figures.bytes, (uint64_t)SENDERS * 2000);
    EXPECT_EQ(figures.waits, (uint64_t)SENDERS - 1);

    // A piece that would wait a minute (behind one of 60,000 bytes at 1,000
    // a second) is given up when the run stops.
    EngineContext ctx;
    EXPECT_TRUE(paceUpload(&ctx, 60000, 1000));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.interruptedFlag = 1;
    });
    EXPECT_FALSE(paceUpload(&ctx, 60000, 1000));
    stopper.join();
}

}  // namespace
