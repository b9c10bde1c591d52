// The SQL layer over SQLite: retries, statements, database handles, saving
// memory databases, and the rebuild of damaged files through the shell.
#include "catalogue/sqldb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/sqldb_int.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/testseam.h"
#include "foundation/text.h"

extern char** environ;

namespace {

// SQLite counts every allocation under one process-wide mutex for memory
// statistics that nothing here reads: threads working on connections of
// their own at once (the backup pass's recorder beside its checkpoints and
// status writers) took turns on it for each allocation. Set before any
// connection opens, as SQLite requires.
const bool memoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

// Every connection writes its rollback journal through the layer that
// combines the journal's appends (sqlvfs.cpp); after the setting above,
// which registering a file layer would come too late for.
[[maybe_unused]] const bool journalWritesCombined = registerJournalCombiningVfs();

using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_WINDOW_MS = 20000;
constexpr int OPEN_PAUSE_MS = 100;       // 200 tries within the window
constexpr int STATEMENT_PAUSE_MS = 50;   // 400 tries within the window
constexpr int64_t FAST_VERIFY_ABOVE = 268435455;

std::atomic<int> openWindowMs{DEFAULT_WINDOW_MS};
std::atomic<int> statementWindowMs{DEFAULT_WINDOW_MS};
std::atomic<unsigned> siblingCounter{0};

std::mutex rebuildFolderMutex;
std::string rebuildFolder;
std::set<std::string> rebuiltPaths;  // under rebuildFolderMutex

void noteRebuild(const std::string& path) {
    std::lock_guard<std::mutex> lock(rebuildFolderMutex);
    rebuiltPaths.insert(path);
}

// One deadline per operation: every retry of the operation, however deep,
// draws on the same time.
struct Deadline {
    Clock::time_point end;
    int pauseMs;
};

Deadline statementDeadline() {
    return {Clock::now() + std::chrono::milliseconds(statementWindowMs.load()), STATEMENT_PAUSE_MS};
}

Deadline openDeadline() {
    return {Clock::now() + std::chrono::milliseconds(openWindowMs.load()), OPEN_PAUSE_MS};
}

// Sleeps before the next attempt; false when the deadline leaves no room.
bool pauseBeforeRetry(const Deadline& d) {
    auto pause = std::chrono::milliseconds(d.pauseMs);
    if (Clock::now() + pause > d.end) return false;
    std::this_thread::sleep_for(pause);
    return true;
}

int prepareUntil(sqlite3* db, const char* sql, int maxBytes, sqlite3_stmt** stmt,
                 const char** tail, const Deadline& d) {
    for (;;) {
        if (*stmt) {
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
        }
        int rc = sqlite3_prepare_v2(db, sql, maxBytes, stmt, tail);
        if (rc == SQLITE_OK) return rc;
        if (*stmt) {
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
        }
        if (!isTransientSqlCode(rc) || !pauseBeforeRetry(d)) {
            noteSqlFailure(db, rc);
            return rc;
        }
    }
}

// A step that failed inside a transaction which SQLite then ended on its
// own (an I/O error takes the whole transaction back) is not tried again:
// the retry would run by itself, committed at once, apart from the writes
// its transaction lost. The caller learns of the failure instead.
int stepUntil(sqlite3_stmt* stmt, const Deadline& d) {
    sqlite3* db = sqlite3_db_handle(stmt);
    bool inTransaction = !sqlite3_get_autocommit(db);
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (inTransaction && sqlite3_get_autocommit(db)) {
            noteSqlFailure(db, rc);
            return rc;
        }
        if (!isTransientSqlCode(rc) || !pauseBeforeRetry(d)) {
            noteSqlFailure(db, rc);
            return rc;
        }
    }
}

// The failure that made SQLite end a transaction on its own: the one noted
// on the connection, else SQLite's own code for a transaction taken back.
int transactionLossCode(sqlite3* db) {
    int code = lastNotedFailureCode(db);
    return code != SQLITE_OK ? code : SQLITE_ABORT_ROLLBACK;
}

size_t boundedLength(const char* sql, int size) {
    return size > 0 ? strnlen(sql, (size_t)size) : strlen(sql);
}

// Runs each statement of the text in turn. A transient failure is waited out
// at the statement that met it, so statements already done never run twice.
int runStatements(sqlite3* db, const char* sql, int size, bool quiet, const Deadline& d) {
    if (!db || !sql) return SQLITE_MISUSE;
    const char* cur = sql;
    const char* end = sql + boundedLength(sql, size);
    while (cur < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = prepareUntil(db, cur, (int)(end - cur), &stmt, &tail, d);
        if (rc != SQLITE_OK) {
            if (quiet) return rc;
            logMessage(nullptr, -LOG_DEBUG, "ERROR-2- SQL [%d] (SQL:%d;MSDN:%ld) statement[%s]; %s", rc,
                       sqlite3_errcode(db), (long)errno, sql, sqlFailureText(db, rc).c_str());
            return rc;
        }
        if (!stmt) break;  // only blanks or comments were left
        int step = stepUntil(stmt, d);
        sqlite3_finalize(stmt);
        if (step != SQLITE_DONE && step != SQLITE_ROW) {
            if (quiet) return step;
            logMessage(nullptr, -LOG_DEBUG, "ERROR-1- SQL [%d] (SQL:%d;MSDN:%ld) statement[%s]; %s", step,
                       sqlite3_errcode(db), (long)errno, sql, sqlFailureText(db, step).c_str());
            return step;
        }
        if (!tail || tail <= cur) break;
        cur = tail;
    }
    return 0;
}

// The same; quiet always gives 0.
int execStatements(sqlite3* db, const char* sql, int size, int quiet, const Deadline& d) {
    int rc = runStatements(db, sql, size, quiet != 0, d);
    return quiet ? 0 : rc;
}

// Copies every page of src into dst with the backup interface, waiting out a
// busy or locked source within one deadline.
int backupPages(sqlite3* dst, sqlite3* src) {
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (!b) {
        int rc = sqlite3_errcode(dst);  // dst is a private connection here
        return rc == SQLITE_OK ? SQLITE_ERROR : rc;
    }
    Deadline d = statementDeadline();
    int rc;
    for (;;) {
        rc = sqlite3_backup_step(b, -1);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_OK && (!isTransientSqlCode(rc) || !pauseBeforeRetry(d))) break;
    }
    int finish = sqlite3_backup_finish(b);
    if (rc == SQLITE_DONE) rc = finish;
    return rc;
}

