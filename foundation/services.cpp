// The record of the run's services and its defaults.

#include <atomic>
#include <deque>
#include <mutex>

#include "foundation/logger.h"
#include "foundation/services.h"

namespace {

// ---- Defaults ----------------------------------------------------------------

void noLogLine(int, const char*, const char*, int) {}
void noStagePercent(const char*, int) {}
void noTouch() {}
void noStage(const EngineContext*, const char*, int) {}
void noSyncProgress(const RunState*, uint64_t, uint64_t) {}

// Returns 0, the code for success, although no handle is put in the context; a caller cannot tell
// from the code alone that nothing was opened.
int noOpen(EngineContext*, LoadDatabaseKind, int, const char*) { return 0; }
void noClose(EngineContext*) {}
int noSave(DbHandle*) { return 0; }
int noArchive(EngineContext*) { return 0; }
bool makeMissingLocalVault(const char*) { return false; }
// Leaves the path out of the text: code 14 gives "SQLite code 14".
std::string codeOnly(const char*, int code) { return "SQLite code " + std::to_string(code); }

int noPost(EngineContext*, const StatusRecord*, int, int) { return 0; }
void noClosePosts(bool) {}
void noStageOverride(const char*) {}

int noStatusSend(EngineContext*, const char*, int, int) { return 0; }

int noUpgradeCheck(EngineContext*) { return 0; }

int noRegistration(EngineContext*, int slot) {
    logMessage(nullptr, LOG_WARNING, "Registration is not available in this build; server #%d is not told", slot);
    return 0;
}

// Fn is deduced from both arguments, so a default whose signature differs from its member's does
// not compile.
template <typename Fn>
void orDefault(Fn* member, Fn fallback) {
    if (!*member) *member = fallback;
}

// Fills every null member with its default.
RunServices withDefaults(RunServices s) {
    // The record came in by value, so filling it through these references leaves the caller's own
    // record untouched.
    auto& st = s.status;
    orDefault(&st.logLine, noLogLine);
    orDefault(&st.backupStage, noStagePercent);
    orDefault(&st.restoreStage, noStagePercent);
    orDefault(&st.touch, noTouch);
    orDefault(&st.stage, noStage);
    orDefault(&st.syncProgress, noSyncProgress);

    auto& db = s.databases;
    orDefault(&db.open, noOpen);
    orDefault(&db.closeAll, noClose);
    orDefault(&db.save, noSave);
    orDefault(&db.archiveLegacy, noArchive);
    orDefault(&db.leaveMissingLocalVault, makeMissingLocalVault);
    orDefault(&db.failureText, codeOnly);

    auto& p = s.portals;
    orDefault(&p.post, noPost);
    orDefault(&p.closePosts, noClosePosts);
    orDefault(&p.stageOverride, noStageOverride);

    orDefault(&s.storageService.sendStatus, noStatusSend);

    orDefault(&s.upgrade.upgradeUnlessBlocked, noUpgradeCheck);

    orDefault(&s.registration.reregister, noRegistration);
    return s;
}

// Every record ever put in force stays allocated, so that a reader on
// another thread never holds a record that was freed under it; records are
// set a few times per process at most.
std::mutex settingMutex;
// A deque's push_back leaves the existing elements where they are, so pointers handed out earlier
// stay valid; a vector could move them as it grows.
std::deque<RunServices>& records() {
    static std::deque<RunServices> kept;
    return kept;
}
const RunServices& defaults() {
    static const RunServices record = withDefaults(RunServices());
    return record;
}
// Null until the first set or reset; runServices then falls back to defaults().
std::atomic<const RunServices*> current{nullptr};

}  // namespace

const RunServices& runServices() {
    // The acquire pairs with the release stores below: a reader that sees the new pointer also
    // sees the filled record behind it. Readers take no lock.
    const RunServices* record = current.load(std::memory_order_acquire);
    return record ? *record : defaults();
}

void setRunServices(const RunServices& services) {
    // Serialises writers, since push_back and back() must refer to the same record.
    std::lock_guard<std::mutex> lock(settingMutex);
    records().push_back(withDefaults(services));
    current.store(&records().back(), std::memory_order_release);
}

void resetRunServices() {
    // Needs no lock because the deque is not touched; references obtained earlier keep showing the
    // record they were taken from.
    current.store(&defaults(), std::memory_order_release);
}
