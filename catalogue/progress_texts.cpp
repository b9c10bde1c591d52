// Progress and summary lines of the backup pass and the restore.
#include "catalogue/progress_texts.h"

#include <cmath>
#include <cstdlib>

#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/text.h"

namespace {

using ull = unsigned long long;

// Words the log lines for single files, for the start of a backup or restore, and for its closing
// summary, and passes them to logMessage. The functions keep no state; sizes and times go through
// formatSize and formatDuration, so they look alike in each line. Levels are compared by
// magnitude, so a negated level counts as the same one. A file line logged at its own level
// (LOG_BACKUP or LOG_RESTORE) drops the leading word "Backup" or "Restore", which it carries at
// other levels.
bool atLevel(int level, int wanted) {
    return std::abs(level) == wanted;
}

// Without settings the plain word is used, as for compression 0.
const char* storageWord(const EngineSettings* ctx) {
    return ctx && ctx->compression != 0 ? "compressed-storage" : "storage";
}

// " (including 1 link)" and its plural; empty without links.
std::string linksNote(uint64_t links) {
    if (links == 0) return "";
    if (links == 1) return " (including 1 link)";
    return strFormat(" (including %llu links)", (ull)links);
}

}  // namespace

// Null settings are allowed and count as powersoftwo being off.
std::string formatSize(const EngineSettings* ctx, uint64_t bytes) {
    return byteCountText(bytes, ctx && ctx->powersoftwo);
}

// Picks the form by length: 59.5 gives "59.500 seconds", 125.9 is cut to 125 and gives "2:05
// minutes", 3725 gives "1:02:05 hours". Fractions are dropped, not rounded, from one minute on.
std::string formatDuration(double seconds) {
    // NaN and infinity become 0 and print as "0.000 seconds"; NaN would fail the comparisons below
    // and reach the cast.
    if (!std::isfinite(seconds)) seconds = 0;
    if (seconds < 60) return strFormat("%0.03f seconds", seconds);
    // Converting a double beyond the range of the integer type is undefined, so the value is
    // capped a little below 2^64.
    ull whole = seconds >= 1.8e19 ? 18000000000000000000ULL : (ull)seconds;
    if (whole < 3600) return strFormat("%llu:%02llu minutes", whole / 60, whole % 60);
    return strFormat("%llu:%02llu:%02llu hours", whole / 3600, whole % 3600 / 60, whole % 60);
}

void logRestoredFileLine(const EngineSettings* ctx, int level, const char* name, uint64_t size,
                         uint64_t bytesTransferred, uint64_t fileNumber, double seconds, uint64_t totalFiles) {
    // The * takes the field width from decimalDigits(totalFiles), which pads the file number so
    // that the lines of one run align. The casts match %llu on platforms where uint64_t is a
    // different type.
    logMessage(nullptr, level, "   %s[%*llu] \"%s\" size[%s] transferred[%s] time[%s]",
               atLevel(level, LOG_RESTORE) ? "" : "Restore ", decimalDigits(totalFiles), (ull)fileNumber,
               loggedName(name).c_str(), formatSize(ctx, size).c_str(), formatSize(ctx, bytesTransferred).c_str(),
               formatDuration(seconds).c_str());
}

void logBackedUpFileLine(const EngineSettings* ctx, int level, const BackedUpFileLine& line) {
    SystemTime d;
    FileTime modifyDate = line.modifyDate;
    FileTimeToSystemTime(&modifyDate, &d);
    // The common front of the three endings below. It stops right after the storage word, so each
    // ending begins with the bracket that belongs to it.
    std::string head = strFormat("   %s[%*llu] \"%s\" with modify date [%04d/%02d/%02d %02d:%02d:%02d] size[%s] %s",
                                 atLevel(level, LOG_BACKUP) ? "" : "Backup ", decimalDigits(line.totalFiles),
                                 (ull)line.fileNumber, loggedName(line.name).c_str(), d.year, d.month, d.day, d.hour,
                                 d.minute, d.second, formatSize(ctx, line.size).c_str(), storageWord(ctx));
    std::string time = formatDuration(line.seconds);

    // Tested first because the last branch divides by bytesStored.
    if (line.bytesStored == 0) {
        logMessage(nullptr, level, "%s[(link to duplicate)] time[%s]", head.c_str(), time.c_str());
    } else if (line.bytesStored == line.bytesTransferred) {
        logMessage(nullptr, level, "%s[%s] time[%s]", head.c_str(), formatSize(ctx, line.bytesStored).c_str(),
                   time.c_str());
    } else {
        // With 1000 bytes stored and 250 transferred this gives 75.00.
        double savings = 100.0 - (double)line.bytesTransferred * 100.0 / (double)line.bytesStored;
        // Nothing transferred would give 100 and is shown as 99.99.
        if (savings >= 100) savings = 99.99;
        // More transferred than stored gives a negative figure: 1200 for 1000 is -20, shown as
        // 0.01.
        if (savings <= 0) savings = 0.01;
        logMessage(nullptr, level, "%s[%s] transferred[%s (%0.2f%% delta-differential savings)] time[%s]", head.c_str(),
                   formatSize(ctx, line.bytesStored).c_str(), formatSize(ctx, line.bytesTransferred).c_str(), savings,
                   time.c_str());
    }
}

