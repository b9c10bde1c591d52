// The reporting commands through the real krels3 binary: -checkDBs on
// databases with a missing block and orphans, the -firewall verdict, the
// -email test message, and a backup that posts to a portal and mails its
// report, also while the portal stalls; and a scheduled backup of the
// daemon on a settings file that refuses a value, which is reported the
// same way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/settings_load.h"
#include "report/portal_test_util.h"
#include "support/python_peer.h"
#include "support/test_support.h"

using portaltest::hexOf;
using portaltest::PortalPeer;
using portaltest::Request;
using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// Each test works in its own temporary installation. The order of the helpers matters: startMail()
// before mailSettings(), because the settings carry the server's port; install() before run() and
// startPortal(), because install() sets the engine path that run() puts first and startPortal()
// stores the portal by a run. Tests then judge a run by its output, the text gathered in logs,
// rows read with sql(), the messages in mail/ and the requests the portal peer kept.
class ReportingRun : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir.file("mail")); }

    // The caller's settings follow the debug line in the same settings file, so they must be whole
    // lines. The three sources differ in size on purpose: 300000 bytes, 4 bytes, and 2100004
    // bytes, which is 2852 past two MiB, so one backup covers tiny and large contents.
    void install(const std::string& settings = "") {
        engine = makeInstallation(dir.path(), "debug = 1\n" + settings);
        fs::create_directories(dir.file("src"));
        writeFile(dir.file("src/a.txt"), std::string(300000, 'a'));
        writeFile(dir.file("src/b.txt"), "bee\n");
        writeFile(dir.file("src/c.bin"), std::string(2100000, 'c') + "tail");
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + dir.file("src") + "  /s\n");
    }

    // After each run, every file in logs/ is appended whole to the member logs. Clearing that
    // string therefore does not forget earlier runs: their files, if still in the folder, are read
    // again by the next call. When the folder does not exist, the error code keeps the iterator
    // from throwing and nothing is added.
    RunResult run(std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), engine);
        RunResult r = runProgram(words, {}, input);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.file("logs"), ec)) logs += readFile(entry.path());
        return r;
    }

    // The result is sqlite3's raw standard output: a newline ends each row and a bar parts the
    // columns, so a single value comes back as "completed\n" and must be compared or trimmed
    // accordingly.
    std::string sql(const std::string& database, const std::string& statement) {
        return runProgram({"/usr/bin/sqlite3", dir.file(database), statement}).out;
    }

    // A plain SMTP server that keeps each message in mail/.
    void startMail() {
        smtp = std::make_unique<testsupport::PythonPeer>("smtp_peer.py", std::vector<std::string>{"--out", dir.file("mail")},
                                                         dir.file("smtp.err"));
        // Port 0 means the server did not come up; its error output is then shown as the reason.
        ASSERT_NE(smtp->port(), 0) << readFile(dir.file("smtp.err"));
    }
    // Reads the port from the running server, so smtp must already be set. The email_to address
    // here is also the one the -support test expects to be accepted.
    std::string mailSettings() const {
        return "smtp_host = 127.0.0.1\nsmtp_port = " + std::to_string(smtp->port()) +
               "\nemail_from = backup@example.test\nemail_to = owner@example.test\n";
    }

    // The portal peer over TLS, trusted through the installation's bundle,
    // stored as portal 0.
    std::unique_ptr<PortalPeer> startPortal() {
        // Each step that fails gives back a null pointer instead of an assertion, since the fatal
        // gtest macros need a function returning void; callers check the result with ASSERT_TRUE.
        if (!testsupport::makeTestCertificates(dir.path(), "portal")) return nullptr;
        auto peer = std::make_unique<PortalPeer>(dir.path(), "portal");
        if (peer->port() == 0) return nullptr;
        EngineContext names;
        names.brand = "krels3";
        names.path = dir.path();
        // The bundle must be in place before the next line, which reads krels3.crt and writes it
        // back with the peer's own authority added at the end. In the other order the added
        // certificate would not be on top of the installed ones.
        installCABundle(&names);
        writeFile(dir.file("krels3.crt"), readFile(dir.file("krels3.crt")) + readFile(dir.file("portal-ca.crt")));
        if (run({"-pwp", "0", "2", "localhost", std::to_string(peer->port()), "0", "1"}).status != 0) return nullptr;
        return peer;
    }

    // Declared first so that it is destroyed last: members go in reverse order, so the mail server
    // is released before the folder it writes its messages to.
    TempDir dir{"krels3reporting"};
    std::string engine, logs;
    std::unique_ptr<testsupport::PythonPeer> smtp;
};

