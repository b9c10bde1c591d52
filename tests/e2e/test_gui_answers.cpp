// What the GUI says is what the engine and the files say now: a backup
// started from the GUI answers from the engine's own start, a change of
// the settings file reaches the status page within seconds whatever the
// scheduler is doing, a schedule that will not run says why and until
// when, and a GUI lock that cannot be read keeps the GUI locked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2e/gui_test_util.h"

using guitest::GuiInstallation;
using guitest::GuiOptions;
using guitest::HttpReply;
using guitest::Json;
using guitest::waitFor;

namespace {

const char OK_REPLY[] = "{\"response\":\t\"OK\"}\n";
const char BUSY_REPLY[] = "{\"response\":\t\"An operation is currently running, Please try again later.\"}\n";

void writeSettings(const GuiInstallation& gui, const std::string& text) {
    testsupport::writeFile(gui.file("krels3.ini"), text);
    chmod(gui.file("krels3.ini").c_str(), 0600);
}

// A member of an object of the status page ("<missing>" when it is not there).
std::string serviceText(const GuiInstallation& gui, const char* object, const char* member,
                        const std::vector<std::string>& headers = {}) {
    Json service(gui.get("/json_service", headers).body);
    const cJSON* item = service.ok() ? cJSON_GetObjectItem(service[object], member) : nullptr;
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsNumber(item)) return std::to_string(item->valueint);
    return "<missing>";
}

// The backup request's answer once no engine runs any more (a backup the
// schedule started may still be at work).
std::string backupNowWhenIdle(const GuiInstallation& gui) {
    std::string answer;
    waitFor([&] { return (answer = gui.post("/backup_now").body) != BUSY_REPLY; }, 180);
    return answer;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

}  // namespace

// The schedule has just started a backup when the settings file gets a
// value it refuses: the status page says so within seconds, and the GUI's
// backup answers with the engine's refusal; once mended, the status page
// drops it within seconds, and the backup answers OK and completes.
TEST(GuiAnswers, BackupNowAnswersFromTheEngineJustAfterAScheduledStart) {
    GuiOptions options;
    options.stubEngine = false;
    options.settings = "schedule = 0\ndelay = 0\nblockupgrade = 1\nwaituntil = 01/01/2001\n";
    GuiInstallation gui(options);
    std::filesystem::create_directories(gui.file("src"));
    testsupport::writeFile(gui.file("src/note.txt"), "backed up on schedule\n");
    testsupport::writeFile(gui.file("krels3.sel"), "[Everyday]\n+  " + gui.file("src") + "  /s\n");
    ASSERT_TRUE(gui.start()) << gui.log();
    ASSERT_TRUE(waitFor([&] { return gui.log().find("Initiating continuous backup") != std::string::npos; }, 90))
        << gui.log();

    const std::string sound = gui.settingsText();
    writeSettings(gui, sound + "retention = thirty\n");
    const std::string refusal = "the settings file [" + gui.file("krels3.ini") +
                                "] refuses retention [thirty] (retention cannot be zero)";
    EXPECT_TRUE(waitFor([&] { return serviceText(gui, "Settings", "Refused") == refusal; }, 20))
        << serviceText(gui, "Settings", "Refused") << "\n" << gui.log();
    Json refused(backupNowWhenIdle(gui));
    EXPECT_EQ(refused.text("response"), "FAIL");
    EXPECT_EQ(refused.text("detail"), refusal);
    std::string refusedSession;
    EXPECT_TRUE(waitFor(
        [&] {
            Json progress(gui.post("/monitor_progress").body);
            refusedSession = progress.text("sessionID");
            return progress.text("labelStage") == "completed (with fatal error)";
        },
        60))
        << "the engine recorded that it did not run";

    writeSettings(gui, sound);
    EXPECT_TRUE(waitFor([&] { return serviceText(gui, "Settings", "Refused").empty(); }, 20))
        << serviceText(gui, "Settings", "Refused");
    EXPECT_EQ(backupNowWhenIdle(gui), OK_REPLY) << gui.log();
    EXPECT_TRUE(waitFor(
        [&] {
            Json progress(gui.post("/monitor_progress").body);
            return progress.text("labelStage") == "completed" && progress.text("sessionID") != refusedSession;
        },
        120))
        << gui.post("/monitor_progress").body;
}

