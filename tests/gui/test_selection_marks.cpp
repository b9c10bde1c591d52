// The marks the selection browser shows (selection match codes), and the
// progress panel's date text and time-left estimate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "catalogue/selection_match.h"
#include "foundation/context.h"
#include "gui/progress_int.h"
#include "support/test_support.h"

namespace {

// Checks two things the GUI displays: the match marks of a path under a set of selection rules,
// and the progress panel's time-left and start-date texts. For the marks, setRules replaces the
// everyday rules in the context and marksOf then matches one path against them, so the order of
// these calls matters. For the time left, utcText and ticksAt express one moment as the row's date
// text and as the current time, which makes the elapsed time exact.
struct Rule {
    uint16_t kind;
    std::string text;
    bool recursive;
    std::string source = "/krels3.sel";
};

// The four texts run in parallel, one character for each rule shown: the code, the rule's position
// counted from 0, whether it holds a wildcard, and whether the path lies below what the rule
// names. Two matching rules thus give "++", "01", "01", "00".
struct Marks {
    std::string code, number, wildcard, tail;
};

// The one size is passed for all four buffers, so it must not exceed their 64 bytes.
Marks marksOf(EngineContext* ctx, const std::string& path, size_t size = 64) {
    char code[64], number[64], wildcard[64], tail[64];
    matchSelectionGlob(ctx, path.c_str(), code, number, wildcard, tail, size, DAY_EVERYDAY);
    return {code, number, wildcard, tail};
}

void setRules(EngineContext* ctx, const std::vector<Rule>& rules) {
    ctx->selectionDays[DAY_EVERYDAY].entries.clear();
    for (const Rule& r : rules) {
        SelectionEntry e;
        e.kind = r.kind;
        e.text = r.text;
        e.recursive = r.recursive;
        e.source = r.source;
        ctx->selectionDays[DAY_EVERYDAY].entries.push_back(e);
    }
}

}  // namespace

