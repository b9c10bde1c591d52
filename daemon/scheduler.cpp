// The scheduler thread and its decisions.
#include "daemon/scheduler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/servicelog.h"
#include "foundation/prefs.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

namespace {

// The first seconds after scheduler_begin, in which scheduler_step keeps its minute bookkeeping
// but returns no action.
constexpr int64_t START_PAUSE_SECONDS = 10;
constexpr int STATS_EVERY_MINUTES = 10;
// Differs on purpose from the 0 that scheduler_begin records for a missing file. If the settings
// or key chain file is absent at the start, the first check compares 2 with 0 and reloads once;
// after that 2 equals 2 and the absence is no longer a change.
constexpr int64_t MISSING_FILE_TIME = 2;
constexpr int64_t AFTER_START_PAUSE_SECONDS = 180;
constexpr useconds_t CYCLE_PAUSE_US = 1000000;
constexpr useconds_t CYCLE_TAIL_US = 500000;

// Uses localtime_r because the daemon has several threads and localtime would hand them one shared
// buffer.
struct tm localTime(int64_t seconds) {
    time_t when = (time_t)seconds;
    struct tm t {};
    localtime_r(&when, &t);
    return t;
}

// Set while the automatic backup's thread is at work.
std::atomic<bool> automaticBackupUnderWay{false};

// Any failure of stat counts as a missing file, with nanoseconds, inode and size left at 0. The
// caller picks the seconds that stand for it.
FileStamp fileStamp(const std::string& path, int64_t missingSeconds) {
    FileStamp stamp;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        stamp.seconds = missingSeconds;
        return stamp;
    }
    stamp.seconds = (int64_t)st.st_mtim.tv_sec;
    stamp.nanoseconds = (int64_t)st.st_mtim.tv_nsec;
    stamp.inode = (uint64_t)st.st_ino;
    stamp.size = (int64_t)st.st_size;
    return stamp;
}

std::string installationFile(const char* extension) {
    return installation_path(service_identity().engineName + extension);
}

bool sameFigures(const EngineFigures& a, const EngineFigures& b) {
    return a.memory == b.memory && a.cpu == b.cpu && a.diskRead == b.diskRead && a.diskWrite == b.diskWrite;
}

// The local midnight of the wait-until date when it is later than today's
// (mktime's reading of the date, as the wait itself takes it); 0 when no
// wait holds.
time_t waitUntilAhead(const ScheduleSettings& s, const struct tm& now) {
    // A copy, so that the caller's time of day survives. tm_isdst is -1 in both dates to let
    // mktime work out summer time for that day; a fixed value could shift midnight by an hour.
    struct tm today = now;
    today.tm_hour = today.tm_min = today.tm_sec = 0;
    today.tm_isdst = -1;
    struct tm until {};
    // mktime carries days that do not exist into the next month: day 31, month 2 of 2030 becomes 3
    // March 2030. A date left at 0/0/0 lies far before 1970 and so sets no wait.
    until.tm_mday = s.waituntilDay;
    until.tm_mon = s.waituntilMonth - 1;
    until.tm_year = s.waituntilYear - 1900;
    until.tm_isdst = -1;
    time_t todayTime = mktime(&today), untilTime = mktime(&until);
    // Strictly later, so the wait ends at midnight when the date itself begins. The tests against
    // 0 also drop mktime's -1 for a date it cannot represent.
    return untilTime > todayTime && todayTime > 0 && untilTime > 0 ? untilTime : 0;
}

// A wait-until date later than today holds every automatic backup back.
bool waitingForDate(const ScheduleSettings& s, const struct tm& now, bool newMinute) {
    if (waitUntilAhead(s, now) == 0) return false;
    // Cycles come more than once a second; logging only on a change of minute keeps the line from
    // flooding the log.
    if (newMinute)
        log_printf(nullptr, SLOG_INFO, "Waiting until [%02d/%02d/%04d]\n", s.waituntilMonth, s.waituntilDay,
                   s.waituntilYear);
    return true;
}

// The schedule's window: Monday to Friday at the time or a minute after;
// Saturday and Sunday from a minute before to a minute after.
bool inScheduledWindow(const ScheduleSettings& s, const struct tm& now) {
    int64_t current = minuteOfDay(now.tm_hour, now.tm_min);
    bool weekday = now.tm_wday >= 1 && now.tm_wday <= 5;
    bool weekend = now.tm_wday == 0 || now.tm_wday == 6;
    // Schedule 3 sets both bits and covers the whole week. With bit 0 alone, a Saturday matches
    // neither branch and gets false.
    if ((s.schedule & 1) && weekday) {
        int64_t target = minuteOfDay(s.monfriHour, s.monfriMinute);
        return current == target || current == target + 1;
    }
    if ((s.schedule & 2) && weekend) {
        // A time of 14:00 matches 13:59, 14:00 and 14:01, so many cycles see the window open. The
        // pause set in considerStart is what keeps it to one start.
        int64_t target = minuteOfDay(s.satsunHour, s.satsunMinute);
        return current >= target - 1 && current <= target + 1;
    }
    return false;
}