// A new empty file beside `path`, made with O_EXCL so that nothing already
// there is used: "<path><tag><pid>-<n>".
int createSibling(const std::string& path, const char* tag, mode_t mode, std::string* made) {
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = path + tag + strFormat("%ld-%u", (long)getpid(), siblingCounter.fetch_add(1) + 1);
        int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            *made = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

void syncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int syncFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

void runIgnoringResult(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && stmt) sqlite3_step(stmt);
    sqlite3_finalize(stmt);
}

// Writes the open database into a temporary file beside the target, flushes
// it and renames it over the target: the target is either the old file or
// the whole new one.
int saveIntoFile(sqlite3* db, const std::string& path, bool flush = true) {
    std::string temp;
    int fd = createSibling(path, "-save", DATABASE_FILE_MODE, &temp);
    if (fd < 0) {
        noteSqlFileFailure(path.c_str(), SQLITE_CANTOPEN, errno);
        return SQLITE_CANTOPEN;
    }
    close(fd);

    sqlite3* file = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        runIgnoringResult(file, "PRAGMA journal_mode=OFF");
        rc = backupPages(file, db);
    }
    // The copy's failure is told by the file it was to replace.
    if (rc != SQLITE_OK) noteSqlFailure(file, rc, path.c_str());
    int closed = sqlite3_close(file);
    if (rc == SQLITE_OK && closed != SQLITE_OK) rc = closed;
    if (rc == SQLITE_OK && flush && syncFile(temp) != 0) {
        noteSqlFileFailure(path.c_str(), SQLITE_IOERR_FSYNC, errno);
        rc = SQLITE_IOERR;
    }
    if (rc == SQLITE_OK && rename(temp.c_str(), path.c_str()) != 0) {
        rc = SQLITE_IOERR;
        noteSqlFileFailure(path.c_str(), rc, errno);
    }
    if (rc != SQLITE_OK) {
        unlink(temp.c_str());
        return rc;
    }
    if (flush) syncFolder(folderOf(path));
    return SQLITE_OK;
}

// An empty memory database takes the page size of the file first: the
// backup interface cannot change the page size of a memory database.
void matchPageSize(sqlite3* memory, sqlite3* file) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(file, "PRAGMA page_size;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        std::string pragma = strFormat("PRAGMA main.page_size=%lld;", (long long)sqlite3_column_int64(stmt, 0));
        runIgnoringResult(memory, pragma.c_str());
    }
    sqlite3_finalize(stmt);
}

int loadFromFile(sqlite3* db, const std::string& path) {
    sqlite3* file = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        matchPageSize(db, file);
        rc = backupPages(db, file);
    }
    if (rc != SQLITE_OK) noteSqlFailure(file, rc, path.c_str());
    sqlite3_close(file);
    return rc;
}

// ---- Rebuild through the shell ----

std::string currentRebuildFolder() {
    std::lock_guard<std::mutex> lock(rebuildFolderMutex);
    return rebuildFolder;
}

// A database name as the shell's argument: the shell reads names beginning
// with "-" as options and "file:" as URIs, so relative names get "./".
std::string shellDatabaseArgument(const std::string& path) {
    return path[0] == '/' ? path : "./" + path;
}

// The Debian shell by its full path: a search of PATH could run whatever
// program of that name comes first.
const char SQLITE_SHELL[] = "/usr/bin/sqlite3";

// Runs the sqlite3 shell with an argument vector (no shell in between) and
// the given standard streams (-1: /dev/null). The exit status, or -1 when it
// did not exit, -2 when it could not be started.
int runSqliteShell(const std::vector<std::string>& args, int in, int out, int err) {
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return -2;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("sqlite3"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in >= 0 ? in : devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, out >= 0 ? out : devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, err >= 0 ? err : devnull, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, SQLITE_SHELL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    if (rc != 0) return -2;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The shell on the program's own standard streams, with the terminal's
// interrupt and quit keys left to it.
int runShellInteractively(const std::string& database) {
    std::string argument = shellDatabaseArgument(database);
    char* const args[] = {const_cast<char*>("sqlite3"), argument.data(), nullptr};
    fflush(stdout);

    struct sigaction ignore = {}, oldInt = {}, oldQuit = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGQUIT, &ignore, &oldQuit);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);  // the engine ignores it
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, SQLITE_SHELL, nullptr, &attr, args, environ) == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawnattr_destroy(&attr);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    return status;
}

std::vector<std::string> shellArguments(const std::string& database) {
    // No ~/.sqliterc, and a busy file is waited for as the engine would.
    return {"-batch", "-init", "/dev/null", "-cmd", ".timeout 20000", shellDatabaseArgument(database)};
}

// The shell ends the dump of a damaged file with a rollback, which would
// throw away every row it could read; the rows read are what the rebuild is
// for, so the script commits them instead. True when the dump met errors.
bool commitWhatWasDumped(int fd, bool* failed) {
    static const char rollback[] = "ROLLBACK; -- due to errors\n";
    const size_t n = sizeof rollback - 1;
    *failed = false;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < (off_t)n) return false;
    char tail[sizeof rollback] = {};
    if (pread(fd, tail, n, size - (off_t)n) != (ssize_t)n) {
        *failed = true;
        return false;
    }
    if (memcmp(tail, rollback, n) != 0) return false;
    if (ftruncate(fd, size - (off_t)n) != 0 || lseek(fd, 0, SEEK_END) < 0 || !writeFull(fd, "COMMIT;\n", 8))
        *failed = true;
    return true;
}

// Rows per table, read through a connection of its own. -1 for a table that
// cannot be counted. False when not even the table list could be read.
bool countRows(const std::string& path, std::map<std::string, int64_t>* counts) {
    counts->clear();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, statementWindowMs.load());
    bool listed = false;
    sqlite3_stmt* list = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%';",
                           -1, &list, nullptr) == SQLITE_OK) {
        int rc;
        while ((rc = sqlite3_step(list)) == SQLITE_ROW) (*counts)[columnText(list, 0)] = -1;
        listed = rc == SQLITE_DONE;
    }
    sqlite3_finalize(list);
    for (auto& [table, count] : *counts) {
        // The table name comes from the file itself: quoted as an identifier.
        char* sql = sqlite3_mprintf("SELECT COUNT(*) FROM \"%w\";", table.c_str());
        sqlite3_stmt* stmt = nullptr;
        if (sql && sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_free(sql);
    }
    sqlite3_close(db);
    return listed;
}

// Whether the rebuild may have lost rows: the old file's tables could not
// be listed or counted, or a table holds fewer rows now.
bool rowsMayBeLost(bool oldListed, const std::map<std::string, int64_t>& before,
                   const std::map<std::string, int64_t>& after) {
    if (!oldListed) return true;
    for (const auto& [table, old] : before) {
        auto found = after.find(table);
        if (old < 0 || found == after.end() || found->second < old) return true;
    }
    return false;
}

