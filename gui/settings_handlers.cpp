// The settings endpoints.
//
// Getters read the request's copy of the settings. Setters run with the
// settings mutex held (the dispatcher takes it): they change a copy of the
// global record, write the settings file from it, and install it only when
// the file was written, so that a refused value changes nothing. Key chain
// values go through the key chain's own writers, which refuse a value
// without changing anything.
#include "gui/settings_handlers.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/servicelog.h"
#include "foundation/aes.h"
#include "foundation/keychain.h"
#include "foundation/platform.h"
#include "foundation/selection.h"
#include "foundation/settings.h"
#include "foundation/storage_methods.h"
#include "foundation/text.h"
#include "gui/helpers.h"

namespace {

// Pairs a reply name with a pointer to an int member, so one table serves whichever record it is
// applied to: the code reads `s.*setting.field`. The order of a table's rows is the order in which
// its names appear in the reply.
struct NumberSetting {
    const char* name;  // the GUI's name
    int GuiSettings::*field;
};

// The text counterpart of NumberSetting. The row order is again the reply order, and the values go
// out through append_json_setting_text.
struct TextSetting {
    const char* name;
    std::string GuiSettings::*field;
};

// Existence is all this file conveys: handle_start_wizard creates it empty and handle_end_wizard
// removes it. Both resolve the name with installation_path, so they meet at the same place.
const char WIZARD_MARKER[] = "wizard_processing.txt";
const char WIZARD_SCRIPT[] = "wizardscript.sh";
// The "response" value that the two show setters return once their setting is saved.
const char PASS_REPLY[] = "PASS";
// Bare text, not JSON. The form, disk-image, expert and restore setters answer with it, while the
// email, settings, schedule and host tabs answer with REPLY_OK_JSON. Keep each setter's own kind
// when changing one.
const char PLAIN_OK[] = "OK";
// Secrets never leave the daemon: a stored one shows as this mask, and the
// mask posted back keeps what is stored.
const char SECRET_MASK[] = "********";
// How many portals json_web_portal lists. json_key lists PORTAL_COUNT of them, and the portal
// setter accepts up to PORTAL_COUNT, so this number limits one view and not what can be stored.
constexpr int SHOWN_PORTALS = 2;
// The two sizes of a megabyte for "keepfree"; the powersoftwo setting picks one. A posted 5 is
// kept as 5,000,000 with this factor and as 5,242,880 with the binary one.
constexpr uint64_t MB_DECIMAL = 1000ULL * 1000ULL;
constexpr uint64_t MB_BINARY = 1024ULL * 1024ULL;

// ---- Settings of the GUI --------------------------------------------------------------
// What the GUI may post, under which names and to which requests, is a
// column of the settings table (guiSettings()); these lists are the layout
// of the replies.

const TextSetting USER_TEXTS[] = {
    {"org", &GuiSettings::organization},       {"reg_firstname", &GuiSettings::userfirstname},
    {"reg_lastname", &GuiSettings::userlastname}, {"reg_phone", &GuiSettings::userphone},
    {"reg_email", &GuiSettings::useremail},    {"reg_billcode", &GuiSettings::billcode},
};
// The commands whose change needs the host token. Reading them through json_ini takes no such
// check in the handler.
const TextSetting COMMAND_TEXTS[] = {
    {"cmdBefore", &GuiSettings::before},
    {"cmdAfter", &GuiSettings::after},
};
const TextSetting FOLDER_TEXTS[] = {
    {"cache", &GuiSettings::cache},     {"logs", &GuiSettings::logs},
    {"vault", &GuiSettings::vault},     {"auxiliary", &GuiSettings::auxiliary},
    {"WDIdest", &GuiSettings::WDIdest}, {"WDIsrc", &GuiSettings::WDIsrc},
};
const TextSetting EMAIL_TEXTS[] = {
    {"email_from", &GuiSettings::email_from}, {"email_to", &GuiSettings::email_to},
    {"email_cc", &GuiSettings::email_cc},     {"smtp_host", &GuiSettings::smtp_host},
    {"smtp_user", &GuiSettings::smtp_user},
};

// The schedule tab's reply, in its order.
const NumberSetting SCHEDULE_NUMBERS[] = {
    {"delay", &GuiSettings::delay},
    {"monfrihr", &GuiSettings::monfriHour},
    {"monfrimin", &GuiSettings::monfriMinute},
    {"satsunhr", &GuiSettings::satsunHour},
    {"satsunmin", &GuiSettings::satsunMinute},
    {"pause", &GuiSettings::pause},
    {"pausemonfrihr", &GuiSettings::pausemonfriHour},
    {"pausemonfrimin", &GuiSettings::pausemonfriMinute},
    {"pausesatsunhr", &GuiSettings::pausesatsunHour},
    {"pausesatsunmin", &GuiSettings::pausesatsunMinute},
    {"pauseKBs", &GuiSettings::pausespeed},
    {"waituntilday", &GuiSettings::waituntilDay},
    {"waituntilmonth", &GuiSettings::waituntilMonth},
    {"waituntilyear", &GuiSettings::waituntilYear},
    {"schedule", &GuiSettings::schedule},
    {"fileage", &GuiSettings::fileage},
    {"shutdown", &GuiSettings::shutdown},
};

// json_ini's numbers, in the order of its reply.
const NumberSetting INI_NUMBERS[] = {
    {"priority", &GuiSettings::priority},
    {"schedule", &GuiSettings::schedule},
    {"pause", &GuiSettings::pause},
    {"delay", &GuiSettings::delay},
    {"monfrihr", &GuiSettings::monfriHour},
    {"monfrimin", &GuiSettings::monfriMinute},
    {"satsunhr", &GuiSettings::satsunHour},
    {"satsunmin", &GuiSettings::satsunMinute},
    {"waituntilday", &GuiSettings::waituntilDay},
    {"waituntilmonth", &GuiSettings::waituntilMonth},
    {"waituntilyear", &GuiSettings::waituntilYear},
    {"hanghours", &GuiSettings::inactivity},
    {"ignorelinkwarn", &GuiSettings::ignorelinkwarn},
    {"localfirst", &GuiSettings::localfirst},
    {"keepalives", &GuiSettings::keepalives},
    {"pausemonfrihr", &GuiSettings::pausemonfriHour},
    {"pausemonfrimin", &GuiSettings::pausemonfriMinute},
    {"pausesatsunhr", &GuiSettings::pausesatsunHour},
    {"pausesatsunmin", &GuiSettings::pausesatsunMinute},
    {"pauseKBs", &GuiSettings::pausespeed},
    {"rigoroussync", &GuiSettings::rigoroussync},
    {"interactiveupgrade", &GuiSettings::interactiveupgrade},
    {"archive", &GuiSettings::archive},
    {"experimental", &GuiSettings::experimental},
    {"preservedeleted", &GuiSettings::preservedeleted},
    {"forcerigorous", &GuiSettings::forcerigorous},
    {"shutdown", &GuiSettings::shutdown},
    {"hidesettings", &GuiSettings::hidesettings},
    {"hiderestore", &GuiSettings::hiderestore},
    {"maxupload", &GuiSettings::maxupspeed},
    {"compress", &GuiSettings::compression},
    {"debug", &GuiSettings::debug},
    {"disabled", &GuiSettings::disabled},
    {"fileage", &GuiSettings::fileage},
};
// Kept apart from INI_NUMBERS because "keepfree" stands between the two lists in the reply and
// needs a 64-bit writer.
const NumberSetting INI_SWITCHES[] = {
    {"local", &GuiSettings::dolocal},
    {"doauxiliary", &GuiSettings::doauxiliary},
    {"doWDI", &GuiSettings::doWDI},
    {"remote", &GuiSettings::doremote},
    {"lockGUI", &GuiSettings::lockGUI},
};
// These follow "logdays", which is written as an unsigned number and so cannot be a row of a
// NumberSetting table.
const NumberSetting INI_TAIL_NUMBERS[] = {
    {"nodata", &GuiSettings::nodata},
    {"noconnect", &GuiSettings::noconnect},
    {"quotaMB", &GuiSettings::quotamb},
    {"retention", &GuiSettings::retention},
    {"emaillogs", &GuiSettings::emaillogs},
    {"smtp_port", &GuiSettings::smtp_port},
    {"smtp_ssl", &GuiSettings::smtp_ssl},
    {"smtp_tls", &GuiSettings::smtp_tls},
    {"sync", &GuiSettings::sync},
    {"threads", &GuiSettings::threads},
    {"versions", &GuiSettings::versions},
    {"vss", &GuiSettings::vss},
    {"vssfix", &GuiSettings::vssfix},
    {"fuzzydates", &GuiSettings::fuzzydates},
    {"powersoftwo", &GuiSettings::powersoftwo},
    {"doubleencrypt", &GuiSettings::doubleencrypt},
    {"donotfollowlinks", &GuiSettings::donotfollowlinks},
    {"dbjournal", &GuiSettings::dbjournal},
    {"conservememory", &GuiSettings::conservememory},
    {"blockupgrade", &GuiSettings::blockupgrade},
};

// ---- Small helpers --------------------------------------------------------------------

std::string decrypted(const GuiSettings& s, const ProtectedField& field) {
    // The result is a readable copy. Callers that fetch a secret this way, rather than an account
    // or host name, wipe it with forget_secret when they are done; new callers should do the same.
    return DecryptProtectedField(&s, &field);
}

std::string masked(const ProtectedField& field) {
    // The stored length alone decides, so the secret is not decrypted to build a reply. An empty
    // string tells the GUI that nothing is stored, the mask that something is.
    return field.length != 0 ? SECRET_MASK : "";
}

bool postsMask(const std::string& value) {
    // The match is exact: eight asterisks mean "keep what is stored", while seven or nine are
    // taken as a new password. storeSlot relies on this when the GUI posts back the slot it was
    // shown.
    return value == SECRET_MASK;
}

// Takes a posted number into *s when the setting's range takes it; else an
// Error names the setting and the range, and false.
bool takePostedNumber(const GuiRequest& request, const char* name, long long posted, const NumberRange& range,
                      int* value) {
    // The int limits are tested besides the setting's range because `posted` is a long long and
    // the result is an int: 3000000000 is refused here even if a range had no upper end. On
    // refusal *value is not touched.
    if (!numberInRange(range, posted) || posted < INT_MIN || posted > INT_MAX) {
        log_printf(nullptr, SLOG_ERROR,
                   "ERROR: %s refused: %s = %lld lies outside the range %s; the settings stay as they are\n",
                   request.name.c_str(), name, posted, rangeText(range).c_str());
        return false;
    }
    *value = numberKept(range, posted);
    // A range marked pastTopIsTop can accept a number and keep a different one. Comparing the kept
    // number with the posted one detects this, and the log then names both, since the request
    // itself succeeds.
    if (range.pastTopIsTop && *value != posted)
        log_printf(nullptr, SLOG_WARNING, "WARNING: %s: %s = %lld lies past the top of its range %s, which keeps the "
                   "most; %d is taken\n", request.name.c_str(), name, posted, rangeText(range).c_str(), *value);
    return true;
}

bool takePostedSetting(const GuiRequest& request, const GuiSetting& setting, int posted, GuiSettings* s) {
    // A setting with its own `kept` function is mapped by that function and skips the range test,
    // so it cannot cause a refusal. The others go through takePostedNumber.
    if (setting.kept) {
        s->*setting.number = setting.kept(posted);
        return true;
    }
    return takePostedNumber(request, setting.name, posted, setting.range, &(s->*setting.number));
}

// Takes what a form posts for the request `post` into *s. False when a
// posted number lies outside its range: *s must then not be installed.
bool applyPostedForm(const GuiRequest& request, unsigned post, GuiSettings* s) {
    // One refused number does not end the loop: the remaining settings are still examined, so each
    // refused number gets its own log line. *s may therefore be partly changed when false comes
    // back, which is why callers pass a copy.
    bool taken = true;
    for (const GuiSetting& setting : guiSettings()) {
        // `posts` is a bit mask of the requests that may carry the setting, so one setting can
        // belong to several tabs. A name posted to a request whose bit is missing is passed over.
        if (!(setting.posts & post)) continue;
        if (setting.text) {
            // Texts have no range here, so they cannot make the request fail.
            request_var(request, setting.name, &(s->*setting.text));
            continue;
        }
        int posted = 0;
        // The order of the two tests matters: a number that was not posted ends the condition at
        // once, leaves the field as it was and does not count as refused.
        if (request_number(request, setting.name, &posted) && !takePostedSetting(request, setting, posted, s))
            taken = false;
    }
    return taken;
}

// Takes what a JSON body posts for the request `post` into *s; false as
// applyPostedForm.
bool applyPostedJson(const GuiRequest& request, const cJSON* body, unsigned post, GuiSettings* s) {
    // Follows the same steps as applyPostedForm over the same table; only the readers differ,
    // taking the values from the parsed body instead of the form. A change to the rules of one
    // belongs in the other too.
    bool taken = true;
    for (const GuiSetting& setting : guiSettings()) {
        if (!(setting.posts & post)) continue;
        if (setting.text) {
            json_text(body, setting.name, &(s->*setting.text));
            continue;
        }
        int posted = 0;
        // As with the form, a missing number is not a refusal: `taken` turns false only for a
        // number that was posted and then rejected.
        if (json_number(body, setting.name, &posted) && !takePostedSetting(request, setting, posted, s))
            taken = false;
    }
    return taken;
}

// The reply to a request that posted a number outside its range: nothing
// changed.
int refuseOutOfRange(GuiRequest* request) {
    // The failure is told by the body while the status stays 200, unlike the 401 given when the
    // host token is missing.
    reply_text(request, REPLY_FAIL_JSON);
    return 200;
}

// True when `next` differs from `now` in a setting of the request `post`
// that only the holder of the host token may change.
bool changesGuarded(const GuiSettings& next, const GuiSettings& now, unsigned post) {
    // Values are compared, not merely looked for in the request, so a client without the token may
    // post a guarded setting back unchanged. With lockGUI stored as 1, posting 1 passes and
    // posting 0 counts as a change.
    for (const GuiSetting& setting : guiSettings()) {
        if (!(setting.posts & post) || !setting.needsHostToken) continue;
        // `setting.text` decides which of the two member pointers is in use for this row; the
        // other one must not be followed.
        if (setting.text ? next.*setting.text != now.*setting.text : next.*setting.number != now.*setting.number)
            return true;
    }
    return false;
}

// N is deduced from the table, so a table can grow without touching the calls. Each entry ends in
// a comma, so the caller must append at least one more member before closing the object, or the
// JSON becomes invalid.
template <size_t N>
void appendNumbers(std::string* out, const GuiSettings& s, const NumberSetting (&settings)[N]) {
    for (const NumberSetting& setting : settings) append_json_int(out, setting.name, s.*setting.field, ",\n");
}

// As appendNumbers, including the comma after the last entry, but for text settings.
template <size_t N>
void appendSettingTexts(std::string* out, const GuiSettings& s, const TextSetting (&settings)[N]) {
    for (const TextSetting& setting : settings)
        append_json_setting_text(out, setting.name, s.*setting.field, ",\n");
}

// Installs the changed copy once the settings file is written from it; the
// reply is `ok`, or FAIL when the file could not be written (nothing changed).
// A settings file that the installation checks refuse is never rewritten:
// the rewrite would make root's own what another user put there.
int saveSettings(GuiRequest* request, GuiSettings* changed, const char* ok) {
    // A value the file refused and the request left as the GUI showed it
    // (the default in its place) is written back as the file gave it.
    forgetMendedRefusals(changed, daemon_settings());
    // The installation check comes first and short-circuits, so writeINI does not run on a refused
    // installation. Either failure returns before the global record is assigned.
    if (!installation_refusal().empty() ||
        writeINI(changed, changed) != 0) {
        log_printf(nullptr, SLOG_ERROR, "ERROR: the settings file [%s] could not be written\n",
                   settingsFilePath(changed).c_str());
        reply_text(request, REPLY_FAIL_JSON);
        return 200;
    }
    // The whole record is replaced, not just the fields of this tab. `changed` must therefore have
    // begun as a copy of the current record made under the same hold of the mutex; an older copy
    // would bring back old values of other settings.
    daemon_settings() = *changed;
    reply_text(request, ok);
    return 200;
}

// Changes of the before/after commands and of lockGUI are for the holder
// of the host token only.
bool mayChange(const GuiRequest& request, bool changesGuarded) {
    // The parameter hides the function of the same name; callers pass that function's result. A
    // request that changes nothing guarded passes with or without the token.
    return !changesGuarded || request.hostToken;
}

// `what` only completes the log line, next to the client's address. The client gets the same
// failure body as for other refusals and is told the difference by the status, 401.
int refuseWithoutHostToken(GuiRequest* request, const char* what) {
    log_printf(nullptr, SLOG_WARNING, "REJECTED: %s from %s without the host token\n", what,
               request->clientAddress.c_str());
    reply_text(request, REPLY_FAIL_JSON);
    return 401;
}

// Writes the key chain from the record: 0 when written, -1 when the installation is refused,
// otherwise the writer's own code. Callers test for anything but 0, and must put the new value
// into *s before the call, as setGuiLock does for the lock.
int writeKeyChain(GuiSettings* s) {
    std::string path = keyChainPath(s);
    if (!installation_refusal().empty()) {
        log_printf(nullptr, SLOG_ERROR, "ERROR: the key chain [%s] is not written: the installation is refused\n",
                   path.c_str());
        return -1;
    }
    int rc = writeKeyChainFile(s, s, path.c_str(), KEYCHAIN_NONE, 0);
    if (rc != 0) log_printf(nullptr, SLOG_ERROR, "ERROR: the key chain [%s] could not be written\n", path.c_str());
    return rc;
}

// Loads the key chain file into the given record. Callers do this just before comparing a secret,
// so that the comparison uses what the file holds now and not what an earlier load left in memory.
int readKeyChain(GuiSettings* s) {
    std::string path = keyChainPath(s);
    return readKeyChainFile(s, s, path.c_str());
}

// The SMTP password goes to the key chain and not to the settings file, so it is stored by this
// call and not by saveSettings. Anything but 0 means it was not stored.
int storeSmtpPassword(GuiSettings* s, const std::string& password) {
    return setKeyChainValue(s, s, KEYCHAIN_SMTP_PASSWORD, KEYCHAIN_SMTP_PASSWORD, {.value = password.c_str()});
}

// getlogin_r fails when the process has no login terminal, which is common for a daemon. The
// result is then an empty string, and json_schedule shows an empty user.
std::string loginName() {
    char name[256] = {};
    return getlogin_r(name, sizeof name) == 0 ? std::string(name) : std::string();
}

// cJSON copies the text, so a temporary such as the result of decrypted() or masked() may be
// passed directly.
cJSON* addText(cJSON* object, const char* name, const std::string& value) {
    return cJSON_AddStringToObject(object, name, value.c_str());
}

// ---- The disk-image day selection ---------------------------------------------------------

const char WDI_TEXT[] = "$WDI";
// The order is fixed: the index is added to DAY_SUNDAY to find the day's list, and it also indexes
// the weekend and weekdays flags of the settings. Sunday must stay at 0.
const char* const DAY_NAMES[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

bool isTrue(const std::string& value) {
    // Only the first four characters count, in either case: "True" and "TRUE" are true, and so is
    // a longer text that starts that way. "1" is not, unlike in the JSON of the disk-image tab.
    return value.size() >= 4 && strncasecmp(value.c_str(), "true", 4) == 0;
}

// The lists sel_day's form chooses.
void formDays(const GuiRequest& request, const GuiSettings& s, bool chosen[SELECTION_DAY_COUNT]) {
    // A name that is missing and a name with another value both read as not chosen.
    auto posted = [&](const char* name) {
        std::string value;
        return request_var(request, name, &value) && isTrue(value);
    };
    // "everyday" wins over everything else in the form: the early return leaves the weekday,
    // weekend and single-day lists unchosen, since the everyday list covers them.
    if (posted("everyday")) {
        chosen[DAY_EVERYDAY] = true;
        if (s.debug) log_printf(nullptr, SLOG_DIAGNOSTIC, "everyday has been marked\n");
        return;
    }
    // At most one of these two is chosen; "weekday" wins when both are posted. The form's name is
    // singular, while the JSON body uses "weekdays".
    if (posted("weekday"))
        chosen[DAY_WEEKDAYS] = true;
    else if (posted("weekend"))
        chosen[DAY_WEEKEND] = true;
    for (int day = 0; day < 7; day++) {
        if (!posted(DAY_NAMES[day])) continue;
        // A single day is chosen only if the group list it belongs to was not chosen already. With
        // "weekday" and "monday" posted, and Monday flagged in weekdays only, the second half is
        // false and Monday's own list stays out. Add "saturday", flagged in weekend, and the first
        // half is true, so Saturday's list is chosen. A day flagged in neither group is not
        // chosen.
        if ((!chosen[DAY_WEEKEND] && s.weekend[day]) || (!chosen[DAY_WEEKDAYS] && s.weekdays[day]))
            chosen[DAY_SUNDAY + day] = true;
    }
}

// The lists the disk-image tab's JSON chooses (a value of 1 each).
void jsonDays(const cJSON* body, bool chosen[SELECTION_DAY_COUNT]) {
    auto posted = [&](const char* name) {
        int value = 0;
        return json_number(body, name, &value) && value == 1;
    };
    // Taken as posted, with no overlap removed: if the body marks both "everyday" and "monday"
    // with 1, both lists are chosen. formDays would choose the everyday list alone.
    chosen[DAY_EVERYDAY] = posted("everyday");
    chosen[DAY_WEEKDAYS] = posted("weekdays");
    chosen[DAY_WEEKEND] = posted("weekend");
    for (int day = 0; day < 7; day++) chosen[DAY_SUNDAY + day] = posted(DAY_NAMES[day]);
}

// Reads the selection file into the lists again: false when a file with
// something in it could not be read whole (rewriting the lists would then
// lose the lines that were not read).
bool reloadSelections(GuiSettings* s, const char* tag) {
    // `tag` serves only to tell the calls apart in the diagnostic log.
    log_printf(nullptr, SLOG_DIAGNOSTIC, "calling-%s readSelections()\n", tag);
    // The old lists go before the file is read, so the file's lines are not added to entries
    // already in memory. After a false return the lists hold no more than this read brought in and
    // must not be written back.
    freeSelections(s);
    const char* path = s->selectionFilePath.c_str();
    int rc = readSelections(s, path);
    // A file of size 0 counts as read even if readSelections reports an error, because there are
    // no lines a rewrite could lose.
    return rc == 0 || fileSize(path) == 0;
}

// Makes "$WDI" active in the chosen lists and inactive in the others, then
// rewrites the selection file: 0, or -1 when the file could not be read or
// written (it is then left as it was).
int markDiskImageDays(GuiSettings* s, const bool chosen[SELECTION_DAY_COUNT], const char* readTag,
                      const char* rereadTag) {
    if (!reloadSelections(s, readTag)) {
        log_printf(nullptr, SLOG_ERROR, "ERROR: the selection file [%s] could not be read; it is left as it is\n",
                   s->selectionFilePath.c_str());
        return -1;
    }
    // Every list is visited, not only the chosen ones, because a list that is no longer chosen
    // must have its entry switched off.
    for (int day = 0; day < SELECTION_DAY_COUNT; day++) {
        bool present = false;
        for (SelectionEntry& entry : s->selectionDays[day].entries) {
            // Tests only the beginning of the text, so an entry with more after "$WDI" counts as
            // well. Other entries are left as they are and go back into the file.
            if (entry.text.compare(0, strlen(WDI_TEXT), WDI_TEXT) != 0) continue;
            present = true;
            // In a list that is not chosen the entry is turned into a comment rather than removed,
            // so the line stays in the file.
            entry.kind = chosen[day] && entry.kind != 0 ? SEL_INCLUDE : SEL_COMMENT;
        }
        // An entry is added only when the list had none, so saving the same choice again does not
        // pile up duplicates. A list that is not chosen and has no entry stays without one.
        if (chosen[day] && !present) addSelection(s, day, '+', WDI_TEXT, "/GUI", 1, 0, nullptr);
    }
    // The file is rebuilt from all the lists in memory, not patched. This is why the reload above
    // must have succeeded: a line missing from memory would disappear from the file here.
    int rc = writeSelectionFile(buildSelectionFileText(s, nullptr), s->selectionFilePath.c_str());
    if (rc != 0) {
        log_printf(nullptr, SLOG_ERROR, "ERROR: the selection file [%s] could not be written (%d)\n",
                   s->selectionFilePath.c_str(), rc);
        return -1;
    }
    // Brings the lists in memory in line with the file just written. The result is not tested,
    // since the write has already succeeded and that is what the return value reports.
    reloadSelections(s, rereadTag);
    return 0;
}

// "E:\x" keeps "E:"; other texts their first word (up to ":" or a blank).
std::string diskImageDestination(const std::string& posted) {
    // A drive letter is the case where the colon is second, and it keeps the colon. Otherwise
    // "nas:share" gives "nas" and "/mnt/img old" gives "/mnt/img". With no colon or blank
    // find_first_of returns npos and the whole text is kept; an empty text stays empty.
    if (posted.size() >= 2 && posted[1] == ':') return posted.substr(0, 2);
    return posted.substr(0, posted.find_first_of(": "));
}

// Joins the names of the selected disks with commas, in the order of the array: C with 1, D with 0
// and E with 1 give "C,E". The result is empty when nothing is selected or the body has no such
// array.
std::string selectedDisks(const cJSON* body) {
    std::string joined;
    const cJSON* disks = cJSON_GetObjectItem(body, "Disks_to_image");
    // cJSON_ArrayForEach accepts a null list and then runs no iteration, so a missing or wrongly
    // typed member needs no branch of its own.
    const cJSON* list = cJSON_IsArray(disks) ? disks : nullptr;
    const cJSON* disk = nullptr;
    cJSON_ArrayForEach(disk, list) {
        int selected = 0;
        std::string name;
        // A disk counts only if `selected` is exactly 1 and it has a name. `name` is declared
        // inside the loop so that one disk's name cannot carry over to the next.
        if (!json_number(disk, "selected", &selected) || selected != 1 || !json_text(disk, "name", &name)) continue;
        if (!joined.empty()) joined += ",";
        joined += name;
    }
    return joined;
}

// ---- Password and key checks -----------------------------------------------------------

// A check of the posted secret against the stored one: both not empty and
// equal byte for byte. The token it issues goes into the reply.
int validateSecret(GuiRequest* request, const char* postedName, ProtectedField GuiSettings::*stored,
                   std::string (*issue)(), const char* tokenName, const char* missingLog) {
    // The global record is used instead of the request's snapshot because the key chain is read
    // into it just before the comparison.
    GuiSettings& g = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    std::string posted;
    // A missing or empty secret is treated as a failed check and gets the same reply as a wrong
    // one; only the debug log tells them apart.
    if (!json_text(body.get(), postedName, &posted) || posted.empty()) {
        if (request->snapshot->debug) log_printf(nullptr, SLOG_DIAGNOSTIC, "%s", missingLog);
        request->failedSecretCheck = true;
        reply_text(request, REPLY_FAIL_JSON);
        return 200;
    }
    // Must come before the decryption below, which reads the field this call loads.
    readKeyChain(&g);
    std::string expected = decrypted(g, g.*stored);
    // Without the first test, a key chain with no such secret would leave an empty expected value
    // to compare against; with it, no posted text can match when nothing is stored.
    bool equal = !expected.empty() && secrets_equal(posted, expected);
    // Both readable copies are wiped as soon as the comparison is done, ahead of the token and the
    // reply, so each later return path leaves with them already cleared.
    forget_secret(&posted);
    forget_secret(&expected);
    // `issue` runs only after a match. An empty token, whether from a mismatch or from the issuer,
    // leads to the failure branch, so an OK reply always carries a token.
    std::string token = equal ? issue() : std::string();
    if (token.empty()) {
        request->failedSecretCheck = true;
        reply_text(request, REPLY_FAIL_JSON);
        return 200;
    }
    reply_text(request, strFormat("{\"response\":\t\"OK\",\n\"%s\": \"%s\"}", tokenName, token.c_str()));
    return 200;
}

// ---- Vault slots and portals -------------------------------------------------------------

// One vault slot from the GUI's object: 0, or the key chain's refusal.
int storeSlot(GuiSettings* g, int slot, const cJSON* server) {
    // The whole slot is replaced: a field that the GUI leaves out is passed on as 0 or as an empty
    // text, not filled in from what is stored. The password is the exception, and only when the
    // mask is posted.
    int method = 0, dataPort = 0, regPort = 0;
    std::string name, host, account, password, regHost;
    json_number(server, "rmethod", &method);
    json_text(server, "rname", &name);
    json_text(server, "rhostfqdn", &host);
    json_text(server, "raccount", &account);
    json_text(server, "rpass", &password);
    json_text(server, "rregfqdn", &regHost);
    json_number(server, "rdataport", &dataPort);
    json_number(server, "rregport", &regPort);
    const cJSON* flags = cJSON_GetObjectItem(server, "rflags");
    // Accepts both forms the getters send: a boolean from json_host_server, a number from
    // json_key. For a number only the lowest bit counts, so 3 enables the slot and 2 does not.
    bool enabled = cJSON_IsTrue(flags) || (cJSON_IsNumber(flags) && (flags->valueint & 1));
    // Replaces the mask by the stored password before the entry below takes a pointer to the text.
    // `slot` must be a valid index here; the caller's loop sees to that.
    if (postsMask(password)) password = decrypted(*g, g->rpass[slot]);
    int kind = keyChainSlotKind(method);
    // The entry holds pointers into the local strings, not copies. They must not be changed or
    // wiped until setKeyChainSlot has returned.
    KeyChainEntry entry{.label = name.c_str(),
                        .host = host.c_str(),
                        .account = account.c_str(),
                        .value = password.c_str(),
                        .value2 = regHost.c_str(),
                        .flags = enabled ? "1" : "0",
                        .dataPort = dataPort,
                        .regPort = regPort};
    int rc = setKeyChainSlot(g, g, slot, kind, entry);
    forget_secret(&password);
    return rc;
}

// A TLS check flag of a portal: the posted one, on when none is posted.
int checkFlag(const cJSON* portal, const char* name) {
    // Only an explicit false or 0 turns a TLS check off. A missing member, a text or a null leaves
    // it on, so a client that does not know the flag cannot disable the check by omission.
    const cJSON* item = cJSON_GetObjectItem(portal, name);
    if (cJSON_IsBool(item)) return cJSON_IsTrue(item) ? 1 : 0;
    if (cJSON_IsNumber(item)) return item->valueint != 0 ? 1 : 0;
    return 1;
}

int storePortal(GuiSettings* g, int index, const cJSON* portal) {
    // As in storeSlot, numbers and a host that are not posted go on as 0 and empty. The member
    // names match those json_web_portal sends, so the GUI can post back what it was shown.
    int protocol = 0, port = 0, version = 0;
    std::string host;
    json_number(portal, "rportalproto", &protocol);
    json_number(portal, "rportaltcpport", &port);
    json_number(portal, "rportalversion", &version);
    json_text(portal, "rportalfqdn", &host);
    int verifyPeer = checkFlag(portal, "rportalverifypeer"), verifyHost = checkFlag(portal, "rportalverifyhost");
    // Returns the writer's result, where anything but 0 makes the caller report a failure.
    return write_portal(g, g, index, protocol, port, version, host.c_str(), verifyPeer, verifyHost);
}

}  // namespace

// ---- The wizard ------------------------------------------------------------------------

int handle_start_wizard(GuiRequest* request) {
    std::string marker = installation_path(WIZARD_MARKER);
    // O_NOFOLLOW makes the open fail if the marker's name is a symbolic link, so no other file is
    // truncated through it. An existing marker is simply emptied, so starting twice succeeds. Mode
    // 0600 limits a new file to its owner.
    int fd = open(marker.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_printf(nullptr, SLOG_ERROR, "ERROR: cannot create [%s] (%d)\n", marker.c_str(), errno);
        reply_text(request, REPLY_FAIL_JSON);
        return 200;
    }
    // Nothing is written: the empty file is the whole message.
    close(fd);
    reply_text(request, REPLY_OK_JSON);
    return 200;
}

int handle_end_wizard(GuiRequest* request) {
    std::string script = installation_path(WIZARD_SCRIPT);
    if (fileExists(script.c_str())) unlink(script.c_str());
    // A marker that cannot be removed, for instance because the wizard was already ended, gives
    // only a warning; the reply is still OK, so ending twice does no harm.
    if (unlink(installation_path(WIZARD_MARKER).c_str()) != 0)
        log_printf(nullptr, SLOG_WARNING, "Failed on delete wizard file \n");
    reply_text(request, REPLY_OK_JSON);
    return 200;
}

// ---- Getters ----------------------------------------------------------------------------

int handle_get_show_expert(GuiRequest* request) {
    JsonPtr reply(cJSON_CreateObject());
    // Only the value 1 shows as true; any other number in the setting shows as false. reply_json
    // must run before the function ends, because JsonPtr then frees the tree.
    cJSON_AddBoolToObject(reply.get(), "response", request->snapshot->showexpert == 1);
    reply_json(request, reply.get());
    return 200;
}

int handle_get_show_host(GuiRequest* request) {
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddBoolToObject(reply.get(), "response", request->snapshot->showhost == 1);
    reply_json(request, reply.get());
    return 200;
}

int handle_json_ini(GuiRequest* request) {
    // The reply is assembled as text, member by member, so the order of these calls is the order
    // the GUI sees. Each piece brings its own separator; a member inserted here needs the trailing
    // ",\n" unless it is the last one.
    const GuiSettings& s = *request->snapshot;
    std::string out = "\n{\n";
    append_json_setting_text(&out, "brand", s.brand, ",\n");
    append_json_text(&out, "account", decrypted(s, s.EAccount), ",\n");
    append_json_setting_text(&out, "local_computer", s.computer, ",\n");
    append_json_setting_text(&out, "local_domain", s.domain, ",\n");
    // This installation keeps no impersonation in its key chain.
    append_json_text(&out, "impersonated_computer", "", ",\n");
    append_json_text(&out, "impersonated_domain", "", ",\n");
    appendSettingTexts(&out, s, USER_TEXTS);
    appendSettingTexts(&out, s, COMMAND_TEXTS);
    appendSettingTexts(&out, s, FOLDER_TEXTS);
    appendSettingTexts(&out, s, EMAIL_TEXTS);
    append_json_setting_text(&out, "service", s.loginUser, ",\n");
    appendNumbers(&out, s, INI_NUMBERS);
    // Needs 64 bits: the stored number is the posted one times a megabyte, so 5000 becomes
    // 5,000,000,000, more than 32 bits can hold.
    append_json_u64(&out, "keepfree", s.keepfreemb, ",\n");
    appendNumbers(&out, s, INI_SWITCHES);
    // The cast makes the number unsigned: a stored -1 would show as 4294967295.
    append_json_uint(&out, "logdays", (uint32_t)s.logdays, ",\n");
    appendNumbers(&out, s, INI_TAIL_NUMBERS);
    append_json_int(&out, "hidekeys", s.hidekeys, ",\n");
    // The last member passes no separator, since a comma before the closing brace would make the
    // JSON invalid.
    append_json_int(&out, "GUITCP", s.GUITCP, nullptr);
    out += "\n}";
    reply_text(request, out);
    return 200;
}

int handle_json_brand_computer_info(GuiRequest* request) {
    // A short form of json_ini: these five members have the same names and the same sources there.
    const GuiSettings& s = *request->snapshot;
    std::string out = "\n{\n";
    append_json_setting_text(&out, "brand", s.brand, ",\n");
    append_json_text(&out, "account", decrypted(s, s.EAccount), ",\n");
    append_json_setting_text(&out, "local_computer", s.computer, ",\n");
    append_json_setting_text(&out, "local_domain", s.domain, ",\n");
    append_json_int(&out, "GUITCP", s.GUITCP, nullptr);
    out += "\n}";
    reply_text(request, out);
    return 200;
}

int handle_json_email(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    JsonPtr reply(cJSON_CreateObject());
    cJSON* o = reply.get();
    // The email tab has its own names for these settings, such as "SendEmailAndLog" for what
    // json_ini calls "emaillogs". The SMTP password is not part of this reply; json_key shows its
    // mask.
    cJSON_AddNumberToObject(o, "SendEmailAndLog", s.emaillogs);
    cJSON_AddNumberToObject(o, "nodata", s.nodata);
    cJSON_AddNumberToObject(o, "noConnection", s.noconnect);
    addText(o, "SMTPServer", escape_setting_text(s.smtp_host));
    cJSON_AddNumberToObject(o, "SMTPPort", s.smtp_port);
    addText(o, "SMTPAccount", escape_setting_text(s.smtp_user));
    cJSON_AddNumberToObject(o, "SSL", s.smtp_ssl);
    cJSON_AddNumberToObject(o, "TLS", s.smtp_tls);
    addText(o, "fromEmail", escape_setting_text(s.email_from));
    addText(o, "toEmail", escape_setting_text(s.email_to));
    addText(o, "ccEmail", escape_setting_text(s.email_cc));
    reply_json(request, o);
    return 200;
}

int handle_json_schedule(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    JsonPtr reply(cJSON_CreateObject());
    cJSON* o = reply.get();
    // A constant in this reply, and not the dolocal setting that json_ini and json_setting give
    // under the same name.
    cJSON_AddBoolToObject(o, "local", false);
    addText(o, "user", escape_setting_text(loginName()));
    addText(o, "domain", escape_setting_text(s.domain));
    for (const NumberSetting& setting : SCHEDULE_NUMBERS) cJSON_AddNumberToObject(o, setting.name, s.*setting.field);
    addText(o, "brand", escape_setting_text(s.brand));
    addText(o, "serviceUser", s.loginUser);
    // A fixed number, not derived from the state of a service.
    cJSON_AddNumberToObject(o, "serviceStatus", 4);
    reply_json(request, o);
    return 200;
}

int handle_json_setting(GuiRequest* request) {
    // Each member here also appears in json_ini under the same name and from the same field, so a
    // rename must be made in both.
    const GuiSettings& s = *request->snapshot;
    JsonPtr reply(cJSON_CreateObject());
    cJSON* o = reply.get();
    cJSON_AddNumberToObject(o, "localfirst", s.localfirst);
    cJSON_AddNumberToObject(o, "remote", s.doremote);
    cJSON_AddNumberToObject(o, "rigoroussync", s.rigoroussync);
    cJSON_AddNumberToObject(o, "local", s.dolocal);
    addText(o, "vault", s.vault);
    cJSON_AddNumberToObject(o, "doauxiliary", s.doauxiliary);
    addText(o, "auxiliary", s.auxiliary);
    addText(o, "cache", s.cache);
    addText(o, "logs", s.logs);
    cJSON_AddNumberToObject(o, "logdays", s.logdays);
    cJSON_AddNumberToObject(o, "compress", s.compression);
    cJSON_AddNumberToObject(o, "archive", s.archive);
    addText(o, "cmdBefore", s.before);
    addText(o, "cmdAfter", s.after);
    cJSON_AddNumberToObject(o, "hidekeys", s.hidekeys);
    reply_json(request, o);
    return 200;
}

int handle_json_lock_gui(GuiRequest* request) {
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddNumberToObject(reply.get(), "lockGUI", request->snapshot->lockGUI);
    reply_json(request, reply.get());
    return 200;
}

int handle_json_host_client(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    JsonPtr reply(cJSON_CreateObject());
    cJSON* o = reply.get();
    // Derived, not stored: a quota of 0 megabytes means there is none.
    cJSON_AddBoolToObject(o, "quota", s.quotamb > 0);
    cJSON_AddNumberToObject(o, "quotaMB", s.quotamb);
    addText(o, "ekey", masked(s.EKey));
    addText(o, "brand", s.brand);
    cJSON_AddNumberToObject(o, "lockGUI", s.lockGUI);
    reply_json(request, o);
    return 200;
}

int handle_json_host_server(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    JsonPtr reply(cJSON_CreateObject());
    cJSON* servers = cJSON_AddArrayToObject(reply.get(), "remote_servers");
    // The position in the array is the slot number. The setter relies on this order and takes
    // element 0 as slot 0, so no slot may be left out, even an empty one.
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        cJSON* o = cJSON_CreateObject();
        // Adding the object hands it to the array, which is freed with the reply. `o` stays valid
        // for the lines that fill it but must not be deleted here.
        cJSON_AddItemToArray(servers, o);
        cJSON_AddNumberToObject(o, "rmethod", s.rmethod[slot]);
        addText(o, "rname", s.rname[slot]);
        addText(o, "rhostfqdn", decrypted(s, s.rhostfqdn[slot]));
        addText(o, "rregfqdn", decrypted(s, s.rregfqdn[slot]));
        addText(o, "raccount", decrypted(s, s.raccount[slot]));
        // The mask goes back to storeSlot when the tab is saved without a new password, and
        // storeSlot then keeps the stored one.
        addText(o, "rpass", masked(s.rpass[slot]));
        cJSON_AddNumberToObject(o, "rregport", s.rregport[slot]);
        cJSON_AddNumberToObject(o, "rdataport", s.rdataport[slot]);
        // Only the lowest bit, the one storeSlot sets, is shown here; json_key gives the whole
        // number.
        cJSON_AddBoolToObject(o, "rflags", (s.rflags[slot] & 1) != 0);
    }
    reply_json(request, reply.get());
    return 200;
}

