// The vault upgrade check: files that the provider put into a vault's
// upgrade folder for this computer replace the installation's own
// selection, settings and key chain files. Each replaced file is kept as a
// dated copy in <install>/upgraded; every file is checked before it takes
// the installed one's place, and one that is refused leaves the installed
// file as it was.
//
// Only data files are taken: a program from a vault would run unchecked.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>

#include "catalogue/status.h"
#include "engine/upgrade.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "vaults/layout.h"
#include "vaults/offered.h"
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

// ---- What a vault may change ----
//
// Whoever can write a vault can put files into its upgrade folder, and the
// engine runs as root: a key chain from there could set the master key
// (which hands out the GUI's host token) and the file-encryption key, a
// settings file the commands, the upgrade and registration servers and
// where logs are mailed, and a selection file could add any folder to what
// the vault receives. So a settings file changes only what the settings
// table lets a vault change and a selection file may select nothing new
// (decideVaultFile, which the take-over of a history asks too), and a key
// chain must be this computer's; a refused file leaves the installed one as
// it was.

// The Fatal Error lines of reading a file from a vault speak for that
// file alone: the run goes on, unless a stop was asked for meanwhile.
struct FileFaultsStayTheirs {
    EngineContext* ctx;
    int fatalBefore;
    explicit FileFaultsStayTheirs(EngineContext* c) : ctx(c), fatalBefore(c->fatalFlag) {}
    ~FileFaultsStayTheirs() {
        if (ctx->interruptedFlag == 0) ctx->fatalFlag = fatalBefore;
    }
};

// Installs what of a settings or selection file a vault may change: a
// settings file is merged into the installed one, which keeps every other
// value; a selection file comes in whole or not at all. The run goes on
// with the settings and selections it loaded; the next run reads the new
// file. False when nothing was installed.
bool installOfferedFile(EngineContext* ctx, UpgradeFileKind kind, const std::string& name, const std::string& offered,
                        const std::string& installed) {
    bool settings = kind == FILE_SETTINGS;
    VaultFileDecision decision;
    {
        FileFaultsStayTheirs faults(ctx);
        decision = decideVaultFile({.kind = settings ? VAULT_FILE_SETTINGS : VAULT_FILE_SELECTION,
                                    .name = name.c_str(),
                                    .offeredPath = offered.c_str(),
                                    .installedPath = installed.c_str(),
                                    .source = "a vault"});
    }
    if (settings && decision.unusable != 0)
        logMessage(nullptr, LOG_ERROR, "New downloaded %s has errors (code %d), reverting to old version", name.c_str(),
                   decision.unusable);
    else if (settings && !decision.install)
        logMessage(nullptr, LOG_UPGRADE, "The settings file %s from a vault changes no setting it may change",
                   name.c_str());
    if (!decision.install) return false;
    if (!writeFileAtomically(installed.c_str(), decision.text, 0600)) {
        logMessage(nullptr, LOG_ERROR, "Unable to install the upgrade file %s into [%s]", name.c_str(), installed.c_str());
        return false;
    }
    logMessage(nullptr, LOG_UPGRADE, settings ? "Loaded new %s" : "Replaced %s with new version", name.c_str());
    return true;
}

bool sameText(const EngineContext* keys, const ProtectedField& a, const ProtectedField& b) {
    std::string x = DecryptProtectedField(keys, &a), y = DecryptProtectedField(keys, &b);
    bool same = x == y;
    OPENSSL_cleanse(x.data(), x.size());
    OPENSSL_cleanse(y.data(), y.size());
    return same;
}

// The master key, the file-encryption key and the GUI lock stay the
// installation's own; a Warning names each one the offered chain would
// have changed. The encryption key is compared as stored: its payload is
// what the block key is made from.
void keepInstalledKeys(EngineContext* offered, const EngineContext* installed, const std::string& name) {
    bool ekeyDiffers = offered->EKey.length != installed->EKey.length ||
                       memcmp(offered->EKey.data, installed->EKey.data, sizeof offered->EKey.data) != 0;
    bool masterDiffers = !sameText(installed, offered->keypass, installed->keypass);
    bool lockDiffers = offered->lockGUI != installed->lockGUI;
    const char* warning = "The key chain %s from a vault names another %s; this computer keeps its own";
    if (masterDiffers) logMessage(nullptr, LOG_WARNING, warning, name.c_str(), "master key");
    if (ekeyDiffers) logMessage(nullptr, LOG_WARNING, warning, name.c_str(), "encryption key");
    if (lockDiffers) logMessage(nullptr, LOG_WARNING, warning, name.c_str(), "lockGUI");
    offered->keypass = installed->keypass;
    offered->EKey = installed->EKey;
    offered->lockGUI = installed->lockGUI;
}