// Logs how the rows per table changed: a loss (fewer rows, or rows that
// could not be counted) is an Error of the run, more rows (taken from an
// intact copy) a Warning.
void compareRowCounts(const std::string& path, bool oldListed, const std::map<std::string, int64_t>& before,
                      const std::map<std::string, int64_t>& after, int verbose) {
    struct Line {
        int level;
        std::string text;
    };
    std::vector<Line> lines;
    if (!oldListed)
        lines.push_back({LOG_ERROR, strFormat("The tables of %s could not be read before its rebuild: rows may be lost",
                                              path.c_str())});
    for (const auto& [table, old] : before) {
        auto found = after.find(table);
        int64_t now = found == after.end() ? -1 : found->second;
        if (old < 0)
            lines.push_back({LOG_ERROR, strFormat("Table %s of %s could not be counted before its rebuild; it holds "
                                                  "%lld rows now: rows may be lost",
                                                  table.c_str(), path.c_str(), (long long)now)});
        else if (old != now)
            lines.push_back({now < old ? LOG_ERROR : LOG_WARNING,
                             strFormat("Table %s of %s held %lld rows before its rebuild and holds %lld rows now",
                                       table.c_str(), path.c_str(), (long long)old, (long long)now)});
    }
    for (const Line& line : lines) {
        logMessage(path.c_str(), line.level, "%s", line.text.c_str());
        if (verbose) fprintf(stderr, "%s: %s\n", line.level == LOG_ERROR ? "ERROR" : "WARN ", line.text.c_str());
    }
}

bool pathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The first free name for the previous file: an older copy is never replaced.
std::string freeOldName(const std::string& path) {
    std::string name = path + ".old";
    for (int n = 1; pathExists(name) && n < 100000; n++) name = path + ".old" + std::to_string(n);
    return name;
}

const char* const SIDE_FILES[] = {"-journal", "-wal", "-shm"};

// Moves the file and the journal files that belong to it. A journal left
// behind would be played into the file that takes the name next.
int moveWithSideFiles(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) != 0) return -1;
    for (const char* side : SIDE_FILES) {
        std::string f = from + side;
        if (pathExists(f)) rename(f.c_str(), (to + side).c_str());
    }
    return 0;
}

void removeWithSideFiles(const std::string& path) {
    unlink(path.c_str());
    for (const char* side : SIDE_FILES) unlink((path + side).c_str());
}

// Takes from a file the mode bits that `mode` lacks; a link is left alone.
void narrowMode(const std::string& path, mode_t mode) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~mode) != 0)
        (void)!fchmod(fd, st.st_mode & 07777 & mode);
    close(fd);
}

// A database's journals and the copies that rebuilds kept of it were made
// with the modes of their day; none may be wider than the database.
void narrowSideFilesAndCopies(const std::string& path, mode_t mode) {
    for (const char* side : SIDE_FILES) narrowMode(path + side, mode);
    narrowMode(path + ".old", mode);
    for (int n = 1; n < 100000 && pathExists(path + ".old" + std::to_string(n)); n++)
        narrowMode(path + ".old" + std::to_string(n), mode);
}

// SQLite would create a missing file with its own default mode, readable by
// all until it is changed: it is made with the database's mode first (an
// empty file is a new database to SQLite).
void createPrivately(const char* path, int flags, mode_t mode) {
    if (!(flags & SQLITE_OPEN_CREATE)) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) close(fd);
}

// A file that SQLite reads without finding damage, opened read-only.
bool isIntactDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    bool intact = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, statementWindowMs.load());
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1);", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            intact = strcasecmp(columnText(stmt, 0).c_str(), "ok") == 0;
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return intact;
}

// The newest of the copies that earlier rebuilds kept (<path>.old,
// <path>.old1, ...) that is intact; "" when there is none.
std::string newestIntactCopy(const std::string& path) {
    std::string best;
    struct timespec bestTime = {};
    for (int n = 0; n < 100000; n++) {
        std::string name = n == 0 ? path + ".old" : path + ".old" + std::to_string(n);
        struct stat st;
        if (lstat(name.c_str(), &st) != 0) {
            if (n == 0) continue;  // ".old" itself may be gone while ".old1" stays
            break;
        }
        if (!S_ISREG(st.st_mode)) continue;
        bool newer = best.empty() || st.st_mtim.tv_sec > bestTime.tv_sec ||
                     (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec > bestTime.tv_nsec);
        if (newer && isIntactDatabase(name)) {
            best = name;
            bestTime = st.st_mtim;
        }
    }
    return best;
}

// Adds the rows of the intact copy that the rebuilt file lacks. 0 or an
// SQL code.
int attachAndTakeRows(const std::string& rebuilt, const std::string& copy, const DbKind& kind) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(rebuilt.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, statementWindowMs.load());
        sqlite3_stmt* attach = nullptr;
        rc = sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS copy;", -1, &attach, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(attach, 1, copy.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(attach);
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        sqlite3_finalize(attach);
        if (rc == SQLITE_OK) rc = kind.takeFromCopy(db);
    }
    sqlite3_close(db);
    return rc;
}

struct RebuildRun {
    const std::string path;
    const int verbose;
    const DbKind& kind;
    std::string script;
    int scriptFd = -1;

    ~RebuildRun() {
        if (scriptFd >= 0) close(scriptFd);
        if (!script.empty()) unlink(script.c_str());
    }

    void say(const char* format, const std::string& a, const std::string& b = "") const {
        if (verbose) fprintf(stderr, format, a.c_str(), b.c_str());
    }

    int fail(int step, const char* what) const {
        if (verbose) {
            fprintf(stderr, "ERROR: sqlite %d for statement: [%s]\n", step, what);
            fprintf(stderr, "END  : %s reform failed with error %d\n", kind.label, step);
        }
        return step;
    }
};

// An earlier copy that reads whole holds the rows the damage took, as far
// as they are older than it: the rebuilt file takes those it lacks. True
// when rows were taken (copy names the copy).
bool takeRowsFromIntactCopy(const RebuildRun& run, const std::string& fresh, std::string* copy) {
    *copy = newestIntactCopy(run.path);
    if (copy->empty()) return false;
    int taken = attachAndTakeRows(fresh, *copy, run.kind);
    if (taken != SQLITE_OK) {
        logMessage(run.path.c_str(), LOG_WARNING, "The rows of the intact copy %s could not be taken (SQL %d); %s",
                   copy->c_str(), taken, sqlFailureText(nullptr, taken).c_str());
        copy->clear();
        return false;
    }
    run.say("CMD  : rows taken from '%s'\n", *copy);
    logMessage(run.path.c_str(), LOG_WARNING, "The rebuilt %s takes the rows it lacks from the intact copy %s",
               run.path.c_str(), copy->c_str());
    return true;
}

}  // namespace

