// The scan of today's selections: walks the file system along the
// selections that apply today into the scratch tables and folder rows of
// fs.db, merges the result into the catalogue, applies the deselections and
// the exclusion and no-compress patterns.
//
// Only the selection text is a pattern (expanded by glob at depth 0); every
// path the walk builds is literal, so names holding "*", "?" or "[" are
// backed up as they are and never expanded again. Names are compared byte
// for byte, as the file system compares them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "foundation/timeutil.h"

struct DbHandles;
struct EngineContext;
struct EngineSettings;
struct RunState;
struct StorageRow;

// What a scan works on: the settings with today's selection lists (the
// pattern passes keep their compiled patterns in the entries while they
// run), the run's stop flags, and fs.db among the run's databases. Callers
// that hold the whole context name it for each.
struct ScanRecords {
    EngineSettings* settings = nullptr;
    RunState* run = nullptr;
    DbHandles* dbs = nullptr;
};

// Link types written to Links.type.
enum ScanLinkType { LINK_TYPE_FOLDER = 2, LINK_TYPE_OTHER = 3, ALIAS_TYPE_FOLDER = 8, ALIAS_TYPE_OTHER = 9 };

// ---- Status rows -------------------------------------------------------------
// The scan writes the session's progress rows through these: the status
// writers of catalogue/status.h and status_rows.h unless a test puts its own
// in place (foundation/testseam.h). A member left null does nothing (and
// reports 0). The scan's calls hand on its run state (the per-item
// progress call writable, so that a test's hook can stop the run at an
// item); the storage report, which holds the whole context, hands that on.
struct ScanStatusHooks {
    int (*sessionStage)(const RunState* run, const char* stage, int retcode) = nullptr;
    int (*sessionTouch)() = nullptr;
    int (*selection)(const RunState* run, uint32_t number, int kind, const char* source, const char* text,
                     int recursive) = nullptr;
    int (*scan)(const RunState* run, uint32_t number, uint32_t count, int kind, const char* text) = nullptr;
    int (*scanProgress)(RunState* run) = nullptr;
    // The thread that writes the progress rows: started before the walk,
    // stopped (what waits written) when the scan ends, however it ends.
    void (*progressWriterStart)() = nullptr;
    void (*progressWriterStop)() = nullptr;
    // Sets the Scan row's processed count back to 0 (before the filters).
    void (*scanProcessedReset)() = nullptr;
    // The Storage row (update: the row exists already); the storage report's.
    int (*storage)(EngineContext* ctx, const StorageRow& row, int update) = nullptr;
};

// ---- The scan ----------------------------------------------------------------
// Scans today's selections into fs.db, merges, deselects and filters. The
// dry-run flag changes only the log line (the -sel test scans like a
// backup). Returns 0; a stop flag of the run ends it early.
int doSelections(const ScanRecords& scan, uint8_t dryRun);

// Walks one path. depth 0: the path is a selection text (a pattern); deeper
// calls get literal paths. Below the path the walk goes from folder to
// folder through open descriptors, never following a link, so a tree of any
// depth is walked whole. marker '+' selects, '-' deselects. The path may
// be rewritten. Returns the error count.
uint64_t scanSelection(const ScanRecords& scan, int depth, std::string* path, int recursive, char marker,
                       uint64_t* fileCount, uint64_t value, uint64_t* errorCount, FileTime scanTime);

// Whether the scan of this run kept the content of the file at `path` from
// the backup: as root, a file with more than one link that the owner of
// its folder could not have linked there under the kernel's
// protected_hardlinks rule (the Warning named it). Its version waits,
// recorded without content; what is stored of it already stays.
bool contentRefusedByScan(const std::string& path);

// Expands the selection text (environment references) into *out, without
// trailing "/" (the root stays "/"). With globCheck, a text that matches
// nothing and names nothing is missing: the Error line, scanProblemCount + 1
// and 254. Otherwise 0.
int checkSelectionExists(void* ignored, std::string* out, const char* text, int globCheck);

// The modification date the catalogue compares: the high 32 bits of the
// FileTime of the whole seconds, the nanoseconds in the low 32 bits.
int64_t scanModifyDate(const struct stat& st);
// The exact modification time in FileTime ticks.
FileTime exactModifyTime(const struct stat& st);
