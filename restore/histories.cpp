// The computer list, the restore histories and the removal of day folders:
// everything here reads or trims the metadata and settings archives that
// each computer keeps in its vaults.
#include "restore/histories.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/status.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "restore/histories_int.h"
#include "vaults/deletion.h"
#include "vaults/layout.h"
#include "vaults/workfiles.h"
#include "storage/local.h"
#include "storage/slots.h"

namespace {

// Counts the bytes of the computer names alone; the leading "0" and the line end that
// queryComputers prints around them come on top.
constexpr size_t COMPUTER_LIST_LIMIT = 65532;

// The mask gives slot 1 its lowest bit, so slot 3 is tested with 1 << 2 = 4. Slot 0, the local
// vault, has no bit here and always answers false, so callers test the local vault by its own
// settings.
bool slotInMask(const EngineContext* ctx, int slot) {
    return slot >= 1 && slot < SLOT_COUNT && (remoteSlotsNow(ctx) & (1u << (slot - 1))) != 0;
}

// The vault and why its last operation on this thread failed
// ("vault Cloud: ..."), as the Errors name it.
std::string lastCause(const EngineContext* ctx, int slot) {
    return vaultCauseText(ctx, slot, lastStorageStatus());
}

// The Error of a listing that failed after its retries: the folder, the
// vault and why. Right after the listing.
void logListingFailure(const EngineContext* ctx, int slot, const char* what, const std::string& folder) {
    logMessage(nullptr, LOG_ERROR, "%s could not list [%s]; %s", what, folder.c_str(), lastCause(ctx, slot).c_str());
}

// ---- Computer list ----

using ComputerVisitor = std::function<int(const std::string& domain, const std::string& computer)>;

// Calls `visit` for every computer of every domain of the account's meta
// folder in the slot, until a listing fails or a visit returns non-zero:
// that code, or 0. `what` starts the Debug lines.
int forEachComputer(const EngineContext* ctx, int slot, const char* what, const ComputerVisitor& visit) {
    std::string metaFolder = accountKindFolder(ctx, ctx, slot, LAYOUT_META);
    std::vector<std::string> domains;
    int rc = listChildNames(ctx, slot, metaFolder, &domains);
    if (rc != 0) logListingFailure(ctx, slot, what, metaFolder);
    // Both loops test rc, so a failed listing or a non-zero visit ends the whole walk with that
    // code.
    for (size_t d = 0; rc == 0 && d < domains.size(); d++) {
        logMessage(nullptr, LOG_DEBUG, "%s, found domain (workgroup) [%s]", what, quotedInput(domains[d]).c_str());
        std::string domainFolder = metaFolder + "/" + domains[d];
        logMessage(nullptr, LOG_DEBUG, "%s,querying [%s]", what, loggedName(domainFolder).c_str());
        std::vector<std::string> computers;
        rc = listChildNames(ctx, slot, domainFolder, &computers);
        if (rc != 0) logListingFailure(ctx, slot, what, domainFolder);
        // A stop request ends the visits but leaves rc as it is, so a walk cut short this way does
        // not report an error of its own.
        for (size_t c = 0; rc == 0 && c < computers.size() && !stopRequested(ctx); c++) {
            logMessage(nullptr, LOG_DEBUG, "%s, found domain/computer [%s/%s]", what, quotedInput(domains[d]).c_str(),
                       quotedInput(computers[c]).c_str());
            rc = visit(domains[d], computers[c]);
        }
    }
    return rc;
}

// ---- Restore histories ----

struct RestoreFolders {
    std::string meta;      // <cache>/restore/<account>/meta
    std::string settings;  // <cache>/restore/<account>/settings
};

// The cache folder comes first, with the engine's own path standing in while none is set. With
// cache folder /c and account a, the catalogues go below /c/restore/a/meta and the key chains
// below /c/restore/a/settings.
RestoreFolders restoreFolders(const EngineContext* ctx) {
    std::string base = (cacheFolderNow(ctx).empty() ? ctx->path : cacheFolderNow(ctx)) + "/restore/" + ctx->account;
    return {base + "/meta", base + "/settings"};
}

// The catalogue of one computer: fs.rdb fetched and deciphered into fs.db.
// A failure is logged and the retrieval goes on.
void fetchCatalogue(const EngineContext* ctx, int slot, const std::string& remote, const std::string& local) {
    std::string archived = local + "/fs.rdb", plain = local + "/fs.db";
    int rc = downloadInto(ctx, slot, remote + "/fs.rdb", archived, "Restore retrieval");
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "Restore retrieval (2b) failed in replacing %s, with internal error (%d); %s",
                   archived.c_str(), rc, lastCause(ctx, slot).c_str());
        // Without the archive there is nothing to decipher. The function returns no code, so
        // fetchComputer goes on to the vault databases and the key chain.
        return;
    }
    logMessage(nullptr, LOG_INFO, "Restore retrieval, decrypting [%s] to [%s]", loggedName(archived).c_str(),
               loggedName(plain).c_str());
    rc = decryptFileWithAccountKey({.settings = ctx, .identity = ctx, .run = ctx}, archived.c_str(), plain.c_str());
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "Restore retrieval (2a) failed in replacing %s, with internal error (%d)",
                   plain.c_str(), rc);
        // Whatever a failed decryption wrote must not stay behind under the name fs.db, where it
        // would pass for this computer's catalogue.
        removeWorkFile(plain);
    }
}

