#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/services.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

struct Forwarded {
    int level;
    std::string text;
    std::string file;
};
std::vector<Forwarded> forwarded;

void recordForward(int level, const char* text, const char* file, int) {
    forwarded.push_back({level, text, file ? file : ""});
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        forwarded.clear();
        {
            RunServices s;
            s.status.logLine = recordForward;
            setRunServices(s);
        }
        path = dir.file("run.html");
        setLogPath(path);
        setLogFatalFlag(&ctx);
    }
    void TearDown() override {
        resetLogger();
        resetRunServices();
    }
    std::string body() {
        std::string all = readFile(path);
        size_t end = all.find("</head>\n");
        return end == std::string::npos ? "" : all.substr(end + 8);
    }
    TempDir dir;
    std::string path;
    EngineContext ctx;
};

TEST_F(LoggerTest, WritesHeaderOnceAndLinesInTheirForm) {
    logMessage("f", LOG_INFO, "hello %s %d", "world", 7);
    const char* wideStyle = "%ls done";  // the code base's wide spelling
    logMessage(nullptr, LOG_SCAN, wideStyle, "scan");
    std::string all = readFile(path);
    EXPECT_EQ(all.find("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\""), 0u);
    EXPECT_EQ(all.find("<!DOCTYPE", 1), std::string::npos);
    std::regex line(R"(\[\d{4}/\d\d/\d\d-\d\d:\d\d:\d\d\] Info    : hello world 7<br>\n)"
                    R"(\[\d{4}/\d\d/\d\d-\d\d:\d\d:\d\d\] Scan    : scan done<br>\n)");
    EXPECT_TRUE(std::regex_match(body(), line)) << body();
}

TEST_F(LoggerTest, LogFilesAreTheOwnersAndNeverWrittenThroughALink) {
    logMessage(nullptr, LOG_INFO, "private");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(appendToLogFile("appended<br>\n"));
    EXPECT_NE(body().find("appended<br>"), std::string::npos);

    // A log left open to others by an older run is closed when its header
    // is written.
    std::string old = dir.file("old.html");
    testsupport::writeFile(old, "");
    chmod(old.c_str(), 0644);
    setLogPath(old);
    logMessage(nullptr, LOG_INFO, "line");
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at the log's name is not followed.
    std::string victim = dir.file("victim");
    testsupport::writeFile(victim, "untouched");
    std::string planted = dir.file("planted.html");
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    setLogPath(planted);
    logMessage(nullptr, LOG_INFO, "through the link");
    EXPECT_FALSE(appendToLogFile("through the link"));
    setServiceLogPath(planted);
    EXPECT_NE(traceMemory("through the link"), 0);
    EXPECT_EQ(readFile(victim), "untouched");
}

