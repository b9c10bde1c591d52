/*
 * Checks how the words of the restore commands become a RestoreRequest, from the smallest piece up
 * to whole commands. The first tests load list files into selections, the next parse dates, and
 * the next build requests from command words. The last ones call the handlers on a fixture vault
 * and look at the restored files or the printed text. One rule runs through them: input that
 * cannot be understood or names nothing must leave the selections empty or return a refusal,
 * because a request without selections would match everything.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/dispatcher.h"
#include "engine/handlers.h"
#include "engine/restore_args.h"
#include "restore/restore.h"
#include "restore/vault_fixture.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// Builds the run as the handlers expect it: the program name in words[0] and the option in
// words[1], copied to option as well. With fewer than two words the option is empty.
CommandRun runOf(std::vector<std::string> words) {
    CommandRun run;
    // After this move the parameter must not be read again, which is why the next line looks at
    // run.words.
    run.words = std::move(words);
    run.option = run.words.size() > 1 ? run.words[1] : "";
    return run;
}

// The two parts of a selection these tests compare, in a type that can be written as a plain
// braced pair.
struct Entry {
    std::string path;
    int recursive;
};

std::vector<Entry> entriesOf(const RestoreRequest& r) {
    std::vector<Entry> out;
    for (const RestoreSelection& s : r.selections) out.push_back({s.path, s.recursive});
    return out;
}

// Lets GoogleTest compare whole vectors of entries; it is found because it stands in the same
// namespace as Entry.
bool operator==(const Entry& a, const Entry& b) {
    return a.path == b.path && a.recursive == b.recursive;
}

// GoogleTest looks this name up to print an Entry in a failure message, where it would otherwise
// show raw bytes.
void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << e.path << ", " << e.recursive << "}";
}

TEST(RestoreList, LineFormsOfTheListFile) {
    TempDir dir;
    std::string list = dir.file("list.txt");
    // Nine lines give six entries. Blanks, tabs and CR around a path are dropped, and /s or /S
    // after a path makes it recursive. Quotes keep inner spaces, as in "/q d/". A lone /s is a
    // path itself, empty lines and an empty pair of quotes are skipped, and the last line counts
    // without a newline.
    writeFile(list,
              "  /a/b /s\r\n"
              "\"/q d/\" /S\n"
              "\t/c\t/s\n"
              "\n"
              "   \n"
              " /s\n"
              "/plain   \r\n"
              "\"\"\n"
              "/last");
    RestoreRequest r;
    ASSERT_EQ(loadRestoreSelections(&r, 2, list.c_str(), dir.path()), RESTORE_LIST_OK);
    std::vector<Entry> expected = {{"/a/b", 1}, {"/q d/", 1}, {"/c", 1}, {"/s", 0}, {"/plain", 0}, {"/last", 0}};
    EXPECT_EQ(entriesOf(r), expected);  // every line, whatever count was announced
    EXPECT_TRUE(fs::exists(list));      // only ".tmp" lists are deleted
}

// A list is deleted after loading when it lies in the cache folder and ends in .tmp, in either
// case of letters. The same request is loaded several times here, and each load replaces the
// selections of the one before.
TEST(RestoreList, OnlyTheCachesTemporaryListsAreDeletedAndWideListsRead) {
    TempDir dir;
    std::string cache = dir.file("cache");
    fs::create_directories(cache);
    std::string list = cache + "/sel.TMP";
    writeFile(list, "/one\n/two /s\n/three\n");
    RestoreRequest r;
    // Named through a path with a detour: still the cache's own list.
    ASSERT_EQ(loadRestoreSelections(&r, 3, (cache + "/../cache/sel.TMP").c_str(), cache), RESTORE_LIST_OK);
    EXPECT_EQ(r.selections.size(), 3u);
    EXPECT_FALSE(fs::exists(list));

    // A user's own list that happens to end in ".tmp" is theirs to keep.
    std::string own = dir.file("mine.tmp");
    writeFile(own, "/one\n");
    ASSERT_EQ(loadRestoreSelections(&r, 1, own.c_str(), cache), RESTORE_LIST_OK);
    EXPECT_TRUE(fs::exists(own));

    // The length 4 is given because the literal holds zero bytes, at which the one-argument
    // constructor would stop.
    std::string wide("\xFE\xFF\x00\x00", 4);
    // Each character is written as four bytes, lowest first: U+00E9 becomes E9 00 00 00. It must
    // come back as UTF-8, the two bytes C3 A9.
    for (char32_t c : std::u32string(U"/caf\u00e9 /s\n/b\n"))
        for (int i = 0; i < 4; i++) wide.push_back((char)((uint32_t)c >> (8 * i)));
    std::string widePath = dir.file("wide.lst");
    writeFile(widePath, wide);
    ASSERT_EQ(loadRestoreSelections(&r, 1, widePath.c_str(), cache), RESTORE_LIST_OK);
    std::vector<Entry> expected = {{"/caf\xC3\xA9", 1}, {"/b", 0}};
    EXPECT_EQ(entriesOf(r), expected);

    EXPECT_EQ(loadRestoreSelections(&r, 1, dir.file("missing").c_str(), cache), RESTORE_LIST_CANNOT_OPEN);
    writeFile(dir.file("empty"), "");
    EXPECT_EQ(loadRestoreSelections(&r, 1, dir.file("empty").c_str(), cache), RESTORE_LIST_EMPTY);
    // The request still held the two entries of the wide list before these failed loads, so a
    // failure has to clear them.
    EXPECT_TRUE(r.selections.empty());
}

// A list that names nothing restores nothing: an empty selection list
// would select the whole catalogue.
TEST(RestoreList, AListThatNamesNothingIsRefused) {
    TempDir dir;
    std::string list = dir.file("list.txt"), blank = dir.file("blank.txt");
    writeFile(list, "/a\n/b /s\n");
    writeFile(blank, "\n   \r\n\t\n\"\"\n");
    // Either cause is enough for a refusal: a count of 0 or -3 although the list has two good
    // lines, or a count of 2 for a list with blank lines and empty quotes.
    struct Case {
        std::string path;
        int count;
    } cases[] = {{list, 0}, {list, -3}, {blank, 2}};
    for (const Case& c : cases) {
        RestoreRequest r;
        EXPECT_EQ(loadRestoreSelections(&r, c.count, c.path.c_str(), dir.path()), RESTORE_LIST_NOTHING)
            << c.path << " " << c.count;
        EXPECT_TRUE(r.selections.empty());
    }
}

// A list the command cannot use restores nothing, and the terminal that
// asked says which file and why (the system's error, number and words).
TEST(RestoreList, AListThatCannotBeUsedIsNamedOnTheTerminalWithItsCause) {
    TempDir dir;
    // A folder can be opened for reading but not read, so it ends in READ_FAILED with EISDIR and
    // not in CANNOT_OPEN.
    fs::create_directories(dir.file("a folder"));
    writeFile(dir.file("empty"), "");
    // The expected words come from strerror, so the test does not depend on how the platform
    // phrases them.
    auto systemError = [](int err) {
        return "system error " + std::to_string(err) + " (" + strerror(err) + ")";
    };
    // In the second case a plain file stands where a folder is needed, which gives ENOTDIR and not
    // ENOENT.
    struct Case {
        std::string path;
        int result;
        std::string said;
    } cases[] = {
        {dir.file("missing"), RESTORE_LIST_CANNOT_OPEN, "could not be opened: " + systemError(ENOENT)},
        {dir.file("empty/below"), RESTORE_LIST_CANNOT_OPEN, "could not be opened: " + systemError(ENOTDIR)},
        {dir.file("a folder"), RESTORE_LIST_READ_FAILED, "could not be read: " + systemError(EISDIR)},
        {dir.file("empty"), RESTORE_LIST_EMPTY, "is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RestoreRequest r;
        int rc = -1;
        // captureStdout returns the printed text, so the result code is brought out through rc.
        std::string printed =
            vaulttest::captureStdout([&] { rc = loadRestoreSelections(&r, 2, c.path.c_str(), dir.path()); });
        EXPECT_EQ(rc, c.result);
        EXPECT_NE(printed.find("The restore list [" + c.path + "] " + c.said + "; nothing is restored\n"),
                  std::string::npos)
            << printed;
        EXPECT_TRUE(r.selections.empty());
    }
}

TEST(RestoreDates, DateWordsAreLocalWallClockTimes) {
    // Fixes the zone, as the words are read as local time. Berlin is one hour ahead of UTC in
    // winter and two in summer, so 07:08:09 becomes 06:08:09 in January and 05:08:09 in July.
    testsupport::TimeZoneScope zone("Europe/Berlin");
    struct Case {
        const char* word;
        FileTime utc;
    } cases[] = {
        {"2024-01-05+07:08:09", vaulttest::ticksOf(2024, 1, 5, 6, 8, 9)},
        {"2024-07-05+07:08:09", vaulttest::ticksOf(2024, 7, 5, 5, 8, 9)},  // summer time
        {"2024-07-05-07:08", vaulttest::ticksOf(2024, 7, 5, 5, 8, 0)},     // the daemon's form
        {"2024/01/05 07h08m09", vaulttest::ticksOf(2024, 1, 5, 6, 8, 9)},  // any separators
    };
    for (const Case& c : cases) {
        // None of the cases expects -1, so a parser that reports success without setting the time
        // is noticed.
        FileTime t = -1;
        EXPECT_TRUE(parseRestoreDate(c.word, &t)) << c.word;
        EXPECT_EQ(t, c.utc) << c.word;
    }
    FileTime t = -1;
    // A date without a time means local midnight, which in Berlin in February is 23:00 UTC of the
    // day before.
    EXPECT_TRUE(parseRestoreDate("2024-02-29", &t));
    EXPECT_EQ(t, vaulttest::ticksOf(2024, 2, 28, 23, 0, 0));
    // Refused are days the calendar lacks (2023-02-29, while 2024-02-29 above is taken), an hour
    // of 24, a minute or second of 60, fields with too few digits, missing parts and anything left
    // over at the end. A refusal also sets the time to 0.
    for (const char* bad : {"2026-13-45+99:99:99", "yesterday", "", "2024-02-30+00:00:00", "2023-02-29+00:00:00",
                            "2024-01-05+24:00:00", "2024-01-05+07:60:00", "2024-01-05+07:08:60", "2024-00-05",
                            "2024-01-05+07:08:09x", "2024-1-05+07:08:09", "20240105+07:08:09", "2024-01-05+7:08:09",
                            "2024-01-05+", "2024-01", "-2024-01-05"}) {
        EXPECT_FALSE(parseRestoreDate(bad, &t)) << bad;
        EXPECT_EQ(t, 0) << bad;
    }
    EXPECT_STREQ(restoreDateColumn("B"), "backup_date");
    EXPECT_STREQ(restoreDateColumn("backup"), "backup_date");
    EXPECT_STREQ(restoreDateColumn("M"), "date");
    EXPECT_STREQ(restoreDateColumn(""), "date");
}

TEST(RestoreWords, EachCommandReadsItsWords) {
    // In UTC the date words and the expected ticks name the same clock time.
    testsupport::TimeZoneScope zone("UTC");
    struct Case {
        std::vector<std::string> words;
        RestoreMode mode;
        // Surrounding quotes are removed and a slash is added if there is none, so a quoted /out
        // becomes /out/. An empty destination stays empty and gets no slash.
        std::string location;
        // Bounds a command does not take stay 0. The end of -rbet covers its whole second:
        // midnight of 2024-02-01 becomes that instant plus TICKS_PER_SECOND - 1, so a version
        // saved within that second is still in range.
        FileTime first, second;
        // The -rall command has no word for the column and gets "date"; elsewhere b and m work in
        // both cases.
        const char* column;
        int overwrite;
        Entry selection;
    } cases[] = {
        {{"krels3", "-r", "\"/out\"", "\"/a/b\" ", "1", "M", "1"}, RESTORE_LATEST, "/out/", 0, 0, "date", 1, {"/a/b", 1}},
        {{"krels3", "-rall", "/out/", "/a", "0", "0"}, RESTORE_ALL_VERSIONS, "/out/", 0, 0, "date", 0, {"/a", 0}},
        {{"krels3", "-rold", "", "/a", "2024-01-05+07:08:09", "0", "b", "0"},
         RESTORE_BEFORE, "", vaulttest::ticksOf(2024, 1, 5, 7, 8, 9), 0, "backup_date", 0, {"/a", 0}},
        {{"krels3", "-rnew", "/o", "/a", "2024-01-05+07:08:09", "1", "m", "1"},
         RESTORE_SINCE, "/o/", vaulttest::ticksOf(2024, 1, 5, 7, 8, 9), 0, "date", 1, {"/a", 1}},
        {{"krels3", "-rbet", "/o", "'/a", "2024-01-01+00:00:00", "2024-02-01+00:00:00", "1", "B", "1"},
         RESTORE_BETWEEN, "/o/", vaulttest::ticksOf(2024, 1, 1, 0, 0, 0),
         vaulttest::ticksOf(2024, 2, 1, 0, 0, 0) + TICKS_PER_SECOND - 1, "backup_date", 1, {"/a", 1}},
    };
    for (const Case& c : cases) {
        CommandRun run = runOf(c.words);
        RestoreRequest r;
        const char* column = nullptr;
        int overwrite = -1;
        EXPECT_EQ(buildRestoreRequest(run, c.mode, "", &r, &column, &overwrite), 0) << c.words[1];
        EXPECT_EQ(r.location, c.location) << c.words[1];
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.firstDate, c.first) << c.words[1];
        EXPECT_EQ(r.secondDate, c.second) << c.words[1];
        EXPECT_STREQ(column, c.column) << c.words[1];
        EXPECT_EQ(overwrite, c.overwrite) << c.words[1];
        // Has to be fatal, since the next line reads the first selection.
        ASSERT_EQ(r.selections.size(), 1u);
        EXPECT_EQ((Entry{r.selections[0].path, r.selections[0].recursive}), c.selection) << c.words[1];
    }

    // A destination the preamble dropped stops a single-selection restore.
    CommandRun dropped = runOf({"krels3", "-r", "/o", "/a", "0", "M", "0"});
    dropped.carried = 67;
    RestoreRequest r;
    const char* column = nullptr;
    int overwrite = 0;
    // The carried code comes back unchanged as the result, although the words themselves are well
    // formed.
    EXPECT_EQ(buildRestoreRequest(dropped, RESTORE_LATEST, "", &r, &column, &overwrite), 67);

    // Date words that are no dates, and -rbet bounds in the wrong order,
    // restore nothing at all.
    struct Refused {
        std::vector<std::string> words;
        RestoreMode mode;
    } refused[] = {
        {{"krels3", "-rold", "/o", "/a", "yesterday", "1", "M", "0"}, RESTORE_BEFORE},
        {{"krels3", "-rnew", "/o", "/a", "2026-13-45+99:99:99", "1", "B", "0"}, RESTORE_SINCE},
        {{"krels3", "-rbet", "/o", "/a", "2024-02-01+00:00:00", "2024-01-01+00:00:00", "1", "M", "0"}, RESTORE_BETWEEN},
        {{"krels3", "-rbet", "/o", "/a", "2024-01-01+00:00:00", "soon", "1", "M", "0"}, RESTORE_BETWEEN},
    };
    for (const Refused& c : refused) {
        CommandRun run = runOf(c.words);
        // The result is checked inside the lambda, because the call hands back just the printed
        // text.
        std::string printed = vaulttest::captureStdout(
            [&] { EXPECT_EQ(buildRestoreRequest(run, c.mode, "", &r, &column, &overwrite), RESTORE_WORDS_REFUSED); });
        EXPECT_NE(printed.find("nothing is restored"), std::string::npos) << printed;
    }
    // Equal bounds are in order: the end reaches to the last tick of its second and so lies after
    // the start.
    CommandRun oneInstant = runOf({"krels3", "-rbet", "/o", "/a", "2024-01-01+00:00:00", "2024-01-01+00:00:00", "1", "M", "0"});
    EXPECT_EQ(buildRestoreRequest(oneInstant, RESTORE_BETWEEN, "", &r, &column, &overwrite), 0);
}

// Gives the fixture a suite name of its own; ctx, out, dir and addVersion come from VaultFixture.
class RestoreCommandTest : public vaulttest::VaultFixture {};

TEST_F(RestoreCommandTest, AListFileDrivesTheRestoreCommand) {
    FileTime d = vaulttest::ticksOf(2024, 1, 1, 0, 0, 0);
    addVersion("/p/one", {"1", d, d});
    addVersion("/p/deep/two", {"2", d, d});
    addVersion("/q/three", {"3", d, d});
    addVersion("/r/four", {"4", d, d});
    std::string list = ctx.cache + "/restore_list.tmp";
    // The recursive /p/ must bring both files below it, deep/two included, and the quoted path its
    // single file. Nothing names /r/four, so it must stay out.
    writeFile(list, "/p/ /s\n\"/q/three\"\n");
    // The "@" marks the word as a list file and not a path, and the word after it is then the
    // count of its lines.
    CommandRun run = runOf({"krels3", "-r", out, "@" + list, "2", "M", "0"});
    int rc = -1;
    vaulttest::captureStdout([&] { rc = handleRestoreLatest(&ctx, &run); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(out + "p/one"), "1");
    EXPECT_EQ(readFile(out + "p/deep/two"), "2");
    EXPECT_EQ(readFile(out + "q/three"), "3");
    EXPECT_FALSE(fs::exists(out + "r"));
    // The list lies in the cache and ends in .tmp, so loading it deleted it; the last step below
    // has to write it anew.
    EXPECT_FALSE(fs::exists(list));

    // An unreadable list is the command's result; nothing is restored.
    CommandRun missing = runOf({"krels3", "-r", dir.file("none") + "/", "@" + dir.file("nope"), "1", "M", "0"});
    EXPECT_EQ(handleRestoreLatest(&ctx, &missing), RESTORE_LIST_CANNOT_OPEN);
    // Even the destination folder must be absent: the list is judged before anything is written.
    EXPECT_FALSE(fs::exists(dir.file("none")));

    // A count of 0 restores nothing, and says so, instead of everything.
    writeFile(list, "/p/ /s\n");
    CommandRun none = runOf({"krels3", "-r", dir.file("none") + "/", "@" + list, "0", "M", "0"});
    std::string printed = vaulttest::captureStdout([&] { rc = handleRestoreLatest(&ctx, &none); });
    EXPECT_EQ(rc, RESTORE_LIST_NOTHING);
    EXPECT_NE(printed.find("names nothing to restore"), std::string::npos) << printed;
    EXPECT_FALSE(fs::exists(dir.file("none")));
}

TEST_F(RestoreCommandTest, ContainsAndHistoryRowsReachTheCatalogue) {
    FileTime d = vaulttest::ticksOf(2024, 1, 1, 0, 0, 0);
    addVersion("/p/needle.txt", {"1", d, d});
    CommandRun contains = runOf({"krels3", "-contains", "needle"});
    int rc = -1;
    std::string text = vaulttest::captureStdout([&] { rc = handleContains(&ctx, &contains); });
    EXPECT_EQ(rc, 0);
    // The whole output is compared, so a second match or an extra line would fail.
    EXPECT_EQ(text, "File(\"/p/needle.txt\");\n");
    CommandRun history = runOf({"krels3", "-history"});
    text = vaulttest::captureStdout([&] { rc = handleHistory(&ctx, &history); });
    EXPECT_EQ(rc, 0);
    // Just the start of the row is compared; the columns after it are left open.
    EXPECT_NE(text.find("File, 2024/01/01 00:00:00, \"/p/needle.txt\", 1,"), std::string::npos) << text;
}

}  // namespace
