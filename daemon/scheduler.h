// The scheduler: the daemon's clock. About every 1.5 seconds it reloads the
// settings when the settings or key chain file changed, watches a running
// engine (signal to stop after `inactivity` hours without a change of its
// figures, SIGKILL when it does not stop), ends the daemon after a
// self-upgrade so that the service manager starts the new one, starts the
// automatic backup at the times of the schedule, and says in the service
// log when scheduled backups will not run (schedule_hold). The automatic
// backup (an upgrade check, a wait of up to 600 seconds, the launch) runs
// on a thread of its own, so a cycle never waits for it: a change of the
// settings is taken within seconds whatever the scheduler is doing.
//
// The decisions are made by scheduler_step from the time and the engine's
// state it is given, so that they can be tried at any date; the thread feeds
// it the real ones and carries the action out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "daemon/launcher.h"

struct GuiSettings;

// The schedule fields of the settings, copied under the settings mutex.
struct ScheduleSettings {
    int schedule = 0;  // 0 continuous; bit 0 Monday to Friday; bit 1 Saturday and Sunday
    int monfriHour = 0, monfriMinute = 0, satsunHour = 0, satsunMinute = 0;
    int delay = 0;     // continuous mode: least minutes between two starts
    int waituntilDay = 0, waituntilMonth = 0, waituntilYear = 0;
    int inactivity = 12;  // hours
    int blockupgrade = 0;
    int debug = 0;
};
ScheduleSettings schedule_settings_of(const GuiSettings& settings);

// How long an engine told to stop may take before it is killed.
constexpr int64_t ENGINE_STOP_GRACE_SECONDS = 300;

// What says whether a file changed: its modification time to the
// nanosecond, its inode and its size (two writes within one second, or a
// file renamed over it, are changes too). A missing file has seconds 2; a
// file not examined yet, all 0.
struct FileStamp {
    int64_t seconds = 0, nanoseconds = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    bool operator==(const FileStamp& other) const = default;
};

struct SchedulerState {
    int64_t startSeconds = 0;      // the thread's start
    struct tm minuteSnapshot {};   // local time at the last change of minute
    int minuteCounter = 0;         // minute changes since the last Stats line
    bool hourlyMarker = false;     // "Active" logged in this hour
    int64_t lastStart = 0;         // the last automatic start
    int64_t pausedUntil = 0;       // no start before this, after a start
    int64_t engineActiveSince = 0; // the last change of the engine's figures
    EngineFigures savedFigures;
    pid_t stoppedPid = 0;          // told to stop by the watchdog, at stoppedAt
    int64_t stoppedAt = 0;
    FileStamp settingsStamp, keyChainStamp;
    bool refused = false;          // the installation was refused at the last load
    std::string loggedHold;        // the schedule's hold last logged (schedule_hold)
};

struct SchedulerInputs {
    int64_t now = 0;           // Unix seconds
    pid_t enginePid = 0;       // the running engine, 0 for none
    EngineFigures figures;     // its figures (memory in KB)
    int upgraded = 0;          // prefs key Upgraded
    bool registered = false;   // is_registered()
    bool refused = false;      // installation_refusal() is not empty: nothing starts
    bool launching = false;    // the automatic backup's thread is still at work: nothing starts
};

enum SchedulerAction {
    SCHEDULER_IDLE = 0,
    SCHEDULER_START_BACKUP,  // the automatic backup; no other start for 180 seconds
    SCHEDULER_STOP_ENGINE,   // SIGUSR1 to inputs.enginePid
    SCHEDULER_KILL_ENGINE,   // SIGKILL to inputs.enginePid
    SCHEDULER_UPGRADE_EXIT,  // end the daemon with status 0
};

void scheduler_begin(SchedulerState* state, int64_t now);
// One cycle's decision; it writes the cycle's log lines.
SchedulerAction scheduler_step(SchedulerState* state, const ScheduleSettings& settings, const SchedulerInputs& in);

// Reloads the global settings (under the settings mutex) when the
// modification time of the settings or the key chain file differs from the
// recorded one, or when the installation became refused or safe again (a
// change of owner or mode leaves the times as they were), and records the
// new times. True when it reloaded.
bool reload_settings_if_changed(SchedulerState* state);

// Why scheduled backups will not run, and until when: `why` is empty when
// they run. The reasons, first that holds: the computer is not set up,
// the settings do not load, a wait-until date lies ahead (`until` is that
// day, "YYYY-MM-DD"), the settings file refuses values (every run records
// that it did not run until the file is mended).
struct ScheduleHold {
    std::string why;
    std::string until;
};
ScheduleHold schedule_hold(const GuiSettings& settings, bool registered, int64_t now);
// Logs the hold when it differs from the one last logged (once per change,
// and once when the schedule runs again).
void log_schedule_hold(SchedulerState* state, const ScheduleHold& hold);

// The thread's body: runs until the service stop is requested.
void scheduler_thread();
