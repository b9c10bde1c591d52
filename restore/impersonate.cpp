// Taking over another computer's history (impersonation): its key chain,
// settings, selections and databases are fetched from the download vault,
// checked, and swapped in for the installation's own; of its key chain only
// the identity and the encryption key (restore/histories_keychain.cpp), of
// its settings and selections only what any file from a vault may change.
//
// Nothing of the installation is touched before every file is fetched and
// has passed its check; the swap keeps each replaced file as "<file>.before"
// and, when any step of it fails, puts every replaced file back, so the
// installation ends either wholly the other computer's or wholly its own.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "catalogue/dbcheck.h"
#include "catalogue/sqldb.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/joinpath.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/services.h"
#include "foundation/text.h"
#include "restore/histories.h"
#include "restore/histories_int.h"
#include "vaults/archives.h"
#include "vaults/layout.h"
#include "vaults/offered.h"
#include "storage/slots.h"

namespace {

const char FETCHED_SUFFIX[] = "_impersonate";
const char KEPT_SUFFIX[] = ".before";
const char REFUSED_SUFFIX[] = ".retrieved";

// Failure codes, as the log texts number them.
enum HistoryFailure {
    FAIL_KEY_CHAIN = -1,
    FAIL_CATALOGUE = -2,
    FAIL_STATUS = -3,
    FAIL_VAULT_DB = -4,
    FAIL_SELECTIONS = -5,
    FAIL_SETTINGS = -6,
    FAIL_SWAP = -13,
    FAIL_LOG_LISTING = -19,
    FAIL_LOG_DOWNLOAD = -20,
    FAIL_CHECK = -21,
    FAIL_NOT_THAT_COMPUTER = -22,  // the key chain names another identity than asked
    FAIL_KEY_REFUSED = -23,        // its key does not decipher that computer's objects, or was not checked
    // The vault holds nothing of that computer: the asker's mistake (a name
    // mistyped), not a failure of the retrieval; the system's "no data
    // available", as a restore that matches nothing.
    FAIL_NO_SUCH_COMPUTER = ENODATA,
};

void logFailure(const char* tag, int step, const std::string& what, int code) {
    logMessage(nullptr, LOG_ERROR, "%s History retrieval (%d) failed in replacing %s, with internal error (%d)", tag,
               step, what.c_str(), code);
}

enum ItemKind { ITEM_KEY_CHAIN, ITEM_SETTINGS, ITEM_SELECTION, ITEM_DATABASE };

// One file of the installation that the take-over replaces.
struct SwapItem {
    std::string installed;  // <target>/<file>
    std::string fetched;    // <installed>_impersonate
    std::string kept;       // <installed>.before ("status.before" for status.db)
    ItemKind kind = ITEM_DATABASE;
    bool keepInstalled = false;  // the check left the installed file as it is
    bool keepRefused = false;    // ... and the fetched one is kept beside it for review
    bool hadOld = false;         // set by the swap
    bool swapped = false;
};

struct TakeOver {
    EngineContext* ctx;
    int slot;
    std::string target, domain, computer;
    std::string remoteMeta, remoteSettings;
    std::vector<SwapItem> items;  // in swap order
    std::vector<std::string> scratch;  // downloaded files removed at the end
    KeyChainTakeOver keyChain;         // what was taken of the fetched key chain
    std::string unknownComputer;       // why the vault holds no such computer, when it does not
    std::vector<std::string> refusals;  // what of its settings and selection was not taken, each an Error
    std::string keptSelection;          // where its refused selection waits, once installed
    bool installed = false;             // the swap put the other computer's files in place
};

SwapItem& addItem(TakeOver* t, const std::string& file, ItemKind kind, const std::string& kept = "") {
    SwapItem item;
    item.installed = joinPath(t->target, file);
    item.fetched = item.installed + FETCHED_SUFFIX;
    item.kept = kept.empty() ? item.installed + KEPT_SUFFIX : joinPath(t->target, kept);
    item.kind = kind;
    t->items.push_back(item);
    return t->items.back();
}

// ---- Fetching ----

int fetchPlain(TakeOver* t, const std::string& remote, const std::string& local, const char* tag, int step) {
    int rc = downloadInto(t->ctx, t->slot, remote, local, "History retrieval");
    if (rc != 0) logFailure(tag, step, remote, rc);
    return rc;
}

// Deciphers a downloaded archive into `plain`.
int decipherFetched(TakeOver* t, const std::string& archived, const std::string& plain, const char* decipherTag,
                    int step) {
    logMessage(nullptr, LOG_INFO, "History retrieval, decrypting [%s] to [%s]", archived.c_str(), plain.c_str());
    unlinkFile(plain.c_str());
    int rc = decryptFileWithAccountKey({.settings = t->ctx, .identity = t->ctx, .run = t->ctx}, archived.c_str(),
                                       plain.c_str());
    if (rc != 0) {
        logFailure(decipherTag, step, plain, rc);
        unlinkFile(archived.c_str());
        unlinkFile(plain.c_str());
    }
    return rc;
}

// Downloads an enciphered archive and deciphers it into `plain`.
int fetchEnciphered(TakeOver* t, const std::string& remote, const std::string& archived, const std::string& plain,
                    const char* downloadTag, const char* decipherTag, int step) {
    t->scratch.push_back(archived);
    if (fetchPlain(t, remote, archived, downloadTag, step) != 0) return 1;
    return decipherFetched(t, archived, plain, decipherTag, step);
}

// True when both archive folders of the computer list, and list nothing (a
// folder nothing was stored in lists as empty on every storage method). A
// listing that fails tells nothing: the retrieval's own failure stands.
bool vaultHoldsNothingOf(const TakeOver* t) {
    for (const std::string* folder : {&t->remoteSettings, &t->remoteMeta}) {
        NameList list;
        if (vaultQuery(t->ctx, 0, t->slot, &list, folder->c_str(), S3_TRANSFER_ATTEMPTS) != 0) return false;
        if (!list.names.empty()) return false;
    }
    return true;
}

int refuseUnknownComputer(TakeOver* t) {
    t->unknownComputer =
        strFormat("Vault %s holds no history of computer [%s] of domain [%s] of account [%s] (nothing under [%s] nor "
                  "[%s]): nothing was fetched or changed; -querymachines lists the computers it holds",
                  slotLabel(t->ctx, t->slot), loggedName(t->computer).c_str(), loggedName(t->domain).c_str(),
                  loggedName(t->ctx->account).c_str(), t->remoteSettings.c_str(), t->remoteMeta.c_str());
    logMessage(nullptr, LOG_ERROR, "History retrieval, %s", t->unknownComputer.c_str());
    return FAIL_NO_SUCH_COMPUTER;
}

// The slots whose vault databases the other computer's take the place of:
// the remote slots of the mask and, when the history comes from the local
// vault folder itself (shared by both computers), the local vault.
std::vector<int> vaultDatabaseSlots(const TakeOver* t) {
    std::vector<int> slots;
    if (t->slot == 0) slots.push_back(0);
    for (int k = 1; k < SLOT_COUNT; k++)
        if (remoteSlotsNow(t->ctx) & (1u << (k - 1))) slots.push_back(k);
    return slots;
}

int lastSlotOfMask(const EngineContext* ctx) {
    int last = 0;
    for (int k = 1; k < SLOT_COUNT; k++)
        if (remoteSlotsNow(ctx) & (1u << (k - 1))) last = k;
    return last;
}

// The key chain comes first: a refused one ends the take-over before
// anything else is fetched. 0, or the failure code.
int fetchKeyChain(TakeOver* t) {
    const std::string& name = t->ctx->brand;
    const std::string keyChain = joinPath(t->target, name + ".key");
    const std::string remote = t->remoteSettings + "/" + name + ".rkey", archived = joinPath(t->target, name + ".rkey");
    t->scratch.push_back(archived);
    int rc = downloadInto(t->ctx, t->slot, remote, archived, "History retrieval");
    if (rc != 0) {
        // Asked after the fact, so that a retrieval that works lists nothing more.
        if (vaultHoldsNothingOf(t)) return refuseUnknownComputer(t);
        logFailure("-1b", 1, remote, rc);
        return FAIL_KEY_CHAIN;
    }
    if (decipherFetched(t, archived, keyChain + FETCHED_SUFFIX, "-1a", 1) != 0) return FAIL_KEY_CHAIN;
    t->keyChain = takeOverKeyChain(t->ctx, t->slot, t->domain, t->computer, keyChain + FETCHED_SUFFIX, keyChain);
    switch (t->keyChain.result) {
    case KEY_CHAIN_TAKEN:
        return 0;
    case KEY_CHAIN_UNUSABLE:
        return FAIL_CHECK;
    case KEY_CHAIN_OF_ANOTHER:
        return FAIL_NOT_THAT_COMPUTER;
    case KEY_CHAIN_KEY_REFUSED:
        return FAIL_KEY_REFUSED;
    }
    return FAIL_CHECK;
}

// Every file of the other computer, next to the installation's own with
// "_impersonate" appended. 0, or the failure code.
int fetchEverything(TakeOver* t) {
    const std::string& name = t->ctx->brand;
    if (int rc = fetchKeyChain(t); rc != 0) return rc;
    if (fetchEnciphered(t, t->remoteMeta + "/fs.rdb", joinPath(t->target, "fs.rdb"),
                        joinPath(t->target, "fs.db") + FETCHED_SUFFIX, "-2b", "-2a", 2) != 0)
        return FAIL_CATALOGUE;
    if (fetchPlain(t, t->remoteMeta + "/status.db", joinPath(t->target, "status.db") + FETCHED_SUFFIX, "-3", 3) != 0)
        return FAIL_STATUS;
    int last = lastSlotOfMask(t->ctx);
    for (int k : vaultDatabaseSlots(t)) {
        std::string db = vaultDatabaseName(t->ctx, k);
        int rc = fetchPlain(t, t->remoteMeta + "/" + db, joinPath(t->target, db) + FETCHED_SUFFIX, "-4", 4);
        if (rc != 0 && (k == last || k == 0)) return FAIL_VAULT_DB;
    }
    if (fetchPlain(t, t->remoteSettings + "/" + name + ".sel", joinPath(t->target, name + ".sel") + FETCHED_SUFFIX, "-5",
                   5) != 0)
        return FAIL_SELECTIONS;
    if (fetchPlain(t, t->remoteSettings + "/" + name + ".ini", joinPath(t->target, name + ".ini") + FETCHED_SUFFIX, "-6",
                   6) != 0)
        return FAIL_SETTINGS;
    return 0;
}

// ---- Checking ----

// The other computer's settings and selection are files from a vault like
// those of its upgrade folder, and change this installation's only as far
// as those may: the settings that shape when and how backups run, more
// history, and no folder selected that this installation does not select
// already. Its databases are the history itself and come in whole (its key
// chain was taken as far as it may be when it was fetched). 0, or the code
// of a file that does not load.
int checkOfferedFile(TakeOver* t, SwapItem* item, const std::string& name) {
    VaultFileDecision decision =
        decideVaultFile({.kind = item->kind == ITEM_SETTINGS ? VAULT_FILE_SETTINGS : VAULT_FILE_SELECTION,
                         .name = name.c_str(),
                         .offeredPath = item->fetched.c_str(),
                         .installedPath = item->installed.c_str(),
                         .source = "a vault (history retrieval)",
                         .installedLoaded = t->ctx});
    if (decision.unusable != 0) return decision.unusable;
    for (std::string& refusal : decision.refusals) t->refusals.push_back(std::move(refusal));
    if (decision.install) {
        if (item->kind == ITEM_SETTINGS && !writeFileAtomically(item->fetched.c_str(), decision.text, 0600)) return -1;
        return 0;
    }
    item->keepInstalled = true;
    item->keepRefused = item->kind == ITEM_SELECTION && decision.refused > 0;
    logMessage(nullptr, LOG_INFO, "History retrieval, keeping the installed [%s]", item->installed.c_str());
    return 0;
}

int checkFetched(TakeOver* t) {
    for (SwapItem& item : t->items) {
        if (!fileExists(item.fetched.c_str())) continue;  // a vault database that is not archived
        std::string why;
        int rc = 0;
        switch (item.kind) {
        case ITEM_DATABASE:
            rc = quickCheckForeignDatabase(item.fetched.c_str(), &why);
            break;
        case ITEM_SETTINGS:
            rc = checkOfferedFile(t, &item, t->ctx->brand + ".ini");
            why = "the settings do not load";
            break;
        case ITEM_SELECTION:
            rc = checkOfferedFile(t, &item, t->ctx->brand + ".sel");
            why = "the selections do not load";
            break;
        case ITEM_KEY_CHAIN:  // checked and made when it was fetched
            break;
        }
        if (rc != 0) {
            logMessage(nullptr, LOG_ERROR, "History retrieval, the file [%s] taken from the vault is unusable (%d): %s",
                       item.fetched.c_str(), rc, why.c_str());
            return FAIL_CHECK;
        }
    }
    return 0;
}

// ---- Swapping ----

void closeDatabases(EngineContext* ctx) {
    for (DbHandle& handle : ctx->vaultDb) closeDbHandle(&handle);
    closeDbHandle(&ctx->fsDb);
    closeDbHandle(&ctx->statusDb);
}

// A database whose write-ahead log is still there after the close would
// have that log applied to the file that takes its place.
bool leftoverJournal(const std::string& path) {
    return fileSize((path + "-wal").c_str()) > 0 || fileSize((path + "-journal").c_str()) > 0;
}

bool swapOne(SwapItem* item) {
    item->hadOld = fileExists(item->installed.c_str());
    if (item->hadOld) {
        if (item->kind == ITEM_DATABASE && leftoverJournal(item->installed)) return false;
        unlinkFile(item->kept.c_str());
        logMessage(nullptr, LOG_INFO, "History retrieval, preserving [%s] as [%s]", item->installed.c_str(),
                   item->kept.c_str());
        if (copyFileWithMode(item->installed.c_str(), item->kept.c_str(), 0, 0600) != 1) return false;
    }
    logMessage(nullptr, LOG_INFO, "History retrieval, copying [%s] to [%s]", item->fetched.c_str(),
               item->installed.c_str());
    if (chmod(item->fetched.c_str(), 0600) != 0 || rename(item->fetched.c_str(), item->installed.c_str()) != 0)
        return false;
    item->swapped = true;
    return true;
}

void putBack(const SwapItem& item) {
    if (!item.swapped) return;
    if (item.hadOld)
        copyFileWithMode(item.kept.c_str(), item.installed.c_str(), 0, 0600);
    else
        unlinkFile(item.installed.c_str());
    logMessage(nullptr, LOG_INFO, "History retrieval, put back [%s]", item.installed.c_str());
}

int swapAll(TakeOver* t) {
    closeDatabases(t->ctx);
    for (SwapItem& item : t->items) {
        if (item.keepInstalled || !fileExists(item.fetched.c_str())) continue;
        if (!swapOne(&item)) {
            logFailure("-13", 13, item.installed, errno);
            for (auto it = t->items.rbegin(); it != t->items.rend(); ++it) putBack(*it);
            return FAIL_SWAP;
        }
    }
    return 0;
}

// The local vault's database belongs to the installation's own vault
// state: it goes (kept as ".before"), and the next backup builds it anew.
// (Not when the history came from the local vault: its database is then
// the other computer's, taken over above.)
void retireLocalVaultDatabase(const TakeOver* t) {
    std::string db = joinPath(t->target, "vault0000.db");
    if (!fileExists(db.c_str())) return;
    std::string kept = db + KEPT_SUFFIX;
    unlinkFile(kept.c_str());
    if (copyFileWithMode(db.c_str(), kept.c_str(), 0, 0600) != 1) return;
    logMessage(nullptr, LOG_INFO, "History retrieval, deleting [%s]", db.c_str());
    unlinkFile(db.c_str());
}

// ---- Logs and registration ----

// The names in the local logs folder ("." and ".." left out).
std::vector<std::string> logsFolderNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (struct dirent* e = readdir(dir))
        if (!isDotOrDotDot(e->d_name) && isSafeListedName(e->d_name, LIST_SINGLE_NAMES)) names.push_back(e->d_name);
    closedir(dir);
    return names;
}