// The log's modification time as a stat of its name gives it, after each
// line this process writes, and from its name when no line was written yet.
TEST_F(LoggerTest, TheLogsModificationTimeFollowsEachLineWritten) {
    auto statTime = [&] {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st.st_mtim;
    };
    struct timespec when {};
    EXPECT_FALSE(logModifyTime(path, &when));  // no log yet
    logMessage(nullptr, LOG_INFO, "first");
    for (long seconds : {1300000000L, 1300000100L, 1300000200L}) {
        SCOPED_TRACE(seconds);
        // Each step: a line, the file re-dated to a time no line gives it,
        // the time asked; then another line, and the time asked twice.
        logMessage(nullptr, LOG_WARNING, "a line");
        struct timespec times[2] = {{seconds, 5}, {seconds, 5}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_TRUE(logModifyTime(path, &when));
        EXPECT_EQ(when.tv_sec, seconds);
        EXPECT_EQ(when.tv_nsec, 5);
        logMessage(nullptr, LOG_WARNING, "another line");
        struct timespec named = statTime();
        ASSERT_NE(named.tv_sec, seconds);
        for (int ask = 0; ask < 2; ask++) {
            ASSERT_TRUE(logModifyTime(path, &when));
            EXPECT_EQ(when.tv_sec, named.tv_sec);
            EXPECT_EQ(when.tv_nsec, named.tv_nsec);
        }
    }
    // Another file's time, by its name.
    std::string other = dir.file("other.html");
    testsupport::writeFile(other, "x");
    struct timespec times[2] = {{1300000300, 7}, {1300000300, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    ASSERT_TRUE(logModifyTime(other, &when));
    EXPECT_EQ(when.tv_sec, 1300000300);
    EXPECT_EQ(when.tv_nsec, 7);
}

TEST_F(LoggerTest, ASecondRunInTheSameSecondKeepsTheFirstRunsLines) {
    logMessage(nullptr, LOG_INFO, "first run");
    resetLogger();
    setLogPath(path);
    setLogFatalFlag(&ctx);
    logMessage(nullptr, LOG_INFO, "second run");
    std::string all = readFile(path);
    EXPECT_EQ(all.find("<!DOCTYPE"), 0u);
    EXPECT_EQ(all.find("<!DOCTYPE", 1), std::string::npos);
    size_t first = all.find("Info    : first run");
    ASSERT_NE(first, std::string::npos) << all;
    EXPECT_GT(all.find("Info    : second run"), first);
}

// The log's descriptor is kept between lines; a new run's log under the
// name of one removed meanwhile is a new file, not the removed one.
TEST_F(LoggerTest, ANewRunWritesTheFileNowAtTheLogsName) {
    logMessage(nullptr, LOG_INFO, "old run");
    ASSERT_EQ(unlink(path.c_str()), 0);
    setLogPath(path);
    logMessage(nullptr, LOG_INFO, "new run");
    logMessage(nullptr, LOG_INFO, "and its next line");
    std::string all = readFile(path);
    EXPECT_EQ(all.find("<!DOCTYPE"), 0u);
    EXPECT_EQ(all.find("old run"), std::string::npos);
    EXPECT_NE(all.find("Info    : new run"), std::string::npos) << all;
    EXPECT_NE(all.find("Info    : and its next line"), std::string::npos) << all;
}

TEST_F(LoggerTest, LevelNamesAndDebugFilter) {
    struct Case {
        int level;
        const char* name;
    } cases[] = {{1, "Fatal Error"}, {2, "Error   "}, {8, "Interrupt"}, {26, "Share"},
                 {27, "Retention"},  {28, "Sync"},     {29, "Debug   "},  {-3, "Warning "}};
    for (const auto& c : cases) EXPECT_STREQ(logLevelName(c.level), c.name) << c.level;

    logMessage(nullptr, LOG_DEBUG, "hidden");
    logMessage(nullptr, 40, "hidden too");
    EXPECT_EQ(body(), "");
    setLogDebug(true);
    logMessage(nullptr, -5, "shown");
    EXPECT_NE(body().find("Debug   : shown"), std::string::npos);
    EXPECT_TRUE(forwarded.empty());
}

TEST_F(LoggerTest, ForwardsOnlyPositiveProblemLevels) {
    logMessage("a", LOG_ERROR, "e");
    logMessage("b", -LOG_ERROR, "quiet e");
    logMessage("c", LOG_WARNING, "w");
    logMessage("d", LOG_INFO, "i");
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].level, LOG_ERROR);
    EXPECT_EQ(forwarded[0].file, "a");
    EXPECT_EQ(forwarded[1].text, "w");
    EXPECT_NE(body().find("Error   : quiet e"), std::string::npos);
}

// A probe's failures are its caller's to judge: its thread's Errors and
// Warnings become Debug lines that no message row counts; other threads
// and a Fatal Error are untouched, and the probe ends with its scope.
TEST_F(LoggerTest, AProbesErrorsAndWarningsAreDebugLinesOfItsThreadAlone) {
    setLogDebug(true);
    {
        ProbeLogging probe;
        logMessage(nullptr, LOG_ERROR, "probe e");
        logMessage(nullptr, LOG_WARNING, "probe w");
        std::thread([] { logMessage(nullptr, LOG_ERROR, "other thread e"); }).join();
        logMessage(nullptr, LOG_FATAL, "probe fatal");
    }
    logMessage(nullptr, LOG_ERROR, "after e");
    std::string text = body();
    EXPECT_NE(text.find("Debug   : probe e"), std::string::npos) << text;
    EXPECT_NE(text.find("Debug   : probe w"), std::string::npos) << text;
    ASSERT_EQ(forwarded.size(), 3u);
    EXPECT_EQ(forwarded[0].text, "other thread e");
    EXPECT_EQ(forwarded[1].level, LOG_FATAL);
    EXPECT_EQ(forwarded[2].text, "after e");
}

// A held Error waits: dismissed, it is a Debug line no row counts; not
// dismissed, it is written as it was when the hold ends. Lines after
// stopHolding(), an Info line and another thread's go out as usual.
TEST_F(LoggerTest, HeldErrorsStandUnlessDismissed) {
    setLogDebug(true);
    {
        HeldLogging held;
        logMessage("held.txt", LOG_ERROR, "dismissed e");
        logMessage(nullptr, LOG_INFO, "info while held");
        std::thread([] { logMessage(nullptr, LOG_ERROR, "other thread e"); }).join();
        held.stopHolding();
        logMessage(nullptr, LOG_WARNING, "after the hold w");
        held.dismiss();
    }
    {
        HeldLogging held;
        logMessage(nullptr, LOG_WARNING, "standing w");
        {
            HeldLogging inner;
            logMessage(nullptr, LOG_ERROR, "inner e");
        }
        ASSERT_EQ(forwarded.size(), 2u) << "the inner hold's line waits in the outer one";
    }
    std::string text = body();
    EXPECT_NE(text.find("Debug   : dismissed e"), std::string::npos) << text;
    EXPECT_NE(text.find("Info    : info while held"), std::string::npos) << text;
    ASSERT_EQ(forwarded.size(), 4u);
    EXPECT_EQ(forwarded[0].text, "other thread e");
    EXPECT_EQ(forwarded[1].text, "after the hold w");
    EXPECT_EQ(forwarded[2].text, "standing w");
    EXPECT_EQ(forwarded[2].level, LOG_WARNING);
    EXPECT_EQ(forwarded[3].text, "inner e");
    EXPECT_EQ(forwarded[3].level, LOG_ERROR);
}

TEST_F(LoggerTest, EscapesMarkupInMessageText) {
    logMessage(nullptr, LOG_INFO, "file <b>&</b>");
    EXPECT_NE(body().find("Info    : file &lt;b&gt;&amp;&lt;/b&gt;<br>"), std::string::npos);
}

// Whatever a message carries (a name escaped or not), the log gets one line
// per message: a line end or a terminal escape inside the text is written
// as \xNN, while the session's message row keeps the text as it was.
TEST_F(LoggerTest, AMessageWritesOneLineWhateverItsTextHolds) {
    logMessage(nullptr, LOG_ERROR, "cannot read [%s]", "x\n[2026/05/05-12:00:00] Fatal Error: forged\x1b[2J");
    logMessage(nullptr, LOG_INFO, "closing line end\n");
    std::string text = body();
    EXPECT_NE(text.find("Error   : cannot read [x\\x0A[2026/05/05-12:00:00] Fatal Error: forged\\x1B[2J]<br>\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("Info    : closing line end\n<br>\n"), std::string::npos) << text;
    std::regex lineStart(R"((^|\n)\[[0-9/:-]{19}\] Fatal Error)");
    EXPECT_FALSE(std::regex_search(text, lineStart)) << text;
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].text, "cannot read [x\n[2026/05/05-12:00:00] Fatal Error: forged\x1b[2J]");
}

TEST_F(LoggerTest, FatalSetsFlagEvenWithoutLogFile) {
    setLogPath("/nonexistent-folder/x/run.html");
    testing::internal::CaptureStdout();
    logMessage(nullptr, LOG_FATAL, "broken");
    std::string out = testing::internal::GetCapturedStdout();
    // A line that says why, then the line as the log would have had it.
    std::regex shown(R"(LOG OPEN FAILURE: the run's log \[/nonexistent-folder/x/run\.html\] cannot be written: )"
                     R"(system error 2 \(No such file or directory\); its lines follow here\n)"
                     R"(\[[0-9/:-]{19}\] Fatal Error: broken<br>\n)");
    EXPECT_TRUE(std::regex_match(out, shown)) << out;
    EXPECT_EQ(ctx.fatalFlag, 1);
}

// A log the disk has no room for: one line says so, with the room left,
// and every line, those that waited in a batch too, still shows whole and
// in its order, without a prefix glued to each.
TEST_F(LoggerTest, ALogTheDiskHasNoRoomForIsToldOnceAndItsLinesStillShow) {
    setLogPath("/dev/full");
    testing::internal::CaptureStdout();
    logMessage(nullptr, LOG_FATAL, "first");
    beginLogBatching();
    logMessage(nullptr, LOG_INFO, "waited");
    logMessage(nullptr, LOG_ERROR, "second");
    endLogBatching();
    std::string out = testing::internal::GetCapturedStdout();
    std::regex shown(R"(LOG OPEN FAILURE: the run's log \[/dev/full\] cannot be written: system error 28 )"
                     R"(\(No space left on device\); the disk is full: [0-9.]+ (bytes|KB|MB|GB) free in \[/dev\]; )"
                     R"(its lines follow here\n)"
                     R"(\[[0-9/:-]{19}\] Fatal Error: first<br>\n)"
                     R"(\[[0-9/:-]{19}\] Info    : waited<br>\n)"
                     R"(\[[0-9/:-]{19}\] Error   : second<br>\n)");
    EXPECT_TRUE(std::regex_match(out, shown)) << out;
    EXPECT_EQ(ctx.fatalFlag, 1);
}

TEST_F(LoggerTest, FatalBeforeLogPathGoesToStderrAndReachesLaterFlag) {
    resetLogger();
    testing::internal::CaptureStderr();
    logMessage(nullptr, LOG_ERROR, "dropped");
    logMessage(nullptr, LOG_FATAL, "early");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Fatal Error: early"), std::string::npos);
    EXPECT_EQ(err.find("dropped"), std::string::npos);
    EngineContext later;
    setLogFatalFlag(&later);
    EXPECT_EQ(later.fatalFlag, 1);
}

TEST_F(LoggerTest, EchoesFatalInterruptAndNoteToStdout) {
    testing::internal::CaptureStdout();
    logMessage(nullptr, LOG_ERROR, "not echoed");
    logMessage(nullptr, LOG_NOTE, "note");
    logMessage(nullptr, LOG_INTERRUPT, "stop");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("not echoed"), std::string::npos);
    EXPECT_NE(out.find("Note    : note<br>"), std::string::npos);
    EXPECT_NE(out.find("Interrupt: stop<br>"), std::string::npos);
}

