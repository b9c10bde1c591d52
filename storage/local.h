// The local-folder back end (storage method 0): the local vault and any
// folder destination. Objects are plain files; a stored object is only ever
// replaced by a complete copy (a temporary name renamed into place).
//
// Another party may write the vault's folder (a removable or shared disk):
// every path given here must lie below the folder the slot's objects live
// in (the root: the local vault folder), and everything below the root is
// worked without following a link (foundation/beneath.h). A link where a
// folder or an object is expected is an Error that names it, and the
// operation fails without reading, writing or deleting through it. A path
// outside the root is refused with an Error.
//
// The root itself is opened once in a run, at its first use, and every
// later operation of the run works in that same folder (RunState's
// localVaultRoot): whoever may write the folder above it cannot swap it
// for a link or another folder while the run writes the vault.
//
// A file is taken out of the vault as it is (copied into the installation
// or the cache, held for a send to another vault) only when it is a regular
// file with one link and, for a run as root, owned by root or by the vault
// folder's owner: a hard link put in the vault can name any file of its
// file system, and the engine, as root, would read it on the holder's
// behalf. The restore's reads of block objects do not ask: each is
// deciphered and checked against its name before any byte of it is used,
// so another file in an object's place is a block that fails that check.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/deletion_grant.h"

struct BeneathFolder;
struct EngineSettings;
struct HeldRoot;
struct NameList;
struct RunState;

// The root of every folder slot's objects: the local vault folder (setting
// "vault"), backslashes as slashes; "" when none is set.
std::string localVaultRoot(const EngineSettings* settings);

// The local vault as a run works in it: the folder the setting names and
// the run's hold on it, which a copy shares (a thread of the run may take
// one along).
struct LocalVault {
    std::string root;
    std::shared_ptr<HeldRoot> held;  // null: each use opens the root afresh
};
// The run's local vault; a null run holds nothing.
LocalVault localVaultOf(const EngineSettings* settings, const RunState* run);
// The vault's root through the run's hold (opened now at the run's first
// use). 0, or the error number.
int openLocalVaultRoot(const LocalVault& vault, BeneathFolder* out);

// Whether the open file may be taken out of the vault whose root folder
// is given, as it is (local.h's top says why): a regular file with one link
// and, as root, owned by root or by the vault folder's owner. 0, or EPERM
// after an Error naming `path`.
int mayTakeFromVault(int fd, const BeneathFolder& root, const std::string& path);

// Copies a local file into the folder destination, mode 0600. keepExisting:
// an object already at the target is kept and counts as stored. 0, or 1 when the copy
// failed (an existing object is then left whole; the system's error is
// noted as the cause, passSystemError).
int local_upload(const LocalVault& vault, const char* localPath, const char* target, int keepExisting);
// A block object's write into the folder destination: named without
// replacing anything, the name's refusal found by the naming itself (no
// look before it). 0; STORAGE_NAME_TAKEN when something stands under the
// name (left whole, for the caller to judge); else as local_upload.
int local_send_block(const LocalVault& vault, const char* localPath, const char* target);
// Copies an object out of the folder destination (its content and times;
// the local copy is the owner's only, whatever the object's mode), when it
// may be taken from the vault (above; an Error says why not).
// keepExisting: an existing local file is not replaced, and the call fails.
// 0 or 1 (with the system's error noted as the cause).
int local_download(const LocalVault& vault, const char* localPath, const char* source, int keepExisting);
// Removes an object: 0 when it is gone, else the system error number (2 for
// one that was not there).
int local_delete(const LocalVault& vault, const char* path);
// Makes the folder and its missing levels below the root, mode 0700. The
// root itself is made as the system makes any folder, but only before the
// run holds it: once held, a root gone from its path (renamed away, a disk
// unmounted) is not made again there. 0, or the error number.
int local_make_folder(const LocalVault& vault, const char* folder);
// Removes the empty folder, on the grant mayDeleteFromVault gave for the
// local vault (slot 0): EPERM, nothing removed, for a refused grant or one
// for another slot. 0, or the error number.
int local_remove_folder(const LocalVault& vault, const char* folder, const DeletionGrant& grant);
// The status of the entry as lstat gives it. 0, or the error number.
int local_stat(const LocalVault& vault, const char* path, struct stat* st);
// Why the object at `path` could not be read where one was expected, as the
// error number a message names: ELOOP for a link at its name, EISDIR for a
// folder, EINVAL for another kind of entry, the look-up's own error where
// it failed, and EIO for a regular file (one that could not be read whole).
int local_object_fault(const LocalVault& vault, const char* path);

