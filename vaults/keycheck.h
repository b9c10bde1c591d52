// The check of the installed encryption key against what the vaults hold.
// A backup shares every block it finds stored already: one made with a key
// that does not decipher those blocks records versions that can never be
// restored. And a vault holds one key's objects: another installation of
// this computer (a new disk, a lost install folder) with another key, or
// with none, would write its objects over the first one's under the same
// names, and no key chain could bring that history back. So before a run
// first writes into a vault it deciphers a few of the objects stored there
// with the installed key.
#pragma once

#include <string>

struct EngineContext;

enum KeyCheckVerdict {
    KEY_CHECK_MATCHES,         // stored blocks deciphered with the installed key
    KEY_CHECK_NOTHING_STORED,  // no vault of the check holds a block to check the key against
    KEY_CHECK_UNCHECKED,       // no stored block could be read whole (vaults unreachable, objects
                               // missing or damaged, the catalogue unreadable): not a mismatch
    KEY_CHECK_MISMATCH,        // whole stored blocks do not decipher with the installed key
};

struct KeyCheckOutcome {
    int verdict = KEY_CHECK_NOTHING_STORED;
    // The block that decided (a match or a mismatch): its 64 hex digits and
    // the slot it was read from.
    std::string block;
    int slot = -1;
    int undeciphered = 0;  // whole blocks that did not decipher
    // Vaults (bit n for slot n) whose database names no block and that
    // could not be listed, or whose listed objects could not be read: what
    // they hold is unknown, so nothing may be written there.
    unsigned unjudged = 0;
};

// Deciphers, with the installed key (the context's EKey) as a restore
// would, the first block of a few contents the catalogue names as stored
// block by block: those of the newest versions (the blocks the current
// files share) and the smallest of a sample of all, each read from the
// first vault of `slots` that lists it (bit n for slot n; of those only
// vaults of this run whose database is open), the local vault first, then
// the remote ones by their download figures. A vault whose database names
// no block is judged by the objects it lists (the listing that the run's
// later checks take again, vaults/maintenance.h), the smallest first.
// Within each of these, a block that deciphers settles it; one that does
// not is confirmed on a second one where there is one, so one damaged
// object is not taken for another key; any that is confirmed makes the
// verdict a mismatch. A vault that cannot give an object is passed over.
// Logs nothing above Debug: keyFitsVaultsBeforeWriting says what the
// verdict means for the run.
KeyCheckOutcome checkEncryptionKeyAgainstVaults(EngineContext* ctx, unsigned slots);

// Before a run's first write into the vaults of `slots` that this run has
// not checked yet: the check above. A mismatch is the Fatal Error that
// says how to recover (the key chain the stored backups were made with,
// or a vault of this installation's own), and every vault is left out of
// the run, so that nothing at all reaches one: false. An unjudged vault is
// left out with an Error, and the run goes on into the others; a check
// that could read nothing is a Warning. True when the run may go on.
bool keyFitsVaultsBeforeWriting(EngineContext* ctx, unsigned slots);