// A wait-until date ahead, from the settings file or from a vault's
// upgrade folder (a vault may shape when backups run): the status page
// and the service log say the schedule waits, and until which day.
TEST(GuiAnswers, AWaitUntilDateAheadSaysTheScheduleWaitsAndUntilWhen) {
    GuiOptions options;
    options.stubEngine = false;
    GuiInstallation gui(options);  // waituntil = 01/01/2099
    std::filesystem::create_directories(gui.file("src"));
    testsupport::writeFile(gui.file("src/note.txt"), "kept\n");
    testsupport::writeFile(gui.file("krels3.sel"), "[Everyday]\n+  " + gui.file("src") + "  /s\n");
    ASSERT_TRUE(gui.start()) << gui.log();
    const std::string fromFile = "the setting waituntil holds every scheduled backup back until 01/01/2099";
    EXPECT_EQ(serviceText(gui, "Schedule", "Runs"), "no");
    EXPECT_EQ(serviceText(gui, "Schedule", "Why"), fromFile);
    EXPECT_EQ(serviceText(gui, "Schedule", "Until"), "2099-01-01");
    EXPECT_TRUE(waitFor([&] { return gui.log().find("Scheduled backups do not run: " + fromFile) != std::string::npos; },
                        20))
        << gui.log();

    std::string settings = gui.settingsText() + "waituntil = 01/01/2001\n";
    writeSettings(gui, settings);
    EXPECT_TRUE(waitFor([&] { return serviceText(gui, "Schedule", "Runs") == "yes"; }, 20));
    EXPECT_TRUE(waitFor([&] { return gui.log().find("Scheduled backups run again") != std::string::npos; }, 20));

    std::string drop = gui.file("vault/krels3/test-account/upgrade/workgroup/testpc");
    std::filesystem::create_directories(drop);
    testsupport::writeFile(drop + "/krels3.ini", "waituntil = 31/12/2099\n");
    testsupport::RunResult run = testsupport::runProgram({gui.file("krels3"), "-upload"}, gui.env());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(gui.settingsText().find("31/12/2099"), std::string::npos) << "a vault may set when backups run";

    const std::string fromVault = "the setting waituntil holds every scheduled backup back until 31/12/2099";
    EXPECT_TRUE(waitFor([&] { return serviceText(gui, "Schedule", "Until") == "2099-12-31"; }, 20))
        << serviceText(gui, "Schedule", "Until");
    EXPECT_EQ(serviceText(gui, "Schedule", "Runs"), "no");
    EXPECT_EQ(serviceText(gui, "Schedule", "Why"), fromVault);
    EXPECT_TRUE(waitFor([&] { return gui.log().find("Scheduled backups do not run: " + fromVault) != std::string::npos; },
                        20))
        << gui.log();
    EXPECT_EQ(countOf(gui.log(), "Scheduled backups do not run: " + fromFile), 1u) << "once per change";
    // The engine's own log names what the vault's file changed.
    std::string runLogs;
    for (const auto& entry : std::filesystem::directory_iterator(gui.file("logs")))
        runLogs += testsupport::readFile(entry.path().string());
    EXPECT_NE(runLogs.find("changes waituntil to [31/12/2099]"), std::string::npos);
}

// A lock the key chain holds holds over the settings file's: the status
// page says which lock is kept, where, and how to change it.
TEST(GuiAnswers, TheStatusPageSaysWhereTheLockThatHoldsOverTheSettingsFileIsKept) {
    GuiOptions options;
    options.lockGUI = 2;
    options.settings = "lockGUI = 0\n";
    GuiInstallation gui(options);
    ASSERT_TRUE(gui.start()) << gui.log();
    EXPECT_EQ(gui.get("/json_ini", {GuiInstallation::bearer(gui.authToken())}).status, 401);
    std::vector<std::string> withHost = {GuiInstallation::bearer(gui.hostToken())};
    EXPECT_EQ(serviceText(gui, "Settings", "GUILock", withHost), "2");
    std::string kept = serviceText(gui, "Settings", "GUILockKept", withHost);
    EXPECT_NE(kept.find("the key chain [" + gui.file("krels3.key") +
                        "] holds the GUI lock 2, which holds over the value [0] given here"),
              std::string::npos)
        << kept;
    EXPECT_NE(kept.find(gui.file("krels3.ini")), std::string::npos) << kept;
    EXPECT_NE(kept.find("run \"" + gui.file("krels3") + " -settings lockGUI\" with the level 0, 1 or 2"),
              std::string::npos)
        << kept;
}

// A GUI lock written as a word, or out of range, keeps the strictest lock:
// a protected request without the host token is refused, and the status
// page (for the holder of the host token) says why.
TEST(GuiAnswers, ALockThatCannotBeReadKeepsTheGuiLocked) {
    const struct {
        const char* value;
        const char* why;
    } cases[] = {
        {"two", "the value [two] is no lock level [0..2]; the strictest lock, 2, is kept"},
        {"5", "illegal lockGUI value (expecting number in range [0..2]); the strictest lock, 2, is kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        GuiOptions options;
        options.settings = std::string("lockGUI = ") + c.value + "\n";
        GuiInstallation gui(options);
        ASSERT_TRUE(gui.start()) << gui.log();
        EXPECT_EQ(gui.get("/json_ini").status, 401);
        EXPECT_EQ(gui.post("/backup_now").status, 401);
        EXPECT_EQ(gui.get("/json_ini", {GuiInstallation::bearer(gui.authToken())}).status, 401)
            << "the token of the first lock level is not enough";
        EXPECT_TRUE(gui.engineCalls().empty()) << "nothing ran";

        std::string host = gui.hostToken();
        ASSERT_FALSE(host.empty());
        std::vector<std::string> withHost = {GuiInstallation::bearer(host)};
        EXPECT_EQ(gui.get("/json_ini", withHost).status, 200);
        EXPECT_EQ(serviceText(gui, "Settings", "GUILock", withHost), "2");
        std::string kept = serviceText(gui, "Settings", "GUILockKept", withHost);
        EXPECT_NE(kept.find(c.why), std::string::npos) << kept;
        EXPECT_NE(kept.find(gui.file("krels3.ini")), std::string::npos) << kept;
    }
}
