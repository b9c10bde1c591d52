// The run preamble of the engine commands.
#include "engine/preamble.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "catalogue/maintenance_sql.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/vaultdb.h"
#include "engine/dispatcher.h"
#include "engine/finisher.h"
#include "engine/options.h"
#include "engine/sequences.h"
#include "engine/signals.h"
#include "engine/upgrade.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/joinpath.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/settings.h"
#include "foundation/settings_load.h"
#include "foundation/storage_methods.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "vaults/archives.h"
#include "vaults/layout.h"
#include "vaults/maintenance.h"
#include "vaults/setaside.h"
#include "storage/local.h"
#include "storage/slots.h"

namespace {

// The self-upgrade and the vault upgrade check of the preamble; tests of
// the preamble alone leave them out (setPreambleUpgradesForTests).
std::atomic<bool> preambleUpgrades{true};

constexpr double UNMEASURED_MBITS = 0.1;  // below this a figure counts as not measured
constexpr int LOCAL_TEST_ATTEMPTS = 5;
constexpr int LOGIN_ATTEMPTS = 3;  // S3 tries in the login test
constexpr int CRITICAL_FOLDER_CODE = 911;
constexpr int ERROR_PATH_NOT_FOUND = 3;
constexpr int ERROR_NOT_SUPPORTED = 50;
constexpr int NO_REGISTRATION_HOST_CODE = EDESTADDRREQ;

#define THROUGHPUT_TEXT "%s: throughput upload (write): %0.03f Mbs, download (read): %0.03f Mbs"
#define THROUGHPUT_TO_HOST_TEXT THROUGHPUT_TEXT " to %s"
#define SKIPPING_TEXT "; skipping backup/restore with this server"
#define LOGIN_FAILED_TEXT "Cannot access %s, invalid account/password provided (%d)" SKIPPING_TEXT
#define LOGIN_UNANSWERED_TEXT \
    "Cannot access %s, the login could not be made (%d): %s, so the account and password could not be checked" \
    SKIPPING_TEXT
#define THROUGHPUT_FAILED_TEXT "Cannot test throughput to %s (%d)" SKIPPING_TEXT
#define NO_DATA_METHOD_TEXT "%s: storage method %d moves no data on this platform" SKIPPING_TEXT
#define ILLEGAL_METHOD_TEXT "%s: illegal method %d for remote: %d"
#define NO_USABLE_VAULT_TEXT "None of the enabled vaults can be used in this run; ending it"
#define NO_REGISTRATION_HOST_TEXT \
    "Cannot use %s (slot %d): no registration host is set, so no transport key can be had" SKIPPING_TEXT
#define CRITICAL_FOLDER_TEXT \
    "Exiting due to invalid path specified in a critical INI setting such as cache, logs, auxiliary, or local " \
    "backup vault folder."
#define REFUSED_RUN_TEXT                                                                                      \
    "%s did not run: the settings file refuses the values above. Mend them (in the GUI, with -settings KEY " \
    "VALUE, or in the file) and the next run goes ahead."
#define UNOPENED_RUN_TEXT "%s did not run: a database could not be opened (see above)."
#define LOCAL_OFF_TEXT \
    "Turning off Local vault backup since Microsoft System Error encountered for User [%s] when trying to " \
    "access folder [%s]."
// After it, the folder that failed and the system's cause.
#define LOCAL_OFF_CAUSE_TEXT " Failed at [%s]: %s"

uint8_t slotBit(int slot) {
    return (uint8_t)(1u << slot);
}

// ---- Steps before the tests ----

void ensureCertificateBundle(const EngineContext* ctx) {
    std::string path = certificateBundlePath(ctx);
    struct stat st;
    bool present = stat(path.c_str(), &st) == 0;
    // Certificates appended after the built-in bundle (a self-hosted
    // store's own authority) are kept.
    if (present && ((size_t)st.st_size == caBundleLength() || caBundleIsCurrent(path.c_str()))) return;
    logMessage(nullptr, LOG_DEBUG, present ? "PEM:2    %s" : "PEM:1    %s", path.c_str());
    installCABundle(ctx);
}

// -resetall and -impersonate write a log of their own that starts afresh.
void startImpersonateLog(EngineContext* ctx) {
    ctx->log = strFormat("%s/impersonate_log.html", ctx->path.c_str());
    DeleteFile(ctx->log.c_str());
    setLogPath(ctx->log);
}

void writeHeaderLines(const EngineContext* ctx) {
    logMessage(nullptr, LOG_INFO, "Account    %s", ctx->account.c_str());
    logMessage(nullptr, LOG_INFO, "Version    %s [%s]", BUILD_VERSION_TEXT, ctx->brand.c_str());
    logSeparator();
    logMessage(nullptr, LOG_SYSTEM, "Source     %s\\%s", ctx->domain.c_str(), ctx->computer.c_str());
    logMessage(nullptr, LOG_SYSTEM, "Running as %s", ctx->loginUser.c_str());
    logMessage(nullptr, LOG_SYSTEM, "System     %s (%d.%d)", ctx->OS.c_str(), ctx->major, ctx->minor);
    logMessage(nullptr, LOG_SYSTEM, "Resources  %s; CPU: %s", ctx->memory.c_str(), ctx->CPU.c_str());
    if (ctx->conservememory == 0)
        logMessage(nullptr, LOG_SYSTEM, "Memory conservation option has been disabled so using memory based DBs");
    logSeparator();
}

void startSession(EngineContext* ctx, const std::string& option, const SessionKind& kind) {
    tranType = "Other";
    if (kind.restoreLine) logMessage(nullptr, LOG_DEBUG, "restore using %s", option.c_str());
    tranType = kind.tranType;
    if (kind.remoteOff && ctx->doremote == 0) {
        errno = ERROR_NOT_SUPPORTED;
        // Written, but not counted among the session's messages.
        logMessage(nullptr, -LOG_WARNING, "User has disabled remote backups via GUI or INI setting");
        ctx->remoteSlotsLeftOut = REMOTE_SLOTS_ALL;
        logSeparator();
    }
    if (kind.backupRun) backupRunFlag = 1;
    if (kind.kind != 0) runKind = kind.kind;
    status_session_start(ctx, kind.operation, kind.firstStage);
}

// ---- Destination tests ----

// failed: the slot failed its tests, rather than being of no use here.
// why: the vault and the cause, in words.
void leaveOut(EngineContext* ctx, int slot, DestinationTests* tests, bool failed, const std::string& why) {
    tests->leftOut |= slotBit(slot);
    leaveVaultOut(ctx, slot, failed);
    ctx->leftOutCause[(size_t)slot] = why;
}

// "vault <label>: <reason>", as vaultCauseText names a failure of one slot
// that no storage operation's status tells.
std::string vaultReasonText(const EngineContext* ctx, int slot, const std::string& reason) {
    return strFormat("vault %s: %s", slotLabel(ctx, slot), reason.c_str());
}

// The read/write test of the local vault folder, repeated while a figure is
// too small to count. *why: the vault and the cause of a failure.
int testLocalVault(EngineContext* ctx, std::string* why) {
    const char* label = slotLabel(ctx, 0);
    double& up = ctx->throughputUp[0];
    double& down = ctx->throughputDown[0];
    int fatalBefore = ctx->fatalFlag;
    int rc = 0;
    for (int attempt = 0; attempt < LOCAL_TEST_ATTEMPTS && (up < UNMEASURED_MBITS || down < UNMEASURED_MBITS);
         attempt++) {
        rc = vaultBandwidth(ctx, 0, &up, &down);
        if (rc != 0) break;
    }
    if (rc != 0) {
        *why = vaultCauseText(ctx, 0, lastStorageStatus());
        // The test's Fatal Error lines speak for this vault alone; whether the
        // run can go on is decided once every vault has been tested. A stop
        // request keeps the flag, and so does a test file the cache folder
        // could not take (a full disk): the run needs that folder whatever
        // vault it writes, so its Fatal Error is the run's.
        if (ctx->interruptedFlag == 0 && !speedTestFailedInCache(rc)) ctx->fatalFlag = fatalBefore;
        logMessage(nullptr, LOG_ERROR, THROUGHPUT_FAILED_TEXT, label, rc);
        return rc;
    }
    logMessage(nullptr, LOG_NETWORK, THROUGHPUT_TEXT, label, up, down);
    return 0;
}

// The connection test of a local vault folder that holds none of the
// blocks its database lists (the bare mount point of a disk not mounted, a
// folder emptied): the folder answers the read/write test, but the vault is
// not there. -6 (with *why), else 0.
int checkLocalVaultHoldsItsBlocks(EngineContext* ctx, std::string* why) {
    uint64_t rows = 0, bytes = 0;
    if (countVaultBlocks(&ctx->vaultDb[0], &rows, &bytes) != 0 || rows == 0 || !localVaultHoldsNoBlock(ctx))
        return 0;
    *why = vaultReasonText(ctx, 0, strFormat("holds none of the %llu blocks its database names",
                                             (unsigned long long)rows));
    logMessage(nullptr, LOG_ERROR,
               "%s holds none of the %llu blocks its database names [%s] (a disk that is not mounted, or a folder "
               "that was emptied?). %s",
               slotLabel(ctx, 0), (unsigned long long)rows, vaultKindFolder(ctx, 0, LAYOUT_VAULT).c_str(),
               emptyVaultStepsText(ctx, 0, false).c_str());
    return -6;
}

// A failed test's cause in words, after the numbered Error line.
void logStorageCause(const char* label, const StorageStatus& status) {
    logMessage(nullptr, LOG_DEBUG, "%s: %s", label, storageStatusText(status).c_str());
}

// The Error of a failed login: the method's own where it has one. A login
// that met no answer (the network, a local failure) refused nothing: it
// says why, not that the account is wrong.
void logLoginFailure(const EngineContext* ctx, int slot, int rc, const StorageStatus& status) {
    const StorageMethodOps* method = slotMethod(ctx, slot);
    if (method && method->logLoginFailure) {
        method->logLoginFailure(slotCall(ctx, 0, slot, nullptr, 0), rc);
        return;
    }
    // A status that is no refusal (5xx, 404) checked no account either.
    bool unjudged = status.httpStatus != 0 && status.httpStatus != 401 && status.httpStatus != 403;
    if (status.curlCode != 0 || status.systemError != 0 || unjudged)
        logMessage(nullptr, LOG_ERROR, LOGIN_UNANSWERED_TEXT, slotLabel(ctx, slot), rc,
                   storageStatusText(status).c_str());
    else
        logMessage(nullptr, LOG_ERROR, LOGIN_FAILED_TEXT, slotLabel(ctx, slot), rc);
}

bool hasRegistrationHost(const EngineContext* ctx, int slot) {
    std::string host = DecryptProtectedField(ctx, &ctx->rregfqdn[slot]);
    bool set = !host.empty();
    if (set) OPENSSL_cleanse(host.data(), host.size());
    return set;
}

// Login, then (unless no test is asked for) the throughput test. The
// storage service takes every parameter under a key from the slot's
// registration host: without one the slot can do nothing. *why: the vault
// and the cause of a failure.
int testRemoteSlot(EngineContext* ctx, int slot, std::string* why) {
    const char* label = slotLabel(ctx, slot);
    const StorageMethodOps* method = slotMethod(ctx, slot);
    if (method && method->needsRegistrationHost && !hasRegistrationHost(ctx, slot)) {
        logMessage(nullptr, LOG_ERROR, NO_REGISTRATION_HOST_TEXT, label, slot);
        *why = vaultReasonText(ctx, slot, "no registration host is set, so no transport key can be had");
        return NO_REGISTRATION_HOST_CODE;
    }
    int rc = vaultCredentials(ctx, slot, LOGIN_ATTEMPTS);
    if (rc != 0) {
        StorageStatus status = lastStorageStatus();
        logLoginFailure(ctx, slot, rc, status);
        logStorageCause(label, status);
        *why = vaultCauseText(ctx, slot, status);
        return rc;
    }
    if (throughputTestMB == 0) return 0;
    logMessage(nullptr, LOG_DEBUG, "%s: authentication test successful", label);
    rc = vaultBandwidth(ctx, slot, &ctx->throughputUp[slot], &ctx->throughputDown[slot]);
    if (rc != 0) {
        StorageStatus status = lastStorageStatus();
        logMessage(nullptr, LOG_ERROR, THROUGHPUT_FAILED_TEXT, label, rc);
        logStorageCause(label, status);
        *why = vaultCauseText(ctx, slot, status);
        return rc;
    }
    if (!(method && method->throughputNamesHost)) {
        logMessage(nullptr, LOG_NETWORK, THROUGHPUT_TEXT, label, ctx->throughputUp[slot], ctx->throughputDown[slot]);
    } else {
        std::string host = DecryptProtectedField(ctx, &ctx->rhostfqdn[slot]);
        logMessage(nullptr, LOG_NETWORK, THROUGHPUT_TO_HOST_TEXT, label, ctx->throughputUp[slot],
                   ctx->throughputDown[slot], host.c_str());
        if (!host.empty()) OPENSSL_cleanse(host.data(), host.size());
    }
    return 0;
}

// A remote slot whose method stores nothing here (FTP, SFTP, the legacy
// method, an unknown one) or that names a folder, which only the local vault
// may be: none of its blocks would ever reach it. *why: the vault and why.
bool warnIfUnusableMethod(const EngineContext* ctx, int slot, std::string* why) {
    uint16_t method = ctx->rmethod[slot];
    if (!isRemoteStorageMethod(method)) {
        logMessage(nullptr, LOG_WARNING, ILLEGAL_METHOD_TEXT, slotLabel(ctx, slot), (int)method, slot);
        *why = vaultReasonText(ctx, slot, strFormat("storage method %d is no method of a remote vault", (int)method));
        return true;
    }
    if (!slotMovesData(ctx, slot)) {
        logMessage(nullptr, LOG_WARNING, NO_DATA_METHOD_TEXT, slotLabel(ctx, slot), (int)method);
        *why = vaultReasonText(ctx, slot, strFormat("storage method %d moves no data on this platform", (int)method));
        return true;
    }
    return false;
}

void printTrying(const EngineContext* ctx, int slot) {
    printf(PHRASE_TRYING, slotLabel(ctx, slot));
    fflush(stdout);
}

// The connection test names, on the terminal it answers on, each vault
// that cannot be used and why (the log has the same in its Error lines).
void printVaultFailure(const std::string& why) {
    printf("FAILED: %s\n", why.c_str());
    fflush(stdout);
}

// Whether the settings load left the local vault's folder gone because its
// database names blocks (the bare mount point of a disk not mounted, or a
// disk whose contents are lost): then the user is told what to do.
bool localVaultGoneWithItsBlocks(const EngineContext* ctx) {
    return ctx->localVaultOffError == ENOENT &&
           vaultDatabaseNamesBlocks(joinPath(ctx->path, vaultDatabaseName(ctx, 0)).c_str());
}

// The local vault the settings load left out (its folder gone, or one of
// its folders that could not be made): the Error that turns it off, with
// the folder that failed and why after the system's own words (which name
// only the vault folder, and no cause), and what to do about a folder gone.
void logLocalVaultOff(const EngineContext* ctx) {
    const std::string& folder = ctx->localVaultOffFolder.empty() ? ctx->vault : ctx->localVaultOffFolder;
    std::string why = ctx->localVaultOffError != 0 ? systemErrorText(ctx->localVaultOffError)
                                                   : std::string("the folder cannot be used");
    if (localVaultGoneWithItsBlocks(ctx))
        why += ", while its database names blocks (a disk that is not mounted?). " + emptyVaultStepsText(ctx, 0, false);
    logMessage(nullptr, LOG_ERROR, LOCAL_OFF_TEXT LOCAL_OFF_CAUSE_TEXT, ctx->loginUser.c_str(), ctx->vault.c_str(),
               loggedName(folder).c_str(), why.c_str());
}

// The same for the connection test's terminal: the vault, the cause and
// the folder.
std::string localVaultOffText(const EngineContext* ctx) {
    StorageStatus status = systemErrorStatus(ctx, 0, ctx->localVaultOffError, STORAGE_OP_NONE);
    std::string why = ctx->localVaultOffError != 0 ? vaultCauseText(ctx, 0, status)
                                                   : vaultReasonText(ctx, 0, "its folder cannot be used");
    if (!ctx->localVaultOffFolder.empty()) why += " at [" + ctx->localVaultOffFolder + "]";
    return why;
}

// After the cause of a local vault folder gone while its database names
// blocks, in the line that ends a run no vault is left for (the line the
// terminal, the daemon's status page and the mail lead with): that a disk
// only away needs no step, then the step that starts it afresh.
std::string localVaultGoneStep(const EngineContext* ctx) {
    if (!localVaultGoneWithItsBlocks(ctx)) return std::string();
    return ". " + emptyVaultStepsText(ctx, 0, true);
}

void recordResult(EngineContext* ctx, int slot, int rc, DestinationTests* tests, const std::string& why) {
    tests->carried = rc;
    if (rc == 0) {
        ctx->usableSlots |= slotBit(slot);
        return;
    }
    tests->failures++;
    leaveOut(ctx, slot, tests, true, why);
}

// ---- Endings ----

void endRun(EngineContext* ctx, CommandRun* run, int64_t status) {
    // A stop signal that ended the tests early must still find the session
    // and its databases open, to record the stage "interrupted".
    run->carried = runExitStatus(ctx, (int)status);
    signalRunEnded();
    freeINI(ctx);
    destroyLogMutex();
    run->runEnded = true;
}

void endForCriticalFolder(EngineContext* ctx, CommandRun* run) {
    status_session_stage(ctx, STAGE_CRITICAL_FOLDER, CRITICAL_FOLDER_CODE);
    errno = ERROR_PATH_NOT_FOUND;
    logMessage(nullptr, LOG_FATAL, CRITICAL_FOLDER_TEXT);
    archiveLogs(ctx, 1);
    finishRun(ctx, CRITICAL_FOLDER_CODE, 1, 1);
    endRun(ctx, run, 0);
}

// The settings that name where the session's report is mailed and posted:
// a run whose settings file refused one of them does not use its default
// in the user's value's place.
const char* const MAIL_SETTINGS[] = {"email_to", "email_from", "email_cc", "smtp_host", "smtp_port",
                                     "smtp_user", "smtp_ssl", "smtp_tls", "emaillogs"};
const char* const PORTAL_SETTINGS[] = {"portaluser", "portalpassword"};

template <size_t N>
bool refusesAnyOf(const EngineContext* ctx, const char* const (&keys)[N]) {
    for (const char* key : keys)
        if (settingRefused(ctx, key)) return true;
    return false;
}

// The settings file refused values: the command does not run. The session
// records the refusals as the reader worded them (Fatal Errors), and is
// mailed and posted where the settings that name the mail and the portals
// were taken; nothing reaches a vault.
void endForRefusedSettings(EngineContext* ctx, CommandRun* run) {
    logSettingNotes(ctx, true);
    logMessage(nullptr, LOG_INFO, REFUSED_RUN_TEXT, run->option.c_str());
    bool console = optionEquals(run->option, "-sel");
    finishRefusedRun(ctx, console ? 1 : 0, !refusesAnyOf(ctx, MAIL_SETTINGS));
    endRun(ctx, run, 0);
}

// The settings load could not open a database: the command does not run.
// The session records it with the load's Fatal Error (logged before the
// session began, and recorded when it did), and is mailed and posted,
// which needs no disk: the disk may be what is full. Nothing reaches a
// vault.
void endForUnopenedDatabase(EngineContext* ctx, CommandRun* run) {
    logMessage(nullptr, LOG_INFO, UNOPENED_RUN_TEXT, run->option.c_str());
    bool console = optionEquals(run->option, "-sel");
    finishRefusedRun(ctx, console ? 1 : 0, true);
    endRun(ctx, run, 0);
}

// Every enabled destination was left out: nothing the command does could
// reach a vault. The finisher records the session with the Errors the
// tests logged, and the run exits with what it recorded; the selection
// test keeps its console result line.
void endWithoutDestination(EngineContext* ctx, CommandRun* run) {
    logMessage(nullptr, LOG_ERROR, NO_USABLE_VAULT_TEXT);
    bool console = optionEquals(run->option, "-sel");
    // The Errors are the session's count (the line above among them); a
    // run in which nothing counted them still fails.
    finishRun(ctx, sessionErrorCount.load() == 0 ? 1 : 0, console ? 1 : 0, 0);
    if (optionEquals(run->option, "-upload")) sayBackupFailed(ctx);
    endRun(ctx, run, 0);
}

}  // namespace

