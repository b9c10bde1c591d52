// The words of the restore commands (-r, -rall, -rold, -rnew, -rbet) turned
// into a restore request, and the restore list file that names what to
// restore when the selection word is "@<file>".
#pragma once

#include <cerrno>
#include <string>

#include "foundation/timeutil.h"
#include "restore/restore.h"

struct EngineContext;
struct CommandRun;

// Results of loadRestoreSelections.
enum RestoreListResult {
    RESTORE_LIST_OK = 0,
    RESTORE_LIST_CANNOT_OPEN = 1,
    RESTORE_LIST_EMPTY = 2,
    RESTORE_LIST_NO_MEMORY = 3,
    RESTORE_LIST_READ_FAILED = 4,
    RESTORE_LIST_NOTHING = 5,  // an entry count of 0 or less, or no path in the file
};

// The result of a restore command whose words cannot be used (a date that
// is not one, or -rbet dates in the wrong order): nothing is restored.
constexpr int RESTORE_WORDS_REFUSED = 22;
// The result of a restore whose selection or dates match no catalogued
// version (a typo): nothing is restored, and `krels3 -r ... && ...` must
// not go on as if it had been. The system's "no data available"; no other
// exit status of the engine uses it.
constexpr int RESTORE_MATCHED_NOTHING = ENODATA;

// Reads a restore list file into the request's selections: one path a
// line; " /s" or TAB "/s" at the end (any case) makes it recursive; blanks
// and TABs around it and one pair of double quotes are dropped; blank lines
// are skipped. A file that starts with FE FF holds 4-byte wide characters
// after its first four bytes. count is the number the command line
// announced: 0 or less restores nothing (RESTORE_LIST_NOTHING, as does a
// file without any path); otherwise every line is taken, whatever count
// says. A file whose name ends in ".tmp" is deleted once read when it lies
// directly in the cache folder (where the daemon writes its lists).
int loadRestoreSelections(RestoreRequest* request, int count, const char* path, const std::string& cacheFolder);

// A date word "YYYY-MM-DD+hh:mm:ss" read by position (year from its first
// character, then month, day, hour, minute and second from characters 6,
// 9, 12, 15 and 18), taken as local wall-clock time. The separators may be
// any characters but digits; the word may end after the day, the hour or
// the minute ("YYYY-MM-DD-hh:mm", the daemon's form), the missing fields
// being 0. False (date 0) for anything else: letters, a field out of its
// range or a day the month does not have.
bool parseRestoreDate(const std::string& word, FileTime* date);

// The catalogue column of an M-or-B word: "backup_date" when it begins
// with b or B, else "date".
const char* restoreDateColumn(const std::string& word);

// Builds the request of a restore command from its
// words; cacheFolder is the installation's (restore lists there are
// deleted once read). Returns the precondition: RESTORE_WORDS_REFUSED for
// a date word that is not a date or -rbet dates in the wrong order, the
// restore list's result for an "@" selection, else the run's carried
// result; the restore runs only on 0.
int buildRestoreRequest(const CommandRun& run, RestoreMode mode, const std::string& cacheFolder, RestoreRequest* request,
                        const char** column, int* overwrite);

// The restore command: the request, then the restore. The run's result.
int runRestoreCommand(EngineContext* ctx, CommandRun* run, RestoreMode mode);