bool isTransientSqlCode(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_READONLY ||
           primary == SQLITE_IOERR;
}

int openDbWithRetry(const char* path, sqlite3** db, int flags, unsigned mode) {
    *db = nullptr;
    if (!path) return SQLITE_MISUSE;
    bool isFile = strcmp(path, ":memory:") != 0 && *path;
    if (isFile) createPrivately(path, flags, (mode_t)mode);
    Deadline d = openDeadline();
    int rc;
    for (;;) {
        rc = sqlite3_open_v2(path, db, flags, nullptr);
        if (rc == SQLITE_OK) break;
        noteSqlFailure(*db, rc, path);
        sqlite3_close(*db);
        *db = nullptr;
        if (!isTransientSqlCode(rc) || !pauseBeforeRetry(d)) break;
    }
    if (isFile) {
        chmod(path, (mode_t)mode);
        narrowSideFilesAndCopies(path, (mode_t)mode);
    }
    return rc;
}

int prepareWithRetry(sqlite3* db, const char* sql, int maxBytes, sqlite3_stmt** stmt, const char** tail) {
    *stmt = nullptr;
    if (!db || !sql) return SQLITE_MISUSE;
    return prepareUntil(db, sql, maxBytes > 0 ? (int)boundedLength(sql, maxBytes) : -1, stmt, tail,
                        statementDeadline());
}

int stepWithRetry(sqlite3_stmt* stmt) {
    if (!stmt) return SQLITE_MISUSE;
    return stepUntil(stmt, statementDeadline());
}

int finalizeStatement(sqlite3_stmt* stmt) {
    return stmt ? sqlite3_finalize(stmt) : SQLITE_OK;
}

std::string columnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(text), (size_t)sqlite3_column_bytes(stmt, column));
}

int execSQL(sqlite3* db, const char* sql, int size, int quiet) {
    return execStatements(db, sql, size, quiet, statementDeadline());
}

int execSQLRetry(sqlite3* db, const char* sql, int size) {
    return execStatements(db, sql, size, 0, statementDeadline());
}

int execSQLRetryQuiet(sqlite3* db, const char* sql, int size) {
    execStatements(db, sql, size, 1, statementDeadline());
    return 0;
}

int execSQLOptional(sqlite3* db, const char* sql) {
    bool inTransaction = transactionOpenSQL(db);
    int rc = runStatements(db, sql, 0, true, statementDeadline());
    if (inTransaction && !transactionOpenSQL(db)) return rc != SQLITE_OK ? rc : transactionLossCode(db);
    // SQLite's own error of the statement: the column is there already,
    // the index's column is not.
    return (rc & 0xff) == SQLITE_ERROR ? SQLITE_OK : rc;
}

void logSqlFailure(int rc, sqlite3* db, const char* sql) {
    logMessage(nullptr, -LOG_DEBUG, "ERROR-1- SQL [%d] (SQL:%d;MSDN:%ld) statement[%s]; %s", rc,
               db ? sqlite3_errcode(db) : rc, (long)errno, sql ? sql : "", sqlFailureText(db, rc).c_str());
}

int beginDBTransSQL(sqlite3* db) {
    execSQL(db, "BEGIN;", 0, 1);
    return 0;
}

int endDBTransSQL(sqlite3* db) {
    // Not the quiet form: it answers 0 for a failure too.
    int rc = execSQLRetry(db, "END;", 0);
    // A transaction that could not be committed is not left open for the
    // writes that follow to join.
    if (rc != SQLITE_OK && transactionOpenSQL(db)) execSQL(db, "ROLLBACK;", 0, 1);
    return rc;
}

bool transactionOpenSQL(sqlite3* db) {
    return db && !sqlite3_get_autocommit(db);
}

bool beginGroupedWrites(sqlite3* db) {
    // IMMEDIATE: the group's first write never finds another writer ahead of
    // a read lock it already holds, where waiting could not help.
    if (!db || !sqlite3_get_autocommit(db)) return false;
    return execSQL(db, "BEGIN IMMEDIATE;", 0, 0) == SQLITE_OK && !sqlite3_get_autocommit(db);
}

int endGroupedWrites(sqlite3* db, bool began, int rc) {
    if (!began) return rc;
    if (sqlite3_get_autocommit(db)) return rc != SQLITE_OK ? rc : transactionLossCode(db);
    if (rc == SQLITE_OK) {
        rc = execSQL(db, "COMMIT;", 0, 0);
        if (rc == SQLITE_OK && !sqlite3_get_autocommit(db)) rc = SQLITE_ERROR;
    }
    if (!sqlite3_get_autocommit(db)) execSQL(db, "ROLLBACK;", 0, 1);
    return rc;
}

