#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

#include "catalogue/merge.h"
#include "catalogue/scan_test_util.h"
#include "catalogue/versions.h"
#include "support/sqlite_faults.h"

using scantest::ScanFixture;
using Paths = std::set<std::string>;

namespace {

class MergeTest : public ScanFixture {
protected:
    void setTime(const std::string& relative, int64_t seconds, long nanoseconds) {
        struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, at(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // A second s such that s, s+1 and s+2 share the high 32 bits of their
    // ticks (the coarse date cannot tell them apart) and the ticks of s+1
    // lie well inside an 11-bit step.
    static int64_t quietSecond() {
        for (int64_t s = 1700000000;; s++) {
            uint64_t t0 = (uint64_t)(s * 10000000 + FILETIME_UNIX_EPOCH);
            uint64_t t1 = t0 + 10000000, t2 = t1 + 10000000;
            if ((t0 >> 32) == (t2 >> 32) && (t1 % 2048) < 1000) return s;
        }
    }
};

TEST_F(MergeTest, ChangedFilesGetANewWaitingVersionByDateAndExactTime) {
    const int64_t s = quietSecond();
    struct Step {
        const char* what;
        int fuzzy;
        std::string content;
        int64_t seconds;
        long nanoseconds;
        bool changed;
    };
    const Step steps[] = {
        {"first scan", 0, "abc", s, 0, true},
        {"nothing changed", 0, "abc", s, 0, false},
        {"size changed", 0, "abcd", s, 0, true},
        {"same size, a second later", 0, "abce", s + 1, 0, true},
        {"same second, other nanoseconds", 0, "abcf", s + 1, 1000, true},
        {"fuzzy: 500 ns later", 1, "abcf", s + 1, 1500, false},
        {"fuzzy: a second later", 1, "abcf", s + 2, 0, true},
        {"fuzzy: 4096 ns later", 1, "abcf", s + 2, 4096, true},
    };
    select(SEL_INCLUDE, root);
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        ctx.fuzzydates = st.fuzzy;
        file("f.txt", st.content);
        setTime("f.txt", st.seconds, st.nanoseconds);
        int64_t versions = number("SELECT COUNT(*) FROM Files;");
        scan();
        EXPECT_EQ(waiting(), st.changed ? Paths{"f.txt"} : Paths{});
        EXPECT_EQ(number("SELECT COUNT(*) FROM Files;"), versions + (st.changed ? 1 : 0));
        if (st.changed) {
            EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE inodeID=0 AND shareBytes=-1 AND sumID=0 AND "
                             "delete_date=0 AND mtime=" +
                             std::to_string(st.seconds * 10000000 + st.nanoseconds / 100 + FILETIME_UNIX_EPOCH) +
                             ";"),
                      1);
        }
        markBackedUp(1);
    }
}

// The scanned files are matched to the newest version of their own (the
// one backed up last), compared as SQL compares it (a NULL size matches
// nothing, a NULL or 0 exact time matches any); a file that only an older
// version matches is new again. The new versions go in folder by folder.
// With many versions of other files the merge looks each scanned file up
// instead of walking them all: both ways must agree.
class MergeMatchTest : public MergeTest, public ::testing::WithParamInterface<int> {};