TEST_F(LoggerTest, KeepsErrno) {
    errno = 42;
    logMessage(nullptr, LOG_ERROR, "x");
    EXPECT_EQ(errno, 42);
}

// The End line is the log's last word: what a run logs after it is a Debug
// line naming its level (seen with debug on), still forwarded as what it
// is, so the session counts it; only a stop signal's Interrupt line follows
// it as itself. A new log opens again, and a run a signal stopped writes no
// End line.
TEST_F(LoggerTest, TheEndLineClosesTheLog) {
    registerLogContext(&ctx);
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "no debug");
        setLogPath(dir.file(debug ? "debug.html" : "quiet.html"));
        path = dir.file(debug ? "debug.html" : "quiet.html");
        setLogDebug(debug);
        forwarded.clear();
        logMessage(nullptr, LOG_INFO, "work");
        logMessage(nullptr, LOG_END, "Exiting with no errors (code 0)");
        logMessage(nullptr, LOG_ERROR, "late error");
        logMessage(nullptr, LOG_WARNING, "late warning");
        logMessage(nullptr, LOG_INFO, "late info");
        logSeparator();
        logMessage(nullptr, LOG_INTERRUPT, "SIGTERM signal received, exiting gracefully");
        std::string text = body();
        size_t end = text.find("End     : Exiting with no errors (code 0)<br>\n");
        ASSERT_NE(end, std::string::npos) << text;
        std::string after = text.substr(text.find('\n', end) + 1);
        const std::string interrupt = R"(\[[^\]]*\] Interrupt: SIGTERM signal received, exiting gracefully<br>\n)";
        const std::string late = R"((\[[^\]]*\] Debug   : (Error: late error|Warning: late warning|Info: late info)<br>\n){3})";
        std::regex closed(debug ? late + interrupt : interrupt);
        EXPECT_TRUE(std::regex_match(after, closed)) << after;
        ASSERT_EQ(forwarded.size(), 3u);
        EXPECT_EQ(forwarded[0].level, LOG_ERROR);
        EXPECT_EQ(forwarded[1].level, LOG_WARNING);
        EXPECT_EQ(forwarded[2].level, LOG_INTERRUPT);
    }

    setLogPath(dir.file("next.html"));
    path = dir.file("next.html");
    logMessage(nullptr, LOG_ERROR, "a new run's error");
    EXPECT_NE(body().find("Error   : a new run's error<br>"), std::string::npos) << body();

    setLogDebug(false);
    ctx.interruptedFlag = 1;
    logMessage(nullptr, LOG_END, "Exiting with 1 fatal errors (code)");
    EXPECT_EQ(body().find("Exiting with"), std::string::npos) << body();
    ctx.interruptedFlag = 0;
}

