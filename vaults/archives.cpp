#include "vaults/archives.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/logger.h"
#include "foundation/joinpath.h"
#include "foundation/keychain.h"
#include "foundation/platform.h"
#include "foundation/services.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "vaults/archives_int.h"
#include "vaults/deletion.h"
#include "vaults/keycheck.h"
#include "vaults/layout.h"
#include "vaults/maintenance_int.h"
#include "vaults/workfiles.h"
#include "storage/local.h"
#include "storage/slots.h"

// ---- Shared helpers ----------------------------------------------------------

const char ARCHIVED_LOGS_RECORD[] = ".archived-logs";

ArchiveWorkFile::~ArchiveWorkFile() {
    removeWorkFile(path);
}

namespace {

std::string archiveWorkFolder(const EngineContext* ctx) {
    return !cacheFolderNow(ctx).empty() ? cacheFolderNow(ctx) : ctx->path;
}

}  // namespace

int makeArchiveWorkFile(const EngineContext* ctx, const char* prefix, ArchiveWorkFile* file) {
    std::string made;
    int rc = GetTempInCache(archiveWorkFolder(ctx).c_str(), &made, prefix);
    if (rc == 0) file->path = made;
    return rc;
}

std::string archiveWorkFileCause(const EngineContext* ctx, int error) {
    std::string folder = archiveWorkFolder(ctx);
    return strFormat("no working file could be made in [%s]: %s%s", folder.c_str(), systemErrorText(error).c_str(),
                     noRoomText(error, folder).c_str());
}

std::string archiveJoinPath(const std::string& folder, const std::string& leaf) {
    return joinPath(folder, leaf);
}

namespace {

// Why the last archive copy into each slot failed, since beginArchiveCopies.
std::string copyFailureCauses[SLOT_COUNT];

// One copy of the archive: 0, or 1 after its Debug line and its cause.
int uploadArchiveCopy(const EngineContext* ctx, int slot, const char* localPath, const std::string& folder,
                      const std::string& name) {
    int rc = vaultUpload(ctx, 0, slot, localPath, (folder + "/" + name).c_str(), name.c_str());
    if (rc == 0) return 0;
    StorageStatus status = lastStorageStatus();
    logMessage(localPath, LOG_DEBUG, "Archive copy of [%s] into [%s] failed with code %d", localPath, folder.c_str(),
               rc);
    noteArchiveCopyFailure(ctx, slot, storageStatusText(status));
    return 1;
}

}  // namespace

void noteArchiveCopyFailure(const EngineContext* ctx, int slot, const std::string& cause) {
    if (slot < 0 || slot >= SLOT_COUNT) return;
    copyFailureCauses[slot] = "vault " + std::string(slotLabel(ctx, slot)) + ": " + cause;
}

void beginArchiveCopies() {
    for (std::string& cause : copyFailureCauses) cause.clear();
}

void reportFailedArchiveCopies(int failures) {
    if (failures <= 0) return;
    std::string causes;
    for (const std::string& cause : copyFailureCauses)
        if (!cause.empty()) causes += "; " + cause;
    logMessage(nullptr, LOG_ERROR,
               "%d archive copies of the settings and metadata could not be stored in the vaults; the next run "
               "stores them again%s",
               failures, causes.c_str());
    beginArchiveCopies();
}

int uploadDatedCopies(const EngineContext* ctx, int slot, int kind, const char* localPath,
                      const std::string& name, unsigned day, int plan) {
    std::string folder = vaultKindFolder(ctx, slot, kind);
    std::string dated = dayFolder(folder, day);
    if (slot == 0) {
        // The top folder is made too: the settings load creates it at the
        // start of a run, but it may have gone since.
        makeLocalVaultFolder(ctx, ctx, dated);
    }
    int failures = uploadArchiveCopy(ctx, slot, localPath, dated, name);
    if (failures != 0 && plan == COPY_DAY_THEN_TOP) return failures;
    if (plan == COPY_DAY_AND_TOP_REMOTE && slot == 0) return failures;
    return failures + uploadArchiveCopy(ctx, slot, localPath, folder, name);
}

