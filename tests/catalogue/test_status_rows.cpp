// The progress and message rows of a session and their throttles, on a
// standing clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/status_test_util.h"

using namespace statustest;

namespace {

using StatusRows = StatusTest;

const char NOTICE[] = "32 errors reached, please see corresponding logfile for additional errors";

TEST_F(StatusRows, MessageRowsStopAtThirtyTwoAndANotice) {
    start();
    for (int i = 1; i <= 34; i++) logMessage(nullptr, LOG_ERROR, "error %d", i);
    EXPECT_EQ(count("SELECT count(*) FROM Message"), 33);
    EXPECT_EQ(query("SELECT msg FROM Message WHERE rowid=32"), "error 32");
    EXPECT_EQ(query("SELECT msg FROM Message WHERE rowid=33"), NOTICE);
    EXPECT_EQ(sessionErrorCount.load(), 34u);

    // The interruption is recorded even past the cap.
    logMessage(nullptr, LOG_INTERRUPT, "SIGTERM signal received, exiting gracefully");
    EXPECT_EQ(count("SELECT count(*) FROM Message"), 33);
    EXPECT_EQ(query("SELECT stage, retcode, errors FROM Session"), "interrupted|-999|35");
}

TEST_F(StatusRows, MessageKindsAndTheirCounts) {
    start();
    logMessage("/x/it's \"q\".txt", LOG_WARNING, "can't read \"q\"");
    logMessage(nullptr, LOG_INFO, "an info line");
    logMessage(nullptr, -LOG_ERROR, "a log-only error");
    EXPECT_EQ(query("SELECT type, msg, fname FROM Message"), "Warning|cant read q|/x/it's \"q\".txt");
    EXPECT_EQ(sessionWarningCount.load(), 1u);
    EXPECT_EQ(sessionErrorCount.load(), 0u);
    ASSERT_EQ(posted().size(), 1u);  // from its own record, past the throttle
    EXPECT_EQ(posted()[0].kind, "Message");
    EXPECT_EQ(posted()[0].m_type, "Warning");

    logMessage(nullptr, LOG_INTERRUPT, "SIGUSR1 signal received, exiting gracefully");
    EXPECT_EQ(query("SELECT type FROM Message WHERE rowid=2"), "Interrupt");
    EXPECT_EQ(query("SELECT stage, retcode FROM Session"), "interrupted|-999");
    EXPECT_EQ(posted().back().stage, "interrupted");
    EXPECT_EQ(posted().back().ret_code, -999);
}

// What the settings load logs as an Error or a Fatal Error, before any
// session, is counted once and recorded when the session begins, after its
// start: status.db, the portals and the run's own list of its rows (the
// mail's when status.db cannot take them). Warnings are counted only.
TEST_F(StatusRows, ErrorsBeforeTheSessionAreCountedOnceAndRecordedWhenItBegins) {
    logMessage(nullptr, LOG_ERROR, "too early");
    logMessage(nullptr, LOG_WARNING, "a note of the load");
    EXPECT_EQ(sessionErrorCount.load(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM Message"), 0);
    EXPECT_TRUE(posted().empty());
    ASSERT_EQ(status_session_start(&ctx, "Backup", "beginning"), 0);
    EXPECT_EQ(query("SELECT type, msg FROM Message"), "Error|too early");
    EXPECT_EQ(sessionErrorCount.load(), 1u);
    ASSERT_EQ(posted().size(), 2u);
    EXPECT_EQ(posted()[0].kind, "Connection");
    EXPECT_EQ(posted()[1].kind, "Message");
    EXPECT_EQ(posted()[1].message, "too early");
    std::vector<SessionMessage> kept = sessionMessagesRecorded(25);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].text, "too early");
}

TEST_F(StatusRows, SelectionsKeepTheirTexts) {
    start();
    status_selection(&ctx, 1, SEL_INCLUDE, "/krels3.sel", "/home/it's \"mine\"", 1);
    status_selection(&ctx, 2, SEL_EXCLUDE_PATTERN, "@", "*.tmp", 0);
    status_selection(&ctx, 3, SEL_AT, "/krels3.sel", "@5", 0);
    EXPECT_EQ(query("SELECT num, op, src, sel, recursive FROM Selections ORDER BY num"),
              "1|+|Registry: /krels3.sel|/home/it's \"mine\"|1\n2|!||*.tmp|0");
    EXPECT_NE(testsupport::readFile(logPath).find("IGNORING 5 src[/krels3.sel] sel[@5]"), std::string::npos);
}

TEST_F(StatusRows, ScanProgressWritesPerTenSecondsOrEvery239Items) {
    start();
    status_scan(&ctx, 1, 2, SEL_INCLUDE, "/home");
    for (int i = 0; i < 10; i++) status_scan_progress(&ctx);
    EXPECT_EQ(query("SELECT processed FROM Scan"), "1");
    for (int i = 10; i < 239; i++) status_scan_progress(&ctx);
    EXPECT_EQ(query("SELECT processed FROM Scan"), "239");
    status_scan_progress(&ctx);
    at(10);
    status_scan_progress(&ctx);
    EXPECT_EQ(query("SELECT processed FROM Scan"), "241");
}

// The scan's writer thread held inside its first send, with the status
// lock, until the test lets it go. A write made on the test's own thread
// would hold it for ever: the hold gives up after a while and says so.
struct HeldWrite {
    std::promise<void> inside;
    std::promise<void> release;
    bool gaveUp = false;
};
HeldWrite* heldWrite = nullptr;
void holdFirstSend() {
    HeldWrite* h = std::exchange(heldWrite, nullptr);
    if (!h) return;
    h->inside.set_value();
    h->gaveUp = h->release.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready;
}

// The counts of the Scan rows sent to the storage service, in order; a
// selection's row is marked with "+".
std::vector<std::string> sentScanCounts() {
    std::vector<std::string> out;
    for (const std::string& text : sent()) {
        if (text.find("Scan SET") == std::string::npos) continue;
        size_t at = text.find("processed=") + 10;
        std::string count = text.substr(at, text.find_first_not_of("0123456789", at) - at);
        out.push_back(text.find("selname=") != std::string::npos ? count + "+" : count);
    }
    return out;
}

TEST_F(StatusRows, ScanWriterThreadWritesWhileTheWalkGoesOnAndTheLatestWaitingWriteWins) {
    start();
    status_scan(&ctx, 1, 2, SEL_INCLUDE, "/home");
    sent().clear();
    posted().clear();
    HeldWrite hold;
    heldWrite = &hold;
    insideSend() = holdFirstSend;
    status_scan_writer_start();
    status_scan_progress(&ctx);  // the first write: posted and sent, and held there
    hold.inside.get_future().wait();

    // The walk must not wait for the writer's status lock. A new minute
    // brings a posted write; the step's write replaces it and keeps its post.
    at(60);
    Background([this] {
        for (int i = 2; i <= 239; i++) status_scan_progress(&ctx);
    }).mustFinish();
    hold.release.set_value();
    for (int i = 240; i <= 300; i++) status_scan_progress(&ctx);  // within the throttle
    status_scan_writer_stop();
    insideSend() = nullptr;

    EXPECT_FALSE(hold.gaveUp);
    EXPECT_EQ(sentScanCounts(), (std::vector<std::string>{"1", "239"}));
    ASSERT_FALSE(posted().empty());
    EXPECT_EQ(posted().back().t_files, 239u);
    // The stop leaves the row with the last count, on status.db only.
    EXPECT_EQ(query("SELECT processed FROM Scan"), "300");

    // Without the thread the rows are written on the caller's thread again.
    at(120);
    status_scan_progress(&ctx);
    EXPECT_EQ(query("SELECT processed FROM Scan"), "301");
}

TEST_F(StatusRows, ScanRowOfANewSelectionIsNotFollowedByAnOlderCount) {
    start();
    status_scan(&ctx, 1, 2, SEL_INCLUDE, "/home");
    HeldWrite hold;
    heldWrite = &hold;
    insideSend() = holdFirstSend;
    status_scan_writer_start();
    status_scan_progress(&ctx);  // processed=1, held inside its send
    hold.inside.get_future().wait();
    at(10);
    status_scan_progress(&ctx);  // processed=2 waits for the writer
    for (int i = 3; i <= 5; i++) status_scan_progress(&ctx);  // within the throttle
    // The next selection's row shows 5: whichever thread gets the lock
    // first, the waiting 2 must not be written after it.
    Background scan([this] { status_scan(&ctx, 2, 2, SEL_INCLUDE, "/srv"); });
    hold.release.set_value();
    scan.mustFinish();
    status_scan_writer_stop();
    insideSend() = nullptr;
    EXPECT_FALSE(hold.gaveUp);
    EXPECT_EQ(query("SELECT processed, selname FROM Scan"), "5|/srv");
    std::vector<std::string> counts = sentScanCounts();
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), "5+");
    EXPECT_EQ(counts.front(), "1");
}