// A stop signal that came after the End line was written: the line goes,
// every line before and after it stays, and the log is open again (the
// stop's lines are written at their own level). Lines written in batches
// (a restore's) go out before the cut, so none is lost or moved.
TEST_F(LoggerTest, AnEndLineTakenBackLeavesTheOtherLinesAndOpensTheLog) {
    registerLogContext(&ctx);
    setLogDebug(true);
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "single lines");
        path = dir.file(batched ? "batched.html" : "single.html");
        setLogPath(path);
        if (batched) beginLogBatching();
        logMessage(nullptr, LOG_INFO, "before");
        logMessage(nullptr, LOG_END, "Exiting with no errors (code 0)");
        logMessage(nullptr, LOG_DEBUG, "Syncing final log");
        logMessage(nullptr, LOG_ERROR, "late error");
        EXPECT_TRUE(takeBackEndLine());
        logMessage(nullptr, LOG_WARNING, "after the stop");
        if (batched) endLogBatching();
        std::regex lines(R"(\[[^\]]*\] Info    : before<br>\n)"
                         R"(\[[^\]]*\] Debug   : Syncing final log<br>\n)"
                         R"(\[[^\]]*\] Debug   : Error: late error<br>\n)"
                         R"(\[[^\]]*\] Warning : after the stop<br>\n)");
        EXPECT_TRUE(std::regex_match(body(), lines)) << body();
        EXPECT_FALSE(takeBackEndLine()) << "there is no End line left to take back";
    }
}

