// The dispatcher through the real krels3 binary, each run in a fresh
// install folder.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override { engine = makeInstallation(dir.path(), "debug = 1\n"); }

    RunResult run(std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), engine);
        return runProgram(words, {}, input);
    }

    // Every run log of the installation, one after the other.
    std::string logs() {
        std::string all;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("logs"), ec))
            all += readFile(entry.path());
        return all;
    }

    static bool isUsage(const std::string& out) {
        return out.size() >= 4247 && out.compare(out.size() - 4247, 8, "options:") == 0 &&
               out.substr(out.size() - 80) == std::string(79, ' ') + "\n";
    }

    TempDir dir;
    std::string engine;
};

TEST_F(Dispatcher, UnknownWordOrCountPrintsTheUsageText) {
    struct Case {
        std::vector<std::string> words;
        std::string line;  // the line before the usage text, naming what was not taken
    } cases[] = {
        {{"-uplaod"}, "Unknown option [-uplaod]\n"},
        {{"-nonsense"}, "Unknown option [-nonsense]\n"},
        {{"-uploads"}, "Unknown option [-uploads]\n"},
        {{"-upload", "1", "2"}, "The option -upload does not take 2 words\n"},
        {{"-sha"}, "The option -sha does not take 0 words\n"},
        {{"-restore_s3", "a", "b"}, "Unknown option [-restore_s3]\n"},
        {{"-querynet"}, "Unknown option [-querynet]\n"},
        {{"-ostrel_pmon", "x"}, "Unknown option [-ostrel_pmon]\n"},
        {{"-bad\nword"}, "Unknown option [-bad\\x0Aword]\n"},
        {{""}, "Unknown option []\n"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::string what = c.words.empty() ? "(none)" : c.words[0];
        RunResult r = run(c.words);
        ASSERT_GE(r.out.size(), c.line.size()) << what;
        EXPECT_EQ(r.out.substr(0, c.line.size()), c.line) << what;
        std::string usage = r.out.substr(c.line.size());
        EXPECT_EQ(usage.size(), 4247u) << what;
        EXPECT_TRUE(isUsage(usage)) << what;
        EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 53);
        // The operation asked for did not run; the program alone asked for
        // nothing but the usage text.
        EXPECT_EQ(r.status, c.words.empty() ? 0 : 64) << what;
    }
}

TEST_F(Dispatcher, WordsMatchWithoutRegardToCase) {
    // Monitor mode starts before anything is loaded or logged; here it finds
    // no audit records to replay and says so.
    RunResult r = runProgram({engine, "-OSTREL_PMON"}, {"KRELS3_AUDIT_REPLAY=" + dir.file("missing.log")});
    if (geteuid() == 0) {
        EXPECT_EQ(r.out.find("My process ID is "), 0u) << r.out;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("logs")));

    r = run({"-UPLOAD"});  // the backup, which finds no selection file
    EXPECT_EQ(r.out.substr(r.out.size() - 29), "Cannot find a selections file");
    EXPECT_EQ(r.status, 256 - 124);

    r = run({"-Net"});  // a row that does nothing: the carried result
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);

}

