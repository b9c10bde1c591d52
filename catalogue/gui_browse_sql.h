// What the GUI's monitoring, progress and restore browsing pages read from
// status.db and from a catalogue (fs.db): each query by name, every value
// bound, rows handed to the caller one at a time so that long listings are
// streamed and never held whole. Catalogues are only read: a listing is
// filtered in its query, never by deleting rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sqlite3;
class SqlStatement;

// One result row: its columns read by index (texts empty, numbers 0 for
// NULL).
class QueryRow {
public:
    explicit QueryRow(const SqlStatement& stmt) : stmt_(stmt) {}
    std::string text(int column) const;
    int64_t number(int column) const;
    double real(int column) const;
    bool isNull(int column) const;

private:
    const SqlStatement& stmt_;
};

// Called for each row; false stops the listing.
using RowVisitor = std::function<bool(const QueryRow&)>;

// ---- status.db ----------------------------------------------------------------------
// Each returns the number of rows visited (0 when the statement failed or
// found nothing).

// The newest sessions of the kinds the history shows, newest first:
// date, operation, stage, errors, retcode, sessionID, then Backup
// total_files, total_bytes, Restore total_files, total_bytes (NULL when the
// session has no such row).
int status_session_history(sqlite3* db, int limit, const RowVisitor& visit);
// Upload sessions of the last `days` days, oldest first: date, stage,
// errors, retcode.
int status_recent_uploads(sqlite3* db, int days, const RowVisitor& visit);
// Storage rows of the last `days` days, oldest first: date,
// restorable_bytes, remote_bytes.
int status_recent_storage(sqlite3* db, int days, const RowVisitor& visit);
// The throughput row of the newest session (sessionId < 0) or of one
// session: l1name, l1_mbs_up, l1_mbs_down, then for N = 1..7 rNname,
// rNmethod, rN_mbs_up, rN_mbs_down (31 columns).
int status_throughput(sqlite3* db, int64_t sessionId, const RowVisitor& visit);
// The Backup (restore false) or Restore row of a session: total_files,
// percent_files, total_bytes, percent_bytes, errors.
int status_transfer_totals(sqlite3* db, bool restore, int64_t sessionId, const RowVisitor& visit);
// The messages of a session: type, msdn, fname, msg.
int status_session_messages(sqlite3* db, int64_t sessionId, const RowVisitor& visit);
// The selections a session used: num, op, sel, recursive, src.
int status_session_selections(sqlite3* db, int64_t sessionId, const RowVisitor& visit);
// The storage figures of a session: selected_files, selected_bytes,
// restoreable_files, restorable_bytes, local_bytes, remote_bytes,
// nBackupVaults, shared_files, shared_bytes, nStorageVaults.
int status_session_storage(sqlite3* db, int64_t sessionId, const RowVisitor& visit);
// The log of one session (sessionId >= 0) or of the newest session
// (sessionId < 0): logpath, log.
int status_session_log(sqlite3* db, int64_t sessionId, const RowVisitor& visit);

// ---- The progress report ------------------------------------------------------------
// The newest session: date, operation, stage, errors, retcode, sessionID,
// startdate.
int status_newest_session(sqlite3* db, const RowVisitor& visit);
// The number of messages of a session (0 when the statement fails).
int64_t status_message_count(sqlite3* db, int64_t sessionId);
// The work rows of a session. Imaging: perc. Sync: curblock, totalblocks,
// op, date, curbytes, totalbytes. Permissions: filename, filenum,
// totfiles, date. Scan: processed, selnum, nsels, selname.
int status_imaging_progress(sqlite3* db, int64_t sessionId, const RowVisitor& visit);
int status_sync_progress(sqlite3* db, int64_t sessionId, const RowVisitor& visit);
int status_permissions_progress(sqlite3* db, int64_t sessionId, const RowVisitor& visit);
int status_scan_progress(sqlite3* db, int64_t sessionId, const RowVisitor& visit);
// The Backup, Restore or Share row of a session.
enum TransferTable { TRANSFER_BACKUP, TRANSFER_RESTORE, TRANSFER_SHARE };
// stage, src_bytes, total_files, percent_files, inprogress_file,
// total_bytes, percent_bytes, inprogress_name, cur_file_transfer_percent,
// errors, perc, date.
int status_transfer_progress(sqlite3* db, TransferTable table, int64_t sessionId, const RowVisitor& visit);

// ---- Catalogues (fs.db) ---------------------------------------------------------------
// The date and backup_date of a version are its exact modification and
// backup times (FileTime) where the catalogue records them, else the
// stored dates.

// Folders: dirID, name, path. The top folders (parentID 0) or the child
// folders of one folder, by name (letter case ignored).
int catalogue_top_folders(sqlite3* db, const RowVisitor& visit);
int catalogue_child_folders(sqlite3* db, int64_t parentId, const RowVisitor& visit);
// The counts below: 0, or -1 when the count failed (*count is then 0).
// The number of differently named child folders.
int catalogue_child_folder_count(sqlite3* db, int64_t parentId, int64_t* count);
// The number of differently named files of a folder that have a stored
// version.
int catalogue_folder_file_count(sqlite3* db, int64_t dirId, int64_t* count);
// The files of a folder that have a stored version, one row per version,
// by name: name, fileID, bytes, date, backup_date.
int catalogue_folder_files(sqlite3* db, int64_t dirId, const RowVisitor& visit);
// The number of stored versions (inodeID neither 0 nor -1) of a folder's
// files.
int catalogue_folder_version_count(sqlite3* db, int64_t dirId, int64_t* count);
// The stored versions of a folder's files, smallest first: name, bytes,
// date, backup_date.
int catalogue_folder_versions(sqlite3* db, int64_t dirId, const RowVisitor& visit);
// The path of a folder: true and *path when it is catalogued.
bool catalogue_folder_path(sqlite3* db, int64_t dirId, std::string* path);
// Entries whose name holds `contains` (taken literally; letter case
// ignored), by name: name, type, path, bytes, date, backup_date, parentID
// (one row per stored version of a file; NULL figures for folders).
int catalogue_search_names(sqlite3* db, const std::string& contains, const RowVisitor& visit);
// The same search, one row per entry: name, path, type, dirID, fileID.
int catalogue_search_entries(sqlite3* db, const std::string& contains, const RowVisitor& visit);
// Disk image files (.ova, .vmdk, .vhd, .vhdx), by name: name, path, type,
// dirID, fileID.
int catalogue_disk_images(sqlite3* db, const RowVisitor& visit);
// The versions of one file: bytes, date, backup_date.
int catalogue_file_versions(sqlite3* db, int64_t fileId, const RowVisitor& visit);

// The management portal's catalogue tree, by parent folder: the number of
// child folders (distinct dirIDs) and of differently named files (with a
// version or not): 0, or -1 when the count failed (*count is then 0).
int catalogue_tree_folder_count(sqlite3* db, int64_t parentId, int64_t* count);
int catalogue_tree_file_count(sqlite3* db, int64_t parentId, int64_t* count);
// Its files, by name, one row per version (NULL figures for a file without
// one): name, type, bytes, date, backup_date.
int catalogue_tree_files(sqlite3* db, int64_t parentId, const RowVisitor& visit);
// Its links, by name: name, type, target, date, backup_date.
int catalogue_tree_links(sqlite3* db, int64_t parentId, const RowVisitor& visit);

// The LIKE pattern that finds `text` anywhere, with "%", "_" and "\"
// escaped for ESCAPE '\'.
std::string like_contains_pattern(const std::string& text);
