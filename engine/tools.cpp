// The tool commands. Words are unquoted by the argument rule unless a
// command says otherwise; secret words are zeroed once used and never
// logged.
#include "engine/tools.h"

#include <openssl/crypto.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/email.h"
#include "catalogue/fsdb.h"
#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/statusdb.h"
#include "catalogue/vaultdb.h"
#include "engine/dispatcher.h"
#include "engine/perftest.h"
#include "engine/usercommands.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/runvalues.h"
#include "foundation/settings.h"
#include "foundation/settings_load.h"
#include "foundation/storage_methods.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/zipfile.h"
#include "storage/firewall.h"
#include "storage/slots.h"
#include "vaults/keycheck.h"
#include "vaults/layout.h"

extern char** environ;

namespace {

constexpr int MAX_PORTAL = 7;
constexpr int MAX_SLOT = 7;
constexpr int SLOT_RANGE_TEXT_MAX = 8;  // the slot message has always named 1..8
constexpr size_t KEY_TEXT_SIZE = 512;
constexpr size_t BRAND_LIMIT = 512;

#define SETTING_REFUSED_TEXT "Error: Unable to update setting. Please check key and value are correct."
#define CONVERSION_TEXT "%s: MSDN error %d encountered in command line conversion to utf8."
#define CONVERSION_NUMBERED_TEXT "%s: MSDN error %d encountered in command line conversion %d to utf8."

// A copy of a secret that is zeroed when it goes.
struct SecretText {
    std::string text;
    SecretText() = default;
    explicit SecretText(std::string t) : text(std::move(t)) {}
    ~SecretText() { clear(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    void clear() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
        text.clear();
    }
    const char* c_str() const { return text.c_str(); }
};

int carriedResult(const CommandRun* run) {
    return (int)run->carried;
}

std::string argumentWord(const CommandRun* run, int position) {
    return unquoteArgument(run->word(position));
}

const char* programPath(const CommandRun* run) {
    return run->words.empty() ? "" : run->words[0].c_str();
}

// Command-line words are UTF-8 on this platform; a word that is not has no
// conversion. 0, or the error number (the text is then left empty).
int convertWord(const std::string& word, std::string* out) {
    out->clear();
    if (!isValidUTF8(word, nullptr)) return EILSEQ;
    if (UnicodeToUTF8(word.c_str(), out) != 0) return ENOMEM;
    return 0;
}

// The end of a run whose word did not convert: an Error line that names
// the program (never the word, which may be a secret), and the context is
// reset.
int conversionFailed(EngineContext* ctx, const CommandRun* run, int err, int wordNumber) {
    if (wordNumber > 0)
        logMessage(nullptr, LOG_ERROR, CONVERSION_NUMBERED_TEXT, programPath(run), err, wordNumber);
    else
        logMessage(nullptr, LOG_ERROR, CONVERSION_TEXT, programPath(run), err);
    freeINI(ctx);
    return ENGINE_UTF8_FAILURE;
}

// Numbers are read as decimals; a negative one counts as too large.
uint32_t unsignedWord(const std::string& word) {
    return (uint32_t)atoi(unquoteArgument(word).c_str());
}

// setKeyChainValue's result for an encryption key its rules refuse.
constexpr int KEY_RULES_REFUSED = -1;

int reportStore(int rc) {
    if (rc != 0) {
        printf(PHRASE_STORE_FAILED, rc);
        fflush(stdout);
    }
    return rc;
}

// One credential of the key chain from the words after the option.
// `numbered`: the conversion error names the word's position.
struct CredentialStore {
    KeyChainCredential code;
    const char* label;
    int words;
    bool numbered;
};

#define KEY_KEPT_TEXT "The encryption key was not changed: "
#define KEY_CATALOGUE_UNREAD_TEXT \
    KEY_KEPT_TEXT "the catalogue could not be read to learn whether files were backed up with the installed key."
#define KEY_UNDECIPHERED_TEXT                                                                                   \
    KEY_KEPT_TEXT "the blocks stored in the local vault do not decipher with it: the files there were backed up " \
                  "with another key, and the files a backup with this key shares with them could never be "       \
                  "restored. The key cannot be changed once backups exist; to use another key, back up into a "   \
                  "new installation."
#define KEY_OF_ANOTHER_INSTALLATION_TEXT                                                                      \
    KEY_KEPT_TEXT "the blocks stored in the local vault do not decipher with it (not one read whole does): the " \
                  "vault holds backups made with another key, and a backup with this key would share their "     \
                  "blocks without being able to read them, or write over them. Give the key those backups were "  \
                  "made with, or give this installation a vault of its own."
#define KEY_IN_USE_TEXT                                                                                              \
    KEY_KEPT_TEXT "files are backed up with the installed key, and the files a backup with another key shares "     \
                  "with them could never be restored. The key cannot be changed once backups exist; to use another " \
                  "key, back up into a new installation."

// The catalogue of the run, or (when the settings load stopped before it
// opened the catalogue) the file it would have opened. 0 or the SQL code.
int catalogueHoldsStoredContents(EngineContext* ctx, bool* holds) {
    if (ctx->fsDb.connection) return holdsStoredContentsFSDB(&ctx->fsDb, holds);
    std::string path = ctx->path + "/fs.db";
    return fileHoldsStoredContentsFSDB(path.c_str(), holds);
}

// An identity whose encryption key is a key given to a tool, to judge
// stored blocks with: the installed key stays in the context. Its key is
// zeroed when it goes.
struct IdentityWithKey {
    EngineIdentity identity;
    bool ok = false;
    IdentityWithKey(const EngineContext* ctx, const std::string& key) : identity(*ctx) {
        ok = protectedEncryptionKey(ctx, key.c_str(), &identity.EKey);
    }
    ~IdentityWithKey() { OPENSSL_cleanse(&identity.EKey, sizeof identity.EKey); }
    IdentityWithKey(const IdentityWithKey&) = delete;
    IdentityWithKey& operator=(const IdentityWithKey&) = delete;
};

// What the key would decipher of the blocks the catalogue names in the
// local vault, which a tool reads where they lie (the remote vaults are
// not reached without the run's tests).
VaultKeyVerdict keyVerdictOnLocalVault(EngineContext* ctx, const std::string& key) {
    if (!localVaultNow(ctx) || !ctx->vaultDb[0].connection) return VAULT_KEY_UNDECIDED;
    IdentityWithKey keyed(ctx, key);
    if (!keyed.ok) return VAULT_KEY_UNDECIDED;
    std::vector<VaultKeyJudgement> judged =
        checkEncryptionKeyAgainstVaults(ctx, {.settings = ctx, .identity = &keyed.identity}, 1u);
    return judged.empty() ? VAULT_KEY_UNDECIDED : judged[0].verdict;
}

// Before any backup, what the key makes of the objects the local vault's
// block folder holds (another installation's, when it was pointed at the
// first one's vault): another key only when none read whole deciphers.
// Objects that do not, among others that do, may be damage: a Warning
// names them, and the next backup's key check settles whose vault it is
// before it stores them again (or leaves the vault out).
bool keyFitsLocalVaultObjects(EngineContext* ctx, const std::string& key) {
    if (!localVaultNow(ctx)) return true;
    IdentityWithKey keyed(ctx, key);
    if (!keyed.ok) return true;
    VaultKeyJudgement judged = judgeVaultBlockFolder(VaultAccess(ctx), 0, vaultKindFolder(ctx, 0, LAYOUT_VAULT),
                                                     {.settings = ctx, .identity = &keyed.identity});
    // Undeciphered objects are damage only where whose vault it is says so:
    // the archived key chain read with the key given, beside the objects.
    ArchivedKeyEvidence archive = ARCHIVE_SAYS_NOTHING;
    if (!judged.undeciphered.empty()) archive = archivedKeyEvidence(ctx, 0, keyed.identity.EKey);
    std::vector<JudgedObject> damaged = damagedObjectsOf(judged, archive);
    for (const JudgedObject& object : damaged)
        logMessage(nullptr, LOG_WARNING,
                   "Block object [%s] of the local vault is damaged: the encryption key deciphers the vault's other "
                   "objects, and not this one. The next backup keeps it aside and stores its block again where "
                   "it judges the vault this key's, as what was read now does (the vault's archived key chain "
                   "holds this key, or this is the only object read that does not decipher); otherwise it leaves "
                   "the vault out and says why.",
                   object.name.c_str());
    return judged.verdict != VAULT_KEY_OF_ANOTHER_KEY;
}

int refuseKeyChange(const char* why) {
    logMessage(nullptr, LOG_ERROR, "%s", why);
    printf("Error: %s\n", why);
    fflush(stdout);
    return ENGINE_KEY_CHANGE_REFUSED;
}

// Blocks already stored were enciphered with the key the installation had
// then, and every later version shares those it finds: under another key
// its unchanged files would no longer restore. So while the catalogue names
// stored versions, a key is stored only when it deciphers the blocks the
// local vault holds (the key they were made with, back in place), and the
// installed key given again changes nothing. Without stored versions, a
// key is refused only when the local vault holds another key's objects (a
// second installation of this computer pointed at the first one's vault),
// none of those read whole deciphering with it: that key, or a vault of
// its own. The key's own rules come first: a key
// that could never be stored is told why, not what the vault holds. True
// when the run ends here (*result: 0 or the refusal); false when the key
// may be stored.
bool keyChangeDecided(EngineContext* ctx, const std::string& key, int* result) {
    if (!checkEncryptionKeyRules(ctx, key.c_str())) {
        *result = reportStore(KEY_RULES_REFUSED);
        return true;
    }
    bool holds = false;
    if (catalogueHoldsStoredContents(ctx, &holds) != 0) {
        *result = refuseKeyChange(KEY_CATALOGUE_UNREAD_TEXT);
        return true;
    }
    if (!holds) {
        if (keyFitsLocalVaultObjects(ctx, key)) return false;
        *result = refuseKeyChange(KEY_OF_ANOTHER_INSTALLATION_TEXT);
        return true;
    }
    if (isInstalledEncryptionKey(ctx, ctx, key.c_str())) {
        *result = 0;
        return true;
    }
    VaultKeyVerdict verdict = keyVerdictOnLocalVault(ctx, key);
    if (verdict == VAULT_KEY_MATCHES) {
        logMessage(nullptr, LOG_INFO, "The encryption key deciphers the blocks stored in the local vault; it is stored");
        return false;
    }
    *result = refuseKeyChange(verdict == VAULT_KEY_OF_ANOTHER_KEY ? KEY_UNDECIPHERED_TEXT : KEY_IN_USE_TEXT);
    return true;
}

#define IDENTITY_KEPT_TEXT "The identity was not changed: "
#define IDENTITY_CATALOGUE_UNREAD_TEXT \
    IDENTITY_KEPT_TEXT "the catalogue could not be read to learn whether files were backed up under the installed identity."
#define IDENTITY_IN_USE_FORMAT                                                                                   \
    IDENTITY_KEPT_TEXT "files are backed up as account [%s], computer [%s], domain [%s], and the vaults keep "  \
                       "them in folders named after these: under another %s no backup would find the stored "  \
                       "blocks and no restore the stored files. The identity cannot be changed once backups "  \
                       "exist; to continue the backups of another computer, take over its history with "       \
                       "-impersonate; to back up under another identity, use a new installation."

// The vaults keep a computer's blocks, databases and archives in folders
// named after its account, domain and computer, and the catalogue's stored
// versions lie in those of the identity they were backed up under: under
// another identity every later backup and restore would look elsewhere.
// So while the catalogue names stored versions, an installation whose key
// chain names its identity keeps it, and the installed identity given
// again changes nothing. Without a stored identity (a first set-up, a key
// chain that was lost) any is taken. True when the run ends here
// (*result: 0 or the refusal); false when the identity may be stored.
bool identityChangeDecided(EngineContext* ctx, const KeyChainEntry& given, int* result) {
    if (ctx->account.empty()) return false;
    const char* part = changedIdentityPart(ctx, given);
    if (!part) {
        *result = 0;
        return true;
    }
    bool holds = false;
    if (catalogueHoldsStoredContents(ctx, &holds) != 0) {
        *result = refuseKeyChange(IDENTITY_CATALOGUE_UNREAD_TEXT);
        return true;
    }
    if (!holds) return false;
    std::string why = strFormat(IDENTITY_IN_USE_FORMAT, quotedInput(ctx->account).c_str(),
                                quotedInput(ctx->computer).c_str(), quotedInput(ctx->domain).c_str(), part);
    *result = refuseKeyChange(why.c_str());
    return true;
}

// The entry the command's words make of the credential.
KeyChainEntry credentialEntry(const CredentialStore& store, const SecretText values[]) {
    switch (store.code) {
    case KEYCHAIN_SQL:  // user password
        return {.label = store.label, .value = values[0].c_str(), .value2 = values[1].c_str()};
    case KEYCHAIN_IDENTITY:  // account computer domain
        return {.label = store.label, .host = values[1].c_str(), .account = values[0].c_str(),
                .value = values[2].c_str()};
    case KEYCHAIN_EKEY:
    case KEYCHAIN_SMTP_PASSWORD:
    case KEYCHAIN_SHARE_KEY:
    case KEYCHAIN_MASTER_KEY:
        return {.label = store.label, .value = values[0].c_str()};
    }
    return {.label = store.label};
}

int storeCredential(EngineContext* ctx, CommandRun* run, const CredentialStore& store) {
    SecretText values[3];
    for (int i = 0; i < store.words; i++) {
        int err = convertWord(run->word(i + 1), &values[i].text);
        if (err != 0) return conversionFailed(ctx, run, err, store.numbered ? i + 1 : 0);
    }
    int decided = 0;
    if (store.code == KEYCHAIN_EKEY && keyChangeDecided(ctx, values[0].text, &decided)) return decided;
    KeyChainEntry entry = credentialEntry(store, values);
    if (store.code == KEYCHAIN_IDENTITY && identityChangeDecided(ctx, entry, &decided)) return decided;
    return reportStore(setKeyChainValue(ctx, ctx, store.code, store.code, entry));
}

// The master key decides whether a tool may go on. The word is zeroed
// once checked.
bool masterKeyAccepted(const EngineContext* ctx, CommandRun* run, int position) {
    SecretText given(argumentWord(run, position));
    bool accepted = checkMasterKey(ctx, ctx, given.c_str()) == 1;
    std::string& word = run->words[(size_t)position + 1];
    OPENSSL_cleanse(word.data(), word.size());
    word.clear();
    return accepted;
}

int wrongMasterKey() {
    printf(PHRASE_WRONG_MASTER_KEY);
    fflush(stdout);
    return ENGINE_WRONG_MASTER_KEY;
}

int reportAccountKeyDecryption(int rc) {
    if (rc == 0)
        printf("decrypted ekey successfully\n");
    else
        printf("failed to decrypted ekey, problem encountered (%d)\n", rc);
    fflush(stdout);
    return rc;
}

// The first differing position of the two decrypted keys, shown as the
// comparison always has: the keys and, when their lengths differ, both as
// hex lines.
void reportKeyDifference(const EngineContext* ctx, const char* runKey, const char* fileKey, size_t at) {
    size_t runLength = strnlen(runKey, KEY_TEXT_SIZE), fileLength = strnlen(fileKey, KEY_TEXT_SIZE);
    if (runLength == fileLength && at <= runLength) {
        printf("ekey char:[%d:%d] [%s] == [%s]\n", (int)at, (int)KEY_TEXT_SIZE, runKey, fileKey);
        if (ctx->portablekey == 0) printf("YOU SHOULD set portablekey=1 in INI file if you get decryption errors\n");
        return;
    }
    printf("ekey char:[%d:%d] [%s] != [%s]\n", (int)at, (int)KEY_TEXT_SIZE, runKey, fileKey);
    printHexLine("INI character ekey", runKey, KEY_TEXT_SIZE);
    printHexLine("input character ekey", fileKey, KEY_TEXT_SIZE);
}

void compareEncryptionKeys(const EngineContext* ctx, const EngineContext* other) {
    char runKey[KEY_TEXT_SIZE + 1] = {}, fileKey[KEY_TEXT_SIZE + 1] = {};
    DecryptProtectedField(ctx, &ctx->EKey, runKey);
    DecryptProtectedField(other, &other->EKey, fileKey);
    size_t at = 0;
    while (at < KEY_TEXT_SIZE && runKey[at] == fileKey[at]) at++;
    if (at == KEY_TEXT_SIZE)
        printf("ekey's match [2]\n");
    else
        reportKeyDifference(ctx, runKey, fileKey, at);
    OPENSSL_cleanse(runKey, sizeof runKey);
    OPENSSL_cleanse(fileKey, sizeof fileKey);
}

// The scratch context gets the run's settings but none of its database
// handles, and loses its credentials again afterwards.
void clearScratchContext(EngineContext* scratch) {
    OPENSSL_cleanse(&scratch->EKey, sizeof scratch->EKey);
    OPENSSL_cleanse(&scratch->keypass, sizeof scratch->keypass);
    *scratch = EngineContext{};
}

int encryptOrDecrypt(EngineContext* ctx, CommandRun* run, int decrypt) {
    std::string source = argumentWord(run, 1), target = argumentWord(run, 2);
    uint64_t count = 0, failed = 0;
    int result = encryptDecryptTree({.settings = ctx, .identity = ctx, .run = ctx}, source.c_str(), target.c_str(), decrypt, &count, &failed);
    // A folder's problems are shown, and end the run, as the number of files
    // that failed; a single file's as its own code.
    if (result == TREE_FILES_FAILED) result = (int)failed;
    long long n = (long long)count;
    if (decrypt) {
        if (result == 0)
            printf("decrypted %lld files\n", n);
        else
            printf("decrypted %lld files, but problem(s) encountered (%d)\n", n, result);
    } else if (ctx->compression != 0) {
        if (result == 0)
            printf("encrypted/compressed %lld files\n", n);
        else
            printf("encrypted/compressed %lld files, but problem(s) encountered (%d)\n", n, result);
    } else {
        if (result == 0)
            printf("encrypted %lld files\n", n);
        else
            printf("encrypted %lld files, but problem(s) encountered (%d)\n", n, result);
    }
    fflush(stdout);
    return result;
}

std::string currentFolderWithSlash() {
    std::string folder(TEXT_LIMIT, '\0');
    if (!getcwd(folder.data(), folder.size())) return "/";
    folder.resize(strlen(folder.c_str()));
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// Closes the handle and rebuilds its file with the database kind's own
// rebuild. A path that is not UTF-8 is left alone.
void reformDatabase(DbHandle* handle, int (*rebuild)(const char* path, int verbose)) {
    std::string path;
    if (handle->path.empty() || convertWord(handle->path, &path) != 0) return;
    closeDbHandle(handle);
    int rc = rebuild(path.c_str(), 1);
    if (rc != 0) logMessage(path.c_str(), LOG_ERROR, "Unable to rebuild database [%s] (step %d failed)", path.c_str(), rc);
}

}  // namespace

// ---- Settings and credentials ----

namespace {

// A value the reader refuses (out of its range, a line break) leaves the
// settings file as it was: the reader's Error named the key and why.
int refuseSetting(EngineContext* ctx, CommandRun* run) {
    printf(SETTING_REFUSED_TEXT "\n");
    fflush(stdout);
    freeINI(ctx);
    destroyLogMutex();
    run->runEnded = true;
    return -1;
}

}  // namespace

namespace {

// The result of a -settings run that wrote the file: the load's, unless
// the load was refused, when the file now written decides: 0 once no
// refused value is left in it (the command mended the last one). The load
// put the refusal on the terminal; this says what became of it.
int settingsWrittenResult(const EngineContext* ctx, const CommandRun* run, const std::string& key) {
    int carried = carriedResult(run);
    if (!isSettingsRefusal(carried)) return carried;
    int kept = refusedSettingsKept(ctx);
    if (kept == 0)
        printf("Setting %s taken: the settings file [%s] refuses no value any more\n", key.c_str(),
               settingsFilePath(ctx).c_str());
    else
        printf("Setting %s taken; %s\n", key.c_str(), keptRefusalsText(ctx).c_str());
    fflush(stdout);
    return kept == 0 ? 0 : -100 - kept;
}

}  // namespace

namespace {

// The GUI's lock lives in the key chain, where it holds over the settings
// file's: it is set there, and the settings file is written without a
// lock of its own, so that the lock is the one set.
int setGuiLockFromCommandLine(EngineContext* ctx, CommandRun* run, const std::string& value) {
    std::string why;
    if (setGuiLockSetting(ctx, ctx, value, &why) != 0) {
        logMessage(nullptr, LOG_ERROR, "lockGUI not changed: %s", why.c_str());
        printf("Error: lockGUI not changed: %s\n", why.c_str());
        return refuseSetting(ctx, run);
    }
    if (writeINI(ctx, ctx) != 0) return refuseSetting(ctx, run);
    printf("Setting lockGUI taken: the key chain [%s] holds the GUI lock %d\n", keyChainPath(ctx).c_str(),
           ctx->lockGUI);
    fflush(stdout);
    return settingsWrittenResult(ctx, run, "lockGUI");
}

}  // namespace

int toolSetSetting(EngineContext* ctx, CommandRun* run) {
    const std::string& key = run->word(1);
    const std::string& value = run->word(2);
    if (isGuiLockSetting(key.c_str())) return setGuiLockFromCommandLine(ctx, run, value);
    int errors = 0, known = 0;
    int accepted = applyINIKey(ctx, key.c_str(), value.c_str(), &errors, "COMMAND_LINE", &known);
    if (accepted == 1 && known && errors == 0 && writeINI(ctx, ctx) == 0)
        return settingsWrittenResult(ctx, run, settingName(key.c_str()));
    return refuseSetting(ctx, run);
}

int toolSetUserFields(EngineContext* ctx, CommandRun* run) {
    ctx->userfirstname = argumentWord(run, 1);
    ctx->userlastname = argumentWord(run, 2);
    ctx->userphone = argumentWord(run, 3);
    ctx->useremail = argumentWord(run, 4);
    ctx->organization = argumentWord(run, 5);
    ctx->billcode = argumentWord(run, 6);
    std::string backupkeys = argumentWord(run, 7);
    if (atoi(backupkeys.c_str()) != -1) {
        int errors = 0, known = 0;
        applyINIKey(ctx, "backupkeys", backupkeys.c_str(), &errors, "COMMAND_LINE", &known);
        if (errors != 0) return refuseSetting(ctx, run);
    }
    int rc = writeINI(ctx, ctx);
    if (rc != 0) {
        printf("problem(s) encountered writing INI (%d)\n", rc);
        fflush(stdout);
        return rc;
    }
    return 0;
}

int toolStoreEncryptionKey(EngineContext* ctx, CommandRun* run) {
    return storeCredential(ctx, run, {KEYCHAIN_EKEY, "Local", 1, true});
}

int toolStoreMasterKey(EngineContext* ctx, CommandRun* run) {
    return storeCredential(ctx, run, {KEYCHAIN_MASTER_KEY, "", 1, true});
}

int toolStoreSmtpPassword(EngineContext* ctx, CommandRun* run) {
    return storeCredential(ctx, run, {KEYCHAIN_SMTP_PASSWORD, "", 1, false});
}

int toolStoreShareKey(EngineContext* ctx, CommandRun* run) {
    return storeCredential(ctx, run, {KEYCHAIN_SHARE_KEY, "", 1, false});
}

int toolStoreSqlCredentials(EngineContext* ctx, CommandRun* run) {
    return storeCredential(ctx, run, {KEYCHAIN_SQL, "Local", 2, true});
}

int toolStoreIdentity(EngineContext* ctx, CommandRun* run) {
    return storeCredential(ctx, run, {KEYCHAIN_IDENTITY, "", 3, true});
}

int toolStorePortal(EngineContext* ctx, CommandRun* run) {
    const std::string &portalWord = run->word(1), &protocolWord = run->word(2), &hostWord = run->word(3);
    const std::string &portWord = run->word(4), &versionWord = run->word(5), &verifyWord = run->word(6);
    uint32_t portal = unsignedWord(portalWord), protocol = unsignedWord(protocolWord);
    uint32_t port = unsignedWord(portWord), version = unsignedWord(versionWord);
    uint32_t verifyHost = unsignedWord(verifyWord);
    int errors = 0;
    if (portal > MAX_PORTAL) {
        printf("Bad slot specified [%s], should be one in range 1..%d\n", portalWord.c_str(), MAX_PORTAL);
        errors++;
    }
    if (protocol > 2) {
        printf("Bad proto specified [%s], should be one in range 0..2 (0=disabled,1=http,2=https)\n",
               protocolWord.c_str());
        errors++;
    }
    std::string host;
    int err = convertWord(hostWord, &host);
    if (err != 0) {
        printf(CONVERSION_NUMBERED_TEXT, programPath(run), err, 1);
        errors++;
    }
    if (port < 1 || port > 65535) {
        printf("Bad TCP port specified [%s], should be one in range 1..65535\n", portWord.c_str());
        errors++;
    }
    if (version > 1) {
        printf("Bad version specified [%s], should be one in range 0..1 (0=cross-platform, 1=legacy-ubuntu)\n",
               versionWord.c_str());
        errors++;
    }
    if (verifyHost > 2) {
        printf("Bad veryify-host specified [%s], should be one in range 0..2 (0=ignore host name in certificate, "
               "1=check certificate has host name, 2=verify hostname in certificate is the FQDN)\n",
               verifyWord.c_str());
        errors++;
    }
    fflush(stdout);
    // Nothing stored: the command did not do what it was asked.
    if (errors) return ENGINE_WORDS_REFUSED;
    // The command has no word for peer verification: it is stored on; the
    // verify-host word decides whether the certificate must name the host.
    int rc = write_portal(ctx, ctx, (int)portal, (int)protocol, (int)port, (int)version, host.c_str(), 1, (int)verifyHost);
    if (rc != 0) {
        printf("write_portal() returned error code %d\n", rc);
        fflush(stdout);
        return rc;
    }
    return 0;
}

int toolStoreSlot(EngineContext* ctx, CommandRun* run) {
    int errors = 0;
    const std::string& methodWord = run->word(1);
    int method = storageMethodOfWord(unquoteArgument(methodWord).c_str());
    if (method < 0) {
        printf("Unknown method specified [%s], should be one of [s3,ftp,sftp,krel,win]\n", methodWord.c_str());
        errors++;
    }
    const std::string& slotWord = run->word(2);
    int slot = atoi(unquoteArgument(slotWord).c_str());
    if (slot < 1 || slot > MAX_SLOT) {
        printf("Bad slot specified [%s], should be one in range 1..%d\n", slotWord.c_str(), SLOT_RANGE_TEXT_MAX);
        errors++;
    }
    // host, account, password, reghost, flags
    SecretText texts[5];
    for (int i = 0; i < 5; i++) {
        int err = convertWord(run->word(4 + i), &texts[i].text);
        if (err != 0) {
            fflush(stdout);
            return conversionFailed(ctx, run, err, 0);
        }
    }
    int dataPort = atoi(unquoteArgument(run->word(9)).c_str());
    int regPort = atoi(unquoteArgument(run->word(10)).c_str());
    if (run->wordsAfterOption() >= 11) {
        // The key chain is then that installation's, beside this one's: the
        // name must stay one file name in the install folder.
        std::string name = argumentWord(run, 11);
        if (name.size() > BRAND_LIMIT) name.resize(BRAND_LIMIT);
        if (isPlainName(name)) {
            ctx->brand = name;
        } else {
            printf("Bad name specified [%s], should be a plain file name\n", run->word(11).c_str());
            errors++;
        }
    }
    fflush(stdout);
    // Nothing stored: the command did not do what it was asked.
    if (errors) return ENGINE_WORDS_REFUSED;
    int kind = keyChainSlotKind(method);
    run->carried = setKeyChainSlot(ctx, ctx, slot, kind,
                                   {.label = run->word(3).c_str(),
                                    .host = texts[0].c_str(),
                                    .account = texts[1].c_str(),
                                    .value = texts[2].c_str(),
                                    .value2 = texts[3].c_str(),
                                    .flags = texts[4].c_str(),
                                    .dataPort = dataPort,
                                    .regPort = regPort});
    reportStore((int)run->carried);
    return carriedResult(run);
}

int toolDumpSettings(EngineContext* ctx, CommandRun* run) {
    dumpSettings({.settings = ctx,
                  .identity = ctx,
                  .run = ctx,
                  .withSecrets = masterKeyAccepted(ctx, run, 1) ? 1 : 0});
    return carriedResult(run);
}

int toolDumpKeyChain(EngineContext* ctx, CommandRun* run) {
    dumpKeyChain(ctx, ctx, masterKeyAccepted(ctx, run, 1) ? 1 : 0);
    return carriedResult(run);
}

// ---- Key and file tools ----

int toolCompareKey(EngineContext* ctx, CommandRun* run) {
    if (!masterKeyAccepted(ctx, run, 2)) return wrongMasterKey();
    EngineContext* other = run->scratchContext;
    *other = *ctx;
    other->fsDb = DbHandle{};
    other->statusDb = DbHandle{};
    other->vaultDb = {};
    std::string file = argumentWord(run, 1);
    if (readKeyChainFile(other, other, file.c_str()) == 0) {
        printf("read file\n");
        compareEncryptionKeys(ctx, other);
    }
    clearScratchContext(other);
    printf("near done\n");
    printf("done\n");
    fflush(stdout);
    return carriedResult(run);
}

int toolDecryptWithAccountKey(EngineContext* ctx, CommandRun* run) {
    if (!masterKeyAccepted(ctx, run, 3)) return wrongMasterKey();
    std::string file = argumentWord(run, 1), out = argumentWord(run, 2);
    return reportAccountKeyDecryption(
        decryptFileWithAccountKey({.settings = ctx, .identity = ctx, .run = ctx}, file.c_str(), out.c_str()));
}

int toolDecryptForAccount(EngineContext* ctx, CommandRun* run) {
    if (!masterKeyAccepted(ctx, run, 5)) return wrongMasterKey();
    std::string file = argumentWord(run, 1), out = argumentWord(run, 2);
    // The account key material is derived from the installation name and
    // the account.
    std::string brand = ctx->brand, account = ctx->account;
    ctx->brand = argumentWord(run, 3);
    ctx->account = argumentWord(run, 4);
    int rc = decryptFileWithAccountKey({.settings = ctx, .identity = ctx, .run = ctx}, file.c_str(), out.c_str());
    ctx->brand = brand;
    ctx->account = account;
    return reportAccountKeyDecryption(rc);
}

int toolEncrypt(EngineContext* ctx, CommandRun* run) {
    return encryptOrDecrypt(ctx, run, 0);
}

int toolDecrypt(EngineContext* ctx, CommandRun* run) {
    return encryptOrDecrypt(ctx, run, 1);
}

int toolSha(EngineContext*, CommandRun* run) {
    std::string file = argumentWord(run, 1);
    // The digest of a missing file would read as zeros, which is no digest.
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) {
        int err = errno;
        logMessage(file.c_str(), LOG_ERROR, "Cannot compute the SHA-256 of [%s]: %s", file.c_str(), strerror(err));
        printf("Cannot read [%s]: %s\n", file.c_str(), strerror(err));
        fflush(stdout);
        return -1;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    int result = sha256FileBody(file.c_str(), digest);
    std::string hex = digestToHex(digest);
    printf("[%ld] %s\n", (long)hex.size(), hex.c_str());
    fflush(stdout);
    return result;
}

int toolUnzip(EngineContext*, CommandRun* run) {
    std::string folder = currentFolderWithSlash();
    std::string zip = argumentWord(run, 1);
    // The zip word is taken relative to the current folder; an absolute one
    // names its archive as it stands.
    std::string archive = !zip.empty() && zip[0] == '/' ? zip : folder + zip;
    std::string target = run->wordsAfterOption() >= 2 ? argumentWord(run, 2) : folder;
    int rc = unzipFile(archive.c_str(), target.c_str());
    if (rc < 0)
        printf("Cannot unpack [%s]: it cannot be read as a zip archive\n", archive.c_str());
    else if (rc > 0)
        printf("Cannot unpack [%s]: %d of its entries were left out\n", archive.c_str(), rc);
    fflush(stdout);
    if (rc != 0) return rc;
    return carriedResult(run);
}

// ---- Tests ----

int toolTestCommands(EngineContext* ctx, CommandRun*) {
    status_session_start(ctx, "test before/after commands", "commands");
    const UserCommandRun commands{.settings = ctx, .databases = ctx, .run = ctx};
    runUserCommand(commands, false);
    runUserCommand(commands, true);
    status_session_stage(ctx, STAGE_COMPLETED, 0);
    return 0;
}

int toolSqlTest(EngineContext* ctx, CommandRun* run) {
    status_session_start(ctx, "testing SQL credentials", "sqltest");
    // The settings load's result is a negative code when it failed; the
    // count takes its size, never a wrapped negative number.
    int64_t carried = run->carried;
    sessionErrorCount += (uint64_t)(carried < 0 ? -carried : carried);
    int retcode = carried != 0 ? -1 : 0;
    status_session_stage(ctx, STAGE_COMPLETED, retcode);
    return retcode;
}

int toolPerf(EngineContext* ctx, CommandRun* run) {
    vaultPerformanceTest(ctx, ctx);
    return carriedResult(run);
}

// ---- Database tools ----

int toolSqlShell(EngineContext* ctx, CommandRun* run) {
    std::string program, file;
    int err = convertWord(programPath(run), &program);
    if (err == 0) err = convertWord(argumentWord(run, 1), &file);
    if (err != 0) return conversionFailed(ctx, run, err, 0);
    // The databases close first, so the shell sees their last state.
    freeINI(ctx);
    return runDatabaseShell(file.c_str());
}

int toolReform(EngineContext* ctx, CommandRun* run) {
    reformDatabase(&ctx->fsDb, reformFSDB);
    reformDatabase(&ctx->statusDb, reformStatusDB);
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        if (!(remoteSlotsNow(ctx) & (1u << (slot - 1))) || !(ctx->rflags[slot] & 1)) continue;
        reformDatabase(&ctx->vaultDb[(size_t)slot], reformVaultDB);
    }
    return carriedResult(run);
}

int toolLegal(EngineContext* ctx, CommandRun* run) {
    installLegalTexts(ctx);
    return carriedResult(run);
}

// ---- E-mail and the firewall test ----

int toolEmailTest(EngineContext* ctx, CommandRun* run) {
    ctx->emaillogs = 1;
    if (run->wordsAfterOption() == 1) {
        ctx->debug = atoi(argumentWord(run, 1).c_str()) + 1;
        setLogDebug(ctx->debug != 0);
    }
    std::string subject = strFormat("Test email // %s // %s // %s // %s", ctx->brand.c_str(), ctx->account.c_str(),
                                    ctx->domain.c_str(), ctx->computer.c_str());
    std::string help = readHelpText(ctx);
    std::string body = emailHtmlHead();
    std::string name = escapeHtml(ctx->userfirstname), brand = escapeHtml(ctx->brand);
    if (help.empty())
        body += strFormat("<p>Dear %s, Thank you for using %s.</p>\r\n", name.c_str(), brand.c_str());
    else
        body += strFormat("<p>Dear %s, Thank you for using %s.  For assistance please visit %s</p>\r\n", name.c_str(),
                          brand.c_str(), escapeHtml(help).c_str());
    body += "</body>\r\n</html>\r\n";
    int rc = sendEmail({.settings = ctx, .identity = ctx, .run = ctx}, subject.c_str(), body, nullptr, nullptr, 0,
                       nullptr);
    if (rc != 0)
        printf(PHRASE_EMAIL_FAILED, rc);
    else
        printf("%s\n", PHRASE_EMAIL_SENT);
    fflush(stdout);
    return rc;
}

int toolSupport(EngineContext* ctx, CommandRun* run) {
    int rc = emailClientLogs({.settings = ctx, .identity = ctx, .run = ctx}, argumentWord(run, 1).c_str());
    if (rc == 0)
        printf(PHRASE_SUPPORT_SENT);
    else
        printf("problem (%d) encountered in sending email, please test your email credentials first\n", rc);
    fflush(stdout);
    return rc;
}

int toolFirewall(EngineContext* ctx, CommandRun*) {
    return runFirewallTest(ctx);
}
