// The activity monitor through the real krels3 binary: recorded audit events
// replayed, and what they left in ostrel.db read back with the sqlite3 shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/sha256.h"
#include "support/test_support.h"

using testsupport::installProgram;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

extern char** environ;

namespace {

// The name a replayed rename gives: quotes and a line feed in it.
const char ODD_NAME[] = "it's \"odd\"\nname";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

class MonitorRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the monitor runs as root only";
        engine = installProgram(dir.path());
        work = dir.file("work");
        fs::create_directory(work);
    }

    void TearDown() override {
        if (sleeper > 0) {
            kill(sleeper, SIGKILL);
            waitpid(sleeper, nullptr, 0);
        }
    }

    // A process that runs while the replay names it.
    void startSleeper() {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        ASSERT_EQ(testsupport::spawnProgram(&sleeper, "/usr/bin/sleep", nullptr, argv, environ), 0);
    }

    // The fixture with this run's folder and processes in it.
    std::string writeReplay() {
        std::string text = readFile(std::string(KRELS3_SOURCE_DIR) + "/tests/e2e/fixtures/monitor_audit.log");
        text = replaced(text, "@LIVE_PID@", std::to_string(sleeper));
        text = replaced(text, "@PARENT_PID@", std::to_string(getpid()));
        text = replaced(text, "@DIR@", work);
        std::string path = dir.file("audit.log");
        writeFile(path, text);
        return path;
    }

    // The monitor names each new peer by a reverse look-up, which for an
    // address the hosts file does not know asks the name servers: as root
    // the run gets a network of its own, with nothing beyond loopback.
    RunResult monitor(const std::string& replay) {
        std::vector<std::string> argv = {engine, "-ostrel_pmon"};
        if (geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0) argv.insert(argv.begin(), {"/usr/bin/unshare", "-n"});
        return runProgram(argv, {"KRELS3_AUDIT_REPLAY=" + replay});
    }

    std::string query(const std::string& sql) {
        return runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", dir.file("ostrel.db"), sql}).out;
    }

    TempDir dir;
    std::string engine, work;
    pid_t sleeper = -1;
};

