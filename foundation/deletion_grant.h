// A grant to delete from a vault. Every delete in vault code passes one
// decision, mayDeleteFromVault (vaults/deletion.h), and the functions that
// delete there (vault_delete of storage/slots.h, local_remove_folder of
// storage/local.h, removeEntryBeneath of foundation/beneath.h) take its
// answer as this grant: a path that never asked has none to give them.
// Only mayDeleteFromVault issues one (its constructor is private, and the
// one friend that makes it is defined in vaults/deletion.cpp alone; the
// build refuses its name anywhere else, cmake/check_vault_deletes.sh).
//
// This header is low enough for storage/ and foundation/ to take it; it
// decides nothing itself.
#pragma once

class DeletionGrant {
public:
    // True when the delete was granted, so that
    // `if (!mayDeleteFromVault(...))` reads as it always did.
    explicit operator bool() const { return granted_; }
    // The slot the grant was asked for: a delete in another slot refuses it.
    int slot() const { return slot_; }

private:
    DeletionGrant(int slot, bool granted) : slot_(slot), granted_(granted) {}
    friend DeletionGrant issueDeletionGrant(int slot, bool granted);

    int slot_;
    bool granted_;
};