SchedulerAction watchEngine(SchedulerState* st, const ScheduleSettings& s, const SchedulerInputs& in,
                            bool newMinute) {
    EngineFigures figures = in.figures;
    // Capped before both the log line and the comparison, so a load that moves between 100 and
    // more does not count as a change.
    figures.cpu = std::min<uint64_t>(figures.cpu, 100);
    // scheduler_step counts the minutes whether or not an engine runs, so the line can come at the
    // first change of minute after an engine appears.
    if (newMinute && st->minuteCounter >= STATS_EVERY_MINUTES) {
        log_printf(nullptr, SLOG_INFO, "Stats, mem[%lluMB] CPU[%llu] diskRead[%lluKB] diskWrite[%lluKB]\n",
                   (unsigned long long)(figures.memory / 1024), (unsigned long long)figures.cpu,
                   (unsigned long long)(figures.diskRead / 1024), (unsigned long long)(figures.diskWrite / 1024));
        st->minuteCounter = 0;
    }
    // The grace period belongs to one process. Told to stop at second 1000, it is left alone up to
    // 1299 and killed at 1300; an engine with another pid is not held to it.
    if (st->stoppedPid != 0 && st->stoppedPid == in.enginePid) {
        if (in.now - st->stoppedAt < ENGINE_STOP_GRACE_SECONDS) return SCHEDULER_IDLE;
        log_printf(nullptr, SLOG_ERROR, "engine_terminate [9] pid[%lld] did not stop within %lld seconds\n",
                   (long long)in.enginePid, (long long)ENGINE_STOP_GRACE_SECONDS);
        // Forgotten before the kill is carried out, so the next cycle does not log and kill again
        // while the process is still going away.
        st->stoppedPid = 0;
        return SCHEDULER_KILL_ENGINE;
    }
    if (newMinute && !sameFigures(figures, st->savedFigures)) {
        st->savedFigures = figures;
        st->engineActiveSince = in.now;
    }
    // Whole hours, rounded down: with inactivity 12, 43199 seconds give 11 and do nothing, 43200
    // give 12 and stop the engine.
    int64_t idleHours = (in.now - st->engineActiveSince) / 3600;
    if (idleHours < s.inactivity) return SCHEDULER_IDLE;
    log_printf(nullptr, SLOG_INFO, "nowSec: %llu, engineActiveSec: %llu, hangHours: %d\n",
               (unsigned long long)in.now, (unsigned long long)st->engineActiveSince, s.inactivity);
    log_printf(nullptr, SLOG_INFO, "engine_terminate [4]");
    st->engineActiveSince = in.now;
    st->savedFigures = EngineFigures{};
    // Both fields start the grace period that the following cycles check above.
    st->stoppedPid = in.enginePid;
    st->stoppedAt = in.now;
    return SCHEDULER_STOP_ENGINE;
}

SchedulerAction considerStart(SchedulerState* st, const ScheduleSettings& s, const SchedulerInputs& in,
                              const struct tm& now, bool newMinute) {
    // No engine runs, so the stop has done its work. A stale pid could otherwise match a later
    // engine that was given the same number, and kill it.
    st->stoppedPid = 0;
    // Until the automatic backup's thread is done, and for a while after
    // each start, so that the engine it launched is seen running first.
    if (in.refused || in.launching || in.now < st->pausedUntil) return SCHEDULER_IDLE;
    // Tested before the wait-until date and the schedule, so neither delays the change to the
    // upgraded daemon. A running engine does, since this method is reached only without one.
    if (in.upgraded != 0 && in.registered) return SCHEDULER_UPGRADE_EXIT;
    if (!in.registered || waitingForDate(s, now, newMinute)) return SCHEDULER_IDLE;
    const char* line = nullptr;
    if (s.schedule == 0) {
        // Counted from start to start, in whole minutes: with delay 30, 1799 seconds are too few
        // and 1800 enough. scheduler_begin sets lastStart to the daemon's start, so the first
        // continuous backup also waits out the delay.
        if ((in.now - st->lastStart) / 60 < s.delay) return SCHEDULER_IDLE;
        line = "Initiating continuous backup\n";
    } else if (inScheduledWindow(s, now)) {
        line = "Initiating scheduled backup\n";
    } else {
        return SCHEDULER_IDLE;
    }
    log_printf(nullptr, SLOG_INFO, "%s", line);
    st->lastStart = in.now;
    // As long as the widest window: a start at 13:59:00 for a 14:00 weekend time pauses until
    // 14:02:00, when the window has closed. In continuous mode it also holds back delays under
    // three minutes.
    st->pausedUntil = in.now + AFTER_START_PAUSE_SECONDS;
    return SCHEDULER_START_BACKUP;
}

