// The folders of a vault. Every vault keeps one computer's data in eight
// folders <name>/<account>/<kind>/<domain>/<computer>, whose texts the
// settings load builds into the settings (layoutPath, indexed by
// LayoutKind). A remote slot uses a text as it stands; the local vault
// (slot 0) puts its folder in front. Dated copies go into day folders
// <folder>/<DD>, DD the day of the month in local time.
#pragma once

#include <string>

struct EngineIdentity;
struct EngineSettings;
struct RunState;

// The kind's folder name ("vault", "logs", ..., "keys"); "" outside 0-7.
const char* layoutKindName(int kind);

// The layout text of the kind with every backslash turned into a slash; ""
// outside 0-7.
std::string layoutText(const EngineSettings* settings, int kind);

// Where a slot keeps the kind: <local vault folder>/<text> for slot 0, the
// bare text for slots 1-7.
std::string vaultKindFolder(const EngineSettings* settings, int slot, int kind);

// The account's folder of the kind in the slot, every computer of the
// account below it: "<name>/<account>/<kind>" in lower case, backslashes
// turned into slashes (the local vault's folder in front for slot 0). The
// account is the identity's.
std::string accountKindFolder(const EngineSettings* settings, const EngineIdentity* identity, int slot, int kind);
// One computer's folder of the kind: "<account kind folder>/<domain>/<computer>",
// domain and computer lower-cased.
std::string computerKindFolder(const EngineSettings* settings, const EngineIdentity* identity, int slot, int kind,
                               const std::string& domain, const std::string& computer);

// Makes a folder of the local vault with its missing levels, below the
// vault folder without following a link (a link there is an Error naming
// it), in the run's local vault. 0, or the error number.
int makeLocalVaultFolder(const EngineSettings* settings, const RunState* run, const std::string& folder);

// Whether the local vault's block folder holds no block object (a name of
// 64 lower-case hex digits), read beneath the vault folder without
// following a link; a block folder that cannot be opened holds none. The
// listing stops at the first object.
bool localVaultHoldsNoBlock(const EngineSettings* settings);

// "<folder>/<DD>".
std::string dayFolder(const std::string& folder, unsigned day);
// Today's day of the month, local time.
unsigned todayDayOfMonth();

// The slots the archives visit: slot 0 when local backup is on in this run
// (localVaultNow) and a local vault folder is set; slot k (1-7) when its
// enabled flag (bit 0) is set and it is still in the remote-slot mask (not
// left out of the run).
bool archiveVisitsSlot(const EngineSettings* settings, const RunState* run, int slot);
// The slots in use, whose vault databases are archived: slot 0 as above;
// slot k when it is listed in the remote-slot mask.
bool archiveSlotInUse(const EngineSettings* settings, const RunState* run, int slot);

// "vault%02u%02u.db" with the slot and its storage method.
std::string vaultDatabaseName(const EngineSettings* settings, int slot);
