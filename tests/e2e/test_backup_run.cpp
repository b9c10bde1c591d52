// A backup and its restore through the real krels3 binary: the files of a
// selected folder go into the local vault with -upload and come back,
// byte for byte, with -r; an edited file is backed up again and its new
// version restored.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <random>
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

std::string randomBytes(std::mt19937_64& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

size_t blockObjects(const std::string& vault) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(vault, ec))
        if (entry.is_regular_file() && entry.path().filename().string().size() == 64 &&
            entry.path().parent_path().string().find("/vault/") != std::string::npos)
            n++;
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

    RunResult r = runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t stored = blockObjects(dir.file("vault"));
    EXPECT_GE(stored, 8u);  // 6 + 1 + 1 blocks, at least

    std::string out = dir.file("out");
    r = runProgram({engine, "-r", out, src + "/", "1", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& f : files) EXPECT_TRUE(readFile(out + src + f.first) == f.second) << f.first;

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

}  // namespace
