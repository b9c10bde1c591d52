// Size and duration texts, and the per-file, start and summary lines that
// the backup pass and the restore write to the run log.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/timeutil.h"

struct EngineSettings;

// "999 bytes", "1 KB", "1.0 MB", "2.50 GB": steps of 1000, or of 1024 when
// the setting powersoftwo is on. A null context counts as steps of 1000.
std::string formatSize(const EngineSettings* ctx, uint64_t bytes);
// "59.500 seconds", "1:01 minutes", "1:02:05 hours".
std::string formatDuration(double seconds);

// Per-file lines. At the Backup (10) level the backup and link lines leave
// out the word "Backup", at the Restore (11) level the restore line leaves
// out "Restore": the level's own name says it.
void logRestoredFileLine(const EngineSettings* ctx, int level, const char* name, uint64_t size,
                         uint64_t bytesTransferred, uint64_t fileNumber, double seconds, uint64_t totalFiles);
// One backed-up file's line. bytesTransferred is what the file newly
// stored; bytesStored is its whole stored size (0: a link to a duplicate).
struct BackedUpFileLine {
    const char* name = nullptr;
    uint64_t size = 0;
    uint64_t bytesTransferred = 0;
    uint64_t bytesStored = 0;
    double seconds = 0;
    uint64_t fileNumber = 0;
    uint64_t totalFiles = 0;
    FileTime modifyDate = 0;
};
void logBackedUpFileLine(const EngineSettings* ctx, int level, const BackedUpFileLine& line);
void logBackedUpLinkLine(const EngineSettings* ctx, int level, const char* name, const char* target,
                         uint64_t fileNumber, uint64_t totalFiles, FileTime modifyDate);

// Start and summary lines.
void logInaccessibleFiles(const EngineSettings* ctx, int level, uint64_t unused1, uint64_t unused2,
                          uint64_t count);
void logBackupStart(const EngineSettings* ctx, int level, uint64_t files, uint64_t bytes, uint64_t links);
struct BackupSummary {
    uint64_t filesDone = 0;
    uint64_t totalFiles = 0;
    uint64_t filesWithErrors = 0;
    uint64_t bytesProcessed = 0;
    double seconds = 0;
    uint64_t totalBytes = 0;
    uint64_t bytesTransferred = 0;
    uint64_t bytesAdded = 0;
    uint64_t links = 0;
};
void logBackupSummary(const EngineSettings* ctx, int level, const BackupSummary& s);
void logRestoreStart(const EngineSettings* ctx, int level, uint64_t files, uint64_t bytes, uint64_t links,
                     const char* header);
void logRestoreSummary(const EngineSettings* ctx, int level, uint64_t filesRestored, uint64_t totalFiles,
                       uint64_t filesWithErrors, uint64_t bytesProcessed, double seconds, uint64_t bytesTransferred,
                       uint64_t totalBytes);
