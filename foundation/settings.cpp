// The settings file: reader, writer and the "-dump" listing.
#include "foundation/settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "foundation/version.h"

const char* const DEFAULT_PORTAL_USER = "qtrnwol";
const char* const DEFAULT_PORTAL_PASSWORD = "vqx";
const char* const DEFAULT_GUI_GROUP = "sudo";

namespace {

std::string versionText = BUILD_VERSION_TEXT;

constexpr size_t kTextMax = TEXT_LIMIT - 1;  // a 32,767-byte buffer holds this many bytes
constexpr size_t kShortTextMax = 512;        // smtp_host and smtp_user are 513-byte fields
constexpr size_t kFillerMax = 511;           // the key material's last byte is always 0

enum KeyId {
    K_ORGANIZATION, K_USERFIRSTNAME, K_USERLASTNAME, K_USERPHONE, K_USEREMAIL, K_BILLCODE,
    K_IGNORED, K_SMTP_USER, K_SMTP_HOST,
    K_CACHE, K_EMAIL_TO, K_EMAIL_FROM, K_EMAIL_CC, K_LOGS, K_VAULT, K_AUXILIARY, K_WDISRC,
    K_WDIDEST, K_PLUGINS, K_BEFORE, K_AFTER,
    K_NUMBER, K_INACTIVITY, K_DEBUG, K_COMPRESSION, K_LOCKGUI, K_NODATA, K_NOCONNECT,
    K_LOGDAYS, K_MONFRI, K_WAITUNTIL, K_SATSUN, K_PAUSEMONFRI, K_PAUSESATSUN, K_RETENTION,
    K_QUOTAMB, K_KEEPFREEMB, K_FILEAGE, K_VERSIONS, K_WEEKEND, K_WEEKDAYS, K_BACKUPKEYS,
    K_KEYMATERIALFILLER, K_MASTERKEYCHAR, K_PUBLICIPURL, K_MAXDELETEPERCENT, K_PORTALUSER, K_PORTALPASSWORD,
    K_REGISTRATIONHOST, K_REGISTRATIONSTAGINGHOST, K_REGISTRATIONTEXT,
    K_UPGRADEURL, K_UPGRADEKEY,
    K_GUIGROUP, K_GUIUSERS,
};

struct KeyDef {
    const char* name;
    KeyId id;
    int EngineContext::*number;  // for plain number keys
    bool wholeKey;               // match when the file key begins with the table key
};

#define NUM(field) {#field, K_NUMBER, &EngineContext::field, false}
#define TXT(field, id) {#field, id, nullptr, false}

// The order in which a file key is tried; the first match wins.
const KeyDef keyTable[] = {
    TXT(organization, K_ORGANIZATION),
    TXT(userfirstname, K_USERFIRSTNAME),
    TXT(userlastname, K_USERLASTNAME),
    TXT(userphone, K_USERPHONE),
    TXT(useremail, K_USEREMAIL),
    TXT(billcode, K_BILLCODE),
    TXT(caller, K_IGNORED),
    TXT(smtp_user, K_SMTP_USER),
    TXT(smtp_host, K_SMTP_HOST),
    TXT(cache, K_CACHE),
    TXT(email_to, K_EMAIL_TO),
    TXT(email_from, K_EMAIL_FROM),
    TXT(email_cc, K_EMAIL_CC),
    TXT(logs, K_LOGS),
    TXT(vault, K_VAULT),
    TXT(auxiliary, K_AUXILIARY),
    TXT(WDIsrc, K_WDISRC),
    TXT(WDIdest, K_WDIDEST),
    TXT(plugins, K_PLUGINS),
    TXT(before, K_BEFORE),
    TXT(after, K_AFTER),
    NUM(archive),
    NUM(threads),
    NUM(experimental),
    NUM(showexpert),
    NUM(showhost),
    NUM(GUITCP),
    NUM(preservedeleted),
    NUM(smtp_port),
    NUM(smtp_ssl),
    NUM(smtp_tls),
    NUM(doubleencrypt),
    NUM(donotfollowlinks),
    NUM(skipEDBValidation),
    NUM(disableHyperV),
    NUM(maxBackupThreads),
    NUM(emaillogs),
    NUM(schedule),
    NUM(pause),
    NUM(delay),
    NUM(forcerigorous),
    NUM(shutdown),
    NUM(hidesettings),
    NUM(hiderestore),
    TXT(inactivity, K_INACTIVITY),
    NUM(priority),
    NUM(sync),
    TXT(debug, K_DEBUG),
    NUM(fuzzydates),
    NUM(portablekey),
    NUM(restoreemptyfolders),
    NUM(restoremodifydate),
    NUM(vhdntfsdbtype),
    NUM(dbjournal),
    NUM(blockupgrade),
    NUM(conservememory),
    NUM(powersoftwo),
    TXT(compression, K_COMPRESSION),
    TXT(lockGUI, K_LOCKGUI),
    TXT(nodata, K_NODATA),
    TXT(noconnect, K_NOCONNECT),
    {"localfirst", K_NUMBER, &EngineContext::localfirst, true},
    {"rigoroussync", K_NUMBER, &EngineContext::rigoroussync, true},
    {"interactiveupgrade", K_NUMBER, &EngineContext::interactiveupgrade, true},
    NUM(dolocal),
    NUM(doauxiliary),
    NUM(doremote),
    TXT(doWSR, K_IGNORED),
    NUM(doWDI),
    TXT(logdays, K_LOGDAYS),
    TXT(monfri, K_MONFRI),
    TXT(waituntil, K_WAITUNTIL),
    TXT(satsun, K_SATSUN),
    TXT(pausemonfri, K_PAUSEMONFRI),
    TXT(pausesatsun, K_PAUSESATSUN),
    TXT(retention, K_RETENTION),
    TXT(quotamb, K_QUOTAMB),
    TXT(keepfreemb, K_KEEPFREEMB),
    TXT(fileage, K_FILEAGE),
    TXT(versions, K_VERSIONS),
    NUM(vss),
    TXT(weekend, K_WEEKEND),
    TXT(weekdays, K_WEEKDAYS),
    NUM(vssfix),
    NUM(maxupspeed),
    NUM(pausespeed),
    TXT(backupkeys, K_BACKUPKEYS),
    NUM(ignorelinkwarn),
    NUM(keepalives),
    TXT(keymaterialfiller, K_KEYMATERIALFILLER),
    TXT(publicipurl, K_PUBLICIPURL),
    TXT(portaluser, K_PORTALUSER),
    TXT(portalpassword, K_PORTALPASSWORD),
    TXT(upgradeurl, K_UPGRADEURL),
    TXT(upgradekey, K_UPGRADEKEY),
    TXT(masterkeychar, K_MASTERKEYCHAR),
    TXT(maxdeletepercent, K_MAXDELETEPERCENT),
    TXT(registrationhost, K_REGISTRATIONHOST),
    TXT(registrationstaginghost, K_REGISTRATIONSTAGINGHOST),
    TXT(registrationtext, K_REGISTRATIONTEXT),
    // Accepted and ignored.
    TXT(host, K_IGNORED), TXT(port, K_IGNORED), TXT(emailalerts, K_IGNORED),
    TXT(emaillogs, K_IGNORED), TXT(localuser, K_IGNORED), TXT(runasuser, K_IGNORED),
    TXT(age, K_IGNORED), TXT(databases, K_IGNORED), TXT(plugins, K_IGNORED),
    TXT(fsize, K_IGNORED), TXT(minfsize, K_IGNORED), TXT(restore, K_IGNORED),
    TXT(differential, K_IGNORED), TXT(full, K_IGNORED), TXT(sqluser, K_IGNORED),
    TXT(batch, K_IGNORED), TXT(seed, K_IGNORED), TXT(compress, K_IGNORED),
    TXT(expertmode, K_IGNORED), TXT(legacy, K_IGNORED), TXT(s3, K_IGNORED),
    TXT(NETGUI4, K_IGNORED), TXT(vhdusememdb, K_IGNORED),
    TXT(guigroup, K_GUIGROUP),
    TXT(guiusers, K_GUIUSERS),
};

#undef NUM
#undef TXT

const KeyDef* findKey(const std::string& key) {
    for (const KeyDef& def : keyTable) {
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

// The settings that decide what runs as root or whom the engine trusts:
// the commands (before and after, and shutdown, which runs the system's
// shutdown after a backup), the upgrade server and the key its packages
// must be signed with, the GUI's lock and its users, and the key material
// under which every credential is kept. With them the folders whose files
// the engine deletes as root or whose programs it runs: the cache folder
// is emptied at every start and end, the logs folder pruned, the auxiliary
// folder pruned to a copy of the local vault, and the plugins folder holds
// programs. Named by text, so that a name whose row the table lacks is
// still held back when it is given whole.
const char* const protectedSettings[] = {
    "before", "after", "shutdown", "upgradeurl", "upgradekey",
    "lockGUI", "guigroup", "guiusers", "keymaterialfiller", "masterkeychar",
    "cache", "logs", "auxiliary", "plugins",
};

// Cuts a text to at most `limit` bytes without splitting a UTF-8 character.
std::string cutText(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t n = limit;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return text.substr(0, n);
}

bool holdsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// The leading decimal number of a value, 0 when there is none.
int leadingNumber(const char* value) {
    errno = 0;
    long long v = strtoll(value, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

void syntaxError(int* errors, const char* path, const char* detail) {
    (*errors)++;
    logMessage(path, LOG_FATAL, "Syntax error encountered in INI file [%s], %s", path, detail);
}

// "14.30": hour before the first "." that is not the first character,
// minute after it. False when there is no such point.
bool parseTime(const std::string& value, int* hour, int* minute) {
    size_t dot = value.size() > 1 ? value.find('.', 1) : std::string::npos;
    if (dot == std::string::npos) return false;
    *hour = leadingNumber(value.substr(0, dot).c_str());
    *minute = leadingNumber(value.c_str() + dot + 1);
    return true;
}

void applyTime(const char* name, const std::string& value, int* hour, int* minute, int* errors,
               const char* path) {
    int h = 0, m = 0;
    bool ok = parseTime(value, &h, &m);
    if (ok) {
        *hour = h;
        *minute = m;
    }
    if (!ok || h < 0 || h > 23 || m < 0 || m > 59)
        syntaxError(errors, path, strFormat("illegal %s value (expecting something like 14.30)", name).c_str());
}

void applyWaitUntil(EngineContext* ctx, const std::string& value, int* errors, const char* path) {
    size_t first = value.find('/');
    size_t second = first == std::string::npos ? std::string::npos : value.find('/', first + 1);
    if (value.empty() || second == std::string::npos) {
        syntaxError(errors, path,
                    strFormat("illegal waituntil value (expecting something like 01/01/2001 and found '%s')",
                              value.c_str())
                        .c_str());
        return;
    }
    ctx->waituntilDay = leadingNumber(value.substr(0, first).c_str());
    ctx->waituntilMonth = leadingNumber(value.substr(first + 1, second - first - 1).c_str());
    ctx->waituntilYear = leadingNumber(value.c_str() + second + 1);
    if (ctx->waituntilDay < 1 || ctx->waituntilDay > 31 || ctx->waituntilMonth < 1 ||
        ctx->waituntilMonth > 12 || ctx->waituntilYear < 0 || ctx->waituntilYear > 9999)
        syntaxError(errors, path, "illegal waituntil value (expecting something like 01/01/2001)");
}

// The UTF-8 character that starts at `text[i]`, for messages.
std::string characterAt(const std::string& text, size_t i) {
    if (i >= text.size()) return "";
    size_t n = 1;
    while (i + n < text.size() && n < 4 && ((unsigned char)text[i + n] & 0xC0) == 0x80) n++;
    return text.substr(i, n);
}

void applyDays(const char* name, const std::string& value, std::array<uint8_t, 7>* days, int* errors,
               const char* path) {
    days->fill(0);
    for (size_t i = 0; i < value.size();) {
        std::string c = characterAt(value, i);
        if (c.size() == 1 && c[0] >= '0' && c[0] <= '6') {
            (*days)[c[0] - '0'] = 1;
        } else {
            syntaxError(errors, path,
                        strFormat("illegal %s value [%s] (expecting only numbers in range [0..6] == [Sun, Mon, "
                                  "..., Fri, Sat)",
                                  name, c.c_str())
                            .c_str());
        }
        i += c.size();
    }
}

// Texts with the "\\?\" prefix before a drive letter, as the system writes
// long paths.
std::string pathValue(const std::string& value) {
    if (value.size() > 1 && value[1] == ':') return "\\\\?\\" + value;
    return value;
}

std::string* textField(EngineContext* ctx, KeyId id) {
    switch (id) {
    case K_ORGANIZATION: return &ctx->organization;
    case K_USERFIRSTNAME: return &ctx->userfirstname;
    case K_USERLASTNAME: return &ctx->userlastname;
    case K_USERPHONE: return &ctx->userphone;
    case K_USEREMAIL: return &ctx->useremail;
    case K_BILLCODE: return &ctx->billcode;
    case K_SMTP_USER: return &ctx->smtp_user;
    case K_SMTP_HOST: return &ctx->smtp_host;
    case K_CACHE: return &ctx->cache;
    case K_EMAIL_TO: return &ctx->email_to;
    case K_EMAIL_FROM: return &ctx->email_from;
    case K_EMAIL_CC: return &ctx->email_cc;
    case K_LOGS: return &ctx->logs;
    case K_VAULT: return &ctx->vault;
    case K_AUXILIARY: return &ctx->auxiliary;
    case K_WDISRC: return &ctx->WDIsrc;
    case K_WDIDEST: return &ctx->WDIdest;
    case K_PLUGINS: return &ctx->plugins;
    case K_BEFORE: return &ctx->before;
    case K_AFTER: return &ctx->after;
    case K_REGISTRATIONHOST: return &ctx->registrationhost;
    case K_REGISTRATIONSTAGINGHOST: return &ctx->registrationstaginghost;
    case K_REGISTRATIONTEXT: return &ctx->registrationtext;
    case K_GUIGROUP: return &ctx->guigroup;
    case K_GUIUSERS: return &ctx->guiusers;
    default: return nullptr;
    }
}

bool isPathKey(KeyId id) {
    return id >= K_CACHE && id <= K_AFTER;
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

int parseText(EngineContext* ctx, const std::string& text, const char* path) {
    int errors = 0;
    forEachSetting(text, [&](const Setting& s) {
        int known = 0;
        if (applyINIKey(ctx, s.key.c_str(), s.value.c_str(), &errors, path, &known) != 0 || known) return;
        // An unknown key on the last line of a file is forgiven.
        if (s.next >= text.size()) return;
        errors++;
        logMessage(path, LOG_FATAL,
                   "i:[%u] length[%u]==length[%u] char[%s] Syntax error encountered in INI file [%s] starting "
                   "with line [%s]",
                   (unsigned)s.next, (unsigned)text.size(), (unsigned)text.size(),
                   characterAt(text, s.next).c_str(), path, restOfLine(text, s.next).c_str());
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

int applyINIKey(EngineContext* ctx, const char* key, const char* value, int* errors, const char* path,
                int* known) {
    *known = 0;
    if (!key || !value) return -1;
    const KeyDef* def = findKey(key);
    if (!def) return 0;
    *known = 1;
    std::string v = value;

    if (std::string* field = textField(ctx, def->id)) {
        // A line break would become a line of its own when the file is
        // written back (a command in "before", say).
        if (holdsLineBreak(v)) {
            syntaxError(errors, path, strFormat("illegal %s value (line breaks are not allowed)", def->name).c_str());
            return 1;
        }
        if (isPathKey(def->id)) v = pathValue(v);
        bool isShort = def->id == K_SMTP_USER || def->id == K_SMTP_HOST;
        *field = cutText(v, isShort ? kShortTextMax : kTextMax);
        return 1;
    }

    int number = leadingNumber(value);
    switch (def->id) {
    case K_IGNORED:
        return 1;
    case K_NUMBER:
        ctx->*(def->number) = number;
        return 1;
    case K_INACTIVITY:
        ctx->inactivity = number < 5 ? 4 : number > 168 ? 168 : number;
        return 1;
    case K_DEBUG:
        ctx->debug = number;
        setLogDebug(number != 0);
        return 1;
    case K_COMPRESSION:
        ctx->compression = number;
        if (number < 0 || number > 9) {
            syntaxError(errors, path, "illegal compress value (expecting number in range [0..9])");
            ctx->compression = 5;
        }
        return 1;
    case K_LOCKGUI:
        if (ctx->lockGUI != 0) return 0;  // the key chain's value holds
        ctx->lockGUI = number;
        return 1;
    case K_NODATA:
    case K_NOCONNECT: {
        int* field = def->id == K_NODATA ? &ctx->nodata : &ctx->noconnect;
        *field = number;
        if (number < 0) {
            syntaxError(errors, path,
                        strFormat("illegal %s value (expecting number in range [0..])", def->name).c_str());
            *field = 0;
        }
        return 1;
    }
    case K_LOGDAYS:
        ctx->logdays = number;
        if (number == 0) {
            syntaxError(errors, path, "illegal logdays value (expecting number in range [1...])");
            ctx->logdays = -1;
        }
        return 1;
    case K_MONFRI:
        applyTime("monfri", v, &ctx->monfriHour, &ctx->monfriMinute, errors, path);
        return 1;
    case K_SATSUN:
        applyTime("satsun", v, &ctx->satsunHour, &ctx->satsunMinute, errors, path);
        return 1;
    case K_PAUSEMONFRI:
        applyTime("pausemonfri", v, &ctx->pausemonfriHour, &ctx->pausemonfriMinute, errors, path);
        return 1;
    case K_PAUSESATSUN:
        applyTime("pausesatsun", v, &ctx->pausesatsunHour, &ctx->pausesatsunMinute, errors, path);
        return 1;
    case K_WAITUNTIL:
        applyWaitUntil(ctx, v, errors, path);
        return 1;
    case K_RETENTION:
        ctx->retention = number == INT_MIN ? INT_MAX : abs(number);
        if (number == 0) {
            (*errors)++;
            logMessage(path, LOG_FATAL, "Syntax error encountered in INI file [%s], retention cannot be zero", path);
            ctx->retention = 30;
        }
        return 1;
    case K_QUOTAMB:
        ctx->quotamb = number;
        if (number < 0) {
            syntaxError(errors, path, "illegal quotamb value (expecting number in range [0...])");
            ctx->quotamb = 0;
        }
        return 1;
    case K_KEEPFREEMB: {
        long long mb = strtoll(value, nullptr, 10);
        if (mb < 0) mb = 0;
        ctx->keepfreemb = (uint64_t)mb * (ctx->powersoftwo ? 1048576ULL : 1000000ULL);
        return 1;
    }
    case K_FILEAGE:
        ctx->fileage = number;
        if (number < 0 || number > 24) {
            syntaxError(errors, path, "illegal fileage hours value (expecting number in range [0..24])");
            ctx->fileage = 4;
        }
        return 1;
    case K_VERSIONS:
        ctx->versions = number;
        if (number < 0) {
            (*errors)++;
            logMessage(path, LOG_FATAL, "Syntax error encountered in INI file [%s], versions cannot be negative",
                       path);
            ctx->versions = 0;
        }
        return 1;
    case K_WEEKEND:
        applyDays("weekend", v, &ctx->weekend, errors, path);
        return 1;
    case K_WEEKDAYS:
        applyDays("weekdays", v, &ctx->weekdays, errors, path);
        return 1;
    case K_BACKUPKEYS:
        ctx->hidekeys = number == 0 ? 1 : 0;
        return 1;
    case K_KEYMATERIALFILLER:
        if (v.empty() || v.size() > kFillerMax || holdsLineBreak(v)) {
            syntaxError(errors, path, "illegal keymaterialfiller value (expecting 1 to 511 characters)");
            return 1;
        }
        ctx->keymaterialfiller = v;
        return 1;
    case K_PUBLICIPURL:
        if (holdsLineBreak(v)) {
            syntaxError(errors, path, "illegal publicipurl value (expecting one line)");
            return 1;
        }
        ctx->publicipurl = v;
        return 1;
    case K_MAXDELETEPERCENT:
        ctx->maxdeletepercent = number;
        if (number < 1 || number > 100) {
            syntaxError(errors, path, "illegal maxdeletepercent value (expecting number in range [1..100])");
            ctx->maxdeletepercent = DEFAULT_MAX_DELETE_PERCENT;
        }
        return 1;
    case K_PORTALUSER:
    case K_PORTALPASSWORD:
        // Basic credentials: one line, and no ":" in the user name.
        if (v.empty() || v.size() > kShortTextMax - 1 || holdsLineBreak(v) ||
            (def->id == K_PORTALUSER && v.find(':') != std::string::npos)) {
            syntaxError(errors, path, def->id == K_PORTALUSER ? "illegal portaluser value" : "illegal portalpassword value");
            return 1;
        }
        (def->id == K_PORTALUSER ? ctx->portaluser : ctx->portalpassword) = v;
        return 1;
    case K_UPGRADEURL:
    case K_UPGRADEKEY:
        if (holdsLineBreak(v)) {
            syntaxError(errors, path, def->id == K_UPGRADEURL ? "illegal upgradeurl value (expecting one line)"
                                                         : "illegal upgradekey value (expecting one line)");
            return 1;
        }
        (def->id == K_UPGRADEURL ? ctx->upgradeurl : ctx->upgradekey) = v;
        return 1;
    case K_MASTERKEYCHAR:
        if (v.size() != 1) {
            syntaxError(errors, path, "illegal masterkeychar value (expecting a single character)");
            return 1;
        }
        ctx->masterkeychar = v[0];
        return 1;
    default:
        return 1;
    }
}

// --- reading the file -------------------------------------------------------

int parseINI(EngineContext* ctx, const char* path) {
    std::string text;
    bool wasUTF16 = false;
    int rc = readSettingsText(path, &text, &wasUTF16, false);
    if (rc != 0) return rc;
    int errors = parseText(ctx, text, path);
    // Only the settings file itself is rewritten: the writer always writes
    // <name>.ini, which must not be overwritten by a pending-settings file.
    if (wasUTF16 && settingsFilePath(ctx) == path) writeINI(ctx);
    return errors ? -100 - errors : 0;
}

bool isProtectedSetting(const char* key, std::string* name) {
    if (!key) return false;
    // The key as the reader would take it: an abbreviation names the
    // setting it would set.
    const KeyDef* def = findKey(key);
    const char* setting = def ? def->name : key;
    for (const char* p : protectedSettings) {
        if (strcasecmp(setting, p) != 0) continue;
        if (name) *name = p;
        return true;
    }
    return false;
}

namespace {

// The protected settings of a file's text: each one's lines (as they stand,
// in order) and the value the reader would keep (the last).
struct ProtectedLines {
    std::string lines;
    std::map<std::string, std::string> values;
};

ProtectedLines protectedLinesOf(const std::string& text) {
    ProtectedLines found;
    forEachSetting(text, [&](const Setting& s) {
        std::string name;
        if (!isProtectedSetting(s.key.c_str(), &name)) return;
        std::string line = text.substr(s.start, s.next - s.start);
        if (line.empty() || !isLineEnd(line.back())) line += '\n';
        found.lines += line;
        found.values[name] = s.value;
    });
    return found;
}

std::string valueOrNothing(const std::map<std::string, std::string>& values, const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

}  // namespace

int keepInstalledProtectedSettings(const char* offeredPath, const char* installedPath, const char* source,
                                   int* refused) {
    *refused = 0;
    std::string offered, installed;
    bool wasUTF16 = false;
    int rc = readSettingsText(offeredPath, &offered, &wasUTF16, false);
    if (rc != 0) return rc;
    // No installed file: every protected setting keeps its default.
    if (readSettingsText(installedPath, &installed, &wasUTF16, true) != 0) installed.clear();
    ProtectedLines kept = protectedLinesOf(installed);
    ProtectedLines given = protectedLinesOf(offered);

    // The installed lines go first; the offered file loses its own, so no
    // later line of it can override them.
    std::string text = kept.lines;
    size_t copied = 0;
    forEachSetting(offered, [&](const Setting& s) {
        if (!isProtectedSetting(s.key.c_str(), nullptr)) return;
        text.append(offered, copied, s.start - copied);
        copied = s.next;
    });
    text.append(offered, copied, std::string::npos);

    for (const auto& [name, value] : given.values) {
        if (value == valueOrNothing(kept.values, name)) continue;
        (*refused)++;
        logMessage(offeredPath, LOG_ERROR,
                   "Refused the setting %s of the settings file [%s] from %s: it decides what runs or whom this "
                   "computer trusts, and keeps its installed value",
                   name.c_str(), offeredPath, source);
    }
    if (text == offered) return 0;
    return writeFileAtomically(offeredPath, text, 0600) ? 0 : -3;
}

void readKeyMaterialSettings(EngineContext* ctx, const char* path) {
    std::string text;
    bool wasUTF16 = false;
    if (readSettingsText(path, &text, &wasUTF16, true) != 0) return;
    forEachSetting(text, [&](const Setting& s) {
        const KeyDef* def = findKey(s.key);
        if (!def) return;
        if (def->id == K_KEYMATERIALFILLER && !s.value.empty() && s.value.size() <= kFillerMax)
            ctx->keymaterialfiller = s.value;
        if (def->id == K_MASTERKEYCHAR && s.value.size() == 1) ctx->masterkeychar = s.value[0];
    });
}

void applyINIDefaults(EngineContext* ctx) {
    ctx->organization = "unspecified_organization";
    ctx->compression = 5;
    ctx->nodata = ctx->noconnect = 7;
    ctx->logdays = 90;
    ctx->retention = 30;
    ctx->fileage = 4;
    ctx->inactivity = 12;
    ctx->waituntilDay = ctx->waituntilMonth = 1;
    ctx->waituntilYear = 2000;
    ctx->delay = 180;
    ctx->pausespeed = 128;
    ctx->smtp_port = 25;
    ctx->dbjournal = 3;
    ctx->threads = ctx->sync = ctx->doremote = ctx->rigoroussync = ctx->interactiveupgrade = 1;
    ctx->preservedeleted = ctx->ignorelinkwarn = ctx->localfirst = ctx->keepalives = 1;
    ctx->conservememory = ctx->portablekey = ctx->powersoftwo = 1;
    ctx->keepfreemb = 1024ULL * (ctx->powersoftwo ? 1048576ULL : 1000000ULL);
    ctx->keymaterialfiller = DEFAULT_KEY_MATERIAL_FILLER;
    ctx->masterkeychar = DEFAULT_MASTER_KEY_CHAR;
    ctx->maxdeletepercent = DEFAULT_MAX_DELETE_PERCENT;
    ctx->portaluser = DEFAULT_PORTAL_USER;
    ctx->portalpassword = DEFAULT_PORTAL_PASSWORD;
    ctx->guigroup = DEFAULT_GUI_GROUP;
}

std::string settingsFilePath(const EngineSettings* ctx) {
    return ctx->path + "/" + ctx->brand + ".ini";
}

void setSettingsVersionText(const std::string& text) {
    versionText = text;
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
    void textIfSet(const char* key, const std::string& value) {
        if (!value.empty()) text(key, value);
    }
    void number(const char* key, long long value) { text(key, std::to_string(value)); }
    void numberIfSet(const char* key, long long value) {
        if (value != 0) number(key, value);
    }
    void time(const char* key, int hour, int minute) { text(key, strFormat("%02d.%02d", hour, minute)); }
    void days(const char* key, const std::array<uint8_t, 7>& flags) {
        std::string digits;
        for (int d = 0; d < 7; d++)
            if (flags[d]) digits += (char)('0' + d);
        text(key, digits);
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

uint64_t keepFreeMegabytes(const EngineContext* ctx) {
    uint64_t unit = ctx->powersoftwo ? 1024 : 1000;
    return ctx->keepfreemb / unit / unit;
}

const char REDACTED[] = "(redacted)";

std::string buildINIText(const EngineContext* ctx, std::vector<std::string>* refused, bool redact) {
    IniText f;
    f.section("Info");
    f.comment(strFormat("Version\t%s (%s)", versionText.c_str(), localTimeText().c_str()));
    f.comment(strFormat("Account\t%s (%s)", ctx->account.c_str(), ctx->organization.c_str()));
    f.comment(strFormat("System \t%s\\%s (%s)", ctx->domain.c_str(), ctx->computer.c_str(), versionText.c_str()));

    f.section("Alerts");
    f.number("emaillogs", ctx->emaillogs);
    f.number("noconnect", ctx->noconnect);
    f.number("nodata", ctx->nodata);

    f.section("Backup");
    f.numberIfSet("archive", ctx->archive);
    f.textIfSet("after", ctx->after);
    f.textIfSet("auxiliary", ctx->auxiliary);
    f.textIfSet("before", ctx->before);
    f.number("backupkeys", ctx->hidekeys == 0 ? 1 : 0);
    f.textIfSet("cache", ctx->cache);
    f.number("compression", ctx->compression);
    f.number("doauxiliary", ctx->doauxiliary);
    f.number("dolocal", ctx->dolocal);
    f.number("doremote", ctx->doremote);
    f.number("doWDI", ctx->doWDI);
    f.number("localfirst", ctx->localfirst);
    f.number("maxupspeed", ctx->maxupspeed);
    f.textIfSet("plugins", ctx->plugins);
    f.number("retention", ctx->retention);
    f.number("rigoroussync", ctx->rigoroussync);
    f.textIfSet("vault", ctx->vault);
    f.number("versions", ctx->versions);
    f.textIfSet("WDIsrc", ctx->WDIsrc);
    f.textIfSet("WDIdest", ctx->WDIdest);

    f.section("EMail");
    f.textIfSet("email_cc", ctx->email_cc);
    f.textIfSet("email_from", ctx->email_from);
    f.textIfSet("email_to", ctx->email_to);
    f.textIfSet("smtp_host", ctx->smtp_host);
    f.number("smtp_port", ctx->smtp_port);
    f.number("smtp_ssl", ctx->smtp_ssl);
    f.number("smtp_tls", ctx->smtp_tls);
    f.textIfSet("smtp_user", ctx->smtp_user);

    f.section("Logs");
    f.textIfSet("logs", ctx->logs);
    f.number("logdays", ctx->logdays);

    f.section("Schedule");
    f.number("delay", ctx->delay);
    f.number("fileage", ctx->fileage);
    f.time("monfri", ctx->monfriHour, ctx->monfriMinute);
    f.number("pause", ctx->pause);
    f.number("pausespeed", ctx->pausespeed);
    f.time("pausemonfri", ctx->pausemonfriHour, ctx->pausemonfriMinute);
    f.time("pausesatsun", ctx->pausesatsunHour, ctx->pausesatsunMinute);
    f.time("satsun", ctx->satsunHour, ctx->satsunMinute);
    f.number("schedule", ctx->schedule);
    f.number("shutdown", ctx->shutdown);
    f.text("waituntil", strFormat("%02d/%02d/%04d", ctx->waituntilDay, ctx->waituntilMonth, ctx->waituntilYear));
    f.days("weekdays", ctx->weekdays);
    f.days("weekend", ctx->weekend);

    f.section("User");
    f.textIfSet("billcode", ctx->billcode);
    f.textIfSet("organization", ctx->organization);
    f.textIfSet("userfirstname", ctx->userfirstname);
    f.textIfSet("userlastname", ctx->userlastname);
    f.textIfSet("useremail", ctx->useremail);
    f.textIfSet("userphone", ctx->userphone);

    f.section("Restore");
    f.number("restoreemptyfolders", ctx->restoreemptyfolders);
    f.number("restoremodifydate", ctx->restoremodifydate);
    f.number("vhdntfsdbtype", ctx->vhdntfsdbtype);

    f.section("Expert");
    f.numberIfSet("blockupgrade", ctx->blockupgrade);
    if (ctx->conservememory == 0) f.number("conservememory", 0);
    if (ctx->dbjournal != 3) f.number("dbjournal", ctx->dbjournal);
    f.numberIfSet("debug", ctx->debug);
    f.number("donotfollowlinks", ctx->donotfollowlinks);
    f.numberIfSet("skipEDBValidation", ctx->skipEDBValidation);
    f.numberIfSet("disableHyperV", ctx->disableHyperV);
    f.number("doubleencrypt", ctx->doubleencrypt);
    f.numberIfSet("experimental", ctx->experimental);
    f.number("forcerigorous", ctx->forcerigorous);
    f.numberIfSet("fuzzydates", ctx->fuzzydates);
    f.number("GUITCP", ctx->GUITCP);
    // Written also as 0: a missing key reads back as its default of 1.
    f.number("portablekey", ctx->portablekey);
    f.numberIfSet("showexpert", ctx->showexpert);
    f.numberIfSet("showhost", ctx->showhost);
    f.number("hiderestore", ctx->hiderestore);
    f.number("hidesettings", ctx->hidesettings);
    f.number("ignorelinkwarn", ctx->ignorelinkwarn);
    f.number("inactivity", ctx->inactivity);
    if (ctx->interactiveupgrade == 0) f.number("interactiveupgrade", 0);
    f.number("keepalives", ctx->keepalives);
    // powersoftwo goes first: the reader converts keepfreemb with the
    // powersoftwo in force at that line.
    f.number("powersoftwo", ctx->powersoftwo);
    f.number("keepfreemb", (long long)keepFreeMegabytes(ctx));
    f.number("preservedeleted", ctx->preservedeleted);
    f.numberIfSet("priority", ctx->priority);
    f.number("quotamb", ctx->quotamb);
    f.number("sync", ctx->sync);
    f.number("threads", ctx->threads);
    if (ctx->maxBackupThreads > 0) f.number("maxBackupThreads", ctx->maxBackupThreads);
    f.number("vss", ctx->vss);
    f.numberIfSet("vssfix", ctx->vssfix);
    if (!ctx->keymaterialfiller.empty() && ctx->keymaterialfiller != DEFAULT_KEY_MATERIAL_FILLER)
        f.text("keymaterialfiller", redact ? REDACTED : ctx->keymaterialfiller);
    if (ctx->masterkeychar != 0 && ctx->masterkeychar != DEFAULT_MASTER_KEY_CHAR)
        f.text("masterkeychar", redact ? REDACTED : std::string(1, ctx->masterkeychar));
    if (!ctx->publicipurl.empty()) f.text("publicipurl", ctx->publicipurl);
    if (ctx->maxdeletepercent != 0 && ctx->maxdeletepercent != DEFAULT_MAX_DELETE_PERCENT)
        f.number("maxdeletepercent", ctx->maxdeletepercent);
    if (!ctx->portaluser.empty() && ctx->portaluser != DEFAULT_PORTAL_USER) f.text("portaluser", ctx->portaluser);
    if (!ctx->portalpassword.empty() && ctx->portalpassword != DEFAULT_PORTAL_PASSWORD)
        f.text("portalpassword", redact ? REDACTED : ctx->portalpassword);
    if (!ctx->registrationhost.empty()) f.text("registrationhost", ctx->registrationhost);
    if (!ctx->registrationstaginghost.empty()) f.text("registrationstaginghost", ctx->registrationstaginghost);
    if (!ctx->registrationtext.empty()) f.text("registrationtext", ctx->registrationtext);
    if (!ctx->upgradeurl.empty()) f.text("upgradeurl", ctx->upgradeurl);
    if (!ctx->upgradekey.empty()) f.text("upgradekey", ctx->upgradekey);
    // Written also when empty: a missing key reads back as the default group.
    if (ctx->guigroup != DEFAULT_GUI_GROUP) f.text("guigroup", ctx->guigroup);
    f.textIfSet("guiusers", ctx->guiusers);
    f.out += "\n";

    *refused = std::move(f.refused);
    return f.out;
}

}  // namespace

int writeINI(EngineContext* ctx) {
    std::string path = settingsFilePath(ctx);
    std::vector<std::string> refused;
    std::string text = buildINIText(ctx, &refused, false);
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

std::string redactedSettingsText(const EngineContext* ctx) {
    std::vector<std::string> refused;
    return buildINIText(ctx, &refused, true);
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

const char* methodName(uint16_t method) {
    switch (method) {
    case 1: return "s3";
    case 2: return "ftp";
    case 3: return "linux_krel";
    case 4: return "sftp";
    case 5: return "windows_krel";
    default: return nullptr;
    }
}

void dumpSlotLine(const char* name, int slot, const std::string& value) {
    std::string label = strFormat("%s%d]:", name, slot);
    while (label.size() < 17) label += ' ';
    printf("%s[%s]\n", label.c_str(), value.c_str());
}

void dumpSecrets(const EngineContext* ctx) {
    printf("\nkeypass:            [%s]\n", DecryptProtectedField(ctx, &ctx->keypass).c_str());
    for (int i = 0; i < PORTAL_COUNT; i++) {
        uint16_t proto = ctx->portalProtocol[i];
        if (i > 1 && proto == 0) continue;
        printf("portal%d          proto:     [%s]\n", i, proto == 2 ? "https" : proto == 1 ? "http" : "disabled");
        printf("portal%d          tcp port:  [%u]\n", i, ctx->portalPort[i]);
        printf("portal%d          version:   [%s]\n", i, ctx->portalVersion[i] == 1 ? "legacy Ubuntu" : "cross-platform");
        printf("portal%d          verifyhost [%u]\n", i, ctx->portalVerifyHost[i]);
        printf("portal%d          verifypeer [%u]\n", i, ctx->portalVerifyPeer[i]);
        printf("portal%d          FQDN:      [%s]\n", i, proto ? DecryptProtectedField(ctx, &ctx->portalHost[i]).c_str() : "");
    }
    printf("\n");
    printf("EAccount:        [%s]\n", DecryptProtectedField(ctx, &ctx->EAccount).c_str());
    printf("EComputer:       [%s]\n", DecryptProtectedField(ctx, &ctx->EComputer).c_str());
    printf("EDomain:         [%s]\n", DecryptProtectedField(ctx, &ctx->EDomain).c_str());
    printf("EKey:            [%s]\n", DecryptProtectedField(ctx, &ctx->EKey).c_str());
    printf("ShareKey:        [%s]\n", DecryptProtectedField(ctx, &ctx->ShareKey).c_str());
    if (ctx->emaillogs) printf("smtp_password    [%s]\n", DecryptProtectedField(ctx, &ctx->smtp_password).c_str());
    printf("sql_user:        [%s]\n", DecryptProtectedField(ctx, &ctx->sql_user).c_str());
    printf("sql_pass:        [%s]\n", DecryptProtectedField(ctx, &ctx->sql_pass).c_str());
    printf("\n");
    printf("rindices:        [%u]\n", ctx->rindices);
    for (int k = 1; k < SLOT_COUNT; k++) {
        if (ctx->rmethod[k] == 0) continue;
        dumpSlotLine("rname[", k, ctx->rname[k]);
        const char* method = methodName(ctx->rmethod[k]);
        if (method)
            printf("rmethod[%d]:      [%s]\n", k, method);
        else
            printf("rmethod[%d]:      [?] [%u]\n", k, ctx->rmethod[k]);
        dumpSlotLine("rdataport[", k, std::to_string(ctx->rdataport[k]));
        dumpSlotLine("rregport[", k, std::to_string(ctx->rregport[k]));
        dumpSlotLine("rflags[", k, std::to_string(ctx->rflags[k]));
        dumpSlotLine("raccount[", k, DecryptProtectedField(ctx, &ctx->raccount[k]));
        dumpSlotLine("rpass:[", k, DecryptProtectedField(ctx, &ctx->rpass[k]));
        dumpSlotLine("rhostfqdn[", k, DecryptProtectedField(ctx, &ctx->rhostfqdn[k]));
        dumpSlotLine("rregfqdn:[", k, DecryptProtectedField(ctx, &ctx->rregfqdn[k]));
    }
}

}  // namespace

void dumpSettings(const EngineContext* ctx, int withSecrets) {
    dumpLine("account", ctx->account);
    dumpLine("firstname", ctx->userfirstname);
    dumpLine("lastname", ctx->userlastname);
    dumpLine("phone", ctx->userphone);
    dumpLine("email", ctx->useremail);
    dumpLine("billcode", ctx->billcode);
    dumpLine("org", ctx->organization);
    dumpLine("cache", ctx->cache);
    dumpLine("logs", ctx->logs);
    dumpLine("log", ctx->log);
    dumpNumber("archive", ctx->archive);
    dumpNumber("beta", ctx->experimental);
    dumpNumber("blockupgrade", ctx->blockupgrade);
    dumpNumber("compress", ctx->compression);
    dumpNumber("conservememory", ctx->conservememory);
    dumpNumber("dbjournal", ctx->dbjournal);
    dumpNumber("debug", ctx->debug);
    dumpNumber("disabled", ctx->disabled);
    dumpNumber("doubleencrypt", ctx->doubleencrypt);
    dumpNumber("donotfollowlinks", ctx->donotfollowlinks);
    dumpNumber("skipEDBValidation", ctx->skipEDBValidation);
    dumpNumber("disableHyperV", ctx->disableHyperV);
    dumpLine("email_to", ctx->email_to);
    dumpLine("email_from", ctx->email_from);
    dumpLine("email_cc", ctx->email_cc);
    dumpNumber("fileage", ctx->fileage);
    dumpNumber("fuzzydates", ctx->fuzzydates);
    dumpNumber("hidekeys", ctx->hidekeys);
    dumpNumber("ignorelinkwarn", ctx->ignorelinkwarn);
    dumpNumber("interactiveupgrade", ctx->interactiveupgrade);
    dumpNumber("keepalives", ctx->keepalives);
    dumpNumber("dolocal", ctx->dolocal);
    dumpNumber("doauxiliary", ctx->doauxiliary);
    dumpNumber("localfirst", ctx->localfirst);
    dumpNumber("lockGUI", ctx->lockGUI);
    dumpNumber("logdays", ctx->logdays);
    dumpNumber("noconnect", ctx->noconnect);
    dumpNumber("nodata", ctx->nodata);
    dumpNumber("powersoftwo", ctx->powersoftwo);
    dumpNumber("preservedeleted", ctx->preservedeleted);
    dumpNumber("rigoroussync", ctx->rigoroussync);
    dumpNumber("GUITCP", ctx->GUITCP);
    dumpNumber("showexpert", ctx->showexpert);
    dumpNumber("showhost", ctx->showhost);
    dumpNumber("quotamb", ctx->quotamb);
    dumpNumber("retention", ctx->retention);
    dumpNumber("emaillogs", ctx->emaillogs);
    dumpLine("smtp_host", ctx->smtp_host);
    dumpNumber("smtp_port", ctx->smtp_port);
    dumpNumber("smtp_ssl", ctx->smtp_ssl);
    dumpNumber("smtp_tls", ctx->smtp_tls);
    dumpLine("smtp_user", ctx->smtp_user);
    dumpNumber("forcerigorous", ctx->forcerigorous);
    dumpNumber("sync", ctx->sync);
    dumpNumber("threads", ctx->threads);
    dumpNumber("maxBackupThreads", ctx->maxBackupThreads);
    dumpLine("auxiliary", ctx->auxiliary);
    dumpLine("vault", ctx->vault);
    dumpLine("WDIdest", ctx->WDIdest);
    dumpLine("WDIsrc", ctx->WDIsrc);
    dumpLine("plugins", ctx->plugins);
    dumpNumber("versions", ctx->versions);
    dumpNumber("vss", ctx->vss);
    dumpNumber("vssfix", ctx->vssfix);
    dumpLine("IP", ctx->IP);
    dumpLine("domain", ctx->domain);
    dumpLine("computer", ctx->computer);
    dumpLine("user", ctx->user);
    dumpNumber("arch", ctx->arch);
    dumpNumber("platform", ctx->platform);
    dumpNumber("major", ctx->major);
    dumpNumber("minor", ctx->minor);
    dumpLine("OS", ctx->OS);
    dumpLine("memory", ctx->memory);
    dumpLine("CPU", ctx->CPU);
    dumpLine("rebooted", ctx->rebooted);
    dumpLine("brand", ctx->brand);
    dumpLine("path", ctx->path);
    dumpNumber("portablekey", ctx->portablekey);
    dumpNumber("restoreemptyfolders", ctx->restoreemptyfolders);
    dumpNumber("restoremodifydate", ctx->restoremodifydate);
    dumpNumber("vhdntfsdbtype", ctx->vhdntfsdbtype);
    if (withSecrets) dumpSecrets(ctx);
    fflush(stdout);
}
