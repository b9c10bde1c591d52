// The scheduler's decisions at given local times: the weekday and weekend
// windows, continuous mode, the wait-until date, the watchdog, the upgrade
// exit; and the reload when the settings or key chain file changes.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <ctime>
#include <functional>

#include "daemon/helpers.h"
#include "daemon/scheduler.h"
#include "foundation/settings.h"
#include "daemon_test_util.h"

namespace {

// Local time; 2030-01-01 is a Tuesday.
int64_t at(int year, int month, int day, int hour, int minute, int second = 0) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so at(2030, 1, 1, ...) sets tm_year to
    // 130 and tm_mon to 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // With -1, mktime works out from the zone's rules whether summer time is in force. The 0 left
    // by the initialiser would claim standard time and could shift a summer date by an hour.
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

// Sets just the time and the registration; the other inputs keep the defaults of SchedulerInputs.
// Tests that need an engine, a launch under way or an upgrade set those on the returned value.
SchedulerInputs idleComputer(int64_t now) {
    SchedulerInputs in;
    in.now = now;
    in.registered = true;
    return in;
}

// The decision of a scheduler that started an hour earlier.
SchedulerAction decisionAt(const ScheduleSettings& s, int64_t now) {
    // Each call gets a state of its own, so a start in one case cannot hold back the next.
    // Beginning an hour before now also puts the wait for the daemon to settle well in the past.
    SchedulerState st;
    scheduler_begin(&st, now - 3600);
    return scheduler_step(&st, s, idleComputer(now));
}

// As the cases below use them, bit 1 turns on the weekday time and bit 2 the weekend time; 3 has
// both and 0 is continuous mode. The weekend time is 9:00 unless given.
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

// Both windows have an inclusive start and an exclusive end, but they open differently. A weekday
// time of 14:30 starts backups from 14:30:00 to 14:31:59, while the weekend time of 9:00 already
// starts one at 8:59 and no longer at 9:02.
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
        // Compares two booleans, so a case that must not start accepts whatever other action the
        // scheduler returns.
        EXPECT_EQ(action == SCHEDULER_START_BACKUP, c.starts)
            << "schedule " << c.settings.schedule << " at " << ctime((const time_t*)&c.when);
    }
    // One log serves all the cases, so this shows that a scheduled start was logged, not which
    // case did it.
    EXPECT_NE(d.log().find("Initiating scheduled backup"), std::string::npos);
}

// The steps share one state and depend on their order. The beginning counts as the first start, so
// with a delay of 60 minutes the step at minute 59 is idle and the one at 60 starts. That start
// moves the reference: minute 61 is idle and the next start comes at 120.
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
    // The state last started a backup at start + 120 minutes, later than the times used next, so
    // it has to be begun afresh.
    scheduler_begin(&st, start);
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(start + 9)), SCHEDULER_IDLE);
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(start + 10)), SCHEDULER_START_BACKUP);

    // Nothing starts on a computer that is not set up.
    SchedulerInputs unregistered = idleComputer(start + 3600);
    // An hour after the beginning, with no delay set, both the settling time and the three minutes
    // after the last start are over. The missing registration is then the one thing that holds the
    // backup back.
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
    // The log puts the month first: day 2 of month 1 reads 01/02/2030. The text of schedule_hold,
    // tested further down, puts the day first.
    EXPECT_NE(d.log().find("Waiting until [01/02/2030]"), std::string::npos) << d.log();
    // The date itself is no longer held: half a minute past its midnight is enough for a start.
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(at(2030, 1, 2, 0, 0, 30))), SCHEDULER_START_BACKUP);
}