int handle_json_web_portal(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    JsonPtr reply(cJSON_CreateObject());
    cJSON* portals = cJSON_AddArrayToObject(reply.get(), "web_portals");
    // Posting this reply back touches only the portals shown, because the setter stops at the end
    // of the posted array. SHOWN_PORTALS must not exceed PORTAL_COUNT.
    for (int i = 0; i < SHOWN_PORTALS; i++) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddItemToArray(portals, o);
        addText(o, "rportalfqdn", decrypted(s, s.portalHost[i]));
        cJSON_AddNumberToObject(o, "rportalproto", s.portalProtocol[i]);
        cJSON_AddNumberToObject(o, "rportaltcpport", s.portalPort[i]);
        cJSON_AddNumberToObject(o, "rportalversion", s.portalVersion[i]);
        cJSON_AddNumberToObject(o, "rportalverifypeer", s.portalVerifyPeer[i]);
        cJSON_AddNumberToObject(o, "rportalverifyhost", s.portalVerifyHost[i]);
    }
    reply_json(request, reply.get());
    return 200;
}

int handle_json_key(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    std::string out = "\n{\n";
    // Keys and passwords go out as masks in this reply, while the SQL user, the host names and the
    // accounts are decrypted and readable.
    append_json_text(&out, "keypass", masked(s.keypass), ",\n");
    append_json_text(&out, "ekey", masked(s.EKey), ",\n");
    append_json_text(&out, "sharekey", masked(s.ShareKey), ",\n");
    append_json_text(&out, "smtp_pass", masked(s.smtp_password), ",\n");
    append_json_text(&out, "sql_user", decrypted(s, s.sql_user), ",\n");
    append_json_text(&out, "sql_pass", masked(s.sql_pass), ",\n");
    out += "\"Portals\":[";
    for (int i = 0; i < PORTAL_COUNT; i++) {
        // The comma is placed before each element but the first, so the list ends cleanly for
        // whatever count. Within an element the last member passes "}" as its separator and so
        // closes the object.
        out += i == 0 ? "\n  {" : ",\n  {";
        append_json_text(&out, "rportalfqdn", decrypted(s, s.portalHost[i]), ", ");
        append_json_int(&out, "rportalproto", s.portalProtocol[i], ", ");
        append_json_int(&out, "rportaltcpport", s.portalPort[i], ", ");
        append_json_int(&out, "rportalversion", s.portalVersion[i], ", ");
        append_json_int(&out, "rportalverifypeer", s.portalVerifyPeer[i], ", ");
        append_json_int(&out, "rportalverifyhost", s.portalVerifyHost[i], "}");
    }
    out += "],\n\"Vaults\":[";
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        out += slot == 0 ? "\n  {" : ",\n  {";
        append_json_int(&out, "rmethod", s.rmethod[slot], ", ");
        append_json_int(&out, "rdataport", s.rdataport[slot], ", ");
        append_json_int(&out, "rregport", s.rregport[slot], ", ");
        append_json_uint(&out, "rflags", s.rflags[slot], ", ");
        append_json_int(&out, "rportalverifyhost", s.portalVerifyHost[slot], ", ");
        append_json_text(&out, "rname", s.rname[slot], ", ");
        append_json_text(&out, "rhostfqdn", decrypted(s, s.rhostfqdn[slot]), ", ");
        append_json_text(&out, "raccount", decrypted(s, s.raccount[slot]), ", ");
        append_json_text(&out, "rpass", masked(s.rpass[slot]), ", ");
        append_json_text(&out, "rregfqdn", decrypted(s, s.rregfqdn[slot]), "}");
    }
    out += "]\n}";
    reply_text(request, out);
    return 200;
}