namespace {


constexpr int ARCHIVE_COMPRESSION_LEVEL = 5;
constexpr int64_t SECONDS_PER_DAY = 86400;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHolder = std::unique_ptr<DIR, DirCloser>;

// One entry of a local folder, as lstat sees it (links are not followed).
struct LocalEntry {
    std::string name;
    uint64_t size = 0;
    int64_t modified = 0;  // Unix seconds
    bool regular = false;
};

// The folder's entries without "." and "..". False when the folder cannot
// be opened or read to its end: a partial walk must not pass for the whole.
bool walkLocalFolder(const std::string& folder, std::vector<LocalEntry>* entries) {
    entries->clear();
    DirHolder dir(opendir(folder.c_str()));
    if (!dir) return false;
    int dfd = dirfd(dir.get());
    for (;;) {
        errno = 0;
        struct dirent* d = readdir(dir.get());
        if (!d) return errno == 0;
        if (isDotOrDotDot(d->d_name)) continue;
        LocalEntry entry;
        entry.name = d->d_name;
        struct stat st;
        if (fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.regular = S_ISREG(st.st_mode);
            entry.size = (uint64_t)st.st_size;
            entry.modified = (int64_t)st.st_mtime;
        }
        entries->push_back(std::move(entry));
    }
}

bool listingHolds(const NameList& listing, const std::string& name, uint64_t size) {
    for (uint64_t i = 0; i < listing.count; i++)
        if (listing.values[i] == size && listing.names[i] == name) return true;
    return false;
}

// A run log is named by its start: YYYYMMDD-HHMMSS.html.
bool isRunLogName(const std::string& name) {
    static const char form[] = "########-######.html";
    if (name.size() != sizeof form - 1) return false;
    for (size_t i = 0; i < name.size(); i++) {
        if (form[i] == '#') {
            if (name[i] < '0' || name[i] > '9') return false;
        } else if (name[i] != form[i]) {
            return false;
        }
    }
    return true;
}

constexpr const char* SERVICE_LOG_COPY = "service.log";
constexpr const char* RUNNING_LOG_COPY = "sync.html";

// The names the engine itself puts into a vault's logs folder: run logs,
// the daemon's log and the running log. Only these are ever deleted there:
// whatever else the folder holds is no copy of the engine's.
bool isArchivedLogName(const std::string& name) {
    return isRunLogName(name) || name == SERVICE_LOG_COPY || name == RUNNING_LOG_COPY;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(const std::string& text, const char* tail) {
    size_t n = textLength(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Lists a slot's folder of the kind. The local vault's folder is made first
// (an empty folder lists as empty rather than as a failure).
int listVaultFolder(const EngineContext* ctx, int slot, const std::string& folder, NameList* listing) {
    if (slot == 0) makeLocalVaultFolder(ctx, ctx, folder);
    int rc = vaultQuery(ctx, 0, slot, listing, folder.c_str(), S3_TRANSFER_ATTEMPTS);
    if (rc != 0)
        logMessage(nullptr, LOG_DEBUG, "%s: listing of [%s] failed with code %d", slotLabel(ctx, slot),
                   folder.c_str(), rc);
    return rc;
}

// ---- The record of the logs this installation archived ----------------------

// What this pass knows of the logs this installation put into its vaults:
// the names read from the record, with those it stored itself.
struct ArchivedLogs {
    std::string recorded;  // the record as read
    std::set<std::string> names;
    std::set<std::string> undeleted;  // a vault kept them: a deletion failed
    bool complete = true;  // every vault listed and the logs folder read; else a vault may hold any of them
};

std::string archivedLogsRecordPath(const std::string& logsFolder) {
    return archiveJoinPath(logsFolder, ARCHIVED_LOGS_RECORD);
}

// The record is the engine's own file, but only names of the engine's logs
// are taken from it, whatever else a line may hold.
ArchivedLogs readArchivedLogs(const std::string& logsFolder) {
    ArchivedLogs logs;
    if (!readWholeFile(archivedLogsRecordPath(logsFolder).c_str(), &logs.recorded)) logs.recorded.clear();
    const std::string& text = logs.recorded;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, end - start);
        if (isArchivedLogName(name)) logs.names.insert(name);
        start = end + 1;
    }
    return logs;
}

// Keeps in the record the names a later pass may still have to delete from
// a vault: those with a local copy, those a vault kept, and all of them
// when a vault could not be listed. The file is written only when it
// changes.
void keepArchivedLogs(const std::string& logsFolder, const ArchivedLogs& logs) {
    std::string text;
    for (const std::string& name : logs.names) {
        bool stillOurs =
            !logs.complete || logs.undeleted.count(name) || fileExists(archiveJoinPath(logsFolder, name).c_str());
        if (stillOurs) text += name + "\n";
    }
    if (text == logs.recorded) return;
    std::string path = archivedLogsRecordPath(logsFolder);
    if (text.empty()) {
        removeWorkFile(path);
        return;
    }
    if (!writeFileAtomically(path.c_str(), text, 0600))
        logMessage(path.c_str(), LOG_WARNING, "Unable to record the logs archived into the vaults in [%s] (error %d)",
                   path.c_str(), errno);
}

// The start of a run log, from its name, as local FileTime ticks: false
// when the name is no run log's or names no date.
bool runLogStart(const std::string& name, FileTime* start) {
    if (!isRunLogName(name)) return false;
    auto number = [&](size_t at, size_t digits) {
        int value = 0;
        for (size_t i = at; i < at + digits; i++) value = value * 10 + (name[i] - '0');
        return value;
    };
    SystemTime t = makeSystemTime(number(0, 4), number(4, 2), number(6, 2), number(9, 2), number(11, 2),
                                  number(13, 2));
    bool valid = t.year >= 1601 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 &&
                 t.minute < 60 && t.second < 60;
    return valid && SystemTimeToFileTime(&t, start) != 0;
}

// True when a run log that a vault lists started more than `logdays` whole
// days ago, as the local ageing counts them (a negative logdays keeps every
// log). A count of days reaching before the earliest date a name can give
// finds no log older.
bool olderThanLogdays(const EngineContext* ctx, const std::string& name) {
    FileTime start = 0;
    if (ctx->logdays < 0 || !runLogStart(name, &start)) return false;
    FileTime cutOff = daysBefore(localNowFileTime(), (int64_t)ctx->logdays + 1);
    return cutOff > 0 && start <= cutOff;
}

// A log a vault lists and the logs folder lacks is deleted from the vault
// only when this installation archived it, or it is older than `logdays`,
// or it is the running log (a copy every run makes and removes again).
// Another installation of this computer (a reinstall that brought the key
// chain back), or this one after its logs folder was lost, leaves the run
// logs it finds in the vault to their age.
bool mayDeleteArchivedLog(const EngineContext* ctx, const ArchivedLogs& logs, const std::string& name) {
    return name == RUNNING_LOG_COPY || logs.names.count(name) != 0 || olderThanLogdays(ctx, name);
}

// ---- Logs ---------------------------------------------------------------------

// True when the entry is a run log older than `logdays` days, other than
// this run's own; such a file is deleted here.
bool ageAwayLog(const EngineContext* ctx, const std::string& folder, const LocalEntry& entry,
                const std::string& runLog) {
    if (!entry.regular || entry.name == runLog || !isRunLogName(entry.name)) return false;
    int64_t seconds = clockMicroseconds() / 1000000 - entry.modified;
    uint64_t days = seconds > 0 ? (uint64_t)(seconds / SECONDS_PER_DAY) : 0;
    if (days <= (uint64_t)(uint32_t)ctx->logdays) return false;
    std::string path = archiveJoinPath(folder, entry.name);
    logMessage(nullptr, LOG_DEBUG, "Aging away old log file [%s] as %llu days old > logdays:%u", path.c_str(),
               (unsigned long long)days, (unsigned)ctx->logdays);
    return removeWorkFile(path) == 0;
}

int archiveLogsToSlot(const EngineContext* ctx, int slot, const std::string& logsFolder,
                      const std::string& runLog, ArchivedLogs* archived) {
    int failures = 0;
    std::string dest = vaultKindFolder(ctx, slot, LAYOUT_LOGS);
    const StorageMethodOps* method = slotMethod(ctx, slot);
    if (method && method->overNetwork && !ctx->log.empty()) {
        // The running log, for a provider who looks in while the run goes on.
        if (vaultUpload(ctx, 0, slot, ctx->log.c_str(), (dest + "/" + RUNNING_LOG_COPY).c_str(), RUNNING_LOG_COPY) != 0)
            failures++;
    }

    NameList listing;
    if (listVaultFolder(ctx, slot, dest, &listing) != 0) {
        archived->complete = false;
        return failures + 1;
    }

    std::vector<LocalEntry> entries;
    if (!walkLocalFolder(logsFolder, &entries)) {
        logMessage(logsFolder.c_str(), LOG_WARNING, "Unable to read logs folder [%s], logs not archived",
                   logsFolder.c_str());
        archived->complete = false;
        return failures + 1;
    }

    for (const LocalEntry& entry : entries) {
        if (ageAwayLog(ctx, logsFolder, entry, runLog)) continue;
        if (!entry.regular || entry.size == 0 || entry.name == ARCHIVED_LOGS_RECORD ||
            listingHolds(listing, entry.name, entry.size))
            continue;
        std::string local = archiveJoinPath(logsFolder, entry.name);
        if (vaultUpload(ctx, 0, slot, local.c_str(), (dest + "/" + entry.name).c_str(), entry.name.c_str()) != 0)
            failures++;
        else if (isArchivedLogName(entry.name))
            archived->names.insert(entry.name);
    }

    // An empty logs folder says nothing about what the vault should keep.
    if (entries.empty()) return failures;
    uint64_t stay = 0;
    for (uint64_t i = 0; i < listing.count; i++) {
        const std::string& item = listing.names[i];
        if (!isSafeListedName(item.c_str(), LIST_SINGLE_NAMES) || !isArchivedLogName(item)) continue;
        if (fileExists(archiveJoinPath(logsFolder, item).c_str()) || !mayDeleteArchivedLog(ctx, *archived, item))
            continue;
        // A run log's name in this computer's own logs folder says this
        // installation archived it, in a vault the run found its own.
        DeletionGrant grant = mayDeleteFromVault(ctx, slot, DELETION_OWN_NAME);
        if (!grant) {
            stay++;
            continue;
        }
        logMessage(nullptr, LOG_DEBUG, "LOG-REMOTE-DELETE[%d] [%s]", slot, quotedInput(item).c_str());
        if (vault_delete(ctx, slot, (dest + "/" + item).c_str(), grant) != 0) {
            failures++;
            archived->undeleted.insert(item);
        }
    }
    if (stay > 0)
        logMessage(nullptr, LOG_DEBUG, "%s: %llu old archived logs stay: this run did not find the vault to be "
                   "this encryption key's", slotLabel(ctx, slot), (unsigned long long)stay);
    return failures;
}

// ---- Key chain ----------------------------------------------------------------

// A key chain file of the install folder in its enciphered form.
struct EncipheredKey {
    std::string remoteName;  // <stem>.rkey
    ArchiveWorkFile file;
    uint64_t size = 0;
    bool current = false;  // the key chain itself, not a dated copy
};

// Enciphers the file under the account's key material into a working file:
// 0 or the encryption's code; *cause (may be null) says why in words.
int encipherKeyChain(const EngineContext* ctx, const std::string& source, ArchiveWorkFile* out,
                     std::string* cause = nullptr) {
    int rc = makeArchiveWorkFile(ctx, "rkey", out);
    if (rc != 0) {
        if (cause) *cause = archiveWorkFileCause(ctx, rc);
        return rc;
    }
    rc = encryptFileWithAccountKey({.settings = ctx, .identity = ctx}, source.c_str(), out->path.c_str(),
                                   ARCHIVE_COMPRESSION_LEVEL, true);
    if (rc != 0 && cause) *cause = lastCipherFailure().cause;
    return rc;
}

// "; <cause>" after a line's own text, "" for no cause.
std::string causeAfter(const std::string& cause) {
    return cause.empty() ? std::string() : "; " + cause;
}

int collectEncipheredKeys(const EngineContext* ctx, std::vector<EncipheredKey>* keys) {
    std::vector<LocalEntry> entries;
    if (!walkLocalFolder(ctx->path, &entries)) {
        logMessage(ctx->path.c_str(), LOG_WARNING, "Unable to read install folder [%s], key chain not archived",
                   ctx->path.c_str());
        return 1;
    }
    int failures = 0;
    std::string keyChain = ctx->brand + ".key";
    for (const LocalEntry& entry : entries) {
        if (!entry.regular || entry.size == 0 || entry.name.size() < 4 || !endsWith(entry.name, ".key")) continue;
        EncipheredKey key;
        std::string source = archiveJoinPath(ctx->path, entry.name);
        int rc = encipherKeyChain(ctx, source, &key.file);
        if (rc != 0) {
            logMessage(source.c_str(), LOG_ERROR, "Unable to encipher key chain file [%s] for the vaults (code %d)",
                       source.c_str(), rc);
            failures++;
            continue;
        }
        key.remoteName = entry.name.substr(0, entry.name.size() - 4) + ".rkey";
        key.size = fileSize(key.file.path.c_str());
        key.current = entry.name == keyChain;
        keys->push_back(std::move(key));
    }
    return failures;
}

// ---- Archives of another key -----------------------------------------------------

// What the key chain archived under a name of a settings folder is to this
// installation.
enum ArchivedKeyChain {
    ARCHIVE_ABSENT,
    ARCHIVE_OF_THIS_KEY,
    ARCHIVE_OF_ANOTHER_KEY,
    ARCHIVE_UNDECIPHERED,  // not under this installation's key material, or damaged
    ARCHIVE_UNREAD,        // its folder could not be listed, or it could not be fetched
};

// An archived key chain is a few kilobytes; a larger file is none.
constexpr size_t ARCHIVED_KEY_CHAIN_LIMIT = 1u << 20;

// Whether the slot holds a file `name` in `folder`: a folder vault by a look
// at the file, a store by a listing of the folder.
enum HeldFile { FILE_ABSENT, FILE_HELD, FILE_UNKNOWN };
HeldFile archivedFileHeld(EngineContext* ctx, int slot, const std::string& folder, const std::string& name) {
    if (isFolderStorageMethod(ctx->rmethod[(size_t)slot])) {
        struct stat st;
        int rc = local_stat(localVaultOf(ctx, ctx), (folder + "/" + name).c_str(), &st);
        if (rc == ENOENT || rc == ENOTDIR) return FILE_ABSENT;
        return rc == 0 ? FILE_HELD : FILE_UNKNOWN;
    }
    NameList listing;
    if (vaultQuery(ctx, 0, slot, &listing, folder.c_str(), S3_TRANSFER_ATTEMPTS) != 0) return FILE_UNKNOWN;
    for (uint64_t i = 0; i < listing.count; i++)
        if (listing.names[i] == name) return FILE_HELD;
    return FILE_ABSENT;
}

ArchivedKeyChain archivedKeyChainState(EngineContext* ctx, int slot, const std::string& folder,
                                      const std::string& name, const ProtectedField& ownKey) {
    HeldFile held = archivedFileHeld(ctx, slot, folder, name);
    if (held == FILE_ABSENT) return ARCHIVE_ABSENT;
    if (held == FILE_UNKNOWN) return ARCHIVE_UNREAD;
    ArchiveWorkFile fetched;
    std::string archived;
    if (makeArchiveWorkFile(ctx, "rkey", &fetched) != 0 ||
        vault_download(ctx, 0, slot, fetched.path.c_str(), (folder + "/" + name).c_str(), name.c_str()) != 0 ||
        !readWholeFile(fetched.path.c_str(), &archived))
        return ARCHIVE_UNREAD;
    std::vector<uint8_t> plain;
    ProtectedField key;
    int rc = decryptFromMemory({.settings = ctx, .identity = ctx}, archived.data(), archived.size(), FILE_KEY_ACCOUNT,
                               ARCHIVED_KEY_CHAIN_LIMIT, &plain);
    bool read = rc == ENC_OK && keyChainImageEncryptionKey(plain, &key);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!read) return ARCHIVE_UNDECIPHERED;
    // Compared as stored: the field's payload is what the block key is
    // made from.
    bool same = key.length == ownKey.length && CRYPTO_memcmp(key.data, ownKey.data, sizeof key.data) == 0;
    OPENSSL_cleanse(&key, sizeof key);
    return same ? ARCHIVE_OF_THIS_KEY : ARCHIVE_OF_ANOTHER_KEY;
}

// What one copy of the archived key chain is, in the messages' words.
std::string archivedCopyText(ArchivedKeyChain state, const std::string& where) {
    switch (state) {
    case ARCHIVE_ABSENT:
        return "no key chain is archived at [" + where + "]";
    case ARCHIVE_OF_THIS_KEY:
        return "the key chain archived there [" + where + "] holds this installation's encryption key";
    case ARCHIVE_OF_ANOTHER_KEY:
        return "the key chain archived there [" + where + "] holds another encryption key";
    case ARCHIVE_UNDECIPHERED:
        return "the key chain archived there [" + where + "] does not decipher with this installation's key material";
    case ARCHIVE_UNREAD:
        return "the key chain archived there [" + where + "] could not be read";
    }
    return "";
}

// What the copies there say together. Copies that disagree say nothing
// of whose vault it is: one of them was put there by someone else.
ArchivedKeyEvidence evidenceOfCopies(const std::vector<ArchivedKeyChain>& present) {
    if (present.empty()) return ARCHIVE_SAYS_NOTHING;
    for (ArchivedKeyChain state : present)
        if (state != present[0]) return ARCHIVE_UNUSABLE;
    switch (present[0]) {
    case ARCHIVE_OF_THIS_KEY:
        return ARCHIVE_SAYS_THIS_KEY;
    case ARCHIVE_OF_ANOTHER_KEY:
        return ARCHIVE_SAYS_ANOTHER_KEY;
    case ARCHIVE_ABSENT:
        return ARCHIVE_SAYS_NOTHING;
    case ARCHIVE_UNDECIPHERED:
    case ARCHIVE_UNREAD:
        return ARCHIVE_UNUSABLE;
    }
    return ARCHIVE_UNUSABLE;
}

// True when the slot's block folder lists no block object (the run's kept
// listing, when it has one); false too when it cannot be listed.
bool holdsNoBlockObject(EngineContext* ctx, int slot) {
    std::shared_ptr<const VaultListing> listing;
    ListingSource source = LISTING_MADE;
    return listBlockObjectsOnce(ctx, slot, 0, &listing, &source) == 0 && listing && listing->blocks.empty();
}

#define ARCHIVE_KEPT_TEXT                                                                                         \
    "Not archiving into vault %s: %s, so the vault holds backups made with "                                     \
    "another key (the key was changed after those backups, or another installation of this computer made them). " \
    "That archive, and the settings and catalogue archived beside it, are kept as they are. Put back the key "   \
    "chain those backups were made with, or give this installation a vault of its own."
#define ARCHIVE_OVERRULED_TEXT                                                                                       \
    "Not archiving settings, key chain and catalogue into vault %s: %s, while %s. The objects say the vault is "  \
    "this installation's, and its backups go on; the archive, and the settings and catalogue archived beside it, " \
    "are kept as they are, every run until this is mended. If the vault is this installation's alone, remove "   \
    "%s (the next run archives this installation's key chain there). If another installation of this computer "   \
    "backs up into it, give each installation a vault of its own."
#define ARCHIVE_UNUSABLE_TEXT                                                                                         \
    "Not archiving settings, key chain and catalogue into vault %s: %s. It is kept as it is, and so are the "       \
    "settings and catalogue archived beside it, every run until this is mended: if the vault could not be reached, " \
    "check it; if %s %s no key chain this installation archived (damaged, or put there by someone who can write "   \
    "the vault), remove %s, and the next run archives the key chain there again."

// The Error of an archive the run keeps as it is.
void sayArchiveKept(EngineContext* ctx, int slot, const ArchivedKeyReading& reading, VaultOwner owner,
                    const std::string& objectsSaid) {
    const char* label = slotLabel(ctx, slot);
    std::string copies = namedArchiveCopies(reading);
    bool one = reading.copies.size() == 1;
    if (reading.evidence == ARCHIVE_UNUSABLE) {
        logMessage(nullptr, LOG_ERROR, ARCHIVE_UNUSABLE_TEXT, label, reading.text.c_str(), copies.c_str(),
                   one ? "is" : "are", one ? "it" : "both");
    } else if (owner == VAULT_OF_THIS_KEY && !objectsSaid.empty()) {
        logMessage(nullptr, LOG_ERROR, ARCHIVE_OVERRULED_TEXT, label, reading.text.c_str(), objectsSaid.c_str(),
                   copies.c_str());
    } else {
        logMessage(nullptr, LOG_ERROR, ARCHIVE_KEPT_TEXT, label, reading.text.c_str());
    }
}

}  // namespace

