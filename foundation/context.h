// The engine's run context and the records it is made of: the settings,
// the identity and credentials, the run state and the open databases.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/storage_methods.h"

struct sqlite3;

// A stop flag that worker threads poll and a signal thread sets. Copying a
// context copies the flag's value (the daemon works on copies of its
// settings), which a bare std::atomic would not allow.
struct StopFlag {
    std::atomic<int> value{0};
    StopFlag() = default;
    StopFlag(const StopFlag& other) : value(other.value.load()) {}
    StopFlag& operator=(const StopFlag& other) {
        value.store(other.value.load());
        return *this;
    }
    StopFlag& operator=(int v) {
        value.store(v);
        return *this;
    }
    operator int() const { return value.load(); }
};

// Every stored credential: a length byte (0 empty, 1 to 255) and 512 bytes
// of AES-256-CBC cipher text under the key material of mode 1.
struct ProtectedField {
    uint8_t length = 0;
    uint8_t data[512] = {};
};
static_assert(sizeof(ProtectedField) == 513, "a protected field is stored as 513 bytes");

// One engine database: its file, its connection, and how the file is held.
enum DbMode : uint16_t { DB_CLOSED = 0, DB_ON_DISK = 1, DB_IN_MEMORY = 2 };
struct DbHandle {
    std::string path;
    sqlite3* connection = nullptr;
    uint16_t mode = DB_CLOSED;
    // Free pages that the scan's dropped lists left in this run: the next
    // scan fills them again, so compacting them away gains nothing.
    int64_t scanListPages = 0;
};

// The compiled form of a pattern selection; defined by the filter passes.
struct CompiledPattern;
// The listings of the vaults' block objects that a run keeps from one
// check to the next; defined by the vault maintenance.
struct KeptVaultListings;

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


// Kinds of folder inside a vault, in the order of layoutPath.
enum LayoutKind {
    LAYOUT_VAULT = 0,
    LAYOUT_LOGS = 1,
    LAYOUT_UPGRADE = 2,
    LAYOUT_META = 3,
    LAYOUT_SETTINGS = 4,
    LAYOUT_REGISTRATION = 5,
    LAYOUT_STORAGE = 6,
    LAYOUT_KEYS = 7,
    LAYOUT_KIND_COUNT = 8,
};

constexpr int SLOT_COUNT = 8;
constexpr uint16_t REMOTE_SLOTS_ALL = 0xffff;  // every bit of rindices
constexpr int DEFAULT_MAX_DELETE_PERCENT = 50;
constexpr int PORTAL_COUNT = 8;
constexpr size_t TEXT_LIMIT = 32767;  // the system's text buffers hold this many bytes

// The settings of the installation: every value the settings file, the
// selection file and the command line give, and what the load derives from
// them (folders, layout paths). Built by the settings load (readINI,
// readDaemonINI) or a GUI setter's working copy; read-only for the run
// after that. What a run decides against a setting is run state (see
// RunState and the *Now functions below), never a rewritten setting, so
// the writer saves what the user set.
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
};

// Who runs and for whom: the account, computer and domain, the facts gathered about the computer, the key material and
// every credential (held protected). Built by the settings load and the
// key chain read; changed after that only by the commands that set an
// identity or a credential (-impersonate, the GUI's sign-up and setters),
// which write it back through the key chain.
struct EngineIdentity {
    std::string account, computer, domain;
    std::string loginUser;  // the user the process runs as
    std::string IP, user;   // the public address, and the user the portal is told of

    // Facts about the computer.
    int arch = 0, platform = 0, major = 0, minor = 0;
    std::string OS, memory, CPU, rebooted;

    // Credentials, held protected.
    ProtectedField keypass, EAccount, EComputer, EDomain, EKey, ShareKey;
    ProtectedField smtp_password, sql_user, sql_pass;
    ProtectedField keyChainReserved;  // kept so a key chain rewrite preserves it

    // Installation settings of the key material, read before the key chain.
    std::string keymaterialfiller;
    char masterkeychar = 0;
    // The Basic credentials of the web portals' requests.
    std::string portaluser, portalpassword;

    std::array<ProtectedField, PORTAL_COUNT> portalHost{};
    std::array<ProtectedField, SLOT_COUNT> rhostfqdn{}, raccount{}, rpass{}, rregfqdn{};
};

// The state of one run: stop flags, what the run decided about its vaults,
// the kept listings, the quota, the throughput it measured, its log file
// and the session summary. Starts empty (freeINI) and is written by the run
// alone; a copy of the settings for a GUI request carries none of it.
struct RunState {
    // Stop flags: set by a stop request or a Fatal Error line, polled by
    // every long loop.
    StopFlag interruptedFlag, fatalFlag;

    // Bit n: slot n (0 the local vault) passed this run's destination tests;
    // the backup, restore and synchronisation use only these slots.
    uint8_t usableSlots = 0;
    // Bit n: slot n was enabled for this run and left out of it because it
    // failed (its login or throughput test, its listing, its contents, its
    // transfers). Such a run has failed, whatever else it did.
    uint8_t leftOutSlots = 0;

