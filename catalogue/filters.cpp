// The exclusion and no-compress pattern passes of the scan.
#include "catalogue/filters.h"

#include <regex.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/fsdb.h"
#include "catalogue/merge.h"
#include "catalogue/scan_int.h"
#include "catalogue/sqldb.h"
#include "foundation/db_handles.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/run_state.h"
#include "foundation/selection.h"
#include "foundation/text.h"

// The compiled form of a pattern selection, kept in its entry while a pass
// uses it.
struct CompiledPattern {
    // Owns memory that regcomp allocates; a copy of the struct would free it twice, hence the
    // deleted copy operations.
    regex_t expression{};
    // Set only after regcomp has succeeded, because regfree may not be given an expression that
    // failed to compile.
    bool compiled = false;
    CompiledPattern() = default;
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;
    ~CompiledPattern() {
        if (compiled) regfree(&expression);
    }
};

namespace {

// Compiles the pattern; null (after a Warning) when it does not compile, so
// that it is never used for matching.
std::shared_ptr<CompiledPattern> compilePattern(const std::string& text) {
    auto pattern = std::make_shared<CompiledPattern>();
    // REG_NOSUB because only match or no match is asked, which is why matches() passes no array
    // for positions.
    int rc = regcomp(&pattern->expression, text.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char reason[256] = {};
        regerror(rc, &pattern->expression, reason, sizeof reason);
        logMessage(nullptr, LOG_WARNING, "Ignoring selection pattern [%s]: %s", loggedName(text).c_str(), reason);
        return nullptr;
    }
    pattern->compiled = true;
    return pattern;
}

// A null pattern matches nothing, so callers can keep the null of a pattern that did not compile
// in their lists. A failure inside regexec also counts as no match.
bool matches(const CompiledPattern* pattern, const std::string& path) {
    return pattern && pattern->compiled && regexec(&pattern->expression, path.c_str(), 0, nullptr, 0) == 0;
}

// Today's entries of one kind, in list and entry order.
std::vector<SelectionEntry*> todaysEntries(EngineSettings* ctx, int kind) {
    // The pointers lead into the settings' own entry lists and hold only as long as no entry is
    // added to or removed from those lists.
    std::vector<SelectionEntry*> found;
    int lists[SELECTION_DAY_COUNT];
    int count = getTodaysSelectionLists(ctx, 0, lists);
    for (int l = 0; l < count; l++)
        for (SelectionEntry& e : ctx->selectionDays[lists[l]].entries)
            if (e.kind == kind) found.push_back(&e);
    return found;
}

// Names a file in its folder, not one version: a file with several versions in Files gives several
// equal rows.
struct FileRow {
    int64_t fileID, dirID;
};

// Reads the rows whole before any of them is changed. SQLite's code.
int readFileRows(sqlite3* db, const char* sql, std::vector<FileRow>* rows) {
    SqlStatement stmt(db, sql);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) rows->push_back({stmt.integer(0), stmt.integer(1)});
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Frees the compiled exclusion patterns when the pass ends, however it ends.
struct PatternRelease {
    std::vector<SelectionEntry*>* entries;
    ~PatternRelease() {
        for (SelectionEntry* e : *entries) e->compiled.reset();
    }
};

}  // namespace

