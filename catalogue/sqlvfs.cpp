// The rollback journal's appends combined before they reach the kernel, and
// a database's pages read ahead when it is read in order.
//
// SQLite writes each page it keeps in a rollback journal as three writes
// (the page number, the page, its checksum), one after the other at the
// journal's end. A batch of the backup pass that changes thousands of
// pages of a large catalogue made three system calls of each: the larger
// the catalogue, the more pages a batch touches, and the journal's writes
// were most of the pass's database I/O at 200,000 files. This layer over
// SQLite's own file layer keeps a journal's appends in a buffer and hands
// them over in one write.
//
// What SQLite relies on holds: a buffer goes out before anything else is
// done with its journal (a read, a size asked, a truncation, a flush to
// disk, a close or a delete, a write elsewhere in the file), and before
// anything is written to, truncated or flushed in the database the journal
// belongs to, so that the kernel sees the journal's bytes before the pages
// they protect are overwritten, as it did write by write. A process that
// ends in between loses only appends no page depended on yet: as if it had
// ended before them. A write that fails when the buffer goes out is
// reported by the operation that sent it, and to the journal's own next
// operation.
//
// A table or an index walked whole (a count, a check, an index built) read
// each page with a read of its own, and once the catalogue outgrew the
// connection's page cache every walk read it all again from the kernel. A
// read that follows the one before it in a database takes the next pages
// along into a small buffer; see readDatabase for when that buffer holds.
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/sqldb_int.h"

