// The settings file <install>/<name>.ini: "key = value" lines read into the
// settings record (EngineSettings), and the writer that puts the record back
// in commented sections. The pending-settings file <name>.inip has the same
// format.
#pragma once

#include <climits>
#include <string>
#include <vector>

struct EngineIdentity;
struct EngineSettings;
struct RunState;

// Reads the settings file at `path` into the settings. 0 on success (an
// empty file too); -1 the file cannot be opened; -2 no memory; -3 nothing
// could be read; -100 - n when n errors were counted (bad values and
// unknown keys; every good value is stored all the same). A UTF-16
// settings file is rewritten in UTF-8 afterwards (writeINI of the settings
// and the identity).
int parseINI(EngineSettings* settings, const EngineIdentity* identity, const char* path);

// The values a number of the settings may take: those the engine can
// compute with (a count of days whose ticks a date holds, a port, a level).
// The reader, "-settings", the GUI and a settings file from a vault refuse
// a value outside with an Error that names the setting and the range; a
// switch or a code that the engine only compares takes any int.
struct NumberRange {
    int min = INT_MIN;
    int max = INT_MAX;
    // The range holds the value's size, whatever its sign (the row reads
    // the sign: retention drops it, logdays keeps the logs for ever).
    bool bySize = false;
    // A value outside becomes the nearest end, without an Error.
    bool clamps = false;
    // A value past the top is taken as the top, with a Warning: the
    // setting keeps longer the larger it is, and its top keeps everything
    // (retention), so a larger value asks for nothing the top does not
    // give. A value below the bottom is still refused.
    bool pastTopIsTop = false;
};
// Whether the range takes `value` (a clamping range takes every value, a
// range whose top holds every larger value those too).
bool numberInRange(const NumberRange& range, long long value);
// What a range keeps of a value it takes: the nearest end for a clamping
// range, the top (with the value's sign) for one past the top of a range
// whose top holds it, else the value.
int numberKept(const NumberRange& range, long long value);
// The range as messages name it: "[1..10675199]".
std::string rangeText(const NumberRange& range);

// The range of the setting `key` (matched as the reader matches it); any
// int for a key that takes no number.
NumberRange settingRange(const char* key);
// The name of the setting `key` sets (matched as the reader matches it,
// so an abbreviation names its setting); empty for a key no setting takes.
std::string settingName(const char* key);

// Stores one setting. Returns 1 when the key was stored or is one that is
// accepted and ignored; 0 for an unknown key (*known = 0) or for lockGUI
// when the key chain already set it (*known = 1). Bad values raise
// *errors and log a Fatal Error naming `path`.
int applyINIKey(EngineSettings* ctx, const char* key, const char* value, int* errors,
                const char* path, int* known);

// True when the settings-file key `key` (matched as the reader matches it,
// so an abbreviation counts) names a setting that decides what runs as
// root or whom the engine trusts: the commands, the upgrade server and its
// key, the registration hosts (which are given the keys), the GUI's lock
// and users, the key material. Neither a settings file
// from a vault nor the management portal may change those. *name (may be
// null) gets the setting's name.
bool isProtectedSetting(const char* key, std::string* name);

// A settings file offered from elsewhere, to be merged into the installed
// one.
struct SettingsOffer {
    const char* offeredPath = nullptr;
    const char* installedPath = nullptr;  // the installation's own file (may be missing)
    const char* source = nullptr;         // where it came from, for the messages: "a vault"
    // The settings the installation runs with, loaded from that file (may
    // be null): a setting the file does not name has there the value the
    // load gave it (the cache and logs folders in the install folder, the
    // bill code, the GUI port of the prefs), which is its installed value.
    const EngineSettings* installedLoaded = nullptr;
};

// What the merge gives.
struct SettingsMerge {
    std::string text;  // the installed file's text with the offered changes it may take
    int taken = 0;     // settings that take the offered value
    int refused = 0;   // settings kept at their installed value, each an Error
    std::vector<std::string> refusals;  // the text of each of those Errors
};

