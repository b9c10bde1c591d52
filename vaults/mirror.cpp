// The auxiliary mirror of the local vault: <auxiliary>/<name> kept equal to
// <vault>/<name>. Files are compared by size and modification time (a copy
// keeps the source's time, so an unchanged file is never copied again);
// links are copied as links and never followed, on either side.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/status.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "vaults/maintenance.h"
#include "vaults/maintenance_int.h"
#include "storage/slots.h"

namespace {

using ull = unsigned long long;

constexpr uint64_t STAGE_EVERY = 250;
constexpr int PRUNE_REFUSED = -2;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::string joined(const std::string& base, const char* name) {
    if (!base.empty() && base.back() == '/') return base + name;
    return base + "/" + name;
}

bool sameTime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void countEntry(EngineContext* ctx, uint64_t* counter, const char* form) {
    if (*counter != 0 && *counter % STAGE_EVERY == 0) {
        std::string stage = strFormat(form, (ull)*counter);
        status_session_stage(ctx, stage.c_str(), 0);
    } else {
        status_session_touch();
    }
    (*counter)++;
}

// Removes whatever the path is (a folder with its contents, never through
// a link). 0, or an error number.
int removeEntry(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return deleteTree(path.c_str());
    return unlink(path.c_str()) == 0 ? 0 : errno;
}

// A folder in the mirror where the source has one: an entry of another
// kind there is replaced. 0, or an error number.
int mirrorFolderAt(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        if (int rc = removeEntry(path); rc != 0) return rc;
    }
    int rc = createDirectories(path.c_str());
    return rc == EEXIST ? 0 : rc;
}

