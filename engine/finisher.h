// The end of a run: settles its final code, archives the settings and the
// metadata, writes the closing lines, sends the e-mail report, archives the
// logs, closes the status and portal threads, records the session's closing
// stages and copies status.db into every vault. The code reaches the session
// records only; the process exit status is the dispatcher's.
#pragma once

#include <cstdint>

struct EngineContext;

// The final code of a run that met a Fatal Error.
constexpr int FATAL_RUN_CODE = 911;

// The final code is FATAL_RUN_CODE when the fatal flag is set, else errors
// when not 0, else the session's error count (its low 32 bits); a code
// other than 0 leaves the session error count at 1 at least.
//
// errors: the operation's error figure (0 when it had none). console: print
// "return code is ..." on the standard output and skip the e-mail and the
// final archiving (the selection test, an unusable critical folder). full:
// the metadata archive also carries the databases.
void finishRun(EngineContext* ctx, int errors, int console, int full);

// finishRun for a run that stopped before it wrote anything because what it
// would have written could not be trusted (the encryption key does not
// decipher the stored blocks): the session is recorded, reported by e-mail
// and its log archived, but no settings, key chain or metadata archive goes
// to the vaults, whose copies are still those the stored data was written
// under.
void finishRunWithoutArchives(EngineContext* ctx, int errors);

// The exit status of an engine run whose operation gave `result`: a run
// whose session was recorded with a fatal result (the fatal flag is set)
// never exits with 0, but with FATAL_RUN_CODE. Taken before the run
// context is reset.
int runExitStatus(const EngineContext* ctx, int result);

// The finisher's entry at the end of a backup, of the selection test and of
// a restore: the stage "releasing VSS snapshot", fs.db saved, finishRun with
// |errors| (cut to the largest int), then the portal posts closed.
void EndVSS(EngineContext* ctx, int64_t errors, int console, int full);
