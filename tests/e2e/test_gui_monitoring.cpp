// The overview, monitor and progress pages against a fixture status.db:
// the session history with its colours, the calendar, one session's
// figures, the progress panel, and the empty answers without status.db.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "e2e/gui_test_util.h"

using guitest::GuiInstallation;
using guitest::HttpReply;
using guitest::Json;

namespace {

// The tables the pages read, as the engine makes them, with three
// sessions: an upload that completed with a result of 5, an upload
// interrupted while scanning, and the newest, a completed restore.
const char FIXTURE[] = R"SQL(
CREATE TABLE Session (sessionID INTEGER, startdate TEXT, date TEXT, log TEXT, logpath TEXT, operation TEXT,
  stage TEXT, errors INTEGER, retcode INTEGER);
CREATE TABLE Backup (sessionID INTEGER, date TEXT, perc INTEGER, stage TEXT, total_files INTEGER,
  percent_files INTEGER, total_bytes INTEGER, percent_bytes INTEGER, inprogress_file INTEGER, src_bytes INTEGER,
  inprogress_name TEXT, cur_file_transfer_percent INTEGER, errors INTEGER);
CREATE TABLE Restore AS SELECT * FROM Backup WHERE 0;
CREATE TABLE Message (sessionID INTEGER, date TEXT, type TEXT, msg TEXT, fname TEXT, msdn INTEGER);
CREATE TABLE Selections (sessionID INTEGER, date TEXT, num INTEGER, op TEXT, src TEXT, sel TEXT, recursive INTEGER);
CREATE TABLE Storage (sessionID INTEGER, date TEXT, selected_files INTEGER, selected_bytes INTEGER,
  restoreable_files INTEGER, restorable_bytes INTEGER, shared_files INTEGER, shared_bytes INTEGER,
  local_bytes INTEGER, remote_bytes INTEGER, nBackupVaults INTEGER, nStorageVaults INTEGER);
CREATE TABLE Throughput (sessionID INTEGER, date TEXT, l1name TEXT, l1_mbs_up REAL, l1_mbs_down REAL,
  r1name TEXT, r1method INTEGER, r1_mbs_up REAL, r1_mbs_down REAL, r2name TEXT, r2method INTEGER, r2_mbs_up REAL,
  r2_mbs_down REAL, r3name TEXT, r3method INTEGER, r3_mbs_up REAL, r3_mbs_down REAL, r4name TEXT,
  r4method INTEGER, r4_mbs_up REAL, r4_mbs_down REAL, r5name TEXT, r5method INTEGER, r5_mbs_up REAL,
  r5_mbs_down REAL, r6name TEXT, r6method INTEGER, r6_mbs_up REAL, r6_mbs_down REAL, r7name TEXT,
  r7method INTEGER, r7_mbs_up REAL, r7_mbs_down REAL);
INSERT INTO Session VALUES (11, datetime('now','-3 hours'), datetime('now','-3 hours'), 'a.html', '', 'upload',
  'completed', 0, 5);
INSERT INTO Session VALUES (12, datetime('now','-2 hours'), datetime('now','-2 hours'), 'b.html', '', 'upload',
  'scanning - checking', 2, 0);
INSERT INTO Session VALUES (13, '2024-03-05 14:20:11', datetime('now','-1 hours'), 'c.html', '', 'download',
  'completed', 0, 0);
INSERT INTO Backup (sessionID, total_files, percent_files, total_bytes, percent_bytes, errors)
  VALUES (11, 7, 100, 7000, 100, 0);
INSERT INTO Restore (sessionID, total_files, percent_files, total_bytes, percent_bytes, errors)
  VALUES (13, 3, 100, 2048, 99, 0);
INSERT INTO Message VALUES (12, datetime('now'), 'Error', 'cannot read', '/a "quoted" name', 13);
INSERT INTO Selections VALUES (11, datetime('now'), 1, '!', '/krels3.sel', '.*\.tmp$', 0);
INSERT INTO Selections VALUES (11, datetime('now'), 2, '+', '/krels3.sel', '/Users/', 1);
INSERT INTO Storage VALUES (11, datetime('now','-3 hours'), 7, 7000, 7, 7000, 0, 0, 7000, 0, 1, 0);
INSERT INTO Throughput (sessionID, date, l1name, l1_mbs_up, l1_mbs_down, r1name, r1method, r1_mbs_up, r1_mbs_down)
  VALUES (11, datetime('now'), 'local', 80.5, 90.25, 's3', 1, 4, 8);
)SQL";