// Installs the offered key chain over the installed one when it is this
// computer's: it must decrypt with this installation's key material and
// name the same account, computer and domain. The run then goes on with
// it. False after an Error naming why; the installed file is untouched.
bool installKeyChainFile(EngineContext* ctx, const std::string& name, const std::string& offeredPath) {
    std::string installedPath = keyChainPath(ctx);
    EngineContext offered, installed;
    int rc = readForeignKeyChain(
        {.own = ctx, .settings = &offered, .identity = &offered, .path = offeredPath.c_str()});
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "New downloaded %s has errors (code %d), reverting to previous version%s",
                   name.c_str(), rc,
                   rc == KEYCHAIN_UNDECIPHERABLE ? ": it does not decrypt with this installation's key material" : "");
        return false;
    }
    rc = readForeignKeyChain(
        {.own = ctx, .settings = &installed, .identity = &installed, .path = installedPath.c_str()});
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "Refused the key chain %s from a vault: the installed key chain [%s] cannot be "
                   "read (code %d) to compare it with", name.c_str(), installedPath.c_str(), rc);
        return false;
    }
    KeyChainEntry offeredIdentity = {
        .host = offered.computer.c_str(), .account = offered.account.c_str(), .value = offered.domain.c_str()};
    if (const char* field = changedIdentityPart(&installed, offeredIdentity)) {
        logMessage(nullptr, LOG_ERROR, "Refused the key chain %s from a vault: it names another %s than this computer's",
                   name.c_str(), field);
        return false;
    }
    keepInstalledKeys(&offered, &installed, name);
    if (writeKeyChainFile(&offered, &offered, installedPath.c_str(), KEYCHAIN_NONE, 0) != 0) return false;
    rc = readKeyChainFile(ctx, ctx, installedPath.c_str());
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "The key chain [%s] installed from a vault does not load (code %d)",
                   installedPath.c_str(), rc);
        return false;
    }
    logMessage(nullptr, LOG_UPGRADE, "Loaded new %s", name.c_str());
    return true;
}

// Checks the downloaded file by its kind and, when it may be, puts it in
// the installed one's place. True when installed.
bool installUpgradeFile(EngineContext* ctx, UpgradeFileKind kind, const std::string& name, const std::string& cached,
                        const std::string& installed) {
    if (kind == FILE_KEY_CHAIN) return installKeyChainFile(ctx, name, cached);
    if (kind == FILE_SETTINGS || kind == FILE_SELECTION) return installOfferedFile(ctx, kind, name, cached, installed);
    if (copyFileWithMode(cached.c_str(), installed.c_str(), 0, 0600) != 1) {
        logMessage(nullptr, LOG_ERROR, "Unable to install the upgrade file %s into [%s]", name.c_str(), installed.c_str());
        return false;
    }
    logMessage(nullptr, LOG_WARNING,
               "Downloaded %s, please contact customer support for instructions on completing upgrade", name.c_str());
    return true;
}

// Downloads one file into the cache, keeps a dated copy of the installed
// one and installs it when it passes its check: true when retrieved.
bool takeUpgradeFile(EngineContext* ctx, int slot, const std::string& remote, const std::string& name,
                     UpgradeFileKind kind) {
    // Never the installed file's own path, which an empty cache setting
    // would give: the download would replace it before it is checked.
    std::string cached = (cacheFolderNow(ctx).empty() ? ctx->path : cacheFolderNow(ctx)) + "/upgrade-" + name;
    unlinkFile(cached.c_str());
    if (vault_download(ctx, 0, slot, cached.c_str(), remote.c_str(), name.c_str()) != 0) {
        logMessage(nullptr, LOG_ERROR, "Unable to retrieve the upgrade file %s from [%s]; %s", name.c_str(),
                   remote.c_str(), vaultCauseText(ctx, slot, lastStorageStatus()).c_str());
        return false;
    }
    logMessage(nullptr, LOG_DEBUG, "Retrieved upgrade %s", name.c_str());
    std::string installed = ctx->path + "/" + name;
    std::string dated = datedCopyPath(ctx, name);
    createPrivateDirectories((ctx->path + "/upgraded").c_str());
    bool ok = true;
    if (fileExists(installed.c_str())) {
        unlinkFile(dated.c_str());
        ok = copyFileWithMode(installed.c_str(), dated.c_str(), 0, 0600) == 1;
        if (!ok)
            logMessage(nullptr, LOG_ERROR, "Unable to install the upgrade file %s into [%s]", name.c_str(),
                       installed.c_str());
    }
    if (ok) installUpgradeFile(ctx, kind, name, cached, installed);
    unlinkFile(cached.c_str());
    return ok;
}

bool slotHasUpgradeFolder(const EngineContext* ctx, int slot) {
    if (slot == 0) return localVaultNow(ctx) != 0 && !ctx->vault.empty();
    return (remoteSlotsNow(ctx) & (1u << (slot - 1))) != 0;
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
        StorageStatus listed = lastStorageStatus();
        logMessage(nullptr, LOG_DEBUG, "query[%d] of [%s] returned %d with nelements=%d", (int)ctx->rmethod[slot],
                   folder.c_str(), rc, (int)list.names.size());
        if (rc != 0) {
            // A folder never written lists as empty: this one is there and
            // could not be read, and whatever the provider put in it waits.
            logMessage(nullptr, LOG_ERROR, "The upgrade folder [%s] could not be listed; %s", folder.c_str(),
                       vaultCauseText(ctx, slot, listed).c_str());
            continue;
        }
        for (const std::string& name : list.names) {
            if (stopRequested(ctx)) break;
            std::string installedName;
            UpgradeFileKind kind = classify(ctx, name, &installedName);
            if (kind == FILE_REFUSED) {
                logMessage(nullptr, LOG_WARNING, "Ignored [%s] in the vault's upgrade folder: only the selection, "
                           "settings and key chain files are taken from there", quotedInput(name).c_str());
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