int openDbOnDisk(DbHandle* handle, const char* path) {
    if (!handle || !path) return SQLITE_MISUSE;
    handle->path = path;
    sqlite3* db = nullptr;
    int rc = openDbWithRetry(path, &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    if (rc != SQLITE_OK) {
        logMessage(path, LOG_DEBUG, "ERROR in opening on disk [%s]", path);
        return rc;
    }
    keepConnectionStatements(db);
    registerHandleConnection(db, path);
    handle->connection = db;
    handle->mode = DB_ON_DISK;
    return SQLITE_OK;
}

int openDbInMemory(DbHandle* handle, const char* path) {
    if (!handle || !path) return SQLITE_MISUSE;
    handle->path = path;
    sqlite3* db = nullptr;
    int rc = openDbWithRetry(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
    if (rc != SQLITE_OK) {
        logMessage(path, LOG_DEBUG, "ERROR [%s] in creating in memory DB for [%s]", sqlite3_errstr(rc), path);
        return rc;
    }
    struct stat st;
    if (stat(path, &st) == 0 && st.st_size != 0) {
        handle->connection = db;
        rc = copyDatabase(db, handle, 0);
        if (rc != SQLITE_OK) {
            logMessage(path, LOG_DEBUG, "ERROR [%s] in loading into memory DB from [%s]", sqlite3_errstr(rc), path);
            sqlite3_close(db);
            handle->connection = nullptr;
            handle->mode = DB_CLOSED;
            handle->path.clear();
            return rc;
        }
    }
    keepConnectionStatements(db);
    registerHandleConnection(db, path);
    handle->connection = db;
    handle->mode = DB_IN_MEMORY;
    return SQLITE_OK;
}

// The page cache of each catalogue connection is 16 MiB. Ten thousand pages
// (40 MB each for fs.db and every vault database) made a run over a large
// catalogue hold more memory than the whole of another backup tool's run,
// and measured no faster: the pass's recordings touch few pages since the
// large passes rebuild their indexes, and the file system caches the rest.
int applyCatalogueSettings(DbHandle* handle) {
    static const char* const settings[] = {"PRAGMA encoding = \"UTF-16le\";", "PRAGMA main.page_size = 4096;",
                                           "PRAGMA main.cache_size=-" CATALOGUE_CACHE_KIB ";"};
    for (const char* sql : settings) {
        int rc = execSQLRetry(handle->connection, sql, 0);
        if (rc != SQLITE_OK) {
            discardDbHandle(handle);
            return rc;
        }
    }
    return SQLITE_OK;
}

int copyDatabase(sqlite3* db, DbHandle* handle, int toFile) {
    if (!db || !handle || handle->path.empty()) return SQLITE_MISUSE;
    return toFile ? saveIntoFile(db, handle->path) : loadFromFile(db, handle->path);
}

void releaseCachedPages(DbHandle* handle) {
    if (handle && handle->connection) sqlite3_db_release_memory(handle->connection);
}

int saveDbHandle(DbHandle* handle) {
    if (!handle || handle->mode == DB_CLOSED) {
        logMessage(nullptr, LOG_DEBUG, "Can't save a NULL db");
        return SQLITE_OK;
    }
    if (handle->mode != DB_IN_MEMORY) return SQLITE_OK;
    int rc = copyDatabase(handle->connection, handle, 1);
    if (rc != SQLITE_OK) {
        logMessage(handle->path.c_str(), LOG_ERROR, "Error [%s] encountered when saving memory DB to [%s]",
                   sqlite3_errstr(rc), handle->path.c_str());
        return rc;
    }
    logMessage(nullptr, LOG_DEBUG, "Saved memory DB to %s", handle->path.c_str());
    return SQLITE_OK;
}

int closeDbHandle(DbHandle* handle) {
    if (!handle || handle->mode == DB_CLOSED) return SQLITE_OK;
    int result = SQLITE_OK;
    if (handle->mode == DB_IN_MEMORY && !handle->path.empty() && handle->connection) {
        result = copyDatabase(handle->connection, handle, 1);
        if (result != SQLITE_OK)
            logMessage(handle->path.c_str(), LOG_ERROR, "Error [%s] encountered when saving memory DB to [%s]",
                       sqlite3_errstr(result), handle->path.c_str());
    }
    if (handle->connection) {
        dropConnectionStatements(handle->connection);
        forgetHandleConnection(handle->connection);
        int rc = sqlite3_close(handle->connection);
        if (rc != SQLITE_OK) {
            // Statements are still open somewhere: let SQLite finish the
            // close when they are finalized instead of leaking it.
            logMessage(nullptr, LOG_DEBUG, "Closing [%s] gave SQL error %d; %s", handle->path.c_str(), rc,
                       sqlFailureText(handle->connection, rc, handle->path.c_str()).c_str());
            sqlite3_close_v2(handle->connection);
            if (result == SQLITE_OK) result = rc;
        }
    }
    handle->connection = nullptr;
    handle->mode = DB_CLOSED;
    handle->path.clear();
    return result;
}

void discardDbHandle(DbHandle* handle) {
    if (!handle) return;
    if (handle->connection) {
        dropConnectionStatements(handle->connection);
        forgetHandleConnection(handle->connection);
        sqlite3_close_v2(handle->connection);
    }
    handle->connection = nullptr;
    handle->mode = DB_CLOSED;
    handle->path.clear();
}

int snapshotDatabase(const DbHandle* open, const char* path, const char* target) {
    if (!target || !*target) return SQLITE_MISUSE;
    sqlite3* connection = open && open->mode != DB_CLOSED ? open->connection : nullptr;
    sqlite3* opened = nullptr;
    if (!connection) {
        if (!path || !*path) return SQLITE_MISUSE;
        int rc = sqlite3_open_v2(path, &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            noteSqlFailure(opened, rc, path);
            sqlite3_close_v2(opened);
            return rc;
        }
        connection = opened;
    }
    int rc = saveIntoFile(connection, target, false);
    if (opened) sqlite3_close_v2(opened);
    return rc;
}

int compactDatabase(DbHandle* handle) {
    if (!handle || !handle->connection) return SQLITE_MISUSE;
    return execSQLRetry(handle->connection, "VACUUM;", -1);
}

namespace {

// The integer a pragma gives: 0 or SQLite's code.
int readPragmaInteger(sqlite3* db, const char* pragma, int64_t* value) {
    SqlStatement row(db, pragma);
    if (row.first() != SQLITE_ROW) return row.status() != SQLITE_OK ? row.status() : SQLITE_ERROR;
    *value = row.integer(0);
    return SQLITE_OK;
}

}  // namespace

int readPageCounts(const DbHandle* handle, DbPageCounts* counts) {
    if (!handle || !handle->connection || !counts) return SQLITE_MISUSE;
    int rc = readPragmaInteger(handle->connection, "PRAGMA page_count;", &counts->pages);
    if (rc == SQLITE_OK) rc = readPragmaInteger(handle->connection, "PRAGMA freelist_count;", &counts->freePages);
    return rc;
}

int readChangeMark(const DbHandle* handle, DbChangeMark* mark) {
    if (!handle || !handle->connection || !mark) return SQLITE_MISUSE;
    int rc = readPragmaInteger(handle->connection, "PRAGMA schema_version;", &mark->schemaVersion);
    if (rc == SQLITE_OK) rc = readPragmaInteger(handle->connection, "PRAGMA data_version;", &mark->otherCommits);
    if (rc == SQLITE_OK) mark->ownChanges = sqlite3_total_changes64(handle->connection);
    return rc;
}

namespace {

bool inWriteAheadLogMode(sqlite3* db) {
    SqlStatement mode(db, "PRAGMA journal_mode;");
    return mode.first() == SQLITE_ROW && strcasecmp(mode.text(0).c_str(), "wal") == 0;
}

// A read transaction whose read has taken the file's shared lock (a
// deferred BEGIN takes none). The journal mode is asked inside it: another
// connection may have turned the file to write-ahead logging since this
// one last read it.
bool beginHeldRead(sqlite3* db) {
    if (execSQLRetry(db, "BEGIN;", 0) != SQLITE_OK) return false;
    bool held;
    {
        SqlStatement read(db, "SELECT COUNT(*) FROM sqlite_master;");
        held = read.first() == SQLITE_ROW;
    }
    if (held && !inWriteAheadLogMode(db)) return true;
    execSQL(db, "ROLLBACK;", 0, 1);
    return false;
}

}  // namespace

DatabaseFileHold::DatabaseFileHold(const DbHandle* handle) {
    if (!handle || handle->mode != DB_ON_DISK || !handle->connection) return;
    sqlite3* db = handle->connection;
    if (!sqlite3_get_autocommit(db)) return;
    // A write of this connection during the hold (none is meant to come)
    // must not reach the file: spilt into it, it would change the copy.
    execSQL(db, "PRAGMA cache_spill=OFF;", 0, 1);
    if (!beginHeldRead(db)) {
        execSQL(db, "PRAGMA cache_spill=ON;", 0, 1);
        return;
    }
    connection_ = db;
}

DatabaseFileHold::~DatabaseFileHold() {
    if (!connection_) return;
    // A commit that cannot be had must not leave every later write of the
    // connection inside this transaction.
    if (execSQLRetry(connection_, "COMMIT;", 0) != SQLITE_OK) execSQL(connection_, "ROLLBACK;", 0, 1);
    execSQL(connection_, "PRAGMA cache_spill=ON;", 0, 1);
}

namespace {

// fs.db names blocks that only the vault databases know where to find: it
// is written only after every vault database it may refer to. When one of
// them could not be saved, fs.db keeps its last saved state (the next run
// scans again) rather than name versions that state does not hold.
bool vaultSavesFailed(DbHandles* ctx, int (*step)(DbHandle*)) {
    bool failed = false;
    for (DbHandle& h : ctx->vaultDb)
        if (step(&h) != 0) failed = true;
    if (failed && ctx->fsDb.mode == DB_IN_MEMORY)
        logMessage(ctx->fsDb.path.c_str(), LOG_ERROR,
                   "fs.db [%s] is not saved: a vault database could not be saved", ctx->fsDb.path.c_str());
    return failed;
}

}  // namespace

void saveContextDBs(DbHandles* ctx) {
    if (!ctx) return;
    if (!vaultSavesFailed(ctx, saveDbHandle)) saveDbHandle(&ctx->fsDb);
    saveDbHandle(&ctx->statusDb);
}

void closeContextDBs(DbHandles* ctx) {
    if (!ctx) return;
    if (vaultSavesFailed(ctx, closeDbHandle))
        discardDbHandle(&ctx->fsDb);
    else
        closeDbHandle(&ctx->fsDb);
    closeDbHandle(&ctx->statusDb);
}

int runDatabaseShell(const char* database) {
    return runShellInteractively(database ? database : "");
}

void setDbRebuildFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(rebuildFolderMutex);
    rebuildFolder = folder;
}

void setSqlRetryWindows(int openMs, int statementMs) {
    openWindowMs = openMs > 0 ? openMs : DEFAULT_WINDOW_MS;
    statementWindowMs = statementMs > 0 ? statementMs : DEFAULT_WINDOW_MS;
}

const char* journalStatementFor(int journal, int onDisk) {
    if (!onDisk) return "PRAGMA journal_mode=OFF";
    switch (journal) {
        case 0: return "PRAGMA journal_mode=OFF";
        case 1: return "PRAGMA journal_mode=DELETE";
        case 2: return "PRAGMA journal_mode=PERSIST";
        case 3: return "PRAGMA journal_mode=TRUNCATE";
        case 4: return "PRAGMA journal_mode=MEMORY";
        case 5: return "PRAGMA journal_mode=WAL";
        default: return nullptr;
    }
}

void applyJournalMode(DbHandle* handle, int journal, int onDisk) {
    const char* sql = journalStatementFor(journal, onDisk);
    if (!sql || !handle->connection) return;
    const char* path = handle->path.c_str();
    SqlStatement stmt(handle->connection, sql);
    if (stmt.status() != SQLITE_OK) {
        logMessage(nullptr, LOG_DEBUG, "failed:4 dbjournal[%s] [%s]: %s", sqlite3_errmsg(handle->connection), path,
                   sql);
        return;
    }
    if (stmt.step() == SQLITE_ROW)
        logMessage(nullptr, LOG_DEBUG, "dbjournal[%s] [%s]: %s", stmt.text(0).c_str(), path, sql);
    else
        logMessage(nullptr, LOG_DEBUG, "failed:3 dbjournal[%s] [%s]: %s", sqlite3_errmsg(handle->connection), path,
                   sql);
}

int rebuildDatabase(const char* pathText, int verbose, const DbKind& kind, RebuildOutcome* outcome) {
    RebuildOutcome ignored;
    if (!outcome) outcome = &ignored;
    *outcome = RebuildOutcome();
    if (!pathText || !*pathText) return 1;
    RebuildRun run{pathText, verbose, kind, std::string(), -1};
    const std::string& path = run.path;
    noteRebuild(path);
    run.say("BEGIN: reforming '%s'\n", path);

    if (!pathExists(path)) {
        // Nothing to keep: the rebuild is a new file of the kind.
        run.say("CMD  : creating new '%s'\n", path);
        int rc = kind.prepareFile(path.c_str());
        if (rc != 0) return run.fail(5, path.c_str());
        run.say("END  : %s reform successful\n", kind.label);
        return 0;
    }

    std::string folder = currentRebuildFolder();
    if (folder.empty()) folder = folderOf(path);
    run.scriptFd = createSibling(folder + "/" + kind.scriptStem, "-", 0600, &run.script);
    if (run.scriptFd < 0) return run.fail(3, ".output");
    // Every kind is stored as UTF-16; the encoding must be set before the
    // first table of the empty file.
    static const char prelude[] = "PRAGMA encoding = 'UTF-16le';\n";
    if (!writeFull(run.scriptFd, prelude, sizeof prelude - 1)) return run.fail(3, ".output");

    run.say("CMD  : opening '%s'\n", path);
    run.say("SQL  : %s\n", ".dump");
    std::vector<std::string> dumpArgs = shellArguments(path);
    dumpArgs.push_back(".dump");
    int status = runSqliteShell(dumpArgs, -1, run.scriptFd, verbose ? 2 : -1);
    if (status == -2) return run.fail(2, "sqlite3");
    if (status != 0) return run.fail(4, ".dump");
    run.say("CMD  : closing '%s'\n", path);

    bool writeFailed = false;
    bool dumpErrors = commitWhatWasDumped(run.scriptFd, &writeFailed);
    if (dumpErrors)
        logMessage(path.c_str(), LOG_WARNING, "Errors were met while dumping %s; the rows that could be read are kept",
                   path.c_str());
    if (writeFailed) return run.fail(3, ".output");

    std::map<std::string, int64_t> before, after;
    bool oldListed = countRows(path, &before);

    std::string fresh;
    int freshFd = createSibling(path, "-rebuild", DATABASE_FILE_MODE, &fresh);
    if (freshFd < 0) return run.fail(5, path.c_str());
    close(freshFd);
    run.say("CMD  : creating new '%s'\n", fresh);

    run.say("SQL  : .read %s\n", run.script);
    if (lseek(run.scriptFd, 0, SEEK_SET) != 0) {
        removeWithSideFiles(fresh);
        return run.fail(3, ".read");
    }
    status = runSqliteShell(shellArguments(fresh), run.scriptFd, -1, verbose ? 2 : -1);
    if (status == -2 || status == -1) {
        removeWithSideFiles(fresh);
        return run.fail(status == -2 ? 2 : 7, ".read");
    }
    bool replayErrors = status != 0;

    int rc = kind.prepareFile(fresh.c_str());
    if (rc != 0) {
        if (verbose)
            fprintf(stderr, "Fatal errror encountered in opening file storage database, filename [%s], SQL error %d; %s",
                    fresh.c_str(), rc, databaseFileFailureText(fresh, rc).c_str());
        removeWithSideFiles(fresh);
        return run.fail(5, fresh.c_str());
    }
    countRows(fresh, &after);
    // Only rows the damage may have taken are looked for in an earlier
    // copy: a whole file's rebuild (-reform) keeps exactly its own rows.
    if (kind.takeFromCopy && (dumpErrors || rowsMayBeLost(oldListed, before, after)) &&
        takeRowsFromIntactCopy(run, fresh, &outcome->intactCopy))
        countRows(fresh, &after);
    outcome->rowsLost = rowsMayBeLost(oldListed, before, after);
    compareRowCounts(path, oldListed, before, after, verbose);

    std::string old = freeOldName(path);
    int moved = moveWithSideFiles(path, old);
    if (verbose) fprintf(stderr, "CMD  : %d = COPY '%s' '%s'\n", moved, path.c_str(), old.c_str());
    if (moved != 0) {
        removeWithSideFiles(fresh);
        return run.fail(6, path.c_str());
    }
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        moveWithSideFiles(old, path);
        removeWithSideFiles(fresh);
        return run.fail(6, path.c_str());
    }
    syncFolder(folderOf(path));
    run.say("CMD  : deleting '%s'\n", run.script);
    if (replayErrors) {
        logMessage(path.c_str(), LOG_WARNING, "Replaying the dump of %s reported errors", path.c_str());
        return run.fail(7, ".read");
    }
    run.say("END  : %s reform successful\n", kind.label);
    return 0;
}