// The code of an offered settings file with a control character in a key
// or a value.
constexpr int SETTINGS_CONTROL_CHARACTER = -4;

// Merges a settings file from a vault into the installed one. Only the
// settings whose table row lets a vault set them take the offered value
// (those that shape when and how backups run; the ones that say how much
// history is kept only towards more of it); every other setting the file
// gives another value than the installed one, and every key the reader
// does not know, is an Error naming it and `source`, and keeps the
// installed value. An offered value that is the one the installation
// runs with already changes nothing, and is neither taken nor refused.
// The text is built from the installed file's, so it
// holds no line the installed file did not have but those of the settings
// taken. 0 and *merge; otherwise nothing is to change: the parseINI code
// of an offered file that cannot be read or does not load (on a scratch
// record), SETTINGS_CONTROL_CHARACTER (an Error names the key), or the
// code of an installed file that cannot be read.
int mergeOfferedSettings(const SettingsOffer& offer, SettingsMerge* merge);

// Whether a load result is the parser's count of refused values (-100 - n).
bool isSettingsRefusal(int code);

// What the settings file's refused values are, for a message: "the
// settings file [<file>] refuses retention [thirty] (retention cannot be
// zero)", each refused value named with its reason; empty when the reader
// refused none.
std::string settingsRefusalText(const EngineSettings* settings);

// The GUI's lock, lockGUI: 0 open; 1 a token for the protected requests;
// 2 the host token for them.
constexpr int GUI_LOCK_STRICTEST = 2;
// The lock a value of lockGUI asks for: 0 and 1 as they are, any other
// value the strictest, so that a value no level has never opens the GUI.
int guiLockLevel(int lockGUI);
// The lock could not be read (`detail` says why, `file` names where):
// lockGUI becomes the strictest, and the settings keep why for the status
// page (guiLockNote) as a Warning of theirs.
void keepStrictestGuiLock(EngineSettings* settings, const std::string& file, const std::string& detail);
// Why the GUI's lock is not what the settings file gives: the lock is
// kept at its strictest for a value that cannot be read, or the key
// chain's lock holds over the file's; each note names the file, the lock
// kept and how to change it. Empty when lockGUI is as the files give it.
std::string guiLockNote(const EngineSettings* settings);
// How the user changes the GUI's lock, for the notes above.
std::string guiLockChangeHint(const EngineSettings* settings);
// A lock the user has just chosen (the GUI, -settings): the key chain's
// own from now on, which its next write stores; the notes about the lock
// no longer hold.
void setGuiLock(EngineSettings* settings, int level);
// Whether the key (as the reader takes it) is lockGUI, which the key chain
// keeps and the settings file only gives while the key chain holds none.
bool isGuiLockSetting(const char* key);
// -settings lockGUI <level>: a level of 0 to 2 (nothing else) becomes the
// key chain's lock, read again and written with it. 0; GUI_LOCK_REFUSED
// for a value that is no level, or the key chain reader's or writer's
// code; *why says why in words. The settings file is the caller's to
// write: its own lockGUI line would otherwise give the lock again where
// the key chain now holds none.
constexpr int GUI_LOCK_REFUSED = -1;
int setGuiLockSetting(EngineSettings* settings, EngineIdentity* identity, const std::string& value, std::string* why);

// Whether the reader refused the setting `key` (its table name) in the
// file: a run then does not use what the settings hold for it.
bool settingRefused(const EngineSettings* settings, const char* key);

// The refused values a rewrite by writeINI would keep (those no later line,
// command or GUI change has set since): 0 when the written file loads.
int refusedSettingsKept(const EngineSettings* settings);
// Those values for a message, "the settings file [<file>] still refuses
// retention [thirty] (retention cannot be zero)"; empty when none is kept.
std::string keptRefusalsText(const EngineSettings* settings);

