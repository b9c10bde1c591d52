// How a backup ended, three times over: the engine's exit status, the End
// line its log closes with and the session status.db records (which the
// GUI and the portals show). Whatever ended the run, the three say the
// same: a run whose session records Errors or a Fatal Error never exits 0,
// and each way of ending has the one status the README's exit table gives.
// Each row runs the real krels3 in an installation of its own, with every
// server address on loopback and a recording xdg-open first on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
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

enum class Ending { Clean, Errors, Fatal, Stopped };

const char* endingName(Ending e) {
    switch (e) {
    case Ending::Clean: return "clean";
    case Ending::Errors: return "errors";
    case Ending::Fatal: return "fatal";
    case Ending::Stopped: return "stopped";
    }
    return "?";
}

std::string sql(const std::string& db, const std::string& statements) {
    RunResult r = runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", db}, {}, statements);
    return r.status == 0 ? r.out : "";
}

// One installation backing up one small folder into its local vault.
class Installation {
public:
    explicit Installation(const std::string& settings = "") {
        fs::create_directories(dir.file("src"));
        writeFile(dir.file("src/a.txt"), "alpha\n");
        fs::create_directories(dir.file("bin"));
        writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
        chmod(dir.file("bin/xdg-open").c_str(), 0755);
        engine = makeInstallation(dir.path(), settings);
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + dir.file("src") + "  /s\n");
        chmod(dir.file("krels3.sel").c_str(), 0600);
    }
    ~Installation() {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    }

    std::vector<std::string> env() const {
        const char* path = getenv("PATH");
        return {"PATH=" + dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")};
    }
    RunResult run(std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), engine);
        return runProgram(words, env(), input);
    }

    // The settings file with more lines at its end.
    void addSettings(const std::string& lines) {
        writeFile(dir.file("krels3.ini"), readFile(dir.file("krels3.ini")) + lines);
        chmod(dir.file("krels3.ini").c_str(), 0600);
    }
    // A file a vault holder put into the installation's upgrade folder.
    void offerFromVault(const std::string& name, const std::string& content) {
        std::string drop = dir.file("vault/krels3/test-account/upgrade/workgroup/testpc");
        fs::create_directories(drop);
        writeFile(drop + "/" + name, content);
    }
    // The vault folder on a small file system of its own; false when this
    // machine does not let the test mount one.
    bool vaultOnSmallDisk(std::string* why) {
        std::string vault = dir.file("vault");
        fs::create_directories(vault);
        if (mount("tmpfs", vault.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
            *why = std::string("mount: ") + strerror(errno);
            return false;
        }
        mounted = vault;
        return true;
    }

    // What the runs logged since the last call.
    std::string newLogLines() { return logs.read(); }
    // "stage|retcode" of the newest session.
    std::string lastSession() {
        std::string row = sql(dir.file("status.db"), "SELECT stage, retcode FROM Session ORDER BY rowid DESC LIMIT 1;");
        if (!row.empty() && row.back() == '\n') row.pop_back();
        return row;
    }

    TempDir dir{"krels3exit"};
    std::string engine;
    std::string mounted;
    testsupport::NewLogLines logs{dir.file("logs")};
};

// The End lines of a log: each "Exiting with ..." text.
std::vector<std::string> endLines(const std::string& log) {
    std::vector<std::string> found;
    std::regex end("End *: (Exiting with [^<]*)<br>");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), end); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1].str());
    return found;
}