// Two slots are at work here: k runs over the remote slots in use and picks the database's name,
// while every download comes from the one vault `slot`. A database that cannot be fetched is
// logged at Debug level only, and the loop goes on with the next.
void fetchVaultDatabases(const EngineContext* ctx, int slot, const std::string& remote, const std::string& local) {
    for (int k = 1; k < SLOT_COUNT; k++) {
        if (!slotInMask(ctx, k)) continue;
        std::string name = vaultDatabaseName(ctx, k);
        int rc = downloadInto(ctx, slot, remote + "/" + name, local + "/" + name, "Restore retrieval");
        if (rc != 0)
            logMessage(nullptr, LOG_DEBUG,
                       "-4 History retrieval (4) failed in replacing %s, with internal error (%d); %s",
                       (remote + "/" + name).c_str(), rc, lastCause(ctx, slot).c_str());
    }
}

// The computer's key chain: 0, or the code that ends the retrieval.
int fetchKeyChain(const EngineContext* ctx, int slot, const std::string& remote, const std::string& local) {
    std::string archived = local + "/" + ctx->brand + ".rkey", plain = local + "/" + ctx->brand + ".key";
    int rc = downloadInto(ctx, slot, remote + "/" + ctx->brand + ".rkey", archived, "Restore retrieval");
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "Restore retrieval (4b) failed in replacing %s, with internal error (%d); %s",
                   archived.c_str(), rc, lastCause(ctx, slot).c_str());
        // A non-zero code travels through fetchComputer to forEachComputer and ends the retrieval
        // for the computers that follow as well.
        return rc;
    }
    logMessage(nullptr, LOG_INFO, "Restore retrieval, decrypting [%s] to [%s]", loggedName(archived).c_str(),
               loggedName(plain).c_str());
    rc = decryptFileWithAccountKey({.settings = ctx, .identity = ctx, .run = ctx}, archived.c_str(), plain.c_str());
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "Restore retrieval (4a) failed in replacing %s, with internal error (%d)",
                   plain.c_str(), rc);
        // A key chain that did not decipher is removed, so that no partial one is left under the
        // .key name; the archived .rkey stays.
        removeWorkFile(plain);
    }
    return rc;
}

