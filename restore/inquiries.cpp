// "-contains", "-history", the catalogue's path style, alias files, and
// the metadata of restored files and links.
#include "restore/inquiries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "catalogue/fsdb.h"
#include "catalogue/sqldb.h"
#include "catalogue/versions.h"
#include "foundation/links.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/text.h"

namespace {

// A name between the listing's double quotes: as the log writes it (a
// backslash as \x5C), and a double quote as \x22, so that the quotes around
// it end where the name does.
std::string quotedListingName(const std::string& name) {
    // The quotes are replaced after loggedName has run. The other way round, the backslash of an
    // inserted \x22 would itself be turned into \x5C.
    std::string logged = loggedName(name), out;
    out.reserve(logged.size());
    for (char c : logged) {
        if (c == '"')
            out += "\\x22";
        else
            out += c;
    }
    return out;
}

void reportDumpFailure(int code) {
    logMessage(nullptr, LOG_FATAL, "Internal error (SQL %d - 3) encountered in fs.db when dumping files; %s", code,
               databaseFailureText(nullptr, code).c_str());
}

// The Files lines of "-history": restorable versions as "File", the others
// as "Not Present". 0, or -3 when the statement failed.
int dumpFiles(DbHandles* databases, const RunState* run, bool restorable, const char* heading,
              const char* debugTitle) {
    logMessage(nullptr, LOG_DEBUG, "%s: %s", debugTitle, listedVersionsText(restorable).c_str());
    std::string path;
    int rc = forEachListedVersion(databases, restorable, [&](const CataloguedVersion& v) {
        if (stopRequested(run)) return false;
        // A version whose path cannot be built is left out and the walk goes on, so one broken row
        // neither ends the listing nor changes the result.
        if (getFileFullPathFSDB(databases, &path, v.dirID, v.fileID) != 0) return true;
        std::string backup = formatVersionDate(v.backupDate, v.btime);
        std::string modified = formatVersionDate(v.date, v.mtime);
        std::string deleted = formatCatalogueDate(v.deleteDate);
        // The trailing comma leaves the eighth field empty, where a link row puts its target, so
        // both kinds of row have the same number of fields.
        printf("%s, %s, \"%s\", %llu, %s, %s, %lld, \n", heading, backup.c_str(), quotedListingName(path).c_str(),
               (unsigned long long)v.bytes, modified.c_str(), deleted.c_str(), (long long)v.inodeID);
        return true;
    });
    if (rc == 0) return 0;
    reportDumpFailure(rc);
    return -3;
}

int dumpLinks(DbHandles* databases, const RunState* run) {
    logMessage(nullptr, LOG_DEBUG, "Dumping links: %s", listedLinksText().c_str());
    std::string path;
    int rc = forEachListedLink(databases, [&](const CataloguedLink& l) {
        if (stopRequested(run)) return false;
        // An empty path is skipped as well as a failed lookup, as SelectedRows::take does for
        // links when restoring.
        if (getLinkFullPathFSDB(databases, &path, l.dirID, l.linkID) != 0 || path.empty()) return true;
        std::string backup = formatVersionDate(l.backupDate, l.btime);
        std::string modified = formatVersionDate(l.date, l.mtime);
        std::string deleted = formatCatalogueDate(l.deleteDate);
        printf("Link, %s, \"%s\", %llu, %s, %s, %lld, \"%s\"\n", backup.c_str(), quotedListingName(path).c_str(),
               0ULL, modified.c_str(), deleted.c_str(), 0LL, quotedListingName(l.target).c_str());
        return true;
    });
    if (rc == 0) return 0;
    reportDumpFailure(rc);
    return -3;
}

// The owner a restored entry gets: the recorded ids, else the word's, else
// none (-1 leaves it as it is).
void restoredOwner(const RestoredMetadata& meta, uid_t* uid, gid_t* gid) {
    // Each id is settled separately: a recorded uid of 501 with gid -1 and a word holding gid 20
    // gives 501:20. A recorded 0 counts as recorded. With both ids at -1 and a zero word, both
    // results are -1 and the callers skip the change of owner.
    uint32_t wordUid = 0, wordGid = 0, mode = 0;
    unpackPermissionWord(meta.permission, &wordUid, &wordGid, &mode);
    *uid = meta.uid >= 0 ? (uid_t)meta.uid : meta.permission ? (uid_t)wordUid : (uid_t)-1;
    *gid = meta.gid >= 0 ? (gid_t)meta.gid : meta.permission ? (gid_t)wordGid : (gid_t)-1;
}

void restoredTimes(const RestoredMetadata& meta, struct timespec times[2]) {
    int64_t seconds = 0;
    long nanoseconds = 0;
    restoredModificationTime(meta, &seconds, &nanoseconds);
    // UTIME_OMIT makes the system ignore this entry's seconds and keep the access time; only the
    // second entry, the modification time, is applied.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t)seconds;
    times[1].tv_nsec = nanoseconds;
}

}  // namespace

