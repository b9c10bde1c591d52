// A real stop signal sent to a running krels3 -upload: the engine stops
// gracefully (stage "interrupted", retcode -999, exit status 1, no End line
// in its log), its databases stay whole, no file is recorded whose blocks
// are not all stored, and the next run completes the backup; a signal while
// the finisher archives the log or mails the report leaves no End line and
// no report, and one after the report went out ends the run as the report
// says. The run is held in the middle of a transfer (a block's, a
// vault test's, a closing archive copy's) by the fault proxy of the S3 test
// peer, or in its mail by a slow mail peer, so the signal always finds it
// at work.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/python_peer.h"
#include "support/s3_installation.h"
#include "support/test_support.h"

using s3install::DataSet;
using s3install::Installation;
using s3install::lastSession;
using s3install::makeS3Installation;
using s3install::randomBytes;
using s3install::recordedButNotStored;
using s3install::sql;
using testsupport::RunResult;
using testsupport::TempDir;

extern char** environ;

namespace {

constexpr size_t MIB = 1048576;
// Bounds that only a broken run reaches: the stalled upload is held far
// longer than any of them, so that the engine ends while it is held.
constexpr auto STALL_WAIT = std::chrono::seconds(300);
constexpr auto EXIT_WAIT = std::chrono::seconds(300);
constexpr int STALL_SECONDS = 3600;
constexpr auto QUIET = std::chrono::milliseconds(2000);

// A program started in the background, its output going to files.
struct Background {
    pid_t pid = -1;
    int status = -1;  // as waitpid reports it, once ended

