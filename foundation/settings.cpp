// The settings file: reader, writer and the "-dump" listing.
#include "foundation/settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/settings_keys_int.h"
#include "foundation/storage_methods.h"
#include "foundation/text.h"
#include "foundation/version.h"

namespace {

using namespace settingkeys;

const std::string versionText = BUILD_VERSION_TEXT;

const KeyDef* findKey(const std::string& key) {
    for (size_t i = 0; i < keyTableSize; i++) {
        const KeyDef& def = keyTable[i];
        size_t tableLength = strlen(def.name);
        if (def.wholeKey) {
            if (key.size() >= tableLength && strncasecmp(key.c_str(), def.name, tableLength) == 0)
                return &def;
        } else if (key.size() <= tableLength && strncasecmp(key.c_str(), def.name, key.size()) == 0) {
            return &def;
        }
    }
    return nullptr;
}

// Texts with the "\\?\" prefix before a drive letter, as the system writes
// long paths.
std::string pathValue(const std::string& value) {
    if (value.size() > 1 && value[1] == ':') return "\\\\?\\" + value;
    return value;
}

// --- the reader -----------------------------------------------------------

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

void skipSpace(const std::string& text, size_t* i) {
    while (*i < text.size() && (isBlank(text[*i]) || isLineEnd(text[*i]))) (*i)++;
}

// One setting as the reader finds it; `next` is where reading goes on.
struct Setting {
    std::string key, value;
    size_t start = 0;  // where the key begins
    size_t end = 0;    // where the line's text ends (its line end)
    size_t next = 0;
};

// Walks the settings of a file's text in order.
void forEachSetting(const std::string& text, const std::function<void(const Setting&)>& visit) {
    size_t i = 0, n = text.size();
    skipSpace(text, &i);
    while (i < n) {
        if (text[i] == ';' || text[i] == '[') {
            while (i < n && !isLineEnd(text[i])) i++;
            skipSpace(text, &i);
            continue;
        }
        Setting s;
        size_t start = i;
        s.start = i;
        while (i < n && !isBlank(text[i]) && text[i] != '=') i++;  // line ends do not end a key
        s.key = text.substr(start, i - start);
        while (i < n && isBlank(text[i])) i++;
        if (i < n && text[i] == '=') {
            i++;
            while (i < n && isBlank(text[i])) i++;
        }
        start = i;
        while (i < n && !isLineEnd(text[i])) i++;
        s.end = i;
        s.value = text.substr(start, i - start);
        while (s.value.size() > 1 && isBlank(s.value.back())) s.value.pop_back();
        if (!s.value.empty() && (s.value[0] == '\'' || s.value[0] == '"')) {
            s.value.erase(0, 1);
            if (!s.value.empty() && (s.value.back() == '\'' || s.value.back() == '"')) s.value.pop_back();
        }
        skipSpace(text, &i);
        s.next = i;
        visit(s);
    }
}

// The rest of the text shown in the unknown-key message: up to its line
// end, so the message stays one line and later values stay out of the log.
std::string restOfLine(const std::string& text, size_t i) {
    size_t end = text.find_first_of("\r\n", i);
    return text.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

// A line whose key no setting takes: counted, logged and noted (by its
// word alone: the value may be a secret under a misspelt key).
void refuseUnknownKey(EngineSettings* ctx, const std::string& text, const Setting& s, const char* path) {
    std::string message = strFormat(
        "i:[%u] length[%u]==length[%u] char[%s] Syntax error encountered in INI file [%s] starting with line [%s]",
        (unsigned)s.next, (unsigned)text.size(), (unsigned)text.size(), quotedInput(characterAt(text, s.next)).c_str(),
        path, quotedInput(restOfLine(text, s.next)).c_str());
    logMessage(path, LOG_FATAL, "%s", message.c_str());
    SettingNote note;
    note.key = quotedInput(s.key);
    note.detail = "no setting has this name";
    note.message = message;
    note.file = path;
    note.refused = true;
    ctx->settingNotes.push_back(std::move(note));
}

int parseText(EngineSettings* ctx, const std::string& text, const char* path) {
    int errors = 0;
    forEachSetting(text, [&](const Setting& s) {
        int known = 0;
        if (applyINIKey(ctx, s.key.c_str(), s.value.c_str(), &errors, path, &known) != 0 || known) return;
        // An unknown key on the last line of a file is forgiven.
        if (s.next >= text.size()) return;
        errors++;
        refuseUnknownKey(ctx, text, s, path);
    });
    return errors;
}

// Reads the file into `text`, UTF-8 whatever its encoding. 0, or the
// parseINI code of the failure.
int readSettingsText(const char* path, std::string* text, bool* wasUTF16, bool quiet) {
    *wasUTF16 = false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (!quiet) logMessage(path, LOG_ERROR, "ERROR: Unable to open INI file in parseINI() [%s]", path);
        return -1;
    }
    struct stat st;
    size_t requested = fstat(fd, &st) == 0 ? (size_t)st.st_size : 0;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            close(fd);
            if (!quiet)
                logMessage(path, LOG_FATAL, "problem reading INI file [%s], requested %u bytes and read %u", path,
                           (unsigned)requested, (unsigned)data.size());
            return -3;
        }
        if (k == 0) break;
        data.append(buf, (size_t)k);
    }
    close(fd);

    bool littleEndian = data.compare(0, 2, "\xFF\xFE") == 0;
    bool bigEndian = data.compare(0, 2, "\xFE\xFF") == 0;
    if (littleEndian || bigEndian) {
        *text = utf16ToUTF8(data.data(), data.size());
        *wasUTF16 = true;
    } else if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        *text = data.substr(3);
    } else {
        *text = std::move(data);
    }
    if (!text->empty() && !isLineEnd(text->back())) *text += '\n';
    return 0;
}

}  // namespace

