// The session's progress and message rows, each writer with its throttle.
//
// The writers take their callers' run context, but write through the one
// the session registered: it is the same run, and once the run has ended
// nothing is written at all.
#include "catalogue/status_rows.h"
#include "catalogue/storage_report.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_int.h"
#include "catalogue/statusdb.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/selection.h"
#include "foundation/storage_methods.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

namespace {

constexpr int MESSAGE_NOTICE_ROW = 32;  // rows 0..31 are messages, 32 the notice
#define MESSAGE_NOTICE_TEXT "32 errors reached, please see corresponding logfile for additional errors"
constexpr size_t SOURCE_FIELD = 256;
constexpr size_t STAGE_FIELD = 256;
constexpr size_t TYPE_FIELD = 256;
constexpr uint64_t SCAN_WRITE_STEP = 239;    // every so many items a scan row is written anyway
constexpr int64_t SYNC_BLOCK_STEP = 97;      // blocks a sync row waits for when the percent holds
constexpr uint64_t ESTIMATE_ARM_BYTES = 2097152;
constexpr int64_t LARGE_SOURCE_BYTES = 1048575;
constexpr int ESTIMATE_SAMPLES = 8;
constexpr uint64_t UNKNOWN_TOTAL = ~0ULL;

const char* const BACKUP_PHASES[] = {"transferring", "writing", "preparing", "de-duping", "processing", "dupe linking"};
const char* const RESTORE_PHASES[] = {"transferring"};

// The estimate of time left of the backup or the restore pass.
struct Estimate {
    bool armed = false;
    int64_t armedAt = 0;  // microseconds of the engine clock
    uint64_t lastBytes = 0;
    std::array<uint64_t, ESTIMATE_SAMPLES> samples{};
    int position = 0;
    int count = 0;
};

// A Fatal Error or Error line logged before the session began (the
// settings load's): recorded in the session once it begins.
struct WaitingMessage {
    int kind = 0;
    std::string text, fileName;
    long systemError = 0;
};
constexpr size_t WAITING_MESSAGES = MESSAGE_NOTICE_ROW;

// Process-wide state of the row writers; changed only under statusMutex.
struct RowsState {
    int messageCounter = -1;
    bool noticeWritten = false;
    std::array<StatusRecord, MESSAGE_NOTICE_ROW + 1> messageRecords{};
    std::vector<WaitingMessage> waitingMessages;
    // The Message rows as the run recorded them, whether status.db took
    // them or not (a full disk): the e-mail report needs no disk.
    std::vector<SessionMessage> recordedMessages;
    // The first Error as it was logged: its Message row drops the quotes.
    std::string firstError;

    bool scanRow = false;
    uint64_t scanShown = 0;  // the count the Scan row shows

    bool syncRow = false;
    int64_t syncTotalBytes = 0;
    int64_t lastSyncBlock = 0;
    uint64_t lastSyncPercent = 0;
    bool syncProgressSeen = false;
    bool syncEtaStarted = false;  // the pass's time is counted from its first call
    int64_t syncStartedAt = 0;
    std::string syncLast;

    bool backupRow = false, restoreRow = false, permissionsRow = false;
    std::string backupLast, restoreLast, backupStageLast, restoreStageLast, retentionLast, permissionsLast;
    Estimate backupEstimate, restoreEstimate;
};

RowsState& rows() {
    static RowsState state;
    return state;
}

// One progress write of the scan: the count its Scan row shows, and whether
// it is posted. Its statements are formatted when it runs, so the session
// refresh never carries an error count older than a row written before it.
struct ScanWrite {
    uint64_t processed = 0;
    bool post = false;
};

// The scan's item count, its write throttle and the mailbox of the thread
// that writes its progress rows. The walk takes `mutex` only to decide a
// write that may be due and to leave it in the mailbox, the thread only to
// take it out: neither holds it while status.db commits, so the walk never
// waits for a commit. Lock order: statusMutex before mutex.
struct ScanProgress {
    std::atomic<uint64_t> processed{0};
    // The clock's second of the last window check: within one second the
    // ten-second window cannot move, so the time text is not formatted.
    std::atomic<int64_t> checkedSecond{INT64_MIN};
    std::mutex mutex;
    std::string last;  // time text of the last write
    std::condition_variable wake;  // a write waits, or the thread is to stop
    bool pending = false;
    ScanWrite waiting;
    bool running = false;   // the thread takes writes
    bool stopping = false;  // the thread writes what waits, then ends
    std::thread thread;
};

// Never destroyed: a stop signal may end the process while the thread runs.
ScanProgress& scanWriter() {
    static ScanProgress& state = *new ScanProgress();
    return state;
}


bool countedKind(int kind) {
    return kind == LOG_FATAL || kind == LOG_ERROR || kind == LOG_WARNING || kind == LOG_INTERRUPT;
}

void countMessage(int kind) {
    if (kind == LOG_WARNING)
        sessionWarningCount++;
    else if (countedKind(kind))
        sessionErrorCount++;
}

// The level's name without the blanks that pad it in log lines.
std::string typeName(int kind) {
    std::string name = logLevelName(kind);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return cutText(name, TYPE_FIELD);
}

// Message texts are stored without quote characters.
std::string withoutQuotes(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; p++)
        if (*p != '"' && *p != '\'') out += *p;
    return cutText(out, TEXT_LIMIT);
}

uint64_t percentOf(uint64_t part, uint64_t whole) {
    return (uint64_t)((unsigned __int128)part * 100 / whole);
}

uint64_t cappedPercent(uint64_t part, uint64_t whole) {
    if (whole == 0) return 100;
    uint64_t p = percentOf(part, whole);
    return p > 100 ? 100 : p;
}

