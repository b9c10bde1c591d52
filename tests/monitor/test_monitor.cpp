// The monitor's own pieces: texts and identifiers, file fingerprints, folder
// chains and launch lists, checked in a fresh ostrel.db.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "catalogue/ostreldb.h"
#include "foundation/sha256.h"
#include "monitor/monitor_int.h"
#include "support/test_support.h"
#include "sysdeps/launchlists.h"

using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Gives each test a new database in a folder of its own. The tests call the monitor's functions on
// db and then read the tables with the sqlite3 program, so they check what has reached the file
// and not what the monitor keeps in memory.
class MonitorDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        db = OpenMonitorDatabase(dir.file("ostrel.db").c_str(), &error);
        ASSERT_NE(db, nullptr) << error;
    }
    void TearDown() override {
        // The workers are stopped first, so that none is still at work when the database is
        // closed.
        StopFingerprintWorkers();
        CloseMonitorDatabase(db);
    }

    std::string query(const std::string& sql) {
        // -init /dev/null keeps a user's own sqlite3 settings from changing the output. Columns
        // are separated by "|" and each row ends with a line break, which the expected texts
        // include.
        return runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", dir.file("ostrel.db"), sql}).out;
    }

    TempDir dir;
    MonitorDb* db = nullptr;
};

TEST(MonitorTexts, CpuTimeTakesMinutesAndHoursWhenNeeded) {
    struct Case {
        uint64_t ms;
        const char* text;
    } cases[] = {{0, "0.000"}, {59999, "59.999"}, {60000, "1:00.000"}, {61500, "1:01.500"},
                 {3599999, "59:59.999"}, {3723004, "1:02:03.004"}};
    // 3723004 ms is 1 hour (3600000) + 2 minutes (120000) + 3.004 seconds. A unit is filled up to
    // two digits only when a larger one stands before it: 1:01.500, but 59.999.
    for (const Case& c : cases) EXPECT_EQ(cpuTimeText(c.ms), c.text) << c.ms;
    EXPECT_EQ(utcTimeText(0), "1970-01-01 00:00:00");
}

TEST(MonitorTexts, IdentifiersAreTheDigestsLastEightBytes) {
    // SHA-256 of no bytes ends in a495991b7852b855.
    EXPECT_EQ(IdFromText(""), (int64_t)0xa495991b7852b855ULL);
    uint8_t digest[32];
    // Both functions must give the same id for the same text.
    EXPECT_EQ(IdFromText("/usr/bin/"), hashTextToId("/usr/bin/", digest));
}

TEST(MonitorTexts, ValueAfterKeyReadsToTheLineEnd) {
    std::string info = "Identifier=com.example\r\nAuthority=A\nAuthority=B\nTeamIdentifier=not set";
    // Both the start of the search and the place where the last one ended: each hit moves it on,
    // so repeated keys come out in turn. It goes back to 0 before another key is looked up.
    size_t from = 0;
    // The carriage return before the line break is not part of the value.
    EXPECT_EQ(ValueAfterKey(info, "Identifier=", &from), "com.example");
    from = 0;
    EXPECT_EQ(ValueAfterKey(info, "Authority=", &from), "A");
    EXPECT_EQ(ValueAfterKey(info, "Authority=", &from), "B");
    EXPECT_EQ(ValueAfterKey(info, "Authority=", &from), "");
    from = 0;
    // The last line has no line break; the end of the text ends the value as well.
    EXPECT_EQ(ValueAfterKey(info, "TeamIdentifier=", &from), "not set");
}

TEST(MonitorFiles, HashesRegularFilesOnly) {
    TempDir dir;
    uint8_t digest[32], expected[32];
    // Filled with 7 so that the zeros expected below must have been written by the call.
    memset(digest, 7, sizeof digest);
    // A missing file counts as success with a digest of zeros, while a file of the wrong kind
    // gives -1.
    EXPECT_EQ(fileSha256(dir.file("missing").c_str(), digest), 0);
    EXPECT_EQ(digestToHex(digest), std::string(64, '0'));

    writeFile(dir.file("f"), "abc");
    sha256Buffer("abc", 3, expected);
    EXPECT_EQ(fileSha256(dir.file("f").c_str(), digest), 0);
    EXPECT_EQ(digestToHex(digest), digestToHex(expected));

    // A FIFO is never opened for reading in a way that could block.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(fileSha256(dir.file("fifo").c_str(), digest), -1);
    symlink(dir.file("f").c_str(), dir.file("link").c_str());
    // The link's target was hashed without trouble above, so it is the link itself that is
    // refused.
    EXPECT_EQ(fileSha256(dir.file("link").c_str(), digest), -1);
}

TEST(MonitorFiles, RecordsNameTheirLastComponent) {
    TempDir dir;
    FileRecord r;
    MakeFileRecord(&r, dir.path(), false);
    EXPECT_EQ(r.path, dir.path() + "/");
    EXPECT_EQ(r.name, std::filesystem::path(dir.path()).filename().string());
    EXPECT_TRUE(r.folder);
    // With false as the last argument the inode stays 0 although the folder exists; the call with
    // true below fills in inode and size.
    EXPECT_EQ(r.inode, 0);
    MakeFileRecord(&r, dir.path() + "/", false);
    // The name follows the path as it was given: a final slash stays in the name, and without one
    // the name has none, although r.path gets the slash added.
    EXPECT_EQ(r.name, std::filesystem::path(dir.path()).filename().string() + "/");
    writeFile(dir.file("f"), "abcd");
    MakeFileRecord(&r, dir.file("f"), true);
    EXPECT_EQ(r.name, "f");
    EXPECT_EQ(r.size, 4);
    EXPECT_NE(r.inode, 0);
    EXPECT_EQ(r.fileID, IdFromText(dir.file("f")));
}

