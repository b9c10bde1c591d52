// The settings file's keys: one row each, and the parse and the written
// text of the odd ones (times, dates, day lists, ranges, credentials).
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/engine_settings.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/settings.h"
#include "foundation/settings_keys_int.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

// Turns the text of settings-file values into EngineSettings fields and back, steered by a table
// whose rows give a key's field, default, range, parse and written form. A parse gets a KeyInput,
// usually reads a number with takenNumber and hands it to storeNumber, which stores it or reports
// it through syntaxError. Errors and warnings gather in the caller's counter and in the settings'
// list of notes, which the load shares. Line order matters: keepfreemb is converted with the
// powersoftwo already in force, and the first lock other than 0 holds. guiSettings flattens the
// same rows into the values the GUI may post.
const char* const DEFAULT_PORTAL_USER = "qtrnwol";
const char* const DEFAULT_PORTAL_PASSWORD = "vqx";
const char* const DEFAULT_GUI_GROUP = "sudo";

namespace {

// Works in 64 bits so that the size of the smallest int fits: -2147483648 becomes 2147483648,
// which no int can hold. Without bySize the sign stays, and a negative number fails a minimum of
// 0.
long long sizeInRange(const NumberRange& range, long long value) {
    return range.bySize && value < 0 ? -value : value;
}

}  // namespace

// The test is made on the size, so with RETENTION_DAYS both 40 and -40 pass and 0 fails the
// minimum of 1. A number past the top passes here too when pastTopIsTop is set; numberKept must
// then bring it down before it is stored.
bool numberInRange(const NumberRange& range, long long value) {
    if (range.clamps) return true;
    long long size = sizeInRange(range, value);
    return size >= range.min && (size <= range.max || range.pastTopIsTop);
}

// Expects a value numberInRange has accepted: a refused one would come back unchanged from the
// plain cast. Retention at -20000000 gives -10675199, the top with its sign kept; HUNG_HOURS turns
// 2 into 4 and 200 into 168.
int numberKept(const NumberRange& range, long long value) {
    if (range.pastTopIsTop && sizeInRange(range, value) > range.max) return value < 0 ? -range.max : range.max;
    // The cast loses nothing for an accepted value: what lay past the top has returned above, and
    // the rest lies between limits that are ints themselves.
    if (!range.clamps) return (int)value;
    if (value < range.min) return range.min;
    if (value > range.max) return range.max;
    return (int)value;
}

// A top of INT_MAX means no limit of the setting's own, so it is left out: {.min = 0} reads
// "[0..]", while PORT reads "[0..65535]".
std::string rangeText(const NumberRange& range) {
    if (range.max == INT_MAX) return strFormat("[%d..]", range.min);
    return strFormat("[%d..%d]", range.min, range.max);
}