TEST_F(Dispatcher, RestoreTrailerIsRecognisedByCount) {
    // Ten words: target, selection, recurse, M|B, overwrite and the trailer.
    std::filesystem::create_directory(dir.file("db"));
    RunResult r = run({"-r", "/tmp/t", "sel", "1", "M", "1", "\"dom1\"", "pc1", dir.file("db")});
    // The -r row runs, on that computer's (empty) catalogue, where the
    // selection matches nothing.
    EXPECT_FALSE(isUsage(r.out));
    EXPECT_NE(r.out.find("restoring files[0] bytes [0] links[0]"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, ENODATA);

    // Without the last word the count matches no row.
    r = run({"-r", "/tmp/t", "sel", "1", "M", "1", "dom1", "pc1"});
    EXPECT_TRUE(isUsage(r.out));

    // A trailer naming a folder outside the cache is refused.
    r = run({"-r", "/tmp/t", "sel", "1", "M", "1", "..", "pc1", dir.file("db")});
    EXPECT_EQ(r.out.find("Restore for another computer refused: domain [..] and computer [pc1]"), 0u);
    EXPECT_TRUE(isUsage(r.out));
}

TEST_F(Dispatcher, SecondInstanceStopsWithMinus55) {
    int fd = open(dir.file("krels3.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    for (const char* option : {"-settings", "-upload", "-nonsense"}) {
        RunResult r = run({option, "debug", "1"});
        EXPECT_EQ(r.status, 201) << option;  // -55
        // The number counts every process of the engine's name, other
        // tests' engines included.
        size_t at = r.err.find("Fatal Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        int instances = atoi(r.err.c_str() + at + 13);
        EXPECT_GE(instances, 2);
        EXPECT_NE(r.err.find(std::to_string(instances) +
                             " instance(s) of same backup/restore engine is already running.  "
                             "There should only every be at most 1 instance."),
                  std::string::npos);
        EXPECT_EQ(r.out, std::to_string(instances) +
                             " instance(s) of same backup/restore engine is already running.  "
                             "There should only every be at most 1 instance.\n");
    }
    // Nothing was loaded: no log folder, no cache folder.
    EXPECT_FALSE(std::filesystem::exists(dir.file("logs")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("cache")));
    close(fd);
    EXPECT_EQ(run({"-net"}).status, 0);
}

// Where the lock cannot be had at all (here its name is taken by a
// folder), the engines of this installation are counted: another
// installation's engine on the computer, of the same name, stops nothing.
TEST_F(Dispatcher, AnotherInstallationsEngineIsNoSecondInstance) {
    TempDir elsewhere;
    std::string other = elsewhere.file("krels3");
    std::filesystem::copy_file("/bin/sleep", other);
    chmod(other.c_str(), 0755);
    int pid = testsupport::startProgram({other, "60"}, {}, "/dev/null", "/dev/null");
    ASSERT_GT(pid, 0);
    std::filesystem::create_directory(dir.file("krels3.lock"));
    RunResult r = run({"-settings", "debug", "1"});
    kill(pid, SIGKILL);
    testsupport::waitProgram(pid, 5000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("instance(s) of same backup/restore engine is already running"), std::string::npos)
        << r.out;
}

// A folder or a link at the lock file's name: the lock cannot be had, and
// the next run could not find the session of one that was killed. The run
// goes on, with a Warning that names the file and why, in its log and, for
// an engine command, in its session.
TEST_F(Dispatcher, ALockFileThatCannotBeUsedIsAWarningThatNamesIt) {
    const std::string lock = dir.file("krels3.lock");
    writeFile(dir.file("elsewhere"), "");
    const struct {
        const char* what;
        std::function<void()> plant;
        int error;
    } cases[] = {
        {"a folder", [&] { std::filesystem::create_directory(lock); }, EISDIR},
        {"a link", [&] { std::filesystem::create_symlink(dir.file("elsewhere"), lock); }, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(lock);
        c.plant();
        const std::string warning = "The lock file [" + lock + "] cannot be used (system error " +
                                    std::to_string(c.error) + " (" + strerror(c.error) + ")): this run goes on";
        for (const std::vector<std::string>& words : {std::vector<std::string>{"-settings", "debug", "1"},
                                                      std::vector<std::string>{"-connect"}}) {
            SCOPED_TRACE(words[0]);
            std::filesystem::remove_all(dir.file("logs"));
            RunResult r = run(words);
            EXPECT_NE(logs().find("Warning : " + warning), std::string::npos) << logs();
        }
        RunResult rows = runProgram({"/usr/bin/sqlite3", dir.file("status.db"),
                                     "SELECT msg FROM Message WHERE type='Warning' ORDER BY rowid DESC LIMIT 5;"});
        EXPECT_NE(rows.out.find(warning), std::string::npos) << rows.out;
    }
}

TEST_F(Dispatcher, AtMost32WordsReachTheDispatcher) {
    writeFile(dir.file("krels3.ini"), "debug = 1\n");
    std::vector<std::string> words = {"-words", ""};
    for (int i = 3; i < 40; i++) words.push_back("w" + std::to_string(i));
    RunResult r = run(words);
    EXPECT_TRUE(isUsage(r.out));
    std::string log = logs();
    EXPECT_NE(log.find("continuing with [-words] 32"), std::string::npos);
    EXPECT_NE(log.find("argv[2] == []"), std::string::npos);
    EXPECT_NE(log.find("argv[31] == [w31]"), std::string::npos);
    EXPECT_EQ(log.find("argv[32]"), std::string::npos);
}

TEST_F(Dispatcher, SecretWordsNeverReachTheLog) {
    writeFile(dir.file("krels3.ini"), "debug = 1\n");
    run({"-pwr", "s3", "1", "label", "host", "ACCOUNTWORD", "PASSWORDWORD", "reg", "1", "80", "81"});
    run({"-dump", "MASTERWORD"});
    run({"-drdb", "in", "out", "name", "acct", "DRDBMASTER"});
    RunResult r = run({"-pwe", "-"}, "INPUTWORD\n");
    EXPECT_EQ(r.status, 0) << r.out;  // the key read from the input was stored
    std::string log = logs();
    ASSERT_NE(log.find("argv[2] == [********]"), std::string::npos) << "runs were logged";
    for (const char* secret : {"ACCOUNTWORD", "PASSWORDWORD", "MASTERWORD", "DRDBMASTER", "INPUTWORD"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Every failure ends non-zero, with the status the README's table gives;
// each row in an installation of its own.
TEST(ExitStatuses, AFailureNeverExitsWithZero) {
    using Engine = const std::string&;
    auto none = [](Engine) {};
    // A storage-service vault with no registration host fails its test
    // at once; the local vault passes.
    auto failingVault = [](Engine engine) {
        ASSERT_EQ(runProgram({engine, "-pwr", "win", "2", "Cloud", "127.0.0.1", "acct", "-", "", "1", "0", "0"}, {},
                             "password1\n")
                      .status,
                  0);
    };
    // An FTP slot, whose method moves no data here: -connect printed
    // "FAILED" for it and exited 0.
    auto ftpVault = [](Engine engine) {
        ASSERT_EQ(runProgram({engine, "-pwr", "ftp", "2", "Files", "127.0.0.1", "acct", "-", "", "1", "0", "0"}, {},
                             "password1\n")
                      .status,
                  0);
    };
    // A backup, then every block gone from the local vault, which its
    // database still names: the clean-up meets a Fatal Error.
    auto blocksGone = [](Engine engine) {
        std::string folder = std::filesystem::path(engine).parent_path();
        std::filesystem::create_directories(folder + "/src");
        writeFile(folder + "/src/a.txt", "alpha\n");
        writeFile(folder + "/krels3.sel", "+  " + folder + "/src  /s\n");
        ASSERT_EQ(runProgram({engine, "-upload"}).status, 0);
        size_t removed = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder + "/vault"))
            if (entry.path().filename().string().size() == 64) removed += std::filesystem::remove(entry.path());
        ASSERT_GT(removed, 0u);
    };
    struct Row {
        const char* what;
        std::function<void(Engine)> prepare;
        std::vector<std::string> words;
        std::string input;
        int status;        // as the shell sees it
        std::string said;  // a part of the standard output
    } rows[] = {
        {"the program alone", none, {}, "", 0, "options:"},
        {"an unknown option", none, {"-nonsense"}, "", 64, "options:"},
        {"an engine command with a word too many", none, {"-upload", "1", "2"}, "", 64, "options:"},
        {"a tool without its word", none, {"-sha"}, "", 64, "options:"},
        {"-pwr with an unknown method", none, {"-pwr", "ftpx", "2", "C", "h", "a", "-", "", "1", "0", "0"}, "pw\n", 22,
         "Unknown method specified [ftpx]"},
        {"-pwr with slot 8", none, {"-pwr", "s3", "8", "C", "h", "a", "-", "", "1", "0", "0"}, "pw\n", 22,
         "Bad slot specified [8]"},
        {"-pwp with portal 8", none, {"-pwp", "8", "2", "portal.example", "443", "0", "1"}, "", 22,
         "Bad slot specified [8]"},
        {"-pwp with port 0 and protocol 3", none, {"-pwp", "1", "3", "portal.example", "0", "0", "1"}, "", 22,
         "Bad TCP port specified [0]"},
        {"-connect with a vault that fails its test", failingVault, {"-connect"}, "", 1, "Trying: Cloud\n"},
        {"-connect with an FTP slot", ftpVault, {"-connect"}, "", 1,
         "FAILED: vault Files: storage method 2 moves no data on this platform"},
        {"a fatal -cleanupvaults", blocksGone, {"-cleanupvaults"}, "", 911 & 0xff,
         "Problem(s) encountered when cleaning up storage vaults."},
    };
    for (const Row& row : rows) {
        TempDir dir;
        std::string engine = makeInstallation(dir.path(), "");
        row.prepare(engine);
        std::vector<std::string> words = row.words;
        words.insert(words.begin(), engine);
        RunResult r = runProgram(words, {}, row.input);
        EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.out;
        EXPECT_NE(r.out.find(row.said), std::string::npos) << row.what << "\n" << r.out;
    }
}

// Before anything is set up (an empty folder, then a key chain and no
// settings file yet), words that no handler takes still print the usage
// text, and under it the line that says how to begin; a command that a
// handler takes says what stops it.
TEST(DispatcherBeforeSetUp, PrintsTheUsageTextAndHowToBegin) {
    TempDir dir;
    std::string engine = testsupport::installProgram(dir.path());
    const std::string usageEnd = std::string(79, ' ') + "\n";
    struct Stage {
        bool identity;  // the key chain made first, with -ident
        std::string problem;
        const char* stops;  // what stops a command
    } stages[] = {
        {false,
         "the settings file [" + dir.file("krels3.ini") + "] does not exist; the key chain file [" +
             dir.file("krels3.key") + "] cannot be opened",
         "the key chain file ["},
        {true, "the settings file [" + dir.file("krels3.ini") + "] does not exist", "the settings file ["},
    };
    for (const Stage& stage : stages) {
        if (stage.identity) {
            ASSERT_EQ(runProgram({engine, "-ident", "acct", "pc", "dom"}).status, 0);
        }
        for (std::vector<std::string> words :
             std::vector<std::vector<std::string>>{{}, {"--help"}, {"-nonsense"}, {"-upload", "1", "2"}}) {
            std::string what = (words.empty() ? "(none)" : words[0]) + " / " + stage.problem;
            bool option = !words.empty();
            words.insert(words.begin(), engine);
            RunResult r = runProgram(words);
            // A mistyped option is named first; the program alone prints the
            // usage text first.
            size_t start = r.out.find("options:");
            ASSERT_NE(start, std::string::npos) << what << r.out;
            EXPECT_EQ(start == 0, !option) << what << r.out;
            size_t end = r.out.find(usageEnd);
            ASSERT_NE(end, std::string::npos) << what << r.out;
            EXPECT_EQ(end + usageEnd.size() - start, 4247u) << what;
            std::string note = r.out.substr(end + usageEnd.size());
            EXPECT_EQ(note.rfind("Not set up yet: " + stage.problem + ". Set up with a settings file (chmod 600), ", 0),
                      0u)
                << what << note;
            EXPECT_NE(note.find("-ident account computer domain, then -pwe key"), std::string::npos) << note;
            EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << note;
            // Nothing is set up: no run of it is a success.
            EXPECT_NE(r.status, 0) << what;
        }
        RunResult r = runProgram({engine, "-upload"});
        EXPECT_NE(r.out.find("Cannot run -upload: " + std::string(stage.stops)), std::string::npos) << r.out;
        EXPECT_NE(r.status, 0);
    }
}

}  // namespace
