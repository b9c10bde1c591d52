// The run sequences of the engine commands.
#include "engine/sequences.h"

#include "engine/usercommands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backup/backup.h"
#include "catalogue/scan.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/statusdb.h"
#include "catalogue/storage_report.h"
#include "catalogue/vaultdb.h"
#include "engine/dispatcher.h"
#include "engine/finisher.h"
#include "engine/preamble.h"
#include "engine/signals.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/selection.h"
#include "foundation/sha256.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "report/dbcheck.h"
#include "storage/winsvc_status.h"
#include "vaults/archives.h"
#include "restore/histories.h"
#include "vaults/keycheck.h"
#include "vaults/layout.h"
#include "vaults/maintenance.h"
#include "vaults/meta.h"
#include "storage/slots.h"

extern char** environ;

namespace {

constexpr int NO_VAULT_RESULT = 1;
constexpr int NAME_TEXT_LIMIT = 512;  // the identity texts hold 513 bytes
constexpr int INVALID_NAME_CODE = EINVAL;
constexpr size_t COMMAND_PIECE = 127;  // the user commands' output is read in pieces of this size

#define NO_VAULT_TEXT \
    "No vaults have been available or specified to backup to, please contact technical support (1)"
#define FORCED_FULL_TEXT \
    "Forced full backup specified (i.e. backup every file regardless of whether they are already backed up)"
#define CONNECT_FATAL_TEXT \
    "Exiting with fatal error code %d, please contact technical support if you would like assistance " \
    "resolving the above problem(s)"
#define CONNECT_ERRORS_TEXT \
    "Exiting with error code %d, please contact technical support if you would like assistance resolving " \
    "the above problem(s)"

int magnitude(int64_t value) {
    if (value < -(int64_t)INT_MAX || value > INT_MAX) return INT_MAX;
    return (int)(value < 0 ? -value : value);
}

int sessionErrors() {
    return (int)(uint32_t)sessionErrorCount.load();
}

// A sequence that ends the run itself: no common end follows.
int endRunHere(EngineContext* ctx, CommandRun* run, int result) {
    result = runExitStatus(ctx, result);
    signalRunEnded();
    freeINI(ctx);
    destroyLogMutex();
    run->runEnded = true;
    return result;
}

void emptyCacheFolder(const EngineContext* ctx) {
    logMessage(nullptr, LOG_DEBUG, "Cleaning cache folder");
    if (!cacheFolderNow(ctx).empty()) emptyFolder(cacheFolderNow(ctx).c_str());
}

bool selectionFileMissing(const EngineContext* ctx) {
    return ctx->selectionFilePath.empty() || !PathFileExists(ctx->selectionFilePath.c_str());
}

// The selection file read into the day lists; on failure the lists are
// shown and the problem line printed. 0 or the loader's code.
int loadSelections(EngineContext* ctx) {
    int code = readSelections(ctx, ctx->selectionFilePath.c_str());
    if (code != 0) {
        dumpSelections(ctx);
        printf(PHRASE_SELECTIONS_PROBLEM, code);
        fflush(stdout);
    }
    return code;
}

// The number of slots in a slot mask.
int slotsIn(uint8_t mask) {
    int n = 0;
    for (; mask; mask &= (uint8_t)(mask - 1)) n++;
    return n;
}

void completeStage(EngineContext* ctx, int code) {
    if (code != 0)
        status_session_stage(ctx, STAGE_COMPLETED_WITH_ERRORS, code);
    else
        status_session_stage(ctx, STAGE_COMPLETED, 0);
}

// A command ends with its own failure code or count when it has one: a
// failure never exits 0.
int failureOrCarried(int code, const CommandRun* run) {
    return code != 0 ? code : (int)run->carried;
}

// The number of a command word, 0 when it holds none.
long wordNumber(const std::string& word) {
    return strtol(word.c_str(), nullptr, 10);
}

}  // namespace

bool passQuotaCheck(EngineContext* ctx, CommandRun* run, int* result) {
    if (ctx->quotamb == 0) return true;
    logMessage(nullptr, LOG_DEBUG, "Checking quota - begin");
    int32_t exceeded = 0;
    uint64_t remaining = UINT64_MAX;
    int rc = checkQuota(ctx, &exceeded, &remaining);
    run->quotaExceeded = exceeded;
    run->quotaRemaining = remaining > (uint64_t)INT64_MAX ? -1 : (int64_t)remaining;
    if (rc != 0 || exceeded) {
        finishRun(ctx, magnitude(rc), 0, 1);
        *result = endRunHere(ctx, run, rc);
        return false;
    }
    logMessage(nullptr, LOG_DEBUG, "Checking quota - end");
    return true;
}

