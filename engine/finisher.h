// The end of a run: archives the settings and the metadata, settles its
// final code, writes the closing lines, archives the logs and the final
// metadata, sends the e-mail report, closes the status and portal threads,
// records the session's closing stages and copies status.db into every
// vault. Also the one rule that turns what a run recorded into its exit
// status.
#pragma once

#include <cstdint>

struct EngineContext;

// The final code of a run that met a Fatal Error.
constexpr int FATAL_RUN_CODE = 911;
// The code of a backup or selection test that found no selection file:
// its session records it in place of closing records.
constexpr int NO_SELECTION_FILE_CODE = -124;
// The largest count an exit status shows (the shell sees eight bits).
constexpr int MAX_COUNT_STATUS = 255;

// The final code is FATAL_RUN_CODE when the fatal flag is set, else errors
// when not 0, else the session's error count (its low 32 bits); a code
// other than 0 leaves the session error count at 1 at least. The archives
// come first, so that a copy they could not store (an Error of the run)
// counts. Errors logged after the End line make a clean run's closing
// records name them, and a Fatal Error there a fatal one. The e-mail report
// goes after the final copies into the vaults, so that a stop signal that
// comes while they or the mail are under way leaves no report that says
// the run ended well; the End line written before such a stop is taken
// back out of the log. Returns the code the closing records hold (0 when a
// stop signal ended the run, whose records the stop sequence writes).
//
// errors: the operation's error figure (0 when it had none). console: print
// "return code is ..." on the standard output and skip the e-mail and the
// final archiving (the selection test, an unusable critical folder). full:
// the metadata archive also carries the databases.
int finishRun(EngineContext* ctx, int errors, int console, int full);

// finishRun for a run that stopped before it wrote anything because what it
// would have written could not be trusted (the encryption key does not
// decipher the stored blocks): the session is recorded, reported by e-mail
// and its log archived, but no settings, key chain or metadata archive goes
// to the vaults, whose copies are still those the stored data was written
// under.
int finishRunWithoutArchives(EngineContext* ctx, int errors);

// finishRun for a run that did not start because the settings file
// refused values or a database could not be opened: the session is
// recorded (as fatal) and, unless `console` or `mail` is 0, reported by
// e-mail; nothing goes to the vaults (none was reached, and the refused
// settings are not archived).
int finishRefusedRun(EngineContext* ctx, int console, bool mail);

// The exit status of an engine command whose operation gave `result`, so
// that it agrees with the run's End line and its session record (the
// README's exit table):
//   - NO_SELECTION_FILE_CODE, which such a run records itself, stays;
//   - a run recorded as fatal (the fatal flag, or closing records that say
//     so) exits with FATAL_RUN_CODE, whatever its operation gave;
//   - else the operation's own failure code or count;
//   - else the code its closing records hold, or, without them, the number
//     of Errors its session recorded;
//   - so 0 only for a run that recorded neither Errors nor a Fatal Error.
// A count above MAX_COUNT_STATUS, or a status whose low eight bits are 0,
// becomes MAX_COUNT_STATUS. A stop signal's run never comes here: the stop
// sequence ends the process with 1, or with settledExitStatus. Taken before
// the run context is reset.
int runExitStatus(const EngineContext* ctx, int result);
// For the stop sequence, once a run's End line stands and its report has
// gone out (status_session_settled): the closing records that run has not
// written yet, with the stage and code the report gave (the run may still
// wait on the mail server's answer); and the exit status of that outcome
// (FATAL_RUN_CODE for a fatal run), or -1 before that point.
void closeSettledSession(EngineContext* ctx);
int settledExitStatus();

// The finisher's entry at the end of a backup, of the selection test and of
// a restore: the stage "releasing VSS snapshot", fs.db saved, finishRun with
// |errors| (cut to the largest int), then the portal posts closed.
void EndVSS(EngineContext* ctx, int64_t errors, int console, int full);
