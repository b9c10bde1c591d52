// The scheduler's decisions at given local times: the weekday and weekend
// windows, continuous mode, the wait-until date, the watchdog, the upgrade
// exit; and the reload when the settings or key chain file changes.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <climits>
#include <ctime>

#include "daemon/helpers.h"
#include "daemon/scheduler.h"
#include "daemon_test_util.h"

namespace {

// Local time; 2030-01-01 is a Tuesday.
int64_t at(int year, int month, int day, int hour, int minute, int second = 0) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

SchedulerInputs idleComputer(int64_t now) {
    SchedulerInputs in;
    in.now = now;
    in.registered = true;
    return in;
}

// The decision of a scheduler that started an hour earlier.
SchedulerAction decisionAt(const ScheduleSettings& s, int64_t now) {
    SchedulerState st;
    scheduler_begin(&st, now - 3600);
    return scheduler_step(&st, s, idleComputer(now));
}

ScheduleSettings schedule(int bits, int monfriHour, int monfriMinute, int satsunHour = 9, int satsunMinute = 0) {
    ScheduleSettings s;
    s.schedule = bits;
    s.monfriHour = monfriHour;
    s.monfriMinute = monfriMinute;
    s.satsunHour = satsunHour;
    s.satsunMinute = satsunMinute;
    return s;
}

}  // namespace

TEST(Scheduler, StartsInTheWindowsOfTheSchedule) {
    DaemonInstall d;
    struct Case {
        ScheduleSettings settings;
        int64_t when;
        bool starts;
    } cases[] = {
        {schedule(1, 14, 30), at(2030, 1, 1, 14, 29), false},  // Tuesday
        {schedule(1, 14, 30), at(2030, 1, 1, 14, 30), true},
        {schedule(1, 14, 30), at(2030, 1, 1, 14, 31, 59), true},
        {schedule(1, 14, 30), at(2030, 1, 1, 14, 32), false},
        {schedule(1, 14, 30), at(2030, 1, 5, 14, 30), false},  // Saturday
        {schedule(1, 14, 30), at(2030, 1, 6, 14, 30), false},  // Sunday
        {schedule(2, 14, 30), at(2030, 1, 6, 8, 58), false},
        {schedule(2, 14, 30), at(2030, 1, 6, 8, 59), true},
        {schedule(2, 14, 30), at(2030, 1, 6, 9, 1), true},
        {schedule(2, 14, 30), at(2030, 1, 5, 9, 2), false},
        {schedule(2, 14, 30), at(2030, 1, 1, 9, 0), false},  // a weekday
        {schedule(3, 14, 30), at(2030, 1, 1, 14, 30), true},
        {schedule(3, 14, 30), at(2030, 1, 5, 9, 0), true},
        {schedule(1, 0, 0), at(2030, 1, 1, 0, 1), true},
        {schedule(1, 0, 0), at(2029, 12, 31, 23, 59), false},  // no wrap to the day before
        // Times a refused settings file left: never.
        {schedule(1, INT_MAX, 30), at(2030, 1, 1, 14, 30), false},
        {schedule(3, INT_MIN, 0, INT_MAX, INT_MAX), at(2030, 1, 5, 9, 0), false},
    };
    for (const Case& c : cases) {
        SchedulerAction action = decisionAt(c.settings, c.when);
        EXPECT_EQ(action == SCHEDULER_START_BACKUP, c.starts)
            << "schedule " << c.settings.schedule << " at " << ctime((const time_t*)&c.when);
    }
    EXPECT_NE(d.log().find("Initiating scheduled backup"), std::string::npos);
}

TEST(Scheduler, ContinuousModeKeepsTheDelayFromTheLastStart) {
    DaemonInstall d;
    ScheduleSettings s = schedule(0, 0, 0);
    s.delay = 60;
    int64_t start = at(2030, 1, 1, 10, 0);
    SchedulerState st;
    scheduler_begin(&st, start);
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(start + 59 * 60)), SCHEDULER_IDLE);
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(start + 60 * 60)), SCHEDULER_START_BACKUP);
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(start + 61 * 60)), SCHEDULER_IDLE);
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(start + 120 * 60)), SCHEDULER_START_BACKUP);
    EXPECT_NE(d.log().find("Initiating continuous backup"), std::string::npos);

    // Without a delay the first start waits only for the daemon to settle.
    s.delay = 0;
    scheduler_begin(&st, start);
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(start + 9)), SCHEDULER_IDLE);
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(start + 10)), SCHEDULER_START_BACKUP);

    // Nothing starts on a computer that is not set up.
    SchedulerInputs unregistered = idleComputer(start + 3600);
    unregistered.registered = false;
    EXPECT_EQ(scheduler_step(&st, s, unregistered), SCHEDULER_IDLE);
}