namespace {

// What a verification found: the file passes, another connection kept it
// from being read within the wait, or it fails.
enum Verdict { VERIFY_PASSES, VERIFY_BUSY, VERIFY_FAILS };

// A code of a file another connection holds: in use, not damaged.
bool heldByAnother(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Verdict verdictOfStep(int rc) {
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return VERIFY_PASSES;
    return heldByAnother(rc) ? VERIFY_BUSY : VERIFY_FAILS;
}

Verdict countsVerdict(sqlite3* db, const char* const* statements, int count) {
    for (int i = 0; i < count; i++) {
        Verdict v = verdictOfStep(SqlStatement(db, statements[i]).step());
        if (v != VERIFY_PASSES) return v;
    }
    return VERIFY_PASSES;
}

Verdict quickCheckVerdict(sqlite3* db) {
    SqlStatement stmt(db, "PRAGMA quick_check(1);");
    int rc = stmt.step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? VERIFY_FAILS : verdictOfStep(rc);
    std::string answer = stmt.text(0);
    return answer.size() == 2 && strcasecmp(answer.c_str(), "ok") == 0 ? VERIFY_PASSES : VERIFY_FAILS;
}

}  // namespace

bool databaseRebuiltThisRun(const std::string& path) {
    std::lock_guard<std::mutex> lock(rebuildFolderMutex);
    return rebuiltPaths.count(path) != 0;
}

void forgetRebuiltDatabases() {
    std::lock_guard<std::mutex> lock(rebuildFolderMutex);
    rebuiltPaths.clear();
}

int openAndVerifyDatabase(const char* path, DbHandle* handle, int journal, int onDisk, DbOpener opener,
                          const char* const* countStatements, int countCount, const DbKind& kind,
                          bool* rebuiltWithLoss) {
    if (rebuiltWithLoss) *rebuiltWithLoss = false;
    int c = opener(path, handle, journal, onDisk);
    if (!verifyDatabases) return c;
    // A file that another process keeps busy is not damaged; rebuilding it
    // from a dump that could not read it would lose its rows.
    if (c == SQLITE_BUSY || c == SQLITE_LOCKED) return c;
    // Nor is one on a full disk: its rebuild could not be written either.
    if (c == SQLITE_FULL || (c != SQLITE_OK && failureFoundNoRoom(path, c))) return c;
    // Nor one this process may only read (its open's writes now fail it).
    if ((c & 0xff) == SQLITE_READONLY) return c;

    Verdict verdict = VERIFY_FAILS;
    struct stat st;
    if (stat(path, &st) == 0 && st.st_size > FAST_VERIFY_ABOVE) {
        logMessage(nullptr, LOG_DEBUG, "Performing fast verification of %s", path);
        if (c == 0) verdict = countsVerdict(handle->connection, countStatements, countCount);
    } else {
        logMessage(nullptr, LOG_DEBUG, "Performing full verification of %s", path);
        if (c == 0) verdict = quickCheckVerdict(handle->connection);
    }
    if (verdict == VERIFY_PASSES) return 0;
    // Still held by another connection when the wait ran out: it is in
    // use, and a rebuild over it would lose what that writer holds. The
    // run that needs it stops, and the failure's words name the file and
    // its holder.
    if (verdict == VERIFY_BUSY) {
        std::string held = path;  // the handle's path goes with it
        discardDbHandle(handle);
        noteSqlFileFailure(held.c_str(), SQLITE_BUSY, 0);
        return SQLITE_BUSY;
    }

    logMessage(nullptr, LOG_DEBUG, "Rebuilding [%d] %s", c, path);
    std::string target = path;  // the handle's path goes with it
    discardDbHandle(handle);
    RebuildOutcome outcome;
    int step = rebuildDatabase(target.c_str(), 0, kind, &outcome);
    if (step != 0)
        logMessage(target.c_str(), LOG_WARNING, "Rebuilding %s stopped at step %d", target.c_str(), step);
    else
        logMessage(nullptr, LOG_INFO, "Reformed %s", target.c_str());
    if (rebuiltWithLoss) *rebuiltWithLoss = outcome.rowsLost;
    return opener(target.c_str(), handle, journal, onDisk);
}

// ---- Bound statements ----------------------------------------------------------

namespace {

// The prepared statements a connection keeps, idle ones by their text. A
// statement in use belongs to its user alone; the cache holds it again once
// it is handed back.
// The hash reads the text's length and its two ends only: a look-up comes
// twice for every statement run (taken, then given back), and hashing a
// long text whole took more time than the statement's own work in a pass's
// recordings. Texts alike in all three share a bucket and are still told
// apart by their whole text.
struct TextHash {
    using is_transparent = void;
    static constexpr size_t END = 32;
    size_t operator()(std::string_view text) const {
        std::hash<std::string_view> hash;
        if (text.size() <= 2 * END) return hash(text);
        return hash(text.substr(0, END)) ^ (hash(text.substr(text.size() - END)) * 31) ^ text.size();
    }
};
using IdleStatements = std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>>;

// Texts a connection keeps at most, and idle copies of one text (threads
// that use one text at once each need their own).
constexpr size_t KEPT_TEXTS = 256;
constexpr size_t KEPT_COPIES = 4;

std::mutex keptMutex;
std::unordered_map<sqlite3*, IdleStatements>& keptStatements() {
    static std::unordered_map<sqlite3*, IdleStatements> kept;
    return kept;
}

// An idle prepared statement of the text; null with *cached false when the
// connection keeps none.
sqlite3_stmt* takeKeptStatement(sqlite3* db, const char* sql, bool* cached) {
    std::lock_guard<std::mutex> lock(keptMutex);
    auto connection = keptStatements().find(db);
    *cached = connection != keptStatements().end();
    if (!*cached) return nullptr;
    auto text = connection->second.find(std::string_view(sql));
    if (text == connection->second.end() || text->second.empty()) return nullptr;
    sqlite3_stmt* stmt = text->second.back();
    text->second.pop_back();
    return stmt;
}

void giveBackStatement(sqlite3* db, const char* sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        auto connection = keptStatements().find(db);
        if (connection != keptStatements().end()) {
            IdleStatements& idle = connection->second;
            auto text = idle.find(std::string_view(sql));
            if (text == idle.end() && idle.size() < KEPT_TEXTS) text = idle.emplace(sql, std::vector<sqlite3_stmt*>()).first;
            if (text != idle.end() && text->second.size() < KEPT_COPIES) {
                text->second.push_back(stmt);
                return;
            }
        }
    }
    sqlite3_finalize(stmt);
}

int bindValue(sqlite3_stmt* stmt, int index, const SqlValue& v) {
    switch (v.kind) {
    case SqlValue::INTEGER: return sqlite3_bind_int64(stmt, index, v.integer);
    case SqlValue::REAL: return sqlite3_bind_double(stmt, index, v.real);
    case SqlValue::TEXT:
        return sqlite3_bind_text(stmt, index, static_cast<const char*>(v.bytes), (int)v.length, SQLITE_TRANSIENT);
    case SqlValue::BLOB: return sqlite3_bind_blob(stmt, index, v.bytes, (int)v.length, SQLITE_TRANSIENT);
    case SqlValue::NUL: return sqlite3_bind_null(stmt, index);
    }
    // A kind this layer cannot bind fails the statement: storing NULL in
    // its place would lose the value unseen.
    return SQLITE_MISUSE;
}

}  // namespace

