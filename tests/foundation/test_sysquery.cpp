/*
 * Checks the queries about the host, its processes, its public address and the scheduler, partly
 * on fixed texts and partly on the running system. Process tests copy a small program into
 * temporary folders, start it from there and poll until the process table shows the expected
 * state. Address tests fetch from a loopback server that answers a single request on its own
 * thread, so no outside service is needed. Tests that change process-wide state, such as the stack
 * limit or the logger, put it back at their end.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/sysquery.h"
#include "foundation/sysquery_int.h"
#include "support/test_support.h"
#include "sysdeps/hostinfo.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// POSIX leaves it to the program to declare this variable; it is handed on as the environment of
// the started processes.
extern char** environ;

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int countOccurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Polls up to 200 times with 10 ms between tries, so it gives up after about two seconds. The last
// call outside the loop catches a change that came during the final sleep.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A one-request HTTP server on a free loopback port.
class OneShotServer {
public:
    explicit OneShotServer(std::string body) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, which lets the kernel choose a free one; getsockname then
        // reads back the number that url() needs.
        bind(fd_, (struct sockaddr*)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, (struct sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        // Listening starts before the constructor returns, so a client may connect at once and
        // waits in the queue until the thread accepts it.
        listen(fd_, 1);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[1024];
            // The blank line ends the request headers, and it may arrive split over several reads,
            // so the whole text gathered so far is searched each time.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, (size_t)n);
            }
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                "\r\nConnection: close\r\n\r\n" + body_;
            size_t sent = 0;
            while (sent < reply.size()) {
                // A client that hangs up early would otherwise raise SIGPIPE and end the whole
                // test program; with the flag, send just fails and the loop stops.
                ssize_t n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += (size_t)n;
            }
            // Counts bytes handed to the kernel, not bytes the client has read. A short reply can
            // fit in the socket buffers, so only a page far larger than those shows that the
            // client stopped early.
            sentWhole_ = sent == reply.size();
            close(c);
        });
    }
    ~OneShotServer() {
        // Wakes a thread still blocked in accept when no client ever came; closing the descriptor
        // alone would not, and the join below would hang.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ip"; }
    // Whether the client took the whole reply (read once the server is done).
    bool sentWhole() {
        // Joining first makes the thread's write to sentWhole_ visible without a lock. Call it
        // only after a client has connected, since accept has no time limit. The destructor then
        // finds nothing left to join.
        if (thread_.joinable()) thread_.join();
        return sentWhole_;
    }

private:
    std::string body_;
    bool sentWhole_ = false;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

// The host name is split at its last dot, so "a.b.c" gives computer "a.b" and workgroup "c". An
// empty last part falls back to "local", an empty host to "unknown", and a workgroup from Samba
// wins over the one in the host name.
TEST(HostNames, ComputerNameAndWorkgroupByCase) {
    struct Case {
        const char* host;
        const char* smb;
        const char* computer;
        const char* workgroup;
    } cases[] = {
        {"alpha.beta", "", "alpha", "beta"},
        {"single", "", "single", "local"},
        {"", "", "unknown", "local"},
        {"a.b.c", "", "a.b", "c"},
        {"trailing.", "", "trailing", "local"},
        {"alpha.beta", "OFFICE", "alpha", "OFFICE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(computerNameFromHost(c.host), c.computer) << c.host;
        EXPECT_EQ(workgroupFromHost(c.smb, c.host), c.workgroup) << c.host;
    }
}

TEST(HostFiles, SmbWorkgroupAndOsReleaseAreParsed) {
    TempDir dir;
    // Only the last line may count: the others are commented out with # or ;, or belong to another
    // section. Section and key match in any case, and the blanks around the section name and the
    // value are dropped.
    writeFile(dir.file("smb.conf"),
              "# workgroup = COMMENTED\n"
              "[homes]\n   workgroup = WRONG\n"
              "[ Global ]\n; workgroup = ALSO_COMMENTED\n   server string = x\n   WorkGroup =  OFFICE  \n");
    EXPECT_EQ(smbWorkgroup(dir.file("smb.conf").c_str()), "OFFICE");
    writeFile(dir.file("nogroup.conf"), "[global]\n  security = user\n");
    EXPECT_EQ(smbWorkgroup(dir.file("nogroup.conf").c_str()), "");
    EXPECT_EQ(smbWorkgroup(dir.file("absent").c_str()), "");

    writeFile(dir.file("os-release"), "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n");
    EXPECT_EQ(osProductVersion(dir.file("os-release").c_str()), "12");
    writeFile(dir.file("bare"), "VERSION_ID=22.04\n");
    EXPECT_EQ(osProductVersion(dir.file("bare").c_str()), "22.04");
    EXPECT_EQ(osProductVersion(dir.file("absent").c_str()), "");

    int major = 0, minor = 0;
    // Dots in the kernel release become underscores while hyphens stay, so "6.1.0-18-amd64" turns
    // into "6_1_0-18-amd64"; the product version follows after the colon. Major and minor are the
    // first two numbers of the release.
    EXPECT_EQ(osVersionText("Linux", "6.1.0-18-amd64", "12", &major, &minor), "Linux_6_1_0-18-amd64 : Linux_12");
    EXPECT_EQ(major, 6);
    EXPECT_EQ(minor, 1);
}

TEST(SystemQueries, DescribeThisComputer) {
    int major = -1, minor = -1, flag = 0, bits = 0;
    std::string os = "unchanged";
    EXPECT_EQ(getOSVersion(&major, &minor, &flag, &os, &bits), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_GE(major, 2);
#if defined(__x86_64__)
    EXPECT_EQ(bits, 64);
#endif
    // The text is checked only where the computer states a product version, since the pattern
    // needs something after the second "Linux_".
    if (!osProductVersion().empty()) {
        EXPECT_TRUE(std::regex_match(os, std::regex("Linux_\\d+_\\d+_.* : Linux_.+"))) << os;
    }

    uint64_t freeMB = 0, totalMB = 0, swapFree = 7, swapTotal = 7;
    getMemoryStatus(&freeMB, &totalMB, &swapFree, &swapTotal);
    EXPECT_GT(totalMB, 0u);
    EXPECT_LE(freeMB, totalMB);
    EXPECT_LE(swapFree, swapTotal);

    std::string boot;
    int length = getBootTime(&boot);
    EXPECT_EQ(length, (int)boot.size());
    EXPECT_TRUE(std::regex_match(boot, std::regex("\\d{8}-\\d{6}"))) << boot;

    std::string brand;
    EXPECT_EQ(getCpuBrand(&brand), 0);
    EXPECT_LT(brand.size(), 512u);
}

TEST(SystemQueries, StackLimitIsRaisedToAtMost32MB) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 32u * 1024 * 1024) GTEST_SKIP() << "hard limit too low";
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // so touching that would make the restore at the end fail.
    struct rlimit low = saved;
    low.rlim_cur = 8u * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &low), 0);

    // Starting from 8 MB, a request for 64 is cut to 32 MB, and the later request for 4 leaves the
    // 32 MB in place.
    EXPECT_EQ(setThreadStackSize(0, 64), 0);
    struct rlimit now;
    getrlimit(RLIMIT_STACK, &now);
    EXPECT_EQ(now.rlim_cur, 32u * 1024 * 1024);
    EXPECT_EQ(setThreadStackSize(0, 4), 0);  // never lowered
    getrlimit(RLIMIT_STACK, &now);
    EXPECT_EQ(now.rlim_cur, 32u * 1024 * 1024);
    setrlimit(RLIMIT_STACK, &saved);
}

// The kernel's short name is cut at 15 characters; processes are counted by
// the base name of argv[0].
TEST(Processes, CountedByTheirFullArgumentName) {
    TempDir dir;
    // The random suffix keeps a process left by another run from being counted. The fixed part
    // alone has 17 characters, so the kernel's short name is sure to be cut.
    std::mt19937 rng(std::random_device{}());
    std::string name = "krels3_scheduler_" + std::to_string(rng() % 1000000);
    std::string program = dir.file(name);
    ASSERT_EQ(CopyFile("/bin/sleep", program.c_str(), 0), 1);
    EXPECT_EQ(countProcessesNamed(name.c_str()), 0);

    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(testsupport::spawnProgram(&pid, program.c_str(), nullptr, argv, environ), 0);
    // Polled because the child's own argument list may appear only after the spawn call has
    // returned.
    EXPECT_TRUE(waitFor([&] { return countProcessesNamed(name.c_str()) == 1; }));
    // The kernel reports "krels3_schedule" here, the first 15 characters, and that cut name must
    // match no process in the count two lines down.
    EXPECT_NE(readFile("/proc/" + std::to_string(pid) + "/comm"), name + "\n");
    EXPECT_EQ(getProcessNameByPid(pid), name);
    EXPECT_EQ(countProcessesNamed(name.substr(0, 15).c_str()), 0);
    uint64_t resident = 0;
    int percent = -1;
    EXPECT_EQ(getProcessUsage(name.c_str(), &resident, &percent), pid);
    EXPECT_GT(resident, 0u);
    EXPECT_GE(percent, 0);
    std::vector<ProcessRecord> table;
    EXPECT_EQ(GetBSDProcessList(&table), 0);
    // At least the test program and its sleeping child are running at this point.
    EXPECT_GT(table.size(), 1u);

    // A process that has ended no longer counts, reaped or not.
    kill(pid, SIGKILL);
    // The child has not been waited for yet, so once killed it stays in the process table as a
    // zombie, and the count must pass over it.
    EXPECT_TRUE(waitFor([&] { return countProcessesNamed(name.c_str()) == 0; }));
    waitpid(pid, nullptr, 0);
    // The resident size was above zero before, so the zero checked next shows that the call resets
    // it when nothing matches.
    EXPECT_EQ(getProcessUsage(name.c_str(), &resident, &percent), 0);
    EXPECT_EQ(resident, 0u);
}

// Two installations' programs of the same name: each counts only its own,
// found by the program file it runs (through a linked folder too).
TEST(Processes, CountedByTheProgramFileTheyRun) {
    TempDir ours, theirs;
    std::string program = ours.file("krels3"), other = theirs.file("krels3");
    ASSERT_EQ(CopyFile("/bin/sleep", program.c_str(), 0), 1);
    ASSERT_EQ(CopyFile("/bin/sleep", other.c_str(), 0), 1);
    ASSERT_EQ(symlink(ours.path().c_str(), theirs.file("linked").c_str()), 0);
    EXPECT_EQ(countProcessesRunning(program), 0);

    std::vector<pid_t> started;
    // All three processes have the base name "krels3", so the counts of two and one can only come
    // from telling the program files apart.
    for (const std::string& p : {other, other, program}) {
        char* argv[] = {const_cast<char*>(p.c_str()), const_cast<char*>("30"), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(testsupport::spawnProgram(&pid, p.c_str(), nullptr, argv, environ), 0);
        started.push_back(pid);
    }
    EXPECT_TRUE(waitFor([&] { return countProcessesRunning(other) == 2; }));
    EXPECT_EQ(countProcessesRunning(program), 1);
    // The link leads to the first folder, so this path names the same file as program and finds
    // its one process, not the two started from the second folder.
    EXPECT_EQ(countProcessesRunning(theirs.file("linked/krels3")), 1);
    EXPECT_EQ(countProcessesRunning(""), 0);
    for (pid_t pid : started) kill(pid, SIGKILL);
    for (pid_t pid : started) waitpid(pid, nullptr, 0);
    EXPECT_EQ(countProcessesRunning(program), 0);
}

TEST(PublicAddress, TakenFromTheReplyOnlyWhenWellFormed) {
    struct Case {
        const char* reply;
        const char* address;
    } cases[] = {
        {"Current ip: '203.0.113.7'", "203.0.113.7"},
        {"ip: '203.0.113.7 trailing'", "203.0.113.7"},
        {"ip: '2001:db8::1'\n", "2001:db8::1"},
        {"ip: '198.51.100.9\r\nmore", "198.51.100.9"},
        {"no marker 203.0.113.7", "?.?.?.?"},
        {"ip: ''", "?.?.?.?"},
        {"ip: '<b>bold</b>'", "?.?.?.?"},
        {"", "?.?.?.?"},
    };
    for (const Case& c : cases) EXPECT_EQ(publicIPFromReply(c.reply), c.address) << c.reply;
}

TEST(PublicAddress, FetchedThroughAReplyFileThatIsRemoved) {
    TempDir cache;
    std::string ip;
    {
        OneShotServer server("<html>Your ip: '198.51.100.4'</html>");
        // The return value is 0 even when no address was found, as the next calls show; a caller
        // has to look at the text for "?.?.?.?".
        EXPECT_EQ(getPublicIP(&ip, cache.path().c_str(), server.url().c_str()), 0);
    }
    EXPECT_EQ(ip, "198.51.100.4");
    {
        OneShotServer server("nothing useful");
        EXPECT_EQ(getPublicIP(&ip, cache.path().c_str(), server.url().c_str()), 0);
    }
    EXPECT_EQ(ip, "?.?.?.?");
    // A refused connection gives no address, at once.
    ip.clear();
    // The text was emptied first because the previous call had already left "?.?.?.?" in it, which
    // would hide a call that wrote nothing.
    EXPECT_EQ(getPublicIP(&ip, cache.path().c_str(), "http://127.0.0.1:1/ip"), 0);
    EXPECT_EQ(ip, "?.?.?.?");
    // A cache folder that does not exist is reported as a failure, unlike a server that cannot be
    // reached.
    EXPECT_NE(getPublicIP(&ip, cache.file("missing").c_str(), "http://127.0.0.1:1/ip"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

TEST(PublicAddress, AnEndlessReplyIsCutAfterItsFirst32KiB) {
    TempDir cache;
    std::string ip;
    const size_t tenMegabytes = 10u << 20;
    // The address early in a 10 MB page is found, and the rest is never taken.
    std::string early = "ip: '198.51.100.4'";
    {
        // The filler brings the page to exactly 10,485,760 bytes, far more than the part that is
        // read.
        OneShotServer server(early + std::string(tenMegabytes - early.size(), 'x'));
        EXPECT_EQ(getPublicIP(&ip, cache.path().c_str(), server.url().c_str()), 0);
        EXPECT_FALSE(server.sentWhole());
    }
    EXPECT_EQ(ip, "198.51.100.4");
    // An address after the first 32,767 bytes is not read at all.
    {
        // The address starts at offset 32,767, the first byte beyond the part that is read, so the
        // result is the same as for a page without one.
        OneShotServer server(std::string(32767, 'x') + early + std::string(tenMegabytes, 'x'));
        EXPECT_EQ(getPublicIP(&ip, cache.path().c_str(), server.url().c_str()), 0);
        EXPECT_FALSE(server.sentWhole());
    }
    EXPECT_EQ(ip, "?.?.?.?");
    EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

TEST(Scheduler, StartedWithDashSOrReportedMissing) {
    TempDir install;
    resetLogger();
    setLogPath(install.file("run.html"));
    EngineContext ctx;
    ctx.path = install.path();
    // With no scheduler in the folder the call returns 1 and logs exactly one error that names the
    // full path it tried.
    EXPECT_EQ(startScheduler(&ctx), 1);
    std::string log = readFile(install.file("run.html"));
    EXPECT_EQ(countOccurrences(log, "Error   : "), 1);
    EXPECT_NE(log.find("Unable to find scheduler [" + install.path() + "/test_scheduler]."), std::string::npos) << log;

    // The test program is named test_foundation, so its <name> is "test".
    std::string marker = install.file("started");
    // The script writes its arguments to a .part file and then renames it, so the marker appears
    // only with its whole content and the read after the wait cannot catch it half written.
    writeFile(install.file("test_scheduler"), "#!/bin/sh\necho \"$@\" > " + marker + ".part\nmv " + marker + ".part " + marker + "\n");
    chmod(install.file("test_scheduler").c_str(), 0755);
    EXPECT_EQ(startScheduler(&ctx), 0);
    // The script runs in a process of its own and may still be busy when startScheduler returns.
    EXPECT_TRUE(waitFor([&] { return fileExists(marker.c_str()); }));
    EXPECT_EQ(readFile(marker), "-s\n");
    // Keeps later tests from logging on into this test's file.
    resetLogger();
}
