// Versions backed up minutes apart, through the real krels3 binary: three
// versions of one file whose modify dates (and backup dates) share one
// 2^32-tick window of the catalogue's stored dates, restored with -r, the
// date rules and -rall. A version whose stored block was damaged and
// healed by a later backup keeps its dates; one whose bytes were gone by
// then is named by a restore that asks for it, never replaced by another.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/sha256.h"
#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::NewLogLines;
using testsupport::randomBytes;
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

    NewLogLines logs{dir.file("logs")};

    void SetUp() override {
        // A recording xdg-open first on the PATH of the runs: nothing a run
        // starts reaches a browser.
        fs::create_directories(dir.file("bin"));
        writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
        fs::permissions(dir.file("bin/xdg-open"), fs::perms::owner_all);
        int64_t s0 = windowSecond();
        versions = {{"alpha-1", s0 + 10, 900000000}, {"alpha-2", s0 + 60, 500000000}, {"alpha-three", s0 + 200, 1000}};
        fs::create_directories(src);
        engine = makeInstallation(dir.path(), "restoremodifydate = 1\n");
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    }

    RunResult run(std::vector<std::string> words) {
        words.insert(words.begin(), engine);
        const char* path = getenv("PATH");
        return runProgram(words, {ZONE, "PATH=" + dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")});
    }

    std::string sql(const std::string& statement) {
        return runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", dir.file("fs.db"), statement}).out;
    }

    void setTimes(const Version& v) {
        struct timespec times[2] = {{v.second, v.nanoseconds}, {v.second, v.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    // Each version backed up by a run of its own, two seconds apart at
    // least, for the backup date rules.
    void backUpEachVersion() {
        for (const Version& v : versions) {
            if (&v != &versions[0]) sleep(2);
            writeFile(file, v.content);
            setTimes(v);
            RunResult r = run({"-upload"});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
    }

    // The whole seconds of the recorded versions' exact backup times,
    // oldest first.
    std::vector<int64_t> backupSeconds() {
        std::vector<int64_t> b;
        std::string times = sql("SELECT btime FROM Files WHERE inodeID NOT IN (0,-1) ORDER BY btime;");
        for (size_t at = 0; at < times.size();) {
            size_t end = times.find('\n', at);
            b.push_back((std::stoll(times.substr(at, end - at)) - EPOCH_TICKS) / 10000000);
            at = end + 1;
        }
        return b;
    }

    // Flips one byte in the middle of the local vault's object of a
    // block (a content stored as one block, or a block of a larger one):
    // the same size, another cipher text.
    void damageObjectOf(const std::string& block) {
        uint8_t digest[32];
        sha256Buffer(block.data(), block.size(), digest);
        std::string name = digestToHex(digest), object;
        for (const auto& e : fs::recursive_directory_iterator(dir.file("vault")))
            if (e.path().filename() == name) object = e.path().string();
        ASSERT_FALSE(object.empty()) << "no object " << name;
        std::string bytes = readFile(object);
        bytes[bytes.size() / 2] = (char)(bytes[bytes.size() / 2] ^ 0x20);
        writeFile(object, bytes);
    }

    // A restore (its command word, then the words after the target
    // folder) into a folder of its own: its result, and the file it
    // restored ("(none)" when it restored none).
    std::pair<RunResult, std::string> restoreInto(const std::string& name, std::vector<std::string> words) {
        std::string to = dir.file(name);
        words.insert(words.begin() + 1, to);
        RunResult r = run(words);
        std::error_code ec;
        return {r, fs::exists(to + file, ec) ? readFile(to + file) : std::string("(none)")};
    }
};

// Every version row with its content and its dates, as recorded.
const char* const VERSION_ROWS =
    "SELECT rowid,inodeID,sumID,date,backup_date,btime,mtime FROM Files WHERE inodeID NOT IN (0,-1) ORDER BY rowid;";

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
    std::vector<int64_t> b = backupSeconds();
    std::reverse(b.begin(), b.end());
    ASSERT_EQ(b.size(), 3u);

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
    ASSERT_NO_FATAL_FAILURE(backUpEachVersion());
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
    std::vector<int64_t> b = backupSeconds();
    ASSERT_EQ(b.size(), 3u);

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

// The fault: the self-healing check marked the newest version, whose
// stored block was damaged, for a new backup, and the healing run recorded
// it over with its own dates: a restore by a date between the third backup
// and the healing run gave the second version, with exit 0 and no word.
// Now the re-backup of the content the version recorded keeps every date
// of the version, and the date rules give what they gave before the damage.
TEST_F(RestoreVersionsRun, AHealedVersionKeepsItsDates) {
    ASSERT_NO_FATAL_FAILURE(backUpEachVersion());
    std::string recorded = sql(VERSION_ROWS);
    std::vector<int64_t> b = backupSeconds();
    ASSERT_EQ(b.size(), 3u);
    sleep(2);
    damageObjectOf(versions[2].content);
    logs.read();
    run({"-upload"});
    std::string healing = logs.read();
    ASSERT_NE(healing.find("Triggering (a) re-backup of file [" + file + "]"), std::string::npos) << healing;

    EXPECT_EQ(sql(VERSION_ROWS), recorded) << "the same versions, each with its own dates";
    std::string sel = src + "/";
    struct Rule {
        std::vector<std::string> words;
        const char* expected;
    };
    const Rule rules[] = {
        {{"-r", sel, "1", "M", "0"}, "alpha-three"},
        {{"-rold", sel, dateWord(b[2] + 1), "1", "B", "0"}, "alpha-three"},
        {{"-rold", sel, dateWord(b[2]), "1", "B", "0"}, "alpha-2"},
        {{"-rold", sel, dateWord(versions[2].second + 1), "1", "M", "0"}, "alpha-three"},
    };
    int n = 0;
    for (const Rule& rule : rules) {
        std::string what = rule.words[0] + " " + rule.words[rule.words.size() - 2] + " " + rule.words[2];
        auto [result, restored] = restoreInto("healed" + std::to_string(n++), rule.words);
        EXPECT_EQ(result.status, 0) << what << result.out << result.err;
        EXPECT_EQ(restored, rule.expected) << what;
    }
}


// How the file changed between its third backup and the healing run.
struct Change {
    const char* what;
    const char* content;
    bool sameSizeAndTime;  // the scan takes it for the third version
};

void PrintTo(const Change& c, std::ostream* os) {
    *os << c.what;
}

class LostVersionRun : public RestoreVersionsRun, public ::testing::WithParamInterface<Change> {};

// A version whose content changed on disk before its damaged block could
// be stored again: its bytes are gone. The fault: the healing run recorded
// the file as it is now over that version, with the run's dates, and a
// restore by a date the version covered gave the version before it, with
// exit 0 and no word. Now the version keeps its dates and its content, the
// file as it is now is a version of its own, and a restore by a date the
// lost version covered says so, naming the file and the version's date,
// and fails: it gives no other version in its place.
TEST_P(LostVersionRun, ARestoreByADateTheLostVersionCoveredSaysSo) {
    const Change& change = GetParam();
    ASSERT_NO_FATAL_FAILURE(backUpEachVersion());
    std::vector<int64_t> b = backupSeconds();
    ASSERT_EQ(b.size(), 3u);
    std::string third = sql("SELECT inodeID,date,backup_date,btime FROM Files WHERE inodeID NOT IN (0,-1) ORDER BY "
                            "btime DESC LIMIT 1;");
    sleep(2);
    writeFile(file, change.content);
    Version now = versions[2];
    if (!change.sameSizeAndTime) now.second += 100;
    setTimes(now);
    damageObjectOf(versions[2].content);
    logs.read();
    run({"-upload"});
    std::string healing = logs.read();
    ASSERT_NE(healing.find("Triggering (a) re-backup of file [" + file + "]"), std::string::npos) << healing;
    std::string lostContent = third.substr(0, third.find('|'));
    EXPECT_EQ(sql("SELECT inodeID,date,backup_date,btime FROM Files WHERE inodeID=" + lostContent + ";"), third)
        << "the lost version keeps its content and its dates";
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0,-1);"), "4\n")
        << "the file as it is now is a version of its own";

    std::string sel = src + "/";
    auto [lost, none] = restoreInto("lost", {"-rold", sel, dateWord(b[2] + 1), "1", "B", "0"});
    std::string said = logs.read();
    EXPECT_NE(lost.status, 0) << lost.out << lost.err;
    EXPECT_EQ(none, "(none)") << "no other version in its place";
    EXPECT_NE(said.find("Error   : The version of [" + file + "] backed up [" + historyText(b[2]) + "]"),
              std::string::npos)
        << said;

    auto [current, content] = restoreInto("current", {"-r", sel, "1", "M", "0"});
    EXPECT_EQ(current.status, 0) << current.out << current.err;
    EXPECT_EQ(content, change.content);
    auto [before, second] = restoreInto("before", {"-rold", sel, dateWord(b[2]), "1", "B", "0"});
    EXPECT_EQ(before.status, 0) << before.out << before.err;
    EXPECT_EQ(second, "alpha-2");
}

INSTANTIATE_TEST_SUITE_P(Changes, LostVersionRun,
                         ::testing::Values(Change{"AnotherSize", "alpha-four!!", false},
                                           Change{"TheSameSizeAndTime", "alpha-thr3e", true}),
                         [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.what); });

// Who shares the damaged block with the versions that must survive it.
struct SharedBlock {
    const char* what;
    bool fileDeleted;  // the versions' file is gone before the healing run
};

void PrintTo(const SharedBlock& c, std::ostream* os) {
    *os << c.what;
}

class SharedBlockRun : public RestoreVersionsRun, public ::testing::WithParamInterface<SharedBlock> {
protected:
    static constexpr size_t MIB = 1048576;

    // The file's content by the seconds after each backup: a restore by the
    // second after a backup finished takes the version it recorded (the
    // next backup starts two seconds later).
    std::string restoredBy(const std::string& name, int64_t second, const std::string& path) {
        std::string to = dir.file(name);
        RunResult r = run({"-rold", to, src + "/", dateWord(second + 1), "1", "B", "0"});
        EXPECT_EQ(r.status, 0) << name << r.out << r.err;
        std::error_code ec;
        return fs::exists(to + path, ec) ? readFile(to + path) : std::string("(none)");
    }
};

// Two versions of a three-block file that differ only in their last block
// share the object of block 0; it is damaged at its size. The healing run
// keeps it aside and stores block 0 again from the file that holds it now
// (the same file, or another file with that block while the versions' own
// file is gone). The fault: the check dropped the block lists of every
// content that named the block, the older ones too, and the same run's
// retention deleted the blocks only those lists named, so those versions
// never restored again ("could not find blocks for inode"). Now every
// content whose blocks are all in the vault again keeps its list, and each
// version restores by its date.
TEST_P(SharedBlockRun, EveryVersionWhoseBlocksAreStoredAgainRestoresByItsDate) {
    const SharedBlock& c = GetParam();
    std::mt19937_64 rng(66);
    std::string first = randomBytes(rng, MIB), second = randomBytes(rng, MIB);
    std::vector<std::string> versions = {first + second + randomBytes(rng, 5000),
                                         first + second + randomBytes(rng, 7000)};
    std::string path = src + "/x.bin", other = src + "/y.bin";
    // The file that holds block 0 at the healing run, when x.bin is gone.
    if (c.fileDeleted) writeFile(other, first + randomBytes(rng, 3000));
    std::vector<int64_t> finished;
    for (const std::string& v : versions) {
        if (!finished.empty()) sleep(2);
        writeFile(path, v);
        RunResult r = run({"-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        finished.push_back((int64_t)time(nullptr));
    }
    sleep(2);
    if (c.fileDeleted) fs::remove(path);
    damageObjectOf(first);
    logs.read();
    run({"-upload"});
    std::string healing = logs.read();
    ASSERT_NE(healing.find("Triggering (a) re-backup of file ["), std::string::npos) << healing;
    EXPECT_EQ(healing.find("is lost"), std::string::npos) << healing;
    RunResult next = run({"-upload"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(sql("ATTACH '" + dir.file("vault0000.db") +
                  "' AS v; SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0,-1,-2) AND inodeID NOT IN "
                  "(SELECT inodeID FROM v.Inodes);"),
              "0\n")
        << "every version keeps its block list";

    for (size_t i = 0; i < versions.size(); i++) {
        SCOPED_TRACE("version " + std::to_string(i + 1));
        std::string got = restoredBy("v" + std::to_string(i), finished[i], path);
        EXPECT_TRUE(got == versions[i]) << got.size() << " bytes restored";
    }
}

INSTANTIATE_TEST_SUITE_P(Sharers, SharedBlockRun,
                         ::testing::Values(SharedBlock{"AnOlderVersionOfTheSameFile", false},
                                           SharedBlock{"ADeletedFilesVersions", true}),
                         [](const ::testing::TestParamInfo<SharedBlock>& info) { return std::string(info.param.what); });

// With versions = 2, the version between two sound ones is lost (its
// block damaged after the file changed). The fault: retention counted rows,
// so the healing run aged the sound oldest version away, leaving one
// version that restores. Now a lost version does not count: two versions
// restore by their dates, the lost one stays listed and is named in a
// Warning, and the next version ages the oldest sound one away.
TEST_F(RestoreVersionsRun, ALostVersionDoesNotCountTowardsTheVersionsKept) {
    ASSERT_EQ(run({"-settings", "versions", "2"}).status, 0);
    std::vector<std::string> contents = {"one-1", "two-22", "three-333", "four-4444"};
    std::vector<int64_t> finished;
    auto backUp = [&](size_t i) {
        if (!finished.empty()) sleep(2);
        writeFile(file, contents[i]);
        RunResult r = run({"-upload"});
        finished.push_back((int64_t)time(nullptr));
        return r;
    };
    for (size_t i = 0; i < 2; i++) ASSERT_EQ(backUp(i).status, 0);
    std::vector<int64_t> b = backupSeconds();
    ASSERT_EQ(b.size(), 2u);
    damageObjectOf(contents[1]);
    logs.read();
    backUp(2);
    std::string healing = logs.read();
    EXPECT_NE(healing.find("Warning : The version of [" + file + "] backed up [" + historyText(b[1]) + "]"),
              std::string::npos)
        << healing;
    EXPECT_NE(healing.find("is lost"), std::string::npos) << healing;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0,-1);"), "3\n") << "the lost one stays listed";

    auto restoredBy = [&](const std::string& name, int64_t second) {
        return restoreInto(name, {"-rold", src + "/", dateWord(second + 1), "1", "B", "0"});
    };
    auto [oldest, oldestContent] = restoredBy("oldest", finished[0]);
    EXPECT_EQ(oldest.status, 0) << oldest.out << oldest.err;
    EXPECT_EQ(oldestContent, contents[0]) << "the sound oldest version is kept";
    auto [lost, none] = restoredBy("lost", finished[1]);
    EXPECT_NE(lost.status, 0) << lost.out << lost.err;
    EXPECT_EQ(none, "(none)");
    auto [current, currentContent] = restoredBy("current", finished[2]);
    EXPECT_EQ(current.status, 0) << current.out << current.err;
    EXPECT_EQ(currentContent, contents[2]);

    ASSERT_EQ(backUp(3).status, 0);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0,-1);"), "3\n")
        << "the two newest sound versions and the lost one";
    for (size_t i : {2, 3}) {
        auto [kept, content] = restoredBy("kept" + std::to_string(i), finished[i]);
        EXPECT_EQ(kept.status, 0) << kept.out << kept.err;
        EXPECT_EQ(content, contents[i]);
    }
}

}  // namespace
