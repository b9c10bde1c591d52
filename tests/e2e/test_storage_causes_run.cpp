// A vault operation that fails names the vault and why, in the system's
// own words, on the Error line of the run that met it: a block the backup
// could not store in a folder vault, and one the restore could not read
// from it. The engine runs as a user whose folder modes hold (root writes
// through a read-only folder).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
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

constexpr uid_t NOBODY = 65534;

class StorageCausesRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "runs the engine as another user, which needs root";
        data = dir.file("data");
        fs::create_directories(data);
        engine = makeInstallation(dir.path());
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + data + "  /s\n");
        add("kept.txt", "backed up and then lost from the vault\n");
        // The installation and the data are the user's; the program is
        // the build's own (a hard link), which stays as it is.
        chmod(dir.path().c_str(), 0755);
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.path() == engine) continue;
            ASSERT_EQ(lchown(entry.path().c_str(), NOBODY, NOBODY), 0);
        }
        ASSERT_EQ(lchown(dir.path().c_str(), NOBODY, NOBODY), 0);
    }

    void add(const std::string& name, const std::string& content) {
        writeFile(data + "/" + name, content);
        lchown((data + "/" + name).c_str(), NOBODY, NOBODY);
    }

    // One run as the user; its log alone.
    RunResult run(const std::vector<std::string>& words) {
        fs::remove_all(dir.file("logs"));
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         engine};
        argv.insert(argv.end(), words.begin(), words.end());
        return runProgram(argv, {"HOME=" + dir.path()});
    }

    // The Error and Fatal Error lines of the run's log.
    std::vector<std::string> errorLines() const {
        std::vector<std::string> lines;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.file("logs"), ec)) {
            std::istringstream in(readFile(entry.path().string()));
            for (std::string line; std::getline(in, line);)
                if (line.find("Error   : ") != std::string::npos || line.find("Fatal Error: ") != std::string::npos)
                    lines.push_back(line);
        }
        return lines;
    }

    // The lines of errorLines that hold every one of the parts.
    std::vector<std::string> errorsWith(const std::vector<std::string>& parts) const {
        std::vector<std::string> found;
        for (const std::string& line : errorLines()) {
            bool all = true;
            for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
            if (all) found.push_back(line);
        }
        return found;
    }

    std::string blockFolder() const { return dir.file("vault/krels3/test-account/vault/workgroup/testpc"); }

    static std::string blockName(const std::string& content) {
        uint8_t digest[32];
        sha256Buffer(content.data(), content.size(), digest);
        return digestToHex(digest);
    }

    static std::string systemCause(int error) {
        return "system error " + std::to_string(error) + " (" + strerror(error) + ")";
    }
    static std::string cause(int error) { return "vault Local: " + systemCause(error); }

    static std::string joined(const std::vector<std::string>& lines) {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
    }

    TempDir dir{"krels3causes"};
    std::string data, engine;
};

