// The engine launcher: argument vectors, captured output, the child's
// clean start, the secret on standard input, the output readers of the
// wrappers, and stopping only this installation's engine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "daemon/launcher.h"
#include "daemon_test_util.h"
#include "foundation/testseam.h"
#include "sysdeps/proctable.h"

using testsupport::readFile;
using testsupport::writeFile;

namespace {

using Words = std::vector<std::string>;

bool waitFor(const std::function<bool()>& condition, int millis = 10000) {
    for (int waited = 0; waited < millis; waited += 20) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

pid_t startSleeper(const std::string& program) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-sleep"), nullptr};
    pid_t pid = 0;
    if (testsupport::spawnProgram(&pid, program.c_str(), nullptr, argv.data(), environ) != 0) return 0;
    waitFor([&] { return processExecutable(pid) == program; });
    return pid;
}

int endStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

}  // namespace

TEST(EngineLauncher, PassesEachWordAsItsOwnArgument) {
    DaemonInstall d;
    d.installEngine();
    GuiSettings s = d.settings();
    std::string text;
    engine_cmd_support(s, "a b \"c\"", &text);
    ASSERT_EQ(run_engine_command(s, {"-x", "", "two words"}, &text, false), 0);
    auto calls = d.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (Words{"-support", "a b \"c\""}));
    EXPECT_EQ(calls[1], (Words{"-x", "", "two words"}));
}

TEST(EngineLauncher, KeepsTheFirstBytesOfTheOutputAndReadsItToTheEnd) {
    DaemonInstall d;
    d.installEngine();
    GuiSettings s = d.settings();
    struct Case {
        long printed;
        size_t kept;
    } cases[] = {{32766, 32766}, {32767, 32766}, {1000000, 32766}, {10, 10}};
    for (const Case& c : cases) {
        d.canned("big.bytes", std::to_string(c.printed));
        std::string output;
        EXPECT_EQ(run_engine_command(s, {"-big"}, &output, false), 0) << c.printed;
        EXPECT_EQ(output.size(), c.kept) << c.printed;
    }
    d.canned("text", "first line\nlast line\r\n\t\n");
    std::string output;
    run_engine_command(s, {"-text"}, &output, false);
    EXPECT_EQ(output, "first line\nlast line");
}

TEST(EngineLauncher, AnEngineThatIsMissingOrCannotStartIsAFailure) {
    DaemonInstall d;
    GuiSettings s = d.settings();
    std::string output = "old";
    EXPECT_EQ(run_engine_command(s, {"-connect"}, &output, false), -1);
    EXPECT_EQ(output, "");

    writeFile(d.file("krels3"), "not a program");
    chmod(d.file("krels3").c_str(), 0644);
    EXPECT_EQ(run_engine_command(s, {"-connect"}, &output, false), -1);
    EXPECT_EQ(run_engine_command(s, {"-upload"}, nullptr, true), -1);
    EXPECT_NE(d.log().find("Unable to run [" + d.file("krels3") + "] command. error[13]"), std::string::npos)
        << d.log();
    EXPECT_EQ(engine_cmd_connect(s, &output), -1);
}

TEST(EngineLauncher, TheEngineStartsWithDefaultSignalsAndOnlyItsStandardDescriptors) {
    DaemonInstall d;
    d.installEngine();
    writeFile(d.file("record_state"), "");
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec

    std::string output;
    EXPECT_EQ(run_engine_command(d.settings(), {"-connect"}, &output, false), 0);

    close(leaked);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);
    std::string state = readFile(d.file("engine_state"));
    EXPECT_NE(state.find("SigBlk:\t0000000000000000"), std::string::npos) << state;
    // The C library keeps two real-time signals of its own; SIGPIPE must not
    // be ignored in the child.
    size_t ignored = state.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << state;
    unsigned long long ignoredSet = std::stoull(state.substr(ignored + 8, 16), nullptr, 16);
    EXPECT_EQ(ignoredSet & (1ull << (SIGPIPE - 1)), 0u) << state;
    EXPECT_NE(state.find("fds: 0 1 2\n"), std::string::npos) << state;
}

