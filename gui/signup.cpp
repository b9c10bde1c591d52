// Sign-up, set-up, impersonation and the cloud restores.
#include "gui/signup.h"

#include <strings.h>

#include <cstring>
#include <unistd.h>

#include <string>
#include <vector>

#include "catalogue/gui_sql.h"
#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/launcher.h"
#include "daemon/servicelog.h"
#include "foundation/aes.h"
#include "foundation/keychain.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/settings.h"
#include "foundation/sha256.h"
#include "foundation/storage_methods.h"
#include "foundation/text.h"
#include "gui/helpers.h"

namespace {

// Result words for the "response" field of the registration and impersonation replies.
// Registration has a third outcome, an empty string, when no slot qualified.
const char SUCCEEDED[] = "Succeeded";
const char FAILED[] = "Failed";
const char IMPERSONATION_OK[] =
    "Account retrieval was successful.\tThe impersonated computer's history, settings and selections will be "
    "visible.";
const char IMPERSONATION_FAILED[] = "Retrieval failed!";
const char CLIENT_OS[] = "OSX";
const char INVALID_PARAM_REPLY[] =
    "{\t\"error\":\"InvalidParam\",\n\t\"errorMsg\":\"Required parameters missing or empty\"\n}";
// The engine has no cloud restore and no disk-image restore on this
// platform: nothing is run, and no file with the cloud account's secret is
// written. Each says which restore is missing.
struct NotSupported {
    // Sent to the GUI as it stands, so it must already be valid JSON. The tabs and newlines
    // between its members are plain JSON whitespace.
    const char* reply;
    // A printf format with exactly one "%s", which replyNotSupported fills with the handler's
    // name.
    const char* logText;
};
const NotSupported CLOUD_RESTORE = {
    "{\t\"error\":\"NotSupported\",\n\t\"errorMsg\":\"Restores into cloud storage are not supported on this "
    "platform\"\n}",
    "%s: restores into cloud storage are not supported on this platform\n"};
const NotSupported DISK_IMAGE_RESTORE = {
    "{\t\"error\":\"NotSupported\",\n\t\"errorMsg\":\"Restores of disk images are not supported on this "
    "platform\"\n}",
    "%s: restores of disk images are not supported on this platform\n"};
const char BILLING_CODE_DROPS[] = "\t \"'`";
// Size in bytes up to which a selection file counts as empty: 0, 1 or 2 bytes is removed at
// start-up, 3 is kept.
constexpr size_t SELECTION_FILE_EMPTY_MAX = 2;

void addText(cJSON* object, const char* name, const std::string& value) {
    cJSON_AddStringToObject(object, name, value.c_str());
}

// Reloads the global record from the files (the caller holds the mutex).
void reloadSettings() {
    // The handlers hold the reference from daemon_settings() across this call and read the
    // reloaded values through it. Whatever was changed in the record but not written to the files
    // is lost here.
    reset_daemon_settings();
    load_daemon_settings(0, nullptr);
}

// "<engine name without blanks and quotes><hex of the account and
// organisation's identity>".
std::string billingCode(const GuiSettings& s) {
    std::string name;
    for (char c : s.brand)
        if (!strchr(BILLING_CODE_DROPS, c)) name += c;
    // The text is hashed as account followed directly by organisation. The id is printed unsigned
    // without leading zeros, so 255 becomes "FF" and a negative id takes all 16 digits. A brand of
    // "My Backup" contributes "MyBackup".
    uint8_t digest[32];
    int64_t id = hashTextToId((s.account + s.organization).c_str(), digest);
    return name + strFormat("%llX", (unsigned long long)id);
}

// The user details of a sign-up: each stored unless missing; false when one
// cannot travel to the engine as a word of its command line.
struct PostedField {
    // Key of the value in the posted JSON body. The sign-up and impersonation pages spell some
    // keys differently ("firstname" and "first_name", "org" and "organization"), hence two tables.
    const char* name;
    std::string GuiSettings::*field;
};
const PostedField SIGNUP_FIELDS[] = {
    {"firstname", &GuiSettings::userfirstname}, {"lastname", &GuiSettings::userlastname},
    {"phone", &GuiSettings::userphone},         {"email", &GuiSettings::useremail},
    {"account", &GuiSettings::account},         {"org", &GuiSettings::organization},
};
// Unlike the sign-up, this table also takes a posted billing code. The sign-up keeps the stored
// one or derives it.
const PostedField IMPERSONATION_FIELDS[] = {
    {"first_name", &GuiSettings::userfirstname}, {"last_name", &GuiSettings::userlastname},
    {"phone", &GuiSettings::userphone},           {"email", &GuiSettings::useremail},
    {"organization", &GuiSettings::organization}, {"billing_code", &GuiSettings::billcode},
    {"account", &GuiSettings::account},
};

// Fields are stored one by one, so a refusal at the third leaves the first two already changed in
// s. Callers therefore pass a copy of the settings and drop it when this returns false. The size
// parameter lets one function serve tables of different lengths.
template <size_t N>
bool storePostedFields(const cJSON* body, const PostedField (&fields)[N], GuiSettings* s) {
    for (const PostedField& f : fields) {
        std::string value;
        if (!json_text(body, f.name, &value)) continue;
        if (!is_engine_word_safe(value)) return false;
        s->*f.field = value;
    }
    return true;
}

// A slot the sign-up registers: a registration host and port, a method
// whose row says the sign-up registers it, enabled.
bool registersSlot(const GuiSettings& s, int slot) {
    // The lookup can yield null for a method without a row; such a slot is not registered.
    const StorageMethodFacts* facts = storageMethodFacts(s.rmethod[slot]);
    bool registering = facts && facts->signUpRegisters;
    // The host name is kept protected, so it is decrypted to see whether it is empty. This comes
    // last and is skipped when a cheaper test has already failed.
    return registering && s.rregport[slot] != 0 && (s.rflags[slot] & 1) &&
           !DecryptProtectedField(&s, &s.rregfqdn[slot]).empty();
}

// The two token members are left out when empty, while "response" and "detail" are always present.
// A page can thus take the presence of a token as the sign that one was issued.
void replyRegistration(GuiRequest* request, const char* response, const std::string& authToken,
                       const std::string& hostToken, const std::string& detail) {
    JsonPtr reply(cJSON_CreateObject());
    cJSON* o = reply.get();
    addText(o, "response", response);
    if (!authToken.empty()) addText(o, "authToken", authToken);
    if (!hostToken.empty()) addText(o, "hostAuthToken", hostToken);
    addText(o, "detail", detail);
    reply_json(request, o);
}

// The reasons the engine printed for refusing a take-over ("Error: ..."
// lines), each after a tab: the GUI says what the terminal says.
std::string refusalReasons(const std::string& output) {
    const std::string prefix = PHRASE_REFUSAL_PREFIX;
    std::string reasons;
    size_t at = 0;
    while (at < output.size()) {
        // A last line without a newline ends at the end of the text. The step to end + 1 then
        // moves past the size and stops the loop.
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // With the prefix "Error: ", the line "Error: no such computer" adds a tab and "no such
        // computer". Lines that do not begin with the prefix are dropped, so ordinary progress
        // output never reaches the GUI.
        if (line.compare(0, prefix.size(), prefix) == 0) reasons += "\t" + line.substr(prefix.size());
        at = end + 1;
    }
    return reasons;
}

// The engine's output matters only on failure; without it the reply is the bare failure text.
void replyImpersonation(GuiRequest* request, bool succeeded, const std::string& output = "") {
    std::string failed = IMPERSONATION_FAILED + refusalReasons(output);
    reply_response(request, succeeded ? SUCCEEDED : FAILED, succeeded ? IMPERSONATION_OK : failed.c_str());
}

void addDomain(cJSON* domains, const std::string& name, bool selected) {
    cJSON* o = cJSON_CreateObject();
    addText(o, "name", name);
    cJSON_AddBoolToObject(o, "selected", selected);
    // The array takes ownership of the object, which is freed with the reply.
    cJSON_AddItemToArray(domains, o);
}

// The agreement text of the install folder: refreshed by the engine when
// missing, read whole (UTF-16 turned into UTF-8), trailing space removed.
bool readAgreement(const GuiSettings& s, const char* fileName, std::string* text) {
    std::string path = installation_path(fileName);
    if (!fileExists(path.c_str())) {
        std::string output;
        // The command's result is not checked: whether the file can be read afterwards decides the
        // outcome.
        run_engine_command(s, {"-legal"}, &output, false);
    }
    if (!readWholeFile(path.c_str(), text)) return false;
    // The text counts as UTF-16 when it opens with the bytes FF FE or FE FF. The last test
    // excludes FF FF and FE FE, which are not byte order marks.
    if (text->size() >= 2 && ((unsigned char)(*text)[0] == 0xFF || (unsigned char)(*text)[0] == 0xFE) &&
        ((unsigned char)(*text)[1] == 0xFE || (unsigned char)(*text)[1] == 0xFF) && (*text)[0] != (*text)[1])
        *text = utf16ToUTF8(text->data(), text->size());
    // A text of nothing but whitespace has no such position and becomes empty, which still counts
    // as read.
    size_t end = text->find_last_not_of("\n\r\t ");
    text->resize(end == std::string::npos ? 0 : end + 1);
    return true;
}

int replyAgreement(GuiRequest* request, const char* fileName) {
    std::string text;
    // When the file cannot be read, the status is 200 and no reply text is set here.
    if (!readAgreement(*request->snapshot, fileName, &text)) return 200;
    JsonPtr reply(cJSON_CreateObject());
    addText(reply.get(), "response", text);
    reply_json(request, reply.get());
    return 200;
}

// The region restores first need the cloud account's key pair (and a
// region); a missing one is named in the service log.
bool cloudParametersPresent(const cJSON* body, const char* handler, bool needsRegion) {
    struct Parameter {
        const char* name;
        const char* logText;
    };
    const Parameter parameters[] = {
        {"s3secret", "invalid s3secret param passed in %s"},
        {"s3account", "invalid s3account param passed in %s"},
        {"region", "invalid aws region param passed in %s"},
    };
    // The check stops at the first missing value, so the log names one parameter even if several
    // are absent. An empty string counts as missing.
    for (const Parameter& p : parameters) {
        if (!needsRegion && strcmp(p.name, "region") == 0) continue;
        std::string value;
        if (json_text(body, p.name, &value) && !value.empty()) continue;
        log_printf(nullptr, SLOG_ERROR, p.logText, handler);
        return false;
    }
    return true;
}

int replyNotSupported(GuiRequest* request, const char* handler, const NotSupported& what = CLOUD_RESTORE) {
    log_printf(nullptr, SLOG_WARNING, what.logText, handler);
    reply_text(request, what.reply);
    return 200;
}

// Parameters are checked before the refusal, so an incomplete request gets the InvalidParam reply
// and a complete one NotSupported. Both travel with status 200; the page must read the body to
// tell them apart.
int regionRestore(GuiRequest* request, const char* handler, bool needsRegion) {
    JsonPtr body = parse_json_body(*request);
    if (!cloudParametersPresent(body.get(), handler, needsRegion)) {
        reply_text(request, INVALID_PARAM_REPLY);
        return 200;
    }
    return replyNotSupported(request, handler);
}

}  // namespace