TEST_F(StorageCausesRun, AFolderVaultsFailedStoreAndFetchNameTheVaultAndTheSystemsError) {
    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << joined(errorLines());
    std::string kept = blockName("backed up and then lost from the vault\n");
    ASSERT_TRUE(fs::exists(blockFolder() + "/" + kept));

    // A block folder the engine may not write: the new file's block fails.
    std::string refused = "its block finds no room in the vault\n";
    add("refused.txt", refused);
    ASSERT_EQ(chmod(blockFolder().c_str(), 0555), 0);
    r = run({"-upload"});
    chmod(blockFolder().c_str(), 0700);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(errorsWith({"Unable to store block [" + blockName(refused) + "]", "; " + cause(EACCES)}).size(), 1u)
        << joined(errorLines());
    // The file's own Error carries the system's number, not a copy's 1.
    std::string code = std::to_string(EACCES);
    EXPECT_EQ(errorsWith({"/refused.txt] error[" + code + "] ret[" + code + "]"}).size(), 1u) << joined(errorLines());
    // The terminal, which shows no Error line, gives the first of them at
    // the end: the block, the folder and the cause.
    EXPECT_NE(r.out.find("Backup failed: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" Errors were recorded, the first: Unable to store block [" + blockName(refused) + "] at [" +
                         blockFolder() + "/" + blockName(refused) + "]; " + cause(EACCES) + "\n"),
              std::string::npos)
        << r.out;

    // A block gone from the vault: the restore's Error says so.
    ASSERT_TRUE(fs::remove(blockFolder() + "/" + kept));
    r = run({"-r", dir.file("out"), data + "/kept.txt", "0", "M", "0"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(errorsWith({"encountered restoring [", "/kept.txt]", kept, "; " + cause(ENOENT)}).size(), 1u)
        << joined(errorLines());
}

// Each failure below, on a vault folder the user may not write or read,
// is an Error (or the speed test's Fatal Error) that names the vault and
// the system's cause after its own text.
TEST_F(StorageCausesRun, FailuresOfArchivesTestsUpgradesAndHistoriesNameTheVaultAndTheCause) {
    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << joined(errorLines());
    const std::string account = dir.file("vault/krels3/test-account");
    const std::string settings = account + "/settings/workgroup/testpc", upgrade = account + "/upgrade/workgroup/testpc";
    const std::string denied = "vault Local: ", why = systemCause(EACCES);
    const struct {
        const char* what;
        std::vector<std::string> folders;  // given `mode` for the run
        mode_t mode;
        const char* planted;  // a file put into the first folder first, or none
        std::vector<std::string> words;
        std::vector<std::string> parts;
    } cases[] = {
        {"archive copies into a read-only settings folder",
         {settings},
         0555,
         nullptr,
         {"-upload"},
         {"archive copies of the settings and metadata could not be stored in the vaults; the next run stores them "
          "again; vault Local: the copy failed: " + why}},
        {"the run's speed test of a read-only vault folder",
         {dir.file("vault")},
         0555,
         nullptr,
         {"-connect"},
         {"Fatal Error: LOCAL: could not write a test file to determine local disk I/O speeds (0); " + denied + why}},
        {"-perf of a read-only vault folder",
         {dir.file("vault")},
         0555,
         nullptr,
         {"-perf"},
         {"The speed test of [" + dir.file("vault") + "/] could not write and read its test file; " + denied + why}},
        {"a history retrieval that cannot list the archives",
         {account + "/meta"},
         0111,
         nullptr,
         {"-retrievehistory"},
         {"Restore retrieval could not list [" + account + "/meta]; " + denied, why}},
        // Its entries may be read but not looked at (no search right): its
        // listing cannot be taken whole.
        {"an upgrade folder that cannot be read",
         {upgrade},
         0444,
         "krels3.sel",
         {"-upload"},
         {"The upgrade folder [" + upgrade + "] could not be listed; " + denied, why}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.planted) {
            std::string planted = c.folders[0] + "/" + c.planted;
            writeFile(planted, "[Everyday]\n");
            lchown(planted.c_str(), NOBODY, NOBODY);
        }
        std::vector<std::string> dayFolders;
        for (const std::string& folder : c.folders) {
            for (const auto& e : fs::directory_iterator(folder))
                if (e.is_directory() && e.path().filename().string().size() == 2) dayFolders.push_back(e.path());
            ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        }
        for (const std::string& day : dayFolders) chmod(day.c_str(), c.mode);
        r = run(c.words);
        for (const std::string& folder : c.folders) chmod(folder.c_str(), 0700);
        for (const std::string& day : dayFolders) chmod(day.c_str(), 0700);
        EXPECT_FALSE(errorsWith(c.parts).empty()) << r.out << joined(errorLines());
    }
    // The provider's file waited in the upgrade folder, untaken.
    EXPECT_TRUE(fs::exists(upgrade + "/krels3.sel"));
}

}  // namespace