int replaceLogs(TakeOver* t) {
    EngineContext* ctx = t->ctx;
    logMessage(nullptr, LOG_INFO, "History retrieval, deleting local logs");
    // The engine's own logs folder, not a vault's.
    for (const std::string& name : logsFolderNames(logsFolderNow(ctx))) {
        std::string path = joinPath(logsFolderNow(ctx), name);
        if (isDirectory(path.c_str()) || path == ctx->log) continue;
        logMessage(nullptr, LOG_INFO, "History retrieval, deleting log %s", loggedName(path).c_str());
        unlinkFile(path.c_str());
    }
    logMessage(nullptr, LOG_INFO, "History retrieval, retrieving logs from server");
    std::string folder = vaultKindFolder(ctx, t->slot, LAYOUT_LOGS);
    NameList remote;
    int rc = vaultQuery(ctx, 0, t->slot, &remote, folder.c_str(), S3_TRANSFER_ATTEMPTS);
    if (rc != 0) {
        logFailure("-19", 19, folder, rc);
        return FAIL_LOG_LISTING;
    }
    for (const std::string& name : remote.names) {
        // The record of what an installation archived is its own.
        if (name == "service.log" || name == ARCHIVED_LOGS_RECORD) continue;
        std::string from = folder + "/" + name, to = joinPath(logsFolderNow(ctx), name);
        logMessage(nullptr, LOG_INFO, "History retrieval, downloading log [%s] to [%s]", loggedName(from).c_str(),
                   loggedName(to).c_str());
        rc = vault_download(ctx, 0, t->slot, to.c_str(), from.c_str(), name.c_str());
        if (rc != 0) {
            logFailure("-20", 20, from, rc);
            return FAIL_LOG_DOWNLOAD;
        }
    }
    return 0;
}