// ---- Setters ----------------------------------------------------------------------------

int handle_submit_ini(GuiRequest* request) {
    // The order matters: apply the form to a copy, check the guarded changes, write the key chain,
    // then the settings file. Comparing the copy with the global record works only because that
    // record is still unchanged at this point.
    GuiSettings next = daemon_settings();
    // A posted brand is ignored: it names the program the daemon runs.
    if (!applyPostedForm(*request, GUI_FORM, &next)) return refuseOutOfRange(request);
    if (!mayChange(*request, changesGuarded(next, daemon_settings(), GUI_FORM)))
        return refuseWithoutHostToken(request, "submit_ini of lockGUI or commands");

    // The key chain is written only when the lock really changes. A failure here returns before
    // saveSettings, so the settings file and the global record keep their values.
    if (next.lockGUI != daemon_settings().lockGUI) {
        setGuiLock(&next, next.lockGUI);
        if (writeKeyChain(&next) != 0) {
            reply_text(request, REPLY_FAIL_JSON);
            return 200;
        }
    }
    return saveSettings(request, &next, PLAIN_OK);
}

int handle_save_smtp_password(GuiRequest* request) {
    GuiSettings& g = daemon_settings();
    std::string posted;
    // This endpoint sets no reply text; what went wrong is told by the log alone, and the status
    // is 200 either way.
    if (!request_var(*request, "smtp_password", &posted)) {
        log_printf(nullptr, SLOG_ERROR, "Error saving smtp password \n");
        return 200;
    }
    // Loads the stored password first, so the comparison below is with the current file.
    readKeyChain(&g);
    std::string stored = decrypted(g, g.smtp_password);
    // An unchanged password causes no write. An empty one is passed on when a password is stored,
    // unlike in the email tab, where an empty field means no change.
    if (posted != stored && storeSmtpPassword(&g, posted) != 0)
        log_printf(nullptr, SLOG_ERROR, "Error saving smtp password \n");
    forget_secret(&posted);
    forget_secret(&stored);
    return 200;
}