// The automatic backup takes minutes (the upgrade check and its wait): it
// runs on a thread of its own, so that the scheduler's cycles, and the
// settings reload with them, go on meanwhile. Without a thread it runs
// here, as it always could.
void startAutomaticBackup(int blockupgrade) {
    // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
    // had already finished, and no backup would start again.
    automaticBackupUnderWay = true;
    try {
        // Captured by value, because this function returns while the detached thread is still
        // running.
        std::thread([blockupgrade] {
            restart_automatic_backup(blockupgrade);
            automaticBackupUnderWay = false;
        }).detach();
    } catch (const std::system_error&) {
        // The flag is still true here and must be cleared on this path too. The scheduler's cycle
        // waits until the call returns.
        restart_automatic_backup(blockupgrade);
        automaticBackupUnderWay = false;
    }
}

void carryOut(SchedulerAction action, const ScheduleSettings& s, const SchedulerInputs& in) {
    switch (action) {
        case SCHEDULER_START_BACKUP:
            startAutomaticBackup(s.blockupgrade);
            break;
        case SCHEDULER_STOP_ENGINE:
            signal_engine(in.enginePid);
            break;
        case SCHEDULER_KILL_ENGINE:
            kill_engine(in.enginePid);
            break;
        case SCHEDULER_UPGRADE_EXIT:
            log_printf(nullptr, SLOG_INFO, "Exiting so can be upgraded by service control panel\n");
            request_service_stop();
            // Ends the process at once, without exit handlers or static destructors, so no break
            // follows.
            _exit(0);
        case SCHEDULER_IDLE:
            break;
    }
}

SchedulerInputs gatherInputs() {
    SchedulerInputs in;
    in.now = (int64_t)time(nullptr);
    in.enginePid = get_engine_stats(service_identity().engineName, &in.figures);
    in.refused = !installation_refusal().empty();
    in.launching = automaticBackupUnderWay.load();
    // Only considerStart reads these two, and it runs only without an engine; otherwise they keep
    // their defaults and the look-ups are spared.
    if (in.enginePid == 0) {
        in.upgraded = prefsGetInt("Upgraded", service_prefs_path().c_str());
        in.registered = is_registered();
    }
    return in;
}

}  // namespace

// The caller holds the settings mutex when passing the shared settings. A field added to
// ScheduleSettings must be copied here too, or the scheduler works with its default.
ScheduleSettings schedule_settings_of(const GuiSettings& c) {
    ScheduleSettings s;
    s.schedule = c.schedule;
    s.monfriHour = c.monfriHour;
    s.monfriMinute = c.monfriMinute;
    s.satsunHour = c.satsunHour;
    s.satsunMinute = c.satsunMinute;
    s.delay = c.delay;
    s.waituntilDay = c.waituntilDay;
    s.waituntilMonth = c.waituntilMonth;
    s.waituntilYear = c.waituntilYear;
    s.inactivity = c.inactivity;
    s.blockupgrade = c.blockupgrade;
    s.debug = c.debug;
    return s;
}

void scheduler_begin(SchedulerState* st, int64_t now) {
    *st = SchedulerState{};
    st->startSeconds = st->lastStart = st->engineActiveSince = now;
    st->minuteSnapshot = localTime(now);
    st->settingsStamp = fileStamp(installationFile(".ini"), 0);
    st->keyChainStamp = fileStamp(installationFile(".key"), 0);
    st->refused = !installation_refusal().empty();
}

SchedulerAction scheduler_step(SchedulerState* st, const ScheduleSettings& s, const SchedulerInputs& in) {
    struct tm now = localTime(in.now);
    // Must run while the snapshot still holds the previous minute: going from 13:59 to 14:00
    // changes both hour and minute, and the line is logged.
    if (!st->hourlyMarker && now.tm_hour != st->minuteSnapshot.tm_hour && now.tm_min != st->minuteSnapshot.tm_min) {
        log_printf(nullptr, SLOG_INFO, "Active\n");
        st->hourlyMarker = true;
    }
    bool newMinute = now.tm_min != st->minuteSnapshot.tm_min;
    if (newMinute) {
        st->minuteCounter++;
        st->minuteSnapshot = now;
        st->hourlyMarker = false;
    }
    // A pause after the start, so that the daemon settles first.
    if (in.now - st->startSeconds < START_PAUSE_SECONDS) return SCHEDULER_IDLE;
    // A running engine is only watched, so no automatic start is considered beside it.
    if (in.enginePid != 0) return watchEngine(st, s, in, newMinute);
    return considerStart(st, s, in, now, newMinute);
}