// A backup in progress: the engine runs, and its Backup row says half of the
// data went in one minute.
const char RUNNING_BACKUP[] = R"SQL(
INSERT INTO Session VALUES (14, datetime('now','-5 minutes'), datetime('now'), 'd.html', '', 'upload', 'backup', 0, 0);
INSERT INTO Backup VALUES (14, datetime('now','-60 seconds'), 40, 'transferring', 10, 5, 1000, 50, 6, 100,
  '/srv/data/file6', 30, 0);
INSERT INTO Throughput (sessionID, date, r1name, r1method, r1_mbs_up, r1_mbs_down) VALUES (14, datetime('now'),
  's3', 1, 4, 8);
)SQL";

const cJSON* item(const cJSON* list, int i) {
    return cJSON_GetArrayItem(list, i);
}

// A member that is absent or holds a string gives -99999, which no expectation here uses. The
// choice between this reader and text() therefore also checks the JSON type: "3" in quotes does
// not pass as 3.
double number(const cJSON* object, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(v) ? v->valuedouble : -99999;
}

// The counterpart of number(): a JSON number gives "<missing>" too, so figures that the pages send
// as strings, such as "files", must be read here.
std::string text(const cJSON* object, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(v) ? v->valuestring : "<missing>";
}

// The id goes between the quotes unescaped. The ids used below hold no quote or backslash; one
// that did would change the JSON around it.
std::string sessionBody(const std::string& id) {
    return "{\"session_id\":\"" + id + "\"}";
}

}  // namespace

