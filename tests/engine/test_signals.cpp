// The stop sequence of a signal and the crash report of a fatal signal, each
// run in a child process (the sequence ends its process).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/sqldb_int.h"
#include "catalogue/status.h"
#include "catalogue/statusdb.h"
#include "engine/services.h"
#include "engine/signals.h"
#include "foundation/crashreport.h"
#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/testseam.h"
#include "support/test_support.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;

struct ChildResult {
    int status = -1;  // exit status, or -1
    int signal = 0;   // the signal that ended it, or 0
    std::string out;  // standard output and error
};

// Runs the body in a forked child with its output going to a file. A body
// that returns exits with 99; a child that hangs is ended after 30 seconds.
ChildResult runInChild(const TempDir& dir, const std::function<void()>& body) {
    std::string outPath = dir.file("child.out");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        FILE* out = freopen(outPath.c_str(), "w", stdout);
        if (!out) _exit(98);
        dup2(fileno(stdout), STDERR_FILENO);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        alarm(30);
        body();
        fflush(stdout);
        _exit(99);
    }
    ChildResult result;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = readFile(outPath);
    return result;
}

void pause(int millis) {
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

// A run with a session in status.db, as the preamble leaves it.
EngineContext* startRun(const TempDir& dir) {
    resetRunValues();
    resetStatusForTests();
    resetLogger();
    setLogPath(dir.file("run.html"));
    installRunServices();
    auto* ctx = new EngineContext;
    ctx->brand = "krels3";
    ctx->log = dir.file("run.html");
    if (openStatusDB(dir.file("status.db").c_str(), &ctx->statusDb) != 0) _exit(97);
    registerLogContext(ctx);
    if (status_session_start(ctx, "Backup", "scanning") != 0) _exit(96);
    return ctx;
}

// The fake worker of the run: it polls the stop flags like every loop does.
EngineContext* workerRun = nullptr;
std::string workerMarker;
std::atomic<bool> workerStopped{false};

void fakeWorker() {
    while (!stopRequested(workerRun)) pause(5);
    pause(100);  // winding down takes a moment
    testsupport::writeFile(workerMarker, "stopped");
    workerStopped = true;
}

bool waitForFakeWorker(int millis) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!workerStopped) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pause(5);
    }
    return true;
}

bool neverStops(int millis) {
    pause(millis);
    return false;
}

std::string sessionRow(const TempDir& dir, const std::string& columns) {
    DbHandle handle;
    openDbOnDisk(&handle, dir.file("status.db").c_str());
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    std::string sql = "SELECT " + columns + " FROM Session";
    if (prepareWithRetry(handle.connection, sql.c_str(), -1, &stmt, nullptr) == 0 && stepWithRetry(stmt) == 100) {
        for (int i = 0; i < 2; i++) out += (i ? "|" : "") + columnText(stmt, i);
    }
    finalizeStatement(stmt);
    closeDbHandle(&handle);
    return out;
}

TEST(StopSignal, RecordsTheInterruptionAfterTheRunHasWoundDown) {
    TempDir dir("krels3signal");
    ChildResult r = runInChild(dir, [&dir] {
        EngineContext* ctx = startRun(dir);
        workerRun = ctx;
        workerMarker = dir.file("worker-stopped");
        installEngineSignalHandlers(true);
        addStopWaiter(waitForFakeWorker);
        std::thread(fakeWorker).detach();

        kill(getpid(), SIGUSR1);
        // The run's own thread: it stops at the flags and ends its session as
        // usual; the stop sequence then has the last word.
        while (!stopRequested(ctx)) pause(5);
        status_session_stage(ctx, "completed", 0);
        status_session_final(ctx, "completed", 0);
        signalRunEnded();
    });
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Signal: received\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SIGUSR1 signal received, exiting gracefully\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Signal: (closing session)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Signal: (releasing data)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.size() - r.out.rfind("Signal: (exiting)\n"), strlen("Signal: (exiting)\n")) << r.out;
    EXPECT_EQ(readFile(dir.file("worker-stopped")), "stopped");
    EXPECT_EQ(sessionRow(dir, "stage, retcode"), "interrupted|-999");
    EXPECT_NE(readFile(dir.file("run.html")).find("Interrupt: SIGUSR1 signal received, exiting gracefully"),
              std::string::npos);
}

TEST(StopSignal, BeforeTheSessionOnlyEndsTheProcess) {
    TempDir dir("krels3signal");
    ChildResult r = runInChild(dir, [] {
        resetStatusForTests();
        installEngineSignalHandlers(true);
        kill(getpid(), SIGTERM);
        pause(10000);
    });
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("SIGTERM signal received, exiting gracefully\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Signal: (exiting)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("closing session"), std::string::npos) << r.out;
}

TEST(StopSignal, SecondSignalEndsAtOnce) {
    TempDir dir("krels3signal");
    ChildResult r = runInChild(dir, [&dir] {
        EngineContext* ctx = startRun(dir);
        setStopWaitLimit(20000);
        installEngineSignalHandlers(true);
        addStopWaiter(neverStops);  // a pool that does not stop
        kill(getpid(), SIGINT);
        while (!stopRequested(ctx)) pause(5);
        kill(getpid(), SIGINT);
        pause(10000);
    });
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("SIGINT signal received during curl, exiting fast\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Signal: (exiting)"), std::string::npos) << r.out;
    EXPECT_EQ(sessionRow(dir, "stage, retcode"), "scanning|0");
}