// Fetches the three parts of one computer's history. Only the key chain's code is returned: a
// missing catalogue or vault database is logged by its own helper and does not stop the walk, a
// missing key chain does.
int fetchComputer(const EngineContext* ctx, int slot, const RestoreFolders& folders, const std::string& domain,
                  const std::string& computer) {
    std::string localMeta = folders.meta + "/" + domain + "/" + computer;
    std::string localSettings = folders.settings + "/" + domain + "/" + computer;
    // Both folders are made before the first download, since the helpers below write straight into
    // them.
    createPrivateDirectories(localMeta.c_str());
    createPrivateDirectories(localSettings.c_str());
    std::string remoteMeta = computerKindFolder(ctx, ctx, slot, LAYOUT_META, domain, computer);
    fetchCatalogue(ctx, slot, remoteMeta, localMeta);
    fetchVaultDatabases(ctx, slot, remoteMeta, localMeta);
    return fetchKeyChain(ctx, slot, computerKindFolder(ctx, ctx, slot, LAYOUT_SETTINGS, domain, computer),
                         localSettings);
}

// The local vault's own copies win over the download vault's: its ".db"
// files and its catalogue replace what the remote pass fetched.
int preferLocalVaultCopies(const EngineContext* ctx, const RestoreFolders& folders) {
    int result = 0;
    std::string metaFolder = accountKindFolder(ctx, ctx, 0, LAYOUT_META);
    // The visitor returns 0 on every path, so trouble with one computer's copies does not keep the
    // next computer's from being used.
    forEachComputer(ctx, 0, "Local restore retrieval", [&](const std::string& domain, const std::string& computer) {
        std::string source = metaFolder + "/" + domain + "/" + computer;
        std::string target = folders.meta + "/" + domain + "/" + computer;
        // The remote pass may not have met this computer at all, as when it is archived in the
        // local vault alone, so its folder may still have to be made.
        createPrivateDirectories(target.c_str());
        NameList files;
        if (vaultQuery(ctx, 0, 0, &files, source.c_str(), S3_TRANSFER_ATTEMPTS) != 0) {
            logListingFailure(ctx, 0, "Local restore retrieval", source);
            return 0;
        }
        // Two kinds of file are taken and the rest passed over. A name ending in ".db" with
        // something before it is copied as it is; "fs.rdb" ends in "rdb", so it misses that test
        // and takes the second branch, where it is deciphered into fs.db.
        for (const std::string& name : files.names) {
            std::string from = source + "/" + name, to = target + "/" + name;
            // Read through the local vault's back end: below the vault
            // folder, never through a link.
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) {
                logMessage(nullptr, LOG_DEBUG, "Using localvault version of %s instead of server version",
                           loggedName(to).c_str());
                // The copy from the download vault goes first, so a failed local copy does not
                // leave the remote version standing in for the local one.
                removeWorkFile(to);
                if (vault_download(ctx, 0, 0, to.c_str(), from.c_str(), name.c_str()) != 0)
                    logMessage(nullptr, LOG_ERROR, "Local restore retrieval could not copy [%s] to [%s]; %s",
                               loggedName(from).c_str(), loggedName(to).c_str(), lastCause(ctx, 0).c_str());
            } else if (name == "fs.rdb") {
                logMessage(nullptr, LOG_DEBUG, "Using localvault version of fs.db instead of server version");
                std::string plain = target + "/fs.db";
                removeWorkFile(to);
                // Filled only when the download failed. A decryption failure has no storage
                // operation behind it, and naming the last storage status there would mislead.
                std::string cause;
                result = vault_download(ctx, 0, 0, to.c_str(), from.c_str(), name.c_str());
                if (result != 0)
                    cause = "; " + lastCause(ctx, 0);
                else
                    result = decryptFileWithAccountKey({.settings = ctx, .identity = ctx, .run = ctx}, to.c_str(),
                                                       plain.c_str());
                if (result != 0)
                    logMessage(nullptr, LOG_ERROR,
                               "Local restore retrieval (28a) failed in replacing [%s] with [%s], with internal "
                               "error (%d)%s",
                               plain.c_str(), from.c_str(), result, cause.c_str());
            }
        }
        return 0;
    });
    return result;
}

