// Blackout and slowdown windows of vault synchronisation uploads.
#include "storage/blackout.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/services.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

namespace {

constexpr int PAUSE_STEP_SECONDS = 30;   // a paused caller looks at the window this often
constexpr int LONGEST_SLEEP_MS = 1000;   // the stop flags are polled at least this often
constexpr int MINUTES_PER_DAY = 24 * 60;
constexpr int WEEKDAY_WINDOW_BIT = 1;
constexpr int WEEKEND_WINDOW_BIT = 2;

// The header has callers hold the synchronisation mutex around changes to this state; being
// atomic, it can also be read by getBlackoutState without that mutex.
std::atomic<int> windowState{BLACKOUT_OUTSIDE};
std::atomic<bool> timeLinesLogged{false};
std::atomic<BlackoutSleeper> sleeper{nullptr};

std::mutex textMutex;
std::string statusText;

// Sends the text to the portals only when it differs from the last one, so handleblackout can call
// this on each pass of a pause without repeating the message. The send runs after the inner block
// has released textMutex, so a slow send does not hold up getBlackoutStatusText.
void setStatusText(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(textMutex);
        if (statusText == text) return;
        statusText = text;
    }
    runServices().portals.stageOverride(text.c_str());
}

// An installed sleeper must move clockMicroseconds on: waitPauseStep measures its deadline by that
// clock and would otherwise loop until a stop is asked for.
void sleepFor(int milliseconds) {
    if (BlackoutSleeper fn = sleeper.load()) {
        fn(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// limit / threads for a KB/s limit: 0 (unlimited) stays 0, and a limit is
// never divided down to 0.
int32_t shareOfLimit(int limit, int threads) {
    if (limit <= 0) return 0;
    // 100 KB/s over 3 threads gives 33 each. 2 KB/s over 5 threads divides to 0, which would mean
    // unlimited, so each gets 1 and the total may then exceed the limit.
    int share = limit / (threads < 1 ? 1 : threads);
    return share < 1 ? 1 : share;
}

struct Window {
    bool on = false;
    int64_t start = 0;  // minutes since midnight
    int64_t end = 0;
};

// Weekdays count from Sunday as 0, so Saturday is 6.
bool isWeekend(int weekday) {
    return weekday == 0 || weekday == 6;
}

Window windowOfDay(const EngineSettings* settings, int weekday) {
    Window w;
    if (isWeekend(weekday)) {
        w.on = (settings->pause & WEEKEND_WINDOW_BIT) != 0;
        w.start = minuteOfDay(settings->pausesatsunHour, settings->pausesatsunMinute);
        w.end = minuteOfDay(settings->satsunHour, settings->satsunMinute);
    } else {
        w.on = (settings->pause & WEEKDAY_WINDOW_BIT) != 0;
        w.start = minuteOfDay(settings->pausemonfriHour, settings->pausemonfriMinute);
        w.end = minuteOfDay(settings->monfriHour, settings->monfriMinute);
    }
    return w;
}

// Equal start and end do not count as crossing, which keeps an empty window from gaining a tail on
// the next day.
bool crossesMidnight(const Window& w) {
    return w.end < w.start;
}

void logTimeLines(const EngineSettings* settings) {
    // The flag is exchanged only when debug is on, so calls without debug do not use up the one
    // logging. The two lines give the local time from two separate sources, for comparison.
    if (!settings->debug || timeLinesLogged.exchange(true)) return;
    SystemTime st;
    GetLocalTime(&st);
    logMessage(nullptr, LOG_DEBUG, "handleblackout 1: day:%d hr:%d mn:%d year:%d daymonth:%d", st.weekday, st.hour,
               st.minute, st.year, st.day);
    time_t seconds = (time_t)(clockMicroseconds() / 1000000);
    struct tm t = {};
    localtime_r(&seconds, &t);
    logMessage(nullptr, LOG_DEBUG, "handleblackout 2: day:%d hr:%d mn:%d year:%d daymonth:%d", t.tm_wday, t.tm_hour,
               t.tm_min, t.tm_year + 1900, t.tm_mday);
}

// Waits one pause step by the clock, or less when a stop is asked for.
void waitPauseStep(const RunState* run) {
    int64_t deadline = clockMicroseconds() + (int64_t)PAUSE_STEP_SECONDS * 1000000;
    while (!stopRequested(run)) {
        int64_t left = deadline - clockMicroseconds();
        if (left <= 0) return;
        // Rounds up to whole milliseconds: 500 microseconds left becomes 1 ms, where rounding down
        // would give sleeps of 0 and a busy loop until the deadline.
        int64_t ms = (left + 999) / 1000;
        sleepFor((int)(ms < LONGEST_SLEEP_MS ? ms : LONGEST_SLEEP_MS));
    }
}

// Saves what a long pause must not put at risk: status.db and the vault
// databases held in memory.
void saveDatabases(DbHandles* dbs) {
    runServices().databases.save(&dbs->statusDb);
    for (DbHandle& db : dbs->vaultDb)
        if (db.mode == DB_IN_MEMORY) runServices().databases.save(&db);
}

// Runs on the change from outside to inside, so the log line and the database saves come once per
// window rather than at each step. The throttle itself is set by handleblackout.
void enterWindow(EngineContext* ctx, int endHour, int endMinute) {
    if (ctx->pausespeed > 0) {
        logMessage(nullptr, LOG_INFO,
                   "Slowdown (\"blackout\") period encountered, throttling upload speed at %d KB/s until %02d:%02d "
                   "local (military) time",
                   ctx->pausespeed, endHour, endMinute);
        windowState = BLACKOUT_THROTTLED;
        return;
    }
    logMessage(nullptr, LOG_INFO, "Blackout period encountered, will resume processing at %02d:%02d local (military) time",
               endHour, endMinute);
    windowState = BLACKOUT_PAUSED;
    std::string stage =
        strFormat("inside blackout period, paused until %02d:%02d local (military) time", endHour, endMinute);
    runServices().status.stage(ctx, stage.c_str(), 0);
    saveDatabases(ctx);
}

std::string windowText(const EngineSettings* settings, int endHour, int endMinute) {
    if (settings->pausespeed > 0)
        return strFormat("Inside slowdown period, throttling upload speed at %d KB/s until %02d:%02d local (military) time",
                         settings->pausespeed, endHour, endMinute);
    return strFormat("Inside blackout period, paused until %02d:%02d local (military) time", endHour, endMinute);
}

void leaveWindow(const EngineSettings* settings, int threads, int adjust) {
    setStatusText("");
    // The exchange yields the former state, so the closing message is logged once. Calls made
    // outside any window come through here too and log nothing.
    int was = windowState.exchange(BLACKOUT_OUTSIDE);
    if (was == BLACKOUT_PAUSED) logMessage(nullptr, LOG_INFO, "Blackout period ended, resuming backup");
    if (was == BLACKOUT_THROTTLED) logMessage(nullptr, LOG_INFO, "Blackout period ended, resuming backup at normal speed");
    if (adjust) uploadThrottle = shareOfLimit(settings->maxupspeed, threads);
}

}  // namespace

int blackoutWindowAt(const EngineSettings* settings, const SystemTime* local, int* endHour, int* endMinute) {
    if (!settings || !local || settings->pause == 0) return 0;
    int64_t now = minuteOfDay(local->hour, local->minute);
    int weekday = local->weekday % 7;
    const Window* found = nullptr;

    Window today = windowOfDay(settings, weekday);
    // For 22:00-06:00 (1320 to 360) this covers only the evening part, from minute 1320 to
    // midnight; the morning part is found below as yesterday's window.
    bool todayHolds = today.on && today.start != today.end &&
                      (crossesMidnight(today) ? now >= today.start : (now >= today.start && now < today.end));
    if (todayHolds) found = &today;

    // The tail after midnight of yesterday's window.
    Window yesterday = windowOfDay(settings, (weekday + 6) % 7);
    if (!found && yesterday.on && crossesMidnight(yesterday) && now < yesterday.end) found = &yesterday;

    if (!found) return 0;
    // An end of 1440 (24:00) is reported as hour 0. The outputs may be null, and they are left
    // untouched when no window holds.
    if (endHour) *endHour = static_cast<int>((found->end % MINUTES_PER_DAY) / 60);
    if (endMinute) *endMinute = static_cast<int>(found->end % 60);
    return 1;
}

// A slowdown returns at once and leaves the window state set, so the end of the window is noticed
// by a later call; a pause blocks in the loop. The result is 0 in every case, so a caller that
// must tell a stop from a finished pause has to check the stop flags itself.
int handleblackout(EngineContext* ctx, int threads, int adjust) {
    if (!ctx) return 0;
    logTimeLines(ctx);
    // Set before the window is looked at; inside a slowdown the lower share replaces it further
    // down.
    if (adjust) uploadThrottle = shareOfLimit(ctx->maxupspeed, threads);
    if (ctx->pause == 0) {
        setStatusText("");
        return 0;
    }

    for (;;) {
        if (stopRequested(ctx)) {
            setStatusText("");
            return 0;
        }
        SystemTime now;
        GetLocalTime(&now);
        int endHour = 0, endMinute = 0;
        // The window is worked out afresh from the local time on each pass, so a pause follows
        // clock changes and runs straight on into another window that holds when the first ends.
        if (!blackoutWindowAt(ctx, &now, &endHour, &endMinute)) break;

        runServices().status.touch();
        if (windowState == BLACKOUT_OUTSIDE) enterWindow(ctx, endHour, endMinute);
        // The text stays while the window holds, so the portals show it for
        // the whole window, not just until the next call.
        setStatusText(windowText(ctx, endHour, endMinute));
        if (ctx->pausespeed > 0) {
            uploadThrottle = shareOfLimit(ctx->pausespeed, threads);
            return 0;
        }
        waitPauseStep(ctx);
        // The setting is read again after each step, so switching the windows off ends a pause
        // within about 30 seconds, through the same leaveWindow as a normal end.
        if (ctx->pause == 0) break;
    }
    leaveWindow(ctx, threads, adjust);
    return 0;
}

int getBlackoutState() {
    return windowState.load();
}

std::string getBlackoutStatusText() {
    std::lock_guard<std::mutex> lock(textMutex);
    return statusText;
}

// A null function brings back the real sleep.
void setBlackoutSleeper(BlackoutSleeper fn) {
    sleeper = fn;
}

// Clears the state directly, without leaveWindow: no closing message is logged, the portals are
// not sent the empty text, and uploadThrottle keeps its last value.
void resetBlackoutState() {
    windowState = BLACKOUT_OUTSIDE;
    timeLinesLogged = false;
    sleeper = nullptr;
    std::lock_guard<std::mutex> lock(textMutex);
    statusText.clear();
}