int reregister(EngineContext* ctx) {
    logMessage(nullptr, LOG_INFO, "History retrieval, re-registering with backup server(s)");
    for (int k = 1; k < SLOT_COUNT; k++) {
        bool inUse = (remoteSlotsNow(ctx) & (1u << (k - 1))) != 0 && (ctx->rflags[k] & 1u) != 0;
        bool registers = slotMethodRegisters(ctx, k);
        if (!inUse || !registers || ctx->rregport[k] == 0) continue;
        logMessage(nullptr, LOG_INFO, "Re-registering with server #%d", k);
        int rc = runServices().registration.reregister(ctx, k);
        if (rc != 0) {
            printf(PHRASE_REREGISTRATION_FAILED, rc, ctx->log.c_str());
            return rc;
        }
    }
    return 0;
}

// A selection that was refused stays beside the installed one, for its
// administrator to read and take over by hand what they want of it.
void keepRefusedFiles(TakeOver* t) {
    for (const SwapItem& item : t->items) {
        if (item.kind != ITEM_SELECTION) continue;
        std::string copy = item.installed + REFUSED_SUFFIX;
        unlinkFile(copy.c_str());
        if (!item.keepRefused || chmod(item.fetched.c_str(), 0600) != 0 ||
            rename(item.fetched.c_str(), copy.c_str()) != 0)
            continue;
        t->keptSelection = strFormat("History retrieval, the selection file taken from the vault is kept as [%s]: "
                                     "review it, and add to [%s] what this computer is to back up",
                                     copy.c_str(), item.installed.c_str());
        logMessage(nullptr, LOG_WARNING, "%s", t->keptSelection.c_str());
    }
}