// One installation goes through three states in a fixed order: no status.db, the three finished
// sessions of FIXTURE, then RUNNING_BACKUP with a live engine. Each block relies on the rows
// inserted before it, so a block cannot be moved across an insert.
TEST(GuiMonitoring, PagesFromStatusDb) {
    GuiInstallation gui;
    ASSERT_TRUE(gui.start()) << gui.log();

    // Without status.db every page answers its empty form.
    Json none(gui.post("/json_overview_detail").body);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(cJSON_GetArraySize(none["detail"]), 0);
    Json noCalendar(gui.post("/json_overview_monitor").body);
    EXPECT_EQ(cJSON_GetArraySize(noCalendar["calendar"]), 0);
    // The calendar is empty, yet the answer still carries a month of 1 or more.
    EXPECT_GE(noCalendar.number("month"), 1);
    Json noProgress(gui.post("/monitor_progress").body);
    EXPECT_TRUE(cJSON_IsFalse(noProgress["inProgress"]));
    EXPECT_EQ(noProgress.text("labelStage"), "In Process");
    EXPECT_EQ(gui.get("/LatestLog").body, "fail on open log");

    // sqlite3 creates status.db here, so the empty answers have to be checked before this step.
    // The GUI is already running and must pick the file up without a restart.
    testsupport::RunResult made = testsupport::runProgram({"/usr/bin/sqlite3", gui.file("status.db"), FIXTURE});
    ASSERT_EQ(made.status, 0) << made.err;

    Json history(gui.post("/json_overview_detail").body);
    ASSERT_TRUE(history.ok());
    const cJSON* detail = history["detail"];
    // Session 13 has a start date in 2024 but a date one hour ago. It comes first by id and by
    // date, and would come last if the list were sorted by startdate.
    ASSERT_EQ(cJSON_GetArraySize(detail), 3);
    // Newest first: the restore takes its figures from its Restore row.
    EXPECT_EQ(text(item(detail, 0), "operation"), "download");
    EXPECT_EQ(text(item(detail, 0), "files"), "3");
    EXPECT_EQ(number(item(detail, 0), "color"), 1);
    // Not completed: red, and one error more.
    EXPECT_EQ(text(item(detail, 1), "result"), "interrupted during scanning - checking");
    EXPECT_EQ(number(item(detail, 1), "color"), 3);
    // The Session row stores 2 errors, and the interruption adds one: 2 + 1 = 3. Session 12 has no
    // Backup row, hence the "0" files below.
    EXPECT_EQ(number(item(detail, 1), "errors"), 3);
    EXPECT_EQ(text(item(detail, 1), "files"), "0");
    // Completed with a non-zero result: amber.
    EXPECT_EQ(number(item(detail, 2), "color"), 2);
    // The result of 5 changes the colour only; it is not counted as an error.
    EXPECT_EQ(number(item(detail, 2), "errors"), 0);
    EXPECT_EQ(text(item(detail, 2), "data"), "7000");

    Json restore(gui.post("/monitor_restore", sessionBody("13")).body);
    ASSERT_EQ(cJSON_GetArraySize(restore["restore"]), 1);
    // The Restore row stores 0 errors but only 99 percent of the bytes, and the page answers 1, so
    // this figure is not simply the stored column.
    EXPECT_EQ(number(item(restore["restore"], 0), "errors"), 1);
    EXPECT_EQ(text(item(restore["restore"], 0), "total_bytes"), "2 KB");
    Json backup(gui.post("/monitor_backup", sessionBody("11")).body);
    EXPECT_EQ(number(item(backup["backup"], 0), "changed_files"), 7);

    Json selections(gui.post("/monitor_selections", sessionBody("11")).body);
    ASSERT_EQ(cJSON_GetArraySize(selections["selections"]), 2);
    // The operator '!' is shown as "-Filter" and its pattern is put between angle brackets, while
    // a recursive value of 1 becomes "yes".
    EXPECT_EQ(text(item(selections["selections"], 0), "type"), "-Filter");
    EXPECT_EQ(text(item(selections["selections"], 0), "value"), "<.*\\.tmp$>");
    EXPECT_EQ(text(item(selections["selections"], 1), "SubDirectories"), "yes");

    Json errors(gui.post("/monitor_errors", sessionBody("12")).body);
    ASSERT_EQ(cJSON_GetArraySize(errors["errors"]), 1);
    EXPECT_EQ(text(item(errors["errors"], 0), "path"), "/a \"quoted\" name");

    Json throughput(gui.post("/monitor_throughput", sessionBody("11")).body);
    // Eight entries are the local one and the remotes r1 to r7, by position. Only l1 and r1 are
    // filled in the fixture, so entry 2 (r2) must be there but empty.
    ASSERT_EQ(cJSON_GetArraySize(throughput["brandwidth"]), 8);
    EXPECT_EQ(text(item(throughput["brandwidth"], 0), "name"), "local");
    EXPECT_EQ(number(item(throughput["brandwidth"], 1), "down"), 8);
    EXPECT_EQ(cJSON_GetArraySize(item(throughput["brandwidth"], 2)), 0);

    Json storage(gui.post("/monitor_storage", sessionBody("11")).body);
    ASSERT_EQ(cJSON_GetArraySize(storage["storage"]), 1);
    EXPECT_EQ(number(item(storage["storage"], 0), "restoreable_files"), 7);
    EXPECT_EQ(text(item(storage["storage"], 0), "selected_files"), "7");

    Json expert(gui.post("/json_expert").body);
    ASSERT_TRUE(expert.ok());
    // Unlike the throughput page, this list leaves out the remotes without a name, so two entries
    // remain.
    ASSERT_EQ(cJSON_GetArraySize(expert["Bandwidth"]), 2);
    EXPECT_EQ(number(item(expert["Bandwidth"], 1), "dn"), 8);

    // The calendar: today first, back to the Sunday three weeks before this
    // week's; both uploads fell on today (or yesterday near midnight).
    Json calendar(gui.post("/json_overview_monitor").body);
    time_t now = time(nullptr);
    struct tm today {};
    localtime_r(&now, &today);
    // tm_wday counts from Sunday as 0, so this week has tm_wday + 1 days up to today, and three
    // full weeks add 21. On a Wednesday that is 3 + 1 + 21 = 25 days.
    ASSERT_EQ(cJSON_GetArraySize(calendar["calendar"]), today.tm_wday + 22);
    int marked = 0;
    const cJSON* day = nullptr;
    // Each day with stage 2 or 3 adds one. The uploads of two and three hours ago may share a day
    // or lie on either side of midnight, so only a minimum of one is certain.
    cJSON_ArrayForEach(day, calendar["calendar"]) marked += number(day, "stage") == 2 || number(day, "stage") == 3;
    EXPECT_GE(marked, 1);

    // The newest session: a completed restore without messages.
    Json progress(gui.post("/monitor_progress").body);
    ASSERT_TRUE(progress.ok());
    EXPECT_TRUE(cJSON_IsFalse(progress["inProgress"]));
    EXPECT_EQ(progress.text("ProgressBarStyle"), "Continuous");
    EXPECT_EQ(progress.number("ProgressBarValue"), 100);
    EXPECT_EQ(progress.text("labelStage"), "completed");
    EXPECT_EQ(progress.text("sessionID"), "13");
    EXPECT_EQ(progress.text("parentOp"), "download");
    EXPECT_EQ(progress.text("process"), "Process");

    // Ids are numbers: anything else finds nothing.
    for (const char* bad : {"11 OR 1=1", "11;DROP TABLE Session", "", "x"}) {
        Json r(gui.post("/monitor_errors", sessionBody(bad)).body);
        // A missing array also has size 0, so the answer must first prove to be valid JSON. The
        // only Message row belongs to session 12; a condition such as "OR 1=1" reaching the query
        // would return it and make the size 1.
        ASSERT_TRUE(r.ok()) << bad;
        EXPECT_EQ(cJSON_GetArraySize(r["errors"]), 0) << bad;
    }
    EXPECT_EQ(cJSON_GetArraySize(Json(gui.post("/monitor_backup", "not json").body)["backup"]), 0);

    // While the engine runs, the panel follows its backup, and the history
    // leaves the session in progress out.
    made = testsupport::runProgram({"/usr/bin/sqlite3", gui.file("status.db"), RUNNING_BACKUP});
    ASSERT_EQ(made.status, 0) << made.err;
    // The rows of session 14 go in before the engine starts, so the first poll that sees an engine
    // running already finds the backup it should follow.
    int engine = testsupport::startProgram({gui.file("krels3"), "-sleep"}, {}, gui.file("engine.out"),
                                           gui.file("engine.err"));
    // The id is passed to kill() at the end, where 0 would signal the test's own process group and
    // -1 every process it may signal.
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(guitest::waitFor([&] { return cJSON_IsTrue(Json(gui.post("/monitor_progress").body)["inProgress"]); },
                                 20));
    // The poll above announced the backup already; a fresh kind comes once.
    Json running(gui.post("/monitor_progress").body);
    EXPECT_EQ(running.text("process"), "");
    EXPECT_EQ(running.text("currOp"), "backup");
    // The row's figures differ from each other so that a mixed-up column shows: the bar takes
    // cur_file_transfer_percent (30), not perc (40), and LatestXfer takes percent_bytes (50).
    EXPECT_EQ(running.number("ProgressBarValue"), 30);
    EXPECT_EQ(running.text("LatestXfer"), "50%");
    EXPECT_EQ(running.text("total_files"), "10");
    EXPECT_EQ(running.text("CurTotalFiles"), "file 6, size 100 bytes");
    EXPECT_EQ(running.text("CurFileName"), "/srv/data/file6");
    // The estimate depends on the time since the row's date, which grows while the engine starts
    // and is polled, so only the form is checked.
    EXPECT_TRUE(std::regex_match(running.text("ETA"), std::regex("[0-9]{2}:[0-9]{2}"))) << running.text("ETA");
    EXPECT_EQ(running.number("Upload"), 4);
    EXPECT_EQ(running.number("Download"), 8);
    Json during(gui.post("/json_overview_detail").body);
    // The table now holds four sessions; 14 is left out and 13 stays at the top.
    ASSERT_EQ(cJSON_GetArraySize(during["detail"]), 3);
    EXPECT_EQ(text(item(during["detail"], 0), "SessionId"), "13");
    // SIGKILL cannot be caught, so the engine ends whatever it is doing; waiting for it afterwards
    // keeps it from outliving the test.
    kill(engine, SIGKILL);
    testsupport::waitProgram(engine, 10000);
}
