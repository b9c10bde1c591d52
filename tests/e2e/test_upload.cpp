// A backup run and the selection test through the real krels3 binary in a
// temporary installation with a local vault, checked through status.db,
// the run log and the vault folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

#define SHUTDOWN_ARGS "-h +2 System shutting down in 2 minutes as backup has completed."

class UploadRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.file("src/sub"));
        writeFile(dir.file("src/a.txt"), "alpha\n");
        writeFile(dir.file("src/sub/b.txt"), std::string(5000, 'b'));

        // A harmless shutdown, and a search path on which it is the only
        // one: the real program lives in /usr/sbin.
        std::filesystem::create_directories(dir.file("bin"));
        writeFile(dir.file("bin/shutdown"), "#!/bin/sh\necho \"$@\" > '" + dir.file("shutdown.args") + "'\n");
        chmod(dir.file("bin/shutdown").c_str(), 0755);
        const char* path = getenv("PATH");
        savedPath = path ? path : "";
        setenv("PATH", (dir.file("bin") + ":/usr/bin:/bin").c_str(), 1);
    }

    void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }

    void install(const std::string& settings) {
        engine = makeInstallation(dir.path(), "debug = 1\n" + settings);
    }

    void writeSelections(const std::string& lines) { writeFile(dir.file("krels3.sel"), "[Everyday]\n" + lines); }

    RunResult run(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {engine};
        argv.insert(argv.end(), words.begin(), words.end());
        return runProgram(argv);
    }

    // One value per column of the last run's Session row, "|"-separated.
    std::string session(const std::string& columns) {
        RunResult r = runProgram({"/usr/bin/sqlite3", dir.file("status.db"),
                                  "SELECT " + columns + " FROM Session ORDER BY rowid DESC LIMIT 1;"});
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::string logs() {
        std::string all;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("logs"), ec))
            all += readFile(entry.path());
        return all;
    }

    // Every file of that name under the vault folder.
    std::vector<std::string> inVault(const std::string& name) {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file("vault"), ec))
            if (entry.path().filename() == name) found.push_back(entry.path().string());
        return found;
    }

    TempDir dir{"krels3upload"};
    std::string engine, savedPath;
};

TEST_F(UploadRun, RunsItsWholeSequenceAndRecordsTheSession) {
    install("before = echo before ran > '" + dir.file("before.out") + "'\n" +
            "after = echo after ran > '" + dir.file("after.out") + "'\n" + "shutdown = 1\n");
    writeSelections("+  " + dir.file("src") + "  /s\n");

    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(session("operation, stage, retcode, errors"), "upload|completed|0|0");

    // The sequence, in its order.
    std::string log = logs();
    size_t at = 0;
    for (const char* step : {"Upload - have SEL file", "Running before command [echo before ran",
                             "Running after command [echo after ran", "calling EndVSS(0)", "Archiving settings",
                             "Archiving meta-data", "End     : Exiting with no errors (code 0)", "Syncing final meta",
                             "FINAL Stage: [completed]", "Upload - end", "calling freeINI() and then will shutdown"}) {
        size_t next = log.find(step, at);
        ASSERT_NE(next, std::string::npos) << step;
        at = next;
    }
    // The catalogue is compacted and enciphered once in the run.
    size_t vacuum = log.find("Vacuum fs.db");
    ASSERT_NE(vacuum, std::string::npos);
    EXPECT_EQ(log.find("Vacuum fs.db", vacuum + 1), std::string::npos);
    EXPECT_EQ(readFile(dir.file("before.out")), "before ran\n");
    EXPECT_EQ(readFile(dir.file("after.out")), "after ran\n");
    EXPECT_EQ(readFile(dir.file("shutdown.args")), SHUTDOWN_ARGS "\n");

    // The archives of the run: settings, the enciphered catalogue and the
    // final status.db, whose copy holds the session's near-final record.
    EXPECT_FALSE(inVault("krels3.sel").empty());
    EXPECT_FALSE(inVault("krels3.ini").empty());
    EXPECT_FALSE(inVault("fs.rdb").empty());
    std::vector<std::string> copies = inVault("status.db");
    ASSERT_FALSE(copies.empty());
    bool nearFinal = false;
    for (const std::string& copy : copies) {
        RunResult q = runProgram({"/usr/bin/sqlite3", copy, "SELECT stage FROM Session;"});
        nearFinal = nearFinal || q.out == "completed\n";
    }
    EXPECT_TRUE(nearFinal);
}

