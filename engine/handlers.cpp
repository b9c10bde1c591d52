// The handlers of the command table: each hands its row to the tool or run
// sequence that does the work.
#include "engine/handlers.h"

#include "engine/dispatcher.h"
#include "engine/preamble.h"
#include "engine/register.h"
#include "engine/restore_args.h"
#include "engine/sequences.h"
#include "engine/signals.h"
#include "engine/tools.h"
#include "engine/upgrade.h"
#include "engine/webprobe.h"
#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/settings_load.h"
#include "foundation/sysquery.h"
#include "foundation/timeutil.h"
#include "restore/inquiries.h"
#include "restore/restore.h"

namespace {

// Narrows the carried result to the int that handlers return. A handler that returns it leaves the
// outcome as the steps before it set it, so a failed settings load is still reported; a plain 0
// would hide that failure.
int carriedResult(const CommandRun* run) {
    return (int)run->carried;
}

// A search of the catalogue after a load that stopped before it opened
// the catalogue: what stopped the load (a refused setting, say), not the
// catalogue, is the answer. The load's code.
int refuseWithoutCatalogue(const EngineContext* ctx, const CommandRun* run) {
    // The message gets the same code that is returned below, so the printed reason and the
    // command's result agree.
    printCommandNotRun(ctx, *run, carriedResult(run));
    return carriedResult(run);
}

}  // namespace

// Passes the answer on unchanged: after false, run->carried already holds the result and no
// handler may follow.
bool runPreamble(EngineContext* ctx, CommandRun* run) {
    return runEnginePreamble(ctx, run);
}

// The flag goes through as it is, so a later call with the other value asks for the other set of
// handlers.
void installSignalHandlers(bool graceful) {
    installEngineSignalHandlers(graceful);
}

bool upgradeReplacedExecutables() {
    return upgradeInstalledDaemon();
}

// Rows that do nothing beyond the run around them.

int handleGenmb(EngineContext*, CommandRun* run) {
    // The table still demands exactly two words after this option, although neither is read here.
    return carriedResult(run);
}