// The status, the End line and the session record say the same.
void expectAgreement(Ending ending, int status, const std::string& log, const std::string& session,
                     const std::string& out) {
    SCOPED_TRACE(std::string(endingName(ending)) + "\n" + out + "\n" + session);
    std::vector<std::string> ends = endLines(log);
    switch (ending) {
    case Ending::Clean:
        EXPECT_EQ(status, 0);
        EXPECT_EQ(session, "completed|0");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0], "Exiting with no errors (code 0)");
        break;
    case Ending::Errors: {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(session, m, std::regex("completed \\(with errors\\)\\|([0-9]+)")));
        int recorded = std::stoi(m[1].str());
        EXPECT_GT(recorded, 0);
        EXPECT_EQ(status, recorded > 255 ? 255 : recorded);
        ASSERT_EQ(ends.size(), 1u) << log;
        EXPECT_EQ(ends[0].rfind("Exiting with " + std::to_string(recorded) + " errors, please contact", 0), 0u)
            << ends[0];
        break;
    }
    case Ending::Fatal:
        EXPECT_EQ(status, 911 & 0xff);
        EXPECT_EQ(session, "completed (with fatal error)|911");
        ASSERT_EQ(ends.size(), 1u) << log;
        EXPECT_NE(ends[0].find(" fatal errors (code)"), std::string::npos) << ends[0];
        break;
    case Ending::Stopped:
        EXPECT_EQ(status, 1);
        EXPECT_EQ(session, "interrupted|-999");
        EXPECT_TRUE(ends.empty()) << ends[0];
        break;
    }
}

// A backup stopped by SIGTERM while its before command runs (the run has
// its session, and its handlers, by then).
int stoppedBackup(Installation& inst) {
    inst.addSettings("before = touch '" + inst.dir.file("started") + "'; while [ ! -e '" + inst.dir.file("release") +
                     "' ]; do sleep 0.1; done\n");
    std::string out = inst.dir.file("out.txt");
    int pid = testsupport::startProgram({inst.engine, "-upload"}, inst.env(), out, inst.dir.file("err.txt"));
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    bool started = testsupport::waitFor([&] { return fs::exists(inst.dir.file("started")); }, 120);
    EXPECT_TRUE(started) << readFile(out);
    if (started) {
        kill(pid, SIGTERM);
        EXPECT_TRUE(testsupport::waitFor([&] { return readFile(out).find("Signal: received") != std::string::npos; }, 60));
    }
    writeFile(inst.dir.file("release"), "");
    return testsupport::waitProgram(pid, 300000);
}