// ---- -upload ----

namespace {

void noteForcedFullBackup(EngineContext* ctx, const std::string& word) {
    forcedFullBackup = (int32_t)wordNumber(word);
    logMessage(nullptr, LOG_BACKUP, FORCED_FULL_TEXT);
    if (forcedFullBackup != 0 && rigorousSyncNow(ctx) == 0) {
        logMessage(nullptr, LOG_BACKUP, "Forcing rigorous sync");
        ctx->rigorousSyncOverride = 1;
    }
    logSeparator();
}

// No vault passed the preamble's tests, or none is set up: nothing the
// backup stores could reach one. The finisher records the run as failed.
// The line names each vault the settings enable and why it is out: the
// terminal and the daemon's status page show this line, not the Errors
// that said so before it.
int endWithoutVault(EngineContext* ctx) {
    logMessage(nullptr, LOG_FATAL, "%s%s", NO_VAULT_TEXT, leftOutVaultsText(ctx).c_str());
    logMessage(nullptr, LOG_DEBUG, "Upload - end");
    finishRun(ctx, NO_VAULT_RESULT, 0, 0);
    return NO_VAULT_RESULT;
}

void archiveBeforeBackup(EngineContext* ctx) {
    status_session_stage(ctx, STAGE_ARCHIVING_LOGS, 0);
    logMessage(nullptr, -LOG_DEBUG, "Syncing logs");
    archiveLogs(ctx, 0);
    archiveKeys(ctx);
    logMessage(nullptr, -LOG_DEBUG, "Syncing settings");
    archiveSettings(ctx);
}

// Without a key of its own the block key is made from the account name and
// the key-material filler, which whoever holds the vault can know: the
// backup then protects nothing against them. Said on every run.
void warnWithoutEncryptionKey(const EngineContext* ctx) {
    if (ctx->EKey.length != 0) return;
    logMessage(nullptr, LOG_WARNING,
               "No file-encryption key is set: this backup is encrypted with a key made from the account name and "
               "the key-material filler, so anyone who can read the vault can read the backed-up files. Set a key "
               "of your own with -pwe.");
}

// The end of a backup that has no vault left once the key check left out
// those of another key: the session is recorded as fatal, and nothing goes
// to the vaults: their archives stay those the stored blocks need.
int endWithKeyMismatch(EngineContext* ctx) {
    endKeepingVaultListings(ctx);
    logMessage(nullptr, LOG_DEBUG, "Upload - end");
    finishRunWithoutArchives(ctx, FATAL_RUN_CODE);
    return FATAL_RUN_CODE;
}

// The scan and the backup pass between the user's commands: the pass's
// own signed result.
int backUpSelections(EngineContext* ctx, CommandRun* run) {
    run->shutdownRequested = ctx->shutdown != 0;
    const UserCommandRun commands{.settings = ctx, .databases = ctx, .run = ctx};
    runUserCommand(commands, false);
    storageReport(ctx, 1, 1, 0, 0, 0, 1);
    doSelections({.settings = ctx, .run = ctx, .dbs = ctx}, 0);
    BackupOutcome outcome;
    int code = backupV2(ctx, &run->quotaRemaining, &outcome, BackupOptions());
    int result = backupResult(code, outcome);
    logMessage(nullptr, LOG_DEBUG, "Finished backupFilesV2()");
    runUserCommand(commands, true);
    mirrorLocalAndAuxiliary({.settings = ctx, .run = ctx, .databases = ctx, .identity = ctx});
    return result;
}

}  // namespace

void sayErrorsRecorded(const EngineContext* ctx, const char* phrase) {
    uint64_t errors = sessionErrorCount.load();
    if (ctx->fatalFlag || ctx->interruptedFlag || errors == 0) return;
    std::string first = firstErrorRecorded();
    first = first.empty() ? "see the run's log" : withinOneLogLine(first);
    printf(phrase, (unsigned long long)errors, first.c_str());
    fflush(stdout);
}

void sayBackupFailed(const EngineContext* ctx) {
    sayErrorsRecorded(ctx, PHRASE_BACKUP_FAILED);
}