ArchivedKeyReading readArchivedKeyEvidence(EngineContext* ctx, int slot, const ProtectedField& key) {
    std::string folder = vaultKindFolder(ctx, slot, LAYOUT_SETTINGS);
    std::string name = ctx->brand + ".rkey";
    std::vector<ArchivedKeyChain> present;
    std::vector<std::string> where;
    for (const std::string& at : {dayFolder(folder, todayDayOfMonth()), folder}) {
        ArchivedKeyChain state = archivedKeyChainState(ctx, slot, at, name, key);
        if (state == ARCHIVE_ABSENT) continue;
        present.push_back(state);
        where.push_back(at + "/" + name);
    }
    ArchivedKeyReading reading;
    reading.evidence = evidenceOfCopies(present);
    if (present.empty()) {
        reading.text = archivedCopyText(ARCHIVE_ABSENT, folder + "/" + name);
        return reading;
    }
    bool agree = present.size() == 1 || present[0] == present[1];
    for (size_t i = 0; i < present.size(); i++) {
        reading.text += (i == 0 ? "" : agree ? " and " : ", while ") + archivedCopyText(present[i], where[i]);
        // The copies to remove or put back: those that are not this key's.
        if (present[i] != ARCHIVE_OF_THIS_KEY) reading.copies.push_back(where[i]);
    }
    // Each one there is this key's: each one is what is disputed.
    if (reading.copies.empty()) reading.copies = where;
    return reading;
}