bool reload_settings_if_changed(SchedulerState* st) {
    // Taken before the load, so that a file written during it differs from the recorded stamp and
    // is loaded again in the next cycle.
    FileStamp settingsStamp = fileStamp(installationFile(".ini"), MISSING_FILE_TIME);
    FileStamp keyChainStamp = fileStamp(installationFile(".key"), MISSING_FILE_TIME);
    bool refused = !installation_refusal().empty();
    if (settingsStamp == st->settingsStamp && keyChainStamp == st->keyChainStamp && refused == st->refused)
        return false;
    std::lock_guard<std::mutex> lock(settings_mutex());
    if (daemon_settings().debug)
        log_printf(nullptr, SLOG_DIAGNOSTIC, "Re-loading, \"%s\"\n", installationFile(".ini").c_str());
    load_daemon_settings(1, nullptr);
    // Recorded whatever the load returned: a file that fails to load is tried again after its next
    // change, not in every cycle.
    st->settingsStamp = settingsStamp;
    st->keyChainStamp = keyChainStamp;
    st->refused = refused;
    return true;
}

ScheduleHold schedule_hold(const GuiSettings& s, bool registered, int64_t now) {
    ScheduleHold hold;
    if (!registered) {
        hold.why = "the set-up of this computer is not finished";
        return hold;
    }
    if (!s.loadProblem.empty()) {
        hold.why = "the settings do not load (" + s.loadProblem + "): every run stops there until it is mended";
        return hold;
    }
    // The date shown is the one mktime settled on, not the raw fields. 5 March 2031 gives
    // "2031-03-05" in until and 05/03/2031, day first, in why.
    if (time_t until = waitUntilAhead(schedule_settings_of(s), localTime(now))) {
        struct tm day = localTime((int64_t)until);
        hold.until = strFormat("%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
        hold.why = strFormat("the setting waituntil holds every scheduled backup back until %02d/%02d/%04d",
                             day.tm_mday, day.tm_mon + 1, day.tm_year + 1900);
        return hold;
    }
    std::string refusal = settings_refusal(s);
    if (!refusal.empty())
        hold.why = refusal + ": every scheduled backup records that it did not run until the file is mended";
    return hold;
}

void log_schedule_hold(SchedulerState* st, const ScheduleHold& hold) {
    // loggedHold starts empty, so a schedule that runs from the beginning logs nothing.
    if (hold.why == st->loggedHold) return;
    if (!hold.why.empty())
        log_printf(nullptr, SLOG_WARNING, "Scheduled backups do not run: %s\n", hold.why.c_str());
    else
        log_printf(nullptr, SLOG_INFO, "Scheduled backups run again\n");
    st->loggedHold = hold.why;
}

void scheduler_thread() {
    set_thread_running(DAEMON_THREAD_SCHEDULER, true);
    log_printf(nullptr, SLOG_INFO, "Launching scheduler\n");
    log_printf(nullptr, SLOG_INFO, "Clearing upgrade status\n");
    // Must come before the first cycle: a value left by an earlier upgrade would make
    // considerStart end this new daemon as well.
    prefsSetInt("Upgraded", 0, service_prefs_path().c_str());

    SchedulerState state;
    scheduler_begin(&state, (int64_t)time(nullptr));
    while (!service_stop_requested()) {
        usleep(CYCLE_PAUSE_US);
        reload_settings_if_changed(&state);
        ScheduleSettings settings;
        ScheduleHold hold;
        bool registered = is_registered();
        {
            std::lock_guard<std::mutex> lock(settings_mutex());
            // Copied so that the mutex is free during the step and its action; a backup run on
            // this thread could otherwise block the other users of the settings for minutes.
            settings = schedule_settings_of(daemon_settings());
            hold = schedule_hold(daemon_settings(), registered, (int64_t)time(nullptr));
        }
        SchedulerInputs in = gatherInputs();
        // A refused installation says so itself, and schedules nothing.
        if (!in.refused) log_schedule_hold(&state, hold);
        carryOut(scheduler_step(&state, settings, in), settings, in);
        usleep(CYCLE_TAIL_US);
    }
    {
        std::lock_guard<std::mutex> lock(settings_mutex());
        reset_daemon_settings();
    }
    log_printf(nullptr, SLOG_INFO, "Stopped %s\n", service_identity().serviceName.c_str());
    set_thread_running(DAEMON_THREAD_SCHEDULER, false);
}