TEST_P(MergeMatchTest, EachScannedFileIsMatchedToItsNewestVersion) {
    const int otherVersions = GetParam();
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(otherVersions) +
        ") INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,bytes,date,mtime,backup_date) "
        "SELECT -i, i, -1, 1, -i, 3, 0, 0, 1 FROM n WHERE " + std::to_string(otherVersions) + " > 0;");
    run("INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type) SELECT fileID, fileID, fileID, 0, 'other', 1 "
        "FROM Files WHERE fileID < 0;");
    struct Case {
        const char* name;
        const char* versionChange;  // applied to the file's backed-up version
        bool changed;
    };
    const Case cases[] = {
        {"same.txt", "", false},
        {"no_exact_time.txt", "mtime=NULL", false},
        {"zero_exact_time.txt", "mtime=0", false},
        {"older_version_matches.txt", "", true},
        {"newer_version_matches.txt", "", false},
        {"other_size.txt", "bytes=bytes+1", true},
        {"no_size.txt", "bytes=NULL", true},
        {"other_exact_time.txt", "mtime=mtime+1", true},
    };
    folder("d");
    for (const Case& c : cases) file(std::string("d/") + c.name, "abc");
    select(SEL_INCLUDE, root);
    scan();
    // Backup dates count by their whole seconds (the high 32 bits).
    const FileTime backedUp = FileTime(4) << 32;
    markBackedUp(backedUp);
    for (const Case& c : cases) {
        std::string id = std::to_string(dbtest::textId(at(std::string("d/") + c.name)));
        if (*c.versionChange) run(std::string("UPDATE Files SET ") + c.versionChange + " WHERE fileID=" + id + ";");
    }
    // A version of its own that differs, backed up after the one that
    // matches, or before it (in the table after it all the same).
    auto otherVersion = [&](const char* name, FileTime when) {
        std::string id = std::to_string(dbtest::textId(at(std::string("d/") + name)));
        run("INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,bytes,date,mtime,backup_date) SELECT fileID,"
            "inodeID+1,shareBytes,sumID,dirID,bytes+5,date,mtime," + std::to_string(when) + " FROM Files WHERE "
            "fileID=" + id + ";");
    };
    otherVersion("older_version_matches.txt", backedUp + (FileTime(1) << 32));
    otherVersion("newer_version_matches.txt", backedUp - (FileTime(1) << 32));

    // New files in several folders beside the changed ones.
    for (const char* f : {"n1", "n2", "n3", "n4"}) {
        folder(f);
        file(std::string(f) + "/new.txt");
    }
    scan();

    Paths expected{"n1/new.txt", "n2/new.txt", "n3/new.txt", "n4/new.txt"};
    for (const Case& c : cases)
        if (c.changed) expected.insert(std::string("d/") + c.name);
    EXPECT_EQ(waiting(), expected);
    EXPECT_EQ(number("SELECT COUNT(*) FROM (SELECT dirID, LAG(dirID) OVER (ORDER BY rowid) AS before FROM Files "
                     "WHERE inodeID=0) WHERE dirID < before;"),
              0);
}

INSTANTIATE_TEST_SUITE_P(WalkedOrLookedUp, MergeMatchTest, ::testing::Values(0, 1000));

// The backup takes the waiting versions largest first, then by folder and
// file, each with its path: the same rows in the same order as SQL's ORDER
// BY gives them (NULLs the smallest, ties in the table's order), whatever
// order the table holds them in, with folders left and met again, rows
// that have no folder or name row, and versions already backed up left out.
TEST_F(MergeTest, WaitingVersionsComeLargestFirstWithTheirPathsAsSqlOrdersThem) {
    run("INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES "
        "(10,0,0,0,'a','/t/a/',0),(20,0,0,0,'b','/t/b/',0),(40,0,0,0,'e','',0),"
        "(10,10,1,0,'one',NULL,1),(10,10,2,0,'two',NULL,1),(20,20,3,0,'three',NULL,1),"
        "(20,20,4,0,'four',NULL,1),(30,30,5,0,'five',NULL,1),(10,10,7,0,'',NULL,1),"
        "(40,40,8,0,'eight',NULL,1),(10,10,9,0,'nine',NULL,1);");
    struct Version {
        const char* values;  // fileID,dirID,bytes,inodeID,force_backup
    };
    const Version versions[] = {
        {"1,10,300,0,0"},    {"3,20,300,0,0"},  {"2,10,300,0,0"},   {"4,20,NULL,0,0"}, {"9,10,300,7,1"},
        {"5,30,100,0,0"},    {"6,10,100,0,0"},  {"7,10,50,0,0"},    {"8,40,50,0,0"},   {"1,10,300,0,0"},
        {"2,NULL,70,0,0"},   {"3,20,NULL,0,0"}, {"4,20,900,5,0"},   {"1,10,1000,6,0"}, {"NULL,10,70,0,0"},
    };
    for (const Version& v : versions)
        run(std::string("INSERT INTO Files (fileID,dirID,bytes,inodeID,force_backup,shareBytes,sumID) VALUES (") +
            v.values + ",-1,0);");

    std::vector<std::pair<int64_t, std::string>> expected;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db(),
                  "SELECT rowid, IFNULL((SELECT path FROM Dirs WHERE Dirs.dirID=Files.dirID AND Dirs.type=0),'') AS f, "
                  "IFNULL((SELECT name FROM Dirs WHERE Dirs.dirID=Files.dirID AND Dirs.fileID=Files.fileID AND "
                  "Dirs.type=1),'') AS n FROM Files WHERE inodeID=0 OR force_backup!=0 "
                  "ORDER BY bytes DESC,dirID,fileID,rowid;",
                  -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string folder = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
        expected.emplace_back(sqlite3_column_int64(stmt, 0), folder.empty() || name.empty() ? "" : folder + name);
    }
    sqlite3_finalize(stmt);
    ASSERT_EQ(expected.size(), 13u);

    std::deque<WaitingVersion> rows;
    ASSERT_EQ(readWaitingVersions(&ctx, &rows, [] { return true; }), 0);
    std::vector<std::pair<int64_t, std::string>> got;
    for (const WaitingVersion& v : rows) got.emplace_back(v.rowid, v.path);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(rows[0].path, "/t/a/one");
    EXPECT_EQ(rows[0].bytes, 300);

    // The walk of forEachWaitingVersion visits the same rows.
    std::vector<int64_t> visited;
    EXPECT_EQ(forEachWaitingVersion(&ctx, WAITING_LARGEST_FIRST, [&](const CataloguedVersion& v) {
                  visited.push_back(v.rowid);
                  return true;
              }),
              0);
    ASSERT_EQ(visited.size(), expected.size());
    for (size_t i = 0; i < visited.size(); i++) EXPECT_EQ(visited[i], expected[i].first);
}