std::string namedArchiveCopies(const ArchivedKeyReading& reading) {
    std::string text;
    for (size_t i = 0; i < reading.copies.size(); i++)
        text += (i == 0 ? "[" : i + 1 == reading.copies.size() ? " and [" : ", [") + reading.copies[i] + "]";
    return text;
}

void settleArchivedKeyChain(EngineContext* ctx, int slot, const ArchivedKeyReading& reading, VaultOwner owner,
                            const std::string& objectsSaid) {
    uint8_t bit = (uint8_t)(1u << slot);
    ctx->archivesJudged |= bit;
    ctx->archivesKept &= (uint8_t)~bit;
    switch (reading.evidence) {
    case ARCHIVE_SAYS_THIS_KEY:
    case ARCHIVE_SAYS_NOTHING:
        return;
    case ARCHIVE_SAYS_ANOTHER_KEY:
    case ARCHIVE_UNUSABLE:
        break;
    }
    if (holdsNoBlockObject(ctx, slot)) {
        // A key changed before anything was backed up under it: the
        // archive names no history.
        logMessage(nullptr, LOG_DEBUG, "The key chain archived in vault %s is not this key's (%s), but the vault "
                   "holds no block object: it is replaced", slotLabel(ctx, slot), reading.text.c_str());
        return;
    }
    sayArchiveKept(ctx, slot, reading, owner, objectsSaid);
    ctx->archivesKept |= bit;
    // Nothing there that does not decipher is replaced for the rest of
    // the run, unless the objects read say the vault is this key's.
    if (owner != VAULT_OF_THIS_KEY) ctx->keyConfirmedSlots &= (uint8_t)~bit;
}