TEST_F(UploadRun, LeavesNothingThatOthersCanReadOrThatFollowsALink) {
    install("");
    writeSelections("+  " + dir.file("src") + "  /s\n");
    // A link planted where the throughput test writes its file.
    writeFile(dir.file("victim"), "untouched");
    std::filesystem::create_directories(dir.file("cache"));
    std::filesystem::create_symlink(dir.file("victim"), dir.file("cache/testbandwidthA.dat"));

    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(dir.file("victim")), "untouched");

    // Without a key of its own the run says what that means.
    EXPECT_NE(logs().find("Warning : No file-encryption key is set"), std::string::npos);

    namespace fs = std::filesystem;
    struct Kind {
        std::string what;
        std::vector<std::string> paths;
        fs::perms mode;
    };
    auto under = [](const std::string& folder, bool folders) {
        std::vector<std::string> found = {};
        if (folders) found.push_back(folder);
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(folder, ec))
            if (e.is_directory() == folders && !e.is_symlink()) found.push_back(e.path().string());
        return found;
    };
    const fs::perms ownerOnlyFolder = fs::perms::owner_all;
    const fs::perms ownerOnlyFile = fs::perms::owner_read | fs::perms::owner_write;
    std::vector<std::string> archived;
    for (const char* name : {"krels3.rkey", "fs.rdb", "status.db", "krels3.ini", "krels3.sel", "vault0000.db"})
        for (const std::string& copy : inVault(name)) archived.push_back(copy);
    Kind kinds[] = {
        {"work folders", {dir.file("cache"), dir.file("logs")}, ownerOnlyFolder},
        {"log files", under(dir.file("logs"), false), ownerOnlyFile},
        {"vault folders", under(dir.file("vault"), true), ownerOnlyFolder},
        {"archive copies", archived, ownerOnlyFile},
        {"settings and key chain", {dir.file("krels3.ini"), dir.file("krels3.key")}, ownerOnlyFile},
    };
    for (const Kind& kind : kinds) {
        EXPECT_FALSE(kind.paths.empty()) << kind.what;
        for (const std::string& path : kind.paths)
            EXPECT_EQ(fs::symlink_status(path).permissions(), kind.mode) << kind.what << ": " << path;
    }
    EXPECT_GE(archived.size(), 10u);
}

TEST_F(UploadRun, WithoutAUsableVaultEndsThroughTheFinisher) {
    install("dolocal = 0\nshutdown = 1\n");
    writeSelections("+  " + dir.file("src") + "\n");

    RunResult r = run({"-upload"});
    // Recorded as fatal, and so it exits (1 is a stop signal's status).
    EXPECT_EQ(r.status, 911 & 0xff);
    EXPECT_EQ(session("stage, retcode"), "completed (with fatal error)|911");
    std::string log = logs();
    EXPECT_NE(log.find("Fatal Error: No vaults have been available or specified to backup to, please contact "
                       "technical support (1)"),
              std::string::npos);
    EXPECT_NE(log.find("End     : Exiting with 1 fatal errors (code)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("shutdown.args"))) << "no backup ran, so no shut-down";
}

// A selected folder that is not there (a typo, a disk not mounted) is an
// Error naming it; the other selections are backed up, and the run does
// not end as a success.
TEST_F(UploadRun, AMissingSelectionFolderIsAnErrorAndTheOthersAreBackedUp) {
    install("");
    std::string missing = dir.file("not-mounted/photos");
    writeSelections("+  " + missing + "  /s\n+  " + dir.file("src") + "  /s\n");

    RunResult r = run({"-upload"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(session("stage, retcode"), "completed (with errors)|1");
    EXPECT_NE(logs().find("Error   : no matching folder/file/share for selection " + missing + " exists"),
              std::string::npos);
    r = run({"-contains", "b.txt"});
    EXPECT_EQ(r.out, "File(\"" + dir.file("src/sub/b.txt") + "\");\n");
    std::string restored = dir.file("restored");
    r = run({"-r", restored, dir.file("src") + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(restored + dir.file("src/a.txt")), "alpha\n");
}

// The run log's line for a link shows the time the link was modified, to
// the second (UTC), not what the catalogue's packed date keeps of it
// (which second of a window of about seven minutes is lost there).
TEST_F(UploadRun, ALinksLineShowsTheTimeItWasModified) {
    install("donotfollowlinks = 1\n");
    writeSelections("+  " + dir.file("src") + "  /s\n");
    const testsupport::UtcTime cases[] = {{2021, 3, 4, 5, 6, 7, 500000000}, {2024, 2, 29, 23, 59, 59, 999999999},
                 {1999, 12, 31, 23, 59, 58, 1}, {2023, 7, 15, 12, 0, 30, 0}};
    std::vector<std::string> expected;
    int n = 0;
    for (const auto& c : cases) {
        std::string link = dir.file("src/link" + std::to_string(n++));
        ASSERT_EQ(symlink(dir.file("src/a.txt").c_str(), link.c_str()), 0);
        ASSERT_TRUE(testsupport::setModifyTime(link, c));
        char date[64];
        snprintf(date, sizeof date, "\" with modify date [%04d/%02d/%02d %02d:%02d:%02d] as link reference to \"",
                 c.year, c.month, c.day, c.hour, c.minute, c.second);
        expected.push_back("\"" + link + date + dir.file("src/a.txt") + "\"");
    }

    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string log = logs();
    for (const std::string& line : expected) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(UploadRun, SelectionTestPrintsItsReturnCode) {
    install("");
    RunResult r = run({"-sel"});
    EXPECT_EQ(r.out, "Cannot find a selections file");
    // The session does not stay open in the preamble's stage.
    EXPECT_EQ(session("stage, retcode"), "failed to load selection file|-124");

    writeSelections("+  " + dir.file("src") + "  /s\n");
    r = run({"-sel"});
    EXPECT_EQ(r.out, "return code is 0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(session("operation, stage, retcode"), "test selections|completed|0");

    // The test checks every file the catalogue holds: one deleted since it
    // was backed up is named, and the return code is 1.
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::filesystem::remove(dir.file("src/a.txt"));
    r = run({"-sel"});
    EXPECT_EQ(r.out, "return code is 1; check log file for more details");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(logs().find("file no longer exists; unable to open file " + dir.file("src/a.txt") + " for backup."),
              std::string::npos);

    writeSelections("x  not a selection line\n");
    r = run({"-sel"});
    EXPECT_NE(r.out.find("problem encountered loading selections file, code -1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 51), "return code is 911; check log file for more details");
    EXPECT_EQ(r.status, 911 & 0xff);
}

}  // namespace
