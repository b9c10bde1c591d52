// File records: inode facts, hashes and signatures of executables, folder
// chains and users, and the pool of workers that fingerprints files.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/sha256.h"
#include "foundation/text.h"
#include "monitor/monitor_int.h"
#include "sysdeps/codesign.h"

// One mutex per table, held across a lookup and the write that follows it. The functions here hold
// one of them at a time, which rules out a deadlock between them; keep it that way when adding a
// step.
MonitorLocks monitorLocks;

namespace {

constexpr size_t HASH_PIECE = 4194304;
constexpr int64_t HASH_SIZE_LIMIT = 8589934592LL;  // files of 8 GiB and more are not hashed
constexpr size_t VERIFY_TEXT_LIMIT = 32766;
constexpr size_t INFO_TEXT_LIMIT = 131067;
// Applies to StartFingerprint calls with a limit of 0.
constexpr size_t QUEUE_LIMIT = 4096;
constexpr unsigned MAX_WORKERS = 8;


// The folder that holds the entry: the path up to the last '/' before its
// final character ("/a/b/" and "/a/b" both give "/a/"); empty when there is
// no such '/'.
std::string folderPart(const std::string& path) {
    // Keeps size() - 2 from wrapping around for a text of no or one character, so "/" has no
    // folder part.
    if (path.size() < 2) return std::string();
    size_t slash = path.rfind('/', path.size() - 2);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// When lstat fails the record keeps its defaults, with exists false. A folder leaves inode and
// size at their defaults too.
void readFileFacts(FileRecord* r) {
    struct stat st;
    if (lstat(r->path.c_str(), &st) != 0) return;
    r->exists = true;
    r->uid = st.st_uid;
    r->gid = st.st_gid;
    r->mode = st.st_mode;
    r->mtime = st.st_mtime != 0 ? (int64_t)st.st_mtime : (int64_t)time(nullptr);
    r->folder = S_ISDIR(st.st_mode);
    if (!r->folder) {
        r->inode = (int64_t)st.st_ino;
        r->size = (int64_t)st.st_size;
    }
}

std::string userName(uint32_t uid) {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    // An unknown uid gives an empty name. The result points into buf, and it is copied into the
    // returned string before buf is destroyed.
    return getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found ? found->pw_name : "";
}

std::string groupName(uint32_t gid) {
    struct group gr, *found = nullptr;
    std::vector<char> buf(16384);
    return getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found ? found->gr_name : "";
}

void removeAll(std::string* text, const std::string& what) {
    // An empty text is found at each position and erasing it removes nothing, so the loop below
    // would not end.
    if (what.empty()) return;
    for (size_t at = text->find(what); at != std::string::npos; at = text->find(what, at)) text->erase(at, what.size());
}

void cut(std::string* text, size_t limit) {
    if (text->size() > limit) text->resize(limit);
}

// On failure the record keeps the hash fields it came with. Otherwise one digest gives both the
// hex text and the numeric id.
void hashExecutable(FileRecord* record) {
    uint8_t digest[32];
    if (fileSha256(record->path.c_str(), digest) != 0) return;
    record->sha256 = digestToHex(digest);
    record->sum256 = digestToId(digest);
}

MonitorInodeRow inodeRowOf(const FileRecord& r, int64_t userID) {
    MonitorInodeRow row;
    row.inodeID = r.inode;
    row.sum256 = r.sum256;
    row.sha256 = r.sha256;
    row.userID = userID;
    row.mode = r.mode;
    row.bytes = r.size;
    row.mtime = r.mtime;
    row.type = r.folder ? 1 : 0;
    return row;
}

// Whether the stored inode differs from the record (no row counts as a
// difference).
bool inodeChanged(const FileRecord& r, int64_t userID, MonitorDb* db) {
    std::lock_guard<std::mutex> lock(monitorLocks.inodes);
    MonitorInodeRow stored;
    std::string failed;
    int rc = findMonitorInode(db, r.inode, &stored, &failed);
    if (isLookupFailure(rc)) printf("ERROR-FP-1 %d QUERY [%s]\n", rc, loggedName(failed).c_str());
    // Size, time, owner and mode decide; the hash is not compared, because avoiding the hashing is
    // the purpose of this test. A failed lookup counts as changed.
    return rc != FOUND_ROW || stored.bytes != r.size || stored.mtime != r.mtime || stored.userID != userID ||
           stored.mode != (int64_t)r.mode;
}

void writeInode(const FileRecord& r, int64_t userID, MonitorDb* db) {
    std::lock_guard<std::mutex> lock(monitorLocks.inodes);
    MonitorInodeRow stored;
    std::string failed;
    // Looked up again because the lock was free while the file was being hashed, and another
    // thread may have inserted the row since inodeChanged ran.
    int found = findMonitorInode(db, r.inode, &stored, &failed);
    MonitorInodeRow row = inodeRowOf(r, userID);
    if (found == FOUND_ROW) {
        int rc = updateMonitorInode(db, row, &failed);
        if (rc != 0) printf("ERROR-FP-3 %d UPDATE inodeID=%lld [%s] [%s]\n", rc,
                            (long long)r.inode, loggedName(r.path).c_str(), loggedName(failed).c_str());
    } else {
        int rc = insertMonitorInode(db, row, &failed);
        if (rc != 0) printf("ERROR-FP-2 %d INSERT inodeID=%lld [%s] [%s]\n", rc,
                            (long long)r.inode, loggedName(r.path).c_str(), loggedName(failed).c_str());
    }
}

void writeFileRow(const FileRecord& r, int64_t dirID, MonitorDb* db) {
    std::lock_guard<std::mutex> lock(monitorLocks.files);
    std::string failed;
    // The key is the path's id together with the inode, so a path that comes to hold a different
    // inode gets a further row. A row already there is left as it is.
    int rc = findMonitorFile(db, r.fileID, r.inode, &failed);
    if (rc == FOUND_ROW) return;
    if (isLookupFailure(rc)) printf("ERROR-FP-4 %d QUERY [%s] [%s]\n", rc, loggedName(r.path).c_str(),
                                    loggedName(failed).c_str());
    MonitorFileRow row;
    row.fileID = r.fileID;
    row.dirID = dirID;
    row.name = r.name;
    row.dir = r.folder ? folderPart(r.path) : std::string();
    row.inodeID = r.inode;
    row.codesignID = r.codesignID;
    row.type = r.folder ? 1 : 0;
    rc = insertMonitorFile(db, row, &failed);
    if (rc != 0) printf("ERROR-FP-6 %d INSERT inodeID=%lld [%s] [%s]\n", rc,
                            (long long)r.inode, loggedName(r.path).c_str(), loggedName(failed).c_str());
}

void writeFolderInode(const std::string& folder, const struct stat& st, int64_t userID, MonitorDb* db) {
    std::lock_guard<std::mutex> lock(monitorLocks.inodes);
    MonitorInodeRow stored;
    std::string failed;
    int rc = findMonitorInode(db, (int64_t)st.st_ino, &stored, &failed);
    if (isLookupFailure(rc)) printf("ERROR-ID-3 %d QUERY [%s]\n", rc, loggedName(failed).c_str());
    MonitorInodeRow row;
    row.inodeID = (int64_t)st.st_ino;
    row.userID = userID;
    row.mode = st.st_mode;
    row.bytes = (int64_t)st.st_size;
    row.mtime = (int64_t)st.st_mtime;
    row.type = 1;
    // An unchanged folder causes no write, which matters because RecordFolder visits the whole
    // chain above each file.
    if (rc == FOUND_ROW && stored.bytes == row.bytes && stored.mtime == row.mtime && stored.mode == row.mode) return;
    rc = rc == FOUND_ROW ? updateMonitorInode(db, row, &failed) : insertMonitorInode(db, row, &failed);
    if (rc != 0) printf("ERROR-ID-5 %d INSERT [%s] [%s]\n", rc, loggedName(folder).c_str(), loggedName(failed).c_str());
}

// ---- The worker pool ----

struct FingerprintJob {
    FileRecord record;
    MonitorDb* db = nullptr;
};

// The mutex guards all the other fields. Workers waiting for jobs and callers waiting for room
// share one condition variable, so changes are announced with notify_all; notify_one could wake
// the wrong kind of waiter.
struct FingerprintPool {
    std::mutex mutex;  // the running-job count's lock
    std::condition_variable changed;
    std::deque<FingerprintJob> queue;
    // Paths of the queued and running jobs; StartFingerprint uses it to leave out a path that is
    // already being handled.
    std::set<std::string> outstandingPaths;
    size_t running = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    // The caller must hold the mutex, as the two numbers change together.
    size_t outstanding() const { return queue.size() + running; }
};

FingerprintPool pool;

// Holds the pool's lock except while a file is being fingerprinted, so the workers do their slow
// part side by side.
void workerLoop() {
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        pool.changed.wait(lock, [] { return pool.stopping || !pool.queue.empty(); });
        if (pool.queue.empty()) return;  // stopping, and nothing left
        FingerprintJob job = std::move(pool.queue.front());
        pool.queue.pop_front();
        // Raised under the same lock that removed the job from the queue, so outstanding() does
        // not drop in between and WaitForFingerprints cannot return too early.
        pool.running++;
        lock.unlock();
        // Copied because the record is moved away on the next line and the path is needed
        // afterwards.
        std::string path = job.record.path;
        FingerprintFile(std::move(job.record), job.db);
        lock.lock();
        pool.running--;
        pool.outstandingPaths.erase(path);
        pool.changed.notify_all();
    }
}

// Starts the workers on first use. False when none could be started.
bool ensureWorkers() {
    // The caller holds the pool's mutex, so two callers cannot both start the workers.
    if (!pool.workers.empty()) return true;
    // hardware_concurrency may return 0 when the number is unknown, which gives 2 workers; 16
    // gives 8.
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, MAX_WORKERS);
    for (unsigned i = 0; i < count; i++) {
        try {
            pool.workers.emplace_back(workerLoop);
        } catch (const std::system_error&) {
            // Fewer workers than wanted will do, as long as there is at least one.
            break;
        }
    }
    return !pool.workers.empty();
}

}  // namespace

