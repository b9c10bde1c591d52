// The local vault's folder is the one a run found at its first use of it,
// to the run's end: whoever may write the folder above it (its holder)
// swaps it for a link to a folder of root's while a backup runs, and
// nothing of the run goes there. Whole engine runs inside this process,
// the swap made by the test seam between two of the run's uses of the
// vault, as that holder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform.h"
#include "foundation/testseam.h"
#include "support/engine_here.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct Swap {
    std::string vault, aside, outside;
    bool done = false;
    int status = -1;
    std::string err;
};
Swap swap;

// The holder moves the vault folder aside and puts a link to `outside` in
// its place: as nobody, who owns the folder above, when the test runs as
// root.
void swapVaultOnce(const std::string& root) {
    if (swap.done || root != swap.vault) return;
    swap.done = true;
    const char* script = "mv \"$1\" \"$2\" && ln -s \"$3\" \"$1\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", swap.vault, swap.aside, swap.outside};
    if (geteuid() == 0) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
    testsupport::RunResult r = testsupport::runProgram(argv);
    swap.status = r.status;
    swap.err = r.err;
}

// The vault folder renamed away once the run's closing steps have begun
// (its log says "Archiving settings"): by whoever may write the folder
// above it, or a disk unmounted, while the run archives into the vault.
struct Move {
    std::string vault, aside, logs;
    bool done = false;
};
Move moveAway;

bool closingStepsBegan() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(moveAway.logs, ec))
        if (testsupport::readFile(e.path().string()).find("Archiving settings") != std::string::npos) return true;
    return false;
}

void moveVaultAwayInClosingSteps(const std::string& root) {
    if (moveAway.done || root != moveAway.vault || !closingStepsBegan()) return;
    moveAway.done = rename(moveAway.vault.c_str(), moveAway.aside.c_str()) == 0;
}

std::vector<std::string> filesBelow(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (!e.is_directory()) files.push_back(fs::relative(e.path(), folder).string());
    return files;
}

class VaultRoot : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.file("install");
        std::string holder = dir.file("holder");
        fs::create_directories(folder);
        fs::create_directories(holder);
        fs::create_directories(dir.file("outside"));
        if (geteuid() == 0) {
            ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
            ASSERT_EQ(chown(holder.c_str(), 65534, 65534), 0);  // nobody
        }
        swap = Swap();
        swap.vault = holder + "/vault";
        swap.aside = holder + "/vault.aside";
        swap.outside = dir.file("outside");
        testsupport::makeInstallation(folder, "vault = " + swap.vault + "\n");
        setInstallLocation("krels3", folder);
        data = dir.file("data");
        fs::create_directories(data);
        testsupport::writeFile(data + "/a.txt", "alpha\n");
        testsupport::writeFile(data + "/b.bin", std::string(200000, 'b'));
        testsupport::writeFile(folder + "/krels3.sel", "[Everyday]\n+  " + data + "  /s\n");
    }

    void TearDown() override {
        setHeldRootHookForTests(nullptr);
        setInstallLocation("", "");
    }

    testsupport::TempDir dir{"krels3root"};
    std::string folder, data;
};

TEST_F(VaultRoot, AVaultSwappedForALinkMidRunGetsNothingWrittenThrough) {
    setHeldRootHookForTests(swapVaultOnce);
    testsupport::runEngineHere(folder, {"-upload"});
    ASSERT_TRUE(swap.done);
    ASSERT_EQ(swap.status, 0) << swap.err;
    ASSERT_TRUE(fs::is_symlink(swap.vault));
    EXPECT_EQ(filesBelow(swap.outside), std::vector<std::string>{});

    // Everything the run wrote is in the folder it began with.
    std::string account = swap.aside + "/krels3/test-account";
    size_t objects = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(account + "/vault/workgroup/testpc", ec))
        if (e.path().filename().string().size() == 64) objects++;
    EXPECT_GE(objects, 2u);
    EXPECT_TRUE(fs::exists(account + "/meta/workgroup/testpc/status.db"));
    EXPECT_TRUE(fs::exists(account + "/settings/workgroup/testpc/krels3.ini"));
}

// The run goes on in the folder it holds, and makes no new folder at the
// vault's path: an empty one there would pass for the vault. The next run
// finds the vault gone and says so.
TEST_F(VaultRoot, AVaultRenamedAwayInTheClosingStepsIsNotMadeAgainAtItsPath) {
    moveAway = Move{swap.vault, swap.aside, folder + "/logs"};
    setHeldRootHookForTests(moveVaultAwayInClosingSteps);
    testsupport::runEngineHere(folder, {"-upload"});
    setHeldRootHookForTests(nullptr);
    ASSERT_TRUE(moveAway.done);
    EXPECT_FALSE(fs::exists(swap.vault));
    // The closing steps archived into the folder the run held.
    std::string account = swap.aside + "/krels3/test-account";
    EXPECT_TRUE(fs::exists(account + "/settings/workgroup/testpc/krels3.ini"));
    EXPECT_TRUE(fs::exists(account + "/meta/workgroup/testpc/status.db"));

    fs::remove_all(folder + "/logs");
    testsupport::EngineHereRun r = testsupport::runEngineHere(folder, {"-upload"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(swap.vault));
    std::string log;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder + "/logs", ec)) log += testsupport::readFile(e.path().string());
    EXPECT_NE(log.find("Error   : Turning off Local vault backup since Microsoft System Error encountered for User ["),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("when trying to access folder [" + swap.vault), std::string::npos) << log;
}

}  // namespace