// total × E / done − E, never below 0; 0 when done is 0.
uint64_t timeLeft(uint64_t total, uint64_t done, uint64_t elapsed) {
    if (done == 0) return 0;
    unsigned __int128 whole = (unsigned __int128)total * elapsed / done;
    return whole > elapsed ? (uint64_t)(whole - elapsed) : 0;
}

uint64_t secondsSince(int64_t microseconds) {
    int64_t now = clockMicroseconds();
    return now > microseconds ? (uint64_t)((now - microseconds) / 1000000) : 0;
}

bool beginsWithNoCase(const char* text, const char* prefix) {
    size_t n = strlen(prefix);
    return text && strlen(text) >= n && compareTextNoCase(text, prefix, n) == 0;
}

// The operator a selection's row records; 0 for the kinds no row records.
char operatorFor(int kind) {
    switch (static_cast<SelectionKind>(kind)) {
        case SEL_INCLUDE: return '+';
        case SEL_EXCLUDE: return '-';
        case SEL_EXCLUDE_PATTERN: return '!';
        case SEL_COMMENT:
        case SEL_AT:
        case SEL_LEGACY_INCLUDE:
        case SEL_LEGACY_EXCLUDE:
        case SEL_NOCOMPRESS:
            return 0;
    }
    return 0;
}

std::string selectionSource(const char* source) {
    std::string text = textOrEmpty(source);
    if (!text.empty() && text[0] == '\\') return "Selection";
    if (text.size() == 12 && compareTextNoCase(text.c_str(), "$SYSTEMSTATE", 12) == 0) return "Selection: " + text;
    if (!text.empty() && text[0] == '@') return std::string();
    if (!text.empty() && text[0] == '$') return "Selection: $VSS:\\" + text.substr(1);
    return "Registry: " + text;
}

int64_t sessionId() {
    return statusState().sessionId;
}

unsigned long long errorCount() {
    return (unsigned long long)sessionErrorCount.load();
}

// Throttle of the writers below: whether to write at all, and whether the
// write is also posted and sent.
enum class Throttle { SKIP, LOCAL, POST };

// The common end of the row writers: the write, then the save of the
// status handle (nothing to do for status.db on disk).
int writeAndSave(const StatementList& list, int post, int force, int servers) {
    int rc = writeStatements(list, post, force, servers, 0);
    if (EngineContext* run = status_current_context()) saveDbHandle(&run->statusDb);
    return rc;
}

void postMessageRecord(EngineContext* ctx, int row, int kind, const std::string& type, const std::string& text,
                       const std::string& fileName, long systemError, const std::string& statement) {
    StatusRecord& r = rows().messageRecords[(size_t)row];
    resetMessagePart(&r);
    r.kind = "Message";
    r.session_id = sessionId();
    r.m_type = type;
    r.message = text;
    r.file_name = fileName;
    r.msdn = (int32_t)systemError;
    if (kind == LOG_INTERRUPT) {
        r.stage = "interrupted";
        r.ret_code = -999;
    }
    r.dirty = 1;
    postRecord(ctx, r, 1, 0, statement);
}

int progressRow(bool restore, const TransferProgress& progress);

}  // namespace

namespace {

// The scan's progress rows, under the status lock: the record shows the
// count, and status.db, the portals and the storage service get the rows.
int writeScanProgress(const ScanWrite& write) {
    StatusLock lock;
    if (!lock.held() || !status_current_context()) return 0;
    // The scan's own row may have shown this count or a newer one meanwhile.
    RowsState& st = rows();
    if (write.processed <= st.scanShown) return 0;
    st.scanShown = write.processed;
    StatusState& s = statusState();
    setConnectionRecord(&s.record);
    s.record.t_files = write.processed;
    bool post = write.post && s.portalUpdates;
    StatementList list = {formatStatusSQL("UPDATE Scan SET date=datetime('now'),processed=%lld WHERE sessionID=%lld;",
                                          (long long)write.processed, (long long)sessionId()),
                          sessionRefresh()};
    return writeAndSave(list, post, 0, post) != 0 ? -2 : 0;
}

// Whether a progress write is due, its window rule that of the other rows:
// every SCAN_WRITE_STEP items and whenever the ten-second window of the
// local time moved on since the last write; a new minute also posts. The
// write shows the latest count. The caller holds w->mutex.
bool dueScanWrite(ScanProgress* w, int64_t second, bool stepDue, ScanWrite* write) {
    w->checkedSecond.store(second, std::memory_order_relaxed);
    std::string now = statusTimeText();
    if (!stepDue && sameWindow(w->last, now, SAME_TEN_SECONDS)) return false;
    write->post = !sameWindow(w->last, now, SAME_MINUTE);
    write->processed = w->processed.load(std::memory_order_relaxed);
    w->last = now;
    return true;
}

// Leaves the write for the writer thread. A write still waiting is
// replaced, keeping its post: both update the one Scan row, so the newer
// count is all a reader would see. False when no thread takes writes. The
// caller holds w->mutex.
bool leaveForWriter(ScanProgress* w, const ScanWrite& write) {
    if (!w->running || w->stopping) return false;
    w->waiting.post = (w->pending && w->waiting.post) || write.post;
    w->waiting.processed = write.processed;
    w->pending = true;
    w->wake.notify_one();
    return true;
}

// The writer thread: one waiting write at a time, and what waits when it is
// told to stop.
void runScanWriter(ScanProgress* w) {
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->wake.wait(lock, [w] { return w->pending || w->stopping; });
        if (!w->pending) return;
        ScanWrite write = w->waiting;
        w->pending = false;
        lock.unlock();
        writeScanProgress(write);
        lock.lock();
    }
}