namespace {

// Below glibc's threshold for mapping an allocation of its own: the
// buffer is made anew at each journal's open.
constexpr size_t COMBINED_BYTES = 64 * 1024;
constexpr const char JOURNAL_SUFFIX[] = "-journal";
// Sixteen pages of 4,096 bytes.
constexpr size_t READ_AHEAD_BYTES = 64 * 1024;
// How far a read may be from the one before it to count as following it.
constexpr sqlite3_int64 NEAR_BYTES = 32 * 1024;

sqlite3_vfs* lower = nullptr;
sqlite3_vfs combining;

struct CombinedFile;

// The open journals by the path of their database, each with its buffer.
std::mutex journalsMutex;
std::unordered_multimap<std::string, CombinedFile*> journalsByDatabase;

struct CombinedFile {
    sqlite3_file base;  // SQLite's view: methods of this layer
    bool journal = false;
    std::string databasePath;  // a journal's database
    std::string path;
    std::mutex bufferMutex;
    std::vector<char> buffer;
    sqlite3_int64 bufferStart = 0;
    int failed = SQLITE_OK;  // a write of the buffer that failed, not yet reported
    // A database's pages read ahead while its lock keeps other writers out.
    bool database = false;
    bool sharedMemory = false;  // WAL: others write while this file is locked
    int lockLevel = 0;
    std::vector<char> ahead;
    sqlite3_int64 aheadStart = 0;
    sqlite3_int64 lastReadStart = -1, lastReadEnd = -1;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

CombinedFile* combined(sqlite3_file* f) {
    return reinterpret_cast<CombinedFile*>(f);
}

// Hands the journal's buffer to the file below. SQLITE_OK or the failure,
// which the journal also keeps for its own next operation. Under the
// journal's bufferMutex.
int sendBufferLocked(CombinedFile* j) {
    if (j->buffer.empty()) return SQLITE_OK;
    sqlite3_file* r = j->real();
    int rc = r->pMethods->xWrite(r, j->buffer.data(), (int)j->buffer.size(), j->bufferStart);
    j->buffer.clear();
    if (rc != SQLITE_OK && j->failed == SQLITE_OK) j->failed = rc;
    return rc;
}

// Sends the buffer and reports a failure kept from an earlier send (once).
int sendBuffer(CombinedFile* j) {
    std::lock_guard<std::mutex> lock(j->bufferMutex);
    int rc = sendBufferLocked(j);
    int kept = j->failed;
    j->failed = SQLITE_OK;
    return rc != SQLITE_OK ? rc : kept;
}

// Sends the buffers of the journals of the database before its file is
// changed or flushed.
int sendJournalsOf(const std::string& databasePath) {
    std::lock_guard<std::mutex> lock(journalsMutex);
    int result = SQLITE_OK;
    auto range = journalsByDatabase.equal_range(databasePath);
    for (auto at = range.first; at != range.second; ++at) {
        std::lock_guard<std::mutex> bufferLock(at->second->bufferMutex);
        int rc = sendBufferLocked(at->second);
        if (result == SQLITE_OK) result = rc;
    }
    return result;
}

// What must go out before an operation that changes or flushes the file.
int beforeChange(CombinedFile* f) {
    return f->journal ? sendBuffer(f) : sendJournalsOf(f->path);
}

// What must go out before an operation that reads or asks about the file.
int beforeLook(CombinedFile* f) {
    return f->journal ? sendBuffer(f) : SQLITE_OK;
}

// True when the write was taken into the journal's buffer.
bool combine(CombinedFile* j, const void* data, int amount, sqlite3_int64 offset, int* rc) {
    std::lock_guard<std::mutex> lock(j->bufferMutex);
    bool follows = !j->buffer.empty() && offset == j->bufferStart + (sqlite3_int64)j->buffer.size();
    if (!follows || j->buffer.size() + (size_t)amount > COMBINED_BYTES) {
        *rc = sendBufferLocked(j);
        if (*rc != SQLITE_OK) {
            j->failed = SQLITE_OK;  // reported now
            return true;
        }
        if ((size_t)amount >= COMBINED_BYTES) return false;
        j->bufferStart = offset;
    }
    const char* bytes = static_cast<const char*>(data);
    j->buffer.insert(j->buffer.end(), bytes, bytes + amount);
    *rc = SQLITE_OK;
    return true;
}

int xClose(sqlite3_file* f) {
    CombinedFile* c = combined(f);
    int sent = c->journal ? sendBuffer(c) : SQLITE_OK;
    if (c->journal) {
        std::lock_guard<std::mutex> lock(journalsMutex);
        auto range = journalsByDatabase.equal_range(c->databasePath);
        for (auto at = range.first; at != range.second; ++at)
            if (at->second == c) {
                journalsByDatabase.erase(at);
                break;
            }
    }
    sqlite3_file* r = c->real();
    int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    c->~CombinedFile();
    return sent != SQLITE_OK ? sent : rc;
}

void forgetReadAhead(CombinedFile* c) {
    c->ahead.clear();
    c->lastReadStart = c->lastReadEnd = -1;
}

// Serves the read from the pages read ahead. True when it could.
bool readFromAhead(CombinedFile* c, void* data, int amount, sqlite3_int64 offset) {
    sqlite3_int64 end = c->aheadStart + (sqlite3_int64)c->ahead.size();
    if (c->ahead.empty() || offset < c->aheadStart || offset + amount > end) return false;
    memcpy(data, c->ahead.data() + (offset - c->aheadStart), (size_t)amount);
    return true;
}

// A read that follows the one before it in the file (a table or an index
// walked whole: a check, a count, an index built) takes the pages after it
// along, in one read instead of one each. Only while a lock keeps every
// other writer out of the file: its pages cannot change meanwhile but by
// this file's own writes, which forget them.
int readDatabase(CombinedFile* c, void* data, int amount, sqlite3_int64 offset) {
    sqlite3_file* r = c->real();
    bool steady = c->database && !c->sharedMemory && c->lockLevel >= SQLITE_LOCK_SHARED;
    if (!steady) return r->pMethods->xRead(r, data, amount, offset);
    if (readFromAhead(c, data, amount, offset)) {
        c->lastReadStart = offset;
        c->lastReadEnd = offset + amount;
        return SQLITE_OK;
    }
    // Pages are walked upwards, or downwards where a structure was built
    // from freed pages (the free list hands them out from the top), often a
    // few pages apart where two structures grew side by side.
    bool up = c->lastReadEnd >= 0 && offset >= c->lastReadEnd && offset - c->lastReadEnd < NEAR_BYTES;
    bool down = c->lastReadStart >= 0 && offset + amount <= c->lastReadStart &&
                c->lastReadStart - (offset + amount) < NEAR_BYTES;
    c->lastReadStart = offset;
    c->lastReadEnd = offset + amount;
    if ((!up && !down) || (size_t)amount >= READ_AHEAD_BYTES) return r->pMethods->xRead(r, data, amount, offset);
    sqlite3_int64 start = up ? offset : offset + amount - (sqlite3_int64)READ_AHEAD_BYTES;
    if (start < 0) start = 0;
    c->ahead.resize(READ_AHEAD_BYTES);
    int rc = r->pMethods->xRead(r, c->ahead.data(), (int)READ_AHEAD_BYTES, start);
    if (rc == SQLITE_OK) {
        c->aheadStart = start;
        memcpy(data, c->ahead.data() + (offset - start), (size_t)amount);
        return SQLITE_OK;
    }
    // The file ends within the span (or the read failed): the read as asked.
    c->ahead.clear();
    return r->pMethods->xRead(r, data, amount, offset);
}

int xRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    CombinedFile* c = combined(f);
    int rc = beforeLook(c);
    if (rc != SQLITE_OK) return rc;
    return readDatabase(c, data, amount, offset);
}

int xWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    CombinedFile* c = combined(f);
    int rc = SQLITE_OK;
    if (c->journal && combine(c, data, amount, offset, &rc)) return rc;
    rc = beforeChange(c);
    if (rc != SQLITE_OK) return rc;
    forgetReadAhead(c);
    return c->real()->pMethods->xWrite(c->real(), data, amount, offset);
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    CombinedFile* c = combined(f);
    int rc = beforeChange(c);
    if (rc != SQLITE_OK) return rc;
    forgetReadAhead(c);
    return c->real()->pMethods->xTruncate(c->real(), size);
}