// --- applying one key -------------------------------------------------------

namespace {

// Stores a plain text (one line: applyINIKey refuses a line break).
int applyText(EngineSettings* ctx, const KeyDef& def, std::string value) {
    if (def.kind == V_PATH) value = pathValue(value);
    ctx->*def.text = cutText(value, def.kind == V_SHORT_TEXT ? kShortTextMax : kTextMax);
    return 1;
}

}  // namespace

NumberRange settingRange(const char* key) {
    const KeyDef* def = findKey(key ? key : "");
    return def ? def->range : NumberRange{};
}

std::string settingName(const char* key) {
    const KeyDef* def = findKey(key ? key : "");
    return def ? def->name : std::string();
}

namespace {

int applyValue(const KeyInput& in) {
    const KeyDef* def = &in.def;
    // A line break in a text would become a line of its own when the file
    // is written back (a command in "before", say); a number, a time or a
    // day list would be read up to it and drop the rest unseen. The odd
    // texts say so in their own words.
    bool oddText = def->kind == V_SPECIAL && def->text;
    if (def->kind != V_IGNORED && !oddText && holdsLineBreak(in.value)) {
        syntaxError(in, strFormat("illegal %s value (line breaks are not allowed)", def->name));
        return 1;
    }
    switch (def->kind) {
    case V_NUMBER:
        return storeNumber(in, takenNumber(in), def->numberDefault, nullptr);
    case V_TEXT:
    case V_PATH:
    case V_SHORT_TEXT:
        return applyText(in.ctx, *def, in.value);
    case V_SPECIAL:
        return def->apply(in);
    case V_IGNORED:
        return 1;
    }
    return 1;
}

// The setting now holds a value it took: the refusals of its earlier
// values are mended (the writer writes what it holds).
void markMended(EngineSettings* ctx, const char* name) {
    for (SettingNote& note : ctx->settingNotes)
        if (note.refused && note.key == name) note.mended = true;
}

}  // namespace

int applyINIKey(EngineSettings* ctx, const char* key, const char* value, int* errors, const char* path,
                int* known) {
    *known = 0;
    if (!key || !value) return -1;
    const KeyDef* def = findKey(key);
    if (!def) return 0;
    *known = 1;
    std::string given = value;
    int errorsBefore = *errors;
    int rc = applyValue({ctx, *def, given, errors, path});
    if (rc == 1 && *errors == errorsBefore) markMended(ctx, def->name);
    return rc;
}

// --- reading the file -------------------------------------------------------

int parseINI(EngineSettings* settings, const EngineIdentity* identity, const char* path) {
    std::string text;
    bool wasUTF16 = false;
    int rc = readSettingsText(path, &text, &wasUTF16, false);
    if (rc != 0) return rc;
    int errors = parseText(settings, text, path);
    // Only the settings file itself is rewritten: the writer always writes
    // <name>.ini, which must not be overwritten by a pending-settings file.
    if (wasUTF16 && settingsFilePath(settings) == path) writeINI(settings, identity);
    return errors ? -100 - errors : 0;
}

bool isProtectedSetting(const char* key, std::string* name) {
    if (!key) return false;
    // The key as the reader would take it: an abbreviation names the
    // setting it would set.
    const KeyDef* def = findKey(key);
    if (!def || !def->isProtected) return false;
    if (name) *name = def->name;
    return true;
}

void readKeyMaterialSettings(EngineSettings* ctx, const char* path) {
    std::string text;
    bool wasUTF16 = false;
    if (readSettingsText(path, &text, &wasUTF16, true) != 0) return;
    forEachSetting(text, [&](const Setting& s) {
        const KeyDef* def = findKey(s.key);
        if (!def) return;
        if (strcmp(def->name, "keymaterialfiller") == 0 && !s.value.empty() && s.value.size() <= kFillerMax)
            ctx->keymaterialfiller = s.value;
        if (strcmp(def->name, "masterkeychar") == 0 && s.value.size() == 1) ctx->masterkeychar = s.value[0];
    });
}