// Forgets a waiting write; the caller writes the count itself. The count.
// The caller holds the status lock.
uint64_t dropWaitingScanWrite() {
    ScanProgress& w = scanWriter();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.pending = false;
    return w.processed.load(std::memory_order_relaxed);
}

}  // namespace

// ---- Messages -----------------------------------------------------------------

namespace {

// A message logged before the session began: a Fatal Error or an Error
// kept for the session. An Error is shown on the standard error as well,
// in words on one line (for a run that never begins a session, that is
// all there is to show; the logger shows every Fatal Error itself). After
// the run has ended there is nothing to show it to.
void keepForSession(int kind, const char* text, const char* fileName, long systemError) {
    if (statusState().started || (kind != LOG_FATAL && kind != LOG_ERROR)) return;
    if (kind == LOG_ERROR) {
        fprintf(stderr, "%s: %s\n", typeName(kind).c_str(), withinOneLogLine(textOrEmpty(text)).c_str());
        fflush(stderr);
    }
    std::vector<WaitingMessage>& waiting = rows().waitingMessages;
    if (waiting.size() < WAITING_MESSAGES) waiting.push_back({kind, textOrEmpty(text), textOrEmpty(fileName), systemError});
}

// The Message row of a counted message, under the status lock: status.db,
// the portals (the row's own record), the storage service, and the run's
// own list of what it recorded.
int recordMessage(EngineContext* ctx, int kind, const char* text, const char* fileName, long systemError) {
    RowsState& st = rows();
    st.messageCounter = st.messageCounter < MESSAGE_NOTICE_ROW ? st.messageCounter + 1 : 0;
    bool rowAllowed = !st.noticeWritten;
    bool notice = st.messageCounter == MESSAGE_NOTICE_ROW;
    if (notice) st.noticeWritten = true;

    std::string type = typeName(kind);
    std::string message = notice ? std::string(MESSAGE_NOTICE_TEXT) : withoutQuotes(text);
    std::string fname = cutText(textOrEmpty(fileName), TEXT_LIMIT);
    std::string insert = formatStatusSQL(
        "INSERT INTO Message (sessionID,date,type,msg,fname,msdn) VALUES (%lld,datetime('now'),%Q,%Q,%Q,%lld);",
        (long long)sessionId(), type.c_str(), message.c_str(), fname.c_str(), (long long)systemError);
    if (rowAllowed) st.recordedMessages.push_back({type, fname, message, (int64_t)systemError});
    if (kind == LOG_ERROR && st.firstError.empty()) st.firstError = textOrEmpty(text);

    StatementList list;
    if (rowAllowed) list.push_back(insert);
    // The interruption is recorded past the row cap as well: it is what the
    // session must end with, unless the session's outcome went out before.
    if (kind == LOG_INTERRUPT && !status_session_settled()) {
        list.push_back(formatStatusSQL(
            " UPDATE Session SET date=datetime('now'),errors=%llu,stage='interrupted',retcode=-999 WHERE sessionID=%lld;",
            errorCount(), (long long)sessionId()));
        StatusRecord& session = statusState().record;
        session.stage = "interrupted";
        session.ret_code = -999;
    }
    if (list.empty()) return 0;
    if (rowAllowed) postMessageRecord(ctx, st.messageCounter, kind, type, message, fname, systemError, insert);
    return writeStatements(list, 0, 0, 1, 0) != 0 ? -1 : 0;
}

}  // namespace

int status_message(int kind, const char* text, const char* fileName, long systemError) {
    if (!countedKind(kind)) return 0;
    StatusLock lock;
    countMessage(kind);
    if (!lock.held()) return 0;
    EngineContext* ctx = status_current_context();
    if (!ctx) {
        keepForSession(kind, text, fileName, systemError);
        return 0;
    }
    return recordMessage(ctx, kind, text, fileName, systemError);
}

void recordMessagesBeforeSession(EngineContext* ctx) {
    std::vector<WaitingMessage> waiting;
    waiting.swap(rows().waitingMessages);
    for (const WaitingMessage& m : waiting)
        recordMessage(ctx, m.kind, m.text.c_str(), m.fileName.c_str(), m.systemError);
}

std::string firstErrorRecorded() {
    StatusLock lock;
    return rows().firstError;
}

std::vector<SessionMessage> sessionMessagesRecorded(size_t limit) {
    StatusLock lock;
    const std::vector<SessionMessage>& all = rows().recordedMessages;
    return std::vector<SessionMessage>(all.begin(), all.begin() + (ptrdiff_t)std::min(limit, all.size()));
}

// ---- Selections and scan --------------------------------------------------------

int status_selection(const RunState* /*run*/, uint32_t number, int kind, const char* source, const char* selection,
                     int recursive) {
    char op = operatorFor(kind);
    if (!op) {
        logMessage(nullptr, LOG_DEBUG, "IGNORING %u src[%s] sel[%s]", (unsigned)kind,
                   loggedName(textOrEmpty(source)).c_str(),
                   loggedName(textOrEmpty(selection)).c_str());
        return 0;
    }
    StatusLock lock;
    if (!lock.held() || !status_current_context()) return 0;
    StatusState& s = statusState();
    std::string src = selectionSource(source);
    std::string sel = cutText(textOrEmpty(selection), TEXT_LIMIT);
    std::string opText(1, op);
    StatementList list = {
        formatStatusSQL("INSERT INTO Selections (sessionID,date,num,op,src,sel,recursive) VALUES "
                        "(%lld,datetime('now'),%lu,%Q,%Q,%Q,%d);",
                        (long long)sessionId(), (unsigned long)number, opText.c_str(), src.c_str(), sel.c_str(), recursive),
        sessionRefresh()};

    StatusRecord& r = s.record;
    resetMessagePart(&r);
    r.kind = "Selection";
    r.number = number;
    r.op = opText;
    r.source = cutText(src, SOURCE_FIELD);
    r.selection = sel;
    r.recursive = recursive;
    r.errors = sessionErrorCount.load();
    r.warnings = sessionWarningCount.load();
    r.dirty = 1;
    return writeAndSave(list, s.portalUpdates, 0, s.portalUpdates) != 0 ? -2 : 0;
}

