// The words of a database failure: SQLite's text and the name of the code,
// the system's error where SQLite met one, the file, and for a full disk so
// and the room left; and the failure a handle met, told after its
// transaction was taken back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <regex>
#include <filesystem>
#include <string>
#include <thread>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "support/sqlite_faults.h"
#include "support/test_support.h"

using testsupport::TempDir;

namespace {

// The expected words as a pattern: "<free>" stands for a size text.
std::regex wordsPattern(const std::string& expected) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string pattern;
    for (size_t i = 0; i < expected.size(); i++) {
        if (expected.compare(i, 6, "<free>") == 0) {
            pattern += "[0-9]+(\\.[0-9]+)? (bytes|KB|MB|GB)";
            i += 5;
            continue;
        }
        if (special.find(expected[i]) != std::string::npos) pattern += '\\';
        pattern += expected[i];
    }
    return std::regex(pattern);
}

TEST(SqlFailureWords, EachCodeIsNamedWithWhatSqliteAndTheSystemSaid) {
    TempDir dir{"krels3sqlwords"};
    const std::string file = dir.file("fs.db");
    const std::string in = " in [" + file + "]";
    const std::string room = "; the disk is full: <free> free in [" + dir.path() + "]";
    const std::string readOnly = "; the file cannot be written (its disk is mounted read-only, or this user may not "
                                 "write it or its folder): make it writable and run the command again";
    const struct {
        SqlFailureFacts facts;
        std::string expected;
    } cases[] = {
        {{SQLITE_FULL, 0, "", file}, "database or disk is full (SQLITE_FULL)" + in + room},
        {{SQLITE_FULL, 0, "database or disk is full", file}, "database or disk is full (SQLITE_FULL)" + in + room},
        // A write the system refused for want of room is a full disk too.
        {{SQLITE_IOERR_WRITE, ENOSPC, "disk I/O error", file},
         "disk I/O error (SQLITE_IOERR_WRITE; system error 28: No space left on device)" + in + room},
        {{SQLITE_IOERR_WRITE, EIO, "disk I/O error", file},
         "disk I/O error (SQLITE_IOERR_WRITE; system error 5: Input/output error)" + in},
        {{SQLITE_IOERR_FSYNC, EDQUOT, "", file},
         "disk I/O error (SQLITE_IOERR_FSYNC; system error 122: Disk quota exceeded)" + in +
             "; the disk quota is used up: <free> free in [" + dir.path() + "]"},
        {{SQLITE_CORRUPT, 0, "database disk image is malformed", file},
         "database disk image is malformed (SQLITE_CORRUPT)" + in},
        // A system error beside a code that met no system call is left from
        // an earlier call: not shown. A file another connection holds is in
        // use (no process of another holds a lock on this one).
        {{SQLITE_BUSY, ENOSPC, "database is locked", file},
         "database is locked (SQLITE_BUSY)" + in +
             "; another connection holds it: it is in use, not damaged, and is left as it is; run the command "
             "again once that program has let it go"},
        // A file that may only be read: which one, and what to do.
        {{SQLITE_READONLY, 0, "", file}, "attempt to write a readonly database (SQLITE_READONLY)" + in + readOnly},
        {{SQLITE_READONLY_DIRECTORY, 0, "", file},
         "attempt to write a readonly database (SQLITE_READONLY_DIRECTORY)" + in + readOnly},
        {{SQLITE_IOERR_WRITE, EROFS, "disk I/O error", file},
         "disk I/O error (SQLITE_IOERR_WRITE; system error 30: Read-only file system)" + in + readOnly},
        {{SQLITE_CANTOPEN, EACCES, "unable to open database file", file},
         "unable to open database file (SQLITE_CANTOPEN; system error 13: Permission denied)" + in},
        // SQLite's own message names more than the code's standard text.
        {{SQLITE_ERROR, 0, "no such table: Files", file}, "no such table: Files (SQLITE_ERROR)" + in},
        {{SQLITE_ERROR, 0, "not an error", file}, "SQL logic error (SQLITE_ERROR)" + in},
        // An extended code this build does not know goes by its primary one.
        {{SQLITE_IOERR | (99 << 8), 0, "", file}, "disk I/O error (SQLITE_IOERR, code 25354)" + in},
        {{SQLITE_FULL, 0, "", ""}, "database or disk is full (SQLITE_FULL); the disk is full"},
    };
    for (const auto& c : cases) {
        std::string words = sqlFailureWords(c.facts);
        EXPECT_TRUE(std::regex_match(words, wordsPattern(c.expected))) << words << "\nexpected\n" << c.expected;
    }
}

