// Versions backed up minutes apart, through the real krels3 binary: three
// versions of one file whose modify dates (and backup dates) share one
// 2^32-tick window of the catalogue's stored dates, restored with -r, the
// date rules and -rall.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

constexpr int64_t EPOCH_TICKS = 116444736000000000LL;
constexpr int64_t WINDOW = (int64_t)1 << 32;

// A Unix second two seconds into the window that holds "a day ago".
int64_t windowSecond() {
    int64_t dayAgo = ((int64_t)time(nullptr) - 86400) * 10000000 + EPOCH_TICKS;
    int64_t start = dayAgo / WINDOW * WINDOW;
    return (start - EPOCH_TICKS) / 10000000 + 3;
}

// The engine runs in a zone 5:30 east of UTC: date words are wall-clock
// times there.
const char* const ZONE = "TZ=XYZ-5:30";
constexpr int64_t ZONE_OFFSET = 5 * 3600 + 30 * 60;

std::string dateWord(int64_t second) {
    time_t local = (time_t)(second + ZONE_OFFSET);
    struct tm t;
    gmtime_r(&local, &t);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d+%H:%M:%S", &t);
    return text;
}

std::string modifyText(int64_t second) {
    time_t utc = (time_t)second;
    struct tm t;
    gmtime_r(&utc, &t);
    char text[48];
    strftime(text, sizeof text, "modify_date_%Y_%m_%d_%H_%M_%S_", &t);
    return text;
}

struct Version {
    std::string content;
    int64_t second;
    long nanoseconds;
};

class RestoreVersionsRun : public ::testing::Test {
protected:
    TempDir dir{"krels3versions"};
    std::string src = dir.file("src"), file = src + "/f.txt";
    std::string engine;
    // Same size, then another size; nanoseconds that fall as the times
    // rise, so the stored dates sort the versions backwards.
    std::vector<Version> versions;

    void SetUp() override {
        int64_t s0 = windowSecond();
        versions = {{"alpha-1", s0 + 10, 900000000}, {"alpha-2", s0 + 60, 500000000}, {"alpha-three", s0 + 200, 1000}};
        fs::create_directories(src);
        engine = makeInstallation(dir.path(), "restoremodifydate = 1\n");
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    }

    RunResult run(std::vector<std::string> words) {
        words.insert(words.begin(), engine);
        return runProgram(words, {ZONE});
    }

    std::string sql(const std::string& statement) {
        return runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", dir.file("fs.db"), statement}).out;
    }
};

// "YYYY/MM/DD hh:mm:ss" of a Unix second in the engine's zone, as "-history"
// shows a date.
std::string historyText(int64_t second) {
    time_t local = (time_t)(second + ZONE_OFFSET);
    struct tm t;
    gmtime_r(&local, &t);
    char text[32];
    strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &t);
    return text;
}

// The two dates of each "File" line of the listing ("<backup>|<modify>"),
// in the listing's order.
std::vector<std::string> listedDates(const std::string& listing) {
    std::vector<std::string> dates;
    for (size_t at = 0; (at = listing.find("\nFile, ", at)) != std::string::npos;) {
        at += 7;
        std::string line = listing.substr(at, listing.find('\n', at) - at);
        std::string backup = line.substr(0, line.find(", "));
        size_t quoteEnd = line.find("\", ");
        std::string rest = line.substr(line.find(", ", quoteEnd + 3) + 2);  // past the path and the byte count
        dates.push_back(backup + "|" + rest.substr(0, rest.find(',')));
    }
    return dates;
}