// Opens the folder below the root that holds `path` (not following a
// link), and gives the path's last component. 0, or the error number.
int local_open_folder_of(const LocalVault& vault, const char* path, BeneathFolder* folder, std::string* leaf);

// A file of the folder destination held open for another back end's
// upload, which reads it by `path`: "/proc/self/fd/<n>", the open file
// itself, so that no link put in its place meanwhile is followed.
struct LocalHeldFile {
    int fd = -1;
    std::string path;
    LocalHeldFile() = default;
    LocalHeldFile(const LocalHeldFile&) = delete;
    LocalHeldFile& operator=(const LocalHeldFile&) = delete;
    ~LocalHeldFile();
};
// Opens the regular file at `path` below the root for *held, when it may be
// taken from the vault (above; EPERM after an Error saying why not). 0, or
// the error number.
int local_hold_file(const LocalVault& vault, const char* path, LocalHeldFile* held);

// Appends every entry of the folder (not its subfolders' entries) as (name,
// size in bytes, links not followed) to the list. Entries that are empty,
// end in "." or could not be used as a path name (control characters) are
// left out. A folder that is not there below the root was never written:
// it lists as empty (0), as on every storage method (slots.h). 0; -1 when
// the root or the folder cannot be opened (a link on the way, the root
// itself gone), an entry's status cannot be read (a folder whose entries
// may not be looked at: a listing without them is not the whole folder) or
// a name cannot be stored (the system's error noted as the cause where one
// failed).
int local_query(const LocalVault& vault, NameList* list, const char* folder);
// The listing of a folder of objects: the regular files alone. The status
// read that gives an entry's size also tells its kind, so a check of the
// objects can take both from the listing without reading each object's
// status again. An object that group or others may read (an earlier
// release stored block objects 0640) is narrowed to its owner's bits as
// the listing meets it, when it is the vault's own: a regular file of one
// link owned by this user, changed without following a link; an Info line
// counts them.
int local_query_files(const LocalVault& vault, NameList* list, const char* folder);
// What a listing made on a thread of its own leaves for its lines.
struct LocalListingLines {
    uint64_t skippedNames = 0;     // left out for a name that cannot be a path
    uint64_t narrowedObjects = 0;  // now the owner's only
};
// local_query_files without its lines, for a listing made on a thread of
// its own ahead of its use: *lines counts what they would say.
// local_query_log_lines writes the lines the listing would have written,
// where the listing is taken.
int local_query_files_unlogged(const LocalVault& vault, NameList* list, const char* folder, LocalListingLines* lines);
void local_query_log_lines(const char* folder, const LocalListingLines& lines);

// The codes of a speed test's file in the cache folder (writeSpeedTestFile).
constexpr int SPEED_TEST_FILE_UNMADE = -1;
constexpr int SPEED_TEST_FILE_SHORT = -2;

// The write and read speed of the local vault folder in megabits per second
// (1 MiB through the cache folder and back). 0; -1 the test file cannot be
// made (or no memory); -2 it was written short; -7 the copy into the vault
// failed; -8 the copy back failed. Every failure is a Fatal Error line; no
// test file is left behind. The slot is accepted for the callers' common
// form: the test always measures the local vault.
int local_bandwidth(const EngineSettings* settings, const RunState* run, double* up, double* down, int slot = 0);
// Whether a failed speed test (local_bandwidth's code) failed in the cache
// folder, which every vault's test and the run itself use, rather than in
// the vault.
bool speedTestFailedInCache(int code);

// The file a speed test sends, written afresh into the cache folder at
// `path`: 0; SPEED_TEST_FILE_UNMADE when it cannot be created or
// SPEED_TEST_FILE_SHORT when it was written short (and removed again),
// after the Fatal Error "<label>Error writing test file [<path>]" and the
// cause: the system's error and, for a full disk, the room left in the
// cache folder. `label` ("" or "<vault>: ") names the test.
int writeSpeedTestFile(const std::string& path, const void* data, size_t size, const char* label);
