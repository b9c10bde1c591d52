// Work beneath a root that another party may write: no link is followed
// below the root, whichever way the kernel resolves the path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/beneath.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/testseam.h"
#include "support/test_support.h"
#include "support/test_deletion_grant.h"

using testsupport::testDeletionGrant;

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

const char LINK_FOR_FOLDER[] = "is a link where a folder is expected";
const char LINK_FOR_FILE[] = "is a link where a file is expected";

// A root with a/b/file, and a scratch folder outside it with a secret file;
// run once with openat2 and once with the walk one component at a time.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        setBeneathWalkForTests(GetParam());
        resetLogger();
        setLogPath(dir.file("run.html"));
        fs::create_directories(root + "/a/b");
        fs::create_directories(outside);
        writeFile(root + "/a/b/file", "inside");
        writeFile(outside + "/secret", "secret");
        ASSERT_EQ(openBeneathRoot(root, &held), 0);
    }
    void TearDown() override {
        setBeneathWalkForTests(false);
        resetLogger();
    }
    std::string log() { return readFile(dir.file("run.html")); }
    // The scratch folder holds its secret and nothing more.
    void expectOutsideUntouched(const std::string& what) {
        EXPECT_EQ(readFile(outside + "/secret"), "secret") << what;
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(outside)) entries += e.path().filename() == "secret" ? 0 : 1;
        EXPECT_EQ(entries, 0u) << what;
    }
    int source() {
        writeFile(dir.file("source"), "new content");
        return open(dir.file("source").c_str(), O_RDONLY | O_CLOEXEC);
    }

    TempDir dir;
    std::string root = dir.file("root"), outside = dir.file("outside");
    BeneathFolder held;
};

// Every operation on a path through a folder that is a link to the scratch
// folder fails with ELOOP and an Error that names the link; nothing outside
// is read, written or deleted.
TEST_P(Beneath, ALinkWhereAFolderIsExpectedStopsEveryOperation) {
    for (const char* linked : {"a", "a/b"}) {
        SCOPED_TRACE(linked);
        fs::remove_all(root + "/a");
        fs::create_directories(root + "/a/b");
        fs::remove_all(root + "/" + linked);
        fs::create_directory_symlink(outside, root + "/" + linked);
        std::string through = "a/b";
        if (std::string(linked) == "a") {
            // a -> outside: outside must hold b for a path to lead there.
            fs::create_directories(outside + "/b");
            writeFile(outside + "/b/secret", "secret");
        }
        BeneathFolder folder;
        struct stat st;
        FdHolder in(source());
        const struct {
            const char* what;
            std::function<int()> run;
        } operations[] = {
            {"open folder", [&] { return openFolderBeneath(held, through, &folder); }},
            {"make folders", [&] { return makeFoldersBeneath(held, through + "/new/deeper"); }},
            {"open file", [&] { return openFileBeneath(held, through + "/secret") < 0 ? errno : 0; }},
            {"status", [&] { return statBeneath(held, through + "/secret", &st); }},
            {"unlink", [&] { return unlinkBeneath(held, through + "/secret"); }},
            {"remove entry", [&] { return removeEntryBeneath(held, through + "/secret", testDeletionGrant(0)); }},
            {"remove folder", [&] { return removeFolderBeneath(held, through); }},
            {"store", [&] { return storeFileBeneath(held, through + "/new", in.fd); }},
            {"store refusing a taken name", [&] {
                 BeneathStore refuse;
                 refuse.refuseExisting = true;
                 return storeFileBeneath(held, through + "/new", in.fd, refuse);
             }},
        };
        for (const auto& op : operations) {
            int rc = op.run();
            EXPECT_TRUE(rc == ELOOP || rc == ENOTDIR) << op.what << ": " << rc;
        }
        EXPECT_NE(log().find("[" + root + "/" + linked + "] " + LINK_FOR_FOLDER), std::string::npos) << log();
        if (std::string(linked) == "a") {
            EXPECT_EQ(readFile(outside + "/b/secret"), "secret");
            fs::remove_all(outside + "/b");
        }
        expectOutsideUntouched(linked);
    }
}