int runUpload(EngineContext* ctx, CommandRun* run) {
    emptyCacheFolder(ctx);
    int ended = 0;
    if (!passQuotaCheck(ctx, run, &ended)) return ended;
    if (run->wordsAfterOption() == 1) noteForcedFullBackup(ctx, run->word(1));
    logMessage(nullptr, LOG_DEBUG, "Upload - begin");

    if (selectionFileMissing(ctx)) {
        status_session_stage(ctx, STAGE_NO_SELECTION_FILE, NO_SELECTION_FILE_CODE);
        logMessage(nullptr, LOG_FATAL, "No selection file found: [%s]", ctx->selectionFilePath.c_str());
        printf(PHRASE_NO_SELECTION_FILE);
        fflush(stdout);
        logMessage(nullptr, LOG_DEBUG, "Upload - end");
        // Recorded as failed, so it does not end as a success either.
        return NO_SELECTION_FILE_CODE;
    }
    logMessage(nullptr, LOG_DEBUG, "Upload - have SEL file");
    warnWithoutEncryptionKey(ctx);

    // The preamble has left out every vault that failed its tests.
    if (ctx->usableSlots == 0) return endWithoutVault(ctx);
    if (run->carried != 0) {
        logMessage(nullptr, LOG_DEBUG, "Upload - end");
        finishRun(ctx, magnitude(run->carried), 0, 0);
        sayBackupFailed(ctx);
        return (int)run->carried;
    }

    // A vault left out from here on (one the key check could not judge, its
    // folder or store found empty, its listing or its transfers failing)
    // fails the run, however well the others took the files.
    uint8_t leftOutBefore = ctx->leftOutSlots;
    // The checks before the scan and after the pass list each vault once
    // when the pass writes nothing there; the key check before any write
    // takes its listings from there too.
    beginKeepingVaultListings(ctx);
    // A backup shares every block that is stored already, and writes its
    // own beside them: with a key that does not decipher them, each version
    // it records over them could never be restored, and a vault that holds
    // another installation's backups would lose them. Such a vault is left
    // out; the run ends here only when none is left.
    if (!keyFitsVaultsBeforeWriting(ctx, ctx->usableSlots)) return endWithKeyMismatch(ctx);
    if (ctx->usableSlots == 0) {
        endKeepingVaultListings(ctx);
        return endWithoutVault(ctx);
    }

    if (ctx->vss) {
        status_session_stage(ctx, STAGE_TAKING_VSS, 0);
        saveDbHandle(&ctx->statusDb);
        BeginVSS(ctx, nullptr);
    }
    run->carried = 0;
    logMessage(nullptr, -LOG_DEBUG, "checking inodes");
    selfHealingCheck(ctx);
    archiveBeforeBackup(ctx);

    status_session_stage(ctx, STAGE_READING_SELECTIONS, 0);
    saveDbHandle(&ctx->statusDb);
    int result = loadSelections(ctx);
    if (result == 0) result = backUpSelections(ctx, run);
    endKeepingVaultListings(ctx);
    if (result == 0) result = slotsIn((uint8_t)(ctx->leftOutSlots & ~leftOutBefore));

    uint64_t scanProblems = scanProblemCount.load();
    logMessage(nullptr, LOG_DEBUG, "backupFiles retcode (errors) = %llu, scan:%llu, wdi:%d",
               (unsigned long long)(int64_t)result, (unsigned long long)scanProblems, 0);
    uint64_t total = (uint64_t)magnitude(result) + scanProblems;
    logMessage(nullptr, LOG_DEBUG, "calling EndVSS(%llu)", (unsigned long long)total);
    EndVSS(ctx, total > (uint64_t)INT_MAX ? INT_MAX : (int64_t)total, 0, 1);
    sayBackupFailed(ctx);

    emptyCacheFolder(ctx);
    logMessage(nullptr, LOG_DEBUG, "Upload - end");
    // The run's result is what its session records: the files that failed
    // and the selections missing or not readable (a pass that went well
    // over the others is no success of the run). A pass that had to end
    // keeps its own code.
    if (result >= 0) result = total > (uint64_t)INT_MAX ? INT_MAX : (int)total;
    return result;
}

// ---- -sel ----