// ---- Registration ---------------------------------------------------------------------------

int handle_host_register(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    int slot = 0;
    std::string output;
    // The tests run left to right, so the engine is started only for an index from 1 to SLOT_COUNT
    // - 1. Slot 0 is refused.
    bool ok = json_number(body.get(), "index", &slot) && slot >= 1 && slot < SLOT_COUNT &&
              engine_cmd_register(daemon_settings(), slot, &output) == 0;
    reply_text(request, ok ? REPLY_OK_JSON : REPLY_FAIL_JSON);
    return 200;
}

int handle_Json_doRegistration(GuiRequest* request) {
    GuiSettings& g = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    // Work on a copy: a refused value must leave the daemon's record as it was.
    GuiSettings posted = g;
    if (!storePostedFields(body.get(), SIGNUP_FIELDS, &posted)) {
        replyRegistration(request, FAILED, "", "", "A value holds a double quote or a line break.");
        return 200;
    }
    int recoverKey = 0;
    // Only 1 turns the flag on and any other number clears it; without the key the present setting
    // stays.
    if (json_number(body.get(), "recoverKey", &recoverKey)) posted.hidekeys = recoverKey == 1 ? 1 : 0;
    // This must follow the storing of the posted fields, since the code is derived from the new
    // account and organisation. An existing code is kept.
    if (posted.billcode.empty()) posted.billcode = billingCode(posted);
    // The record is replaced before the engine runs because the identity command is given the
    // record itself.
    g = posted;

    std::string hostPass, detail;
    json_text(body.get(), "hostPass", &hostPass);
    int identity = engine_cmd_set_identity(&g, hostPass, &detail);
    // The password is wiped before the result is looked at, so the failure path and the success
    // path both leave without it.
    forget_secret(&hostPass);
    if (identity != 0) {
        log_printf(nullptr, SLOG_ERROR, "ERROR: Json_doRegistration function FAILED. Check engine logs for more info.\n");
        // The engine may have refused the posted account: the record goes
        // back to what the files hold.
        reloadSettings();
        replyRegistration(request, FAILED, "", "", detail);
        return 200;
    }
    reloadSettings();

    const char* response = "";
    std::string authToken, hostToken;
    // Drops the identity command's text, so that the reply's detail comes from the slot
    // registrations alone.
    detail.clear();
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        if (!registersSlot(g, slot)) continue;
        // The first failing slot ends the loop, and later slots are not tried.
        if (engine_cmd_register(g, slot, &detail) != 0) {
            response = FAILED;
            break;
        }
        response = SUCCEEDED;
        authToken = issue_auth_token();
        // The host token is added only under the strictest GUI lock; at other levels the reply has
        // no "hostAuthToken".
        if (guiLockLevel(g.lockGUI) == GUI_LOCK_STRICTEST) hostToken = issue_host_token();
    }
    replyRegistration(request, response, authToken, hostToken, detail);
    return 200;
}