TEST_F(MonitorDatabase, AFolderChainHangsFromTheRoot) {
    std::string chain = dir.file("a/b/c/");
    std::filesystem::create_directories(chain);
    int64_t id = RecordFolder(chain, db);
    EXPECT_EQ(id, IdFromText(chain));
    // The root's id is 0, the dirID at which each chain ends.
    EXPECT_EQ(RecordFolder("/", db), 0);
    EXPECT_EQ(RecordFolder(chain, db), id);  // nothing new the second time
    // Each level's row points to its parent's; the top level to 0.
    EXPECT_EQ(query("SELECT count(*) FROM Files f LEFT JOIN Files p ON p.fileID = f.dirID "
                    "WHERE f.dirID <> 0 AND p.fileID IS NULL;"),
              "0\n");
    // The search starts at 1 to skip the leading slash, and the + 1 keeps the slash that ends the
    // first level.
    std::string top = dir.path().substr(0, dir.path().find('/', 1) + 1);  // "/tmp/"
    EXPECT_EQ(query("SELECT dir || name FROM Files WHERE dirID = 0;"), top + "\n");
    EXPECT_EQ(query("SELECT name, dir, type FROM Files WHERE fileID = " + std::to_string(id) + ";"),
              "c/|" + dir.file("a/b/") + "|1\n");
    EXPECT_EQ(query("SELECT count(*) FROM Files;"), query("SELECT count(*) FROM Inodes;"));
}

TEST_F(MonitorDatabase, AnUnchangedExecutableIsNotHashedAgain) {
    std::string program = dir.file("tool");
    writeFile(program, "aaaa");
    // A fixed time lets the test rewrite the file and then make it look untouched.
    struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
    utimes(program.c_str(), times);
    FileRecord r;
    MakeFileRecord(&r, program, true);
    FingerprintFile(r, db);
    uint8_t digest[32];
    sha256Buffer("aaaa", 4, digest);
    std::string sql = "SELECT i.sha256, f.name, s.verify FROM Inodes i JOIN Files f ON f.inodeID = i.inodeID "
                      "JOIN Signatures s ON s.codesignID = f.codesignID;";
    // The stored verify text ends with a line break of its own and sqlite3 adds the row's, hence
    // the two at the end.
    EXPECT_EQ(query(sql), digestToHex(digest) + "|tool|code object is not signed at all\n\n");

    // Same size, time, owner and mode: the stored digest stands.
    writeFile(program, "bbbb");
    // Writing has moved the modification time; with it set back, only the content differs, as both
    // texts are four bytes long.
    utimes(program.c_str(), times);
    MakeFileRecord(&r, program, true);
    FingerprintFile(r, db);
    EXPECT_EQ(query("SELECT sha256 FROM Inodes WHERE inodeID = " + std::to_string(r.inode) + ";"),
              digestToHex(digest) + "\n");

    // A new time makes it count as changed.
    times[1].tv_sec++;
    // times[1] is the modification time, now 1600000001; the content is still "bbbb", so the new
    // digest shows that the file was read again.
    utimes(program.c_str(), times);
    MakeFileRecord(&r, program, true);
    FingerprintFile(r, db);
    sha256Buffer("bbbb", 4, digest);
    EXPECT_EQ(query("SELECT sha256, mtime FROM Inodes WHERE inodeID = " + std::to_string(r.inode) + ";"),
              digestToHex(digest) + "|1600000001\n");
}

TEST_F(MonitorDatabase, LaunchListsNameTheProgramTheyStart) {
    std::string units = dir.file("units/");
    // A folder among the launch lists must give no row: the count at the end stays at 2.
    std::filesystem::create_directories(units + "sub.d");
    writeFile(units + "tool.service", "[Service]\nExecStart=-/bin/true --flag\n");
    writeFile(units + "plain.target", "[Unit]\nDescription=no program\n");
    CaptureLaunchPlists(units, db);
    // The comparison with the program's id prints as 1 or 0, so the expected text needs no id. The
    // "-" before /bin/true is a systemd prefix and must not go into the path that the id is made
    // from.
    EXPECT_EQ(query("SELECT f.name, l.exefileID = " + std::to_string(IdFromText("/bin/true")) +
                    ", l.plist FROM LaunchPLists l JOIN Files f ON f.fileID = l.plfileID ORDER BY f.name;"),
              "plain.target|0|[Unit]\nDescription=no program\n\ntool.service|1|[Service]\nExecStart=-/bin/true "
              "--flag\n\n");
    EXPECT_EQ(query("SELECT count(*) FROM LaunchPLists WHERE exefileID = 0;"), "1\n");
    // A second pass over the same folder must not add the lists again.
    CaptureLaunchPlists(units, db);
    EXPECT_EQ(query("SELECT count(*) FROM LaunchPLists;"), "2\n");
}

TEST(MonitorLaunchLists, TheProgramIsTheFirstWordOfExecStart) {
    struct Case {
        const char* text;
        const char* program;
    } cases[] = {
        {"ExecStart=/usr/bin/a b c\n", "/usr/bin/a"},
        {"[Service]\n  ExecStart=@/usr/bin/a name\nExecStart=/usr/bin/b\n", "/usr/bin/a"},
        {"ExecStartPre=/bin/x\nExecStart=!!/bin/y", "/bin/y"},
        {"ExecStop=/bin/x\n", ""},
        {"ExecStart=\n", ""},
    };
    // The prefixes "@" and "!!" are dropped, the first ExecStart wins over a later one, and
    // ExecStartPre and ExecStop are not taken for it. Without a program the result is empty.
    for (const Case& c : cases) EXPECT_EQ(launchListProgram(c.text), c.program) << c.text;
}

}  // namespace
