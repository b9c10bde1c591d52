// The selection test: after the dry-run scan of -sel, checks the path of
// every file entry in fs.db and reports the ones that cannot be accessed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "backup/backup_int.h"
#include "catalogue/fsdb.h"
#include "catalogue/progress_texts.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/versions.h"
#include "foundation/db_handles.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/timeutil.h"

namespace {

constexpr int CHECK_SQL_FAILED = -6;

// Folds a nonzero rc into CHECK_SQL_FAILED, so the original code survives only in the log line.
// byFolder picks the statement text logged and must equal the flag given to the
// forEachCataloguedVersion call that failed.
int reportCheckFailure(int rc, bool byFolder) {
    if (rc == 0) return 0;
    logMessage(nullptr, LOG_FATAL,
               "Internal error (SQL %d %d) encountered in fs.db when scanning up files, statement[%s]; %s", rc,
               CHECK_SQL_FAILED, cataloguedVersionsText(byFolder), databaseFailureText(nullptr, rc).c_str());
    return CHECK_SQL_FAILED;
}

// A regular file must also open for reading: its permission bits alone do
// not say whether the backup can read it.
int openForReading(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the lstat;
    // O_NOFOLLOW makes it fail on a link put there.
    int fd = openLongPath(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    // The fallback to EIO keeps a failed open from returning 0, which the caller reads as
    // readable.
    if (fd < 0) return errno ? errno : EIO;
    close(fd);
    return 0;
}

}  // namespace

// Walks the catalogue twice, first to count the rows, then to test each path. Refused files do not
// change the return value: they go to *failedEntries, while the result is 0, -1 without a run
// state, or CHECK_SQL_FAILED.
int checkSelectedFiles(const BackupRun& run, uint64_t* failedEntries) {
    *failedEntries = 0;
    if (!run.state) return -1;
    double start = getMicroseconds();
    status_session_stage(run.state, "counting selected files", 0);
    saveDbHandle(&run.dbs->statusDb);

    uint64_t count = 0;
    // A failure here does not end the check; the second walk still runs, and its success leaves
    // this result standing.
    int result = reportCheckFailure(forEachCataloguedVersion(run.dbs, false,
                                                             [&](const CataloguedVersion&) {
                                                                 if (stopRequested(run.state)) return false;
                                                                 count++;
                                                                 return true;
                                                             }),
                                    false);

    status_session_stage(run.state, "verifying file permissions", 0);
    saveDbHandle(&run.dbs->statusDb);

    uint64_t accessible = 0, accessibleBytes = 0, failed = 0;
    std::string last;
    int rc = forEachCataloguedVersion(run.dbs, true, [&](const CataloguedVersion& row) {
        if (run.state->fatalFlag != 0) return false;
        int64_t fileID = row.fileID, dirID = row.dirID, bytes = row.bytes;
        std::string path;
        if (getFileFullPathFSDB(run.dbs, &path, dirID, fileID) != 0) {
            failed++;
        } else {
            // Kept outside the callback because the closing status call needs a path after the
            // walk.
            last = path;
            struct stat st;
            if (lstatLongPath(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
                // A symbolic link passes on lstat alone, so a dangling one is accepted.
                int err = S_ISREG(st.st_mode) ? openForReading(path) : 0;
                if (err == 0) {
                    // Counts down the rows left: of 10 rows with 7 passed here and 1 failed, the
                    // status gets 1 and 3. The test stops the unsigned count from wrapping when
                    // the first walk ended early.
                    if (count) count--;
                } else {
                    reportOpenFailure("checkFile", err, 0, path.c_str(), "backup");
                    failed++;
                }
            } else {
                std::string again = path;
                // Reached after a failed lstat or for another file type; asking again gives a
                // fresh errno for the report.
                if (lstatLongPath(again.c_str(), &st) != 0) {
                    reportOpenFailure("checkFile", errno, 0, again.c_str(), "backup");
                    failed++;
                } else {
                    // Judged by the owner bits alone: mode 0400 passes normally, but archive also
                    // wants write permission, so 0400 & 0600 falls short of 0600.
                    bool readable = run.settings->archive ? (st.st_mode & 0600) == 0600 : (st.st_mode & 0400) != 0;
                    if (readable) {
                        accessible++;
                        // A negative size would become a huge unsigned number, so it adds nothing.
                        accessibleBytes += bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
                    } else {
                        reportOpenFailure("checkFile", EACCES, 0, again.c_str(), "backup");
                        failed++;
                    }
                }
            }
        }
        status_permissions(run.state, path.c_str(), accessible + failed, count, 0, 0);
        // Tested after the row is counted and shown, so an interrupt never drops a row halfway.
        return run.state->interruptedFlag == 0;
    });
    if (rc != 0) result = reportCheckFailure(rc, true);
    status_permissions(run.state, last.c_str(), accessible + failed, count, 0, 1);
    logInaccessibleFiles(run.settings, LOG_SCAN, accessible, accessibleBytes, failed);
    logMessage(nullptr, LOG_DEBUG, "Checked the selected files in %0.3f seconds",
               elapsedSeconds(start, getMicroseconds()));
    *failedEntries = failed;
    return result;
}
