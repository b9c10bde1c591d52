// The handlers of the command table (engine/options.cpp), one per row, and
// the steps of a run that the dispatcher calls around them (preamble,
// signal handlers, the self-upgrade's flag). Each handler returns the
// run's result; "carried" is the dispatcher's carried result.
#pragma once

struct EngineContext;
struct CommandRun;

// The run preamble of the engine commands. Returns true to go on to the
// handler; false when it ended the run itself (the result is then in
// run->carried and run->runEnded is set).
bool runPreamble(EngineContext* ctx, CommandRun* run);

// Installs the graceful (true) or the fast, in-transfer (false) handlers of
// the stop signals.
void installSignalHandlers(bool graceful);

// True when the self-upgrade replaced the executables during this run.
bool upgradeReplacedExecutables();

// Tool commands.
int handleEnc(EngineContext* ctx, CommandRun* run);
int handleCompareKey(EngineContext* ctx, CommandRun* run);
int handleDec(EngineContext* ctx, CommandRun* run);
int handleGenmb(EngineContext* ctx, CommandRun* run);
int handleSha(EngineContext* ctx, CommandRun* run);
int handleUnzip(EngineContext* ctx, CommandRun* run);
int handleSupport(EngineContext* ctx, CommandRun* run);
int handleEmail(EngineContext* ctx, CommandRun* run);
int handleContains(EngineContext* ctx, CommandRun* run);
int handleDb(EngineContext* ctx, CommandRun* run);
int handleDkey(EngineContext* ctx, CommandRun* run);
int handleIni(EngineContext* ctx, CommandRun* run);
int handleDrdb(EngineContext* ctx, CommandRun* run);
int handleLegal(EngineContext* ctx, CommandRun* run);
int handleGUI(EngineContext* ctx, CommandRun* run);
int handlePerf(EngineContext* ctx, CommandRun* run);
int handleReform(EngineContext* ctx, CommandRun* run);
int handleHistory(EngineContext* ctx, CommandRun* run);
int handleNet(EngineContext* ctx, CommandRun* run);
int handleTestCommands(EngineContext* ctx, CommandRun* run);
int handleSqlTest(EngineContext* ctx, CommandRun* run);
int handlePwe(EngineContext* ctx, CommandRun* run);
int handlePwk(EngineContext* ctx, CommandRun* run);
int handlePwq(EngineContext* ctx, CommandRun* run);
int handleIdent(EngineContext* ctx, CommandRun* run);
int handlePwp(EngineContext* ctx, CommandRun* run);
int handlePwr(EngineContext* ctx, CommandRun* run);
int handleCheckUpgrade(EngineContext* ctx, CommandRun* run);
int handleForceUpgrade(EngineContext* ctx, CommandRun* run);
int handleUpgrade(EngineContext* ctx, CommandRun* run);
int handlePws(EngineContext* ctx, CommandRun* run);
int handlePwz(EngineContext* ctx, CommandRun* run);
int handleRegister(EngineContext* ctx, CommandRun* run);
int handleFirewall(EngineContext* ctx, CommandRun* run);
int handleDump(EngineContext* ctx, CommandRun* run);
int handleKeys(EngineContext* ctx, CommandRun* run);
int handleSettings(EngineContext* ctx, CommandRun* run);

// Engine commands.
int handleValidateBlocks(EngineContext* ctx, CommandRun* run);
int handleServDB(EngineContext* ctx, CommandRun* run);
int handleRestoreLatest(EngineContext* ctx, CommandRun* run);   // -r
int handleRestoreAll(EngineContext* ctx, CommandRun* run);      // -rall
int handleRestoreOlder(EngineContext* ctx, CommandRun* run);    // -rold
int handleRestoreNewer(EngineContext* ctx, CommandRun* run);    // -rnew
int handleRestoreBetween(EngineContext* ctx, CommandRun* run);  // -rbet
int handleDate(EngineContext* ctx, CommandRun* run);
int handlePlugins(EngineContext* ctx, CommandRun* run);
int handleConnect(EngineContext* ctx, CommandRun* run);
int handleStorage(EngineContext* ctx, CommandRun* run);
int handleUpload(EngineContext* ctx, CommandRun* run);
int handleTest(EngineContext* ctx, CommandRun* run);
int handleSel(EngineContext* ctx, CommandRun* run);
int handleVss(EngineContext* ctx, CommandRun* run);
int handleSync(EngineContext* ctx, CommandRun* run);
int handleCleanupVaults(EngineContext* ctx, CommandRun* run);
int handleCheckDBs(EngineContext* ctx, CommandRun* run);
int handleSyncLocal(EngineContext* ctx, CommandRun* run);
int handleQueryMachines(EngineContext* ctx, CommandRun* run);
int handleRetrieveHistory(EngineContext* ctx, CommandRun* run);
int handleResetAll(EngineContext* ctx, CommandRun* run);
int handleImpersonate(EngineContext* ctx, CommandRun* run);
int handleFlush(EngineContext* ctx, CommandRun* run);
