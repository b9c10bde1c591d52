// Pieces shared by the session status writer and the status row writers.
// Not for use outside catalogue/status*.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/status.h"

struct EngineContext;

// Process-wide session state; changed only under statusMutex.
struct StatusState {
    bool started = false;  // a session was started in this process
    // The installation (folder, name) whose lock file notes this process's
    // session as running; empty when none does.
    std::string notedFolder, notedName;
    SessionId sessionId = 0;
    std::string operation;
    bool portalUpdates = false;
    StatusRecord record;
    std::string lastTouch;        // minute of the last touch
    int64_t touchFrom = 0, touchTo = 0;  // clock span (us) within that minute
    std::string lastStage;        // stage of the last stage call
    uint64_t lastStageErrors = 0; // error count of the last stage change
};
StatusState& statusState();

// Holds statusMutex for one status operation and marks the calling thread as
// inside one, so that a line it logs meanwhile is written without a row.
// Once the run is interrupted the lock is only tried for a while: the stop
// sequence must not wait for ever on a thread that holds it. A thread that
// already holds it (a hook calling back) gets nothing. Check held().
class StatusLock {
public:
    StatusLock();
    ~StatusLock();
    StatusLock(const StatusLock&) = delete;
    StatusLock& operator=(const StatusLock&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};
// True while the calling thread is inside a status operation.
bool insideStatusOperation();

// Status statements: each entry one statement, run on status.db one by one
// (a failing one does not keep the next from running) and sent as one text.
using StatementList = std::vector<std::string>;

// The writer behind status_write, for callers holding the lock.
int writeStatements(const StatementList& statements, int post, int force, int servers, int wait);
// Calls the post hook with a copy of the record; logs a failure at Debug.
void postRecord(EngineContext* ctx, const StatusRecord& record, int force, int wait, const std::string& statement);
// The close-posts hook, when set.
void closePostThreads(bool wait);

// " UPDATE Session SET date=datetime('now'),errors=%llu WHERE sessionID=%lld;"
std::string sessionRefresh();

// The message and selection part of the record cleared, then kind
// "Connection", the counts and dirty set; the caller sets its own fields.
void resetMessagePart(StatusRecord* record);
void setConnectionRecord(StatusRecord* record);

// The touch for a caller that holds the lock. 0 or -1.
int touchLocked();

// The Fatal Errors and Errors logged before the session began, recorded in
// it as its first messages (for the session start, which holds the lock).
void recordMessagesBeforeSession(EngineContext* ctx);

// The local time "YYYY-MM-DD hh:mm:ss" read from the engine's clock.
std::string statusTimeText();
// Window cuts of that text: same second, same ten seconds, same minute.
constexpr size_t SAME_SECOND = 19, SAME_TEN_SECONDS = 18, SAME_MINUTE = 16;
// True when a last-write text is set and shares the cut with now.
bool sameWindow(const std::string& last, const std::string& now, size_t cut);

// The text cut to at most size-1 bytes, at a character boundary.
std::string cutText(const std::string& text, size_t size);
inline std::string textOrEmpty(const char* text) {
    return text ? text : "";
}

// Resets of the row writers' state, for resetStatusForTests.
void resetStatusRowsState();
