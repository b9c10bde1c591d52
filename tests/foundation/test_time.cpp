/*
 * Checks conversions between calendar fields, Unix seconds and FileTime, a signed count of
 * 100-nanosecond ticks since the start of 1601, and then the functions that read the current time.
 * In the calendar tests date() builds the fields, ticksOf() turns them into ticks, and the result
 * is compared with known values, with the C library or with an equivalent date. The clock tests
 * change process-wide state, the clock source and in one case TZ, so they have to put it back
 * before other tests run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/testseam.h"
#include "foundation/timeutil.h"

namespace {

SystemTime date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    return makeSystemTime(year, month, day, hour, minute, second, ms);
}

FileTime ticksOf(const SystemTime& t) {
    // Starts at -1, a count no accepted date yields, so an output left unwritten shows up in
    // comparisons. The check is EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    FileTime ft = -1;
    EXPECT_EQ(SystemTimeToFileTime(&t, &ft), 1);
    return ft;
}

// Sets the time zone for one test and puts the old one back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied, because the pointer from getenv may no longer be valid once setenv replaces the
        // variable. had_ is kept apart from the text so that an unset TZ is not restored as an
        // empty one.
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Also drops a fixed clock, so a test that returns early from a failed ASSERT still leaves the
    // system clock and the old zone to the tests after it.
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        setClockSource(nullptr);
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(FileTimes, UnixEpochAndZero) {
    FileTime ft = 0;
    timeToFileTime(0, &ft);
    // 1970 begins 134774 days after 1601, and 134774 * 86400 s * 10000000 ticks gives this number.
    EXPECT_EQ(ft, 116444736000000000LL);
    EXPECT_EQ(fileTimeToTime(&ft), 0);
    EXPECT_EQ(fileTimeToTime(nullptr), 0);
    // All bits set must be read as unsigned, a time in 2106, and not as -1, which would be one
    // second before 1970.
    time32ToFileTime(0xFFFFFFFFu, &ft);
    EXPECT_EQ(ft, 4294967295LL * 10000000 + 116444736000000000LL);
    timeToFileTime(INT64_MAX / 2, &ft);
    EXPECT_EQ(ft, INT64_MAX);  // saturates instead of wrapping

    SystemTime t;
    FileTime zero = 0;
    ASSERT_EQ(FileTimeToSystemTime(&zero, &t), 1);
    EXPECT_EQ(t.year, 1601);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.weekday, 1);  // a Monday
}

// The dates sit at the edges of the leap-year rules and number ranges. 31 December of 2000 and of
// 2400 end 400-year cycles counted from 1601, 1900 has no 29 February and needs a negative Unix
// time, and 2038-01-19 03:14:08 is 2^31 seconds, one more than a signed 32-bit count holds.
TEST(FileTimes, KnownDates) {
    struct Case {
        SystemTime fields;
        int weekday;
        int64_t unixTime;
    } cases[] = {
        {date(1970, 1, 1), 4, 0},
        {date(2020, 12, 31, 12), 4, 1609416000},
        {date(2000, 12, 31), 0, 978220800},
        {date(2000, 2, 29, 23, 59, 59), 2, 951868799},
        {date(1900, 3, 1), 4, -2203891200LL},
        {date(2038, 1, 19, 3, 14, 8), 2, 2147483648LL},
        {date(2400, 12, 31), 0, 13601001600LL},
    };
    for (const auto& c : cases) {
        FileTime ft = ticksOf(c.fields);
        EXPECT_EQ(fileTimeToTime(&ft), c.unixTime) << c.fields.year;
        SystemTime back;
        ASSERT_EQ(FileTimeToSystemTime(&ft, &back), 1);
        EXPECT_EQ(back.year, c.fields.year);
        EXPECT_EQ(back.month, c.fields.month);
        EXPECT_EQ(back.day, c.fields.day);
        EXPECT_EQ(back.hour, c.fields.hour);
        EXPECT_EQ(back.second, c.fields.second);
        EXPECT_EQ(back.weekday, c.weekday) << c.fields.year;
    }

    FileTime last = INT64_MAX;
    SystemTime t;
    ASSERT_EQ(FileTimeToSystemTime(&last, &t), 1);
    EXPECT_EQ(t.year, 30828);
    EXPECT_EQ(t.month, 9);
    EXPECT_EQ(t.day, 14);
}

// Every day from 1601 to 2500 against the C library's proleptic calendar.
TEST(FileTimes, EveryDayAgreesWithTheCLibrary) {
    FileTime epoch = 116444736000000000LL;
    // Counting 366 days for each of 899 years gives 329034, more than the 328718 days from 1601
    // through 2500, so the loop runs on into 2501 and leaves no day out.
    int64_t days = (int64_t)(2500 - 1601) * 366;
    for (int64_t d = 0; d < days; d++) {
        FileTime ft = d * TICKS_PER_DAY + 43200LL * 10000000 + 1234 * 10000;  // noon and 1.234 s
        SystemTime t;
        FileTimeToSystemTime(&ft, &t);
        // Division rounds toward zero, so before 1970 the fraction moves the time forward: noon
        // and 1.234 s on 31 December 1969 is -43198.766 s and becomes -43198. So close to noon
        // that cannot change the day.
        time_t unix = (time_t)((ft - epoch) / 10000000);
        struct tm g;
        gmtime_r(&unix, &g);
        ASSERT_EQ(t.year, g.tm_year + 1900) << d;
        ASSERT_EQ(t.month, g.tm_mon + 1) << d;
        ASSERT_EQ(t.day, g.tm_mday) << d;
        ASSERT_EQ(t.weekday, g.tm_wday) << d;
        ASSERT_EQ(t.millisecond, 234) << d;
        FileTime back;
        ASSERT_EQ(SystemTimeToFileTime(&t, &back), 1);
        ASSERT_EQ(back, ft) << d;
    }
}

TEST(FileTimes, LeapYearsAndCarries) {
    EXPECT_EQ(ticksOf(date(2021, 3, 1)) - ticksOf(date(2020, 3, 1)), 365 * TICKS_PER_DAY);
    EXPECT_EQ(ticksOf(date(2020, 3, 1)) - ticksOf(date(2020, 2, 29)), TICKS_PER_DAY);
    EXPECT_EQ(ticksOf(date(1900, 3, 1)) - ticksOf(date(1900, 2, 28)), TICKS_PER_DAY);
    EXPECT_EQ(ticksOf(date(2000, 3, 1)) - ticksOf(date(2000, 2, 28)), 2 * TICKS_PER_DAY);

    // Excess in a field carries upward: 75 seconds become 1 minute 15, month 25 of 2021 is January
    // 2023, and month 14 of 2020 is February 2021, whose 30th is 2 March.
    struct Case {
        SystemTime in, same;
    } cases[] = {
        {date(2021, 1, 32), date(2021, 2, 1)},
        {date(2021, 1, 1, 0, 0, 75), date(2021, 1, 1, 0, 1, 15)},
        {date(2021, 1, 1, 24), date(2021, 1, 2)},
        {date(2021, 4, 31), date(2021, 5, 1)},
        {date(2021, 12, 32), date(2022, 1, 1)},
        {date(2021, 13, 1), date(2022, 1, 1)},
        {date(2021, 25, 5), date(2023, 1, 5)},
        {date(2020, 14, 30), date(2021, 3, 2)},  // month carries before February's length applies
        {date(2021, 1, 1, 0, 59, 3600), date(2021, 1, 1, 1, 59)},
    };
    for (const auto& c : cases) EXPECT_EQ(ticksOf(c.in), ticksOf(c.same)) << c.in.month << "/" << c.in.day;

    SystemTime n;
    // Second 60 carries through every larger field into the next year, and the weekday must be
    // that of the resulting date, a Friday.
    SystemTime odd = date(2020, 12, 31, 23, 59, 60);
    ASSERT_EQ(normalizeSystemTime(&odd, &n), 1);
    EXPECT_EQ(n.year, 2021);
    EXPECT_EQ(n.day, 1);
    EXPECT_EQ(n.weekday, 5);
}

TEST(FileTimes, FieldsOutsideTheCalendarAreRefused) {
    for (SystemTime bad : {date(2021, 0, 1), date(1600, 12, 31), date(65535, 65535, 65535, 65535, 65535, 65535)}) {
        // Starts at 5 so that the 0 expected afterwards shows that a refused conversion clears its
        // output.
        FileTime ft = 5;
        EXPECT_EQ(SystemTimeToFileTime(&bad, &ft), 0) << bad.year << "/" << bad.month;
        EXPECT_EQ(ft, 0);
        SystemTime out;
        EXPECT_EQ(normalizeSystemTime(&bad, &out), 0);
        EXPECT_EQ(out.month, bad.month);
    }
    // Ticks before 1601 are refused, yet the output is still filled in with January 1601.
    FileTime negative = -1;
    SystemTime t;
    EXPECT_EQ(FileTimeToSystemTime(&negative, &t), 0);
    EXPECT_EQ(t.year, 1601);
    EXPECT_EQ(t.month, 1);
}

// A date counted back from another stays among the dates a FileTime
// holds: back past 1601 it is 1601 itself, forward past the last tick the
// last tick, never a date that wrapped round.
TEST(FileTimes, DaysBeforeADateStayWithinTheDatesHeld) {
    const FileTime now = ticksOf(date(2026, 5, 1));
    // 160000 days is about 438 years, which from 2026 reaches back before 1601. 10675199 is the
    // most whole days whose ticks fit in 64 bits; from 99999999 up the multiplication itself would
    // overflow. INT64_MIN has no positive counterpart, so it cannot simply be negated.
    const struct {
        FileTime when;
        int64_t days;
        FileTime expected;
    } cases[] = {
        {now, 30, ticksOf(date(2026, 4, 1))},
        {now, 0, now},
        {now, 160000, 0},
        {now, 10675199, 0},
        {now, 99999999, 0},
        {now, INT32_MAX, 0},
        {now, INT64_MAX, 0},
        {now, -30, ticksOf(date(2026, 5, 31))},
        {now, INT64_MIN, INT64_MAX},
        {INT64_MAX, -1, INT64_MAX},
        {0, 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(daysBefore(c.when, c.days), c.expected) << c.when << " " << c.days;
}

TEST(Clock, NowAndItsTextsFollowTheSettableClock) {
    // In POSIX notation EST5 is five hours behind UTC with no daylight saving, so 08:09:07 UTC is
    // 03:09:07 local time.
    ZoneGuard zone("EST5");
    // 2020-12-05 08:09:07.654321 UTC, a Saturday
    const int64_t micros = 1607155747654321LL;
    setFixedClock(micros);

    SystemTime t;
    GetSystemTime(&t);
    EXPECT_EQ(t.year, 2020);
    EXPECT_EQ(t.day, 5);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.millisecond, 654);
    FileTime ft;
    ASSERT_EQ(getCurrentFileTime(&ft), 1);
    // The file time is cut to whole milliseconds: of the 654321 microseconds, 654 ms stay and 321
    // microseconds are dropped.
    EXPECT_EQ(ft, (micros / 1000) * 10000 + 116444736000000000LL);
    GetLocalTime(&t);
    EXPECT_EQ(t.hour, 3);
    EXPECT_EQ(t.millisecond, 654);

    EXPECT_EQ(formatMailDate(true), "Sat, 5 Dec 2020 08:09:07");
    EXPECT_EQ(formatMailDate(false), "Sat, 5 Dec 2020 03:09:07");
    EXPECT_EQ(formatDateTimeNarrow(true), "2020-12-05 08:09:07");
    EXPECT_EQ(formatDateTime(false), "2020-12-05 03:09:07");
    EXPECT_EQ(formatDateTimeCompact(), "20201205-030907");
    EXPECT_DOUBLE_EQ(getMicroseconds(), (double)micros);
    EXPECT_DOUBLE_EQ(elapsedSeconds(1000000, 3500000), 2.5);

    // The start time is taken once and must not move with the clock: with the clock a minute
    // further on, the start still reads minute 9, not 10.
    recordStartTime();
    setFixedClock(micros + 60000000);
    EXPECT_EQ(getStartFileTime(), ft);
    EXPECT_DOUBLE_EQ(getStartMicroseconds(), (double)micros);
    SystemTime start;
    getStartLocalTime(&start);
    EXPECT_EQ(start.minute, 9);
}

TEST(Clock, SystemClockIsRestored) {
    // A clock still fixed at 0 would fail the check below, so passing shows that a null source
    // brings the system clock back.
    setFixedClock(0);
    setClockSource(nullptr);
    EXPECT_GT(getMicroseconds(), 1.6e15);  // after 2020
}

}  // namespace
