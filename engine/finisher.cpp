// The run finisher.
#include "engine/finisher.h"

#include <atomic>
#include <climits>
#include <cstdio>

#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/runvalues.h"
#include "report/email.h"
#include "report/portal.h"
#include "vaults/archives.h"
#include "vaults/keepaside.h"
#include "vaults/meta.h"
#include "storage/winsvc_status.h"

namespace {

// The steps between the End line and the closing records.
struct FinalSteps {
    bool archiveLog = false;   // the log archive, the run's own log with it
    bool archiveMeta = false;  // the final metadata archive
    bool mail = false;         // the e-mail report
    int full = 0;              // the metadata archive's "full"
};

#define FATAL_END_TEXT \
    "Exiting with %d fatal errors (code), please contact technical support if you would like assistance " \
    "resolving the above problem(s)"
#define ERRORS_END_TEXT \
    "Exiting with %d errors, please contact technical support if you would like assistance resolving the " \
    "above problem(s)"
#define CLEAN_END_TEXT "Exiting with no errors (code 0)"

// The outcome the End line and the report give: noted before the report
// goes out, so that a stop signal that comes once it has gone out (while
// the server answers) ends the run with it, the closing records too, when
// the run cannot write them itself in time.
std::atomic<int> reportedCode{-1};
std::atomic<bool> reportedFatal{false};
std::atomic<bool> closingRecorded{false};

void noteReportedOutcome(int code, bool fatal) {
    reportedCode = code;
    reportedFatal = fatal;
}

int sessionErrors() {
    return (int)(uint32_t)sessionErrorCount.load();
}

int settleFinalCode(const EngineContext* ctx, int errors) {
    int code = ctx->fatalFlag ? FATAL_RUN_CODE : errors != 0 ? errors : sessionErrors();
    // A run that ends with a code has at least one error to show for it.
    if (sessionErrorCount.load() == 0 && code != 0) sessionErrorCount = 1;
    return code;
}

// The code the closing records hold. Errors the steps after the End line
// logged (the e-mail, the final archives; the log has them as Debug lines,
// the session's messages as what they are) still make a clean run one with
// errors, and a Fatal Error there a fatal one: the session never records
// success for a run that logged a failure.
int closingCode(const EngineContext* ctx, int code) {
    if (ctx->fatalFlag) return FATAL_RUN_CODE;
    return code != 0 ? code : sessionErrors();
}

// A stage of the finisher, with fs.db saved so that a vault copy taken next
// holds what the run has recorded.
void enterStage(EngineContext* ctx, const char* stage) {
    status_session_stage(ctx, stage, 0);
    saveDbHandle(&ctx->fsDb);
}

// A copy the vaults did not take leaves them with an older settings file,
// key chain or catalogue than the run has: an Error of the run that names
// the vault and why, not a Debug line only.
void archiveSettingsAndMeta(EngineContext* ctx, int full) {
    beginArchiveCopies();
    enterStage(ctx, STAGE_ARCHIVING_SETTINGS);
    logMessage(nullptr, LOG_INFO, "Archiving settings");
    int failures = archiveSettings(ctx);
    saveDbHandle(&ctx->fsDb);

    enterStage(ctx, STAGE_ARCHIVING_META);
    logMessage(nullptr, LOG_INFO, "Archiving meta-data");
    failures += archiveMeta(ctx, 0, full);
    reportFailedArchiveCopies(failures);
}

void writeClosingLines(const EngineContext* ctx, int code, int console) {
    if (console) {
        if (code != 0)
            printf(PHRASE_RETURN_CODE_DETAILS, code);
        else
            printf(PHRASE_RETURN_CODE, code);
        fflush(stdout);
    }
    if (ctx->fatalFlag)
        logMessage(nullptr, LOG_END, FATAL_END_TEXT, sessionErrors());
    else if (code != 0)
        logMessage(nullptr, LOG_END, ERRORS_END_TEXT, sessionErrors());
    else
        logMessage(nullptr, LOG_END, CLEAN_END_TEXT);
}

// 0 when the report was sent (or there is none to send).
int reportByEmail(EngineContext* ctx, int code) {
    enterStage(ctx, STAGE_EMAILING_LOG);
    return emailSessionReport({.settings = ctx, .identity = ctx, .run = ctx}, ctx, code);
}

void archiveFinalLog(EngineContext* ctx) {
    status_session_stage(ctx, STAGE_ARCHIVING_LOGS, 0);
    logMessage(nullptr, LOG_DEBUG, "Syncing final log");
    archiveLogs(ctx, 0);
}

void archiveFinalMeta(EngineContext* ctx, int full) {
    status_session_stage(ctx, STAGE_ARCHIVING_FINAL_META, 0);
    logMessage(nullptr, LOG_DEBUG, "Syncing final meta");
    beginArchiveCopies();
    reportFailedArchiveCopies(archiveMeta(ctx, 1, full));
}

// The status and portal threads are closed (not freed) around each closing
// record, so that every row before it has gone out.
void closeThreads(const char* round) {
    logMessage(nullptr, LOG_DEBUG, "calling close_winsvc_threads(%s)", round);
    close_winsvc_threads(false);
    logMessage(nullptr, LOG_DEBUG, "calling close_post_threads(%s)", round);
    close_post_threads(false);
}

const char* closingStage(bool fatal, int code) {
    if (fatal) return STAGE_COMPLETED_WITH_FATAL;
    return code != 0 ? STAGE_COMPLETED_WITH_ERRORS : STAGE_COMPLETED;
}

// The session's closing records, each after the rows before it have gone
// out, with a copy of status.db in every vault between them.
void recordClosingStages(EngineContext* ctx, int code, bool fatal) {
    closeThreads("A");
    const char* stage = closingStage(fatal, code);
    status_session_near_final(ctx, stage, code);
    // A consistent copy of status.db with the near-final record in it.
    copyStatusDbToVaults(ctx);
    closeThreads("B");

    status_session_final(ctx, stage, code);
    closeThreads("C");
}

// A run a stop signal ended is recorded by the stop sequence alone
// ("interrupted", -999): no archive, End line, report or closing stage of
// its own. The signal may come while the finisher works (an archive copy
// that hangs is a reason to send one), so each of those steps asks again.
bool stoppedBySignal(const EngineContext* ctx) {
    return ctx->interruptedFlag != 0;
}

// The same once the End line is written: the line said the run ended as it
// did not, and goes again.
bool stoppedAfterEndLine(const EngineContext* ctx) {
    if (!stoppedBySignal(ctx)) return false;
    takeBackEndLine();
    return true;
}

// What follows the End line. The final copies of the log and the metadata
// into the vaults come before the e-mail report: a report that has gone
// out cannot be called back, so it is sent only once nothing is left that
// a stop signal could cut short, and a stop during those copies, or during
// the mail before the report has gone out whole, leaves no report that
// says the run ended well. A report that went out says how the run ended,
// and so does its End line: a stop that comes after it (while the server
// answers, or later) finds the run ended, and adds its Interrupt line
// below. False when a stop signal came before.
bool archiveAndReport(EngineContext* ctx, int code, const FinalSteps& steps) {
    if (steps.archiveLog) archiveFinalLog(ctx);
    if (steps.archiveMeta && !stoppedBySignal(ctx)) archiveFinalMeta(ctx, steps.full);
    if (stoppedAfterEndLine(ctx)) return false;
    if (steps.mail && reportByEmail(ctx, code) == 0) return true;
    return !stoppedAfterEndLine(ctx);
}

// The End line and what follows it, then the closing records: the code
// those hold, or 0 when a stop signal ended the run. Once the End line
// stands and the report has gone out, they say how the run ended, and so do
// the closing records and the exit status: a stop signal that came while
// the mail server answered, or that comes while status.db is copied, adds
// its Interrupt line below the End line and changes nothing of that.
int closeRun(EngineContext* ctx, int errors, int console, const FinalSteps& steps) {
    bool fatal = ctx->fatalFlag != 0;
    int code = settleFinalCode(ctx, errors);
    writeClosingLines(ctx, code, console);
    closingRecorded = false;
    noteReportedOutcome(code, fatal);
    if (!archiveAndReport(ctx, code, steps)) return 0;
    int closing = closingCode(ctx, code);
    // The stop's own flags are not the run's outcome.
    if (!stoppedBySignal(ctx)) {
        code = closing;
        fatal = ctx->fatalFlag != 0;
        noteReportedOutcome(code, fatal);
    }
    closingRunCode = code;
    status_session_settle();
    recordClosingStages(ctx, code, fatal);
    closingRecorded = true;
    return code;
}

int errorFigure(int errors) {
    return errors >= 0 ? errors : errors == INT_MIN ? INT_MAX : -errors;
}

}  // namespace

