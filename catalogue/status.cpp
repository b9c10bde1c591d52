// The session status record and the status writer.
#include "catalogue/status.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "catalogue/sqldb.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/status_int.h"
#include "catalogue/status_rows.h"
#include "catalogue/statusdb.h"
#include "foundation/context.h"
#include "foundation/instancelock.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/runvalues.h"
#include "foundation/services.h"
#include "foundation/sha256.h"
#include "foundation/storage_methods.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

std::mutex statusMutex;

namespace {

// How long a status operation tries the lock once the run is interrupted.
constexpr int INTERRUPTED_LOCK_MS = 5000;
constexpr int INTERRUPTED_LOCK_PAUSE_MS = 10;

constexpr size_t VERSION_FIELD = 128;
constexpr size_t STAGE_FIELD = 256;

std::atomic<EngineContext*> statusContext{nullptr};

thread_local int statusDepth = 0;

// The StatusRowsTogether scopes alive on this thread.
thread_local int rowsTogetherDepth = 0;
// Whether status.db's connection holds an open transaction of rows written
// together, and the thread that holds it. Under statusMutex.
bool heldRowsOpen = false;
std::thread::id heldRowsOwner;

// Set once the session's outcome went out (status_session_settle).
std::atomic<bool> sessionSettled{false};

bool interrupted(const RunState* ctx) {
    return ctx && ctx->interruptedFlag != 0;
}

// A stop signal ends the session as "interrupted" only until its outcome
// has gone out.
bool endsInterrupted(const RunState* ctx) {
    return interrupted(ctx) && !sessionSettled.load();
}

// Set while status.db fails on its own (its disk, or its folder gone), not
// because another program holds it: each statement is then tried once, not
// for the whole retry window, until one goes through. A window of twenty
// seconds for every progress row held the backup at a file a row.
std::atomic<bool> statusFileFailing{false};

// True for a failure of the file itself: one that waiting for another
// connection does not end.
bool failsOnItsOwn(int rc) {
    int primary = rc & 0xff;
    return primary != SQLITE_OK && primary != SQLITE_ROW && primary != SQLITE_DONE && primary != SQLITE_BUSY &&
           primary != SQLITE_LOCKED;
}

// Runs the first statement of `sql` (`size` bytes) to its end, once or
// within the retry window as status.db's state says, and notes that state;
// the first failure of the file itself is said once, in the run's log only
// (a message row would go to the same failing file). *tail is where the
// next statement begins (null when none was found or this one did not
// prepare). SQLite's code.
int runFirstStatusStatement(sqlite3* db, const char* sql, int size, const char** tail) {
    bool wasFailing = statusFileFailing.load();
    sqlite3_stmt* raw = nullptr;
    *tail = nullptr;
    int rc = wasFailing ? sqlite3_prepare_v2(db, sql, size, &raw, tail) : prepareWithRetry(db, sql, size, &raw, tail);
    Statement stmt(raw);
    if (rc != SQLITE_OK) *tail = nullptr;  // no next statement is looked for past one that did not prepare
    if (rc == SQLITE_OK && stmt) rc = wasFailing ? sqlite3_step(stmt.get()) : stepWithRetry(stmt.get());
    bool failing = failsOnItsOwn(rc);
    statusFileFailing = failing;
    if (failing && !wasFailing)
        logMessage(nullptr, -LOG_WARNING,
                   "Unable to write the session's progress into status.db: %s; until a row can be written, each is "
                   "tried once",
                   sqlite3_errstr(rc));
    return rc;
}

// Runs one statement to its end; failures are dropped (the status rows are a
// record of progress, never a reason to stop).
void runStatusStatement(sqlite3* db, const std::string& sql) {
    if (!db || sql.empty()) return;
    const char* tail = nullptr;
    runFirstStatusStatement(db, sql.c_str(), (int)sql.size(), &tail);
}

// Runs every statement of a text in turn, as far as each prepare finds the
// next one.
void runStatusText(sqlite3* db, const char* sql, size_t size) {
    if (!db || !sql) return;
    const char* cur = sql;
    const char* end = sql + strnlen(sql, size);
    while (cur < end) {
        const char* tail = nullptr;
        runFirstStatusStatement(db, cur, (int)(end - cur), &tail);
        if (!tail || tail <= cur) return;
        cur = tail;
    }
}

// The post and the storage-service sends of a text already run locally.
int passOn(EngineContext* ctx, sqlite3* db, const std::string& text, int post, int force, int servers, int wait) {
    StatusState& s = statusState();
    if (post && s.record.dirty) {
        StatusRecord copy = s.record;
        s.record.dirty = 0;
        postRecord(ctx, copy, force, wait, text);
    }
    if (!servers) return 0;
    auto send = runServices().storageService.sendStatus;
    int failure = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!takesStatusStatements(ctx->rmethod[slot])) continue;
        int rc = send(ctx, text.c_str(), slot, wait);
        if (rc != 0) logMessage(nullptr, -LOG_WARNING, "Could not update remote Windows server status (%d)", rc);
        failure = rc;
    }
    if (failure != 0)
        logMessage(nullptr, -LOG_WARNING, "Could not update remote server status (Internal:%d;SQL:%d;MSDN:%ld) statement[%s]",
                   failure, db ? sqlite3_errcode(db) : 0, (long)errno, text.c_str());
    return failure;
}

