/*
 * Checks how selection files, the per-day lists of what to include and exclude, are read,
 * expanded, written and compared. The fixture's read() puts text into a file and parses it into
 * ctx.selectionDays; listOf then reduces one day's entries to values that can be compared.
 * Messages passed on by the logger land in the global `forwarded`, while the log itself goes to a
 * separate folder. Tests that refill the lists call freeSelections in between. The last test
 * compares an offered file with an installed one and expects the first selection or exclusion that
 * stands in the way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/selection.h"
#include "foundation/services.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Global because countTouch takes no argument; the test that uses it sets it to 0 first.
int touches = 0;
void countTouch() { touches++; }

struct Forwarded {
    int level;
    std::string text;
};
// Outlives the single test, so SetUp clears it.
std::vector<Forwarded> forwarded;
// Stores the text as a string of its own, so the record does not depend on the logger's buffer.
// The last two arguments are ignored.
void recordForward(int level, const char* text, const char*, int) {
    forwarded.push_back({level, text});
}

// An entry reduced to what the file carries.
struct Sel {
    int kind;
    std::string text;
    int recursive;
    // Compares all three members. An entry's source and value are not part of Sel, so tests that
    // care about them look at the entry directly.
    bool operator==(const Sel&) const = default;
    bool operator<(const Sel& o) const {
        return std::tie(kind, text, recursive) < std::tie(o.kind, o.text, o.recursive);
    }
};
// Lets a failed comparison print entries readably where GoogleTest would otherwise show raw bytes.
std::ostream& operator<<(std::ostream& os, const Sel& s) {
    return os << "{" << s.kind << " " << s.text << " " << s.recursive << "}";
}

// Day 0 is Everyday, 1 to 7 are Sunday to Saturday, 8 is Weekdays and 9 is Weekend. Entries keep
// their stored order unless `sorted` is set, which tests need where that order is not what they
// check.
std::vector<Sel> listOf(const EngineContext& ctx, int day, bool sorted = false) {
    std::vector<Sel> out;
    for (const SelectionEntry& e : ctx.selectionDays[day].entries)
        out.push_back({e.kind, e.text, (int)e.recursive});
    if (sorted) std::sort(out.begin(), out.end());
    return out;
}

// UTF-8 text as UTF-16 with its byte-order mark.
std::string toUtf16(const std::string& utf8, bool bigEndian) {
    // Holds 16-bit units in wider integers; a code point that needs two units is split before it
    // is stored.
    std::vector<uint32_t> units;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        // The first byte tells the length of the sequence. The input has to be well-formed UTF-8:
        // the following bytes are read without a check.
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < n; k++) cp = cp << 6 | (utf8[i + k] & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            // Above U+FFFF a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its upper
            // bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
            units.push_back(0xD800 + ((cp - 0x10000) >> 10));
            units.push_back(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units.push_back(cp);
        }
    }
    // The byte-order mark comes first, U+FEFF in the chosen order, so that the reader can tell
    // which one it has.
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (uint32_t u : units) {
        char hi = (char)(u >> 8), lo = (char)(u & 0xFF);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

class SelectionTest : public ::testing::Test {
protected:
    // Logger, services and problem count are shared by the whole process, so each test starts them
    // anew. The recorder is installed before the log path is set, so that messages from then on
    // can be recorded.
    void SetUp() override {
        resetLogger();
        forwarded.clear();
        {
            RunServices s;
            s.status.logLine = recordForward;
            setRunServices(s);
        }
        setLogPath(logs.file("run.html"));
        scanProblemCount = 0;
        path = dir.file("krels3.sel");
        // The writer quotes this path in the file's header, which the layout test compares
        // exactly.
        ctx.selectionFilePath = path;
    }
    // Also takes recordForward out of the services, so later tests do not add to `forwarded`.
    void TearDown() override {
        resetLogger();
        resetRunServices();
    }
    // Overwrites the file but does not clear ctx itself. Returns the reader's code: 0 for success,
    // negative otherwise.
    int read(const std::string& text) {
        writeFile(path, text);
        return readSelections(&ctx, path.c_str());
    }
    TempDir dir, logs;
    std::string path;
    EngineContext ctx;
};

TEST_F(SelectionTest, ReadsEveryLineKindIntoItsDay) {
    // The text mixes LF, CRLF and a bare CR as line ends, and has blanks and tabs before and after
    // the operator. "/S" and "[WEEKEND]" show that case does not matter there. Lines before the
    // first day header belong to Everyday, and a pattern is stored without its enclosing "<" and
    // ">".
    int rc = read(
        "# comment\n"
        "$ note\r\n"
        "^ also a comment\r"
        "+ /data/a\n"
        "  -\t/data/a/tmp  /S\n"
        "% <\\.(jpg|zip)$>\n"
        "- <.*\\.bak$>\n"
        "\n"
        "[monday]\n"
        "  + /home/u/docs /s\n"
        "+ /home/u/docs /s\n"
        "- /home/u/docs\n"
        "+ /home/u/Docs\n"
        "[WEEKEND]\n"
        "+ /srv   \n");
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(forwarded.empty());
    EXPECT_EQ(listOf(ctx, DAY_EVERYDAY), (std::vector<Sel>{{SEL_INCLUDE, "/data/a", 0},
                                                            {SEL_EXCLUDE, "/data/a/tmp", 1},
                                                            {SEL_NOCOMPRESS, "\\.(jpg|zip)$", 0},
                                                            {SEL_EXCLUDE_PATTERN, ".*\\.bak$", 0}}));
    // The same line twice is one entry; "+" and "-" of one text are two;
    // names differing in case are different names.
    EXPECT_EQ(listOf(ctx, 2), (std::vector<Sel>{{SEL_INCLUDE, "/home/u/docs", 1},
                                                 {SEL_EXCLUDE, "/home/u/docs", 0},
                                                 {SEL_INCLUDE, "/home/u/Docs", 0}}));
    EXPECT_EQ(listOf(ctx, DAY_WEEKEND), (std::vector<Sel>{{SEL_INCLUDE, "/srv", 0}}));
    // The source is the file's name with a slash before it, not its full path.
    EXPECT_EQ(ctx.selectionDays[DAY_WEEKEND].entries[0].source, "/krels3.sel");
    for (int d : {1, 3, 4, 5, 6, 7, 8}) EXPECT_TRUE(ctx.selectionDays[d].entries.empty()) << d;
}

TEST_F(SelectionTest, SyntaxErrorsNameTheirLine) {
    int rc = read("+ /ok\n"
                  "* star\n"
                  "[Monday\r\n"
                  "[Someday]\r"
                  "7 digits\n"
                  "+ /x/<a>b<\n");
    EXPECT_EQ(rc, -5);
    std::string p = path;
    std::vector<std::string> texts;
    for (const Forwarded& f : forwarded) texts.push_back(f.text);
    EXPECT_EQ(texts, (std::vector<std::string>{
        "Syntax error on line 2 of selection file [" + p +
            "], found a '*' and expecting a '+','-', or '#' ; line [star]",
        "Syntax error on line 3 of selection file " + p + ", missing a closing ] for line Monday",
        "Syntax error on line 4 of selection file " + p +
            ", unknown day-specification found in line Someday]",
        "Syntax error on line 5 of selection file [" + p +
            "], found a '7' and expecting a '+','-', or '#' ; line [digits]",
        "Syntax error on line 6 of selection file " + p +
            ", the selection cannot be used; line [+ /x/<a>b<]",
        "5 syntax errors encountered while parsing selection file [" + p + "]",
    }));
    // The closing summary comes last and is the fatal one.
    EXPECT_EQ(forwarded.back().level, LOG_FATAL);
    EXPECT_EQ(scanProblemCount.load(), 4u);  // the reader's own finds
    // The good first line is stored although the file as a whole fails, so a caller must go by the
    // return code and not by whether the lists are filled.
    EXPECT_EQ(listOf(ctx, DAY_EVERYDAY), (std::vector<Sel>{{SEL_INCLUDE, "/ok", 0}}));
}

// A selection file that is in truth another file, or a line of 20,000
// characters: each message quotes a short prefix of the line, with its
// control characters escaped, and nothing beyond it reaches the log.
TEST_F(SelectionTest, SyntaxErrorsQuoteOnlyAShortPrefixOfTheLine) {
    // The marker follows 100 filler characters, so it shows up only if a message quotes more than
    // that.
    const std::string line = std::string(100, 'x') + "SECRET-TAIL" + std::string(20000, 'x');
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"no operator", "*" + line},
        {"no closing bracket", "[" + line},
        {"an unknown day", "[" + line + "]"},
        {"a selection that cannot be used", "+ " + line + "<"},
        {"a control character", "*\x01\x1b[2J" + line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forwarded.clear();
        // Emptied for each case, so text logged by an earlier case cannot affect the search.
        writeFile(logs.file("run.html"), "");
        EXPECT_LT(read(c.text + "\n"), 0);
        // At least the message for the line itself and the summary.
        ASSERT_GE(forwarded.size(), 2u);
        const std::string& said = forwarded.front().text;
        // The cut has to be visible: the quoted prefix ends in "..." followed by a bracket.
        EXPECT_NE(said.find("xxxx... ("), std::string::npos) << said.substr(0, 300);
        // The raw escape character must not get through, since it could change a terminal that
        // shows the log.
        EXPECT_EQ(said.find('\x1b'), std::string::npos);
        std::string log = readFile(logs.file("run.html"));
        EXPECT_EQ(log.find("SECRET-TAIL"), std::string::npos) << log.substr(0, 2000);
    }
}

TEST_F(SelectionTest, MissingEmptyAndMarkOnlyFiles) {
    // -1 means that no path was given, -2 that the file is missing or has no bytes. A file with
    // only a byte-order mark or blank lines is valid and selects nothing.
    EXPECT_EQ(readSelections(&ctx, nullptr), -1);
    EXPECT_EQ(readSelections(&ctx, ""), -1);
    EXPECT_EQ(readSelections(&ctx, path.c_str()), -2);
    // One message after three calls: a null or empty path is refused silently, and only the
    // missing file is reported.
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].text, "Selection file is missing: " + path);
    EXPECT_EQ(read(""), -2);
    EXPECT_EQ(read("\xFF\xFE"), 0);
    EXPECT_EQ(read("\xFE\xFF"), 0);
    EXPECT_EQ(readFile(path), "\xFE\xFF");  // nothing to rewrite
    EXPECT_EQ(read("  \n\n"), 0);
    for (const SelectionDay& d : ctx.selectionDays) EXPECT_TRUE(d.entries.empty());
}

TEST_F(SelectionTest, Utf16FilesOfBothByteOrdersAreReadAndRewrittenInUtf8) {
    // The smiley lies above U+FFFF and needs a surrogate pair, while the accented letter takes two
    // bytes in UTF-8 but a single UTF-16 unit.
    const std::string smile = "\xF0\x9F\x98\x80", cafe = "caf\xC3\xA9";
    for (bool bigEndian : {false, true}) {
        // Both byte orders use the same ctx; entries from the first round would hide a failure in
        // the second.
        freeSelections(&ctx);
        std::string text = "+ /data/" + smile + " " + cafe + " /s\r\n[Monday]\r\n- /x\r\n";
        ASSERT_EQ(read(toUtf16(text, bigEndian)), 0) << bigEndian;
        EXPECT_EQ(listOf(ctx, DAY_EVERYDAY),
                  (std::vector<Sel>{{SEL_INCLUDE, "/data/" + smile + " " + cafe, 1}}));
        EXPECT_EQ(listOf(ctx, 2), (std::vector<Sel>{{SEL_EXCLUDE, "/x", 0}}));
        std::string written = readFile(path);
        // rfind with position 0 tests only the start of the text. The header shows that the file
        // was rewritten in the writer's own layout, not merely converted.
        EXPECT_EQ(written.rfind("# NOTES: \n", 0), 0u);
        EXPECT_NE(written.find("+  /data/" + smile + " " + cafe + "  /s\n"), std::string::npos);
    }
}

TEST_F(SelectionTest, LegacyTextsExpandAgainstTheTree) {
    std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // Parents come before children, since mkdir makes one level at a time.
    for (const char* d : {"sub1", "sub1/Cache", "sub2"})
        ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
    for (const char* f : {"a.txt", "b.log", "sub1/inner.txt"}) writeFile(root + "/" + f, "x");
    ASSERT_EQ(symlink("sub1", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("root/sub1", dir.file("linkdir").c_str()), 0);
    std::string r = root + "/";

    // In the first case a matched folder is stored with a trailing slash and as recursive, a
    // matched file with neither. A link to a folder counts as a folder while links are followed;
    // with donotfollowlinks set it becomes an entry like a file, and a link in the fixed folder
    // part yields nothing.
    struct Case {
        std::string line;
        int donotfollowlinks;
        std::vector<Sel> expected;
    } cases[] = {
        {"- " + r + "<.*>", 0,
         {{4, r + "a.txt", 0}, {4, r + "b.log", 0}, {4, r + "link/", 1},
          {4, r + "sub1/", 1}, {4, r + "sub2/", 1}}},
        {"- " + r + "<.*>", 1,  // the link is not followed: it is an entry like a file
         {{4, r + "a.txt", 0}, {4, r + "b.log", 0}, {4, r + "link", 0},
          {4, r + "sub1/", 1}, {4, r + "sub2/", 1}}},
        {"- " + r + "<.*\\.log$>", 0, {{4, r + "b.log", 0}}},
        {"+ " + r + "<sub.*>/<Cache>", 0, {{4, r + "sub1/Cache/", 1}}},
        {"- " + r + "<sub1>/inner.txt", 0, {{4, r + "sub1/inner.txt", 1}}},
        {"- " + dir.file("linkdir") + "/<inner>", 0, {{4, dir.file("linkdir") + "/inner.txt", 0}}},
        {"- " + dir.file("linkdir") + "/<inner>", 1, {}},  // the folder part is a link
        {"- " + r + "missing/<.*>", 0, {}},                 // no folder: nothing, no error
    };
    touches = 0;
    // Starts from the services in force, so the message recorder stays installed while the touch
    // counter is added.
    RunServices counting = runServices();
    counting.status.touch = countTouch;
    setRunServices(counting);
    for (const Case& c : cases) {
        freeSelections(&ctx);
        ctx.donotfollowlinks = c.donotfollowlinks;
        EXPECT_EQ(read(c.line + "\n"), 0) << c.line;
        // Sorted, because a folder is read in no fixed order.
        EXPECT_EQ(listOf(ctx, DAY_EVERYDAY, true), c.expected) << c.line << " " << c.donotfollowlinks;
    }
    RunServices s;
    s.status.logLine = recordForward;
    setRunServices(s);
    EXPECT_GT(touches, 0);  // the session is kept alive while folders are read
    EXPECT_TRUE(forwarded.empty());

    // A name that is not UTF-8 is skipped with a Warning that names it, its
    // bytes escaped.
    writeFile(r + "sub2/bad\xff.txt", "x");
    freeSelections(&ctx);
    EXPECT_EQ(read("- " + r + "sub2/<.*>\n"), 0);
    EXPECT_TRUE(ctx.selectionDays[DAY_EVERYDAY].entries.empty());
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].level, LOG_WARNING);
    EXPECT_EQ(forwarded[0].text, "Skipping file or directory with illegal characters in name. Its name is not UTF-8: [" +
                                     r + "sub2/bad\\xFF.txt]");
}

TEST_F(SelectionTest, TodaysListsFollowTheWeekdayAndTheDayFlags) {
    // Puts one entry into each named day and leaves the others empty, because the choice of lists
    // depends on which of them hold something.
    auto fill = [&](std::initializer_list<int> days) {
        freeSelections(&ctx);
        for (int d : days) addSelection(&ctx, d, '+', "/x", "/t.sel", 0, 0, nullptr);
    };
    // Both flag sets are cleared and rebuilt, so nothing carries over from the case before. Their
    // index is the weekday, with 0 for Sunday.
    auto flags = [&](std::initializer_list<int> weekdays, std::initializer_list<int> weekend) {
        ctx.weekdays = {};
        ctx.weekend = {};
        for (int d : weekdays) ctx.weekdays[d] = 1;
        for (int d : weekend) ctx.weekend[d] = 1;
    };
    // A weekday's own list has index weekday + 1. It comes first, then Weekend (9) and Weekdays
    // (8) as the flags say, then Everyday (0), which stays even when empty while other empty lists
    // are left out. Weekday 3 is flagged as both, with lists 4, 8 and 9 filled, and so gives 4, 9,
    // 8, 0.
    struct Case {
        int weekday;
        std::initializer_list<int> filled, weekdays, weekend;
        std::vector<int> expected;
    } cases[] = {
        {1, {2, 8, 0}, {1, 2, 3, 4, 5}, {0, 6}, {2, 8, 0}},
        {1, {0}, {1, 2, 3, 4, 5}, {0, 6}, {0}},
        {1, {}, {1, 2, 3, 4, 5}, {0, 6}, {0}},  // Everyday even when empty
        {6, {7, 8, 9}, {1, 2, 3, 4, 5}, {0, 6}, {7, 9, 0}},
        {5, {6, 8, 9}, {1, 2, 3, 4}, {5, 6, 0}, {6, 9, 0}},  // Friday counted as weekend
        {3, {4, 8, 9}, {3}, {3}, {4, 9, 8, 0}},
    };
    for (const Case& c : cases) {
        fill(c.filled);
        flags(c.weekdays, c.weekend);
        // Ten places are ample: at most four lists and the closing -1.
        int out[10];
        int n = getSelectionListsForWeekday(&ctx, c.weekday, 0, out);
        EXPECT_EQ(std::vector<int>(out, out + n), c.expected) << c.weekday;
        // The list ends in -1 right after the n counted entries, so callers may use either the
        // count or the mark.
        EXPECT_EQ(out[n], -1);
    }
    fill({2, 8});
    flags({1}, {});
    // The third argument 1 makes the function print its choice, which has to be captured from
    // standard output.
    testing::internal::CaptureStdout();
    int out[10];
    getSelectionListsForWeekday(&ctx, 1, 1, out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Today would use Monday [2] #[1]\nToday would use WEEKDAY [8] \n"
              "Today would use EVERYDAY [0] \n");
}

TEST_F(SelectionTest, WriterLayoutIsExact) {
    // Entries are added in another order than they are written: within a day the file has
    // exclusions, then "%" patterns, then inclusions.
    addSelection(&ctx, DAY_EVERYDAY, '+', "/home", "/GUI", 1, 0, nullptr);
    // Found by expansion, as its source says, so it must not appear in the written file.
    addSelection(&ctx, DAY_EVERYDAY, '+', "/glob/found", "internal-glob", 0, 0, nullptr);
    addSelection(&ctx, DAY_EVERYDAY, '%', "\\.zip$", "editor", 0, 0, nullptr);
    addSelection(&ctx, DAY_EVERYDAY, '-', "/home/tmp", "/GUI", 0, 0, nullptr);
    addSelection(&ctx, DAY_WEEKEND, '-', "<\\.o$>", "/GUI", 0, 0, nullptr);
    // The extra text goes directly below the [Everyday] header, ahead of that day's entries.
    std::string text = buildSelectionFileText(&ctx, "# extra\n");
    EXPECT_EQ(text,
              "# NOTES: \n"
              "#      This selections file is located on disk at: " + path + "\n"
              "#      A /s on the end of a line indicates to apply this deselection/selection/share recursively within all sub-folders\n"
              "#      Environment variables, such as %AppData%, are supported\n"
              "#      %HOMEUSERS% will automatically be set for this session if it isn't already created (but may not work if you run as Local SYSTEM account)\n"
              "#      Windows' wildcards * and ? are supported, but Windows doesn't properly implement them for multiple directories (eg. C:\\*\\*.txt)\n"
              "#      Windows' deselections are in HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup\n"
              "#      Legacy selections/deselections are supported for backwards compatability -- please use new selection syntax for performance reasons\n"
              "\n[Everyday]\n# extra\n-  /home/tmp\n%  <\\.zip$>\n+  /home  /s\n"
              "\n[Sunday]\n\n[Monday]\n\n[Tuesday]\n\n[Wednesday]\n\n[Thursday]\n"
              "\n[Friday]\n\n[Saturday]\n\n[Weekdays]\n"
              "\n[Weekend]\n-  <\\.o$>\n"
              "\n");
}

// What the writer writes reads back as the same lists: "%" patterns keep
// their text, "$" texts stay, and long paths are not cut.
TEST_F(SelectionTest, WrittenFileReadsBackTheSame) {
    // 40001 characters, far more than PATH_MAX, so a fixed line buffer in the reader or writer
    // would cut it.
    std::string longPath = "/" + std::string(40000, 'p');
    ASSERT_EQ(read("+ /a /s\n"
                   "+ $HOME/b\n"
                   "- /a/tmp /s\n"
                   "- $TMP\n"
                   "- <.*~$>\n"
                   "% <a>b.*[<>]>\n"
                   "%  plain\\.gz$\n"
                   "+ " + longPath + "\n"
                   "[Thursday]\n"
                   "+ /t\n"),
              0);
    std::vector<Sel> everyday = listOf(ctx, DAY_EVERYDAY, true);
    // The pattern runs from the first "<" to the last ">", so "<a>b.*[<>]>" keeps its inner
    // brackets. The "%" line without brackets is accepted as well.
    EXPECT_NE(std::find(everyday.begin(), everyday.end(), Sel{SEL_NOCOMPRESS, "a>b.*[<>]", 0}),
              everyday.end());
    EXPECT_NE(std::find(everyday.begin(), everyday.end(), Sel{SEL_INCLUDE, longPath, 0}),
              everyday.end());
    std::string first = buildSelectionFileText(&ctx, nullptr);
    ASSERT_EQ(writeSelectionFile(first, path.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without this the comparison could succeed on entries still held from the first read.
    freeSelections(&ctx);
    ASSERT_EQ(readSelections(&ctx, path.c_str()), 0);
    EXPECT_EQ(listOf(ctx, DAY_EVERYDAY, true), everyday);
    EXPECT_EQ(listOf(ctx, 5), (std::vector<Sel>{{SEL_INCLUDE, "/t", 0}}));
    // Writing the lists that were read back gives the same text again, so repeated saving does not
    // alter the file.
    EXPECT_EQ(buildSelectionFileText(&ctx, nullptr), first);

    EXPECT_NE(writeSelectionFile(first, dir.file("no/such/x.sel").c_str()), 0);
}

TEST_F(SelectionTest, AddSelectionResults) {
    // -1 is neither of the two answers, so a flag left unset would be noticed.
    int dup = -1;
    EXPECT_EQ(addSelection(&ctx, 0, '#', "/c", "/GUI", 0, 0, &dup), 1);  // stores nothing
    // Trailing blanks and line ends are trimmed, so this is stored as "/a" and the next call
    // counts as its duplicate. A duplicate still returns 1; only `dup` tells the difference.
    EXPECT_EQ(addSelection(&ctx, 0, '+', "/a  \t\r\n", "/GUI", 0, 5, &dup), 1);
    EXPECT_EQ(dup, 0);
    EXPECT_EQ(addSelection(&ctx, 0, '+', "/a", "/GUI", 0, 0, &dup), 1);
    EXPECT_EQ(dup, 1);
    // A text with a line break could not be written back as one line.
    EXPECT_EQ(addSelection(&ctx, 0, '+', "/b\n+ /etc", "/GUI", 0, 0, &dup), 0);
    EXPECT_EQ(addSelection(&ctx, 0, '-', "/x/<a>>", "/GUI", 0, 0, &dup), 0);  // unbalanced
    // The day indexes run from 0 to 9, so 10 is refused.
    EXPECT_EQ(addSelection(&ctx, 10, '+', "/a", "/GUI", 0, 0, &dup), 0);
    ASSERT_EQ(ctx.selectionDays[0].entries.size(), 1u);
    // The duplicate came with value 0 but did not overwrite the 5 of the first entry.
    EXPECT_EQ(ctx.selectionDays[0].entries[0].value, 5u);
    // Only the last "/s" is the recursion mark; the one before it is the path. Here 0 means
    // success, unlike addSelection, which returns 1.
    EXPECT_EQ(parseSelectionLine(&ctx, 0, '-', "/s /s", "/GUI", 0), 0);
    EXPECT_EQ(listOf(ctx, 0).back(), (Sel{SEL_EXCLUDE, "/s", 1}));

    testing::internal::CaptureStdout();
    dumpSelections(&ctx);
    std::string dump = testing::internal::GetCapturedStdout();
    // Only the start is compared, since the later lines depend on the current day. The second {/s}
    // of the last entry marks it as recursive.
    EXPECT_EQ(dump.rfind("# Selections[ 0] # sels=2\n"
                         "day[0] sel[0]   +   {/a} # {5} [/GUI]\n"
                         "day[0] sel[1]   -   {/s} {/s} # {0} [/GUI]\n"
                         "# Selections[ 1] # sels=0\n",
                         0),
              0u)
        << dump;
    // Everyday is in use whatever the date, so this line can be expected on any day.
    EXPECT_NE(dump.find("Today would use EVERYDAY [0] \n"), std::string::npos);
}


// A selection file from a vault may select only what the installed one
// already selects (any day), and may add exclusions but drop none. "@"
// stands for a test folder holding home/ (with a link out to /etc and
// one to a folder of its own) and srv/.
TEST_F(SelectionTest, AnOfferedSelectionSelectsNothingTheInstalledOneDoesNot) {
    const std::string root = dir.file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    for (const char* folder : {"/home", "/home/sub", "/srv"}) ASSERT_EQ(mkdir((root + folder).c_str(), 0700), 0);
    ASSERT_EQ(symlink("/etc", (root + "/home/out").c_str()), 0);
    ASSERT_EQ(symlink((root + "/home/sub").c_str(), (root + "/home/inner").c_str()), 0);
    // Replaces each "@" by the tree's root. The search goes on behind the inserted text, so an "@"
    // within the root itself is not replaced again.
    auto at = [&](std::string text) {
        for (size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + root.size()))
            text.replace(i, 1, root);
        return text;
    };
    const std::string installed = dir.file("installed.sel");
    writeFile(installed, at("[Everyday]\n-  @/home/.ssh  /s\n-  <\\.tmp$>\n+  @/home  /s\n+  @/srv\n"
                            "[Sunday]\n+  %HOME%/docs  /s\n"));
    // Both installed exclusions. Cases that start with it drop none, so their outcome depends on
    // the selections alone.
    const std::string kept = "-  @/home/.ssh  /s\n-  <\\.tmp$>\n";
    // Paths are compared by whole components after "//" and "." are removed: "@/home//docs/./x/"
    // lies within "@/home", "@/homeless" does not. Links count by where they lead, so "inner" is
    // accepted while "out" reaches /etc. "@/srv" is installed without "/s", so neither its
    // recursive form nor "@/srv/sub" is covered. %HOME% is compared as text, and the Sunday entry
    // also covers other days.
    const struct {
        std::string offered;
        std::string outside;  // "" when everything it selects is selected already
        std::string dropped;  // the installed exclusion it drops
    } cases[] = {
        {kept + "+  @/home  /s\n+  @/srv\n", "", ""},
        {kept + "+  @/home/docs  /s\n[Monday]\n+  @/home/a/b\n", "", ""},
        {kept + "+  @/home//docs/./x/  /s\n", "", ""},
        {kept + "+  @/home/inner/x  /s\n", "", ""},
        {kept + "[Everyday]\n+  %HOME%/docs  /s\n", "", ""},
        {kept + "-  @/other\n%  <\\.zip$>\n+  @/home/<.*>\n", "", ""},
        {kept + "+  /etc  /s\n", "/etc", ""},
        {kept + "+  @/home/docs\n[Friday]\n+  /root  /s\n", "/root", ""},
        {kept + "+  @/home/../../etc  /s\n", "@/home/../../etc", ""},
        {kept + "+  @/srv  /s\n", "@/srv", ""},
        {kept + "+  @/srv/sub\n", "@/srv/sub", ""},
        {kept + "+  @/Home/docs\n", "@/Home/docs", ""},
        {kept + "+  @/homeless\n", "@/homeless", ""},
        {kept + "+  @/home/out/shadow\n", "@/home/out/shadow", ""},
        {kept + "+  @/home/*\n", "@/home/*", ""},
        {kept + "+  %HOME%/other\n", "%HOME%/other", ""},
        {kept + "+  home/docs\n", "home/docs", ""},
        // Exclusions stay, in their own day's list or in Everyday's.
        {"-  @/home  /s\n-  <\\.tmp$>\n+  @/home  /s\n", "", ""},
        {"-  <\\.tmp$>\n+  @/home  /s\n", "", "@/home/.ssh"},
        {"-  @/home/.ssh\n-  <\\.tmp$>\n+  @/home  /s\n", "", "@/home/.ssh"},
        {"-  @/home/.ssh  /s\n+  @/home  /s\n", "", "<\\.tmp$>"},
        {"[Monday]\n" + kept + "[Everyday]\n+  @/home  /s\n", "", "@/home/.ssh"},
    };
    const std::string offered = dir.file("offered.sel");
    // An exclusion also counts as kept when a wider one covers it, as "@/home /s" does for
    // "@/home/.ssh". It counts as dropped when it loses its "/s", or when it moves from Everyday
    // to Monday, where it would no longer hold on the other days.
    for (const auto& c : cases) {
        SCOPED_TRACE(at(c.offered));
        writeFile(offered, at(c.offered));
        OfferedSelectionCheck check = checkOfferedSelection(offered.c_str(), installed.c_str());
        // The code only says that the offered file could be read; the verdict is in the other two
        // members, and acceptable() needs both of them empty.
        EXPECT_EQ(check.offeredCode, 0);
        EXPECT_EQ(check.outside, at(c.outside));
        EXPECT_EQ(check.droppedExclusion, at(c.dropped));
        EXPECT_EQ(check.acceptable(), c.outside.empty() && c.dropped.empty());
    }

    // A file that does not read is refused, and its errors are not the
    // run's scan problems; without an installed file nothing is selected.
    writeFile(offered, "+  /home\n*  junk\n");
    EXPECT_LT(checkOfferedSelection(offered.c_str(), installed.c_str()).offeredCode, 0);
    // SetUp set the count to 0, and the errors of the offered file must not raise it.
    EXPECT_EQ(scanProblemCount.load(), 0u);
    writeFile(offered, at("+  @/home\n"));
    // With no installed file there is nothing to cover a selection, so even "@/home" counts as
    // outside.
    EXPECT_EQ(checkOfferedSelection(offered.c_str(), dir.file("missing.sel").c_str()).outside, at("@/home"));
}

}  // namespace
