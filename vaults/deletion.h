// Who may delete what from a vault. Whoever can write a vault can put
// objects there that this installation never wrote: an administrator's
// older copy put back beside a reinstall's, another installation of the
// same computer with another key, a shared bucket. Such an object is named
// by no database of this installation, just like this installation's own
// orphans (a block whose rows retention dropped while its object could not
// be deleted), so "no database names it" is no evidence that it may go.
//
// A run deletes an object only on evidence that this installation wrote
// it, and only in a vault the key check judged to be this key's
// (vaultOwnerOf of vaults/keycheck.h, RunState::keyConfirmedSlots). Every
// path that deletes from a vault asks mayDeleteFromVault, with the
// evidence it holds for the object, and hands its answer, a DeletionGrant
// (foundation/deletion_grant.h), to the function that deletes: those take
// nothing else, and a raw delete in vault code does not build
// (cmake/check_vault_deletes.sh).
#pragma once

#include "foundation/deletion_grant.h"
#include "storage/blockobject.h"

struct RunState;

// What a deleting path knows of the object it would delete.
enum DeletionEvidence {
    // Read whole, and its header deciphers with this key: this
    // installation wrote it, even when its content is damaged.
    DELETION_DECIPHERS,
    // A name only this installation gives, in this computer's own folder
    // of the vault (an archived run log, a dated day folder of its own
    // archives), or an engine's temporary file no write can still hold.
    DELETION_OWN_NAME,
    // A file the provider put in this computer's upgrade folder for it,
    // taken or refused by this run: no key's history, whoever's vault it is.
    DELETION_DELIVERED,
    // Its bytes are stored under a kept-aside name beside it and were read
    // back from there equal: nothing is lost when its own name goes,
    // whoever's vault it is.
    DELETION_KEPT_ASIDE,
    // A link, removed itself (never what it points to): it holds no bytes
    // of any history, whoever's vault it is.
    DELETION_LINK_ITSELF,
    // Nothing shows this installation wrote it: read whole, and its header
    // does not decipher with this key (or it is not the length its header
    // announces), or a name outside this computer's own folders. It may
    // be another installation's.
    DELETION_NOT_SHOWN_OWN,
    // It could not be read: nothing is known of it.
    DELETION_UNREAD,
};

// Whether the run judged the slot's vault to be this key's: the only
// vaults it deletes from.
bool vaultJudgedThisKeys(const RunState* run, int slot);

// Whether the run may delete an object of the slot on that evidence: the
// vault judged this key's, and evidence that this installation wrote it;
// in any vault, a delivered upgrade file, an object whose bytes stand
// under its kept-aside name, a link. The grant, granted or refused, for
// that slot: the one way to a delete in vault code.
DeletionGrant mayDeleteFromVault(const RunState* run, int slot, DeletionEvidence evidence);

// The evidence a block object's bytes give, as judgeBlockObject found them.
DeletionEvidence evidenceOfBlockObject(BlockObjectState state);