// Why a run failed, read from its output: the dispatcher's line of a
// command the settings load kept from running, else the first Fatal Error
// the run log echoed, as it was logged.
TEST(EngineLauncher, TheLineThatSaysWhyARunFailed) {
    const std::string stamp = "[2025/01/02-03:04:05] ";
    const struct {
        std::string output, why;
    } cases[] = {
        {"", ""},
        {"Connection test(s) completed successfully\n", ""},
        {"readINI() returned error code -12\nCannot run -upload: a database could not be opened: database or disk "
         "is full (SQLITE_FULL)\nexiting\n",
         "Cannot run -upload: a database could not be opened: database or disk is full (SQLITE_FULL)"},
        {stamp + "Note    : Archiving logs<br>\n" + stamp + "Fatal Error: Internal error (SQL 13) &lt;a&gt; &amp; b<br>\n" +
             stamp + "Fatal Error: the second<br>\n",
         "Internal error (SQL 13) <a> & b"},
        // A line the run log could not take comes to the output all the same.
        {"No space left on deviceLOG OPEN FAILURE 28]: " + stamp + "Fatal Error: fs.db cannot be written<br>\n",
         "fs.db cannot be written"},
        {stamp + "Fatal Error: first<br>\nCannot run -sync: the settings file [x] cannot be read\r\n",
         "Cannot run -sync: the settings file [x] cannot be read"},
        // A backup whose Errors the terminal does not show: its closing line.
        {"Backup started\nBackup failed: 3 Errors were recorded, the first: Unable to store block [ab] at [/v/ab]\n",
         "Backup failed: 3 Errors were recorded, the first: Unable to store block [ab] at [/v/ab]"},
        // A log the disk could not take: its one line says so, the Fatal
        // Error that follows says why the run failed.
        {"LOG OPEN FAILURE: the run's log [/i/logs/x.html] cannot be written: system error 28 (No space left on "
         "device); its lines follow here\n" + stamp + "Info    : Account    a<br>\n" + stamp +
             "Fatal Error: Error writing test file [/c/testbandwidthA.dat]<br>\nBackup failed: 1 Errors were "
             "recorded, the first: later\n",
         "Error writing test file [/c/testbandwidthA.dat]"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine_failure_line(c.output), c.why) << c.output;
}

// Every run the daemon starts is followed to its end, captured or detached:
// the status page tells the last one's command, exit status and why it
// failed, even when the run could not record its session.
TEST(EngineLauncher, EveryRunIsFollowedToItsEndWithItsStatusAndWhy) {
    DaemonInstall d;
    d.installEngine();
    GuiSettings s = d.settings();
    const struct {
        bool detached;
        std::vector<std::string> words;
        std::string output;
        int status;
        std::string why;
    } cases[] = {
        {false, {"-upload"}, "readINI() returned error code -12\nCannot run -upload: no room\nexiting\n", 143,
         "Cannot run -upload: no room"},
        {false, {"-connect"}, "Connection test(s) completed successfully\n", 0, ""},
        {true, {"-sync"}, "[2025/01/02-03:04:05] Fatal Error: the disk is full<br>\n", 143, "the disk is full"},
        {true, {"-sel"}, "return code is 0\n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::string name = c.words[0].substr(1);
        d.canned(name, c.output);
        d.canned(name + ".status", std::to_string(c.status));
        if (c.detached)
            EXPECT_EQ(launch_engine("krels3", c.words), 0);
        else
            run_engine_command(s, c.words, nullptr, false);
        auto matches = [&] {
            EngineRunEnd end = last_engine_run_end();
            return end.command == c.words[0] && end.status == c.status && end.why == c.why && !end.ended.empty();
        };
        EXPECT_TRUE(waitFor(matches)) << last_engine_run_end().command << " " << last_engine_run_end().status << " "
                                      << last_engine_run_end().why;
    }
}

TEST(EngineLauncher, TheIdentityPasswordTravelsOnStandardInputOnly) {
    DaemonInstall d;
    d.installEngine();
    GuiSettings s = d.settings();
    s.account = "acct";
    s.computer = "PC-ONE";
    s.domain = "WorkGroup";
    s.organization = "Org";
    std::string text;
    EXPECT_EQ(engine_cmd_set_identity(&s, "s3cret pass", &text), 0);
    auto calls = d.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (Words{"-ident", "acct", "pc-one", "workgroup"}));
    EXPECT_EQ(calls[1], (Words{"-ini", "", "", "", "", "Org", "", "0"}));
    EXPECT_EQ(calls[2], (Words{"-pwe", "-"}));
    EXPECT_EQ(readFile(d.file("engine_stdin")), "s3cret pass");
    EXPECT_EQ(readFile(d.file("engine_calls")).find("s3cret"), std::string::npos);

    // A step that prints something fails the identity; the rest is not run.
    d.canned("ini", "bad value\n");
    std::remove(d.file("engine_calls").c_str());
    EXPECT_EQ(engine_cmd_set_identity(&s, "s3cret pass", &text), 1);
    EXPECT_EQ(d.calls().size(), 2u);
    EXPECT_EQ(text, "bad value");
}

TEST(EngineWrappers, EachJudgesItsOutputAsTheGuiExpects) {
    DaemonInstall d;
    d.installEngine();
    GuiSettings s = d.settings();
    using Wrapper = std::function<int(std::string*)>;
    struct Case {
        const char* option;
        const char* output;
        Wrapper wrapper;
        int result;
        const char* text;
    } cases[] = {
        {"sync", "  0 text", [&](std::string* t) { return engine_cmd_sync(s, t); }, 0, "text"},
        {"sync", "\r\n 12\t Problem(s)\n", [&](std::string* t) { return engine_cmd_sync(s, t); }, 12, "Problem(s)"},
        {"sync", "-55 busy", [&](std::string* t) { return engine_cmd_sync(s, t); }, -1, "-55 busy"},
        {"querymachines", "  0 text", [&](std::string* t) { return engine_cmd_querymachines(s, t); }, -1,
         "  0 text"},
        {"querymachines", "0\tpc1\npc2", [&](std::string* t) { return engine_cmd_querymachines(s, t); }, 0,
         "pc1\npc2"},
        {"impersonate", "7 Error(7) encountered", [&](std::string* t) {
             return engine_cmd_impersonate(s, "dom", "pc", t);
         }, 7, "Error(7) encountered"},
        {"retrievehistory", "0 Restore history successfully retrieved\n",
         [&](std::string* t) { return engine_cmd_retrievehistory(s, t); }, 0, ""},
        {"email", "sent; please check your inbox\n", [&](std::string* t) { return engine_cmd_email(s, t); }, 0,
         "sent; please check your inbox"},
        {"email", "return code from sending email is 5", [&](std::string* t) { return engine_cmd_email(s, t); }, 1,
         ""},
        {"support", "zip file generated and successfully sent\n",
         [&](std::string* t) { return engine_cmd_support(s, "help", t); }, 0,
         "zip file generated and successfully sent"},
        {"sel", "return code is 0", [&](std::string* t) { return engine_cmd_sel(s, t); }, 0, "return code is 0"},
        {"sel", "return code is 3", [&](std::string* t) { return engine_cmd_sel(s, t); }, 1, ""},
        {"connect", "Connection test(s) completed successfully\n",
         [&](std::string* t) { return engine_cmd_connect(s, t); }, 0, "Connection test(s) completed successfully"},
        // A backup is judged by its start: it started, or it says why not.
        {"upload", "Backup started\n", [&](std::string* t) { return engine_cmd_upload(s, true, t); }, 0, ""},
        {"upload", "readINI() returned error code -101\nCannot run -upload: the settings file [x] refuses retention "
                   "[thirty] (retention cannot be zero)\n",
         [&](std::string* t) { return engine_cmd_upload(s, true, t); }, 1,
         "the settings file [x] refuses retention [thirty] (retention cannot be zero)"},
        {"upload", "1 instance(s) of same backup/restore engine is already running.\n",
         [&](std::string* t) { return engine_cmd_upload(s, true, t); }, 1,
         "1 instance(s) of same backup/restore engine is already running."},
        {"upload", "", [&](std::string* t) { return engine_cmd_upload(s, true, t); }, 0, ""},
        {"testcommands", "before ok\n", [&](std::string* t) { return engine_cmd_testcommands(s, t); }, 0,
         "before ok"},
        {"plugins", "none\n", [&](std::string* t) { return engine_cmd_plugins(s, t); }, 0, "none"},
        {"r", "0123456789", [&](std::string* t) { return engine_cmd_restore(s, {"-r", "x"}, 5, t); }, 0, "01234"},
        {"register", "3 refused", [&](std::string* t) { return engine_cmd_register(s, 2, t); }, 3, "refused"},
    };
    for (const Case& c : cases) {
        d.canned(c.option, c.output);
        std::string text = "stale";
        EXPECT_EQ(c.wrapper(&text), c.result) << c.option << " [" << c.output << "]";
        EXPECT_EQ(text, c.text) << c.option << " [" << c.output << "]";
    }

    // The history text is shown only with debug on.
    s.debug = 1;
    std::string text;
    EXPECT_EQ(engine_cmd_retrievehistory(s, &text), 0);
    EXPECT_EQ(text, "Restore history successfully retrieved");
    s.debug = 0;

    // A registration that succeeds also writes the storage report.
    std::remove(d.file("engine_calls").c_str());
    d.canned("register", "0 registered\n");
    EXPECT_EQ(engine_cmd_register(s, 2, &text), 0);
    EXPECT_EQ(d.calls(), (std::vector<Words>{{"-register", "2"}, {"-storage", "1"}}));
    std::remove(d.file("engine_calls").c_str());
    engine_cmd_upload(s, false, &text);
    s.rigoroussync = 1;
    engine_cmd_sync(s, &text);
    EXPECT_EQ(d.calls(), (std::vector<Words>{{"-upload"}, {"-sync", "1"}}));
}

// A command its settings load stopped says why on a line of its own; the
// wrappers the GUI answers from give that reason, and nothing for a run
// that ran (another command's line is not theirs).
TEST(EngineWrappers, GiveTheReasonAnEngineRunDidNotRun) {
    DaemonInstall d;
    d.installEngine();
    GuiSettings s = d.settings();
    using Wrapper = std::function<void(std::string*)>;
    std::string text;
    const struct {
        const char* option;
        Wrapper wrapper;
    } wrappers[] = {
        {"connect", [&](std::string* why) { engine_cmd_connect(s, &text, why); }},
        {"sel", [&](std::string* why) { engine_cmd_sel(s, &text, why); }},
        {"sync", [&](std::string* why) { engine_cmd_sync(s, &text, why); }},
        {"plugins", [&](std::string* why) { engine_cmd_plugins(s, &text, why); }},
    };
    for (const auto& w : wrappers) {
        std::string option = std::string("-") + w.option;
        const struct {
            std::string output, why;
        } outputs[] = {
            {"readINI() returned error code -101\nCannot run " + option + ": the settings file [x] refuses a\n",
             "the settings file [x] refuses a"},
            {"Cannot run " + option + ": the key chain file [k] cannot be read", "the key chain file [k] cannot be read"},
            {"Cannot run -other: not this one\n", ""},
            {"return code is 0\n", ""},
        };
        for (const auto& o : outputs) {
            d.canned(w.option, o.output);
            std::string why = "stale";
            w.wrapper(&why);
            EXPECT_EQ(why, o.why) << option << " [" << o.output << "]";
        }
    }
}

// The GUI's backup is answered once the engine says it started; the backup
// goes on, its output read to its end beside the request.
TEST(EngineWrappers, ABackupIsAnsweredAtItsStartAndLeftToRun) {
    DaemonInstall d;
    d.installEngine();
    GuiSettings s = d.settings();
    d.canned("upload", "readINI() returned error code -800\nBackup started\n");
    writeFile(d.file("canned/upload.then_sleep"), "60");
    std::string text = "stale";
    EXPECT_EQ(engine_cmd_upload(s, false, &text), 0);
    EXPECT_EQ(text, "");
    EngineFigures figures;
    pid_t engine = get_engine_stats("krels3", &figures);
    EXPECT_NE(engine, 0) << "the backup goes on after the answer";
    EXPECT_EQ(signal_engine(engine), 0);
    EXPECT_TRUE(waitFor([&] { return get_engine_stats("krels3", &figures) == 0; }));
    // Its whole output was read beside the request, to its end.
    // (the service log keeps each line on one line: the break is escaped)
    EXPECT_TRUE(waitFor([&] { return d.log().find("returned[readINI() returned error code -800\\x0ABackup started") !=
                                     std::string::npos; }))
        << d.log();
}

TEST(EngineWrappers, TheFirewallTestTellsTheEngineItsFirstRunAndReadsTheVerdictLine) {
    DaemonInstall d;
    d.installEngine();
    GuiSettings s = d.settings();
    struct Case {
        const char* output;
        int result;
    } cases[] = {{"Congratulations, all fine.\nFirewall test verdict: passed\n", 1},
                 {"FAILED to reach [a] at IP [b] on TCP port 1 outbound!\nFirewall test verdict: failed\n", 0},
                 // A "." or "!" of other text is no verdict.
                 {"All ports open. Test passed.", 0},
                 {"Firewall test verdict: passed\nFirewall test verdict: failed\n", 0},
                 {"x Firewall test verdict: passed\n", 0},
                 {"", 0}};
    for (const Case& c : cases) {
        d.canned("firewall", c.output);
        std::string text;
        EXPECT_EQ(engine_cmd_firewall(s, &text), c.result) << c.output;
    }
    auto calls = d.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], (Words{"-firewall", "1"}));
    EXPECT_EQ(calls[1], (Words{"-firewall", "0"}));
}