// ---- Day folders ----

// A day folder's name: exactly two digits, 01 to 31.
bool isDayFolderName(const std::string& name) {
    // The character tests come first so that the sum below works on digits alone. "39" passes them
    // and gives 3 * 10 + 9 = 39, which the range then refuses, as it does "00"; "7" already fails
    // on its length.
    if (name.size() != 2 || name[0] < '0' || name[0] > '3' || name[1] < '0' || name[1] > '9') return false;
    int day = (name[0] - '0') * 10 + (name[1] - '0');
    return day >= 1 && day <= 31;
}

// Deletes one object and logs a failure without returning it, so the callers carry on with the
// remaining objects. The permission is asked for anew at each deletion rather than handed in.
void deleteObject(const EngineContext* ctx, int slot, const std::string& path, const char* what) {
    logMessage(nullptr, LOG_DEBUG, "%s: %s [%s]", slotLabel(ctx, slot), what, loggedName(path).c_str());
    int rc = vault_delete(ctx, slot, path.c_str(), mayDeleteFromVault(ctx, slot, DELETION_OWN_NAME));
    if (rc != 0)
        logMessage(nullptr, LOG_DEBUG, "ERROR: %d %s %s [%s]; %s", rc, slotLabel(ctx, slot), what,
                   loggedName(path).c_str(), lastCause(ctx, slot).c_str());
}