// Only the End line where it was written is cut: a log that was rewritten
// meanwhile, or a new log of another run, is left as it is.
TEST_F(LoggerTest, AnEndLineIsTakenBackOnlyFromTheLogItWasWrittenTo) {
    registerLogContext(&ctx);
    logMessage(nullptr, LOG_END, "Exiting with no errors (code 0)");
    std::string rewritten = readFile(path);
    rewritten.insert(rewritten.find("</head>\n") + 8, "[x] Info    : someone else's line<br>\n");
    testsupport::writeFile(path, rewritten);
    EXPECT_FALSE(takeBackEndLine());
    EXPECT_EQ(readFile(path), rewritten);

    logMessage(nullptr, LOG_END, "Exiting with no errors (code 0)");
    std::string first = readFile(path);
    setLogPath(dir.file("next.html"));
    path = dir.file("next.html");
    logMessage(nullptr, LOG_INFO, "a new run");
    EXPECT_FALSE(takeBackEndLine());
    EXPECT_EQ(readFile(dir.file("run.html")), first);
}

}  // namespace

// Lines of one thread, in the form the file shows them.
std::vector<std::string> linesOf(const std::string& body, const std::string& marker) {
    std::vector<std::string> found;
    size_t at = 0;
    while ((at = body.find(marker, at)) != std::string::npos) {
        size_t end = body.find("<br>", at);
        found.push_back(body.substr(at, end - at));
        at = end;
    }
    return found;
}