TEST_F(MonitorRun, ReplayedEventsAreCountedAndPrinted) {
    startSleeper();
    writeFile(work + "/notes.txt", "notes");
    writeFile(work + "/" + ODD_NAME, "renamed");
    RunResult r = monitor(writeReplay());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("My process ID is "), 0u) << r.out;
    EXPECT_NE(r.out.find(". HOUSEKEEPNG "), std::string::npos);

    // The exec repeated within five seconds prints one line.
    EXPECT_EQ(countOf(r.out, "^ PROC_EXECVE "), 1u) << r.out;
    char line[128];
    snprintf(line, sizeof line, " pid[%5d] proc[/usr/bin/sleep] ppid[%5d] uid[  0] cmd[sleep 30]\n", (int)sleeper,
             (int)getpid());
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    // Two writes of notes.txt more than five seconds apart; the one between is a repeat.
    EXPECT_EQ(countOf(r.out, "@ FILE_MODIFY "), 2u);
    EXPECT_NE(r.out.find("proc[sleep] file[" + work + "/notes.txt] path[" + work + "/notes.txt] uid[  0] type[277]"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(countOf(r.out, "@ FILE_RENAME "), 1u);
    EXPECT_EQ(countOf(r.out, "@ FILE_DELETE "), 1u);
    // The renaming and the deleting processes were gone, as was the one that
    // connected to ::1.
    EXPECT_EQ(countOf(r.out, "FIXME-3 - this shouldnt happen\n"), 2u);
    EXPECT_EQ(countOf(r.out, "FIXME-2 - this shouldnt happen\n"), 1u);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;

    EXPECT_EQ(query("SELECT op, num, processID = -1 FROM FileEvents ORDER BY op;"), "del|1|1\nmod|2|0\nren|1|1\n");
    // The writer was recorded while it ran.
    EXPECT_EQ(query("SELECT p.name, p.cmd, p.process_state FROM Processes p JOIN FileEvents e "
                    "ON e.processID = p.processID WHERE e.op = 'mod';"),
              "sleep|sleep 30|sleep\n");
    // Each event names its file; the renamed one keeps its quotes and line feed.
    EXPECT_EQ(query("SELECT f.name FROM Files f JOIN FileEvents e ON e.fileID = f.fileID WHERE e.op = 'mod';"),
              "notes.txt\n");
    struct stat odd;
    ASSERT_EQ(stat((work + "/" + ODD_NAME).c_str(), &odd), 0);
    EXPECT_EQ(query("SELECT hex(f.name), f.inodeID FROM Files f JOIN FileEvents e ON e.fileID = f.fileID "
                    "WHERE e.op = 'ren';"),
              hexOf(ODD_NAME) + "|" + std::to_string(odd.st_ino) + "\n");
    // A deleted file keeps its name, without an inode.
    EXPECT_EQ(query("SELECT f.name, f.inodeID FROM Files f JOIN FileEvents e ON e.fileID = f.fileID "
                    "WHERE e.op = 'del';"),
              "gone.tmp|0\n");
    // Files hang from their folder's row, and that from its parent's.
    EXPECT_EQ(query("SELECT d.name, d.dir, d.type, p.name FROM Files f JOIN Files d ON d.fileID = f.dirID "
                    "JOIN Files p ON p.fileID = d.dirID WHERE f.name = 'notes.txt';"),
              "work/|" + dir.path() + "/|1|" + fs::path(dir.path()).filename().string() + "/\n");

    // Connections: a repeat within five seconds counts once, a later one
    // again; a socket without a port is not recorded.
    EXPECT_EQ(query("SELECT op, port, ip, num FROM NetEvents ORDER BY port;"), "cnct|443|::1|1\ncnct|8080|127.0.0.1|2\n");
    EXPECT_EQ(query("SELECT host FROM NetEvents WHERE port = 8080;"), "localhost\n");
    // The connecting executable, hashed, and (like every file here) unsigned.
    uint8_t digest[32];
    std::string program = readFile("/usr/bin/sleep");
    sha256Buffer(program.data(), program.size(), digest);
    EXPECT_EQ(query("SELECT f.name, i.sha256, s.valid, s.satisfies FROM NetEvents n JOIN Files f ON f.fileID = n.fileID "
                    "JOIN Inodes i ON i.inodeID = f.inodeID JOIN Signatures s ON s.codesignID = f.codesignID "
                    "WHERE n.port = 8080;"),
              "sleep|" + digestToHex(digest) + "|0|0\n");
    EXPECT_EQ(query("SELECT uname, gname FROM Users WHERE userID = 0;"), "root|root\n");

    struct stat db;
    ASSERT_EQ(stat(dir.file("ostrel.db").c_str(), &db), 0);
    EXPECT_EQ(db.st_mode & 0777, 0600u);
}

// One audited call in the audit log's text form: its SYSCALL record, then
// the records given, then its end.
std::string auditEvent(int serial, int syscall, pid_t pid, const std::string& flags, int items,
                       const std::vector<std::string>& records) {
    std::string head = "msg=audit(17000001" + std::to_string(10 + serial) + ".100:" + std::to_string(300 + serial) + "): ";
    std::string text = "type=SYSCALL " + head + "arch=c000003e syscall=" + std::to_string(syscall) +
                       " success=yes exit=0 a0=ffffff9c a1=55d000004000 a2=" + flags + " a3=1b6 items=" +
                       std::to_string(items) + " ppid=1 pid=" + std::to_string(pid) +
                       " auid=0 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=(none) ses=1 comm=\"odd\" "
                       "exe=\"/usr/bin/odd\" key=\"krels3_pmon\"\n";
    for (const std::string& record : records) text += record.substr(0, record.find(' ') + 1) + head + record.substr(record.find(' ') + 1) + "\n";
    return text + "type=EOE " + head + "\n";
}

std::string pathRecord(int item, const std::string& name, const char* nametype) {
    return "type=PATH item=" + std::to_string(item) + " name=" + hexOf(name) +
           " inode=2002 dev=fd:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=" + nametype;
}

// Other users' programs, command lines and file names printed with a line
// end or a direction mark past ASCII (U+0085, U+2028, U+2029, U+009B,
// U+202E) stay on their line, escaped byte by byte: however a reader
// splits the output into lines, each is one the monitor wrote.
TEST_F(MonitorRun, OddNamesAndCommandLinesStayOnTheirLineEscaped) {
    const std::string forged = "[2026-01-01 00:00:00] ^ PROC_EXECVE forged";
    const std::string program = work + "/prog\u2028" + forged, file = work + "/a\u202etxt.exe\u0085" + forged,
                      from = work + "/b", to = work + "/c\u009b31m\u2029" + forged;
    std::string replay =
        auditEvent(1, 59, 4200020, "0", 1,
                   {"type=EXECVE argc=2 a0=\"odd\" a1=" + hexOf("arg\u0085" + forged), "type=CWD cwd=\"/\"",
                    pathRecord(0, program, "NORMAL")}) +
        auditEvent(2, 257, 4200021, "241", 1, {"type=CWD cwd=\"/\"", pathRecord(0, file, "CREATE")}) +
        auditEvent(3, 316, 4200022, "0", 2,
                   {"type=CWD cwd=\"/\"", pathRecord(0, from, "DELETE"), pathRecord(1, to, "CREATE")});
    writeFile(dir.file("odd.log"), replay);
    RunResult r = monitor(dir.file("odd.log"));
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string escapedForged = "[2026-01-01 00:00:00] ^ PROC_EXECVE forged";
    const std::string expected[] = {
        " pid[4200020] proc[" + work + "/prog\\xE2\\x80\\xA8" + escapedForged + "] ppid[    1] uid[  0] cmd[odd arg\\xC2\\x85" +
            escapedForged + "]\n",
        "path[" + work + "/a\\xE2\\x80\\xAEtxt.exe\\xC2\\x85" + escapedForged + "] uid[  0] type[277]\n",
        "file[" + work + "/c\\xC2\\x9B31m\\xE2\\x80\\xA9" + escapedForged + "] path[" + work + "/b] uid[  0]",
    };
    for (const std::string& line : expected) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    const char* const written[] = {"My process ID is ", ". HOUSEKEEPNG ", "^ PROC_", "@ FILE_", "FIXME-"};
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.size(), endLength = 0;
        for (const char* lineEnd : {"\n", "\r", "\u0085", "\u2028", "\u2029"}) {
            size_t at = r.out.find(lineEnd, start);
            if (at < end) {
                end = at;
                endLength = strlen(lineEnd);
            }
        }
        std::string line = r.out.substr(start, end - start);
        bool known = false;
        for (const char* prefix : written) known = known || line.rfind(prefix, 0) == 0;
        EXPECT_TRUE(known) << "a line the monitor did not write: " << line;
        start = end + endLength;
    }
    for (const char* mark : {"\u202e", "\u009b"}) EXPECT_EQ(r.out.find(mark), std::string::npos);
}

