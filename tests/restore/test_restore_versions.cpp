// Versions made minutes apart: their stored dates share one 2^32-tick
// window, where the stored values sort by nanoseconds alone. The restore
// rules must still pick the right version, from the exact modification
// time where recorded and from the order of recording otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "catalogue/versions.h"
#include "foundation/text.h"
#include "restore/inquiries.h"
#include "restore/restore.h"
#include "support/test_support.h"
#include "vault_fixture.h"

using testsupport::readFile;
using vaulttest::FileVersion;

namespace fs = std::filesystem;

namespace {

constexpr FileTime WINDOW = (FileTime)1 << 32;

// A second shortly after the start of a window (late 2023), so that the
// versions below all fall into it.
int64_t windowSecond() {
    FileTime start = (FileTime)(133400000000000000LL / WINDOW + 1) * WINDOW;
    return (start - FILETIME_UNIX_EPOCH) / TICKS_PER_SECOND + 2;
}

FileTime exactTicks(int64_t second, long nanoseconds) {
    return second * TICKS_PER_SECOND + nanoseconds / 100 + FILETIME_UNIX_EPOCH;
}

// The stored form: the whole second's ticks with the low 32 bits replaced
// by the nanoseconds.
FileTime storedDate(int64_t second, long nanoseconds) {
    FileTime whole = second * TICKS_PER_SECOND + FILETIME_UNIX_EPOCH;
    return (FileTime)(((uint64_t)whole & ~0xFFFFFFFFull) | (uint32_t)nanoseconds);
}

FileTime wholeSecond(int64_t second) {
    return second * TICKS_PER_SECOND + FILETIME_UNIX_EPOCH;
}

class VersionsTest : public vaulttest::VaultFixture {
protected:
    // Three versions of /v/f and of the link /v/l, recorded in this order,
    // modified and backed up tens of seconds apart in one window, with
    // nanoseconds that fall as the times rise: stored dates sort backwards.
    struct Made {
        int64_t second;
        long nanoseconds;
        const char* content;
    };
    const int64_t s0 = windowSecond();
    const Made made[3] = {{s0 + 10, 900000000, "one"}, {s0 + 60, 500000000, "two"}, {s0 + 200, 100000000, "three!"}};

    // Each version is backed up 5 seconds after its change, at nanoseconds
    // that also fall as the times rise.
    void addThreeVersions() {
        for (int i = 0; i < 3; i++) {
            const Made& m = made[i];
            long backupNanoseconds = 800000000 - 300000000 * i;
            FileVersion v{m.content, storedDate(m.second, m.nanoseconds), storedDate(m.second + 5, backupNanoseconds)};
            v.mtime = exactTicks(m.second, m.nanoseconds);
            v.btime = exactTicks(m.second + 5, backupNanoseconds);
            addVersion("/v/f", v);
            addLink("/v/l", m.content, 3, v.date, v.backupDate, 0, v.mtime, v.btime);
        }
        ASSERT_LT(storedDate(s0 + 200, 0) - storedDate(s0, 0), WINDOW);
    }

    int restore(const std::string& to, RestoreMode mode, FileTime first, FileTime second, const char* column) {
        RestoreRequest r;
        r.location = to;
        r.mode = mode;
        r.firstDate = first;
        r.secondDate = second;
        r.selections.push_back({"/v/", 1});
        int rc = -100;
        printed = vaulttest::captureStdout([&] { rc = vaulttest::restoreResult(&ctx, &r, column, 0); });
        return rc;
    }