int runSelectionTest(EngineContext* ctx, CommandRun*) {
    if (selectionFileMissing(ctx)) {
        // Recorded as a backup records it, so that the session does not
        // stay in the preamble's stage as if the test still ran.
        status_session_stage(ctx, STAGE_NO_SELECTION_FILE, NO_SELECTION_FILE_CODE);
        printf(PHRASE_NO_SELECTION_FILE);
        fflush(stdout);
        return NO_SELECTION_FILE_CODE;
    }
    if (ctx->vss) BeginVSS(ctx, nullptr);
    int result = loadSelections(ctx);
    if (result == 0) {
        const UserCommandRun commands{.settings = ctx, .databases = ctx, .run = ctx};
        runUserCommand(commands, false);
        doSelections({.settings = ctx, .run = ctx, .dbs = ctx}, 1);
        uint64_t failed = 0;
        int checked = checkFile(ctx, &failed);
        runUserCommand(commands, true);
        storageReport(ctx, 1, 1, 1, 1, 1, 0);
        result = checked != 0 || failed != 0 ? -1 : 0;
    }
    EndVSS(ctx, magnitude(result), 1, 1);
    return result;
}

// ---- -connect ----

namespace {

// Enabled remote vaults the preamble left out with a Warning, not an Error:
// a method that moves no data here (FTP, SFTP, the legacy method), for
// which it printed "FAILED" all the same.
int vaultsOfNoUse(const EngineContext* ctx) {
    int n = 0;
    for (int slot = 1; slot < SLOT_COUNT; slot++)
        if ((ctx->remoteSlotsLeftOut >> (slot - 1)) & 1u && !((ctx->leftOutSlots >> slot) & 1u)) n++;
    return n;
}

}  // namespace

// The preamble has tested every destination and printed its lines. A
// destination that failed wrote an Error line, and one of no use here a
// Warning: the session's error count and those vaults tell whether the
// test as a whole passed. The run exits with the code its End line names:
// a test that printed "FAILED" never exits with 0.
int runConnectionTest(EngineContext* ctx, CommandRun* run) {
    int errors = sessionErrors() + vaultsOfNoUse(ctx);
    int code = ctx->fatalFlag ? FATAL_RUN_CODE : errors;
    const char* stage = ctx->fatalFlag ? STAGE_COMPLETED_WITH_FATAL
                        : code != 0    ? STAGE_COMPLETED_WITH_ERRORS
                                       : STAGE_COMPLETED;
    int updated = status_session_stage(ctx, stage, code);
    if (code == 0) code = updated;
    if (ctx->fatalFlag)
        logMessage(nullptr, LOG_END, CONNECT_FATAL_TEXT, code);
    else if (code != 0)
        logMessage(nullptr, LOG_END, CONNECT_ERRORS_TEXT, code);
    else
        logMessage(nullptr, LOG_END, "Exiting with no errors (code 0)");
    close_winsvc_threads(false);
    return endRunHere(ctx, run, code);
}

// ---- -storage ----

int runStorageReport(EngineContext* ctx, CommandRun* run) {
    storageReport(ctx, 1, 1, 1, 1, 0, 1);
    archiveSettings(ctx);
    saveDbHandle(&ctx->statusDb);
    if (run->wordsAfterOption() == 0) {
        status_session_stage(ctx, STAGE_ARCHIVING_META, 0);
        saveDbHandle(&ctx->statusDb);
        archiveMeta(ctx, 0, 1);
    }
    status_session_stage(ctx, STAGE_COMPLETED, 0);
    // The engine's tear-down leaves the status threads of a -storage run
    // alone; the rows of this run are sent before it ends.
    close_winsvc_threads(true);
    return (int)run->carried;
}

// ---- Vault synchronisation ----

namespace {

// The command's result is the problem count it printed; the finisher's
// closing records are the session's last (a stage written after them
// would record a fatal or failed run as completed).
int endSynchronisation(EngineContext* ctx, CommandRun* run, int code, uint8_t noReport) {
    if (!noReport) storageReport(ctx, 1, 1, 1, 0, 1, 1);
    finishRun(ctx, magnitude(code), 0, 1);
    return failureOrCarried(code, run);
}

// The synchronisation's problems, and one for each vault left out of the
// run, which it could not bring level with the others.
int withVaultsLeftOut(const EngineContext* ctx, int code) {
    return code != 0 ? code : slotsIn(ctx->leftOutSlots);
}

// A synchronisation run keeps its listings too: a vault listed to take an
// object back from is not listed again for its own validation.
int synchroniseKeepingListings(EngineContext* ctx, int doSync, int validate, uint8_t* noReport, int cleanup) {
    beginKeepingVaultListings(ctx);
    int code = syncResultCode(syncVaults(ctx, doSync, validate, noReport, cleanup));
    endKeepingVaultListings(ctx);
    return withVaultsLeftOut(ctx, code);
}

void printSyncResult(int code) {
    if (code != 0)
        printf(PHRASE_SYNC_FAILED, code);
    else
        printf(PHRASE_SYNC_OK);
    fflush(stdout);
}

int validateWord(const CommandRun* run) {
    return run->wordsAfterOption() == 1 && wordNumber(run->word(1)) != 0 ? 1 : 0;
}

}  // namespace

