// A backup and its restore through the real krels3 binary: the files of a
// selected folder go into the local vault with -upload and come back,
// byte for byte, with -r; an edited file is backed up again and its new
// version restored.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/sha256.h"
#include "foundation/text.h"
#include "support/s3_installation.h"
#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

using testsupport::blockObjectNames;
using testsupport::randomBytes;
using testsupport::recordingBrowser;

size_t blockObjects(const std::string& vault) {
    return blockObjectNames(vault).size();
}

std::string allLogs(const TempDir& dir) {
    std::string logs;
    for (const auto& entry : fs::directory_iterator(dir.file("logs"))) logs += readFile(entry.path().string());
    return logs;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(BackupRun, UploadThenRestoreGivesBackEveryByte) {
    TempDir dir{"krels3backuprun"};
    std::mt19937_64 rng(9);
    std::string src = dir.file("src");
    fs::create_directories(src + "/sub");
    std::vector<std::pair<std::string, std::string>> files = {
        {"/big.bin", randomBytes(rng, 5 * 1048576 + 321)},
        {"/sub/small.txt", "a small text file\n"},
        {"/sub/empty", ""},
        {"/sub/one-block.bin", randomBytes(rng, 1048576)},
    };
    for (const auto& f : files) writeFile(src + f.first, f.second);

    std::string engine = makeInstallation(dir.path(), "debug = 1\n");
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    chmod(src.c_str(), 0750);
    chmod((src + "/sub").c_str(), 0700);

    RunResult r = runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t stored = blockObjects(dir.file("vault"));
    EXPECT_GE(stored, 8u);  // 6 + 1 + 1 blocks, at least

    std::string out = dir.file("out");
    r = runProgram({engine, "-r", out, src + "/", "1", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& f : files) EXPECT_TRUE(readFile(out + src + f.first) == f.second) << f.first;

    // The databases are the owner's alone, and no restored folder is wider
    // than its recorded mode.
    const std::pair<std::string, mode_t> modes[] = {
        {dir.file("fs.db"), 0600}, {dir.file("status.db"), 0600}, {dir.file("vault0000.db"), 0600},
        {out + src, 0750},         {out + src + "/sub", 0700},
    };
    for (const auto& [path, mode] : modes) {
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }

    // Bytes in front of the big file: its old blocks are found again, and
    // the new version restores.
    std::string edited = "edit" + files[0].second;
    writeFile(src + "/big.bin", edited);
    // Dates of versions closer than 2^32 ticks (about seven minutes) are
    // ordered by their nanoseconds alone; the edit is dated well after.
    struct timespec later[2];
    clock_gettime(CLOCK_REALTIME, &later[0]);
    later[0].tv_sec += 3600;
    later[1] = later[0];
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/big.bin").c_str(), later, 0), 0);
    r = runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LE(blockObjects(dir.file("vault")), stored + 2);
    std::string again = dir.file("again");
    r = runProgram({engine, "-r", again, src + "/big.bin", "0", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(again + src + "/big.bin") == edited);
}

// Blocks whose bytes cannot shrink are stored as they are (compression
// type 0 in the object's header) and come back through the restore like
// the others; compressible blocks, small and large, are still compressed at
// the configured level. Each file here is one block, whose object is named
// by the digest of its content.
TEST(BackupRun, BlocksThatCannotShrinkAreStoredAsTheyAreAndComeBack) {
    TempDir dir{"krels3backupstored"};
    std::mt19937_64 rng(11);
    std::string src = dir.file("src");
    fs::create_directories(src);
    std::string text;
    while (text.size() < 300000) text += "a line of words that deflate shrinks, number " + std::to_string(text.size()) + "\n";
    struct Case {
        std::string name, content;
        int type;
    } cases[] = {
        {"/random-small.bin", randomBytes(rng, 3000), 0},
        {"/random-large.bin", randomBytes(rng, 300000), 0},
        {"/text-small.txt", text.substr(0, 3000), 7},
        {"/text-large.txt", text.substr(0, 300000), 7},
    };
    for (const auto& c : cases) writeFile(src + c.name, c.content);

    std::string engine = makeInstallation(dir.path(), "compression = 7\n");
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    RunResult r = runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> names = blockObjectNames(dir.file("vault"));
    for (const auto& c : cases) {
        uint8_t digest[32];
        sha256Buffer(c.content.data(), c.content.size(), digest);
        std::string name = digestToHex(digest);
        ASSERT_EQ(names.count(name), 1u) << c.name;
        std::string object;
        for (const auto& entry : fs::recursive_directory_iterator(dir.file("vault")))
            if (entry.path().filename() == name) object = readFile(entry.path().string());
        ASSERT_GE(object.size(), 10u) << c.name;
        EXPECT_EQ(uint8_t(object[8]) | (uint8_t(object[9]) << 8), c.type) << c.name;
    }

    std::string out = dir.file("out");
    r = runProgram({engine, "-r", out, src + "/", "1", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& c : cases) EXPECT_TRUE(readFile(out + src + c.name) == c.content) << c.name;
}

// A kill at any moment of a pass over many small files leaves no file
// recorded whose blocks are not all in the vault: a batch's objects and
// their names reach the disk before the commit that names them. The next
// run completes the backup, and it restores byte for byte.
TEST(BackupRun, AKilledPassOverSmallFilesRecordsNoFileWithoutItsBlocks) {
    TempDir dir{"krels3killrun"};
    std::mt19937_64 rng(5);
    std::string src = dir.file("src");
    std::vector<std::pair<std::string, std::string>> files;
    for (int d = 0; d < 30; d++) {
        fs::create_directories(src + "/d" + std::to_string(d));
        for (int f = 0; f < 100; f++)
            files.emplace_back("/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                               randomBytes(rng, 1024 + rng() % 3072));
    }
    for (const auto& f : files) writeFile(src + f.first, f.second);
    std::string engine = makeInstallation(dir.path());
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    std::string vault = dir.file("vault");

    // Killed twice, at later points of the pass each time (a kill may come
    // before the first commit, between two or during one).
    for (size_t objects : {200u, 1500u}) {
        int pid = testsupport::startProgram({engine, "-upload"}, {}, dir.file("out.txt"), dir.file("err.txt"));
        ASSERT_GT(pid, 0);
        testsupport::waitFor([&] { return blockObjects(vault) >= objects; }, 120);
        kill(pid, SIGKILL);
        testsupport::waitProgram(pid, 30000);
        EXPECT_EQ(s3install::recordedButNotIn(dir.path(), "vault0000.db", blockObjectNames(vault)),
                  std::vector<std::string>{})
            << "after a kill at " << objects << " objects";
    }

    RunResult r = runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(s3install::recordedButNotIn(dir.path(), "vault0000.db", blockObjectNames(vault)),
              std::vector<std::string>{});
    std::string out = dir.file("out");
    r = runProgram({engine, "-r", out, src + "/", "1", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t same = 0;
    for (const auto& f : files) same += readFile(out + src + f.first) == f.second;
    EXPECT_EQ(same, files.size());
}

// As root, a link that another user made in their own folder below a
// selected folder, into a folder only root may read, is backed up as a link
// and not followed, with one Warning naming it; a link root made there is
// followed as before. A restore gives both back exactly: each link as a
// link with its own target, the file root's link leads to with its bytes,
// and nothing of the root-only folder.
TEST(BackupRun, AsRootALinkAnotherUserPlantedIsBackedUpAsALinkAndNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "the rule holds for root";
    TempDir dir{"krels3plantedlink"};
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the user reaches their own folder below
    std::string src = dir.file("src"), home = src + "/home", secret = dir.file("secret"), admin = dir.file("admin");
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    fs::create_directories(secret);
    ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
    writeFile(secret + "/key.txt", "root's only\n");
    fs::create_directories(admin);
    writeFile(admin + "/a.txt", "the administrator's\n");
    RunResult planted = runProgram({"/usr/sbin/runuser", "-u", "nobody", "--", "/bin/ln", "-s", secret, home + "/x"});
    ASSERT_EQ(planted.status, 0) << planted.err;
    ASSERT_EQ(symlink(admin.c_str(), (src + "/by-root").c_str()), 0);

    std::string engine = makeInstallation(dir.path());
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    RunResult r = runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string logs;
    for (const auto& entry : fs::directory_iterator(dir.file("logs"))) logs += readFile(entry.path().string());
    const std::string warning = "Not following the symbolic link [" + quotedInput(home + "/x") + "]";
    size_t first = logs.find(warning);
    ASSERT_NE(first, std::string::npos) << logs;
    EXPECT_EQ(logs.find(warning, first + 1), std::string::npos) << logs;
    EXPECT_EQ(logs.find("by-root]"), std::string::npos) << logs;

    std::string out = dir.file("out");
    r = runProgram({engine, "-r", out, "/", "1", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::error_code ec;
    EXPECT_TRUE(fs::is_symlink(out + home + "/x"));
    EXPECT_EQ(fs::read_symlink(out + home + "/x", ec).string(), secret);
    EXPECT_TRUE(fs::is_symlink(out + src + "/by-root"));
    EXPECT_EQ(fs::read_symlink(out + src + "/by-root", ec).string(), admin);
    EXPECT_EQ(readFile(out + admin + "/a.txt"), "the administrator's\n");
    EXPECT_FALSE(fs::exists(out + secret, ec));
}

// As root, a hard link in another user's own folder below a selected
// folder, to a file only root may read, is recorded without its content,
// with one Warning naming it: nothing of the file reaches the vault, and a
// restore gives nothing back in its place. The user's own file with two
// names, and a file they may read and write linked there, are backed up
// and restored as before. (A user could plant such a link where the kernel
// does not protect hard links; root makes it here, as the user's folder
// holds it all the same, and the machine's setting is left alone.)
TEST(BackupRun, AsRootAHardLinkAnotherUserPlantedIsRecordedWithoutItsContent) {
    if (geteuid() != 0) GTEST_SKIP() << "the rule holds for root";
    TempDir dir{"krels3plantedhardlink"};
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the user reaches their own folder below
    std::string src = dir.file("src"), home = src + "/home", secret = dir.file("secret.txt"),
                open = dir.file("open.txt");
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    const std::string secretBytes = "root's only, a line long enough to tell apart\n";
    writeFile(secret, secretBytes);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    writeFile(open, "anyone may read and write this\n");
    ASSERT_EQ(chmod(open.c_str(), 0666), 0);
    ASSERT_EQ(::link(secret.c_str(), (home + "/x").c_str()), 0) << strerror(errno);
    const std::vector<std::vector<std::string>> asTheUser = {
        {"/bin/ln", open, home + "/open-link"},
        {"/bin/sh", "-c", "echo mine > '" + home + "/own.txt' && ln '" + home + "/own.txt' '" + home + "/own2.txt'"},
    };
    for (std::vector<std::string> words : asTheUser) {
        words.insert(words.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
        RunResult made = runProgram(words);
        ASSERT_EQ(made.status, 0) << made.err;
    }

    std::string engine = makeInstallation(dir.path());
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    ASSERT_EQ(chmod(dir.file("krels3.sel").c_str(), 0600), 0);
    std::vector<std::string> env = recordingBrowser(dir);
    RunResult r = runProgram({engine, "-upload"}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string logs = allLogs(dir);
    EXPECT_EQ(occurrences(logs, "Not backing up the content of ["), 1u) << logs;
    EXPECT_EQ(occurrences(logs, "Not backing up the content of [" + home + "/x]"), 1u) << logs;
    uint8_t digest[32];
    sha256Buffer(secretBytes.data(), secretBytes.size(), digest);
    EXPECT_EQ(blockObjectNames(dir.file("vault")).count(digestToHex(digest)), 0u);

    std::string out = dir.file("out");
    r = runProgram({engine, "-r", out, src + "/", "1", "M", "0"}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(out + home + "/x", ec));
    EXPECT_EQ(readFile(out + home + "/own.txt"), "mine\n");
    EXPECT_EQ(readFile(out + home + "/own2.txt"), "mine\n");
    EXPECT_EQ(readFile(out + home + "/open-link"), "anyone may read and write this\n");
    EXPECT_FALSE(fs::exists(dir.file("opened"), ec));
}

// As root, a key chain (and an earlier one its writes left), settings file
// and selection file that others may read (as a copy under umask 022
// leaves them) are the owner's only after the run's load, each named in a
// Warning of the run log; and whatever the run stores in the local vault
// (block objects, archives) is the owner's only as well, a block object
// an earlier release stored 0640 too, once a backup lists the vault.
TEST(BackupRun, AsRootSecretsOthersMayReadAreNarrowedAndTheVaultIsTheOwnersOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "the files are narrowed as root";
    TempDir dir{"krels3secretmodes"};
    std::string src = dir.file("src");
    fs::create_directories(src);
    writeFile(src + "/a.txt", "alpha\n");
    std::string engine = makeInstallation(dir.path());
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    fs::copy_file(dir.file("krels3.key"), dir.file("krels320240101-120000.key"));
    const std::pair<const char*, const char*> secrets[] = {{"krels3.key", "key chain"},
                                                           {"krels320240101-120000.key", "earlier key chain"},
                                                           {"krels3.ini", "settings file"},
                                                           {"krels3.sel", "selection file"}};
    for (const auto& [name, what] : secrets) ASSERT_EQ(chmod(dir.file(name).c_str(), 0644), 0) << name;

    RunResult r = runProgram({engine, "-upload"}, recordingBrowser(dir));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string logs = allLogs(dir);
    for (const auto& [name, what] : secrets) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(occurrences(logs, std::string("The ") + what + " [" + dir.file(name) + "] could be read by others"),
                  1u)
            << logs;
    }
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.file("vault"))) {
        if (!entry.is_regular_file()) continue;
        files++;
        struct stat st {};
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
    }
    EXPECT_GE(files, 2u);  // the block object and the archives
    EXPECT_GE(blockObjects(dir.file("vault")), 1u);

    // A block object as an earlier release stored it, readable by the
    // group: the next backup's listing of the vault narrows it.
    std::string earlier;
    for (const auto& entry : fs::recursive_directory_iterator(dir.file("vault")))
        if (entry.is_regular_file() && entry.path().filename().string().size() == 64) earlier = entry.path().string();
    ASSERT_FALSE(earlier.empty());
    ASSERT_EQ(chmod(earlier.c_str(), 0640), 0);
    writeFile(src + "/b.txt", "beta\n");
    r = runProgram({engine, "-upload"}, recordingBrowser(dir));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat st {};
    ASSERT_EQ(stat(earlier.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(allLogs(dir).find("1 block objects in [" + fs::path(earlier).parent_path().string() +
                                "] could be read by others, as an earlier release stored them; they are now the "
                                "owner's only (mode 0600)"),
              std::string::npos)
        << allLogs(dir);
    // The vault's clean-up lists it too.
    ASSERT_EQ(chmod(earlier.c_str(), 0604), 0);
    r = runProgram({engine, "-cleanupvaults"}, recordingBrowser(dir));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(stat(earlier.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