std::string fieldText(const char* text, size_t field) {
    return cutText(textOrEmpty(text), field);
}

}  // namespace

// ---- Shared pieces ----------------------------------------------------------

StatusState& statusState() {
    static StatusState state;
    return state;
}

StatusLock::StatusLock() {
    if (statusDepth > 0) return;  // a hook called back from inside an operation
    if (interrupted(statusContext.load())) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(INTERRUPTED_LOCK_MS);
        while (!statusMutex.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(INTERRUPTED_LOCK_PAUSE_MS));
        }
    } else {
        statusMutex.lock();
    }
    held_ = true;
    statusDepth++;
}

StatusLock::~StatusLock() {
    if (!held_) return;
    statusDepth--;
    statusMutex.unlock();
}

bool insideStatusOperation() {
    return statusDepth > 0;
}

namespace {

void commitStatusTransaction(sqlite3* db) {
    if (!db || sqlite3_get_autocommit(db)) return;
    runStatusStatement(db, "COMMIT;");
    if (!sqlite3_get_autocommit(db)) runStatusStatement(db, "ROLLBACK;");
}

// Commits the rows written together so far. Under statusMutex.
void commitHeldRows(sqlite3* db) {
    if (!heldRowsOpen) return;
    heldRowsOpen = false;
    commitStatusTransaction(db);
}

// Commits what another thread's scope holds, or this thread's when it is in
// none: a row outside the scope is not kept waiting for it. Under
// statusMutex.
void commitRowsHeldForOthers(sqlite3* db) {
    if (heldRowsOpen && (rowsTogetherDepth == 0 || heldRowsOwner != std::this_thread::get_id())) commitHeldRows(db);
}

}  // namespace

StatusRowsTogether::StatusRowsTogether() {
    rowsTogetherDepth++;
}

StatusRowsTogether::~StatusRowsTogether() {
    if (--rowsTogetherDepth > 0) return;
    EngineContext* ctx = statusContext.load();
    std::unique_lock<std::mutex> lock(statusMutex, std::defer_lock);
    // Once the run is interrupted the lock is only tried (see StatusLock):
    // what stays held goes with the next row of any thread.
    if (interrupted(ctx)) {
        if (!lock.try_lock()) return;
    } else {
        lock.lock();
    }
    if (heldRowsOpen && heldRowsOwner == std::this_thread::get_id())
        commitHeldRows(ctx ? ctx->statusDb.connection : nullptr);
}

int writeStatements(const StatementList& statements, int post, int force, int servers, int wait) {
    EngineContext* ctx = statusContext.load();
    if (!ctx) return 0;
    sqlite3* db = ctx->statusDb.connection;
    bool together = rowsTogetherDepth > 0;
    commitRowsHeldForOthers(db);
    // The statements of one write are one transaction: one commit, with its
    // flushes to disk, instead of one per statement (the scan writes every
    // few hundred files). Rows written together stay in it until their
    // scope ends.
    bool grouped = db && (statements.size() > 1 || together) && sqlite3_get_autocommit(db);
    if (grouped) runStatusStatement(db, "BEGIN;");
    std::string text;
    for (const std::string& sql : statements) {
        runStatusStatement(db, sql);
        text += sql;
    }
    if (grouped && together && !sqlite3_get_autocommit(db)) {
        heldRowsOpen = true;
        heldRowsOwner = std::this_thread::get_id();
    } else if (grouped) {
        commitStatusTransaction(db);
    }
    return passOn(ctx, db, text, post, force, servers, wait);
}

