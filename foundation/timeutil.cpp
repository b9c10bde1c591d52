// FILETIME arithmetic on the proleptic Gregorian calendar, and the clock.
#include "foundation/timeutil.h"

#include <climits>
#include <ctime>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/testseam.h"
#include "foundation/text.h"

namespace {

constexpr int64_t TICKS_PER_MILLISECOND = 10000;
constexpr int64_t TICKS_PER_MICROSECOND = 10;
constexpr uint64_t NANOSECONDS_PER_TICK = 100;
constexpr int64_t SECONDS_PER_DAY = 86400;
static_assert(TICKS_PER_DAY == SECONDS_PER_DAY * TICKS_PER_SECOND, "one day of ticks");
// A 400-year cycle holds 97 leap days: 400 * 365 + 97 = 146,097. The century figure has 24 leap
// days and fits the first three centuries of a cycle counted from 1601; the fourth, which ends in
// a year divisible by 400, is one day longer.
constexpr int64_t DAYS_PER_400_YEARS = 146097;
constexpr int64_t DAYS_PER_CENTURY = 36524;
constexpr int64_t DAYS_PER_4_YEARS = 1461;
constexpr int64_t UNIX_EPOCH_SECONDS = FILETIME_UNIX_EPOCH / TICKS_PER_SECOND;  // 11,644,473,600

const int monthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

const char* const dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Slot 0 is the fallback for a month number out of range, so that months 1 to 12 index the table
// directly.
const char* const monthNames[13] = {"Ignore", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul",    "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isLeapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, because it indexes the table unchecked; callers carry larger months
// into years first.
int monthLength(int64_t year, int64_t month) {
    return monthDays[isLeapYear(year) ? 1 : 0][month - 1];
}

// Days from 1601-01-01 to 1 January of a year from 1601 on.
int64_t daysBeforeYear(int64_t year) {
    // Counting from 1601 puts the leap year last in its group of four, so the 0 to 3 years left
    // over are plain 365-day years. For 1970, n is 369: 3 * 36,524 + 17 * 1,461 + 365 = 134,774
    // days.
    int64_t n = year - 1601;
    return n / 400 * DAYS_PER_400_YEARS + n % 400 / 100 * DAYS_PER_CENTURY + n % 100 / 4 * DAYS_PER_4_YEARS +
           n % 4 * 365;
}

int64_t systemClock() {
    struct timespec ts;
    // If the precise clock fails, the reading falls back to whole seconds, still scaled to
    // microseconds.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (int64_t)time(nullptr) * 1000000;
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A ClockSource is a plain function pointer and can carry no state, so the fixed time lives here
// for fixedClock to read.
std::atomic<int64_t> fixedMicroseconds{0};
int64_t fixedClock() {
    return fixedMicroseconds.load();
}

// Null stands for the system clock.
std::atomic<ClockSource> clockSource{nullptr};

// Zero could not mark an unset start, since it is a valid reading: 1970-01-01.
constexpr int64_t START_UNSET = INT64_MIN;
std::atomic<int64_t> startMicroseconds{START_UNSET};

int64_t startReading() {
    int64_t start = startMicroseconds.load();
    if (start != START_UNSET) return start;
    int64_t now = clockMicroseconds();
    // When another thread stores a start first, the failed exchange loads that value into start,
    // so threads racing for the first reading return the same instant.
    if (startMicroseconds.compare_exchange_strong(start, now)) return now;
    return start;
}

// Rounds towards minus infinity, where plain division rounds towards zero: floorDiv(-1, 1000000)
// is -1, not 0. The divisor must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Local fields of an instant given in microseconds since 1970.
void localFields(int64_t micros, SystemTime* out) {
    time_t seconds = (time_t)floorDiv(micros, 1000000);
    // Flooring the seconds keeps this remainder from going negative before 1970: -1 microsecond is
    // second -1 plus 999,999 microseconds, which gives millisecond 999.
    int64_t millisecond = (micros - (int64_t)seconds * 1000000) / 1000;
    struct tm t = {};
    localtime_r(&seconds, &t);
    out->year = (uint16_t)(t.tm_year + 1900);
    out->month = (uint16_t)(t.tm_mon + 1);
    out->weekday = (uint16_t)t.tm_wday;
    out->day = (uint16_t)t.tm_mday;
    out->hour = (uint16_t)t.tm_hour;
    out->minute = (uint16_t)t.tm_min;
    out->second = (uint16_t)t.tm_sec;
    out->millisecond = (uint16_t)millisecond;
}

void utcFields(int64_t micros, SystemTime* out) {
    FileTime ticks;
    // Microseconds truncated to milliseconds, as the system clock reads.
    int64_t millis = floorDiv(micros, 1000);
    // An instant too far out for ticks is held at an end: -1 makes FileTimeToSystemTime give the
    // start of 1601, and INT64_MAX gives the last date it can express.
    if (__builtin_mul_overflow(millis, TICKS_PER_MILLISECOND, &ticks) ||
        __builtin_add_overflow(ticks, FILETIME_UNIX_EPOCH, &ticks))
        ticks = millis < 0 ? -1 : INT64_MAX;
    FileTimeToSystemTime(&ticks, out);
}

void nowFields(bool utc, SystemTime* out) {
    if (utc)
        GetSystemTime(out);
    else
        GetLocalTime(out);
}

}  // namespace

// ---- The clock --------------------------------------------------------------

void setClockSource(ClockSource source) {
    clockSource = source;
}

void setFixedClock(int64_t microseconds) {
    // The time is stored before the source is switched, so a reader that already sees fixedClock
    // also finds the new value.
    fixedMicroseconds = microseconds;
    clockSource = fixedClock;
}

int64_t clockMicroseconds() {
    // Loaded once, so the null test and the call use the same source even if another thread
    // replaces it in between.
    ClockSource source = clockSource.load();
    return source ? source() : systemClock();
}

void recordStartTime() {
    startMicroseconds = clockMicroseconds();
}

double getStartMicroseconds() {
    // A double holds whole microseconds exactly up to 2^53, about 285 years either side of 1970.
    return (double)startReading();
}

// Passing through the broken-down fields cuts the start to whole milliseconds, the same precision
// getCurrentFileTime gives.
FileTime getStartFileTime() {
    SystemTime st;
    utcFields(startReading(), &st);
    FileTime ft;
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

void getStartLocalTime(SystemTime* out) {
    if (out) localFields(startReading(), out);
}

// ---- Conversions ------------------------------------------------------------

void timeToFileTime(int64_t unixTime, FileTime* out) {
    if (!out) return;
    FileTime ticks;
    // Multiplication overflows beyond about 922 billion seconds either way; adding the epoch can
    // overflow only for positive times. The sign of the input therefore picks the end to saturate
    // at.
    if (__builtin_mul_overflow(unixTime, TICKS_PER_SECOND, &ticks) ||
        __builtin_add_overflow(ticks, FILETIME_UNIX_EPOCH, &ticks))
        ticks = unixTime < 0 ? INT64_MIN : INT64_MAX;
    *out = ticks;
}

void time32ToFileTime(uint32_t unixTime, FileTime* out) {
    timeToFileTime((int64_t)unixTime, out);
}

int64_t fileTimeToTime(const FileTime* fileTime) {
    if (!fileTime) return 0;
    // Dividing before subtracting rounds dates from 1601 on down, even those before 1970: one tick
    // before the Unix epoch gives -1, not 0.
    return *fileTime / TICKS_PER_SECOND - UNIX_EPOCH_SECONDS;
}

int FileTimeToLocalSystemTime(const FileTime* fileTime, SystemTime* out) {
    if (!out) return 0;
    *out = SystemTime{1601, 1, 1, 1, 0, 0, 0, 0};
    // The output already holds 1601-01-01, a Monday, so a rejected input still leaves defined
    // fields. With negative ticks excluded, the subtraction below cannot overflow.
    if (!fileTime || *fileTime < 0) return 0;
    localFields(floorDiv(*fileTime - FILETIME_UNIX_EPOCH, TICKS_PER_MICROSECOND), out);
    return 1;
}

FileTime catalogueDateTicks(int64_t stored) {
    constexpr uint64_t LOW_BITS = 0xFFFFFFFFULL;
    constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000ULL;
    uint64_t nanoseconds = (uint64_t)stored & LOW_BITS;
    // Tested before decoding, so zero, negative values and values without a nanosecond part come
    // back unchanged.
    if (stored <= 0 || nanoseconds >= NANOSECONDS_PER_SECOND) return stored;
    int64_t windowStart = (int64_t)((uint64_t)stored & ~LOW_BITS);
    // Rounds the window's start up to a whole second. Stored 4,794,967,296 is window start
    // 4,294,967,296 plus 500,000,000 ns; the first whole second is 4,300,000,000 ticks, and adding
    // 5,000,000 gives 4,305,000,000. The sum cannot overflow, because clearing the low 32 bits
    // leaves room for it.
    int64_t firstSecond = (windowStart + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND * TICKS_PER_SECOND;
    return firstSecond + (int64_t)(nanoseconds / NANOSECONDS_PER_TICK);
}

FileTime catalogueTimeOf(int64_t stored, FileTime exact) {
    // An exact time of 0 means none was recorded.
    return exact != 0 ? exact : catalogueDateTicks(stored);
}

int FileTimeToSystemTime(const FileTime* fileTime, SystemTime* out) {
    if (!out) return 0;
    *out = SystemTime{1601, 1, 1, 1, 0, 0, 0, 0};
    if (!fileTime || *fileTime < 0) return 0;
    int64_t ticks = *fileTime;

    int64_t seconds = ticks / TICKS_PER_SECOND;
    int64_t secondOfDay = seconds % SECONDS_PER_DAY;
    int64_t days = ticks / TICKS_PER_DAY;
    out->millisecond = (uint16_t)((ticks - seconds * TICKS_PER_SECOND) / TICKS_PER_MILLISECOND);
    out->hour = (uint16_t)(secondOfDay / 3600);
    out->minute = (uint16_t)(secondOfDay % 3600 / 60);
    out->second = (uint16_t)(secondOfDay % 60);
    out->weekday = (uint16_t)((days + 1) % 7);  // 1601-01-01 was a Monday

    // The last day of a 400-year cycle belongs to its fourth century, and the
    // last day of a four-year group to its fourth year (31 December of a
    // leap year is day 366).
    int64_t cycles = days / DAYS_PER_400_YEARS;
    int64_t rest = days % DAYS_PER_400_YEARS;
    int64_t centuries = rest / DAYS_PER_CENTURY;
    // Day 146,096, the last of a cycle, divides to 4 here. Held at 3, it leaves 36,524 days: 24
    // groups and 1,460 days. The year count is then held at 3 too, leaving day index 365, so the
    // result is 31 December 2000.
    if (centuries == 4) centuries = 3;
    rest -= centuries * DAYS_PER_CENTURY;
    int64_t groups = rest / DAYS_PER_4_YEARS;
    rest %= DAYS_PER_4_YEARS;
    int64_t years = rest / 365;
    if (years == 4) years = 3;
    rest -= years * 365;
    int64_t year = 1601 + cycles * 400 + centuries * 100 + groups * 4 + years;

    int64_t month = 1;
    // rest is the zero-based day of the year. Index 59 passes January (31) and, in a common year,
    // February (28), ending at 0 for 1 March; in a leap year it stops at 28, which is 29 February.
    while (month < 12 && rest >= monthLength(year, month)) {
        rest -= monthLength(year, month);
        month++;
    }
    out->year = (uint16_t)year;
    out->month = (uint16_t)month;
    out->day = (uint16_t)(rest + 1);
    return 1;
}

SystemTime makeSystemTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    // The weekday keeps its default of 0; normalizeSystemTime can fill in the real one.
    SystemTime t;
    t.year = (uint16_t)year;
    t.month = (uint16_t)month;
    t.day = (uint16_t)day;
    t.hour = (uint16_t)hour;
    t.minute = (uint16_t)minute;
    t.second = (uint16_t)second;
    t.millisecond = (uint16_t)millisecond;
    return t;
}

int SystemTimeToFileTime(const SystemTime* in, FileTime* out) {
    if (!out) return 0;
    *out = 0;
    if (!in || in->month == 0 || in->year < 1601) return 0;

    // Widened to 64 bits so that the carries below cannot wrap the 16-bit fields.
    int64_t year = in->year, month = in->month, day = in->day;
    int64_t hour = in->hour, minute = in->minute, second = in->second;
    // Carries run from the smallest unit up, each feeding the next. 2020-12-31 23:59:60 becomes
    // minute 60, then hour 24, then day 32, and the month loop turns that into 2021-01-01
    // 00:00:00.
    minute += second / 60;
    second %= 60;
    hour += minute / 60;
    minute %= 60;
    day += hour / 24;
    hour %= 24;
    // Months above 12 carry into years before any month length is looked up.
    year += (month - 1) / 12;
    month = (month - 1) % 12 + 1;
    // The length is looked up afresh for each month passed, so a February on the way counts 28 or
    // 29 days by its own year.
    while (day > monthLength(year, month)) {
        day -= monthLength(year, month);
        if (++month > 12) {
            month = 1;
            year++;
        }
    }

    int64_t days = daysBeforeYear(year);
    for (int64_t m = 1; m < month; m++) days += monthLength(year, m);
    // Day 0 passes the loop above untouched and counts here as the day before the first of the
    // month.
    days += day - 1;

    int64_t ticks;
    // A 16-bit year reaches 65535, but ticks run out in the year 30828, so this overflow can
    // occur; the output then stays 0. Milliseconds are added as ticks without a carry: 1,500 adds
    // a second and a half.
    if (__builtin_mul_overflow(days * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second, TICKS_PER_SECOND,
                               &ticks) ||
        __builtin_add_overflow(ticks, (int64_t)in->millisecond * TICKS_PER_MILLISECOND, &ticks))
        return 0;
    *out = ticks;
    return 1;
}

int normalizeSystemTime(const SystemTime* in, SystemTime* out) {
    if (!in || !out) return 0;
    FileTime ticks;
    // The second conversion runs only if the first succeeded. 2021-02-30 comes back as 2021-03-02
    // with weekday 2. On failure the input is copied last, over whatever the conversion wrote.
    if (!SystemTimeToFileTime(in, &ticks) || !FileTimeToSystemTime(&ticks, out)) {
        *out = *in;
        return 0;
    }
    return 1;
}

// ---- Now --------------------------------------------------------------------

void GetSystemTime(SystemTime* out) {
    if (out) utcFields(clockMicroseconds(), out);
}

void GetLocalTime(SystemTime* out) {
    if (out) localFields(clockMicroseconds(), out);
}

int getCurrentFileTime(FileTime* out) {
    if (!out) return 0;
    SystemTime st;
    GetSystemTime(&st);
    SystemTimeToFileTime(&st, out);
    return 1;
}

double getMicroseconds() {
    return (double)clockMicroseconds();
}

double elapsedSeconds(double startMicroseconds, double endMicroseconds) {
    return (endMicroseconds - startMicroseconds) / 1000000.0;
}

void pauseDoing(int64_t microseconds, const std::function<void()>& work) {
    // The deadline is set before the work starts, so the work's own time counts towards the pause;
    // once it has passed, the sleep returns at once.
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    // Calling an empty std::function would throw, so a pause without work skips the call.
    if (work) work();
    std::this_thread::sleep_until(end);
}

// ---- Date texts ---------------------------------------------------------------

std::string formatDateTimeCompact() {
    SystemTime t;
    // One reading supplies the whole text, so date and time cannot come from either side of
    // midnight.
    GetLocalTime(&t);
    return strFormat("%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string formatMailDate(bool utc) {
    SystemTime t;
    nowFields(utc, &t);
    const char* dayName = dayNames[t.weekday % 7];
    const char* monthName = monthNames[t.month <= 12 ? t.month : 0];
    return strFormat("%s, %d %s %d %02d:%02d:%02d", dayName, t.day, monthName, t.year, t.hour, t.minute, t.second);
}

std::string formatDateTimeNarrow(bool utc) {
    SystemTime t;
    nowFields(utc, &t);
    return strFormat("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string formatDateTime(bool utc) {
    return formatDateTimeNarrow(utc);
}

FileTime daysBefore(FileTime when, int64_t days) {
    constexpr FileTime EARLIEST = 0, LATEST = INT64_MAX;
    int64_t span = 0;
    FileTime at = 0;
    // A negative count moves to a later date. On overflow the sign of days tells which end was
    // passed; a result that fits but falls before 1601 is caught below: day 1 less 2 days gives 0.
    if (__builtin_mul_overflow(days, TICKS_PER_DAY, &span) || __builtin_sub_overflow(when, span, &at))
        return days > 0 ? EARLIEST : LATEST;
    return at < EARLIEST ? EARLIEST : at;
}

int64_t minuteOfDay(int hour, int minute) {
    // Widened before multiplying; 24:10 gives 1450, past the day's last minute, 1439.
    return (int64_t)hour * 60 + minute;
}

// The local fields are converted as if they were UTC, so the ticks are offset by the zone: two
// hours ahead of UTC adds 72,000,000,000. Compare them only with ticks made the same way, not with
// getCurrentFileTime.
FileTime localNowFileTime() {
    SystemTime now;
    GetLocalTime(&now);
    FileTime ft = 0;
    SystemTimeToFileTime(&now, &ft);
    return ft;
}