TEST(Scheduler, AWaitUntilDateHoldsBackupsBackUntilThatDay) {
    DaemonInstall d;
    ScheduleSettings s = schedule(0, 0, 0);
    s.waituntilDay = 2;
    s.waituntilMonth = 1;
    s.waituntilYear = 2030;
    SchedulerState st;
    scheduler_begin(&st, at(2030, 1, 1, 10, 0));
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(at(2030, 1, 1, 10, 1))), SCHEDULER_IDLE);
    EXPECT_NE(d.log().find("Waiting until [01/02/2030]"), std::string::npos) << d.log();
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(at(2030, 1, 2, 0, 0, 30))), SCHEDULER_START_BACKUP);
}

TEST(Scheduler, TheWatchdogStopsAnEngineUnchangedForItsInactivityHoursThenKillsIt) {
    DaemonInstall d;
    testsupport::makeInstallation(d.folder(), "inactivity = 2\n");
    {
        std::lock_guard<std::mutex> lock(settings_mutex());
        ASSERT_EQ(load_daemon_settings(1, nullptr), 0);
    }
    ScheduleSettings s = schedule_settings_of(daemon_settings());
    EXPECT_EQ(s.inactivity, 4);

    int64_t start = at(2030, 1, 1, 10, 0, 30);
    SchedulerState st;
    scheduler_begin(&st, start);
    SchedulerInputs in;
    in.enginePid = 4242;
    in.figures.memory = 2048;
    in.figures.cpu = 250;  // clamped to 100
    int minutes = 0;
    SchedulerAction action = SCHEDULER_IDLE;
    while (action == SCHEDULER_IDLE && minutes < 6 * 60) {
        in.now = start + 60 * ++minutes;
        if (minutes == 30) in.figures.memory = 4096;  // still working: the clock starts again
        action = scheduler_step(&st, s, in);
    }
    EXPECT_EQ(action, SCHEDULER_STOP_ENGINE);
    EXPECT_EQ(minutes, 30 + 4 * 60);
    EXPECT_NE(d.log().find("engine_terminate [4]"), std::string::npos);
    EXPECT_NE(d.log().find("Stats, mem[2MB] CPU[100] diskRead[0KB] diskWrite[0KB]"), std::string::npos);

    // The engine does not stop: after the grace period it is killed.
    int64_t stopped = in.now;
    in.now = stopped + ENGINE_STOP_GRACE_SECONDS - 1;
    EXPECT_EQ(scheduler_step(&st, s, in), SCHEDULER_IDLE);
    in.now = stopped + ENGINE_STOP_GRACE_SECONDS;
    EXPECT_EQ(scheduler_step(&st, s, in), SCHEDULER_KILL_ENGINE);
}

TEST(Scheduler, AnUpgradeEndsTheDaemonOnlyOnASetUpComputerWithoutAnEngine) {
    DaemonInstall d;
    ScheduleSettings s = schedule(1, 3, 0);
    SchedulerState st;
    int64_t start = at(2030, 1, 1, 10, 0);
    scheduler_begin(&st, start);
    SchedulerInputs in = idleComputer(start + 20);
    in.upgraded = 1;
    EXPECT_EQ(scheduler_step(&st, s, in), SCHEDULER_UPGRADE_EXIT);
    in.registered = false;
    EXPECT_EQ(scheduler_step(&st, s, in), SCHEDULER_IDLE);
    in.registered = true;
    in.enginePid = 99;
    EXPECT_EQ(scheduler_step(&st, s, in), SCHEDULER_IDLE);
}

TEST(Scheduler, ReloadsTheSettingsWhenEitherFileChanges) {
    DaemonInstall d;
    testsupport::makeInstallation(d.folder(), "debug = 1\n");
    std::string keyChain = d.file("krels3.key");
    std::rename(keyChain.c_str(), (keyChain + ".aside").c_str());

    SchedulerState st;
    scheduler_begin(&st, time(nullptr));
    // The key chain was missing at the start: one reload, then none.
    EXPECT_TRUE(reload_settings_if_changed(&st));
    EXPECT_FALSE(reload_settings_if_changed(&st));

    std::rename((keyChain + ".aside").c_str(), keyChain.c_str());
    struct timeval later[2];
    gettimeofday(&later[0], nullptr);
    later[0].tv_sec += 10;
    later[1] = later[0];
    utimes(keyChain.c_str(), later);
    EXPECT_TRUE(reload_settings_if_changed(&st));
    EXPECT_EQ(daemon_settings().debug, 1);
    EXPECT_EQ(service_identity().debug.load(), 1);
    EXPECT_FALSE(reload_settings_if_changed(&st));
    // With debug on, a reload says so.
    later[0].tv_sec += 10;
    later[1] = later[0];
    utimes(d.file("krels3.ini").c_str(), later);
    EXPECT_TRUE(reload_settings_if_changed(&st));
    EXPECT_NE(d.log().find("Re-loading, \"" + d.file("krels3.ini") + "\""), std::string::npos);
}
