// The settings record of the installation and the selection lists it
// holds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/engine_limits.h"

// The compiled form of a pattern selection; defined by the filter passes.
struct CompiledPattern;

// Selection entry kinds.
enum SelectionKind : uint16_t {
    SEL_COMMENT = 1,
    SEL_INCLUDE = 2,
    SEL_EXCLUDE = 3,
    SEL_EXCLUDE_PATTERN = 4,
    SEL_AT = 5,
    SEL_LEGACY_INCLUDE = 6,
    SEL_LEGACY_EXCLUDE = 7,
    SEL_NOCOMPRESS = 8,
};

struct SelectionEntry {
    uint16_t kind = 0;
    std::string text;    // path, pattern or keyword
    std::string source;  // "/<name>.sel", "internal-glob", or an editor's text
    uint32_t recursive = 0;
    uint64_t value = 0;
    std::shared_ptr<CompiledPattern> compiled;
};

struct SelectionDay {
    std::vector<SelectionEntry> entries;
};

// Selection day list indexes.
enum SelectionDayIndex {
    DAY_EVERYDAY = 0,
    DAY_SUNDAY = 1,  // Sunday..Saturday are 1..7
    DAY_SATURDAY = 7,
    DAY_WEEKDAYS = 8,
    DAY_WEEKEND = 9,
    SELECTION_DAY_COUNT = 10,
};

// What the settings reader said of a value it did not take as written.
struct SettingNote {
    std::string key;      // the setting's name, or the word of a line no setting takes
    std::string value;    // as the file gave it
    std::string detail;   // why, in the reader's words ("retention cannot be zero")
    std::string message;  // the whole line the reader logged
    std::string file;     // the file it came from
    // A refusal (the load fails until it is mended); else a Warning (the
    // value was taken otherwise than written).
    bool refused = false;
    // A later line of the same file set the setting after all: the file
    // stays refused, but the writer writes the setting's value.
    bool mended = false;
};

// Where the settings' GUI lock (lockGUI) comes from. The key chain's lock
// holds over the settings file's, and a write of the key chain stores the
// lock the settings hold, but for one kept for what could not be read: a
// lock no one set never comes to hold over the file.
enum GuiLockSource : uint8_t {
    GUI_LOCK_AS_SET,            // as a caller set it (a record filled by hand)
    GUI_LOCK_OF_KEY_CHAIN,      // read from the key chain, or chosen to go there
    GUI_LOCK_OF_SETTINGS_FILE,  // the key chain holds none; the settings file gives it
    // The key chain holds none, and the strictest is kept for a value of
    // the settings file (or the file) that could not be read.
    GUI_LOCK_KEPT_UNREAD,
};

// The settings of the installation: every value the settings file, the
// selection file and the command line give, and what the load derives from
// them (folders, layout paths). Built by the settings load (readINI,
// readDaemonINI) or a GUI setter's working copy; read-only for the run
// after that. What a run decides against a setting is run state (see
// RunState and the *Now functions of foundation/context.h), never a
// rewritten setting, so the writer saves what the user set.
struct EngineSettings {
    std::string brand;
    // The registration details the settings file keeps.
    std::string organization;
    std::string userfirstname, userlastname, userphone, useremail, billcode;
    std::string before, after;  // commands run before and after a backup
    std::string cache, logs, vault, auxiliary, WDIdest, WDIsrc, plugins;
    std::string email_from, email_to, email_cc;
    std::string smtp_host, smtp_user;