TEST_F(MergeTest, DeletedFilesAgeAwayButNotUnderAnUnreachableSelection) {
    ctx.preservedeleted = 0;
    ctx.retention = 30;
    folder("keep");
    file("keep/k.txt");
    file("keep/g.txt");
    folder("disk");
    file("disk/d.txt");
    select(SEL_INCLUDE, at("keep"));
    select(SEL_INCLUDE, at("disk"));
    const int64_t keepID = dbtest::textId(at("keep/k.txt"));
    const int64_t goneID = dbtest::textId(at("keep/g.txt"));
    const int64_t diskID = dbtest::textId(at("disk/d.txt"));
    auto deleteDate = [&](int64_t id) {
        return number("SELECT MAX(delete_date) FROM Files WHERE fileID=" + std::to_string(id) + ";");
    };

    setDay(0);
    scan();
    markBackedUp(ticksOfDay(0));

    // Day 40: g.txt is deleted and the disk is unplugged.
    ASSERT_EQ(remove(at("keep/g.txt").c_str()), 0);
    ASSERT_EQ(rename(at("disk").c_str(), at("disk.away").c_str()), 0);
    FileTime day40 = ticksOfDay(40);
    scan();
    EXPECT_EQ(deleteDate(goneID), day40);
    EXPECT_EQ(deleteDate(diskID), 0);
    EXPECT_EQ(deleteDate(keepID), 0);
    EXPECT_TRUE(dbtest::captured(LOG_ERROR, "no matching folder/file/share for selection " + at("disk")));

    // Marked gone 29 days ago: kept.
    setDay(69);
    scan();
    EXPECT_EQ(deleteDate(goneID), day40);

    // 30 days: aged away; the unplugged disk keeps its history.
    setDay(70);
    scan();
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE fileID=" + std::to_string(goneID) + ";"), 0);
    EXPECT_EQ(mergeAgedCount(), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE fileID=" + std::to_string(diskID) + ";"), 1);
    EXPECT_EQ(deleteDate(diskID), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE fileID=" + std::to_string(keepID) + ";"), 1);
}

// A retention longer than any date the engine holds ages nothing: a
// deleted file is never dated gone and a de-selected one keeps its versions
// as they are (the cut-off is the earliest date, not one past now).
TEST_F(MergeTest, ARetentionLongerThanAnyDateAgesNoDeletedOrDeselectedFile) {
    ctx.preservedeleted = 0;
    ctx.retention = INT_MAX;
    file("g.txt");
    folder("t");
    file("t/x.txt");
    select(SEL_INCLUDE, root);
    setDay(0);
    scan();
    markBackedUp(ticksOfDay(0));
    ASSERT_EQ(remove(at("g.txt").c_str()), 0);
    select(SEL_EXCLUDE, at("t"));
    for (int day : {100, 200}) {
        setDay(day);
        scan();
        EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE shareBytes=-1 AND delete_date=0;"), 2) << day;
    }
}

TEST_F(MergeTest, PreservedDeletedFilesAreNeverAged) {
    ctx.preservedeleted = 1;
    file("g.txt");
    select(SEL_INCLUDE, root);
    setDay(0);
    scan();
    markBackedUp(ticksOfDay(0));
    ASSERT_EQ(remove(at("g.txt").c_str()), 0);
    setDay(100);
    scan();
    EXPECT_EQ(number("SELECT delete_date FROM Files;"), 0);
}

// A file put back as an older version was (a restore in place of A after B
// was backed up, its bytes and times A's again) gets a new version to back
// up: its newest backup says B. Once that is backed up nothing more is
// new, and a forced full backup marks the matching versions instead of
// adding one.
TEST_F(MergeTest, AFilePutBackAsAnOlderVersionIsNewUntilItsNewestBackupHoldsIt) {
    const int64_t s = quietSecond();
    const std::string id = std::to_string(dbtest::textId(at("f.txt")));
    select(SEL_INCLUDE, root);
    struct Step {
        const char* what;
        std::string content;
        int64_t seconds;
        bool changed;
    };
    const Step steps[] = {
        {"A", "the first text", s - 2 * 86400, true},
        {"B", "the second text, longer", s, true},
        {"A put back", "the first text", s - 2 * 86400, true},
        {"A again", "the first text", s - 2 * 86400, false},
    };
    FileTime backedUp = FileTime(10) << 32;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        file("f.txt", st.content);
        setTime("f.txt", st.seconds, 0);
        scan();
        EXPECT_EQ(waiting(), st.changed ? Paths{"f.txt"} : Paths{});
        backedUp += FileTime(1) << 32;
        markBackedUp(backedUp);
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE fileID=" + id + ";"), 3);

    forcedFullBackup = 1;
    scan();
    forcedFullBackup = 0;
    EXPECT_EQ(waiting(), Paths{});
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE fileID=" + id + ";"), 3);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE fileID=" + id + " AND force_backup=1;"), 2);
}