void removeScratch(const TakeOver* t) {
    for (const std::string& path : t->scratch) unlinkFile(path.c_str());
    for (const SwapItem& item : t->items) unlinkFile(item.fetched.c_str());
}

int takeOver(TakeOver* t) {
    EngineContext* ctx = t->ctx;
    const std::string& name = ctx->brand;
    addItem(t, name + ".key", ITEM_KEY_CHAIN);
    addItem(t, name + ".ini", ITEM_SETTINGS);
    addItem(t, name + ".sel", ITEM_SELECTION);
    addItem(t, "fs.db", ITEM_DATABASE);
    for (int k : vaultDatabaseSlots(t)) addItem(t, vaultDatabaseName(ctx, k), ITEM_DATABASE);
    addItem(t, "status.db", ITEM_DATABASE, "status.before");

    int rc = fetchEverything(t);
    if (rc == 0) rc = checkFetched(t);
    if (rc == 0) rc = swapAll(t);
    if (rc == 0) keepRefusedFiles(t);
    removeScratch(t);
    if (rc != 0) return rc;
    t->installed = true;
    useTakenKeyChain(ctx, joinPath(t->target, name + ".key"));
    for (const std::string& line : t->keyChain.offered)
        logMessage(nullptr, LOG_WARNING, "%s", line.c_str());
    if (t->slot != 0) retireLocalVaultDatabase(t);
    rc = replaceLogs(t);
    ctx->domain = t->domain;
    ctx->computer = t->computer;
    int registered = reregister(ctx);
    return rc != 0 ? rc : registered;
}