int handle_sel_day(GuiRequest* request) {
    GuiSettings& g = daemon_settings();
    // Starts with no list chosen, so a form that names no day switches the disk image off in all
    // the lists.
    bool chosen[SELECTION_DAY_COUNT] = {};
    formDays(*request, g, chosen);
    markDiskImageDays(&g, chosen, "13", "14");
    return 200;
}

int handle_saving_disk_image_tab_data(GuiRequest* request) {
    GuiSettings& g = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    bool chosen[SELECTION_DAY_COUNT] = {};
    jsonDays(body.get(), chosen);
    // Works on the global record, as the day lists belong to it, and ends the request on failure
    // before any setting of the tab is touched.
    if (markDiskImageDays(&g, chosen, "2", "3") != 0) {
        reply_text(request, REPLY_FAIL_JSON);
        return 200;
    }
    // Copied only now so that it contains the lists just reloaded. A copy made before the marking
    // would put the old lists back when saveSettings installs it.
    GuiSettings next = g;
    if (!applyPostedJson(*request, body.get(), GUI_DISK_IMAGE_TAB, &next)) return refuseOutOfRange(request);
    std::string destination;
    // A destination that is not posted is cleared, not kept. This and the next line replace
    // whatever the table-driven step may have put into these two fields.
    next.WDIdest = json_text(body.get(), "WDIdest", &destination) ? diskImageDestination(destination) : "";
    next.WDIsrc = selectedDisks(body.get());
    return saveSettings(request, &next, PLAIN_OK);
}