// Logs the reader's notes again, where the run now has a log: the
// Warnings (refused false) or the refusals (refused true, as Fatal Errors).
void logSettingNotes(const EngineSettings* settings, bool refused);

// A GUI change of a setting the file refused: a posted value other than
// the one `before` held in its place mends it (the file then gets the
// posted value); one left as it was keeps the refused value for the
// writer.
void forgetMendedRefusals(EngineSettings* next, const EngineSettings& before);

// Reads only keymaterialfiller and masterkeychar from the settings file at
// `path` into the settings (the key chain cannot be read without them).
// Quiet: bad values and a missing file leave the defaults. Their defaults
// are DEFAULT_KEY_MATERIAL_FILLER and DEFAULT_MASTER_KEY_CHAR (aes.h);
// every stored key chain and block depends on them, so they are changed
// only for a new installation.
void readKeyMaterialSettings(EngineSettings* ctx, const char* path);

// The built-in Basic credentials of the web portals, the defaults of the
// settings portaluser and portalpassword.
extern const char* const DEFAULT_PORTAL_USER;
extern const char* const DEFAULT_PORTAL_PASSWORD;
// The group whose members may use the GUI unless the setting guigroup says
// otherwise: Debian's group of those who may become root.
extern const char* const DEFAULT_GUI_GROUP;

// Sets the defaults of every setting of the settings file that is not 0 or
// empty (the loader's paths and key-dependent values excepted).
void applyINIDefaults(EngineSettings* ctx);

// Writes <install>/<name>.ini from the settings (mode 0600, through a
// temporary file); the identity names the account and the computer in its
// comments. 0 when written; -1 when it cannot be written or a value holds
// a line break (the old file then stays as it was).
int writeINI(const EngineSettings* settings, const EngineIdentity* identity);

// The settings as writeINI would write them, with the values of the secret
// settings (portalpassword, keymaterialfiller, masterkeychar) shown as
// "(redacted)": for a support parcel.
std::string redactedSettingsText(const EngineSettings* settings, const EngineIdentity* identity);

// "<install>/<name>.ini" of the settings.
std::string settingsFilePath(const EngineSettings* ctx);

// What "-dump" lists: the settings, the facts of the identity and the run's
// log file; the identity's decrypted credentials, portals and slots follow
// only when `withSecrets` is set.
struct SettingsDump {
    const EngineSettings* settings = nullptr;
    const EngineIdentity* identity = nullptr;
    const RunState* run = nullptr;
    int withSecrets = 0;
};
// Prints the listing to standard output.
void dumpSettings(const SettingsDump& dump);

// The GUI's requests that may post settings (a mask of them).
enum : unsigned {
    GUI_FORM = 1u << 0,  // submit_ini's form
    GUI_SETTINGS_TAB = 1u << 1,
    GUI_EXPERT_TAB = 1u << 2,
    GUI_EMAIL_TAB = 1u << 3,
    GUI_SCHEDULE_TAB = 1u << 4,
    GUI_RESTORE_TAB = 1u << 5,
    GUI_HOST_CLIENT_TAB = 1u << 6,
    GUI_DISK_IMAGE_TAB = 1u << 7,
    GUI_SHOW_EXPERT = 1u << 8,
    GUI_SHOW_HOST = 1u << 9,
};

// A value of the settings that the GUI may post.
struct GuiSetting {
    const char* name = nullptr;  // the name it is posted under
    unsigned posts = 0;          // the GUI_* requests that take it
    // A change is for the holder of the host token only.
    bool needsHostToken = false;
    int (*kept)(int posted) = nullptr;                // what a posted number keeps (null: itself)
    // The value, always one of the settings (never of the identity): a
    // number, or a text.
    int EngineSettings::*number = nullptr;
    std::string EngineSettings::*text = nullptr;
    NumberRange range;  // the values a posted number may take
};

// Every value the GUI may post, in the order of the settings table.
const std::vector<GuiSetting>& guiSettings();
