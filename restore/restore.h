// The restore command: every catalogued file version and link that a
// restore request selects, restored from the vaults into a location or in
// place, by version and date rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/versions.h"
#include "foundation/timeutil.h"

struct EngineContext;

// Which versions a request restores: the catalogue's date rules, under
// the names of the restore commands.
using RestoreMode = VersionRuleMode;
constexpr RestoreMode RESTORE_LATEST = VERSIONS_LATEST;        // the latest version of each file
constexpr RestoreMode RESTORE_BEFORE = VERSIONS_BEFORE;        // the latest version older than the first date
constexpr RestoreMode RESTORE_SINCE = VERSIONS_SINCE;          // the latest version from the first date on
constexpr RestoreMode RESTORE_BETWEEN = VERSIONS_BETWEEN;      // the latest version within the two dates, both included
constexpr RestoreMode RESTORE_ALL_VERSIONS = VERSIONS_ALL;     // every version, each under a dated name

struct RestoreSelection {
    std::string path;
    int32_t recursive = 0;  // non-zero: with subfolders
};

// What to restore. The location ends in "/" when set; empty restores to
// the original place. An empty selection list selects everything.
struct RestoreRequest {
    std::string location;
    FileTime firstDate = 0;
    FileTime secondDate = 0;
    std::string firstDateText;
    std::string secondDateText;
    RestoreMode mode = RESTORE_LATEST;
    std::vector<RestoreSelection> selections;
};

// Codes of restoreFiles.
constexpr int RESTORE_NO_MEMORY = -1;
constexpr int RESTORE_FOLDER_FAILED = -3;  // a target folder could not be made

// What a restore counted.
struct RestoreOutcome {
    // The selection or the date rule matches no catalogued version: the
    // restore said so with an Error ("Nothing restored: ...").
    bool matchedNothing = false;
    uint64_t failed = 0;  // files and links that failed
    // Of those, files whose stored blocks did not decipher with the
    // installed encryption key.
    uint64_t undeciphered = 0;
    // Files restored from blocks the vaults gave: those deciphered.
    uint64_t deciphered = 0;
    // Of the failed files, those a block of which deciphered to another
    // block or was cut short (and none did not decipher).
    uint64_t damaged = 0;
    // For each vault that gave blocks that do not decipher or are damaged:
    // "vault <label>: " what they were and what became of them (kept aside
    // and forgotten, so that the next backup stores them again; or left as
    // they are, and why), for the closing Error.
    std::vector<std::string> vaultDamage;
};

// Restores the request. dateColumn "backup_date" filters and orders the
// versions by their backup date, anything else by their modification date
// ("date"), exact where the catalogue records it (catalogue/versions.h);
// the counts printed first are of the same versions as those restored.
// A non-zero overwrite replaces existing targets, else they are
// skipped. Returns 0 when the restore ran through (every file and link
// restored, skipped, or counted in outcome->failed), or a code above when
// it had to end.
int restoreFiles(EngineContext* ctx, const RestoreRequest* request, const char* dateColumn, int overwrite,
                 RestoreOutcome* outcome);

// ---- Steps of the command, for its tests -------------------------------------

// A selection made ready for matching: the path with its separator
// conventions settled, and whether it names a file rather than a folder.
struct PreparedSelection {
    std::string path;
    int32_t recursive = 0;
    bool fileSelection = false;
};
// Prepares every selection for the catalogue's path style (catalogPathStyle);
// a POSIX selection is taken literally unless written in Windows form.
std::vector<PreparedSelection> prepareRestoreSelections(EngineContext* ctx, const RestoreRequest& request, int style);
// True when the catalogued path is selected: the same prefix rule for
// counting and restoring, files and links. A file selection names the
// path itself; a folder selection its direct children, or everything below
// it when recursive. Names compare byte for byte, as the file system
// compares them. No selection at all selects everything.
bool restoreSelectionMatches(const std::string& path, const std::vector<PreparedSelection>& selections);

// The target of a catalogued file path for a location (empty: the path
// itself): "/a/f" to "<location>a/f", a Windows long-form drive path to
// "<location>C/x/y". A "\" is a byte of a name like any other; only a path
// in Windows form has its backslashes turned into "/". Empty when the
// location is a physical drive.
std::string restoreTargetPath(const std::string& location, const std::string& path);
// The every-version name of a path: the backup-date and modify-date texts
// (UTC, to the second) put before the file name. The restore passes the
// exact times where recorded (versionModifyDate, versionBackupDate).
std::string allVersionsName(const std::string& path, FileTime modifyDate, FileTime backupDate);