TEST_F(StatusRows, BackupStageWritesPerSecondAndPostsPerTenSeconds) {
    start();
    status_backup_progress(&ctx, {.phase = "transferring",
                                  .totalFiles = 2,
                                  .totalBytes = 100,
                                  .filesDone = 1,
                                  .bytesDone = 10,
                                  .itemName = "/a",
                                  .itemTotal = 10,
                                  .itemDone = 5,
                                  .sourceBytes = 10,
                                  .stage = "backing up"});
    status_session_touch();  // this minute's touch is done
    posted().clear();
    at(1);
    status_backup_stage("compressing", 10);
    status_backup_stage("encrypting", 20);  // same second: dropped
    EXPECT_EQ(query("SELECT stage, perc FROM Backup"), "compressing|10");
    EXPECT_EQ(posted().size(), 1u);
    at(2);
    status_backup_stage("encrypting", 20);  // same ten seconds: written, not posted
    EXPECT_EQ(query("SELECT stage, perc FROM Backup"), "encrypting|20");
    EXPECT_EQ(posted().size(), 1u);
    at(12);
    status_backup_stage("de-duping", 30);
    ASSERT_EQ(posted().size(), 2u);
    EXPECT_EQ(posted()[1].stage, "de-duping");
    EXPECT_EQ(posted()[1].t_perc, 30u);
}