int handle_saving_email_tab_data(GuiRequest* request) {
    GuiSettings next = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    if (!applyPostedJson(*request, body.get(), GUI_EMAIL_TAB, &next)) return refuseOutOfRange(request);
    std::string posted;
    if (json_text(body.get(), "SMTPPassword", &posted)) {
        // The key chain is read into the copy, and the password is stored through the copy too, so
        // the record that saveSettings installs already holds the new one.
        readKeyChain(&next);
        std::string stored = decrypted(next, next.smtp_password);
        // An empty field means "no change" here, and an equal password is not written again. A
        // failed store is logged but does not stop the other email settings from being saved.
        if (!posted.empty() && posted != stored && storeSmtpPassword(&next, posted) != 0)
            log_printf(nullptr, SLOG_ERROR, "Error saving smtp password \n");
        forget_secret(&posted);
        forget_secret(&stored);
    }
    return saveSettings(request, &next, REPLY_OK_JSON);
}

int handle_saving_settings_tab_data(GuiRequest* request) {
    GuiSettings next = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    if (!applyPostedJson(*request, body.get(), GUI_SETTINGS_TAB, &next)) return refuseOutOfRange(request);
    // Must follow the step that applies the body, since it compares the result with the current
    // record. The copy is simply dropped when the token is missing.
    if (!mayChange(*request, changesGuarded(next, daemon_settings(), GUI_SETTINGS_TAB)))
        return refuseWithoutHostToken(request, "a change of the before/after commands");
    return saveSettings(request, &next, REPLY_OK_JSON);
}