// Names the link and its target, with no size or duration; the settings are not used.
void logBackedUpLinkLine(const EngineSettings*, int level, const char* name, const char* target,
                         uint64_t fileNumber, uint64_t totalFiles, FileTime modifyDate) {
    SystemTime d;
    FileTimeToSystemTime(&modifyDate, &d);
    logMessage(nullptr, level,
               "   %s[%*llu] \"%s\" with modify date [%04d/%02d/%02d %02d:%02d:%02d] as link reference to \"%s\"",
               atLevel(level, LOG_BACKUP) ? "" : "Backup ", decimalDigits(totalFiles), (ull)fileNumber,
               loggedName(name).c_str(),
               d.year, d.month, d.day, d.hour, d.minute, d.second, loggedName(target).c_str());
}

void logInaccessibleFiles(const EngineSettings*, int level, uint64_t, uint64_t, uint64_t count) {
    // Returns before the separator, so a run without such files leaves no stray line in the log.
    if (count == 0) return;
    logSeparator();
    logMessage(nullptr, level, "%llu selected files cannot be accessed for backup or sharing", (ull)count);
}

void logBackupStart(const EngineSettings* ctx, int level, uint64_t files, uint64_t bytes, uint64_t links) {
    // Links count as files here and are named again in the note: 3 files and 2 links read
    // "approximately 5 files" with "(including 2 links)".
    uint64_t n = files + links;
    if (n == 0) {
        logMessage(nullptr, level, "No files selected for backup have changed since last backup");
        return;
    }
    std::string size = formatSize(ctx, bytes);
    std::string note = linksNote(links);
    if (n == 1)
        logMessage(nullptr, level, "Backing up 1 file (%s)%s", size.c_str(), note.c_str());
    else
        logMessage(nullptr, level, "Backing up approximately %llu files (%s)%s", (ull)n, size.c_str(), note.c_str());
}

void logBackupSummary(const EngineSettings* ctx, int level, const BackupSummary& s) {
    // Nothing was selected, and logBackupStart has its own line for that case.
    if (s.totalFiles + s.links == 0) return;
    std::string processed = formatSize(ctx, s.bytesProcessed), total = formatSize(ctx, s.totalBytes);
    std::string transferred = formatSize(ctx, s.bytesTransferred), added = formatSize(ctx, s.bytesAdded);
    std::string time = formatDuration(s.seconds);
    // Links are added to both sides, so they count as done: 8 of 10 files with 2 links reads "10
    // of 12".
    ull done = s.filesDone + s.links, all = s.totalFiles + s.links;
    // Only the error count chooses the wording; done is not compared with the total.
    if (s.filesWithErrors) {
        logMessage(nullptr, level,
                   "Backed up %llu of %llu files, %s of %s processed (%s transferred) using %s of additional "
                   "storage and taking %s",
                   done, all, processed.c_str(), total.c_str(), transferred.c_str(), added.c_str(), time.c_str());
        logMessage(nullptr, level, "Errors: %llu files were skipped due to errors", (ull)s.filesWithErrors);
    } else {
        logMessage(nullptr, level,
                   "Successfully backed up %llu of %llu files, %s of %s processed (%s transferred) of using %s "
                   "additional storage and taking %s",
                   done, all, processed.c_str(), total.c_str(), transferred.c_str(), added.c_str(), time.c_str());
    }
}

void logRestoreStart(const EngineSettings* ctx, int level, uint64_t files, uint64_t bytes, uint64_t links,
                     const char* header) {
    // The header is logged even when nothing is selected. It goes through "%s", so a percent sign
    // in it is not read as a format, and null becomes an empty line.
    logMessage(nullptr, level, "%s", header ? header : "");
    uint64_t n = files + links;
    if (n == 0) {
        logMessage(nullptr, level, "No files selected to restore");
        return;
    }
    std::string size = formatSize(ctx, bytes);
    // A single item that is a link gets its own wording, unlike in logBackupStart, where it reads
    // as 1 file including 1 link.
    if (n == 1 && links == 1) {
        logMessage(nullptr, level, "Restoring 1 link (%s)", size.c_str());
        return;
    }
    // A lone link has returned above, so the note is empty whenever n is 1 here.
    std::string note = linksNote(links);
    if (n == 1)
        logMessage(nullptr, level, "Restoring 1 file (%s)%s", size.c_str(), note.c_str());
    else
        logMessage(nullptr, level, "Restoring %llu files (%s)%s", (ull)files, size.c_str(), note.c_str());
}

void logRestoreSummary(const EngineSettings* ctx, int level, uint64_t filesRestored, uint64_t totalFiles,
                       uint64_t filesWithErrors, uint64_t bytesProcessed, double seconds, uint64_t bytesTransferred,
                       uint64_t totalBytes) {
    // With no files there is neither a summary nor the closing error count.
    if (totalFiles == 0) return;
    std::string processed = formatSize(ctx, bytesProcessed), total = formatSize(ctx, totalBytes);
    std::string transferred = formatSize(ctx, bytesTransferred), time = formatDuration(seconds);
    if (filesWithErrors)
        logMessage(nullptr, level,
                   "%llu of %llu files restored, %s of %s processed (%s transferred) and taking %s where %llu files "
                   "were skipped due to errors",
                   (ull)filesRestored, (ull)totalFiles, processed.c_str(), total.c_str(), transferred.c_str(),
                   time.c_str(), (ull)filesWithErrors);
    else
        logMessage(nullptr, level, "%llu of %llu files restored, %s of %s processed (%s transferred) and taking %s",
                   (ull)filesRestored, (ull)totalFiles, processed.c_str(), total.c_str(), transferred.c_str(),
                   time.c_str());
    // Logged after both forms, so a clean restore also ends with "Completed with 0 errors".
    logMessage(nullptr, level, "Completed with %llu errors", (ull)filesWithErrors);
}
