#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <pwd.h>

#include "catalogue/scan.h"
#include "catalogue/scan_int.h"
#include "catalogue/scan_test_util.h"
#include "catalogue/scan_writers.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/statusdb.h"
#include "foundation/platform.h"
#include "foundation/services.h"
#include "foundation/testseam.h"
#include "foundation/text.h"

using scantest::ScanFixture;
using Paths = std::set<std::string>;

namespace {

class ScanTest : public ScanFixture {
protected:
    // A tree with the names that trip up a walk: wildcard characters, a
    // file called "name", names differing only in case, a name that is not
    // UTF-8, links of every kind, a link loop and a pipe.
    void buildAwkwardTree() {
        file("a.txt");
        file("A.txt");
        file("name");
        file("star*name");
        file("*");
        file("[ab]");
        file("a");
        file("q?mark");
        folder("dir*x");
        file("dir*x/inner.txt");
        folder("Docs");
        file("Docs/one.txt");
        folder("docs");
        file("docs/two.txt");
        file("bad\xff.txt");
        folder("sub");
        folder("sub/deep");
        file("sub/deep/file.txt");
        link("linkdir", "sub");
        link("linkfile", "a.txt");
        link("LinkFile", "A.txt");
        link("dangling", "missing");
        link("sub/loop", "..");
        link("cycle1", "cycle2");
        link("cycle2", "cycle1");
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    }
    const Paths awkwardFiles = {"a.txt",   "A.txt",   "name",   "star*name",    "*",           "[ab]",
                                "a",       "q?mark", "dir*x/inner.txt", "Docs/one.txt", "docs/two.txt",
                                "sub/deep/file.txt"};
};

TEST_F(ScanTest, WalksAwkwardNamesLiterallyOnceEach) {
    buildAwkwardTree();
    select(SEL_INCLUDE, root);
    scan();

    EXPECT_FALSE(ctx.fatalFlag);
    EXPECT_EQ(waiting(), awkwardFiles);
    // One version per file however often links led the walk to it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files;"), (int64_t)awkwardFiles.size());
    // Folders, files and links that differ only in case are two entries each.
    EXPECT_EQ(number("SELECT COUNT(*) FROM Dirs WHERE type=0 AND (name='Docs' OR name='docs');"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Dirs WHERE type=1 AND name='a.txt';"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Dirs WHERE type=2 AND name='linkfile';"), 2);
    // The name that is not UTF-8 is named, its bytes escaped.
    EXPECT_TRUE(dbtest::captured(LOG_WARNING, "Skipping file or directory with illegal characters in name. Its name is "
                                              "not UTF-8: [" + at("bad\\xFF.txt") + "]"));
    EXPECT_TRUE(dbtest::captured(LOG_WARNING, "points to target"));

    // Links: linkdir and loop lead to folders, the others do not.
    EXPECT_EQ(number("SELECT COUNT(*) FROM Links;"), 7);
    EXPECT_EQ(number("SELECT type FROM Links WHERE linkID=" + std::to_string(dbtest::textId(at("linkdir"))) + ";"),
              LINK_TYPE_FOLDER);
    EXPECT_EQ(number("SELECT type FROM Links WHERE linkID=" + std::to_string(dbtest::textId(at("sub/loop"))) + ";"),
              LINK_TYPE_FOLDER);
    EXPECT_EQ(number("SELECT type FROM Links WHERE linkID=" + std::to_string(dbtest::textId(at("linkfile"))) + ";"),
              LINK_TYPE_OTHER);
    EXPECT_EQ(number("SELECT type FROM Links WHERE linkID=" + std::to_string(dbtest::textId(at("dangling"))) + ";"),
              LINK_TYPE_OTHER);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Dirs WHERE type=2;"), 7);
}

TEST_F(ScanTest, SecondScanOfAnUnchangedTreeAddsNothing) {
    buildAwkwardTree();
    select(SEL_INCLUDE, root);
    scan();
    markBackedUp(1);
    int64_t dirs = number("SELECT COUNT(*) FROM Dirs;");
    scan();
    EXPECT_EQ(waiting(), Paths{});
    EXPECT_EQ(number("SELECT COUNT(*) FROM Dirs;"), dirs);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Links;"), 7);
    // The pages the dropped lists gave back are noted for the archive's
    // compaction, which leaves them to the next scan.
    EXPECT_GT(ctx.fsDb.scanListPages, 0);
    EXPECT_LE(ctx.fsDb.scanListPages, number("PRAGMA freelist_count;"));
}

TEST_F(ScanTest, SelectionTextIsAPatternAndItsMatchesAreLiteral) {
    file("s1.txt");
    file("star*name");
    file("starXname");
    folder("sub");
    file("sub/in.txt");
    file("other");
    struct Case {
        std::string text;
        Paths expected;
    };
    const Case cases[] = {
        {"*.txt", {"s1.txt"}},
        {"s*", {"s1.txt", "star*name", "starXname", "sub/in.txt"}},
        {"star*name", {"star*name", "starXname"}},
        {"sub/*", {"sub/in.txt"}},  // the folder itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ctx.selectionDays[DAY_EVERYDAY].entries.clear();
        run("DELETE FROM Files; DELETE FROM Dirs;");
        select(SEL_INCLUDE, at(c.text));
        scan();
        EXPECT_EQ(waiting(), c.expected);
        EXPECT_FALSE(dbtest::captured(LOG_ERROR, ""));
    }
}

TEST_F(ScanTest, FolderStarSelectionTakesHiddenFilesToo) {
    folder("f");
    file("f/.hidden");
    file("f/seen");
    select(SEL_INCLUDE, at("f/*"));
    scan();
    EXPECT_EQ(waiting(), (Paths{"f/.hidden", "f/seen"}));
}

TEST_F(ScanTest, NonRecursiveSelectionRecordsSubfoldersButNotTheirFiles) {
    file("top.txt");
    folder("sub");
    file("sub/below.txt");
    select(SEL_INCLUDE, root, 0);
    scan();
    EXPECT_EQ(waiting(), Paths{"top.txt"});
    EXPECT_EQ(number("SELECT COUNT(*) FROM Dirs WHERE type=0 AND path='" + at("sub/") + "';"), 1);
}

TEST_F(ScanTest, SingleFileSelectionRecordsItsFolderAndName) {
    folder("f");
    file("f/one.txt");
    file("f/two.txt");
    select(SEL_INCLUDE, at("f/one.txt"));
    scan();
    EXPECT_EQ(waiting(), Paths{"f/one.txt"});
    EXPECT_EQ(number("SELECT COUNT(*) FROM Dirs WHERE type=1 AND name='one.txt' AND dirID=" +
                     std::to_string(dbtest::textId(at("f/"))) + ";"),
              1);
}

TEST_F(ScanTest, DeselectionRemovesWaitingVersionsBelowIt) {
    folder("keep");
    file("keep/k.txt");
    folder("keep/tmp");
    file("keep/tmp/t.txt");
    select(SEL_INCLUDE, at("keep"));
    select(SEL_EXCLUDE, at("keep/tmp"));
    scan();
    EXPECT_EQ(waiting(), Paths{"keep/k.txt"});
}

TEST_F(ScanTest, DeselectionWildcardThatMatchesNothingIsSilent) {
    folder("keep");
    file("keep/k.txt");
    select(SEL_INCLUDE, at("keep"));
    select(SEL_EXCLUDE, at("keep/*.nothing"));
    select(SEL_EXCLUDE, at("nowhere/*.tmp"));
    scan();
    EXPECT_EQ(waiting(), Paths{"keep/k.txt"});
    EXPECT_FALSE(dbtest::captured(LOG_ERROR, ""));
}

TEST_F(ScanTest, MissingSelectionIsCountedOnceAndAtSelectionsAreSkipped) {
    file("x.txt");
    select(SEL_INCLUDE, at("x.txt"));
    select(SEL_INCLUDE, at("gone"));
    select(SEL_INCLUDE, at("gone/*.txt"));
    select(SEL_INCLUDE, at("also-gone"), 1, "@internal");
    scan();
    EXPECT_EQ(waiting(), Paths{"x.txt"});
    EXPECT_EQ(scanProblemCount.load(), 2u);
    EXPECT_TRUE(dbtest::captured(LOG_ERROR, "no matching folder/file/share for selection " + at("gone") + " exists"));
    EXPECT_FALSE(dbtest::captured(LOG_ERROR, "also-gone"));
}

TEST_F(ScanTest, LinksToOutsideFoldersAreFollowedUnlessSwitchedOff) {
    testsupport::TempDir outside;
    char real[PATH_MAX];
    ASSERT_NE(realpath(outside.path().c_str(), real), nullptr);
    testsupport::writeFile(std::string(real) + "/o.txt", "o");
    link("out", real);
    select(SEL_INCLUDE, root);

    scan();
    EXPECT_EQ(waiting(), Paths{std::string(real) + "/o.txt"});

    ctx.donotfollowlinks = 1;
    run("DELETE FROM Files; DELETE FROM Links;");
    scan();
    EXPECT_EQ(waiting(), Paths{});
    EXPECT_EQ(number("SELECT COUNT(*) FROM Links;"), 1);
}

// As root, a link a user planted below a selected folder leads the scan
// nowhere it could not lead that user: it is followed only when root made
// it or its owner owns what it points at; any other link is recorded as a
// link and named in one Warning, however often the scan meets it. A
// target refused through one link is still walked through root's own.
TEST_F(ScanTest, AsRootALinkIsFollowedOnlyWhenRootOrTheOwnerOfItsTargetMadeIt) {
    if (geteuid() != 0) GTEST_SKIP() << "the rule holds for root";
    const uid_t user = 65534;
    testsupport::TempDir outsideDir;
    char real[PATH_MAX];
    ASSERT_NE(realpath(outsideDir.path().c_str(), real), nullptr);
    std::string outside = real, secret = outside + "/secret", users = outside + "/users";
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    testsupport::writeFile(secret + "/s.txt", "root's only");
    ASSERT_EQ(mkdir(users.c_str(), 0755), 0);
    testsupport::writeFile(users + "/u.txt", "the user's");
    ASSERT_EQ(chown(users.c_str(), user, user), 0);
    folder("home");
    ASSERT_EQ(chown(at("home").c_str(), user, user), 0);
    link("home/planted", secret);
    link("home/own", users);
    ASSERT_EQ(lchown(at("home/planted").c_str(), user, user), 0);
    ASSERT_EQ(lchown(at("home/own").c_str(), user, user), 0);
    folder("admin");
    link("admin/made-by-root", secret);

    const struct {
        const char* what;
        bool withRootsLink;
        Paths taken;
    } cases[] = {
        {"only the planted link to the root-only folder", false, {users + "/u.txt"}},
        {"root's own link to it as well", true, {users + "/u.txt", secret + "/s.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx.selectionDays[DAY_EVERYDAY].entries.clear();
        run("DELETE FROM Files; DELETE FROM Links;");
        dbtest::capturedLines().clear();
        // The planted link's selection first, twice: it is met before root's
        // link and more than once.
        select(SEL_INCLUDE, at("home"));
        select(SEL_INCLUDE, at("home"));
        if (c.withRootsLink) select(SEL_INCLUDE, at("admin"));
        scan();
        EXPECT_EQ(waiting(), c.taken);
        EXPECT_EQ(number("SELECT COUNT(*) FROM Links;"), c.withRootsLink ? 3 : 2);
        int warnings = 0;
        for (const dbtest::CapturedLine& line : dbtest::capturedLines())
            if (line.level == LOG_WARNING && line.text.find("Not following the symbolic link") != std::string::npos) {
                warnings++;
                EXPECT_NE(line.text.find(quotedInput(at("home/planted"))), std::string::npos) << line.text;
            }
        EXPECT_EQ(warnings, 1);
    }
}

// The kernel's protected_hardlinks rule for a file with more than one link,
// with the owner of the folder it lies in as the link's maker: the maker's
// own file, or a plain file the maker may read and write. A folder others
// may write as well could hold a link any of them made: the file must then
// be one they may read too.
TEST(HardLinkRule, TheFolderOwnerMustOwnTheFileOrMayReadAndWriteIt) {
    const passwd* nobody = getpwnam("nobody");
    const uid_t user = nobody ? nobody->pw_uid : 65534;
    const gid_t userGroup = nobody ? nobody->pw_gid : 65534, otherGroup = 4242;
    const struct Case {
        const char* what;
        uid_t folderOwner;
        mode_t folderMode;
        gid_t folderGroup;
        uid_t fileOwner;
        mode_t fileMode;
        gid_t fileGroup;
        nlink_t links;
        bool mayBeRead;
    } cases[] = {
        {"a single link", user, 0755, userGroup, 0, 0600, 0, 1, true},
        {"the folder owner's own file", user, 0755, userGroup, user, 0600, userGroup, 2, true},
        {"root's private file", user, 0755, userGroup, 0, 0600, 0, 2, false},
        {"root's file others may read only", user, 0755, userGroup, 0, 0644, 0, 2, false},
        {"root's file others may read and write", user, 0755, userGroup, 0, 0666, 0, 2, true},
        {"set-user-ID", user, 0755, userGroup, 0, 04666, 0, 2, false},
        {"set-group-ID and executable", user, 0755, userGroup, 0, 02676, 0, 2, false},
        {"set-group-ID, not executable", user, 0755, userGroup, 0, 02666, 0, 2, true},
        {"read and write through the owner's group", user, 0755, userGroup, 0, 0660, userGroup, 2, true},
        {"others' bits do not count for the group", user, 0755, userGroup, 0, 0606, userGroup, 2, false},
        {"a folder only root writes", 0, 0755, 0, 0, 0600, 0, 2, true},
        {"a folder anyone writes, a private file", 0, 01777, 0, 0, 0600, 0, 2, false},
        {"a folder anyone writes, a file all may read", 0, 01777, 0, user, 0644, userGroup, 2, true},
        {"a folder its group writes, a file that group reads", 0, 02775, otherGroup, 0, 0640, otherGroup, 2, true},
        {"a folder its group writes, a file of another group", 0, 02775, otherGroup, 0, 0640, 0, 2, false},
        {"a folder its group writes, a file it may not read", 0, 0775, otherGroup, 0, 0600, otherGroup, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat folder {}, file {};
        folder.st_mode = S_IFDIR | c.folderMode;
        folder.st_uid = c.folderOwner;
        folder.st_gid = c.folderGroup;
        file.st_mode = S_IFREG | c.fileMode;
        file.st_uid = c.fileOwner;
        file.st_gid = c.fileGroup;
        file.st_nlink = c.links;
        EXPECT_EQ(hardLinkMayBeRead(file, folder), c.mayBeRead);
    }
}

// As root, a second name that a user's folder below a selection holds of a
// file that user could not have linked is recorded with its status but
// kept from the backup, named in one Warning however often the scan meets
// it; the user's own file and one they may read and write are read as
// before. The same holds for a file selected by its own name.
TEST_F(ScanTest, AsRootAHardLinkTheFolderOwnerCouldNotHaveMadeKeepsItsContentBack) {
    if (geteuid() != 0) GTEST_SKIP() << "the rule holds for root";
    const uid_t user = 65534;
    testsupport::TempDir outsideDir;
    std::string secret = outsideDir.file("secret"), open = outsideDir.file("open");
    testsupport::writeFile(secret, "root's only");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    testsupport::writeFile(open, "anyone's");
    ASSERT_EQ(chmod(open.c_str(), 0666), 0);
    folder("home");
    ASSERT_EQ(chown(at("home").c_str(), user, user), 0);
    file("home/own", "the user's");
    ASSERT_EQ(chown(at("home/own").c_str(), user, user), 0);
    ASSERT_EQ(::link(at("home/own").c_str(), at("home/own-too").c_str()), 0);
    ASSERT_EQ(::link(secret.c_str(), at("home/planted").c_str()), 0);
    ASSERT_EQ(::link(open.c_str(), at("home/shared").c_str()), 0);

    const struct {
        const char* what;
        std::vector<std::string> selections;
        Paths taken;
    } cases[] = {
        {"its folder, selected twice",
         {at("home"), at("home")},
         {"home/own", "home/own-too", "home/planted", "home/shared"}},
        {"the file by its own name", {at("home/planted")}, {"home/planted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx.selectionDays[DAY_EVERYDAY].entries.clear();
        run("DELETE FROM Files;");
        dbtest::capturedLines().clear();
        for (const std::string& selection : c.selections) select(SEL_INCLUDE, selection);
        scan();
        EXPECT_EQ(waiting(), c.taken);
        EXPECT_TRUE(contentRefusedByScan(at("home/planted")));
        for (const char* read : {"home/own", "home/own-too", "home/shared"})
            EXPECT_FALSE(contentRefusedByScan(at(read))) << read;
        int warnings = 0;
        for (const dbtest::CapturedLine& line : dbtest::capturedLines())
            if (line.level == LOG_WARNING && line.text.find("Not backing up the content of") != std::string::npos) {
                warnings++;
                EXPECT_NE(line.text.find("[" + at("home/planted") + "]"), std::string::npos) << line.text;
            }
        EXPECT_EQ(warnings, 1);
    }

    // The next scan starts afresh.
    unlink(at("home/planted").c_str());
    scan();
    EXPECT_FALSE(contentRefusedByScan(at("home/planted")));
}

TEST_F(ScanTest, PseudoFileSystemsAreNotWalked) {
    if (access("/proc/self", F_OK) != 0) GTEST_SKIP();
    select(SEL_INCLUDE, "/proc/self/fd", 0);
    scan();
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files;"), 0);
}

TEST(ScanDates, DateKeepsHighSecondsAndNanosecondsExactTimeKeepsTicks) {
    struct stat st {};
    st.st_mtim.tv_sec = 1700000000;
    st.st_mtim.tv_nsec = 123456789;
    FileTime seconds = (FileTime)1700000000 * 10000000 + FILETIME_UNIX_EPOCH;
    EXPECT_EQ(scanModifyDate(st), (int64_t)(((uint64_t)seconds & 0xFFFFFFFF00000000ULL) | 123456789u));
    EXPECT_EQ(exactModifyTime(st), seconds + 1234567);
}

TEST_F(ScanTest, FolderWriterInsertsMissingParentsOnceWithTheirIdentities) {
    int64_t own = 0, parent = 0;
    std::string base = at("a/b/");
    ASSERT_EQ(insertFolderinFSDB(&ctx, base.c_str(), &own, &parent, DIRS_FOLDER), 0);
    EXPECT_EQ(own, dbtest::textId(base));
    EXPECT_EQ(parent, dbtest::textId(at("a/")));
    int64_t rows = number("SELECT COUNT(*) FROM Dirs;");
    EXPECT_EQ(number("SELECT parentID FROM Dirs WHERE path='" + at("a/") + "';"), dbtest::textId(root + "/"));
    ASSERT_EQ(insertFolderinFSDB(&ctx, base.c_str(), &own, &parent, DIRS_FOLDER), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Dirs;"), rows);
    // A name with a double quote is found again, byte for byte.
    std::string quoted = at("a/say \"hi\"/");
    ASSERT_EQ(insertFolderinFSDB(&ctx, quoted.c_str(), &own, &parent, DIRS_FOLDER), 0);
    ASSERT_EQ(insertFolderinFSDB(&ctx, quoted.c_str(), &own, &parent, DIRS_FOLDER), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Dirs WHERE name='say \"hi\"';"), 1);
}

// The walk looks a folder's files up in one set read per folder, or, in a
// folder of more entries than a set holds, one by one: either way a second
// scan finds every change (an added file, a changed one, a removed one, a
// rename to a name that sorts elsewhere, a name that differs from a known
// one only in case, a way back into the folder through a link) and leaves
// the same rows.
TEST_F(ScanTest, FolderEntrySetsLeaveTheRowsOfTheLookUpPerFile) {
    const size_t defaultLimit = FolderEntries::limit();
    auto dump = [&](const std::string& sql) {
        std::string out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt); c++) {
                const unsigned char* v = sqlite3_column_text(stmt, c);
                out += v ? reinterpret_cast<const char*>(v) : "NULL";
                out += c + 1 < sqlite3_column_count(stmt) ? "|" : "\n";
            }
        }
        sqlite3_finalize(stmt);
        return out;
    };
    auto round = [&](size_t limit) {
        setFolderEntriesLimit(limit);
        std::filesystem::remove_all(root);
        EXPECT_TRUE(std::filesystem::create_directory(root));
        closeDbHandle(&ctx.fsDb);
        unlink(dbPath.c_str());
        EXPECT_EQ(openFSDB(dbPath.c_str(), &ctx.fsDb, 3, 1), 0);
        ctx.selectionDays[DAY_EVERYDAY].entries.clear();
        folder("f");
        for (const char* name : {"b.txt", "c.txt", "d.txt", "m.txt", "Same.txt"}) file(std::string("f/") + name);
        folder("f/sub");
        file("f/sub/inner.txt");
        link("f/sub/back", "..");
        select(SEL_INCLUDE, root);
        scan();
        markBackedUp(1);

        file("f/a-new.txt");
        file("f/c.txt", "longer content");
        EXPECT_EQ(unlink(at("f/d.txt").c_str()), 0);
        EXPECT_EQ(rename(at("f/m.txt").c_str(), at("f/0-renamed.txt").c_str()), 0);
        file("f/same.txt");
        scan();
        EXPECT_FALSE(ctx.fatalFlag);
        EXPECT_EQ(waiting(), (Paths{"f/a-new.txt", "f/c.txt", "f/0-renamed.txt", "f/same.txt"})) << limit;
        // One file entry per name, however often the walk came by.
        EXPECT_EQ(number("SELECT COUNT(*) FROM (SELECT dirID, name FROM Dirs WHERE type=1 GROUP BY dirID, name "
                         "COLLATE BINARY HAVING COUNT(*) > 1);"),
                  0)
            << limit;
        return dump("SELECT dirID,parentID,fileID,linkID,name,type,permission,path FROM Dirs ORDER BY rowid;") +
               dump("SELECT fileID,dirID,bytes,inodeID,delete_date FROM Files ORDER BY fileID, inodeID;");
    };
    std::string perFile = round(0);
    EXPECT_EQ(round(3), perFile);  // more entries than a set holds
    EXPECT_EQ(round(defaultLimit), perFile);
    setFolderEntriesLimit(defaultLimit);
}

// Below the selection the walk goes from folder to folder through open
// descriptors: a tree deeper than the system's path limit is walked whole,
// its files and links recorded with their own status.
TEST_F(ScanTest, TreesDeeperThanThePathLimitAreWalkedWhole) {
    std::string relative = "d";
    folder(relative);
    int fd = open(at(relative).c_str(), O_RDONLY | O_DIRECTORY);
    while (relative.size() < 5000) {
        std::string name(200, (char)('a' + relative.size() % 26));
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0750), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        relative += "/" + name;
    }
    int f = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0640);
    ASSERT_EQ(write(f, "bottom", 6), 6);
    close(f);
    ASSERT_EQ(symlinkat("deep.txt", fd, "deep-link"), 0);
    struct stat deepFile;
    ASSERT_EQ(fstatat(fd, "deep.txt", &deepFile, 0), 0);
    close(fd);
    select(SEL_INCLUDE, root);
    scan();

    EXPECT_FALSE(dbtest::captured(LOG_ERROR, "Could not open selection"));
    EXPECT_EQ(waiting(), Paths({relative + "/deep.txt"}));
    std::string id = std::to_string(dbtest::textId(at(relative + "/deep.txt")));
    EXPECT_EQ(number("SELECT bytes FROM Files WHERE fileID=" + id + ";"), 6);
    EXPECT_EQ(number("SELECT permission & 511 FROM Files WHERE fileID=" + id + ";"), 0640);
    EXPECT_EQ(number("SELECT ino FROM Files WHERE fileID=" + id + ";"), (int64_t)deepFile.st_ino);
    std::string link = std::to_string(dbtest::textId(at(relative + "/deep-link")));
    EXPECT_EQ(number("SELECT COUNT(*) FROM Links WHERE linkID=" + link + " AND target='deep.txt' AND date!=0;"), 1);
    EXPECT_EQ(number("SELECT permission & 511 FROM Dirs WHERE path='" + at(relative) + "/';"), 0750);
    EXPECT_EQ(deleteTree(at("d").c_str()), 0);
}

// Folders keep their mode and time as last scanned; a version waiting for
// its backup follows the file the latest scan found.
TEST_F(ScanTest, FolderTimesAndTheIdentityOfWaitingFilesFollowTheTree) {
    folder("f");
    file("f/x", "12345");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456700}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    select(SEL_INCLUDE, root);
    scan();
    std::string folderRow = "FROM Dirs WHERE type=0 AND path='" + at("f/") + "';";
    struct stat st;
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(number("SELECT mtime " + folderRow), exactModifyTime(st));
    ASSERT_EQ(stat(at("f/x").c_str(), &st), 0);
    std::string id = std::to_string(dbtest::textId(at("f/x")));
    EXPECT_EQ(number("SELECT ino FROM Files WHERE fileID=" + id + ";"), (int64_t)st.st_ino);

    // Another file of the same size and time takes the place of the waiting
    // one; the folder changes mode and time.
    file("other", "abcde");
    struct timespec same[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, at("other").c_str(), same, 0), 0);
    ASSERT_EQ(rename(at("other").c_str(), at("f/x").c_str()), 0);
    ASSERT_EQ(chmod(at("f").c_str(), 0700), 0);
    times[1].tv_sec = 1650000000;
    ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    scan();
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE fileID=" + id + ";"), 1);
    struct stat now;
    ASSERT_EQ(stat(at("f/x").c_str(), &now), 0);
    EXPECT_EQ(number("SELECT ino FROM Files WHERE fileID=" + id + ";"), (int64_t)now.st_ino);
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(number("SELECT mtime " + folderRow), exactModifyTime(st));
    EXPECT_EQ(number("SELECT permission & 511 " + folderRow), 0700);
    EXPECT_EQ(number("SELECT COUNT(*) " + folderRow), 1);
}

TEST_F(ScanTest, StopDuringTheSelectPassEndsWithoutMergeButClosesThePostThreads) {
    for (int i = 0; i < 5; i++) file("f" + std::to_string(i));
    select(SEL_INCLUDE, root);
    static int items = 0, closes = 0;
    items = closes = 0;
    ScanStatusHooks hooks;
    hooks.scanProgress = [](RunState* c) {
        if (++items == 2) c->interruptedFlag = 1;
        return 0;
    };
    setScanStatusHooks(hooks);
    RunServices s;
    s.portals.closePosts = [](bool) { closes++; };
    setRunServices(s);
    scan();
    resetRunServices();
    setScanStatusHooks(ScanStatusHooks());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files;"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM ScanFileList;"), 2);  // left for the next open to empty
}