    bool start(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);
        int rc = testsupport::spawnProgram(&pid, argp[0], &actions, argp.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid = -1;
        return rc == 0;
    }
    bool running() {
        return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
    }
    // Waits for the end; false (and the program killed) when it does not
    // come in time.
    bool wait(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    ~Background() {
        if (running()) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// Where the signal finds the backup: the transfer the proxy holds.
enum class StopPoint { VaultTests, Pass, ClosingCopies };

class SignalRun : public ::testing::Test {
protected:
    void SetUp() override {
        TAKE_SHARED_S3_PEER(peer);
        // Big files of several blocks and small ones, so that some files are
        // done and some are not when the signal comes.
        data.root = dir.file("data");
        std::mt19937_64 rng(11);
        for (int i = 0; i < 3; i++) data.add("big" + std::to_string(i) + ".bin", randomBytes(rng, 2 * MIB + 100 * i));
        for (int i = 0; i < 12; i++) data.add("small/" + std::to_string(i) + ".txt", randomBytes(rng, 1000 + i));
    }

    // Whether a request whose target holds `path` was logged with the
    // action (" stall", " stall-abandoned", ...).
    bool proxyLogged(const std::string& path, const std::string& action) {
        for (const std::string& line : peer->proxyLog())
            if (line.find(path) != std::string::npos && line.size() > action.size() &&
                line.compare(line.size() - action.size(), action.size(), action) == 0)
                return true;
        return false;
    }
    bool stallSeen(const std::string& path) { return proxyLogged(path, " stall"); }

    // Interrupts a backup with the signal while an upload whose path holds
    // `stalled` hangs (at the point `at` of the run), checks what it left,
    // then lets the next run complete the backup.
    void stopAndResume(int sig, const char* name, const std::string& stalled, StopPoint at) {
        const char* suffix = at == StopPoint::Pass ? "" : at == StopPoint::VaultTests ? "-early" : "-closing";
        std::string account = std::string("acct-signal-") + name + suffix;
        bool inPass = at == StopPoint::Pass;
        for (char& c : account) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        Installation inst = makeS3Installation(dir.file("install"), *peer, account, peer->proxyHost(),
                                               peer->secretKey(), false, "debug = 1\n");
        ASSERT_FALSE(inst.engine.empty());
        testsupport::writeFile(dir.file("install/krels3.sel"), "[Everyday]\n+  " + data.root + "  /s\n");
        // One upload hangs; the others go through. (Not the run's test of
        // the store, which the blocks of its folder wait for.)
        peer->setFaults(R"([{"method": "PUT", "path": ")" + stalled +
                        R"(", "unless": "noreplace.probe", "action": "stall", "count": 1, "seconds": )" +
                        std::to_string(STALL_SECONDS) + "}]");

        testsupport::EnvironmentScope path("PATH", searchPath().c_str());
        Background engine;
        ASSERT_TRUE(startBackupUntil(inst, engine, [&] { return stallSeen(stalled); }));
        // The other transfers go on; the signal comes once they are done.
        size_t requests = 0;
        auto quietSince = std::chrono::steady_clock::now();
        auto deadline = std::chrono::steady_clock::now() + STALL_WAIT;
        while (inPass && std::chrono::steady_clock::now() - quietSince < QUIET &&
               std::chrono::steady_clock::now() < deadline) {
            size_t now = peer->proxyLog().size();
            if (now != requests) {
                requests = now;
                quietSince = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NO_FATAL_FAILURE(stopGracefully(inst, engine, sig, name));
        // Nothing of the finisher's followed the stop.
        EXPECT_EQ(inst.logs().find("Syncing final log"), std::string::npos);
        // The stop did not wait for the stalled transfer: the engine went
        // away from it while the proxy still held it.
        EXPECT_TRUE(testsupport::waitFor([&] { return proxyLogged(stalled, " stall-abandoned"); }, 60))
            << "the stop waited for the stalled transfer";
        EXPECT_FALSE(proxyLogged(stalled, " stall-ended")) << "the stop waited for the stalled transfer";

        for (const char* db : {"fs.db", "status.db", "vault0101.db"})
            EXPECT_EQ(sql(inst.folder + "/" + db, "PRAGMA integrity_check;"), "ok\n") << db;
        EXPECT_EQ(recordedButNotStored(inst, *peer), std::vector<std::string>{});
        std::string recorded =
            sql(inst.folder + "/fs.db", "SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0, -1, -2);");
        std::string waiting = sql(inst.folder + "/fs.db", "SELECT COUNT(*) FROM Files WHERE inodeID = 0;");
        switch (at) {
        case StopPoint::VaultTests: EXPECT_EQ(recorded, "0\n"); break;
        case StopPoint::Pass:
            // The files done before the signal are recorded; the stalled
            // block's file is left for the next run.
            EXPECT_NE(recorded, "0\n");
            EXPECT_NE(waiting, "0\n");
            break;
        case StopPoint::ClosingCopies:
            // The pass was done: every file is recorded.
            EXPECT_NE(recorded, "0\n");
            EXPECT_EQ(waiting, "0\n");
            break;
        }

        peer->setFaults("[]");
        RunResult r = inst.run({"-upload"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(lastSession(inst), "completed|0");
        EXPECT_EQ(sql(inst.folder + "/fs.db", "SELECT COUNT(*) FROM Files WHERE inodeID = 0;"), "0\n");
        r = inst.run({"-r", dir.file("restored"), data.root + "/", "1", "M", "0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(data.differences(dir.file("restored")), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(dir.file("opened")));
    }

    // A recording xdg-open first on the PATH: the PATH of every run.
    std::string searchPath() {
        std::filesystem::create_directories(dir.file("bin"));
        testsupport::writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\necho \"$@\" >> '" + dir.file("opened") + "'\n");
        chmod(dir.file("bin/xdg-open").c_str(), 0755);
        const char* inherited = getenv("PATH");
        return dir.file("bin") + ":" + (inherited ? inherited : "/usr/bin:/bin");
    }

    // Starts the installation's backup in the background; true once `ready`
    // holds while it still runs.
    bool startBackupUntil(const Installation& inst, Background& engine, const std::function<bool()>& ready) {
        if (!engine.start({inst.engine, "-upload"}, dir.file("out.txt"), dir.file("err.txt"))) return false;
        auto deadline = std::chrono::steady_clock::now() + STALL_WAIT;
        while (!ready() && engine.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool reached = ready() && engine.running();
        EXPECT_TRUE(reached) << testsupport::readFile(dir.file("out.txt"));
        return reached;
    }

    // Sends the signal to the running backup and checks that it stopped as
    // a stop signal stops a run: exit status 1, the session "interrupted"
    // with -999 as the stop sequence alone records it, and no End line in
    // the log, not even one written as a Debug line.
    void stopGracefully(const Installation& inst, Background& engine, int sig, const char* name) {
        ASSERT_TRUE(engine.running());
        ASSERT_EQ(kill(engine.pid, sig), 0);
        ASSERT_TRUE(engine.wait(EXIT_WAIT)) << "no exit after " << name;
        std::string out = testsupport::readFile(dir.file("out.txt"));
        ASSERT_TRUE(WIFEXITED(engine.status)) << out;
        EXPECT_EQ(WEXITSTATUS(engine.status), 1) << out;
        EXPECT_NE(out.find(std::string(name) + " signal received, exiting gracefully\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Signal: (exiting)\n"), std::string::npos) << out;
        EXPECT_EQ(lastSession(inst), "interrupted|-999");
        std::string logs = inst.logs();
        EXPECT_EQ(logs.find("Exiting with"), std::string::npos) << logs.substr(logs.size() > 3000 ? logs.size() - 3000 : 0);
    }

    // The mail peer, which keeps each message in mail/; a stalled one holds
    // every message before its content (and says so in mail/stalled).
    // With answerStalled it takes each whole message and then holds its
    // answer (and says so in mail/answer-stalled).
    void startMail(bool stalled, bool answerStalled = false) {
        std::filesystem::create_directories(dir.file("mail"));
        std::vector<std::string> args = {"--out", dir.file("mail")};
        if (stalled) args.insert(args.end(), {"--stall", std::to_string(STALL_SECONDS)});
        if (answerStalled) args.insert(args.end(), {"--stall-answer", std::to_string(STALL_SECONDS)});
        mail = std::make_unique<testsupport::PythonPeer>("smtp_peer.py", args, dir.file("smtp.err"));
        ASSERT_NE(mail->port(), 0) << testsupport::readFile(dir.file("smtp.err"));
    }
    // An installation that backs the data set up into the bucket through
    // the proxy and mails its report to the mail peer.
    Installation mailingInstallation(const std::string& account) {
        std::string settings = "debug = 1\nemaillogs = 1\nsmtp_host = 127.0.0.1\nsmtp_port = " +
                               std::to_string(mail->port()) +
                               "\nemail_from = backup@example.test\nemail_to = owner@example.test\n";
        Installation inst = makeS3Installation(dir.file("install"), *peer, account, peer->proxyHost(),
                                               peer->secretKey(), false, settings);
        testsupport::writeFile(dir.file("install/krels3.sel"), "[Everyday]\n+  " + data.root + "  /s\n");
        return inst;
    }
    bool mailed() { return std::filesystem::exists(dir.file("mail/msg-1.eml")); }

    s3test::S3Peer* peer = nullptr;
    TempDir dir{"krels3signalrun"};
    DataSet data;
    std::unique_ptr<testsupport::PythonPeer> mail;
};

TEST_F(SignalRun, SigtermStopsABackupGracefully) {
    stopAndResume(SIGTERM, "SIGTERM", "/vault/", StopPoint::Pass);
}

// The daemon stops an engine with SIGUSR1.
TEST_F(SignalRun, TheDaemonsStopSignalStopsABackupGracefully) {
    stopAndResume(SIGUSR1, "SIGUSR1", "/vault/", StopPoint::Pass);
}

// A signal during the vault tests before the pass ends the run as
// "interrupted" too, though the tests end it before any file is looked at.
TEST_F(SignalRun, ASignalDuringTheVaultTestsStopsTheRunGracefully) {
    stopAndResume(SIGUSR1, "SIGUSR1", "testbandwidth", StopPoint::VaultTests);
}

// A signal while the finisher copies the enciphered catalogue into the
// vault, after the pass: the stop sequence alone records the run, and its
// log has no End line.
TEST_F(SignalRun, ASignalDuringTheClosingArchiveCopiesWritesNoEndLine) {
    stopAndResume(SIGTERM, "SIGTERM", "/fs.rdb", StopPoint::ClosingCopies);
}

// A signal while the report of a backup that went well is being mailed (to
// a slow server): the run ended by the signal, so its log keeps no End
// line (one was written before the mail) and no report says it succeeded.
TEST_F(SignalRun, ASignalDuringTheMailReportLeavesNoEndLineAndNoReport) {
    ASSERT_NO_FATAL_FAILURE(startMail(true));
    Installation inst = mailingInstallation("acct-signal-mail");
    ASSERT_FALSE(inst.engine.empty());
    testsupport::EnvironmentScope path("PATH", searchPath().c_str());
    Background engine;
    ASSERT_TRUE(startBackupUntil(inst, engine, [&] { return std::filesystem::exists(dir.file("mail/stalled")); }));
    ASSERT_NO_FATAL_FAILURE(stopGracefully(inst, engine, SIGUSR1, "SIGUSR1"));
    EXPECT_FALSE(mailed());
    EXPECT_FALSE(std::filesystem::exists(dir.file("opened")));
}

// A signal once the mail server has taken the whole report, while it holds
// its answer: the report is out and cannot be called back, so the run
// ended as it says, in all four places: the log keeps the End line the
// report agrees with (the stop adds its Interrupt line below it, as a stop
// during the closing copies of status.db does), the session holds the
// closing stage and code, and the exit status is theirs. A stop before that
// point sends no report (above).
TEST_F(SignalRun, ASignalAfterTheReportWentOutEndsTheRunAsTheReportSays) {
    ASSERT_NO_FATAL_FAILURE(startMail(false, true));
    Installation inst = mailingInstallation("acct-signal-answer");
    ASSERT_FALSE(inst.engine.empty());
    testsupport::EnvironmentScope path("PATH", searchPath().c_str());
    Background engine;
    ASSERT_TRUE(
        startBackupUntil(inst, engine, [&] { return std::filesystem::exists(dir.file("mail/answer-stalled")); }));
    ASSERT_EQ(kill(engine.pid, SIGTERM), 0);
    ASSERT_TRUE(engine.wait(EXIT_WAIT));
    std::string out = testsupport::readFile(dir.file("out.txt"));
    ASSERT_TRUE(WIFEXITED(engine.status)) << out;
    EXPECT_EQ(WEXITSTATUS(engine.status), 0) << out;
    EXPECT_NE(out.find("SIGTERM signal received, exiting gracefully\n"), std::string::npos) << out;
    ASSERT_TRUE(mailed());
    std::string report = testsupport::readFile(dir.file("mail/msg-1.eml"));
    EXPECT_NE(report.find("success"), std::string::npos) << report.substr(0, 2000);
    std::string logs = inst.logs();
    size_t end = logs.find("Exiting with no errors (code 0)");
    ASSERT_NE(end, std::string::npos) << logs.substr(logs.size() > 3000 ? logs.size() - 3000 : 0);
    EXPECT_NE(logs.find("SIGTERM signal received, exiting gracefully", end), std::string::npos)
        << logs.substr(end);
    EXPECT_EQ(lastSession(inst), "completed|0");
    EXPECT_FALSE(std::filesystem::exists(dir.file("opened")));
}

// A signal while the finisher copies the run's log into the vault: the
// report is not mailed (it goes out only after the last copy) and the log
// has no End line.
TEST_F(SignalRun, ASignalDuringTheClosingLogArchiveLeavesNoEndLineAndNoReport) {
    ASSERT_NO_FATAL_FAILURE(startMail(false));
    Installation inst = mailingInstallation("acct-signal-logs");
    ASSERT_FALSE(inst.engine.empty());
    // The log archive at the start of the backup goes through; the one after
    // the closing copy of the catalogue hangs.
    peer->setFaults(R"([{"method": "PUT", "path": "/logs/", "after": "/fs.rdb", "action": "stall", "count": 1, )"
                    R"("seconds": )" + std::to_string(STALL_SECONDS) + "}]");
    testsupport::EnvironmentScope path("PATH", searchPath().c_str());
    Background engine;
    ASSERT_TRUE(startBackupUntil(inst, engine, [&] { return stallSeen("/logs/"); }));
    ASSERT_NO_FATAL_FAILURE(stopGracefully(inst, engine, SIGTERM, "SIGTERM"));
    EXPECT_FALSE(mailed());
    EXPECT_FALSE(std::filesystem::exists(dir.file("opened")));
    peer->setFaults("[]");
}

}  // namespace