void judgeArchivedKeyChains(EngineContext* ctx) {
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!archiveVisitsSlot(ctx, ctx, slot) || (ctx->archivesJudged & (1u << slot))) continue;
        ArchivedKeyReading reading = readArchivedKeyEvidence(ctx, slot, ctx->EKey);
        // No object of the vault was read by this run: the archive alone.
        OwnerEvidence evidence;
        evidence.objects = VAULT_KEY_UNDECIDED;
        evidence.archive = reading.evidence;
        settleArchivedKeyChain(ctx, slot, reading, vaultOwnerOf(evidence), "");
    }
}

bool archiveKeptAsItIs(const EngineContext* ctx, int slot) {
    return slot >= 0 && slot < SLOT_COUNT && (ctx->archivesKept & (1u << slot)) != 0;
}

bool archiveWritesSlot(const EngineContext* ctx, int slot) {
    return archiveVisitsSlot(ctx, ctx, slot) && !archiveKeptAsItIs(ctx, slot);
}

int archiveLogs(EngineContext* ctx, int checkUpgrade) {
    if (!ctx) return 0;
    if (checkUpgrade) {
        logMessage(nullptr, LOG_INFO, "Checking for upgrade");
        runServices().upgrade.upgradeUnlessBlocked(ctx);
    }

    const std::string& logsFolder = logsFolderNow(ctx);
    std::string serviceCopy = archiveJoinPath(logsFolder, SERVICE_LOG_COPY);
    std::string serviceLog = archiveJoinPath(ctx->path, ctx->brand + "_scheduler.log");
    removeWorkFile(serviceCopy);
    if (fileExists(serviceLog.c_str())) copyFileWithMode(serviceLog.c_str(), serviceCopy.c_str(), 0, 0600);

    std::string runLog = baseName(ctx->log);
    ArchivedLogs archived = readArchivedLogs(logsFolder);
    int failures = 0;
    bool anySlot = false;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!archiveVisitsSlot(ctx, ctx, slot)) continue;
        anySlot = true;
        failures += archiveLogsToSlot(ctx, slot, logsFolder, runLog, &archived);
    }
    if (anySlot) keepArchivedLogs(logsFolder, archived);
    removeWorkFile(serviceCopy);
    return failures;
}

