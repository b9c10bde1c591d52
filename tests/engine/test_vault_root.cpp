// The local vault's folder is the one a run found at its first use of it,
// to the run's end: whoever may write the folder above it (its holder)
// swaps it for a link to a folder of root's while a backup runs, and
// nothing of the run goes there. Whole engine runs inside this process,
// the swap made by the test seam between two of the run's uses of the
// vault, as that holder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
