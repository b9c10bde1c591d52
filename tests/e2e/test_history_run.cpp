// Two installations of one account share a vault folder. The second lists
// the account's computers, fetches the first one's restore history and
// restores its files, and its own state stays as it was; it can take over
// the first one's history (impersonation), and a take-over that fails half
// way leaves every file of the installation as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/text.h"
#include "support/hostile_vault.h"
#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// The installation's identity becomes <computer> of the same account.
void renameComputer(const std::string& folder, const std::string& computer) {
    EngineContext keys;
    freeINI(&keys);
    keys.brand = "krels3";
    keys.path = folder;
    ASSERT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY,
                               {.host = computer.c_str(), .account = "test-account", .value = "workgroup"}),
              0);
    freeINI(&keys);
}

// Each file's size and a digest of its content (a difference stays short).
std::map<std::string, std::string> filesOf(const std::string& folder, const std::vector<std::string>& names) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : names) {
        std::string data = readFile(folder + "/" + name);
        contents[name] = std::to_string(data.size()) + ":" + std::to_string(std::hash<std::string>{}(data));
    }
    return contents;
}

// The rows of a catalogue's file tables (the file itself also holds run
// bookkeeping).
std::string catalogueRows(const std::string& db) {
    RunResult r = runProgram({"/usr/bin/sqlite3", "-batch", "-readonly", db,
                              "SELECT * FROM Files ORDER BY fileID, date; SELECT * FROM Dirs ORDER BY dirID;"});
    return std::to_string(r.status) + ":" + r.out;
}

struct SharedVault {
    TempDir dir{"krels3history"};
    std::string vault, a, b, engineA, engineB, src;

    SharedVault() {
        vault = dir.file("vault");
        a = dir.file("a");
        b = dir.file("b");
        src = dir.file("src");
        fs::create_directories(a);
        fs::create_directories(b);
        fs::create_directories(src + "/sub");
        writeFile(src + "/one.txt", "the first computer's file\n");
        writeFile(src + "/sub/two.bin", std::string(300000, 'x') + "end");
        std::string settings = "vault = " + vault + "\n";
        engineA = makeInstallation(a, settings);
        engineB = makeInstallation(b, settings);
        renameComputer(b, "otherpc");
        writeFile(a + "/krels3.sel", "[Everyday]\n+  " + src + "  /s\n");
        writeFile(b + "/krels3.sel", "[Everyday]\n+  " + b + "/own  /s\n");
        fs::create_directories(b + "/own");
        writeFile(b + "/own/mine.txt", "the second computer's file\n");
    }
};

}  // namespace

