// The start-up load of the run context.
#include "foundation/settings_load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/beneath.h"
#include "foundation/context.h"
#include "foundation/joinpath.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/runvalues.h"
#include "foundation/secretfiles.h"
#include "foundation/services.h"
#include "foundation/settings.h"
#include "foundation/settings_load_int.h"
#include "foundation/sha256.h"
#include "foundation/sysquery.h"
#include "foundation/testseam.h"
#include "foundation/text.h"

std::string systemComputerName;
std::string systemWorkgroup;
std::string accountRoot;

namespace {


std::string publicIPURL = "https://ip.tarvola.net/krelip.php";

constexpr int kDefaultGUIPort = 3443;

const char* const layoutKinds[LAYOUT_KIND_COUNT] = {"vault",        "logs",    "upgrade", "meta",
                                                    "settings",     "registration", "storage", "keys"};

std::string localStamp(const char* format) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return strFormat(format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// The login name of the process, "LocalSystem" when it has none.
std::string loginName() {
    char name[256] = {};
    if (getlogin_r(name, sizeof name) == 0 && name[0]) return name;
    return "LocalSystem";
}

// "<name><id in hex>" from the account and organization, without blanks or
// quotes.
std::string makeBillCode(const EngineSettings* settings, const EngineIdentity* identity) {
    uint8_t digest[32];
    int64_t id = hashTextToId((identity->account + settings->organization).c_str(), digest);
    std::string code = strFormat("%s%llX", settings->brand.c_str(), (unsigned long long)id);
    std::string out;
    for (char c : code)
        if (!strchr("\t \"'`", c)) out += c;
    return out;
}

void setSystemFacts(EngineIdentity* ctx) {
    int flag = 0;
    getOSVersion(&ctx->major, &ctx->minor, &flag, &ctx->OS, &ctx->arch);
    uint64_t freeRam = 0, totalRam = 0, freeSwap = 0, totalSwap = 0;
    getMemoryStatus(&freeRam, &totalRam, &freeSwap, &totalSwap);
    ctx->memory = strFormat("RAM: %lluMB of %lluMB available; VM: %lluMB of %lluMB available",
                            (unsigned long long)freeRam, (unsigned long long)totalRam,
                            (unsigned long long)(freeSwap / 1024), (unsigned long long)(totalSwap / 1024));
    getCpuBrand(&ctx->CPU);
    getBootTime(&ctx->rebooted);
    ctx->user = ctx->loginUser;
}

// The pending settings of a "-ini" run are applied once and the file is
// left empty for the next one.
void applyPendingSettings(EngineSettings* settings, const EngineIdentity* identity, const std::string& settingsPath) {
    std::string pending = settingsPath + "p";
    struct stat st;
    bool exists = stat(pending.c_str(), &st) == 0;
    if (exists && iniFromCommandLine && st.st_size > 0) {
        parseINI(settings, identity, pending.c_str());
        settings->ignorelinkwarn = 1;
        std::string keys = joinPath(settings->path, settings->brand + ".key");
        writeKeyChainFile(settings, identity, keys.c_str(), KEYCHAIN_NONE, 0);
        unlink(pending.c_str());
        exists = false;
    }
    if (!exists) writeFileAtomically(pending.c_str(), "", 0600);
}

void cutTrailingBackslash(std::string* text) {
    if (!text->empty() && text->back() == '\\') text->pop_back();
}

// "\\server\share" becomes "\\?\UNC\server\share".
void longUNCPath(std::string* text) {
    if (text->compare(0, 2, "\\\\") == 0 && text->compare(0, 3, "\\\\?") != 0)
        *text = "\\\\?\\UNC" + text->substr(1);
}

void cleanUpPaths(EngineSettings* ctx) {
    for (std::string* p : {&ctx->path, &ctx->cache, &ctx->logs, &ctx->vault, &ctx->auxiliary, &ctx->plugins})
        cutTrailingBackslash(p);
    for (std::string* p : {&ctx->cache, &ctx->logs, &ctx->vault, &ctx->auxiliary, &ctx->plugins}) longUNCPath(p);
}

void restoreModeReport(EngineContext* ctx, const std::string& dbFolder) {
    logMessage(nullptr, LOG_RESTORE, "restoring data backed up from %s@%s using DBs in [%s]", ctx->computer.c_str(),
               ctx->domain.c_str(), dbFolder.c_str());
    std::string localDb = dbFolder + "/vault0000.db";
    if (fileExists(localDb.c_str())) {
        if (localVaultNow(ctx))
            logMessage(nullptr, LOG_DEBUG, "Local vault0000.db found so local restore is possible");
        else
            logMessage(nullptr, LOG_DEBUG, "Local vault0000.db found BUT disabled via INI so will do remote restore");
    } else {
        ctx->localVaultOverride = 0;
        logMessage(nullptr, LOG_DEBUG, "No local vault0000.db found for restoring from, so will do server side restore");
    }
}

int openDatabase(EngineContext* ctx, LoadDatabaseKind kind, int slot, const std::string& path) {
    return runServices().databases.open(ctx, kind, slot, path.c_str());
}

// The engine's work folders and the local vault's folders hold plain
// content, paths and catalogues: each level made is the owner's only.
int makeFolder(const std::string& path, int* errorNumber, bool shared = false) {
    int rc = shared ? createDirectories(path.c_str()) : createPrivateDirectories(path.c_str());
    *errorNumber = rc > 0 ? rc : 0;
    return rc;
}

// A folder of the local vault's layout: the vault folder is the user's own
// setting, made as any folder is, and then held for the run; below it,
// another party may write, so each level is made and opened without
// following a link (a link there is an Error naming it, and the local
// vault is off for the run). *failedFolder: the folder that could not be
// made or opened, the vault folder itself or the layout folder below it.
int makeVaultFolder(const RunState* run, const std::string& vault, const std::string& layoutText, int* errorNumber,
                    std::string* failedFolder) {
    *failedFolder = vault;
    if (makeFolder(vault, errorNumber) != 0) return *errorNumber ? *errorNumber : -1;
    BeneathFolder root;
    int rc = openHeldRoot(run->localVaultRoot.get(), vault, &root);
    std::string relative = layoutText;
    for (char& c : relative)
        if (c == '\\') c = '/';
    if (rc == 0) {
        *failedFolder = vault + "/" + layoutText;
        rc = makeFoldersBeneath(root, relative);
    }
    *errorNumber = rc;
    return rc;
}

// Where the files of an installation are, once the load has found it.
struct LoadPaths {
    std::string settings, keyChain;
    // How far the load read the files that hold the GUI's lock: the key
    // chain, and the settings file, which sets it where the key chain's is 0.
    bool keyChainRead = false, settingsRead = false;
};

// The logs and cache folders in their place inside the install folder
// belong to the engine alone: one left readable by others from an older
// run is closed. A folder set elsewhere (it may be shared) keeps its mode.
void closeDefaultWorkFolder(const EngineSettings* ctx, const std::string& folder, const char* leaf) {
    if (folder != joinPath(ctx->path, leaf)) return;
    struct stat st;
    if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
        chmod(folder.c_str(), st.st_mode & 07700);
}

// How the shared part of the load goes.
struct FilesLoad {
    int mustExist = 0;  // a missing settings file fails the load (-1)
    // What only an engine run does here: the legal texts, the settings
    // file read after a key chain that failed.
    bool engineRun = false;
    // A settings file that refuses values is loaded to its end all the
    // same (the refused values hold their defaults), and the refusal is
    // the result: the daemon keeps serving and scheduling with what it
    // could read, and an engine command records why it did not run.
    bool pastRefusal = false;
};

// The part of the load that the engine and the daemon share, on the
// settings and the identity their caller has just reset: the identity and
// folders, the key chain, the computer's facts, the settings file and the
// GUI port. *portFromSettings tells whether the settings file itself named
// the GUI port.
int loadSettingsFiles(EngineSettings* settings, EngineIdentity* identity, const FilesLoad& how, LoadPaths* paths,
                      bool* portFromSettings) {
    int mustExist = how.mustExist;
    bool engineRun = how.engineRun;
    identity->loginUser = loginName();

    applyINIDefaults(settings);
    settings->rname[0] = "Local";

    installNameAndFolder(&settings->brand, &settings->path);
    paths->settings = joinPath(settings->path, settings->brand + ".ini");
    if (engineRun) installLegalTexts(settings);
    settings->cache = joinPath(settings->path, "cache");
    settings->logs = joinPath(settings->path, "logs");
    settings->vault = joinPath(settings->path, "vault");

    getComputerName(&identity->computer);
    GetWorkgroup(&identity->domain);
    systemComputerName = identity->computer;
    systemWorkgroup = identity->domain;

    // The key material must be set up before any protected field is read.
    readKeyMaterialSettings(settings, paths->settings.c_str());
    setKeyMaterialFiller(settings->keymaterialfiller);
    setDefaultMasterKeyChar(settings->masterkeychar);

    paths->keyChain = joinPath(settings->path, settings->brand + ".key");
    removeStaleKeyChainTemporaries(settings);
    int rc = readKeyChainFile(settings, identity, paths->keyChain.c_str());
    if (rc != 0) {
        // A tool that rewrites the settings file (-settings, -ini) must find
        // the file's own values here, not the defaults alone, or the rewrite
        // would lose every other setting.
        if (engineRun && mustExist && fileExists(paths->settings.c_str()))
            parseINI(settings, identity, paths->settings.c_str());
        return rc;
    }
    paths->keyChainRead = true;

    settings->rindices = 0;
    for (int k = 1; k < SLOT_COUNT; k++)
        if (settings->rflags[k] & 3) settings->rindices |= (uint16_t)(1u << (k - 1));

    lowerCaseText(&identity->domain);
    lowerCaseText(&identity->computer);
    logMessage(nullptr, LOG_DEBUG, "readINI: ACCOUNT: [%s], DOMAIN: [%s], COMPUTER: [%s]", identity->account.c_str(),
               identity->domain.c_str(), identity->computer.c_str());

    setSystemFacts(identity);
    applyPendingSettings(settings, identity, paths->settings);

    if (mustExist && !fileExists(paths->settings.c_str())) return -1;
    int parsed;
    {
        // A load that goes on past a refusal has its refusals said again
        // where the user looks (an engine command's session and log).
        RepeatedInTheLog saidLater(how.pastRefusal);
        parsed = parseINI(settings, identity, paths->settings.c_str());
    }
    paths->settingsRead = parsed == 0 || isSettingsRefusal(parsed);
    if (parsed != 0 && !(how.pastRefusal && isSettingsRefusal(parsed))) return parsed;

    if (portFromSettings) *portFromSettings = settings->GUITCP != 0;
    if (settings->GUITCP == 0) {
        int port = 0;
        prefsGetInt("TCPPort", joinPath(settings->path, settings->brand + ".prefs").c_str(), &port);
        // A port the settings file could not hold would stop the next load.
        settings->GUITCP = port > 0 && numberInRange(settingRange("GUITCP"), port) ? port : kDefaultGUIPort;
    }

    cleanUpPaths(settings);
    if (settings->organization.empty()) {
        logMessage(paths->settings.c_str(), LOG_FATAL, "No organization specified in INI file [%s]",
                   paths->settings.c_str());
        return -7;
    }
    return parsed;
}

// <name>/<account> in lower case: the root of every remote layout text.
std::string layoutRoot(const EngineSettings* settings, const EngineIdentity* identity) {
    std::string root = settings->brand + "/" + identity->account;
    lowerCaseText(&root);
    return root;
}

// The layout text of one kind, over the root and the identity's domain and
// computer, lower-cased.
void setLayoutText(EngineSettings* settings, const EngineIdentity* identity, const std::string& root, int kind) {
    settings->layoutPath[kind] = strFormat("%s/%s/%s/%s", root.c_str(), layoutKinds[kind], identity->domain.c_str(),
                                           identity->computer.c_str());
    lowerCaseText(&settings->layoutPath[kind]);
}

// What the folder steps work on: the settings name the folders (and get
// the fallbacks), the identity gives the user their messages name, and the
// run takes what they turn off for it.
struct FolderRecords {
    EngineSettings* settings = nullptr;
    const EngineIdentity* identity = nullptr;
    RunState* run = nullptr;
};

int prepareOwnFolders(EngineSettings* ctx, bool logsFallback, int* errorNumber, std::string* folderTried);
int prepareVaultFolders(const FolderRecords& records, int* errorNumber, std::string* folderTried);

void getRunPublicIP(EngineContext* ctx) {
    getPublicIP(&ctx->IP, cacheFolderNow(ctx).c_str(),
                ctx->publicipurl.empty() ? publicIPURL.c_str() : ctx->publicipurl.c_str());
}

// A database the load could not open: why, kept for the terminal and the
// session, and to follow the load's Fatal Error line.
const std::string& noteDatabaseProblem(EngineContext* ctx, const std::string& path, int code) {
    ctx->databaseProblem = runServices().databases.failureText(path.c_str(), code);
    return ctx->databaseProblem;
}

int openStatusDb(EngineContext* ctx) {
    std::string statusPath = joinPath(ctx->path, "status.db");
    int rc = openDatabase(ctx, LOAD_STATUS_DB, 0, statusPath);
    if (rc == 0) return 0;
    logMessage(statusPath.c_str(), LOG_FATAL,
               "encountered in opening internal status database, filename [%s], SQL error %d; %s", statusPath.c_str(),
               rc, noteDatabaseProblem(ctx, statusPath, rc).c_str());
    return LOAD_STATUS_DB_FAILED;
}

// The rest of the load of an engine command whose settings file refuses
// values: what the run needs to record that it did not start (the public
// address its posts name, status.db), and none of what the command would
// work on: no vault folder is made, no catalogue or vault database opened,
// and no vault is reached in the run. The refusal's code, or -14.
int loadRefusedRun(EngineContext* ctx, int refusal) {
    leaveEveryVaultOut(ctx);
    getRunPublicIP(ctx);
    int rc = openStatusDb(ctx);
    return rc != 0 ? rc : refusal;
}

int readINIOnce(EngineContext* ctx, int toolRun, const char* dbFolderArg, std::string* restoreDomain,
                std::string* restoreComputer, int* folderProblem, int* localOff, bool mayArchive) {
    if (folderProblem) *folderProblem = 0;
    if (localOff) *localOff = 0;
    freeINI(ctx);
    setLogFatalFlag(ctx);
    LoadPaths paths;
    // A tool goes on after a refusal by itself (it may be the mend); an
    // engine command records the refusal in a session and a log of its
    // own, so the load goes on as far as those.
    bool engineCommand = toolRun == 0;
    int rc = loadSettingsFiles(ctx, ctx, {.mustExist = toolRun, .engineRun = true, .pastRefusal = engineCommand},
                               &paths, nullptr);
    bool refused = engineCommand && isSettingsRefusal(rc);
    if (rc != 0 && !refused) return rc;
    int loaded = rc;
    const std::string& keyChainPath = paths.keyChain;

    if (ctx->billcode.empty()) ctx->billcode = makeBillCode(ctx, ctx);

    setServiceLogPath(joinPath(ctx->path, ctx->brand + "_scheduler.log"));

    std::string root = layoutRoot(ctx, ctx);
    accountRoot = root;
    for (int k = LAYOUT_LOGS; k < LAYOUT_KIND_COUNT; k++) setLayoutText(ctx, ctx, root, k);

    std::string dbFolder = dbFolderArg && *dbFolderArg ? dbFolderArg : ctx->path;
    bool restoreMode = restoreDomain && restoreComputer && !restoreDomain->empty() && !restoreComputer->empty();
    if (restoreMode) {
        logMessage(nullptr, LOG_DEBUG, "NOTE: restoring data backed up from %s@%s to computer %s@%s using DBs in [%s]",
                   restoreComputer->c_str(), restoreDomain->c_str(), ctx->computer.c_str(), ctx->domain.c_str(),
                   dbFolder.c_str());
        std::swap(ctx->domain, *restoreDomain);
        std::swap(ctx->computer, *restoreComputer);
    }
    // The vault's own layout names the computer whose backups it holds.
    setLayoutText(ctx, ctx, root, LAYOUT_VAULT);

    // What the load decides about the folders below is this run's alone:
    // the settings keep what the user set, for the writer.
    int folderErrno = 0;
    std::string folderTried;
    bool localWanted = ctx->dolocal != 0 && !ctx->vault.empty();
    int folders = prepareOwnFolders(ctx, true, &folderErrno, &folderTried);

    ctx->log = strFormat("%s/%s.html", logsFolderNow(ctx).c_str(), localStamp("%04d%02d%02d-%02d%02d%02d").c_str());
    setLogPath(ctx->log);
    setLogDebug(ctx->debug != 0);
    narrowSecretFiles(ctx, geteuid());
    // What the reader took otherwise than written was said before the run
    // had a log.
    logSettingNotes(ctx, false);
    if (refused) return loadRefusedRun(ctx, loaded);
    // The vault's folders once the run's log is set: what is wrong below
    // the vault folder (a link put there) is named in it. A tool makes none,
    // and an engine command none where the vault is gone (localVaultFolderGone):
    // on the bare mount point of a vault disk not mounted they would pass
    // for the vault.
    if (folders == 0 && !toolRun) folders = prepareVaultFolders({ctx, ctx, ctx}, &folderErrno, &folderTried);
    if (folders > 4) ctx->localVaultOverride = 0;
    // Said at every run, whether or not the vault's folders could be made.
    if (localWanted) warnAboutSharedVaultFolders(ctx, geteuid());

    if (restoreMode) restoreModeReport(ctx, dbFolder);
    // Another computer's databases, or the installation's own from another
    // folder: what a restore finds in the vaults is not theirs to record.
    ctx->databasesOfAnotherComputer = restoreMode || dbFolder != ctx->path;

    getRunPublicIP(ctx);
    ctx->selectionFilePath = joinPath(ctx->path, ctx->brand + ".sel");

    rc = openStatusDb(ctx);
    if (rc != 0) return rc;

    // Loaded once more after archiving; the archive step itself runs once,
    // since it finds the same old sessions again.
    if (mayArchive && runServices().databases.archiveLegacy(ctx) == 1) {
        prefsSetInt("Upgraded", 1, joinPath(ctx->path, ctx->brand + ".prefs").c_str());
        freeINI(ctx);
        return readINIOnce(ctx, toolRun, dbFolderArg, restoreDomain, restoreComputer, folderProblem, localOff,
                           false);
    }

    std::string fsPath = dbFolder + "/fs.db";
    rc = openDatabase(ctx, LOAD_FS_DB, 0, fsPath);
    if (rc != 0) {
        logMessage(fsPath.c_str(), LOG_FATAL,
                   "encountered in opening internal file storage database, filename [%s], SQL error %d; %s",
                   fsPath.c_str(), rc, noteDatabaseProblem(ctx, fsPath, rc).c_str());
        return LOAD_FS_DB_FAILED;
    }

    if (folders == 1 && !toolRun)
        logMessage(ctx->logs.c_str(), LOG_FATAL,
                   "Microsoft System Error %ld encountered for User [%s] when trying to access logs folder [%s] so "
                   "trying [%s] instead.",
                   (long)folderErrno, ctx->loginUser.c_str(), ctx->logs.c_str(), logsFolderNow(ctx).c_str());
    if (folders == 2 && !toolRun)
        logMessage(ctx->cache.c_str(), LOG_FATAL,
                   "Microsoft System Error %ld encountered for User [%s] when trying to access cache folder [%s].",
                   (long)folderErrno, ctx->loginUser.c_str(), ctx->cache.c_str());
    bool badWorkFolder = folders == 1 || folders == 2;
    if (badWorkFolder && folderProblem) *folderProblem = 1;
    if (folders == 4) ctx->auxiliaryOverride = 0;
    if (folders >= 5 && folders <= 12) {
        if (localOff) *localOff = 1;
        ctx->localVaultOverride = 0;
        ctx->localVaultOffError = folderErrno;
        ctx->localVaultOffFolder = folderTried;
    }

    // Without a local vault folder there is no local vault to open.
    if (localVaultNow(ctx) && ctx->vault.empty()) ctx->localVaultOverride = 0;

    for (int k = 0; k < SLOT_COUNT; k++) {
        bool wanted = k == 0 ? localVaultNow(ctx) != 0 : (ctx->rindices & (1u << (k - 1))) != 0;
        if (!wanted) continue;
        std::string vaultPath = strFormat("%s/%s%02u%02u.db", dbFolder.c_str(), "vault", (unsigned)k,
                                          (unsigned)ctx->rmethod[k]);
        rc = openDatabase(ctx, LOAD_VAULT_DB, k, vaultPath);
        if (rc != 0) {
            logMessage(vaultPath.c_str(), LOG_FATAL,
                       "encountered in opening storage DB, filename [%s], SQL error %d; %s", vaultPath.c_str(), rc,
                       noteDatabaseProblem(ctx, vaultPath, rc).c_str());
            return LOAD_VAULT_DB_FAILED;
        }
    }

    if (folderErrno != 0) errno = folderErrno;
    if (badWorkFolder) return SETTINGS_LOAD_FOLDER_PROBLEM;

    struct stat st;
    if (stat(keyChainPath.c_str(), &st) == 0 && st.st_size < (off_t)KEYCHAIN_FILE_SIZE)
        writeKeyChainFile(ctx, ctx, keyChainPath.c_str(), KEYCHAIN_NONE, 0);
    return 0;
}

}  // namespace

int readINI(EngineContext* ctx, int toolRun, const char* dbFolder, std::string* restoreDomain,
            std::string* restoreComputer, int* folderProblem, int* localOff) {
    return readINIOnce(ctx, toolRun, dbFolder, restoreDomain, restoreComputer, folderProblem, localOff, true);
}

bool isDatabaseLoadFailure(int code) {
    return code == LOAD_STATUS_DB_FAILED || code == LOAD_FS_DB_FAILED || code == LOAD_VAULT_DB_FAILED;
}

void leaveEveryVaultOut(EngineContext* ctx) {
    ctx->localVaultOverride = 0;
    ctx->remoteSlotsLeftOut = REMOTE_SLOTS_ALL;
}

std::string settingsLoadProblem(const EngineSettings* ctx, int code) {
    std::string settings = joinPath(ctx->path, ctx->brand + ".ini");
    std::string keys = joinPath(ctx->path, ctx->brand + ".key");
    if (code == -50) return strFormat("the key chain file [%s] cannot be opened", keys.c_str());
    if (code == KEYCHAIN_UNDECIPHERABLE)
        return strFormat("the key chain file [%s] does not decrypt with this installation's key material",
                         keys.c_str());
    if (code >= -55 && code <= -51) return strFormat("the key chain file [%s] cannot be read", keys.c_str());
    if (code == -1 && !fileExists(settings.c_str()))
        return strFormat("the settings file [%s] does not exist", settings.c_str());
    if (code >= -3 && code <= -1) return strFormat("the settings file [%s] cannot be read", settings.c_str());
    if (isSettingsRefusal(code)) {
        std::string refused = settingsRefusalText(ctx);
        if (!refused.empty()) return refused;
        return strFormat("the settings file [%s] holds %d errors", settings.c_str(), -100 - code);
    }
    if (code == -7) return strFormat("the settings file [%s] names no organization", settings.c_str());
    if (isDatabaseLoadFailure(code)) return "a database could not be opened";
    return strFormat("the settings could not be loaded (code %d)", code);
}

namespace {

// A local vault folder that is missing while the vault's database lists
// blocks is made again by no command but a synchronisation the user starts
// (not by a backup, a restore, -sel, -connect, -test, -storage or a
// clean-up): its disk is not mounted, say, and an empty tree on the bare
// mount point would take the backup's blocks and the archives. The local
// vault is then left out of the run like one whose folder cannot be made
// (the run services decide, foundation/services.h).
bool localVaultFolderGone(const EngineSettings* ctx, const std::string& folder) {
    struct stat st;
    if (lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return false;
    std::string database = strFormat("%s/vault%02u%02u.db", ctx->path.c_str(), 0u, (unsigned)ctx->rmethod[0]);
    return runServices().databases.leaveMissingLocalVault(database.c_str());
}

// The engine's own work folders, logs and cache: 0, 1 or 2 (see
// prepareWorkFolders). `withLogsFallback`: a logs folder that cannot be made is
// replaced by one under the cache folder (the engine must write its run
// log somewhere; the daemon keeps its logs folder text as it is).
int prepareOwnFolders(EngineSettings* ctx, bool withLogsFallback, int* errorNumber, std::string* folderTried) {
    int err = 0;
    int ignored = 0;
    *errorNumber = 0;
    if (folderTried) folderTried->clear();
    auto failed = [&](const std::string& folder, int code) {
        *errorNumber = err;
        if (folderTried) *folderTried = folder;
        return code;
    };

    closeDefaultWorkFolder(ctx, ctx->logs, "logs");
    closeDefaultWorkFolder(ctx, ctx->cache, "cache");
    if (!ctx->logs.empty() && makeFolder(ctx->logs, &err) != 0) {
        if (!withLogsFallback) return failed(ctx->logs, 1);
        ctx->logsFallback = joinPath(ctx->path, "cache/logs");
        makeFolder(ctx->logsFallback, &ignored);
        return failed(ctx->logs, 1);
    }
    if (!ctx->cache.empty() && makeFolder(ctx->cache, &err) != 0) {
        ctx->cacheFallback = joinPath(ctx->path, "cache/temp");
        makeFolder(ctx->cacheFallback, &ignored);
        return failed(ctx->cache, 2);
    }
    return 0;
}

// The auxiliary, plugins and local vault folders: 0, 4 or 5 to 12 (see
// prepareWorkFolders).
int prepareVaultFolders(const FolderRecords& records, int* errorNumber, std::string* folderTried) {
    const EngineSettings* ctx = records.settings;
    int err = 0;
    *errorNumber = 0;
    if (folderTried) folderTried->clear();
    auto failed = [&](const std::string& folder, int code) {
        *errorNumber = err;
        if (folderTried) *folderTried = folder;
        return code;
    };
    if (!localVaultNow(ctx, records.run) || ctx->vault.empty()) return 0;

    // An auxiliary folder that cannot be made (a drive not plugged in)
    // turns off only the auxiliary copy; the local vault's folders are
    // still made.
    int code = 0;
    if (auxiliaryNow(ctx, records.run) && !ctx->auxiliary.empty() && makeFolder(ctx->auxiliary, &err) != 0) {
        logMessage(ctx->auxiliary.c_str(), LOG_ERROR,
                   "Turning off Auxiliary vault synchronization since Microsoft System Error %ld encountered for User "
                   "[%s] when trying to access  folder [%s].",
                   (long)err, records.identity->loginUser.c_str(), ctx->auxiliary.c_str());
        records.run->auxiliaryOverride = 0;
        scanProblemCount++;
        code = failed(ctx->auxiliary, 4);
    }

    std::string folder = ctx->vault + "/" + ctx->layoutPath[LAYOUT_VAULT];
    if (localVaultFolderGone(ctx, folder)) {
        err = ENOENT;
        return failed(folder, 5);
    }
    if (makeVaultFolder(records.run, ctx->vault, ctx->layoutPath[LAYOUT_VAULT], &err, &folder) != 0)
        return failed(folder, 5);
    if (!ctx->plugins.empty() && makeFolder(ctx->plugins, &err, true) != 0) return failed(ctx->plugins, 6);
    for (int k = LAYOUT_LOGS; k < LAYOUT_KIND_COUNT; k++) {
        if (makeVaultFolder(records.run, ctx->vault, ctx->layoutPath[k], &err, &folder) != 0)
            return failed(folder, k <= LAYOUT_REGISTRATION ? 6 + k : 12);
    }
    if (code == 0) *errorNumber = 0;
    return code;
}

int prepareFolders(const FolderRecords& records, bool logsFallback, int* errorNumber, std::string* folderTried) {
    int code = prepareOwnFolders(records.settings, logsFallback, errorNumber, folderTried);
    return code != 0 ? code : prepareVaultFolders(records, errorNumber, folderTried);
}

}  // namespace

int prepareWorkFolders(EngineContext* ctx, int unused, int* errorNumber, std::string* folderTried) {
    (void)unused;
    return prepareFolders({ctx, ctx, ctx}, true, errorNumber, folderTried);
}

namespace {

// A load that stopped before it read the GUI's lock from a file that is
// there keeps the strictest lock: the lock that file holds is not known,
// and the daemon's record would otherwise hold 0, no lock at all. A key
// chain that does not exist (an installation not set up yet) holds none.
void keepLockWhereUnread(EngineSettings* settings, const LoadPaths& paths, int rc) {
    const std::string* unread = nullptr;
    if (!paths.keyChainRead && fileExists(paths.keyChain.c_str()))
        unread = &paths.keyChain;
    else if (paths.keyChainRead && !paths.settingsRead && settings->lockGUI == 0 && fileExists(paths.settings.c_str()))
        unread = &paths.settings;
    if (!unread) return;
    // The key chain was read and holds no lock: the one kept is the file's.
    if (unread == &paths.settings) settings->lockGUISource = GUI_LOCK_KEPT_UNREAD;
    keepStrictestGuiLock(settings, *unread,
                         strFormat("The GUI lock cannot be read: %s; the strictest lock, %d, is kept until it is read",
                                   settingsLoadProblem(settings, rc).c_str(), GUI_LOCK_STRICTEST));
}

}  // namespace

int readDaemonINI(EngineSettings* settings, EngineIdentity* identity, int mustExist, bool* portFromSettings) {
    if (portFromSettings) *portFromSettings = false;
    resetSettingsAndIdentity(settings, identity);
    LoadPaths paths;
    int rc = loadSettingsFiles(settings, identity, {.mustExist = mustExist, .pastRefusal = true}, &paths,
                               portFromSettings);
    if (rc != 0 && !isSettingsRefusal(rc)) {
        keepLockWhereUnread(settings, paths, rc);
        return rc;
    }
    narrowSecretFiles(settings, geteuid());

    std::string root = layoutRoot(settings, identity);
    for (int k = 0; k < LAYOUT_KIND_COUNT; k++) setLayoutText(settings, identity, root, k);

    // The daemon makes its own work folders only. A vault's folders are
    // the engine's to make, in a run that has checked the vault: made
    // here on each reload, they would appear on the bare mount point of a
    // vault disk that is not there.
    int folderErrno = 0;
    prepareOwnFolders(settings, false, &folderErrno, nullptr);
    settings->selectionFilePath = joinPath(settings->path, settings->brand + ".sel");
    return rc;
}

void lowerCaseText(std::string* text) {
    for (char& c : *text)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
}

size_t caBundleLength() {
    size_t n = 0;
    for (const char* piece : caBundlePieces) n += strlen(piece);
    return n;
}

// Besides a file of the built-in bundle's size, a file that begins with the
// built-in bundle is kept: an authority appended after it (a self-hosted
// store's own) stays trusted, while a stale or cut file is replaced.
bool caBundleIsCurrent(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    bool current = true;
    std::string chunk;
    for (const char* piece : caBundlePieces) {
        size_t n = strlen(piece);
        chunk.resize(n);
        if (fread(chunk.data(), 1, n, f) != n || memcmp(chunk.data(), piece, n) != 0) {
            current = false;
            break;
        }
    }
    fclose(f);
    return current;
}

int installCABundle(const EngineSettings* ctx) {
    std::string path = joinPath(ctx->path, ctx->brand + ".crt");
    struct stat st;
    off_t size = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    if ((size_t)size == caBundleLength() || caBundleIsCurrent(path.c_str())) return 0;
    std::string bundle;
    bundle.reserve(caBundleLength());
    for (const char* piece : caBundlePieces) bundle += piece;
    return writeFileAtomically(path.c_str(), bundle, 0644) ? 0 : errno;
}

namespace {

// Writes an installation file unless it is already a regular file with
// exactly this text and mode: every engine run installs the legal texts,
// and each write costs two flushes to disk.
void installTextFile(const std::string& path, const std::string& text, mode_t mode) {
    struct stat st;
    std::string current;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
        (size_t)st.st_size == text.size() && readWholeFile(path.c_str(), &current) && current == text)
        return;
    writeFileAtomically(path.c_str(), text, mode);
}

}  // namespace

void installLegalTexts(const EngineSettings* ctx) {
    installTextFile(joinPath(ctx->path, "LEGAL.TXT"), utf8ToUTF16LE(legalDisclaimerText, true), 0644);
    installTextFile(joinPath(ctx->path, "LICENSE.TXT"), utf8ToUTF16LE(licenceAgreementText, true), 0644);
}

namespace {

// One file of the installation that a root run trusts: empty when it may
// be used (a missing file included), else what is wrong and its fix.
std::string unsafeInstallationFile(const std::string& path, const char* what) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::string();
    if (st.st_uid != 0)
        return strFormat("Refusing to run as root: the %s [%s] is owned by user %u, not by root, and its owner could "
                         "make this engine run commands as root. Fix it with: chown root '%s'",
                         what, path.c_str(), (unsigned)st.st_uid, path.c_str());
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return strFormat("Refusing to run as root: the %s [%s] is writable by group or others, who could make this "
                         "engine run commands as root. Fix it with: chmod go-w '%s'",
                         what, path.c_str(), path.c_str());
    return std::string();
}

}  // namespace