void keepConnectionStatements(sqlite3* db) {
    if (!db) return;
    std::lock_guard<std::mutex> lock(keptMutex);
    keptStatements().emplace(db, IdleStatements());
}

void dropConnectionStatements(sqlite3* db) {
    IdleStatements idle;
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        auto connection = keptStatements().find(db);
        if (connection == keptStatements().end()) return;
        idle.swap(connection->second);
        keptStatements().erase(connection);
    }
    for (auto& text : idle)
        for (sqlite3_stmt* stmt : text.second) sqlite3_finalize(stmt);
}

SqlStatement::SqlStatement(sqlite3* db, const char* sql, int reuse) : db_(db), sql_(sql) {
    if (!db || !sql) {
        rc_ = SQLITE_MISUSE;
        return;
    }
    if (reuse == SQL_KEEP) {
        stmt_ = takeKeptStatement(db, sql, &kept_);
        if (stmt_) return;
    }
    rc_ = prepareWithRetry(db, sql, -1, &stmt_, nullptr);
    if (rc_ == SQLITE_OK && !stmt_) rc_ = SQLITE_MISUSE;  // no statement in the text
}

SqlStatement::~SqlStatement() {
    if (!stmt_) return;
    if (kept_) giveBackStatement(db_, sql_, stmt_);
    else sqlite3_finalize(stmt_);
}

