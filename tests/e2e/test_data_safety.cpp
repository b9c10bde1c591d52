// Failures the real krels3 must never report as success, and damage behind
// the catalogue's back that a run must find again: exit statuses of failed
// runs, a key chain that no longer decrypts, a vault object deleted under
// a forced backup, a vault database replaced with garbage.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/sha256.h"
#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// The exit status the shell sees for a result.
constexpr int shellStatus(int result) {
    return result & 0xff;
}

// The block objects of the local vault, by name.
std::vector<std::string> blockObjects(const std::string& vault) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(vault, ec))
        if (entry.is_regular_file() && entry.path().filename().string().size() == 64 &&
            entry.path().parent_path().string().find("/vault/") != std::string::npos)
            names.push_back(entry.path().string());
    return names;
}

class DataSafety : public ::testing::Test {
protected:
    TempDir dir{"krels3safety"};
    std::string src = dir.file("src");
    std::string engine;

    void SetUp() override {
        fs::create_directories(src);
        engine = makeInstallation(dir.path());
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    }

    RunResult run(std::vector<std::string> words) {
        words.insert(words.begin(), engine);
        return runProgram(words);
    }

    // Every log line of the runs so far.
    std::string logs() {
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.file("logs"), ec)) text += readFile(entry.path());
        return text;
    }

    std::string sql(const std::string& database, const std::string& statement) {
        return runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", dir.file(database), statement}).out;
    }

    // Restores everything below the source into a new folder and compares.
    void expectFullRestore(const std::vector<std::pair<std::string, std::string>>& files, const std::string& to) {
        RunResult r = run({"-r", dir.file(to), src + "/", "1", "M", "0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& f : files) EXPECT_EQ(readFile(dir.file(to) + src + "/" + f.first), f.second) << f.first;
    }
};

// Each failure below once ended with exit status 0.
TEST_F(DataSafety, FailedRunsExitWithAStatusThatSaysSo) {
    writeFile(src + "/a.txt", "alpha\n");
    ASSERT_EQ(run({"-upload"}).status, 0);
    writeFile(dir.file("notzip"), "this is no zip archive\n");

    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        const char* printed;  // a part of the standard output
    } cases[] = {
        {"a date word that is no date", {"-rold", dir.file("o1"), src + "/", "yesterday", "1", "B", "0"}, 22,
         "Invalid date [yesterday]"},
        {"a date out of every range", {"-rnew", dir.file("o2"), src + "/", "2026-13-45+99:99:99", "1", "M", "0"}, 22,
         "Invalid date [2026-13-45+99:99:99]"},
        {"-rbet dates in the wrong order",
         {"-rbet", dir.file("o3"), src + "/", "2025-02-01+00:00:00", "2025-01-01+00:00:00", "1", "M", "0"}, 22,
         "is after the second"},
        {"a restore list of 0 entries", {"-r", dir.file("o4"), "@" + dir.file("cache/list.tmp"), "0", "M", "0"}, 5,
         "names nothing to restore"},
        {"a restore list of blank lines", {"-r", dir.file("o5"), "@" + dir.file("cache/list.tmp"), "2", "M", "0"}, 5,
         "names nothing to restore"},
        {"-sha of a missing file", {"-sha", dir.file("missing")}, shellStatus(-1), "Cannot read"},
        {"-unzip of a file that is no zip", {"-unzip", dir.file("notzip"), dir.file("unzipped")}, shellStatus(-1),
         "cannot be read as a zip archive"},
    };
    for (const Case& c : cases) {
        // Every run empties the cache folder, where the daemon's lists are.
        writeFile(dir.file("cache/list.tmp"), "\n  \n");
        RunResult r = run(c.words);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.name << "\n" << r.out;
    }
    for (const char* target : {"o1", "o2", "o3", "o4", "o5"}) EXPECT_FALSE(fs::exists(dir.file(target))) << target;
}