// Checks a sound pair of databases first, so that the findings after the deletions can only come
// from those deletions.
TEST_F(ReportingRun, CheckDBsFindsAMissingBlockAndOrphansAndChangesNothing) {
    install();
    ASSERT_EQ(run({"-upload"}).status, 0);
    logs.clear();
    RunResult r = run({"-checkDBs"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(logs.find("PASS: Every Inodes.block is listed in Blocks in"), std::string::npos) << logs;
    EXPECT_NE(logs.find("PASS: Every FSDB inode is in"), std::string::npos);
    EXPECT_NE(logs.find("PASS: Vault DB cross check consistency appears good"), std::string::npos);
    EXPECT_EQ(logs.find("SUSPECT"), std::string::npos) << logs;

    // One block row gone, and one file's versions gone from the catalogue.
    std::string block = sql("vault0000.db", "SELECT MIN(blockID) FROM Blocks;");
    // Drops the newline that sqlite3 prints after the value; with it, the log text searched for
    // below, which has the number in mid-line, would never match.
    block.pop_back();
    sql("vault0000.db", "DELETE FROM Blocks WHERE blockID=" + block + ";");
    // Removes every version row of one content from the catalogue while the vault database still
    // lists its blocks, which is what makes it an orphan there.
    sql("fs.db", "DELETE FROM Files WHERE inodeID=(SELECT MAX(inodeID) FROM Files);");
    // Counted after the deletions and before the check, so equal counts afterwards show that
    // -checkDBs neither put rows back nor cleared the orphans away.
    std::string blocksBefore = sql("vault0000.db", "SELECT COUNT(*) FROM Blocks;");
    std::string inodesBefore = sql("vault0000.db", "SELECT COUNT(*) FROM Inodes;");
    logs.clear();
    r = run({"-checkDBs"});
    EXPECT_NE(logs.find("! Inodes.blockID " + block + " is missing from Blocks in"), std::string::npos) << logs;
    EXPECT_NE(logs.find("! 1 Inodes.blocks are missing from Blocks in"), std::string::npos);
    EXPECT_NE(logs.find("inodes in " + dir.file("vault0000.db") + " are no longer in FSDB"), std::string::npos)
        << logs;
    EXPECT_EQ(sql("vault0000.db", "SELECT COUNT(*) FROM Blocks;"), blocksBefore);
    EXPECT_EQ(sql("vault0000.db", "SELECT COUNT(*) FROM Inodes;"), inodesBefore);
}

TEST_F(ReportingRun, TheFirewallVerdictIsALineOfItsOwn) {
    install();
    // Stays open to the end of the test, because the second run counts on it for its one
    // successful connection.
    testsupport::LoopbackListener open;
    ASSERT_NE(open.port(), 0);
    ASSERT_EQ(run({"-pwp", "0", "2", "127.0.0.1", std::to_string(open.port()), "0", "1"}).status, 0);
    RunResult r = run({"-firewall", "1"});
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so any additional line on the standard output breaks this
    // test, even with debug on.
    EXPECT_EQ(r.out,
              "Successfully connected to [127.0.0.1] (127.0.0.1) on TCP port " + std::to_string(open.port()) +
                  "\nCongratulations, firewall test completed successfully (1 connection tests were performed).\n"
                  "Firewall test verdict: passed\n");

    // A loopback port nobody listens on, stored as portal 1 next to the reachable portal 0: the
    // expected tally is one failure and one success.
    int closed = testsupport::freeLoopbackPort();
    ASSERT_EQ(run({"-pwp", "1", "1", "127.0.0.1", std::to_string(closed), "0", "1"}).status, 0);
    r = run({"-firewall", "0"});
    // The exit status is 0 for a failed test too; only the verdict line tells the two outcomes
    // apart.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("FAILED to reach [127.0.0.1] at IP [127.0.0.1] on TCP port " + std::to_string(closed) +
                         " outbound!\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n1 connection test failed (1 connections succeeded).\n"), std::string::npos) << r.out;
    // The verdict line is exactly 30 characters with its newline. The size test runs first because
    // substr would throw if the output were shorter, and it also demands some text before the
    // verdict.
    EXPECT_TRUE(r.out.size() > 30 && r.out.substr(r.out.size() - 30) == "Firewall test verdict: failed\n") << r.out;
}