int finishRun(EngineContext* ctx, int errors, int console, int full) {
    if (!ctx || stoppedBySignal(ctx)) return 0;

    // What the run's writers kept aside goes into the vaults' records
    // before the databases are archived.
    recordKeptAside(ctx);
    // The archives first: what they could not store is an Error of the run,
    // which its code and its End line name.
    archiveSettingsAndMeta(ctx, full);
    if (stoppedBySignal(ctx)) return 0;
    bool closing = !console;
    return closeRun(ctx, errorFigure(errors), console,
                    {.archiveLog = closing, .archiveMeta = closing, .mail = closing, .full = full});
}

int finishRunWithoutArchives(EngineContext* ctx, int errors) {
    if (!ctx || stoppedBySignal(ctx)) return 0;
    recordKeptAside(ctx);
    return closeRun(ctx, errorFigure(errors), 0, {.archiveLog = true, .mail = true});
}

int finishRefusedRun(EngineContext* ctx, int console, bool mail) {
    if (!ctx || stoppedBySignal(ctx)) return 0;
    return closeRun(ctx, 0, console, {.mail = !console && mail});
}

namespace {

// The shell sees the low eight bits of a status: a count past them shows
// as the largest it can show, and no failure shows as 0.
int shellStatus(int64_t status) {
    if (status > MAX_COUNT_STATUS) return MAX_COUNT_STATUS;
    if (status != 0 && (status & 0xff) == 0) return MAX_COUNT_STATUS;
    return (int)status;
}

}  // namespace

