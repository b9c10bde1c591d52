// Blackout and slowdown windows: the pacing of vault synchronisation uploads
// by one daily window for weekdays (Monday-Friday: pausemonfri to monfri)
// and one for weekends (Saturday-Sunday: pausesatsun to satsun), each on
// when its bit of the setting `pause` is set (bit 0 weekdays, bit 1
// weekends). Inside a window uploads pause (pausespeed 0) or run at
// pausespeed KB/s shared among the caller's transfers.
//
// A window runs from its start minute up to, not including, its end minute.
// One whose end lies before its start crosses midnight and belongs to the
// day it starts on (a Friday window of 22:00-06:00 holds until Saturday
// 06:00); one whose end equals its start never holds.
#pragma once

#include <string>

#include "foundation/timeutil.h"

struct EngineContext;
struct EngineSettings;

// Window states.
enum BlackoutState {
    BLACKOUT_OUTSIDE = 0,
    BLACKOUT_PAUSED = 1,
    BLACKOUT_THROTTLED = 2,
};

// Paces the caller by the window of the local time: pauses it until the
// window ends (polling the stop flags at least once a second), or sets the
// process-wide uploadThrottle to pausespeed / threads. With adjust set the
// normal throttle (maxupspeed / threads) is set on entry and restored when a
// window ends. A thread count below 1 counts as 1; a division never turns a
// limit into 0 (unlimited). Callers hold the synchronisation mutex, which
// guards the window state. Returns 0; a stop during a pause returns at once.
int handleblackout(EngineContext* ctx, int threads, int adjust);

// 1 when a window holds at the given local time, with the end hour and
// minute of that window; else 0.
int blackoutWindowAt(const EngineSettings* settings, const SystemTime* local, int* endHour, int* endMinute);

// The window state and the status text sent in place of the session's stage
// while a window holds (empty outside one).
int getBlackoutState();
std::string getBlackoutStatusText();

// The waits sleep through this call, at most 1,000 milliseconds at a time;
// tests install one that moves their clock on (foundation/testseam.h).
using BlackoutSleeper = void (*)(int milliseconds);
