// The handlers of the option table. Operations that are built into this
// engine run here; the others answer that they are not available yet, and
// each is replaced by its real sequence when that lands.
#include "engine/handlers.h"

#include <cstdio>

#include "engine/dispatcher.h"
#include "foundation/keychain.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/settings_load.h"
#include "foundation/sysquery.h"
#include "foundation/timeutil.h"
#include "engine/phrases.h"
#include "engine/preamble.h"
#include "engine/restore_args.h"
#include "engine/sequences.h"
#include "engine/signals.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "restore/inquiries.h"
#include "restore/restore.h"

namespace {

int carriedResult(const CommandRun* run) {
    return (int)run->carried;
}

}  // namespace

bool runPreamble(EngineContext* ctx, CommandRun* run) {
    return runEnginePreamble(ctx, run);
}

void installSignalHandlers(bool graceful) {
    installEngineSignalHandlers(graceful);
}

bool upgradeReplacedExecutables() {
    return false;
}

int operationNotAvailable(const CommandRun* run) {
    printf(PHRASE_NOT_AVAILABLE, run->option.c_str());
    fflush(stdout);
    return ENGINE_NOT_AVAILABLE;
}

// Rows that do nothing beyond the run around them.

int handleGenmb(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

int handleNet(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

int handlePlugins(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

int handleVss(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

int handleFlush(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

int handleCheckUpgrade(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

// -servDB ends the run itself: no cache clearing.
int handleServDB(EngineContext* ctx, CommandRun* run) {
    logMessage(nullptr, LOG_DEBUG, "servDB: nothing to do");
    freeINI(ctx);
    destroyLogMutex();
    run->runEnded = true;
    return carriedResult(run);
}

// Tool commands not available yet.

int handleEnc(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleCompareKey(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleDec(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleSha(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleUnzip(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleSupport(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleEmail(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleDb(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleDkey(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleIni(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleDrdb(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleLegal(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleGUI(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handlePerf(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleReform(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleTestCommands(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleSqlTest(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handlePwe(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handlePwk(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handlePwq(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleIdent(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handlePwp(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handlePwr(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleForceUpgrade(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleUpgrade(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handlePws(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handlePwz(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleRegister(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleFirewall(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleDump(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleKeys(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }
int handleSettings(EngineContext*, CommandRun* run) { return operationNotAvailable(run); }

// The catalogue searches.

int handleContains(EngineContext* ctx, CommandRun* run) {
    return findInBackup(ctx, run->word(1).c_str());
}

int handleHistory(EngineContext* ctx, CommandRun*) {
    return restorableFiles(ctx);
}

// The restores.

int handleRestoreLatest(EngineContext* ctx, CommandRun* run) {
    return runRestoreCommand(ctx, run, RESTORE_LATEST);
}

int handleRestoreAll(EngineContext* ctx, CommandRun* run) {
    return runRestoreCommand(ctx, run, RESTORE_ALL_VERSIONS);
}

int handleRestoreOlder(EngineContext* ctx, CommandRun* run) {
    return runRestoreCommand(ctx, run, RESTORE_BEFORE);
}

int handleRestoreNewer(EngineContext* ctx, CommandRun* run) {
    return runRestoreCommand(ctx, run, RESTORE_SINCE);
}

int handleRestoreBetween(EngineContext* ctx, CommandRun* run) {
    return runRestoreCommand(ctx, run, RESTORE_BETWEEN);
}

// Engine commands: their run sequences.

int handleValidateBlocks(EngineContext* ctx, CommandRun* run) {
    return runBlockValidation(ctx, run);
}

int handleDate(EngineContext* ctx, CommandRun* run) {
    return runDateConversion(ctx, run);
}

int handleConnect(EngineContext* ctx, CommandRun* run) {
    return runConnectionTest(ctx, run);
}

int handleStorage(EngineContext* ctx, CommandRun* run) {
    return runStorageReport(ctx, run);
}

int handleUpload(EngineContext* ctx, CommandRun* run) {
    return runUpload(ctx, run);
}

int handleTest(EngineContext* ctx, CommandRun* run) {
    return runArchiveTest(ctx, run);
}

int handleSel(EngineContext* ctx, CommandRun* run) {
    return runSelectionTest(ctx, run);
}

int handleSync(EngineContext* ctx, CommandRun* run) {
    return runVaultSync(ctx, run);
}

int handleCleanupVaults(EngineContext* ctx, CommandRun* run) {
    return runVaultCleanup(ctx, run);
}

int handleCheckDBs(EngineContext* ctx, CommandRun* run) {
    return runDatabaseCheck(ctx, run);
}

int handleSyncLocal(EngineContext* ctx, CommandRun* run) {
    return runLocalSync(ctx, run);
}

int handleQueryMachines(EngineContext* ctx, CommandRun* run) {
    return runComputerQuery(ctx, run);
}

int handleRetrieveHistory(EngineContext* ctx, CommandRun* run) {
    return runHistoryRetrieval(ctx, run);
}

int handleResetAll(EngineContext* ctx, CommandRun* run) {
    return runHistoryReset(ctx, run);
}

int handleImpersonate(EngineContext* ctx, CommandRun* run) {
    return runImpersonation(ctx, run);
}