// A write of the scan's list that fails (refused, or failing so that SQLite
// ends the pass's transaction on its own, as a full disk can) stops the
// scan with a Fatal Error before the merge: a partial list would have the
// files left out of it taken for deleted, and the run would back up
// nothing while it reported success. Nothing of the catalogue changes.
TEST_F(ScanTest, AFailedWriteOfTheScanListStopsTheScanBeforeTheMerge) {
    struct Case {
        const char* what;
        const char* refusal;
    };
    const Case cases[] = {
        {"the insert fails", "ABORT"},
        {"SQLite ends the transaction", "ROLLBACK"},
    };
    for (const char* f : {"f0", "f1", "f2", "f3", "refused", "f5", "f6"}) file(f);
    select(SEL_INCLUDE, root);
    scan();
    markBackedUp(1);
    ctx.preservedeleted = 0;  // a file missing from the list would be dated deleted
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctx.fatalFlag = 0;
        dbtest::capturedLines().clear();
        file("new");
        closeDbHandle(&ctx.fsDb);
        ASSERT_EQ(openFSDB(dbPath.c_str(), &ctx.fsDb, 3, 1), 0);
        quicken();
        run("DROP TRIGGER IF EXISTS refuse;");  // the stopped scan left its list and the trigger
        run(std::string("CREATE TRIGGER refuse BEFORE INSERT ON ScanFileList WHEN NEW.name='refused' BEGIN SELECT "
                        "RAISE(") + c.refusal + ",'no room'); END;");
        size_t logged = testsupport::readFile(dir.file("run.html")).size();
        doSelections(records(), 0);
        EXPECT_NE(ctx.fatalFlag, 0);
        EXPECT_TRUE(dbtest::captured(LOG_FATAL, "encountered when recording the scanned files in fs.db"));
        EXPECT_EQ(waiting(), Paths{});
        EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE delete_date!=0;"), 0);
        flushLog();
        EXPECT_EQ(testsupport::readFile(dir.file("run.html")).substr(logged).find("encountered during this scan"),
                  std::string::npos);
        ASSERT_EQ(remove(at("new").c_str()), 0);
    }
}

