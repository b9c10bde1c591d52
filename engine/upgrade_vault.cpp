// The vault upgrade check: files that the provider put into a vault's
// upgrade folder for this computer replace the installation's own
// selection and settings files and bring new passwords into its key chain.
// Each replaced file is kept as a dated copy in <install>/upgraded; every
// file is checked before it takes the installed one's place, and one that
// is refused, or changes nothing, leaves the installed file as it was.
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
#include "foundation/keychain_offers.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "vaults/deletion.h"
#include "vaults/layout.h"
#include "vaults/offered.h"
#include "vaults/workfiles.h"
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

// Keeps a dated copy of the installed file in <install>/upgraded before it
// is replaced. False after an Error when it could not be made.
bool keepDatedCopy(const EngineContext* ctx, const std::string& name, const std::string& installed) {
    if (!fileExists(installed.c_str())) return true;
    std::string dated = datedCopyPath(ctx, name);
    createPrivateDirectories((ctx->path + "/upgraded").c_str());
    removeWorkFile(dated);
    if (copyFileWithMode(installed.c_str(), dated.c_str(), 0, 0600) == 1) return true;
    logMessage(nullptr, LOG_ERROR, "Unable to install the upgrade file %s into [%s]", name.c_str(), installed.c_str());
    return false;
}

// ---- What a vault may change ----
//
// Whoever can write a vault can put files into its upgrade folder, and the
// engine runs as root: a key chain from there could set the master key
// (which hands out the GUI's host token), the file-encryption key and the
// vault slots and portals that backups and status posts go to, a settings
// file the commands, the upgrade and registration servers and
// where logs are mailed, and a selection file could add any folder to what
// the vault receives. So a settings file changes only what the settings
// table lets a vault change and a selection file may select nothing new
// (decideVaultFile, which the take-over of a history asks too), and a key
// chain must be this computer's and gives only new passwords for the
// installation's own destinations, never a destination; a refused file
// leaves the installed one as it was.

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
                                    .source = "a vault",
                                    .installedLoaded = ctx});
    }
    if (settings && decision.unusable != 0)
        logMessage(nullptr, LOG_ERROR, "New downloaded %s has errors (code %d), reverting to old version", name.c_str(),
                   decision.unusable);
    else if (settings && !decision.install)
        logMessage(nullptr, LOG_UPGRADE, "The settings file %s from a vault changes no setting it may change",
                   name.c_str());
    if (!decision.install || !keepDatedCopy(ctx, name, installed)) return false;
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
void warnAboutKeptKeys(const EngineContext& offered, const EngineContext& installed, const std::string& name) {
    bool ekeyDiffers = offered.EKey.length != installed.EKey.length ||
                       memcmp(offered.EKey.data, installed.EKey.data, sizeof offered.EKey.data) != 0;
    bool masterDiffers = !sameText(&installed, offered.keypass, installed.keypass);
    bool lockDiffers = offered.lockGUI != installed.lockGUI;
    const char* warning = "The key chain %s from a vault names another %s; this computer keeps its own";
    if (masterDiffers) logMessage(nullptr, LOG_WARNING, warning, name.c_str(), "master key");
    if (ekeyDiffers) logMessage(nullptr, LOG_WARNING, warning, name.c_str(), "encryption key");
    if (lockDiffers) logMessage(nullptr, LOG_WARNING, warning, name.c_str(), "lockGUI");
}

// Of a key chain from a vault the installation takes new passwords for
// destinations it already has, and nothing that says where anything goes.
// A vault slot's password is taken where the offered chain has the same
// destination (method, host, port, account) under any slot number; the mail
// password is taken as the settings file names the mail server and user,
// which a vault may not change. The slots, portals, SQL credentials and
// share key stay the installation's: nothing of this system needs a vault
// to change them. The number of fields taken into *installed.
int takeRotatedPasswords(EngineContext* installed, const EngineContext& offered) {
    int taken = 0;
    for (int j = 1; j < SLOT_COUNT; j++) {
        if (!keyChainNamesSlot(*installed, j)) continue;
        for (int k = 1; k < SLOT_COUNT; k++) {
            if (!keyChainNamesSlot(offered, k) || !keyChainSameSlot(installed, *installed, j, offered, k)) continue;
            if (!sameText(installed, installed->rpass[j], offered.rpass[k])) {
                installed->rpass[j] = offered.rpass[k];
                logMessage(nullptr, LOG_UPGRADE, "Took the new password of vault slot %d, [%s], from a vault", j,
                           quotedInput(installed->rname[j]).c_str());
                taken++;
            }
            break;
        }
    }
    if (!sameText(installed, installed->smtp_password, offered.smtp_password)) {
        installed->smtp_password = offered.smtp_password;
        logMessage(nullptr, LOG_UPGRADE, "Took the new mail password from a vault");
        taken++;
    }
    return taken;
}