TEST_F(MergeTest, ForcedFullBackupMarksVersionsAndKeepsTheirStoredIdentity) {
    file("a.txt", "aaa");
    file("b.txt", "bbb");
    select(SEL_INCLUDE, root);
    scan();
    markBackedUp(1);
    forcedFullBackup = 1;
    scan();
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files;"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE force_backup=1 AND inodeID=fileID AND sumID=1;"), 2);
    EXPECT_EQ(waiting(), Paths{});

    // The next scan's clean-up leaves them restorable.
    forcedFullBackup = 0;
    scan();
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE inodeID=fileID;"), 2);
}

TEST_F(MergeTest, DeselectionDropsWaitingVersionAndMarksOnlyOldBackups) {
    ctx.retention = 30;
    const FileTime day60 = ticksOfDay(60), day90 = ticksOfDay(90);
    setDay(100);
    const std::string path = at("x.txt");
    const int64_t id = dbtest::textId(path);
    auto row = [&](int64_t inode, int64_t backupDate, int force) {
        run("INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,bytes,date,backup_date,force_backup) VALUES (" +
            std::to_string(id) + "," + std::to_string(inode) + ",-1,0,1,10,1," + std::to_string(backupDate) + "," +
            std::to_string(force) + ");");
    };
    row(0, 0, 0);
    row(11, day60, 0);
    row(12, day90, 1);
    uint64_t errors = 0;
    unSelectFileInFSDB(records(), path.c_str(), nullptr, nullptr, 0, &errors, nullptr, 0);
    unSelectFileInFSDB(records(), nullptr, nullptr, nullptr, 0, &errors, nullptr, 1);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE inodeID=0;"), 0);
    EXPECT_EQ(number("SELECT shareBytes FROM Files WHERE inodeID=11;"), -2);
    EXPECT_EQ(number("SELECT shareBytes FROM Files WHERE inodeID=12;"), -1);
    EXPECT_EQ(number("SELECT force_backup FROM Files WHERE inodeID=12;"), 0);
}

// The catalogue on a full disk: fs.db may grow no further, and the room
// left in its pages is taken, so that the next write needing a page fails
// as on a full disk (SQLITE_FULL).
void fillTheDisk(sqlite3* db) {
    sqlite3_exec(db, "PRAGMA max_page_count = 1;", nullptr, nullptr, nullptr);  // as large as the file is now
    while (sqlite3_exec(db, "INSERT INTO filler VALUES (zeroblob(300));", nullptr, nullptr, nullptr) == SQLITE_OK) {
    }
}