TEST(HistoryRun, ASecondComputerListsFetchesAndRestoresTheFirstOnesFiles) {
    SharedVault v;
    RunResult r = runProgram({v.engineA, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = runProgram({v.engineB, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    r = runProgram({v.engineB, "-querymachines"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("0 workgroup/otherpc workgroup/testpc\n"), std::string::npos) << r.out;

    std::vector<std::string> own = {"krels3.key", "krels3.ini", "krels3.sel", "vault0000.db"};
    auto before = filesOf(v.b, own);
    std::string rowsBefore = catalogueRows(v.b + "/fs.db");
    r = runProgram({v.engineB, "-retrievehistory"});
    EXPECT_NE(r.out.find("0 Restore history successfully retrieved"), std::string::npos) << r.out << r.err;
    std::string restoreMeta = v.b + "/cache/restore/test-account/meta/workgroup/testpc";
    ASSERT_TRUE(fs::exists(restoreMeta + "/fs.db")) << r.out;
    ASSERT_TRUE(fs::exists(v.b + "/cache/restore/test-account/settings/workgroup/testpc/krels3.key"));

    std::string out = v.dir.file("restored");
    r = runProgram({v.engineB, "-r", out, v.src + "/", "1", "M", "0", "workgroup", "testpc", restoreMeta});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(out + v.src + "/one.txt"), "the first computer's file\n");
    EXPECT_EQ(readFile(out + v.src + "/sub/two.bin"), std::string(300000, 'x') + "end");

    // The second computer's own state is its own, and its backup goes on.
    EXPECT_EQ(filesOf(v.b, own), before);
    EXPECT_EQ(catalogueRows(v.b + "/fs.db"), rowsBefore);
    writeFile(v.b + "/own/later.txt", "later\n");
    r = runProgram({v.engineB, "-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string again = v.dir.file("again");
    r = runProgram({v.engineB, "-r", again, v.b + "/own/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(again + v.b + "/own/later.txt"), "later\n");
    EXPECT_EQ(readFile(again + v.b + "/own/mine.txt"), "the second computer's file\n");
}

TEST(HistoryRun, ImpersonationTakesOverTheFirstComputerWithoutItsCommands) {
    SharedVault v;
    // The first computer's settings carry a command; the vault is not
    // trusted to make the second one run it.
    std::ofstream(v.a + "/krels3.ini", std::ios::app) << "before = touch " << v.dir.file("ran") << "\n";
    RunResult r = runProgram({v.engineA, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::remove(v.dir.file("ran"));
    r = runProgram({v.engineB, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<std::string> own = {"krels3.key", "krels3.ini", "krels3.sel"};
    auto before = filesOf(v.b, own);
    std::string rowsBefore = catalogueRows(v.b + "/fs.db");
    r = runProgram({v.engineB, "-impersonate", "workgroup", "testpc"});
    EXPECT_NE(r.out.find("0 History retrieved."), std::string::npos) << r.out << r.err;
    EXPECT_EQ(filesOf(v.b, {"krels3.key.before"})["krels3.key.before"], before["krels3.key"]);
    EXPECT_EQ(catalogueRows(v.b + "/fs.db.before"), rowsBefore);
    EXPECT_NE(catalogueRows(v.b + "/fs.db"), rowsBefore);
    // Its settings differ only in what a vault may not change, and its
    // selection selects what this computer's does not: both stay this
    // installation's, the selection kept beside it for review.
    auto now = filesOf(v.b, own);
    EXPECT_EQ(now["krels3.ini"], before["krels3.ini"]);
    EXPECT_EQ(now["krels3.sel"], before["krels3.sel"]);
    EXPECT_EQ(readFile(v.b + "/krels3.sel.retrieved"), readFile(v.a + "/krels3.sel"));

    // The installation is now the first computer: its files restore.
    std::string out = v.dir.file("restored");
    r = runProgram({v.engineB, "-r", out, v.src + "/", "1", "M", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(out + v.src + "/one.txt"), "the first computer's file\n");
    EXPECT_FALSE(fs::exists(v.dir.file("ran")));
}

// The taken-over computer's settings and selection lie in the vault as
// plain files that its holder can rewrite: a take-over changes only what a
// vault may change (each refused value an Error, the installed one kept),
// and installs a selection only when it selects nothing this computer does
// not; one that does stays beside the installed one for review.
TEST(HistoryRun, ATakeOverChangesOnlyWhatAVaultMay) {
    SharedVault v;
    ASSERT_EQ(runProgram({v.engineA, "-upload"}).status, 0);
    ASSERT_EQ(runProgram({v.engineB, "-upload"}).status, 0);
    const std::string archive = v.vault + "/krels3/test-account/settings/workgroup/testpc";
    const std::string own = v.b + "/own", selection = readFile(v.b + "/krels3.sel");
    const auto installed = testsupport::hostileSettingValues(v.b + "/krels3.ini", v.b);

    struct Case {
        std::string offered;
        std::string refusedNames;  // the folder the Error names; empty: taken
    };
    std::vector<Case> cases;
    for (const auto& hostile : testsupport::hostileVaultSelections(own, v.src))
        cases.push_back({hostile.text, hostile.names});
    cases.push_back({"[Everyday]\n+  " + own + "  /s\n-  " + own + "/cache  /s\n", ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        writeFile(archive + "/krels3.ini", testsupport::hostileVaultSettingsText("logdays = 45\n"));
        writeFile(archive + "/krels3.sel", c.offered);
        RunResult r = runProgram({v.engineB, "-impersonate", "workgroup", "testpc"});
        EXPECT_NE(r.out.find("0 History retrieved."), std::string::npos) << r.out << r.err;

        EXPECT_EQ(testsupport::hostileSettingValues(v.b + "/krels3.ini", v.b), installed);
        EXPECT_NE(readFile(v.b + "/krels3.ini").find("logdays\t\t=\t45"), std::string::npos)
            << readFile(v.b + "/krels3.ini");
        std::string log = readFile(v.b + "/impersonate_log.html");
        for (const auto& row : testsupport::hostileVaultSettings())
            EXPECT_NE(log.find(std::string("Refused the setting ") + row.name + " of the settings file"),
                      std::string::npos)
                << row.name;

        if (c.refusedNames.empty()) {
            EXPECT_EQ(readFile(v.b + "/krels3.sel"), c.offered);
            EXPECT_FALSE(fs::exists(v.b + "/krels3.sel.retrieved"));
            continue;
        }
        EXPECT_EQ(readFile(v.b + "/krels3.sel"), selection);
        EXPECT_EQ(readFile(v.b + "/krels3.sel.retrieved"), c.offered);
        EXPECT_NE(log.find("Refused the selection file krels3.sel from a vault (history retrieval): it selects [" +
                           quotedInput(c.refusedNames) + "]"),
                  std::string::npos)
            << log;
    }
}

TEST(HistoryRun, AFailedTakeOverLeavesEveryFileAsItWas) {
    SharedVault v;
    RunResult r = runProgram({v.engineA, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = runProgram({v.engineB, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // status.db records the run itself, and fs.db its bookkeeping.
    std::vector<std::string> own = {"krels3.key", "krels3.ini", "krels3.sel", "vault0000.db"};
    auto before = filesOf(v.b, own);
    std::string rowsBefore = catalogueRows(v.b + "/fs.db");

    // A damaged status database in the archive: refused before anything
    // is replaced.
    std::string meta = v.vault + "/krels3/test-account/meta/workgroup/testpc";
    std::string status = readFile(meta + "/status.db");
    ASSERT_GT(status.size(), 8192u);
    writeFile(meta + "/status.db", status.substr(0, 4096) + std::string(status.size() - 4096, '\x5a'));
    r = runProgram({v.engineB, "-impersonate", "workgroup", "testpc"});
    EXPECT_NE(r.out.find("Please contact technical support for assistance as history retrieval failed."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Error("), std::string::npos) << r.out;
    EXPECT_EQ(filesOf(v.b, own), before);
    EXPECT_EQ(catalogueRows(v.b + "/fs.db"), rowsBefore);

    // A missing settings file (-6): the same.
    writeFile(meta + "/status.db", status);
    fs::remove(v.vault + "/krels3/test-account/settings/workgroup/testpc/krels3.ini");
    r = runProgram({v.engineB, "-impersonate", "workgroup", "testpc"});
    EXPECT_NE(r.out.find("-6 Please contact technical support"), std::string::npos) << r.out;
    EXPECT_EQ(filesOf(v.b, own), before);
    EXPECT_EQ(catalogueRows(v.b + "/fs.db"), rowsBefore);
    for (const auto& entry : fs::directory_iterator(v.b))
        EXPECT_EQ(entry.path().string().find("_impersonate"), std::string::npos) << entry.path();
}

// A computer (or domain) the vault holds nothing of is the asker's mistake:
// the result line, the reason after it (which the GUI repeats) and the log
// name it and the vault, nothing is fetched or changed, and the run exits
// with the system's "no data available", as a restore that matches
// nothing. No internal error, no call for technical support.
TEST(HistoryRun, ATakeOverOfAComputerTheVaultDoesNotHoldNamesIt) {
    SharedVault v;
    ASSERT_EQ(runProgram({v.engineA, "-upload"}).status, 0);
    ASSERT_EQ(runProgram({v.engineB, "-upload"}).status, 0);
    std::vector<std::string> own = {"krels3.key", "krels3.ini", "krels3.sel", "vault0000.db"};
    auto before = filesOf(v.b, own);
    std::string rowsBefore = catalogueRows(v.b + "/fs.db");
    const std::vector<std::string> env = testsupport::recordingBrowser(v.dir);

    struct Case {
        std::string domain, computer;
    } cases[] = {{"workgroup", "nopc"}, {"nowhere", "testpc"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain + "/" + c.computer);
        RunResult r = runProgram({v.engineB, "-impersonate", c.domain, c.computer}, env);
        EXPECT_EQ(r.status, ENODATA) << r.out << r.err;
        const std::string named = "computer [" + c.computer + "] of domain [" + c.domain + "]";
        EXPECT_EQ(r.out.find(std::to_string(ENODATA) + " There is no history of " + named +
                             " in vault Local to retrieve. For more information see " + v.b + "/impersonate_log.html\n"),
                  0u)
            << r.out;
        const std::string why = "Vault Local holds no history of " + named + " of account [test-account]";
        EXPECT_NE(r.out.find("\nError: " + why), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Error(" + std::to_string(ENODATA) + ") encountered in impersonating"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("technical support"), std::string::npos) << r.out;
        std::string log = readFile(v.b + "/impersonate_log.html");
        EXPECT_NE(log.find("Error   : History retrieval, " + why), std::string::npos) << log;
        EXPECT_EQ(log.find("internal error"), std::string::npos) << log;

        EXPECT_EQ(filesOf(v.b, own), before);
        EXPECT_EQ(catalogueRows(v.b + "/fs.db"), rowsBefore);
        for (const auto& entry : fs::directory_iterator(v.b))
            EXPECT_EQ(entry.path().string().find("_impersonate"), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(fs::exists(v.dir.file("opened")));
}

TEST(HistoryRun, TheArchiveTestRemovesOnlyTheDayFolders01To31) {
    SharedVault v;
    RunResult r = runProgram({v.engineA, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string settings = v.vault + "/krels3/test-account/settings/workgroup/testpc";
    for (const char* day : {"01", "31", "32", "abc", "1", "00"}) {
        fs::create_directories(settings + "/" + day);
        writeFile(settings + "/" + day + "/krels3.ini", "kept or not\n");
    }
    r = runProgram({v.engineA, "-test"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* gone : {"01", "31"}) EXPECT_FALSE(fs::exists(settings + "/" + gone)) << gone;
    for (const char* kept : {"32", "abc", "1", "00"})
        EXPECT_TRUE(fs::exists(settings + "/" + kept + "/krels3.ini")) << kept;
    EXPECT_TRUE(fs::exists(settings + "/krels3.ini"));
    EXPECT_TRUE(fs::exists(v.vault + "/krels3/test-account/meta/workgroup/testpc/fs.rdb"));
}
