// Times and dates: FILETIME ticks, broken-down SYSTEMTIME, Unix time, the
// current time through one settable clock, and the date texts.
//
// Every stored date is a FileTime in UTC on the proleptic Gregorian
// calendar; texts for file names use local time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
using FileTime = int64_t;

// Ticks of the Unix epoch, 1970-01-01 00:00:00 UTC.
constexpr FileTime FILETIME_UNIX_EPOCH = 116444736000000000LL;
constexpr int64_t TICKS_PER_SECOND = 10000000;

// Broken-down time. weekday: 0 Sunday to 6 Saturday.
struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0;  // 1 to 12
    uint16_t weekday = 0;
    uint16_t day = 0;    // 1 to 31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t millisecond = 0;
};

// ---- The clock --------------------------------------------------------------
// Every reading of "now" goes through one clock: microseconds since 1970 UTC.
// Tests install their own (foundation/testseam.h).
using ClockSource = int64_t (*)();
int64_t clockMicroseconds();

// The process start, kept for the whole run (the first reading wins; a
// reader before any record records it then).
void recordStartTime();
double getStartMicroseconds();
FileTime getStartFileTime();
void getStartLocalTime(SystemTime* out);

// ---- Conversions ------------------------------------------------------------
// Unix seconds to ticks (saturating far outside the FileTime range).
void timeToFileTime(int64_t unixTime, FileTime* out);
void time32ToFileTime(uint32_t unixTime, FileTime* out);
// Ticks to Unix seconds; 0 for a null pointer.
int64_t fileTimeToTime(const FileTime* fileTime);

// The UTC fields of the instant, weekday included: 1. A negative FileTime
// (before 1601) gives 1601-01-01 00:00:00 and 0.
int FileTimeToSystemTime(const FileTime* fileTime, SystemTime* out);
// The instant of the fields after carrying overflowing seconds, minutes,
// hours, days and months upwards; the weekday is ignored: 1. Month 0, a year
// before 1601 or an instant beyond the FileTime range give 0 ticks and 0.
int SystemTimeToFileTime(const SystemTime* in, FileTime* out);
// The fields of a calendar date and time (weekday 0), each cut to 16 bits
// as the record holds them; not checked or carried.
SystemTime makeSystemTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                          int millisecond = 0);
// Converts to ticks and back, which normalises every field and fills the
// weekday: 1; 0 (out = in) when the fields cannot be converted.
int normalizeSystemTime(const SystemTime* in, SystemTime* out);

// The fields of the instant as the system's time zone shows it, weekday
// included: 1. A negative FileTime gives 1601-01-01 00:00:00 and 0.
int FileTimeToLocalSystemTime(const FileTime* fileTime, SystemTime* out);

// ---- Catalogue dates ----------------------------------------------------------
// fs.db's date columns keep the high 32 bits of the ticks of a time's whole
// seconds and put its nanoseconds in the low 32 bits: which second of the
// window of 2^32 ticks (about 429 s) it was is lost. Rows record the exact
// time (ticks) beside them where they can (mtime, btime; 0 when not).
//
// The instant a stored date stands for, decoded window-first: the first
// whole second at or after the window's start, plus the nanoseconds. A
// value whose low bits hold no nanoseconds (1e9 or more) is taken as ticks.
FileTime catalogueDateTicks(int64_t stored);
// The exact time where recorded, else the stored date decoded.
FileTime catalogueTimeOf(int64_t stored, FileTime exact);

// ---- Now --------------------------------------------------------------------
void GetSystemTime(SystemTime* out);  // UTC, milliseconds
void GetLocalTime(SystemTime* out);   // the system's time zone
int getCurrentFileTime(FileTime* out);  // UTC, millisecond precision: 1
double getMicroseconds();             // since 1970
// The local time as FileTime ticks: the catalogue's clock for scan times,
// retention cut-offs and deletion dates.
FileTime localNowFileTime();
// One day in FileTime ticks.
constexpr int64_t TICKS_PER_DAY = 864000000000LL;
// The instant `days` days before `when`, held within the dates a FileTime
// holds: a count that reaches back before 1601 gives 1601-01-01 (the
// earliest), one that reaches past the last tick gives the last. A
// retention cut-off computed so keeps everything when the retention is
// longer than any date, instead of wrapping round to a date to come.
FileTime daysBefore(FileTime when, int64_t days);
// Minutes since midnight of an hour and a minute as the settings give them;
// a time outside the day stays outside it (no int to overflow).
int64_t minuteOfDay(int hour, int minute);
double elapsedSeconds(double startMicroseconds, double endMicroseconds);
// A pause of at least `microseconds` that does work the run has to do next
// anyway: it lasts as long as the pause, or as long as the work. Measured
// on the steady clock, so a clock set back or a test's fixed clock never
// stretches it.
void pauseDoing(int64_t microseconds, const std::function<void()>& work);

// ---- Date texts ---------------------------------------------------------------
// Local "YYYYMMDD-HHMMSS" for file names.
std::string formatDateTimeCompact();
// "Thu, 31 Dec 2020 12:00:00" for mail headers (no zone), UTC or local.
std::string formatMailDate(bool utc);
// "YYYY-MM-DD HH:MM:SS", UTC or local; formatDateTime is the same text.
std::string formatDateTimeNarrow(bool utc);
std::string formatDateTime(bool utc);
