// The restore command: counting, folders, files, links.
#include "restore/restore.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "catalogue/datetexts.h"
#include "catalogue/fsdb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/progress_texts.h"
#include "catalogue/recording.h"
#include "catalogue/sqldb.h"
#include "catalogue/versions.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "vaults/download.h"
#include "vaults/keycheck.h"
#include "restore/filerestore.h"
#include "restore/inquiries.h"
#include "catalogue/storage_report.h"
#include "restore/targetpath.h"

namespace {

const char* const PHYSICAL_DRIVE_PREFIX = "\\\\.\\PhysicalDrive";

// Link kinds of Links.type.
enum LinkType {
    LINK_TO_FOLDER = 2,
    LINK_TO_FILE = 3,
    JUNCTION_FIRST = 4,
    JUNCTION_LAST = 6,
    ALIAS_FIRST = 8,
    ALIAS_LAST = 9,
};

// A file handed to the workers, until it is reported.
struct FileInFlight {
    uint64_t number = 0;
    std::string target, source;
    int64_t fileID = 0, dirID = 0;
    uint64_t bytes = 0;
    int ver = 1;
};

// The working state of one call.
struct RestoreRun {
    EngineContext* ctx = nullptr;
    const RestoreRequest* request = nullptr;
    VersionRule rule;  // its column is "date" or "backup_date", never anything else
    int overwrite = 0;
    int style = PATH_STYLE_UNKNOWN;
    bool latestOnly = true;
    std::vector<PreparedSelection> selections;

    uint64_t files = 0, bytes = 0, links = 0, total = 0;
    uint64_t number = 0, bytesDone = 0, transferred = 0, restored = 0, linksRestored = 0, errors = 0;
    uint64_t undeciphered = 0;  // of the errors, files whose blocks did not decipher
    uint64_t damaged = 0;       // of the errors, other files whose blocks were damaged
    uint64_t deciphered = 0;    // files restored from blocks fetched and deciphered
    // What the file restores met in each vault.
    std::vector<VaultBlocksMet> met;
    uint64_t present = 0;       // files and links left alone: already there, overwrite off
    int width = 1;