DbHandle* fullAtTheMerge = nullptr;
int fillAtTheMergesStart(const RunState*, const char* stage, int) {
    if (fullAtTheMerge && strcmp(stage, "scanning - deduping scanned files (please wait)") == 0)
        fillTheDisk(fullAtTheMerge->connection);
    return 0;
}

// A write of the merge or of the de-selection that fails on a full disk
// loses the rows its transaction holds (SQLite ends the transaction after
// a failed insert, and only the statement after a failed write with a
// trigger): the pass stops with a Fatal Error, which stops the scan, and
// none of its marks or new versions is left behind.
TEST_F(MergeTest, AWriteThatFindsTheDiskFullStopsTheScan) {
    struct Case {
        const char* what;
        std::function<void()> prepare;  // before the catalogue is filled
        std::function<int()> pass;      // the pass that finds it full; its result
        const char* fatal;
        int result;
    };
    uint64_t errors = 0;
    const std::string deselected = at("gone.txt");
    auto scanOnAFullDisk = [&] {
        fullAtTheMerge = &ctx.fsDb;
        scan();
        return 0;
    };
    const Case cases[] = {
        {"new versions (the transaction ended)",
         [&] {
             folder("new");
             for (int i = 0; i < 400; i++) file("new/f" + std::to_string(i));
         },
         scanOnAFullDisk,
         "encountered when merging scan databases in fs.db [INSERT INTO Files ", 0},
        {"marks of a forced full backup (the statement ended)",
         [&] {
             file("marked.txt");
             scan();
             markBackedUp(1);
             forcedFullBackup = 1;
         },
         scanOnAFullDisk,
         "encountered when merging scan databases in fs.db [UPDATE Files SET force_backup=1", 0},
        {"de-selection (the statement ended)",
         [&] {
             run("INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,bytes,date) VALUES (" +
                 std::to_string(dbtest::textId(deselected)) + ",0,-1,0,1,10,1);");
         },
         [&] {
             fillTheDisk(db());
             return unSelectFileInFSDB(records(), deselected.c_str(), nullptr, nullptr, 0, &errors, nullptr, 0);
         },
         "encountered when de-selecting files in fs.db", 1},
    };
    ScanStatusHooks hooks;
    hooks.sessionStage = fillAtTheMergesStart;
    setScanStatusHooks(hooks);
    select(SEL_INCLUDE, root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        closeDbHandle(&ctx.fsDb);
        ASSERT_EQ(remove(dbPath.c_str()), 0);
        ASSERT_EQ(openFSDB(dbPath.c_str(), &ctx.fsDb, 3, 1), 0);
        quicken();
        run("CREATE TABLE filler (b);");
        // Marks and de-selections change rows in place: a trigger makes each
        // of them need pages, as a write does once its page is full.
        run("CREATE TRIGGER growOnUpdate AFTER UPDATE ON Files BEGIN INSERT INTO filler VALUES (zeroblob(5000)); END;");
        run("CREATE TRIGGER growOnDelete AFTER DELETE ON Files BEGIN INSERT INTO filler VALUES (zeroblob(5000)); END;");
        ctx.fatalFlag = 0;
        c.prepare();
        ASSERT_EQ(ctx.fatalFlag, 0);
        errors = 0;
        dbtest::capturedLines().clear();

        int result = c.pass();
        fullAtTheMerge = nullptr;
        forcedFullBackup = 0;
        unSelectFileInFSDB(records(), nullptr, nullptr, nullptr, 0, &errors, nullptr, 1);
        EXPECT_NE(ctx.fatalFlag, 0);
        EXPECT_TRUE(dbtest::captured(LOG_FATAL, c.fatal));
        EXPECT_EQ(result, c.result) << "a failed de-selection says so";
        sqlite3_exec(db(), "PRAGMA max_page_count = 1073741823;", nullptr, nullptr, nullptr);
        EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE inodeID=0 AND fileID!=" +
                         std::to_string(dbtest::textId(deselected)) + ";"),
                  0)
            << "no new version";
        EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE force_backup!=0;"), 0) << "no mark";
    }
    setScanStatusHooks(ScanStatusHooks());
}

