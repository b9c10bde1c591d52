// Who may delete what from a vault: the one decision every deleting path
// asks, and the paths that delete by a name (old archived logs, the day
// folders of the archives) asked in a vault the run found this key's and
// in one it did not.
#include <gtest/gtest.h>

#include <string>

#include "restore/histories.h"
#include "vaults/archives.h"
#include "vaults/deletion.h"
#include "vaults/archive_test_util.h"

using archivetest::exists;

using archivetest::ArchiveFixture;
using testsupport::writeFile;

namespace {

// Only a vault the run found this key's loses anything, and there only
// what evidence shows this installation wrote; a delivered upgrade file is
// no key's history, and goes from any vault once read.
TEST(DeletionDecision, TheVaultMustBeThisKeysAndTheObjectShownToBeThisInstallations) {
    const struct {
        DeletionEvidence evidence;
        bool inThisKeysVault, elsewhere;
    } cases[] = {
        {DELETION_DECIPHERS, true, false},
        {DELETION_OWN_NAME, true, false},        {DELETION_DELIVERED, true, true},
        {DELETION_NOT_SHOWN_OWN, false, false},  {DELETION_UNREAD, false, false},
        {DELETION_KEPT_ASIDE, true, true},       {DELETION_LINK_ITSELF, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((int)c.evidence);
        for (int slot : {0, 3}) {
            RunState run;
            run.keyCheckedSlots = 0xff;  // checked, and not found this key's
            EXPECT_EQ((bool)mayDeleteFromVault(&run, slot, c.evidence), c.elsewhere) << slot;
            run.keyConfirmedSlots = (uint8_t)(1u << slot);
            EXPECT_EQ((bool)mayDeleteFromVault(&run, slot, c.evidence), c.inThisKeysVault) << slot;
            EXPECT_EQ((bool)mayDeleteFromVault(&run, slot ^ 1, c.evidence), c.elsewhere) << "another slot";
            EXPECT_EQ(mayDeleteFromVault(&run, slot, c.evidence).slot(), slot);
        }
    }
    // A block object whose header deciphers is this installation's, damaged
    // or not; one cut short says nothing of the key that wrote it.
    EXPECT_EQ(evidenceOfBlockObject(BLOCK_OBJECT_SOUND), DELETION_DECIPHERS);
    EXPECT_EQ(evidenceOfBlockObject(BLOCK_OBJECT_DAMAGED), DELETION_DECIPHERS);
    EXPECT_EQ(evidenceOfBlockObject(BLOCK_OBJECT_CUT), DELETION_NOT_SHOWN_OWN);
    EXPECT_EQ(evidenceOfBlockObject(BLOCK_OBJECT_UNDECIPHERED), DELETION_NOT_SHOWN_OWN);
}

// The fault: a run whose key check had not found the vault this key's (or
// that never checked it) aged old archived logs and the day folders of the
// archives out of it, though they may be another installation's (a
// reinstall's vault with the first one's folders put back). Now they stay
// there, and go only in a run that found the vault this key's.
class NamedDeletions : public ArchiveFixture {};

TEST_F(NamedDeletions, GoOnlyFromAVaultTheRunFoundThisKeys) {
    std::string logsFolder = local(LAYOUT_LOGS), settings = local(LAYOUT_SETTINGS);
    for (bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed);
        ctx.keyConfirmedSlots = confirmed ? 1 : 0;
        createDirectories(logsFolder.c_str());
        createDirectories((settings + "/17").c_str());
        writeFile(logsFolder + "/20250101-000000.html", "a log older than logdays");
        writeFile(settings + "/17/krels3.ini", "an older day's settings");
        writeFile(ctx.log, "this run");
        EXPECT_EQ(0, archiveLogs(&ctx, 0));
        deleteRemoteNode(&ctx, LAYOUT_SETTINGS);
        EXPECT_EQ(exists(logsFolder + "/20250101-000000.html"), !confirmed);
        EXPECT_EQ(exists(settings + "/17/krels3.ini"), !confirmed);
    }
}

}  // namespace