TEST_F(ReportingRun, TheEmailCommandSendsItsTestMessage) {
    startMail();
    install(mailSettings());
    RunResult r = run({"-email"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("please check your inbox"), std::string::npos) << r.out;
    std::string message = readFile(dir.file("mail/msg-1.eml"));
    EXPECT_NE(message.find("Subject: Test email // krels3 // test-account // "), std::string::npos) << message;
    EXPECT_NE(message.find("To: <owner@example.test>"), std::string::npos);
}

TEST_F(ReportingRun, TheSupportCommandMailsItsParcelToAnAddressOfTheSettings) {
    startMail();
    install(mailSettings());
    // An address that is not in the settings must be refused. The absence of msg-1.eml shows that
    // nothing was mailed, and it also means the message read further down belongs to the second
    // run.
    RunResult r = run({"-support", "someone@elsewhere.test"});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fs::exists(dir.file("mail/msg-1.eml")));

    r = run({"-support", "owner@example.test"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "zip file generated and successfully sent\n");
    std::string message = readFile(dir.file("mail/msg-1.eml"));
    EXPECT_NE(message.find("Subject: Client logs for 'krels3' -- 'test-account' -- 'workgroup\\testpc' (sent from "
                           "client)"),
              std::string::npos)
        << message;
    // The same parcel has two names: the attachment ends in .zip.RENAMEME, the copy left in the
    // installation in .rename2zip. In both, the backslash of workgroup\testpc has become a dot.
    EXPECT_NE(message.find("filename=\"krels3.test-account.workgroup.testpc.zip.RENAMEME\""), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.file("krels3.test-account.workgroup.testpc.rename2zip")));
}

TEST_F(ReportingRun, ABackupPostsItsSessionInOrderAndMailsItsReport) {
    startMail();
    install(mailSettings() + "emaillogs = 1\n");
    std::unique_ptr<PortalPeer> portal = startPortal();
    ASSERT_TRUE(portal);
    // Every answer is held back a little, so requests sent without waiting for the one before
    // would have a chance to overtake each other and show up in the order check below.
    portal->setRules(R"([{"action": "delay", "seconds": 0.05}])");

    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<Request> posts = portal->requests();
    // Guards the access to posts[0], which has to open the session.
    ASSERT_GE(posts.size(), 3u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].path, "/connection/");
    EXPECT_EQ(posts[0].fields.at("tran_type"), hexOf("Upload"));
    // The first request sets the session id; all later ones must repeat it, and a PATCH must also
    // carry it in its path.
    std::string session = posts[0].fields.at("session_id");
    bool patched = false, vault = false;
    uint64_t previous = 0;
    for (size_t i = 0; i < posts.size(); i++) {
        uint64_t id = std::stoull(posts[i].fields.at("tran_id"));
        // Ids have to rise strictly in order of arrival, so a repeated id fails as well. The first
        // request has nothing to be compared with.
        if (i > 0) {
            EXPECT_GT(id, previous) << "request " << i << " came out of order";
        }
        previous = id;
        EXPECT_EQ(posts[i].fields.at("session_id"), session);
        if (posts[i].method == "PATCH") {
            EXPECT_EQ(posts[i].path, "/connection/" + session + "/");
            patched = true;
        }
        vault = vault || posts[i].path == "/vault/";
    }
    EXPECT_TRUE(patched);
    EXPECT_TRUE(vault);
    // The session's last state reached the portal.
    bool completed = false;
    // Not every request has a stage, and at() throws on a missing key, hence the count() first.
    // Any request may carry the final stage; it need not be the last one.
    for (const Request& q : posts)
        if (q.fields.count("stage") && q.fields.at("stage") == hexOf("completed")) completed = true;
    EXPECT_TRUE(completed) << "no PATCH carried the final stage";

    std::string report = readFile(dir.file("mail/msg-1.eml"));
    EXPECT_NE(report.find("Subject: Backup status - success // krels3 // test-account // "), std::string::npos)
        << report.substr(0, 2000);
    EXPECT_NE(report.find("There were no errors."), std::string::npos);
    EXPECT_NE(report.find("Log file is attached."), std::string::npos);
}