// As a tool word this runs without the engine preamble, so what it returns was settled by the
// settings load and the dispatcher.
int handleNet(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

// An engine word: the preamble runs first, and its outcome is what comes back here.
int handlePlugins(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

// The row names no session, so sessionKindOf gives this command the general "Other" session.
int handleVss(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

// Neither of the two words the row requires is read here. The row has its own session kind, so the
// run is still told apart as "flush".
int handleFlush(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

// The optional word is accepted by the table but not looked at.
int handleCheckUpgrade(EngineContext*, CommandRun* run) {
    return carriedResult(run);
}

// -servDB ends the run itself: no cache clearing.
int handleServDB(EngineContext* ctx, CommandRun* run) {
    // Logged before the teardown below, while the log mutex still exists.
    logMessage(nullptr, LOG_DEBUG, "servDB: nothing to do");
    freeINI(ctx);
    // Comes after the log call and after freeINI, because nothing may log through the mutex once
    // it is destroyed.
    destroyLogMutex();
    // Tells the dispatcher that the closing work has been done here, so that it does not close the
    // run a second time.
    run->runEnded = true;
    return carriedResult(run);
}

// Tool commands (engine/tools.cpp).

int handleEnc(EngineContext* ctx, CommandRun* run) { return toolEncrypt(ctx, run); }
// Word 2 is marked secret in this command's table row; if the words change order, the row's
// secretAt has to change with them.
int handleCompareKey(EngineContext* ctx, CommandRun* run) { return toolCompareKey(ctx, run); }
int handleDec(EngineContext* ctx, CommandRun* run) { return toolDecrypt(ctx, run); }
int handleSha(EngineContext* ctx, CommandRun* run) { return toolSha(ctx, run); }
int handleUnzip(EngineContext* ctx, CommandRun* run) { return toolUnzip(ctx, run); }
int handleDb(EngineContext* ctx, CommandRun* run) { return toolSqlShell(ctx, run); }
int handleDkey(EngineContext* ctx, CommandRun* run) { return toolDecryptWithAccountKey(ctx, run); }
int handleIni(EngineContext* ctx, CommandRun* run) { return toolSetUserFields(ctx, run); }
int handleDrdb(EngineContext* ctx, CommandRun* run) { return toolDecryptForAccount(ctx, run); }
int handleLegal(EngineContext* ctx, CommandRun* run) { return toolLegal(ctx, run); }
int handlePerf(EngineContext* ctx, CommandRun* run) { return toolPerf(ctx, run); }
int handleReform(EngineContext* ctx, CommandRun* run) { return toolReform(ctx, run); }
int handleTestCommands(EngineContext* ctx, CommandRun* run) { return toolTestCommands(ctx, run); }
int handleSqlTest(EngineContext* ctx, CommandRun* run) { return toolSqlTest(ctx, run); }
int handlePwe(EngineContext* ctx, CommandRun* run) { return toolStoreEncryptionKey(ctx, run); }
int handlePwk(EngineContext* ctx, CommandRun* run) { return toolStoreMasterKey(ctx, run); }
int handlePwq(EngineContext* ctx, CommandRun* run) { return toolStoreSqlCredentials(ctx, run); }
int handleIdent(EngineContext* ctx, CommandRun* run) { return toolStoreIdentity(ctx, run); }
int handlePwp(EngineContext* ctx, CommandRun* run) { return toolStorePortal(ctx, run); }
int handlePwr(EngineContext* ctx, CommandRun* run) { return toolStoreSlot(ctx, run); }
int handlePws(EngineContext* ctx, CommandRun* run) { return toolStoreSmtpPassword(ctx, run); }
int handlePwz(EngineContext* ctx, CommandRun* run) { return toolStoreShareKey(ctx, run); }
int handleDump(EngineContext* ctx, CommandRun* run) { return toolDumpSettings(ctx, run); }
int handleKeys(EngineContext* ctx, CommandRun* run) { return toolDumpKeyChain(ctx, run); }
int handleSettings(EngineContext* ctx, CommandRun* run) { return toolSetSetting(ctx, run); }
// Goes to the registration code instead of engine/tools, but the contract is the same: the return
// value is the run's result.
int handleRegister(EngineContext* ctx, CommandRun* run) { return runRegistration(ctx, run); }

int handleSupport(EngineContext* ctx, CommandRun* run) { return toolSupport(ctx, run); }
int handleEmail(EngineContext* ctx, CommandRun* run) { return toolEmailTest(ctx, run); }
int handleFirewall(EngineContext* ctx, CommandRun* run) { return toolFirewall(ctx, run); }

// The GUI and the self-upgrade.

int handleGUI(EngineContext* ctx, CommandRun* run) { return toolOpenGUI(ctx, run); }
// Shares toolUpgrade with -upgrade; the last argument, 1 here and 0 there, is the sole difference
// between the two commands.
int handleForceUpgrade(EngineContext* ctx, CommandRun* run) { return toolUpgrade(ctx, run, 1); }
int handleUpgrade(EngineContext* ctx, CommandRun* run) { return toolUpgrade(ctx, run, 0); }

// The catalogue searches.

int handleContains(EngineContext* ctx, CommandRun* run) {
    // Both conditions are needed. With carried 5 and no open catalogue the answer is 5; with
    // carried 5 and the catalogue open, the search still runs and its own result is returned
    // instead.
    if (run->carried != 0 && !ctx->fsDb.connection) return refuseWithoutCatalogue(ctx, run);
    // The row asks for exactly one word, so word(1) is there. If word returns a temporary string,
    // it lives until the call ends, so the pointer is good for the search but must not be kept
    // after it.
    return findInBackup(ctx, ctx, run->word(1).c_str());
}

// Applies the same test as handleContains, so both searches answer alike when the load stopped
// early. It takes no words.
int handleHistory(EngineContext* ctx, CommandRun* run) {
    if (run->carried != 0 && !ctx->fsDb.connection) return refuseWithoutCatalogue(ctx, run);
    return restorableFiles(ctx, ctx);
}

// The restores.

int handleRestoreLatest(EngineContext* ctx, CommandRun* run) {
    // The five restores differ in this mode value and in how many words their rows require: 5
    // here, 4 for all versions, 6 for before or since, 7 for between. A restore trailer has been
    // cut off before those counts apply.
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
    // Its row is marked heavy, so setOptionRunValues gives it the larger throughput test, 8
    // instead of 1.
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
    // Shares its session kind with -cleanupvaults and -synclocal, so the three runs carry the same
    // session name; the flags in their rows tell them apart.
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
    // Uses the same session kind as -impersonate, so a change to historySession affects both
    // commands.
    return runHistoryReset(ctx, run);
}

int handleImpersonate(EngineContext* ctx, CommandRun* run) {
    return runImpersonation(ctx, run);
}
