// The waits a test shortens in the programs it starts: a value only ever
// shortens, never below its floor, and anything else leaves the program's
// own wait.
#include <gtest/gtest.h>

#include <string>

#include "foundation/testwaits.h"

namespace {

struct WaitsCase {
    const char* text;
    int s3RetryMs;
    int daemonSecondMs;
};

TEST(TestWaits, AValueOnlyShortensItsWaitAndNeverBelowItsFloor) {
    const WaitsCase cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"s3retry=200", 200, 0},
        {"daemonsecond=100,s3retry=150", 150, 100},
        {"s3retry=5000", 5000, 0},
        {"s3retry=5001", 0, 0},              // longer than the wait itself
        {"daemonsecond=86400000", 0, 0},     // longer than the wait itself
        {"s3retry=99999999999999999999", 0, 0},
        {"s3retry=0", 10, 0},                // below the floor
        {"daemonsecond=1", 0, 50},
        {"s3retry=-5", 0, 0},
        {"s3retry=1e3", 0, 0},
        {"s3retry= 200", 0, 0},
        {"s3retry", 0, 0},
        {"sqlbusy=10,s3retry=300", 300, 0},  // a name this build does not have
        {",,s3retry=300,", 300, 0},
    };
    for (const WaitsCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        TestWaits w = parseTestWaits(c.text);
        EXPECT_EQ(w.s3RetryMs, c.s3RetryMs);
        EXPECT_EQ(w.daemonSecondMs, c.daemonSecondMs);
    }
}

}  // namespace