TEST_F(DataSafety, FailedSettingsLoadsAndFatalRunsDoNotEndInSuccess) {
    writeFile(src + "/a.txt", "alpha\n");
    std::string settings = readFile(dir.file("krels3.ini"));
    std::string keys = readFile(dir.file("krels3.key"));

    // No key chain: no engine command runs, -connect included.
    fs::remove(dir.file("krels3.key"));
    for (const char* option : {"-connect", "-upload", "-storage"}) {
        RunResult r = run({option});
        EXPECT_EQ(r.status, shellStatus(-50)) << option << r.out;
        EXPECT_NE(r.out.find("Cannot run " + std::string(option) + ": the key chain file"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Connection test(s) completed successfully"), std::string::npos) << r.out;
    }
    writeFile(dir.file("krels3.key"), keys);

    // No settings file.
    fs::remove(dir.file("krels3.ini"));
    RunResult r = run({"-connect"});
    EXPECT_EQ(r.status, shellStatus(-1)) << r.out;
    EXPECT_NE(r.out.find("the settings file"), std::string::npos) << r.out;
    writeFile(dir.file("krels3.ini"), settings);

    // No selection file: recorded as -124, and so it ends.
    fs::rename(dir.file("krels3.sel"), dir.file("away.sel"));
    for (const char* option : {"-upload", "-sel"}) {
        r = run({option});
        EXPECT_EQ(r.status, shellStatus(-124)) << option << r.out;
        EXPECT_NE(r.out.find("Cannot find a selections file"), std::string::npos) << r.out;
    }
    fs::rename(dir.file("away.sel"), dir.file("krels3.sel"));

    // The installation's disk below keepfreemb: the run is fatal (911) and
    // says why, not "Cannot allocate memory".
    writeFile(dir.file("krels3.ini"), settings + "keepfreemb = 1000000000\n");
    r = run({"-upload"});
    EXPECT_EQ(r.status, shellStatus(911)) << r.out;
    EXPECT_EQ(sql("status.db", "SELECT retcode FROM Session ORDER BY rowid DESC LIMIT 1;"), "911\n");
    std::string log = logs();
    EXPECT_NE(log.find("Too little free disk space"), std::string::npos);
    EXPECT_NE(log.find("keepfreemb"), std::string::npos);
    EXPECT_EQ(log.find("Cannot allocate memory"), std::string::npos);

    writeFile(dir.file("krels3.ini"), settings);
    r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The key chain was written under another key material: its identity would
// decrypt to noise and name the account folder of the backup.
TEST_F(DataSafety, AKeyChainThatDoesNotDecryptStopsBeforeAnythingIsStored) {
    writeFile(src + "/a.txt", "alpha\n");
    std::string settings = readFile(dir.file("krels3.ini"));
    writeFile(dir.file("krels3.ini"), settings + "keymaterialfiller = another-filler-of-this-installation\n");
    std::string keys = readFile(dir.file("krels3.key"));

    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, shellStatus(-56)) << r.out;
    EXPECT_NE(r.out.find("does not decrypt with this installation's key material"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Fatal Error"), std::string::npos) << r.err;
    EXPECT_TRUE(blockObjects(dir.file("vault")).empty());
    EXPECT_FALSE(fs::exists(dir.file("fs.db")));

    // A tool that would store credentials under it is refused too, and the
    // key chain stays as it was.
    r = run({"-pwe", "NewKeyWord1"});
    EXPECT_EQ(r.status, shellStatus(-56)) << r.out;
    EXPECT_EQ(readFile(dir.file("krels3.key")), keys);

    // -settings may put the key material back, keeping every other setting.
    r = run({"-settings", "keymaterialfiller",
             "htMd5XUl105q3hEnCbZ1Q3puSSUgdkXoZnFIkxhsif6klWqZwUiMs52lQRo1GpOsC0fuAO98aUuxzCcHVnEQ7pu9pbXMA8nPN"});
    EXPECT_NE(readFile(dir.file("krels3.ini")).find("Test Org"), std::string::npos);
    r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(blockObjects(dir.file("vault")).size(), 1u);
    EXPECT_TRUE(fs::exists(dir.file("vault/krels3/test-account/vault/workgroup/testpc")));
}

TEST_F(DataSafety, AForcedBackupStoresAVaultObjectLostBehindTheDatabase) {
    // Without the rigorous check of the vaults before and after each backup.
    writeFile(dir.file("krels3.ini"), readFile(dir.file("krels3.ini")) + "rigoroussync = 0\n");
    std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "shared content\n"}, {"c.txt", "other\n"}};
    for (const auto& f : files) writeFile(src + "/" + f.first, f.second);
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::vector<std::string> objects = blockObjects(dir.file("vault"));
    ASSERT_EQ(objects.size(), 2u);
    uint8_t digest[32];
    sha256Buffer(files[0].second.data(), files[0].second.size(), digest);
    std::string lost;
    for (const std::string& object : objects)
        if (fs::path(object).filename() == digestToHex(digest)) lost = object;
    ASSERT_FALSE(lost.empty());
    fs::remove(lost);

    // A plain backup takes the database's word for it: a new file with the
    // same content is found stored already.
    writeFile(src + "/b.txt", files[0].second);
    files.push_back({"b.txt", files[0].second});
    ASSERT_EQ(run({"-upload"}).status, 0);
    EXPECT_FALSE(fs::exists(lost));

    // A forced backup looks, and stores it again.
    RunResult r = run({"-upload", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(lost));
    expectFullRestore(files, "restored");
}

// A damaged vault database is rebuilt with its rows lost: an Error of the
// run, and the files whose blocks it no longer maps are stored again.
TEST_F(DataSafety, AVaultDatabaseOfGarbageIsAnErrorAndItsFilesAreStoredAgain) {
    std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "alpha\n"}, {"b.txt", "bravo bravo\n"}};
    for (const auto& f : files) writeFile(src + "/" + f.first, f.second);
    ASSERT_EQ(run({"-upload"}).status, 0);
    std::string garbage(5000, '\0');
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = (char)(i * 131 + 7);
    writeFile(dir.file("vault0000.db"), garbage);

    RunResult r = run({"-upload"});
    std::string log = logs();
    EXPECT_NE(log.find("rows may be lost"), std::string::npos);
    EXPECT_NE(log.find("Exiting with 1 errors"), std::string::npos);
    EXPECT_NE(log.find("the 2 newest of them are marked to be backed up again"), std::string::npos);
    EXPECT_EQ(sql("fs.db", "SELECT COUNT(*) FROM Files WHERE force_backup!=0;"), "0\n");
    EXPECT_EQ(sql("vault0000.db", "SELECT COUNT(DISTINCT inodeID) FROM Inodes;"), "2\n");
    expectFullRestore(files, "restored");
}

// The rows of an intact copy that an earlier rebuild kept come back first.
TEST_F(DataSafety, ARebuildTakesTheRowsOfAnIntactEarlierCopy) {
    std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "alpha\n"}};
    writeFile(src + "/a.txt", files[0].second);
    ASSERT_EQ(run({"-upload"}).status, 0);
    fs::copy_file(dir.file("vault0000.db"), dir.file("vault0000.db.old"));
    writeFile(dir.file("vault0000.db"), std::string(4096, 'x'));

    RunResult r = run({"-r", dir.file("restored"), src + "/", "1", "M", "0"});
    // The file comes back; the rebuild's Error ("rows may be lost") is an
    // Error of the run, which exits with their count.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(readFile(dir.file("restored") + src + "/a.txt"), files[0].second);
    EXPECT_NE(logs().find("takes the rows it lacks from the intact copy"), std::string::npos);
    EXPECT_NE(logs().find("Exiting with 1 errors"), std::string::npos);
    EXPECT_EQ(sql("fs.db", "SELECT COUNT(*) FROM Files WHERE force_backup!=0;"), "0\n");
}

}  // namespace
