// The auxiliary mirror of the local vault: <auxiliary>/<name> kept equal to
// <vault>/<name>. Files are compared by size and modification time (a copy
// keeps the source's time, so an unchanged file is never copied again);
// links are copied as links and never followed, on either side. Both trees
// are worked from folder descriptors below their roots (foundation/
// beneath.h): another party may write either folder, and no link put
// anywhere in them leads a copy or a deletion out of them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/status.h"
#include "foundation/beneath.h"
#include "foundation/encfile.h"
#include "foundation/engine_settings.h"
#include "foundation/joinpath.h"
#include "foundation/keepaside.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/settings_load.h"
#include "foundation/text.h"
#include "vaults/deletion.h"
#include "vaults/layout.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"
#include "storage/blockobject.h"
#include "storage/local.h"
#include "storage/slots.h"

namespace {

using ull = unsigned long long;

constexpr uint64_t STAGE_EVERY = 250;
constexpr int PRUNE_REFUSED = -2;
constexpr int NOT_A_FOLDER = 2;
constexpr int CANNOT_OPEN = 13;
constexpr size_t LINK_LIMIT = 4096;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A listing of the open folder (its own descriptor stays open).
Dir listFolder(const BeneathFolder& folder) {
    int fd = openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    Dir dir(fdopendir(fd));
    if (!dir) close(fd);
    return dir;
}

std::string joined(const std::string& base, const std::string& name) {
    return base.empty() ? name : base + "/" + name;
}

bool sameTime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void countEntry(const AuxiliaryMirrorRun& job, uint64_t* counter, const char* form) {
    if (*counter != 0 && *counter % STAGE_EVERY == 0) {
        std::string stage = strFormat(form, (ull)*counter);
        status_session_stage(job.run, stage.c_str(), 0);
    } else {
        status_session_touch();
    }
    (*counter)++;
}

// What a prune spares: a block object a vault database names, and an
// object kept aside.
bool sparedByPrune(const std::string& name, const std::unordered_set<int64_t>& named) {
    return (isBlockObjectName(name) && named.count(blockIdOfName(name))) || isKeptAsideName(name);
}

// True when a block object (a regular file named by 64 hex digits) lies
// anywhere below the folder; with `named`, one that a prune spares
// (links are not followed).
bool holdsObject(const BeneathFolder& folder, const std::unordered_set<int64_t>* named) {
    Dir dir = listFolder(folder);
    if (!dir) return false;
    while (struct dirent* e = readdir(dir.get())) {
        if (isDotOrDotDot(e->d_name)) continue;
        struct stat st;
        if (fstatat(folder.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && (named ? sparedByPrune(e->d_name, *named) : isBlockObjectName(e->d_name)))
            return true;
        BeneathFolder sub;
        if (S_ISDIR(st.st_mode) && openFolderBeneath(folder, e->d_name, &sub) == 0 && holdsObject(sub, named))
            return true;
    }
    return false;
}

// Whether the path (below the mirror's top folder) is, or lies in, one of
// this computer's own folders of the vault layout.
bool inThisComputersFolders(const EngineSettings* settings, const std::string& path) {
    std::string top = settings->brand;
    lowerCaseText(&top);
    top += "/";
    for (int kind = 0; kind < LAYOUT_KIND_COUNT; kind++) {
        std::string own = layoutText(settings, kind);
        if (own.compare(0, top.size(), top) != 0) continue;
        own = own.substr(top.size());
        if (!own.empty() && (path == own || path.compare(0, own.size() + 1, own + "/") == 0)) return true;
    }
    return false;
}

// What shows that this installation wrote the mirror's entry at `path`: a
// block object deciphers with its key (read here); anything else lies in
// this computer's own folders.
DeletionEvidence mirroredEntryEvidence(const AuxiliaryMirrorRun& job, const BeneathFolder& mirror,
                                       const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    struct stat st;
    if (statBeneath(mirror, path, &st) != 0) return DELETION_UNREAD;
    // A link holds no one's data: it is replaced wherever it stands.
    if (S_ISLNK(st.st_mode)) return DELETION_LINK_ITSELF;
    if (!S_ISREG(st.st_mode) || !isBlockObjectName(name))
        return inThisComputersFolders(job.settings, path) ? DELETION_OWN_NAME : DELETION_NOT_SHOWN_OWN;
    FdHolder in(openFileBeneath(mirror, path));
    std::vector<uint8_t> bytes;
    if (in.fd < 0 || !job.identity || !readBlockObjectFile(in.fd, &bytes)) return DELETION_UNREAD;
    std::string digest = hexDecode(name);
    return evidenceOfBlockObject(judgeBlockObject({.settings = job.settings, .identity = job.identity}, bytes.data(),
                                                  bytes.size(), reinterpret_cast<const uint8_t*>(digest.data())));
}


// An entry of the mirror is removed on one judgement, whichever path would
// remove it: the prune of what the local vault no longer has, and the
// mirror's own pass, where the local vault holds an entry of another kind
// under the name (a folder where the mirror has a file, a file or link
// where it has a folder). The shape of the local vault is no evidence: a
// folder put there where a block object was is the loss of that object,
// not a sign that the mirror's copy, maybe its last, may go.

// What a pass over the mirror judges by: the folder its paths lie below,
// and the blocks the vault databases name, read once, when an entry is
// first judged.
struct MirrorPass {
    MirrorPass(const AuxiliaryMirrorRun& job, const BeneathFolder& top) : job(job), top(top) {}
    const AuxiliaryMirrorRun& job;
    const BeneathFolder& top;
    std::unordered_set<int64_t> named;
    enum { NAMES_UNREAD, NAMES_READ, NAMES_UNREADABLE } names = NAMES_UNREAD;
};

bool namedBlocksRead(MirrorPass* pass) {
    if (pass->names == MirrorPass::NAMES_UNREAD)
        pass->names = collectInstallationReferences(pass->job.databases, &pass->named) ? MirrorPass::NAMES_READ
                                                                                         : MirrorPass::NAMES_UNREADABLE;
    return pass->names == MirrorPass::NAMES_READ;
}

const char KEPT_ASIDE_STAYS[] = "it is, or holds, an object kept aside, which only you remove";

// Why evidence that mayDeleteFromVault refused falls short.
const char* whyEvidenceFallsShort(const RunState* run, DeletionEvidence evidence) {
    if (!vaultJudgedThisKeys(run, 0))
        return "this run did not find the local vault to be this encryption key's vault (see the encryption key "
               "check above)";
    switch (evidence) {
    case DELETION_UNREAD:
        return "it could not be read";
    case DELETION_NOT_SHOWN_OWN:
        return "nothing shows that this installation wrote it (a block object that does not decipher with its "
               "encryption key, or an entry outside this computer's folders)";
    case DELETION_DECIPHERS:
    case DELETION_OWN_NAME:
    case DELETION_DELIVERED:
    case DELETION_KEPT_ASIDE:
    case DELETION_LINK_ITSELF:
        break;
    }
    return "nothing shows that it may go";
}

// Removes the mirror's entry at `path` (below the pass's folder) on the
// prune's rules: never an object kept aside nor a block object a vault
// database names (the local vault may have lost it, and the mirror's copy
// is then the last), anything else only on the evidence
// mirroredEntryEvidence reads, as mayDeleteFromVault weighs it. The one
// place the mirror deletes. 0 with *why null once removed, or with why it
// stays; else the error number of a removal that failed.
int removeMirroredEntry(MirrorPass* pass, const std::string& path, const char** why) {
    std::string name = path.substr(path.rfind('/') + 1);
    struct stat st;
    *why = nullptr;
    if (int rc = statBeneath(pass->top, path, &st); rc != 0) return rc == ENOENT ? 0 : rc;
    if (S_ISREG(st.st_mode) && isBlockObjectName(name) && !namedBlocksRead(pass))
        *why = "the blocks the vault databases name could not be read";
    else if (S_ISREG(st.st_mode) && isKeptAsideName(name))
        *why = KEPT_ASIDE_STAYS;
    else if (S_ISREG(st.st_mode) && sparedByPrune(name, pass->named))
        *why = "a vault database names that block, and this may be its last copy";
    if (*why) return 0;
    DeletionEvidence evidence = mirroredEntryEvidence(pass->job, pass->top, path);
    DeletionGrant grant = mayDeleteFromVault(pass->job.run, 0, evidence);
    if (!grant) {
        *why = whyEvidenceFallsShort(pass->job.run, evidence);
        return 0;
    }
    if (pass->job.settings->debug)
        logMessage(nullptr, LOG_SYNC, "DELETE (%ld) file [%s]", 2L, loggedName(joinPath(pass->top.path, path)).c_str());
    return removeEntryBeneath(pass->top, path, grant);
}

// Frees the mirror's name for the local vault's entry of another kind
// (`local`, its path as the message names it): the mirror's entry `held`
// at `path` goes only as removeMirroredEntry allows, and a folder never
// goes for a file or link (what lies in it is the prune's, entry by entry,
// on the same rules). 0 with *kept false once the name is free; 0 with
// *kept true after one Error that names both entries; else an error number.
int freeMirroredName(MirrorPass* pass, const std::string& path, const struct stat& held, const std::string& local,
                     bool* kept) {
    static const std::unordered_set<int64_t> noBlocks;
    const char* why = nullptr;
    BeneathFolder sub;
    if (!S_ISDIR(held.st_mode)) {
        if (int rc = removeMirroredEntry(pass, path, &why); rc != 0) return rc;
    } else if (openFolderBeneath(pass->top, path, &sub) == 0 && holdsObject(sub, &noBlocks)) {
        why = KEPT_ASIDE_STAYS;
    } else {
        why = "it is a folder, which the mirror does not remove for a file or link of the local vault";
    }
    *kept = why != nullptr;
    if (*kept)
        logMessage(nullptr, LOG_ERROR,
                   "[%s] of the local vault is not mirrored: [%s] stands under its name in the auxiliary vault and "
                   "stays there, since %s. Move one of them away, and the next run mirrors the local vault's entry.",
                   loggedName(local).c_str(), loggedName(joinPath(pass->top.path, path)).c_str(), why);
    return 0;
}

// A folder in the mirror where the source has one, opened: an entry of
// another kind there (a link included) is replaced, never followed, as
// freeMirroredName allows (else 0 with `out` not opened). 0, or an error
// number.
int mirrorFolderAt(MirrorPass* pass, const BeneathFolder& parent, const std::string& below, const std::string& name,
                   const std::string& local, BeneathFolder* out) {
    struct stat st;
    if (fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        bool kept = false;
        if (int rc = freeMirroredName(pass, joined(below, name), st, local, &kept); rc != 0 || kept) return rc;
    }
    return openFolderBeneath(parent, name, out, true, 0700);
}

// The link itself, unless the mirror holds the same one; what else stands
// there goes as freeMirroredName allows. 0, or an error number.
int mirrorLink(MirrorPass* pass, const BeneathFolder& source, const BeneathFolder& mirror, const std::string& below,
               const std::string& name) {
    std::string target(LINK_LIMIT, '\0');
    ssize_t n = readlinkat(source.fd, name.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    target.resize((size_t)n);
    std::string held(LINK_LIMIT, '\0');
    ssize_t m = readlinkat(mirror.fd, name.c_str(), held.data(), held.size());
    if (m >= 0 && (size_t)m == target.size() && held.compare(0, (size_t)m, target) == 0) return 0;
    struct stat st;
    if (fstatat(mirror.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        bool kept = false;
        std::string local = joinPath(source.path, name);
        if (int rc = freeMirroredName(pass, joined(below, name), st, local, &kept); rc != 0 || kept) return rc;
    }
    return symlinkat(target.c_str(), mirror.fd, name.c_str()) == 0 ? 0 : errno;
}

// A folder of the local vault being mirrored, and the vault folder it lies
// in (whose owner may own what is taken from it).
struct MirrorSource {
    const BeneathFolder& root;
    const BeneathFolder& folder;
};

// A block object the mirror holds at another size or time than the vault's
// (another installation's, one damaged, one the vault replaced) is moved
// aside beside its name, never over an existing name, once the vault's
// copy is refused the name: no write of a block object replaces what stands
// there unjudged, and the mirror's is nobody's to judge. 0, or an error
// number after an Error (the object then stays, and so does the mirror's
// name).
int moveMirroredObjectAside(const BeneathFolder& mirror, const std::string& name) {
    std::string aside = keptAsideName(name);
    int error = aside.empty() ? EAGAIN : renameWithoutReplacing(mirror.fd, name.c_str(), mirror.fd, aside.c_str());
    if (error == 0) {
        logMessage(nullptr, LOG_WARNING,
                   "Block object [%s] of the auxiliary mirror was not the local vault's: it was kept aside as [%s] "
                   "(only you remove it, once you have looked at it), and the local vault's copy mirrored",
                   joined(mirror.path, name).c_str(), joined(mirror.path, aside).c_str());
        return 0;
    }
    logMessage(nullptr, LOG_ERROR,
               "Block object [%s] of the auxiliary mirror was not written over: it is not the local vault's, and "
               "it could not be kept aside (%s)",
               joined(mirror.path, name).c_str(), strerror(error));
    return error;
}

// What stands under the taken name of a block object the mirror writes:
// the vault's copy when it has the size and time of the vault's file
// (`entry`); a folder stays; anything else is moved aside.
TakenNameJudgement judgeTakenMirrorName(const BeneathFolder& mirror, const std::string& name,
                                        const struct stat& entry) {
    struct stat st;
    if (fstatat(mirror.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? TakenNameJudgement{.taken = TAKEN_NAME_FREED}
                               : TakenNameJudgement{.taken = TAKEN_NAME_KEPT, .error = errno ? errno : EIO};
    if (S_ISREG(st.st_mode) && st.st_size == entry.st_size && sameTime(st, entry)) return {.taken = TAKEN_BY_THE_BLOCK};
    if (S_ISDIR(st.st_mode)) return {.taken = TAKEN_NAME_KEPT, .error = EISDIR};
    int rc = moveMirroredObjectAside(mirror, name);
    if (rc != 0) return {.taken = TAKEN_NAME_KEPT, .error = rc};
    return {.taken = TAKEN_NAME_FREED};
}

// The file, unless the mirror holds one of the same size and time. The
// copy goes to a temporary name and is renamed over what was there (a
// regular file; an entry of another kind goes first as freeMirroredName
// allows, else the file is not mirrored). A block object is named without
// replacing anything instead, what stands there judged by
// judgeTakenMirrorName. A file the vault may not give (a hard link to a
// file elsewhere, another user's file) is left out with its Error, and the
// mirror goes on. 0, or an error number.
int mirrorFile(MirrorPass* pass, const MirrorSource& from, const struct stat& entry, const BeneathFolder& mirror,
               const std::string& below, const std::string& name) {
    struct stat held;
    if (fstatat(mirror.fd, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(held.st_mode) && held.st_size == entry.st_size && sameTime(held, entry)) return 0;
        // Under a block's name anything but a folder is kept aside as the
        // copy is named (judgeTakenMirrorName): nothing is removed there.
        bool movedAside = isBlockObjectName(name) && !S_ISDIR(held.st_mode);
        if (!S_ISREG(held.st_mode) && !movedAside) {
            bool kept = false;
            std::string local = joinPath(from.folder.path, name);
            if (int rc = freeMirroredName(pass, joined(below, name), held, local, &kept); rc != 0 || kept) return rc;
        }
    }
    FdHolder in(openFileBeneath(from.folder, name));
    if (in.fd < 0) return errno == ENOENT ? 0 : errno;  // gone meanwhile
    if (mayTakeFromVault(in.fd, from.root, joinPath(from.folder.path, name)) != 0) return 0;
    // The owner's only, as the vault's own files are now: one an older run
    // wrote wider is not copied so.
    BeneathStore how;
    how.mode = entry.st_mode & 0600;
    if (isBlockObjectName(name))
        return storeBlockObjectCopy(mirror, name, in.fd, how,
                                    [&] { return judgeTakenMirrorName(mirror, name, entry); });
    return storeFileBeneath(mirror, name, in.fd, how);
}

// What the prune would delete: the mirror's entries the reference lacks,
// by their paths below the mirror's top folder.
struct PrunePlan {
    std::vector<std::string> paths;
    uint64_t doomedFiles = 0;
    uint64_t files = 0;  // every file of the mirror
};

void countFiles(const BeneathFolder& folder, uint64_t* files) {
    Dir dir = listFolder(folder);
    if (!dir) return;
    while (struct dirent* e = readdir(dir.get())) {
        if (isDotOrDotDot(e->d_name)) continue;
        struct stat st;
        if (fstatat(folder.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        BeneathFolder sub;
        if (S_ISDIR(st.st_mode) && openFolderBeneath(folder, e->d_name, &sub) == 0)
            countFiles(sub, files);
        else if (!S_ISDIR(st.st_mode))
            (*files)++;
    }
}

// reference: the local vault's folder of the same place, or one with no
// descriptor where the local vault has none.
int planPrune(const AuxiliaryMirrorRun& job, const BeneathFolder& mirror, const BeneathFolder& reference,
              const std::string& below, uint64_t* counter, PrunePlan* plan) {
    Dir dir = listFolder(mirror);
    if (!dir) return CANNOT_OPEN;
    if (job.settings->debug) logMessage(nullptr, LOG_SYNC, "SCANNING directory [%s]", mirror.path.c_str());
    while (struct dirent* e = readdir(dir.get())) {
        if (isDotOrDotDot(e->d_name)) continue;
        countEntry(job, counter, "Verifying auxiliary, processed %llu files");
        std::string name = e->d_name;
        struct stat st, rst;
        if (fstatat(mirror.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool referenced = reference.fd >= 0 && fstatat(reference.fd, name.c_str(), &rst, AT_SYMLINK_NOFOLLOW) == 0;
        if (S_ISDIR(st.st_mode)) {
            BeneathFolder sub, subReference;
            if (openFolderBeneath(mirror, name, &sub) != 0) continue;
            if (referenced && S_ISDIR(rst.st_mode) && openFolderBeneath(reference, name, &subReference) == 0) {
                if (int rc = planPrune(job, sub, subReference, joined(below, name), counter, plan); rc != 0)
                    return rc;
                continue;
            }
            // Where the local vault has a file or link of the folder's name,
            // the folder is never removed whole: what lies in it, which the
            // local vault lacks, goes entry by entry, each judged.
            if (referenced) {
                if (int rc = planPrune(job, sub, BeneathFolder(), joined(below, name), counter, plan); rc != 0)
                    return rc;
                continue;
            }
            uint64_t files = 0;
            countFiles(sub, &files);
            plan->files += files;
            plan->doomedFiles += files;
            plan->paths.push_back(joined(below, name));
            continue;
        }
        plan->files++;
        // An object kept aside is removed by the user alone, here too.
        if (referenced || isKeptAsideName(name)) continue;
        plan->doomedFiles++;
        plan->paths.push_back(joined(below, name));
    }
    return 0;
}

// The deletions of one planned path (below the mirror's top folder) that
// spare every block object a vault database names and every object kept
// aside: the path itself, or, for a folder that holds one, its other
// entries one by one. *spared counts the objects kept.
void deletionsSparingNamed(const BeneathFolder& top, const std::string& path, const std::unordered_set<int64_t>& named,
                           std::vector<std::string>* kept, uint64_t* spared) {
    struct stat st;
    if (statBeneath(top, path, &st) != 0) return;
    std::string name = path.substr(path.rfind('/') + 1);
    if (S_ISREG(st.st_mode) && sparedByPrune(name, named)) {
        (*spared)++;
        return;
    }
    // A folder that holds a block object is pruned entry by entry, so that
    // each object is judged on its own.
    BeneathFolder folder;
    if (!S_ISDIR(st.st_mode) || openFolderBeneath(top, path, &folder) != 0 ||
        !(holdsObject(folder, &named) || holdsObject(folder, nullptr))) {
        kept->push_back(path);
        return;
    }
    Dir dir = listFolder(folder);
    if (!dir) return;
    while (struct dirent* e = readdir(dir.get())) {
        if (isDotOrDotDot(e->d_name)) continue;
        deletionsSparingNamed(top, joined(path, e->d_name), named, kept, spared);
    }
}

// Takes out of the plan every block object that a vault database names,
// read now, when the deletions are about to be made: the local vault may
// have lost an object that the mirror holds, and the mirror's copy is then
// the one left. false when the names could not be read (nothing may go).
bool spareNamedObjects(MirrorPass* pass, PrunePlan* plan) {
    if (!namedBlocksRead(pass)) return false;
    const BeneathFolder& mirror = pass->top;
    std::vector<std::string> kept;
    uint64_t spared = 0;
    for (const std::string& path : plan->paths) deletionsSparingNamed(mirror, path, pass->named, &kept, &spared);
    plan->paths.swap(kept);
    if (spared == 0) return true;
    plan->doomedFiles = plan->doomedFiles > spared ? plan->doomedFiles - spared : 0;
    logMessage(nullptr, LOG_WARNING,
               "Kept %llu block objects in auxiliary vault [%s] that the local vault lacks: a vault database still "
               "names them",
               (ull)spared, mirror.path.c_str());
    return true;
}

// mirrorFolder's walk; `below` is the mirror's path below the pass's folder.
int mirrorTree(MirrorPass* pass, const BeneathFolder& vaultRoot, const BeneathFolder& source,
               const BeneathFolder& mirror, const std::string& below, uint64_t* counter) {
    const AuxiliaryMirrorRun& job = pass->job;
    Dir dir = listFolder(source);
    if (!dir) return CANNOT_OPEN;
    errno = 0;
    while (struct dirent* e = readdir(dir.get())) {
        if (isDotOrDotDot(e->d_name)) continue;
        if (stopRequested(job.run)) return 0;
        countEntry(job, counter, "Synchronizing auxiliary, processed %llu files");
        std::string name = e->d_name;
        struct stat entry;
        if (fstatat(source.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        int rc = 0;
        if (S_ISDIR(entry.st_mode)) {
            BeneathFolder from, to;
            rc = openFolderBeneath(source, name, &from);
            if (rc == ENOENT) rc = 0;  // gone meanwhile
            else if (rc == 0 && (rc = mirrorFolderAt(pass, mirror, below, name, from.path, &to)) == 0 && to.fd >= 0)
                rc = mirrorTree(pass, vaultRoot, from, to, joined(below, name), counter);
        } else if (S_ISLNK(entry.st_mode)) {
            rc = mirrorLink(pass, source, mirror, below, name);
        } else if (S_ISREG(entry.st_mode) && !isEngineTempName(name)) {
            // A temporary file (a download a killed run left) is no vault
            // content: the clean-up removes it, and the mirror never holds it.
            rc = mirrorFile(pass, {vaultRoot, source}, entry, mirror, below, name);
        }
        if (rc != 0) return rc;
        errno = 0;
    }
    return errno != 0 ? -1 : 0;
}

}  // namespace

int mirrorFolder(const AuxiliaryMirrorRun& job, const BeneathFolder& vaultRoot, const BeneathFolder& source,
                 const BeneathFolder& mirror, uint64_t* counter) {
    MirrorPass pass(job, mirror);
    return mirrorTree(&pass, vaultRoot, source, mirror, "", counter);
}

int pruneMirrorFolder(const AuxiliaryMirrorRun& job, const BeneathFolder& mirror, const BeneathFolder& reference,
                      uint64_t* counter) {
    if (mirror.fd < 0) return NOT_A_FOLDER;
    PrunePlan plan;
    if (int rc = planPrune(job, mirror, reference, "", counter, &plan); rc != 0) return rc;
    if (plan.paths.empty()) return 0;
    // A local vault that is missing or holds no block at all is one that is
    // not there (an unmounted disk whose folders the run made again, say),
    // not one that was emptied: the mirror is then the copy to keep.
    if (reference.fd < 0 || !holdsObject(reference, nullptr)) {
        logMessage(nullptr, LOG_ERROR,
                   "Refusing to remove the contents of auxiliary vault [%s]: the local vault [%s] is missing or holds "
                   "no block",
                   mirror.path.c_str(), reference.path.c_str());
        return PRUNE_REFUSED;
    }
    MirrorPass pass(job, mirror);
    if (!spareNamedObjects(&pass, &plan)) {
        logMessage(nullptr, LOG_ERROR,
                   "Refusing to remove anything from auxiliary vault [%s]: the blocks the vault databases name "
                   "could not be read",
                   mirror.path.c_str());
        return PRUNE_REFUSED;
    }
    if (!withinDeletionLimit(job.settings, plan.doomedFiles, plan.files)) {
        logDeletionRefused(job.settings, "files", mirror.path.c_str(), plan.doomedFiles, plan.files);
        return PRUNE_REFUSED;
    }
    // The mirror is the local vault's: it deletes only where the run found
    // the local vault to be this key's.
    if (!vaultJudgedThisKeys(job.run, 0)) {
        logMessage(nullptr, LOG_WARNING,
                   "Nothing was removed from auxiliary vault [%s]: this run did not find the local vault to be this "
                   "encryption key's vault (see the encryption key check above), so the %llu entries the local vault "
                   "no longer has stay there until a run does",
                   mirror.path.c_str(), (ull)plan.paths.size());
        return 0;
    }
    uint64_t left = 0;
    for (const std::string& path : plan.paths) {
        if (stopRequested(job.run)) break;
        const char* why = nullptr;
        if (int rc = removeMirroredEntry(&pass, path, &why); rc != 0) return rc;
        if (why) left++;
    }
    if (left > 0)
        logMessage(nullptr, LOG_WARNING,
                   "%llu entries of auxiliary vault [%s] that the local vault no longer has were left there: nothing "
                   "shows that this installation wrote them (block objects that do not decipher with its encryption "
                   "key, or files outside this computer's folders), and the mirror removes only its own. Nothing is "
                   "lost; remove them yourself once you know they are no one's.",
                   (ull)left, mirror.path.c_str());
    return 0;
}

namespace {

// The local vault's top folder, opened below the vault folder: 0, 2 when
// it is no folder (or missing), 13 when it cannot be opened.
int openMirrorSource(const EngineSettings* settings, const RunState* run, BeneathFolder* root, BeneathFolder* source) {
    if (openLocalVaultRoot(localVaultOf(settings, run), root) != 0) return NOT_A_FOLDER;
    struct stat st;
    if (statBeneath(*root, settings->brand, &st) != 0 || !S_ISDIR(st.st_mode)) return NOT_A_FOLDER;
    return openFolderBeneath(*root, settings->brand, source) == 0 ? 0 : CANNOT_OPEN;
}

}  // namespace

int mirrorLocalAndAuxiliary(const AuxiliaryMirrorRun& job) {
    const EngineSettings* settings = job.settings;
    if (!localVaultNow(settings, job.run) || !auxiliaryNow(settings, job.run) || settings->vault.empty() ||
        settings->auxiliary.empty())
        return 0;
    std::string local = strFormat("%s/%s", settings->vault.c_str(), settings->brand.c_str());
    std::string auxiliary = strFormat("%s/%s", settings->auxiliary.c_str(), settings->brand.c_str());
    status_session_stage(job.run, "Synchronizing local to auxiliary", 0);
    logMessage(nullptr, LOG_SYNC, "Synchronizing local [%s] to auxiliary [%s]", local.c_str(), auxiliary.c_str());
    uint64_t counter = 0;
    BeneathFolder vaultRoot, source, auxiliaryRoot, mirror;
    int rc = openMirrorSource(settings, job.run, &vaultRoot, &source);
    // The auxiliary folder itself is the user's own setting, made as any
    // folder is when it is missing.
    if (rc == 0) rc = createPrivateDirectories(settings->auxiliary.c_str());
    if (rc == 0) rc = openBeneathRoot(settings->auxiliary, &auxiliaryRoot);
    if (rc == 0) {
        MirrorPass top(job, auxiliaryRoot);
        rc = mirrorFolderAt(&top, auxiliaryRoot, "", settings->brand, source.path, &mirror);
        if (rc == 0 && mirror.fd < 0) rc = NOT_A_FOLDER;  // what stands there stays, named in an Error
    }
    if (rc == 0) rc = mirrorFolder(job, vaultRoot, source, mirror, &counter);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR,
                   "Unable to sync contents of local vault [%s] to auxiliary vault [%s].  Microsoft Windows System "
                   "Error %ld encountered.",
                   local.c_str(), auxiliary.c_str(), (long)rc);
        return 3;
    }
    status_session_stage(job.run, "Synchronizing auxiliary to local", 0);
    logMessage(nullptr, LOG_SYNC, "Synchronizing auxiliary [%s] to local [%s]", auxiliary.c_str(), local.c_str());
    rc = pruneMirrorFolder(job, mirror, source, &counter);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR,
                   "Unable to sync contents of auxiliary vault [%s] to local vault [%s].  Microsoft Windows System "
                   "Error %ld encountered.",
                   auxiliary.c_str(), local.c_str(), (long)rc);
        return 4;
    }
    return 0;
}