TEST(ExitStatusRun, TheStatusTheEndLineAndTheSessionAgree) {
    // prepare returns why the row cannot run on this machine, or nothing.
    struct Row {
        const char* what;
        std::function<std::string(Installation&)> prepare;
        Ending ending;
    } rows[] = {
        {"a clean backup", [](Installation&) { return std::string(); }, Ending::Clean},
        {"a vault's settings file with a key a vault may not change",
         [](Installation& inst) {
             inst.offerFromVault("krels3.ini", "registrationhost = 127.0.0.1:1\nlogdays = 40\n");
             return std::string();
         },
         Ending::Errors},
        {"a vault's selection file that adds a folder",
         [](Installation& inst) {
             fs::create_directories(inst.dir.file("other"));
             inst.offerFromVault("krels3.sel", "[Everyday]\n+  " + inst.dir.file("src") + "  /s\n+  " +
                                                   inst.dir.file("other") + "  /s\n");
             return std::string();
         },
         Ending::Errors},
        {"the archive copies on a full vault disk",
         [](Installation& inst) {
             std::string why;
             if (!inst.vaultOnSmallDisk(&why)) return why;
             // The pass has stored the blocks; the after command fills the disk.
             inst.addSettings("after = dd if=/dev/zero of='" + inst.dir.file("vault/ballast") +
                              "' bs=65536 2>/dev/null; true\n");
             return std::string();
         },
         Ending::Errors},
        {"no vault at all",
         [](Installation& inst) {
             inst.addSettings("dolocal = 0\n");
             return std::string();
         },
         Ending::Fatal},
        // The run does not start, but it is a run all the same: session,
        // log, End line and status agree.
        {"a settings file that refuses a value",
         [](Installation& inst) {
             inst.addSettings("retention = thirty\n");
             return std::string();
         },
         Ending::Fatal},
        {"no vault that passes its test",
         [](Installation& inst) {
             inst.addSettings("dolocal = 0\n");
             // A storage-service vault with no registration host fails at once.
             RunResult r =
                 inst.run({"-pwr", "win", "2", "Cloud", "127.0.0.1", "acct", "-", "", "1", "0", "0"}, "password1\n");
             EXPECT_EQ(r.status, 0) << r.out;
             return std::string();
         },
         Ending::Errors},
        // The guard's Error is the run's: it exits with the session's
        // count, not with a code of its own (the README gives 240 to a
        // tool's settings load).
        {"a retention that maxdeletepercent refuses",
         [](Installation& inst) {
             for (int round = 0; round < 2; round++) {
                 for (int i = 0; i < 20; i++)
                     writeFile(inst.dir.file("src/f" + std::to_string(i)), std::to_string(round) + " of " +
                                                                            std::to_string(i) + "\n");
                 RunResult r = inst.run({"-upload"});
                 EXPECT_EQ(r.status, 0) << r.out << r.err;
             }
             // One version kept of each: 20 of 41 would go.
             inst.addSettings("versions = 1\nmaxdeletepercent = 10\n");
             return std::string();
         },
         Ending::Errors},
        {"a stop signal", [](Installation&) { return std::string(); }, Ending::Stopped},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Installation inst;
        std::string why = row.prepare(inst);
        if (!why.empty()) {
            // Only mounting may be refused here; the rest must run.
            if (getenv("CI") != nullptr) ADD_FAILURE() << why;
            else std::printf("[  SKIPPED ] %s: %s\n", row.what, why.c_str());
            continue;
        }
        inst.newLogLines();
        int status;
        std::string out;
        if (row.ending == Ending::Stopped) {
            status = stoppedBackup(inst);
            out = readFile(inst.dir.file("out.txt"));
        } else {
            RunResult r = inst.run({"-upload"});
            status = r.status;
            out = r.out + r.err;
        }
        std::string log = inst.newLogLines();
        expectAgreement(row.ending, status, log, inst.lastSession(), out);
        if (std::string(row.what) == "a retention that maxdeletepercent refuses") {
            EXPECT_NE(log.find("Refusing to delete 20 of "), std::string::npos) << log;
        }
        EXPECT_FALSE(fs::exists(inst.dir.file("opened"))) << "no run opens a browser";
    }
}

}  // namespace