    // Settings integers, named after their settings-file keys.
    int priority = 0, schedule = 0, pause = 0, delay = 0;
    int monfriHour = 0, monfriMinute = 0, satsunHour = 0, satsunMinute = 0;
    int waituntilDay = 0, waituntilMonth = 0, waituntilYear = 0;
    int inactivity = 0, ignorelinkwarn = 0, localfirst = 0, keepalives = 0;
    int pausemonfriHour = 0, pausemonfriMinute = 0, pausesatsunHour = 0, pausesatsunMinute = 0;
    int pausespeed = 0, rigoroussync = 0, interactiveupgrade = 0, archive = 0;
    int hidekeys = 0, experimental = 0, preservedeleted = 0, forcerigorous = 0;
    int shutdown = 0, hidesettings = 0, hiderestore = 0, maxupspeed = 0;
    int compression = 0, debug = 0, disabled = 0, fileage = 0;
    uint64_t keepfreemb = 0;  // bytes; the key gives megabytes
    int dolocal = 0, doauxiliary = 0, doWDI = 0, doremote = 0, lockGUI = 0;
    GuiLockSource lockGUISource = GUI_LOCK_AS_SET;
    int logdays = 0, nodata = 0, noconnect = 0, quotamb = 0, retention = 0;
    int emaillogs = 0, smtp_port = 0, smtp_ssl = 0, smtp_tls = 0, sync = 0;
    int threads = 0, versions = 0, vss = 0, vssfix = 0, fuzzydates = 0;
    int powersoftwo = 0, doubleencrypt = 0, donotfollowlinks = 0;
    int skipEDBValidation = 0, disableHyperV = 0, maxBackupThreads = 0;
    // The share (1-100) of a catalogue's versions or of a vault's rows or
    // objects that one maintenance step may delete; above it the step
    // refuses and says so (0: not loaded, the default applies).
    int maxdeletepercent = 0;
    int dbjournal = 0, conservememory = 0, blockupgrade = 0, GUITCP = 0;
    int showexpert = 0, showhost = 0, portablekey = 0, restoreemptyfolders = 0;
    int restoremodifydate = 0, vhdntfsdbtype = 0;

    std::string path;               // the install folder
    std::string selectionFilePath;  // <install>/<name>.sel

    // The folders the load made in place of the cache and logs folders
    // the settings name, when those could not be made (a drive not
    // plugged in); empty when the settings' own folders are used. Derived
    // by the load like the layout paths, never written back: read through
    // cacheFolderNow and logsFolderNow.
    std::string cacheFallback, logsFallback;

    // The provider's page that echoes the computer's public address (empty:
    // the built-in one).
    std::string publicipurl;
    // The provider's registration server ("host[:port]") of storage-service
    // accounts, its staging server (used with experimental 9), and the text
    // its registration digests join with their nonce; empty: the built-in
    // ones.
    std::string registrationhost, registrationstaginghost, registrationtext;
    // The self-upgrade's download server (empty: the built-in one) and the
    // public key its packages are signed with, base64 of the DER form
    // (empty: no upgrade is installed).
    std::string upgradeurl, upgradekey;
    // The key material's settings, read before the key chain.
    std::string keymaterialfiller;
    char masterkeychar = 0;
    // The Basic credentials of the web portals' requests.
    std::string portaluser, portalpassword;
    // Who may use the daemon's GUI besides root and the installation
    // folder's owner: the members of the group `guigroup` (empty or an
    // unknown group: nobody through it) and the users named in `guiusers`
    // (names or numeric uids, separated by commas or blanks).
    std::string guigroup, guiusers;

    // Portal definitions (their hosts are credentials: EngineIdentity).
    std::array<uint16_t, PORTAL_COUNT> portalProtocol{}, portalPort{}, portalVersion{};
    std::array<uint16_t, PORTAL_COUNT> portalVerifyPeer{}, portalVerifyHost{};

    // Destination slots: 0 the local vault, 1..7 remote vaults (their hosts
    // and logins are credentials: EngineIdentity).
    std::array<uint16_t, SLOT_COUNT> rmethod{}, rdataport{}, rregport{};
    std::array<uint32_t, SLOT_COUNT> rflags{};
    std::array<std::string, SLOT_COUNT> rname{};
    uint16_t rindices = 0;  // bit k: remote slot k+1 in use

    std::array<std::string, LAYOUT_KIND_COUNT> layoutPath{};

    std::array<SelectionDay, SELECTION_DAY_COUNT> selectionDays{};

    // Day flags, index 0 Sunday to 6 Saturday.
    std::array<uint8_t, 7> weekdays{}, weekend{};

    // What the reader refused or took otherwise than written, in the order
    // of the file: a refused load says why with them (run log, session,
    // mail, the daemon's GUI), the engine's run log repeats the Warnings
    // once it exists, and the writer writes a refused value back as the
    // file gave it, so that a rewrite for another setting never puts a
    // default in its place.
    std::vector<SettingNote> settingNotes;
};

// The cache and logs folders the program works in: the settings' own, or
// the load's fallback when those could not be made. The writer, the dump
// and the GUI show the settings' own.
inline const std::string& cacheFolderNow(const EngineSettings* s) {
    return s->cacheFallback.empty() ? s->cache : s->cacheFallback;
}
inline const std::string& logsFolderNow(const EngineSettings* s) {
    return s->logsFallback.empty() ? s->logs : s->logsFallback;
}