int SqlStatement::bindAt(int index, const SqlValue& value) {
    if (rc_ != SQLITE_OK) return rc_;
    int rc = bindValue(stmt_, index, value);
    if (rc != SQLITE_OK) {
        rc_ = rc;
        failedBind_ = index;
    }
    return rc;
}

int SqlStatement::bind(std::initializer_list<SqlValue> values) {
    int index = 1;
    for (const SqlValue& v : values) {
        int rc = bindAt(index++, v);
        if (rc != SQLITE_OK) return rc;
    }
    return rc_;
}

int SqlStatement::step() {
    if (rc_ != SQLITE_OK) return rc_;
    return stepWithRetry(stmt_);
}

int SqlStatement::first(std::initializer_list<SqlValue> values) {
    int rc = bind(values);
    return rc != SQLITE_OK ? rc : step();
}

int SqlStatement::run(std::initializer_list<SqlValue> values) {
    int rc = first(values);
    while (rc == SQLITE_ROW) rc = step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void SqlStatement::reset() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // A failed bind is forgotten with the bindings; a failed prepare stays.
    if (failedBind_ != 0) {
        rc_ = SQLITE_OK;
        failedBind_ = 0;
    }
}

int SqlStatement::columnCount() const {
    return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

bool SqlStatement::isNull(int column) const {
    return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t SqlStatement::integer(int column) const {
    return stmt_ ? sqlite3_column_int64(stmt_, column) : 0;
}

double SqlStatement::real(int column) const {
    return stmt_ ? sqlite3_column_double(stmt_, column) : 0;
}

std::string SqlStatement::text(int column) const {
    return stmt_ ? columnText(stmt_, column) : std::string();
}

int SqlStatement::changes() const {
    return db_ ? sqlite3_changes(db_) : 0;
}

std::string SqlStatement::expanded() const {
    char* text = stmt_ ? sqlite3_expanded_sql(stmt_) : nullptr;
    std::string out = text ? text : (sql_ ? sql_ : "");
    sqlite3_free(text);
    return out;
}