// The daemon schedules on a settings file that refuses a value: the engine
// it starts does not back up, but records why where the user looks: a
// session in status.db, its run log, the mailed report and the portal's
// posts. The daemon itself stays up.
TEST_F(ReportingRun, AScheduledRunOnARefusedSettingsFileIsRecordedMailedAndPosted) {
    startMail();
    install(mailSettings() + "emaillogs = 1\nschedule = 0\ndelay = 0\nblockupgrade = 1\n");
    std::unique_ptr<PortalPeer> portal = startPortal();
    ASSERT_TRUE(portal);
    // The bad value is added only now because startPortal() needs an engine run that exits with 0,
    // which it gets while the settings file is still valid.
    writeFile(dir.file("krels3.ini"), readFile(dir.file("krels3.ini")) + "retention = thirty\n");
    chmod(dir.file("krels3.ini").c_str(), 0600);

    fs::create_directories(dir.file("bin"));
    writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
    chmod(dir.file("bin/xdg-open").c_str(), 0755);
    const char* path = getenv("PATH");
    std::string daemon = testsupport::installProgram(dir.path(), "krels3_scheduler");
    testsupport::rememberDaemonPort(dir.path());
    int pid = testsupport::startProgram(
        {daemon, "-r"},
        {"PATH=" + dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"), "KRELS3_PORT_FOLDER=" + dir.file("ports"),
         "KRELS3_SERVICE_MANAGER=own", "KRELS3_UNIT_FOLDER=" + dir.file("units")},
        dir.file("daemon.out"), dir.file("daemon.err"));
    ASSERT_GT(pid, 0);
    // Reads the newest session as "stage|retcode" and a newline, the form the wait below compares
    // with.
    auto lastSession = [&] {
        return sql("status.db", "SELECT stage, retcode FROM Session ORDER BY rowid DESC LIMIT 1;");
    };
    // Waits for the database row and the mailed report together, since one may appear before the
    // other and both are examined afterwards.
    bool recorded = testsupport::waitFor(
        [&] { return lastSession() == "completed (with fatal error)|911\n" && fs::exists(dir.file("mail/msg-1.eml")); },
        180);
    std::string daemonLog = readFile(dir.file("krels3_scheduler.log"));
    // The daemon is stopped and waited for before the assertion on recorded, so that a run that
    // timed out does not leave it behind.
    kill(pid, SIGTERM);
    EXPECT_EQ(testsupport::waitProgram(pid, 20000), 1) << "the daemon stayed up until it was stopped";
    ASSERT_TRUE(recorded) << lastSession() << daemonLog;

    const std::string refused =
        "Syntax error encountered in INI file [" + dir.file("krels3.ini") + "], retention cannot be zero";
    EXPECT_NE(daemonLog.find("refuses retention [thirty] (retention cannot be zero)"), std::string::npos)
        << daemonLog;
    EXPECT_NE(sql("status.db", "SELECT msg FROM Message;").find(refused), std::string::npos)
        << sql("status.db", "SELECT type, msg FROM Message;");
    // The daemon started this engine, not run(), so the member logs holds nothing of it and the
    // run logs are read here.
    std::string runLogs;
    for (const auto& entry : fs::directory_iterator(dir.file("logs")))
        if (entry.path().extension() == ".html") runLogs += readFile(entry.path());
    EXPECT_NE(runLogs.find("Fatal Error: " + refused), std::string::npos) << runLogs;
    EXPECT_NE(runLogs.find("-upload did not run: the settings file refuses the values above"), std::string::npos);

    std::string report = readFile(dir.file("mail/msg-1.eml"));
    EXPECT_NE(report.find("Subject: Backup status - "), std::string::npos) << report.substr(0, 2000);
    // The subject is matched in two pieces because the text between them, ahead of "severe
    // issues", is left open.
    EXPECT_NE(report.find(" severe issues // krels3 // test-account // "), std::string::npos);
    EXPECT_NE(report.find("Fatal errors were encountered."), std::string::npos);

    std::vector<Request> posts = portal->requests();
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(posts[0].path, "/connection/");
    EXPECT_EQ(posts[0].fields.at("tran_type"), hexOf("Upload"));
    bool fatal = false;
    for (const Request& q : posts)
        if (q.fields.count("stage") && q.fields.at("stage") == hexOf("completed (with fatal error)")) fatal = true;
    EXPECT_TRUE(fatal) << "no post carried the session's end";
    EXPECT_FALSE(fs::exists(dir.file("opened"))) << "nothing opened a browser";
}

TEST_F(ReportingRun, ABackupCompletesWhileThePortalStalls) {
    install();
    std::unique_ptr<PortalPeer> portal = startPortal();
    ASSERT_TRUE(portal);
    // Set only after startPortal(), whose own steps should meet a peer that answers normally. The
    // backup must still end with status 0 and a completed session.
    portal->setRules(R"([{"action": "stall", "seconds": 600}])");
    RunResult r = run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sql("status.db", "SELECT stage FROM Session ORDER BY rowid DESC LIMIT 1;"), "completed\n");
    // Shows that the portal really was contacted, so the backup did not succeed merely by leaving
    // it out.
    EXPECT_GE(portal->requests().size(), 1u);
}

}  // namespace