void postRecord(EngineContext* ctx, const StatusRecord& record, int force, int wait, const std::string& statement) {
    int rc = runServices().portals.post(ctx, &record, force, wait);
    if (rc != 0)
        logMessage(nullptr, LOG_DEBUG, "Could not update portal (Internal:%d;MSDN:%ld) for internal statement[%s]", rc,
                   (long)errno, statement.c_str());
}

void closePostThreads(bool wait) {
    // The posts keep their order on their own; waiting for the network here
    // would hold every status writer up while statusMutex is held.
    if (insideStatusOperation()) return;
    runServices().portals.closePosts(wait);
}

std::string sessionRefresh() {
    return formatStatusSQL(" UPDATE Session SET date=datetime('now'),errors=%llu WHERE sessionID=%lld;",
                           (unsigned long long)sessionErrorCount.load(), (long long)statusState().sessionId);
}

void resetMessagePart(StatusRecord* r) {
    r->msdn = 0;
    r->recursive = 0;
    r->kind.clear();
    r->m_type.clear();
    r->message.clear();
    r->file_name.clear();
    r->number = 0;
    r->op.clear();
    r->source.clear();
    r->selection.clear();
}

void setConnectionRecord(StatusRecord* r) {
    resetMessagePart(r);
    r->kind = "Connection";
    r->errors = sessionErrorCount.load();
    r->warnings = sessionWarningCount.load();
    r->dirty = 1;
}

namespace {

// The span of instants surely within the minute of the text "... hh:mm:ss"
// read between the two instants: from the later one's second less the
// text's seconds to the earlier one's plus the rest of the minute. Empty
// when the clock stepped back in between.
void noteTouchMinuteSpan(const std::string& text, int64_t before, int64_t after, StatusState* s) {
    constexpr int64_t SECOND = 1000000;
    int64_t seconds = text.size() >= SAME_MINUTE + 3 ? atoi(text.c_str() + SAME_MINUTE + 1) : 60;
    s->touchFrom = (after - (after % SECOND + SECOND) % SECOND) - seconds * SECOND;
    s->touchTo = (before - (before % SECOND + SECOND) % SECOND) + (60 - seconds) * SECOND;
}

}  // namespace

int touchLocked() {
    if (!statusContext.load()) return 0;
    StatusState& s = statusState();
    // Callers touch once per row of tables with hundreds of thousands of
    // rows: the clock is formatted as text only once it has left the span
    // of the minute the last text named.
    int64_t before = clockMicroseconds();
    if (before >= s.touchFrom && before < s.touchTo) return 0;
    std::string now = statusTimeText();
    int64_t after = clockMicroseconds();
    noteTouchMinuteSpan(now, before, after, &s);
    std::string minute = now.substr(0, SAME_MINUTE);
    if (minute == s.lastTouch) return 0;
    s.lastTouch = minute;
    // A touch shows the portals the session, whatever the record showed last.
    setConnectionRecord(&s.record);
    std::string sql = formatStatusSQL("UPDATE Session SET date=datetime('now') WHERE sessionID=%lld;", (long long)s.sessionId);
    return writeStatements({sql}, s.portalUpdates, 0, 1, 0) != 0 ? -1 : 0;
}