int runVaultSync(EngineContext* ctx, CommandRun* run) {
    int ended = 0;
    if (!passQuotaCheck(ctx, run, &ended)) return ended;
    uint8_t noReport = 0;
    int code = synchroniseKeepingListings(ctx, ctx->sync, validateWord(run), &noReport, 0);
    printSyncResult(code);
    return endSynchronisation(ctx, run, code, noReport);
}

int runVaultCleanup(EngineContext* ctx, CommandRun* run) {
    int ended = 0;
    if (!passQuotaCheck(ctx, run, &ended)) return ended;
    uint8_t noReport = 0;
    // The clean-up takes the validation's listing of a vault that the
    // synchronisation left alone.
    int code = synchroniseKeepingListings(ctx, 1, 1, &noReport, 1);
    if (code != 0)
        printf(PHRASE_CLEANUP_FAILED, code);
    else
        printf(PHRASE_CLEANUP_OK);
    fflush(stdout);
    return endSynchronisation(ctx, run, code, noReport);
}

int runLocalSync(EngineContext* ctx, CommandRun* run) {
    int ended = 0;
    if (!passQuotaCheck(ctx, run, &ended)) return ended;
    uint8_t noReport = 0;
    int code = 0;
    if ((ctx->doremote || auxiliaryNow(ctx)) && localVaultNow(ctx)) {
        beginKeepingVaultListings(ctx);
        code = syncResultCode(syncVaultsPerIni(ctx, validateWord(run), &noReport));
        endKeepingVaultListings(ctx);
    }
    code = withVaultsLeftOut(ctx, code);
    printSyncResult(code);
    return endSynchronisation(ctx, run, code, noReport);
}

// ---- Checks and histories ----

int runDatabaseCheck(EngineContext* ctx, CommandRun* run) {
    int code = checkDBs({.settings = ctx, .run = ctx, .dbs = ctx});
    finishRun(ctx, magnitude(code), 0, 1);
    return failureOrCarried(code, run);
}

int runComputerQuery(EngineContext* ctx, CommandRun* run) {
    int code = queryComputers(ctx);
    completeStage(ctx, code);
    return failureOrCarried(code, run);
}

namespace {

// Lists the meta folder of each vault in turn: 1 when one holds this
// computer's catalogue archive, 0 when none does, -1 when a listing failed
// first.
int findOwnCatalogueArchive(EngineContext* ctx) {
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (slot == 0 ? localVaultNow(ctx) == 0 : (remoteSlotsNow(ctx) & (1u << (slot - 1))) == 0) continue;
        std::string folder = vaultKindFolder(ctx, slot, LAYOUT_META);
        NameList list;
        if (vaultQuery(ctx, 0, slot, &list, folder.c_str(), S3_TRANSFER_ATTEMPTS) != 0) return -1;
        for (const std::string& name : list.names)
            if (name == "fs.rdb") return 1;
    }
    return 0;
}

}  // namespace

int runHistoryRetrieval(EngineContext* ctx, CommandRun* run) {
    // This computer's own catalogue goes into the vaults first, unless one
    // holds it already.
    if (findOwnCatalogueArchive(ctx) == 0) {
        saveDbHandle(&ctx->statusDb);
        archiveSettings(ctx);
        archiveMeta(ctx, 0, 1);
    }
    int code = retrieveRestoreHistories(ctx);
    if (code == 0)
        printf(PHRASE_HISTORY_OK);
    else
        printf(PHRASE_HISTORY_FAILED, code, code);
    fflush(stdout);
    return failureOrCarried(code, run);
}

int runHistoryReset(EngineContext* ctx, CommandRun* run) {
    int code = retrieveHistory(ctx, ctx->domain.c_str(), ctx->computer.c_str(), ctx->path.c_str(), 1);
    if (code != 0) {
        printf(PHRASE_RESET_FAILED, code);
        fflush(stdout);
    }
    status_session_stage(ctx, STAGE_COMPLETED, code);
    return failureOrCarried(code, run);
}