int handle_saving_expert_tab_data(GuiRequest* request) {
    GuiSettings next = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    if (!applyPostedJson(*request, body.get(), GUI_EXPERT_TAB, &next)) return refuseOutOfRange(request);
    int64_t posted = 0;
    int keepfree = 0;
    // Read as a 64-bit number, outside the table, so that an oversized value reaches the range
    // check as it was posted.
    if (json_number64(body.get(), "keepfree", &posted)) {
        if (!takePostedNumber(*request, "keepfree", posted, settingRange("keepfreemb"), &keepfree))
            return refuseOutOfRange(request);
        // Uses the powersoftwo of the copy, so the unit is the one being saved and not the one
        // before. A posted 500 is kept as 500,000,000, or as 524,288,000 with powers of two.
        next.keepfreemb = (uint64_t)keepfree * (next.powersoftwo ? MB_BINARY : MB_DECIMAL);
    }
    return saveSettings(request, &next, PLAIN_OK);
}

int handle_saving_restore_tab_data(GuiRequest* request) {
    GuiSettings next = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    if (!applyPostedJson(*request, body.get(), GUI_RESTORE_TAB, &next)) return refuseOutOfRange(request);
    return saveSettings(request, &next, PLAIN_OK);
}

int handle_saving_schedule_tab_data(GuiRequest* request) {
    GuiSettings next = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    if (!applyPostedJson(*request, body.get(), GUI_SCHEDULE_TAB, &next)) return refuseOutOfRange(request);
    // The debug switch is the one of the request's snapshot; the number logged is the new one,
    // before it is saved.
    if (request->snapshot->debug)
        log_printf(nullptr, SLOG_DIAGNOSTIC, "the saving schedule value is %d \n", next.schedule);
    return saveSettings(request, &next, REPLY_OK_JSON);
}