// The local vault: each day folder's files, then the folder itself.
void deleteLocalDayFolders(const EngineContext* ctx, const std::string& folder, const NameList& listed) {
    LocalVault vault = localVaultOf(ctx, ctx);
    for (const std::string& day : listed.names) {
        if (!isDayFolderName(day)) continue;
        std::string dayPath = folder + "/" + day;
        struct stat st;
        // The name alone is not enough: a plain file called "12" in the local vault is no day
        // folder and is left alone.
        if (local_stat(vault, dayPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        NameList files;
        if (vaultQuery(ctx, 0, 0, &files, dayPath.c_str(), S3_TRANSFER_ATTEMPTS) != 0)
            logListingFailure(ctx, 0, "Day folder removal", dayPath);
        // After a failed listing this still deletes the names that were returned, and the folder's
        // removal below is tried all the same; its failure is logged.
        for (const std::string& file : files.names) deleteObject(ctx, 0, dayPath + "/" + file, "deleting-node  ");
        logMessage(nullptr, LOG_DEBUG, "%s: deleting-parent [%s]", slotLabel(ctx, 0), dayPath.c_str());
        DeletionGrant grant = mayDeleteFromVault(ctx, 0, DELETION_OWN_NAME);
        if (int rc = local_remove_folder(vault, dayPath.c_str(), grant); rc != 0)
            logMessage(nullptr, LOG_DEBUG, "ERROR: %d %s deleting-parent [%s]", rc, slotLabel(ctx, 0),
                       dayPath.c_str());
    }
}

// A remote vault lists every object below the folder: those under a day
// folder go, and the storage service's day folder itself after them.
void deleteRemoteDayFolders(const EngineContext* ctx, int slot, const std::string& folder, const NameList& listed) {
    std::vector<std::string> emptied;
    for (const std::string& key : listed.names) {
        size_t slash = key.find('/');
        // A key without a slash lies directly in the folder, so even an object named "05" is kept;
        // "05/a" counts as part of day folder 05.
        if (slash == std::string::npos || !isDayFolderName(key.substr(0, slash))) continue;
        deleteObject(ctx, slot, folder + "/" + key, "deleting-node  ");
        // Only the last entry is compared, which is enough while a day's keys follow one another:
        // "05/a", "05/b", "06/c" give 05 and 06. A day that turns up again later is entered twice
        // and merely gets a second delete.
        if (emptied.empty() || emptied.back() != key.substr(0, slash)) emptied.push_back(key.substr(0, slash));
    }
    // Elsewhere a folder is not an object of its own, so once the keys below it are gone there is
    // nothing more to delete.
    if (!slotFoldersAreObjects(ctx, slot)) return;
    for (const std::string& day : emptied) deleteObject(ctx, slot, folder + "/" + day, "deleting-parent");
}

}  // namespace

// ---- Shared helpers ----

int listChildNames(const EngineContext* ctx, int slot, const std::string& folder, std::vector<std::string>* names) {
    NameList list;
    int rc = vaultQuery(ctx, 0, slot, &list, folder.c_str(), S3_TRANSFER_ATTEMPTS, LIST_RELATIVE_PATHS);
    for (const std::string& item : list.names) {
        // A leading slash would make the first component empty, and an empty name would later be
        // joined into a path that means the parent folder.
        if (item.empty() || item[0] == '/') continue;
        // "dom/pc/fs.rdb" gives "dom"; without a slash, find returns npos and the whole item is
        // kept.
        std::string name = item.substr(0, item.find('/'));
        names->push_back(name);
    }
    // A folder's listing comes in no set order; the answers do.
    std::sort(names->begin(), names->end());
    // unique drops equal neighbours only, so it depends on the sort above. Both work on the whole
    // vector, including names the caller had already put in it.
    names->erase(std::unique(names->begin(), names->end()), names->end());
    return rc;
}

int downloadInto(const EngineContext* ctx, int slot, const std::string& remote, const std::string& local,
                 const char* what) {
    // Removing the old file first means that a failed download cannot leave an earlier run's file
    // to be taken for the new one.
    removeWorkFile(local);
    logMessage(nullptr, LOG_INFO, "%s, downloading [%s] to [%s]", what, loggedName(remote).c_str(),
               loggedName(local).c_str());
    return vault_download(ctx, 0, slot, local.c_str(), remote.c_str(), remote.c_str());
}

int historyDownloadSlot(const EngineContext* ctx) {
    int best = -1;
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        // A slot without a measured download figure is passed over even when it is the only remote
        // one.
        if (!slotInMask(ctx, slot) || (ctx->rflags[slot] & 1u) == 0 || ctx->throughputDown[slot] <= 0) continue;
        // The strict comparison keeps the lower slot on a tie: figures 5, 9, 9 in slots 1 to 3
        // choose slot 2.
        if (best < 0 || ctx->throughputDown[slot] > ctx->throughputDown[best]) best = slot;
    }
    if (best < 0 && localVaultNow(ctx) != 0 && !ctx->vault.empty()) best = 0;
    return best;
}

int queryComputers(EngineContext* ctx) {
    int slot = historyDownloadSlot(ctx);
    if (slot < 0) {
        printf(PHRASE_NO_COMPUTERS_VAULT, 1, ctx->log.c_str());
        fflush(stdout);
        return 1;
    }
    logMessage(nullptr, LOG_DEBUG, "Computer name retrieval, will download from server[%d] [%s]", slot,
               slotLabel(ctx, slot));
    logMessage(nullptr, LOG_DEBUG, "Computer name retrieval, retrieving domains from server");
    // The names are gathered before anything is printed, because the line must open with the
    // result code and that is known only after the whole walk.
    std::string answer;
    int rc = forEachComputer(ctx, slot, "Computer name retrieval", [&](const std::string& domain,
                                                                        const std::string& computer) {
        answer += strFormat(" %s/%s", domain.c_str(), computer.c_str());
        // The walk is not ended at the limit: later names are appended and cut off again, and the
        // result code still covers every listing made.
        if (answer.size() > COMPUTER_LIST_LIMIT) answer.resize(COMPUTER_LIST_LIMIT);
        return 0;
    });
    if (rc != 0) {
        printf(PHRASE_COMPUTERS_FAILED, rc, ctx->log.c_str());
        logMessage(nullptr, LOG_DEBUG,
                   "QUERY FINAL [%d Please contact technical support for assistance as computer name retrieval "
                   "failed. For more information see %s]",
                   rc, ctx->log.c_str());
    } else {
        printf("0%s\n", answer.c_str());
        logMessage(nullptr, LOG_DEBUG, "QUERY FINAL [0%s]", loggedName(answer).c_str());
    }
    fflush(stdout);
    return rc;
}

