// Work beneath a folder that another party may write: the local vault, the
// auxiliary folder. The folder itself (the root) is the user's own setting
// and is reached however the system resolves it; every path below it is
// resolved from the root's descriptor, never through a link and never out
// of the root (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one
// O_NOFOLLOW open per component where the kernel has no openat2).
//
// A link where a folder or a file is expected, or an entry of another kind
// where a folder is expected, stops the operation with an Error that names
// it (once per path in a process): nothing is read, written or deleted
// through it. Results are 0 or an error number: ELOOP for a link, ENOTDIR
// for an entry that is no folder where one is expected, EINVAL for a
// relative path with an empty, "." or ".." component.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/deletion_grant.h"

// A folder held open: the root, or a folder opened beneath it. `path` is the
// path it stands for, named in messages.
struct BeneathFolder {
    std::string path;
    int fd = -1;
    BeneathFolder() = default;
    BeneathFolder(const BeneathFolder&) = delete;
    BeneathFolder& operator=(const BeneathFolder&) = delete;
    BeneathFolder(BeneathFolder&& other) noexcept;
    BeneathFolder& operator=(BeneathFolder&& other) noexcept;
    ~BeneathFolder();
    void close();
};

// Splits `path` on `root`: true when the path is the root or lies below it,
// with *relative the part below (components joined by single "/", "" for
// the root itself). Backslashes count as slashes in both; a path with a "."
// or ".." component below the root is refused.
bool pathBeneathRoot(const std::string& root, const std::string& path, std::string* relative);

// Opens the root, as the system resolves it. 0, or the error number.
int openBeneathRoot(const std::string& root, BeneathFolder* out);

// A root opened at its first use and held from then on: every later use
// works in the folder that first use found, so another folder or a link put
// at the root's path meanwhile (by whoever may write the folder above it)
// changes nothing for its holder. Its threads share it; the descriptor
// closes with it.
struct HeldRoot {
    std::mutex mutex;
    std::string path;  // the root as it was opened (under mutex)
    int fd = -1;       // under mutex
    // Tells this hold from any other, for the folders a thread keeps open
    // below a root.
    const uint64_t serial;
    HeldRoot();
    HeldRoot(const HeldRoot&) = delete;
    HeldRoot& operator=(const HeldRoot&) = delete;
    ~HeldRoot();
};
// The root through its hold: *out gets a descriptor of its own on the folder
// the hold has, which is opened now (as openBeneathRoot) when it has none
// yet, or one of another path (the setting changed). A null hold opens the
// root afresh. 0, or the error number.
int openHeldRoot(HeldRoot* held, const std::string& root, BeneathFolder* out);

// Opens `relative` below `at`. O_NOFOLLOW and O_CLOEXEC are added to
// `flags`; with O_DIRECTORY a folder is expected at the end, else a file.
// Descriptor, or -1 with errno set. "" opens `at` itself (with the flags).
int openBeneath(const BeneathFolder& at, const std::string& relative, int flags, mode_t mode = 0);

// Opens the folder below `at` for listing and for work inside it
// (O_RDONLY | O_DIRECTORY). makeMissing: the missing levels are made first,
// each with `mode`. 0, or the error number.
int openFolderBeneath(const BeneathFolder& at, const std::string& relative, BeneathFolder* out,
                      bool makeMissing = false, mode_t mode = 0700);
// Makes the missing levels of the folder below `at`, each with `mode`. 0,
// or the error number.
int makeFoldersBeneath(const BeneathFolder& at, const std::string& relative, mode_t mode = 0700);

// Opens the regular file below `at` for reading (never blocking on a pipe
// planted in its place). Descriptor, or -1 with errno set: EISDIR for a
// folder, EINVAL for another kind of entry.
int openFileBeneath(const BeneathFolder& at, const std::string& relative);

// The status of the entry below `at` as lstat gives it (a link at the end
// is described, not followed, and is no Error). 0, or the error number.
int statBeneath(const BeneathFolder& at, const std::string& relative, struct stat* st);

// Removes the file below `at`: a link there is refused (ELOOP, with its
// Error), a folder too (EISDIR). 0, or the error number.
int unlinkBeneath(const BeneathFolder& at, const std::string& relative);
// Removes the empty folder below `at`. 0, or the error number.
int removeFolderBeneath(const BeneathFolder& at, const std::string& relative);
// Removes whatever the entry below `at` is: a folder with everything in it,
// a file, a link itself (never what it points to), on the grant
// mayDeleteFromVault gave (the folders this works in are vaults): a refused
// grant removes nothing (EPERM, with an Error naming the entry). 0 (also
// for an entry that is not there), or the error number.
int removeEntryBeneath(const BeneathFolder& at, const std::string& relative, const DeletionGrant& grant);

// ---- Giving a file a name that may be taken ----------------------------------
//
// A file written into a folder another party may write is given its name
// without ever replacing what stands there: a look at the name before a
// rename over it leaves a window in which whatever is put there is
// replaced unread. The naming itself refuses a taken name: a rename with
// RENAME_NOREPLACE. Its one fallback, for a file system that cannot refuse
// in a rename (it answers EINVAL or ENOSYS: NFS, some FUSE file systems),
// is a second link to the file under the name, which refuses a taken name
// the same way, then the first name removed (only while it still names
// that file). A file system that has neither (no links either) is given no
// name at all: the write fails with EOPNOTSUPP after an Error, never a look
// then a rename.

// Gives the file `from` of the folder open at `fromFd` the name `to` in the
// folder open at `toFd` (on the same file system; AT_FDCWD for either takes
// a path as the system resolves it), never replacing what stands there. 0;
// EEXIST when the name is taken (what stands there stays, whatever it is,
// and `from` keeps its name); or the error number.
int renameWithoutReplacing(int fromFd, const char* from, int toFd, const char* to);

// How storeFileBeneath puts a file in place.
struct BeneathStore {
    mode_t mode = 0600;
    // A regular file already at the name is kept and counts as stored.
    bool keepExisting = false;
    // Anything already at the name is kept and the store fails with EEXIST,
    // found by the naming itself (no look before it), so that the caller
    // may judge what stands there.
    bool refuseExisting = false;
    // The copy takes the source's access and modification times.
    bool keepTimes = true;
};
// Copies the open file (read from its current offset) under a temporary
// name ".<name>.XXXXXX" in the folder below `at` that holds it, and renames
// that over the name: a failure leaves what was there whole, and a link
// in its place is replaced, never written through (unless the name is
// refused: BeneathStore). 0, or the error number.
int storeFileBeneath(const BeneathFolder& at, const std::string& relative, int sourceFd,
                     const BeneathStore& how = BeneathStore());
// The copy storeFileBeneath makes before it names it: the open file (read
// from its current offset) copied into a new file ".<name>.XXXXXX" of the
// open folder, made there (never through a link) with the mode and times
// `how` gives. 0 with that file's name in *temp, or the error number
// (nothing is left behind).
int copyToTemporaryIn(const BeneathFolder& folder, const std::string& name, int sourceFd, const BeneathStore& how,
                      std::string* temp);
