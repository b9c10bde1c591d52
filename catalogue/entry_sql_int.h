// The look-ups of one entry of fs.db that the scan, the merge, the backup
// pass and the restore make for each file, folder, link or selection. Each
// must be answered by an index seek: a walk of a folder's rows for every
// entry makes a folder of N entries cost N² steps. A test checks their
// query plans. Not for use outside catalogue/.
//
// Dirs.name and Dirs.path compare without case, and their indexes are
// ordered so, but the file system compares names byte for byte. SQLite
// cannot seek an index ordered without case for a byte comparison, so a
// name is compared twice: "name=?2" lets the index narrow to the names
// equal without case, "name=?2 COLLATE BINARY" decides. Two names equal
// byte for byte are always equal without case: nothing is lost, and names
// that differ only in case stay apart.
#pragma once

// A folder row with this parent (?1) and name (?2): seeks ix7_dirID, which
// holds the folder rows only. Its mode and time come along, for the scan to
// refresh them.
inline constexpr char DIRS_FOLDER_PRESENCE_SQL[] =
    "SELECT dirID, parentID, rowid, permission, mtime FROM Dirs WHERE parentID=?1 AND name=?2 AND name=?2 COLLATE BINARY AND type=0;";
// A file entry, or a link entry, of the folder ?1 named ?2. The type is
// part of the text, not a parameter: a bound type could pick a partial
// index, so SQLite would prepare the statement again at every step.
inline constexpr char DIRS_FILE_PRESENCE_SQL[] =
    "SELECT dirID, parentID FROM Dirs WHERE dirID=?1 AND name=?2 AND name=?2 COLLATE BINARY AND type=1;";
inline constexpr char DIRS_LINK_PRESENCE_SQL[] =
    "SELECT dirID, parentID FROM Dirs WHERE dirID=?1 AND name=?2 AND name=?2 COLLATE BINARY AND type=2;";
// Every file entry of the folder ?1, at most ?2 of them, for the walk to
// look its files up among: seeks ix4_dirID.
inline constexpr char DIRS_FOLDER_FILES_SQL[] = "SELECT name, parentID FROM Dirs WHERE dirID=?1 AND type=1 LIMIT ?2;";
// The folder row of a folder identity.
inline constexpr char DIRS_FOLDER_ROW_SQL[] = "SELECT dirID, parentID FROM Dirs WHERE dirID=?1 AND type=0;";
// Any row with exactly this path text: seeks ix8_dirID (rows with a path).
inline constexpr char DIRS_PATH_PRESENCE_SQL[] = "SELECT fileID FROM Dirs WHERE path=?1 AND path=?1 COLLATE BINARY;";

// The parts of a full path: the folder's path, then the entry's name.
inline constexpr char DIRS_FOLDER_PATH_SQL[] = "SELECT path FROM Dirs WHERE dirID=?1 and type=0;";
inline constexpr char DIRS_FILE_NAME_SQL[] = "SELECT name FROM Dirs WHERE dirID=?1 AND fileID=?2 and type=1;";
// File and folder rows hold linkID 0 and no link is looked up by 0: the
// term "linkID!=0" lets SQLite seek ix9_dirID, which holds the link
// entries only.
inline constexpr char DIRS_LINK_NAME_SQL[] = "SELECT name FROM Dirs WHERE dirID=?1 AND linkID=?2 AND linkID!=0;";
inline constexpr char DIRS_LINK_CLEAR_SQL[] = "UPDATE Dirs SET linkID=0 WHERE linkID=?1 AND linkID!=0;";

// A link counts as recorded when a row has its target and date (and, where
// recorded, its exact time); with fuzzydates both times are compared
// without their low 11 bits. The link's identity (a digest of its path)
// picks its few rows.
inline constexpr char LINKS_PRESENCE_SQL[] =
    "SELECT linkID FROM Links WHERE linkID=?1 AND target=?2 COLLATE BINARY AND date=?3 AND "
    "(IFNULL(mtime,0)=0 OR mtime=?4);";
inline constexpr char LINKS_PRESENCE_FUZZY_SQL[] =
    "SELECT linkID FROM Links WHERE linkID=?1 AND target=?2 COLLATE BINARY AND (date>>11)=(?3>>11) AND "
    "(IFNULL(mtime,0)=0 OR (mtime>>11)=(?4>>11));";
inline constexpr char LINKS_DELETE_SQL[] = "DELETE FROM Links WHERE linkID=?1 AND target=?2 COLLATE BINARY AND date=?3;";

// Whether this scan has entered a link's target folder already.
inline constexpr char SCAN_LINK_VISITED_SQL[] = "SELECT COUNT(linkID) FROM ScanLinkList WHERE linkID=?1;";