std::string leftOutVaultsText(const EngineContext* ctx) {
    std::string text;
    if (ctx->dolocal != 0 && (ctx->usableSlots & slotBit(0)) == 0) {
        if (!ctx->leftOutCause[0].empty())
            text += "; " + ctx->leftOutCause[0];
        else if (localVaultNow(ctx) == 0)
            text += "; " + localVaultOffText(ctx) + localVaultGoneStep(ctx);
    }
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        if (ctx->doremote == 0 || !slotIsEnabled(ctx, slot) || (ctx->usableSlots & slotBit(slot)) != 0) continue;
        const std::string& why = ctx->leftOutCause[(size_t)slot];
        text += "; " + (why.empty() ? vaultReasonText(ctx, slot, "left out of this run (see the Errors above)") : why);
    }
    return text;
}

std::string certificateBundlePath(const EngineContext* ctx) {
    std::string path = strFormat("%s/%s.crt", ctx->path.c_str(), ctx->brand.c_str());
    // A long-path form (\\?\C:\...) keeps its backslashes without its prefix.
    if (ctx->path.size() >= 6 && ctx->path[5] == ':') return path.substr(4);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

DestinationTests testDestinations(EngineContext* ctx, bool connect) {
    DestinationTests tests;
    ctx->usableSlots = 0;

    if (localVaultNow(ctx) != 0) {
        tests.enabled |= slotBit(0);
        if (throughputTestMB == 0) {
            ctx->usableSlots |= slotBit(0);
        } else {
            if (connect) printTrying(ctx, 0);
            std::string why;
            int rc = testLocalVault(ctx, &why);
            if (rc == 0 && connect) rc = checkLocalVaultHoldsItsBlocks(ctx, &why);
            recordResult(ctx, 0, rc, &tests, why);
            if (rc != 0 && connect) printVaultFailure(why);
        }
    }

    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        if (ctx->doremote == 0 || !slotIsEnabled(ctx, slot)) continue;
        tests.enabled |= slotBit(slot);
        if (connect) printTrying(ctx, slot);
        std::string why;
        if (warnIfUnusableMethod(ctx, slot, &why)) {
            leaveOut(ctx, slot, &tests, false, why);
            if (connect) printVaultFailure(why);
            continue;
        }
        int rc = testRemoteSlot(ctx, slot, &why);
        recordResult(ctx, slot, rc, &tests, why);
        if (rc != 0 && connect) printVaultFailure(why);
    }
    return tests;
}