std::string installationProblem(uid_t runningAs) {
    if (runningAs != 0) return std::string();
    std::string name, folder;
    installNameAndFolder(&name, &folder);
    const std::pair<std::string, const char*> trusted[] = {
        {folder, "install folder"},
        {joinPath(folder, name + ".ini"), "settings file"},
        {joinPath(folder, name + ".inip"), "pending settings file"},
        {joinPath(folder, name + ".key"), "key chain"},
    };
    for (const auto& [path, what] : trusted) {
        std::string problem = unsafeInstallationFile(path, what);
        if (!problem.empty()) return problem;
    }
    return std::string();
}

namespace {

// The Warning for one vault folder another user owns or may write: true
// when it was given.
bool warnIfShared(const std::string& folder, const struct stat& st, const char* what) {
    if (st.st_uid != 0) {
        logMessage(folder.c_str(), LOG_WARNING,
                   "The %s [%s] is owned by user %u, not by root: that user can change what the vault holds while "
                   "this engine runs as root. Nothing there is followed through a link, but to keep the vault whole "
                   "fix it with: chown root '%s'",
                   what, folder.c_str(), (unsigned)st.st_uid, folder.c_str());
        return true;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        logMessage(folder.c_str(), LOG_WARNING,
                   "The %s [%s] is writable by group or others: they can change what the vault holds while this "
                   "engine runs as root. Nothing there is followed through a link, but to keep the vault whole fix "
                   "it with: chmod go-w '%s'",
                   what, folder.c_str(), folder.c_str());
        return true;
    }
    return false;
}

// The folders above `folder`, nearest first: along its path as written and
// along the path the system resolves it to (a link on the way leads the
// folder elsewhere), each folder once.
std::vector<std::pair<std::string, struct stat>> foldersAbove(const std::string& folder) {
    std::vector<std::pair<std::string, struct stat>> above;
    std::vector<std::string> paths = {folder};
    if (char* resolved = realpath(folder.c_str(), nullptr)) {
        paths.push_back(resolved);
        free(resolved);
    }
    for (std::string path : paths) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        while (path.size() > 1) {
            size_t slash = path.rfind('/');
            if (slash == std::string::npos) break;  // a relative path: the resolved one names its folders
            path = slash == 0 ? std::string("/") : path.substr(0, slash);
            struct stat st;
            if (stat(path.c_str(), &st) != 0) continue;
            bool seen = std::any_of(above.begin(), above.end(), [&](const auto& a) {
                return a.second.st_dev == st.st_dev && a.second.st_ino == st.st_ino;
            });
            if (!seen) above.emplace_back(path, st);
        }
    }
    return above;
}