int status_scan(const RunState* /*run*/, uint32_t number, uint32_t count, int kind, const char* selection) {
    char op = operatorFor(kind);
    if (!op) return 0;
    StatusLock lock;
    if (!lock.held() || !status_current_context()) return 0;
    StatusState& s = statusState();
    RowsState& st = rows();
    std::string sel = cutText(textOrEmpty(selection), TEXT_LIMIT);
    std::string opText(1, op);
    // This row carries the count: a progress write still waiting for the
    // writer thread would only show an older one after it.
    uint64_t processed = dropWaitingScanWrite();
    std::string sql =
        st.scanRow
            ? formatStatusSQL("UPDATE Scan SET date=datetime('now'),processed=%llu,selnum=%lu,nsels=%lu,op=%Q,selname=%Q "
                              "WHERE sessionID=%lld;",
                              (unsigned long long)processed, (unsigned long)number, (unsigned long)count,
                              opText.c_str(), sel.c_str(), (long long)sessionId())
            : formatStatusSQL("INSERT INTO Scan (sessionID,date,processed,selnum,nsels,op,selname) VALUES "
                              "(%lld,datetime('now'),%llu,%lu,%lu,%Q,%Q);",
                              (long long)sessionId(), (unsigned long long)processed, (unsigned long)number,
                              (unsigned long)count, opText.c_str(), sel.c_str());
    st.scanRow = true;
    st.scanShown = processed;

    StatusRecord& r = s.record;
    setConnectionRecord(&r);
    r.t_perc = count ? percentOf(number, count) : 0;
    r.t_files = processed;
    r.t_bytes = 0;
    r.i_name = sel;
    r.i_file = r.i_byte = r.i_perc = r.src_bytes = 0;
    return writeAndSave({sql, sessionRefresh()}, s.portalUpdates, 0, s.portalUpdates) != 0 ? -2 : 0;
}

int status_scan_progress(RunState* /*run*/) {
    if (!status_current_context()) return 0;
    ScanProgress& w = scanWriter();
    uint64_t count = w.processed.fetch_add(1, std::memory_order_relaxed) + 1;
    bool stepDue = count % SCAN_WRITE_STEP == 0;
    int64_t second = clockMicroseconds() / 1000000;
    if (!stepDue && w.checkedSecond.load(std::memory_order_relaxed) == second) return 0;

    ScanWrite write;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (!dueScanWrite(&w, second, stepDue, &write)) return 0;
        if (leaveForWriter(&w, write)) return 0;
    }
    return writeScanProgress(write);
}

void status_scan_writer_start() {
    if (!status_current_context()) return;
    ScanProgress& w = scanWriter();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.running) return;
    try {
        w.thread = std::thread(runScanWriter, &w);
    } catch (const std::system_error& e) {
        // The rows are then written on the walk's thread.
        logMessage(nullptr, LOG_DEBUG, "Scan status writer not started (%d)", e.code().value());
        return;
    }
    w.running = true;
}

void status_scan_writer_stop() {
    ScanProgress& w = scanWriter();
    bool running;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        running = w.running && !w.stopping;
        w.stopping = running;
    }
    if (running) {
        w.wake.notify_one();
        w.thread.join();
        std::lock_guard<std::mutex> lock(w.mutex);
        w.running = false;
        w.stopping = false;
    }
    // The row ends with the scan's last count, not the last one the
    // throttle let through. Not posted: the portals follow the stages.
    writeScanProgress({w.processed.load(std::memory_order_relaxed), false});
}

// ---- Vault synchronisation --------------------------------------------------------

int status_sync_start(const RunState* /*run*/, int64_t currentBlock, int64_t totalBlocks, int64_t currentBytes,
                      int64_t totalBytes, const char* operation) {
    StatusLock lock;
    if (!lock.held() || !status_current_context()) return 0;
    StatusState& s = statusState();
    RowsState& st = rows();
    if (totalBlocks < currentBlock) totalBlocks = currentBlock;
    if (totalBytes < currentBytes) totalBytes = currentBytes;
    st.syncTotalBytes = totalBytes;
    if (!st.syncEtaStarted) {
        st.syncEtaStarted = true;
        st.syncStartedAt = clockMicroseconds();
    }
    std::string op = cutText(textOrEmpty(operation), TEXT_LIMIT);
    std::string sql =
        st.syncRow
            ? formatStatusSQL("UPDATE Sync SET date=datetime('now'),curblock=%lld,totalblocks=%lld,curbytes=%lld,"
                              "totalbytes=%lld,op=%Q WHERE sessionID=%lld;",
                              (long long)currentBlock, (long long)totalBlocks, (long long)currentBytes,
                              (long long)totalBytes, op.c_str(), (long long)sessionId())
            : formatStatusSQL("INSERT INTO Sync (sessionID,date,curblock,totalblocks,curbytes,totalbytes,op) VALUES "
                              "(%lld,datetime('now'),%lld,%lld,%lld,%lld,%Q);",
                              (long long)sessionId(), (long long)currentBlock, (long long)totalBlocks,
                              (long long)currentBytes, (long long)totalBytes, op.c_str());
    st.syncRow = true;

    StatusRecord& r = s.record;
    setConnectionRecord(&r);
    uint64_t blocks = totalBlocks > 0 ? (uint64_t)totalBlocks : 1;
    uint64_t current = currentBlock > 0 ? (uint64_t)currentBlock : 0;
    uint64_t bytes = currentBytes > 0 ? (uint64_t)currentBytes : 0;
    r.t_perc = percentOf(current, blocks);
    r.t_files = blocks;
    r.t_bytes = totalBytes > 0 ? (uint64_t)totalBytes : 0;
    r.i_name.clear();
    r.i_file = current;
    r.i_byte = bytes;
    r.src_bytes = 0;
    r.i_perc = r.xfer_i_perc = r.t_bytes ? percentOf(bytes, r.t_bytes) : 0;
    st.lastSyncPercent = r.i_perc;
    return writeAndSave({sql, sessionRefresh()}, s.portalUpdates, 0, s.portalUpdates) != 0 ? -2 : 0;
}

