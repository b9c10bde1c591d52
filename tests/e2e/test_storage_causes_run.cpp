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

    std::vector<std::string> errorLines() const {
        std::vector<std::string> lines;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.file("logs"), ec)) {
            std::istringstream in(readFile(entry.path().string()));
            for (std::string line; std::getline(in, line);)
                if (line.find("Error   : ") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    // The Error lines that hold every one of the parts.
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

    static std::string cause(int error) {
        return "vault Local: system error " + std::to_string(error) + " (" + strerror(error) + ")";
    }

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

    // A block gone from the vault: the restore's Error says so.
    ASSERT_TRUE(fs::remove(blockFolder() + "/" + kept));
    r = run({"-r", dir.file("out"), data + "/kept.txt", "0", "M", "0"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(errorsWith({"encountered restoring [", "/kept.txt]", kept, "; " + cause(ENOENT)}).size(), 1u)
        << joined(errorLines());
}

}  // namespace
