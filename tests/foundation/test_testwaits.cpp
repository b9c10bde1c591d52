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
    int keyCheckReadMs = 0;
    int sqlBusyMs = 0;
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
        {"nosuchwait=10,s3retry=300", 300, 0},  // a name this build does not have
        {",,s3retry=300,", 300, 0},
        {"keycheckread=500", 0, 0, 500},
        {"keycheckread=30001", 0, 0, 0},     // longer than the wait itself
        {"keycheckread=5", 0, 0, 100},       // below the floor
        {"sqlbusy=10,s3retry=300", 300, 0, 0, 100},
        {"sqlbusy=20001", 0, 0, 0, 0},       // longer than the wait itself
    };
    for (const WaitsCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        TestWaits w = parseTestWaits(c.text);
        EXPECT_EQ(w.s3RetryMs, c.s3RetryMs);
        EXPECT_EQ(w.daemonSecondMs, c.daemonSecondMs);
        EXPECT_EQ(w.keyCheckReadMs, c.keyCheckReadMs);
        EXPECT_EQ(w.sqlBusyMs, c.sqlBusyMs);
    }
}

}  // namespace