int handle_registration_status(GuiRequest* request) {
    bool registered = is_registered();
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddBoolToObject(reply.get(), "registered", registered);
    cJSON_AddBoolToObject(reply.get(), "response", registered);
    addText(reply.get(), "clientOS", CLIENT_OS);
    reply_json(request, reply.get());
    return 200;
}

// ---- Set-up ------------------------------------------------------------------------------------

int handle_initialization(GuiRequest*) {
    // Each early return skips the remaining steps: a failed probe leaves the selection file alone,
    // and an unreadable key chain leaves rindices unchanged.
    if (probeMemoryDatabases() != 0) return 200;
    GuiSettings& g = daemon_settings();
    const std::string& selections = g.selectionFilePath;
    if (!selections.empty() && fileExists(selections.c_str()) && fileSize(selections.c_str()) <= SELECTION_FILE_EMPTY_MAX)
        unlink(selections.c_str());
    std::string keyChain = keyChainPath(&g);
    if (readKeyChainFile(&g, &g, keyChain.c_str()) != 0) return 200;
    uint16_t slots = 0;
    // Slot n sets bit n - 1 if either of its two lowest flag bits is set. With slots 1 and 3
    // flagged, the result is binary 101, that is 5.
    for (int slot = 1; slot < SLOT_COUNT; slot++)
        if (g.rflags[slot] & 3) slots |= (uint16_t)(1u << (slot - 1));
    g.rindices = slots;
    return 200;
}