// While batching, lines wait for the writer thread, but each thread's lines
// keep their order, none is lost or doubled (the buffers fill and turn many
// times here), and a line that must be read at once writes out everything
// logged before it.
TEST_F(LoggerTest, BatchedLinesKeepTheirOrderAndProblemLinesWriteThemAtOnce) {
    beginLogBatching();
    logMessage(nullptr, LOG_RESTORE, "first");
    logMessage(nullptr, LOG_INFO, "second");
    logMessage("f", LOG_ERROR, "third");
    std::string early = body();
    size_t first = early.find("Restore : first<br>"), second = early.find("Info    : second<br>"),
           third = early.find("Error   : third<br>");
    ASSERT_NE(third, std::string::npos) << early;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);

    constexpr int THREADS = 4, LINES = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([t] {
            for (int n = 0; n < LINES; n++)
                logMessage(nullptr, LOG_RESTORE, "thread %d line %06d %s", t, n, std::string(60, 'x').c_str());
        });
    for (auto& t : threads) t.join();
    logMessage(nullptr, LOG_NOTE, "last");  // echoed and written at once
    endLogBatching();

    std::string all = body();
    for (int t = 0; t < THREADS; t++) {
        std::vector<std::string> lines = linesOf(all, "thread " + std::to_string(t) + " line ");
        ASSERT_EQ(lines.size(), (size_t)LINES) << t;
        for (int n = 0; n < LINES; n++) {
            char expected[64];
            snprintf(expected, sizeof expected, "thread %d line %06d ", t, n);
            ASSERT_EQ(lines[(size_t)n].rfind(expected, 0), 0u) << lines[(size_t)n];
        }
    }
    EXPECT_GT(all.find("Note    : last<br>"), all.rfind("thread "));
    // After the end, lines are written as they come.
    logMessage(nullptr, LOG_RESTORE, "after");
    EXPECT_NE(body().find("Restore : after<br>"), std::string::npos);
}

// While batching, a line reaches the file by itself, a moment after it was
// logged: no later line, flush or end of the batch is needed, so a process
// killed outright (here with SIGKILL, once its line is seen) keeps it. The
// wait below is only a bound for a writer that never writes.
TEST_F(LoggerTest, ABatchedLineReachesTheFileWithoutALaterLineOrTheEndOfTheBatch) {
    logMessage(nullptr, LOG_INFO, "header first");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        beginLogBatching();
        logMessage(nullptr, LOG_RESTORE, "restored before the kill");
        for (;;) pause();
    }
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; i++) {
        seen = body().find("Restore : restored before the kill<br>") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(seen) << body();
}

// A new log path takes no line that was logged for the old one.
TEST_F(LoggerTest, BatchedLinesGoToTheLogTheyWereLoggedFor) {
    beginLogBatching();
    logMessage(nullptr, LOG_RESTORE, "for the first log");
    std::string second = dir.file("second.html");
    setLogPath(second);
    logMessage(nullptr, LOG_RESTORE, "for the second log");
    endLogBatching();
    EXPECT_NE(readFile(path).find("for the first log"), std::string::npos);
    EXPECT_EQ(readFile(path).find("for the second log"), std::string::npos);
    EXPECT_NE(readFile(second).find("for the second log"), std::string::npos);
    EXPECT_EQ(readFile(second).find("for the first log"), std::string::npos);
}
