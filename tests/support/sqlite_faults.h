// A file-system layer under SQLite for tests: the Nth write or sync of the
// database files whose name holds a given text fails, as a full disk or a
// failing one makes it fail. The layer is registered as SQLite's default,
// so every connection opened while it is in place goes through it (a
// connection keeps the layer it was opened with); the product's own code
// opens its databases as it always does.
//
// Only programs that link SQLite (through catalogue/) include this header.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <new>
#include <set>
#include <mutex>
#include <string>
#include <utility>

namespace testsupport {

// Which calls of the watched files are counted.
enum class FileCall { WRITE, SYNC };

struct SqliteFault {
    FileCall call = FileCall::WRITE;
    int nth = 1;                     // the call that fails, counted from the arming (1: the first)
    int code = SQLITE_FULL;          // what it answers (SQLITE_FULL, SQLITE_IOERR_WRITE, SQLITE_IOERR_FSYNC, ...)
    bool every = false;              // every call from the Nth on fails, not the Nth alone
};

namespace sqlitefaults {

// The layer's state, shared by every connection opened through it.
struct State {
    std::mutex mutex;
    std::string nameHolds;  // a watched file's name holds this text
    bool armed = false;
    SqliteFault fault;
    int counted = 0;        // calls of the fault's kind since the arming
    bool fired = false;
    // Statements begun on the followed connections, and the first counted
    // call that each made to each file.
    int statements = 0;
    std::map<std::pair<int, std::string>, int> firstCalls;
    sqlite3_vfs* below = nullptr;
};

inline State& state() {
    static State s;
    return s;
}

// A file opened through the layer: ours in front, the one below after it.
struct File {
    sqlite3_file base;
    sqlite3_file* below;
    bool watched;
    std::string name;
};

// True when this call of the watched file is the one that fails.
inline bool failsNow(sqlite3_file* file, FileCall call, int* code) {
    File* f = reinterpret_cast<File*>(file);
    if (!f->watched) return false;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.armed || s.fault.call != call) return false;
    int counted = ++s.counted;
    s.firstCalls.emplace(std::make_pair(s.statements, f->name), counted);
    if (s.fault.every ? counted < s.fault.nth : counted != s.fault.nth) return false;
    s.fired = true;
    *code = s.fault.code;
    return true;
}

inline sqlite3_file* below(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->below;
}

inline int xClose(sqlite3_file* f) {
    int rc = below(f)->pMethods->xClose(below(f));
    reinterpret_cast<File*>(f)->~File();
    return rc;
}
inline int xRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    return below(f)->pMethods->xRead(below(f), data, amount, offset);
}
inline int xWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    int code = 0;
    if (failsNow(f, FileCall::WRITE, &code)) return code;
    return below(f)->pMethods->xWrite(below(f), data, amount, offset);
}
inline int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return below(f)->pMethods->xTruncate(below(f), size);
}
// The tests need no crash safety: a sync that does not fail is answered
// here, without a flush to the disk.
inline int xSync(sqlite3_file* f, int flags) {
    (void)flags;
    int code = 0;
    if (failsNow(f, FileCall::SYNC, &code)) return code;
    return SQLITE_OK;
}
inline int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return below(f)->pMethods->xFileSize(below(f), size);
}
inline int xLock(sqlite3_file* f, int level) {
    return below(f)->pMethods->xLock(below(f), level);
}
inline int xUnlock(sqlite3_file* f, int level) {
    return below(f)->pMethods->xUnlock(below(f), level);
}
inline int xCheckReservedLock(sqlite3_file* f, int* out) {
    return below(f)->pMethods->xCheckReservedLock(below(f), out);
}
inline int xFileControl(sqlite3_file* f, int op, void* arg) {
    return below(f)->pMethods->xFileControl(below(f), op, arg);
}
inline int xSectorSize(sqlite3_file* f) {
    return below(f)->pMethods->xSectorSize(below(f));
}
inline int xDeviceCharacteristics(sqlite3_file* f) {
    return below(f)->pMethods->xDeviceCharacteristics(below(f));
}
inline int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    return below(f)->pMethods->xShmMap(below(f), region, size, extend, p);
}
inline int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return below(f)->pMethods->xShmLock(below(f), offset, n, flags);
}
inline void xShmBarrier(sqlite3_file* f) {
    below(f)->pMethods->xShmBarrier(below(f));
}
inline int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return below(f)->pMethods->xShmUnmap(below(f), deleteFlag);
}
// No memory-mapped pages: every write goes through xWrite.
inline int xFetch(sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    return SQLITE_OK;
}
inline int xUnfetch(sqlite3_file*, sqlite3_int64, void*) {
    return SQLITE_OK;
}

inline const sqlite3_io_methods* fileMethods() {
    static const sqlite3_io_methods methods = {
        3,           xClose,      xRead,     xWrite,       xTruncate,
        xSync,       xFileSize,   xLock,     xUnlock,      xCheckReservedLock,
        xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock,
        xShmBarrier, xShmUnmap,   xFetch,    xUnfetch,
    };
    return &methods;
}

inline int noteStatement(unsigned, void*, void*, void*) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.statements++;
    return 0;
}

inline bool isWatched(const char* name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return name && !s.nameHolds.empty() && strstr(name, s.nameHolds.c_str()) != nullptr;
}