int findInBackup(DbHandles* databases, const RunState* run, const char* text) {
    int result = 0;
    int rc = forEachEntryNamedLike(databases, text ? text : "", [&](const NamedEntry& e) {
        if (stopRequested(run)) {
            result = -2;
            return false;
        }
        // A folder row carries its whole path, while a file row has only its name and dirID, so
        // the folder of each file is looked up separately.
        if (e.type == 0) {
            printf("Folder(\"%s\");\n", quotedListingName(e.path).c_str());
            return true;
        }
        std::string folder;
        if (!folderPathOf(databases, e.dirID, &folder)) {
            result = -2;
            return false;
        }
        // No separator is added here, so the folder's path has to bring its own trailing one.
        printf("File(\"%s\");\n", quotedListingName(folder + e.name).c_str());
        return true;
    });
    fflush(stdout);
    // A -2 set inside the callback is kept; the statement's code counts only when the callback
    // reported nothing itself.
    if (rc != 0 && result == 0) result = -3;
    return result;
}

int restorableFiles(DbHandles* databases, const RunState* run) {
    logMessage(nullptr, LOG_DEBUG, "restorableFiles()");
    printf("Type, Backup-Date, Path, Bytes, Modify-Date, Modify-Date, Link-Target, InodeID\n");
    int result = dumpLinks(databases, run);
    // A failure among the links does not keep the files from being listed, but its -3 stays in
    // result even if they succeed. A failure in the first file pass skips the "Not Present" pass.
    if (!stopRequested(run)) {
        int files = dumpFiles(databases, run, true, "File", "Dumping files");
        if (files != 0) result = files;
        else if (!stopRequested(run)) {
            int rest = dumpFiles(databases, run, false, "\"Not Present\"", "Dumping unrestorable files");
            if (rest != 0) result = rest;
        }
    }
    fflush(stdout);
    logMessage(nullptr, LOG_DEBUG, "DUMP: dump finished");
    return result;
}

int catalogPathStyle(DbHandles* databases) {
    int style = PATH_STYLE_UNKNOWN;
    int rc = forEachRootFolderPath(databases, [&](const std::string& path) {
        // Every root folder is visited and the last one that starts with a slash or a backslash
        // decides. A root such as "C:" starts with neither and leaves the style unchanged.
        if (!path.empty() && path[0] == '/') style = PATH_STYLE_POSIX;
        else if (!path.empty() && path[0] == '\\') style = PATH_STYLE_WINDOWS;
        return true;
    });
    // A style found before the walk failed is dropped, since the remaining roots were not seen.
    return rc == 0 ? style : PATH_STYLE_UNKNOWN;
}

int restoreAliasFile(const char* aliasTarget, const char* restorePath, const char* restoreLocation) {
    std::string target = aliasTarget ? aliasTarget : "";
    // The check for an empty target also protects substr(1) below, which throws on an empty
    // string.
    if (!target.empty() && restoreLocation && *restoreLocation) {
        // The first character of the stored target is dropped before joining: "/Volumes/Out/" and
        // "/Users/a.txt" give "/Volumes/Out/Users/a.txt".
        std::string candidate = std::string(restoreLocation) + target.substr(1);
        if (targetExists(candidate.c_str())) target = candidate;
    }
    return writeAliasFile(target.c_str(), restorePath ? restorePath : "");
}