TEST(EngineStop, OnlyThisInstallationsEngineIsSignalled) {
    DaemonInstall d;
    std::string engine = d.installEngine();
    testsupport::TempDir other("krels3other");
    std::string decoy = d.installEngine(other.file("krels3"));
    pid_t ours = startSleeper(engine), theirs = startSleeper(decoy);
    ASSERT_NE(ours, 0);
    ASSERT_NE(theirs, 0);

    EngineFigures figures;
    EXPECT_EQ(get_engine_stats("krels3", &figures), ours);
    EXPECT_GT(figures.memory, 0u);
    EXPECT_EQ(signal_engine(theirs), ESRCH);
    EXPECT_EQ(stop_engine_processes(), ours);
    EXPECT_EQ(endStatus(ours), SIGUSR1);
    EXPECT_EQ(kill(theirs, 0), 0) << "the other installation's engine was stopped";
    EXPECT_NE(d.log().find("INTERACTIVE stop succeeded process[krels3] pid[" + std::to_string(ours) + "]"),
              std::string::npos);
    EXPECT_EQ(get_engine_stats("krels3", &figures), 0);
    kill(theirs, SIGKILL);
    endStatus(theirs);
}

TEST(AutomaticBackup, ChecksForAnUpgradeUnlessBlockedThenLaunchesTheBackup) {
    DaemonInstall d;
    set_automatic_backup_pauses(0, 10);
    EXPECT_EQ(launch_automatic_backup(0), 0);
    EXPECT_NE(d.log().find("ERROR: Can't find engine [" + d.file("krels3") + "]"), std::string::npos);

    d.installEngine();
    EXPECT_EQ(launch_automatic_backup(0), 0);
    ASSERT_TRUE(waitFor([&] { return d.calls().size() == 2; }));
    EXPECT_EQ(d.calls(), (std::vector<Words>{{"-upgrade"}, {"-upload"}}));

    std::remove(d.file("engine_calls").c_str());
    EXPECT_EQ(launch_automatic_backup(1), 0);
    ASSERT_TRUE(waitFor([&] { return d.calls().size() == 1; }));
    EXPECT_EQ(d.calls(), (std::vector<Words>{{"-upload"}}));
    EXPECT_NE(d.log().find("Checking for upgrade"), std::string::npos);
    EXPECT_NE(d.log().find("Launching engine"), std::string::npos);
    set_automatic_backup_pauses(5000, 1000);
}