TEST_F(MonitorRun, ASecondRunKeepsTheRowsAndCountsOn) {
    startSleeper();
    writeFile(work + "/notes.txt", "notes");
    std::string replay = writeReplay();
    ASSERT_EQ(monitor(replay).status, 0);
    std::string processes = query("SELECT count(*) FROM Processes;");
    RunResult r = monitor(replay);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(query("SELECT op, num FROM FileEvents ORDER BY op;"), "del|2\nmod|4\nren|2\n");
    EXPECT_EQ(query("SELECT num FROM NetEvents WHERE port = 8080;"), "4\n");
    EXPECT_EQ(query("SELECT count(*) FROM sqlite_master;"), "18\n");
    EXPECT_GE(std::stoi(query("SELECT count(*) FROM Processes;")), std::stoi(processes));
}

TEST_F(MonitorRun, WithoutRootOrAuditSourceItRefusesToRun) {
    // Another user may enter the folder and run the program, nothing more.
    chmod(dir.path().c_str(), 0755);
    RunResult r = runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", engine,
                              "-ostrel_pmon"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Need to run with sudo\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir.file("ostrel.db")));

    r = monitor(dir.file("missing.log"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: no audit source: cannot read the audit records of " + dir.file("missing.log") +
                         ": No such file or directory\n");
}

}  // namespace