int archiveKeys(EngineContext* ctx) {
    if (!ctx) return 0;
    if (ctx->hidekeys) {
        logMessage(nullptr, LOG_DEBUG, "Key chain not archived (backupkeys is off)");
        return 0;
    }
    bool anySlot = false;
    for (int slot = 0; slot < SLOT_COUNT; slot++) anySlot = anySlot || archiveVisitsSlot(ctx, ctx, slot);
    if (!anySlot) return 0;

    judgeArchivedKeyChains(ctx);
    std::vector<EncipheredKey> keys;
    int failures = collectEncipheredKeys(ctx, &keys);
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!archiveWritesSlot(ctx, slot)) continue;
        std::string dest = vaultKindFolder(ctx, slot, LAYOUT_KEYS);
        NameList listing;
        if (listVaultFolder(ctx, slot, dest, &listing) != 0) {
            failures++;
            continue;
        }
        for (const EncipheredKey& key : keys) {
            // The key chain keeps its size whatever it holds; it always goes.
            if (!key.current && listingHolds(listing, key.remoteName, key.size)) continue;
            if (vaultUpload(ctx, 0, slot, key.file.path.c_str(), (dest + "/" + key.remoteName).c_str(),
                            key.remoteName.c_str()) != 0)
                failures++;
        }
    }
    return failures;
}