// The line whose leading code the daemon reads. A computer the vault does
// not hold is no case for technical support.
void printResultLine(const TakeOver& t, int rc) {
    if (rc == 0)
        printf(PHRASE_HISTORY_RETRIEVED);
    else if (rc == FAIL_NO_SUCH_COMPUTER)
        printf(PHRASE_NO_SUCH_COMPUTER, rc, loggedName(t.computer).c_str(), loggedName(t.domain).c_str(),
               slotLabel(t.ctx, t.slot), t.ctx->log.c_str());
    else
        printf(PHRASE_HISTORY_RETRIEVAL_FAILED, rc, t.ctx->log.c_str());
}

// After the result line: why the take-over was refused (the GUI repeats
// these lines), or, once the other computer's files are installed, what
// its key chain offered that was not taken, each of its settings and its
// selection that the installation kept as it was (the run's Errors), and
// where its selection waits.
void printOutcome(const TakeOver& t) {
    if (!t.unknownComputer.empty()) printf(PHRASE_REFUSAL_PREFIX "%s\n", t.unknownComputer.c_str());
    if (!t.keyChain.refusal.empty()) printf(PHRASE_REFUSAL_PREFIX "%s\n", t.keyChain.refusal.c_str());
    if (!t.installed) return;
    for (const std::string& line : t.keyChain.offered) printf("%s\n", line.c_str());
    for (const std::string& refusal : t.refusals) printf(PHRASE_REFUSAL_PREFIX "%s\n", refusal.c_str());
    if (!t.keptSelection.empty()) printf("%s\n", t.keptSelection.c_str());
}

}  // namespace