    // The folder that the last files went into, kept open for the next
    // (with the base it was reached from and the first level this restore
    // made on the way, if any).
    std::string folderPath, folderBase, folderFirstMade;
    SharedFolder folder;
    // Folders whose leftovers of killed restores were removed already.
    std::set<std::string> cleanedFolders;
    // The names the open folder held when this restore first opened it,
    // from the same listing (unknown for a folder opened again, or one of
    // more names than the limit): whether a target exists is looked up
    // there, not asked of the file system name by name.
    std::unordered_set<std::string> folderNames;
    bool folderNamesKnown = false;
    // The group a file made in the open folder gets (its own for a folder
    // that hands its group down); -1 when not known.
    int64_t folderNewFileGid = -1;
    // Target folders this restore wrote into or made, with the base each
    // is reached from: they get their recorded times at the end.
    std::map<std::string, std::string> writtenFolders;
    // Target folders this restore made (0700), with their bases: they get
    // their recorded modes once their content is in place.
    std::map<std::string, std::string> madeFolders;
};

bool startsWithNoCase(const std::string& text, const char* prefix) {
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

void replaceAll(std::string* text, char from, char to) {
    for (char& c : *text)
        if (c == from) c = to;
}

std::string describeRequest(const RestoreRequest& r) {
    std::string text;
    switch (r.mode) {
    case RESTORE_BEFORE:
        text = strFormat("Files before [%s], ", r.firstDateText.c_str());
        break;
    case RESTORE_SINCE:
        text = strFormat("Files since [%s], ", r.firstDateText.c_str());
        break;
    case RESTORE_BETWEEN:
        text = strFormat("Files between [%s] and [%s], ", r.firstDateText.c_str(), r.secondDateText.c_str());
        break;
    case RESTORE_LATEST:
    case RESTORE_ALL_VERSIONS:
        text = "Latest version of each file, ";
        break;
    }
    if (r.location.empty()) text += "to original location.";
    else text += strFormat("to location [%s].", r.location.c_str());
    return text;
}

void reportStatementFailure(int code, const std::string& sql, bool withStatement) {
    logMessage(nullptr, LOG_FATAL, "Internal error (SQL %d - 3) encountered in fs.db when restoring files; %s", code,
               databaseFailureText(nullptr, code).c_str());
    if (withStatement) logMessage(nullptr, LOG_FATAL, "Offending SQL statement [%s]", sql.c_str());
}

// Latest-only: rows come newest first per (id, dirID); later ones repeat.
struct RepeatFilter {
    bool have = false;
    int64_t id = 0, dirID = 0;
    bool isRepeat(bool latestOnly, int64_t rowId, int64_t rowDir) {
        bool repeat = latestOnly && have && rowId == id && rowDir == dirID;
        have = true;
        id = rowId;
        dirID = rowDir;
        return repeat;
    }
};

// The rows of the file or link versions that restore something: a row is
// taken when it is not a repeat of the version just seen, has a path and
// lies within the selections.
struct SelectedRows {
    SelectedRows(RestoreRun* r, bool l) : run(r), links(l) {}
    RestoreRun* run;
    bool links;
    RepeatFilter repeats;
    std::string path;
    int64_t id = 0, dirID = 0;
    const PreparedSelection* selection = nullptr;  // the one that chose the row; null: no selections

    // True when the row of the entry id in folder dirID is taken (path and
    // selection are then its own).
    bool take(int64_t rowId, int64_t rowDir);
};

// The first selection that selects the path. true with *which null when
// there are no selections (everything is selected).
bool selectionFor(const std::string& path, const std::vector<PreparedSelection>& selections,
                  const PreparedSelection** which);

bool matchesOne(const std::string& p, const PreparedSelection& s) {
    size_t n = s.path.size();
    if (s.fileSelection ? p.size() != n : p.size() < n) return false;
    // Byte for byte, as the file system and the catalogue compare names:
    // /Data/ and /data/ are two folders here.
    if (strncmp(p.c_str(), s.path.c_str(), n) != 0) return false;
    if (p.size() == n || s.recursive) return true;
    return p.find('/', n) == std::string::npos;
}

// A path written the Windows way: with the long-path prefix (or another
// leading backslash) or a drive letter. Only such paths have their
// backslashes turned into "/": on this system "\" is a byte of a name.
bool isWindowsFormPath(const std::string& path) {
    if (!path.empty() && path[0] == '\\') return true;
    return path.size() >= 2 && isalpha((unsigned char)path[0]) && path[1] == ':' &&
           (path.size() == 2 || path[2] == '\\' || path[2] == '/');
}

// The catalogued path of a link, Windows forms turned into "/" paths.
std::string linkPathFromCatalogue(std::string path) {
    if (!isWindowsFormPath(path)) return path;
    if (path[0] == '\\') {
        if (path.size() > 5 && path[5] == ':')
            path = "/" + std::string(1, path[4]) + "/" + (path.size() > 7 ? path.substr(7) : "");
        else
            path = path.size() > 7 ? path.substr(7) : "";
    }
    replaceAll(&path, '\\', '/');
    return path;
}

std::string linkTargetPath(const std::string& location, const std::string& path) {
    if (location.empty()) return path;
    std::string rest = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    return location.back() == '/' ? location + rest : location + "/" + rest;
}

// The part of a target that comes from the catalogue, which must be safe
// to create below the location.
std::string cataloguedPart(const std::string& location, const std::string& target) {
    if (location.empty()) return target;
    size_t n = location.size() + (location.back() == '/' ? 0 : 1);
    return target.size() > n ? target.substr(n) : std::string();
}

// A target is made only from plain catalogued components, and a restore in
// place only to an absolute path: a relative one would land wherever the
// engine happens to run.
bool isAcceptableTarget(const std::string& location, const std::string& target) {
    if (location.empty() && (target.empty() || target[0] != '/')) return false;
    return isSafePathText(cataloguedPart(location, target), PATH_CATALOGUED);
}

// The folder the user named, from which a target is reached: the location,
// or for a restore in place the folder of the selection that chose the
// path ("/" when the request selects everything).
std::string trustedBase(const std::string& location, const PreparedSelection* selection) {
    if (!location.empty()) return location;
    if (!selection || selection->path.empty() || selection->path[0] != '/') return "/";
    return selection->path.substr(0, selection->path.rfind('/') + 1);
}

void logSkipped(RestoreRun* run, const std::string& target) {
    run->present++;
    logMessage(nullptr, LOG_RESTORE,
               "   [%*lld] \"%s\" skipped since already present and restore overwrite option was set to false",
               run->width, (long long)run->number, loggedName(target).c_str());
}

void logRefusedPath(RestoreRun* run, const std::string& path) {
    logMessage(path.c_str(), LOG_ERROR,
               "Refusing to restore [%s]: its catalogued path holds an empty, \".\" or \"..\" component, or is "
               "not absolute",
               loggedName(path).c_str());
    run->errors++;
}

// Notes that the restore puts an entry into `folder` (ending in "/"): it,
// the levels this restore made on the way to it (from firstMade on) and the
// folder that got the first of them get their recorded times at the end.
// Nothing above the base is touched.
void noteWrittenFolder(RestoreRun* run, const std::string& base, std::string folder, const std::string& firstMade) {
    if (!run->ctx->restoremodifydate) return;
    std::string top = folder;
    if (!firstMade.empty() && firstMade.size() > base.size()) {
        size_t slash = firstMade.rfind('/', firstMade.size() - 2);
        top = firstMade.substr(0, slash + 1);
    } else if (!firstMade.empty()) {
        top = firstMade;
    }
    for (;;) {
        run->writtenFolders.emplace(folder, base);
        if (folder.size() <= top.size() || folder.size() <= base.size()) return;
        size_t slash = folder.rfind('/', folder.size() - 2);
        if (slash == std::string::npos) return;
        folder.resize(slash + 1);
    }
}

// Folders of more entries than this are asked name by name.
constexpr size_t FOLDER_NAMES_LIMIT = 65536;

// Notes the levels a walk to `folder` (ending in "/") made, from firstMade
// (which may be the base itself) down to the folder.
void noteMadeFolders(RestoreRun* run, const std::string& base, std::string folder, std::string firstMade) {
    if (firstMade.empty()) return;
    if (firstMade.back() != '/') firstMade += '/';
    while (folder.size() >= firstMade.size()) {
        run->madeFolders.emplace(folder, base);
        size_t slash = folder.size() > 1 ? folder.rfind('/', folder.size() - 2) : std::string::npos;
        if (slash == std::string::npos) return;
        folder.resize(slash + 1);
    }
}

// Opens the folder a target goes into from its base, reusing the last
// one; the first visit of a folder removes what killed restores left in it.
// 0; 1 when a link stands in the way (counted as the file's failure); -3
// when the folder could not be made (the command ends).
int openFolderFor(RestoreRun* run, const std::string& target, const std::string& base, std::string* name,
                  SharedFolder* folder) {
    std::string folderPath;
    splitTargetPath(target, &folderPath, name);
    if (run->folder && folderPath == run->folderPath && base == run->folderBase) {
        *folder = run->folder;
        return 0;
    }
    run->folder.reset();
    run->folderPath.clear();
    run->folderNames.clear();
    run->folderNamesKnown = false;
    run->folderNewFileGid = -1;
    std::string failedAt, firstMade;
    int err = 0;
    int rc = openTargetFolder(base, folderPath, 1, 0, folder, &failedAt, &err, &firstMade);
    if (rc == TARGET_FOLDER_LINK) {
        logMessage(target.c_str(), LOG_ERROR,
                   "Refusing to restore [%s]: [%s] is a link or not a folder, and restore never follows such a link",
                   loggedName(target).c_str(), loggedName(failedAt).c_str());
        return 1;
    }
    if (rc != TARGET_FOLDER_OK) {
        reportOpenFailure("LocalDecryptFile", err, RESTORE_FOLDER_FAILED, failedAt.c_str(), "creating directory");
        return RESTORE_FOLDER_FAILED;
    }
    if (run->cleanedFolders.insert(folderPath).second) {
        std::vector<std::string> names;
        bool complete = false;
        int removed = removeStaleTemporaries((*folder)->fd, &names, FOLDER_NAMES_LIMIT, &complete);
        if (removed > 0)
            logMessage(folderPath.c_str(), LOG_DEBUG, "removed %d temporary files of an interrupted restore from [%s]",
                       removed, loggedName(folderPath).c_str());
        if (complete) {
            run->folderNames.insert(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
            run->folderNamesKnown = true;
        }
    }
    struct stat st;
    if (fstat((*folder)->fd, &st) == 0) run->folderNewFileGid = (st.st_mode & S_ISGID) ? st.st_gid : getegid();
    noteMadeFolders(run, base, folderPath, firstMade);
    run->folder = *folder;
    run->folderPath = folderPath;
    run->folderBase = base;
    run->folderFirstMade = firstMade;
    return 0;
}

// Whether an entry of that name is in the folder openFolderFor opened last
// (a link is an entry of its own, never followed).
bool entryExists(const RestoreRun& run, int folderFd, const std::string& name) {
    if (run.folderNamesKnown) return run.folderNames.count(name) != 0;
    struct stat st;
    return fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// ---- Counting ------------------------------------------------------------------

bool SelectedRows::take(int64_t rowId, int64_t rowDir) {
    id = rowId;
    dirID = rowDir;
    if (repeats.isRepeat(run->latestOnly, id, dirID)) return false;
    int rc = links ? getLinkFullPathFSDB(run->ctx, &path, dirID, id) : getFileFullPathFSDB(run->ctx, &path, dirID, id);
    if (rc != 0 || (links && path.empty())) return false;
    return selectionFor(path, run->selections, &selection);
}

int countFiles(RestoreRun* run) {
    logMessage(nullptr, LOG_DEBUG, "RESTORE: Counting files: %s", restorableVersionsText(run->rule).c_str());
    SelectedRows rows(run, false);
    return forEachRestorableVersion(run->ctx, run->rule, [&](const CataloguedVersion& v) {
        if (stopRequested(run->ctx)) return false;
        if (rows.take(v.fileID, v.dirID)) {
            run->files++;
            run->bytes += (uint64_t)v.bytes;
        }
        return true;
    });
}

int countLinks(RestoreRun* run) {
    logMessage(nullptr, LOG_DEBUG, "RESTORE: Counting links: %s", restorableLinksText(run->rule).c_str());
    SelectedRows rows(run, true);
    return forEachRestorableLink(run->ctx, run->rule, [&](const CataloguedLink& l) {
        if (stopRequested(run->ctx)) return false;
        if (rows.take(l.linkID, l.dirID)) run->links++;
        return true;
    });
}

// ---- Folders ---------------------------------------------------------------------

// The selection a folder row lies in (a prefix of its path); true with
// *which null when there are no selections.
bool folderSelected(const RestoreRun& run, const std::string& path, const PreparedSelection** which) {
    *which = nullptr;
    if (run.selections.empty()) return true;
    for (const PreparedSelection& s : run.selections)
        if (path.size() >= s.path.size() && strncmp(path.c_str(), s.path.c_str(), s.path.size()) == 0) {
            *which = &s;
            return true;
        }
    return false;
}

// The target of a catalogued folder row, or empty when its path may not be
// made below the location.
std::string folderTarget(RestoreRun* run, const std::string& path) {
    const std::string& location = run->request->location;
    std::string target = restoreTargetPath(location, path);
    std::string own = cataloguedPart(location, target);
    while (!own.empty() && own.back() == '/') own.pop_back();
    if (target.empty() || (!own.empty() && !isSafePathText(own, PATH_CATALOGUED))) return std::string();
    if (location.empty() && target[0] != '/') return std::string();
    return target;
}

void restoreFolder(RestoreRun* run, const CataloguedFolder& row) {
    const std::string& path = row.path;
    const PreparedSelection* selection = nullptr;
    if (path.empty() || !folderSelected(*run, path, &selection)) return;
    std::string target = folderTarget(run, path);
    if (target.empty()) {
        logRefusedPath(run, path);
        return;
    }
    std::string base = trustedBase(run->request->location, selection);
    SharedFolder folder;
    std::string failedAt;
    int err = 0;
    std::string firstMade;
    int rc = openTargetFolder(base, target, 1, row.permission, &folder, &failedAt, &err, &firstMade);
    if (rc != TARGET_FOLDER_OK) {
        logMessage(target.c_str(), LOG_ERROR, "Unable to create folder [%s] at [%s] (error %d)",
                   loggedName(target).c_str(),
                   loggedName(failedAt).c_str(), err);
        run->errors++;
    } else if (!firstMade.empty()) {
        noteWrittenFolder(run, base, target.back() == '/' ? target : target + "/", firstMade);
    }
}

void restoreFolders(RestoreRun* run) {
    if (!run->ctx->restoreemptyfolders) return;
    int rc = forEachCataloguedFolder(run->ctx, true, [&](const CataloguedFolder& row) {
        if (stopRequested(run->ctx)) return false;
        restoreFolder(run, row);
        return true;
    });
    if (rc != 0) logMessage(nullptr, LOG_DEBUG, "** Dir EMPTY!!! (%d)", rc);
}

// With restoremodifydate, every folder the restore wrote into or made gets
// its recorded modification time, once all its content is in place.
void restoreFolderTimes(RestoreRun* run) {
    if (!run->ctx->restoremodifydate || run->writtenFolders.empty()) return;
    int rc = forEachCataloguedFolder(run->ctx, false, [&](const CataloguedFolder& row) {
        if (stopRequested(run->ctx)) return false;
        if (row.mtime == 0) return true;
        std::string target = folderTarget(run, row.path);
        if (target.empty()) return true;
        if (target.back() != '/') target += '/';
        auto written = run->writtenFolders.find(target);
        if (written == run->writtenFolders.end()) return true;
        SharedFolder folder;
        std::string failedAt;
        int err = 0;
        if (openTargetFolder(written->second, target, 0, 0, &folder, &failedAt, &err) != TARGET_FOLDER_OK)
            return true;
        RestoredMetadata meta;
        meta.mtime = row.mtime;
        applyRestoredFolderTime(folder->fd, meta);
        return true;
    });
    if (rc != 0)
        logMessage(nullptr, LOG_DEBUG, "folder times cannot be read (SQL %d); %s", rc,
                   databaseFailureText(&run->ctx->fsDb, rc).c_str());
}

// Every folder the restore made for its files and links started 0700; the
// ones the catalogue records get their recorded modes and owners now that
// their content is in place. A folder without a recorded mode stays 0700.
void restoreMadeFolderModes(RestoreRun* run) {
    if (run->madeFolders.empty()) return;
    int rc = forEachCataloguedFolder(run->ctx, false, [&](const CataloguedFolder& row) {
        if (row.permission == 0) return true;
        std::string target = folderTarget(run, row.path);
        if (target.empty()) return true;
        if (target.back() != '/') target += '/';
        auto made = run->madeFolders.find(target);
        if (made == run->madeFolders.end()) return true;
        SharedFolder folder;
        std::string failedAt;
        int err = 0;
        if (openTargetFolder(made->second, target, 0, 0, &folder, &failedAt, &err) == TARGET_FOLDER_OK)
            applyFolderPermission(folder->fd, row.permission);
        return true;
    });
    if (rc != 0)
        logMessage(nullptr, LOG_DEBUG, "folder modes cannot be read (SQL %d); %s", rc,
                   databaseFailureText(&run->ctx->fsDb, rc).c_str());
}

// ---- Files -----------------------------------------------------------------------

void reportFinished(RestoreRun* run, std::map<uint64_t, FileInFlight>* inFlight, const FinishedRestore& done) {
    auto it = inFlight->find(done.tag);
    if (it == inFlight->end()) return;
    const FileInFlight& f = it->second;
    if (done.result != 0) {
        logMessage(f.target.c_str(), LOG_ERROR,
                   f.ver == 0 ? "error %d encountered restoring file [%s] fileID [%lld] dirID [%lld]"
                              : "Error %d encountered restoring file [%s] fileID [%lld] dirID [%lld]",
                   done.result, loggedName(f.source).c_str(), (long long)f.fileID, (long long)f.dirID);
        run->errors++;
        if (done.undeciphered) run->undeciphered++;
        else if (done.damaged) run->damaged++;
    } else {
        run->bytesDone += f.bytes;
        run->transferred += done.fetched;
        run->restored++;
        if (done.fetched > 0) run->deciphered++;
        logRestoredFileLine(run->ctx, LOG_RESTORE, f.target.c_str(), f.bytes, done.fetched, f.number, done.seconds,
                            run->total);
    }
    inFlight->erase(it);
}

void collect(RestoreRun* run, RestoreQueue* queue, std::map<uint64_t, FileInFlight>* inFlight, int wait) {
    std::vector<FinishedRestore> done;
    collectFinishedRestores(queue, wait, &done);
    for (const FinishedRestore& d : done) reportFinished(run, inFlight, d);
}

RestoreVersion versionOfRow(const CataloguedVersion& row, const std::string& source) {
    RestoreVersion v;
    v.inodeID = row.inodeID;
    v.sumID = row.sumID;
    v.bytes = (uint64_t)row.bytes;
    v.efsEncrypted = row.efsEncrypted;
    v.ver = row.ver;
    v.meta.permission = row.permission;
    v.meta.uid = row.uid;
    v.meta.gid = row.gid;
    v.meta.date = row.date;
    v.meta.mtime = row.mtime;
    v.source = source;
    return v;
}

// The files the workers restore at one time, and their end.
struct FilesInFlight {
    RestoreQueue* queue = nullptr;
    std::map<uint64_t, FileInFlight> files;
    size_t limit = 8;
};

// The version the rule chose cannot be had (its content was damaged and
// could not be stored again, the file having changed since, or the vaults
// that hold it are out of this run): the restore says which version it
// was, by its dates, and restores none of the file's other versions in its
// place.
void reportVersionHeldNowhere(const std::string& path, const CataloguedVersion& row) {
    logMessage(path.c_str(), LOG_ERROR,
               "The version of [%s] backed up [%s] (modified [%s]) cannot be restored: no vault of this run holds "
               "its content, and no other version of the file is restored in its place",
               loggedName(path).c_str(), formatVersionDate(row.backupDate, row.btime).c_str(),
               formatVersionDate(row.date, row.mtime).c_str());
}

// Starts the restore of one selected version. 0, or RESTORE_FOLDER_FAILED
// when the command must end.
int restoreFileRow(RestoreRun* run, const SelectedRows& rows, const CataloguedVersion& row, FilesInFlight* flight) {
    const std::string& location = run->request->location;
    const std::string& path = rows.path;
    std::string named = path;
    if (run->request->mode == RESTORE_ALL_VERSIONS) {
        FileTime modified = versionModifyDate(row.date, row.mtime);
        FileTime backedUp = versionBackupDate(row.backupDate, row.btime);
        named = allVersionsName(path, modified, backedUp);
    }
    std::string target = restoreTargetPath(location, named);
    if (target.empty()) {
        logMessage(nullptr, LOG_ERROR, "Unable to restore to physical drive on Mac");
        run->errors++;
        return 0;
    }
    if (!isAcceptableTarget(location, target)) {
        logRefusedPath(run, path);
        return 0;
    }
    run->number++;
    std::string name, base = trustedBase(location, rows.selection);
    SharedFolder folder;
    int opened = openFolderFor(run, target, base, &name, &folder);
    if (opened == RESTORE_FOLDER_FAILED) return RESTORE_FOLDER_FAILED;
    if (opened != 0) {
        run->errors++;
        return 0;
    }
    bool exists = entryExists(*run, folder->fd, name);
    if (exists && !run->overwrite) {
        logSkipped(run, target);
        return 0;
    }
    noteWrittenFolder(run, base, run->folderPath, run->folderFirstMade);

    RestoreVersion version = versionOfRow(row, path);
    version.newFileGid = run->folderNewFileGid;
    status_restore_progress(run->ctx, {.phase = "transferring",
                                       .totalFiles = run->total,
                                       .totalBytes = run->bytes,
                                       .filesDone = run->number,
                                       .bytesDone = run->bytesDone,
                                       .itemName = path.c_str(),
                                       .sourceBytes = (int64_t)version.bytes,
                                       .extraBytes = run->transferred});
    FileInFlight f;
    f.number = run->number;
    f.target = target;
    f.source = path;
    f.fileID = rows.id;
    f.dirID = rows.dirID;
    f.bytes = version.bytes;
    f.ver = version.ver;
    flight->files[f.number] = f;
    int queued = queueFileRestore(flight->queue, folder, name, target, version, exists, f.number);
    if (queued == RESTORE_FILE_NO_VAULT) reportVersionHeldNowhere(path, row);
    if (queued != 0) {
        FinishedRestore failed;
        failed.tag = f.number;
        failed.result = queued;
        reportFinished(run, &flight->files, failed);
    }
    collect(run, flight->queue, &flight->files, 0);
    while (restoresInFlight(flight->queue) >= flight->limit) collect(run, flight->queue, &flight->files, 1);
    return 0;
}

// The vault databases are read in transactions of many files: outside one
// each look-up took the database's lock and checked its journal and change
// counter again, most of the time a small file's restore spent.
class VaultReadBatch {
public:
    explicit VaultReadBatch(EngineContext* ctx) : ctx_(ctx) { begin(); }
    ~VaultReadBatch() { end(); }
    // After each file: a long restore ends its transactions now and then, so
    // that they never grow old.
    void fileDone() {
        if (++files_ % VAULT_READ_BATCH_FILES != 0) return;
        end();
        begin();
    }

private:
    static constexpr unsigned VAULT_READ_BATCH_FILES = 1000;
    void begin() {
        for (int s = 0; s < SLOT_COUNT; s++) {
            DbHandle* db = &ctx_->vaultDb[(size_t)s];
            open_[s] = db->connection && beginTransaction(db) == 0;
        }
    }
    void end() {
        for (int s = 0; s < SLOT_COUNT; s++) {
            if (!open_[s]) continue;
            DbHandle* db = &ctx_->vaultDb[(size_t)s];
            if (commitTransaction(db) != 0) rollbackTransaction(db);
            open_[s] = false;
        }
    }
    EngineContext* ctx_;
    bool open_[SLOT_COUNT] = {};
    unsigned files_ = 0;
};

// Restores the selected file versions, several in flight at once. 0, or
// RESTORE_FOLDER_FAILED when the command must end.
int restoreFileRows(RestoreRun* run) {
    logMessage(nullptr, LOG_DEBUG, "RESTORE: Restoring files: %s", restorableVersionsText(run->rule).c_str());
    FilesInFlight flight;
    // Small files go to the workers in batches of a few: enough of them in
    // flight to keep every worker busy.
    flight.limit = (size_t)(restoreWorkerCount() > 4 ? 10 * restoreWorkerCount() : 40);
    EngineContext* ctx = run->ctx;
    flight.queue = openRestoreQueue({.settings = ctx, .identity = ctx, .run = ctx, .databases = ctx});
    SelectedRows rows(run, false);
    int result = 0;
    VaultReadBatch reads(run->ctx);
    int rc = forEachRestorableVersion(run->ctx, run->rule, [&](const CataloguedVersion& row) {
        if (stopRequested(run->ctx)) return false;
        if (!rows.take(row.fileID, row.dirID)) return true;
        result = restoreFileRow(run, rows, row, &flight);
        reads.fileDone();
        return result == 0;
    });
    if (rc != 0) {
        reportStatementFailure(rc, restorableVersionsText(run->rule), false);
        run->errors++;
    }
    while (restoresInFlight(flight.queue) > 0) collect(run, flight.queue, &flight.files, 1);
    collect(run, flight.queue, &flight.files, 0);
    run->met = vaultBlocksMet(flight.queue);
    closeRestoreQueue(flight.queue);
    run->folder.reset();
    run->folderPath.clear();
    return result;
}

// ---- Damage met ----------------------------------------------------------------------
//
// Damage a restore meets is stored again: a vault that gave blocks that do
// not decipher, or decipher to another block, has its database forget
// them (each kept aside first, foundation/keepaside.h), and the next
// backup's self-healing check backs the files that use them up again from
// the source. Only in this installation's own databases, and only in a
// vault judged this key's (vaults/keycheck.h): elsewhere the objects may
// be another key's history, and the database is left as it is.

std::string objectsMetText(const VaultBlocksMet& met) {
    std::string hexes;
    for (size_t i = 0; i < met.faulty.size() && i < 6; i++) hexes += (i ? ", [" : "[") + met.faulty[i].hex + "]";
    if (met.faulty.size() > 6) hexes += strFormat(" and %llu more", (unsigned long long)(met.faulty.size() - 6));
    return strFormat("%llu block object(s) that do not decipher with the installed key or are damaged (%s), while "
                     "%llu other block(s) from it deciphered",
                     (unsigned long long)met.faulty.size(), hexes.c_str(), (unsigned long long)met.deciphered);
}

// The judgement of the vault by what the restore read of it.
VaultKeyJudgement judgementOfMet(int slot, const VaultBlocksMet& met) {
    VaultKeyJudgement j;
    j.slot = slot;
    j.read = (int)(met.deciphered + met.faulty.size());
    bool deciphered = met.deciphered > 0;
    for (const JudgedObject& object : met.faulty) {
        if (object.state == BLOCK_OBJECT_UNDECIPHERED) j.undeciphered.push_back(object);
        else j.damaged.push_back(object);
        deciphered = deciphered || object.state == BLOCK_OBJECT_DAMAGED;
    }
    // The objects the restore met are all it was offered to judge by.
    j.verdict = objectsVerdict(deciphered, j.undeciphered.size(), (size_t)j.read);
    if (j.verdict == VAULT_KEY_NOTHING_STORED) j.verdict = VAULT_KEY_UNDECIDED;
    return j;
}

std::string whyLeftAlone(const VaultOwnership& o) {
    std::string archive = o.archiveRead ? " (" + o.archive + ")" : "";
    switch (o.owner) {
    case VAULT_OF_BOTH_KEYS:
        return "the vault's other objects decipher, but its archived key chain does not say the vault is this "
               "installation's" + archive + ", so they may be another key's history";
    case VAULT_OF_ANOTHER_KEY:
        return o.archiveSays == ARCHIVE_SAYS_ANOTHER_KEY
                   ? "its archived key chain holds another encryption key" + archive
                   : "nothing read from it deciphered with the installed key" + archive;
    case VAULT_OWNER_DISPUTED:
        return "its archived key chain holds the installed key, but too little read from it deciphered with that "
               "key to take it for this installation's" + archive;
    case VAULT_OWNER_UNKNOWN:
    case VAULT_OF_THIS_KEY:
        break;
    }
    return "too little read from it deciphered to tell whose vault it is" + archive;
}

std::string healedText(const DamageHealing& healing) {
    std::string text;
    if (!healing.keptAs.empty()) {
        std::string names;
        for (const std::string& name : healing.keptAs) names += (names.empty() ? "[" : ", [") + name + "]";
        text = "; kept aside as " + names + " and forgotten by the vault's database, so the next backup stores "
               "their blocks again from the files";
    }
    if (healing.left > 0)
        text += strFormat("; %llu could not be kept aside and stay as they are (the log says why)",
                          (unsigned long long)healing.left);
    if (healing.unconfirmed > 0)
        text += strFormat("; %llu read otherwise a second time and stay as they are, to be read again by the next run",
                          (unsigned long long)healing.unconfirmed);
    return text;
}

// What became of the damage the restore met, one text per vault.
std::vector<std::string> settleDamageMet(EngineContext* ctx, const std::vector<VaultBlocksMet>& met) {
    std::vector<std::string> texts;
    for (int slot = 0; slot < (int)met.size(); slot++) {
        const VaultBlocksMet& m = met[(size_t)slot];
        if (m.faulty.empty()) continue;
        std::string text = std::string("vault ") + slotLabel(ctx, slot) + ": " + objectsMetText(m);
        if (ctx->databasesOfAnotherComputer) {
            texts.push_back(text + "; they are left as they are: this restore reads another computer's databases");
            continue;
        }
        VaultOwnership o = judgeVaultOwner(ctx, judgementOfMet(slot, m));
        if (o.owner != VAULT_OF_THIS_KEY) {
            texts.push_back(text + "; the vault's database is left as it is: " + whyLeftAlone(o));
            continue;
        }
        texts.push_back(text + healedText(healDamagedObjects(ctx, slot, m.faulty, o, LOG_WARNING)));
    }
    return texts;
}

// ---- Links -----------------------------------------------------------------------

// Replaces whatever is at the name by a new link, never following one.
int makeLink(int folderFd, const std::string& name, const std::string& linkTarget) {
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string temp = temporarySiblingName(name);
        if (symlinkat(linkTarget.c_str(), folderFd, temp.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        if (renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) {
            int err = errno;
            unlinkat(folderFd, temp.c_str(), 0);
            return err;
        }
        return 0;
    }
    return EEXIST;
}

void warnLinkFailure(const RestoreRun& run, int type, const std::string& linkTarget, const std::string& target) {
    bool windows = run.style == PATH_STYLE_WINDOWS;
    const char* text;
    if (type == LINK_TO_FOLDER)
        text = windows ? "could not create Windows symbolic link to folder [%s] from [%s]"
                       : "could not create Apple symbolic link to folder [%s] from [%s]";
    else
        text = windows ? "could not create Windows symbolic link to file [%s] from [%s]"
                       : "could not create APPLE symbolic link to file [%s] from [%s]";
    logMessage(target.c_str(), LOG_WARNING, text, linkTarget.c_str(), target.c_str());
}

void restoreLinkRow(RestoreRun* run, const CataloguedLink& row, const std::string& catalogued,
                    const PreparedSelection* selection) {
    const std::string& location = run->request->location;
    std::string path = linkPathFromCatalogue(catalogued);
    if (run->request->mode == RESTORE_ALL_VERSIONS) {
        FileTime modified = versionModifyDate(row.date, row.mtime);
        FileTime backedUp = versionBackupDate(row.backupDate, row.btime);
        path = allVersionsName(path, modified, backedUp);
    }
    std::string target = linkTargetPath(location, path);
    if (!isAcceptableTarget(location, target)) {
        logRefusedPath(run, catalogued);
        return;
    }
    run->number++;
    std::string name, base = trustedBase(location, selection);
    SharedFolder folder;
    int opened = openFolderFor(run, target, base, &name, &folder);
    if (opened != 0) {
        run->errors++;
        return;
    }
    if (!run->overwrite && entryExists(*run, folder->fd, name)) {
        logSkipped(run, target);
        return;
    }
    noteWrittenFolder(run, base, run->folderPath, run->folderFirstMade);
    int type = (int)row.type;
    const std::string& linkTarget = row.target;
    if (type == LINK_TO_FOLDER || type == LINK_TO_FILE) {
        if (makeLink(folder->fd, name, linkTarget) != 0) {
            warnLinkFailure(*run, type, linkTarget, target);
            run->errors++;
            return;
        }
    } else if (type >= JUNCTION_FIRST && type <= JUNCTION_LAST) {
        logMessage(target.c_str(), LOG_WARNING, "could not create Windows junction point to [%s] from [%s]",
                   loggedName(linkTarget).c_str(), loggedName(target).c_str());
        run->errors++;
        return;
    } else if (type >= ALIAS_FIRST && type <= ALIAS_LAST) {
        // An alias that cannot be written is reported by itself and is not
        // counted as a failure of the restore.
        if (!restoreAliasFile(linkTarget.c_str(), target.c_str(), location.c_str())) return;
    } else {
        errno = 50;
        logMessage(target.c_str(), LOG_ERROR,
                   "unsupported link type %d for [%s] -> [%s], it is neither a symbolic link nor a junction point",
                   type, loggedName(target).c_str(), loggedName(linkTarget).c_str());
        run->errors++;
        return;
    }
    run->linksRestored++;
    RestoredMetadata meta;
    meta.permission = row.permission;
    meta.date = row.date;
    meta.mtime = row.mtime;
    if (type == LINK_TO_FOLDER || type == LINK_TO_FILE)
        applyRestoredLinkMetadata(folder->fd, name.c_str(), meta, run->ctx->restoremodifydate);
    logRestoredFileLine(run->ctx, LOG_RESTORE, target.c_str(), 0, 0, run->number, 0, run->total);
}

void restoreLinks(RestoreRun* run) {
    logMessage(nullptr, LOG_DEBUG, "RESTORE: Restoring links: %s", restorableLinksText(run->rule).c_str());
    SelectedRows rows(run, true);
    int rc = forEachRestorableLink(run->ctx, run->rule, [&](const CataloguedLink& row) {
        if (stopRequested(run->ctx)) return false;
        if (rows.take(row.linkID, row.dirID)) restoreLinkRow(run, row, rows.path, rows.selection);
        return true;
    });
    if (rc != 0) {
        reportStatementFailure(rc, restorableLinksText(run->rule), false);
        run->errors++;
    }
    run->folder.reset();
    run->folderPath.clear();
}

void logSelections(const RestoreRun& run) {
    if (run.selections.empty()) {
        logMessage(nullptr, LOG_RESTORE, "Selection [ALL]");
        return;
    }
    for (const PreparedSelection& s : run.selections)
        logMessage(nullptr, LOG_RESTORE, s.recursive ? "Selection [%s] with subfolders" : "Selection [%s] without subfolders",
                   loggedName(s.path).c_str());
}

}  // namespace

std::vector<PreparedSelection> prepareRestoreSelections(EngineContext* ctx, const RestoreRequest& request, int style) {
    std::vector<PreparedSelection> prepared;
    int index = 0;
    for (const RestoreSelection& selection : request.selections) {
        PreparedSelection p;
        p.recursive = selection.recursive;
        std::string path = selection.path;
        char separator = '/';
        std::string test;
        bool folder = false, tested = false;
        if (style == PATH_STYLE_WINDOWS) {
            separator = '\\';
            if (path.empty()) path = "\\\\?\\";
            replaceAll(&path, '/', '\\');
            if (path.back() == ':') path += '\\';
            test = path.back() == '\\' ? path : path + '\\';
        } else {
            if (path.empty()) path = "/";
            // A name may hold a backslash: only a path in Windows form is
            // turned into a "/" path.
            if (isWindowsFormPath(path)) {
                if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
                    path.erase(0, 2);
                    if (!path.empty() && path[0] == '?') path.erase(0, 1);
                    path = "/" + path;
                }
                replaceAll(&path, '\\', '/');
            }
            if (isDirectory(path.c_str())) {
                if (path.back() != '/') path += '/';
                folder = tested = true;
            } else {
                test = path.back() == '/' ? path : path + '/';
            }
        }
        if (!tested) {
            logMessage(nullptr, LOG_RESTORE, "TESTING[%d] Selection [%s] rec:%d", index, loggedName(test).c_str(),
                       p.recursive);
            int found = 0;
            isFolderPathInFSDB(ctx, test.c_str(), &found);
            folder = found != 0;
        }
        if (folder) {
            if (path.back() != separator) path += separator;
        } else {
            p.fileSelection = true;
            if (path.size() > 1 && path.back() == separator && !p.recursive) path.pop_back();
        }
        logMessage(nullptr, LOG_INFO, style == PATH_STYLE_WINDOWS ? "Windows Selection [%s]" : "Apple Selection [%s]",
                   loggedName(path).c_str());
        p.path = path;
        prepared.push_back(p);
        index++;
    }
    return prepared;
}

namespace {

bool selectionFor(const std::string& path, const std::vector<PreparedSelection>& selections,
                  const PreparedSelection** which) {
    *which = nullptr;
    if (selections.empty()) return true;
    for (const PreparedSelection& s : selections)
        if (matchesOne(path, s)) {
            *which = &s;
            return true;
        }
    return false;
}

}  // namespace

bool restoreSelectionMatches(const std::string& path, const std::vector<PreparedSelection>& selections) {
    const PreparedSelection* which = nullptr;
    return selectionFor(path, selections, &which);
}

std::string restoreTargetPath(const std::string& location, const std::string& path) {
    if (!location.empty() && startsWithNoCase(location, PHYSICAL_DRIVE_PREFIX)) return std::string();
    // The catalogued part, taken literally unless it is in Windows form.
    std::string rest = path;
    bool windows = isWindowsFormPath(path);
    if (location.empty()) {
        // the path itself
    } else if (!path.empty() && path[0] == '/') {
        rest = path.substr(1);
    } else if (path.size() > 5 && path[0] == '\\' && path[5] == ':') {
        rest = std::string(1, (char)toupper((unsigned char)path[4])) + "/" + (path.size() > 7 ? path.substr(7) : "");
    } else if (!path.empty() && path[0] == '\\') {
        rest = path.size() > 8 ? path.substr(8) : "";
    }
    if (windows) replaceAll(&rest, '\\', '/');
    if (location.empty()) return rest;
    return (location.back() == '/' ? location : location + "/") + rest;
}

std::string allVersionsName(const std::string& path, FileTime modifyDate, FileTime backupDate) {
    SystemTime m, b;
    FileTimeToSystemTime(&modifyDate, &m);
    FileTimeToSystemTime(&backupDate, &b);
    std::string modified = strFormat("modify_date_%04d_%02d_%02d_%02d_%02d_%02d", m.year, m.month, m.day, m.hour,
                                     m.minute, m.second);
    std::string backedUp = strFormat("backup_date_%04d_%02d_%02d_%02d_%02d_%02d", b.year, b.month, b.day, b.hour,
                                     b.minute, b.second);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path + "_" + backedUp + "_" + modified;
    return path.substr(0, slash + 1) + backedUp + "_" + modified + "_" + path.substr(slash + 1);
}

namespace {

// Counted whole, and nothing to count (a stop cuts the count short).
bool matchedNothing(const RestoreRun& run) {
    return run.total == 0 && !stopRequested(run.ctx);
}

// The line after the count line of a restore that did not bring back all
// it counted: how many were not restored, and why. The log names each.
void printNotRestored(const RestoreRun& run, int result) {
    uint64_t restored = run.restored + run.linksRestored;
    if (matchedNothing(run)) {
        // A typo in the selection or the dates: a failure of the request,
        // said where the user looks (the run log, the session), not an
        // empty success.
        const char* dates = run.request->mode == RESTORE_BEFORE || run.request->mode == RESTORE_SINCE ||
                                    run.request->mode == RESTORE_BETWEEN
                                ? " and the dates"
                                : "";
        printf("Nothing restored: no version in the catalogue matches the selection%s\n", dates);
        logMessage(nullptr, LOG_ERROR, "Nothing restored: no version in the catalogue matches the selection%s",
                   dates);
    } else if (restored < run.total) {
        uint64_t missing = run.total - restored;
        uint64_t present = run.present < missing ? run.present : missing;
        uint64_t others = missing - present;
        std::string why;
        if (present != 0)
            why = strFormat("%llu already there (the overwrite word is 0)", (unsigned long long)present);
        if (others != 0) {
            const char* cause = result == RESTORE_FOLDER_FAILED ? "left when a target folder could not be made"
                                : stopRequested(run.ctx)        ? "left when the restore was stopped"
                                                                : "failed";
            why += strFormat("%s%llu %s (the log names each)", why.empty() ? "" : ", ", (unsigned long long)others,
                             cause);
        }
        printf("Not restored: %llu of %llu files and links: %s\n", (unsigned long long)missing,
               (unsigned long long)run.total, why.c_str());
    }
    fflush(stdout);
}

}  // namespace

int restoreFiles(EngineContext* ctx, const RestoreRequest* request, const char* dateColumn, int overwrite,
                 RestoreOutcome* outcome) {
    *outcome = RestoreOutcome();
    if (!ctx || !request) return RESTORE_NO_MEMORY;
    double start = getMicroseconds();
    RestoreRun run;
    run.ctx = ctx;
    run.request = request;
    // The column is one of two names, never text from elsewhere.
    run.rule.column = dateColumn && strcmp(dateColumn, "backup_date") == 0 ? "backup_date" : "date";
    run.rule.mode = request->mode;
    run.rule.first = request->firstDate;
    run.rule.second = request->secondDate;
    run.overwrite = overwrite;
    run.latestOnly = request->mode != RESTORE_ALL_VERSIONS;

    logMessage(nullptr, LOG_DEBUG, "restoreFiles()");
    initRestoreThreads(ctx, ctx);
    status_session_stage(ctx, "restore", 0);

    run.style = catalogPathStyle(ctx);
    run.selections = prepareRestoreSelections(ctx, *request, run.style);
    logSelections(run);
    std::string description = describeRequest(*request);

    int result = 0;
    int rc = countFiles(&run);
    std::string failed = restorableVersionsText(run.rule);
    if (rc == 0) {
        rc = countLinks(&run);
        failed = restorableLinksText(run.rule);
    }
    if (rc != 0) {
        // Nothing could be restored: that is a failure, not an empty restore.
        reportStatementFailure(rc, failed, true);
        run.errors++;
        if (!stopRequested(ctx)) restoreLinks(&run);
    } else {
        printf("restoring files[%llu] bytes [%llu] links[%llu]\n", (unsigned long long)run.files,
               (unsigned long long)run.bytes, (unsigned long long)run.links);
        fflush(stdout);
        logRestoreStart(ctx, LOG_RESTORE, run.files, run.bytes, run.links, description.c_str());
        run.total = run.files + run.links;
        run.width = decimalDigits(run.total);
        // Two lines per file: written by the logger's own thread.
        beginLogBatching();
        restoreFolders(&run);
        result = restoreFileRows(&run);
        if (result == 0 && !stopRequested(ctx)) restoreLinks(&run);
        endLogBatching();
    }
    restoreMadeFolderModes(&run);
    if (result == 0) restoreFolderTimes(&run);

    freeRestoreThreads();
    outcome->vaultDamage = settleDamageMet(ctx, run.met);
    outcome->matchedNothing = rc == 0 && matchedNothing(run);
    outcome->failed = run.errors;
    outcome->undeciphered = run.undeciphered;
    outcome->deciphered = run.deciphered;
    outcome->damaged = run.damaged;
    if (rc == 0) {
        printNotRestored(run, result);
    } else if (run.linksRestored == 0) {
        printf("Nothing restored: the catalogue's versions could not be read (the log names the statement)\n");
        fflush(stdout);
    }
    if (result != 0) return result;
    logMessage(nullptr, LOG_DEBUG, "RESTORE: Restore finished, about to calculate storage");
    status_restore_progress(ctx, {.phase = " ",
                                  .totalFiles = run.total,
                                  .totalBytes = run.bytes,
                                  .filesDone = run.number,
                                  .bytesDone = run.bytesDone,
                                  .itemName = "",
                                  .sourceBytes = (int64_t)run.bytesDone,
                                  .extraBytes = run.transferred,
                                  .finalCall = 1});
    double seconds = elapsedSeconds(start, getMicroseconds());
    logRestoreSummary(ctx, LOG_RESTORE, run.restored + run.linksRestored, run.total, run.errors, run.bytesDone,
                      seconds, run.transferred, run.bytes);
    storageReport(ctx, 0, 1, 1, 1, 1, 1);
    return 0;
}
