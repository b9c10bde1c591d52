// A delete a test makes itself to set its scene (an object lost behind the
// engine's back, a name freed for a planted one): vault_delete and
// removeEntryBeneath take only a grant of mayDeleteFromVault, and the test
// asks for one on the evidence that needs no run, as a delivered upgrade
// file's.
#pragma once

#include "vaults/deletion.h"

namespace testsupport {

inline DeletionGrant testDeletionGrant(int slot = 0) {
    return mayDeleteFromVault(nullptr, slot, DELETION_DELIVERED);
}

}  // namespace testsupport