TEST_F(StatusRows, BackupProgressFilterAndThrottle) {
    start();
    status_backup_progress(&ctx, {.phase = "checking",
                                  .totalFiles = 2,
                                  .totalBytes = 100,
                                  .itemName = "/a",
                                  .itemTotal = 10,
                                  .sourceBytes = 1000,
                                  .stage = "backing up"});
    EXPECT_EQ(count("SELECT count(*) FROM Backup"), 0);
    status_backup_progress(&ctx, {.phase = "TRANSFERRING blocks",
                                  .totalFiles = 4,
                                  .totalBytes = 1000,
                                  .filesDone = 2,
                                  .bytesDone = 500,
                                  .itemName = "/a/b",
                                  .itemTotal = 100,
                                  .itemDone = 50,
                                  .sourceBytes = 1000,
                                  .stage = "backing up"});
    EXPECT_EQ(query("SELECT stage, percent_files, percent_bytes, inprogress_file, cur_file_transfer_percent FROM Backup"),
              "TRANSFERRING blocks|50|50|2|50");
    EXPECT_EQ(query("SELECT stage FROM Session"), "backing up");
    status_backup_progress(&ctx, {.phase = "transferring",
                                  .totalFiles = 4,
                                  .totalBytes = 1000,
                                  .filesDone = 3,
                                  .bytesDone = 700,
                                  .itemName = "/a/c",
                                  .itemTotal = 100,
                                  .itemDone = 50,
                                  .sourceBytes = 1000,
                                  .stage = "backing up"});
    EXPECT_EQ(query("SELECT inprogress_name FROM Backup"), "/a/b");  // same second
    status_backup_progress(&ctx, {.phase = "transferring",
                                  .totalFiles = 4,
                                  .totalBytes = 1000,
                                  .filesDone = 4,
                                  .bytesDone = 1000,
                                  .itemName = "",
                                  .itemTotal = 100,
                                  .itemDone = 100,
                                  .sourceBytes = 1000,
                                  .stage = "done",
                                  .finalCall = 1});
    EXPECT_EQ(query("SELECT inprogress_file, percent_bytes FROM Backup"), "3|100");  // a final call always writes
}