int handle_Json_load_service_agreeement(GuiRequest* request) {
    return replyAgreement(request, "LICENSE.TXT");
}

int handle_Json_load_software_agreeement(GuiRequest* request) {
    return replyAgreement(request, "LEGAL.TXT");
}

// ---- Impersonation -------------------------------------------------------------------------------

int handle_Json_engine_impersonate(GuiRequest* request) {
    GuiSettings& g = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    std::string domainComputer;
    json_text(body.get(), "domain_computer", &domainComputer);
    // Splits at the first slash: "HOME/PC1" gives "HOME" and "PC1". Without a slash the whole text
    // is the domain and the computer is empty; with a second slash the rest, such as "b/c", goes
    // to the name check as the computer.
    size_t slash = domainComputer.find('/');
    std::string domain = domainComputer.substr(0, slash);
    std::string computer = slash == std::string::npos ? std::string() : domainComputer.substr(slash + 1);
    // Both become folder names of the vaults and of the cache.
    GuiSettings posted = g;
    if (!isPlainName(domain) || !isPlainName(computer) || !storePostedFields(body.get(), IMPERSONATION_FIELDS, &posted)) {
        replyImpersonation(request, false);
        return 200;
    }
    // The installation check comes first, so nothing is written when it refuses. On either failure
    // the daemon's record still holds its old values, because only the copy was changed.
    if (!installation_refusal().empty() ||
        writeINI(&posted, &posted) != 0) {
        replyImpersonation(request, false);
        return 200;
    }
    // The engine call below reads g, so the record must first take up the settings just written.
    reloadSettings();
    std::string output;
    bool succeeded = engine_cmd_impersonate(g, domain, computer, &output) == 0;
    replyImpersonation(request, succeeded, output);
    return 200;
}