TEST(SelectionMarks, CodesOfSelectionsParentsAndFoldersInside) {
    testsupport::TempDir dir("selmarks");
    std::string t = dir.path();
    std::filesystem::create_directories(t + "/a/Docs/tmp");
    EngineContext ctx;
    // The first call of a process seeds its globs: let it see no rules.
    marksOf(&ctx, t);

    struct Case {
        std::vector<Rule> rules;
        std::string path;
        Marks expected;
    };
    const std::vector<Rule> docs = {{SEL_INCLUDE, t + "/a/Docs", true}};
    const std::vector<Rule> docsAndTmp = {{SEL_INCLUDE, t + "/a/Docs", true}, {SEL_EXCLUDE, t + "/a/Docs/tmp", true}};
    // A folder above a selection gets ">". An excluded path gets "-" when the rule names it and
    // "x" when it lies below. For Docs/tmp only rule 1 is shown, although the include at position
    // 0 covers the path too.
    const Case cases[] = {
        {docs, t + "/a/Docs", {"+", "0", "0", "0"}},
        {docs, t + "/a/Docs/x.txt", {"+", "0", "0", "1"}},
        {docs, t + "/a", {">", "0", "0", "0"}},
        {docs, t + "/b.txt", {"", "", "", ""}},
        {docsAndTmp, t + "/a/Docs/tmp", {"-", "1", "0", "0"}},
        {docsAndTmp, t + "/a/Docs/tmp/y", {"x", "1", "0", "1"}},
        // A deselection made elsewhere than in the selection file.
        {{{SEL_EXCLUDE, t + "/a/Docs", true, "internal-glob"}}, t + "/a/Docs", {"X", "0", "0", "0"}},
        {{{SEL_INCLUDE, t + "/*/Docs", true}}, t + "/a/Docs", {"+", "0", "1", "0"}},
        {{{SEL_INCLUDE, t + "/a/Docs", true}, {SEL_INCLUDE, t + "/*/Docs", true}}, t + "/a/Docs",
         {"++", "01", "01", "00"}},
        {{{SEL_INCLUDE, t + "/a/Docs/*", false}}, t + "/a/Docs/z", {"+", "0", "1", "1"}},
        // An exclusion pattern of today's lists.
        {{{SEL_EXCLUDE_PATTERN, ".*\\.tmp$", false}}, t + "/a/Docs/w.tmp", {"x", "0", "1", "0"}},
        // Paths shorter than five characters never reach the parent pass.
        {{{SEL_INCLUDE, "/a", true}}, "/a/b", {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        setRules(&ctx, c.rules);
        Marks m = marksOf(&ctx, c.path);
        EXPECT_EQ(m.code, c.expected.code) << c.path;
        EXPECT_EQ(m.number, c.expected.number) << c.path;
        EXPECT_EQ(m.wildcard, c.expected.wildcard) << c.path;
        EXPECT_EQ(m.tail, c.expected.tail) << c.path;
    }
    // The texts never outgrow their size.
    setRules(&ctx, {{SEL_INCLUDE, t + "/a/Docs", true}, {SEL_INCLUDE, t + "/*/Docs", true}});
    // Two bytes hold one mark and the terminating NUL, so "++" is cut to "+".
    EXPECT_EQ(marksOf(&ctx, t + "/a/Docs", 2).code, "+");
}

TEST(SelectionMarks, HelpersOfTheMatch) {
    EXPECT_TRUE(isSelectionInsideFolder("/Users/a", "/Users/a/Docs"));
    // A shared prefix is not enough: it must end at a path separator.
    EXPECT_FALSE(isSelectionInsideFolder("/Users/a", "/Users/ab"));
    EXPECT_FALSE(isSelectionInsideFolder("/Users/a", "/Users/a"));
    EXPECT_EQ(hasWildcardCharacters("/Users/*"), '1');
    // The question mark of a leading "//?/" does not count as a wildcard.
    EXPECT_EQ(hasWildcardCharacters("//?/x"), '0');
    EXPECT_EQ(hasWildcardCharacters("/x/<re>"), '1');
    EXPECT_EQ(hasWildcardCharacters("/plain"), '0');
}

namespace {

std::string utcText(time_t when) {
    struct tm t {};
    gmtime_r(&when, &t);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

FileTime ticksAt(time_t when) {
    FileTime ticks = 0;
    timeToFileTime((int64_t)when, &ticks);
    return ticks;
}

}  // namespace

TEST(ProgressReport, TimeLeftEstimates) {
    // Read once, so that both the row's date and the current time derive from the same second.
    time_t now = time(nullptr);
    struct Case {
        int64_t elapsedSeconds;
        uint64_t percent, files, bytes;
        bool sync;
        std::string expected;
    };
    // The fraction is dropped, and hours and days appear only when needed. One day at 10 percent
    // leaves about nine days, past the limit. Without files and bytes there is no estimate, except
    // for a synchronisation.
    const Case cases[] = {
        // 60 s for half of the data: 60.5 s left.
        {60, 50, 10, 1000, false, "01:00"},
        {3600, 50, 10, 1000, false, "01:00:00"},
        {86400, 50, 10, 1000, false, "01:00:00:00"},
        // Eight days and more: no estimate.
        {86400, 10, 10, 1000, false, ""},
        {60, 0, 10, 1000, false, ""},
        {60, 50, 0, 0, false, ""},
        // A synchronisation starts one second before its row's date.
        {59, 50, 0, 0, true, "01:00"},
    };
    for (const Case& c : cases) {
        ProgressEstimate e;
        e.date = utcText(now - c.elapsedSeconds);
        e.percent = c.percent;
        e.totalFiles = c.files;
        e.totalBytes = c.bytes;
        e.sync = c.sync;
        e.fresh = true;
        EXPECT_EQ(progress_time_left(e, ticksAt(now)), c.expected) << c.elapsedSeconds << " " << c.percent;
    }
    ProgressEstimate bad;
    // At 50 percent as much time remains as has passed, here years; `fresh` also keeps its
    // default.
    bad.date = "2012-01-01 00:00:00";
    bad.percent = 50;
    bad.totalFiles = 1;
    EXPECT_EQ(progress_time_left(bad, ticksAt(now)), "");
}

TEST(ProgressReport, StartDateTexts) {
    const char* saved = getenv("TZ");
    // Copied before setenv, which may invalidate the text getenv returned; later `saved` only
    // tells whether TZ was set.
    std::string restore = saved ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(progress_start_date_text("2024-12-31 23:59:00"), "December 31, 2024    23:59:00");
    EXPECT_EQ(progress_start_date_text("2024-03-05 14:20:11"), "March 5, 2024    14:20:11");
    // A month past 12 is shown as December.
    EXPECT_EQ(progress_start_date_text("2024-13-05 10:00:00"), "December 5, 2024    10:00:00");
    // In a POSIX TZ text the offset is what is added to local time to reach UTC, so -1 lies east
    // and 14:20:11 becomes 15:20:11.
    setenv("TZ", "XYZ-1", 1);  // one hour east of UTC, no tz database needed
    tzset();
    // Shown in the computer's own time.
    EXPECT_EQ(progress_start_date_text("2024-03-05 14:20:11"), "March 5, 2024    15:20:11");
    // The zone belongs to the whole process, so later tests would otherwise run in XYZ.
    if (saved) setenv("TZ", restore.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}