std::string statusTimeText() {
    SystemTime t;
    GetLocalTime(&t);
    return strFormat("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

bool sameWindow(const std::string& last, const std::string& now, size_t cut) {
    return !last.empty() && last.compare(0, cut, now, 0, cut) == 0;
}

std::string cutText(const std::string& text, size_t size) {
    if (size == 0) return std::string();
    if (text.size() < size) return text;
    size_t n = size - 1;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;  // not inside a character
    return text.substr(0, n);
}

// ---- Identity -----------------------------------------------------------------

std::string getLogFileName(const RunState* ctx) {
    if (!ctx) return std::string();
    size_t slash = ctx->log.rfind('/');
    return slash == std::string::npos ? ctx->log : ctx->log.substr(slash + 1);
}

SessionId makeSessionId(const SessionRecords& session) {
    const EngineSettings* settings = session.settings;
    const EngineIdentity* identity = session.identity;
    FileTime now = 0;
    getCurrentFileTime(&now);
    std::string text = strFormat("\"%llu\",\"%s\",\"%s\",\"%s\",\"%s\\%s\",\"%s\",\"%s\",\"%s\"", (unsigned long long)now,
                                 settings->brand.c_str(), settings->organization.c_str(), identity->account.c_str(),
                                 identity->domain.c_str(), identity->computer.c_str(), identity->OS.c_str(),
                                 BUILD_VERSION_TEXT, getLogFileName(session.run).c_str());
    uint8_t digest[32];
    return hashTextToId(text.c_str(), digest);
}

// ---- Session ------------------------------------------------------------------

namespace {

// The stages a session ends with when its run ends as it should, or as a
// stop signal stops it.
bool isClosingStage(const std::string& stage) {
    for (const char* closing : {STAGE_COMPLETED, STAGE_COMPLETED_WITH_ERRORS, STAGE_COMPLETED_WITH_FATAL,
                                STAGE_INTERRUPTED, STAGE_NO_SELECTION_FILE, STAGE_CRITICAL_FOLDER})
        if (stage == closing) return true;
    return false;
}

// The session an engine of this installation noted in the lock file and
// never cleared: its engine ended without ending its run (killed, or the
// computer went down), so no one recorded how the session ended. Unless
// it had reached a closing stage, it is recorded as a stopped run is,
// "interrupted" with -999. What to say of it; empty when nothing was
// recorded.
std::string closeAbandonedSession(EngineContext* ctx, SessionId session) {
    sqlite3* db = ctx->statusDb.connection;
    if (!db || session == 0) return std::string();
    SqlStatement row(db, "SELECT operation, startdate, stage FROM Session WHERE sessionID=?1;");
    if (row.first({session}) != SQLITE_ROW) return std::string();
    std::string operation = row.text(0), started = row.text(1), stage = row.text(2);
    if (isClosingStage(stage)) return std::string();
    SqlStatement update(db, "UPDATE Session SET stage=?1, retcode=-999 WHERE sessionID=?2;");
    if (update.run({STAGE_INTERRUPTED, session}) != SQLITE_OK || update.changes() == 0) return std::string();
    return strFormat("The session %lld of the earlier run [%s] started %s (UTC) did not record its end: the engine "
                     "that ran it ended at the stage [%s] without a stop signal (it was killed, or the computer went "
                     "down); that session is recorded as interrupted",
                     (long long)session, quotedInput(operation).c_str(), started.c_str(), quotedInput(stage).c_str());
}

int startSession(EngineContext* ctx, const char* operation, const char* firstStage, std::string* abandoned) {
    StatusLock lock;
    if (!lock.held()) return -1;
    StatusState& s = statusState();
    SessionId previous = lockHolderSession(ctx->path, ctx->brand);
    statusContext = ctx;
    sessionSettled = false;
    s.started = true;
    s.record = StatusRecord();
    s.record.dirty = 1;

    s.sessionId = makeSessionId({.settings = ctx, .identity = ctx, .run = ctx});
    logMessage(nullptr, LOG_DEBUG, "STATUS-SESSION-START:  session_id: %lld", (long long)s.sessionId);
    s.operation = fieldText(operation, TEXT_LIMIT);

    // The storage service's copies of status.db may predate these columns.
    int result = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++)
        if (takesStatusStatements(ctx->rmethod[slot]))
            result = runServices().storageService.sendStatus(ctx, SESSION_MIGRATION_TEXT, slot, 1);

    std::string stage = fieldText(firstStage, TEXT_LIMIT);
    std::string computer = ctx->domain + "\\" + ctx->computer;
    std::string insert = formatStatusSQL(
        "INSERT INTO Session (sessionID,startdate,date,brand,organization,account,computer,OS,version,log,logpath,"
        "local,remote,stage,operation,errors,retcode,billcode,firstname,lastname,phone,email,quotaMB,versions,"
        "retention,IP) VALUES (%lld,datetime('now'),datetime('now'),%Q,%Q,%Q,%Q,%Q,%Q,%Q,%Q,%d,%d,%Q,%Q,%llu,0,%Q,%Q,"
        "%Q,%Q,%Q,%d,%d,%d,%Q);",
        (long long)s.sessionId, ctx->brand.c_str(), ctx->organization.c_str(), ctx->account.c_str(), computer.c_str(),
        ctx->OS.c_str(), BUILD_VERSION_TEXT, getLogFileName(ctx).c_str(), logsFolderNow(ctx).c_str(),
        localVaultNow(ctx), (int)remoteSlotsNow(ctx), stage.c_str(), s.operation.c_str(),
        (unsigned long long)sessionErrorCount.load(),
        ctx->billcode.c_str(), ctx->userfirstname.c_str(), ctx->userlastname.c_str(), ctx->userphone.c_str(),
        ctx->useremail.c_str(), ctx->quotamb, ctx->versions, ctx->retention, ctx->IP.c_str());

    setConnectionRecord(&s.record);
    s.record.session_id = s.sessionId;
    s.record.version = cutText(BUILD_VERSION_TEXT, VERSION_FIELD);
    s.record.stage = cutText(stage, STAGE_FIELD);
    s.record.ret_code = 0;
    s.record.src_bytes = 0;

    bool follow = false;
    for (int p = 0; p < PORTAL_COUNT && !follow; p++) {
        if (ctx->portalProtocol[p] == 0) continue;
        logMessage(nullptr, LOG_DEBUG, "status_session_start: portal[%d] proto=%d port=%d version=%d", p,
                   (int)ctx->portalProtocol[p], (int)ctx->portalPort[p], (int)ctx->portalVersion[p]);
        follow = true;
    }
    for (int slot = 0; slot < SLOT_COUNT && !follow; slot++)
        if (takesStatusStatements(ctx->rmethod[slot])) follow = true;
    if (follow) s.portalUpdates = true;
    logMessage(nullptr, LOG_DEBUG, s.portalUpdates ? "status_session_start: WILL update portal"
                                                   : "status_session_start: WILL-NOT update portal");

    int written = writeStatements({insert}, s.portalUpdates, 0, 1, 1);
    if (previous != s.sessionId) *abandoned = closeAbandonedSession(ctx, previous);
    if (noteLockHolderSession(ctx->path, ctx->brand, s.sessionId)) {
        s.notedFolder = ctx->path;
        s.notedName = ctx->brand;
    }
    // What stopped the settings load (a database it could not open, say)
    // is this session's to show.
    recordMessagesBeforeSession(ctx);
    if (written != 0) return -1;
    saveDbHandle(&ctx->statusDb);
    return result;
}

}  // namespace

int status_session_start(EngineContext* ctx, const char* operation, const char* firstStage) {
    if (!ctx) return -1;
    std::string abandoned;
    int rc = startSession(ctx, operation, firstStage, &abandoned);
    // Outside the status operation, so that the session's messages hold it.
    if (!abandoned.empty()) logMessage(nullptr, LOG_WARNING, "%s", abandoned.c_str());
    return rc;
}

int status_session_touch() {
    if (!statusContext.load()) return 0;
    StatusLock lock;
    if (!lock.held()) return 0;
    return touchLocked();
}

int status_session_stage(const RunState* /*run*/, const char* stage, int retcode) {
    EngineContext* run = statusContext.load();
    if (!run) return 0;
    // After a stop signal the Interrupt row holds the stage; only the date
    // moves on.
    if (interrupted(run)) return status_session_touch();
    StatusLock lock;
    if (!lock.held()) return 0;
    StatusState& s = statusState();

    std::string text = textOrEmpty(stage);
    bool stageChanged = text != s.lastStage;
    if (stageChanged) s.lastStage = text;
    uint64_t errors = sessionErrorCount.load();
    bool countsChanged = errors != s.lastStageErrors;
    if (countsChanged) s.lastStageErrors = errors;
    if (!stageChanged && retcode == 0 && !countsChanged) return touchLocked();

    std::string sql = formatStatusSQL(
        "UPDATE Session SET stage=%Q,date=datetime('now'),errors=%llu,retcode=%d WHERE sessionID=%lld;", text.c_str(),
        (unsigned long long)errors, retcode, (long long)s.sessionId);
    setConnectionRecord(&s.record);
    s.record.stage = cutText(text, STAGE_FIELD);
    s.record.ret_code = retcode;
    return writeStatements({sql}, s.portalUpdates, stageChanged ? 1 : 0, 1, 0) != 0 ? -1 : 0;
}

int status_session_near_final(EngineContext* ctx, const char* stage, int retcode) {
    (void)ctx;
    EngineContext* run = statusContext.load();
    if (!run) return 0;
    StatusLock lock;
    if (!lock.held()) return 0;
    StatusState& s = statusState();
    std::string text = textOrEmpty(stage);
    logMessage(nullptr, LOG_DEBUG, "NEAR FINAL Stage - local DB only: [%s]", text.c_str());
    int code = endsInterrupted(run) ? -999 : retcode;
    uint64_t errors = sessionErrorCount.load();

    // Local only: the values are bound.
    int rc = SQLITE_MISUSE;
    commitHeldRows(run->statusDb.connection);
    if (sqlite3* db = run->statusDb.connection) {
        rc = SqlStatement(db, "UPDATE Session SET stage=?1,date=datetime('now'),errors=?2,retcode=?3 WHERE sessionID=?4;")
                 .run({text, errors, code, s.sessionId});
    }
    s.record.ret_code = code;
    s.record.errors = errors;
    s.record.warnings = sessionWarningCount.load();
    return rc == SQLITE_OK ? 0 : -1;
}

int status_session_final(EngineContext* ctx, const char* stage, int retcode) {
    (void)ctx;
    EngineContext* run = statusContext.load();
    if (!run) return 0;
    StatusLock lock;
    if (!lock.held()) return 0;
    StatusState& s = statusState();
    std::string text = textOrEmpty(stage);

    uint64_t errors = sessionErrorCount.load();
    uint64_t figure = retcode < 0 ? (uint64_t)(-(int64_t)retcode) : std::max(errors, (uint64_t)retcode);
    logMessage(nullptr, LOG_DEBUG, "FINAL Stage: [%s] session_id= %lld", text.c_str(), (long long)s.sessionId);
    bool stopped = endsInterrupted(run);
    int code = stopped ? -999 : retcode;
    std::string sql = formatStatusSQL(
        "UPDATE Session SET stage=%Q,date=datetime('now'),errors=%llu,retcode=%d WHERE sessionID=%lld;", text.c_str(),
        (unsigned long long)figure, code, (long long)s.sessionId);

    setConnectionRecord(&s.record);
    s.record.stage = cutText(text, STAGE_FIELD);
    s.record.errors = errors;
    s.record.src_bytes = 0;
    // status.db keeps retcode 0 for a run with errors; the portal is shown
    // the error figure.
    s.record.ret_code = stopped ? -999 : (retcode == 0 && figure != 0 ? (int32_t)figure : retcode);

    if (s.portalUpdates)
        logMessage(nullptr, LOG_DEBUG, "Sending final to portal [%s] [%d]<<- error-code: %d", text.c_str(), 1,
                   (int)figure);
    closePostThreads(false);
    int rc = writeStatements({sql}, s.portalUpdates, s.portalUpdates, 1, 1);
    if (rc != 0) {
        logMessage(nullptr, LOG_DEBUG, "ERROR Final to portal [%s] <<- %d", text.c_str(), rc);
        return -1;
    }
    logMessage(nullptr, LOG_DEBUG, "OK Final to portal [%s] statement [%s] <<- returned: %d", text.c_str(), sql.c_str(), 0);
    return 0;
}

int status_write(sqlite3* connection, const char* statement, size_t capacity, int post, int force, int servers,
                 int wait) {
    EngineContext* ctx = statusContext.load();
    if (!statement) return 0;
    commitRowsHeldForOthers(connection);
    runStatusText(connection, statement, capacity);
    if (!ctx) return 0;
    return passOn(ctx, connection, std::string(statement, strnlen(statement, capacity)), post, force, servers, wait);
}

EngineContext* status_current_context() {
    return statusContext.load();
}

void status_session_detach() {
    std::lock_guard<std::mutex> lock(statusMutex);
    // The run ends as it should: its session is no longer running.
    StatusState& s = statusState();
    if (!s.notedFolder.empty() && noteLockHolderSession(s.notedFolder, s.notedName, 0)) s.notedFolder.clear();
    if (EngineContext* ctx = statusContext.load()) commitHeldRows(ctx->statusDb.connection);
    statusContext = nullptr;
}

SessionId status_session_id() {
    return statusState().sessionId;
}

const std::string& status_session_operation() {
    return statusState().operation;
}

bool status_portal_updates() {
    return statusState().portalUpdates;
}

void status_session_settle() {
    sessionSettled = true;
}

bool status_session_settled() {
    return sessionSettled.load();
}

void resetStatusForTests() {
    std::lock_guard<std::mutex> lock(statusMutex);
    statusContext = nullptr;
    sessionSettled = false;
    heldRowsOpen = false;
    statusFileFailing = false;
    statusState() = StatusState();
    resetStatusRowsState();
}