int handle_saving_host_client_tab_data(GuiRequest* request) {
    GuiSettings next = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    if (!applyPostedJson(*request, body.get(), GUI_HOST_CLIENT_TAB, &next)) return refuseOutOfRange(request);
    // lockGUI lives in the key chain: a change that only reached the
    // settings record would be undone by the next reload.
    int lock = 0;
    // A body without lockGUI leaves the key chain unwritten, and only the settings file is saved.
    if (json_number(body.get(), "lockGUI", &lock)) {
        if (!takePostedNumber(*request, "lockGUI", lock, settingRange("lockGUI"), &next.lockGUI))
            return refuseOutOfRange(request);
        // setGuiLock puts the accepted value into the copy for the key chain, so it must come
        // before the write below.
        setGuiLock(&next, next.lockGUI);
        if (writeKeyChain(&next) != 0) {
            reply_text(request, REPLY_FAIL_JSON);
            return 200;
        }
    }
    return saveSettings(request, &next, REPLY_OK_JSON);
}

int handle_saving_host_server_tab_data(GuiRequest* request) {
    GuiSettings& g = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    const cJSON* servers = cJSON_GetObjectItem(body.get(), "remote_servers");
    bool refused = false;
    // Anything but an array counts as empty, and then nothing is stored and the reply is OK. A
    // single element holds only the local vault, so at least two are needed; with three, slots 1
    // and 2 are written and the higher ones stay as they are.
    int count = cJSON_IsArray(servers) ? cJSON_GetArraySize(servers) : 0;
    // Element 0 is the local vault, which is not kept in the key chain.
    for (int slot = 1; count >= 2 && slot < SLOT_COUNT && slot < count; slot++)
        if (storeSlot(&g, slot, cJSON_GetArrayItem(servers, slot)) != 0) refused = true;
    // Each slot is stored on its own: a refused one does not stop those after it or undo those
    // before it. The failure reply therefore means that at least one slot was refused, not that
    // all were.
    reply_text(request, refused ? REPLY_FAIL_JSON : REPLY_OK_JSON);
    return 200;
}

