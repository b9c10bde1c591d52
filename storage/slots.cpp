// The per-method dispatch of storage operations, the slot predicates and
// the methods that move no data on this platform.
#include "storage/slots.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/local.h"
#include "foundation/platform.h"
#include "foundation/services.h"
#include "storage/s3.h"

namespace {

constexpr const char* LOCAL_LABEL = "Local";
constexpr size_t PROGRESS_STAMP_LENGTH = 16;  // date, hour and minute

bool validSlot(int slot) {
    return slot >= 0 && slot < SLOT_COUNT;
}

const char* orEmpty(const char* text) {
    return text ? text : "";
}

// ---- Listing names ----

// Takes out of the list, from entry `from` on, every name that could not
// safely become part of a path; returns how many went.
uint64_t dropUnsafeNames(NameList* list, size_t from, int names) {
    size_t kept = from;
    size_t total = list->names.size();
    for (size_t i = from; i < total; i++) {
        if (!isSafeListedName(list->names[i].c_str(), names)) continue;
        if (kept != i) {
            list->names[kept] = std::move(list->names[i]);
            list->values[kept] = list->values[i];
        }
        kept++;
    }
    list->names.resize(kept);
    list->values.resize(kept);
    list->count = kept;
    return total - kept;
}

// ---- Changes to block objects ----

constexpr size_t BLOCK_NAME_LENGTH = 64;  // hex digits of a SHA-256

std::atomic<uint64_t> blockChanges[SLOT_COUNT];

// The last component of a path or key.
const char* lastComponent(const char* name) {
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// ---- The last minute in which listing progress was written ----

std::mutex progressMutex;
std::string progressStamp;

std::string minuteStamp() {
    SystemTime now;
    GetLocalTime(&now);
    std::string stamp = strFormat("%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                                  now.minute, now.second);
    return stamp.substr(0, PROGRESS_STAMP_LENGTH);
}

}  // namespace

// ---- Slots ------------------------------------------------------------------

const char* slotLabel(const EngineContext* ctx, int slot) {
    if (!ctx || !validSlot(slot)) return "";
    if (slot == 0 && ctx->rname[0].empty()) return LOCAL_LABEL;
    return ctx->rname[slot].c_str();
}

bool slotIsEnabled(const EngineContext* ctx, int slot) {
    if (!ctx || !validSlot(slot)) return false;
    if (slot == 0) return localVaultNow(ctx) != 0;
    return (remoteSlotsNow(ctx) & (1u << (slot - 1))) != 0 && (ctx->rflags[slot] & 1u) != 0;
}

bool slotIsOverNetwork(const EngineContext* ctx, int slot) {
    if (slot < 1 || slot >= SLOT_COUNT) return false;
    uint16_t method = ctx->rmethod[(size_t)slot];
    return method == METHOD_S3 || method == METHOD_WINSVC;
}

bool slotMovesData(const EngineContext* ctx, int slot) {
    if (!ctx || !validSlot(slot)) return false;
    uint16_t method = ctx->rmethod[slot];
    return method == VDB_LOCAL || method == VDB_S3 || method == VDB_WINSVC;
}

// ---- Dispatchers ------------------------------------------------------------

int vaultUpload(const EngineContext* ctx, int thread, int slot, const char* localPath, const char* remoteName,
                const char* label, double* seconds, int attempts) {
    if (seconds) *seconds = 0;
    if (!ctx || !validSlot(slot)) return STORAGE_FAILED;
    uint16_t method = ctx->rmethod[slot];
    if (method > VDB_WINSVC) return STORAGE_OK;

    double start = getMicroseconds();
    int rc = STORAGE_OK;
    switch (method) {
    case VDB_LOCAL:
        rc = local_upload(localPath, remoteName, slot != 0);
        break;
    case VDB_S3:
        rc = s3_upload(ctx, thread, localPath, remoteName, slot, attempts);
        break;
    case VDB_FTP:
        rc = ftp_upload(ctx, localPath, remoteName, label, slot);
        break;
    case VDB_KREL:
    case VDB_SFTP:
        rc = sftp_upload(ctx, localPath, remoteName, label, slot);
        break;
    case VDB_WINSVC:
        rc = runServices().storageService.winsvc_upload_retry(ctx, localPath, remoteName, label, slot);
        break;
    }
    if (method != VDB_S3) noteBlockObjectChange(slot, remoteName);
    if (seconds) *seconds = elapsedSeconds(start, getMicroseconds());
    return rc;
}

int vault_download(const EngineContext* ctx, int thread, int slot, const char* localPath, const char* remoteName,
                   const char* label, int attempts) {
    if (!ctx || !validSlot(slot)) return STORAGE_COPY_FAILED;
    uint16_t method = ctx->rmethod[slot];
    int rc = 0;
    const char* form = nullptr;
    switch (method) {
    case VDB_LOCAL:
        rc = local_download(localPath, remoteName, slot != 0);
        form = "%s: %d = (LOCAL) vault_download( indx:%d, VDB_LOCAL, name: \"%s\", remote: \"%s\", local: \"%s\" )";
        break;
    case VDB_S3:
        rc = s3_download(ctx, thread, localPath, remoteName, slot, attempts);
        form = "%s: %d = (S3) vault_download( indx:%d, VDB_S3, name: \"%s\", remote: \"%s\", local: \"%s\" )";
        break;
    case VDB_FTP:
        rc = ftp_download(ctx, localPath, remoteName, label, slot);
        break;
    case VDB_KREL:
    case VDB_SFTP:
        rc = sftp_download(ctx, localPath, remoteName, label, slot);
        break;
    case VDB_WINSVC:
        rc = runServices().storageService.winsvc_download_retry(ctx, localPath, remoteName, label, slot);
        form = "%s: %d = (KREL) vault_download( indx:%d, VDB_WINSVC, name: \"%s\", remote: \"%s\", local: \"%s\" )";
        break;
    default:
        return STORAGE_OK;
    }
    rc = rc == 0 ? STORAGE_OK : STORAGE_COPY_FAILED;
    if (form)
        logMessage(nullptr, LOG_DEBUG, form, slotLabel(ctx, slot), rc, slot, orEmpty(label), orEmpty(remoteName),
                   orEmpty(localPath));
    return rc;
}

int vault_delete(const EngineContext* ctx, int slot, const char* name, int thread) {
    if (!ctx || !validSlot(slot)) return STORAGE_FAILED;
    int rc = 0;
    const char* form = nullptr;
    uint16_t method = ctx->rmethod[slot];
    switch (method) {
    case VDB_LOCAL:
        rc = local_delete(name);
        break;
    case VDB_S3:
        rc = s3_delete(ctx, thread, name, slot, S3_TRANSFER_ATTEMPTS);
        form = "%d = vault_delete( VDB_S3, name: \"%s\", )";
        break;
    case VDB_FTP:
        rc = ftp_delete(ctx, name, slot);
        form = "%d = vault_delete( VDB_FTP, name: \"%s\", )";
        break;
    case VDB_KREL:
    case VDB_SFTP:
        rc = sftp_delete(ctx, name, slot);
        form = "%d = vault_delete( VDB_KREL, name: \"%s\", )";
        break;
    case VDB_WINSVC:
        rc = runServices().storageService.winsvc_delete_retry(ctx, name, slot);
        form = "%d = vault_delete( VDB_WINSVC, name: \"%s\", )";
        break;
    default:
        return STORAGE_OK;
    }
    if (method != VDB_S3) noteBlockObjectChange(slot, name);
    if (ctx->debug && form) logMessage(nullptr, LOG_DEBUG, form, rc, orEmpty(name));
    return rc;
}

bool isSafeListedName(const char* name, int names) {
    if (!name) return false;
    return isSafePathText(name, names == LIST_RELATIVE_PATHS ? PATH_OUTSIDE : NAME_OUTSIDE);
}

int vaultQuery(const EngineContext* ctx, int thread, int slot, NameList* list, const char* folder, int attempts,
               int names) {
    if (!ctx || !validSlot(slot) || !list) return STORAGE_FAILED;
    size_t before = list->names.size();
    int rc = STORAGE_OK;
    switch (ctx->rmethod[slot]) {
    case VDB_LOCAL:
        rc = local_query(ctx, list, folder);
        break;
    case VDB_S3:
        rc = s3_query(ctx, thread, list, folder, slot, attempts);
        break;
    case VDB_FTP:
        rc = ftp_query(ctx, list, folder, slot);
        break;
    case VDB_KREL:
    case VDB_SFTP:
        rc = sftp_query(ctx, list, folder, slot);
        break;
    case VDB_WINSVC:
        rc = runServices().storageService.winsvc_query(ctx, list, folder, slot, 0);
        break;
    default:
        return STORAGE_OK;
    }
    uint64_t dropped = dropUnsafeNames(list, before, names);
    if (dropped)
        logMessage(nullptr, LOG_DEBUG, "%s: %llu listed names under [%s] left out as unusable in a path",
                   slotLabel(ctx, slot), (unsigned long long)dropped, orEmpty(folder));
    return rc;
}

int vaultCredentials(const EngineContext* ctx, int slot, int attempts) {
    if (!ctx || !validSlot(slot)) return STORAGE_FAILED;
    switch (ctx->rmethod[slot]) {
    case VDB_S3:
        return s3_credentials(ctx, 0, slot, attempts);
    case VDB_FTP:
        return ftp_credentials(ctx, slot);
    case VDB_KREL:
    case VDB_SFTP:
        return sftp_credentials(ctx, slot);
    case VDB_WINSVC:
        return runServices().storageService.winsvc_credentials(ctx, slot);
    default:  // a folder has no login; unknown methods do nothing
        return STORAGE_OK;
    }
}

int vaultBandwidth(const EngineContext* ctx, int slot, double* up, double* down) {
    if (!ctx || !validSlot(slot)) return STORAGE_FAILED;
    switch (ctx->rmethod[slot]) {
    case VDB_LOCAL:
        return slot == 0 ? local_bandwidth(ctx, up, down, slot) : STORAGE_OK;
    case VDB_S3:
        return s3_bandwidth(ctx, up, down, slot);
    case VDB_FTP:
        return ftp_bandwidth(ctx, up, down, slot);
    case VDB_KREL:
    case VDB_SFTP:
        return sftp_bandwidth(ctx, up, down, slot);
    case VDB_WINSVC:
        return runServices().storageService.KREL_winsvc_bandwidth(ctx, up, down, slot);
    default:
        return STORAGE_OK;
    }
}

int vaultListingProgress(const EngineContext* ctx, int, const char* piece, size_t length, uint64_t,
                         uint64_t* lines, uint64_t* bytes, int) {
    if (piece && lines) {
        uint64_t feeds = 0;
        for (size_t i = 0; i < length; i++)
            if (piece[i] == '\n') feeds++;
        *lines += feeds;
    }
    if (bytes) *bytes += length;
    std::string stamp = minuteStamp();
    {
        std::lock_guard<std::mutex> lock(progressMutex);
        if (stamp == progressStamp) return 0;
        progressStamp = stamp;
    }
    runServices().status.syncProgress(ctx, lines ? *lines : 0, bytes ? *bytes : 0);
    return 0;
}

bool isBlockObjectName(const std::string& name) {
    if (name.size() != BLOCK_NAME_LENGTH) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void noteBlockObjectChange(int slot, const char* name) {
    if (!validSlot(slot) || !name || !isBlockObjectName(lastComponent(name))) return;
    blockChanges[slot].fetch_add(1);
}

uint64_t blockObjectChanges(int slot) {
    return validSlot(slot) ? blockChanges[slot].load() : 0;
}

void resetVaultListingProgress() {
    std::lock_guard<std::mutex> lock(progressMutex);
    progressStamp.clear();
}

// ---- Methods that move no data on this platform ---------------------------

int ftp_upload(const EngineContext*, const char*, const char*, const char*, int) { return STORAGE_OK; }
int ftp_download(const EngineContext*, const char*, const char*, const char*, int) { return STORAGE_OK; }
int ftp_delete(const EngineContext*, const char*, int) { return STORAGE_OK; }
int ftp_query(const EngineContext*, NameList*, const char*, int) { return STORAGE_OK; }
int ftp_credentials(const EngineContext*, int) { return STORAGE_OK; }
int ftp_bandwidth(const EngineContext*, double* up, double* down, int) {
    if (throughputTestMB == 0) {
        if (up) *up = 1.0;
        if (down) *down = 1.0;
    }
    return STORAGE_OK;
}

int sftp_upload(const EngineContext*, const char*, const char*, const char*, int) { return STORAGE_OK; }
int sftp_download(const EngineContext*, const char*, const char*, const char*, int) { return STORAGE_OK; }
int sftp_delete(const EngineContext*, const char*, int) { return STORAGE_OK; }
int sftp_query(const EngineContext*, NameList*, const char*, int) { return STORAGE_OK; }
int sftp_credentials(const EngineContext*, int) { return STORAGE_OK; }
int sftp_bandwidth(const EngineContext*, double*, double*, int) { return STORAGE_OK; }
void sftp_shutdown() {}