void doFilters(const ScanRecords& scan, uint64_t* filterErrors, uint32_t selectionNumber, uint64_t fileCount) {
    RunState* run = scan.run;
    std::vector<SelectionEntry*> filters = todaysEntries(scan.settings, SEL_EXCLUDE_PATTERN);
    // Declared after the list it points to, so it is destroyed first, while the list still exists.
    // It covers the early returns below as well.
    PatternRelease release{&filters};
    const ScanStatusHooks& hooks = scanStatusHooks();
    for (SelectionEntry* e : filters) {
        logMessage(nullptr, LOG_DEBUG, "FILTER compile [%s]\n", loggedName(e->text).c_str());
        // A pattern that fails to compile leaves null here but still gets its hook call and its
        // number, so the numbers stay in step with the list.
        e->compiled = compilePattern(e->text);
        if (hooks.selection)
            hooks.selection(run, selectionNumber, SEL_EXCLUDE_PATTERN, e->source.c_str(), e->text.c_str(),
                            (int)e->recursive);
        selectionNumber++;
    }
    if (filters.empty()) return;

    sqlite3* db = scan.dbs->fsDb.connection;
    if (hooks.scanProcessedReset) hooks.scanProcessedReset();
    // Versions waiting for backup, and versions a forced full backup takes
    // again.
    static const char* const countSql = "SELECT COUNT(fileID) FROM Files WHERE inodeID=0 OR force_backup=1;";
    // Serves the progress figures and the early return only; the rows to filter come from a query
    // of their own.
    uint64_t total = fileCount;
    {
        SqlStatement row(db, countSql);
        if (row.step() == SQLITE_ROW) total = (uint64_t)row.integer(0);
    }
    logMessage(nullptr, LOG_DEBUG, "NEED TO PROCESS [%llu] [%s]\n", (unsigned long long)total, countSql);
    if (total == 0) return;

    std::vector<FileRow> rows;
    // The order matters twice: it puts the versions of one file next to each other for the
    // duplicate test below, and it keeps a folder's files together, so the path look-up can reuse
    // the folder it found last.
    int rc = readFileRows(db, "SELECT fileID,dirID FROM Files WHERE inodeID=0 OR force_backup=1 ORDER BY dirID,fileID;",
                          &rows);
    if (rc != SQLITE_OK) {
        logMessage(nullptr, LOG_FATAL, "Internal error (SQL %d %d) encountered in fs.db when filtering files; %s", rc,
                   -88, sqlFailureText(db, rc).c_str());
        return;
    }

    uint64_t processed = 0, ok = 0, filteredOut = 0, orphans = 0, duplicates = 0;
    std::string path, previousPath;
    bool havePrevious = false;
    FileRow previous{0, 0};
    if (!run->interruptedFlag) {
        for (const FileRow& r : rows) {
            // A fatal error stops the pass before the next row is touched, while an interruption
            // is looked at after a row has been matched.
            if (run->fatalFlag) break;
            processed++;
            // Large scans report a stage every 19997 rows: with 50000 files that is at 39.99% and
            // 79.99%.
            if (total >= 19998 && processed % 19997 == 0) {
                double percent = (double)processed / (double)total * 100.0;
                // Keeps the text below 100% while the loop runs: with 39994 files the second
                // report would otherwise say 100.00%.
                if (percent > 99.99) percent = 99.99;
                std::string stage = strFormat("scanning - applying %llu filters to %llu selected files (%.2f%%)",
                                              (unsigned long long)filters.size(), (unsigned long long)total, percent);
                logMessage(nullptr, LOG_DEBUG, "%s\n", stage.c_str());
                scanStage(run, stage.c_str());
            } else {
                scanTouch();
            }
            // De-selection goes by path, so one match per file is enough. The rows (10,3), (10,3),
            // (11,3) as fileID and dirID lead to two path look-ups and one duplicate. Comparing
            // with the previous row suffices because the rows are sorted.
            if (havePrevious && r.fileID == previous.fileID && r.dirID == previous.dirID) {
                duplicates++;
                logMessage(nullptr, LOG_DEBUG, "SKIPPING-DUPE[%llu] [%s] on fileID[%lld] dirID[%lld]\n",
                           (unsigned long long)processed, loggedName(previousPath).c_str(), (long long)r.fileID,
                           (long long)r.dirID);
                continue;
            }
            // Noted before the path look-up, so further versions of an orphan count as duplicates
            // and are not looked up again.
            havePrevious = true;
            previous = r;
            // Any non-zero result lands here, be it a failed query, a missing folder or a missing
            // name. The row stays in Files and no pattern is tried on it.
            if (getFileFullPathFSDB(scan.dbs, &path, r.dirID, r.fileID) != 0 || path.empty()) {
                orphans++;
                logMessage(nullptr, LOG_DEBUG, "FILTER-SUSPICIOUS[%llu] [%llu] dirID[%lld] fileID[%lld]\n",
                           (unsigned long long)processed, (unsigned long long)orphans, (long long)r.dirID,
                           (long long)r.fileID);
                continue;
            }
            previousPath = path;
            bool excluded = false;
            // The assignment in the condition is meant: the first match ends the loop and leaves
            // excluded true.
            for (SelectionEntry* e : filters)
                if ((excluded = matches(e->compiled.get(), path))) break;
            if (excluded) {
                // The folder keeps its closing slash: "/home/a/x.tmp" becomes "/home/a/" and
                // "x.tmp". Without a slash, npos + 1 wraps to 0, so the folder is empty and the
                // name is the whole path.
                size_t slash = path.rfind('/');
                std::string folder = path.substr(0, slash + 1), name = path.substr(slash + 1);
                unSelectFileInFSDB(scan, path.c_str(), folder.c_str(), name.c_str(), 0, filterErrors, nullptr, 0);
                filteredOut++;
            } else {
                ok++;
            }
            if (run->interruptedFlag) break;
        }
    }
    // One closing call without a path follows the calls for single files, with 1 as its last
    // argument where they pass 0. It is made after an interrupted loop too, but not when nothing
    // was de-selected.
    if (filteredOut) unSelectFileInFSDB(scan, nullptr, nullptr, nullptr, 0, filterErrors, nullptr, 1);
    logMessage(nullptr, LOG_DEBUG,
               "returning from doFilters(), processed: %llu (total) == %llu (OK) + %llu (filtered out) + %llu "
               "(orphans) + %llu (duplicates)\n",
               (unsigned long long)total, (unsigned long long)ok, (unsigned long long)filteredOut,
               (unsigned long long)orphans, (unsigned long long)duplicates);
}