int handle_saving_host_web_portal_tab_data(GuiRequest* request) {
    GuiSettings& g = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    const cJSON* portals = cJSON_GetObjectItem(body.get(), "web_portals");
    bool failed = false;
    int count = cJSON_IsArray(portals) ? cJSON_GetArraySize(portals) : 0;
    // Portals start at element 0, unlike the vault slots, where element 0 is skipped. Elements
    // past PORTAL_COUNT are ignored.
    for (int i = 0; i < count && i < PORTAL_COUNT; i++)
        if (storePortal(&g, i, cJSON_GetArrayItem(portals, i)) != 0) failed = true;
    reply_text(request, failed ? REPLY_FAIL_JSON : REPLY_OK_JSON);
    return 200;
}

int handle_set_show_expert(GuiRequest* request) {
    GuiSettings next = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    if (!applyPostedJson(*request, body.get(), GUI_SHOW_EXPERT, &next)) return refuseOutOfRange(request);
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddStringToObject(reply.get(), "response", PASS_REPLY);
    // The temporary string lives until saveSettings has returned, so the pointer stays valid for
    // the whole call. It is sent only if the save succeeds; otherwise the failure reply takes its
    // place.
    return saveSettings(request, &next, ("\n" + print_json(reply.get())).c_str());
}

int handle_set_show_host(GuiRequest* request) {
    GuiSettings next = daemon_settings();
    JsonPtr body = parse_json_body(*request);
    if (!applyPostedJson(*request, body.get(), GUI_SHOW_HOST, &next)) return refuseOutOfRange(request);
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddStringToObject(reply.get(), "response", PASS_REPLY);
    // As in handle_set_show_expert, the success reply is built in advance and used only once the
    // file is written.
    return saveSettings(request, &next, ("\n" + print_json(reply.get())).c_str());
}

int handle_password_validation(GuiRequest* request) {
    // Checks the key password and issues the host token, the one that mayChange asks for when
    // guarded settings change.
    return validateSecret(request, "password", &GuiSettings::keypass, issue_host_token, "hostAuthToken",
                          "Password not supplied in password_validation \n");
}

int handle_encryption_key_validation(GuiRequest* request) {
    // The same check against the encryption key. It issues the other kind of token, under the name
    // "authToken".
    return validateSecret(request, "EncryptionKey", &GuiSettings::EKey, issue_auth_token, "authToken",
                          "Error: EncryptionKey not supplied in encryption_key_validation \n");
}
