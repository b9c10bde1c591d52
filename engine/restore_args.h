// The words of the restore commands (-r, -rall, -rold, -rnew, -rbet) turned
// into a restore request, and the restore list file that names what to
// restore when the selection word is "@<file>".
#pragma once

#include <string>

#include "foundation/timeutil.h"

struct EngineContext;
struct CommandRun;
struct RestoreRequest;

// Results of loadRestoreSelections.
enum RestoreListResult {
    RESTORE_LIST_OK = 0,
    RESTORE_LIST_CANNOT_OPEN = 1,
    RESTORE_LIST_EMPTY = 2,
    RESTORE_LIST_NO_MEMORY = 3,
    RESTORE_LIST_READ_FAILED = 4,
};

// Reads a restore list file into the request's selections: one path a
// line; " /s" or TAB "/s" at the end (any case) makes it recursive; blanks
// and TABs around it and one pair of double quotes are dropped; blank lines
// are skipped. A file that starts with FE FF holds 4-byte wide characters
// after its first four bytes. Every line is taken, whatever count says
// (count is the number the command line announced). A file whose name
// ends in ".tmp" is deleted once read.
int loadRestoreSelections(RestoreRequest* request, int count, const char* path);

// A date word "YYYY-MM-DD+hh:mm:ss" read by position (year from its first
// character, then month, day, hour, minute and second from characters 6,
// 9, 12, 15 and 18, each up to its first non-digit; a missing field is 0),
// taken as local wall-clock time. "YYYY-MM-DD-hh:mm" reads the same way.
FileTime parseRestoreDate(const std::string& word);

// The catalogue column of an M-or-B word: "backup_date" when it begins
// with b or B, else "date".
const char* restoreDateColumn(const std::string& word);

// Builds the request of a restore command (mode: RestoreMode) from its
// words. Returns the precondition: the restore list's result for an "@"
// selection, else the run's carried result; the restore runs only on 0.
int buildRestoreRequest(const CommandRun& run, int mode, RestoreRequest* request, const char** column,
                        int* overwrite);

// The restore command: the request, then the restore. The run's result.
int runRestoreCommand(EngineContext* ctx, CommandRun* run, int mode);