int handle_Json_impersonation_domains(GuiRequest* request) {
    reloadSettings();
    const GuiSettings& g = daemon_settings();
    std::string output;
    int rc = engine_cmd_querymachines(g, &output);
    std::string own = g.domain + "/" + g.computer;
    JsonPtr reply(cJSON_CreateObject());
    cJSON* domains = cJSON_AddArrayToObject(reply.get(), "domains");
    // If the query fails or prints nothing, the list still offers this computer, selected.
    if (rc != 0 || output.empty()) {
        addDomain(domains, own, true);
    } else {
        size_t at = 0;
        while (at < output.size()) {
            size_t end = output.find_first_of("\t\n\r ", at);
            if (end == std::string::npos) end = output.size();
            std::string word = output.substr(at, end - at);
            // Runs of separators, such as "\r\n", yield empty words, which are skipped. The
            // comparison ignores case, so "home/pc1" is selected for "HOME/PC1". If the engine
            // does not list this computer, no entry is selected.
            if (!word.empty()) addDomain(domains, word, strcasecmp(word.c_str(), own.c_str()) == 0);
            at = end + 1;
        }
    }
    reply_json(request, reply.get());
    return 200;
}

// ---- Cloud restores ----------------------------------------------------------------------------------

int handle_restore_buckets_for_region(GuiRequest* request) {
    // Listing buckets comes before a region is chosen, so only the key pair is required.
    return regionRestore(request, "restore_buckets_for_region", false);
}

int handle_restore_options_for_region(GuiRequest* request) {
    return regionRestore(request, "restore_options_for_region", true);
}

int handle_restore_s3_create_key(GuiRequest* request) {
    // Answers without reading the body, so missing parameters are not reported here, unlike in the
    // two region requests.
    return replyNotSupported(request, "restore_s3_create_key");
}

int handle_restore_disk_image(GuiRequest* request) {
    // Names the disk-image text explicitly, since the default is the cloud one.
    return replyNotSupported(request, "restore_disk_image", DISK_IMAGE_RESTORE);
}

int handle_restoreToS3AndLaunch(GuiRequest* request) {
    return replyNotSupported(request, "restoreToS3AndLaunch");
}
