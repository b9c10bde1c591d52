#include "vaults/layout.h"

#include <algorithm>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/settings_load.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/local.h"
#include "storage/slots.h"

namespace {

const char* const kindNames[LAYOUT_KIND_COUNT] = {"vault",    "logs",         "upgrade", "meta",
                                                  "settings", "registration", "storage", "keys"};

bool validKind(int kind) {
    return kind >= 0 && kind < LAYOUT_KIND_COUNT;
}

// The local vault folder is the start of every local path; without one a
// layout text would land at the root of the file system.
bool localVaultUsable(const EngineContext* ctx) {
    return localVaultNow(ctx) != 0 && !ctx->vault.empty();
}

}  // namespace

const char* layoutKindName(int kind) {
    return validKind(kind) ? kindNames[kind] : "";
}

std::string layoutText(const EngineContext* ctx, int kind) {
    if (!ctx || !validKind(kind)) return "";
    std::string text = ctx->layoutPath[kind];
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

namespace {

std::string inSlot(const EngineContext* ctx, int slot, std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    if (slot != 0) return text;
    std::string folder = localVaultRoot(ctx);
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + text;
}

}  // namespace

std::string vaultKindFolder(const EngineContext* ctx, int slot, int kind) {
    std::string text = layoutText(ctx, kind);
    if (slot != 0 || !ctx) return text;
    return inSlot(ctx, slot, text);
}

std::string accountKindFolder(const EngineContext* ctx, int slot, int kind) {
    std::string text = ctx->brand + "/" + ctx->account + "/" + layoutKindName(kind);
    lowerCaseText(&text);
    return inSlot(ctx, slot, text);
}

std::string computerKindFolder(const EngineContext* ctx, int slot, int kind, const std::string& domain,
                               const std::string& computer) {
    std::string text = ctx->brand + "/" + ctx->account + "/" + layoutKindName(kind) + "/" + domain + "/" + computer;
    lowerCaseText(&text);
    return inSlot(ctx, slot, text);
}

std::string dayFolder(const std::string& folder, unsigned day) {
    return strFormat("%s/%02u", folder.c_str(), day);
}

unsigned todayDayOfMonth() {
    SystemTime now;
    GetLocalTime(&now);
    return now.day;
}

bool archiveVisitsSlot(const EngineContext* ctx, int slot) {
    if (!ctx || slot < 0 || slot >= SLOT_COUNT) return false;
    if (slot == 0) return localVaultUsable(ctx);
    // A slot out of the remote-slot mask was left out of this run (its login
    // or throughput test failed, or remote backups are off): every archive
    // copy would only fail again, each after its own retries.
    return (ctx->rflags[slot] & 1u) != 0 && (remoteSlotsNow(ctx) & (1u << (slot - 1))) != 0;
}

bool archiveSlotInUse(const EngineContext* ctx, int slot) {
    if (!ctx || slot < 0 || slot >= SLOT_COUNT) return false;
    if (slot == 0) return localVaultUsable(ctx);
    return (remoteSlotsNow(ctx) & (1u << (slot - 1))) != 0;
}

std::string vaultDatabaseName(const EngineContext* ctx, int slot) {
    unsigned method = ctx && slot >= 0 && slot < SLOT_COUNT ? ctx->rmethod[slot] : 0;
    return strFormat("vault%02u%02u.db", (unsigned)slot, method);
}

int makeLocalVaultFolder(const EngineContext* ctx, const std::string& folder) {
    return local_make_folder(localVaultRoot(ctx).c_str(), folder.c_str());
}

int uploadDatedCopies(const EngineContext* ctx, int slot, int kind, const char* localPath,
                      const std::string& name, unsigned day, int plan) {
    std::string folder = vaultKindFolder(ctx, slot, kind);
    std::string dated = dayFolder(folder, day);
    if (slot == 0) {
        // The top folder is made too: the settings load creates it at the
        // start of a run, but it may have gone since.
        makeLocalVaultFolder(ctx, dated);
    }
    int failures = 0;
    int rc = vaultUpload(ctx, 0, slot, localPath, (dated + "/" + name).c_str(), name.c_str());
    if (rc != 0) {
        logMessage(localPath, LOG_DEBUG, "Archive copy of [%s] into [%s] failed with code %d", localPath,
                   dated.c_str(), rc);
        failures++;
        if (plan == COPY_DAY_THEN_TOP) return failures;
    }
    if (plan == COPY_DAY_AND_TOP_REMOTE && slot == 0) return failures;
    rc = vaultUpload(ctx, 0, slot, localPath, (folder + "/" + name).c_str(), name.c_str());
    if (rc != 0) {
        logMessage(localPath, LOG_DEBUG, "Archive copy of [%s] into [%s] failed with code %d", localPath,
                   folder.c_str(), rc);
        failures++;
    }
    return failures;
}
