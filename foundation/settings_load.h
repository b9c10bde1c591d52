// The start-up load of a run's configuration (defaults, install paths, key
// chain, computer facts, settings file, derived names, work folders, log
// path, public address, databases), the work folders, and the files the
// load installs beside the programs (CA bundle, legal texts).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct EngineContext;
struct EngineIdentity;
struct EngineSettings;

// Fills the context for a run. `toolRun` is 1 for tool commands;
// `dbFolder` names the folder of fs.db and the vault databases (null or
// empty: the install folder). With both restore texts given and not empty
// the load works for a restore of that computer's backups: the texts are
// exchanged with the context's domain and computer. Returns 0; -1, -2, -3
// or -100 - n from the settings file (n values refused: for an engine
// command the load then goes on as far as the run needs to record the
// refusal, its log and status.db, and leaves every vault out of the run;
// see settingNotes); -1 and -50 to -56 from the key chain;
// -7 no organization; -14, -12, -16 a database could not be opened; -800
// the logs or cache folder could not be made. What the folders decide for
// the run (a fallback cache or logs folder, the local vault or the
// auxiliary mirror off) goes into the run state and the derived folders,
// never into the settings: the writer saves what the user set.
int readINI(EngineContext* ctx, int toolRun, const char* dbFolder, std::string* restoreDomain,
            std::string* restoreComputer, int* folderProblem, int* localOff);

// The load's result when only the logs or cache folder could not be made:
// everything else is loaded, and the run's preamble ends the run itself.
constexpr int SETTINGS_LOAD_FOLDER_PROBLEM = -800;

// The load's results of a database it could not open (status.db, fs.db, a
// vault database); the run state's databaseProblem says why.
constexpr int LOAD_STATUS_DB_FAILED = -14;
constexpr int LOAD_FS_DB_FAILED = -12;
constexpr int LOAD_VAULT_DB_FAILED = -16;
bool isDatabaseLoadFailure(int code);

// Leaves every vault out of the run (none is reached, nothing written or
// read there): a command that does not run but records its session.
void leaveEveryVaultOut(EngineContext* ctx);

// What a failed load's result means, naming the file concerned, for the
// message of a run that cannot go on ("the key chain file [...] cannot be
// opened").
std::string settingsLoadProblem(const EngineSettings* ctx, int code);

// The daemon's load of its settings and identity: what readINI does up to
// the point where an engine run begins (reset, identity, key chain,
// computer facts, settings file, GUI port, layout texts, work folders,
// selection file path) and nothing of the run: no legal texts, billing
// code, run log, public address, restore mode or database, and the key
// chain is never rewritten. A logs folder that cannot be made is left as it
// is, and a vault that cannot be reached stays on in the settings, which
// show what the user set (the engine decides that per run). `mustExist` 1:
// a missing settings file gives -1. *portFromSettings tells whether the
// settings file named GUITCP itself (else it came from the prefs or 3443).
// 0, -1, -7, the key chain reader's or the parser's code. A file that
// refuses values (-100 - n) is loaded whole all the same, with defaults in
// place of the refused values (settingNotes names them): the daemon keeps
// its schedule and its GUI, and says why the settings are refused.
int readDaemonINI(EngineSettings* settings, EngineIdentity* identity, int mustExist, bool* portFromSettings);

// Resets the settings and the identity for a new load: frees the selection
// lists, clears the logger's paths, debug switch and fatal flag, zero-fills
// both records, then sets the day flags, a default start time and the
// pause windows (09:00). Defined beside freeINI (foundation/context.cpp),
// which resets a run context's settings and identity with it; the daemon
// resets its record with it.
void resetSettingsAndIdentity(EngineSettings* settings, EngineIdentity* identity);

// Makes the logs, cache, auxiliary, plugins and local vault folders. 0, or
// the code of the failing step (1 logs, 2 cache, 4 auxiliary, 5 to 12 the
// local vault's folders). *errorNumber gets the last creation's errno and
// *folderTried the folder whose creation failed. A logs or cache folder
// that cannot be made gets a fallback (logsFallback, cacheFallback); an
// auxiliary folder turns the mirror off for the run (auxiliaryOverride).
int prepareWorkFolders(EngineContext* ctx, int unused, int* errorNumber, std::string* folderTried);

// Plain ASCII lower-casing in place.
void lowerCaseText(std::string* text);

// Makes <install>/<name>.crt hold the built-in CA bundle: 0 or errno. A
// file of the bundle's size, or one that begins with the built-in bundle, is
// left as it is, so that certificates appended after the bundle stay
// trusted.
int installCABundle(const EngineSettings* ctx);
// True when the file begins with the built-in bundle.
bool caBundleIsCurrent(const char* path);
size_t caBundleLength();

// Writes LEGAL.TXT and LICENSE.TXT into the install folder.
void installLegalTexts(const EngineSettings* ctx);

// Process-wide texts set by the load: this computer's name and workgroup as
// the system reports them, and <name>/<account> in lower case.
extern std::string systemComputerName;
extern std::string systemWorkgroup;
extern std::string accountRoot;

// The load opens its databases through the run's services
// (databases.open of foundation/services.h: status.db, fs.db with dbjournal
// and conservememory, the vault database of a slot), which save each and
// keep its handle in the context (statusDb, fsDb, vaultDb[slot]); with the
// default nothing is opened. Before fs.db, the databases of an older layout
// are archived into the vaults (databases.archiveLegacy), after which the
// load starts again.
enum LoadDatabaseKind : int { LOAD_STATUS_DB = 0, LOAD_FS_DB = 1, LOAD_VAULT_DB = 2 };

// Checked before a run as root loads anything, as sshd checks its files:
// the install folder, the settings file, the pending settings file and the
// key chain must each be owned by root and not writable by group or others,
// since their before and after commands would otherwise run as root for
// anyone who can write there. Empty when the installation may be used (or
// `runningAs` is not root); else the message that names the first file at
// fault and its fix.
std::string installationProblem(uid_t runningAs);

// At every settings load of a run as root with a local vault: a Warning for
// each folder of the local vault (the vault folder and the levels of its
// layout below it) and for the auxiliary folder (when turned on) that a
// user other than root owns, or that group or others may write. Such a user
// can change what the vault holds; the engine works below those folders
// without following links, so they cannot lead it elsewhere, but the
// vault's content is theirs to spoil. One Warning more for the vault folder
// and for the auxiliary folder when a folder above it (along its path, or
// the path it resolves to) is another user's or others may write it (and
// it is not sticky): that user can put another folder or a link in the
// vault's place before a run takes it (a run holds the folder it found
// from then on). Nothing when `runningAs` is not root. Returns the number
// of Warnings.
int warnAboutSharedVaultFolders(const EngineSettings* ctx, uid_t runningAs);

