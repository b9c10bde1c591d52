// The key chain file <install>/<name>.key: every credential of an
// installation as protected fields, the eight web portals, the seven remote
// destination slots and the GUI lock, in a fixed 30,936-byte layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct EngineIdentity;
struct EngineSettings;
struct ProtectedField;

constexpr size_t KEYCHAIN_FILE_SIZE = 30936;
constexpr size_t KEYCHAIN_OLD_FILE_SIZE = 30934;  // the layout before lockGUI

// The credentials of the key chain, by the codes setKeyChainValue and
// writeKeyChainFile name them with. A vault slot is no credential: it is
// stored by setKeyChainSlot, so that no number a slot's method may carry
// ever selects a credential.
enum KeyChainCredential : int {
    KEYCHAIN_EKEY = 0,
    KEYCHAIN_SMTP_PASSWORD = 100,
    KEYCHAIN_SHARE_KEY = 101,
    KEYCHAIN_SQL = 102,
    KEYCHAIN_IDENTITY = 104,
    KEYCHAIN_MASTER_KEY = 105,
};
// writeKeyChainFile's code of a rewrite that protects no new entry.
constexpr int KEYCHAIN_NONE = 106;
// The key chain kind of a method-0 slot (setKeyChainSlot), stored without
// password rules.
constexpr int KEYCHAIN_SLOT_METHOD0 = 16;

// readKeyChainFile's result for a key chain written under other key
// material (another keymaterialfiller, another engine name): its identity
// decrypts to no text of the form that was stored.
constexpr int KEYCHAIN_UNDECIPHERABLE = -56;

// "<install>/<name>.key" of the settings.
std::string keyChainPath(const EngineSettings* ctx);
// Whether the name is "<name>YYYYMMDD-HHMMSS.key" for the engine name
// `brand`: an earlier key chain, which every write of the key chain leaves
// beside it.
bool isDatedKeyChainName(std::string_view name, const std::string& brand);

// The key chain holds credentials of the identity (account, computer and
// domain, the keys, the portals' hosts, the slots' hosts and logins) and
// settings (the portals' and slots' other fields, lockGUI): its reader,
// writer and setters take the two records. Their protected fields are
// under the key material of the settings' engine name and portablekey.

// Reads the key chain into the two records. 0; -1 no memory; -50 the file
// cannot be opened; -51 its size cannot be had or is below 2 bytes; -52 the
// type cannot be read; -53 the type is not 0; -54 the count cannot be read;
// -55 the body cannot be read in full; KEYCHAIN_UNDECIPHERABLE (a Fatal
// Error) when a stored identity text (account, computer, domain) does not
// decrypt to a plain name of its stored length in valid UTF-8. Nothing is
// stored on failure.
int readKeyChainFile(EngineSettings* settings, EngineIdentity* identity, const char* path);

// Another computer's key chain (one taken from a vault), to be read into
// scratch records under this installation's key material: the engine name
// and the portable-key setting of `own` are what its fields were written
// under.
struct ForeignKeyChain {
    const EngineSettings* own = nullptr;
    EngineSettings* settings = nullptr;  // the scratch records it is read into
    EngineIdentity* identity = nullptr;
    const char* path = nullptr;
};
// readKeyChainFile's result.
int readForeignKeyChain(const ForeignKeyChain& foreign);

// Writes the whole key chain from the two records (mode 0600, through a
// temporary file), after copying an existing file to the dated copy
// <install>/<name>YYYYMMDD-HHMMSS.key. The identity always holds its
// credentials protected, so `code` and `portalFlag` only name the entry a
// caller has just changed. 0, or -1 when the file cannot be written.
int writeKeyChainFile(const EngineSettings* settings, const EngineIdentity* identity, const char* path, int code,
                      int portalFlag);

// Removes the temporaries that a key chain write which could not finish
// (the process killed, the power lost) left beside the key chain: each is a
// whole key chain in the open, ".<name>.key.XXXXXX" or, of a dated copy,
// ".<name>YYYYMMDD-HHMMSS.key.XXXXXX". One is taken for left over only when
// it is a regular file of one link owned by this user, unchanged for five
// minutes, and no process holds its lock (a live write does); and only
// while the key chain itself is whole, since otherwise it may be the one
// copy of the credentials. The number removed.
int removeStaleKeyChainTemporaries(const EngineSettings* settings);

