// Helpers the archive modules share.
#pragma once

#include <string>
#include <utility>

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

// What the key chain archived in a slot's settings folder (<brand>.rkey in
// today's day folder and at the top, read as judgeArchivedKeyChains reads
// them) says of whose vault it is. Only an installation with this key can
// write one that deciphers with this installation's key material and holds
// its encryption key.
enum ArchivedKeyEvidence {
    ARCHIVE_SAYS_THIS_KEY,     // every copy there holds this installation's key
    ARCHIVE_SAYS_ANOTHER_KEY,  // every copy there deciphers and holds another key
    ARCHIVE_SAYS_NOTHING,      // none there, one not read or not deciphered, or copies that disagree
};
struct ArchivedKeyReading {
    ArchivedKeyEvidence evidence = ARCHIVE_SAYS_NOTHING;
    // What was read, for the messages: "the key chain archived there [...]
    // holds another encryption key".
    std::string text;
};
// Reads both copies of the slot now (a listing or a look, and a download
// of each copy there).
ArchivedKeyReading readArchivedKeyEvidence(EngineContext* ctx, int slot);

// Looks, once per run for each slot the archives visit, at the key chain
// archived in the slot's settings folder (today's day folder and the top):
// it names the key of the backups the vault holds. One that holds another
// encryption key (another installation of this computer, or an earlier key
// chain), or that cannot be deciphered with this installation's key
// material, is never replaced, and neither is anything archived beside it
// (the selection, the settings, the catalogue and its databases): an Error
// says so once per run, and where the vault holds blocks the run no longer
// takes it for this key's (RunState::keyConfirmedSlots: nothing there that
// does not decipher is replaced). A slot whose archive could not be looked at (its
// listing or the download failed) is left alone for the run too, after a
// Warning.
void judgeArchivedKeyChains(EngineContext* ctx);
// True when the run leaves the slot's archive as it is (judgeArchivedKeyChains).
bool archiveKeptAsItIs(const EngineContext* ctx, int slot);
// True when the run writes the archive of the slot: the archives visit it
// (archiveVisitsSlot) and do not keep it as it is.
bool archiveWritesSlot(const EngineContext* ctx, int slot);