void restoredModificationTime(const RestoredMetadata& meta, int64_t* seconds, long* nanoseconds) {
    if (meta.mtime != 0) {
        int64_t ticks = meta.mtime - FILETIME_UNIX_EPOCH;
        int64_t whole = ticks / TICKS_PER_SECOND, rest = ticks % TICKS_PER_SECOND;
        // Division truncates toward zero, so times before 1970 leave a negative rest, which
        // tv_nsec may not hold. One tick before 1970 gives whole 0 and rest -1, which become -1
        // second and 999999900 nanoseconds.
        if (rest < 0) {
            rest += TICKS_PER_SECOND;
            whole -= 1;
        }
        *seconds = whole;
        *nanoseconds = (long)(rest * 100);
        // The modify date keeps the exact nanoseconds in its low 32 bits;
        // they refine the ticks (100 ns) when both name the same instant.
        int64_t exact = (int64_t)((uint64_t)meta.date & 0xFFFFFFFFu);
        // With 123456700 from the ticks, a low half of 123456789 is taken, while 123456800 belongs
        // to the next tick and is ignored. The window also keeps the result below one second
        // whatever the low bits hold.
        if (exact >= *nanoseconds && exact < *nanoseconds + 100) *nanoseconds = (long)exact;
        return;
    }
    *seconds = fileTimeToTime(&meta.date);
    *nanoseconds = 0;
}

// The mask drops the set-id and sticky bits: 0104755 becomes 0755. Only a wholly zero word gives
// 0660; a word with an owner but no mode bits gives mode 0.
mode_t restoredFileMode(const RestoredMetadata& meta) {
    return meta.permission ? (mode_t)(meta.permission & 0777) : 0660;
}

// Call this once the content is written, because a later write would move the modification time
// again. Failures here are not returned, so the caller still counts the file as restored.
void applyRestoredFileMetadata(int fd, const RestoredMetadata& meta, int setTime, const MadeFileFacts* madeAs) {
    uid_t uid;
    gid_t gid;
    restoredOwner(meta, &uid, &gid);
    // An id of -1 tells fchown to leave that half alone, so a single known id is enough to make
    // the call worthwhile.
    bool ownerToSet = uid != (uid_t)-1 || gid != (gid_t)-1;
    if (ownerToSet && madeAs)
        ownerToSet = (uid != (uid_t)-1 && uid != madeAs->uid) || (gid != (gid_t)-1 && gid != madeAs->gid);
    // Owner first: a change of owner clears the set-id bits of the mode.
    if (ownerToSet && fchown(fd, uid, gid) != 0)
        logMessage(nullptr, LOG_DEBUG, "could not give a restored file the owner %ld:%ld (errno %d)", (long)uid,
                   (long)gid, errno);
    mode_t mode = restoredFileMode(meta);
    // A refused mode is ignored on purpose: the negation before the void cast only quiets the
    // unused-result warning.
    if (!madeAs || madeAs->mode != mode) (void)!fchmod(fd, mode);
    if (setTime) {
        struct timespec times[2];
        restoredTimes(meta, times);
        (void)!futimens(fd, times);
    }
}

// Creating or renaming entries in a folder changes its modification time, so restoreFolderTimes
// calls this only after files and links are in place.
void applyRestoredFolderTime(int folderFd, const RestoredMetadata& meta) {
    struct timespec times[2];
    restoredTimes(meta, times);
    if (futimens(folderFd, times) != 0)
        logMessage(nullptr, LOG_DEBUG, "could not give a restored folder its time (errno %d)", errno);
}

void applyRestoredLinkMetadata(int folderFd, const char* name, const RestoredMetadata& meta, int setTime) {
    uid_t uid;
    gid_t gid;
    restoredOwner(meta, &uid, &gid);
    // The link is addressed by folder and name, and without AT_SYMLINK_NOFOLLOW the owner would go
    // to the file it points to. restoreLinkRow fills in no separate ids, so for its links the
    // permission word decides.
    if ((uid != (uid_t)-1 || gid != (gid_t)-1) && fchownat(folderFd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
        logMessage(nullptr, LOG_DEBUG, "could not give a restored link the owner %ld:%ld (errno %d)", (long)uid,
                   (long)gid, errno);
    if (setTime) {
        struct timespec times[2];
        restoredTimes(meta, times);
        (void)!utimensat(folderFd, name, times, AT_SYMLINK_NOFOLLOW);
    }
}