// The automatic backup runs beside the scheduler's cycles, which go on (the
// settings reload with them): while its thread is at work, and for three
// minutes after a start, no other start is made, whatever the schedule says.
TEST(Scheduler, AStartIsFollowedByThreeMinutesWithoutAnotherWhileTheCyclesGoOn) {
    DaemonInstall d;
    ScheduleSettings s = schedule(0, 0, 0);
    s.delay = 0;
    int64_t start = at(2030, 1, 1, 10, 0);
    SchedulerState st;
    scheduler_begin(&st, start - 3600);
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(start)), SCHEDULER_START_BACKUP);
    SchedulerInputs launching = idleComputer(start + 1);
    launching.launching = true;
    EXPECT_EQ(scheduler_step(&st, s, launching), SCHEDULER_IDLE);
    // Ten minutes is far beyond the three-minute spacing, so here the launching flag alone keeps
    // the scheduler idle.
    launching.now = start + 600;
    EXPECT_EQ(scheduler_step(&st, s, launching), SCHEDULER_IDLE) << "its thread is still at work";
    // The clock goes back from start + 600 to start + 1. This works because the idle steps in
    // between leave the recorded start alone, and the spacing is counted from that. At 179 seconds
    // it still holds; at 180 it is over.
    for (int64_t after : {1, 60, 179})
        EXPECT_EQ(scheduler_step(&st, s, idleComputer(start + after)), SCHEDULER_IDLE) << after;
    EXPECT_EQ(scheduler_step(&st, s, idleComputer(start + 180)), SCHEDULER_START_BACKUP);
}

TEST(Scheduler, TheWatchdogStopsAnEngineUnchangedForItsInactivityHoursThenKillsIt) {
    DaemonInstall d;
    testsupport::makeInstallation(d.folder(), "inactivity = 2\n");
    {
        std::lock_guard<std::mutex> lock(settings_mutex());
        ASSERT_EQ(load_daemon_settings(1, nullptr), 0);
    }
    ScheduleSettings s = schedule_settings_of(daemon_settings());
    // The file says 2, yet the scheduler gets 4. The rest of the test reckons with 4 hours, and
    // the log line checked below names 4 as well.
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
    // Steps the clock a minute at a time until the scheduler acts. The limit of six hours lets a
    // watchdog that never fires end in a failed check instead of an endless loop.
    while (action == SCHEDULER_IDLE && minutes < 6 * 60) {
        in.now = start + 60 * ++minutes;
        if (minutes == 30) in.figures.memory = 4096;  // still working: the clock starts again
        action = scheduler_step(&st, s, in);
    }
    EXPECT_EQ(action, SCHEDULER_STOP_ENGINE);
    // The figures last changed at minute 30, and four hours later is minute 270. If the change had
    // not restarted the clock, the stop would have come about half an hour sooner.
    EXPECT_EQ(minutes, 30 + 4 * 60);
    EXPECT_NE(d.log().find("engine_terminate [4]"), std::string::npos);
    EXPECT_NE(d.log().find("Stats, mem[2MB] CPU[100] diskRead[0KB] diskWrite[0KB]"), std::string::npos);

    // The engine does not stop: after the grace period it is killed.
    int64_t stopped = in.now;
    // The engine's pid is still set in the inputs, and the state remembers when the stop was asked
    // for. One second short of the grace period nothing happens; at its exact end the kill is due.
    in.now = stopped + ENGINE_STOP_GRACE_SECONDS - 1;
    EXPECT_EQ(scheduler_step(&st, s, in), SCHEDULER_IDLE);
    in.now = stopped + ENGINE_STOP_GRACE_SECONDS;
    EXPECT_EQ(scheduler_step(&st, s, in), SCHEDULER_KILL_ENGINE);
}