// The link itself, unless the mirror holds the same one. 0, or an error
// number.
int mirrorLink(const std::string& from, const std::string& to) {
    std::string target(4096, '\0');
    ssize_t n = readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    target.resize((size_t)n);
    std::string held(4096, '\0');
    ssize_t m = readlink(to.c_str(), held.data(), held.size());
    if (m >= 0 && (size_t)m == target.size() && held.compare(0, (size_t)m, target) == 0) return 0;
    if (int rc = removeEntry(to); rc != 0) return rc;
    return symlink(target.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The file, unless the mirror holds one of the same size and time. 0, or
// an error number.
int mirrorFile(const std::string& from, const struct stat& source, const std::string& to) {
    struct stat held;
    if (lstat(to.c_str(), &held) == 0) {
        if (S_ISREG(held.st_mode) && held.st_size == source.st_size && sameTime(held, source)) return 0;
        if (S_ISDIR(held.st_mode))
            if (int rc = deleteTree(to.c_str()); rc != 0) return rc;
    }
    // A copy goes to a temporary name and is renamed over what was there:
    // a link in its place is replaced, not followed.
    if (duplicateFile(from.c_str(), to.c_str(), 0)) return 0;
    return errno ? errno : EIO;
}

// What the prune would delete: the mirror's entries the reference lacks.
struct PrunePlan {
    std::vector<std::string> paths;
    uint64_t doomedFiles = 0;
    uint64_t files = 0;  // every file of the mirror
};

void countFiles(const std::string& folder, uint64_t* files) {
    Dir dir(opendir(folder.c_str()));
    if (!dir) return;
    while (struct dirent* e = readdir(dir.get())) {
        if (isDotOrDotDot(e->d_name)) continue;
        std::string path = joined(folder, e->d_name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            countFiles(path, files);
        else
            (*files)++;
    }
}

int planPrune(EngineContext* ctx, const std::string& mirror, const std::string& reference, uint64_t* counter,
              PrunePlan* plan) {
    Dir dir(opendir(mirror.c_str()));
    if (!dir) return 13;
    if (ctx->debug) logMessage(nullptr, LOG_SYNC, "SCANNING directory [%s]", mirror.c_str());
    while (struct dirent* e = readdir(dir.get())) {
        if (isDotOrDotDot(e->d_name)) continue;
        countEntry(ctx, counter, "Verifying auxiliary, processed %llu files");
        std::string path = joined(mirror, e->d_name);
        std::string ref = joined(reference, e->d_name);
        struct stat st, rst;
        if (lstat(path.c_str(), &st) != 0) continue;
        bool referenced = lstat(ref.c_str(), &rst) == 0;
        if (S_ISDIR(st.st_mode)) {
            if (referenced && S_ISDIR(rst.st_mode)) {
                if (int rc = planPrune(ctx, path, ref, counter, plan); rc != 0) return rc;
                continue;
            }
            uint64_t files = 0;
            countFiles(path, &files);
            plan->files += files;
            plan->doomedFiles += files;
            plan->paths.push_back(path);
            continue;
        }
        plan->files++;
        if (referenced) continue;
        plan->doomedFiles++;
        plan->paths.push_back(path);
    }
    return 0;
}

// True when a block object (a regular file named by 64 hex digits) lies
// anywhere below the folder, one that a vault database names when `named`
// is given (links are not followed).
bool holdsObject(const std::string& folder, const std::unordered_set<int64_t>* named) {
    Dir dir(opendir(folder.c_str()));
    if (!dir) return false;
    while (struct dirent* e = readdir(dir.get())) {
        if (isDotOrDotDot(e->d_name)) continue;
        std::string path = joined(folder, e->d_name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && isBlockObjectName(e->d_name) &&
            (!named || named->count(blockIdOfName(e->d_name))))
            return true;
        if (S_ISDIR(st.st_mode) && holdsObject(path, named)) return true;
    }
    return false;
}

// The deletions of one planned path that spare every block object a vault
// database names: the path itself, or, for a folder that holds one, its
// other entries one by one. *spared counts the objects kept.
void deletionsSparingNamed(const std::string& path, const std::unordered_set<int64_t>& named,
                           std::vector<std::string>* kept, uint64_t* spared) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    std::string name = path.substr(path.rfind('/') + 1);
    if (S_ISREG(st.st_mode) && isBlockObjectName(name) && named.count(blockIdOfName(name))) {
        (*spared)++;
        return;
    }
    if (!S_ISDIR(st.st_mode) || !holdsObject(path, &named)) {
        kept->push_back(path);
        return;
    }
    Dir dir(opendir(path.c_str()));
    if (!dir) return;
    while (struct dirent* e = readdir(dir.get())) {
        if (isDotOrDotDot(e->d_name)) continue;
        deletionsSparingNamed(joined(path, e->d_name), named, kept, spared);
    }
}

// Takes out of the plan every block object that a vault database names,
// read now, when the deletions are about to be made: the local vault may
// have lost an object that the mirror holds, and the mirror's copy is then
// the one left. false when the names could not be read (nothing may go).
bool spareNamedObjects(EngineContext* ctx, const std::string& mirror, PrunePlan* plan) {
    std::unordered_set<int64_t> named;
    if (!collectInstallationReferences(ctx, &named)) return false;
    std::vector<std::string> kept;
    uint64_t spared = 0;
    for (const std::string& path : plan->paths) deletionsSparingNamed(path, named, &kept, &spared);
    plan->paths.swap(kept);
    if (spared == 0) return true;
    plan->doomedFiles = plan->doomedFiles > spared ? plan->doomedFiles - spared : 0;
    logMessage(nullptr, LOG_WARNING,
               "Kept %llu block objects in auxiliary vault [%s] that the local vault lacks: a vault database still "
               "names them",
               (ull)spared, mirror.c_str());
    return true;
}

}  // namespace

int mirrorFolder(EngineContext* ctx, const std::string& source, const std::string& mirror, uint64_t* counter) {
    struct stat st;
    if (lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 2;
    Dir dir(opendir(source.c_str()));
    if (!dir) return 13;
    if (int rc = mirrorFolderAt(mirror); rc != 0) return rc;
    errno = 0;
    while (struct dirent* e = readdir(dir.get())) {
        if (isDotOrDotDot(e->d_name)) continue;
        if (stopRequested(ctx)) return 0;
        countEntry(ctx, counter, "Synchronizing auxiliary, processed %llu files");
        std::string from = joined(source, e->d_name);
        std::string to = joined(mirror, e->d_name);
        struct stat entry;
        if (lstat(from.c_str(), &entry) != 0) continue;  // gone meanwhile
        int rc = 0;
        if (S_ISDIR(entry.st_mode))
            rc = mirrorFolder(ctx, from, to, counter);
        else if (S_ISLNK(entry.st_mode))
            rc = mirrorLink(from, to);
        else if (S_ISREG(entry.st_mode) && !isEngineTempName(e->d_name))
            // A temporary file (a download a killed run left) is no vault
            // content: the clean-up removes it, and the mirror never holds it.
            rc = mirrorFile(from, entry, to);
        if (rc != 0) return rc;
        errno = 0;
    }
    return errno != 0 ? -1 : 0;
}

int pruneMirrorFolder(EngineContext* ctx, const std::string& mirror, const std::string& reference, uint64_t* counter) {
    struct stat st;
    if (lstat(mirror.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 2;
    PrunePlan plan;
    if (int rc = planPrune(ctx, mirror, reference, counter, &plan); rc != 0) return rc;
    if (plan.paths.empty()) return 0;
    // A local vault that is missing or holds no block at all is one that is
    // not there (an unmounted disk whose folders the run made again, say),
    // not one that was emptied: the mirror is then the copy to keep.
    if (!holdsObject(reference, nullptr)) {
        logMessage(nullptr, LOG_ERROR,
                   "Refusing to remove the contents of auxiliary vault [%s]: the local vault [%s] is missing or holds "
                   "no block",
                   mirror.c_str(), reference.c_str());
        return PRUNE_REFUSED;
    }
    if (!spareNamedObjects(ctx, mirror, &plan)) {
        logMessage(nullptr, LOG_ERROR,
                   "Refusing to remove anything from auxiliary vault [%s]: the blocks the vault databases name "
                   "could not be read",
                   mirror.c_str());
        return PRUNE_REFUSED;
    }
    if (!withinDeletionLimit(ctx, plan.doomedFiles, plan.files)) {
        logDeletionRefused(ctx, "files", mirror.c_str(), plan.doomedFiles, plan.files);
        return PRUNE_REFUSED;
    }
    for (const std::string& path : plan.paths) {
        if (stopRequested(ctx)) break;
        if (ctx->debug) logMessage(nullptr, LOG_SYNC, "DELETE (%ld) file [%s]", 2L, path.c_str());
        if (int rc = removeEntry(path); rc != 0) return rc;
    }
    return 0;
}

int mirrorLocalAndAuxiliary(EngineContext* ctx) {
    if (!localVaultNow(ctx) || !auxiliaryNow(ctx) || ctx->vault.empty() || ctx->auxiliary.empty()) return 0;
    std::string local = strFormat("%s/%s", ctx->vault.c_str(), ctx->brand.c_str());
    std::string auxiliary = strFormat("%s/%s", ctx->auxiliary.c_str(), ctx->brand.c_str());
    status_session_stage(ctx, "Synchronizing local to auxiliary", 0);
    logMessage(nullptr, LOG_SYNC, "Synchronizing local [%s] to auxiliary [%s]", local.c_str(), auxiliary.c_str());
    uint64_t counter = 0;
    int rc = mirrorFolder(ctx, local, auxiliary, &counter);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR,
                   "Unable to sync contents of local vault [%s] to auxiliary vault [%s].  Microsoft Windows System "
                   "Error %ld encountered.",
                   local.c_str(), auxiliary.c_str(), (long)rc);
        return 3;
    }
    status_session_stage(ctx, "Synchronizing auxiliary to local", 0);
    logMessage(nullptr, LOG_SYNC, "Synchronizing auxiliary [%s] to local [%s]", auxiliary.c_str(), local.c_str());
    rc = pruneMirrorFolder(ctx, auxiliary, local, &counter);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR,
                   "Unable to sync contents of auxiliary vault [%s] to local vault [%s].  Microsoft Windows System "
                   "Error %ld encountered.",
                   auxiliary.c_str(), local.c_str(), (long)rc);
        return 4;
    }
    return 0;
}