// A link where a file is expected is never read or deleted through: its
// reading and removal are refused with an Error, its status is described;
// a store replaces the link itself.
TEST_P(Beneath, ALinkWhereAFileIsExpectedIsNeverReadOrDeletedThrough) {
    fs::create_symlink(outside + "/secret", root + "/a/b/object");
    struct stat st;
    EXPECT_EQ(openFileBeneath(held, "a/b/object"), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_NE(log().find("[" + root + "/a/b/object] " + LINK_FOR_FILE), std::string::npos) << log();
    EXPECT_EQ(unlinkBeneath(held, "a/b/object"), ELOOP);
    EXPECT_TRUE(fs::is_symlink(root + "/a/b/object"));
    ASSERT_EQ(statBeneath(held, "a/b/object", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    FdHolder in(source());
    BeneathStore keep;
    keep.keepExisting = true;
    EXPECT_EQ(storeFileBeneath(held, "a/b/object", in.fd, keep), ELOOP);
    EXPECT_TRUE(fs::is_symlink(root + "/a/b/object"));
    ASSERT_EQ(lseek(in.fd, 0, SEEK_SET), 0);
    EXPECT_EQ(storeFileBeneath(held, "a/b/object", in.fd), 0);
    EXPECT_FALSE(fs::is_symlink(root + "/a/b/object"));
    EXPECT_EQ(readFile(root + "/a/b/object"), "new content");

    fs::create_symlink(outside, root + "/a/b/tree");
    EXPECT_EQ(removeEntryBeneath(held, "a/b/tree", testDeletionGrant(0)), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/a/b/tree")));
    expectOutsideUntouched("after the link's removal");
}

// A pipe planted where a file is expected is refused at once, never waited on.
TEST_P(Beneath, APipeIsNoFileAndIsNotWaitedOn) {
    ASSERT_EQ(mkfifo((root + "/a/b/pipe").c_str(), 0600), 0);
    EXPECT_EQ(openFileBeneath(held, "a/b/pipe"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(openFileBeneath(held, "a/b"), -1);
    EXPECT_EQ(errno, EISDIR);
}

// Missing levels are made, the owner's only; an entry that is no folder on
// the way is an Error naming it; no path leaves the root by "..".
TEST_P(Beneath, FoldersAreMadeLevelByLevelAndDotDotIsRefused) {
    ASSERT_EQ(makeFoldersBeneath(held, "a/new/deeper"), 0);
    struct stat st;
    ASSERT_EQ(lstat((root + "/a/new/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(makeFoldersBeneath(held, "a/b/file/below"), ENOTDIR);
    EXPECT_NE(log().find("[" + root + "/a/b/file] is not a folder where a folder is expected"), std::string::npos)
        << log();
    for (const char* bad : {"../outside", "a/../../outside", "a/./b"}) {
        EXPECT_EQ(makeFoldersBeneath(held, bad), EINVAL) << bad;
        EXPECT_LT(openBeneath(held, bad, O_RDONLY | O_DIRECTORY), 0) << bad;
    }
    expectOutsideUntouched("dot-dot");
}

INSTANTIATE_TEST_SUITE_P(Ways, Beneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ComponentWalk" : "Openat2";
                         });

// A file is given its name without ever replacing what stands there: by a
// rename that refuses a taken name, or, where the file system has none, by
// a second link, which refuses the same way; where it has neither, nothing
// is named and an Error says why (never a look, then a rename).
TEST(RenameWithoutReplacing, RefusesATakenNameOnEveryWayAndNamesNothingWithoutOne) {
    TempDir dir;
    resetLogger();
    setLogPath(dir.file("run.html"));
    std::string folder = dir.file("folder");
    fs::create_directories(folder);
    BeneathFolder held;
    ASSERT_EQ(openBeneathRoot(folder, &held), 0);
    const struct {
        const char* what;
        bool noReplaceRename, links;
        int freeName;  // the result where the name is free; a taken name is refused where one is named
    } ways[] = {
        {"a rename that refuses a taken name", true, true, 0},
        {"a second link", false, true, 0},
        {"neither", false, false, EOPNOTSUPP},
    };
    const struct {
        const char* what;
        std::function<void(const std::string&)> put;  // what stands under the name, if anything
    } names[] = {
        {"free", [](const std::string&) {}},
        {"a file", [](const std::string& path) { writeFile(path, "what stood there"); }},
        {"a link", [&](const std::string& path) { fs::create_symlink(dir.file("elsewhere"), path); }},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }},
    };
    for (const auto& way : ways)
        for (const auto& name : names) {
            SCOPED_TRACE(std::string(way.what) + ", " + name.what);
            for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
            writeFile(folder + "/new", "the new file");
            name.put(folder + "/object");
            bool free = std::string(name.what) == "free";
            setNamingWaysForTests(way.noReplaceRename, way.links);
            int rc = renameWithoutReplacing(held.fd, "new", held.fd, "object");
            setNamingWaysForTests(true, true);
            int expected = way.freeName != 0 ? way.freeName : free ? 0 : EEXIST;
            EXPECT_EQ(rc, expected);
            EXPECT_EQ(fs::exists(folder + "/new"), rc != 0) << "the new file keeps its name unless it was named";
            if (rc == 0) {
                EXPECT_EQ(readFile(folder + "/object"), "the new file");
            } else if (std::string(name.what) == "a file") {
                EXPECT_EQ(readFile(folder + "/object"), "what stood there");
            }
            if (std::string(name.what) == "a link") {
                EXPECT_TRUE(fs::is_symlink(folder + "/object"));
            }
            if (std::string(name.what) == "a folder") {
                EXPECT_TRUE(fs::is_directory(folder + "/object"));
            }
        }
    std::string log = readFile(dir.file("run.html"));
    EXPECT_NE(log.find("[" + folder + "] can neither rename a file without replacing what stands under the new name"),
              std::string::npos)
        << log;
    resetLogger();
}

// The second link gives the file its new name, and the first name goes
// only while it still names that file: another file put under it between
// the link and the removal stays (the caller's file still gets its name).
TEST(RenameWithoutReplacing, TheSecondLinkLeavesAFileThatTookTheFirstNameMeanwhile) {
    TempDir dir;
    std::string folder = dir.file("folder");
    fs::create_directories(folder);
    BeneathFolder held;
    ASSERT_EQ(openBeneathRoot(folder, &held), 0);
    writeFile(folder + "/new", "the new file");
    setNamingWaysForTests(false, true);
    setLinkedHookForTests([](int fd, const char* name) {
        int other = openat(fd, "other", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(other, 0);
        ASSERT_EQ(write(other, "another file", 12), 12);
        close(other);
        ASSERT_EQ(renameat(fd, "other", fd, name), 0);
    });
    int rc = renameWithoutReplacing(held.fd, "new", held.fd, "object");
    setLinkedHookForTests(nullptr);
    setNamingWaysForTests(true, true);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(folder + "/object"), "the new file");
    EXPECT_EQ(readFile(folder + "/new"), "another file");
}

TEST(PathBeneathRoot, SplitsOnTheRootAndRefusesWhatIsNotBelowIt) {
    const struct {
        const char* root;
        const char* path;
        bool below;
        const char* relative;
    } cases[] = {
        {"/v", "/v", true, ""},
        {"/v/", "/v/a/b", true, "a/b"},
        {"/v", "/v//a///b/", true, "a/b"},
        {"\\v", "/v\\a", true, "a"},
        {"/v", "/vault/a", false, ""},
        {"/v", "/w/a", false, ""},
        {"/v", "a/b", false, ""},
        {"/v", "/v/a/../b", false, ""},
        {"/v", "/v/./a", false, ""},
        {"", "/v", false, ""},
    };
    for (const auto& c : cases) {
        std::string relative = "unchanged";
        EXPECT_EQ(pathBeneathRoot(c.root, c.path, &relative), c.below) << c.root << " " << c.path;
        if (c.below) {
            EXPECT_EQ(relative, c.relative) << c.root << " " << c.path;
        }
    }
}

}  // namespace
