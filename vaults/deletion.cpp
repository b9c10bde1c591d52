#include "vaults/deletion.h"

#include "foundation/run_state.h"
#include "storage/slots.h"

bool vaultJudgedThisKeys(const RunState* run, int slot) {
    return run && slot >= 0 && slot < SLOT_COUNT && ((run->keyConfirmedSlots >> slot) & 1u) != 0;
}

// The grant's one maker (foundation/deletion_grant.h): defined here alone,
// and called by mayDeleteFromVault alone.
DeletionGrant issueDeletionGrant(int slot, bool granted);
DeletionGrant issueDeletionGrant(int slot, bool granted) {
    return DeletionGrant(slot, granted);
}

namespace {

bool evidenceSuffices(const RunState* run, int slot, DeletionEvidence evidence) {
    switch (evidence) {
    case DELETION_DELIVERED:
    case DELETION_KEPT_ASIDE:
    case DELETION_LINK_ITSELF:
        return true;
    case DELETION_DECIPHERS:
    case DELETION_OWN_NAME:
        return vaultJudgedThisKeys(run, slot);
    case DELETION_NOT_SHOWN_OWN:
    case DELETION_UNREAD:
        return false;
    }
    return false;
}

}  // namespace

DeletionGrant mayDeleteFromVault(const RunState* run, int slot, DeletionEvidence evidence) {
    return issueDeletionGrant(slot, evidenceSuffices(run, slot, evidence));
}

DeletionEvidence evidenceOfBlockObject(BlockObjectState state) {
    switch (state) {
    case BLOCK_OBJECT_SOUND:
    case BLOCK_OBJECT_DAMAGED:
        return DELETION_DECIPHERS;
    // A cut object's header was never deciphered: it says nothing of the
    // key that wrote it.
    case BLOCK_OBJECT_CUT:
    case BLOCK_OBJECT_UNDECIPHERED:
        return DELETION_NOT_SHOWN_OWN;
    }
    return DELETION_NOT_SHOWN_OWN;
}