// "-history" shows each version's own modification and backup times, to
// the second, in local time, newest first; a version's dates, read off the
// listing, select it again in a restore between two dates.
TEST_F(RestoreVersionsRun, HistoryShowsEachVersionsTimesAndItsDatesRestoreIt) {
    for (const Version& v : versions) {
        writeFile(file, v.content);
        struct timespec times[2] = {{v.second, v.nanoseconds}, {v.second, v.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        RunResult r = run({"-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    std::vector<int64_t> b;
    std::string times = sql("SELECT btime FROM Files WHERE inodeID NOT IN (0,-1) ORDER BY btime DESC;");
    for (size_t at = 0; at < times.size();) {
        size_t end = times.find('\n', at);
        b.push_back((std::stoll(times.substr(at, end - at)) - EPOCH_TICKS) / 10000000);
        at = end + 1;
    }
    ASSERT_EQ(b.size(), 3u) << times;

    RunResult r = run({"-history"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> dates = listedDates(r.out);
    std::vector<std::string> expected;
    for (size_t i = 0; i < 3; i++) expected.push_back(historyText(b[i]) + "|" + historyText(versions[2 - i].second));
    EXPECT_EQ(dates, expected) << r.out;

    // Each version's modification date, as listed, restores that version;
    // the newest backup date restores the newest version.
    for (size_t i = 0; i < dates.size(); i++) {
        std::string modified = dates[i].substr(dates[i].find('|') + 1);
        std::string to = dir.file("between" + std::to_string(i));
        r = run({"-rbet", to, src + "/", modified, modified, "1", "M", "0"});
        ASSERT_EQ(r.status, 0) << modified << r.out << r.err;
        EXPECT_EQ(readFile(to + file), versions[2 - i].content) << modified << r.out;
    }
    if (dates.empty()) return;
    std::string backedUp = dates[0].substr(0, dates[0].find('|'));
    std::string to = dir.file("byBackup");
    r = run({"-rbet", to, src + "/", backedUp, backedUp, "1", "B", "0"});
    ASSERT_EQ(r.status, 0) << backedUp << r.out << r.err;
    EXPECT_EQ(readFile(to + file), versions[2].content) << backedUp << r.out;
}

TEST_F(RestoreVersionsRun, EachRuleRestoresTheRightVersionOfOneWindow) {
    for (const Version& v : versions) {
        // Backups two seconds apart at least, for the backup date rules.
        if (&v != &versions[0]) sleep(2);
        writeFile(file, v.content);
        struct timespec times[2] = {{v.second, v.nanoseconds}, {v.second, v.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        RunResult r = run({"-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // The premise: three versions, their stored modify dates in one window.
    EXPECT_EQ(sql("SELECT COUNT(*),COUNT(DISTINCT date>>32),MIN(mtime)>0 FROM Files WHERE inodeID NOT IN (0,-1);"),
              "3|1|1\n");

    std::string sel = src + "/";
    auto restored = [&](const std::string& to) { return readFile(to + file); };

    std::string latest = dir.file("latest");
    RunResult r = run({"-r", latest, sel, "1", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("restoring files[1] bytes [11] links[0]"), std::string::npos) << r.out;
    EXPECT_EQ(restored(latest), "alpha-three");
    struct stat st;
    ASSERT_EQ(stat((latest + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, versions[2].second);
    EXPECT_EQ(st.st_mtim.tv_nsec, versions[2].nanoseconds);

    // The backups ran a moment apart, inside one window too.
    std::string byBackup = dir.file("byBackup");
    r = run({"-r", byBackup, sel, "1", "B", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(restored(byBackup), "alpha-three");

    // The backup date rules take the exact backup times the runs recorded
    // (their whole seconds b0 < b1 < b2, two seconds apart at least).
    std::vector<int64_t> b;
    std::string times = sql("SELECT btime FROM Files WHERE inodeID NOT IN (0,-1) ORDER BY btime;");
    for (size_t at = 0; at < times.size();) {
        size_t end = times.find('\n', at);
        b.push_back((std::stoll(times.substr(at, end - at)) - EPOCH_TICKS) / 10000000);
        at = end + 1;
    }
    ASSERT_EQ(b.size(), 3u) << times;

    int64_t s0 = versions[0].second - 10;
    struct Rule {
        std::vector<std::string> words;
        const char* expected;
    };
    const Rule rules[] = {
        {{"-rold", "", sel, dateWord(s0 + 30), "1", "M", "0"}, "alpha-1"},
        {{"-rold", "", sel, dateWord(s0 + 61), "1", "M", "0"}, "alpha-2"},
        {{"-rnew", "", sel, dateWord(s0 + 61), "1", "M", "0"}, "alpha-three"},
        {{"-rnew", "", sel, dateWord(s0 + 20), "1", "M", "0"}, "alpha-three"},
        {{"-rbet", "", sel, dateWord(s0 + 30), dateWord(s0 + 100), "1", "M", "0"}, "alpha-2"},
        {{"-rbet", "", sel, dateWord(s0 + 10), dateWord(s0 + 59), "1", "M", "0"}, "alpha-1"},
        {{"-rold", "", sel, dateWord(b[1]), "1", "B", "0"}, "alpha-1"},
        {{"-rold", "", sel, dateWord(b[2]), "1", "b", "0"}, "alpha-2"},
        {{"-rnew", "", sel, dateWord(b[1]), "1", "B", "0"}, "alpha-three"},
        {{"-rbet", "", sel, dateWord(b[0]), dateWord(b[1] + 1), "1", "B", "0"}, "alpha-2"},
        {{"-rbet", "", sel, dateWord(b[0]), dateWord(b[0] + 1), "1", "B", "0"}, "alpha-1"},
    };
    int n = 0;
    for (Rule rule : rules) {
        std::string to = dir.file("rule" + std::to_string(n++));
        rule.words[1] = to;
        std::string what = rule.words[0] + " " + rule.words[rule.words.size() - 2] + " " + rule.words[3];
        r = run(rule.words);
        ASSERT_EQ(r.status, 0) << what << r.out << r.err;
        std::string count = "restoring files[1] bytes [" + std::to_string(strlen(rule.expected)) + "]";
        EXPECT_NE(r.out.find(count), std::string::npos) << what << r.out;
        EXPECT_EQ(restored(to), rule.expected) << what;
    }

    std::string all = dir.file("all");
    r = run({"-rall", all, sel, "1", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("restoring files[3] bytes [25] links[0]"), std::string::npos) << r.out;
    for (const Version& v : versions) {
        int found = 0;
        for (const auto& e : fs::directory_iterator(all + src)) {
            std::string name = e.path().filename().string();
            if (name.rfind("backup_date_", 0) != 0 || name.find(modifyText(v.second) + "f.txt") == std::string::npos)
                continue;
            found++;
            EXPECT_EQ(readFile(e.path().string()), v.content) << name;
        }
        EXPECT_EQ(found, 1) << modifyText(v.second);
    }
}

}  // namespace