TEST(Scheduler, AnUpgradeEndsTheDaemonOnlyOnASetUpComputerWithoutAnEngine) {
    DaemonInstall d;
    ScheduleSettings s = schedule(1, 3, 0);
    // A weekday time of 3:00 is far from the 10:00 used here, so no backup is due that could take
    // the place of the upgrade exit.
    SchedulerState st;
    int64_t start = at(2030, 1, 1, 10, 0);
    scheduler_begin(&st, start);
    SchedulerInputs in = idleComputer(start + 20);
    in.upgraded = 1;
    EXPECT_EQ(scheduler_step(&st, s, in), SCHEDULER_UPGRADE_EXIT);
    // The same state is stepped on after the exit was returned, with the upgrade still flagged.
    // Each further step changes one condition, so it shows that a missing registration or a
    // running engine is enough to hold the exit back.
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
    // Moved aside rather than deleted, so that the same key chain can be put back for the second
    // half of the test.
    std::rename(keyChain.c_str(), (keyChain + ".aside").c_str());

    SchedulerState st;
    scheduler_begin(&st, time(nullptr));
    // The key chain was missing at the start: one reload, then none.
    EXPECT_TRUE(reload_settings_if_changed(&st));
    // The first reload has to record that the file is absent. Otherwise a missing key chain would
    // cause a reload in every cycle.
    EXPECT_FALSE(reload_settings_if_changed(&st));

    std::rename((keyChain + ".aside").c_str(), keyChain.c_str());
    struct timeval later[2];
    gettimeofday(&later[0], nullptr);
    // A rename keeps the modification time, so the file is given one ten seconds ahead of now,
    // which is sure to differ from what was seen before.
    later[0].tv_sec += 10;
    later[1] = later[0];
    utimes(keyChain.c_str(), later);
    EXPECT_TRUE(reload_settings_if_changed(&st));
    EXPECT_EQ(daemon_settings().debug, 1);
    // A reload also carries the debug level over to the service identity, which is held apart from
    // the settings.
    EXPECT_EQ(service_identity().debug.load(), 1);
    EXPECT_FALSE(reload_settings_if_changed(&st));
    // With debug on, a reload says so.
    later[0].tv_sec += 10;
    later[1] = later[0];
    utimes(d.file("krels3.ini").c_str(), later);
    EXPECT_TRUE(reload_settings_if_changed(&st));
    EXPECT_NE(d.log().find("Re-loading, \"" + d.file("krels3.ini") + "\""), std::string::npos);
}

// A file written twice within one second, or replaced by another of the
// same time, is a change all the same: the second write is not left
// unread until some later change.
TEST(Scheduler, ReloadsAWriteWithinTheSameSecond) {
    DaemonInstall d;
    testsupport::makeInstallation(d.folder(), "schedule = 1\n");
    std::string ini = d.file("krels3.ini");
    // The two entries are the access and the modification time, each in seconds and nanoseconds.
    // Fixed values let the test decide exactly how far two writes lie apart.
    struct timespec when[2] = {{1900000000, 100}, {1900000000, 100}};
    utimensat(AT_FDCWD, ini.c_str(), when, 0);
    SchedulerState st;
    scheduler_begin(&st, time(nullptr));
    EXPECT_FALSE(reload_settings_if_changed(&st));

    testsupport::writeFile(ini, testsupport::readFile(ini) + "schedule = 2\n");
    // The seconds stay at 1900000000 and just the nanoseconds go from 100 to 900, so comparing
    // whole seconds would see no change of time. The added line stands after "schedule = 1", and
    // the later value is the one that counts.
    when[0].tv_nsec = when[1].tv_nsec = 900;
    utimensat(AT_FDCWD, ini.c_str(), when, 0);
    EXPECT_TRUE(reload_settings_if_changed(&st));
    EXPECT_EQ(daemon_settings().schedule, 2);
    EXPECT_FALSE(reload_settings_if_changed(&st));

    // Renamed over it, with the very same time.
    std::string next = d.file("krels3.ini.next");
    testsupport::writeFile(next, testsupport::readFile(ini) + "schedule = 3\n");
    chmod(next.c_str(), 0600);
    utimensat(AT_FDCWD, next.c_str(), when, 0);
    // The rename brings the new file's time along, equal to the one already recorded. The change
    // has to be noticed by something else, such as the file's identity or its size.
    ASSERT_EQ(rename(next.c_str(), ini.c_str()), 0);
    EXPECT_TRUE(reload_settings_if_changed(&st));
    EXPECT_EQ(daemon_settings().schedule, 3);
}