// A scan that records its session in status.db through the status
// writers, its progress rows written by the writer thread.
class ScanWithSession : public ScanFixture {
protected:
    static inline uint64_t progressCalls = 0;
    static inline uint64_t stopAtCall = 0;  // 0: never

    void SetUp() override {
        ScanFixture::SetUp();
        resetStatusForTests();
        progressCalls = stopAtCall = 0;
        ASSERT_EQ(openStatusDB(dir.file("status.db").c_str(), &ctx.statusDb), 0);
        ASSERT_EQ(status_session_start(&ctx, "Backup", "beginning"), 0);
        ScanStatusHooks hooks;
        hooks.sessionStage = status_session_stage;
        hooks.sessionTouch = status_session_touch;
        hooks.selection = status_selection;
        hooks.scan = status_scan;
        hooks.scanProgress = [](RunState* c) {
            if (++progressCalls == stopAtCall) c->interruptedFlag = 1;
            return status_scan_progress(c);
        };
        hooks.progressWriterStart = status_scan_writer_start;
        hooks.progressWriterStop = status_scan_writer_stop;
        setScanStatusHooks(hooks);
    }
    void TearDown() override {
        setScanStatusHooks(ScanStatusHooks());
        resetStatusForTests();
        ScanFixture::TearDown();
    }

    int64_t statusNumber(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(ctx.statusDb.connection, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        int64_t v = -999;
        if (stmt && sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return v;
    }
};

// The threads of this process.
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

TEST_F(ScanWithSession, ScanRowEndsWithTheLastCountAndTheWriterThreadEndsWithTheScan) {
    folder("a");
    folder("b");
    for (int i = 0; i < 400; i++) file((i % 2 ? "a/f" : "b/f") + std::to_string(i));
    select(SEL_INCLUDE, root);
    select(SEL_EXCLUDE, at("b"));
    struct Case {
        const char* name;
        uint64_t stopAt;  // progress call that stops the run; 0: none
    };
    const Case cases[] = {
        {"whole scan (select, merge, deselect)", 0},
        {"stopped in the select pass", 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int threadsBefore = threadCount();
        stopAtCall = c.stopAt ? progressCalls + c.stopAt : 0;
        scan();
        EXPECT_EQ(threadCount(), threadsBefore);
        EXPECT_GT(progressCalls, 239u);
        EXPECT_EQ(statusNumber("SELECT processed FROM Scan;"), (int64_t)progressCalls);
        ctx.interruptedFlag = 0;
    }
}

}  // namespace
