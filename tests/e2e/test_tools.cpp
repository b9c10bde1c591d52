// The tool commands through the real krels3 binary, each test in a fresh
// install folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/phrases.h"
#include "foundation/zipfile.h"
#include "support/full_disk.h"
#include "support/keychain_files.h"
#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFile;

namespace fs = std::filesystem;

extern char** environ;

namespace {

const char* const WRONG_MASTER_KEY = "please specify correct master key\n";
const char* const DEFAULT_MASTER_KEY = "krels3#";  // the engine's name and the default character
constexpr int EXIT_WRONG_MASTER_KEY = 2202 & 0xff;
constexpr int EXIT_UTF8_FAILURE = -3489 & 0xff;

class Tools : public ::testing::Test {
protected:
    void SetUp() override { engine = makeInstallation(dir.path(), "debug = 1\n" + extraSettings()); }
    virtual std::string extraSettings() { return ""; }

    // Runs the engine and keeps what its run wrote to the logs (a run in the
    // same second as the one before starts the same log file afresh).
    RunResult run(std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), engine);
        RunResult r = runProgram(words, {}, input);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.file("logs"), ec)) seenLogs += readFile(entry.path());
        return r;
    }

    // Every log line the runs so far wrote (some more than once).
    const std::string& logs() const { return seenLogs; }

    // One query through the sqlite3 shell.
    std::string query(const std::string& database, const std::string& sql) {
        return runProgram({"/usr/bin/sqlite3", dir.file(database), sql}).out;
    }

    TempDir dir;
    std::string engine;
    std::string seenLogs;
};

TEST_F(Tools, EncryptAndDecryptATree) {
    fs::create_directories(dir.file("src/sub/deeper"));
    std::string text;
    for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i) + "\n";
    writeFile(dir.file("src/a.txt"), text);
    writeFile(dir.file("src/sub/b.bin"), std::string("\x00\x01\x02\xff", 4) + text.substr(0, 999));
    writeFile(dir.file("src/sub/deeper/empty"), "");

    RunResult r = run({"-enc", dir.file("src"), dir.file("enc")});
    EXPECT_EQ(r.out, "encrypted/compressed 3 files\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(readFile(dir.file("enc/a.txt")), text);
    EXPECT_LT(fs::file_size(dir.file("enc/a.txt")), text.size()) << "compressed before encryption";

    r = run({"-dec", "'" + dir.file("enc") + "'", dir.file("dec")});
    EXPECT_EQ(r.out, "decrypted 3 files\n");
    EXPECT_EQ(r.status, 0);
    for (const char* name : {"a.txt", "sub/b.bin", "sub/deeper/empty"})
        EXPECT_EQ(readFile(dir.file(std::string("dec/") + name)), readFile(dir.file(std::string("src/") + name)))
            << name;

    // Without compression; and a file that is not encrypted fails loudly.
    ASSERT_EQ(run({"-settings", "compression", "0"}).status, 0);
    EXPECT_EQ(run({"-enc", dir.file("src"), dir.file("plain")}).out, "encrypted 3 files\n");
    r = run({"-dec", dir.file("src/a.txt"), dir.file("bad")});
    EXPECT_EQ(r.out, "decrypted 1 files, but problem(s) encountered (-4)\n");
    EXPECT_EQ(r.status, -4 & 0xff);
    EXPECT_FALSE(fs::exists(dir.file("bad")));
}