// The key chain write of the child below: once its temporary holds the
// new key chain, the stop signal comes (and, for the fast end, a second one
// once the first one's sequence runs).
int keyChainSignal = 0;
EngineContext* keyChainRun = nullptr;

void signalWhileKeyChainIsWritten(const char* temporary) {
    std::string name = std::filesystem::path(temporary).filename().string();
    if (name.rfind(".krels3.key.", 0) != 0) return;  // the dated copy's
    kill(getpid(), keyChainSignal);
    if (keyChainRun) {
        while (!stopRequested(keyChainRun)) pause(5);
        kill(getpid(), keyChainSignal);
    }
    pause(10000);
}

// A stop signal while the key chain is written (an interrupted -pwe): its
// temporary, a whole key chain in the open, does not outlive the process,
// and the key chain is the one before the write. Each stop signal's
// graceful end, and the fast end of a second signal.
TEST(StopSignal, AKeyChainBeingWrittenLeavesNoTemporaryBehind) {
    const struct {
        const char* what;
        int sig;
        bool second;
    } cases[] = {
        {"SIGUSR1", SIGUSR1, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"a second SIGTERM", SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("krels3signal");
        EngineContext keys;
        freeINI(&keys);
        keys.brand = "krels3";
        keys.path = dir.path();
        ASSERT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY,
                                   {.host = "pc", .account = "acct", .value = "wg"}),
                  0);
        std::string before = readFile(dir.file("krels3.key"));
        ChildResult r = runInChild(dir, [&] {
            keyChainSignal = c.sig;
            resetStatusForTests();  // -pwe runs no session
            if (c.second) {
                keyChainRun = startRun(dir);
                setStopWaitLimit(20000);
                addStopWaiter(neverStops);
            }
            installEngineSignalHandlers(true);
            setSecretWrittenHookForTests(signalWhileKeyChainIsWritten);
            setKeyChainValue(&keys, &keys, KEYCHAIN_MASTER_KEY, KEYCHAIN_MASTER_KEY, {.value = "a new master key"});
        });
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.second ? "exiting fast" : "exiting gracefully"), std::string::npos) << r.out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_NE(entry.path().filename().string().rfind(".krels3", 0), 0u) << entry.path();
        EXPECT_EQ(readFile(dir.file("krels3.key")), before);
    }
}

TEST(FatalSignal, WritesACrashReportAndEndsWithTheSignal) {
    TempDir dir("krels3signal");
    std::string folder = dir.file("crashes");
    ChildResult r = runInChild(dir, [&folder] {
        setCrashFolder(folder);
        installEngineSignalHandlers(true);
        raise(SIGSEGV);
    });
    EXPECT_EQ(r.signal, SIGSEGV) << r.out;
    std::string engineName, installFolder;
    getModuleNameAndFolder(&engineName, &installFolder);
    int reports = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        EXPECT_EQ(entry.path().extension(), ".crash");
        EXPECT_EQ(name.rfind(engineName + "_", 0), 0u) << name;
        std::string text = readFile(entry.path().string());
        EXPECT_EQ(text.rfind("Fatal signal " + std::to_string(SIGSEGV) + " (SIGSEGV)", 0), 0u) << text;
        EXPECT_NE(text.find("Backtrace:\n"), std::string::npos);
        reports++;
    }
    EXPECT_EQ(reports, 1);
    EXPECT_NE(r.out.find("Crash report written to " + folder), std::string::npos) << r.out;
}

// The reports in a crash folder: name and content.
std::vector<std::pair<std::string, std::string>> reportsIn(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> reports;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        reports.emplace_back(entry.path().filename().string(), readFile(entry.path().string()));
    return reports;
}

// An exception that nothing catches ends the process through
// std::terminate and abort: the report (and the standard error) names it.
TEST(FatalSignal, AnUncaughtExceptionIsNamedInItsReport) {
    TempDir dir("krels3signal");
    std::string folder = dir.file("crashes");
    ChildResult r = runInChild(dir, [&folder] {
        setCrashFolder(folder);
        installEngineSignalHandlers(true);
        std::thread([] { throw std::length_error("a length no string can have"); }).join();
    });
    EXPECT_EQ(r.signal, SIGABRT) << r.out;
    const std::string named = "Uncaught exception of type std::length_error: a length no string can have\n";
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
    auto reports = reportsIn(folder);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first.substr(reports[0].first.size() - 6), ".crash");
    EXPECT_EQ(reports[0].second.rfind("Fatal signal " + std::to_string(SIGABRT) + " (SIGABRT) in process ", 0), 0u)
        << reports[0].second;
    EXPECT_NE(reports[0].second.find(named + "Backtrace:\n"), std::string::npos) << reports[0].second;
}