int status_sync_progress(const RunState* /*run*/, int64_t currentBlock, int64_t currentBytes) {
    StatusLock lock;
    if (!lock.held() || !status_current_context()) return 0;
    StatusState& s = statusState();
    RowsState& st = rows();
    StatusRecord& r = s.record;
    uint64_t bytes = currentBytes > 0 ? (uint64_t)currentBytes : 0;
    setConnectionRecord(&r);
    r.i_file = currentBlock > 0 ? (uint64_t)currentBlock : 0;
    r.i_byte = bytes;
    r.i_perc = r.xfer_i_perc = r.t_bytes ? percentOf(bytes, r.t_bytes) : 100;

    if (!st.syncProgressSeen) {
        st.syncProgressSeen = true;
        r.xfer_eta_sec = 0;
    }
    if (currentBlock < st.lastSyncBlock + SYNC_BLOCK_STEP && r.i_perc <= st.lastSyncPercent) {
        touchLocked();
        return 0;
    }
    st.lastSyncBlock = currentBlock;
    st.lastSyncPercent = r.i_perc;

    std::string now = statusTimeText();
    if (sameWindow(st.syncLast, now, SAME_TEN_SECONDS)) return 0;
    bool post = !sameWindow(st.syncLast, now, SAME_MINUTE);
    if (!post) touchLocked();
    post = post && s.portalUpdates;
    st.syncLast = now;

    if (!st.syncEtaStarted) {
        st.syncEtaStarted = true;
        st.syncStartedAt = clockMicroseconds();
    }
    // Time left: the whole time the pass is taking at this rate, less the
    // time already spent.
    if (bytes != 0) {
        uint64_t total = st.syncTotalBytes > 0 ? (uint64_t)st.syncTotalBytes : 0;
        r.xfer_eta_sec = timeLeft(total, bytes, secondsSince(st.syncStartedAt));
    }
    StatementList list = {formatStatusSQL("UPDATE Sync SET date=datetime('now'),curblock=%lld,curbytes=%lld WHERE sessionID=%lld;",
                                          (long long)currentBlock, (long long)currentBytes, (long long)sessionId()),
                          sessionRefresh()};
    return writeAndSave(list, post, 0, post) != 0 ? -2 : 0;
}

// ---- Backup and restore passes ----------------------------------------------------

