// The record of the run's services and its defaults.

#include <atomic>
#include <deque>
#include <mutex>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/services.h"

namespace {

// ---- Defaults ----------------------------------------------------------------

void noLogLine(int, const char*, const char*, int) {}
void noStagePercent(const char*, int) {}
void noTouch() {}
void noStage(const EngineContext*, const char*, int) {}
void noSyncProgress(const EngineContext*, uint64_t, uint64_t) {}

int noOpen(EngineContext*, int, int, const char*) { return 0; }
void noClose(EngineContext*) {}
int noSave(DbHandle*) { return 0; }
int noArchive(EngineContext*) { return 0; }

int noPost(EngineContext*, const StatusRecord*, int, int) { return 0; }
void noClosePosts(bool) {}
void noStageOverride(const char*) {}

// A slot of the storage service while its client is not in this build: the
// operation fails, naming the slot as its messages always do.
int winsvcUnavailable(const EngineContext* ctx, int slot) {
    const char* label = "";
    if (ctx && slot >= 0 && slot < SLOT_COUNT) label = ctx->rname[(size_t)slot].c_str();
    if (slot == 0 && !*label) label = "Local";
    logMessage(nullptr, LOG_ERROR, "%s: the provider's storage service (method %d) is not available in this build",
               label, (int)METHOD_WINSVC);
    return -1;
}
int unavailableTransfer(const EngineContext* ctx, const char*, const char*, const char*, int slot) {
    return winsvcUnavailable(ctx, slot);
}
int unavailableDelete(const EngineContext* ctx, const char*, int slot) { return winsvcUnavailable(ctx, slot); }
int unavailableQuery(const EngineContext* ctx, NameList*, const char*, int slot, int) {
    return winsvcUnavailable(ctx, slot);
}
int unavailableQueryAdvanced(const EngineContext* ctx, NameList*, const char*, int slot, uint64_t, uint64_t,
                             ListingProgressFn) {
    return winsvcUnavailable(ctx, slot);
}
int unavailableCredentials(const EngineContext* ctx, int slot) { return winsvcUnavailable(ctx, slot); }
int unavailableBandwidth(const EngineContext* ctx, double*, double*, int slot) {
    return winsvcUnavailable(ctx, slot);
}
int noStatusSend(EngineContext*, const char*, int, int) { return 0; }
void noCloseThreads(bool) {}

int noUpgrade(EngineContext*, int) { return 0; }
int noUpgradeCheck(EngineContext*) { return 0; }

int noRegistration(EngineContext*, int slot) {
    logMessage(nullptr, LOG_WARNING, "Registration is not available in this build; server #%d is not told", slot);
    return 0;
}

template <typename Fn>
void orDefault(Fn* member, Fn fallback) {
    if (!*member) *member = fallback;
}

// Fills every null member with its default.
RunServices withDefaults(RunServices s) {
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

    auto& p = s.portals;
    orDefault(&p.post, noPost);
    orDefault(&p.closePosts, noClosePosts);
    orDefault(&p.stageOverride, noStageOverride);

    auto& w = s.storageService;
    orDefault(&w.winsvc_upload_retry, unavailableTransfer);
    orDefault(&w.winsvc_download_retry, unavailableTransfer);
    orDefault(&w.winsvc_delete_retry, unavailableDelete);
    orDefault(&w.winsvc_query, unavailableQuery);
    orDefault(&w.winsvc_query_advanced, unavailableQueryAdvanced);
    orDefault(&w.winsvc_credentials, unavailableCredentials);
    orDefault(&w.KREL_winsvc_bandwidth, unavailableBandwidth);
    orDefault(&w.sendStatus, noStatusSend);
    orDefault(&w.closeThreads, noCloseThreads);

    auto& u = s.upgrade;
    orDefault(&u.upgradeClient, noUpgrade);
    orDefault(&u.checkForUpgrade, noUpgradeCheck);
    orDefault(&u.upgradeUnlessBlocked, noUpgradeCheck);

    orDefault(&s.registration.reregister, noRegistration);
    return s;
}

// Every record ever put in force stays allocated, so that a reader on
// another thread never holds a record that was freed under it; records are
// set a few times per process at most.
std::mutex settingMutex;
std::deque<RunServices>& records() {
    static std::deque<RunServices> kept;
    return kept;
}
const RunServices& defaults() {
    static const RunServices record = withDefaults(RunServices());
    return record;
}
std::atomic<const RunServices*> current{nullptr};

}  // namespace

const RunServices& runServices() {
    const RunServices* record = current.load(std::memory_order_acquire);
    return record ? *record : defaults();
}

void setRunServices(const RunServices& services) {
    std::lock_guard<std::mutex> lock(settingMutex);
    records().push_back(withDefaults(services));
    current.store(&records().back(), std::memory_order_release);
}

void resetRunServices() {
    current.store(&defaults(), std::memory_order_release);
}
