// Helpers the archive modules share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vaults/keycheck.h"

struct EngineContext;

// A working file in the cache folder (the install folder when no cache is
// set), removed when the holder goes.
struct ArchiveWorkFile {
    std::string path;
    ArchiveWorkFile() = default;
    ArchiveWorkFile(const ArchiveWorkFile&) = delete;
    ArchiveWorkFile& operator=(const ArchiveWorkFile&) = delete;
    ArchiveWorkFile(ArchiveWorkFile&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
    ~ArchiveWorkFile();
};

// Makes a fresh, empty working file (mode 0600): 0, or the error number.
int makeArchiveWorkFile(const EngineContext* ctx, const char* prefix, ArchiveWorkFile* file);
// Why makeArchiveWorkFile failed with `error`, in words: the folder, the
// system's error and, on a full disk, the room left.
std::string archiveWorkFileCause(const EngineContext* ctx, int error);

// "<folder>/<leaf>" without a doubled "/".
std::string archiveJoinPath(const std::string& folder, const std::string& leaf);

// How a file is put into a slot's folder and its day folder.
enum DatedCopyPlan {
    // Day folder first; the top copy only when that worked. A failure of
    // either counts one.
    COPY_DAY_THEN_TOP = 0,
    // Both copies tried; each failed one counts.
    COPY_DAY_AND_TOP = 1,
    // Both for a remote slot, the day folder only for the local vault.
    COPY_DAY_AND_TOP_REMOTE = 2,
};

// Uploads the local file as <folder>/<DD>/<name> and <folder>/<name> of
// the kind in the slot (vaults/layout.h), by the plan; for the local vault
// the day folder is created first. Returns the number of failed copies,
// each noted with its cause (noteArchiveCopyFailure).
int uploadDatedCopies(const EngineContext* ctx, int slot, int kind, const char* localPath,
                      const std::string& name, unsigned day, int plan);
// Notes why an archive copy into the slot failed, for the Error of
// reportFailedArchiveCopies (archives.h): the text after "vault <label>: ".
void noteArchiveCopyFailure(const EngineContext* ctx, int slot, const std::string& cause);

struct ProtectedField;

// What the key chain archived in a slot's settings folder (<brand>.rkey in
// today's day folder and at the top) says of `key` (vaults/keycheck.h).
struct ArchivedKeyReading {
    ArchivedKeyEvidence evidence = ARCHIVE_SAYS_NOTHING;
    // What was read, for the messages: "the key chain archived there [...]
    // holds another encryption key".
    std::string text;
    // The copies to remove or put back: every one there that is not this
    // key's, or every one there where all are (in the day folder first).
    std::vector<std::string> copies;
};
// The copies, as the messages name them: "[a]" or "[a] and [b]".
std::string namedArchiveCopies(const ArchivedKeyReading& reading);
// Reads both copies of the slot now (a listing or a look, and a download
// of each copy there).
ArchivedKeyReading readArchivedKeyEvidence(EngineContext* ctx, int slot, const ProtectedField& key);

// Settles, once per run, whether the run writes the slot's archive (the
// key chain, and the settings and catalogue beside it), by what it holds
// and whose vault the slot is (`owner`, vaultOwnerOf's; `objectsSaid`, what
// the objects read said, in words, "" when the run read none). An archive
// that holds another key, or cannot be read or deciphered, is kept as it
// is (nothing archived beside it either) with an Error that names it and
// what to do, every run until it is mended; only in a vault that holds no
// block object is it replaced. A kept archive of a vault not judged this
// key's makes the run no longer take it for this key's
// (RunState::keyConfirmedSlots).
void settleArchivedKeyChain(EngineContext* ctx, int slot, const ArchivedKeyReading& reading, VaultOwner owner,
                            const std::string& objectsSaid);

// Looks, once per run, at the key chain archived in each slot the archives
// visit and the run's key check did not settle (settleArchivedKeyChain):
// its objects were not read, so whose vault it is rests on the archive
// alone (vaultOwnerOf).
void judgeArchivedKeyChains(EngineContext* ctx);
// True when the run leaves the slot's archive as it is (judgeArchivedKeyChains).
bool archiveKeptAsItIs(const EngineContext* ctx, int slot);
// True when the run writes the archive of the slot: the archives visit it
// (archiveVisitsSlot) and do not keep it as it is.
bool archiveWritesSlot(const EngineContext* ctx, int slot);