namespace {

bool inTransferPhase(bool restore, const char* phase) {
    if (restore) {
        for (const char* p : RESTORE_PHASES)
            if (beginsWithNoCase(phase, p)) return true;
        return false;
    }
    for (const char* p : BACKUP_PHASES)
        if (beginsWithNoCase(phase, p)) return true;
    return phase && strcmp(phase, "deduped") == 0;
}

void sampleEstimate(Estimate* e, StatusRecord* r, uint64_t bytesDone, uint64_t fileNumber) {
    if (!e->armed || bytesDone == e->lastBytes) return;
    e->lastBytes = bytesDone;
    uint64_t elapsed = secondsSince(e->armedAt);
    uint64_t files = r->xfer_t_files > 0 ? (uint64_t)r->xfer_t_files : 0;
    uint64_t sample = (timeLeft(r->xfer_t_bytes, bytesDone, elapsed) + timeLeft(files, fileNumber, elapsed)) / 2;
    e->samples[(size_t)e->position] = sample;
    e->position = (e->position + 1) % ESTIMATE_SAMPLES;
    if (e->count < ESTIMATE_SAMPLES) e->count++;
    if (e->count == ESTIMATE_SAMPLES) {
        unsigned __int128 sum = 0;
        for (uint64_t v : e->samples) sum += v;
        r->xfer_eta_sec = (uint64_t)(sum / ESTIMATE_SAMPLES);
    }
}

int progressRow(bool restore, const TransferProgress& progress) {
    const char *phase = progress.phase, *itemName = progress.itemName, *stage = progress.stage;
    uint64_t totalFiles = progress.totalFiles, totalBytes = progress.totalBytes;
    uint64_t filesDone = progress.filesDone, bytesDone = progress.bytesDone;
    uint64_t itemTotal = progress.itemTotal, itemDone = progress.itemDone, extraBytes = progress.extraBytes;
    int64_t sourceBytes = progress.sourceBytes;
    int finalCall = progress.finalCall;
    StatusLock lock;
    if (!lock.held() || !status_current_context()) return 0;
    StatusState& s = statusState();
    RowsState& st = rows();
    Estimate& estimate = restore ? st.restoreEstimate : st.backupEstimate;
    bool& rowExists = restore ? st.restoreRow : st.backupRow;
    std::string& last = restore ? st.restoreLast : st.backupLast;
    const char* table = restore ? "Restore" : "Backup";

    if (extraBytes > ESTIMATE_ARM_BYTES && !estimate.armed) {
        estimate = Estimate();
        estimate.armed = true;
        estimate.armedAt = clockMicroseconds();
    }
    // A source of -1 passes the size test (it was compared unsigned).
    bool largeSource = sourceBytes == -1 || sourceBytes > LARGE_SOURCE_BYTES;
    if (!inTransferPhase(restore, phase) && !largeSource && !finalCall) return 0;
    uint64_t source = sourceBytes == -1 ? 0 : (uint64_t)sourceBytes;

    std::string now = statusTimeText();
    bool post = s.portalUpdates;
    if (rowExists && !finalCall) {
        if (sameWindow(last, now, SAME_SECOND)) return 0;
        if (sameWindow(last, now, SAME_MINUTE)) {
            touchLocked();
            post = false;
        }
    }
    last = now;

    std::string phaseText = cutText(textOrEmpty(phase), TEXT_LIMIT);
    std::string name = cutText(textOrEmpty(itemName), TEXT_LIMIT);
    bool allFiles = totalFiles == 0 || phaseText[0] == ' ';
    uint64_t filesPercent, bytesPercent, itemPercent;
    if (restore) {
        // Counted from the file before the one in progress, and never below 0.
        filesPercent = allFiles ? 100 : (filesDone == 0 ? 0 : percentOf(filesDone - 1, totalFiles));
        bytesPercent = totalBytes == 0 ? 100 : percentOf(bytesDone, totalBytes);
        itemPercent = itemTotal == 0 ? 100 : percentOf(itemDone, itemTotal);
    } else {
        filesPercent = allFiles ? 100 : cappedPercent(filesDone, totalFiles);
        bytesPercent = cappedPercent(bytesDone, totalBytes);
        itemPercent = cappedPercent(itemDone, itemTotal);
    }
    uint64_t fileNumber = name.empty() && filesDone > 0 ? filesDone - 1 : filesDone;

    std::string sql =
        rowExists
            ? formatStatusSQL("UPDATE %s SET date=datetime('now'),perc=%d,stage=%Q,total_files=%llu,percent_files=%llu,"
                              "total_bytes=%llu,percent_bytes=%llu, inprogress_file=%llu,inprogress_bytes=%llu,"
                              "inprogress_name=%Q,cur_file_transfer_percent=%llu,errors=%llu,src_bytes=%llu WHERE "
                              "sessionID=%lld;",
                              table, 0, phaseText.c_str(), (unsigned long long)totalFiles,
                              (unsigned long long)filesPercent, (unsigned long long)totalBytes,
                              (unsigned long long)bytesPercent, (unsigned long long)fileNumber,
                              (unsigned long long)bytesDone, name.c_str(), (unsigned long long)itemPercent,
                              errorCount(), (unsigned long long)source, (long long)sessionId())
            : formatStatusSQL("INSERT INTO %s (sessionID,%sdate,perc,stage,total_files,percent_files,total_bytes,"
                              "percent_bytes,inprogress_file,inprogress_bytes,inprogress_name,cur_file_transfer_percent,"
                              "errors,src_bytes) VALUES (%lld,datetime('now'),%d,%Q,%llu,%llu,%llu,%llu,%llu,%llu,%Q,"
                              "%llu,%llu,%llu);",
                              table, restore ? " " : "", (long long)sessionId(), 0, phaseText.c_str(),
                              (unsigned long long)totalFiles, (unsigned long long)filesPercent,
                              (unsigned long long)totalBytes, (unsigned long long)bytesPercent,
                              (unsigned long long)fileNumber, (unsigned long long)bytesDone, name.c_str(),
                              (unsigned long long)itemPercent, errorCount(), (unsigned long long)source);
    rowExists = true;

    StatusRecord& r = s.record;
    setConnectionRecord(&r);
    r.t_perc = filesPercent;
    if (restore || totalFiles != UNKNOWN_TOTAL) {
        r.t_files = totalFiles;
        r.xfer_t_files = (int64_t)totalFiles;
    }
    if (restore || totalBytes != UNKNOWN_TOTAL) {
        r.t_bytes = totalBytes;
        r.xfer_t_bytes = totalBytes;
    }
    r.i_name = name;
    r.stage = cutText(restore ? phaseText : textOrEmpty(stage), STAGE_FIELD);
    r.i_file = r.xfer_i_file = fileNumber;
    r.i_byte = r.xfer_i_byte = bytesDone;
    r.i_perc = itemPercent;
    r.src_bytes = source;
    r.xfer_x_bytes = extraBytes;
    // The transfer percent does not move backwards until it has reached 100.
    if (r.xfer_t_bytes == 0) {
        r.xfer_i_perc = 100;
    } else {
        uint64_t p = percentOf(bytesDone, r.xfer_t_bytes);
        if (p >= r.xfer_i_perc || r.xfer_i_perc == 100) r.xfer_i_perc = p > 100 ? 100 : p;
    }
    sampleEstimate(&estimate, &r, bytesDone, fileNumber);

    StatementList list = {sql};
    if (restore)
        list.push_back(sessionRefresh());
    else
        list.push_back(formatStatusSQL(" UPDATE Session SET stage=%Q,date=datetime('now'),errors=%llu WHERE sessionID=%lld;",
                                       textOrEmpty(stage).c_str(), errorCount(), (long long)sessionId()));
    if (finalCall) {
        logMessage(nullptr, LOG_DEBUG, "Waiting on all portal threads before continuing");
        closePostThreads(false);
    }
    int rc = writeAndSave(list, post, restore ? 0 : finalCall, post);
    if (rc == 0 && finalCall) closePostThreads(false);
    return rc != 0 ? -2 : 0;
}

int stageRow(bool restore, const char* stage, int percent) {
    StatusLock lock;
    EngineContext* ctx = status_current_context();
    if (!lock.held() || !ctx) return 0;
    StatusState& s = statusState();
    RowsState& st = rows();
    std::string& last = restore ? st.restoreStageLast : st.backupStageLast;
    std::string now = statusTimeText();
    if (sameWindow(last, now, SAME_SECOND)) return 0;
    bool post = s.portalUpdates;
    if (sameWindow(last, now, SAME_TEN_SECONDS)) {
        touchLocked();
        post = false;
    }
    last = now;
    std::string text = cutText(textOrEmpty(stage), TEXT_LIMIT);
    StatementList list = {formatStatusSQL("UPDATE %s SET date=datetime('now'),stage=%Q,perc=%d WHERE sessionID=%lld;",
                                          restore ? "Restore" : "Backup", text.c_str(), percent, (long long)sessionId()),
                          sessionRefresh()};
    if (restore || post) {
        setConnectionRecord(&s.record);
        s.record.t_perc = (uint64_t)(percent > 0 ? percent : 0);
        s.record.stage = cutText(text, STAGE_FIELD);
    }
    return writeAndSave(list, post, 0, post) != 0 ? -2 : 0;
}

}  // namespace