// A crash on a full disk: the crash folder lies on a small file system of
// its own (mounted where only the test sees it) that is filled before the
// crash. The report is written all the same, in the space kept for it.
TEST(FatalSignal, ACrashOnAFullDiskStillLeavesItsReport) {
    TempDir dir("krels3signal");
    std::string disk = dir.file("disk"), seen = dir.file("seen");
    std::filesystem::create_directory(disk);
    ChildResult r = runInChild(dir, [&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            _exit(77);
        std::string folder = disk + "/crashes";
        pid_t crashing = fork();
        if (crashing == 0) {
            setCrashFolder(folder);
            installCrashReportHandlers();
            // The disk is filled: nothing more can be written on it.
            int fill = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            std::string block(65536, 'x');
            while (fill >= 0 && write(fill, block.data(), block.size()) > 0) {
            }
            while (fill >= 0 && write(fill, block.data(), 1) > 0) {
            }
            int probe = open((folder + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (probe >= 0 && write(probe, "x", 1) == 1) _exit(4);
            raise(SIGSEGV);
            _exit(5);
        }
        int status = 0;
        waitpid(crashing, &status, 0);
        std::string listing;
        for (const auto& [name, text] : reportsIn(folder))
            if (name != "probe") listing += name + "\n" + text;
        testsupport::writeFile(seen, listing);
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV ? 0 : 3);
    });
    if (r.status == 77) GTEST_SKIP() << "no file system of its own for the test (needs root)";
    ASSERT_EQ(r.status, 0) << r.out;
    std::string listing = readFile(seen);
    EXPECT_EQ(listing.find(".spare"), std::string::npos) << listing;
    size_t head = listing.find("\nFatal signal " + std::to_string(SIGSEGV) + " (SIGSEGV) in process ");
    ASSERT_NE(head, std::string::npos) << listing;
    EXPECT_EQ(listing.substr(head - 6, 6), ".crash");
    EXPECT_NE(listing.find("Backtrace:\n", head), std::string::npos) << listing;
}

// A spare that a process left behind when it ended without its exit (or
// with a report a full disk kept under the spare's name): the next start
// removes the unused one and names the report.
TEST(FatalSignal, SparesOfEndedProcessesAreSettledAtTheNextStart) {
    TempDir dir("krels3signal");
    std::string folder = dir.file("crashes");
    std::filesystem::create_directory(folder);
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    std::string id = std::to_string((long)ended);
    testsupport::writeFile(folder + "/.krels3_" + id + ".spare", std::string(4096, '\0'));
    testsupport::writeFile(folder + "/.krels3_scheduler_" + id + ".spare", "Fatal signal 11 (SIGSEGV) in process " + id);
    testsupport::writeFile(folder + "/.krels3_" + std::to_string((long)getpid()) + ".spare", "");  // still running
    ChildResult r = runInChild(dir, [&folder] {
        setCrashFolder(folder);
        exit(0);  // a normal end, which takes the child's own spare away
    });
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> names;
    for (const auto& [name, text] : reportsIn(folder)) names.push_back(name);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], ".krels3_" + std::to_string((long)getpid()) + ".spare");
    EXPECT_EQ(names[1].rfind("krels3_scheduler_" + id + "_", 0), 0u) << names[1];
    EXPECT_EQ(names[1].substr(names[1].size() - 6), ".crash");
}

// Lines that wait for the log's writer thread are written out by every way
// the process can end at once: the second stop signal, a crash.
TEST(StopSignal, LinesWaitingForTheLogWriterAreWrittenOnEveryFastEnd) {
    struct Case {
        const char* name;
        std::function<void(EngineContext*)> end;
        int signal;
    } cases[] = {
        {"a second stop signal",
         [](EngineContext* ctx) {
             setStopWaitLimit(20000);
             addStopWaiter(neverStops);
             kill(getpid(), SIGINT);
             while (!stopRequested(ctx)) pause(1);
             kill(getpid(), SIGINT);
             pause(10000);
         },
         0},
        {"a crash", [](EngineContext*) { raise(SIGSEGV); }, SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("krels3signal");
        std::string folder = dir.file("crashes");
        ChildResult r = runInChild(dir, [&] {
            EngineContext* ctx = startRun(dir);
            setCrashFolder(folder);
            installEngineSignalHandlers(true);
            beginLogBatching();
            for (int n = 0; n < 3; n++) logMessage(nullptr, LOG_RESTORE, "restored file %d", n);
            c.end(ctx);
        });
        EXPECT_EQ(r.signal, c.signal) << r.out;
        std::string log = readFile(dir.file("run.html"));
        for (int n = 0; n < 3; n++)
            EXPECT_NE(log.find("Restore : restored file " + std::to_string(n) + "<br>"), std::string::npos) << log;
    }
}

}  // namespace