namespace settingkeys {

// --- helpers of the parse ---------------------------------------------------

std::string cutText(const std::string& text, size_t limit) {
    // The limit counts bytes, not characters. Past this test the text is longer than the limit, so
    // text[limit] exists and the loop below may look at it.
    if (text.size() <= limit) return text;
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte, so that no
    // character is split. "aé" is three bytes; with a limit of 2, byte 2 is the second half of
    // "é", n falls to 1 and "a" is returned.
    size_t n = limit;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return text.substr(0, n);
}

// A settings file holds one "key = value" per line, so a break inside a value would end it early
// and turn its rest into a line of its own when the file is read back.
bool holdsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// Takes the number at the start of the text and ignores what follows, without a message: "12abc"
// gives 12, and text with no number gives 0. Callers that must tell the user use takenNumber
// instead.
int leadingNumber(const char* value) {
    errno = 0;
    long long v = strtoll(value, nullptr, 10);
    // strtoll stops at the limits of 64 bits; these two tests bring the result on to those of an
    // int. Cast straight away, 4294967297 would become 1, whereas here it becomes 2147483647.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

namespace {

// Keeps what the reader said of a value, for the load's messages and the
// writer. A refusal of a setting that a later line then sets is mended
// there (refusals of the same line stay as they are).
void noteSetting(const KeyInput& in, const std::string& detail, const std::string& message, bool refused) {
    // Notes are appended in the order the reader meets the values, and a setting may have several.
    // The caller decides through `refused` whether a note counts as a refusal or only as a
    // warning.
    SettingNote note;
    // The row's own name is noted rather than the key as typed, so an abbreviated key is still
    // found under its setting's name.
    note.key = in.def.name;
    note.value = in.value;
    note.detail = detail;
    note.message = message;
    note.file = in.path ? in.path : "";
    note.refused = refused;
    in.ctx->settingNotes.push_back(std::move(note));
}

}  // namespace

// Counts, logs and notes the error, then returns: it neither stops the parse nor touches the
// setting. The caller must itself put a fallback in the field or leave the old value there.
void syntaxError(const KeyInput& in, const std::string& detail) {
    (*in.errors)++;
    // The same sentence goes to the log and into the note; the note also keeps the bare detail,
    // which can be quoted without the file's name around it.
    std::string message = strFormat("Syntax error encountered in INI file [%s], %s", in.path, detail.c_str());
    logMessage(in.path, LOG_FATAL, "%s", message.c_str());
    noteSetting(in, detail, message, true);
}

// For a value that is used in some form all the same. The error count stays as it is, so a warning
// alone does not make the load's result a refusal.
void settingWarning(const KeyInput& in, const std::string& detail) {
    std::string message = strFormat("Setting %s in INI file [%s]: %s", in.def.name, in.path, detail.c_str());
    logMessage(in.path, LOG_WARNING, "%s", message.c_str());
    noteSetting(in, detail, message, false);
}

// Always yields an int and warns when it is not plainly what was written: "thirty" gives 0, "30
// days" gives 30 and "3000000000" gives 2147483647, each with a warning. An empty value gives 0
// quietly. The setting's range is not looked at here; that is left to storeNumber or the calling
// parse.
int takenNumber(const KeyInput& in) {
    const char* text = in.value.c_str();
    char* end = nullptr;
    errno = 0;
    long long written = strtoll(text, &end, 10);
    // Read before leadingNumber runs, since that function sets errno back to 0 for a conversion of
    // its own.
    bool tooLarge = errno == ERANGE;
    int taken = leadingNumber(text);
    // The test for no number at all has to come first: for "thirty" `end` also points at leftover
    // text, and the next branch would speak of a number that was never written.
    if (end == text && !in.value.empty())
        settingWarning(in, strFormat("the value [%s] holds no number; %d is taken", quotedInput(in.value).c_str(),
                                     taken));
    else if (*end != '\0')
        settingWarning(in, strFormat("only the number %d is taken of the value [%s]; the text after it is ignored",
                                     taken, quotedInput(in.value).c_str()));
    else if (tooLarge || written != taken)
        settingWarning(in, strFormat("the value [%s] is past what a setting holds; %d is taken",
                                     quotedInput(in.value).c_str(), taken));
    return taken;
}

// Gives the whole UTF-8 character that starts at byte i: that byte and up to three continuation
// bytes after it. Inside the text the result has at least one byte, even for a stray continuation
// byte, and applyDays relies on this to move forward. At or past the end it is empty.
std::string characterAt(const std::string& text, size_t i) {
    if (i >= text.size()) return "";
    size_t n = 1;
    while (i + n < text.size() && n < 4 && ((unsigned char)text[i + n] & 0xC0) == 0x80) n++;
    return text.substr(i, n);
}

// Goes by where the value lives, not by the row's kind. backupkeys counts through its field
// hidekeys and keepfreemb through its bytes, while times, dates and day lists have neither member
// set and do not count.
bool takesNumber(const KeyDef& def) {
    return def.number != nullptr || def.bytes != nullptr;
}

namespace {

// The standard refusal, built from the row so that the message and the check share one range. For
// the smtp_port row it reads "illegal smtp_port value (expecting number in range [0..65535])".
std::string outOfRange(const KeyDef& def) {
    return strFormat("illegal %s value (expecting number in range %s)", def.name, rangeText(def.range).c_str());
}

// A number past the top of a range whose top holds it: the top is taken.
void warnPastTop(const KeyInput& in, long long number, int kept) {
    settingWarning(in, strFormat("%lld lies past the top of its range %s, which keeps the most; %d is taken", number,
                                 rangeText(in.def.range).c_str(), kept));
}

}  // namespace

// The common end of the number parses; the row must have its `number` field set. `refused`
// replaces the standard message when it is not null. The result is 1 even for a bad value, because
// it says that the key was dealt with, while the error count says that the value was not accepted.
int storeNumber(const KeyInput& in, long long number, int fallback, const char* refused) {
    const KeyDef& def = in.def;
    if (numberInRange(def.range, number)) {
        int kept = numberKept(def.range, number);
        // Only a range with pastTopIsTop warns about a changed number. A clamping range changes it
        // silently, so inactivity = 200 is stored as 168 without a word.
        if (def.range.pastTopIsTop && kept != number) warnPastTop(in, number, kept);
        in.ctx->*def.number = kept;
        return 1;
    }
    syntaxError(in, refused ? refused : outOfRange(def));
    // The fallback overwrites whatever the field held, so a good value from an earlier line of the
    // file does not survive a refused later one.
    in.ctx->*def.number = fallback;
    return 1;
}

namespace {

// --- the ranges of numbers ----------------------------------------------------

// The most days a date may be counted back from now: their ticks still fit
// a FileTime (about 29,000 years).
constexpr int MOST_DAYS = (int)(INT64_MAX / TICKS_PER_DAY);

// Has no top of its own, so messages show it as "[0..]" and the largest int still passes.
constexpr NumberRange NOT_NEGATIVE = {.min = 0};
// 0 asks for the built-in port.
constexpr NumberRange PORT = {.min = 0, .max = 65535};
// The settings that keep history the longer the larger they are take a
// value past their top as the top: it keeps the most there is to keep.
// A negative retention counts as its size; past the top it keeps every
// version (an earlier release took such values).
constexpr NumberRange RETENTION_DAYS = {.min = 1, .max = MOST_DAYS, .bySize = true, .pastTopIsTop = true};
// A negative logdays keeps the logs for ever.
constexpr NumberRange LOG_DAYS = {.min = 1, .bySize = true, .pastTopIsTop = true};
// Versions kept of a file (0: all of them).
constexpr NumberRange VERSION_COUNT = {.min = 0, .pastTopIsTop = true};
// Hours without a backup before a hung run is reported.
constexpr NumberRange HUNG_HOURS = {.min = 4, .max = 168, .clamps = true};
// Both ends belong to the range, as in the ranges below: 0 and 9 are accepted, -1 and 10 are
// refused.
constexpr NumberRange COMPRESSION_LEVEL = {.min = 0, .max = 9};
constexpr NumberRange FILE_AGE_HOURS = {.min = 0, .max = 24};
// Starts at 1, so a maxdeletepercent of 0 is refused rather than stored.
constexpr NumberRange PERCENT = {.min = 1, .max = 100};
// 0 open, 1 and 2 the two locks (the key chain keeps it in 16 bits).
constexpr NumberRange GUI_LOCK = {.min = 0, .max = 2};
// Megabytes whose bytes, and a file's size beside them, fit 64 bits.
constexpr NumberRange MEGABYTES = {.min = 0};
// This range and the four after it each judge one part of a time or date on its own. The parses
// below and the GUI_PART entries of the table share them, so the file and the GUI accept the same
// hours, minutes, days, months and years.
constexpr NumberRange HOUR = {.min = 0, .max = 23};
constexpr NumberRange MINUTE = {.min = 0, .max = 59};
constexpr NumberRange DAY_OF_MONTH = {.min = 1, .max = 31};
constexpr NumberRange MONTH = {.min = 1, .max = 12};
constexpr NumberRange YEAR = {.min = 0, .max = 9999};

// --- numbers with a range ---------------------------------------------------

int applyNumber(const KeyInput& in) {
    // The plain rule for a number: the row's default takes the place of a refused value, and the
    // message is the one outOfRange builds.
    return storeNumber(in, takenNumber(in), in.def.numberDefault, nullptr);
}

int applyDebug(const KeyInput& in) {
    applyNumber(in);
    // Switches the log over at once, so that lines read after this one are already logged at the
    // new level. It goes by the stored number, and any number other than 0 turns debugging on.
    setLogDebug(in.ctx->debug != 0);
    return 1;
}

int applyCompression(const KeyInput& in) {
    // Built by hand because this message says "compress", whereas outOfRange would use the row's
    // name, "compression". The range still comes from the row, so the two cannot drift apart.
    std::string refused =
        strFormat("illegal compress value (expecting number in range %s)", rangeText(in.def.range).c_str());
    return storeNumber(in, takenNumber(in), in.def.numberDefault, refused.c_str());
}

// The key chain's lockGUI holds over the file's, and a value here that
// asks for another lock says so (the status page shows it); an earlier
// line of the file that set a lock holds over a later one. A lock that
// cannot be read (a word, a number with more after it, a level that does
// not exist) keeps the strictest lock: taken as a number, a word would
// open the GUI.
int applyLockGUI(const KeyInput& in) {
    EngineSettings* ctx = in.ctx;
    // Anything but 0 means that a lock is already in force, from the key chain or an earlier line,
    // and the file may not loosen it. A lock of 0 is no obstacle, so a later line may still
    // tighten it.
    if (ctx->lockGUI != 0) {
        // The value is compared as text. With 2 held by the key chain, "2" passes quietly, while
        // "1" and also "02" give the warning. A lock that came from an earlier line of the file
        // gives none.
        if (ctx->lockGUISource == GUI_LOCK_OF_KEY_CHAIN && in.value != std::to_string(ctx->lockGUI))
            settingWarning(in, strFormat("the key chain [%s] holds the GUI lock %d, which holds over the value [%s] "
                                         "given here; %s",
                                         keyChainPath(ctx).c_str(), ctx->lockGUI, quotedInput(in.value).c_str(),
                                         guiLockChangeHint(ctx).c_str()));
        // The one path in these parses that returns 0: the key is known, but its value was not
        // stored. The caller has to tell this from an unknown key.
        return 0;
    }
    const char* text = in.value.c_str();
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 10);
    // The whole value must be one number. `end != text` rules out an empty value and a word,
    // `*end` rules out "0 open", and ERANGE rules out digits past 64 bits. takenNumber is not used
    // because it would turn a word into 0, the open lock.
    bool readable = end != text && *end == '\0' && errno != ERANGE;
    if (readable && numberInRange(in.def.range, number)) {
        ctx->lockGUI = (int)number;
        // The source is recorded next to the level, so that later messages can tell a lock given
        // by the file from one held by the key chain or kept because it could not be read.
        ctx->lockGUISource = GUI_LOCK_OF_SETTINGS_FILE;
        return 1;
    }
    std::string strictest =
        strFormat("the strictest lock, %d, is kept; %s", GUI_LOCK_STRICTEST, guiLockChangeHint(ctx).c_str());
    // Both branches end with the strictest lock but weigh differently: "3" is a number that is no
    // level and counts as an error, while "yes" is no number and is only a warning, so the load
    // can still succeed.
    if (readable)
        syntaxError(in, outOfRange(in.def) + "; " + strictest);
    else
        settingWarning(in, strFormat("the value [%s] is no lock level %s; %s", quotedInput(in.value).c_str(),
                                     rangeText(in.def.range).c_str(), strictest.c_str()));
    // Being other than 0, this level also closes the setting to the rest of the file: a later
    // lockGUI line stops at the first test of this function.
    ctx->lockGUI = GUI_LOCK_STRICTEST;
    ctx->lockGUISource = GUI_LOCK_KEPT_UNREAD;
    return 1;
}

// nodata and noconnect: days, not below 0.
int applyAlertDays(const KeyInput& in) {
    std::string refused = strFormat("illegal %s value (expecting number in range [0..])", in.def.name);
    // The fallback is a fixed 0 and not the row's default: nodata = -1 is an error and leaves 0,
    // while a file without the key leaves 7.
    return storeNumber(in, takenNumber(in), 0, refused.c_str());
}

int applyLogDays(const KeyInput& in) {
    // LOG_DAYS goes by size and takes what lies past its top, so 0 is the only number refused. The
    // fallback of -1 is negative and so keeps the logs for ever: a mistyped value never causes
    // logs to be dropped.
    return storeNumber(in, takenNumber(in), -1, "illegal logdays value (expecting number in range [1...])");
}

// Stored as its size: a date that many days back is the cut-off.
int applyRetention(const KeyInput& in) {
    // Held in 64 bits because the sign is dropped next. -30 becomes 30; -2147483648 becomes
    // 2147483648, which is past the top and is stored as 10675199 with a warning.
    long long number = takenNumber(in);
    // Once the sign is gone, 0 is the only number the range refuses, hence the message of its own;
    // the row's default of 30 is then stored.
    return storeNumber(in, number < 0 ? -number : number, in.def.numberDefault,
                       number == 0 ? "retention cannot be zero" : nullptr);
}

int applyQuota(const KeyInput& in) {
    // The range has no top, so only a number below 0 brings this message; 0 itself is a valid
    // quota value.
    return storeNumber(in, takenNumber(in), in.def.numberDefault,
                       "illegal quotamb value (expecting number in range [0...])");
}

int applyFileAge(const KeyInput& in) {
    // Worded by hand to say "hours". With the range [0..24], a value of 25 is refused and the
    // row's default of 4 is stored.
    std::string refused =
        strFormat("illegal fileage hours value (expecting number in range %s)", rangeText(in.def.range).c_str());
    return storeNumber(in, takenNumber(in), in.def.numberDefault, refused.c_str());
}

int applyVersions(const KeyInput& in) {
    // 0 must stay acceptable here, since it stands for keeping all versions; only a negative
    // number is refused.
    return storeNumber(in, takenNumber(in), in.def.numberDefault, "versions cannot be negative");
}

// --- keepfreemb: megabytes in the file, bytes in the settings ----------------

uint64_t bytesPerMegabyte(const EngineSettings* ctx) {
    // The one place that decides how large a megabyte is when a value is read. Changing
    // powersoftwo does not convert bytes already stored.
    return ctx->powersoftwo ? 1048576ULL : 1000000ULL;
}

// powersoftwo's row comes first, so its default of 1 is in place.
void defaultKeepFree(EngineSettings* ctx) {
    // Comes to 1073741824 bytes with powersoftwo set and 1024000000 without it. The parse below
    // also uses it as the fallback, and then the unit may already have been changed by the file.
    ctx->keepfreemb = 1024ULL * bytesPerMegabyte(ctx);
}

// Converted with the powersoftwo in force at this line: the writer puts
// powersoftwo first.
int applyKeepFree(const KeyInput& in) {
    int megabytes = takenNumber(in);
    // Checked here and not through storeNumber, because the field is a 64-bit count of bytes and
    // the row has no int field to store into.
    if (!numberInRange(in.def.range, megabytes)) {
        syntaxError(in, outOfRange(in.def));
        defaultKeepFree(in.ctx);
        return 1;
    }
    // The product is made in 64 bits: 4096 megabytes are 4294967296 bytes, already more than 32
    // bits hold. The largest int times 1048576 still fits.
    in.ctx->*in.def.bytes = (uint64_t)numberKept(in.def.range, megabytes) * bytesPerMegabyte(in.ctx);
    return 1;
}

std::string formatKeepFree(const EngineSettings* ctx) {
    // Must match the unit the value was read with. 500 read with powersoftwo set is 524288000
    // bytes and is written as 500 again; if powersoftwo has since become 0, the same bytes are
    // written as 524. The divisions round down.
    uint64_t unit = ctx->powersoftwo ? 1024 : 1000;
    return std::to_string((long long)(ctx->keepfreemb / unit / unit));
}

// --- backupkeys: the file says whether keys are backed up, the settings
// whether they are hidden -----------------------------------------------------

int applyBackupKeys(const KeyInput& in) {
    // The sense is turned round: 0 hides the keys and any other number backs them up. An empty
    // value or a word is taken as 0 by takenNumber, so it hides them as well.
    in.ctx->hidekeys = takenNumber(in) == 0 ? 1 : 0;
    return 1;
}

std::string formatBackupKeys(const EngineSettings* ctx) {
    // Turns the sense back, so the pair must be changed together. Any hidekeys other than 0 is
    // written as "0".
    return ctx->hidekeys == 0 ? "1" : "0";
}

// --- times "14.30" ------------------------------------------------------------

// Hour before the first "." that is not the first character, minute after
// it. False when there is no such point.
bool parseTime(const std::string& value, int* hour, int* minute) {
    // The search starts at the second character, so ".30" has no hour and is refused. "14.30"
    // splits at index 2 into 14 and 30; "14.5" is five minutes past, not half past, and "14."
    // gives minute 0.
    size_t dot = value.size() > 1 ? value.find('.', 1) : std::string::npos;
    if (dot == std::string::npos) return false;
    *hour = leadingNumber(value.substr(0, dot).c_str());
    *minute = leadingNumber(value.c_str() + dot + 1);
    return true;
}

// The two fields are template arguments, so each pair gets a plain function of its own that the
// table can point to, with no need for the parse to look up which time it is reading.
template <int EngineSettings::*Hour, int EngineSettings::*Minute>
int applyTime(const KeyInput& in) {
    int h = 0, m = 0;
    bool ok = parseTime(in.value, &h, &m);
    if (ok) {
        // Stored before the ranges are checked: 25.10 is counted as an error but leaves 25 and 10
        // in the fields. A value without a point leaves both as they were.
        in.ctx->*Hour = h;
        in.ctx->*Minute = m;
    }
    if (!ok || !numberInRange(HOUR, h) || !numberInRange(MINUTE, m))
        syntaxError(in, strFormat("illegal %s value (expecting something like 14.30)", in.def.name));
    return 1;
}

template <int EngineSettings::*Hour, int EngineSettings::*Minute>
std::string formatTime(const EngineSettings* ctx) {
    // Pads both parts to two digits, so 9 and 5 give "09.05". The parse reads in base 10, so the
    // leading zeros do no harm on the way back.
    return strFormat("%02d.%02d", ctx->*Hour, ctx->*Minute);
}

// Names the two fields once for both directions, so a row cannot read one time and write another.
// Like the other macros here it expands to designated initializers, which must follow the order in
// which KeyDef declares its members.
#define TIME_KEY(hour, minute)                                                          \
    .kind = V_SPECIAL, .apply = applyTime<&EngineSettings::hour, &EngineSettings::minute>, \
    .format = formatTime<&EngineSettings::hour, &EngineSettings::minute>

// --- the date "01/01/2001" ------------------------------------------------------

int applyWaitUntil(const KeyInput& in) {
    EngineSettings* ctx = in.ctx;
    const std::string& value = in.value;
    // Cuts at the first two slashes, day first: for "15/03/2026" they are at 2 and 5, which leaves
    // "15", "03" and "2026".
    size_t first = value.find('/');
    size_t second = first == std::string::npos ? std::string::npos : value.find('/', first + 1);
    // With fewer than two slashes there is nothing to take apart, so the date set before stays in
    // the settings.
    if (value.empty() || second == std::string::npos) {
        syntaxError(in, strFormat("illegal waituntil value (expecting something like 01/01/2001 and found '%s')",
                                  quotedInput(value).c_str()));
        return 1;
    }
    // As with the times, the parts are stored first and judged after. A refused date therefore
    // leaves its numbers in the fields, together with the error.
    ctx->waituntilDay = leadingNumber(value.substr(0, first).c_str());
    ctx->waituntilMonth = leadingNumber(value.substr(first + 1, second - first - 1).c_str());
    ctx->waituntilYear = leadingNumber(value.c_str() + second + 1);
    if (!numberInRange(DAY_OF_MONTH, ctx->waituntilDay) || !numberInRange(MONTH, ctx->waituntilMonth) ||
        !numberInRange(YEAR, ctx->waituntilYear))
        syntaxError(in, "illegal waituntil value (expecting something like 01/01/2001)");
    return 1;
}

std::string formatWaitUntil(const EngineSettings* ctx) {
    // Same order and slashes as the parse expects, so the default is written as "01/01/2000" and
    // reads back as the same three numbers.
    return strFormat("%02d/%02d/%04d", ctx->waituntilDay, ctx->waituntilMonth, ctx->waituntilYear);
}

// A function of its own because the value is spread over three fields, which one numberDefault
// cannot fill.
void defaultWaitUntil(EngineSettings* ctx) {
    ctx->waituntilDay = ctx->waituntilMonth = 1;
    ctx->waituntilYear = 2000;
}

// --- day lists "0123456" (Sunday is 0) --------------------------------------------

template <std::array<uint8_t, 7> EngineSettings::*Days>
int applyDays(const KeyInput& in) {
    const std::string& value = in.value;
    std::array<uint8_t, 7>& days = in.ctx->*Days;
    // A line replaces the whole list instead of adding to it, so an empty value selects no day.
    // "1x3" selects Monday and Wednesday and counts one error for the "x"; a digit given twice
    // sets the same flag again.
    days.fill(0);
    // Each wrong character is an error, but only those of the value's first
    // bytes are named: a line of another file must not reach the log.
    size_t unnamed = 0;
    // Advances by whole characters at the foot of the loop, so a letter of several bytes counts as
    // one error and is quoted whole.
    for (size_t i = 0; i < value.size();) {
        std::string c = characterAt(value, i);
        if (c.size() == 1 && c[0] >= '0' && c[0] <= '6') {
            days[c[0] - '0'] = 1;
        } else if (i < QUOTED_INPUT_LIMIT) {
            syntaxError(in, strFormat("illegal %s value [%s] (expecting only numbers in range [0..6] == [Sun, Mon, "
                                      "..., Fri, Sat)",
                                      in.def.name, quotedInput(c).c_str()));
        } else {
            (*in.errors)++;
            unnamed++;
        }
        i += c.size();
    }
    // The characters that were not named get one summarising line, however many they are. They
    // have already been counted one by one, so this line adds nothing to the error count.
    if (unnamed)
        logMessage(in.path, LOG_FATAL,
                   "Syntax error encountered in INI file [%s], %zu more illegal characters in the %s value", in.path,
                   unnamed, in.def.name);
    return 1;
}

template <std::array<uint8_t, 7> EngineSettings::*Days>
std::string formatDays(const EngineSettings* ctx) {
    std::string digits;
    // Goes through the days in order, so the written list is sorted and free of repeats: "5313" in
    // the file comes back as "135". No day at all gives an empty value, which reads back as none.
    for (int d = 0; d < 7; d++)
        if ((ctx->*Days)[d]) digits += (char)('0' + d);
    return digits;
}

// Ties the parse and the written form to the same array, as TIME_KEY does for a pair of numbers.
#define DAYS_KEY(field) \
    .kind = V_SPECIAL, .apply = applyDays<&EngineSettings::field>, .format = formatDays<&EngineSettings::field>

// --- texts with rules of their own ------------------------------------------------

int applyKeyMaterialFiller(const KeyInput& in) {
    const std::string& value = in.value;
    // Refused whole rather than cut to size: stored key chains and blocks depend on the exact
    // filler, and a shortened one would no longer fit them. The field keeps what it held.
    if (value.empty() || value.size() > kFillerMax || holdsLineBreak(value)) {
        syntaxError(in, "illegal keymaterialfiller value (expecting 1 to 511 characters)");
        return 1;
    }
    in.ctx->keymaterialfiller = value;
    return 1;
}

int applyMasterKeyChar(const KeyInput& in) {
    // The size is in bytes, so a character that UTF-8 writes in two, such as "é", is refused as
    // well; the field holds one byte.
    if (in.value.size() != 1) {
        syntaxError(in, "illegal masterkeychar value (expecting a single character)");
        return 1;
    }
    in.ctx->masterkeychar = in.value[0];
    return 1;
}

std::string formatMasterKeyChar(const EngineSettings* ctx) {
    // A character of 0 means that none is set and gives an empty text; std::string(1, 0) would
    // instead put a null byte into the value.
    return ctx->masterkeychar == 0 ? std::string() : std::string(1, ctx->masterkeychar);
}

void defaultMasterKeyChar(EngineSettings* ctx) {
    // The row has neither a number nor a text field to receive a default, so the character is put
    // in place here.
    ctx->masterkeychar = DEFAULT_MASTER_KEY_CHAR;
}

// The same default as a text for the row's textDefault; the closing 0 makes it a C string.
const char DEFAULT_MASTER_KEY_TEXT[] = {DEFAULT_MASTER_KEY_CHAR, 0};

// A web address or a key: one line, kept whole.
int applyOneLine(const KeyInput& in) {
    // The line break is the only thing refused; an empty value is stored and clears the setting.
    // After an error the field stays as it was.
    if (holdsLineBreak(in.value)) {
        syntaxError(in, strFormat("illegal %s value (expecting one line)", in.def.name));
        return 1;
    }
    in.ctx->*in.def.text = in.value;
    return 1;
}

// Basic credentials: one line, and no ":" in the user name.
int applyPortalCredential(const KeyInput& in) {
    const std::string& value = in.value;
    // Both credentials share this parse and are told apart by the field their row points to. HTTP
    // Basic joins user and password with ":" and splits at the first one, so a colon in the user
    // name would move the split, while one in the password does not.
    bool isUser = in.def.text == &EngineSettings::portaluser;
    if (value.empty() || value.size() > kShortTextMax - 1 || holdsLineBreak(value) ||
        (isUser && value.find(':') != std::string::npos)) {
        // Names the setting but not what was given, because one of the two rows holds a password
        // and the message goes to the log.
        syntaxError(in, strFormat("illegal %s value", in.def.name));
        return 1;
    }
    in.ctx->*in.def.text = value;
    return 1;
}

// --- what the GUI may post ----------------------------------------------------------

int oneOrZero(int posted) {
    // For the posted hidekeys, which goes straight into the field and is not turned round as
    // backupkeys in the file is. Anything but 1 becomes 0, so a posted 2 means not hidden.
    return posted == 1 ? 1 : 0;
}

// These masks join the whole form with one tab each, so a row that uses one takes its posted name
// from either request.
constexpr unsigned TABBED_FORM = GUI_FORM | GUI_SETTINGS_TAB;
constexpr unsigned EXPERT = GUI_FORM | GUI_EXPERT_TAB;
constexpr unsigned SCHEDULE = GUI_FORM | GUI_SCHEDULE_TAB;

// A value posted under `name` to the requests `posts`; the row's own field.
#define GUI(name, posts) {name, posts, false, nullptr, nullptr, nullptr, {}}
// A change only the holder of the host token may make.
#define GUI_GUARDED(name, posts) {name, posts, true, nullptr, nullptr, nullptr, {}}
// A part of an odd key's value, and the values it may take.
#define GUI_PART(name, posts, field, range) {name, posts, false, nullptr, &EngineSettings::field, nullptr, range}

// How a row is read and where its value lives: a number, a text, a path,
// or an odd value with its own parse (and, without a field, its own
// written text).
#define N(field) .kind = V_NUMBER, .number = &EngineSettings::field
// Sets the same member as P and ODD_T below; only the kind tells the reader how to treat the text.
#define T(field) .kind = V_TEXT, .text = &EngineSettings::field
// Not only for file paths: the e-mail addresses use this kind too.
#define P(field) .kind = V_PATH, .text = &EngineSettings::field
// Keeps the field beside the parse of its own, so storeNumber knows where to store and a GUI entry
// can take over the field and range.
#define ODD_N(field, parse) .kind = V_SPECIAL, .number = &EngineSettings::field, .apply = parse
#define ODD_T(field, parse) .kind = V_SPECIAL, .text = &EngineSettings::field, .apply = parse
// Without a field the row needs `written` to turn its value into text, and a GUI entry for it has
// to bring its own field through GUI_PART.
#define ODD(parse, written) .kind = V_SPECIAL, .apply = parse, .format = written

}  // namespace

// Columns: the key; how it is read and where it lives; its default and,
// for a number, its range; where and when the writer writes it; its "-dump" label and place; whether it
// is protected or secret; what the GUI may post for it. The writer's
// ranks and the dump's ranks give the order of their lines.
const KeyDef keyTable[] = {
    {.name = "organization", T(organization), .textDefault = "unspecified_organization",
     .write = {S_USER, 480, W_IF_SET}, .dump = {"org", 70}, .gui = {GUI("org", GUI_FORM)}},
    {.name = "userfirstname", T(userfirstname), .write = {S_USER, 490, W_IF_SET}, .dump = {"firstname", 20},
     .gui = {GUI("reg_firstname", GUI_FORM)}},
    {.name = "userlastname", T(userlastname), .write = {S_USER, 500, W_IF_SET}, .dump = {"lastname", 30},
     .gui = {GUI("reg_lastname", GUI_FORM)}},
    {.name = "userphone", T(userphone), .write = {S_USER, 520, W_IF_SET}, .dump = {"phone", 40},
     .gui = {GUI("reg_phone", GUI_FORM)}},
    {.name = "useremail", T(useremail), .write = {S_USER, 510, W_IF_SET}, .dump = {"email", 50},
     .gui = {GUI("reg_email", GUI_FORM)}},
    {.name = "billcode", T(billcode), .write = {S_USER, 470, W_IF_SET}, .dump = {"billcode", 60},
     .gui = {GUI("reg_billcode", GUI_FORM)}},
    {.name = "caller"},
    {.name = "smtp_user", .kind = V_SHORT_TEXT, .text = &EngineSettings::smtp_user, .write = {S_EMAIL, 310, W_IF_SET},
     .dump = {"smtp_user", 520}, .gui = {GUI("smtp_user", GUI_FORM), GUI("SMTPAccount", GUI_EMAIL_TAB)}},
    {.name = "smtp_host", .kind = V_SHORT_TEXT, .text = &EngineSettings::smtp_host, .write = {S_EMAIL, 270, W_IF_SET},
     .dump = {"smtp_host", 480}, .gui = {GUI("smtp_host", GUI_FORM), GUI("SMTPServer", GUI_EMAIL_TAB)}},
    {.name = "cache", P(cache), .write = {S_BACKUP, 90, W_IF_SET}, .dump = {"cache", 80}, .isProtected = true,
     .gui = {GUI("cache", TABBED_FORM)}},
    {.name = "email_to", P(email_to), .write = {S_EMAIL, 260, W_IF_SET}, .dump = {"email_to", 230},
     .gui = {GUI("email_to", GUI_FORM), GUI("toEmail", GUI_EMAIL_TAB)}},
    {.name = "email_from", P(email_from), .write = {S_EMAIL, 250, W_IF_SET}, .dump = {"email_from", 240},
     .gui = {GUI("email_from", GUI_FORM), GUI("fromEmail", GUI_EMAIL_TAB)}},
    {.name = "email_cc", P(email_cc), .write = {S_EMAIL, 240, W_IF_SET}, .dump = {"email_cc", 250},
     .gui = {GUI("email_cc", GUI_FORM), GUI("ccEmail", GUI_EMAIL_TAB)}},
    {.name = "logs", P(logs), .write = {S_LOGS, 320, W_IF_SET}, .dump = {"logs", 90}, .isProtected = true,
     .gui = {GUI("logs", TABBED_FORM)}},
    {.name = "vault", P(vault), .write = {S_BACKUP, 200, W_IF_SET}, .dump = {"vault", 580},
     .gui = {GUI("vault", TABBED_FORM)}},
    {.name = "auxiliary", P(auxiliary), .write = {S_BACKUP, 60, W_IF_SET}, .dump = {"auxiliary", 570}, .isProtected = true,
     .gui = {GUI("auxiliary", TABBED_FORM)}},
    // The disk-image tab posts these through its own selection.
    {.name = "WDIsrc", P(WDIsrc), .write = {S_BACKUP, 220, W_IF_SET}, .dump = {"WDIsrc", 600},
     .gui = {GUI("WDIsrc", GUI_FORM)}},
    {.name = "WDIdest", P(WDIdest), .write = {S_BACKUP, 230, W_IF_SET}, .dump = {"WDIdest", 590},
     .gui = {GUI("WDIdest", GUI_FORM)}},
    {.name = "plugins", P(plugins), .write = {S_BACKUP, 170, W_IF_SET}, .dump = {"plugins", 610}, .isProtected = true},
    {.name = "before", P(before), .write = {S_BACKUP, 70, W_IF_SET}, .isProtected = true,
     .gui = {GUI_GUARDED("cmdBefore", TABBED_FORM)}},
    {.name = "after", P(after), .write = {S_BACKUP, 50, W_IF_SET}, .isProtected = true,
     .gui = {GUI_GUARDED("cmdAfter", TABBED_FORM)}},
    {.name = "archive", N(archive), .write = {S_BACKUP, 40, W_IF_SET}, .dump = {"archive", 110},
     .gui = {GUI("archive", TABBED_FORM)}},
    {.name = "threads", N(threads), .numberDefault = 1, .write = {S_EXPERT, 830, W_ALWAYS}, .dump = {"threads", 550},
     .fromVault = VAULT_ANY, .gui = {GUI("threads", EXPERT)}},
    {.name = "experimental", N(experimental), .write = {S_EXPERT, 640, W_IF_SET}, .dump = {"beta", 120}},
    {.name = "showexpert", N(showexpert), .write = {S_EXPERT, 690, W_IF_SET}, .dump = {"showexpert", 430},
     .gui = {GUI("showExpert", GUI_SHOW_EXPERT)}},
    {.name = "showhost", N(showhost), .write = {S_EXPERT, 700, W_IF_SET}, .dump = {"showhost", 440},
     .gui = {GUI("showHost", GUI_SHOW_HOST)}},
    {.name = "GUITCP", N(GUITCP), .range = PORT, .write = {S_EXPERT, 670, W_ALWAYS}, .dump = {"GUITCP", 420}},
    {.name = "preservedeleted", N(preservedeleted), .numberDefault = 1, .write = {S_EXPERT, 790, W_ALWAYS},
     .dump = {"preservedeleted", 400}, .fromVault = VAULT_RAISE, .gui = {GUI("preservedeleted", EXPERT)}},
    {.name = "smtp_port", N(smtp_port), .numberDefault = 25, .range = PORT, .write = {S_EMAIL, 280, W_ALWAYS},
     .dump = {"smtp_port", 490},
     .gui = {GUI("smtp_port", GUI_FORM), GUI("SMTPPort", GUI_EMAIL_TAB)}},
    {.name = "smtp_ssl", N(smtp_ssl), .write = {S_EMAIL, 290, W_ALWAYS}, .dump = {"smtp_ssl", 500},
     .gui = {GUI("smtp_ssl", GUI_FORM), GUI("SSL", GUI_EMAIL_TAB)}},
    {.name = "smtp_tls", N(smtp_tls), .write = {S_EMAIL, 300, W_ALWAYS}, .dump = {"smtp_tls", 510},
     .gui = {GUI("smtp_tls", GUI_FORM), GUI("TLS", GUI_EMAIL_TAB)}},
    {.name = "doubleencrypt", N(doubleencrypt), .write = {S_EXPERT, 630, W_ALWAYS}, .dump = {"doubleencrypt", 190},
     .gui = {GUI("doubleencrypt", EXPERT)}},
    {.name = "donotfollowlinks", N(donotfollowlinks), .write = {S_EXPERT, 600, W_ALWAYS},
     .dump = {"donotfollowlinks", 200}, .gui = {GUI("donotfollowlinks", EXPERT)}},
    {.name = "skipEDBValidation", N(skipEDBValidation), .write = {S_EXPERT, 610, W_IF_SET},
     .dump = {"skipEDBValidation", 210}},
    {.name = "disableHyperV", N(disableHyperV), .write = {S_EXPERT, 620, W_IF_SET}, .dump = {"disableHyperV", 220}},
    {.name = "maxBackupThreads", N(maxBackupThreads), .write = {S_EXPERT, 840, W_IF_POSITIVE},
     .dump = {"maxBackupThreads", 560}, .fromVault = VAULT_ANY},
    {.name = "emaillogs", N(emaillogs), .write = {S_ALERTS, 10, W_ALWAYS}, .dump = {"emaillogs", 470},
     .gui = {GUI("emaillogs", GUI_FORM), GUI("SendEmailAndLog", GUI_EMAIL_TAB)}},
    {.name = "schedule", N(schedule), .write = {S_SCHEDULE, 420, W_ALWAYS},
     .fromVault = VAULT_ANY, .gui = {GUI("schedule", SCHEDULE)}},
    {.name = "pause", N(pause), .write = {S_SCHEDULE, 370, W_ALWAYS},
     .fromVault = VAULT_ANY, .gui = {GUI("pause", SCHEDULE)}},
    {.name = "delay", N(delay), .numberDefault = 180, .write = {S_SCHEDULE, 340, W_ALWAYS},
     .fromVault = VAULT_ANY, .gui = {GUI("delay", SCHEDULE)}},
    {.name = "forcerigorous", N(forcerigorous), .write = {S_EXPERT, 650, W_ALWAYS}, .dump = {"forcerigorous", 530},
     .fromVault = VAULT_ANY},
    {.name = "shutdown", N(shutdown), .write = {S_SCHEDULE, 430, W_ALWAYS}, .isProtected = true,
     .gui = {GUI("shutdown", SCHEDULE)}},
    {.name = "hidesettings", N(hidesettings), .write = {S_EXPERT, 720, W_ALWAYS}, .gui = {GUI("hidesettings", EXPERT)}},
    {.name = "hiderestore", N(hiderestore), .write = {S_EXPERT, 710, W_ALWAYS}, .gui = {GUI("hiderestore", EXPERT)}},
    {.name = "inactivity", N(inactivity), .numberDefault = 12, .range = HUNG_HOURS, .write = {S_EXPERT, 740, W_ALWAYS},
     .fromVault = VAULT_ANY, .gui = {GUI("hanghours", GUI_FORM)}},
    {.name = "priority", N(priority), .write = {S_EXPERT, 800, W_IF_SET}, .gui = {GUI("priority", EXPERT)}},
    {.name = "sync", N(sync), .numberDefault = 1, .write = {S_EXPERT, 820, W_ALWAYS}, .dump = {"sync", 540},
     .fromVault = VAULT_ANY},
    {.name = "debug", ODD_N(debug, applyDebug), .write = {S_EXPERT, 590, W_IF_SET}, .dump = {"debug", 170},
     .gui = {GUI("debug", EXPERT)}},
    {.name = "fuzzydates", N(fuzzydates), .write = {S_EXPERT, 660, W_IF_SET}, .dump = {"fuzzydates", 270}},
    // Written also as 0: a missing key reads back as its default of 1.
    {.name = "portablekey", N(portablekey), .numberDefault = 1, .write = {S_EXPERT, 680, W_ALWAYS},
     .dump = {"portablekey", 790}},
    {.name = "restoreemptyfolders", N(restoreemptyfolders), .write = {S_RESTORE, 530, W_ALWAYS},
     .dump = {"restoreemptyfolders", 800}, .gui = {GUI("restoreEmptyFolders", GUI_RESTORE_TAB)}},
    {.name = "restoremodifydate", N(restoremodifydate), .write = {S_RESTORE, 540, W_ALWAYS},
     .dump = {"restoremodifydate", 810}, .gui = {GUI("retainModifyDate", GUI_RESTORE_TAB)}},
    {.name = "vhdntfsdbtype", N(vhdntfsdbtype), .write = {S_RESTORE, 550, W_ALWAYS}, .dump = {"vhdntfsdbtype", 820}},
    {.name = "dbjournal", N(dbjournal), .numberDefault = 3, .write = {S_EXPERT, 580, W_UNLESS_DEFAULT},
     .dump = {"dbjournal", 160}},
    {.name = "blockupgrade", N(blockupgrade), .write = {S_EXPERT, 560, W_IF_SET}, .dump = {"blockupgrade", 130},
     .gui = {GUI("blockupgrade", EXPERT)}},
    {.name = "conservememory", N(conservememory), .numberDefault = 1, .write = {S_EXPERT, 570, W_IF_ZERO},
     .dump = {"conservememory", 150}, .fromVault = VAULT_ANY},
    // Before keepfreemb, which is converted with it.
    {.name = "powersoftwo", N(powersoftwo), .numberDefault = 1, .write = {S_EXPERT, 770, W_ALWAYS},
     .dump = {"powersoftwo", 390}},
    {.name = "compression", ODD_N(compression, applyCompression), .numberDefault = 5, .range = COMPRESSION_LEVEL,
     .write = {S_BACKUP, 100, W_ALWAYS},
     .dump = {"compress", 140}, .fromVault = VAULT_ANY, .gui = {GUI("compress", TABBED_FORM)}},
    // Not written: the key chain keeps it (the GUI's host tab writes it there).
    {.name = "lockGUI", ODD_N(lockGUI, applyLockGUI), .range = GUI_LOCK, .dump = {"lockGUI", 350}, .isProtected = true,
     .gui = {GUI_GUARDED("lockGUI", GUI_FORM)}},
    {.name = "nodata", ODD_N(nodata, applyAlertDays), .numberDefault = 7, .range = NOT_NEGATIVE,
     .write = {S_ALERTS, 30, W_ALWAYS},
     .dump = {"nodata", 380}, .gui = {GUI("nodata", GUI_FORM | GUI_EMAIL_TAB)}},
    {.name = "noconnect", ODD_N(noconnect, applyAlertDays), .numberDefault = 7, .range = NOT_NEGATIVE,
     .write = {S_ALERTS, 20, W_ALWAYS},
     .dump = {"noconnect", 370}, .gui = {GUI("noconnect", GUI_FORM), GUI("noConnection", GUI_EMAIL_TAB)}},
    {.name = "localfirst", N(localfirst), .wholeKey = true, .numberDefault = 1, .write = {S_BACKUP, 150, W_ALWAYS},
     .dump = {"localfirst", 340}, .fromVault = VAULT_ANY, .gui = {GUI("localfirst", TABBED_FORM)}},
    {.name = "rigoroussync", N(rigoroussync), .wholeKey = true, .numberDefault = 1, .write = {S_BACKUP, 190, W_ALWAYS},
     .dump = {"rigoroussync", 410}, .fromVault = VAULT_ANY, .gui = {GUI("rigoroussync", TABBED_FORM)}},
    {.name = "interactiveupgrade", N(interactiveupgrade), .wholeKey = true, .numberDefault = 1,
     .write = {S_EXPERT, 750, W_IF_ZERO}, .dump = {"interactiveupgrade", 300}},
    {.name = "dolocal", N(dolocal), .write = {S_BACKUP, 120, W_ALWAYS}, .dump = {"dolocal", 320},
     .gui = {GUI("local", TABBED_FORM)}},
    {.name = "doauxiliary", N(doauxiliary), .write = {S_BACKUP, 110, W_ALWAYS}, .dump = {"doauxiliary", 330},
     .gui = {GUI("doauxiliary", TABBED_FORM)}},
    {.name = "doremote", N(doremote), .numberDefault = 1, .write = {S_BACKUP, 130, W_ALWAYS},
     .gui = {GUI("remote", TABBED_FORM)}},
    {.name = "doWSR"},
    {.name = "doWDI", N(doWDI), .write = {S_BACKUP, 140, W_ALWAYS}, .gui = {GUI("doWDI", EXPERT | GUI_DISK_IMAGE_TAB)}},
    {.name = "logdays", ODD_N(logdays, applyLogDays), .numberDefault = 90, .range = LOG_DAYS,
     .write = {S_LOGS, 330, W_ALWAYS},
     .dump = {"logdays", 360}, .fromVault = VAULT_ANY, .gui = {GUI("logdays", TABBED_FORM)}},
    {.name = "monfri", TIME_KEY(monfriHour, monfriMinute), .write = {S_SCHEDULE, 360, W_ALWAYS},
     .fromVault = VAULT_ANY,
     .gui = {GUI_PART("monfrihr", SCHEDULE, monfriHour, HOUR), GUI_PART("monfrimin", SCHEDULE, monfriMinute, MINUTE)}},
    {.name = "waituntil", ODD(applyWaitUntil, formatWaitUntil), .setDefault = defaultWaitUntil,
     .write = {S_SCHEDULE, 440, W_ALWAYS},
     .fromVault = VAULT_ANY,
     .gui = {GUI_PART("waituntilday", SCHEDULE, waituntilDay, DAY_OF_MONTH),
             GUI_PART("waituntilmonth", SCHEDULE, waituntilMonth, MONTH),
             GUI_PART("waituntilyear", SCHEDULE, waituntilYear, YEAR)}},
    {.name = "satsun", TIME_KEY(satsunHour, satsunMinute), .write = {S_SCHEDULE, 410, W_ALWAYS},
     .fromVault = VAULT_ANY,
     .gui = {GUI_PART("satsunhr", SCHEDULE, satsunHour, HOUR), GUI_PART("satsunmin", SCHEDULE, satsunMinute, MINUTE)}},
    {.name = "pausemonfri", TIME_KEY(pausemonfriHour, pausemonfriMinute), .write = {S_SCHEDULE, 390, W_ALWAYS},
     .fromVault = VAULT_ANY,
     .gui = {GUI_PART("pausemonfrihr", SCHEDULE, pausemonfriHour, HOUR),
             GUI_PART("pausemonfrimin", SCHEDULE, pausemonfriMinute, MINUTE)}},
    {.name = "pausesatsun", TIME_KEY(pausesatsunHour, pausesatsunMinute), .write = {S_SCHEDULE, 400, W_ALWAYS},
     .fromVault = VAULT_ANY,
     .gui = {GUI_PART("pausesatsunhr", SCHEDULE, pausesatsunHour, HOUR),
             GUI_PART("pausesatsunmin", SCHEDULE, pausesatsunMinute, MINUTE)}},
    {.name = "retention", ODD_N(retention, applyRetention), .numberDefault = 30, .range = RETENTION_DAYS,
     .write = {S_BACKUP, 180, W_ALWAYS},
     .dump = {"retention", 460}, .fromVault = VAULT_RAISE, .gui = {GUI("retention", EXPERT)}},
    {.name = "quotamb", ODD_N(quotamb, applyQuota), .range = NOT_NEGATIVE, .write = {S_EXPERT, 810, W_ALWAYS},
     .dump = {"quotamb", 450},
     .gui = {GUI("quotaMB", GUI_FORM | GUI_HOST_CLIENT_TAB)}},
    // The expert tab posts "keepfree" in megabytes (its handler converts).
    {.name = "keepfreemb", .kind = V_SPECIAL, .bytes = &EngineSettings::keepfreemb, .apply = applyKeepFree,
     .format = formatKeepFree, .range = MEGABYTES, .setDefault = defaultKeepFree, .write = {S_EXPERT, 780, W_ALWAYS}},
    {.name = "fileage", ODD_N(fileage, applyFileAge), .numberDefault = 4, .range = FILE_AGE_HOURS,
     .write = {S_SCHEDULE, 350, W_ALWAYS},
     .dump = {"fileage", 260}, .fromVault = VAULT_ANY, .gui = {GUI("fileage", SCHEDULE)}},
    {.name = "versions", ODD_N(versions, applyVersions), .range = VERSION_COUNT, .write = {S_BACKUP, 210, W_ALWAYS},
     .dump = {"versions", 620},
     .fromVault = VAULT_RAISE_ZERO_MOST, .gui = {GUI("versions", EXPERT)}},
    {.name = "vss", N(vss), .write = {S_EXPERT, 850, W_ALWAYS}, .dump = {"vss", 630}, .gui = {GUI("vss", EXPERT)}},
    {.name = "weekend", DAYS_KEY(weekend), .write = {S_SCHEDULE, 460, W_ALWAYS}, .fromVault = VAULT_ANY},
    {.name = "weekdays", DAYS_KEY(weekdays), .write = {S_SCHEDULE, 450, W_ALWAYS}, .fromVault = VAULT_ANY},
    {.name = "vssfix", N(vssfix), .write = {S_EXPERT, 860, W_IF_SET}, .dump = {"vssfix", 640},
     .gui = {GUI("vssfix", EXPERT)}},
    {.name = "maxupspeed", N(maxupspeed), .write = {S_BACKUP, 160, W_ALWAYS},
     .fromVault = VAULT_ANY, .gui = {GUI("maxupload", EXPERT)}},
    {.name = "pausespeed", N(pausespeed), .numberDefault = 128, .write = {S_SCHEDULE, 380, W_ALWAYS},
     .fromVault = VAULT_ANY, .gui = {GUI("pauseKBs", SCHEDULE)}},
    // The settings keep the opposite: whether keys are hidden.
    {.name = "backupkeys", .kind = V_SPECIAL, .number = &EngineSettings::hidekeys, .apply = applyBackupKeys,
     .format = formatBackupKeys, .write = {S_BACKUP, 80, W_ALWAYS}, .dump = {"hidekeys", 280},
     .gui = {{"hidekeys", TABBED_FORM, false, oneOrZero, nullptr, nullptr, {}}}},
    {.name = "ignorelinkwarn", N(ignorelinkwarn), .numberDefault = 1, .write = {S_EXPERT, 730, W_ALWAYS},
     .dump = {"ignorelinkwarn", 290}, .gui = {GUI("ignorelinkwarn", EXPERT)}},
    {.name = "keepalives", N(keepalives), .numberDefault = 1, .write = {S_EXPERT, 760, W_ALWAYS},
     .dump = {"keepalives", 310}, .fromVault = VAULT_ANY},
    {.name = "keymaterialfiller", ODD_T(keymaterialfiller, applyKeyMaterialFiller),
     .textDefault = DEFAULT_KEY_MATERIAL_FILLER, .write = {S_EXPERT, 870, W_SET_UNLESS_DEFAULT},
     .isProtected = true, .secret = true},
    {.name = "publicipurl", ODD_T(publicipurl, applyOneLine), .write = {S_EXPERT, 890, W_IF_SET}},
    {.name = "portaluser", ODD_T(portaluser, applyPortalCredential), .textDefault = DEFAULT_PORTAL_USER,
     .write = {S_EXPERT, 910, W_SET_UNLESS_DEFAULT}},
    {.name = "portalpassword", ODD_T(portalpassword, applyPortalCredential), .textDefault = DEFAULT_PORTAL_PASSWORD,
     .write = {S_EXPERT, 920, W_SET_UNLESS_DEFAULT}, .secret = true},
    {.name = "upgradeurl", ODD_T(upgradeurl, applyOneLine), .write = {S_EXPERT, 960, W_IF_SET}, .isProtected = true},
    {.name = "upgradekey", ODD_T(upgradekey, applyOneLine), .write = {S_EXPERT, 970, W_IF_SET}, .isProtected = true},
    {.name = "masterkeychar", ODD(applyMasterKeyChar, formatMasterKeyChar), .textDefault = DEFAULT_MASTER_KEY_TEXT,
     .setDefault = defaultMasterKeyChar, .write = {S_EXPERT, 880, W_SET_UNLESS_DEFAULT}, .isProtected = true,
     .secret = true},
    {.name = "maxdeletepercent", N(maxdeletepercent), .numberDefault = DEFAULT_MAX_DELETE_PERCENT, .range = PERCENT,
     .write = {S_EXPERT, 900, W_SET_UNLESS_DEFAULT}, .fromVault = VAULT_LOWER},
    // A registration posts the file-encryption key and the slot passwords
    // there: they decide whom the engine trusts with its keys.
    {.name = "registrationhost", T(registrationhost), .write = {S_EXPERT, 930, W_IF_SET}, .isProtected = true},
    {.name = "registrationstaginghost", T(registrationstaginghost), .write = {S_EXPERT, 940, W_IF_SET},
     .isProtected = true},
    {.name = "registrationtext", T(registrationtext), .write = {S_EXPERT, 950, W_IF_SET}, .isProtected = true},
    // Accepted and ignored.
    {.name = "host"}, {.name = "port"}, {.name = "emailalerts"}, {.name = "emaillogs"}, {.name = "localuser"}, {.name = "runasuser"}, {.name = "age"}, {.name = "databases"},
    {.name = "plugins"}, {.name = "fsize"}, {.name = "minfsize"}, {.name = "restore"}, {.name = "differential"}, {.name = "full"}, {.name = "sqluser"}, {.name = "batch"},
    {.name = "seed"}, {.name = "compress"}, {.name = "expertmode"}, {.name = "legacy"}, {.name = "s3"}, {.name = "NETGUI4"}, {.name = "vhdusememdb"},
    // Written also when empty: a missing key reads back as the default group.
    {.name = "guigroup", T(guigroup), .textDefault = DEFAULT_GUI_GROUP, .write = {S_EXPERT, 980, W_UNLESS_DEFAULT},
     .isProtected = true},
    {.name = "guiusers", T(guiusers), .write = {S_EXPERT, 990, W_IF_SET}, .isProtected = true},
};

// Has to be taken here, where the array's full size is known; code that sees only a declaration
// without bounds cannot compute it. Rows added to the table are counted without further change.
const size_t keyTableSize = sizeof keyTable / sizeof keyTable[0];

}  // namespace settingkeys

const std::vector<GuiSetting>& guiSettings() {
    // Built on the first call and kept for the life of the program. The language guarantees that
    // this happens once even when several threads call at the same time.
    static const std::vector<GuiSetting> settings = [] {
        std::vector<GuiSetting> all;
        for (size_t i = 0; i < settingkeys::keyTableSize; i++) {
            const settingkeys::KeyDef& def = settingkeys::keyTable[i];
            for (const GuiSetting& g : def.gui) {
                // Entries a row leaves unfilled have a null name and are not something to post.
                if (!g.name) continue;
                // A copy, because the table is const and the entry is completed below.
                GuiSetting s = g;
                // An entry made with GUI names no field and takes the row's field and range, so
                // the GUI and the reader check against the same limits. One made with GUI_PART
                // keeps its own: monfrihr goes to monfriHour with the range HOUR.
                if (!s.number && !s.text) {
                    s.number = def.number;
                    s.text = def.text;
                    s.range = def.range;
                }
                // A row with two names gives two entries for one field: smtp_host can be posted as
                // "smtp_host" by the form and as "SMTPServer" by the e-mail tab.
                all.push_back(s);
            }
        }
        return all;
    }();
    return settings;
}