// Only the defaults that are not 0 or empty are set: the rest is as the
// caller left it.
void applyINIDefaults(EngineSettings* ctx) {
    for (size_t i = 0; i < keyTableSize; i++) {
        const KeyDef& def = keyTable[i];
        if (def.number && def.numberDefault != 0) ctx->*def.number = def.numberDefault;
        if (def.text && def.textDefault) ctx->*def.text = def.textDefault;
        if (def.setDefault) def.setDefault(ctx);
    }
}

std::string settingsFilePath(const EngineSettings* ctx) {
    return ctx->path + "/" + ctx->brand + ".ini";
}

// --- writing the file -------------------------------------------------------

namespace {

// The text of the file, built in memory and written in one piece.
struct IniText {
    std::string out;
    std::vector<std::string> refused;  // keys whose values hold line breaks

    void section(const char* name) {
        if (!out.empty()) out += "\n";
        out += "[";
        out += name;
        out += "]\n";
    }
    void comment(std::string text) {
        for (char& c : text)
            if (isLineEnd(c)) c = ' ';
        out += ";" + text + "\n";
    }
    void text(const char* key, const std::string& value) {
        if (holdsLineBreak(value)) refused.push_back(key);
        out += key;
        out += strlen(key) < 8 ? "\t\t=\t" : "\t=\t";
        out += quoted(value);
        out += "\n";
    }
    // The reader drops leading blanks, a leading quote and trailing blanks
    // and quotes; a value that would lose them is written between quotes,
    // which the reader takes off again.
    static std::string quoted(const std::string& value) {
        if (value.empty()) return value;
        char first = value.front(), last = value.back();
        if (first == '\'' || first == '"' || isBlank(first) || last == '\'' || last == '"' || isBlank(last))
            return "'" + value + "'";
        return value;
    }
};

std::string localTimeText() {
    time_t now = ::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return strFormat("%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

const char REDACTED[] = "(redacted)";

const char* const sectionNames[] = {nullptr, "Alerts", "Backup", "EMail", "Logs", "Schedule", "User", "Restore", "Expert"};

// The rows the writer writes, in the order of their ranks.
const std::vector<const KeyDef*>& writtenKeys() {
    static const std::vector<const KeyDef*> keys = [] {
        std::vector<const KeyDef*> rows;
        for (size_t i = 0; i < keyTableSize; i++)
            if (keyTable[i].write.rule != W_NEVER) rows.push_back(&keyTable[i]);
        std::stable_sort(rows.begin(), rows.end(),
                         [](const KeyDef* a, const KeyDef* b) { return a->write.rank < b->write.rank; });
        return rows;
    }();
    return keys;
}

// The written text of a key's value.
std::string valueText(const KeyDef& def, const EngineSettings* ctx) {
    if (def.format) return def.format(ctx);
    if (def.number) return std::to_string(ctx->*def.number);
    return ctx->*def.text;
}

bool isDefault(const KeyDef& def, const EngineSettings* ctx) {
    if (def.number && !def.format) return ctx->*def.number == def.numberDefault;
    return valueText(def, ctx) == (def.textDefault ? def.textDefault : "");
}

bool isSet(const KeyDef& def, const EngineSettings* ctx) {
    if (def.number && !def.format) return ctx->*def.number != 0;
    return !valueText(def, ctx).empty();
}

bool isWritten(const KeyDef& def, const EngineSettings* ctx) {
    switch (def.write.rule) {
    case W_NEVER: return false;
    case W_ALWAYS: return true;
    case W_IF_SET: return isSet(def, ctx);
    case W_IF_ZERO: return ctx->*def.number == 0;
    case W_IF_POSITIVE: return ctx->*def.number > 0;
    case W_UNLESS_DEFAULT: return !isDefault(def, ctx);
    case W_SET_UNLESS_DEFAULT: return isSet(def, ctx) && !isDefault(def, ctx);
    }
    return false;
}

// The refusal of a row's value that the settings still hold (no later
// line, command or GUI change has set it since); null when there is none.
// A value with a line break (given on a command line) is never kept: it
// would be a line of its own in the file.
const SettingNote* keptRefusal(const KeyDef& def, const EngineSettings* ctx) {
    const SettingNote* kept = nullptr;
    for (const SettingNote& note : ctx->settingNotes)
        if (note.refused && !note.mended && note.key == def.name && !holdsLineBreak(note.value)) kept = &note;
    return kept;
}

// The identity only names the account and the computer in the comments.
std::string buildINIText(const EngineSettings* ctx, const EngineIdentity* identity, std::vector<std::string>* refused,
                         bool redact) {
    IniText f;
    f.section("Info");
    f.comment(strFormat("Version\t%s (%s)", versionText.c_str(), localTimeText().c_str()));
    f.comment(strFormat("Account\t%s (%s)", identity->account.c_str(), ctx->organization.c_str()));
    f.comment(strFormat("System \t%s\\%s (%s)", identity->domain.c_str(), identity->computer.c_str(),
                        versionText.c_str()));

    Section section = S_NONE;
    for (const KeyDef* def : writtenKeys()) {
        if (def->write.section != section) {
            section = def->write.section;
            f.section(sectionNames[section]);
        }
        // A refused value is written back as the file gave it: the
        // settings hold a default in its place, which the user never set.
        const SettingNote* refused = keptRefusal(*def, ctx);
        if (!refused && !isWritten(*def, ctx)) continue;
        std::string value = refused ? refused->value : valueText(*def, ctx);
        f.text(def->name, redact && def->secret ? std::string(REDACTED) : value);
    }
    f.out += "\n";

    *refused = std::move(f.refused);
    return f.out;
}

}  // namespace

int writeINI(const EngineSettings* ctx, const EngineIdentity* identity) {
    std::string path = settingsFilePath(ctx);
    std::vector<std::string> refused;
    std::string text = buildINIText(ctx, identity, &refused, false);
    if (!refused.empty()) {
        for (const std::string& key : refused)
            logMessage(path.c_str(), LOG_ERROR, "Value of %s holds a line break, refusing to write INI file [%s]",
                       key.c_str(), path.c_str());
        return -1;
    }
    if (!writeFileAtomically(path.c_str(), text, 0600)) {
        logMessage(path.c_str(), LOG_ERROR, "ERROR: Unable to write INI file [%s]", path.c_str());
        return -1;
    }
    return 0;
}

std::string redactedSettingsText(const EngineSettings* settings, const EngineIdentity* identity) {
    std::vector<std::string> refused;
    return buildINIText(settings, identity, &refused, true);
}

// --- what the reader refused ---------------------------------------------------

bool isSettingsRefusal(int code) {
    return code <= -101;
}

namespace {

// "retention [thirty] (retention cannot be zero)": a secret's value is not
// shown.
std::string refusedValueText(const SettingNote& note) {
    const KeyDef* def = findKey(note.key);
    bool shown = def && !def->secret && !note.value.empty();
    std::string text = note.key;
    if (shown) text += " [" + quotedInput(note.value) + "]";
    return text + " (" + note.detail + ")";
}

// The row of a refused value that a rewrite by writeINI writes back as
// the file gave it; null for a refusal the rewrite drops (a mended value,
// a line no setting takes, a setting the file never holds) and for a
// Warning.
const KeyDef* rowKeptByWriter(const SettingNote& note) {
    if (!note.refused || note.mended || holdsLineBreak(note.value)) return nullptr;
    const KeyDef* def = findKey(note.key);
    return def && def->name == note.key && def->write.rule != W_NEVER ? def : nullptr;
}

}  // namespace

namespace {

// "the settings file [<file>] refuses <values>" for the notes `counts`
// takes; empty when it takes none.
template <typename Counts>
std::string refusalsText(const EngineSettings* ctx, const char* verb, Counts counts) {
    std::string file, values;
    for (const SettingNote& note : ctx->settingNotes) {
        if (!counts(note)) continue;
        if (file.empty()) file = note.file;
        values += (values.empty() ? "" : "; ") + refusedValueText(note);
    }
    if (values.empty()) return std::string();
    return strFormat("the settings file [%s] %s %s", file.c_str(), verb, values.c_str());
}

}  // namespace

std::string settingsRefusalText(const EngineSettings* ctx) {
    return refusalsText(ctx, "refuses", [](const SettingNote& note) { return note.refused; });
}

std::string keptRefusalsText(const EngineSettings* ctx) {
    return refusalsText(ctx, "still refuses", [](const SettingNote& note) { return rowKeptByWriter(note) != nullptr; });
}

bool settingRefused(const EngineSettings* ctx, const char* key) {
    const KeyDef* def = findKey(key ? key : "");
    return def && keptRefusal(*def, ctx) != nullptr;
}

int guiLockLevel(int lockGUI) {
    return lockGUI == 0 || lockGUI == 1 ? lockGUI : GUI_LOCK_STRICTEST;
}

void keepStrictestGuiLock(EngineSettings* ctx, const std::string& file, const std::string& detail) {
    ctx->lockGUI = GUI_LOCK_STRICTEST;
    SettingNote note;
    note.key = "lockGUI";
    note.detail = detail;
    note.message = detail;
    note.file = file;
    logMessage(file.c_str(), LOG_WARNING, "%s", note.message.c_str());
    ctx->settingNotes.push_back(std::move(note));
}

std::string guiLockNote(const EngineSettings* ctx) {
    for (auto note = ctx->settingNotes.rbegin(); note != ctx->settingNotes.rend(); ++note)
        if (note->key == "lockGUI") return note->message;
    return std::string();
}

std::string guiLockChangeHint(const EngineSettings* ctx) {
    return strFormat("to change it, run \"%s/%s -settings lockGUI\" with the level 0, 1 or 2 as root, or use the "
                     "GUI's host settings with the host token",
                     ctx->path.c_str(), ctx->brand.c_str());
}

void setGuiLock(EngineSettings* ctx, int level) {
    ctx->lockGUI = level;
    ctx->lockGUISource = GUI_LOCK_OF_KEY_CHAIN;
    auto aboutTheLock = [](const SettingNote& note) { return note.key == "lockGUI"; };
    ctx->settingNotes.erase(std::remove_if(ctx->settingNotes.begin(), ctx->settingNotes.end(), aboutTheLock),
                            ctx->settingNotes.end());
}

bool isGuiLockSetting(const char* key) {
    const KeyDef* def = findKey(key ? key : "");
    return def && def->number == &EngineSettings::lockGUI;
}

int setGuiLockSetting(EngineSettings* settings, EngineIdentity* identity, const std::string& value,
                      std::string* why) {
    const char* text = value.c_str();
    char* end = nullptr;
    errno = 0;
    long long level = strtoll(text, &end, 10);
    NumberRange range = settingRange("lockGUI");
    if (end == text || *end != '\0' || errno == ERANGE || !numberInRange(range, level)) {
        *why = strFormat("the GUI lock [%s] is no lock level %s", quotedInput(value).c_str(), rangeText(range).c_str());
        return GUI_LOCK_REFUSED;
    }
    // Read again: the lock goes into the key chain as it stands on disk,
    // and one that cannot be read is not written over.
    std::string path = keyChainPath(settings);
    int rc = readKeyChainFile(settings, identity, path.c_str());
    if (rc != 0) {
        *why = strFormat("the key chain [%s] cannot be read (code %d), so its GUI lock is not changed", path.c_str(),
                         rc);
        return rc;
    }
    setGuiLock(settings, (int)level);
    rc = writeKeyChainFile(settings, identity, path.c_str(), KEYCHAIN_NONE, 0);
    if (rc != 0) *why = strFormat("the key chain [%s] could not be written", path.c_str());
    return rc;
}

int refusedSettingsKept(const EngineSettings* ctx) {
    int kept = 0;
    for (const SettingNote& note : ctx->settingNotes)
        if (rowKeptByWriter(note)) kept++;
    return kept;
}

void logSettingNotes(const EngineSettings* ctx, bool refused) {
    for (const SettingNote& note : ctx->settingNotes)
        if (note.refused == refused)
            logMessage(note.file.c_str(), refused ? LOG_FATAL : LOG_WARNING, "%s", note.message.c_str());
}

void forgetMendedRefusals(EngineSettings* next, const EngineSettings& before) {
    for (SettingNote& note : next->settingNotes) {
        const KeyDef* def = rowKeptByWriter(note);
        if (def && valueText(*def, next) != valueText(*def, &before)) note.mended = true;
    }
    // The file is written from `next`: only the refused values the writer
    // writes back are still in it.
    auto gone = [](const SettingNote& note) { return rowKeptByWriter(note) == nullptr; };
    next->settingNotes.erase(std::remove_if(next->settingNotes.begin(), next->settingNotes.end(), gone),
                             next->settingNotes.end());
}

// --- a settings file from a vault -------------------------------------------

namespace {

// A byte that has no place in a key or a value: a line end in a key would
// become a line of its own once the text is written back.
bool holdsControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Reads a settings text on a settings record of defaults: the reader's code. The
// record's debug key must not switch the run's own log.
int readOnScratch(EngineSettings* scratch, const std::string& text, const char* path) {
    applyINIDefaults(scratch);
    bool debug = getLogDebug();
    int errors = parseText(scratch, text, path);
    setLogDebug(debug);
    return errors ? -100 - errors : 0;
}

// The last value a text gives each setting it names, as written there.
using GivenValues = std::map<const KeyDef*, std::string>;

// A row's value in a record, as the writer would write it; for a key that
// is accepted and ignored, the text the file gives it.
std::string heldValue(const KeyDef& def, const EngineSettings* ctx, const GivenValues& given) {
    if (def.format || def.number || def.text) return valueText(def, ctx);
    auto it = given.find(&def);
    return it == given.end() ? std::string() : it->second;
}

// Whether a vault may move a number from `installed` to `offered`.
bool vaultMayMove(VaultRule rule, int installed, int offered) {
    switch (rule) {
    case VAULT_ANY: return true;
    case VAULT_RAISE: return offered >= installed;
    case VAULT_RAISE_ZERO_MOST: return offered == 0 || (installed != 0 && offered >= installed);
    case VAULT_LOWER: return offered <= installed;
    case VAULT_KEEPS_INSTALLED: return false;
    }
    return false;
}

void refuseSetting(const SettingsOffer& offer, const std::string& name, const std::string& why,
                   SettingsMerge* merge) {
    std::string text = strFormat("Refused the setting %s of the settings file [%s] from %s: %s; it keeps its "
                                 "installed value",
                                 name.c_str(), offer.offeredPath, offer.source, why.c_str());
    logMessage(offer.offeredPath, LOG_ERROR, "%s", text.c_str());
    merge->refused++;
    merge->refusals.push_back(std::move(text));
}

// A setting the installed file does not name has the value the
// installation's load gave it, where the installation's loaded settings
// are known.
void takeLoadedValues(EngineSettings* kept, const GivenValues& named, const EngineSettings* loaded) {
    if (!loaded) return;
    for (size_t i = 0; i < keyTableSize; i++) {
        const KeyDef& def = keyTable[i];
        if (named.count(&def) || def.format) continue;
        if (def.number) kept->*def.number = loaded->*def.number;
        if (def.text) kept->*def.text = loaded->*def.text;
    }
}

// Why an offered value of a row stays out; empty when it may come in.
std::string refusal(const KeyDef& def, const EngineSettings* installed, const EngineSettings* offered) {
    if (def.fromVault == VAULT_KEEPS_INSTALLED)
        return def.isProtected ? "it decides what runs or whom this computer trusts"
                               : "only the settings that shape when and how backups run may come from there";
    if (def.fromVault == VAULT_ANY) return "";
    int now = installed->*def.number, next = offered->*def.number;
    if (vaultMayMove(def.fromVault, now, next)) return "";
    if (def.fromVault == VAULT_LOWER) return strFormat("it may only be lowered (%d instead of %d)", next, now);
    return strFormat("it would keep less history (%d instead of %d)", next, now);
}

// The first key or value of a text that holds a control character, named
// for a message; empty when there is none.
std::string controlCharacterPlace(const std::string& text) {
    std::string place;
    forEachSetting(text, [&](const Setting& s) {
        if (!place.empty()) return;
        if (holdsControlCharacter(s.key))
            place = "key [" + quotedInput(s.key) + "]";
        else if (holdsControlCharacter(s.value))
            place = "value of [" + quotedInput(s.key) + "]";
    });
    return place;
}

// A key line as the writer writes it, without its line end.
std::string settingLine(const char* name, const std::string& value) {
    return std::string(name) + (strlen(name) < 8 ? "\t\t=\t" : "\t=\t") + IniText::quoted(value);
}

// The installed text with the taken settings' lines given their new
// values (every line of such a setting, as the last one wins); a taken
// setting the installed text does not name is appended.
std::string mergedText(const std::string& installed, const std::vector<const KeyDef*>& order,
                       const std::map<const KeyDef*, std::string>& taken) {
    std::string text;
    size_t copied = 0;
    std::set<const KeyDef*> written;
    forEachSetting(installed, [&](const Setting& s) {
        const KeyDef* def = findKey(s.key);
        auto it = def ? taken.find(def) : taken.end();
        if (it == taken.end()) return;
        text.append(installed, copied, s.start - copied);
        text += settingLine(def->name, it->second);
        copied = s.end;
        written.insert(def);
    });
    text.append(installed, copied, std::string::npos);
    for (const KeyDef* def : order) {
        auto it = taken.find(def);
        if (it == taken.end() || written.count(def)) continue;
        if (!text.empty() && !isLineEnd(text.back())) text += '\n';
        text += settingLine(def->name, it->second) + "\n";
    }
    return text;
}

}  // namespace

int mergeOfferedSettings(const SettingsOffer& offer, SettingsMerge* merge) {
    *merge = SettingsMerge();
    std::string offered, installed;
    bool wasUTF16 = false;
    int rc = readSettingsText(offer.offeredPath, &offered, &wasUTF16, false);
    if (rc != 0) return rc;
    // Without an installed file every setting has its default; one that is
    // there must be read, or the merge would drop what it holds.
    if (fileExists(offer.installedPath)) {
        rc = readSettingsText(offer.installedPath, &installed, &wasUTF16, false);
        if (rc != 0) return rc;
    }

    std::string place = controlCharacterPlace(offered);
    if (!place.empty()) {
        logMessage(offer.offeredPath, LOG_ERROR,
                   "Refused the settings file [%s] from %s: the %s holds a control character; the installed "
                   "settings stay as they are",
                   offer.offeredPath, offer.source, place.c_str());
        return SETTINGS_CONTROL_CHARACTER;
    }
    EngineSettings given, kept;
    rc = readOnScratch(&given, offered, offer.offeredPath);
    if (rc != 0) return rc;
    rc = readOnScratch(&kept, installed, offer.installedPath);
    if (rc != 0) return rc;

    std::vector<const KeyDef*> order;
    std::vector<std::string> unknown;
    GivenValues givenValues, keptValues;
    forEachSetting(offered, [&](const Setting& s) {
        const KeyDef* def = findKey(s.key);
        if (!def) {
            if (std::find(unknown.begin(), unknown.end(), s.key) == unknown.end()) unknown.push_back(s.key);
            return;
        }
        if (!givenValues.count(def)) order.push_back(def);
        givenValues[def] = s.value;
    });
    forEachSetting(installed, [&](const Setting& s) {
        if (const KeyDef* def = findKey(s.key)) keptValues[def] = s.value;
    });
    takeLoadedValues(&kept, keptValues, offer.installedLoaded);

    std::map<const KeyDef*, std::string> taken;
    for (const KeyDef* def : order) {
        std::string next = heldValue(*def, &given, givenValues);
        if (next == heldValue(*def, &kept, keptValues)) continue;
        std::string why = refusal(*def, &kept, &given);
        if (why.empty()) {
            taken[def] = next;
            continue;
        }
        refuseSetting(offer, def->name, why, merge);
    }
    for (const std::string& key : unknown)
        refuseSetting(offer, quotedInput(key), "this system has no such setting", merge);

    std::string text = mergedText(installed, order, taken);
    EngineSettings check;
    rc = readOnScratch(&check, text, offer.installedPath);
    if (rc != 0) {
        logMessage(offer.offeredPath, LOG_ERROR,
                   "Refused the settings file [%s] from %s: the installed settings with its changes do not load "
                   "(code %d)",
                   offer.offeredPath, offer.source, rc);
        return rc;
    }
    // What the offered file changes is said, so that a schedule it holds
    // back (a waituntil years ahead) is seen in the run's log too.
    for (const KeyDef* def : order) {
        auto it = taken.find(def);
        if (it != taken.end())
            logMessage(offer.offeredPath, LOG_UPGRADE, "The settings file [%s] from %s changes %s to [%s]",
                       offer.offeredPath, offer.source, def->name,
                       def->secret ? "(redacted)" : quotedInput(it->second).c_str());
    }
    merge->text = std::move(text);
    merge->taken = (int)taken.size();
    return 0;
}

// --- the "-dump" listing --------------------------------------------------

namespace {

// "name:" padded so that values line up after the "[".
void dumpLine(const char* name, const std::string& value) {
    std::string label = std::string(name) + ":";
    while (label.size() < 12) label += ' ';
    if (label.size() == strlen(name) + 1) label += ' ';
    printf("%s[%s]\n", label.c_str(), value.c_str());
}

void dumpNumber(const char* name, long long value) {
    dumpLine(name, std::to_string(value));
}

// A line of the listing: a setting, a fact of the identity or the run's
// log file, each a number or a text of its record.
struct DumpEntry {
    const char* label;
    int rank;
    int EngineSettings::*number = nullptr;
    std::string EngineSettings::*text = nullptr;
    int EngineIdentity::*identityNumber = nullptr;
    std::string EngineIdentity::*identityText = nullptr;
    std::string RunState::*runText = nullptr;
};

// The run's facts that "-dump" lists between the settings.
const DumpEntry dumpFacts[] = {
    {.label = "account", .rank = 10, .identityText = &EngineIdentity::account},
    {.label = "log", .rank = 100, .runText = &RunState::log},
    {.label = "disabled", .rank = 180, .number = &EngineSettings::disabled},
    {.label = "IP", .rank = 650, .identityText = &EngineIdentity::IP},
    {.label = "domain", .rank = 660, .identityText = &EngineIdentity::domain},
    {.label = "computer", .rank = 670, .identityText = &EngineIdentity::computer},
    {.label = "user", .rank = 680, .identityText = &EngineIdentity::user},
    {.label = "arch", .rank = 690, .identityNumber = &EngineIdentity::arch},
    {.label = "platform", .rank = 700, .identityNumber = &EngineIdentity::platform},
    {.label = "major", .rank = 710, .identityNumber = &EngineIdentity::major},
    {.label = "minor", .rank = 720, .identityNumber = &EngineIdentity::minor},
    {.label = "OS", .rank = 730, .identityText = &EngineIdentity::OS},
    {.label = "memory", .rank = 740, .identityText = &EngineIdentity::memory},
    {.label = "CPU", .rank = 750, .identityText = &EngineIdentity::CPU},
    {.label = "rebooted", .rank = 760, .identityText = &EngineIdentity::rebooted},
    {.label = "brand", .rank = 770, .text = &EngineSettings::brand},
    {.label = "path", .rank = 780, .text = &EngineSettings::path},
};

// The settings' and the facts' lines, in the order of their ranks.
const std::vector<DumpEntry>& dumpEntries() {
    static const std::vector<DumpEntry> entries = [] {
        std::vector<DumpEntry> all;
        for (size_t i = 0; i < keyTableSize; i++) {
            const KeyDef& def = keyTable[i];
            if (def.dump.label)
                all.push_back({.label = def.dump.label, .rank = def.dump.rank, .number = def.number, .text = def.text});
        }
        all.insert(all.end(), std::begin(dumpFacts), std::end(dumpFacts));
        std::stable_sort(all.begin(), all.end(), [](const DumpEntry& a, const DumpEntry& b) { return a.rank < b.rank; });
        return all;
    }();
    return entries;
}

void dumpSlotLine(const char* name, int slot, const std::string& value) {
    std::string label = strFormat("%s%d]:", name, slot);
    while (label.size() < 17) label += ' ';
    printf("%s[%s]\n", label.c_str(), value.c_str());
}

// One line of the listing from the record its entry names.
void dumpEntry(const DumpEntry& entry, const SettingsDump& dump) {
    if (entry.number)
        dumpNumber(entry.label, dump.settings->*entry.number);
    else if (entry.text)
        dumpLine(entry.label, dump.settings->*entry.text);
    else if (entry.identityNumber)
        dumpNumber(entry.label, dump.identity->*entry.identityNumber);
    else if (entry.identityText)
        dumpLine(entry.label, dump.identity->*entry.identityText);
    else
        dumpLine(entry.label, dump.run->*entry.runText);
}

void dumpSecrets(const EngineSettings* settings, const EngineIdentity* identity) {
    printf("\nkeypass:            [%s]\n", DecryptProtectedField(settings, &identity->keypass).c_str());
    for (int i = 0; i < PORTAL_COUNT; i++) {
        uint16_t proto = settings->portalProtocol[i];
        if (i > 1 && proto == 0) continue;
        printf("portal%d          proto:     [%s]\n", i, proto == 2 ? "https" : proto == 1 ? "http" : "disabled");
        printf("portal%d          tcp port:  [%u]\n", i, settings->portalPort[i]);
        printf("portal%d          version:   [%s]\n", i, settings->portalVersion[i] == 1 ? "legacy Ubuntu" : "cross-platform");
        printf("portal%d          verifyhost [%u]\n", i, settings->portalVerifyHost[i]);
        printf("portal%d          verifypeer [%u]\n", i, settings->portalVerifyPeer[i]);
        printf("portal%d          FQDN:      [%s]\n", i, proto ? DecryptProtectedField(settings, &identity->portalHost[i]).c_str() : "");
    }
    printf("\n");
    printf("EAccount:        [%s]\n", DecryptProtectedField(settings, &identity->EAccount).c_str());
    printf("EComputer:       [%s]\n", DecryptProtectedField(settings, &identity->EComputer).c_str());
    printf("EDomain:         [%s]\n", DecryptProtectedField(settings, &identity->EDomain).c_str());
    printf("EKey:            [%s]\n", DecryptProtectedField(settings, &identity->EKey).c_str());
    printf("ShareKey:        [%s]\n", DecryptProtectedField(settings, &identity->ShareKey).c_str());
    if (settings->emaillogs) printf("smtp_password    [%s]\n", DecryptProtectedField(settings, &identity->smtp_password).c_str());
    printf("sql_user:        [%s]\n", DecryptProtectedField(settings, &identity->sql_user).c_str());
    printf("sql_pass:        [%s]\n", DecryptProtectedField(settings, &identity->sql_pass).c_str());
    printf("\n");
    printf("rindices:        [%u]\n", settings->rindices);
    for (int k = 1; k < SLOT_COUNT; k++) {
        if (settings->rmethod[k] == 0) continue;
        dumpSlotLine("rname[", k, settings->rname[k]);
        const char* method = storageMethodDumpName(settings->rmethod[k]);
        if (method)
            printf("rmethod[%d]:      [%s]\n", k, method);
        else
            printf("rmethod[%d]:      [?] [%u]\n", k, settings->rmethod[k]);
        dumpSlotLine("rdataport[", k, std::to_string(settings->rdataport[k]));
        dumpSlotLine("rregport[", k, std::to_string(settings->rregport[k]));
        dumpSlotLine("rflags[", k, std::to_string(settings->rflags[k]));
        dumpSlotLine("raccount[", k, DecryptProtectedField(settings, &identity->raccount[k]));
        dumpSlotLine("rpass:[", k, DecryptProtectedField(settings, &identity->rpass[k]));
        dumpSlotLine("rhostfqdn[", k, DecryptProtectedField(settings, &identity->rhostfqdn[k]));
        dumpSlotLine("rregfqdn:[", k, DecryptProtectedField(settings, &identity->rregfqdn[k]));
    }
}

}  // namespace

void dumpSettings(const SettingsDump& dump) {
    for (const DumpEntry& entry : dumpEntries()) dumpEntry(entry, dump);
    if (dump.withSecrets) dumpSecrets(dump.settings, dump.identity);
    fflush(stdout);
}