TEST_F(Tools, ShaHashesAllButTheFirstEightBytes) {
    writeFile(dir.file("f"), "12345678abc");
    RunResult r = run({"-sha", dir.file("f")});
    EXPECT_EQ(r.out, "[64] ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
    EXPECT_EQ(r.status, 0);

    writeFile(dir.file("short"), "1234");
    EXPECT_EQ(run({"-sha", dir.file("short")}).out,
              "[64] e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
}

TEST_F(Tools, CredentialsRoundTripWithoutReachingTheLog) {
    EXPECT_EQ(run({"-pwk", "-"}, "MasterKey1\n").status, 0);
    EXPECT_EQ(run({"-pwe", "-"}, "EncKeyWord9\n").status, 0);
    EXPECT_EQ(run({"-pwq", "-", "-"}, "SqlUserWord\nSqlPassWord\n").status, 0);
    EXPECT_EQ(run({"-pws", "SmtpPassWord"}).status, 0);
    EXPECT_EQ(run({"-pwz", "ShareKeyWord"}).status, 0);
    EXPECT_EQ(run({"-pwr", "S3", "1", "label", "host.example", "AKIAWORD", "-", "reg.example", "1", "443", "444"},
                  "S3SecretWord\n")
                  .status,
              0);
    EXPECT_EQ(run({"-pwp", "0", "2", "portal.example", "443", "0", "2"}).status, 0);

    RunResult keys = run({"-keys", "-"}, "MasterKey1\n");
    for (const char* line : {"encryptionKey = EncKeyWord9\n", "shareKey = ShareKeyWord\n", "smtp = SmtpPassWord\n",
                             "method = 1\n", "account = AKIAWORD\n", "password = S3SecretWord\n",
                             "host = host.example\n"})
        EXPECT_NE(keys.out.find(line), std::string::npos) << line;
    RunResult dump = run({"-dump", "MasterKey1"});
    for (const char* line : {"sql_user:        [SqlUserWord]", "sql_pass:        [SqlPassWord]",
                             "keypass:            [MasterKey1]", "portal0          FQDN:      [portal.example]"})
        EXPECT_NE(dump.out.find(line), std::string::npos) << line;

    // A wrong master key shows the layout without a single secret.
    std::vector<std::string> secrets = {"MasterKey1", "EncKeyWord9", "SqlUserWord", "SqlPassWord", "SmtpPassWord",
                                        "ShareKeyWord", "AKIAWORD", "S3SecretWord"};
    for (const char* option : {"-keys", "-dump"}) {
        RunResult r = run({option, "wrong"});
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.out.empty());
        for (const std::string& secret : secrets) EXPECT_EQ(r.out.find(secret), std::string::npos) << option << secret;
    }

    // A key the password rules refuse changes nothing.
    RunResult refused = run({"-pwe", "ab"});
    EXPECT_NE(refused.out.find("Code (-1).\n"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.status, 0xff);
    EXPECT_NE(run({"-keys", "MasterKey1"}).out.find("encryptionKey = EncKeyWord9\n"), std::string::npos);

    // The identity is not a secret: the next run goes by it.
    EXPECT_EQ(run({"-ident", "other-account", "other-pc", "other-domain"}).status, 0);
    RunResult identity = run({"-dump", "x"});
    EXPECT_NE(identity.out.find("other-account"), std::string::npos);
    EXPECT_NE(identity.out.find("other-pc"), std::string::npos);

    std::string log = logs();
    ASSERT_NE(log.find("argv[1] == [-pwr]"), std::string::npos) << "the runs were logged";
    for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// An empty method word stores a slot of method 0 (a folder): its password
// is the slot's own and never becomes the encryption key, which the
// credential of that code would otherwise name.
TEST_F(Tools, AnEmptyMethodWordStoresAFolderSlotAndLeavesTheEncryptionKey) {
    ASSERT_EQ(run({"-pwk", "-"}, "MasterKey1\n").status, 0);
    ASSERT_EQ(run({"-pwe", "-"}, "EncKeyWord9\n").status, 0);
    RunResult r = run({"-pwr", "", "3", "usb", "", "Me", "-", "", "1", "0", "0"}, "x\n");
    EXPECT_EQ(r.status, 0) << r.out;
    RunResult keys = run({"-keys", "-"}, "MasterKey1\n");
    EXPECT_NE(keys.out.find("encryptionKey = EncKeyWord9\n"), std::string::npos) << keys.out;
    EXPECT_NE(keys.out.find("[3]\nname = usb\nmethod = 0\n"), std::string::npos) << keys.out;
    EXPECT_NE(keys.out.find("account = me\npassword = x\n"), std::string::npos) << keys.out;
}

// The arguments of a running process as others see them, NULs as spaces.
std::string commandLineOf(pid_t pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// The process waits in a read of its standard input (read is system call 0,
// its first argument the descriptor).
bool readingStandardInput(pid_t pid) {
    return readFile("/proc/" + std::to_string(pid) + "/syscall").rfind("0 0x0 ", 0) == 0;
}

TEST_F(Tools, SecretWordsLeaveTheProcessArgumentsWhileTheEngineRuns) {
    // The engine waits on its standard input for the first word, with the
    // second given on the command line: the run lasts as long as the test
    // keeps the input open.
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = {engine, "-pwq", "-", "PassWordOnTheCommandLine"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(testsupport::spawnProgram(&pid, engine.c_str(), &actions, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);

    std::string seen;
    for (int i = 0; i < 500; i++) {
        seen = commandLineOf(pid);
        if (seen.find(" -pwq - *") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(seen.find(" -pwq - *"), std::string::npos) << seen;
    // Still hidden once the engine waits for the first word.
    EXPECT_TRUE(waitFor([&] { return readingStandardInput(pid); }, 30))
        << readFile("/proc/" + std::to_string(pid) + "/syscall");
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    seen = commandLineOf(pid);
    EXPECT_EQ(seen.find("PassWordOnTheCommandLine"), std::string::npos) << seen;

    ASSERT_EQ(write(input[1], "UserWord\n", 9), 9);
    close(input[1]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The word itself was taken whole from the copies.
    EXPECT_NE(run({"-dump", DEFAULT_MASTER_KEY}).out.find("sql_pass:        [PassWordOnTheCommandLine]"),
              std::string::npos);
}

TEST_F(Tools, ARootRunRefusesSettingsOthersCouldChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    chmod(dir.file("krels3.ini").c_str(), 0666);
    RunResult r = run({"-sha", dir.file("krels3.ini")});
    EXPECT_EQ(r.status, ENGINE_UNSAFE_INSTALLATION & 0xff);
    EXPECT_EQ(r.out, "Refusing to run as root: the settings file [" + dir.file("krels3.ini") +
                         "] is writable by group or others, who could make this engine run commands as root. Fix it "
                         "with: chmod go-w '" + dir.file("krels3.ini") + "'\n");
    EXPECT_FALSE(fs::exists(dir.file("krels3.lock"))) << "refused before anything was made";
    chmod(dir.file("krels3.ini").c_str(), 0600);
    EXPECT_EQ(run({"-sha", dir.file("krels3.ini")}).status, 0);
}

TEST_F(Tools, WordsThatAreNotUtf8EndTheRun) {
    RunResult r = run({"-pwe", "bad\xff\xfeword"});
    EXPECT_EQ(r.status, EXIT_UTF8_FAILURE);
    r = run({"-pws", "\xffsmtp"});
    EXPECT_EQ(r.status, EXIT_UTF8_FAILURE);
    std::string log = logs();
    EXPECT_NE(log.find(engine + ": MSDN error 84 encountered in command line conversion 1 to utf8."), std::string::npos)
        << log;
    EXPECT_NE(log.find(engine + ": MSDN error 84 encountered in command line conversion to utf8."), std::string::npos);
    EXPECT_EQ(log.find("word"), std::string::npos);
}

TEST_F(Tools, WrongMasterKeyExitsWith2202) {
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {"-comparekey", dir.file("krels3.key"), "-"},
             {"-dkey", "in", "out", "-"},
             {"-drdb", "in", "out", "name", "account", "-"}}) {
        RunResult r = run(words, "not-the-key\n");
        EXPECT_EQ(r.out, WRONG_MASTER_KEY) << words[0];
        EXPECT_EQ(r.status, EXIT_WRONG_MASTER_KEY) << words[0];
    }
    EXPECT_EQ(logs().find("not-the-key"), std::string::npos);
}

TEST_F(Tools, DecryptWithTheAccountKeyOfThisOrAnotherInstallation) {
    writeFile(dir.file("plain"), "archived key chain");
    EngineContext ctx;
    ctx.brand = "krels3";
    ctx.account = "test-account";
    ASSERT_EQ(encryptFileWithAccountKey({.settings = &ctx, .identity = &ctx}, dir.file("plain").c_str(), dir.file("ours.enc").c_str(), 0), 0);
    ctx.brand = "other";
    ctx.account = "acct9";
    ASSERT_EQ(encryptFileWithAccountKey({.settings = &ctx, .identity = &ctx}, dir.file("plain").c_str(), dir.file("theirs.enc").c_str(), 0), 0);

    RunResult r = run({"-dkey", dir.file("ours.enc"), dir.file("ours.out"), DEFAULT_MASTER_KEY});
    EXPECT_EQ(r.out, "decrypted ekey successfully\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir.file("ours.out")), "archived key chain");

    r = run({"-drdb", dir.file("theirs.enc"), dir.file("theirs.out"), "other", "acct9", DEFAULT_MASTER_KEY});
    EXPECT_EQ(r.out, "decrypted ekey successfully\n");
    EXPECT_EQ(readFile(dir.file("theirs.out")), "archived key chain");

    r = run({"-dkey", dir.file("theirs.enc"), dir.file("wrong.out"), DEFAULT_MASTER_KEY});
    EXPECT_EQ(r.out, "failed to decrypted ekey, problem encountered (-4)\n");
    EXPECT_EQ(r.status, -4 & 0xff);
    EXPECT_FALSE(fs::exists(dir.file("wrong.out")));
}

TEST_F(Tools, CompareKeyWithAnotherKeyChain) {
    ASSERT_EQ(run({"-pwe", "FirstKey1"}).status, 0);
    fs::copy_file(dir.file("krels3.key"), dir.file("copy.key"));
    EXPECT_EQ(run({"-comparekey", dir.file("copy.key"), DEFAULT_MASTER_KEY}).out,
              "read file\nekey's match [2]\nnear done\ndone\n");
    EXPECT_EQ(run({"-comparekey", dir.file("missing.key"), DEFAULT_MASTER_KEY}).out, "near done\ndone\n");

    ASSERT_EQ(run({"-pwe", "OtherKey22"}).status, 0);
    RunResult r = run({"-comparekey", dir.file("copy.key"), DEFAULT_MASTER_KEY});
    EXPECT_EQ(r.out.find("read file\nekey char:[0:512] [OtherKey22] != [FirstKey1]\nINI character ekey : 4f74"), 0u)
        << r.out;
    EXPECT_NE(r.out.find("\ninput character ekey : 4669"), std::string::npos);
    EXPECT_EQ(r.status, 0);
}

TEST_F(Tools, SettingsRefusedAndAccepted) {
    const std::string refused = "Error: Unable to update setting. Please check key and value are correct.\n";
    const std::string installed = readFile(dir.file("krels3.ini"));
    const struct {
        std::vector<std::string> words;
        const char* error;  // what the Error before the refusal says (null: nothing asked)
    } cases[] = {
        {{"-settings", "nosuchkey", "1"}, nullptr},
        {{"-settings", "compression", "12"}, "illegal compress value (expecting number in range [0..9])"},
        {{"-settings", "retention", "0"}, "retention cannot be zero"},
        {{"-settings", "smtp_port", "65536"}, "illegal smtp_port value (expecting number in range [0..65535])"},
        {{"-settings", "threads", "3\nbefore = touch " + dir.file("ran")},
         "illegal threads value (line breaks are not allowed)"},
        {{"-ini", "Ann", "Lee", "555", "ann@example.com", "Org", "BC7", "1\nbefore = touch " + dir.file("ran")},
         "illegal backupkeys value (line breaks are not allowed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[1]);
        RunResult r = run(c.words);
        EXPECT_EQ(r.status, 0xff);
        ASSERT_GE(r.out.size(), refused.size());
        EXPECT_EQ(r.out.substr(r.out.size() - refused.size()), refused);
        if (c.error) {
            EXPECT_NE(r.out.find("Syntax error encountered in INI file [COMMAND_LINE], " + std::string(c.error)),
                      std::string::npos)
                << r.out;
        }
        EXPECT_EQ(readFile(dir.file("krels3.ini")), installed);
    }

    RunResult r = run({"-settings", "retention", "30"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(readFile(dir.file("krels3.ini")).find("retention\t=\t30"), std::string::npos);
    // Past its top, the longest retention (it keeps every version).
    r = run({"-settings", "retention", "99999999"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(readFile(dir.file("krels3.ini")).find("retention\t=\t10675199\n"), std::string::npos);
    EXPECT_NE(logs().find("99999999 lies past the top of its range [1..10675199]"), std::string::npos) << logs();

    // -ini: the user fields; -1 leaves backupkeys as it was.
    ASSERT_EQ(run({"-settings", "backupkeys", "0"}).status, 0);
    r = run({"-ini", "Ann", "'Lee'", "555", "ann@example.com", "New Org", "BC7", "-1"});
    EXPECT_EQ(r.status, 0);
    std::string ini = readFile(dir.file("krels3.ini"));
    EXPECT_NE(ini.find("userlastname\t=\tLee\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("organization\t=\tNew Org\n"), std::string::npos);
    EXPECT_NE(ini.find("backupkeys\t=\t0\n"), std::string::npos);

    // A value the file cannot hold leaves it as it was.
    r = run({"-ini", "Ann", "Lee", "555", "ann@example.com", "Org\nbefore = rm -rf /", "BC7", "1"});
    EXPECT_EQ(r.out, "problem(s) encountered writing INI (-1)\n");
    EXPECT_EQ(r.status, 0xff);
    EXPECT_EQ(readFile(dir.file("krels3.ini")), ini);
}

// A settings file that refuses a value: a catalogue listing says which
// (not that the catalogue could not be read), a rewrite for another
// setting keeps the refused value as the file gave it, and -settings that
// mends it exits 0.
TEST_F(Tools, ARefusedSettingIsNamedByHistoryAndMendedBySettings) {
    writeFile(dir.file("krels3.ini"), readFile(dir.file("krels3.ini")) + "retention = thirty\n");
    std::string named = "the settings file [" + dir.file("krels3.ini") + "] refuses retention [thirty] (retention "
                        "cannot be zero)";
    for (const char* option : {"-history", "-contains"}) {
        SCOPED_TRACE(option);
        RunResult r = run(option == std::string("-history") ? std::vector<std::string>{option}
                                                             : std::vector<std::string>{option, "needle"});
        EXPECT_EQ(r.status, -101 & 0xff) << r.out << r.err;
        EXPECT_NE(r.out.find("Cannot run " + std::string(option) + ": " + named), std::string::npos) << r.out;
        EXPECT_EQ((r.out + r.err).find("fs.db"), std::string::npos) << r.out << r.err;
    }

    RunResult r = run({"-settings", "debug", "1"});
    EXPECT_EQ(r.status, -101 & 0xff) << "the file still refuses retention";
    EXPECT_NE(readFile(dir.file("krels3.ini")).find("retention\t=\tthirty\n"), std::string::npos)
        << readFile(dir.file("krels3.ini"));

    r = run({"-settings", "retention", "40"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(readFile(dir.file("krels3.ini")).find("retention\t=\t40\n"), std::string::npos);
    r = run({"-history"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Type, Backup-Date, Path", 0), 0u) << r.out;
}

// A catalogue the system lets the engine only read (its disk mounted
// read-only, for root too): -history says the file cannot be written and
// what to do, and exits with the load's code, which the README lists.
TEST_F(Tools, AReadOnlyCatalogueIsNamedWithWhatToDo) {
    ASSERT_EQ(run({"-history"}).status, 0);
    testsupport::ReadOnlyFolder readOnly(dir.file("fs.db"));
    ASSERT_EQ(readOnly.error(), "");
    // The open tries the file again for the database wait before it gives
    // up: a test need not wait all of it to see the words.
    testsupport::EnvironmentScope waits("KRELS3_TEST_WAITS", "s3retry=100,sqlbusy=500");
    RunResult r = run({"-history"});
    EXPECT_EQ(r.status, -12 & 0xff) << r.out << r.err;
    EXPECT_NE(r.out.find("Cannot run -history: a database could not be opened: attempt to write a readonly database "
                         "(SQLITE_READONLY) in [" + dir.file("fs.db") + "]; the file cannot be written (its disk is "
                         "mounted read-only, or this user may not write it or its folder): make it writable and run "
                         "the command again\n"),
              std::string::npos)
        << r.out;
}

// On a terminal a refusal is said once: an engine command that does not run
// for it prints its Fatal Error once (its run log has it, the load does not
// say it again on the standard error). A -settings that mends a refused
// value says it took it, and what the file still refuses, if anything.
TEST_F(Tools, ARefusalIsSaidOnceAndTheSettingThatMendsItSaysItWasTaken) {
    writeFile(dir.file("krels3.ini"), readFile(dir.file("krels3.ini")) + "retention = thirty\nsmtp_port = 70000\n");
    const std::string file = dir.file("krels3.ini");
    const std::string retentionRefused =
        "Fatal Error: Syntax error encountered in INI file [" + file + "], retention cannot be zero";
    auto times = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
        return n;
    };
    RunResult r = run({"-upload"});
    EXPECT_EQ(r.status, 911 & 0xff) << r.out << r.err;
    EXPECT_EQ(times(r.out + r.err, retentionRefused), 1u) << r.out << r.err;

    const struct {
        std::vector<std::string> words;
        int status;
        std::string said;
    } steps[] = {
        {{"-settings", "retention", "40"},
         -101 & 0xff,
         "Setting retention taken; the settings file [" + file +
             "] still refuses smtp_port [70000] (illegal smtp_port value (expecting number in range [0..65535]))\n"},
        {{"-settings", "SMTP_PORT", "25"},
         0,
         "Setting smtp_port taken: the settings file [" + file + "] refuses no value any more\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.words[1]);
        r = run(step.words);
        EXPECT_EQ(r.status, step.status) << r.out << r.err;
        EXPECT_EQ(r.out, step.said) << r.err;
        EXPECT_LE(times(r.out + r.err, "Fatal Error: Syntax error encountered in INI file [" + file + "], illegal smtp_port"),
                  1u)
            << r.out << r.err;
    }
    r = run({"-upload"});
    EXPECT_EQ(r.out.find("Syntax error"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Syntax error"), std::string::npos) << r.err;
}

// The GUI's lock lives in the key chain, where it holds over the settings
// file's. A write of another credential (-pwk) stores a lock the file
// gives, but never one kept at its strictest for a value no one could
// read. -settings lockGUI sets the key chain's lock and writes the
// settings file without a lock of its own, so the lock is the one set; a
// value that is no level is refused, naming the levels, and changes
// nothing.
TEST_F(Tools, TheGuiLockIsSetWhereItIsKeptAndNoOtherWriteStoresALockKeptForAWord) {
    const std::string ini = dir.file("krels3.ini");
    const std::string installed = readFile(ini);
    auto keyChainLock = [&] {
        int lock = -1;
        testsupport::withKeyChain(dir.path(), false, [&](EngineContext* keys) { lock = keys->lockGUI; });
        return lock;
    };
    const struct {
        const char* given;
        int stored;
    } writes[] = {{"two", 0}, {"1", 1}};
    for (const auto& w : writes) {
        SCOPED_TRACE(w.given);
        testsupport::withKeyChain(dir.path(), true, [](EngineContext* keys) { keys->lockGUI = 0; });
        writeFile(ini, installed + "lockGUI = " + w.given + "\n");
        RunResult r = run({"-pwk", "-"}, "another-master\n");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(keyChainLock(), w.stored);
    }

    // The key chain's lock holds over the file's 0, and the load says so
    // and how to change it; -settings changes it.
    testsupport::withKeyChain(dir.path(), true, [](EngineContext* keys) { keys->lockGUI = 2; });
    writeFile(ini, installed + "lockGUI = 0\n");
    const std::string refused = "Error: Unable to update setting. Please check key and value are correct.\n";
    const struct {
        const char* value;
        int status, lock;
        const char* said;
    } sets[] = {
        {"two", 0xff, 2, "Error: lockGUI not changed: the GUI lock [two] is no lock level [0..2]\n"},
        {"3", 0xff, 2, "Error: lockGUI not changed: the GUI lock [3] is no lock level [0..2]\n"},
        {"0", 0, 0, "Setting lockGUI taken: the key chain ["},
        {"1", 0, 1, "Setting lockGUI taken: the key chain ["},
    };
    for (const auto& c : sets) {
        SCOPED_TRACE(c.value);
        RunResult r = run({"-settings", "lockGUI", c.value});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out.find(c.said), 0u) << r.out;
        EXPECT_EQ(keyChainLock(), c.lock);
        if (c.status != 0) {
            EXPECT_NE(r.out.find(refused), std::string::npos) << r.out;
            EXPECT_NE(readFile(ini).find("lockGUI = 0\n"), std::string::npos) << "the file is as it was";
        } else {
            EXPECT_EQ(readFile(ini).find("lockGUI"), std::string::npos) << readFile(ini);
        }
    }
    EXPECT_NE(logs().find("the key chain [" + dir.file("krels3.key") +
                          "] holds the GUI lock 2, which holds over the value [0] given here; to change it, run \"" +
                          engine + " -settings lockGUI\" with the level 0, 1 or 2 as root"),
              std::string::npos)
        << logs();
}

// A drive not plugged in: the vault, the auxiliary mirror, the logs or the
// cache folder the settings name cannot be made. Setting something else
// keeps each of them in the settings file as the user set it, and the
// listing shows the settings.
TEST_F(Tools, ASettingChangedWhileAFolderIsMissingKeepsTheOthers) {
    const std::string gone = dir.file("unplugged");
    writeFile(gone, "a file where the drive's folder should be");
    const std::string installed = readFile(dir.file("krels3.ini"));
    struct Case {
        const char* what;
        std::string settings;
        std::vector<std::string> kept;  // lines of the file written afterwards
    } cases[] = {
        {"vault and auxiliary",
         "dolocal = 1\nvault = " + gone + "/vault\ndoauxiliary = 1\nauxiliary = " + gone + "/aux\n",
         {"dolocal\\s+=\\s+1", "vault\\s+=\\s+" + gone + "/vault", "doauxiliary\\s+=\\s+1",
          "auxiliary\\s+=\\s+" + gone + "/aux"}},
        {"logs", "logs = " + gone + "/logs\n", {"logs\\s+=\\s+" + gone + "/logs", "dolocal\\s+=\\s+1"}},
        {"cache", "cache = " + gone + "/cache\n", {"cache\\s+=\\s+" + gone + "/cache", "dolocal\\s+=\\s+1"}},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("krels3.ini"), installed + c.settings);
        run({"-settings", "threads", "3"});
        std::string ini = readFile(dir.file("krels3.ini"));
        EXPECT_TRUE(std::regex_search(ini, std::regex("\nthreads\\s+=\\s+3\n"))) << c.what << "\n" << ini;
        for (const std::string& line : c.kept)
            EXPECT_TRUE(std::regex_search(ini, std::regex("\n" + line + "\n"))) << c.what << ": " << line << "\n"
                                                                                 << ini;
        EXPECT_EQ(ini.find(dir.file("cache/")), std::string::npos) << c.what << "\n" << ini;
    }
    RunResult r = run({"-dump", "-"}, "not the master key\n");
    EXPECT_NE(r.out.find("\ndolocal:    [1]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ncache:      [" + gone + "/cache]\n"), std::string::npos) << r.out;
}

TEST_F(Tools, UnzipKeepsEveryEntryInsideTheTarget) {
    writeFile(dir.file("data"), "zipped");
    ZipWriter* zip = createZipArchive(dir.file("h.zip").c_str());
    ASSERT_NE(zip, nullptr);
    for (const char* name : {"ok/a.txt", "../up.txt", "x/../../escaped.txt", "/absolute.txt"})
        ASSERT_EQ(addFileToZip(zip, name, dir.file("data").c_str()), 0) << name;
    ASSERT_EQ(finishZipArchive(zip), 0);
    fs::create_directory(dir.file("out"));

    // The two entries left out make the command fail.
    RunResult r = run({"-unzip", dir.file("h.zip"), dir.file("out")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Cannot unpack [" + dir.file("h.zip") + "]: 2 of its entries were left out\n");
    EXPECT_EQ(readFile(dir.file("out/ok/a.txt")), "zipped");
    EXPECT_EQ(readFile(dir.file("out/up.txt")), "zipped");
    EXPECT_FALSE(fs::exists(dir.file("escaped.txt")));
    EXPECT_FALSE(fs::exists("/absolute.txt"));
    std::string log = logs();
    EXPECT_NE(log.find("Refused to extract [x/../../escaped.txt]"), std::string::npos);
    EXPECT_NE(log.find("Refused to extract [/absolute.txt]"), std::string::npos);
}

TEST_F(Tools, ReformRebuildsEachDatabaseWithItsOwnSchema) {
    // Slot 1 enabled, so the load opens its vault database too.
    ASSERT_EQ(run({"-pwr", "s3", "1", "label", "host", "AKIA", "secret", "reg", "1", "443", "444"}).status, 0);
    ASSERT_EQ(run({"-net"}).status, 0);
    const std::vector<std::string> databases = {"fs.db", "status.db", "vault0101.db"};
    for (const std::string& db : databases) {
        ASSERT_TRUE(fs::exists(dir.file(db))) << db;
        query(db, "CREATE TABLE Kept(x); INSERT INTO Kept VALUES('row of " + db + "');");
    }

    RunResult r = run({"-reform"});
    EXPECT_EQ(r.status, 0);
    for (const std::string& db : databases) {
        EXPECT_EQ(query(db, "SELECT x FROM Kept;"), "row of " + db + "\n");
        EXPECT_EQ(query(db, "PRAGMA quick_check;"), "ok\n");
    }
    auto hasTable = [&](const std::string& db, const std::string& table) {
        return query(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='" + table + "';") == "1\n";
    };
    EXPECT_TRUE(hasTable("fs.db", "Files"));
    EXPECT_TRUE(hasTable("status.db", "Session"));
    EXPECT_FALSE(hasTable("status.db", "Files")) << "status.db was rebuilt with the catalogue's schema";
    EXPECT_TRUE(hasTable("vault0101.db", "Blocks"));
    EXPECT_FALSE(hasTable("vault0101.db", "Files")) << "the vault database was rebuilt with the catalogue's schema";
}

TEST_F(Tools, SqlShellOnADatabase) {
    ASSERT_EQ(run({"-net"}).status, 0);
    RunResult r = run({"-db", dir.file("status.db")}, "SELECT 6*7;\nSELECT count(*) > 0 FROM sqlite_master;\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "42\n1\n");
}

class ToolsWithCommands : public Tools {
protected:
    std::string extraSettings() override {
        return "before = echo before-ran > '" + dir.file("marker") + "'\n"
               "after = echo after-output; exit 3\n";
    }
};

TEST_F(ToolsWithCommands, TestCommandsRunBeforeAndAfter) {
    RunResult r = run({"-testcommands"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir.file("marker")), "before-ran\n");
    std::string log = logs();
    EXPECT_NE(log.find("Before command returned [] code: 0"), std::string::npos) << log;
    EXPECT_NE(log.find("After command returned [after-output\\x0A] code: 768"), std::string::npos);
    EXPECT_EQ(query("status.db", "SELECT operation, stage, retcode FROM Session;"),
              "test before/after commands|completed|0\n");

    r = run({"-sqltest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(query("status.db", "SELECT stage, retcode FROM Session WHERE operation = 'testing SQL credentials';"),
              "completed|0\n");
}

}  // namespace
