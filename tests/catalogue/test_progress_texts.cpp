/*
 * Checks the wording of sizes, durations and progress messages against exact expected strings. The
 * two formatting tests call their functions directly, while the others log through a context into
 * a temporary run log and read the messages back from that file. The fixture resets the logger
 * around each test and strips the page header, time stamps and line breaks, so that only level and
 * text are compared. Since the messages embed formatted sizes and times, a change in either
 * formatter also shows up in the log tests.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "catalogue/progress_texts.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/timeutil.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

// Kilobytes are cut off, so 999999 gives 999 KB, while megabytes are rounded to one decimal and
// gigabytes to two. Gigabytes are the largest unit, even for the highest 64-bit value. With
// powersoftwo set the steps are 1024, so 1048575 is still 1023 KB. A null context is accepted too.
TEST(SizeText, UnitBoundariesAndRounding) {
    EngineContext decimal, binary;
    binary.powersoftwo = 1;
    struct Case {
        const EngineContext* ctx;
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {&decimal, 0, "0 bytes"},
        {&decimal, 999, "999 bytes"},
        {&decimal, 1000, "1 KB"},
        {&decimal, 999999, "999 KB"},
        {&decimal, 1000000, "1.0 MB"},
        {&decimal, 1940000, "1.9 MB"},
        {&decimal, 1950000, "2.0 MB"},  // halves up
        {&decimal, 1960000, "2.0 MB"},
        {&decimal, 999999999, "1000.0 MB"},  // unit chosen before rounding
        {&decimal, 1000000000, "1.00 GB"},
        {&decimal, 2500000000ULL, "2.50 GB"},
        {&decimal, 18446744073709551615ULL, "18446744073.71 GB"},
        {&binary, 1023, "1023 bytes"},
        {&binary, 1024, "1 KB"},
        {&binary, 1048575, "1023 KB"},
        {&binary, 1048576, "1.0 MB"},
        {&binary, 1073741824ULL * 3 / 2, "1.50 GB"},
        {nullptr, 1500, "1 KB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatSize(c.ctx, c.bytes), c.text) << c.bytes;
}

TEST(DurationText, UnitBoundaries) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0.000 seconds"},         {59.5, "59.500 seconds"},   {59.9999, "60.000 seconds"},
        {60, "1:00 minutes"},         {61.9, "1:01 minutes"},     {3599.99, "59:59 minutes"},
        {3600, "1:00:00 hours"},      {3725, "1:02:05 hours"},    {90061, "25:01:01 hours"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
}

// The run log's message texts, each as "<level name>: <text>".
class ProgressLines : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        setLogPath(dir.file("run.html"));
        // Compression selects the label "compressed-storage"; with 0 the file lines say "storage".
        ctx.compression = 1;
    }
    // Runs before the members are destroyed, so the logger is reset while the temporary folder
    // still exists.
    void TearDown() override { resetLogger(); }
    // Reads the whole log back and returns its messages in the order written. A log without a
    // closing head tag yields an empty list, which then fails the comparison.
    std::vector<std::string> lines() {
        std::string all = readFile(dir.file("run.html"));
        size_t at = all.find("</head>\n");
        // 8 is the length of the closing head tag and its newline, so reading starts at the first
        // line after the header.
        std::istringstream in(at == std::string::npos ? "" : all.substr(at + 8));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // The first "] " ends the time stamp. Searching from the left matters because messages
            // hold brackets of their own, such as "[  7] ". The break tag is searched from the
            // right, so that the one ending the line is taken.
            size_t stamp = line.find("] ");
            size_t br = line.rfind("<br>");
            // The last condition keeps the unsigned length below from wrapping around. Lines
            // without a stamp, such as separators, are skipped.
            if (stamp != std::string::npos && br != std::string::npos && br >= stamp + 2)
                out.push_back(line.substr(stamp + 2, br - stamp - 2));
        }
        return out;
    }
    TempDir dir;
    EngineContext ctx;
};

// Month, day, hour, minute and second all differ, so two swapped fields would show in the expected
// 2021/03/04 05:06:07.
FileTime modifyDate() {
    SystemTime t;
    t.year = 2021;
    t.month = 3;
    t.day = 4;
    t.hour = 5;
    t.minute = 6;
    t.second = 7;
    FileTime ft;
    SystemTimeToFileTime(&t, &ft);
    return ft;
}

TEST_F(ProgressLines, BackedUpFileLines) {
    // Nothing transferred and nothing stored is reported as a link to a duplicate. The file number
    // is padded to the width of the total, so 7 of 120 becomes "[  7]".
    logBackedUpFileLine(&ctx, LOG_BACKUP,
                        {.name = "/a.txt",
                         .size = 2000,
                         .bytesTransferred = 0,
                         .bytesStored = 0,
                         .seconds = 1.5,
                         .fileNumber = 7,
                         .totalFiles = 120,
                         .modifyDate = modifyDate()});
    // The transferred part is left out when it equals the stored size.
    logBackedUpFileLine(&ctx, LOG_BACKUP,
                        {.name = "/b",
                         .size = 100,
                         .bytesTransferred = 100,
                         .bytesStored = 100,
                         .seconds = 0.25,
                         .fileNumber = 8,
                         .totalFiles = 120,
                         .modifyDate = modifyDate()});
    // 10 of 100 stored bytes were transferred, which makes 90.00% savings.
    logBackedUpFileLine(&ctx, LOG_BACKUP,
                        {.name = "/c",
                         .size = 100,
                         .bytesTransferred = 10,
                         .bytesStored = 100,
                         .seconds = 61,
                         .fileNumber = 9,
                         .totalFiles = 120,
                         .modifyDate = modifyDate()});
    // At a level other than LOG_BACKUP the word "Backup" is put before the number. Transferring
    // 300 bytes for 100 stored would give negative savings, and 0.01% is printed instead. Number
    // 10 exceeds the one-digit width of total 9 and is printed whole.
    logBackedUpFileLine(&ctx, LOG_INFO,
                        {.name = "/d",
                         .size = 100,
                         .bytesTransferred = 300,
                         .bytesStored = 100,
                         .seconds = 0,
                         .fileNumber = 10,
                         .totalFiles = 9,
                         .modifyDate = modifyDate()});
    ctx.compression = 0;
    logBackedUpFileLine(&ctx, LOG_BACKUP,
                        {.name = "/e",
                         .size = 100,
                         .bytesTransferred = 0,
                         .bytesStored = 0,
                         .seconds = 0,
                         .fileNumber = 1,
                         .totalFiles = 1,
                         .modifyDate = modifyDate()});
    std::vector<std::string> expected = {
        "Backup  :    [  7] \"/a.txt\" with modify date [2021/03/04 05:06:07] size[2 KB] "
        "compressed-storage[(link to duplicate)] time[1.500 seconds]",
        "Backup  :    [  8] \"/b\" with modify date [2021/03/04 05:06:07] size[100 bytes] "
        "compressed-storage[100 bytes] time[0.250 seconds]",
        "Backup  :    [  9] \"/c\" with modify date [2021/03/04 05:06:07] size[100 bytes] "
        "compressed-storage[100 bytes] transferred[10 bytes (90.00% delta-differential savings)] time[1:01 minutes]",
        "Info    :    Backup [10] \"/d\" with modify date [2021/03/04 05:06:07] size[100 bytes] "
        "compressed-storage[100 bytes] transferred[300 bytes (0.01% delta-differential savings)] "
        "time[0.000 seconds]",
        "Backup  :    [1] \"/e\" with modify date [2021/03/04 05:06:07] size[100 bytes] "
        "storage[(link to duplicate)] time[0.000 seconds]",
    };
    // Comparing the complete list also catches extra, missing or reordered messages.
    EXPECT_EQ(lines(), expected);
}

TEST_F(ProgressLines, LinkAndRestoredFileLines) {
    logBackedUpLinkLine(&ctx, LOG_BACKUP, "/l", "/target", 3, 15, modifyDate());
    // The scan level adds the word "Backup", as the info level does for files.
    logBackedUpLinkLine(&ctx, LOG_SCAN, "/l", "/target", 3, 15, modifyDate());
    // Size comes before transferred bytes, then file number, seconds and total. The next call, at
    // the backup level, gains the word "Restore" and shows that equal sizes still print the
    // transferred part, unlike backup lines.
    logRestoredFileLine(&ctx, LOG_RESTORE, "/r", 1500000, 1000, 2, 0.5, 100);
    logRestoredFileLine(&ctx, LOG_BACKUP, "/r", 5, 5, 2, 0.5, 100);
    std::vector<std::string> expected = {
        "Backup  :    [ 3] \"/l\" with modify date [2021/03/04 05:06:07] as link reference to \"/target\"",
        "Scan    :    Backup [ 3] \"/l\" with modify date [2021/03/04 05:06:07] as link reference to \"/target\"",
        "Restore :    [  2] \"/r\" size[1.5 MB] transferred[1 KB] time[0.500 seconds]",
        "Backup  :    Restore [  2] \"/r\" size[5 bytes] transferred[5 bytes] time[0.500 seconds]",
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(ProgressLines, StartLines) {
    logBackupStart(&ctx, LOG_BACKUP, 0, 0, 0);
    logBackupStart(&ctx, LOG_BACKUP, 1, 2000, 0);
    // Links are added to the files here: 3 + 2 gives "approximately 5 files". The next call
    // reaches the same 5 as 4 + 1 and checks the singular "1 link".
    logBackupStart(&ctx, LOG_BACKUP, 3, 5000, 2);
    logBackupStart(&ctx, LOG_BACKUP, 4, 5000, 1);
    // A restore writes its heading as a message of its own first. Its file count stays 3, without
    // the 2 links added.
    logRestoreStart(&ctx, LOG_RESTORE, 3, 5000, 2, "Restore of 2021-03-04");
    // With links but no files, the links are named as what is restored.
    logRestoreStart(&ctx, LOG_RESTORE, 0, 10, 1, "H");
    logRestoreStart(&ctx, LOG_RESTORE, 1, 10, 0, "H");
    // The heading appears even when there is nothing to restore.
    logRestoreStart(&ctx, LOG_RESTORE, 0, 0, 0, "H");
    std::vector<std::string> expected = {
        "Backup  : No files selected for backup have changed since last backup",
        "Backup  : Backing up 1 file (2 KB)",
        "Backup  : Backing up approximately 5 files (5 KB) (including 2 links)",
        "Backup  : Backing up approximately 5 files (5 KB) (including 1 link)",
        "Restore : Restore of 2021-03-04",
        "Restore : Restoring 3 files (5 KB) (including 2 links)",
        "Restore : H",
        "Restore : Restoring 1 link (10 bytes)",
        "Restore : H",
        "Restore : Restoring 1 file (10 bytes)",
        "Restore : H",
        "Restore : No files selected to restore",
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(ProgressLines, SummaryLines) {
    logBackupSummary(&ctx, LOG_BACKUP,
                     {.filesDone = 0,
                      .totalFiles = 0,
                      .filesWithErrors = 0,
                      .bytesProcessed = 0,
                      .seconds = 1,
                      .totalBytes = 0,
                      .bytesTransferred = 0,
                      .bytesAdded = 0,
                      .links = 0});  // nothing to say
    // The link counts as a file on both sides, turning 3 of 3 into 4 of 4. Without errors the text
    // starts with "Successfully".
    logBackupSummary(&ctx, LOG_BACKUP,
                     {.filesDone = 3,
                      .totalFiles = 3,
                      .filesWithErrors = 0,
                      .bytesProcessed = 3000,
                      .seconds = 2,
                      .totalBytes = 3000,
                      .bytesTransferred = 1000,
                      .bytesAdded = 500,
                      .links = 1});
    // An error changes the wording and adds a second message with the number of skipped files. 75
    // seconds print as 1:15 minutes.
    logBackupSummary(&ctx, LOG_BACKUP,
                     {.filesDone = 2,
                      .totalFiles = 3,
                      .filesWithErrors = 1,
                      .bytesProcessed = 2000,
                      .seconds = 75,
                      .totalBytes = 3000,
                      .bytesTransferred = 1000,
                      .bytesAdded = 500,
                      .links = 0});
    logRestoreSummary(&ctx, LOG_RESTORE, 0, 0, 0, 0, 1, 0, 0);  // nothing, whatever the links
    // The closing "Completed with" message is written with 0 errors as well; the next call adds
    // the skipped files to the first message.
    logRestoreSummary(&ctx, LOG_RESTORE, 4, 4, 0, 4000, 1, 10, 4000);
    logRestoreSummary(&ctx, LOG_RESTORE, 3, 4, 1, 3000, 1, 10, 4000);
    // The last argument is the number of inaccessible files, and 0 writes nothing. The 5 and 5000
    // do not appear in the text.
    logInaccessibleFiles(&ctx, LOG_SCAN, 5, 5000, 0);
    logInaccessibleFiles(&ctx, LOG_SCAN, 5, 5000, 2);
    std::vector<std::string> expected = {
        "Backup  : Successfully backed up 4 of 4 files, 3 KB of 3 KB processed (1 KB transferred) of using "
        "500 bytes additional storage and taking 2.000 seconds",
        "Backup  : Backed up 2 of 3 files, 2 KB of 3 KB processed (1 KB transferred) using 500 bytes of "
        "additional storage and taking 1:15 minutes",
        "Backup  : Errors: 1 files were skipped due to errors",
        "Restore : 4 of 4 files restored, 4 KB of 4 KB processed (10 bytes transferred) and taking 1.000 seconds",
        "Restore : Completed with 0 errors",
        "Restore : 3 of 4 files restored, 3 KB of 4 KB processed (10 bytes transferred) and taking 1.000 seconds "
        "where 1 files were skipped due to errors",
        "Restore : Completed with 1 errors",
        "Scan    : 2 selected files cannot be accessed for backup or sharing",
    };
    // The separator is missing from this list because lines() skips lines without a stamp, so the
    // check after it reads the raw file.
    EXPECT_EQ(lines(), expected);
    // The inaccessible-files line follows a separator.
    EXPECT_NE(readFile(dir.file("run.html")).find("<br>\n<br>\n["), std::string::npos);
}

}  // namespace