    // What the run decided against a setting: -1 the setting stands, else
    // the run's own value (read through localVaultNow, rigorousSyncNow,
    // localFirstNow and auxiliaryNow). The local vault goes when the load
    // cannot make its folders or finds no vault folder set, and when the
    // preamble leaves it out (rigorous synchronisation with it); the
    // auxiliary mirror goes when the load cannot make its folder; a forced
    // full backup turns rigorous synchronisation on; a backup pass without
    // a synchronisation after it does not store local-first; the check's
    // synchronisation leaves the auxiliary mirror alone.
    int8_t localVaultOverride = -1;
    int8_t rigorousSyncOverride = -1;
    int8_t localFirstOverride = -1;
    int8_t auxiliaryOverride = -1;
    // Bit k: remote slot k+1 is out of this run whatever rindices says (a
    // disabled remote side, a vault left out); read through remoteSlotsNow.
    uint16_t remoteSlotsLeftOut = 0;

    // Set while the run keeps its vault listings (beginKeepingVaultListings
    // of vaults/maintenance.h); they go with the context.
    std::shared_ptr<KeptVaultListings> keptListings;

    int quotaExceeded = 0;

    // Measured throughput in megabits per second.
    std::array<double, SLOT_COUNT> throughputUp{}, throughputDown{};

    std::string log;  // this run's HTML log file

    // Session summary texts, named by the portal form keys that carry them.
    std::string client_uploadKBs, client_downloadKBs;
    std::string client_scan_files_ignored, client_scan_folders_ignored, client_scan_links_ignored;
    std::string client_scan_files_OK, client_scan_folders_OK, client_scan_links_OK;
    std::string client_scan_selected, client_optype, client_opfiles, client_operrors;
    std::string client_opseconds, client_opbytes, client_storageMB;
};

// The run's open databases. Opened and closed by the run's database
// services (databases.openAll / closeAll) and nothing else; a copy of the
// settings for a GUI request carries none.
struct DbHandles {
    DbHandle fsDb, statusDb;
    std::array<DbHandle, SLOT_COUNT> vaultDb{};
};

// The engine's run context: one record per concern, composed. Inheriting
// the four keeps `ctx->field` valid everywhere the whole context is handed
// on; code that needs one concern only takes that record (const
// EngineSettings& where it only reads settings). The dispatcher owns one
// per run and passes it by pointer; the daemon keeps one for its settings.
struct EngineContext : EngineSettings, EngineIdentity, RunState, DbHandles {};

// The effective values of the settings a run may decide against (see
// RunState): what the engine acts on. The writer, the dump and the GUI show
// the setting itself.
inline int localVaultNow(const EngineContext* ctx) {
    return ctx->localVaultOverride >= 0 ? ctx->localVaultOverride : ctx->dolocal;
}
inline int rigorousSyncNow(const EngineContext* ctx) {
    return ctx->rigorousSyncOverride >= 0 ? ctx->rigorousSyncOverride : ctx->rigoroussync;
}
inline int localFirstNow(const EngineContext* ctx) {
    return ctx->localFirstOverride >= 0 ? ctx->localFirstOverride : ctx->localfirst;
}
inline int auxiliaryNow(const EngineContext* ctx) {
    return ctx->auxiliaryOverride >= 0 ? ctx->auxiliaryOverride : ctx->doauxiliary;
}
inline uint16_t remoteSlotsNow(const EngineContext* ctx) {
    return (uint16_t)(ctx->rindices & ~ctx->remoteSlotsLeftOut);
}
// The cache and logs folders the program works in: the settings' own, or
// the load's fallback when those could not be made. The writer, the dump
// and the GUI show the settings' own.
inline const std::string& cacheFolderNow(const EngineSettings* s) {
    return s->cacheFallback.empty() ? s->cache : s->cacheFallback;
}
inline const std::string& logsFolderNow(const EngineSettings* s) {
    return s->logsFallback.empty() ? s->logs : s->logsFallback;
}

// Resets the context for a new load or at the end of a run: closes its
// databases (through the run's services: databases.closeAll), frees its selection lists, clears the logger's paths, debug
// switch and fatal flag, zero-fills the record, then sets the day flags,
// a default start time and the pause windows (09:00).
void freeINI(EngineContext* ctx);

// The default daily start time: a random evening or night time (18:00 to
// 04:59) that is not within the hour up to `nowMinutes` (hour * 60 +
// minute, local time). `seed` seeds the draw.
void defaultScheduleTime(int nowMinutes, uint32_t seed, int* hour, int* minute);

// True when the run has been asked to stop (signal, stop request or a Fatal
// Error line).
inline bool stopRequested(const EngineContext* ctx) {
    return ctx->interruptedFlag != 0 || ctx->fatalFlag != 0;
}