// What one key chain entry holds; a null text counts as empty, and quotes
// around a text are dropped. A credential uses value (and value2 for the
// SQL password; host, account and value for the identity); a slot uses all
// (value2 its registration host, flags its flag number).
struct KeyChainEntry {
    const char* label = nullptr;
    const char* host = nullptr;
    const char* account = nullptr;
    const char* value = nullptr;
    const char* value2 = nullptr;
    const char* flags = nullptr;
    int dataPort = 0;
    int regPort = 0;
};

// Stores one credential and rewrites <install>/<name>.key. Callers pass
// the credential's own code as `code`, but for the encryption key, whose
// code names the slot (0 to 7) that becomes a folder with it. The writer's
// result, or -1 (encryption key), -2 (share key) when a password rule
// refuses the value, -4 when a value does not fit a protected field, -5 for
// an encryption key's slot outside 0 to 7, KEYCHAIN_NO_SUCH_ENTRY for a
// kind that names no credential. A refused value changes nothing.
int setKeyChainValue(EngineSettings* settings, EngineIdentity* identity, int code, KeyChainCredential kind,
                     const KeyChainEntry& entry);
// Stores vault slot `slot` (1 to 7) of the key chain kind of its storage
// method (keyChainSlotKind, foundation/storage_methods.h: 16 for a method-0
// slot) and rewrites <install>/<name>.key. The writer's result, or -3 when
// the password rules refuse the slot's password, -4 when a value does not
// fit a protected field, -5 for a slot number outside 1 to 7. A refused
// slot changes nothing.
int setKeyChainSlot(EngineSettings* settings, EngineIdentity* identity, int slot, int kind,
                    const KeyChainEntry& entry);
// setKeyChainValue's result for a kind that names no credential.
constexpr int KEYCHAIN_NO_SUCH_ENTRY = -6;

// The encryption key field of a key chain file's image (the file's bytes as
// stored, as an archive of it deciphers to), in the protected form in which
// its payload makes the block key. false when the image is not of the
// layout or too short to hold the field.
bool keyChainImageEncryptionKey(const std::vector<uint8_t>& image, ProtectedField* field);

// What a take-over of another computer's history installs in place of the
// key chain: the installed file's bytes (`image`) with the identity
// (account, computer, domain) and the encryption key of `taken`, each field
// as protected as it stood in the key chain it was read from. Every other
// byte stays the installation's own: its vault slots with their hosts and
// logins, portals, mail and SQL credentials, share and master keys, and
// lock. false (the image unchanged) when it is no key chain of the layout
// long enough to hold those fields.
bool keyChainWithIdentityAndKeyOf(std::string* image, const EngineIdentity& taken);

// Whether `value`, as setKeyChainValue would store it as the encryption key
// (quotes dropped, cut to 512 bytes), is the identity's installed one.
bool isInstalledEncryptionKey(const EngineSettings* settings, const EngineIdentity* identity, const char* value);
// The part of the identity, "account", "computer" or "domain", in which
// the identity `entry` (its account, host the computer and value the
// domain, taken as setKeyChainValue would store them) names another
// computer than `identity`'s current one; null when it names the same.
// Compared without regard to case, as the vault folders named after them
// are.
const char* changedIdentityPart(const EngineIdentity* identity, const KeyChainEntry& entry);
// The protected form in which setKeyChainValue would store `value` as the
// encryption key, so that what it deciphers can be tried before it is
// stored. false when it does not fit a protected field.
bool protectedEncryptionKey(const EngineSettings* ctx, const char* value, ProtectedField* out);

// Stores web portal `portal` (0 to 7) and rewrites the key chain. The
// writer's result, -4 when the host does not fit, -5 for another portal.
int write_portal(EngineSettings* settings, EngineIdentity* identity, int portal, int protocol, int port,
                 int version, const char* host, int verifyPeer, int verifyHost);

// 1 when `value`, as setKeyChainValue would store it as the encryption key
// (quotes dropped), follows the rules of a key (checkPasswordRules with the
// installation's shortest key length), else 0 after the message.
int checkEncryptionKeyRules(const EngineSettings* settings, const char* value);

// 1 when the text is allowed as a key or password (length within the
// bounds, none of " ' \ ` |), else 0 after a message on standard output.
int checkPasswordRules(const char* text, long minLength, long maxLength);

// Prints the key chain for "-keys"; values only with `withSecrets`.
void dumpKeyChain(const EngineSettings* settings, const EngineIdentity* identity, int withSecrets);
