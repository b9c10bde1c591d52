// The words of a database failure: what SQLite and the system said of it,
// the file, and, for a full disk, how much room is left. A bare SQLite
// number tells the user nothing; "database or disk is full" and the free
// space of the disk tell them what to do.
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "foundation/platform.h"
#include "foundation/text.h"

namespace {

// A failure as SQLite told it at that moment: the connection's state is
// gone once another call (a rollback) succeeds.
struct LastFailure {
    const sqlite3* db = nullptr;
    std::string path;  // the database's file ("" for a memory database)
    SqlFailureFacts facts;
};

// The last failure this thread met, on any database.
thread_local LastFailure lastFailure;

// Each handle's connection: the file it was opened for, as the engine names
// it (SQLite's own name may differ: a link resolved, a memory database
// named by nothing), and its last failure, whichever thread met it (the
// backup's recorder and checkpoint threads share the catalogue's).
struct HandleConnection {
    std::string path;
    SqlFailureFacts lastFailure;
};
std::mutex handleConnectionsMutex;
std::unordered_map<const sqlite3*, HandleConnection>& handleConnections() {
    static auto* connections = new std::unordered_map<const sqlite3*, HandleConnection>();
    return *connections;
}

std::string connectionPath(sqlite3* db) {
    {
        std::lock_guard<std::mutex> lock(handleConnectionsMutex);
        auto found = handleConnections().find(db);
        if (found != handleConnections().end()) return found->second.path;
    }
    const char* file = sqlite3_db_filename(db, "main");
    return file ? file : "";
}

int primaryCode(int code) {
    return code & 0xff;
}

#define CODE_NAME(code) \
    { code, #code }

struct CodeName {
    int code;
    const char* name;
};

// The codes SQLite documents, primary and extended.
const CodeName CODE_NAMES[] = {
    CODE_NAME(SQLITE_ERROR),
    CODE_NAME(SQLITE_INTERNAL),
    CODE_NAME(SQLITE_PERM),
    CODE_NAME(SQLITE_ABORT),
    CODE_NAME(SQLITE_BUSY),
    CODE_NAME(SQLITE_LOCKED),
    CODE_NAME(SQLITE_NOMEM),
    CODE_NAME(SQLITE_READONLY),
    CODE_NAME(SQLITE_INTERRUPT),
    CODE_NAME(SQLITE_IOERR),
    CODE_NAME(SQLITE_CORRUPT),
    CODE_NAME(SQLITE_NOTFOUND),
    CODE_NAME(SQLITE_FULL),
    CODE_NAME(SQLITE_CANTOPEN),
    CODE_NAME(SQLITE_PROTOCOL),
    CODE_NAME(SQLITE_EMPTY),
    CODE_NAME(SQLITE_SCHEMA),
    CODE_NAME(SQLITE_TOOBIG),
    CODE_NAME(SQLITE_CONSTRAINT),
    CODE_NAME(SQLITE_MISMATCH),
    CODE_NAME(SQLITE_MISUSE),
    CODE_NAME(SQLITE_NOLFS),
    CODE_NAME(SQLITE_AUTH),
    CODE_NAME(SQLITE_FORMAT),
    CODE_NAME(SQLITE_RANGE),
    CODE_NAME(SQLITE_NOTADB),
    CODE_NAME(SQLITE_NOTICE),
    CODE_NAME(SQLITE_WARNING),
    CODE_NAME(SQLITE_ERROR_MISSING_COLLSEQ),
    CODE_NAME(SQLITE_ERROR_RETRY),
    CODE_NAME(SQLITE_ERROR_SNAPSHOT),
    CODE_NAME(SQLITE_IOERR_READ),
    CODE_NAME(SQLITE_IOERR_SHORT_READ),
    CODE_NAME(SQLITE_IOERR_WRITE),
    CODE_NAME(SQLITE_IOERR_FSYNC),
    CODE_NAME(SQLITE_IOERR_DIR_FSYNC),
    CODE_NAME(SQLITE_IOERR_TRUNCATE),
    CODE_NAME(SQLITE_IOERR_FSTAT),
    CODE_NAME(SQLITE_IOERR_UNLOCK),
    CODE_NAME(SQLITE_IOERR_RDLOCK),
    CODE_NAME(SQLITE_IOERR_DELETE),
    CODE_NAME(SQLITE_IOERR_BLOCKED),
    CODE_NAME(SQLITE_IOERR_NOMEM),
    CODE_NAME(SQLITE_IOERR_ACCESS),
    CODE_NAME(SQLITE_IOERR_CHECKRESERVEDLOCK),
    CODE_NAME(SQLITE_IOERR_LOCK),
    CODE_NAME(SQLITE_IOERR_CLOSE),
    CODE_NAME(SQLITE_IOERR_DIR_CLOSE),
    CODE_NAME(SQLITE_IOERR_SHMOPEN),
    CODE_NAME(SQLITE_IOERR_SHMSIZE),
    CODE_NAME(SQLITE_IOERR_SHMLOCK),
    CODE_NAME(SQLITE_IOERR_SHMMAP),
    CODE_NAME(SQLITE_IOERR_SEEK),
    CODE_NAME(SQLITE_IOERR_DELETE_NOENT),
    CODE_NAME(SQLITE_IOERR_MMAP),
    CODE_NAME(SQLITE_IOERR_GETTEMPPATH),
    CODE_NAME(SQLITE_IOERR_CONVPATH),
    CODE_NAME(SQLITE_IOERR_VNODE),
    CODE_NAME(SQLITE_IOERR_AUTH),
    CODE_NAME(SQLITE_IOERR_BEGIN_ATOMIC),
    CODE_NAME(SQLITE_IOERR_COMMIT_ATOMIC),
    CODE_NAME(SQLITE_IOERR_ROLLBACK_ATOMIC),
    CODE_NAME(SQLITE_IOERR_DATA),
    CODE_NAME(SQLITE_IOERR_CORRUPTFS),
    CODE_NAME(SQLITE_LOCKED_SHAREDCACHE),
    CODE_NAME(SQLITE_LOCKED_VTAB),
    CODE_NAME(SQLITE_BUSY_RECOVERY),
    CODE_NAME(SQLITE_BUSY_SNAPSHOT),
    CODE_NAME(SQLITE_BUSY_TIMEOUT),
    CODE_NAME(SQLITE_CANTOPEN_NOTEMPDIR),
    CODE_NAME(SQLITE_CANTOPEN_ISDIR),
    CODE_NAME(SQLITE_CANTOPEN_FULLPATH),
    CODE_NAME(SQLITE_CANTOPEN_CONVPATH),
    CODE_NAME(SQLITE_CANTOPEN_SYMLINK),
    CODE_NAME(SQLITE_CORRUPT_VTAB),
    CODE_NAME(SQLITE_CORRUPT_SEQUENCE),
    CODE_NAME(SQLITE_CORRUPT_INDEX),
    CODE_NAME(SQLITE_READONLY_RECOVERY),
    CODE_NAME(SQLITE_READONLY_CANTLOCK),
    CODE_NAME(SQLITE_READONLY_ROLLBACK),
    CODE_NAME(SQLITE_READONLY_DBMOVED),
    CODE_NAME(SQLITE_READONLY_CANTINIT),
    CODE_NAME(SQLITE_READONLY_DIRECTORY),
    CODE_NAME(SQLITE_ABORT_ROLLBACK),
    CODE_NAME(SQLITE_CONSTRAINT_CHECK),
    CODE_NAME(SQLITE_CONSTRAINT_COMMITHOOK),
    CODE_NAME(SQLITE_CONSTRAINT_FOREIGNKEY),
    CODE_NAME(SQLITE_CONSTRAINT_FUNCTION),
    CODE_NAME(SQLITE_CONSTRAINT_NOTNULL),
    CODE_NAME(SQLITE_CONSTRAINT_PRIMARYKEY),
    CODE_NAME(SQLITE_CONSTRAINT_TRIGGER),
    CODE_NAME(SQLITE_CONSTRAINT_UNIQUE),
    CODE_NAME(SQLITE_CONSTRAINT_VTAB),
    CODE_NAME(SQLITE_CONSTRAINT_ROWID),
    CODE_NAME(SQLITE_CONSTRAINT_PINNED),
    CODE_NAME(SQLITE_CONSTRAINT_DATATYPE),
    CODE_NAME(SQLITE_NOTICE_RECOVER_WAL),
    CODE_NAME(SQLITE_NOTICE_RECOVER_ROLLBACK),
    CODE_NAME(SQLITE_WARNING_AUTOINDEX),
    CODE_NAME(SQLITE_AUTH_USER),
};

#undef CODE_NAME

// SQLite's name of the code ("SQLITE_IOERR_WRITE"); an extended code this
// build does not know goes by its primary code's name and its number.
std::string codeName(int code) {
    for (const CodeName& c : CODE_NAMES)
        if (c.code == code) return c.name;
    for (const CodeName& c : CODE_NAMES)
        if (c.code == primaryCode(code)) return strFormat("%s, code %d", c.name, code);
    return strFormat("SQLite code %d", code);
}

// SQLite's own errno is kept only where a call to the system failed: a
// number beside another code is left from an earlier call.
bool codeMetTheSystem(int code) {
    switch (primaryCode(code)) {
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_READONLY:
            return true;
        default:
            return false;
    }
}

bool diskIsFull(const SqlFailureFacts& facts) {
    return primaryCode(facts.code) == SQLITE_FULL ||
           (codeMetTheSystem(facts.code) && facts.systemErrno == ENOSPC);
}

bool quotaIsUsedUp(const SqlFailureFacts& facts) {
    return codeMetTheSystem(facts.code) && facts.systemErrno == EDQUOT;
}

// A database file that may only be read: its disk mounted read-only, or a
// file or folder this user may not write (a folder that would take the
// journal, a hot journal that needs writing back).
bool fileIsReadOnly(const SqlFailureFacts& facts) {
    switch (facts.code) {
        case SQLITE_READONLY:
        case SQLITE_READONLY_ROLLBACK:
        case SQLITE_READONLY_DIRECTORY:
            return true;
        default:
            return codeMetTheSystem(facts.code) && facts.systemErrno == EROFS;
    }
}

// "; the disk is full: 12 KB free in [<folder>]".
std::string factsRoomText(const SqlFailureFacts& facts, const char* what) {
    if (facts.path.empty()) return std::string("; ") + what;
    return roomLeftText(folderOf(facts.path), what);
}

SqlFailureFacts factsOfConnection(sqlite3* db, int code) {
    SqlFailureFacts facts;
    int extended = sqlite3_extended_errcode(db);
    facts.code = primaryCode(extended) == primaryCode(code) ? extended : code;
    const char* message = sqlite3_errmsg(db);
    facts.message = message ? message : "";
    facts.systemErrno = sqlite3_system_errno(db);
    facts.path = connectionPath(db);
    return facts;
}

// Asked with neither a connection nor a file, the failure is the thread's
// last one of that code.
bool sameFailure(const LastFailure& last, const sqlite3* db, const std::string& path, int code) {
    if (last.facts.code == 0 || primaryCode(last.facts.code) != primaryCode(code)) return false;
    if (!db && path.empty()) return true;
    if (db && last.db == db) return true;
    return !path.empty() && last.path == path;
}

bool handleFailure(const sqlite3* db, int code, SqlFailureFacts* facts) {
    if (!db) return false;
    std::lock_guard<std::mutex> lock(handleConnectionsMutex);
    auto found = handleConnections().find(db);
    if (found == handleConnections().end()) return false;
    const SqlFailureFacts& last = found->second.lastFailure;
    if (last.code == 0 || primaryCode(last.code) != primaryCode(code)) return false;
    *facts = last;
    return true;
}

// The facts of the failure: the last one the handle's connection met, or
// that this thread noted on the connection or the file, else the
// connection's present state when it is still that failure's, else the
// code alone.
SqlFailureFacts factsOf(sqlite3* db, const std::string& path, int code) {
    SqlFailureFacts facts;
    if (handleFailure(db, code, &facts)) {
        // kept with the handle
    } else if (sameFailure(lastFailure, db, path, code)) {
        facts = lastFailure.facts;
    } else if (db && primaryCode(sqlite3_errcode(db)) == primaryCode(code)) {
        facts = factsOfConnection(db, code);
    } else {
        facts.code = code;
    }
    if (!path.empty()) facts.path = path;
    return facts;
}

bool heldByAnotherConnection(const SqlFailureFacts& facts) {
    return primaryCode(facts.code) == SQLITE_BUSY || primaryCode(facts.code) == SQLITE_LOCKED;
}

// SQLite's locks of a database file lie in the bytes from its pending byte
// on: the pending and reserved bytes, then the shared range.
constexpr uint64_t LOCK_BYTES_FIRST = 0x40000000;
constexpr uint64_t LOCK_BYTES_LAST = LOCK_BYTES_FIRST + 511;

// A file of the system's process table; "" when it cannot be read.
std::string procText(const std::string& path) {
    std::string text;
    return readWholeFile(path.c_str(), &text) ? text : std::string();
}

// A process's command name as the user may read it: printable characters
// only (another user names their processes).
std::string commandNameOf(long pid) {
    std::string name = procText(strFormat("/proc/%ld/comm", pid));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    for (char& ch : name)
        if ((unsigned char)ch < 0x20 || (unsigned char)ch > 0x7e) ch = '?';
    return name;
}

// The process of another holder of a lock on the file's lock bytes, from
// the system's table of locks (/proc/locks): "process 123 (sqlite3)"; ""
// when none is known (a lock of this process, one that names no process,
// a system without the table).
std::string lockHolderText(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return std::string();
    std::string file = strFormat("%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev), (unsigned long long)st.st_ino);
    std::istringstream locks(procText("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
        // "1: POSIX  ADVISORY  WRITE 4711 08:01:131 1073741824 1073741825"
        std::istringstream words(line);
        std::string number, kind, mode, access, device, start, end;
        long pid = 0;
        if (!(words >> number >> kind)) continue;
        if (kind == "->") words >> kind;  // a lock request that waits
        if (!(words >> mode >> access >> pid >> device >> start >> end)) continue;
        if (device != file || pid <= 0 || pid == (long)getpid()) continue;
        uint64_t first = strtoull(start.c_str(), nullptr, 10);
        uint64_t last = end == "EOF" ? UINT64_MAX : strtoull(end.c_str(), nullptr, 10);
        if (first > LOCK_BYTES_LAST || last < LOCK_BYTES_FIRST) continue;
        std::string name = commandNameOf(pid);
        return name.empty() ? strFormat("process %ld", pid) : strFormat("process %ld (%s)", pid, name.c_str());
    }
    return std::string();
}

// "; another connection holds it (process 123 (sqlite3)): ...".
std::string holderText(const SqlFailureFacts& facts) {
    std::string holder = lockHolderText(facts.path);
    return "; another connection holds it" + (holder.empty() ? std::string() : " (" + holder + ")") +
           ": it is in use, not damaged, and is left as it is; run the command again once that program has let it "
           "go";
}

}  // namespace

std::string sqlFailureWords(const SqlFailureFacts& facts) {
    const char* standard = sqlite3_errstr(facts.code);
    // SQLite's message names more than its standard text ("no such table:
    // Files"), unless it is a message left from another call.
    std::string message = facts.message;
    if (message.empty() || message == "not an error") message = standard ? standard : "";
    std::string text = message + " (" + codeName(facts.code);
    if (facts.systemErrno != 0 && codeMetTheSystem(facts.code))
        text += strFormat("; system error %d: %s", facts.systemErrno, strerror(facts.systemErrno));
    text += ")";
    if (!facts.path.empty()) text += " in [" + facts.path + "]";
    if (diskIsFull(facts)) text += factsRoomText(facts, "the disk is full");
    else if (quotaIsUsedUp(facts)) text += factsRoomText(facts, "the disk quota is used up");
    else if (fileIsReadOnly(facts))
        text += "; the file cannot be written (its disk is mounted read-only, or this user may not write it or its "
                "folder): make it writable and run the command again";
    else if (heldByAnotherConnection(facts) && !facts.path.empty())
        text += holderText(facts);
    return text;
}

void noteSqlFailure(sqlite3* db, int code, const char* path) {
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
    LastFailure& last = lastFailure;
    last.facts = SqlFailureFacts();
    last.facts.code = code;
    if (db) last.facts = factsOfConnection(db, code);
    if (path) last.facts.path = path;
    // A connection that failed to open is closed at once: only its file
    // names the failure then.
    last.db = path ? nullptr : db;
    last.path = last.facts.path;
    if (!last.db) return;
    std::lock_guard<std::mutex> lock(handleConnectionsMutex);
    auto found = handleConnections().find(db);
    if (found != handleConnections().end()) found->second.lastFailure = last.facts;
}

void noteSqlFileFailure(const char* path, int code, int systemErrno) {
    if (code == SQLITE_OK) return;
    LastFailure& last = lastFailure;
    last.db = nullptr;
    last.facts = SqlFailureFacts();
    last.facts.code = code;
    last.facts.systemErrno = systemErrno;
    last.facts.path = path ? path : "";
    last.path = last.facts.path;
}

int lastNotedFailureCode(const sqlite3* db) {
    if (!db) return SQLITE_OK;
    {
        std::lock_guard<std::mutex> lock(handleConnectionsMutex);
        auto found = handleConnections().find(db);
        if (found != handleConnections().end()) return found->second.lastFailure.code;
    }
    return lastFailure.db == db ? lastFailure.facts.code : SQLITE_OK;
}

bool failureFoundNoRoom(const std::string& path, int code) {
    SqlFailureFacts facts = factsOf(nullptr, path, code);
    return diskIsFull(facts) || quotaIsUsedUp(facts);
}

void registerHandleConnection(const sqlite3* db, const std::string& path) {
    if (!db) return;
    std::lock_guard<std::mutex> lock(handleConnectionsMutex);
    handleConnections()[db] = HandleConnection{path, SqlFailureFacts()};
}

void forgetHandleConnection(const sqlite3* db) {
    if (!db) return;
    {
        std::lock_guard<std::mutex> lock(handleConnectionsMutex);
        handleConnections().erase(db);
    }
    // A later connection at the same address is another database.
    if (lastFailure.db == db) lastFailure.db = nullptr;
}

std::string sqlFailureText(sqlite3* db, int code, const char* path) {
    return sqlFailureWords(factsOf(db, path ? path : "", code));
}

std::string databaseFailureText(const DbHandle* handle, int code) {
    if (!handle) return sqlFailureWords(factsOf(nullptr, std::string(), code));
    return sqlFailureWords(factsOf(handle->connection, handle->path, code));
}

std::string databaseFileFailureText(const std::string& path, int code) {
    return sqlFailureWords(factsOf(nullptr, path, code));
}