// The Warning for a vault folder that lies in a folder another user owns
// or may change (a sticky folder lets no one else rename what is root's):
// that user can put another folder, or a link, at the vault's path before
// a run takes it. True when it was given.
bool warnIfPlaceShared(const std::string& folder, const char* what) {
    for (const auto& [parent, st] : foldersAbove(folder)) {
        if (st.st_uid != 0) {
            logMessage(folder.c_str(), LOG_WARNING,
                       "The %s [%s] lies in [%s], which user %u owns: that user can put another folder or a link in "
                       "its place before a run of this engine as root takes it. Keep the vault below folders only "
                       "root may change, or fix it with: chown root '%s'",
                       what, folder.c_str(), parent.c_str(), (unsigned)st.st_uid, parent.c_str());
            return true;
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
            logMessage(folder.c_str(), LOG_WARNING,
                       "The %s [%s] lies in [%s], which group or others may write: they can put another folder or a "
                       "link in its place before a run of this engine as root takes it. Keep the vault below folders "
                       "only root may change, or fix it with: chmod go-w '%s'",
                       what, folder.c_str(), parent.c_str(), parent.c_str());
            return true;
        }
    }
    return false;
}

}  // namespace

int warnAboutSharedVaultFolders(const EngineSettings* ctx, uid_t runningAs) {
    if (runningAs != 0 || !ctx) return 0;
    int warnings = 0;
    struct stat st;
    if (ctx->doauxiliary && !ctx->auxiliary.empty() && stat(ctx->auxiliary.c_str(), &st) == 0) {
        if (warnIfShared(ctx->auxiliary, st, "auxiliary vault folder")) warnings++;
        if (warnIfPlaceShared(ctx->auxiliary, "auxiliary vault folder")) warnings++;
    }
    if (ctx->vault.empty()) return warnings;
    BeneathFolder root;
    if (openBeneathRoot(ctx->vault, &root) != 0) return warnings;
    if (fstat(root.fd, &st) == 0 && warnIfShared(root.path, st, "local vault folder")) warnings++;
    if (warnIfPlaceShared(root.path, "local vault folder")) warnings++;
    // Each level below it once: the kinds share their first levels.
    std::vector<std::string> seen;
    for (const std::string& text : ctx->layoutPath) {
        std::string level;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('/', at);
            if (end == std::string::npos) end = text.size();
            level = text.substr(0, end);
            at = end + 1;
            if (std::find(seen.begin(), seen.end(), level) != seen.end()) continue;
            seen.push_back(level);
            if (statBeneath(root, level, &st) == 0 && S_ISDIR(st.st_mode) &&
                warnIfShared(joinPath(root.path, level), st, "local vault folder"))
                warnings++;
        }
    }
    return warnings;
}

void setPublicIPURL(const std::string& url) {
    publicIPURL = url;
}
