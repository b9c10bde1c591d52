// A program copied into an installation (where the installation's folder
// is on another mount than the build, so that no hard link can be made)
// runs at once, while other threads of the test start programs of their
// own: none of their children holds the copy open for writing, which would
// make running it fail with "Text file busy".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;

namespace {

TEST(InstalledCopies, ACopiedProgramRunsWhileOtherThreadsStartPrograms) {
    TempDir dir("krels3copies");
    // A program as large as a build's, whose copy takes a while: the
    // bytes after its last segment are never loaded.
    std::string program = dir.file("program");
    testsupport::writeFile(program, testsupport::readFile("/bin/true") + std::string(8 << 20, '\0'));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    std::atomic<bool> done{false};
    // Children that live a while, so that one that took a copy's
    // descriptor along would still hold it when the copy runs.
    std::vector<std::thread> starters;
    for (int i = 0; i < 3; i++)
        starters.emplace_back([&done] {
            while (!done.load()) runProgram({"/bin/sleep", "0.02"});
        });
    std::vector<std::string> failures;
    for (int i = 0; i < 100 && failures.size() < 3; i++) {
        std::string copy = dir.file("copy" + std::to_string(i));
        if (!testsupport::copyProgram(program, copy)) {
            failures.push_back("the copy " + copy + " was not made");
            continue;
        }
        RunResult r = runProgram({copy});
        if (r.status != 0) failures.push_back(copy + ": " + (r.err.empty() ? "exit " + std::to_string(r.status) : r.err));
        unlink(copy.c_str());
    }
    done = true;
    for (std::thread& t : starters) t.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
