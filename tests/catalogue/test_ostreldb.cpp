// ostrel.db: its schema, its private mode, and rows that keep their texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalogue/db_test_util.h"
#include "catalogue/ostreldb.h"

using dbtest::shell;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

class OstrelDbTest : public ::testing::Test {
protected:
    MonitorDb* open() {
        // Uses EXPECT because ASSERT needs a function returning void, so each caller must still
        // assert that the pointer is not null.
        std::string error;
        MonitorDb* db = OpenMonitorDatabase(path.c_str(), &error);
        EXPECT_NE(db, nullptr) << error;
        return db;
    }
    TempDir dir;
    // Built from dir, so it must stay declared after it.
    std::string path = dir.file("ostrel.db");
};

TEST_F(OstrelDbTest, SchemaIsMadeOnceAndRowsStay) {
    MonitorDb* db = open();
    ASSERT_NE(db, nullptr);
    // The key packs 501 into the upper 32 bits and 20 into the lower ones, giving 2151778615316.
    // The apostrophe, double quotes and newline are characters that would break or change SQL text
    // pasted together without quoting.
    MonitorUserRow user{(int64_t)(501LL << 32 | 20), 501, 20, "o'brien", "staff \"x\"\n"};
    // The results are SQLite's step codes: 101 (SQLITE_DONE) means no such row, 100 (SQLITE_ROW)
    // means one was found.
    EXPECT_EQ(findMonitorUser(db, user.userID, nullptr), 101);
    EXPECT_EQ(insertMonitorUser(db, user, nullptr), 0);
    EXPECT_EQ(findMonitorUser(db, user.userID, nullptr), 100);
    CloseMonitorDatabase(db);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Ordering by rowid lists the tables as sqlite_master holds them, so a change in their order
    // fails here as well as a missing table.
    EXPECT_EQ(shell(path, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                          "ORDER BY rowid);"),
              "FileEvents,Files,Inodes,LaunchPLists,NetEvents,Owners,Processes,Signatures,Users");
    // SQLite keeps the CREATE text as it was written, so the two spaces before userID are part of
    // what is compared.
    EXPECT_NE(shell(path, "SELECT sql FROM sqlite_master WHERE name='Inodes';").find("sha256 TEXT,  userID"),
              std::string::npos);
    EXPECT_EQ(shell(path, "PRAGMA encoding;"), "UTF-8");

    db = open();  // a second start changes nothing
    ASSERT_NE(db, nullptr);
    CloseMonitorDatabase(db);
    EXPECT_EQ(shell(path, "SELECT count(*) FROM sqlite_master;"), "18");
    // The comparison happens inside SQL, giving 1 for each equal text, so no newline has to
    // survive the shell's output.
    EXPECT_EQ(shell(path, "SELECT uname = 'o''brien', gname = 'staff \"x\"' || char(10) FROM Users;"), "1|1");
}

TEST_F(OstrelDbTest, EventsAreCountedPerKey) {
    MonitorDb* db = open();
    ASSERT_NE(db, nullptr);
    MonitorFileEventKey key{42, "mod"};
    // Starting at -1 shows that a lookup without a match still writes 0.
    int64_t num = -1;
    EXPECT_EQ(findMonitorFileEvents(db, key, &num, nullptr), 101);
    EXPECT_EQ(num, 0);
    EXPECT_EQ(insertMonitorFileEvent(db, key, 7, nullptr), 0);
    // The key stays the same while file 8 replaces 7 and the count becomes 2, as the row read at
    // the end confirms.
    EXPECT_EQ(updateMonitorFileEvents(db, key, 8, 2, nullptr), 0);
    EXPECT_EQ(findMonitorFileEvents(db, key, &num, nullptr), 100);
    EXPECT_EQ(num, 2);

    MonitorNetEventKey net{9, "cnct", 443, "::1"};
    EXPECT_EQ(insertMonitorNetEvent(db, net, "localhost", nullptr), 0);
    EXPECT_EQ(updateMonitorNetEvents(db, net, 3, nullptr), 0);
    // The port belongs to the key, so changing it alone must miss the row stored for 443.
    net.port = 80;
    EXPECT_EQ(findMonitorNetEvents(db, net, &num, nullptr), 101);
    CloseMonitorDatabase(db);
    EXPECT_EQ(shell(path, "SELECT processID, op, fileID, num FROM FileEvents;"), "42|mod|8|2");
    EXPECT_EQ(shell(path, "SELECT fileID, op, port, ip, num, host FROM NetEvents;"), "9|cnct|443|::1|3|localhost");
}

TEST_F(OstrelDbTest, AFileThatIsNoDatabaseIsRefusedByName) {
    writeFile(path, std::string(4096, 'x'));
    std::string error;
    EXPECT_EQ(OpenMonitorDatabase(path.c_str(), &error), nullptr);
    // Position 0 demands that the message begins with this text, not merely that it contains it.
    EXPECT_EQ(error.find("cannot set up " + path), 0u) << error;
}

}  // namespace
