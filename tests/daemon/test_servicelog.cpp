// The service log: its line form, the debug and trace switches, rotation,
// and a log path that is a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "daemon_test_util.h"
#include "foundation/logger.h"
#include "foundation/testseam.h"

using testsupport::readFile;

TEST(ServiceLog, EachLineCarriesTimeIdentityThreadAndMemoryAndEndsOnce) {
    DaemonInstall d;
    log_line(SLOG_INFO, "abc");
    log_line(SLOG_INFO, "def\n");
    // An empty message still gets a full line: the prefix, then the newline, which the check for "
    // B, " and a newline finds.
    append_log_line(SLOG_ERROR, "");
    std::string log = d.log();
    // The two middle fields exclude commas and newlines, so a match cannot spill into a
    // neighbouring field or line. The memory count may be padded with spaces.
    std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d, [^,\n]+, [^,\n]+, [0-9a-f]+, +\d+ B, abc\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    EXPECT_NE(log.find(" B, def\n"), std::string::npos);
    EXPECT_EQ(log.find("def\n\n"), std::string::npos);
    EXPECT_NE(log.find(" B, \n"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(service_identity().logPath.c_str(), &st), 0);
    // The mask drops the file type bits: the owner reads and writes, the group reads, others get
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ServiceLog, DebugLinesNeedTheSwitchAndTraceLinesTheirForce) {
    DaemonInstall d;
    log_printf(nullptr, SLOG_DEBUG, "hidden %d", 1);
    // A negated level is written even while the debug switch is off.
    log_printf(nullptr, -SLOG_DEBUG, "always %s", "there");
    trace_line("unforced", 0);
    trace_line("forced", 1);
    service_identity().debug = 1;
    log_printf(nullptr, SLOG_DEBUG, "shown %s", "now");
    // Switched off again first, so the trace line that follows is shown not to need the switch.
    service_identity().debug = 0;
    log_trace("a trace");
    std::string log = d.log();
    EXPECT_EQ(log.find("hidden"), std::string::npos);
    EXPECT_NE(log.find("always there\n"), std::string::npos);
    EXPECT_EQ(log.find("unforced"), std::string::npos);
    // "unforced" contains "forced", so this check proves something only together with the one
    // above it. This form of trace line ends in CR LF.
    EXPECT_NE(log.find("forced\r\n"), std::string::npos);
    EXPECT_NE(log.find("shown now\n"), std::string::npos);
    EXPECT_NE(log.find(" B, TRACE: [a trace]\n"), std::string::npos);
}

TEST(ServiceLog, RotatesOnlyALogOverTenMegabytes) {
    DaemonInstall d;
    const std::string& path = service_identity().logPath;
    // The marker shows whether a rotation happened, since one would replace this file.
    testsupport::writeFile(path + ".old", "older");
    // 10485760 is 10 * 1024 * 1024: a log of exactly that size stays, and one byte more rotates
    // it.
    testsupport::writeFile(path, std::string(10485760, 'x'));
    rotate_service_log();
    EXPECT_EQ(readFile(path + ".old"), "older");

    testsupport::writeFile(path, std::string(10485761, 'x'));
    rotate_service_log();
    EXPECT_EQ(readFile(path + ".old").size(), 10485761u);
    std::string fresh = readFile(path);
    EXPECT_NE(fresh.find("Rotation, \"" + path + "\" -> \"" + path + ".old\""), std::string::npos) << fresh;
    // The new log holds the rotation note and little else, so none of the old content was carried
    // over.
    EXPECT_LT(fresh.size(), 1000u);
}

int serviceLogPauses = 0;
// Stands in for the wait between attempts: it returns at once and counts, so a single retry would
// show as a non-zero count.
void countPause(int) {
    serviceLogPauses++;
}

// A link at the log's name is refused at once, not after twenty attempts
// for every line (nearly two seconds each): the lines are lost, which the
// standard error says once; the engine's trace lines are refused alike.
// Once the link is replaced by a file the lines go there again.
TEST(ServiceLog, IsNeverWrittenThroughALinkAndALinkIsRefusedAtOnce) {
    DaemonInstall d;
    setServiceLogPauseForTests(countPause);
    serviceLogPauses = 0;
    const std::string& path = service_identity().logPath;
    std::string target = d.file("elsewhere");
    testsupport::writeFile(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    setServiceLogPath(path);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) EXPECT_EQ(log_line(SLOG_INFO, "through the link?"), 1);
    // The trace calls return the errno value for a refused link, while log_line reports a lost
    // line as 1.
    EXPECT_EQ(log_trace("a daemon trace"), ELOOP);
    EXPECT_EQ(traceMemory("an engine trace"), ELOOP);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(serviceLogPauses, 0);
    EXPECT_EQ(readFile(target), "keep\n");
    const std::string note = "The service log [" + path + "] is a symbolic link";
    ASSERT_NE(said.find(note), std::string::npos) << said;
    // The second search starts one character past the first hit, so five refused lines must have
    // produced a single note.
    EXPECT_EQ(said.find(note, said.find(note) + 1), std::string::npos) << said;

    // Unlinking removes the link and not its target; the next line written then creates a regular
    // file at that name.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(log_line(SLOG_INFO, "into the file"), 0);
    EXPECT_NE(d.log().find("into the file"), std::string::npos);
    // The path and the pause hook are set outside this test's own objects, so they are reset by
    // hand for the tests after it.
    setServiceLogPath("");
    setServiceLogPauseForTests(nullptr);
}