inline int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    File* f = new (file) File{};
    f->below = reinterpret_cast<sqlite3_file*>(f + 1);
    f->watched = isWatched(name);
    if (f->watched) f->name = name;
    sqlite3_vfs* real = state().below;
    int rc = real->xOpen(real, name, f->below, flags, outFlags);
    f->base.pMethods = f->below->pMethods ? fileMethods() : nullptr;
    if (!f->base.pMethods) f->~File();
    return rc;
}
inline int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return state().below->xDelete(state().below, name, syncDir);
}
inline int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return state().below->xAccess(state().below, name, flags, out);
}
inline int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return state().below->xFullPathname(state().below, name, size, out);
}
inline int xRandomness(sqlite3_vfs*, int size, char* out) {
    return state().below->xRandomness(state().below, size, out);
}
inline int xSleep(sqlite3_vfs*, int microseconds) {
    return state().below->xSleep(state().below, microseconds);
}
inline int xCurrentTime(sqlite3_vfs*, double* now) {
    return state().below->xCurrentTime(state().below, now);
}
inline int xGetLastError(sqlite3_vfs*, int size, char* out) {
    return state().below->xGetLastError(state().below, size, out);
}
inline int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
    return state().below->xCurrentTimeInt64(state().below, now);
}

inline sqlite3_vfs* layer() {
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        state().below = real;
        sqlite3_vfs v{};
        v.iVersion = 2;
        v.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        v.mxPathname = real->mxPathname;
        v.zName = "krels3-test-faults";
        v.xOpen = xOpen;
        v.xDelete = xDelete;
        v.xAccess = xAccess;
        v.xFullPathname = xFullPathname;
        v.xRandomness = xRandomness;
        v.xSleep = xSleep;
        v.xCurrentTime = xCurrentTime;
        v.xGetLastError = xGetLastError;
        v.xCurrentTimeInt64 = xCurrentTimeInt64;
        return v;
    }();
    return &vfs;
}

}  // namespace sqlitefaults

// The layer in place for the scope: connections opened meanwhile go through
// it (and keep it once it is gone, without faults); files whose name holds
// `nameHolds` are watched. Nothing fails until a fault is armed.
class SqliteFaultLayer {
public:
    explicit SqliteFaultLayer(const std::string& nameHolds) {
        sqlite3_vfs* vfs = sqlitefaults::layer();
        {
            sqlitefaults::State& s = sqlitefaults::state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.nameHolds = nameHolds;
            s.armed = false;
        }
        sqlite3_vfs_register(vfs, 1);
    }
    ~SqliteFaultLayer() {
        reset();
        sqlite3_vfs_unregister(sqlitefaults::layer());
    }
    SqliteFaultLayer(const SqliteFaultLayer&) = delete;
    SqliteFaultLayer& operator=(const SqliteFaultLayer&) = delete;

    // Counting starts now; the fault's Nth call fails, once (or every call
    // from it on, with `every`).
    void arm(const SqliteFault& fault) { restart(true, fault); }
    // Nothing fails any more; counted() and fired() keep what the arming saw.
    void disarm() {
        sqlitefaults::State& s = sqlitefaults::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.armed = false;
    }
    // Disarmed, with nothing counted or fired.
    void reset() { restart(false, SqliteFault()); }
    // Statements begun on the connection from now on tell the layer of
    // themselves (its statement trace), for firstCallsOfStatements.
    static void followStatements(sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, sqlitefaults::noteStatement, nullptr); }
    static void stopFollowing(sqlite3* db) { sqlite3_trace_v2(db, 0, nullptr, nullptr); }
    // The first call of each statement of the followed connections to each
    // watched file, since the arming: every later call of the statement to
    // that file fails the same way.
    std::set<int> firstCallsOfStatements() const {
        sqlitefaults::State& s = sqlitefaults::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        std::set<int> calls;
        for (const auto& first : s.firstCalls) calls.insert(first.second);
        return calls;
    }
    // Calls of the armed kind counted since the arming.
    int counted() const {
        sqlitefaults::State& s = sqlitefaults::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.counted;
    }
    bool fired() const {
        sqlitefaults::State& s = sqlitefaults::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.fired;
    }

private:
    static void restart(bool armed, const SqliteFault& fault) {
        sqlitefaults::State& s = sqlitefaults::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.fault = fault;
        s.counted = 0;
        s.fired = false;
        s.firstCalls.clear();
        s.armed = armed;
    }
};

// Rows of the given tables that a connection changes in autocommit after
// the layer's fault fired: a step that met a failed write must not go on
// row by row. Watches from its making to its end (SQLite's update hook).
class AutocommitChanges {
public:
    AutocommitChanges(sqlite3* db, const SqliteFaultLayer& layer, std::set<std::string> tables)
        : db_(db), layer_(layer), tables_(std::move(tables)) {
        sqlite3_update_hook(db_, noteChange, this);
    }
    ~AutocommitChanges() { sqlite3_update_hook(db_, nullptr, nullptr); }
    AutocommitChanges(const AutocommitChanges&) = delete;
    AutocommitChanges& operator=(const AutocommitChanges&) = delete;
    int count() const { return changes_; }

private:
    static void noteChange(void* arg, int, const char*, const char* table, sqlite3_int64) {
        auto* w = static_cast<AutocommitChanges*>(arg);
        if (w->tables_.count(table) && sqlite3_get_autocommit(w->db_) && w->layer_.fired()) w->changes_++;
    }
    sqlite3* db_;
    const SqliteFaultLayer& layer_;
    std::set<std::string> tables_;
    int changes_ = 0;
};

}  // namespace testsupport