void doNoCompress(const ScanRecords& scan) {
    const RunState* run = scan.run;
    std::vector<SelectionEntry*> entries = todaysEntries(scan.settings, SEL_NOCOMPRESS);
    if (entries.empty()) return;
    // Compiled once for the pass; the patterns are few, the rows many.
    std::vector<std::shared_ptr<CompiledPattern>> patterns;
    // Held in this local list and not in the entries, so they are freed on every return without a
    // PatternRelease. A pattern that does not compile stays as null and matches nothing.
    for (SelectionEntry* e : entries) patterns.push_back(compilePattern(e->text));

    sqlite3* db = scan.dbs->fsDb.connection;
    std::vector<FileRow> rows;
    int rc = readFileRows(db, "SELECT fileID,dirID FROM Files WHERE compress!=0 ORDER BY dirID,fileID;", &rows);
    if (rc != SQLITE_OK) {
        logMessage(nullptr, LOG_FATAL, "Internal error (SQL %d %d) encountered in fs.db when scanning files; %s", rc,
                   -89, sqlFailureText(db, rc).c_str());
        return;
    }
    if (run->interruptedFlag) return;
    bool orphansRemoved = false;
    std::string path;
    for (const FileRow& r : rows) {
        if (run->fatalFlag) break;
        scanTouch();
        if (getFileFullPathFSDB(scan.dbs, &path, r.dirID, r.fileID) != 0) {
            // The test on inodeID limits the delete to versions still waiting for their backup; a
            // row that names stored content stays.
            SqlStatement(db, "DELETE FROM Files WHERE dirID=?1 AND fileID=?2 AND inodeID=0;", SQL_KEEP)
                .run({r.dirID, r.fileID});
            // Remembered so that the handle is saved once after the loop, not for each row.
            orphansRemoved = true;
            continue;
        }
        for (const auto& pattern : patterns) {
            if (!matches(pattern.get(), path)) continue;
            // Changes all versions of the file in this folder at once. When a second pattern
            // matches, or a later row names the same file, "compress!=0" finds nothing left to
            // write.
            rc = SqlStatement(db, "UPDATE Files SET compress=0 WHERE fileID=?1 AND dirID=?2 AND compress!=0;", SQL_KEEP)
                     .run({r.fileID, r.dirID});
            if (rc != SQLITE_OK) {
                logMessage(nullptr, LOG_FATAL, "Internal error (SQL %d %d) encountered in fs.db when scanning files; %s",
                           rc, -90, sqlFailureText(db, rc).c_str());
                // This return bypasses the save at the end, so the rows deleted so far are saved
                // here.
                if (orphansRemoved) saveDbHandle(&scan.dbs->fsDb);
                return;
            }
        }
        if (run->interruptedFlag) break;
    }
    if (orphansRemoved) saveDbHandle(&scan.dbs->fsDb);
}