void setPreambleUpgradesForTests(bool run) {
    preambleUpgrades.store(run);
}

bool runEnginePreamble(EngineContext* ctx, CommandRun* run) {
    const std::string& option = run->option;
    bool pluginsOnly = optionEquals(option, "-plugins") && run->wordsAfterOption() == 0;
    bool connect = optionEquals(option, "-connect");

    const SessionKind& kind = sessionKindOf(option);

    ensureCertificateBundle(ctx);
    if (pluginsOnly) ctx->portalProtocol.fill(0);
    bool refused = run->settingsRefused;
    bool notRun = refused || run->databaseUnopened;
    portalPostsEnabled = refused && refusesAnyOf(ctx, PORTAL_SETTINGS) ? 0 : 1;
    if (kind.upgradesClient && preambleUpgrades.load() && !notRun) upgradeClient(ctx, 0);
    if (kind.ownLog) startImpersonateLog(ctx);
    uploadThrottle = ctx->maxupspeed;
    writeHeaderLines(ctx);
    startSession(ctx, option, kind);
    if (!run->lockProblem.empty()) logMessage(nullptr, LOG_WARNING, "%s", run->lockProblem.c_str());

    if (refused) {
        endForRefusedSettings(ctx, run);
        return false;
    }
    if (run->databaseUnopened) {
        endForUnopenedDatabase(ctx, run);
        return false;
    }
    if (run->criticalFolderFlag) {
        endForCriticalFolder(ctx, run);
        return false;
    }
    if (!pluginsOnly) status_session_stage(ctx, STAGE_MEASURING_THROUGHPUT, 0);
    if (run->localOffFlag) {
        logLocalVaultOff(ctx);
        if (connect) printVaultFailure(localVaultOffText(ctx));
        logSeparator();
        scanProblemCount++;
        ctx->rigorousSyncOverride = 0;
        verifyDatabases = 0;
    }
    if (ctx->doremote == 0 && localVaultNow(ctx) == 0) {
        logMessage(nullptr, LOG_FATAL, "Both remote and local backups are turned off in INI");
        ctx->rigorousSyncOverride = 0;
        verifyDatabases = 0;
    }

    DestinationTests tests = testDestinations(ctx, connect);
    run->carried = tests.carried;
    // A local vault the load turned off (its folder gone or unusable) failed
    // its test as surely as one that was tried.
    if (tests.leftOut == 0 && !run->localOffFlag && connect) {
        printf(PHRASE_CONNECTION_OK);
        fflush(stdout);
    }
    status_throughput(ctx, ctx);
    logSeparator();

    if (tests.enabled != 0 && ctx->usableSlots == 0) {
        endWithoutDestination(ctx, run);
        return false;
    }
    // The run goes on with the vaults that passed: what the command does
    // next must not hang on which vault happened to be tested last.
    run->carried = 0;
    // A vault whose database the user set aside may be back: what it holds
    // again is named again before anything judges a version lost or an
    // object unneeded.
    if (takesBackSetAsideRows(option)) takeBackSetAsideVaults(ctx);

    if (kind.checksVaultUpgrade) {
        logMessage(nullptr, LOG_DEBUG, "Checking for upgrade - begin");
        if (preambleUpgrades.load()) checkForUpgrade(ctx);
        logMessage(nullptr, LOG_DEBUG, "Checking for upgrade - end");
    }
    logMessage(nullptr, LOG_DEBUG, "proceeding with %s", option.c_str());
    return true;
}
