/*
 * Checks how a context turns into vault folder paths, day folders, database names and the choice
 * of slots a run works on. Each test starts from the context the shared fixture prepares and
 * changes only the fields its case needs. Slot 0 is the local vault, so its paths carry the
 * vault's root in front, while remote slots get the relative text alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive_test_util.h"
#include "foundation/context.h"
#include "vaults/layout.h"

namespace {

using archivetest::ArchiveFixture;

class LayoutTest : public ArchiveFixture {};

TEST_F(LayoutTest, EveryKindInTheLocalVaultAndRemote) {
    const char* kinds[LAYOUT_KIND_COUNT] = {"vault",    "logs",         "upgrade", "meta",
                                            "settings", "registration", "storage", "keys"};
    for (int k = 0; k < LAYOUT_KIND_COUNT; k++) {
        SCOPED_TRACE(kinds[k]);
        std::string text = std::string("krels3/acme/") + kinds[k] + "/workgroup/studio-mac";
        EXPECT_STREQ(kinds[k], layoutKindName(k));
        EXPECT_EQ(text, vaultKindFolder(&ctx, 3, k));
        EXPECT_EQ(vault + "/" + text, vaultKindFolder(&ctx, 0, k));
    }
    // The count is one past the last kind; an index outside the range, above or below, gives empty
    // text.
    EXPECT_STREQ("", layoutKindName(LAYOUT_KIND_COUNT));
    EXPECT_EQ("", vaultKindFolder(&ctx, 1, -1));

    // A text written with backslashes addresses the same folder.
    ctx.layoutPath[LAYOUT_META] = "krels3\\acme\\meta\\workgroup\\studio-mac";
    // The root now ends in a slash, and the joined path must still have just one there.
    ctx.vault = vault + "/";
    EXPECT_EQ("krels3/acme/meta/workgroup/studio-mac", vaultKindFolder(&ctx, 2, LAYOUT_META));
    EXPECT_EQ(vault + "/krels3/acme/meta/workgroup/studio-mac", vaultKindFolder(&ctx, 0, LAYOUT_META));
}

TEST_F(LayoutTest, DayFoldersAndDatabaseNames) {
    EXPECT_EQ("a/b/05", dayFolder("a/b", 5));
    EXPECT_EQ("a/b/31", dayFolder("a/b", 31));
    EXPECT_EQ(5u, todayDayOfMonth());  // the fixture's clock: 2026-05-05 UTC

    ctx.rmethod[3] = METHOD_S3;
    EXPECT_EQ("vault0000.db", vaultDatabaseName(&ctx, 0));
    // The leading 03 is the slot.
    EXPECT_EQ("vault0301.db", vaultDatabaseName(&ctx, 3));
}

TEST_F(LayoutTest, SlotsVisitedAndInUse) {
    EXPECT_TRUE(archiveVisitsSlot(&ctx, &ctx, 0));
    EXPECT_TRUE(archiveSlotInUse(&ctx, &ctx, 0));
    ctx.vault.clear();  // no local vault folder: nothing lands at the root
    EXPECT_FALSE(archiveVisitsSlot(&ctx, &ctx, 0));
    EXPECT_FALSE(archiveSlotInUse(&ctx, &ctx, 0));

    ctx.rflags[2] = 1;       // enabled, not in the mask: left out of the run
    ctx.rflags[3] = 1;       // enabled and in the mask
    // Slot n has bit n - 1, so this mask, 12, names slots 3 and 4.
    ctx.rindices = 1u << 3 | 1u << 2;  // slot 4 in the mask, not enabled
    EXPECT_FALSE(archiveVisitsSlot(&ctx, &ctx, 2));
    EXPECT_FALSE(archiveSlotInUse(&ctx, &ctx, 2));
    EXPECT_TRUE(archiveVisitsSlot(&ctx, &ctx, 3));
    EXPECT_TRUE(archiveSlotInUse(&ctx, &ctx, 3));
    // A visit needs both the flag and the mask bit, but the mask bit alone makes a slot count as
    // in use.
    EXPECT_FALSE(archiveVisitsSlot(&ctx, &ctx, 4));
    EXPECT_TRUE(archiveSlotInUse(&ctx, &ctx, 4));
    EXPECT_FALSE(archiveVisitsSlot(&ctx, &ctx, 8));
}

}  // namespace