int status_backup_progress(const RunState* /*run*/, const TransferProgress& progress) {
    return progressRow(false, progress);
}

int status_restore_progress(const RunState* /*run*/, const TransferProgress& progress) {
    return progressRow(true, progress);
}

int status_backup_stage(const char* stage, int percent) {
    return stageRow(false, stage, percent);
}

int status_restore_stage(const char* stage, int percent) {
    return stageRow(true, stage, percent);
}

int status_retention_stage(const RunState* /*run*/) {
    StatusLock lock;
    EngineContext* run = status_current_context();
    if (!lock.held() || !run) return 0;
    StatusState& s = statusState();
    RowsState& st = rows();
    std::string now = statusTimeText();
    if (sameWindow(st.retentionLast, now, SAME_TEN_SECONDS)) return 0;
    st.retentionLast = now;
    bool stopped = run->interruptedFlag != 0;
    int code = stopped ? -999 : 0;
    std::string sql = formatStatusSQL(
        "UPDATE Session SET stage=%Q,date=datetime('now'),errors=%llu,retcode=%d WHERE sessionID=%lld;", "retention",
        errorCount(), code, (long long)sessionId());

    StatusRecord& r = s.record;
    setConnectionRecord(&r);
    r.stage = "retention";
    r.ret_code = code;
    r.t_perc = r.t_files = r.t_bytes = r.i_file = r.i_byte = r.src_bytes = r.xfer_eta_sec = 0;
    r.i_name.clear();
    if (r.xfer_t_files == -1) {
        r.xfer_t_files = 0;
        r.xfer_i_perc = 100;
    } else if (r.xfer_t_files == 0) {
        r.xfer_i_perc = 100;
    }
    logMessage(nullptr, LOG_DEBUG, "STATUS-RETENTION:  xfer_i_perc[%llu]", (unsigned long long)r.xfer_i_perc);
    return writeAndSave({sql}, s.portalUpdates, 0, s.portalUpdates) != 0 ? -1 : 0;
}

// ---- Storage, throughput, permissions ------------------------------------------------

namespace {

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

void replaceAll(std::string* text, char from, char to) {
    for (char& c : *text)
        if (c == from) c = to;
}

// One "/vault/" post per slot in use, each from the session record.
void postVaultRecords(EngineContext* ctx, uint64_t remoteBytes) {
    StatusRecord& r = statusState().record;
    std::string logName = getLogFileName(ctx);
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        int method = ctx->rmethod[slot];
        if (slot == 0 ? !localVaultNow(ctx) : !isRemoteStorageMethod(method)) continue;
        r.index = slot;
        r.unique_bytes = remoteBytes;
        r.mps_up = ctx->throughputUp[slot];
        r.mps_down = ctx->throughputDown[slot];
        r.backedup_bytes = vaultStoredBytes(ctx, slot);
        if (slot == 0) {
            r.log_path = ctx->log;
            r.ini_path = joined(ctx->path, ctx->brand + ".ini");
            r.sel_path = joined(ctx->path, ctx->brand + ".sel");
        } else {
            r.log_path = joined(ctx->layoutPath[LAYOUT_LOGS], logName);
            r.ini_path = joined(ctx->layoutPath[LAYOUT_SETTINGS], ctx->brand + ".ini");
            r.sel_path = joined(ctx->layoutPath[LAYOUT_SETTINGS], ctx->brand + ".sel");
            const StorageMethodFacts* facts = storageMethodFacts(method);
            bool backslashes = facts && facts->backslashPaths;
            char from = backslashes ? '/' : '\\';
            char to = backslashes ? '\\' : '/';
            for (std::string* path : {&r.log_path, &r.ini_path, &r.sel_path}) replaceAll(path, from, to);
        }
        r.dirty = 1;
        postRecord(ctx, r, 0, 0, std::string());
    }
}

}  // namespace

