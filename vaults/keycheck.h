// The check of the installed encryption key against what this installation
// stored. A backup shares every block it finds stored already: one made with
// a key that does not decipher those blocks records versions that can never
// be restored, and nothing says so until a restore is needed. So a backup
// deciphers one small stored block first, before it writes anything.
#pragma once

#include <string>

struct EngineContext;

enum KeyCheckVerdict {
    KEY_CHECK_MATCHES,         // a stored block deciphered with the installed key
    KEY_CHECK_NOTHING_STORED,  // no vault of the run lists a version stored block by block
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
};

// Reads the smallest of a few versions the catalogue names as stored block
// by block (one object in the usual case) from the vaults of `slots` (bit n
// for slot n; of those, only vaults of this run whose database is open),
// the local vault first, then the remote ones by their download figures,
// and deciphers it with the installed key as a restore would. A block that
// does not decipher is confirmed on a second content when the catalogue
// names one, so one damaged object is not taken for a changed key. A vault
// that cannot give the object is passed over (a Debug line); when none
// could, the verdict is KEY_CHECK_UNCHECKED. Logs nothing above Debug: the
// caller says what the verdict means for its run.
// The key tried is the context's EKey.
KeyCheckOutcome checkEncryptionKeyAgainstVaults(EngineContext* ctx, unsigned slots);