int xSync(sqlite3_file* f, int flags) {
    CombinedFile* c = combined(f);
    int rc = beforeChange(c);
    if (rc != SQLITE_OK) return rc;
    return c->real()->pMethods->xSync(c->real(), flags);
}

int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    CombinedFile* c = combined(f);
    int rc = beforeLook(c);
    if (rc != SQLITE_OK) return rc;
    return c->real()->pMethods->xFileSize(c->real(), size);
}

int xLock(sqlite3_file* f, int level) {
    CombinedFile* c = combined(f);
    int rc = c->real()->pMethods->xLock(c->real(), level);
    if (rc == SQLITE_OK && level > c->lockLevel) c->lockLevel = level;
    return rc;
}

// A lock given up lets other processes read the file (and a journal left
// behind): everything written so far goes out first.
int xUnlock(sqlite3_file* f, int level) {
    CombinedFile* c = combined(f);
    int rc = beforeChange(c);
    // Without a shared lock another process may change the file.
    if (level < SQLITE_LOCK_SHARED) forgetReadAhead(c);
    if (level < c->lockLevel) c->lockLevel = level;
    int unlocked = c->real()->pMethods->xUnlock(c->real(), level);
    return rc != SQLITE_OK ? rc : unlocked;
}

int xCheckReservedLock(sqlite3_file* f, int* out) {
    return combined(f)->real()->pMethods->xCheckReservedLock(combined(f)->real(), out);
}

int xFileControl(sqlite3_file* f, int op, void* arg) {
    CombinedFile* c = combined(f);
    int rc = beforeChange(c);
    if (rc != SQLITE_OK) return rc;
    return c->real()->pMethods->xFileControl(c->real(), op, arg);
}

int xSectorSize(sqlite3_file* f) {
    return combined(f)->real()->pMethods->xSectorSize(combined(f)->real());
}

int xDeviceCharacteristics(sqlite3_file* f) {
    return combined(f)->real()->pMethods->xDeviceCharacteristics(combined(f)->real());
}

int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    combined(f)->sharedMemory = true;
    forgetReadAhead(combined(f));
    return combined(f)->real()->pMethods->xShmMap(combined(f)->real(), page, size, extend, out);
}

int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return combined(f)->real()->pMethods->xShmLock(combined(f)->real(), offset, n, flags);
}

void xShmBarrier(sqlite3_file* f) {
    combined(f)->real()->pMethods->xShmBarrier(combined(f)->real());
}

int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return combined(f)->real()->pMethods->xShmUnmap(combined(f)->real(), deleteFlag);
}

int xFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    CombinedFile* c = combined(f);
    c->sharedMemory = true;  // mapped pages are read in place: nothing to read ahead
    forgetReadAhead(c);
    int rc = beforeLook(c);
    if (rc != SQLITE_OK) return rc;
    return c->real()->pMethods->xFetch(c->real(), offset, amount, out);
}

int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return combined(f)->real()->pMethods->xUnfetch(combined(f)->real(), offset, page);
}

