// Small operations around the restore: the catalogue searches of
// "-contains" and "-history", the path style of the catalogue, alias files
// of restored links, and the metadata (owner, mode, modification time) that
// restored files and links receive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "catalogue/datetexts.h"
#include "foundation/timeutil.h"

struct DbHandles;
struct RunState;

// Prints the catalogued folders and files whose name contains the text
// (LIKE semantics: "%" and "_" in the text match as LIKE does), folders
// first, as Folder("<path>"); and File("<path>"); lines, from the run's
// catalogue; the run's stop flags end the listing. Paths are printed as
// the run log writes names (loggedName): whoever reads them on a terminal
// sees another user's name as data, on its own line. 0; -2 when a file row's
// folder cannot be found (or a stop ends the listing there); -3 when the
// search cannot be prepared.
int findInBackup(DbHandles* databases, const RunState* run, const char* text);

// Prints the restorable links and file versions as comma-separated lines,
// then the versions that cannot be restored, from the run's catalogue until
// a stop. Their modification and backup dates are shown as
// formatVersionDate shows them, the deletion date as stored; paths and
// link targets as the run log writes names. 0, or -3 when a statement
// failed.
int restorableFiles(DbHandles* databases, const RunState* run);

// The path style of the catalogue's root folders.
enum CatalogPathStyle { PATH_STYLE_UNKNOWN = 0, PATH_STYLE_POSIX = 1, PATH_STYLE_WINDOWS = 2 };
int catalogPathStyle(DbHandles* databases);

// Writes a Finder alias file at restorePath for a restored alias link: to
// the target inside the restore location when that exists, else to the
// target as stored. 1 when written; this platform has no alias files, so
// it logs a Warning and returns 0.
int restoreAliasFile(const char* aliasTarget, const char* restorePath, const char* restoreLocation);

// What a restored file or link is given. The permission word holds uid
// (bits 48-63), gid (bits 32-47) and the mode (low 16 bits); uid and gid,
// when recorded (not -1), are the full owner ids and win over the word's.
// mtime is the exact modification time (0: not recorded), date the
// catalogue's date column, used when mtime is 0.
struct RestoredMetadata {
    uint64_t permission = 0;
    int64_t uid = -1, gid = -1;
    FileTime mtime = 0;
    FileTime date = 0;
};

// What a file the restore has just made has already.
struct MadeFileFacts {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

// Gives an open restored file its owner (when the word or the ids name
// one), its mode (the word's mode AND 0777, or 0660 for a zero word) and,
// when setTime is set, its modification time (access time left alone).
// The descriptor is the file itself, so no link is ever followed. With
// madeAs, an owner or a mode the new file already has is not set again.
void applyRestoredFileMetadata(int fd, const RestoredMetadata& meta, int setTime,
                               const MadeFileFacts* madeAs = nullptr);
// The mode a restored file ends with.
mode_t restoredFileMode(const RestoredMetadata& meta);

// Gives an open restored folder its modification time (access time left
// alone).
void applyRestoredFolderTime(int folderFd, const RestoredMetadata& meta);

// Gives a restored link its owner and, with setTime, its modification
// time, without touching what it points to. A link has no mode of its own
// here, so none is set.
void applyRestoredLinkMetadata(int folderFd, const char* name, const RestoredMetadata& meta, int setTime);

// The modification time of the metadata as seconds and nanoseconds since
// 1970: the exact mtime when recorded, else the date column's seconds.
void restoredModificationTime(const RestoredMetadata& meta, int64_t* seconds, long* nanoseconds);