// A de-selection pass whose write fails for want of room stops there and
// commits nothing of it after the failure: the file de-selected before it
// keeps its waiting version (the scan stops; the next one de-selects it).
TEST_F(MergeTest, ADeselectionPassWhoseWriteFailsCommitsNothingAfterIt) {
    const std::string first = at("first.txt"), second = at("second.txt");
    for (const std::string& path : {first, second})
        run("INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,bytes,date) VALUES (" +
            std::to_string(dbtest::textId(path)) + ",0,-1,0,1,10,1);");
    run("CREATE TABLE filler (b);");
    // Only the second file's de-selection needs a page.
    run("CREATE TRIGGER growOnDelete AFTER DELETE ON Files WHEN OLD.fileID=" + std::to_string(dbtest::textId(second)) +
        " BEGIN INSERT INTO filler VALUES (zeroblob(5000)); END;");
    fillTheDisk(db());
    uint64_t errors = 0;
    EXPECT_EQ(unSelectFileInFSDB(records(), first.c_str(), nullptr, nullptr, 0, &errors, nullptr, 0), 0);
    EXPECT_EQ(unSelectFileInFSDB(records(), second.c_str(), nullptr, nullptr, 0, &errors, nullptr, 0), 1);
    unSelectFileInFSDB(records(), nullptr, nullptr, nullptr, 0, &errors, nullptr, 1);
    EXPECT_TRUE(dbtest::captured(LOG_FATAL, "encountered when de-selecting files in fs.db"));
    sqlite3_exec(db(), "PRAGMA max_page_count = 1073741823;", nullptr, nullptr, nullptr);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE inodeID=0;"), 2);

    // The next pass de-selects again.
    errors = 0;
    run("DROP TRIGGER growOnDelete;");
    EXPECT_EQ(unSelectFileInFSDB(records(), first.c_str(), nullptr, nullptr, 0, &errors, nullptr, 0), 0);
    unSelectFileInFSDB(records(), nullptr, nullptr, nullptr, 0, &errors, nullptr, 1);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE inodeID=0;"), 1);
}

// ---- A write or sync of the catalogue that fails ---------------------------------

// Where the fault is armed: from the merge's start to its re-indexing, or
// from the de-selection pass's start to the scan's end.
enum class FaultWindow { MERGE, DESELECTION };
testsupport::SqliteFaultLayer* faultLayer = nullptr;
testsupport::SqliteFault faultToArm;
FaultWindow faultWindow = FaultWindow::MERGE;

int armAtTheMerge(const RunState*, const char* stage, int) {
    if (!faultLayer || faultWindow != FaultWindow::MERGE) return 0;
    if (strcmp(stage, "scanning - deduping scanned files (please wait)") == 0) faultLayer->arm(faultToArm);
    if (strcmp(stage, "scanning - re-indexing") == 0) faultLayer->disarm();
    return 0;
}
int armAtTheDeselection(const RunState*, uint32_t, int kind, const char*, const char*, int) {
    if (faultLayer && faultWindow == FaultWindow::DESELECTION && kind == SEL_EXCLUDE) faultLayer->arm(faultToArm);
    return 0;
}

// A catalogue with history met by the scan of day 71: a version aged away
// (gone since day 40), a file gone now, a changed file, new files, a
// version whose file another file replaced since, and a folder de-selected
// with stored versions before the cut-off and a new file.
class MergeFaultTest : public MergeTest {
protected:
    void SetUp() override {
        MergeTest::SetUp();
        ctx.preservedeleted = 0;
        ctx.retention = 30;
        for (const char* f : {"keep", "t", "new"}) folder(f);
        for (const char* f : {"keep/a.txt", "keep/gone.txt", "keep/old.txt", "keep/changed.txt", "t/x.txt", "t/y.txt"})
            file(f, std::string("first ") + f);
        select(SEL_INCLUDE, root);
        setDay(0);
        scan();
        markBackedUp(ticksOfDay(0));
        ASSERT_EQ(remove(at("keep/gone.txt").c_str()), 0);
        setDay(40);
        scan();
        markBackedUp(ticksOfDay(40));
        run("UPDATE Files SET ino=ino+1 WHERE fileID=" + std::to_string(dbtest::textId(at("keep/a.txt"))) + ";");

        ASSERT_EQ(remove(at("keep/old.txt").c_str()), 0);
        file("keep/changed.txt", "changed since, and longer");
        for (const char* f : {"new/n1.txt", "new/n2.txt", "new/n3.txt", "t/z.txt"}) file(f, f);
        select(SEL_EXCLUDE, at("t"));
        closeDbHandle(&ctx.fsDb);
        template_ = dir.file("template.db");
        ASSERT_EQ(rename(dbPath.c_str(), template_.c_str()), 0);
    }
    void TearDown() override {
        setScanStatusHooks(ScanStatusHooks());
        faultLayer = nullptr;
        forcedFullBackup = 0;
        setSqlRetryWindows(0, 0);
        MergeTest::TearDown();
    }