// Scheduled backups that will not run say why, and until when a date
// ends it; the service log says it once per change.
TEST(Scheduler, AScheduleThatWillNotRunSaysWhyAndUntilWhen) {
    DaemonInstall d;
    int64_t now = at(2030, 6, 15, 12, 0);
    GuiSettings s = d.settings();
    applyINIDefaults(&s);
    struct Case {
        const char* what;
        std::function<void(GuiSettings*)> set;
        bool registered;
        // An empty why means that backups run. The until is filled in just where a date ends the
        // hold; refused values, a failed load and an unfinished set-up last until somebody acts,
        // so theirs stays empty.
        std::string why, until;
    } cases[] = {
        {"a sound schedule", [](GuiSettings*) {}, true, "", ""},
        {"a wait-until date ahead",
         [](GuiSettings* g) {
             g->waituntilDay = 31;
             g->waituntilMonth = 12;
             g->waituntilYear = 2099;
         },
         true, "the setting waituntil holds every scheduled backup back until 31/12/2099", "2099-12-31"},
        {"a wait-until date today",
         [](GuiSettings* g) {
             // The same day as now, 15 June 2030, holds nothing back, while the next case, one day
             // later, does.
             g->waituntilDay = 15;
             g->waituntilMonth = 6;
             g->waituntilYear = 2030;
         },
         true, "", ""},
        {"a wait-until date tomorrow",
         [](GuiSettings* g) {
             g->waituntilDay = 16;
             g->waituntilMonth = 6;
             g->waituntilYear = 2030;
         },
         true, "the setting waituntil holds every scheduled backup back until 16/06/2030", "2030-06-16"},
        {"refused values",
         [&](GuiSettings* g) {
             SettingNote note;
             note.key = "retention";
             note.value = "thirty";
             note.detail = "retention cannot be zero";
             note.file = d.file("krels3.ini");
             note.refused = true;
             g->settingNotes.push_back(note);
         },
         true,
         "the settings file [" + d.file("krels3.ini") +
             "] refuses retention [thirty] (retention cannot be zero): every scheduled backup records that it did "
             "not run until the file is mended",
         ""},
        {"settings that do not load", [](GuiSettings* g) { g->loadProblem = "the key chain file [k] cannot be read"; },
         true, "the settings do not load (the key chain file [k] cannot be read): every run stops there until it is "
               "mended",
         ""},
        {"a computer not set up", [](GuiSettings*) {}, false, "the set-up of this computer is not finished", ""},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so a date or note set by one does not reach the next.
        GuiSettings g = s;
        c.set(&g);
        ScheduleHold hold = schedule_hold(g, c.registered, now);
        EXPECT_EQ(hold.why, c.why) << c.what;
        // The until is written year first, as 2030-06-16, where the why gives the same day as
        // 16/06/2030.
        EXPECT_EQ(hold.until, c.until) << c.what;
    }

    SchedulerState st;
    scheduler_begin(&st, now);
    ScheduleHold waits{"the setting waituntil holds every scheduled backup back until 31/12/2099", "2099-12-31"};
    // The state keeps the last hold that was logged. Of the four calls, the first writes the
    // reason and the third, with an empty hold, writes that backups run again; the second and
    // fourth repeat what is known and write nothing.
    log_schedule_hold(&st, waits);
    log_schedule_hold(&st, waits);
    log_schedule_hold(&st, ScheduleHold{});
    log_schedule_hold(&st, ScheduleHold{});
    std::string log = d.log();
    std::string said = "Scheduled backups do not run: " + waits.why;
    size_t first = log.find(said);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching on from just behind the first hit finds a second one if there is any. Should the
    // first be missing, npos + 1 wraps to 0 and the search merely covers the whole log again.
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << "once per change";
    size_t again = log.find("Scheduled backups run again");
    EXPECT_NE(again, std::string::npos) << log;
    EXPECT_EQ(log.find("Scheduled backups run again", again + 1), std::string::npos) << log;
}
