// What the catalogue holds after the runs that could mislead it, through
// the real krels3 binary with a local vault: a file restored in place to an
// older version is what its newest backup holds (and what `versions = 1`
// keeps), and an installation whose disk fills, during the scan or during
// the backup pass, fails its run without a catalogue that names what it
// does not hold. The full disk is a small tmpfs mounted on the
// installation's folder (the tests are skipped where mounting is not
// permitted); the vault, the logs and the cache folder lie elsewhere.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/full_disk.h"
#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// The engine runs in UTC: date words are UTC times.
const std::vector<std::string> UTC = {"TZ=UTC"};

std::string dateWord(time_t second) {
    struct tm t;
    gmtime_r(&second, &t);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d+%H:%M:%S", &t);
    return text;
}

using testsupport::blockObjectNames;
using testsupport::randomBytes;

// Output of the sqlite3 shell for the statements; empty when it failed.
std::string sql(const std::string& db, const std::string& statements) {
    RunResult r = runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", db}, {}, statements);
    return r.status == 0 ? r.out : "";
}

long long sqlNumber(const std::string& db, const std::string& statements) {
    std::string out = sql(db, statements);
    return out.empty() ? -1 : std::stoll(out);
}

// ---- A file restored in place to an older version ---------------------------------

// A (modified two days ago) is backed up, then B; a restore in place by
// date puts A's bytes and modification time back. The next backup records
// A as the file's newest version, naming the blocks A's first version
// stored (no block object is added): a restore by backup date gives what
// is on disk, and with `versions = 1` the backups that follow keep A.
TEST(CatalogueWritesRun, AFileRestoredInPlaceToAnOlderVersionIsWhatItsNewestBackupHolds) {
    TempDir dir{"krels3putback"};
    std::string src = dir.file("src"), doc = src + "/doc.txt";
    fs::create_directories(src);
    // Other files, so that the versions retention ages are a small share.
    for (int i = 0; i < 6; i++) writeFile(src + "/other" + std::to_string(i) + ".txt", "another file " + std::to_string(i));
    const std::string a = "the text as it stood two days ago\n", b = "the text as it stands now, edited since then\n";
    writeFile(doc, a);
    time_t now = time(nullptr);
    struct timespec twoDaysAgo[2] = {{now - 2 * 86400, 123456700}, {now - 2 * 86400, 123456700}};
    ASSERT_EQ(utimensat(AT_FDCWD, doc.c_str(), twoDaysAgo, 0), 0);

    std::string engine = makeInstallation(dir.path(), "restoremodifydate = 1\n");
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), engine);
        return runProgram(words, UTC);
    };
    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    writeFile(doc, b);
    r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    r = run({"-rold", "", doc, dateWord(now - 86400), "0", "M", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(readFile(doc), a);
    struct stat st {};
    ASSERT_EQ(stat(doc.c_str(), &st), 0);
    ASSERT_EQ(st.st_mtim.tv_sec, twoDaysAgo[0].tv_sec);
    ASSERT_EQ(st.st_mtim.tv_nsec, twoDaysAgo[0].tv_nsec);

    std::set<std::string> stored = blockObjectNames(dir.file("vault"));
    r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(blockObjectNames(dir.file("vault")), stored);
    r = run({"-r", dir.file("bybackup"), doc, "0", "B", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(dir.file("bybackup") + doc), a);

    ASSERT_EQ(run({"-settings", "versions", "1"}).status, 0);
    for (int backup = 1; backup <= 2; backup++) {
        SCOPED_TRACE("backup " + std::to_string(backup) + " with versions = 1");
        r = run({"-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string out = dir.file("latest" + std::to_string(backup));
        r = run({"-r", out, doc, "0", "M", "0"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(readFile(out + doc), a);
    }
}

// ---- Retention, versions and deleted files at the ends of their ranges -------------

// Four versions of a file, one per backup, then a backup with each value.
// A retention longer than the dates a catalogue holds, in the settings
// file or offered by a vault (which may raise it), is taken as the longest
// one with a Warning that names the range (an earlier release took such
// values, and a backup must not stop for them), and ages nothing away;
// with the largest one, versions and preservedeleted = 0 keep what they
// say.
TEST(CatalogueWritesRun, RetentionVersionsAndDeletedFilesKeepWhatTheirValuesPromise) {
    TempDir dir{"krels3ranges"};
    std::string src = dir.file("src"), doc = src + "/doc.txt";
    fs::create_directories(src);
    // Other files, so that the versions aged are a small share.
    for (int i = 0; i < 6; i++) writeFile(src + "/other" + std::to_string(i) + ".txt", "another file " + std::to_string(i));
    std::string engine = makeInstallation(dir.path(), "");
    const std::string installed = readFile(dir.file("krels3.ini"));
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), engine);
        return runProgram(words, UTC);
    };
    auto versionsKept = [&] {
        return sqlNumber(dir.file("fs.db"),
                         "SELECT COUNT(*) FROM Files WHERE shareBytes=-1 AND inodeID!=0 AND fileID IN "
                         "(SELECT fileID FROM Dirs WHERE type=1 AND name='doc.txt');");
    };
    for (int i = 1; i <= 4; i++) {
        writeFile(doc, "version " + std::to_string(i) + std::string(i, '.'));
        RunResult r = run({"-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    ASSERT_EQ(versionsKept(), 4);

    const std::string drop = dir.file("vault/krels3/test-account/upgrade/workgroup/testpc");
    const struct {
        const char* settings;  // beside the installation's own
        const char* offered;   // by the vault (null: nothing)
        bool deleted;          // the file is gone from the disk
        long long kept;
        const char* said;      // what the run says (null: nothing asked)
        const char* installedAfter;  // the settings line after the run (null: as it was)
    } steps[] = {
        {"retention = 99999999\n", nullptr, false, 4,
         "99999999 lies past the top of its range [1..10675199], which keeps the most; 10675199 is taken", nullptr},
        {"retention = 30\n", "retention = 2147483647\n", false, 4,
         "2147483647 lies past the top of its range [1..10675199], which keeps the most; 10675199 is taken",
         "retention\t=\t10675199\n"},
        // The file's newest three versions, and its history kept when it is
        // gone from the disk.
        {"retention = 10675199\nversions = 3\npreservedeleted = 0\n", nullptr, true, 3, nullptr, nullptr},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.settings);
        writeFile(dir.file("krels3.ini"), installed + step.settings);
        chmod(dir.file("krels3.ini").c_str(), 0600);
        if (step.offered) {
            fs::create_directories(drop);
            writeFile(drop + "/krels3.ini", step.offered);
        }
        if (step.deleted) fs::remove(doc);
        RunResult r = run({"-upload"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(versionsKept(), step.kept) << r.out << r.err;
        if (step.said) {
            std::string said = r.out + r.err;
            for (const auto& entry : fs::directory_iterator(dir.file("logs"))) said += readFile(entry.path());
            EXPECT_NE(said.find(step.said), std::string::npos) << said;
        }
        EXPECT_EQ(readFile(dir.file("krels3.ini")),
                  installed + (step.installedAfter ? step.installedAfter : step.settings));
    }
}

// ---- A full installation disk -------------------------------------------------------

using testsupport::fillUpTo;
using testsupport::SmallDisk;

// An installation on a tmpfs of its own, backing up `data`, its vault,
// logs and cache in the test's folder.
class FullInstallationDisk : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.file("install");
        data = dir.file("data");
        fs::create_directories(folder);
        fs::create_directories(data);
        // The krels3 program alone takes its size of the tmpfs.
        disk = std::make_unique<SmallDisk>(folder, testsupport::builtProgramBytes("krels3") + 24 * 1048576);
        if (!disk->permitted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        ASSERT_TRUE(disk->mounted()) << disk->error();
        engine = makeInstallation(folder, "");
        writeFile(folder + "/krels3.ini",
                  "organization = Test Org\n"
                  "dolocal = 1\n"
                  "vault = " + dir.file("vault") + "\n"
                  "logs = " + dir.file("logs") + "\n"
                  "cache = " + dir.file("cache") + "\n"
                  "publicipurl = http://127.0.0.1:9/krelip.php\n"
                  "registrationhost = 127.0.0.1:9\n"
                  "registrationstaginghost = 127.0.0.1:9\n"
                  "upgradeurl = http://127.0.0.1:9\n");
        chmod((folder + "/krels3.ini").c_str(), 0600);
        writeFile(folder + "/krels3.sel", "[Everyday]\n+  " + data + "  /s\n");
        for (int i = 0; i < 3; i++) writeFile(data + "/first" + std::to_string(i) + ".txt", "before the disk filled");
        RunResult r = run({"-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        newLogLines();
    }

    RunResult run(std::vector<std::string> words) {
        words.insert(words.begin(), engine);
        return runProgram(words, UTC);
    }

    // What the runs logged since the last call.
    std::string newLogLines() { return logs.read(); }

    long long recordedVersions() {
        return sqlNumber(folder + "/fs.db", "SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0,-1,-2);");
    }

    // The recorded versions whose content the vault database does not list,
    // or lists with a block it does not hold.
    long long versionsWithoutVaultRows() {
        return sqlNumber(folder + "/fs.db",
                         "ATTACH '" + folder + "/vault0000.db' AS v;"
                         "SELECT COUNT(*) FROM Files f WHERE f.inodeID NOT IN (0,-1,-2) AND (NOT EXISTS (SELECT 1 "
                         "FROM v.Inodes i WHERE i.inodeID=f.inodeID) OR EXISTS (SELECT 1 FROM v.Inodes i WHERE "
                         "i.inodeID=f.inodeID AND NOT EXISTS (SELECT 1 FROM v.Blocks b WHERE b.blockID=i.blockID)));");
    }

    // The files of the data folder come back whole from a restore.
    void expectEveryFileRestores(const std::string& into) {
        RunResult r = run({"-r", into, data + "/", "1", "M", "0"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(data)) {
            files++;
            std::string name = e.path().filename().string();
            ASSERT_EQ(readFile(into + data + "/" + name), readFile(e.path().string())) << name;
        }
        EXPECT_GT(files, 0u);
    }

    TempDir dir{"krels3fulldisk"};
    std::string folder, data, engine;
    std::unique_ptr<SmallDisk> disk;
    testsupport::NewLogLines logs{dir.file("logs")};
};

// The scan's list of new files does not fit: its commit fails. The run
// fails with the Fatal Error, before the merge (which would take the empty
// list for a scan that met no file), and its session is not "completed".
// With room again the next run backs everything up.
TEST_F(FullInstallationDisk, AScanThatCannotWriteItsListFailsTheRunBeforeTheMerge) {
    const std::string longName(120, 'n');
    for (int i = 0; i < 2500; i++) writeFile(data + "/" + longName + std::to_string(i), std::to_string(i));
    // Room for the databases to open and the crash report's spare (256 KB,
    // taken at the start of every run), not for the scan's list.
    fillUpTo(folder + "/ballast", 512 * 1024);
    long long before = recordedVersions();

    RunResult r = run({"-upload"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    std::string log = newLogLines();
    EXPECT_NE(log.find("encountered when committing the list of scanned files in fs.db"), std::string::npos) << log;
    EXPECT_EQ(log.find("encountered during this scan"), std::string::npos);
    fs::remove(folder + "/ballast");
    EXPECT_EQ(recordedVersions(), before);
    EXPECT_NE(sql(folder + "/status.db", "SELECT stage FROM Session ORDER BY rowid DESC LIMIT 1;"), "completed\n");

    r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(recordedVersions(), before + 2500);
    expectEveryFileRestores(dir.file("restored"));
}

// The same full disk as the run tells it: every log line that names a
// database failure by its SQLite code says too that the disk is full and
// how much room is left, and so does the terminal.
TEST_F(FullInstallationDisk, EveryDatabaseFailureLineSaysTheDiskIsFullAndHowMuchIsFree) {
    const std::string longName(120, 'n');
    for (int i = 0; i < 2500; i++) writeFile(data + "/" + longName + std::to_string(i), std::to_string(i));
    fillUpTo(folder + "/ballast", 512 * 1024);

    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, 911 & 0xff) << r.out << r.err;
    const std::string fullDisk = "the disk is full: ", freeHere = " free in [" + folder + "]";
    EXPECT_NE(r.out.find(fullDisk), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(freeHere), std::string::npos) << r.out;

    std::string log = newLogLines();
    const std::regex sqlCode("SQL( error)? \\[?-?[0-9]+");
    size_t named = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_search(line, sqlCode)) continue;
        named++;
        EXPECT_NE(line.find(fullDisk), std::string::npos) << line;
        EXPECT_NE(line.find(freeHere), std::string::npos) << line;
    }
    EXPECT_GT(named, 0u) << log;
}

// A disk with no room at all: the catalogue cannot even be opened. That is
// no damage: the run fails without rebuilding a sound database (whose copy
// would not fit either) and without saying it reformed one.
TEST_F(FullInstallationDisk, ADiskWithNoRoomToOpenTheCatalogueRebuildsNothing) {
    writeFile(data + "/one", "one");
    fillUpTo(folder + "/ballast", 0);
    std::string before = readFile(folder + "/fs.db");

    RunResult r = run({"-upload"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    std::string log = newLogLines();
    EXPECT_EQ(log.find("Rebuilding"), std::string::npos) << log;
    EXPECT_EQ(log.find("Reformed"), std::string::npos) << log;
    fs::remove(folder + "/ballast");
    EXPECT_EQ(readFile(folder + "/fs.db"), before);

    r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectEveryFileRestores(dir.file("restored"));
}

// The disk fills while the pass stores the blocks of new files (the first
// block object written into the vault sets the ballast going): the
// recording stops at the first commit that fails. No version of fs.db
// stands without its vault rows, the summary counts as backed up only the
// files fs.db recorded, the rest count as failed, and the run fails. With
// room again the next run backs the rest up.
TEST_F(FullInstallationDisk, ADiskThatFillsDuringThePassLeavesNoVersionWithoutItsVaultRows) {
    std::mt19937_64 rng(77);
    const int files = 4000;
    for (int i = 0; i < files; i++) writeFile(data + "/new" + std::to_string(i) + ".bin", randomBytes(rng, 4096));
    long long before = recordedVersions();
    // The folder of the block objects the first run stored.
    std::string objectFolder;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("vault")))
        if (e.is_regular_file() && e.path().filename().string().size() == 64)
            objectFolder = e.path().parent_path().string();
    ASSERT_FALSE(objectFolder.empty());

    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, objectFolder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE), 0);
    std::atomic<bool> filled{false}, done{false};
    std::thread filler([&] {
        struct pollfd p = {watch, POLLIN, 0};
        while (!done && poll(&p, 1, 50) == 0) {
        }
        if (done) return;
        fillUpTo(folder + "/ballast", 0);
        filled = true;
    });
    RunResult r = run({"-upload"});
    done = true;
    filler.join();
    close(watch);
    ASSERT_TRUE(filled.load());
    fs::remove(folder + "/ballast");

    EXPECT_NE(r.status, 0) << r.out << r.err;
    std::string log = newLogLines();
    EXPECT_NE(log.find("this backup records no more files"), std::string::npos) << log;
    EXPECT_EQ(versionsWithoutVaultRows(), 0);
    long long recorded = recordedVersions() - before;
    EXPECT_LT(recorded, files);
    // The summary counts as backed up what fs.db recorded.
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(log, summary, std::regex("Backed up ([0-9]+) of ([0-9]+) files"))) << log;
    EXPECT_EQ(std::stoll(summary[1].str()), recorded);
    EXPECT_NE(log.find("files were skipped due to errors"), std::string::npos);

    r = run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(recordedVersions(), before + files);
    EXPECT_EQ(versionsWithoutVaultRows(), 0);
    expectEveryFileRestores(dir.file("restored"));
}

}  // namespace