// The failure a handle's connection met is told after a later statement
// succeeded there (the connection says "not an error" by then), on another
// thread than the one that met it, and a failure of another database in
// between is not taken for it.
TEST(SqlFailureWords, AHandleTellsItsOwnLastFailureWhateverCameAfter) {
    TempDir dir{"krels3sqlwords"};
    const std::string file = dir.file("vault0000.db"), other = dir.file("status.db");
    DbHandle handle, second;
    ASSERT_EQ(openDbOnDisk(&handle, file.c_str()), SQLITE_OK);
    ASSERT_EQ(openDbOnDisk(&second, other.c_str()), SQLITE_OK);
    ASSERT_EQ(execSQLRetry(handle.connection,
                           "CREATE TABLE Blocks (blockID INTEGER UNIQUE); INSERT INTO Blocks VALUES (7);", 0),
              SQLITE_OK);

    int rc = SQLITE_OK;
    std::thread([&] { rc = SqlStatement(handle.connection, "INSERT INTO Blocks VALUES (7);").run(); }).join();
    ASSERT_EQ(rc, SQLITE_CONSTRAINT);
    EXPECT_NE(execSQLRetry(second.connection, "INSERT INTO Nowhere VALUES (1);", 0), SQLITE_OK);
    ASSERT_EQ(SqlStatement(handle.connection, "SELECT COUNT(*) FROM Blocks;").first(), SQLITE_ROW);

    EXPECT_EQ(databaseFailureText(&handle, rc),
              "UNIQUE constraint failed: Blocks.blockID (SQLITE_CONSTRAINT_UNIQUE) in [" + file + "]");
    // Asked with no handle, the words are the thread's last failure of
    // that code.
    EXPECT_EQ(databaseFailureText(nullptr, SQLITE_ERROR),
              "no such table: Nowhere (SQLITE_ERROR) in [" + other + "]");
    closeDbHandle(&second);
    closeDbHandle(&handle);

    // A file that cannot be opened is told by its file, once its
    // connection is gone.
    const std::string notAFile = dir.file("a-folder");
    std::filesystem::create_directories(notAFile);
    DbHandle folder;
    int opened = openDbOnDisk(&folder, notAFile.c_str());
    ASSERT_NE(opened, SQLITE_OK);
    std::string words = databaseFileFailureText(notAFile, opened);
    EXPECT_EQ(words.rfind("unable to open database file (SQLITE_CANTOPEN", 0), 0u) << words;
    EXPECT_NE(words.find(") in [" + notAFile + "]"), std::string::npos) << words;
}

// A write that finds no room: the words name the full disk and the room
// left on it, and the database's file.
TEST(SqlFailureWords, AWriteThatFindsNoRoomNamesTheFullDisk) {
    TempDir dir{"krels3sqlwords"};
    const std::string file = dir.file("fs.db");
    testsupport::SqliteFaultLayer layer("fs.db");
    DbHandle handle;
    ASSERT_EQ(openDbOnDisk(&handle, file.c_str()), SQLITE_OK);
    layer.arm({testsupport::FileCall::WRITE, 1, SQLITE_FULL});
    int rc = execSQLRetry(handle.connection, "CREATE TABLE Files (fileID INTEGER);", 0);
    layer.disarm();
    ASSERT_EQ(rc, SQLITE_FULL);
    std::string words = databaseFailureText(&handle, rc);
    EXPECT_TRUE(std::regex_match(words, wordsPattern("database or disk is full (SQLITE_FULL) in [" + file +
                                                     "]; the disk is full: <free> free in [" + dir.path() + "]")))
        << words;
    closeDbHandle(&handle);
}

}  // namespace
