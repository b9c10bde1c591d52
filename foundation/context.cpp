// Reset of the run context, and of the settings and identity it holds.
#include "foundation/context.h"

#include <atomic>
#include <ctime>
#include <random>

#include "foundation/logger.h"
#include "foundation/selection.h"
#include "foundation/services.h"
#include "foundation/settings_load.h"

namespace {

// The generator's range in the draw below: [0, 2147483647].
constexpr double kRandomMax = 2147483647.0;

}  // namespace

void defaultScheduleTime(int nowMinutes, uint32_t seed, int* hour, int* minute) {
    std::minstd_rand draw(seed ? seed : 1);
    int m = (int)((double)draw() / kRandomMax * 59.0);
    int h = 0;
    for (;;) {
        int c = (int)((double)draw() / kRandomMax * 10.0);
        h = c <= 5 ? c + 18 : c - 6;
        int chosen = h * 60 + m;
        // Redraw while the time falls within the hour up to now: a run
        // scheduled there would wait almost a day.
        if (!(chosen <= nowMinutes && chosen >= nowMinutes - 60)) break;
    }
    *hour = h;
    *minute = m;
}

void resetSettingsAndIdentity(EngineSettings* settings, EngineIdentity* identity) {
    freeSelections(settings);

    setLogPath("");
    setServiceLogPath("");
    setLogDebug(false);
    setLogFatalFlag(nullptr);

    *settings = EngineSettings{};
    *identity = EngineIdentity{};

    // Sunday is index 0.
    settings->weekdays = {0, 1, 1, 1, 1, 1, 0};
    settings->weekend = {1, 0, 0, 0, 0, 0, 1};

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    int hour = 0, minute = 0;
    defaultScheduleTime(local.tm_hour * 60 + local.tm_min, (uint32_t)now, &hour, &minute);
    settings->monfriHour = settings->satsunHour = hour;
    settings->monfriMinute = settings->satsunMinute = minute;

    settings->pausemonfriHour = settings->pausesatsunHour = 9;
    settings->pausemonfriMinute = settings->pausesatsunMinute = 0;
}

void freeINI(EngineContext* ctx) {
    if (!ctx) return;
    runServices().databases.closeAll(ctx);
    resetSettingsAndIdentity(ctx, ctx);
    RunState* run = ctx;
    DbHandles* databases = ctx;
    *run = RunState{};
    *databases = DbHandles{};
}