    // The scan of day 71 on a copy of the catalogue, with the fault armed in
    // its window. Rows of Files changed in autocommit after it fired are
    // counted in *autocommitChanges (may be null).
    void scanTheCopy(testsupport::SqliteFaultLayer* layer, const testsupport::SqliteFault& fault,
                     int* autocommitChanges = nullptr) {
        layer->reset();
        closeDbHandle(&ctx.fsDb);
        std::remove((dbPath + "-journal").c_str());
        testsupport::writeFile(dbPath, testsupport::readFile(template_));
        ASSERT_EQ(openFSDB(dbPath.c_str(), &ctx.fsDb, 3, 1), 0);
        testsupport::AutocommitChanges changes(db(), *layer, {"Files"});
        testsupport::SqliteFaultLayer::followStatements(db());
        faultLayer = layer;
        faultToArm = fault;
        ScanStatusHooks hooks;
        hooks.sessionStage = armAtTheMerge;
        hooks.selection = armAtTheDeselection;
        setScanStatusHooks(hooks);
        setDay(71);
        ctx.fatalFlag = 0;
        dbtest::capturedLines().clear();
        doSelections(records(), 0);
        layer->disarm();
        testsupport::SqliteFaultLayer::stopFollowing(db());
        setScanStatusHooks(ScanStatusHooks());
        if (autocommitChanges) *autocommitChanges = changes.count();
    }

    // Rows of Files as text, in the order of their columns.
    std::string rows(const char* columns, const char* where) {
        std::string out;
        std::string sql = std::string("SELECT ") + columns + " FROM Files WHERE " + where + " ORDER BY " + columns + ";";
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt); c++)
                out += std::string(c ? "," : "") + std::to_string(sqlite3_column_int64(stmt, c));
            out += "\n";
        }
        sqlite3_finalize(stmt);
        return out;
    }
    static constexpr const char* VERSION_COLUMNS =
        "fileID,inodeID,shareBytes,sumID,bytes,date,backup_date,delete_date,force_backup";
    std::string versions() { return rows(VERSION_COLUMNS, "1"); }
    // Each stored version by what a restore reads of it.
    std::set<std::string> storedVersions() {
        std::set<std::string> out;
        std::string all = rows("fileID,inodeID,sumID,bytes,date,backup_date", "inodeID NOT IN (0,-1,-2)");
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            out.insert(all.substr(at, end - at));
        return out;
    }
    bool anErrorWasLogged() {
        return std::any_of(dbtest::capturedLines().begin(), dbtest::capturedLines().end(),
                           [](const dbtest::CapturedLine& l) { return l.level == LOG_ERROR || l.level == LOG_FATAL; });
    }

    std::string template_;
};

