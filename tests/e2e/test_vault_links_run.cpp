// A local vault whose folders another party replaced by links, as program
// runs: whoever can write the vault's folder (a removable or shared disk)
// puts a link where the layout has a folder or an object. No run writes,
// reads or deletes anything outside the vault through it, and each run
// names the link in an Error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

const char ACCOUNT_FOLDER[] = "vault/krels3/test-account";
const char COMPUTER[] = "workgroup/testpc";

// Every file below the folder (links not followed) with its content.
std::map<std::string, std::string> contentsOf(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_symlink() || !e.is_directory())
            files[fs::relative(e.path(), folder).string()] = e.is_symlink() ? "link" : readFile(e.path());
    return files;
}

// Today's day folder name, as the engine names it (local time).
std::string todayFolder() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char day[8];
    snprintf(day, sizeof day, "%02d", local.tm_mday);
    return day;
}

class VaultLinksRun : public ::testing::Test {
protected:
    void SetUp() override {
        engine = makeInstallation(dir.path());
        fs::create_directories(dir.file("src"));
        writeFile(dir.file("src/a.txt"), "alpha\n");
        writeFile(dir.file("src/b.bin"), std::string(70000, 'b'));
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + dir.file("src") + "  /s\n");
        RunResult r = runProgram({engine, "-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    std::string kindFolder(const std::string& kind) const {
        return dir.file(std::string(ACCOUNT_FOLDER) + "/" + kind + "/" + COMPUTER);
    }

    // A folder outside the vault holding the kind of files the engine
    // writes into, reads from or deletes in the vault's folders.
    std::string makeScratch(const std::string& name) const {
        std::string scratch = dir.file("scratch-" + name);
        fs::create_directories(scratch);
        for (const char* file : {"20200101-000000.html", "service.log", "sync.html", "krels3.ini", "krels3.sel",
                                 "krels3.rkey", "fs.rdb", "status.db", "vault0000.db"})
            writeFile(scratch + "/" + file, std::string("outside ") + file);
        writeFile(scratch + "/" + std::string(64, 'a'), "an object no database names");
        return scratch;
    }

    std::string allLogs() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(dir.file("logs"))) all += readFile(entry.path());
        return all;
    }

    TempDir dir{"krels3vaultlinks"};
    std::string engine;
};

// Each folder of the vault's layout, and each day folder the archives make,
// made a link to a folder outside: the backup (and for the block folder the
// synchronisation and the clean-up) write and delete nothing there, and an
// Error names the link.
TEST_F(VaultLinksRun, ALinkWhereTheLayoutHasAFolderLeadsNowhere) {
    const std::vector<const char*> backup = {"-upload"}, maintenance = {"-upload", "-sync", "-cleanupvaults"};
    const struct {
        const char* what;
        std::string folder;
        std::vector<const char*> commands;
    } rows[] = {
        {"logs", kindFolder("logs"), backup},
        {"upgrade", kindFolder("upgrade"), backup},
        {"settings", kindFolder("settings"), backup},
        {"meta", kindFolder("meta"), backup},
        {"keys", kindFolder("keys"), backup},
        {"block folder", kindFolder("vault"), maintenance},
        {"a kind's folder", dir.file(std::string(ACCOUNT_FOLDER) + "/logs"), backup},
        {"settings day folder", kindFolder("settings") + "/" + todayFolder(), backup},
        {"meta day folder", kindFolder("meta") + "/" + todayFolder(), backup},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string scratch = makeScratch(row.what);
        std::map<std::string, std::string> before = contentsOf(scratch);
        std::string moved = row.folder + ".aside";
        fs::rename(row.folder, moved);
        fs::create_directory_symlink(scratch, row.folder);

        for (const char* command : row.commands) {
            RunResult r = runProgram({engine, command});
            EXPECT_EQ(contentsOf(scratch), before) << command << "\n" << r.out << r.err;
        }
        EXPECT_NE(allLogs().find("[" + row.folder + "] is a link where a folder is expected"), std::string::npos);

        fs::remove(row.folder);
        fs::rename(moved, row.folder);
    }
    // With every folder its own again, the runs are whole.
    RunResult r = runProgram({engine, "-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The vault's upgrade folder made a link to the install folder: the upgrade
// check takes nothing from there and deletes nothing, so the settings, the
// key chain and the selections stay, and later runs still work.
TEST_F(VaultLinksRun, AnUpgradeFolderLinkedToTheInstallFolderDeletesNothing) {
    std::map<std::string, std::string> before;
    for (const char* name : {"krels3.ini", "krels3.key", "krels3.sel"}) before[name] = readFile(dir.file(name));
    std::string upgrade = kindFolder("upgrade");
    fs::remove_all(upgrade);
    fs::create_directory_symlink(dir.path(), upgrade);

    runProgram({engine, "-upload"});
    for (const auto& [name, content] : before) {
        EXPECT_TRUE(fs::exists(dir.file(name))) << name;
        EXPECT_EQ(readFile(dir.file(name)), content) << name;
    }
    EXPECT_NE(allLogs().find("[" + upgrade + "] is a link where a folder is expected"), std::string::npos);

    fs::remove(upgrade);
    RunResult r = runProgram({engine, "-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A block object that is a link to a whole copy outside the vault: a
// restore does not read through it (the file fails, and an Error names the
// link), and the clean-up deletes nothing through it, nor through a link
// named like an object that no database names.
TEST_F(VaultLinksRun, ALinkWhereTheLayoutHasAnObjectIsNeitherReadNorDeletedThrough) {
    std::string blocks = kindFolder("vault");
    std::vector<std::string> objects;
    for (const auto& e : fs::directory_iterator(blocks))
        if (e.path().filename().string().size() == 64) objects.push_back(e.path().filename());
    ASSERT_FALSE(objects.empty());
    std::string copies = dir.file("copies");
    fs::create_directories(copies);
    for (const std::string& name : objects) {
        fs::copy_file(blocks + "/" + name, copies + "/" + name);
        fs::remove(blocks + "/" + name);
        fs::create_symlink(copies + "/" + name, blocks + "/" + name);
    }
    std::string unnamed(64, 'f');
    writeFile(copies + "/" + unnamed, "no database names it");
    fs::create_symlink(copies + "/" + unnamed, blocks + "/" + unnamed);
    std::map<std::string, std::string> before = contentsOf(copies);

    RunResult r = runProgram({engine, "-r", dir.file("restored"), dir.file("src") + "/", "1", "M", "0"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir.file("restored") + dir.file("src/b.bin")));
    EXPECT_NE(allLogs().find("[" + blocks + "/" + objects[0] + "] is a link where a file is expected"),
              std::string::npos);

    runProgram({engine, "-cleanupvaults"});
    EXPECT_EQ(contentsOf(copies), before);
}

}  // namespace
