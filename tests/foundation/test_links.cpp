/*
 * Makes real symbolic links in a temporary folder and checks what the link and alias functions
 * report for them: the kind of entry, the raw target as stored in the link, and the resolved path.
 * The fixture builds a small tree for each test and routes forwarded log lines into one shared
 * list, so a test can check warnings together with results. Expected paths go through realpath, as
 * the temporary folder may itself be reached through a link.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/links.h"
#include "foundation/logger.h"
#include "foundation/services.h"
#include "support/test_support.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

struct Forwarded {
    int level;
    std::string text, file;
};
// Outlives each fixture because the logging hook is a plain function with no access to it, so
// SetUp must empty it.
std::vector<Forwarded> forwarded;
void recordForward(int level, const char* text, const char* file, int) {
    forwarded.push_back({level, text, file ? file : ""});
}

// Gives an empty string when the path can't be resolved, so the entry must exist before this is
// called.
std::string canonical(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : "";
}

class LinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        forwarded.clear();
        {
            RunServices s;
            s.status.logLine = recordForward;
            setRunServices(s);
        }
        // The log gets a folder of its own, so that it adds no entry to the tree under test.
        setLogPath(logs.file("run.html"));
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
        writeFile(dir.file("sub/target.txt"), "t");
    }
    // The hook is process-wide; without the reset, later tests would go on adding to this file's
    // list.
    void TearDown() override {
        resetLogger();
        resetRunServices();
    }
    TempDir dir, logs;
    std::string raw, resolved;
};

// The process's own folder is elsewhere: a relative target must be taken
// from the link's folder, and the working folder must not change.
TEST_F(LinksTest, RelativeTargetsResolveAgainstTheLinksFolder) {
    ASSERT_EQ(symlink("target.txt", dir.file("sub/to_file").c_str()), 0);
    // Taken from the link's folder, sub, this leads to "other" beside it.
    ASSERT_EQ(symlink("../other", dir.file("sub/to_folder").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("sub/target.txt").c_str(), dir.file("absolute").c_str()), 0);
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);

    struct Case {
        std::string link, raw, resolved;
    } cases[] = {
        {dir.file("sub/to_file"), "target.txt", canonical(dir.file("sub/target.txt"))},
        {dir.file("sub/to_folder"), "../other", canonical(dir.file("other"))},
        {dir.file("absolute"), dir.file("sub/target.txt"), canonical(dir.file("sub/target.txt"))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolveLinkOrAlias(1, nullptr, c.link.c_str(), &raw, &resolved, 0), LINK_SYMBOLIC);
        EXPECT_EQ(raw, c.raw);
        EXPECT_EQ(resolved, c.resolved) << c.link;
        EXPECT_EQ(resolveLinkOrAlias(0, nullptr, c.link.c_str(), &raw, &resolved, 0), LINK_SYMBOLIC);
        EXPECT_EQ(resolved, c.raw);  // without the resolve flag: the raw target
    }
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
}

// Here a points to b and b back to a, so no final path exists, yet the raw target "b" is still
// reported. LINK_SYMBOLIC therefore says only that the entry is a link, not that its target can be
// reached.
TEST_F(LinksTest, LoopsAndDanglingTargetsResolveToNothing) {
    ASSERT_EQ(symlink("b", dir.file("a").c_str()), 0);
    ASSERT_EQ(symlink("a", dir.file("b").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
    EXPECT_EQ(resolveSymbolicLink(1, dir.file("a").c_str(), &raw, &resolved), 0);
    EXPECT_EQ(raw, "b");
    EXPECT_EQ(resolved, "");
    EXPECT_EQ(resolveLinkOrAlias(1, nullptr, dir.file("dangling").c_str(), &raw, &resolved, 0),
              LINK_SYMBOLIC);
    EXPECT_EQ(raw, "missing");
    EXPECT_EQ(resolved, "");
}

TEST_F(LinksTest, TargetThatIsNotUtf8IsCutAndSkipped) {
    std::string bad = dir.file("bad");
    // The literal is split because hex escapes have no length limit: d, e and f would otherwise be
    // read as part of \xff.
    ASSERT_EQ(symlink("abc\xff" "def", bad.c_str()), 0);
    EXPECT_EQ(resolveSymbolicLink(1, bad.c_str(), &raw, &resolved), 1);
    EXPECT_EQ(raw, "abc");
    EXPECT_EQ(resolveLinkOrAlias(1, nullptr, bad.c_str(), &raw, &resolved, 0), LINK_SYMBOLIC);
    EXPECT_EQ(raw, "abc");
    // One list collects the warnings of both calls above. The text shows the whole target with its
    // bad byte escaped, while the file field holds only the part before it.
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].level, LOG_WARNING);
    EXPECT_EQ(forwarded[0].text, "Skipping symbolic link target with illegal characters in name. The link [" + bad +
                                     "] points to [abc\\xFFdef], which is not UTF-8");
    EXPECT_EQ(forwarded[0].file, "abc");
}

TEST_F(LinksTest, FolderEntriesAndPlainEntries) {
    ASSERT_EQ(symlink("target.txt", dir.file("sub/link").c_str()), 0);
    DIR* d = opendir(dir.file("sub").c_str());
    ASSERT_NE(d, nullptr);
    int links = 0, plain = 0;
    while (struct dirent* e = readdir(d)) {
        std::string path = dir.file("sub/") + e->d_name;
        // A leftover value proves that a plain entry clears the output instead of leaving it
        // untouched.
        raw = "stale";
        int kind = resolveLinkOrAlias(1, e, path.c_str(), &raw, &resolved, 0);
        if (kind == LINK_SYMBOLIC) {
            links++;
            EXPECT_EQ(resolved, canonical(dir.file("sub/target.txt")));
        } else {
            plain++;
            EXPECT_EQ(kind, LINK_NONE);
            EXPECT_EQ(raw, "");
        }
    }
    closedir(d);
    EXPECT_EQ(links, 1);
    EXPECT_EQ(plain, 3);  // ".", ".." and target.txt
    EXPECT_EQ(resolveLinkOrAlias(1, nullptr, nullptr, &raw, &resolved, 0), LINK_NONE);
    EXPECT_EQ(resolveLinkOrAlias(1, nullptr, dir.file("nothing").c_str(), &raw, &resolved, 0),
              LINK_NONE);
}

// Resolving a plain file as an alias returns 0 and hands its own path back in both outputs.
// Writing an alias also returns 0, but creates nothing: the warning, with Linux's code 95
// (operation not supported), is the only sign.
TEST_F(LinksTest, AliasesDoNotExistOnLinux) {
    std::string file = dir.file("sub/target.txt");
    EXPECT_FALSE(isAliasFile(file.c_str()));
    EXPECT_EQ(resolveAlias(1, file.c_str(), &raw, &resolved, 0), 0);
    EXPECT_EQ(raw, file);
    EXPECT_EQ(resolved, file);
    EXPECT_EQ(writeAliasFile("/from/here", dir.file("restored").c_str()), 0);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].level, LOG_WARNING);
    EXPECT_EQ(forwarded[0].text, "Unable to restore alias from[" + dir.file("restored") +
                                     "] -> to[/from/here] - domain: POSIX, code: 95");
    EXPECT_EQ(access(dir.file("restored").c_str(), F_OK), -1);
}

}  // namespace