// Each write and each sync of fs.db from the merge's start on fails in
// turn, once: for want of room, or by an I/O error (which a retry of a
// whole statement may get past; a statement of a transaction that SQLite
// ended is not tried again by itself). Either the failure leaves the
// catalogue as a clean scan does, or it is an Error of the run and its
// step stops: no row of Files changes in autocommit after it, the merge's
// or the de-selection's writes are taken back whole (the ageing commits
// each version as it goes), every stored version the clean scan keeps is
// still there, and the catalogue opens whole.
TEST_F(MergeFaultTest, EachFailedWriteOrSyncIsMendedOrStopsItsStepWithoutLosingWhatWasStored) {
    using testsupport::FileCall;
    using ::testing::AnyOf;
    using ::testing::Eq;
    testsupport::SqliteFaultLayer layer(dbPath);
    struct Variant {
        const char* what;
        FaultWindow window;
        FileCall call;
        int code;
        int forcedFull;
    };
    const Variant variants[] = {
        {"merge, writes, no room", FaultWindow::MERGE, FileCall::WRITE, SQLITE_FULL, 0},
        {"merge, writes, I/O error", FaultWindow::MERGE, FileCall::WRITE, SQLITE_IOERR_WRITE, 0},
        {"merge, syncs, I/O error", FaultWindow::MERGE, FileCall::SYNC, SQLITE_IOERR_FSYNC, 0},
        {"forced full merge, writes, no room", FaultWindow::MERGE, FileCall::WRITE, SQLITE_FULL, 1},
        {"forced full merge, writes, I/O error", FaultWindow::MERGE, FileCall::WRITE, SQLITE_IOERR_WRITE, 1},
        {"forced full merge, syncs, I/O error", FaultWindow::MERGE, FileCall::SYNC, SQLITE_IOERR_FSYNC, 1},
        {"de-selection, writes, no room", FaultWindow::DESELECTION, FileCall::WRITE, SQLITE_FULL, 0},
        {"de-selection, writes, I/O error", FaultWindow::DESELECTION, FileCall::WRITE, SQLITE_IOERR_WRITE, 0},
        {"de-selection, syncs, I/O error", FaultWindow::DESELECTION, FileCall::SYNC, SQLITE_IOERR_FSYNC, 0},
    };
    // A transient code that comes back is given up on soon.
    setSqlRetryWindows(0, 300);
    std::vector<SelectionEntry>& selections = ctx.selectionDays[DAY_EVERYDAY].entries;
    const SelectionEntry exclusion = selections.back();
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        forcedFullBackup = v.forcedFull;
        faultWindow = v.window;
        // What the merge leaves, the de-selection not begun.
        selections.pop_back();
        scanTheCopy(&layer, {v.call, INT_MAX, v.code});
        const std::string merged = versions();
        const std::string mergedWaiting = rows(VERSION_COLUMNS, "inodeID=0");
        const std::string mergedMarks = rows(VERSION_COLUMNS, "force_backup!=0");
        selections.push_back(exclusion);

        scanTheCopy(&layer, {v.call, INT_MAX, v.code});
        ASSERT_FALSE(anErrorWasLogged());
        const int calls = layer.counted();
        ASSERT_GT(calls, 0);
        const std::string clean = versions();
        const std::set<std::string> kept = storedVersions();
        // Every sync; the first write of each statement to each file.
        std::set<int> failing = layer.firstCallsOfStatements();
        for (int n = 1; v.call == FileCall::SYNC && n <= calls; n++) failing.insert(n);

        for (int n : failing) {
            SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
            int autocommitChanges = 0;
            scanTheCopy(&layer, {v.call, n, v.code}, &autocommitChanges);
            ASSERT_TRUE(layer.fired());
            if (!anErrorWasLogged()) {
                EXPECT_EQ(versions(), clean) << "a failure that is no Error leaves what a clean scan leaves";
                continue;
            }
            EXPECT_EQ(autocommitChanges, 0);
            // Each step's writes are one commit: all of them or none (a sync
            // that fails after the commit point fails a commit that holds).
            if (v.window == FaultWindow::MERGE) {
                EXPECT_THAT(rows(VERSION_COLUMNS, "inodeID=0"), AnyOf(Eq(""), Eq(mergedWaiting))) << "new versions";
                EXPECT_THAT(rows(VERSION_COLUMNS, "force_backup!=0"), AnyOf(Eq(""), Eq(mergedMarks))) << "marks";
            } else {
                EXPECT_THAT(versions(), AnyOf(Eq(merged), Eq(clean))) << "de-selections";
            }
            std::set<std::string> stored = storedVersions();
            for (const std::string& version : kept) EXPECT_EQ(stored.count(version), 1u) << version;
            closeDbHandle(&ctx.fsDb);
            ASSERT_EQ(openFSDB(dbPath.c_str(), &ctx.fsDb, 3, 1), 0);
            EXPECT_EQ(dbtest::quickCheck(db()), "ok");
        }
    }
}

TEST_F(MergeTest, CleanUpRemovesOrphansAndLeftoverWaitingVersions) {
    file("a.txt");
    select(SEL_INCLUDE, root);
    scan();
    markBackedUp(1);
    run("INSERT INTO Files (fileID,inodeID,shareBytes,dirID,bytes,date) VALUES (777,5,-1,1,1,1);");  // no Dirs entry
    run("INSERT INTO Files (fileID,inodeID,shareBytes,dirID,bytes,date) SELECT fileID,0,-1,dirID,1,2 FROM Files;");
    EXPECT_EQ(cleanUpFSDB(&ctx), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files;"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE inodeID=0;"), 0);
}

}  // namespace
