// The key chain file: reader, writer, setters and the "-keys" listing.
#include "foundation/keychain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/aes.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/joinpath.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/settings.h"
#include "foundation/storage_methods.h"
#include "foundation/text.h"

namespace {

constexpr size_t kFieldSize = sizeof(ProtectedField);  // 513
constexpr int kSlotsInFile = 8;                         // slot 0 and the seven slot records
// The first four bytes are the type and the slot count, 16 bits each. From here the single fields
// follow one another without gaps, so the computer's is at 4 + 513 = 517.
constexpr size_t kOffAccount = 4;
constexpr size_t kOffComputer = kOffAccount + kFieldSize;
constexpr size_t kOffDomain = kOffComputer + kFieldSize;
constexpr size_t kOffReserved = kOffDomain + kFieldSize;
constexpr size_t kOffEKey = kOffReserved + kFieldSize;
constexpr size_t kOffShareKey = kOffEKey + kFieldSize;
constexpr size_t kOffSmtpPassword = kOffShareKey + kFieldSize;
constexpr size_t kOffSqlUser = kOffSmtpPassword + kFieldSize;
constexpr size_t kOffSqlPass = kOffSqlUser + kFieldSize;
constexpr size_t kOffKeypass = kOffSqlPass + kFieldSize;
constexpr size_t kOffPortals = kOffKeypass + kFieldSize;
// Five 16-bit numbers come first, then the protected host.
constexpr size_t kPortalSize = 5 * 2 + kFieldSize;  // 523
constexpr size_t kOffSlots = kOffPortals + PORTAL_COUNT * kPortalSize;
constexpr size_t kLabelUnits = 513;
// Method and two ports (6 bytes), flags (4), the label in 16-bit units (1,026) and four protected
// fields (2,052).
constexpr size_t kSlotSize = 3 * 2 + 4 + kLabelUnits * 2 + 4 * kFieldSize;  // 3,088
// Slot 0 has no record in the file, so seven records follow: 9,318 + 7 * 3,088 = 30,934, where the
// older, shorter form of the file ends.
constexpr size_t kOffLockGUI = kOffSlots + (SLOT_COUNT - 1) * kSlotSize;

// These pin the layout on disk: a change of the field size, PORTAL_COUNT or SLOT_COUNT would move
// the offsets and misread the key chains already written, so it stops the build here.
static_assert(kOffPortals == 5134 && kOffSlots == 9318 && kOffLockGUI == KEYCHAIN_OLD_FILE_SIZE,
              "key chain layout");
static_assert(kOffLockGUI + 2 == KEYCHAIN_FILE_SIZE, "key chain layout");

constexpr size_t kValueMax = 512;  // setter texts are cut to this many bytes

// Little-endian fields of the file image.
uint16_t getU16(const unsigned char* p) {
    // Put together byte by byte, so neither the machine's byte order nor the alignment of p
    // matters: 0x34 0x12 gives 0x1234.
    return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t getU32(const unsigned char* p) {
    // Widened before the shift: a top byte of 0x80 or more shifted by 24 as a signed int would run
    // into the sign bit.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void putU16(unsigned char* p, uint16_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
void putU32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
void getField(const unsigned char* p, ProtectedField* f) {
    // The record can be copied whole because it is asserted to be 513 bytes, the length byte and
    // the data without padding.
    memcpy(f, p, kFieldSize);
}
void putField(unsigned char* p, const ProtectedField& f) {
    memcpy(p, &f, kFieldSize);
}

// An identity field read under the key material it was written with gives
// back a text of exactly its stored length that can name a folder; under
// any other key material the bytes are noise, which passes this for all
// three fields only by a chance too small to matter.
bool decryptsToName(const EngineSettings* ctx, const ProtectedField& field, std::string* text) {
    *text = DecryptProtectedField(ctx, &field);
    // A field that was never set passes; readKeyChainFile then leaves the name it already has.
    if (field.length == 0) return true;
    int64_t bad = 0;
    return text->size() == field.length && isValidUTF8(*text, &bad) && isPlainName(*text);
}

// Reads exactly `n` bytes at `offset`; false on an error or a short read.
bool readAt(int fd, unsigned char* buf, size_t n, off_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t k = pread(fd, buf + done, n - done, offset + (off_t)done);
        // A read broken off by a signal is tried again; 0 bytes mean that the file ended before n
        // were there, which counts as a failure.
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += (size_t)k;
    }
    return true;
}

// Closes the descriptor on whichever return readKeyChainFile takes.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// Offsets within a record: method 0, data port 2, registration port 4, flags 6, label 10, and the
// protected fields from 10 + 1,026 = 1,036. copySlotToImage must keep the same order.
void copySlotFromImage(EngineSettings* settings, EngineIdentity* identity, const unsigned char* p, int slot) {
    settings->rmethod[slot] = getU16(p);
    settings->rdataport[slot] = getU16(p + 2);
    settings->rregport[slot] = getU16(p + 4);
    settings->rflags[slot] = getU32(p + 6);
    const unsigned char* label = p + 10;
    std::string name;
    // At most 512 units are read; the last of the 513 is left for the terminator.
    for (size_t u = 0; u < kLabelUnits - 1; u++) {
        uint16_t unit = getU16(label + 2 * u);
        if (unit == 0) break;
        // The low byte undoes the sign extension of the writer: the byte 0xC3 is stored as 0xFFC3
        // and comes back as 0xC3.
        name += (char)(unit & 0xFF);
    }
    settings->rname[slot] = name;
    const unsigned char* fields = label + kLabelUnits * 2;
    getField(fields, &identity->raccount[slot]);
    getField(fields + kFieldSize, &identity->rpass[slot]);
    getField(fields + 2 * kFieldSize, &identity->rhostfqdn[slot]);
    getField(fields + 3 * kFieldSize, &identity->rregfqdn[slot]);
}

void copySlotToImage(const EngineSettings* settings, const EngineIdentity* identity, unsigned char* p, int slot) {
    putU16(p, settings->rmethod[slot]);
    putU16(p + 2, settings->rdataport[slot]);
    putU16(p + 4, settings->rregport[slot]);
    putU32(p + 6, settings->rflags[slot]);
    unsigned char* label = p + 10;
    const std::string& name = settings->rname[slot];
    // A longer name is cut at 512 bytes. The terminating zero is not written: it is there because
    // the image starts out filled with zeros.
    for (size_t u = 0; u < name.size() && u < kLabelUnits - 1; u++)
        putU16(label + 2 * u, (uint16_t)(int16_t)(signed char)name[u]);  // sign-extended, as stored
    unsigned char* fields = label + kLabelUnits * 2;
    // Account, password, host, registration host: the order copySlotFromImage reads them in.
    // Swapping two would put one credential in the place of another without an error.
    putField(fields, identity->raccount[slot]);
    putField(fields + kFieldSize, identity->rpass[slot]);
    putField(fields + 2 * kFieldSize, identity->rhostfqdn[slot]);
    putField(fields + 3 * kFieldSize, identity->rregfqdn[slot]);
}

void copyPortalFromImage(EngineSettings* settings, EngineIdentity* identity, const unsigned char* p, int i) {
    settings->portalProtocol[i] = getU16(p);
    settings->portalPort[i] = getU16(p + 2);
    settings->portalVersion[i] = getU16(p + 4);
    settings->portalVerifyPeer[i] = getU16(p + 6);
    settings->portalVerifyHost[i] = getU16(p + 8);
    getField(p + 10, &identity->portalHost[i]);
}

// The mirror of copyPortalFromImage: five numbers at offsets 0 to 8, the host at 10.
void copyPortalToImage(const EngineSettings* settings, const EngineIdentity* identity, unsigned char* p, int i) {
    putU16(p, settings->portalProtocol[i]);
    putU16(p + 2, settings->portalPort[i]);
    putU16(p + 4, settings->portalVersion[i]);
    putU16(p + 6, settings->portalVerifyPeer[i]);
    putU16(p + 8, settings->portalVerifyHost[i]);
    putField(p + 10, identity->portalHost[i]);
}

std::string localStamp() {
    time_t now = time(nullptr);
    struct tm t;
    // The caller's own buffer is filled, so other threads asking for the time do not disturb it.
    localtime_r(&now, &t);
    return strFormat("%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

// Copies the current key chain to <folder>/<name>YYYYMMDD-HHMMSS.key with
// its times. A copy made earlier in the same second is kept: it holds the
// older state.
void makeDatedCopy(const EngineSettings* ctx, const char* path) {
    struct stat st;
    // With no key chain there yet, as at the first write, there is nothing to copy.
    if (stat(path, &st) != 0) return;
    std::string copy = folderOf(path) + "/" + ctx->brand + localStamp() + ".key";
    if (fileExists(copy.c_str())) return;
    std::string data;
    bool copied = readWholeFile(path, &data) && writeSecretFileAtomically(copy.c_str(), data);
    // The bytes are wiped from memory whether or not the copy was made.
    OPENSSL_cleanse(data.data(), data.size());
    // A failed copy is only a Warning: writeKeyChainFile goes on and replaces the key chain
    // without it.
    if (!copied) {
        logMessage(path, LOG_WARNING, "Unable to copy key chain file [%s] to [%s]", path, copy.c_str());
        return;
    }
    // The copy gets the times of the file it was made from, so it shows when that state was
    // written and not when it was copied.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, copy.c_str(), times, 0);
}

// One leading quote and every trailing quote go; the text is cut to 512
// bytes.
std::string unquoted(const char* text) {
    // Null counts as empty. The two ends differ: ""abc"" with doubled quotes becomes "abc with one
    // quote left in front.
    std::string s = text ? text : "";
    if (!s.empty() && (s[0] == '\'' || s[0] == '"')) s.erase(0, 1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.pop_back();
    if (s.size() > kValueMax) s.resize(kValueMax);
    return s;
}

// The protected form of a text, or false when it does not fit.
bool protect(const EngineSettings* ctx, const std::string& text, ProtectedField* out) {
    return setProtectedField(ctx, out, text.c_str()) == 0;
}

size_t characterCount(const char* text) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter counts as one.
    for (const char* p = text; *p; p++)
        if (((unsigned char)*p & 0xC0) != 0x80) n++;
    return n;
}

// 5 when any slot uses a method of short keys (the legacy method), else 7.
long minimumKeyLength(const EngineSettings* ctx) {
    // Slot 0 is looked at too, and a method without a row of facts does not lower the minimum.
    for (uint16_t method : ctx->rmethod) {
        const StorageMethodFacts* facts = storageMethodFacts(method);
        if (facts && facts->shortKeys) return 5;
    }
    return 7;
}

int storeSlot(EngineSettings* settings, EngineIdentity* identity, int slot, int kind, const KeyChainEntry& entry) {
    // Slot 0 is refused, as it has no record in the file. The refusals are -5 for the slot, -3 for
    // the password and -4 for a text that cannot be protected.
    if (slot < 1 || slot >= SLOT_COUNT) return -5;
    // A method with no row is stored as the usual case: account in lower
    // case, password under the rules.
    const StorageMethodFacts* facts = storageMethodFacts(storageMethodOfKeyChainKind(kind));
    std::string account1 = unquoted(entry.account);
    std::string password = unquoted(entry.value);
    if (!(facts && facts->accountKeepsCase))
        for (char& c : account1) c = (char)tolower((unsigned char)c);
    bool rules = facts ? facts->passwordRules : true;
    // An empty account leaves the password unchecked, so a slot can be stored without a login. The
    // minimum length comes from the methods the slots have before this call, since the new one is
    // set last.
    if (rules && !account1.empty() && !checkPasswordRules(password.c_str(), minimumKeyLength(settings), 32))
        return -3;

    // All four texts are protected into locals before the records are touched, so a refusal leaves
    // the slot as it was.
    ProtectedField hostField, accountField, passwordField, regField;
    if (!protect(settings, unquoted(entry.host), &hostField) || !protect(settings, account1, &accountField) ||
        !protect(settings, password, &passwordField) || !protect(settings, unquoted(entry.value2), &regField))
        return -4;

    settings->rname[slot] = unquoted(entry.label);
    identity->rhostfqdn[slot] = hostField;
    identity->raccount[slot] = accountField;
    identity->rpass[slot] = passwordField;
    identity->rregfqdn[slot] = regField;
    // Read as a decimal number; a text without one gives 0.
    settings->rflags[slot] = (uint32_t)strtoul(unquoted(entry.flags).c_str(), nullptr, 10);
    settings->rdataport[slot] = (uint16_t)entry.dataPort;
    settings->rregport[slot] = (uint16_t)entry.regPort;
    settings->rmethod[slot] = (uint16_t)storageMethodOfKeyChainKind(kind);
    return 0;
}

// A key chain temporary left longer than any write takes.
constexpr time_t STALE_TEMPORARY_SECONDS = 300;

bool isDigits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "YYYYMMDD-HHMMSS", the stamp in a dated copy's name.
constexpr size_t COPY_STAMP_LENGTH = 15;
// Eight digits, "-", six digits. As the size is tested first, the positions after it exist; the
// digits need not form a real date.
bool isCopyStamp(std::string_view text) {
    return text.size() == COPY_STAMP_LENGTH && isDigits(text.substr(0, 8)) && text[8] == '-' &&
           isDigits(text.substr(9, 6));
}

// ".<brand>.key.XXXXXX" or ".<brand>YYYYMMDD-HHMMSS.key.XXXXXX", the six
// letters and digits of a temporary name.
bool isKeyChainTemporaryName(std::string_view name, const std::string& brand) {
    // The leading dot is what sets a temporary apart from the key chain and its dated copies.
    std::string head = "." + brand;
    if (name.substr(0, head.size()) != head) return false;
    std::string_view rest = name.substr(head.size());
    // 26 = a stamp of 15 and the 11 characters of ".key.XXXXXX". With the stamp taken off, both
    // forms end in the same test.
    if (rest.size() == 26) {
        if (!isCopyStamp(rest.substr(0, COPY_STAMP_LENGTH))) return false;
        rest = rest.substr(COPY_STAMP_LENGTH);
    }
    if (rest.size() != 11 || rest.substr(0, 5) != ".key.") return false;
    for (char c : rest.substr(5))
        if (!isalnum((unsigned char)c)) return false;
    return true;
}

bool keyChainIsWhole(const EngineSettings* settings) {
    struct stat st;
    std::string path = keyChainPath(settings);
    // lstat does not follow a symbolic link, so a link at the name does not count as a whole key
    // chain. Beyond that only the size is judged, not the contents.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ((size_t)st.st_size == KEYCHAIN_FILE_SIZE || (size_t)st.st_size == KEYCHAIN_OLD_FILE_SIZE);
}

// Removes the entry when it is a temporary no live write holds (see
// removeStaleKeyChainTemporaries). True when it was removed.
bool removeIfLeftOver(int folderFd, const char* name, time_t now) {
    struct stat before;
    // Only a plain file with a single name, owned by the user this process acts as and unchanged
    // for at least 300 seconds, is a candidate; a younger one may belong to a write still going
    // on.
    if (fstatat(folderFd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
        before.st_nlink != 1 || before.st_uid != geteuid() || now - before.st_mtime < STALE_TEMPORARY_SECONDS)
        return false;
    // O_NONBLOCK keeps the open from waiting should a FIFO have taken the name since the check
    // above.
    FdHolder file{openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat held;
    // A lock held elsewhere means a writer is still at work, so the file stays. Device and inode
    // are compared because the name may have been given to another file between the check and the
    // open.
    if (file.fd < 0 || flock(file.fd, LOCK_EX | LOCK_NB) != 0 || fstat(file.fd, &held) != 0 ||
        held.st_dev != before.st_dev || held.st_ino != before.st_ino)
        return false;
    // Done while the lock taken above is still held, so a writer that locks its temporary cannot
    // start on it in between.
    return unlinkat(folderFd, name, 0) == 0;
}

// The key chain keeps lockGUI in 16 bits: a value that is no lock level
// keeps the strictest lock, and says so. Its 0 sets no lock: the settings
// file gives it then, and a key chain read again into loaded settings (to
// check a password against it) leaves the lock they hold.
void takeGuiLock(EngineSettings* settings, const char* path, unsigned stored) {
    if (stored == 0) return;
    settings->lockGUISource = GUI_LOCK_OF_KEY_CHAIN;
    // A number that guiLockLevel does not give back unchanged is no lock level.
    if (guiLockLevel((int)stored) == (int)stored) {
        settings->lockGUI = (int)stored;
        return;
    }
    keepStrictestGuiLock(settings, path,
                         strFormat("The key chain file [%s] holds the GUI lock %u, which is no lock level [0..2]; the "
                                   "strictest lock, %d, is kept; %s",
                                   path, stored, GUI_LOCK_STRICTEST, guiLockChangeHint(settings).c_str()));
}

// The lock a write of the key chain stores: the settings' own, but for
// one kept for what could not be read, which the key chain does not hold
// (it holds none then).
uint16_t keyChainGuiLock(const EngineSettings* settings) {
    switch (settings->lockGUISource) {
    case GUI_LOCK_KEPT_UNREAD:
        // takeGuiLock reads 0 as no lock, so a strictness kept just for want of a readable value
        // does not become lasting by being stored.
        return 0;
    case GUI_LOCK_AS_SET:
    case GUI_LOCK_OF_KEY_CHAIN:
    case GUI_LOCK_OF_SETTINGS_FILE:
        // A lock the settings file gave is stored too; from the next read on it comes from the key
        // chain.
        return (uint16_t)settings->lockGUI;
    }
    return (uint16_t)settings->lockGUI;
}

}  // namespace

std::string keyChainPath(const EngineSettings* ctx) {
    return ctx->path + "/" + ctx->brand + ".key";
}

bool isDatedKeyChainName(std::string_view name, const std::string& brand) {
    const std::string_view suffix = ".key";
    // The exact length is tested first; it keeps the substr positions after it within the name,
    // where one past the end would throw.
    return name.size() == brand.size() + COPY_STAMP_LENGTH + suffix.size() && name.substr(0, brand.size()) == brand &&
           isCopyStamp(name.substr(brand.size(), COPY_STAMP_LENGTH)) &&
           name.substr(brand.size() + COPY_STAMP_LENGTH) == suffix;
}

int readForeignKeyChain(const ForeignKeyChain& foreign) {
    // Copied before the read, because readKeyChainFile decrypts the names with foreign.settings
    // and not with the own settings.
    foreign.settings->brand = foreign.own->brand;
    foreign.settings->portablekey = foreign.own->portablekey;
    return readKeyChainFile(foreign.settings, foreign.identity, foreign.path);
}

// Gives 0 or a negative code. A file that cannot be opened is reported by -50 alone, without a log
// line; the later failures log a fatal line. Until the three names have decrypted, neither record
// is changed, so a failed read leaves both as they were.
int readKeyChainFile(EngineSettings* settings, EngineIdentity* identity, const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -50;
    FdCloser closer{fd};

    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 2) {
        logMessage(path, LOG_FATAL, "key chain file [%s] is too small or could not access it", path);
        return -51;
    }
    // Kept within long, which may be narrower than the file size type.
    long size = st.st_size > (off_t)LONG_MAX ? LONG_MAX : (long)st.st_size;

    // Full length and zeros from the start: whatever a shorter file lacks then reads as empty
    // fields, ports of 0 and no GUI lock.
    std::string image(KEYCHAIN_FILE_SIZE, '\0');
    unsigned char* img = (unsigned char*)image.data();
    if (!readAt(fd, img, 2, 0)) {
        logMessage(path, LOG_FATAL, "encountered when reading key chain file [%s]", path);
        return -52;
    }
    uint16_t type = getU16(img);
    if (type != 0) {
        logMessage(path, LOG_FATAL, "encountered when reading key chain file [%s], unknown type (%u)", path, type);
        return -53;
    }
    if (!readAt(fd, img + 2, 2, 2)) {
        logMessage(path, LOG_FATAL, "encountered when reading key chain file [%s]", path);
        return -54;
    }
    int count = getU16(img + 2);

    // The older size, two bytes shorter for want of the GUI lock, is taken without a Warning.
    // Other short files, or a count below 8, are warned of and still read.
    if (count < kSlotsInFile || (size <= (long)KEYCHAIN_FILE_SIZE - 1 && size != (long)KEYCHAIN_OLD_FILE_SIZE))
        logMessage(path, LOG_WARNING,
                   "Key chain file [%s] is too small for this version of software (%d < %d) OR (%ld < %ld), "
                   "proceeding anyways with fewer keys...",
                   path, count, kSlotsInFile, size, (long)KEYCHAIN_FILE_SIZE);
    // Only a file longer than the older size carries anything of the GUI lock.
    bool biggerThanOld = size > (long)KEYCHAIN_OLD_FILE_SIZE;
    if (size > (long)KEYCHAIN_FILE_SIZE || count > kSlotsInFile) {
        logMessage(path, LOG_WARNING,
                   "Key chain file file [%s] is too big for this version of software (%d > %d) OR (%ld > %ld), "
                   "proceeding anyways with keys I understand...",
                   path, count, kSlotsInFile, size, (long)KEYCHAIN_FILE_SIZE);
        count = kSlotsInFile;
        // Bytes past the known layout are not read; without this cut the read below would run over
        // the end of the image.
        if (size > (long)KEYCHAIN_FILE_SIZE) size = (long)KEYCHAIN_FILE_SIZE;
    }
    // The first four bytes are in the image already. Fewer bytes than fstat promised, say after
    // the file was cut meanwhile, end the read with -55.
    if (size > 4 && !readAt(fd, img + 4, (size_t)size - 4, 4)) {
        logMessage(path, LOG_FATAL, "encountered when reading key chain file [%s]", path);
        return -55;
    }

    // The identity is checked before anything of the file reaches the
    // records: a key chain that does not decrypt would otherwise send the
    // run's data into an account folder with a name of noise.
    ProtectedField names[3];
    // Kept in locals until all three have been checked.
    getField(img + kOffAccount, &names[0]);
    getField(img + kOffComputer, &names[1]);
    getField(img + kOffDomain, &names[2]);
    std::string account, computer, domain;
    if (!decryptsToName(settings, names[0], &account) || !decryptsToName(settings, names[1], &computer) ||
        !decryptsToName(settings, names[2], &domain)) {
        logMessage(path, LOG_FATAL,
                   "key chain file [%s] does not decrypt with the key material of this installation (was "
                   "keymaterialfiller or the engine name changed?); nothing is stored with it",
                   path);
        return KEYCHAIN_UNDECIPHERABLE;
    }
    identity->EAccount = names[0];
    identity->EComputer = names[1];
    identity->EDomain = names[2];
    // An empty name does not clear the one the record holds, though its protected field has been
    // replaced above.
    if (!account.empty()) identity->account = account;
    if (!computer.empty()) identity->computer = computer;
    if (!domain.empty()) identity->domain = domain;

    getField(img + kOffReserved, &identity->keyChainReserved);
    getField(img + kOffEKey, &identity->EKey);
    getField(img + kOffShareKey, &identity->ShareKey);
    getField(img + kOffSmtpPassword, &identity->smtp_password);
    getField(img + kOffSqlUser, &identity->sql_user);
    getField(img + kOffSqlPass, &identity->sql_pass);
    getField(img + kOffKeypass, &identity->keypass);
    // The portals are taken whatever the count says; that number governs the slot records alone.
    for (int i = 0; i < PORTAL_COUNT; i++)
        copyPortalFromImage(settings, identity, img + kOffPortals + i * kPortalSize, i);
    // A count of 0 or 1 names no slot record.
    for (int slot = 1; slot < count && slot < SLOT_COUNT; slot++)
        copySlotFromImage(settings, identity, img + kOffSlots + (slot - 1) * kSlotSize, slot);
    if (biggerThanOld) takeGuiLock(settings, path, getU16(img + kOffLockGUI));
    return 0;
}

// Builds the whole file anew from the two records and takes nothing over from the file on disk.
// Both must therefore have been loaded first: a credential missing from them is written as empty.
int writeKeyChainFile(const EngineSettings* settings, const EngineIdentity* identity, const char* path, int code,
                      int portalFlag) {
    (void)code;
    (void)portalFlag;
    // The zeros matter: they end the labels and fill what no field covers.
    std::string image(KEYCHAIN_FILE_SIZE, '\0');
    unsigned char* img = (unsigned char*)image.data();
    putU16(img, 0);
    // The count includes slot 0, though only seven slot records follow.
    putU16(img + 2, kSlotsInFile);
    putField(img + kOffAccount, identity->EAccount);
    putField(img + kOffComputer, identity->EComputer);
    putField(img + kOffDomain, identity->EDomain);
    putField(img + kOffReserved, identity->keyChainReserved);
    putField(img + kOffEKey, identity->EKey);
    putField(img + kOffShareKey, identity->ShareKey);
    putField(img + kOffSmtpPassword, identity->smtp_password);
    putField(img + kOffSqlUser, identity->sql_user);
    putField(img + kOffSqlPass, identity->sql_pass);
    putField(img + kOffKeypass, identity->keypass);
    for (int i = 0; i < PORTAL_COUNT; i++)
        copyPortalToImage(settings, identity, img + kOffPortals + i * kPortalSize, i);
    // Slot 1 goes into the first record. The name, method and ports of slot 0 are not kept in this
    // file.
    for (int slot = 1; slot < SLOT_COUNT; slot++)
        copySlotToImage(settings, identity, img + kOffSlots + (slot - 1) * kSlotSize, slot);
    putU16(img + kOffLockGUI, keyChainGuiLock(settings));

    // Made before the write, while the path still holds the state about to be replaced.
    makeDatedCopy(settings, path);
    bool written = writeSecretFileAtomically(path, image);
    // Wiped before the result is looked at, so that a failed write leaves no image in memory
    // either.
    OPENSSL_cleanse(image.data(), image.size());
    if (!written) {
        logMessage(path, LOG_ERROR, "Unable to write key chain file [%s]", path);
        return -1;
    }
    return 0;
}

// Returns 1 when the text is allowed and 0 when not, the other way round from the setters, where 0
// is success. The reason for a refusal goes to standard output.
int checkPasswordRules(const char* text, long minLength, long maxLength) {
    const char* t = text ? text : "";
    // Characters and not bytes are counted: 32 two-byte letters pass a maximum of 32 although they
    // take 64 bytes.
    long n = (long)characterCount(t);
    if (n < minLength || n > maxLength) {
        printf("Password must be between %ld and %ld characters long.\n", minLength, maxLength);
        fflush(stdout);
        return 0;
    }
    for (const char* p = t; *p; p++) {
        // The loop ends before the closing NUL, which strchr would otherwise find in the list as a
        // match.
        if (strchr("\"'\\`|", *p)) {
            printf("Illegal character [%c] found in password.\n", *p);
            fflush(stdout);
            return 0;
        }
    }
    return 1;
}

int checkEncryptionKeyRules(const EngineSettings* settings, const char* value) {
    // Stripped of its quotes as storeCredential does it, so the text checked here is the text that
    // would be stored.
    std::string given = unquoted(value);
    int allowed = checkPasswordRules(given.c_str(), minimumKeyLength(settings), 32);
    OPENSSL_cleanse(given.data(), given.size());
    return allowed;
}

namespace {

// Sets the credential in the records; 0 or the refusal of
// setKeyChainValue.
int storeCredential(EngineSettings* settings, EngineIdentity* identity, int code, KeyChainCredential kind,
                    const KeyChainEntry& entry) {
    std::string v = unquoted(entry.value);
    // The protected forms are made here first and copied once all of a kind have succeeded, so a
    // pair such as the SQL login changes together or not at all.
    ProtectedField a, b, c;
    switch (kind) {
    case KEYCHAIN_SMTP_PASSWORD:
        if (!protect(settings, v, &a)) return -4;
        identity->smtp_password = a;
        return 0;
    case KEYCHAIN_SHARE_KEY:
        // The minimum is 7 here whatever the slots' methods are, unlike the encryption key's.
        if (!checkPasswordRules(v.c_str(), 7, 32)) return -2;
        if (!protect(settings, v, &a)) return -4;
        identity->ShareKey = a;
        return 0;
    case KEYCHAIN_SQL:
        // The user comes in value, the password in value2.
        if (!protect(settings, v, &a) || !protect(settings, unquoted(entry.value2), &b)) return -4;
        identity->sql_user = a;
        identity->sql_pass = b;
        return 0;
    case KEYCHAIN_IDENTITY:
        // The entry's host carries the computer and its value the domain. Only the protected forms
        // change: account, computer and domain in plain text stay as they are in the record, and
        // readKeyChainFile fills them from the file.
        if (!protect(settings, unquoted(entry.host), &a) || !protect(settings, unquoted(entry.account), &b) ||
            !protect(settings, v, &c))
            return -4;
        identity->EComputer = a;
        identity->EAccount = b;
        identity->EDomain = c;
        return 0;
    case KEYCHAIN_MASTER_KEY:
        // No password rules are applied to this one.
        if (!protect(settings, v, &a)) return -4;
        identity->keypass = a;
        return 0;
    case KEYCHAIN_EKEY:
        // For this kind code is a slot number: the slot whose method becomes the local one below.
        // The other kinds do not look at it.
        if (code < 0 || code >= SLOT_COUNT) return -5;
        // Checked before the method is changed, so the minimum length follows the methods the
        // slots have now.
        if (!checkPasswordRules(v.c_str(), minimumKeyLength(settings), 32)) return -1;
        if (!protect(settings, v, &a)) return -4;
        identity->EKey = a;
        settings->rmethod[code] = METHOD_LOCAL;
        return 0;
    }
    // Reached by a kind that is none of the cases above; nothing has been changed then.
    return KEYCHAIN_NO_SUCH_ENTRY;
}

}  // namespace

int setKeyChainValue(EngineSettings* settings, EngineIdentity* identity, int code, KeyChainCredential kind,
                     const KeyChainEntry& entry) {
    // The record is changed first and the file written after it. A refusal leaves both alone, but
    // a failed write does not undo the change in the records.
    int rc = storeCredential(settings, identity, code, kind, entry);
    if (rc != 0) return rc;
    std::string path = keyChainPath(settings);
    return writeKeyChainFile(settings, identity, path.c_str(), code, 0);
}

int setKeyChainSlot(EngineSettings* settings, EngineIdentity* identity, int slot, int kind,
                    const KeyChainEntry& entry) {
    // As in setKeyChainValue, a refused slot never reaches the file.
    int rc = storeSlot(settings, identity, slot, kind, entry);
    if (rc != 0) return rc;
    std::string path = keyChainPath(settings);
    return writeKeyChainFile(settings, identity, path.c_str(), slot, 0);
}

bool keyChainImageEncryptionKey(const std::vector<uint8_t>& image, ProtectedField* field) {
    // The image need only reach the end of the key's field, 2,056 + 513 = 2,569 bytes, so one cut
    // off after that still gives its key. The field comes out protected as it is stored.
    if (image.size() < kOffEKey + kFieldSize || getU16(image.data()) != 0) return false;
    getField(image.data() + kOffEKey, field);
    return true;
}

bool keyChainWithIdentityAndKeyOf(std::string* image, const EngineIdentity& taken) {
    if (image->size() < kOffEKey + kFieldSize || getU16((const unsigned char*)image->data()) != 0) return false;
    unsigned char* img = (unsigned char*)image->data();
    // The four fields are copied in their protected form and not encrypted anew, so they must have
    // been made under the key material the image will be read with. The rest of the image, its
    // other credentials included, stays as it was.
    putField(img + kOffAccount, taken.EAccount);
    putField(img + kOffComputer, taken.EComputer);
    putField(img + kOffDomain, taken.EDomain);
    putField(img + kOffEKey, taken.EKey);
    return true;
}

bool isInstalledEncryptionKey(const EngineSettings* settings, const EngineIdentity* identity, const char* value) {
    std::string given = unquoted(value);
    std::string installed = DecryptProtectedField(settings, &identity->EKey);
    // The lengths are compared first, because CRYPTO_memcmp reads the same number of bytes from
    // both; its time does not depend on where they differ. An empty value matches when no key is
    // installed.
    bool same = given.size() == installed.size() && CRYPTO_memcmp(given.data(), installed.data(), given.size()) == 0;
    OPENSSL_cleanse(given.data(), given.size());
    OPENSSL_cleanse(installed.data(), installed.size());
    return same;
}

const char* changedIdentityPart(const EngineIdentity* identity, const KeyChainEntry& entry) {
    const struct {
        const char* part;
        std::string given;
        const std::string& current;
    } parts[] = {{"account", unquoted(entry.account), identity->account},
                 {"computer", unquoted(entry.host), identity->computer},
                 {"domain", unquoted(entry.value), identity->domain}};
    // Tried in the order account, computer, domain, and the first that differs is named. Case does
    // not count: "PC1" and "pc1" are the same computer.
    for (const auto& p : parts)
        if (p.given.size() != p.current.size() || strcasecmp(p.given.c_str(), p.current.c_str()) != 0) return p.part;
    return nullptr;
}

// Only protects the value: the rules for length and characters are checkEncryptionKeyRules's to
// apply.
bool protectedEncryptionKey(const EngineSettings* ctx, const char* value, ProtectedField* out) {
    std::string given = unquoted(value);
    bool made = protect(ctx, given, out);
    OPENSSL_cleanse(given.data(), given.size());
    return made;
}

int write_portal(EngineSettings* settings, EngineIdentity* identity, int portal, int protocol, int port,
                 int version, const char* host, int verifyPeer, int verifyHost) {
    if (portal < 0 || portal >= PORTAL_COUNT) return -5;
    std::string h = host ? host : "";
    // A quoted host loses its opening quote and its last character.
    if (!h.empty() && (h[0] == '\'' || h[0] == '"')) h = h.size() >= 2 ? h.substr(1, h.size() - 2) : "";
    if (h.size() > kValueMax) h.resize(kValueMax);
    ProtectedField field;
    // Protected before any field of the portal changes, so a host that is refused leaves the old
    // definition whole.
    if (!protect(settings, h, &field)) return -4;
    identity->portalHost[portal] = field;
    settings->portalProtocol[portal] = (uint16_t)protocol;
    settings->portalPort[portal] = (uint16_t)port;
    settings->portalVersion[portal] = (uint16_t)version;
    settings->portalVerifyPeer[portal] = (uint16_t)verifyPeer;
    settings->portalVerifyHost[portal] = (uint16_t)verifyHost;
    std::string path = keyChainPath(settings);
    return writeKeyChainFile(settings, identity, path.c_str(), portal, 1);
}

void dumpKeyChain(const EngineSettings* settings, const EngineIdentity* identity, int withSecrets) {
    // Prints the same headings with empty values and fixed zeros, and reads nothing from the
    // records.
    if (!withSecrets) {
        printf("[Local]\nname = \nencyptionKey = \nshareKey = \nsmtp = \n[Remote]\nslots = %d\nused = 0\n",
               kSlotsInFile);
        for (int k = 1; k < SLOT_COUNT; k++)
            printf("[%d]\nname = \nmethod = 0\nflags = 0\naccount = \npassword = \nhost = \nregistrationURL = \n", k);
        fflush(stdout);
        return;
    }
    printf("[Local]\n");
    printf("name = %s\n", settings->rname[0].c_str());
    // From here on the credentials go to standard output in plain text.
    printf("encryptionKey = %s\n", DecryptProtectedField(settings, &identity->EKey).c_str());
    printf("shareKey = %s\n", DecryptProtectedField(settings, &identity->ShareKey).c_str());
    printf("smtp = %s\n", DecryptProtectedField(settings, &identity->smtp_password).c_str());
    // "used" is the bit mask of the slots and not their number: slots 1 and 3 in use print 5.
    printf("[Remote]\nslots = %d\nused = %u\n", kSlotsInFile, settings->rindices);
    for (int k = 1; k < SLOT_COUNT; k++) {
        printf("[%d]\n", k);
        printf("name = %s\n", settings->rname[k].c_str());
        printf("method = %u\n", settings->rmethod[k]);
        printf("port  = %u\n", settings->rdataport[k]);
        printf("flags = %u\n", settings->rflags[k]);
        printf("account = %s\n", DecryptProtectedField(settings, &identity->raccount[k]).c_str());
        printf("password = %s\n", DecryptProtectedField(settings, &identity->rpass[k]).c_str());
        printf("host = %s\n", DecryptProtectedField(settings, &identity->rhostfqdn[k]).c_str());
        printf("registrationURL = %s\n", DecryptProtectedField(settings, &identity->rregfqdn[k]).c_str());
    }
    fflush(stdout);
}

int removeStaleKeyChainTemporaries(const EngineSettings* settings) {
    if (!settings || settings->path.empty()) return 0;
    FdHolder folder{open(settings->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // fdopendir takes over the descriptor it is given and closedir closes it; the duplicate keeps
    // folder.fd open for the removals below.
    DIR* listing = folder.fd >= 0 ? fdopendir(dup(folder.fd)) : nullptr;
    if (!listing) return 0;
    // The names are gathered before anything is removed, so the folder does not change while it is
    // being listed.
    std::vector<std::string> found;
    while (struct dirent* entry = readdir(listing))
        if (isKeyChainTemporaryName(entry->d_name, settings->brand)) found.push_back(entry->d_name);
    closedir(listing);
    if (found.empty()) return 0;
    // One check decides for all of them: while the key chain is missing or has an odd size, none
    // is removed.
    if (!keyChainIsWhole(settings)) {
        for (const std::string& name : found)
            logMessage(name.c_str(), LOG_WARNING,
                       "The key chain file [%s] is not whole: [%s], left by a write that could not finish, may hold "
                       "the only copy of its credentials and is kept",
                       keyChainPath(settings).c_str(), joinPath(settings->path, name).c_str());
        return 0;
    }
    time_t now = time(nullptr);
    int removed = 0;
    for (const std::string& name : found) {
        // An entry that fails the checks is passed over without a message and can be tried again
        // at a later call.
        if (!removeIfLeftOver(folder.fd, name.c_str(), now)) continue;
        removed++;
        logMessage(nullptr, LOG_DEBUG, "Removed [%s], a key chain temporary left by a write that could not finish",
                   joinPath(settings->path, name).c_str());
    }
    return removed;
}