// SIGKILL cannot be caught, so a killed engine records nothing of its end.
// The next run finds the session the killed engine noted as running and
// records it as a stopped run is ("interrupted", -999), with a Warning of
// its own session that names it; the sessions that ended as they should
// stay as they were.
TEST(ExitStatusRun, TheNextRunRecordsTheSessionOfAKilledEngineAsInterrupted) {
    Installation inst;
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    inst.addSettings("before = touch '" + inst.dir.file("started") + "'; while [ ! -e '" + inst.dir.file("release") +
                     "' ]; do sleep 0.1; done\n");
    int pid = testsupport::startProgram({inst.engine, "-upload"}, inst.env(), inst.dir.file("out.txt"),
                                        inst.dir.file("err.txt"));
    ASSERT_GT(pid, 0);
    bool started = testsupport::waitFor([&] { return fs::exists(inst.dir.file("started")); }, 120);
    kill(pid, SIGKILL);
    testsupport::waitProgram(pid, 300000);
    writeFile(inst.dir.file("release"), "");  // the before command the engine left behind ends
    ASSERT_TRUE(started) << readFile(inst.dir.file("out.txt"));
    std::string killed = sql(inst.dir.file("status.db"), "SELECT sessionID FROM Session ORDER BY rowid DESC LIMIT 1;");
    ASSERT_FALSE(killed.empty());
    killed.pop_back();

    inst.addSettings("before =\n");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        RunResult r = inst.run({"-connect"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(sql(inst.dir.file("status.db"), "SELECT stage, retcode FROM Session ORDER BY rowid;"),
                  std::string("completed|0\ninterrupted|-999\ncompleted|0\n") + (round ? "completed|0\n" : ""));
    }
    std::string warnings = sql(inst.dir.file("status.db"),
                               "SELECT COUNT(*) FROM Message WHERE type LIKE 'Warning%' AND msg LIKE '%session " +
                                   killed + " %did not record its end%';");
    EXPECT_EQ(warnings, "1\n") << "said once, by the run that found it";
}

// A vault that holds an archive copy the run cannot use (its archived key
// chain damaged): each run into it records an Error for the archives it
// keeps from writing there. The terminal's closing line of a backup, and of
// a restore that brought back every file, names that Error as the log
// wrote it (its apostrophes too): the restore does not exit 1 unexplained.
TEST(ExitStatusRun, ARunThatRecordedErrorsNamesTheFirstAsItWasLogged) {
    Installation inst;
    ASSERT_EQ(inst.run({"-upload"}).status, 0);
    const std::string archived = inst.dir.file("vault/krels3/test-account/settings/workgroup/testpc/krels3.rkey");
    ASSERT_TRUE(fs::exists(archived));
    writeFile(archived, "not a key chain");
    const std::string out = inst.dir.file("out");
    const struct {
        std::vector<std::string> words;
        std::string closing;
    } cases[] = {
        {{"-upload"}, "Backup failed: 1 Errors were recorded, the first: "},
        {{"-r", out, inst.dir.file("src") + "/", "1", "M", "0"}, "Restored, but 1 Errors were recorded, the first: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        RunResult r = inst.run(c.words);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(inst.lastSession(), "completed (with errors)|1");
        size_t at = r.out.find(c.closing);
        ASSERT_NE(at, std::string::npos) << r.out;
        at += c.closing.size();
        std::string first = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_EQ(first.rfind("Not archiving settings, key chain and catalogue into vault Local: ", 0), 0u) << first;
        EXPECT_NE(first.find("this installation's key material"), std::string::npos) << first;
        EXPECT_NE(inst.newLogLines().find("Error   : " + first + "<br>"), std::string::npos) << first;
    }
    EXPECT_EQ(readFile(out + inst.dir.file("src/a.txt")), "alpha\n");
    EXPECT_FALSE(fs::exists(inst.dir.file("opened")));
}

namespace {

// Runs the program with its standard output a pipe whose reading end is
// already closed, as a daemon that ended before its engine leaves it: the
// exit status as waitProgram gives it.
int runWithOutputReaderGone(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    close(fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment = env;
    for (char** e = environ; *e; e++) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = 0;
    int rc = testsupport::spawnProgram(&pid, argv[0].c_str(), &actions, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    return rc == 0 ? testsupport::waitProgram(pid, 300000) : -1;
}

}  // namespace

// The daemon reads a detached engine's output to learn how it ended; when
// the daemon goes first (it restarts after an upgrade), the engine's lines
// find no reader. The run still ends as it would have, its status and its
// session those of the run; and the user's before command keeps SIGPIPE's
// own action, as under any shell.
TEST(ExitStatusRun, ARunWhoseOutputReaderIsGoneEndsAsItWould) {
    Installation inst;
    const std::string ignored = inst.dir.file("before-ignored");
    inst.addSettings("before = grep SigIgn /proc/self/status > '" + ignored + "'\n");
    // A connection test prints its verdict: the write finds no reader.
    std::vector<std::string> env = inst.env();
    EXPECT_EQ(runWithOutputReaderGone({inst.engine, "-connect"}, env), 0);
    EXPECT_EQ(inst.lastSession(), "completed|0");
    // A backup that ends with a Fatal Error echoes it to the output.
    inst.addSettings("dolocal = 0\n");
    EXPECT_EQ(runWithOutputReaderGone({inst.engine, "-upload"}, env), 911 & 0xff);
    EXPECT_EQ(inst.lastSession(), "completed (with fatal error)|911");

    inst.addSettings("dolocal = 1\n");
    RunResult r = inst.run({"-upload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string line = readFile(ignored);
    ASSERT_EQ(line.rfind("SigIgn:\t", 0), 0u) << line;
    unsigned long long mask = std::stoull(line.substr(8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
}
