// File versions as fs.db holds them: the versions and links a backup takes,
// the versions, links and folders a restore or a listing reads by date rule,
// and how versions are ordered and compared by date.
//
// The catalogue's date and backup_date keep a time in whole seconds only
// in their high 32 bits (units of 2^32 ticks, about 429 seconds); the low
// 32 bits hold the nanoseconds. Within one such window the stored values
// sort by their nanoseconds alone, so they cannot order versions made
// minutes apart. Where a row records the exact modification time (mtime,
// FileTime ticks, 0 when not recorded) the modify date rules use it, and
// the exact backup time (btime) the backup date rules; otherwise versions
// in one window are ordered as they were recorded.
//
// The walks call `visit` for each row in order until it returns false; they
// return 0, or the SQL code of a statement that failed (rows visited before
// stay visited).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/timeutil.h"

struct DbHandles;

// A Files row: one version of a file.
struct CataloguedVersion {
    int64_t fileID = 0, dirID = 0;
    int64_t inodeID = 0;  // 0 waits for its backup; -1 and -2 stand for no content of its own
    int64_t sumID = 0;
    int64_t bytes = 0;
    FileTime date = 0, backupDate = 0, deleteDate = 0;
    FileTime mtime = 0, btime = 0;  // exact times, 0 when not recorded
    int compress = 0, efsEncrypted = 0, ver = 0;
    uint64_t permission = 0;
    int64_t uid = -1, gid = -1;  // -1: not recorded
    int64_t vssID = 0;
    int64_t rowid = 0;
    // The file the scan found (not known for versions marked before the
    // scan recorded it).
    bool identified = false;
    int64_t dev = 0, ino = 0;
    // The version's full path, where the visit gives it (empty: its folder
    // or its name is not catalogued).
    std::string path;
};

// A version waiting for its backup, as the backup pass holds it: the
// columns it reads of each of the run's marked files, and no more (the
// pass holds every one of them at once).
struct WaitingVersion {
    int64_t fileID = 0, dirID = 0;
    int64_t inodeID = 0;  // 0 waits for its backup; not 0 with a forced full backup
    int64_t bytes = 0;
    int64_t vssID = 0;
    FileTime deleteDate = 0;
    int64_t rowid = 0;
    int64_t dev = 0, ino = 0;  // the file the scan found, when identified
    int32_t compress = 0, efsEncrypted = 0;
    bool identified = false;
    std::string path;  // empty: its folder or its name is not catalogued
};

// A Links row: one version of a link.
struct CataloguedLink {
    int64_t linkID = 0, dirID = 0, type = 0;
    std::string target;
    FileTime date = 0, backupDate = 0, deleteDate = 0;
    FileTime mtime = 0, btime = 0;
    uint64_t permission = 0;
};

// A folder row.
struct CataloguedFolder {
    std::string path;
    uint64_t permission = 0;
    FileTime mtime = 0;
};

using VersionVisit = std::function<bool(const CataloguedVersion&)>;
using LinkVisit = std::function<bool(const CataloguedLink&)>;
using FolderVisit = std::function<bool(const CataloguedFolder&)>;

// ---- What a backup takes --------------------------------------------------------

// The versions waiting for backup (inodeID 0, or marked by a forced full
// backup), by folder and file, or largest first (then by folder and file;
// these with their paths).
enum WaitingOrder { WAITING_BY_FOLDER = 0, WAITING_LARGEST_FIRST = 1 };
int forEachWaitingVersion(DbHandles* ctx, int order, const VersionVisit& visit);
// The same largest first with their paths, appended to out, read until
// going() says no: 0 or the SQL code (the rows read before a failure or a
// stop are kept, in that order). A deque, so that the pass can give back
// the rows it has handed out while it goes.
int readWaitingVersions(DbHandles* ctx, std::deque<WaitingVersion>* out,
                        const std::function<bool()>& going);
// The links not backed up yet (linkID not 0, backup_date 0), by folder and
// link.
int forEachWaitingLink(DbHandles* ctx, const LinkVisit& visit);
// The statements' texts, for the messages of a failure.
const char* waitingVersionsText(int order);
const char* waitingLinksText();

// A marked file that is gone. Its backed-up versions get the deletion date
// (once: only call it for a version whose deleteDate is 0); its waiting row
// goes, or a version marked by a forced full backup only loses the mark.
// 0 or the SQL code.
int dateDeletedVersions(DbHandles* ctx, int64_t fileID, FileTime date);
int dropWaitingVersion(DbHandles* ctx, const WaitingVersion& version);

// Every version, in no order or by folder (the selection test).
int forEachCataloguedVersion(DbHandles* ctx, bool byFolder, const VersionVisit& visit);
const char* cataloguedVersionsText(bool byFolder);

// ---- What a restore reads -------------------------------------------------------

// Which versions a rule chooses by their time: the latest of each, the
// latest before the first date, since it, within both dates (both
// included), or every version.
enum VersionRuleMode : int {
    VERSIONS_LATEST = 0,
    VERSIONS_BEFORE = 1,
    VERSIONS_SINCE = 2,
    VERSIONS_BETWEEN = 3,
    VERSIONS_ALL = 4,
};
struct VersionRule {
    // "backup_date" compares and orders by the backup time, anything else
    // by the modification time; each exact where recorded.
    const char* column = "date";
    VersionRuleMode mode = VERSIONS_LATEST;
    FileTime first = 0, second = 0;
};

// The restorable file versions (inodeID not 0 or -1) and the links within
// the rule's dates, by folder, entry and version, newest first: the latest
// of an entry comes first among its rows. Counting and restoring read the
// same rows in the same order.
int forEachRestorableVersion(DbHandles* ctx, const VersionRule& rule, const VersionVisit& visit);
int forEachRestorableLink(DbHandles* ctx, const VersionRule& rule, const LinkVisit& visit);
// The statements' texts, for the Debug lines and messages of the restore.
std::string restorableVersionsText(const VersionRule& rule);
std::string restorableLinksText(const VersionRule& rule);

// The folder rows, by path or in no order.
int forEachCataloguedFolder(DbHandles* ctx, bool byPath, const FolderVisit& visit);

// The whole-file digest of a Sums row: true when the row is there.
bool versionDigest(DbHandles* ctx, int64_t sumID, uint8_t digest[32]);

// The modification and backup dates that a version's dated name shows: the
// exact time where recorded, else the stored date.
FileTime versionModifyDate(FileTime date, FileTime mtime);
FileTime versionBackupDate(FileTime backupDate, FileTime btime);

// ---- Listings -------------------------------------------------------------------

// The versions of "-history": restorable ones (restorable true) or the
// others, and every link, each entry's newest first by modification time.
int forEachListedVersion(DbHandles* ctx, bool restorable, const VersionVisit& visit);
int forEachListedLink(DbHandles* ctx, const LinkVisit& visit);
std::string listedVersionsText(bool restorable);
std::string listedLinksText();

// The entries whose name contains the text (LIKE semantics: "%" and "_"
// match as LIKE does), folders first (type 0, with their path), then files
// and links (with their name and folder).
struct NamedEntry {
    int type = 0;
    std::string path, name;
    int64_t dirID = 0;
};
int forEachEntryNamedLike(DbHandles* ctx, const std::string& text, const std::function<bool(const NamedEntry&)>& visit);
// The path of a folder row; false when there is none or it cannot be read.
bool folderPathOf(DbHandles* ctx, int64_t dirID, std::string* path);
// The paths of the root folder rows (parentID 0).
int forEachRootFolderPath(DbHandles* ctx, const std::function<bool(const std::string&)>& visit);