TEST_F(StatusRows, RestorePercentCountsTheFileBeforeAndNeverUnderflows) {
    start();
    status_restore_progress(&ctx, {.phase = "transferring", .totalFiles = 10, .filesDone = 5, .itemName = "/r"});
    EXPECT_EQ(query("SELECT percent_files, percent_bytes FROM Restore"), "40|100");
    at(1);
    status_restore_progress(&ctx, {.phase = "transferring", .totalFiles = 10, .itemName = "/r"});
    EXPECT_EQ(query("SELECT percent_files FROM Restore"), "0");
}

TEST_F(StatusRows, SyncProgressWaitsForBlocksOrPercentAndEstimatesTimeLeft) {
    start();
    status_sync_start(&ctx, 0, 1000, 0, 97000, "synchronizing");
    at(60);
    status_sync_progress(&ctx, 96, 96);  // not 97 blocks on, percent unchanged: only the touch
    EXPECT_EQ(query("SELECT curblock FROM Sync"), "0");
    posted().clear();
    at(100);
    status_sync_progress(&ctx, 500, 48500);
    EXPECT_EQ(query("SELECT curblock, curbytes FROM Sync"), "500|48500");
    ASSERT_FALSE(posted().empty());
    // Half done after 100 seconds: 100 seconds left.
    EXPECT_EQ(posted().back().xfer_eta_sec, 100u);
    EXPECT_EQ(posted().back().xfer_i_perc, 50u);
}

TEST_F(StatusRows, StorageAndThroughputRows) {
    start();
    ctx.dolocal = 0;
    ctx.rmethod[1] = METHOD_S3;
    ctx.rindices = 0x5;
    ctx.layoutPath[LAYOUT_LOGS] = "krels3\\acct\\logs";
    status_storage(&ctx,
                   {.selectedFiles = 10,
                    .selectedBytes = 1000,
                    .restorableFiles = 9,
                    .restorableBytes = 900,
                    .sharedFiles = 1,
                    .sharedBytes = 100,
                    .backupVaults = 1,
                    .storageVaults = 2,
                    .remoteBytes = 800,
                    .localBytes = 700},
                   0);
    EXPECT_EQ(query("SELECT selected_files, local_bytes, remote_bytes, nStorageVaults FROM Storage"), "10|0|800|2");
    ASSERT_EQ(posted().size(), 3u);  // slots 1 and 3, then the writer's own post
    for (const StatusRecord& r : posted()) EXPECT_NE(r.index, 0);  // the local vault is off
    EXPECT_EQ(posted()[0].index, 1);
    EXPECT_EQ(posted()[0].log_path, "krels3/acct/logs/20260101-000000.html");
    EXPECT_EQ(posted()[1].index, 3);
    EXPECT_EQ(posted()[1].log_path, "krels3\\acct\\logs\\20260101-000000.html");
    EXPECT_EQ(posted()[0].remote_vaults, 2);

    ctx.rname[1] = "it's S3";
    ctx.throughputUp[1] = 12.3456;
    status_throughput(&ctx, &ctx);
    EXPECT_EQ(query("SELECT l1name, r1name, r1method, r1_mbs_up FROM Throughput"), "|it's S3|1|12.346");
}

TEST_F(StatusRows, RetentionStageOncePerTenSeconds) {
    start();
    status_retention_stage(&ctx);
    status_session_stage(&ctx, "other", 0);
    status_retention_stage(&ctx);  // same ten seconds
    EXPECT_EQ(query("SELECT stage FROM Session"), "other");
    at(10);
    ctx.interruptedFlag = 1;
    status_retention_stage(&ctx);
    EXPECT_EQ(query("SELECT stage, retcode FROM Session"), "retention|-999");
}

}  // namespace
