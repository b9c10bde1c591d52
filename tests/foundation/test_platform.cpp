/*
 * Runs the platform helpers against the real file system: copying, folder creation and removal,
 * temporary names, links, whole-file access, Win32-style calls and paths beyond the system limit.
 * Tests that touch files build a small tree in a TempDir, call the helper, then look at the
 * outcome with plain POSIX calls or with listFolder and modeOf, so the helper's own return value
 * is not the sole evidence. Where links matter, a second TempDir holds a file that has to stay
 * unchanged. Tests on the LoggedTest fixture also read the log text. One test copies the running
 * executable and starts it again to run another test under a different name.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>

#include "foundation/logger.h"
#include "foundation/platform.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The names come back as a set because readdir gives no fixed order and the tests compare whole
// folders. A folder that cannot be opened gives an empty set, the same as an empty folder.
std::set<std::string> listFolder(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (struct dirent* e = readdir(d))
            if (!isDotOrDotDot(e->d_name)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Uses lstat, so for a link it gives the link's own bits and not those of its target. The mask
// 07777 keeps set-id and sticky bits along with the permissions and drops the file type. A failed
// lookup gives 0, which cannot be told from a file of mode 0.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The search moves on by one character after each hit, so overlapping hits count: "aa" is found
// twice in "aaa".
int countOccurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Captures the run log of a test in a file of its own.
class LoggedTest : public ::testing::Test {
protected:
    // The logger is shared by the whole process, so it is reset before this test's path is set,
    // and TearDown resets it again so that later tests do not write into this test's folder.
    void SetUp() override {
        resetLogger();
        setLogPath(dir.file("run.html"));
    }
    void TearDown() override { resetLogger(); }
    // Reads the file afresh on each call, so a test can look at the log before and after a further
    // step.
    std::string log() { return readFile(dir.file("run.html")); }
    // As a member it is built before SetUp runs and destroyed after TearDown, so the log's folder
    // exists for as long as the path is in use.
    TempDir dir;
};

}  // namespace

TEST(CopyFile, ReplacesTargetKeepingModeAndTimesAndLeavesNoTemporary) {
    TempDir dir;
    std::string src = dir.file("src"), dst = dir.file("dst");
    // 3 MiB + 17 is 3145745 bytes, an odd number, so a copy loop with an even buffer size has to
    // deal with a short last piece.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // i * 131 alone would repeat every 256 bytes; adding i / 7 shifts it, so byte 0 is 0 and byte
    // 256 is 36. The pattern repeats only every 1792 bytes, which is no power of two, so swapped
    // or repeated blocks of 4096 bytes would show in the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 131 + i / 7);
    writeFile(src, data);
    chmod(src.c_str(), 0755);
    // utimensat takes the access time first and the modification time second. The 700 nanoseconds
    // reveal a copy that carries over whole seconds only.
    struct timespec times[2] = {{1000000000, 5}, {1200000000, 700}};
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    writeFile(dst, "old contents");

    // The last argument 0 allows an existing target to be replaced. As in Win32, 1 is success and
    // 0 is failure.
    ASSERT_EQ(CopyFile(src.c_str(), dst.c_str(), 0), 1);
    EXPECT_EQ(readFile(dst), data);
    EXPECT_EQ(modeOf(dst), 0755u);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 700);
    // Exactly two names may remain; a temporary left beside the target would be a third.
    EXPECT_EQ(listFolder(dir.path()), (std::set<std::string>{"src", "dst"}));
}

TEST(CopyFile, RefusalsLeaveEverythingAsItWas) {
    TempDir dir;
    std::string src = dir.file("src"), dst = dir.file("dst");
    writeFile(src, "new");
    writeFile(dst, "kept");

    // Fail-if-exists with a target present: nothing done, reported as failure.
    EXPECT_EQ(CopyFile(src.c_str(), dst.c_str(), 1), 0);
    EXPECT_EQ(readFile(dst), "kept");
    // A missing source creates nothing and keeps an existing target.
    EXPECT_EQ(CopyFile(dir.file("missing").c_str(), dir.file("made").c_str(), 0), 0);
    EXPECT_EQ(CopyFile(dir.file("missing").c_str(), dst.c_str(), 0), 0);
    EXPECT_EQ(readFile(dst), "kept");
    // A target folder that does not exist.
    EXPECT_EQ(CopyFile(src.c_str(), dir.file("no/such").c_str(), 0), 0);
    // The four refused calls may add no name: neither "made" nor a temporary.
    EXPECT_EQ(listFolder(dir.path()), (std::set<std::string>{"src", "dst"}));
    // A name at the file-name limit still gets its temporary beside it.
    std::string longName = dir.file(std::string(255, 'n'));
    // 255 bytes is the longest file name common Linux file systems take. A temporary named by
    // adding a suffix to the target's name would be 256 bytes or more and could not be created, so
    // the name has to be formed in another way.
    EXPECT_EQ(CopyFile(src.c_str(), longName.c_str(), 0), 1);
    EXPECT_EQ(readFile(longName), "new");
    ASSERT_EQ(unlink(longName.c_str()), 0);
    // Fail-if-exists with no target copies.
    EXPECT_EQ(CopyFile(src.c_str(), dir.file("fresh").c_str(), 1), 1);
    EXPECT_EQ(readFile(dir.file("fresh")), "new");
}

TEST(CopyFile, ReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
    TempDir dir, outside;
    std::string victim = outside.file("victim");
    writeFile(victim, "untouched");
    writeFile(dir.file("src"), "copy");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("dst").c_str()), 0);

    ASSERT_EQ(CopyFile(dir.file("src").c_str(), dir.file("dst").c_str(), 0), 1);
    EXPECT_EQ(readFile(victim), "untouched");
    struct stat st;
    // lstat is needed here: stat would follow a link left at the target and report the regular
    // file behind it.
    ASSERT_EQ(lstat(dir.file("dst").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(dir.file("dst")), "copy");
}

// The result is 0 on success, also when the folder is already there, an errno value when a level
// cannot be made, and -1 when there is no path at all.
TEST(CreateDirectories, ResultsByCase) {
    TempDir dir;
    writeFile(dir.file("file"), "x");
    std::string deep = dir.file("a/b/c");
    EXPECT_EQ(createDirectories(deep.c_str()), 0);
    EXPECT_TRUE(isDirectory(deep.c_str()));
    EXPECT_EQ(createDirectories((deep + "/").c_str()), 0);  // already there
    EXPECT_EQ(createDirectories(dir.file("file/sub").c_str()), ENOTDIR);
    // A plain file in the place of the last folder gives ENOTDIR, not EEXIST, so callers see the
    // same code wherever in the path the file stands.
    EXPECT_EQ(createDirectories(dir.file("file").c_str()), ENOTDIR);
    EXPECT_EQ(createDirectories(""), -1);
    EXPECT_EQ(createDirectories(nullptr), -1);
    // A link to a folder serves as a level.
    ASSERT_EQ(symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(createDirectories(dir.file("link/new").c_str()), 0);
    // The folder was made through the link and is looked up by its real path, which shows that the
    // link was followed and not replaced.
    EXPECT_TRUE(isDirectory(dir.file("a/new").c_str()));
}

TEST(CreateDirectories, FullPermTakesOwnerAndModeFromThePermissionWord) {
    TempDir dir;
    // The umask belongs to the whole process. It is fixed at 022 so the expected modes do not
    // depend on the environment, and put back before the checks start.
    mode_t old = umask(022);
    // The upper 32 bits hold the owner in their high half and the group in their low half, here
    // 1234 and 567. The lower 32 bits hold a full st_mode, so 040750 is the folder type 040000
    // plus permissions 0750.
    uint64_t word = ((uint64_t)((1234u << 16) | 567u) << 32) | 040750;
    std::string path = dir.file("p/q");
    EXPECT_EQ(CreateDirectoryFullPerm(path.c_str(), word), 0);
    EXPECT_EQ(CreateDirectoryFullPerm(dir.file("z").c_str(), 0), 0);
    umask(old);
    // Both folders end at 0750 for different reasons: this one takes it from the word, while "z"
    // had the word 0 and gets the default 0770 with 022 removed.
    EXPECT_EQ(modeOf(path), 0750u);
    EXPECT_EQ(modeOf(dir.file("z")), 0750u);  // 0770 less the umask
    // Only root can give a folder to another owner, so the ids are checked only when the tests run
    // as root.
    if (geteuid() == 0) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 567u);
    }
}

TEST(DeleteTree, RefusesNonFoldersAndNeverFollowsLinks) {
    TempDir dir, outside;
    writeFile(outside.file("keep"), "precious");
    writeFile(dir.file("plain"), "x");
    // 255 is the refusal result, shared by a plain file, a missing path and a link to a folder. In
    // each case nothing may be removed.
    EXPECT_EQ(deleteTree(dir.file("plain").c_str()), 255);
    EXPECT_TRUE(fileExists(dir.file("plain").c_str()));
    EXPECT_EQ(deleteTree(dir.file("missing").c_str()), 255);
    // A link to a folder is not a folder.
    ASSERT_EQ(symlink(outside.path().c_str(), dir.file("toOutside").c_str()), 0);
    EXPECT_EQ(deleteTree(dir.file("toOutside").c_str()), 255);

    std::string tree = dir.file("tree");
    // The tree holds a link to a folder two levels down and a link to a file at its top, both
    // pointing outside. The walk must remove the links themselves; descending into "dirlink" would
    // delete "keep".
    ASSERT_EQ(createDirectories((tree + "/sub/deeper").c_str()), 0);
    writeFile(tree + "/f", "1");
    writeFile(tree + "/sub/deeper/g", "2");
    ASSERT_EQ(symlink(outside.path().c_str(), (tree + "/sub/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("keep").c_str(), (tree + "/filelink").c_str()), 0);
    EXPECT_EQ(deleteTree(tree.c_str()), 0);
    EXPECT_FALSE(fileExists(tree.c_str()));
    EXPECT_EQ(readFile(outside.file("keep")), "precious");
    EXPECT_TRUE(fileExists(dir.file("toOutside").c_str()));
}

namespace {

// Marks a file immutable (even root cannot unlink it) for the guard's life.
struct ImmutableFile {
    // `ok` stays false when the file cannot be opened or the flag cannot be set, which needs both
    // privilege and support from the file system. A test has to look at it before relying on the
    // guard.
    explicit ImmutableFile(const std::string& path) : path_(path) { ok = setFlag(true); }
    // The flag is cleared only if this guard set it. A file left immutable could not be unlinked
    // afterwards, and neither could the folders above it be removed.
    ~ImmutableFile() {
        if (ok) setFlag(false);
    }
    // Reads the present flags, changes one bit and writes them back, so the file's other flags
    // survive. If the read fails, the && skips the write and the placeholder 0 never reaches the
    // file.
    bool setFlag(bool on) {
        int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }
    std::string path_;
    bool ok = false;
};

}  // namespace

// One entry that cannot be unlinked keeps "sub" and "tree" in place, so the first deletion must
// not report 0. Whether "other" goes in that first attempt is left open; the second has to succeed
// either way.
TEST(DeleteTree, ReportsFailureWhenEntriesRemain) {
    TempDir dir;
    std::string tree = dir.file("tree");
    ASSERT_EQ(createDirectories((tree + "/sub").c_str()), 0);
    writeFile(tree + "/sub/stuck", "x");
    writeFile(tree + "/other", "y");
    {
        // The inner block ends the guard's life before the second deletion. On a skip the
        // destructor still runs, since GTEST_SKIP returns from the test.
        ImmutableFile stuck(tree + "/sub/stuck");
        if (!stuck.ok) GTEST_SKIP() << "this file system cannot mark a file immutable";
        EXPECT_NE(deleteTree(tree.c_str()), 0);
        EXPECT_TRUE(fileExists((tree + "/sub/stuck").c_str()));
    }
    EXPECT_EQ(deleteTree(tree.c_str()), 0);
    EXPECT_FALSE(fileExists(tree.c_str()));
}

// Only the top level is emptied. The link to "sub" must be unlinked as a name; if it were
// followed, "sub/inner" would be lost. The path is passed with a trailing slash to show that this
// form works too.
TEST(EmptyFolder, UnlinksFilesAndLinksButKeepsSubFolders) {
    TempDir dir;
    writeFile(dir.file("a"), "1");
    writeFile(dir.file("b"), "2");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    writeFile(dir.file("sub/inner"), "3");
    ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("link").c_str()), 0);
    emptyFolder((dir.path() + "/").c_str());
    EXPECT_EQ(listFolder(dir.path()), (std::set<std::string>{"sub"}));
    EXPECT_TRUE(fileExists(dir.file("sub/inner").c_str()));
}

TEST(GetTempInCache, NamesCountUpAndFilesAreMadeExclusively) {
    TempDir dir, outside;
    // The groups are the folder, a counter in lowercase hex and a time in decimal seconds. If a
    // slash were doubled, the first group would end in "/" and no longer equal the folder.
    std::regex form("(.*)/tst_([0-9a-f]+)_([0-9]+)\\.tmp");
    std::string first, second;
    time_t before = time(nullptr);
    ASSERT_EQ(GetTempInCache(dir.path().c_str(), &first, "tst"), 0);
    ASSERT_EQ(GetTempInCache((dir.path() + "/").c_str(), &second, "tst"), 0);
    time_t after = time(nullptr);

    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_match(first, m1, form)) << first;
    ASSERT_TRUE(std::regex_match(second, m2, form)) << second;
    EXPECT_EQ(m1[1], dir.path());
    EXPECT_EQ(m2[1], dir.path());  // no doubled slash
    unsigned long long c1 = std::stoull(m1[2], nullptr, 16), c2 = std::stoull(m2[2], nullptr, 16);
    // The counter goes on from call to call, so two files made within the same second still get
    // different names.
    EXPECT_EQ(c2, c1 + 1);
    long long t = std::stoll(m1[3]);
    EXPECT_GE(t, (long long)before);
    EXPECT_LE(t, (long long)after);
    EXPECT_EQ(fileSize(first.c_str()), 0u);
    // The file exists at once, empty and readable by its owner only; the caller gets more than an
    // unused name.
    EXPECT_EQ(modeOf(first), 0600u);

    // Links planted under the next names are never opened or reused.
    writeFile(outside.file("victim"), "safe");
    // The name also contains the time, so links are laid for the current second and the two after
    // it. With counter c2 + 1, a call within that window finds its first choice taken.
    for (long long s = 0; s < 3; s++) {
        char name[128];
        snprintf(name, sizeof name, "/tst_%llx_%lld.tmp", c2 + 1, (long long)time(nullptr) + s);
        symlink(outside.file("victim").c_str(), (dir.path() + name).c_str());
    }
    std::string third;
    ASSERT_EQ(GetTempInCache(dir.path().c_str(), &third, "tst"), 0);
    struct stat st;
    // lstat shows a planted link as a link, so the check fails if the helper returned one of those
    // names.
    ASSERT_EQ(lstat(third.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(outside.file("victim")), "safe");

    EXPECT_NE(GetTempInCache(dir.file("missing").c_str(), &third, "tst"), 0);
}

TEST(ModuleName, SplitsTheExecutablePath) {
    // The name is the last path component up to its first underscore: "krels3_scheduler.old" gives
    // "krels3" and "a_b_c" gives "a". An underscore in the folder, as in "/x_y", does not count. A
    // "." level disappears from the folder.
    struct Case {
        const char* path;
        const char* name;
        const char* folder;
    } cases[] = {
        {"/opt/acme/acme_scheduler", "acme", "/opt/acme"},
        {"/opt/acme/acme", "acme", "/opt/acme"},
        {"/opt/acme/./krels3_scheduler.old", "krels3", "/opt/acme"},
        {"/x_y/a_b_c", "a", "/x_y"},
    };
    for (const Case& c : cases) {
        std::string name, folder;
        splitModulePath(c.path, &name, &folder);
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
    }
}

// Also run as a copy named <name>_scheduler by the test below.
TEST(ModuleName, OfTheRunningExecutable) {
    std::string name, folder;
    EXPECT_EQ(getModuleNameAndFolder(&name, &folder), 1);
    // Without the variable the expected name is "test", so the test program's file name must be
    // "test" or start with "test_". The parent test sets the variable for its renamed copy.
    const char* expected = getenv("KRELS3_EXPECT_MODULE_NAME");
    EXPECT_EQ(name, expected ? expected : "test");
    char self[4096] = {};
    // readlink writes no terminating NUL. The zeroed buffer and the size less one guarantee it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Compares the folder with the start of the real path including the next slash, so a folder
    // cut in the middle of a name would not match.
    EXPECT_EQ(folder + "/", std::string(self).substr(0, folder.size() + 1));
}

TEST(ModuleName, ADaemonNamedExecutableYieldsTheEngineName) {
    TempDir dir;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string copy = dir.file("acme_scheduler");
    // The copy can be started because CopyFile carries the execute bits over.
    ASSERT_EQ(CopyFile(self, copy.c_str(), 0), 1);
    // The filter limits the child to one test. Without it the child would run this test as well
    // and start further copies of itself.
    auto r = testsupport::runProgram({copy, "--gtest_filter=ModuleName.OfTheRunningExecutable"},
                                     {"KRELS3_EXPECT_MODULE_NAME=acme"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The status alone is not enough: a filter that matches no test can also end with 0. The
    // summary line proves that one test ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

TEST_F(LoggedTest, ExpandEnvironmentStringsByCase) {
    setenv("KRELS3_T_A", "alpha", 1);
    unsetenv("KRELS3_T_UNSET");
    struct Case {
        const char* source;
        const char* expected;
    } cases[] = {
        {"%KRELS3_T_A%/x", "alpha/x"},
        {"a%KRELS3_T_A%b", "aalphab"},
        {"plain", "plain"},
        {"", ""},
        {"%", "%"},
        {"%KRELS3_T_A", "%KRELS3_T_A"},  // never closed: dropped, then the source as it was
        {"%%abc", "%%abc"},              // a leading "%%" is text
        {"x%%y", "x"},                   // the first "%" opens a name that never closes
        {"a\\%b", "a\\%b"},
        {"%KRELS3_T_A%%KRELS3_T_A%", "alpha%KRELS3_T_A"},
    };
    for (const Case& c : cases) {
        // A stale value in the output shows that it is replaced, even by an empty result.
        std::string out = "stale";
        EXPECT_EQ(ExpandEnvironmentStrings(c.source, &out), 0);
        EXPECT_EQ(out, c.expected) << c.source;
    }
    // Unclosed and literal percent signs are ordinary text; none of the table's cases may log a
    // warning.
    EXPECT_EQ(countOccurrences(log(), "Warning"), 0);

    std::string out;
    // For an unset variable the percent signs go and the name stays as text, with one warning that
    // gives both name and source.
    ExpandEnvironmentStrings("%KRELS3_T_UNSET%/rest", &out);
    EXPECT_EQ(out, "KRELS3_T_UNSET/rest");
    EXPECT_EQ(countOccurrences(log(), "Warning"), 1);
    EXPECT_NE(log().find("No matching environment variable [KRELS3_T_UNSET] found for src[%KRELS3_T_UNSET%/rest]"),
              std::string::npos);

    // Results are bounded by the destination size, whatever the input.
    std::string longText(40000, 'x');
    ExpandEnvironmentStrings(longText.c_str(), &out);
    EXPECT_EQ(out.size(), 32766u);
    setenv("KRELS3_T_LONG", longText.c_str(), 1);
    // "ab" and the 40000 characters already exceed the limit, so the value is cut and the trailing
    // "cd" is lost.
    ExpandEnvironmentStrings("ab%KRELS3_T_LONG%cd", &out);
    EXPECT_EQ(out.size(), 32766u);
    EXPECT_EQ(out.substr(0, 3), "abx");
    // A size of 4 leaves "alp", three characters, because one place is kept for a terminator. By
    // the same rule the 32766 above fits a default size of 32767.
    ExpandEnvironmentStrings("%KRELS3_T_A%/x", &out, 4);
    EXPECT_EQ(out, "alp");
    // Child processes started by later tests would otherwise inherit the 40000-byte value.
    unsetenv("KRELS3_T_LONG");
}

// The pattern has to cover the whole name. "*" takes a run of characters, including none and
// including "/", "?" takes exactly one, and case counts. After a failed try the matcher must go
// back to the last "*": in "mississippi" the "sip" of "*sip*" fails at the "s" in positions 2, 3
// and 5 and fits at position 6.
TEST(WildcardMatch, Table) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"/Users/me/photo.jpg", "*.jpg", true},
        {"/Users/me/photo.jpg", "*.JPG", false},
        {"abc", "a?c", true},
        {"abbc", "a?c", false},
        {"ab", "a?", true},
        {"abc", "abc***", true},
        {"abc", "ab*c*", true},
        {"abcd", "abc***", true},
        {"ab", "abc*", false},
        {"", "*", true},
        {"", "", true},
        {"x", "", false},
        {"mississippi", "*sip*", true},
        {"mississippi", "m*iss*ppi", true},
        {"aaa", "*aaaa", false},
        {"a/b/c.txt", "a*c.txt", true},
    };
    for (const Case& c : cases) EXPECT_EQ(wildcardMatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
    // A null name matches nothing, not even "*", although an empty name does.
    EXPECT_FALSE(wildcardMatch(nullptr, "*"));
}

TEST_F(LoggedTest, SymbolicLinkReplacesAFileAndExplainsFailures) {
    std::string link = dir.file("link");
    writeFile(link, "a plain file");
    // symlink itself fails on an existing name, so the helper has to clear the plain file away
    // first. The link's target need not exist.
    EXPECT_EQ(createSymbolicLink(link.c_str(), "/some/target"), 1);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/some/target");
    EXPECT_EQ(createSymbolicLink(link.c_str(), "/other"), 1);  // an existing link too

    std::string bad = dir.file("missing/link");
    // With the parent folder missing no link can be made, so the result is 0 and the log names
    // link, target and cause.
    EXPECT_EQ(createSymbolicLink(bad.c_str(), "/t"), 0);
    EXPECT_NE(log().find("Error   : Error EIO encountered creating symbolic link from [" + bad +
                         "] to [/t], a directory component in linkpath does not exist"),
              std::string::npos)
        << log();
}

TEST(WholeFiles, AtomicWriteAndRobustRead) {
    TempDir dir, outside;
    std::string path = dir.file("state");
    // 200000 is not a multiple of 4096, so a page-sized loop has to end on a partial piece, both
    // in writing and in reading.
    std::string data(200000, 'q');
    ASSERT_EQ(writeFileAtomically(path.c_str(), data, 0600), 1);
    EXPECT_EQ(modeOf(path), 0600u);
    std::string back;
    ASSERT_EQ(readWholeFile(path.c_str(), &back), 1);
    EXPECT_EQ(back, data);
    // A shorter text over a longer one shows that nothing of the old contents stays behind, and
    // the mode follows the newer call as well.
    ASSERT_EQ(writeFileAtomically(path.c_str(), "short", 0644), 1);
    EXPECT_EQ(readFile(path), "short");
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(listFolder(dir.path()), (std::set<std::string>{"state"}));

    // A link at the path is replaced, not written through.
    writeFile(outside.file("victim"), "safe");
    ASSERT_EQ(symlink(outside.file("victim").c_str(), dir.file("linked").c_str()), 0);
    ASSERT_EQ(writeFileAtomically(dir.file("linked").c_str(), "new", 0600), 1);
    EXPECT_EQ(readFile(outside.file("victim")), "safe");

    EXPECT_EQ(writeFileAtomically(dir.file("no/such").c_str(), "x", 0600), 0);
    EXPECT_EQ(readWholeFile(dir.file("absent").c_str(), &back), 0);
    // Files whose size is not known in advance are read to their end.
    ASSERT_EQ(readWholeFile("/proc/self/status", &back), 1);
    // A /proc file reports size 0, so a reader that trusted the reported size would return
    // nothing.
    EXPECT_NE(back.find("VmRSS"), std::string::npos);
}

// The conventions differ: openFile gives 0 for success, while the calls with Win32 names give 1
// for success and 0 for failure.
TEST(Win32Calls, HandlesAndTheirResults) {
    TempDir dir;
    std::string path = dir.file("f");
    int h = -1;
    EXPECT_EQ(openFile(&h, dir.file("no/such").c_str(), O_RDONLY, 0, 0), 1);  // 1 means failure here
    EXPECT_EQ(h, -1);
    ASSERT_EQ(openFile(&h, path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0, 4), 0);
    EXPECT_EQ(modeOf(path), 0644u);
    // 99 is a value no call here can produce, so a count left unset would be noticed.
    uint32_t count = 99;
    EXPECT_EQ(WriteFile(h, "hello world", 11, &count, nullptr), 1);
    EXPECT_EQ(count, 11u);
    // The write left the position at byte 11; without this the read would meet the end of the file
    // at once.
    EXPECT_EQ(SetFilePointerEx(h, 0, nullptr, 0), 1);
    char buf[32] = {};
    EXPECT_EQ(ReadFile(h, buf, sizeof buf, &count, nullptr), 1);
    EXPECT_EQ(std::string(buf, count), "hello world");
    // The end of the file counts as success with a count of 0, while a failure gives result 0 as
    // well. A caller has to look at both values.
    EXPECT_EQ(ReadFile(h, buf, sizeof buf, &count, nullptr), 1);
    EXPECT_EQ(count, 0u);  // end of file
    EXPECT_EQ(SetFilePointer(h, 6, nullptr, 0), 6);
    int64_t size = -1;
    EXPECT_EQ(GetFileSizeEx(h, &size), 1);
    EXPECT_EQ(size, 11);
    EXPECT_EQ(GetFileSize(h, nullptr), 11u);
    EXPECT_EQ(CloseHandle(h), 1);
    // The descriptor number is closed now. The calls must fail and also set their outputs to 0,
    // not leave the earlier 11 in them.
    EXPECT_EQ(GetFileSizeEx(h, &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(ReadFile(h, buf, sizeof buf, &count, nullptr), 0);
    EXPECT_EQ(count, 0u);

    // An existing file opened for writing takes the opener's mode.
    chmod(path.c_str(), 0600);
    int fd = openWithMode(path.c_str(), O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(modeOf(path), 0640u);
    // Creation is exclusive: an existing name gives -1.
    EXPECT_EQ(createNewFile(path.c_str()), -1);
    fd = createNewFile(dir.file("new").c_str());
    ASSERT_GE(fd, 0);
    close(fd);
    // The umask can be read only by setting it, so it is set to 0 and put straight back. With a
    // mask of 022 the expected mode below is 0750.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(modeOf(dir.file("new")), 0770u & ~mask);

    EXPECT_EQ(fileSize(path.c_str()), 11u);
    EXPECT_EQ(MoveFile(path.c_str(), dir.file("g").c_str()), 1);
    EXPECT_EQ(DeleteFile(dir.file("g").c_str()), 1);
    // The first call removed the name, so deleting it again reports failure.
    EXPECT_EQ(DeleteFile(dir.file("g").c_str()), 0);
    EXPECT_GT(getFreeDiskBytes(dir.path().c_str()), 0u);
    EXPECT_EQ(getFreeDiskBytes(dir.file("absent").c_str()), 0u);
}

TEST_F(LoggedTest, ReportOpenFailureTextsByError) {
    // The third argument comes back unchanged, so a caller can log and return its own code in one
    // statement. The error number picks the level and text: ENOENT is only a warning, EBUSY has
    // its own wording, and EISDIR takes the general form with number and system text.
    EXPECT_EQ(reportOpenFailure("caller", ENOENT, 7, "/p/a", "backup"), 7);
    EXPECT_EQ(reportOpenFailure("caller", EBUSY, -3, "/p/b", "restore"), -3);
    EXPECT_EQ(reportOpenFailure("caller", EISDIR, 0, "/p/c", "reading"), 0);
    std::string text = log();
    EXPECT_NE(text.find("Warning : file no longer exists; unable to open file /p/a for backup."), std::string::npos);
    EXPECT_NE(text.find("Error   : cannot access file /p/b because another process has locked a portion of the file "
                        "(error 16), unable to open file for restore."),
              std::string::npos);
    EXPECT_NE(text.find("Error   : unable to open file /p/c because of System Error Code 21 (Is a directory) for reading."),
              std::string::npos)
        << text;
}

namespace {

// A tree deeper than the system's path limit: `levels` folders of 200-byte
// names below `root`, made through descriptors. The path of the deepest.
std::string makeDeepFolders(const std::string& root, int levels) {
    // The string only records the path; each folder is made and opened relative to the one above,
    // so no call receives a long path. If a step fails, the loop ends and the caller finds out
    // when it tries to open the result.
    std::string path = root;
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; i++) {
        // The letter shows the level and starts again at "a" after 26 levels.
        std::string name(200, (char)('a' + i % 26));
        mkdirat(fd, name.c_str(), 0755);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        path += "/" + name;
    }
    if (fd >= 0) close(fd);
    return path;
}

}  // namespace

TEST(PathSafety, OneCheckForCataloguedPathsAndOutsideNames) {
    // In the table, each mode accepts only what the one before it accepts. CAT takes absolute
    // paths and control characters, OUT refuses both, and NAME refuses "/" as well. Empty text,
    // empty components, "." and ".." are refused by all three.
    enum { CAT = PATH_CATALOGUED, OUT = PATH_OUTSIDE, NAME = NAME_OUTSIDE };
    struct Case {
        const char* text;
        bool catalogued, outside, name;
    } cases[] = {
        {"a", true, true, true},
        {".hidden", true, true, true},
        {"caf\xc3\xa9", true, true, true},
        {"/a/b", true, false, false},  // absolute: only a catalogued path
        {"a/b", true, true, false},
        // A Linux name holds any byte but "/" and NUL.
        {"/a/t\tb/l\nf/r\\y/*?[/-x", true, false, false},
        {"t\tb", true, false, false},
        {"del\x7f", true, false, false},
        {"", false, false, false},
        {"/", false, false, false},
        {".", false, false, false},
        {"..", false, false, false},
        {"/a/../b", false, false, false},
        {"a/./b", false, false, false},
        {"/a//b", false, false, false},
        {"a/", false, false, false},  // an empty last component, unless a folder is allowed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSafePathText(c.text, CAT), c.catalogued) << c.text;
        EXPECT_EQ(isSafePathText(c.text, OUT), c.outside) << c.text;
        EXPECT_EQ(isSafePathText(c.text, NAME), c.name) << c.text;
    }
    // The explicit length 3 keeps the NUL in the string; built from the literal alone, it would be
    // just "a" and pass.
    EXPECT_FALSE(isSafePathText(std::string("a\0b", 3), CAT));
    EXPECT_TRUE(isSafePathText("a/b/", OUT, true));
    EXPECT_TRUE(isSafePathText("/a/b/", CAT, true));
    // The flag forgives one empty component at the end. "a//" has two and stays refused.
    EXPECT_FALSE(isSafePathText("a//", OUT, true));
}

TEST(OpenLongPath, OpensBelowThePathLimitPieceByPiece) {
    TempDir dir;
    // 30 levels of 200 characters and a slash add 6030 bytes to the root's path, beyond PATH_MAX,
    // which is 4096 on Linux.
    std::string deep = makeDeepFolders(dir.path(), 30);  // about 6,000 bytes
    ASSERT_GT(deep.size(), (size_t)PATH_MAX);
    int folder = openLongPath(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0) << strerror(errno);
    // The file and the link are made relative to the open folder, because their full paths are too
    // long for an ordinary open.
    int file = openat(folder, "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "deep", 4), 4);
    close(file);
    ASSERT_EQ(symlinkat("f", folder, "link"), 0);
    close(folder);

    int fd = openLongPath((deep + "/f").c_str(), O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(fd, 0) << strerror(errno);
    char text[8] = {};
    EXPECT_EQ(read(fd, text, sizeof text), 4);
    EXPECT_STREQ(text, "deep");
    close(fd);
    // The last name is still not followed when it is a link.
    EXPECT_LT(openLongPath((deep + "/link").c_str(), O_RDONLY | O_NOFOLLOW), 0);
    // errno has to arrive intact, although the helper may have descriptors of its own to close
    // before it returns.
    EXPECT_EQ(errno, ELOOP);
    EXPECT_LT(openLongPath((deep + "/missing").c_str(), O_RDONLY), 0);
    EXPECT_EQ(errno, ENOENT);
    struct stat st;
    ASSERT_EQ(lstatLongPath((deep + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstatLongPath((deep + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    // The path given is short but those beneath it pass the limit, so this also shows that
    // deleteTree can clear such a tree.
    EXPECT_EQ(deleteTree(dir.path().c_str()), 0);
}

// One folder-of-a-path for every caller: trailing slashes are ignored (the
// copies of the backup's object writer and the SQL layer kept them), a
// top-level name gives "/" (the object writer gave ""), a bare name ".".
TEST(FolderOf, OneAnswerPerShape) {
    struct Case {
        const char* path;
        const char* folder;
    };
    // The results read as three steps: drop trailing slashes, drop the last name, drop the slash
    // before it. "/a/b/" becomes "/a/b" and then "/a". A path of slashes alone stays "/", and
    // empty text counts as a bare name.
    const Case cases[] = {
        {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"},
        {"//", "/"},        {"name", "."},   {"", "."},   {"a/b", "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(folderOf(c.path), c.folder) << c.path;
}