int retrieveHistory(EngineContext* ctx, const char* domain, const char* computer, const char* targetFolder, int) {
    uint8_t postsWere = portalPostsEnabled.exchange(0);
    logMessage(nullptr, LOG_INFO, "History retrieval, having [%s/%s] impersonate [%s/%s]",
               loggedName(ctx->domain).c_str(),
               loggedName(ctx->computer).c_str(), loggedName(domain).c_str(), loggedName(computer).c_str());
    createPrivateDirectories(targetFolder);
    int rc;
    TakeOver t{ctx, historyDownloadSlot(ctx), targetFolder, domain, computer, "", "", {}, {}, {}, {}, {}, {}, false};
    if (t.slot < 0) {
        printf(PHRASE_NO_HISTORY_VAULT, 1, ctx->log.c_str());
        rc = 1;
    } else {
        logMessage(nullptr, LOG_INFO, "History retrieval, will download from server %s",
                   t.slot == 0 ? ctx->vault.c_str() : slotLabel(ctx, t.slot));
        t.remoteMeta = computerKindFolder(ctx, ctx, t.slot, LAYOUT_META, domain, computer);
        t.remoteSettings = computerKindFolder(ctx, ctx, t.slot, LAYOUT_SETTINGS, domain, computer);
        rc = takeOver(&t);
        logMessage(nullptr, LOG_INFO, "History retrieval, returning (%d)", rc);
        printResultLine(t, rc);
        printOutcome(t);
    }
    fflush(stdout);
    portalPostsEnabled = postsWere;
    return rc;
}