// Reads a key chain for the upgrade check: a Fatal Error of reading one
// from a vault speaks for that file alone.
int readKeyChainForUpgrade(EngineContext* ctx, EngineContext* into, const std::string& path) {
    FileFaultsStayTheirs faults(ctx);
    return readForeignKeyChain({.own = ctx, .settings = into, .identity = into, .path = path.c_str()});
}

// Takes from the offered key chain what a vault may change (see
// takeRotatedPasswords) when it is this computer's: it must decrypt with
// this installation's key material and name the same account, computer
// and domain. Slots and portals it names that the installation lacks are
// listed as Warnings with the command that adds each. The run then goes on
// with the new key chain. False when nothing was installed: after an Error
// naming why, or when the offered chain changes nothing it may change.
bool installKeyChainFile(EngineContext* ctx, const std::string& name, const std::string& offeredPath) {
    std::string installedPath = keyChainPath(ctx);
    EngineContext offered, installed;
    int rc = readKeyChainForUpgrade(ctx, &offered, offeredPath);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "New downloaded %s has errors (code %d), reverting to previous version%s",
                   name.c_str(), rc,
                   rc == KEYCHAIN_UNDECIPHERABLE ? ": it does not decrypt with this installation's key material" : "");
        return false;
    }
    rc = readKeyChainForUpgrade(ctx, &installed, installedPath);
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
    warnAboutKeptKeys(offered, installed, name);
    installed.path = ctx->path;  // the commands the listing gives
    for (const std::string& line : keyChainOffersBeyondOwn(&installed, offered, name + " from a vault"))
        logMessage(nullptr, LOG_WARNING, "%s", line.c_str());
    if (takeRotatedPasswords(&installed, offered) == 0) {
        logMessage(nullptr, LOG_DEBUG, "The key chain %s from a vault changes nothing it may change", name.c_str());
        return false;
    }
    if (!keepDatedCopy(ctx, name, installedPath)) return false;
    if (writeKeyChainFile(&installed, &installed, installedPath.c_str(), KEYCHAIN_NONE, 0) != 0) return false;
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
// the installed one's place, keeping a dated copy of the one it replaces.
// True when installed.
bool installUpgradeFile(EngineContext* ctx, UpgradeFileKind kind, const std::string& name, const std::string& cached,
                        const std::string& installed) {
    if (kind == FILE_KEY_CHAIN) return installKeyChainFile(ctx, name, cached);
    if (kind == FILE_SETTINGS || kind == FILE_SELECTION) return installOfferedFile(ctx, kind, name, cached, installed);
    if (!keepDatedCopy(ctx, name, installed)) return false;
    if (copyFileWithMode(cached.c_str(), installed.c_str(), 0, 0600) != 1) {
        logMessage(nullptr, LOG_ERROR, "Unable to install the upgrade file %s into [%s]", name.c_str(), installed.c_str());
        return false;
    }
    logMessage(nullptr, LOG_WARNING,
               "Downloaded %s, please contact customer support for instructions on completing upgrade", name.c_str());
    return true;
}

// Downloads one file into the cache and installs it when it passes its
// check: true when retrieved.
bool takeUpgradeFile(EngineContext* ctx, int slot, const std::string& remote, const std::string& name,
                     UpgradeFileKind kind) {
    // Never the installed file's own path, which an empty cache setting
    // would give: the download would replace it before it is checked.
    std::string cached = (cacheFolderNow(ctx).empty() ? ctx->path : cacheFolderNow(ctx)) + "/upgrade-" + name;
    removeWorkFile(cached);
    if (vault_download(ctx, 0, slot, cached.c_str(), remote.c_str(), name.c_str()) != 0) {
        logMessage(nullptr, LOG_ERROR, "Unable to retrieve the upgrade file %s from [%s]; %s", name.c_str(),
                   remote.c_str(), vaultCauseText(ctx, slot, lastStorageStatus()).c_str());
        return false;
    }
    logMessage(nullptr, LOG_DEBUG, "Retrieved upgrade %s", name.c_str());
    installUpgradeFile(ctx, kind, name, cached, ctx->path + "/" + name);
    removeWorkFile(cached);
    return true;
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
            // The provider's file for this computer, taken or refused by
            // this run: it holds no key's history.
            if (DeletionGrant grant = mayDeleteFromVault(ctx, slot, DELETION_DELIVERED))
                vault_delete(ctx, slot, (folder + "/" + name).c_str(), grant);
        }
    }
    if (retrieved > 0) {
        logMessage(nullptr, LOG_UPGRADE, "%d files have been retrieved", retrieved);
        logSeparator();
    }
    return retrieved;
}