// The domain and computer become folder names of the retrieved history, so
// each must be a single plain name.
int runImpersonation(EngineContext* ctx, CommandRun* run) {
    std::string domain = unquoteArgument(run->word(1)).substr(0, NAME_TEXT_LIMIT);
    std::string computer = unquoteArgument(run->word(2)).substr(0, NAME_TEXT_LIMIT);
    int code;
    if (!isPlainName(domain) || !isPlainName(computer)) {
        logMessage(nullptr, LOG_ERROR, "Cannot impersonate domain [%s] computer [%s]: each must be a plain folder name",
                   quotedInput(domain).c_str(), quotedInput(computer).c_str());
        code = INVALID_NAME_CODE;
    } else {
        code = retrieveHistory(ctx, domain.c_str(), computer.c_str(), ctx->path.c_str(), 1);
    }
    if (code != 0) {
        printf(PHRASE_IMPERSONATE_FAILED, code);
        fflush(stdout);
    }
    status_session_stage(ctx, STAGE_COMPLETED, code);
    return failureOrCarried(code, run);
}

int runArchiveTest(EngineContext* ctx, CommandRun* run) {
    logMessage(nullptr, LOG_NOTE, "Archiving logs");
    archiveLogs(ctx, 0);
    logMessage(nullptr, LOG_NOTE, "Archiving keys");
    archiveKeys(ctx);
    logMessage(nullptr, LOG_NOTE, "Archiving settings");
    archiveSettings(ctx);
    logMessage(nullptr, LOG_NOTE, "Archiving meta data");
    archiveMeta(ctx, 0, 1);
    // The flush deletes only from vaults the run finds to be this key's.
    keyFitsVaultsBeforeWriting(ctx, ctx->usableSlots);
    logMessage(nullptr, LOG_NOTE, "Flush meta");
    deleteRemoteNode(ctx, LAYOUT_META);
    logMessage(nullptr, LOG_NOTE, "Flush settings");
    deleteRemoteNode(ctx, LAYOUT_SETTINGS);
    return (int)run->carried;
}

// ---- -validateBlocks ----

namespace {

struct BlockValidation {
    uint64_t blocks = 0, bytes = 0;
};

// A block whose stored identity is not the fold of its stored digest.
int validateStoredBlock(void* arg, int64_t stored, const uint8_t digest[32], int64_t bytes) {
    auto* v = static_cast<BlockValidation*>(arg);
    int64_t computed = digestToId(digest);
    if (computed != stored)
        logMessage(nullptr, LOG_DEBUG, "BLOCK IDs DO NOT MATCH! %lld -- %lld", (long long)stored, (long long)computed);
    v->blocks++;
    v->bytes += (uint64_t)bytes;
    return 0;
}

}  // namespace

int runBlockValidation(EngineContext* ctx, CommandRun*) {
    BlockValidation v;
    forEachStoredBlock(&ctx->vaultDb[1], validateStoredBlock, &v);
    logMessage(nullptr, LOG_DEBUG, "Finished Validation. Checked %llu blocks, %llu bytes", (unsigned long long)v.blocks,
               (unsigned long long)v.bytes);
    freeINI(ctx);
    return 0;
}

// ---- -date ----

namespace {

// The number that starts at the position, read like strtol; 0 when the
// word is shorter.
long numberAt(const std::string& word, size_t position) {
    return position < word.size() ? strtol(word.c_str() + position, nullptr, 10) : 0;
}

}  // namespace

int runDateConversion(EngineContext*, CommandRun* run) {
    const std::string& day = run->word(1);
    const std::string& time = run->word(2);
    printf("converting YYYY-MM-DD HH:MM:SS to INT64 [%s %s]\n", day.c_str(), time.c_str());
    long year = numberAt(day, 0), month = numberAt(day, 5), date = numberAt(day, 8);
    long hour = numberAt(time, 0), minute = numberAt(time, 3), second = numberAt(time, 6);
    SystemTime st = makeSystemTime((int)year, (int)month, (int)date, (int)hour, (int)minute, (int)second);
    FileTime ft = 0;
    SystemTimeToFileTime(&st, &ft);
    printf("converted %04ld-%02ld-%02ld %02ld:%02ld:%02ld to INT64 [%lld]\n", year, month, date, hour, minute, second,
           (long long)ft);
    fflush(stdout);
    return (int)run->carried;
}