    std::string printed;
};

struct RuleCase {
    const char* name;
    RestoreMode mode;
    int64_t first, second;  // seconds after s0
    const char* column;
    const char* expected;  // nullptr: no version
};

TEST_F(VersionsTest, DateRulesPickTheRightVersionWithinOneWindow) {
    addThreeVersions();
    const RuleCase cases[] = {
        {"latest", RESTORE_LATEST, 0, 0, "date", "three!"},
        {"latest by backup date", RESTORE_LATEST, 0, 0, "backup_date", "three!"},
        {"before a bound between the first two", RESTORE_BEFORE, 30, 0, "date", "one"},
        {"before the second's own second", RESTORE_BEFORE, 60, 0, "date", "one"},
        {"before the second after it", RESTORE_BEFORE, 61, 0, "date", "two"},
        {"before the first", RESTORE_BEFORE, 10, 0, "date", nullptr},
        {"since the last one's second", RESTORE_SINCE, 200, 0, "date", "three!"},
        {"since after the last", RESTORE_SINCE, 201, 0, "date", nullptr},
        {"between around the second", RESTORE_BETWEEN, 30, 100, "date", "two"},
        {"between around the first two", RESTORE_BETWEEN, 10, 61, "date", "two"},
        {"between, each bound just misses", RESTORE_BETWEEN, 11, 60, "date", nullptr},
        {"before, far after every version", RESTORE_BEFORE, 100000, 0, "date", "three!"},
        // The same rules by backup date: each version was backed up at its
        // change's second + 5 (s0 + 15, s0 + 65, s0 + 205).
        {"backed up before a bound between the first two", RESTORE_BEFORE, 30, 0, "backup_date", "one"},
        {"backed up before the second's own second", RESTORE_BEFORE, 65, 0, "backup_date", "one"},
        {"backed up before the second after it", RESTORE_BEFORE, 66, 0, "backup_date", "two"},
        {"backed up before the first", RESTORE_BEFORE, 15, 0, "backup_date", nullptr},
        {"backed up since the last one's second", RESTORE_SINCE, 205, 0, "backup_date", "three!"},
        {"backed up since after the last", RESTORE_SINCE, 206, 0, "backup_date", nullptr},
        {"backed up between around the second", RESTORE_BETWEEN, 30, 100, "backup_date", "two"},
        {"backed up between around the first two", RESTORE_BETWEEN, 15, 66, "backup_date", "two"},
        {"backed up between, each bound just misses", RESTORE_BETWEEN, 16, 65, "backup_date", nullptr},
    };
    int n = 0;
    for (const RuleCase& c : cases) {
        std::string to = dir.file("r" + std::to_string(n++)) + "/";
        FileTime first = c.mode == RESTORE_LATEST ? 0 : wholeSecond(s0 + c.first);
        FileTime second = c.mode == RESTORE_BETWEEN ? wholeSecond(s0 + c.second) : 0;
        ASSERT_EQ(restore(to, c.mode, first, second, c.column), 0) << c.name;
        // Counted and restored alike: the count names the version's bytes.
        std::string count = c.expected ? "restoring files[1] bytes [" + std::to_string(strlen(c.expected)) +
                                             "] links[1]"
                                       : "restoring files[0] bytes [0] links[0]";
        EXPECT_NE(printed.find(count), std::string::npos) << c.name << ": " << printed;
        if (!c.expected) {
            EXPECT_FALSE(fs::exists(to + "v")) << c.name;
            continue;
        }
        EXPECT_EQ(readFile(to + "v/f"), c.expected) << c.name;
        EXPECT_EQ(fs::read_symlink(to + "v/l").string(), c.expected) << c.name;
    }
}

// A rule of a mode the catalogue does not know chooses no version and no
// link, never every one.
TEST_F(VersionsTest, ARuleOfAModeTheCatalogueDoesNotKnowChoosesNothing) {
    addThreeVersions();
    auto chosen = [&](VersionRuleMode mode) {
        VersionRule rule;
        rule.mode = mode;
        rule.first = wholeSecond(s0);
        rule.second = wholeSecond(s0 + 300);
        int versions = 0, links = 0;
        EXPECT_EQ(forEachRestorableVersion(&ctx, rule, [&](const CataloguedVersion&) { return ++versions > 0; }), 0);
        EXPECT_EQ(forEachRestorableLink(&ctx, rule, [&](const CataloguedLink&) { return ++links > 0; }), 0);
        return std::to_string(versions) + " versions, " + std::to_string(links) + " links";
    };
    EXPECT_EQ(chosen(VERSIONS_ALL), "3 versions, 3 links");
    EXPECT_EQ(chosen(VERSIONS_BETWEEN), "3 versions, 3 links");
    EXPECT_EQ(chosen(static_cast<VersionRuleMode>(VERSIONS_ALL + 1)), "0 versions, 0 links");
    EXPECT_EQ(chosen(static_cast<VersionRuleMode>(-1)), "0 versions, 0 links");
}

TEST_F(VersionsTest, VersionsTheDatesCannotTellApartGoByTheOrderOfRecording) {
    int64_t s = s0 + 30;
    // Equal exact times: the version recorded last.
    FileVersion first{"first", storedDate(s, 5), storedDate(s, 5)}, last{"last!", storedDate(s, 5), storedDate(s, 5)};
    first.mtime = last.mtime = exactTicks(s, 5);
    addVersion("/v/same", first);
    addVersion("/v/same", last);
    // Rows from before exact times were recorded: stored dates only, the
    // later version with the smaller nanoseconds.
    addVersion("/v/old", {"older", storedDate(s, 700000000), storedDate(s + 1, 700000000)});
    addVersion("/v/old", {"newer!", storedDate(s + 90, 300000000), storedDate(s + 91, 300000000)});
    for (const char* column : {"date", "backup_date"}) {
        std::string to = dir.file(column) + "/";
        ASSERT_EQ(restore(to, RESTORE_LATEST, 0, 0, column), 0);
        EXPECT_EQ(readFile(to + "v/same"), "last!") << column;
        EXPECT_EQ(readFile(to + "v/old"), "newer!") << column;
    }
}

// The name's date texts to the second, "backup_date_..._modify_date_..._".
std::string datesText(int64_t backupSecond, int64_t modifySecond) {
    SystemTime b, m;
    FileTime backedUp = wholeSecond(backupSecond), modified = wholeSecond(modifySecond);
    FileTimeToSystemTime(&backedUp, &b);
    FileTimeToSystemTime(&modified, &m);
    return strFormat("backup_date_%04d_%02d_%02d_%02d_%02d_%02d_modify_date_%04d_%02d_%02d_%02d_%02d_%02d_", b.year,
                     b.month, b.day, b.hour, b.minute, b.second, m.year, m.month, m.day, m.hour, m.minute, m.second);
}

TEST_F(VersionsTest, EveryVersionIsNamedWithItsExactDates) {
    addThreeVersions();
    ASSERT_EQ(restore(out, RESTORE_ALL_VERSIONS, 0, 0, "date"), 0);
    EXPECT_NE(printed.find("restoring files[3] bytes [12] links[3]"), std::string::npos) << printed;
    for (const Made& m : made) {
        std::string modified = datesText(m.second + 5, m.second);
        int files = 0, links = 0;
        for (const auto& e : fs::directory_iterator(out + "v")) {
            std::string name = e.path().filename().string();
            if (name.find(modified) == std::string::npos) continue;
            if (e.is_symlink()) {
                links++;
                EXPECT_EQ(fs::read_symlink(e.path()).string(), m.content);
            } else {
                files++;
                EXPECT_EQ(readFile(e.path().string()), m.content);
            }
        }
        EXPECT_EQ(files, 1) << modified;
        EXPECT_EQ(links, 1) << modified;
    }
}

TEST_F(VersionsTest, HistoryListsEachFileNewestFirst) {
    addThreeVersions();
    std::string listed = vaulttest::captureStdout([&] { EXPECT_EQ(restorableFiles(&ctx, &ctx), 0); });
    size_t three = listed.find("\"/v/f\", 6,"), two = listed.find("\"/v/f\", 3,");
    ASSERT_NE(three, std::string::npos) << listed;
    EXPECT_LT(three, two) << listed;
}

}  // namespace