// The id depends on the text alone, so it can be worked out before any row exists, and two threads
// get the same id for one path.
int64_t IdFromText(const std::string& text) {
    uint8_t digest[32];
    sha256Buffer(text.data(), text.size(), digest);
    return digestToId(digest);
}

// The digest is zeroed first and again after a read error, so no partial hash gets out. A path
// that lstat cannot find returns 0 with the zeroed digest; a file that cannot be opened or read,
// or is not a regular one, returns -1.
int fileSha256(const char* path, uint8_t digest[32]) {
    memset(digest, 0, 32);
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    // Never blocks on a FIFO or a device that a launch list might name.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // Checks the opened descriptor and not the path, which could name something else by now.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    Sha256Context ctx;
    sha256Init(&ctx);
    std::vector<uint8_t> piece(HASH_PIECE);
    for (;;) {
        ssize_t n = read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            memset(digest, 0, 32);
            return -1;
        }
        if (n == 0) break;
        // The cast cannot lose anything, as one read returns at most the 4 MiB of a piece.
        sha256Update(&ctx, piece.data(), (uint32_t)n);
    }
    close(fd);
    sha256Final(&ctx, digest);
    return 0;
}

void MakeFileRecord(FileRecord* record, const std::string& path, bool executable) {
    *record = FileRecord();
    record->path = path.substr(0, MONITOR_PATH_LIMIT);
    // Leaves a closing '/' out of the search so that the name is not empty: "/a/b" gives "b" and
    // "/a/b/" gives "b/". For "/" alone the name is empty, and FingerprintFile skips such a
    // record.
    size_t end = record->path.size() > 1 && record->path.back() == '/' ? record->path.size() - 1 : record->path.size();
    size_t slash = end > 0 ? record->path.rfind('/', end - 1) : std::string::npos;
    record->name = slash == std::string::npos ? record->path : record->path.substr(slash + 1);
    struct stat st;
    // stat follows links, so a link to a folder also gets the '/'. This must come before the id is
    // made, so that a folder has the same id with or without the slash in the given path.
    if (!record->path.empty() && record->path.back() != '/' && stat(record->path.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
        record->path += '/';
    record->fileID = IdFromText(record->path);
    record->executable = executable;
    readFileFacts(record);
}

// Takes the record by value because the hash and signature id are filled in on the way. Runs on a
// worker, or directly on the thread of a caller that needs the rows at once.
void FingerprintFile(FileRecord record, MonitorDb* db) {
    if (record.path.empty() || record.name.empty()) return;
    // A file that is gone keeps its name: a Files row without an inode.
    if (record.exists) {
        int64_t userID = RecordUser(record.uid, record.gid, db);
        // An unchanged inode skips the hashing and the signature check, the slow part of the work.
        if (inodeChanged(record, userID, db)) {
            if (record.executable && !record.folder && record.size < HASH_SIZE_LIMIT) {
                hashExecutable(&record);
                record.codesignID = RecordCodeSignature(record, db);
            }
            // Comes after the hashing so that the stored row carries the new digest.
            writeInode(record, userID, db);
        }
    }
    // The parent chain is recorded first, since the file's row needs its folder's id.
    int64_t dirID = RecordFolder(folderPart(record.path), db);
    writeFileRow(record, dirID, db);
}

// Expects a path ending in '/' and works from the top down: "/a/b/" first records "/a/", whose
// parent "/" is 0. The id returned is the one MakeFileRecord gives the same folder.
int64_t RecordFolder(const std::string& folder, MonitorDb* db) {
    if (folder.empty() || folder == "/") return 0;
    int64_t fileID = IdFromText(folder);
    std::string parent = folderPart(folder);
    if (parent.empty()) return fileID;
    std::string own = folder.substr(parent.size());
    // The recursion must stay above the files lock taken below; that mutex is not recursive, and
    // the inner call locks it too.
    int64_t dirID = RecordFolder(parent, db);
    struct stat st = {};
    lstat(folder.c_str(), &st);
    int64_t userID = RecordUser(st.st_uid, st.st_gid, db);
    writeFolderInode(folder, st, userID, db);

    std::lock_guard<std::mutex> lock(monitorLocks.files);
    std::string failed;
    int rc = findMonitorFile(db, fileID, (int64_t)st.st_ino, &failed);
    if (rc == FOUND_ROW) return fileID;
    if (isLookupFailure(rc)) printf("ERROR-ID-1 %d QUERY [%s]\n", rc, loggedName(failed).c_str());
    MonitorFileRow row;
    row.fileID = fileID;
    row.dirID = dirID;
    row.name = own;
    row.dir = parent;
    row.inodeID = (int64_t)st.st_ino;
    row.type = 1;
    rc = insertMonitorFile(db, row, &failed);
    if (rc != 0) printf("ERROR-ID-6 %d INSERT [%s] [%s]\n", rc, loggedName(folder).c_str(), loggedName(failed).c_str());
    return fileID;
}

int64_t RecordUser(uint32_t uid, uint32_t gid, MonitorDb* db) {
    MonitorUserRow row;
    // The uid fills the upper 32 bits and the gid the lower: uid 1 with gid 2 gives 4294967298.
    row.userID = (int64_t)(((uint64_t)uid << 32) + gid);
    std::lock_guard<std::mutex> lock(monitorLocks.users);
    std::string failed;
    int rc = findMonitorUser(db, row.userID, &failed);
    if (rc == FOUND_ROW) return row.userID;
    if (isLookupFailure(rc)) printf("ERROR-UP-1 %d QUERY [%s]\n", rc, loggedName(failed).c_str());
    row.uid = uid;
    row.gid = gid;
    // The names are looked up for a new row and not on the frequent path where the user is already
    // known.
    row.uname = userName(uid);
    row.gname = groupName(gid);
    rc = insertMonitorUser(db, row, &failed);
    if (rc != 0) printf("ERROR-UP-3 %d INSERT [%s]\n", rc, loggedName(failed).c_str());
    return row.userID;
}

// Moves *from to the start of the value, so calling again with the same key finds the next
// occurrence. When the key is absent, *from stays put and the result is empty.
std::string ValueAfterKey(const std::string& text, const std::string& key, size_t* from) {
    size_t at = text.find(key, *from);
    if (at == std::string::npos) return std::string();
    size_t start = at + key.size();
    size_t end = text.find_first_of("\r\n", start);
    *from = start;
    return text.substr(start, (end == std::string::npos ? text.size() : end) - start);
}

int64_t RecordCodeSignature(const FileRecord& record, MonitorDb* db) {
    if (record.path.empty()) return 0;
    // Done before the lock is taken, so one slow check does not hold up other threads at the
    // signatures table.
    CodeSignatureTexts texts = checkCodeSignature(record.path);
    // The path is taken out so that the same signature found at two places gives the same text and
    // therefore the same id.
    removeAll(&texts.verify, record.path + ": ");
    cut(&texts.verify, VERIFY_TEXT_LIMIT);
    cut(&texts.info, INFO_TEXT_LIMIT);
    MonitorSignatureRow row;
    // The sum is made unsigned because it may wrap around, which is undefined for signed numbers.
    row.codesignID = (int64_t)((uint64_t)IdFromText(texts.info) + (uint64_t)IdFromText(texts.verify));
    if (row.codesignID == 0) return 0;

    std::lock_guard<std::mutex> lock(monitorLocks.signatures);
    std::string failed;
    int rc = findMonitorSignature(db, row.codesignID, &failed);
    if (rc == FOUND_ROW) return row.codesignID;
    if (isLookupFailure(rc)) printf("ERROR-CS-1 %d QUERY [%s]\n", rc, loggedName(failed).c_str());
    size_t from = 0;
    row.identifier = ValueAfterKey(texts.info, "Identifier=", &from);
    // The search starts again from the top for each key, so the order of the lines in the text
    // does not matter.
    from = 0;
    row.timestamp = ValueAfterKey(texts.info, "Timestamp=", &from);
    from = 0;
    row.infoplist = ValueAfterKey(texts.info, "Info.plist", &from);
    // Drops the one character that follows the key, since the key is searched for without a
    // separator.
    if (!row.infoplist.empty()) row.infoplist.erase(0, 1);
    from = 0;
    row.teamidentifier = ValueAfterKey(texts.info, "TeamIdentifier=", &from);
    from = 0;
    // Here from is not reset between turns, so the entries receive successive authorities; those
    // beyond the last one found stay empty.
    for (std::string& authority : row.authority) authority = ValueAfterKey(texts.info, "Authority=", &from);
    row.valid = texts.verify.find("valid on disk") != std::string::npos;
    row.satisfies = texts.verify.find("satisfies its Designated Requirement") != std::string::npos;
    row.verify = texts.verify;
    row.info = texts.info;
    rc = insertMonitorSignature(db, row, &failed);
    if (rc != 0) printf("ERROR-CS-3 %d INSERT [%s]\n", rc, loggedName(failed).c_str());
    return row.codesignID;
}

void StartFingerprint(const FileRecord& record, MonitorDb* db, int limit) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    if (limit > 0)
        pool.changed.wait(lock, [limit] { return pool.outstanding() <= (size_t)limit; });
    else
        pool.changed.wait(lock, [] { return pool.queue.size() < QUEUE_LIMIT; });
    // Tested after the wait, because the lock is released while waiting and the set may have
    // changed.
    if (pool.outstandingPaths.count(record.path)) return;
    if (!ensureWorkers()) {
        // Without a worker the caller does the job itself. The lock is released first so that the
        // pool is not blocked for the length of a fingerprint.
        lock.unlock();
        printf("ERROR launch [%s]\n", loggedName(record.path).c_str());
        FingerprintFile(record, db);
        return;
    }
    pool.queue.push_back({record, db});
    pool.outstandingPaths.insert(record.path);
    pool.changed.notify_all();
}

void WaitForFingerprints(int limit) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    // A negative limit is taken as 0; cast to size_t unchanged, it would become a huge number and
    // the wait would end at once.
    pool.changed.wait(lock, [limit] { return pool.outstanding() <= (size_t)std::max(limit, 0); });
}

void StopFingerprintWorkers() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.stopping = true;
        // Leaves pool.workers empty, so a later StartFingerprint starts new workers. The threads
        // are joined outside the lock because they need it to finish; they first work off what is
        // still queued.
        workers.swap(pool.workers);
    }
    pool.changed.notify_all();
    for (std::thread& worker : workers) worker.join();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // Cleared after the joins: a worker that missed the flag would wait for jobs and its join
    // would not return.
    pool.stopping = false;
}
