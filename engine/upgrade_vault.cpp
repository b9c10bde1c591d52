// The vault upgrade check: files that the provider put into a vault's
// upgrade folder for this computer replace the installation's own
// selection, settings and key chain files. Each replaced file is kept as a
// dated copy in <install>/upgraded, and a settings or key chain file that
// does not load is put back from that copy.
//
// Only data files are taken: a program from a vault would run unchecked.
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "catalogue/status.h"
#include "engine/upgrade.h"
#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "restore/layout.h"
#include "storage/slots.h"

namespace {

enum UpgradeFileKind { FILE_REFUSED, FILE_SELECTION, FILE_SETTINGS, FILE_KEY_CHAIN, FILE_REMOTE_KEY_CHAIN };

// The kind of a listed name, and in *installedName the installation's own
// spelling of it.
UpgradeFileKind classify(const EngineContext* ctx, const std::string& name, std::string* installedName) {
    struct Allowed {
        const char* extension;
        UpgradeFileKind kind;
    };
    static const Allowed allowed[] = {{".sel", FILE_SELECTION},
                                      {".ini", FILE_SETTINGS},
                                      {".key", FILE_KEY_CHAIN},
                                      {".rkey", FILE_REMOTE_KEY_CHAIN}};
    for (const Allowed& a : allowed) {
        std::string expected = ctx->brand + a.extension;
        if (name.size() == expected.size() && compareTextNoCase(name.c_str(), expected.c_str(), name.size()) == 0) {
            *installedName = expected;
            return a.kind;
        }
    }
    return FILE_REFUSED;
}

std::string datedCopyPath(const EngineContext* ctx, const std::string& name) {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    return strFormat("%s/upgraded/%04d_%02d_%02d_%02d_%02d_%02d-%s", ctx->path.c_str(), t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, name.c_str());
}

// Puts the dated copy back over the installed file (when there was one).
void revertFrom(const std::string& dated, const std::string& installed) {
    if (fileExists(dated.c_str()))
        copyFileWithMode(dated.c_str(), installed.c_str(), 0, 0600);
    else
        unlinkFile(installed.c_str());
}

// The settings file is checked on a scratch record: the run goes on with
// the settings it loaded, and the next run reads the new file.
int checkSettingsFile(const EngineContext* ctx, const std::string& path) {
    int dropped = 0;
    int rc = dropCommandSettings(path.c_str(), &dropped);
    if (rc != 0) return rc;
    if (dropped != 0)
        logMessage(nullptr, LOG_WARNING, "Dropped %d before/after command(s) from the settings file [%s] taken from a vault",
                   dropped, path.c_str());
    EngineContext scratch;
    applyINIDefaults(&scratch);
    scratch.brand = ctx->brand;
    scratch.path = ctx->path;
    return parseINI(&scratch, path.c_str());
}

void loadInstalledFile(EngineContext* ctx, UpgradeFileKind kind, const std::string& name, const std::string& installed,
                       const std::string& dated) {
    int rc;
    switch (kind) {
    case FILE_KEY_CHAIN:
        rc = readKeyChainFile(ctx, installed.c_str());
        if (rc != 0) {
            logMessage(nullptr, LOG_ERROR, "New downloaded %s has errors (code %d), reverting to previous version",
                       name.c_str(), rc);
            revertFrom(dated, installed);
            readKeyChainFile(ctx, installed.c_str());
        } else {
            logMessage(nullptr, LOG_UPGRADE, "Loaded new %s", name.c_str());
        }
        break;
    case FILE_SETTINGS:
        rc = checkSettingsFile(ctx, installed);
        if (rc != 0) {
            revertFrom(dated, installed);
            logMessage(nullptr, LOG_ERROR, "New downloaded %s has errors (code %d), reverting to old version",
                       name.c_str(), rc);
        } else {
            logMessage(nullptr, LOG_UPGRADE, "Loaded new %s", name.c_str());
        }
        break;
    case FILE_REMOTE_KEY_CHAIN:
        logMessage(nullptr, LOG_WARNING, "Downloaded %s, please contact customer support for instructions on completing upgrade",
                   name.c_str());
        break;
    case FILE_SELECTION:
        logMessage(nullptr, LOG_UPGRADE, "Replaced %s with new version", name.c_str());
        break;
    case FILE_REFUSED:
        break;
    }
}

// Downloads one file into the cache and installs it: true when installed.
bool takeUpgradeFile(EngineContext* ctx, int slot, const std::string& remote, const std::string& name,
                     UpgradeFileKind kind) {
    std::string cached = (ctx->cache.empty() ? ctx->path : ctx->cache) + "/" + name;
    unlinkFile(cached.c_str());
    if (vault_download(ctx, 0, slot, cached.c_str(), remote.c_str(), name.c_str()) != 0) return false;
    logMessage(nullptr, LOG_DEBUG, "Retrieved upgrade %s", name.c_str());
    std::string installed = ctx->path + "/" + name;
    std::string dated = datedCopyPath(ctx, name);
    createPrivateDirectories((ctx->path + "/upgraded").c_str());
    bool ok = true;
    if (fileExists(installed.c_str())) {
        unlinkFile(dated.c_str());
        ok = copyFileWithMode(installed.c_str(), dated.c_str(), 0, 0600) == 1;
    }
    if (ok) ok = copyFileWithMode(cached.c_str(), installed.c_str(), 0, 0600) == 1;
    unlinkFile(cached.c_str());
    if (!ok) {
        logMessage(nullptr, LOG_ERROR, "Unable to install the upgrade file %s into [%s]", name.c_str(), installed.c_str());
        return false;
    }
    loadInstalledFile(ctx, kind, name, installed, dated);
    return true;
}

bool slotHasUpgradeFolder(const EngineContext* ctx, int slot) {
    if (slot == 0) return ctx->dolocal != 0 && !ctx->vault.empty();
    return (ctx->rindices & (1u << (slot - 1))) != 0;
}

}  // namespace

int checkForUpgrade(EngineContext* ctx) {
    status_session_stage(ctx, STAGE_CHECKING_UPGRADE, 0);
    int retrieved = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!slotHasUpgradeFolder(ctx, slot)) continue;
        std::string folder = vaultKindFolder(ctx, slot, LAYOUT_UPGRADE);
        NameList list;
        int rc = vaultQuery(ctx, 0, slot, &list, folder.c_str(), S3_TRANSFER_ATTEMPTS);
        logMessage(nullptr, LOG_DEBUG, "query[%d] of [%s] returned %d with nelements=%d", (int)ctx->rmethod[slot],
                   folder.c_str(), rc, (int)list.names.size());
        if (rc != 0) continue;
        for (const std::string& name : list.names) {
            if (stopRequested(ctx)) break;
            std::string installedName;
            UpgradeFileKind kind = classify(ctx, name, &installedName);
            if (kind == FILE_REFUSED) {
                logMessage(nullptr, LOG_WARNING, "Ignored [%s] in the vault's upgrade folder: only the selection, "
                           "settings and key chain files are taken from there", name.c_str());
                continue;
            }
            if (takeUpgradeFile(ctx, slot, folder + "/" + name, installedName, kind)) retrieved++;
            vault_delete(ctx, slot, (folder + "/" + name).c_str());
        }
    }
    if (retrieved > 0) {
        logMessage(nullptr, LOG_UPGRADE, "%d files have been retrieved", retrieved);
        logSeparator();
    }
    return retrieved;
}
