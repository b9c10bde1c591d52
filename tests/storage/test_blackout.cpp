/*
 * Checks when a blackout window holds and what handleblackout does inside one: share out a reduced
 * upload speed, or wait until the window ends. Time is simulated: fakeClock supplies the time and
 * fakeSleep moves it on, so a pause of hours passes at once. The fixture installs both, together
 * with recorders for the run services, and clears the global records before each test. A test then
 * sets a window in ctx, places fakeNow, makes its calls and compares the throttle, the state, the
 * log and the recorded calls.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/services.h"
#include "foundation/testseam.h"
#include "foundation/timeutil.h"
#include "storage/blackout.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

constexpr int64_t SECOND = 1000000;
constexpr int64_t MONDAY_2024_01_01 = 1704067200LL * SECOND;  // 00:00 UTC

enum Day { MON, TUE, WED, THU, FRI, SAT, SUN };

// A moment of the week that begins on that Monday, in microseconds since the epoch: at(TUE, 6, 0)
// is 86400 + 21600 = 108000 seconds after its start. The fixture sets the zone to UTC, so these
// hours are also the local hours the windows are compared with.
int64_t at(Day day, int hour, int minute, int second = 0) {
    return MONDAY_2024_01_01 + ((int64_t)day * 86400 + hour * 3600 + minute * 60 + second) * SECOND;
}

// The test's clock, moved on only by the waits' sleeps.
int64_t fakeNow = 0;
int64_t fakeClock() {
    return fakeNow;
}
// What fakeSleep was asked for. A negative stopAfter never stops the run; any other value needs
// ctx set, for the flag is raised through it.
struct Sleeps {
    int count = 0;
    int longest = 0;
    int stopAfter = -1;  // sets the stop flag after this many sleeps
    EngineContext* ctx = nullptr;
} sleeps;
// Milliseconds become the clock's microseconds, so a waiting loop sees its own sleeps pass. The
// stop flag is raised from within a sleep, as a stop arriving during a wait would be.
void fakeSleep(int ms) {
    sleeps.count++;
    if (ms > sleeps.longest) sleeps.longest = ms;
    fakeNow += (int64_t)ms * 1000;
    if (sleeps.stopAfter >= 0 && sleeps.count >= sleeps.stopAfter) sleeps.ctx->interruptedFlag = 1;
}

// The calls made through the run services, in order, so that tests can compare whole sequences and
// not just the last call.
struct Status {
    int touches = 0;
    std::vector<std::pair<std::string, int>> stages;
    std::vector<std::string> overrides;
    std::vector<const DbHandle*> saved;
} status;
void onTouch() {
    status.touches++;
}
void onStage(const EngineContext*, const char* stage, int retcode) {
    status.stages.push_back({stage, retcode});
}
void onOverride(const char* text) {
    status.overrides.push_back(text);
}
// Keeps only the pointer: the tests ask which handle was saved, not what it held. Returning 0
// reports success.
int onSave(DbHandle* db) {
    status.saved.push_back(db);
    return 0;
}

class Blackout : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = getenv("TZ");
        hadZone = zone != nullptr;
        if (hadZone) oldZone = zone;
        // The old zone is copied before this, since setenv may invalidate the text getenv
        // returned. The C library takes up the new zone at tzset.
        setenv("TZ", "UTC", 1);
        tzset();
        resetLogger();
        setLogPath(dir.file("run.html"));
        resetBlackoutState();
        setClockSource(fakeClock);
        setBlackoutSleeper(fakeSleep);
        sleeps = Sleeps{};
        // Must follow the assignment above, which clears the pointer along with the counters.
        sleeps.ctx = &ctx;
        status = Status{};
        RunServices s;
        s.status.touch = onTouch;
        s.status.stage = onStage;
        s.portals.stageOverride = onOverride;
        s.databases.save = onSave;
        setRunServices(s);
        // The throttle is a global, so a value from an earlier test would otherwise still stand
        // here.
        uploadThrottle = 0;
    }
    void TearDown() override {
        resetRunServices();
        resetBlackoutState();
        setClockSource(nullptr);
        resetLogger();
        resetRunValues();
        // An unset TZ is not the same as an empty one (the system's zone against UTC), hence the
        // two ways back.
        if (hadZone)
            setenv("TZ", oldZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // The pause fields take the start of the window and the others its end, when work resumes. The
    // weekend's fields below follow the same pattern.
    void weekdayWindow(int fromHour, int fromMinute, int toHour, int toMinute) {
        ctx.pausemonfriHour = fromHour;
        ctx.pausemonfriMinute = fromMinute;
        ctx.monfriHour = toHour;
        ctx.monfriMinute = toMinute;
    }
    void weekendWindow(int fromHour, int fromMinute, int toHour, int toMinute) {
        ctx.pausesatsunHour = fromHour;
        ctx.pausesatsunMinute = fromMinute;
        ctx.satsunHour = toHour;
        ctx.satsunMinute = toMinute;
    }
    // Reads the log afresh at each call, so it also counts lines written since the last one.
    size_t countInLog(const std::string& text) {
        std::string all = readFile(dir.file("run.html"));
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
        return n;
    }

    TempDir dir;
    EngineContext ctx;
    bool hadZone = false;
    std::string oldZone;
};

TEST_F(Blackout, WindowsByDayAndMinute) {
    struct Case {
        int pause;
        int wdFrom, wdTo, weFrom, weTo;  // hours of the weekday and weekend windows
        Day day;
        int hour, minute;
        bool holds;
        int endHour;
    };
    const Case cases[] = {
        {1, 9, 17, 9, 17, SAT, 10, 0, false, 0},  // weekday window only
        {1, 9, 17, 9, 17, MON, 10, 0, true, 17},
        {1, 9, 17, 9, 17, MON, 8, 59, false, 0},
        {1, 9, 17, 9, 17, MON, 9, 0, true, 17},
        {1, 9, 17, 9, 17, MON, 17, 0, false, 0},  // the end minute is outside
        {3, 9, 17, 9, 17, SUN, 17, 0, false, 0},
        {3, 9, 17, 9, 17, SUN, 16, 59, true, 17},
        {2, 9, 17, 9, 17, SUN, 10, 0, true, 17},
        {2, 9, 17, 9, 17, FRI, 10, 0, false, 0},
        // Crossing midnight: the tail belongs to the day the window starts.
        {1, 22, 6, 0, 0, MON, 23, 0, true, 6},
        {1, 22, 6, 0, 0, TUE, 5, 59, true, 6},
        {1, 22, 6, 0, 0, TUE, 6, 0, false, 0},
        {1, 22, 6, 0, 0, MON, 2, 0, false, 0},  // Sunday night is the weekend's
        {1, 22, 6, 0, 0, SAT, 2, 0, true, 6},   // Friday night
        {1, 22, 6, 0, 0, SAT, 23, 0, false, 0},
        {2, 0, 0, 22, 6, MON, 3, 0, true, 6},   // Sunday night
        {2, 0, 0, 22, 6, SAT, 3, 0, false, 0},
        {1, 10, 10, 0, 0, MON, 10, 0, false, 0},  // an empty window
        {0, 9, 17, 9, 17, MON, 10, 0, false, 0},
        // Hours a refused settings file left: no time of any day.
        {1, INT_MAX, 17, 0, 0, MON, 10, 0, false, 0},
        {1, 9, INT_MIN, 0, 0, MON, 8, 0, false, 0},
    };
    for (const Case& c : cases) {
        ctx.pause = c.pause;
        weekdayWindow(c.wdFrom, 0, c.wdTo, 0);
        weekendWindow(c.weFrom, 0, c.weTo, 0);
        SystemTime local;
        // The enum starts at Monday: MON (0) becomes 1, and SUN (6) becomes 7 % 7 = 0.
        local.weekday = (uint16_t)((c.day + 1) % 7);  // 0 is Sunday
        local.hour = (uint16_t)c.hour;
        local.minute = (uint16_t)c.minute;
        // No valid time is -1, so a window that holds without writing its end fails the checks
        // below.
        int endHour = -1, endMinute = -1;
        int holds = blackoutWindowAt(&ctx, &local, &endHour, &endMinute);
        EXPECT_EQ(holds, c.holds ? 1 : 0) << "day " << c.day << " " << c.hour << ":" << c.minute;
        if (c.holds) {
            EXPECT_EQ(endHour, c.endHour);
            EXPECT_EQ(endMinute, 0);
        }
    }
}

TEST_F(Blackout, SlowdownThrottlesPerThreadAndEndsAtNormalSpeed) {
    ctx.pause = 1;
    weekdayWindow(9, 0, 17, 0);
    ctx.pausespeed = 256;
    ctx.maxupspeed = 1000;
    ctx.debug = 1;
    setLogDebug(true);
    fakeNow = at(MON, 10, 0);

    // The slowdown speed is divided among the threads: 256 / 4 = 64 for each.
    EXPECT_EQ(handleblackout(&ctx, 4, 1), 0);
    EXPECT_EQ(uploadThrottle.load(), 64);
    EXPECT_EQ(getBlackoutState(), BLACKOUT_THROTTLED);
    const std::string text =
        "Inside slowdown period, throttling upload speed at 256 KB/s until 17:00 local (military) time";
    EXPECT_EQ(getBlackoutStatusText(), text);
    // A second call inside the same window announces nothing new: the log line is still there
    // once, while the status is touched again.
    EXPECT_EQ(handleblackout(&ctx, 4, 1), 0);
    EXPECT_EQ(getBlackoutStatusText(), text);  // still shown inside the window
    EXPECT_EQ(countInLog("Info    : Slowdown (\"blackout\") period encountered, throttling upload speed at 256 KB/s "
                         "until 17:00 local (military) time"),
              1u);
    EXPECT_EQ(countInLog("handleblackout 1: day:1 hr:10 mn:0 year:2024 daymonth:1"), 1u);
    EXPECT_EQ(countInLog("handleblackout 2: day:1 hr:10 mn:0 year:2024 daymonth:1"), 1u);
    EXPECT_EQ(status.touches, 2);
    EXPECT_EQ(sleeps.count, 0);
    EXPECT_TRUE(status.stages.empty());

    // The end minute is already outside, so the normal limit returns, shared out as 1000 / 4 =
    // 250.
    fakeNow = at(MON, 17, 0);
    EXPECT_EQ(handleblackout(&ctx, 4, 1), 0);
    EXPECT_EQ(uploadThrottle.load(), 250);
    EXPECT_EQ(getBlackoutState(), BLACKOUT_OUTSIDE);
    EXPECT_EQ(getBlackoutStatusText(), "");
    EXPECT_EQ(countInLog("Info    : Blackout period ended, resuming backup at normal speed"), 1u);
    // Three calls, but only two overrides: one on entering the window and an empty one on leaving
    // it.
    EXPECT_EQ(status.overrides, (std::vector<std::string>{text, ""}));
}

TEST_F(Blackout, ThrottleSharesNeverBecomeUnlimited) {
    struct Case {
        int limit, threads, share;
    };
    // A share of 0 means no limit, so 3 / 4, which integer division makes 0, is raised to 1. Only
    // a limit of 0 or below gives 0. A thread count below 1 divides as if it were 1.
    const Case cases[] = {{1000, 4, 250}, {3, 4, 1}, {0, 4, 0}, {1000, 0, 1000}, {1000, -2, 1000}, {-5, 2, 0}};
    fakeNow = at(MON, 10, 0);
    for (const Case& c : cases) {
        ctx.maxupspeed = c.limit;
        ctx.pause = 0;
        handleblackout(&ctx, c.threads, 1);
        EXPECT_EQ(uploadThrottle.load(), c.share) << c.limit << "/" << c.threads;
        // The same division inside a slowdown window.
        resetBlackoutState();
        setBlackoutSleeper(fakeSleep);
        ctx.pause = 1;
        weekdayWindow(9, 0, 17, 0);
        // A pausespeed of 0 would ask for a full pause instead of a slowdown, so limits without a
        // positive value use 1 here, and their expected share is 1.
        ctx.pausespeed = c.limit > 0 ? c.limit : 1;
        handleblackout(&ctx, c.threads, 0);
        EXPECT_EQ(uploadThrottle.load(), c.limit > 0 ? c.share : 1) << c.limit << "/" << c.threads;
    }
    // Without adjust the throttle outside a window is left as it is.
    ctx.pause = 0;
    // The limit is still -5 from the last case, so a call that did adjust would write 0 over this
    // value.
    uploadThrottle = 77;
    handleblackout(&ctx, 1, 0);
    EXPECT_EQ(uploadThrottle.load(), 77);
}

TEST_F(Blackout, PauseWaitsUntilTheWindowEnds) {
    ctx.pause = 1;
    weekdayWindow(9, 0, 9, 2);
    // Speed 0 selects the pause rather than the slowdown.
    ctx.pausespeed = 0;
    ctx.maxupspeed = 500;
    // Of these two vault databases only the one in memory is expected among the saves below; the
    // one on disk is not.
    ctx.vaultDb[0].mode = DB_ON_DISK;
    ctx.vaultDb[2].mode = DB_IN_MEMORY;
    fakeNow = at(MON, 9, 0, 10);

    EXPECT_EQ(handleblackout(&ctx, 1, 1), 0);
    EXPECT_GE(fakeNow, at(MON, 9, 2));
    // The end may be noticed up to one 30-second step late: steps from 09:00:10 reach 09:01:40 and
    // then 09:02:10, four in all.
    EXPECT_LT(fakeNow, at(MON, 9, 2, 31));
    // Each step is slept in pieces of at most a second, which lets a stop be noticed soon.
    EXPECT_LE(sleeps.longest, 1000);
    EXPECT_EQ(countInLog("Info    : Blackout period encountered, will resume processing at 09:02 local (military) time"),
              1u);
    // The closing tag tells this line from the slowdown's, which goes on with "at normal speed".
    EXPECT_EQ(countInLog("Info    : Blackout period ended, resuming backup<br>"), 1u);
    ASSERT_EQ(status.stages.size(), 1u);
    EXPECT_EQ(status.stages[0].first, "inside blackout period, paused until 09:02 local (military) time");
    EXPECT_EQ(status.stages[0].second, 0);
    EXPECT_EQ(status.saved, (std::vector<const DbHandle*>{&ctx.statusDb, &ctx.vaultDb[2]}));
    EXPECT_GE(status.touches, 4);  // once per 30-second step
    EXPECT_EQ(status.overrides,
              (std::vector<std::string>{"Inside blackout period, paused until 09:02 local (military) time", ""}));
    EXPECT_EQ(getBlackoutState(), BLACKOUT_OUTSIDE);
    EXPECT_EQ(uploadThrottle.load(), 500);
}

TEST_F(Blackout, PauseAcrossMidnight) {
    ctx.pause = 1;
    weekdayWindow(22, 0, 6, 0);
    // Ten seconds before midnight, so the wait runs through the change of day and must still end
    // at Tuesday's 06:00, not at midnight when the weekday changes.
    fakeNow = at(MON, 23, 59, 50);
    EXPECT_EQ(handleblackout(&ctx, 1, 0), 0);
    EXPECT_GE(fakeNow, at(TUE, 6, 0));
    EXPECT_LT(fakeNow, at(TUE, 6, 0, 31));
    EXPECT_EQ(countInLog("will resume processing at 06:00 local (military) time"), 1u);
    EXPECT_EQ(countInLog("Blackout period ended, resuming backup"), 1u);
}

TEST_F(Blackout, StopEndsAPause) {
    ctx.pause = 1;
    weekdayWindow(9, 0, 17, 0);
    fakeNow = at(MON, 10, 0);
    // The flag rises during the fifth sleep, and no sixth may follow: five sleeps of at most a
    // second end by 10:00:05, hours before the window does.
    sleeps.stopAfter = 5;
    // A stopped pause also returns 0, so the result does not tell a stop from a window that ended.
    EXPECT_EQ(handleblackout(&ctx, 1, 0), 0);
    EXPECT_EQ(sleeps.count, 5);
    EXPECT_LE(fakeNow, at(MON, 10, 0, 5));
    EXPECT_EQ(getBlackoutStatusText(), "");
    EXPECT_EQ(countInLog("Blackout period ended"), 0u);

    // A stopped run is not paused at all.
    int touches = status.touches;
    // The flag is still set, so the call returns before it sleeps or touches the status, though
    // the clock is inside the window.
    EXPECT_EQ(handleblackout(&ctx, 1, 0), 0);
    EXPECT_EQ(sleeps.count, 5);
    EXPECT_EQ(status.touches, touches);
}

}  // namespace
