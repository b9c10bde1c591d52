/*
 * Checks how exclusion and no-compress patterns change the version rows a scan leaves in the
 * catalogue. The fixture lays out four files and selects their tree; a test adds patterns, scans,
 * and reads the rows back. Where stored versions matter, markBackedUp turns the waiting rows
 * (inodeID 0) into stored ones between two passes.
 */
#include <gtest/gtest.h>

#include "catalogue/filters.h"
#include "catalogue/scan_test_util.h"

using scantest::ScanFixture;
using Paths = std::set<std::string>;

namespace {

class FilterTest : public ScanFixture {
protected:
    void SetUp() override {
        // Must come first: it makes the tree folder that file() writes into and sets root.
        ScanFixture::SetUp();
        file("x.tmp");
        file("x.tmpl");
        file("p.jpg");
        file("q.txt");
        select(SEL_INCLUDE, root);
    }
};

TEST_F(FilterTest, ExclusionPatternsDeselectMatchingWaitingVersionsOnce) {
    select(SEL_EXCLUDE_PATTERN, "\\.tmp$");
    select(SEL_EXCLUDE_PATTERN, "x\\.tm");  // matches x.tmp a second time
    select(SEL_EXCLUDE_PATTERN, "(");       // does not compile: never used
    scan();
    // x.tmpl escapes the first pattern through its $ and falls only to the second, unanchored one.
    EXPECT_EQ(waiting(), (Paths{"p.jpg", "q.txt"}));
    EXPECT_TRUE(dbtest::captured(LOG_WARNING, "Ignoring selection pattern [(]"));
    EXPECT_FALSE(ctx.fatalFlag);
}

TEST_F(FilterTest, ExclusionAppliesOnlyToVersionsWaitingForBackup) {
    scan();
    markBackedUp(1);
    select(SEL_EXCLUDE_PATTERN, "\\.tmp");
    scan();
    // Nothing new: the stored versions stay as they are.
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE shareBytes=-1 AND inodeID!=0;"), 4);
}

TEST_F(FilterTest, ExclusionCallsOffAForcedBackupOfTheFile) {
    scan();
    markBackedUp(1);
    select(SEL_EXCLUDE_PATTERN, "\\.tmp$");
    forcedFullBackup = 1;
    scan();
    EXPECT_EQ(paths("force_backup=1"), (Paths{"x.tmpl", "p.jpg", "q.txt"}));
    // Forcing marks the four existing rows and adds no versions.
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files;"), 4);
}

TEST_F(FilterTest, NoCompressPatternsClearCompressionOnEveryVersion) {
    scan();
    markBackedUp(1);
    file("p.jpg", "changed");
    select(SEL_NOCOMPRESS, "\\.jpg$");
    scan();
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files;"), 5);
    EXPECT_EQ(paths("compress=0"), (Paths{"p.jpg"}));
    // paths() folds both versions of p.jpg into one name, so the rows are counted too: 2 at 0, the
    // other 3 at the fixture's 5.
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE compress=0;"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE compress=5;"), 3);
}

// A version the pass cannot name (its name row is gone from the catalogue)
// is only dropped while it waits for backup: the stored one still restores.
TEST_F(FilterTest, NoCompressDropsOnlyTheWaitingVersionOfAFileItCannotName) {
    scan();
    markBackedUp(1);
    file("p.jpg", "changed");
    scan();
    std::string id = std::to_string(number("SELECT fileID FROM Dirs WHERE type!=0 AND name='p.jpg';"));
    ASSERT_EQ(number("SELECT COUNT(*) FROM Files WHERE fileID=" + id + ";"), 2);
    run("DELETE FROM Dirs WHERE type!=0 AND fileID=" + id + ";");

    select(SEL_NOCOMPRESS, "\\.(jpg|txt)$");
    // Run alone, without a new walk of the tree, where p.jpg still exists.
    doNoCompress(records());
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE fileID=" + id + " AND inodeID!=0;"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files WHERE fileID=" + id + " AND inodeID=0;"), 0);
    EXPECT_EQ(paths("compress=0"), (Paths{"q.txt"}));
    // Five rows less the waiting p.jpg.
    EXPECT_EQ(number("SELECT COUNT(*) FROM Files;"), 4);
    EXPECT_FALSE(ctx.fatalFlag);
}

}  // namespace