// The methods of this layer, of the version of the file's own below.
sqlite3_io_methods methodsOfVersion(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = xClose;
    m.xRead = xRead;
    m.xWrite = xWrite;
    m.xTruncate = xTruncate;
    m.xSync = xSync;
    m.xFileSize = xFileSize;
    m.xLock = xLock;
    m.xUnlock = xUnlock;
    m.xCheckReservedLock = xCheckReservedLock;
    m.xFileControl = xFileControl;
    m.xSectorSize = xSectorSize;
    m.xDeviceCharacteristics = xDeviceCharacteristics;
    if (version >= 2) {
        m.xShmMap = xShmMap;
        m.xShmLock = xShmLock;
        m.xShmBarrier = xShmBarrier;
        m.xShmUnmap = xShmUnmap;
    }
    if (version >= 3) {
        m.xFetch = xFetch;
        m.xUnfetch = xUnfetch;
    }
    return m;
}

const sqlite3_io_methods methodsV1 = methodsOfVersion(1);
const sqlite3_io_methods methodsV2 = methodsOfVersion(2);
const sqlite3_io_methods methodsV3 = methodsOfVersion(3);

const sqlite3_io_methods* methodsFor(const sqlite3_io_methods* below) {
    if (below->iVersion >= 3) return &methodsV3;
    return below->iVersion == 2 ? &methodsV2 : &methodsV1;
}

// The database a journal's path belongs to; empty for another file.
std::string databaseOfJournal(const char* name) {
    size_t n = name ? strlen(name) : 0, suffix = sizeof JOURNAL_SUFFIX - 1;
    if (n <= suffix || strcmp(name + n - suffix, JOURNAL_SUFFIX) != 0) return std::string();
    return std::string(name, n - suffix);
}

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    CombinedFile* c = new (f) CombinedFile();
    c->base.pMethods = nullptr;
    c->path = name ? name : "";
    sqlite3_file* r = c->real();
    memset(r, 0, (size_t)lower->szOsFile);
    int rc = lower->xOpen(lower, name, r, flags, outFlags);
    if (rc != SQLITE_OK || !r->pMethods) {
        // SQLite calls xClose only when pMethods is set.
        if (r->pMethods) r->pMethods->xClose(r);
        c->~CombinedFile();
        f->pMethods = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    c->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
        c->databasePath = databaseOfJournal(name);
        c->journal = !c->databasePath.empty();
        if (c->journal) {
            c->buffer.reserve(COMBINED_BYTES);
            std::lock_guard<std::mutex> lock(journalsMutex);
            journalsByDatabase.emplace(c->databasePath, c);
        }
    }
    c->base.pMethods = methodsFor(r->pMethods);
    return SQLITE_OK;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return lower->xDelete(lower, name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return lower->xAccess(lower, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return lower->xFullPathname(lower, name, size, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) {
    return lower->xDlOpen(lower, name);
}
void xDlError(sqlite3_vfs*, int size, char* out) {
    lower->xDlError(lower, size, out);
}
void (*xDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return lower->xDlSym(lower, handle, symbol);
}
void xDlClose(sqlite3_vfs*, void* handle) {
    lower->xDlClose(lower, handle);
}
int xRandomness(sqlite3_vfs*, int size, char* out) {
    return lower->xRandomness(lower, size, out);
}
int xSleep(sqlite3_vfs*, int microseconds) {
    return lower->xSleep(lower, microseconds);
}
int xCurrentTime(sqlite3_vfs*, double* out) {
    return lower->xCurrentTime(lower, out);
}
int xGetLastError(sqlite3_vfs*, int size, char* out) {
    return lower->xGetLastError ? lower->xGetLastError(lower, size, out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    return lower->xCurrentTimeInt64(lower, out);
}

}  // namespace

bool registerJournalCombiningVfs() {
    lower = sqlite3_vfs_find(nullptr);
    if (!lower || lower->iVersion < 2) return false;
    combining = sqlite3_vfs{};
    combining.iVersion = 2;
    combining.szOsFile = (int)sizeof(CombinedFile) + lower->szOsFile;
    combining.mxPathname = lower->mxPathname;
    combining.zName = "krels3-combined-journal";
    combining.xOpen = xOpen;
    combining.xDelete = xDelete;
    combining.xAccess = xAccess;
    combining.xFullPathname = xFullPathname;
    combining.xDlOpen = xDlOpen;
    combining.xDlError = xDlError;
    combining.xDlSym = xDlSym;
    combining.xDlClose = xDlClose;
    combining.xRandomness = xRandomness;
    combining.xSleep = xSleep;
    combining.xCurrentTime = xCurrentTime;
    combining.xGetLastError = xGetLastError;
    combining.xCurrentTimeInt64 = xCurrentTimeInt64;
    return sqlite3_vfs_register(&combining, 1) == SQLITE_OK;
}