int retrieveRestoreHistories(EngineContext* ctx) {
    RestoreFolders folders = restoreFolders(ctx);
    // The old catalogues go first, so a computer no longer in the vault does not linger from an
    // earlier retrieval. The settings tree is not cleared here.
    if (isDirectory(folders.meta.c_str())) removeWorkFolder(folders.meta);
    createPrivateDirectories((folders.meta + "/" + ctx->domain + "/" + ctx->computer).c_str());
    int slot = historyDownloadSlot(ctx);
    if (slot < 0) {
        printf(PHRASE_NO_COMPUTERS_VAULT, 1, ctx->log.c_str());
        fflush(stdout);
        return 1;
    }
    logMessage(nullptr, LOG_DEBUG, "Restore retrieval, will download from server[%d] [%s]", slot, slotLabel(ctx, slot));
    status_session_stage(ctx, STAGE_RETRIEVING_HISTORY, 0);
    logMessage(nullptr, LOG_DEBUG, "Restore retrieval, retrieving domains from server");
    int rc = forEachComputer(ctx, slot, "Restore retrieval", [&](const std::string& domain, const std::string& computer) {
        return fetchComputer(ctx, slot, folders, domain, computer);
    });
    // This pass runs even when the remote one ended early, so the local copies are still put in
    // place; the remote pass's code takes precedence in the result.
    if (localVaultNow(ctx) != 0 && !ctx->vault.empty()) {
        int local = preferLocalVaultCopies(ctx, folders);
        if (rc == 0) rc = local;
    }
    return rc;
}

// Goes through the local vault and then the remote slots in use. A vault that may not be deleted
// from or cannot be listed is skipped with a message, and the others are still handled.
int deleteRemoteNode(EngineContext* ctx, int layoutKind) {
    if (layoutKind < 1 || layoutKind >= LAYOUT_KIND_COUNT) return -3;
    int result = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        bool local = slot == 0;
        if (local ? (localVaultNow(ctx) == 0 || ctx->vault.empty()) : !slotInMask(ctx, slot)) continue;
        std::string folder = vaultKindFolder(ctx, slot, layoutKind);
        // The day folders of this computer's own folder are this
        // installation's archives only in a vault the run found its own.
        if (!mayDeleteFromVault(ctx, slot, DELETION_OWN_NAME)) {
            logMessage(nullptr, LOG_WARNING,
                       "The day folders of [%s] were not removed from vault %s: this run did not find it to be this "
                       "encryption key's vault",
                       folder.c_str(), slotLabel(ctx, slot));
            continue;
        }
        NameList listed;
        // The listing's form must suit the function that reads it: deleteLocalDayFolders expects
        // bare folder names such as "05", deleteRemoteDayFolders expects paths such as "05/a".
        int rc = vaultQuery(ctx, 0, slot, &listed, folder.c_str(), S3_TRANSFER_ATTEMPTS,
                            local ? LIST_SINGLE_NAMES : LIST_RELATIVE_PATHS);
        // Only the local vault's listing sets the result; failures in remote vaults, and single
        // deletions that fail, show in the log alone.
        if (local) result = rc;
        if (rc != 0) {
            logListingFailure(ctx, slot, "Day folder removal", folder);
            continue;
        }
        if (local)
            deleteLocalDayFolders(ctx, folder, listed);
        else
            deleteRemoteDayFolders(ctx, slot, folder, listed);
    }
    return result;
}