int status_storage(EngineContext* ctx, const StorageRow& row, int update) {
    uint64_t selectedFiles = row.selectedFiles, selectedBytes = row.selectedBytes;
    uint64_t restorableFiles = row.restorableFiles, restorableBytes = row.restorableBytes;
    uint64_t sharedFiles = row.sharedFiles, sharedBytes = row.sharedBytes;
    uint64_t backupVaults = row.backupVaults, storageVaults = row.storageVaults;
    uint64_t remoteBytes = row.remoteBytes, localBytes = row.localBytes;
    StatusLock lock;
    EngineContext* run = status_current_context();
    if (!lock.held() || !run || !ctx) return 0;
    StatusState& s = statusState();
    if (!localVaultNow(ctx)) localBytes = 0;
    std::string sql =
        update ? formatStatusSQL("UPDATE Storage SET date=datetime('now'), selected_files=%llu,selected_bytes=%llu,"
                                 "restoreable_files=%llu,restorable_bytes=%llu,shared_files=%llu,shared_bytes=%llu,"
                                 "local_bytes=%llu,remote_bytes=%llu,nBackupVaults=%llu,nStorageVaults=%llu WHERE "
                                 "sessionID=%lld;",
                                 (unsigned long long)selectedFiles, (unsigned long long)selectedBytes,
                                 (unsigned long long)restorableFiles, (unsigned long long)restorableBytes,
                                 (unsigned long long)sharedFiles, (unsigned long long)sharedBytes,
                                 (unsigned long long)localBytes, (unsigned long long)remoteBytes,
                                 (unsigned long long)backupVaults, (unsigned long long)storageVaults,
                                 (long long)sessionId())
               : formatStatusSQL("INSERT INTO Storage (sessionID,date,selected_files,selected_bytes,restoreable_files,"
                                 "restorable_bytes,shared_files,shared_bytes,local_bytes,remote_bytes,nBackupVaults,"
                                 "nStorageVaults) VALUES (%lld,datetime('now'),%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,"
                                 "%llu,%llu);",
                                 (long long)sessionId(), (unsigned long long)selectedFiles,
                                 (unsigned long long)selectedBytes, (unsigned long long)restorableFiles,
                                 (unsigned long long)restorableBytes, (unsigned long long)sharedFiles,
                                 (unsigned long long)sharedBytes, (unsigned long long)localBytes,
                                 (unsigned long long)remoteBytes, (unsigned long long)backupVaults,
                                 (unsigned long long)storageVaults);

    StatusRecord& r = s.record;
    resetMessagePart(&r);
    r.kind = "Storage";
    r.selected_files = selectedFiles;
    r.selected_bytes = selectedBytes;
    r.restorable_files = restorableFiles;
    r.restorable_bytes = restorableBytes;
    r.shared_files = sharedFiles;
    r.shared_bytes = sharedBytes;
    r.local_bytes = localBytes;
    r.remote_bytes = remoteBytes;
    r.nBackupVaults = (int32_t)backupVaults;
    r.nStorageVaults = (int32_t)storageVaults;
    r.errors = sessionErrorCount.load();
    r.warnings = sessionWarningCount.load();
    r.dirty = 1;
    r.remote_vaults = __builtin_popcount(remoteSlotsNow(ctx) & 0x7f);
    postVaultRecords(ctx, remoteBytes);
    return writeAndSave({sql, sessionRefresh()}, s.portalUpdates, 0, 1) != 0 ? -2 : 0;
}

int status_throughput(const EngineSettings* settings, const RunState* run) {
    StatusLock lock;
    if (!lock.held() || !status_current_context() || !settings || !run) return 0;
    StatusState& s = statusState();
    std::string columns = "sessionID,date,l1name,l1_mbs_up,l1_mbs_down";
    std::string values = formatStatusSQL("%lld,datetime('now'),%Q,%.3f,%.3f", (long long)sessionId(),
                                         localVaultNow(settings, run) ? settings->vault.c_str() : "",
                                         run->throughputUp[0], run->throughputDown[0]);
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        columns += strFormat(",r%dname,r%dmethod,r%d_mbs_up,r%d_mbs_down", slot, slot, slot, slot);
        values += formatStatusSQL(",%Q,%d,%.3f,%.3f", settings->rname[slot].c_str(), (int)settings->rmethod[slot],
                                  run->throughputUp[slot], run->throughputDown[slot]);
    }
    std::string sql = "INSERT INTO Throughput (" + columns + ") VALUES (" + values + ");";

    StatusRecord& r = s.record;
    r.kind = "Network";
    r.errors = sessionErrorCount.load();
    r.warnings = sessionWarningCount.load();
    r.dirty = 1;
    return writeAndSave({sql, sessionRefresh()}, s.portalUpdates, 1, 1) != 0 ? -1 : 0;
}

int status_permissions(const RunState* /*run*/, const char* fileName, uint64_t fileNumber, uint64_t totalFiles,
                       uint64_t unused, int last) {
    (void)unused;
    StatusLock lock;
    EngineContext* run = status_current_context();
    if (!lock.held() || !run) return 0;
    StatusState& s = statusState();
    RowsState& st = rows();
    std::string name = cutText(textOrEmpty(fileName), TEXT_LIMIT);
    std::string sql =
        st.permissionsRow
            ? formatStatusSQL("UPDATE Permissions SET date=datetime('now'),filename=%Q,filenum=%llu,totfiles=%llu,"
                              "errors=%llu WHERE sessionID=%lld;",
                              name.c_str(), (unsigned long long)fileNumber, (unsigned long long)totalFiles,
                              errorCount(), (long long)sessionId())
            : formatStatusSQL("INSERT INTO Permissions (sessionID,date,filename,filenum,totfiles,errors) VALUES "
                              "(%lld,datetime('now'),%Q,%llu,%llu,%llu);",
                              (long long)sessionId(), name.c_str(), (unsigned long long)fileNumber,
                              (unsigned long long)totalFiles, errorCount());
    st.permissionsRow = true;
    std::string now = statusTimeText();
    bool post = s.portalUpdates && (last || !sameWindow(st.permissionsLast, now, SAME_TEN_SECONDS));
    st.permissionsLast = now;
    return writeAndSave({sql, sessionRefresh()}, post, 0, 1) != 0 ? -2 : 0;
}

int status_stub() {
    return 0;
}

int notifyProgress(const RunState*, int, uint64_t, const char*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

void status_log_line(int level, const char* text, const char* file, int savedErrno) {
    if (insideStatusOperation()) {
        countMessage(level);
        return;
    }
    status_message(level, text, file, savedErrno);
}

void resetStatusRowsState() {
    rows() = RowsState();
    ScanProgress& w = scanWriter();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.processed = 0;
    w.checkedSecond = INT64_MIN;
    w.last.clear();
    w.pending = false;
}