int archiveSettings(EngineContext* ctx) {
    if (!ctx) return 0;
    bool anySlot = false;
    for (int slot = 0; slot < SLOT_COUNT; slot++) anySlot = anySlot || archiveVisitsSlot(ctx, ctx, slot);
    if (!anySlot) return 0;

    std::string selection = archiveJoinPath(ctx->path, ctx->brand + ".sel");
    std::string settings = archiveJoinPath(ctx->path, ctx->brand + ".ini");
    std::string keyChain = archiveJoinPath(ctx->path, ctx->brand + ".key");
    bool haveSelection = fileSize(selection.c_str()) > 0;

    ArchiveWorkFile remoteKey;
    std::string keyCause;
    int keyResult = encipherKeyChain(ctx, keyChain, &remoteKey, &keyCause);

    SystemTime now;
    GetLocalTime(&now);
    std::string installed =
        strFormat("%s.installed_%02u-%02u-%02u", ctx->brand.c_str(), (unsigned)now.year, (unsigned)now.month,
                  (unsigned)now.day);
    std::string settingsName = haveSelection ? ctx->brand + ".ini" : installed + ".ini";
    std::string keyName = haveSelection ? ctx->brand + ".rkey" : installed + ".rkey";

    judgeArchivedKeyChains(ctx);
    int failures = 0;
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        if (!archiveWritesSlot(ctx, slot)) continue;
        if (haveSelection)
            failures += uploadDatedCopies(ctx, slot, LAYOUT_SETTINGS, selection.c_str(), ctx->brand + ".sel",
                                          now.day, COPY_DAY_THEN_TOP);
        failures += uploadDatedCopies(ctx, slot, LAYOUT_SETTINGS, settings.c_str(), settingsName, now.day,
                                      COPY_DAY_THEN_TOP);
        if (keyResult != 0) {
            if (!ctx->keyChainUnencipheredSaid)
                logMessage(keyChain.c_str(), LOG_FATAL,
                           "Unable to backup encryption key chain, please contact technical support [code %d]%s",
                           keyResult, causeAfter(keyCause).c_str());
            ctx->keyChainUnencipheredSaid = true;
            noteArchiveCopyFailure(ctx, slot, strFormat("the key chain could not be enciphered (code %d)", keyResult));
            failures++;
            continue;
        }
        failures += uploadDatedCopies(ctx, slot, LAYOUT_SETTINGS, remoteKey.path.c_str(), keyName, now.day,
                                      COPY_DAY_THEN_TOP);
    }
    return failures;
}
