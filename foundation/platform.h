// The platform layer: the Win32-named file calls the engine is written
// against, over POSIX descriptors and paths, and the engine's folder and
// path services. Built into the engine and the daemon alike.
//
// Results follow the Win32 convention, 1 for success and 0 for failure,
// unless a call says otherwise (openFile returns 1 when the open failed).
// A handle is a file descriptor; -1 is the invalid handle. Every file the
// engine creates gets at least owner read-write and group read (0640), and
// every descriptor opened here is close-on-exec.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

constexpr int INVALID_HANDLE = -1;

// ---- Descriptors and Win32 file calls ----

// open() with the mode plus 0640; an open for writing also sets the file's
// mode to that value (an existing file gets it too). Descriptor or -1.
int openWithMode(const char* path, int flags, mode_t mode);
// openWithMode with 0644 when bit 2 (4) of `permission` is set, else 0640.
// Stores the descriptor in *handle; returns 1 when the open FAILED, 0 when it
// succeeded.
int openFile(int* handle, const char* path, int flags, int unused, int permission);
// A file that must not exist yet, opened read-only, mode 0770. Descriptor or -1.
int createNewFile(const char* path);
FILE* openStream(const char* path, const char* mode);

// One read of up to `size` bytes (retried when interrupted); *count is the
// number read, 0 at end of file. 1, or 0 with *count 0 when the read failed.
// A non-null `overlapped` prints a notice and proceeds as a plain read.
int ReadFile(int handle, void* buffer, uint32_t size, uint32_t* count, void* overlapped);
// Writes `length` bytes; *count is the number written. 1 when the length is
// 0 or anything was written; a failure leaves *count different from the
// length (callers compare the two), 0 when nothing was written.
int WriteFile(int handle, const void* data, uint32_t length, uint32_t* count, void* overlapped);
ssize_t readFd(int fd, void* buffer, size_t size);
// Reads until the buffer is full or the file ends, retrying interrupted
// reads: a short count means end of file. -1 on a read error (errno set).
ssize_t readFull(int fd, void* buffer, size_t size);
// Writes every byte, retrying interrupted and partial writes. False on
// failure (errno set; ENOSPC for a write that wrote nothing).
bool writeFull(int fd, const void* data, size_t size);
// Gives the unnamed file `fd` (made with O_TMPFILE) the name `name` in the
// open folder: from its descriptor (AT_EMPTY_PATH, which wants a capability
// root usually has) or else through its name under /proc. 0, or an error
// number (the file then still has no name).
int linkUnnamedAt(int fd, int folderFd, const char* name, bool fromDescriptor);
// The folder that holds the path: cut at its last "/", trailing "/"s
// ignored; "/" for a top-level name, "." for a bare name.
std::string folderOf(const std::string& path);
ssize_t writeFd(int fd, const void* data, size_t size);
int closeFd(int fd);
int CloseHandle(int handle);
// Owns a descriptor and closes it when it goes out of scope.
struct FdHolder {
    int fd = -1;
    explicit FdHolder(int f = -1) : fd(f) {}
    ~FdHolder() { reset(); }
    FdHolder(const FdHolder&) = delete;
    FdHolder& operator=(const FdHolder&) = delete;
    void reset(int f = -1) {
        if (fd >= 0) closeFd(fd);
        fd = f;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};
// Absolute offsets from the start; the other arguments are unused.
int64_t SetFilePointer(int handle, int64_t offset, int32_t* unusedHigh, int unusedMethod);
int SetFilePointerEx(int handle, int64_t offset, int64_t* unusedNew, int unusedMethod);
// Size of the open file; 0 (size 0) when it cannot be had.
int GetFileSizeEx(int handle, int64_t* size);
// Low 32 bits of the size of the open file.
uint32_t GetFileSize(int handle, uint32_t* unusedHigh);

// ---- Path queries ----

bool fileExists(const char* path);     // the path itself, links not followed
bool targetExists(const char* path);   // links followed
bool PathFileExists(const char* path); // access() existence test
bool isDirectory(const char* path);    // a link to a folder is not one
uint64_t fileSize(const char* path);   // the path itself; 0 when missing
bool isDotOrDotDot(const char* name);
// The process's effective user, read once: the scan and the restore ask per
// file, and no program of ours changes it once started.
uid_t processEffectiveUid();

// Opens a path of any length: one longer than the system's path limit is
// opened a piece at a time, each piece relative to the folder the one
// before it opened (links inside the pieces are followed as open() follows
// them; O_NOFOLLOW still applies to the last name). Descriptor or -1 with
// errno set.
int openLongPath(const char* path, int flags, mode_t mode = 0);
// lstat() of a path of any length (its folder opened as openLongPath
// does). 0, or -1 with errno set.
int lstatLongPath(const char* path, struct stat* st);

// ---- Path safety ----
// Where a path text comes from decides what it may hold before it becomes
// part of a path on disk.
enum PathTextKind {
    // A path the scan recorded: the user's own file names, taken literally.
    // Any byte but "/" and NUL (tabs, line feeds and "\" included); one
    // leading "/" is allowed.
    PATH_CATALOGUED = 0,
    // A relative path from outside (a listing, a zip, a command word): no
    // control character either.
    PATH_OUTSIDE = 1,
    // A single name from outside: no "/" at all either.
    NAME_OUTSIDE = 2,
};
// True when every component can be a name: not empty, not "." and not
// "..", within the rules of the kind. folderSlash allows one final "/"
// (a folder).
bool isSafePathText(std::string_view text, int kind, bool folderSlash = false);
// Bytes available to unprivileged users on the volume of `path`; 0 when it
// cannot be queried.
uint64_t getFreeDiskBytes(const char* path);
// The room a process of ours may still use on the folder's file system
// (root writes into the blocks kept back for it), cut at the largest count
// a byte total holds. False when it cannot be read.
bool freeBytesFor(const std::string& folder, uint64_t* bytes);
// "; <what>: 12 KB free in [<folder>]", the room freeBytesFor finds (or
// that it cannot be read).
std::string roomLeftText(const std::string& folder, const char* what);
// What a message says after a system error that found no room on the disk
// of `folder`: roomLeftText with "the disk is full" for ENOSPC, "the disk
// quota is used up" for EDQUOT; "" for any other error.
std::string noRoomText(int error, const std::string& folder);

// ---- File and folder operations ----

int DeleteFile(const char* path);
int removeFile(const char* path);
int unlinkFile(const char* path);
int MoveFile(const char* from, const char* to);
int renameFile(const char* from, const char* to);
// rmdir's own result: 0 on success.
int removeDirectory(const char* path);

// Copies data, extended attributes, mode, owner (when root) and times into a
// temporary name beside the target and renames it into place, so a failure
// leaves an existing target whole. With failIfExists and an existing target
// (links not followed) nothing is done and 0 is returned. 1 on success.
int CopyFile(const char* source, const char* target, int failIfExists);
int duplicateFile(const char* source, const char* target, int failIfExists);
// CopyFile that gives the copy `mode` in place of the source's own before
// it takes the target's name (the vault's copies are private whatever the
// source's mode).
int copyFileWithMode(const char* source, const char* target, int failIfExists, mode_t mode);

// Creates the path and every missing parent (mode 0775). 0; the error number
// of the first level that could not be made (ENOTDIR when a level exists but
// is no folder); -1 for an empty or null path.
int createDirectories(const char* path);
// The same with owner, group and mode from a permission word (uid in bits
// 48-63, gid in bits 32-47, mode in bits 0-15); 0 means mode 0770 and no
// change of owner.
int CreateDirectoryFullPerm(const char* path, uint64_t permissionWord);
// createDirectories for the engine's own folders (logs, cache, the local
// vault's folders): every level it makes gets mode 0700.
int createPrivateDirectories(const char* path);

// Deletes a folder and everything below it, never following a link (a link
// is removed, not what it points to). 255 when the path is not a folder, 254
// when it cannot be opened, 0 when everything went, else the error number
// of the first entry that could not be removed.
int deleteTree(const char* path);
// Removes everything inside the open folder, never following a link. 0, or
// the error number of the first entry that could not be removed.
int deleteTreeAt(int dirFd);

// Unlinks every entry of the folder that is not itself a folder.
void emptyFolder(const char* folder);
void clearFolder(const char* folder);

// Replaces `linkPath` by a symbolic link to `target`. 1, or 0 after logging
// the reason.
int createSymbolicLink(const char* linkPath, const char* target);

// Reads a whole file into *out (cleared first), whatever its size; a short
// read is not taken for its end. 1, or 0 with errno set.
int readWholeFile(const char* path, std::string* out);
// Replaces `path` with `data` safely: a temporary name in the same folder,
// written whole, given `mode`, flushed to disk and renamed over the old file,
// so a failure leaves the old file whole. 1, or 0 with errno set.
int writeFileAtomically(const char* path, const std::string& data, mode_t mode);
// The same for a file that holds secrets (a key chain), mode 0600: while
// its temporary exists it is locked (flock) and noted, so that a stop
// removes it (removeSecretTemporaries) and no other process takes it for
// one an ended process left. 1, or 0 with errno set (EINTR once the
// process is ending).
int writeSecretFileAtomically(const char* path, const std::string& data);
// Removes the temporary of every secret file being written and lets no new
// one be made: the last step of a process that ends on a stop signal, which
// must leave no copy of a secret behind.
void removeSecretTemporaries();
// Writes a scratch file (a throughput test file) afresh: whatever is at the
// path is removed first, and the new file is made exclusively, without
// following a link, with mode 0600. 0; -1 when it cannot be created; -2 when
// it was written short (it is then removed again).
int writeNewFile(const char* path, const void* data, size_t size);

// ---- Names and environment ----

// The running executable's folder (no trailing "/") and its base name cut at
// the first "_", so the engine <name> and the daemon <name>_scheduler derive
// the same stem. Returns 1.
// The installation's own is installNameAndFolder's (below): ask there.
int getModuleNameAndFolder(std::string* name, std::string* folder);
// The same split of a given executable path.
void splitModulePath(const std::string& executable, std::string* name, std::string* folder);

// The installation this process belongs to: its <name> and its folder (no
// trailing "/"). Every program and folder asks here, never the executable's
// path: by default it is the running executable's (getModuleNameAndFolder);
// the daemon sets its identity's at start, and tests or tools that read
// another installation set that one. Either pointer may be null.
void installNameAndFolder(std::string* name, std::string* folder);
// Sets the installation that installNameAndFolder gives. Empty texts return
// to the running executable's.
void setInstallLocation(const std::string& name, const std::string& folder);

// The folder of the installations' port files, where each daemon publishes
// its GUI port and the launcher finds them: $KRELS3_PORT_FOLDER, else
// "/usr/local/tarvola/"; always with a final "/".
std::string port_file_folder();
// The GUI port of a fresh installation, and the launcher's fallback.
constexpr int DEFAULT_GUI_PORT = 3443;

// Replaces %NAME% references by the environment's values (the bare name
// for an unset one, with a Warning). A "%" after "%" or "\" is plain text.
// The result holds at most size - 1 bytes. Returns 0.
int ExpandEnvironmentStrings(const char* source, std::string* destination, size_t size = 32767);

// Makes a fresh, empty temporary file "<folder>/<prefix>_<counter hex>_<time>.tmp"
// (O_EXCL|O_NOFOLLOW, mode 0600) and puts its name in *destination. 0, or
// the error number when no file could be made.
int GetTempInCache(const char* folder, std::string* destination, const char* prefix);

// "*" matches any run of characters ("/" included), "?" any one; case-sensitive.
bool wildcardMatch(const char* name, const char* pattern);

// The calling thread's system-wide identifier.
uint64_t GetCurrentThreadId();
void initMutex(pthread_mutex_t* mutex);

// Logs why `path` could not be opened for `purpose` (path as the log line's
// file) and returns `code`.
int reportOpenFailure(const char* caller, int err, int code, const char* path, const char* purpose);

// The daemon's emulated critical sections all share one global mutex.
void EnterCriticalSection();
void LeaveCriticalSection();
void DeleteCriticalSection();