void closeSettledSession(EngineContext* ctx) {
    if (!ctx || !status_session_settled() || closingRecorded.load()) return;
    int code = reportedCode.load();
    status_session_final(ctx, closingStage(reportedFatal.load(), code), code);
    closingRecorded = true;
}

int settledExitStatus() {
    if (!status_session_settled()) return -1;
    return reportedFatal.load() ? FATAL_RUN_CODE : shellStatus(reportedCode.load());
}

int runExitStatus(const EngineContext* ctx, int result) {
    if (!ctx) return result;
    // Found before the run began its work, and recorded so in place of
    // closing records.
    if (result == NO_SELECTION_FILE_CODE) return result;
    int closing = closingRunCode.load();
    if (ctx->fatalFlag || closing == FATAL_RUN_CODE) return FATAL_RUN_CODE;
    if (result != 0) return shellStatus(result);
    if (closing >= 0) return shellStatus(closing);
    uint64_t errors = sessionErrorCount.load();
    return shellStatus(errors > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)errors);
}

void EndVSS(EngineContext* ctx, int64_t errors, int console, int full) {
    if (!ctx || ctx->interruptedFlag) return;
    status_session_stage(ctx, STAGE_RELEASING_VSS, 0);
    saveDbHandle(&ctx->fsDb);
    int magnitude = errors >= -(int64_t)INT_MAX && errors <= INT_MAX ? (int)(errors < 0 ? -errors : errors) : INT_MAX;
    finishRun(ctx, magnitude, console, full);
    close_post_threads(false);
}
