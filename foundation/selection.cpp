// The selection model and the selection file.
#include "foundation/selection.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "foundation/runvalues.h"
#include "foundation/selection_int.h"
#include "foundation/services.h"

// getSelectionListsForWeekday fills a caller's int[10] up to SELECTION_DAY_COUNT, so a larger
// count would write past the end of that array.
static_assert(SELECTION_DAY_COUNT == 10, "the day-list arrays of selection.h hold ten");

namespace {

// Writes of the selection files.
std::mutex selectionWriteMutex;
// Today's selection lists.
std::mutex selectionListMutex;

// The position is the day index used for selectionDays, and Sunday to Saturday stand at tm_wday +
// 1. The same names are written as section headings and matched when a file is read, so a changed
// name turns the heading in existing files into a syntax error.
const char* const dayNames[SELECTION_DAY_COUNT] = {
    "Everyday", "Sunday",   "Monday", "Tuesday",  "Wednesday",
    "Thursday", "Friday",   "Saturday", "Weekdays", "Weekend",
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isBlankOrEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimTrailing(std::string s) {
    while (!s.empty() && isBlankOrEnd(s.back())) s.pop_back();
    return s;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}
bool endsWith(const std::string& s, const char* suffix) {
    // The length test comes first because s.size() - n would wrap around for a text shorter than
    // the suffix.
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

void touchSession() {
    runServices().status.touch();
}

bool hasUtf16Mark(const std::string& s) {
    // The casts matter where char is signed: there the byte 0xFF reads as -1 and would never equal
    // 0xFF.
    return s.size() >= 2 && (((unsigned char)s[0] == 0xFF && (unsigned char)s[1] == 0xFE) ||
                             ((unsigned char)s[0] == 0xFE && (unsigned char)s[1] == 0xFF));
}

// Appends one entry under the selection-list mutex. With checkDuplicate an
// entry of the same kind and text (compared as the file system compares
// names: case-sensitively) is not added again. 1 added, 2 a duplicate, 0
// out of memory.
int appendEntry(EngineSettings* ctx, int day, uint16_t kind, const std::string& text,
                const char* source, int recursive, uint64_t value, bool checkDuplicate) {
    // Held over the search and the append together; otherwise two threads could both find no
    // duplicate and both add the entry.
    std::lock_guard<std::mutex> lock(selectionListMutex);
    std::vector<SelectionEntry>& list = ctx->selectionDays[day].entries;
    if (checkDuplicate)
        for (const SelectionEntry& e : list)
            if (e.kind == kind && e.text == text) return 2;
    // Copying the strings and growing the list can both throw. A failed push_back leaves the
    // vector as it was, so the entries already there stay usable after a 0.
    try {
        SelectionEntry e;
        e.kind = kind;
        e.text = text;
        e.source = source ? source : "";
        e.recursive = recursive ? 1 : 0;
        e.value = value;
        list.push_back(std::move(e));
    } catch (const std::bad_alloc&) {
        logMessage(nullptr, LOG_DEBUG, "Out of memory when trying to add selection # %ld",
                   (long)list.size());
        return 0;
    }
    return 1;
}

// The stored text of a "%" line: the expression between "<" and the last
// ">" when it is written so, else the text as it stands. The writer writes
// "%  <" text ">", so a written file reads back the same.
std::string noCompressText(const std::string& t) {
    // Searching from the end keeps a ">" inside the expression: "<a>b>" gives "a>b". A text such
    // as "<abc", with no closing sign, is stored unchanged, and "<>" gives an empty text, which
    // the writer leaves out.
    size_t close = t.rfind('>');
    if (!t.empty() && t[0] == '<' && close != std::string::npos && close > 0)
        return t.substr(1, close - 1);
    return t;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct RegexHolder {
    regex_t re;
    bool compiled = false;
    ~RegexHolder() {
        // regfree may only be given an expression that regcomp accepted, so the flag is set after
        // success. It stays false for an empty pattern too, which addLegacy2Selections takes as
        // matching every entry.
        if (compiled) regfree(&re);
    }
};

// A folder path without its trailing "/" (but "/" stays "/"), for calls
// that must not follow a final link: a trailing "/" would make them follow.
std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool isFolderPath(const std::string& path, bool followLinks) {
    if (path.empty()) return false;
    struct stat st;
    // Any failure, a missing path or a dangling link included, counts as not a folder.
    int rc = followLinks ? stat(path.c_str(), &st) : lstat(withoutTrailingSlash(path).c_str(), &st);
    return rc == 0 && S_ISDIR(st.st_mode);
}

DIR* openFolder(const std::string& path, bool followLinks) {
    if (followLinks) return opendir(path.c_str());
    int fd = open(withoutTrailingSlash(path).c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // On success the stream owns the descriptor and closedir closes it; on failure it still
    // belongs to this function, which has to close it.
    DIR* d = fdopendir(fd);
    if (!d) close(fd);
    return d;
}

bool entryIsFolder(const struct dirent* entry, const std::string& path, bool followLinks) {
    // The type from readdir spares a stat for each entry, but some file systems report DT_UNKNOWN,
    // and then the path itself is asked. A link that is not to be followed is no folder, so
    // addLegacy2Selections handles it like a file.
    switch (entry->d_type) {
    case DT_DIR: return true;
    case DT_LNK: return followLinks && isFolderPath(path, true);
    case DT_UNKNOWN: return isFolderPath(path, followLinks);
    default: return false;
    }
}

bool pathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

size_t countChar(const std::string& s, char c) {
    size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

// Reads the whole selection file: 0, -2 missing, -3 cannot be opened, -5
// cannot be read whole. A short read is not the end of the file: the loop
// goes on until read says so.
int readSelectionFileBytes(const char* path, std::string* out) {
    out->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // ENOTDIR means that a component of the path is not a folder, so the file cannot be there
    // either, and it counts as missing.
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? -2 : -3;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return -5;
        }
        if (n == 0) break;
        out->append(buf, (size_t)n);
    }
    close(fd);
    return 0;
}

int dayIndexOf(const std::string& name) {
    // Case does not matter, so "[monday]" is found, but blanks do: the caller passes the text
    // between the brackets untrimmed, and "[Monday ]" is unknown.
    for (int d = 0; d < SELECTION_DAY_COUNT; d++)
        if (strcasecmp(name.c_str(), dayNames[d]) == 0) return d;
    return -1;
}

// The first character of a line for a message: one whole UTF-8 character.
std::string firstCharacter(const std::string& line) {
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. For a
    // line starting with the bytes C3 A9, n grows to 2 and the character is not cut in half.
    size_t n = 1;
    while (n < line.size() && ((unsigned char)line[n] & 0xC0) == 0x80 && n < 4) n++;
    return line.substr(0, n);
}

// Parses the selection text into the lists. Returns the number of syntax
// errors.
long parseSelectionText(EngineSettings* ctx, const std::string& text, const char* path,
                        const std::string& source) {
    long errors = 0;
    long lineNumber = 0;
    // Lines that stand before the first heading belong to Everyday.
    int day = DAY_EVERYDAY;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // A line ends at CR, LF or the pair CR LF, and the pair is skipped as one so that the line
        // numbers in messages stay right. In "a\r\nb" end is 1 and pos becomes 3; with a single
        // "\n" it becomes 2.
        pos = end + ((end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ? 2 : 1);
        lineNumber++;

        size_t first = 0;
        while (first < line.size() && isBlank(line[first])) first++;
        if (first == line.size()) continue;
        char op = line[first];
        size_t restStart = first + 1;
        while (restStart < line.size() && isBlank(line[restStart])) restStart++;
        std::string rest = line.substr(restStart);

        switch (op) {
        case '#':
        case '$':
        case '%':
        case '+':
        case '-': {
            // Lines with "#" and "$" go through here as well, but addSelection accepts them
            // without storing anything, so comments are not kept. The result is 1 for a rejected
            // line and 0 otherwise, which is why it can be added to the error count.
            int rejected = parseSelectionLine(ctx, day, op, rest.c_str(), source.c_str(), 0);
            if (rejected)
                logMessage(path, LOG_ERROR,
                           "Syntax error on line %ld of selection file %s, the selection cannot be "
                           "used; line [%s]",
                           lineNumber, path, quotedInput(line.substr(first)).c_str());
            errors += rejected;
            break;
        }
        case '^':
            break;
        case '[': {
            // Whatever follows the first "]" on the line is ignored.
            size_t close = rest.find(']');
            if (close == std::string::npos) {
                logMessage(path, LOG_ERROR,
                           "Syntax error on line %ld of selection file %s, missing a closing ] for "
                           "line %s",
                           lineNumber, path, quotedInput(rest).c_str());
                errors++;
                scanProblemCount++;
                break;
            }
            int found = dayIndexOf(rest.substr(0, close));
            // The current day stays as it was, so the lines below an unknown heading are still
            // parsed, under the previous day. The counted error makes readSelections fail
            // afterwards.
            if (found < 0) {
                logMessage(path, LOG_ERROR,
                           "Syntax error on line %ld of selection file %s, unknown "
                           "day-specification found in line %s",
                           lineNumber, path, quotedInput(rest).c_str());
                errors++;
                scanProblemCount++;
                break;
            }
            day = found;
            logMessage(path, LOG_DEBUG, "Selection line %ld Seperator [%s]", lineNumber,
                       dayNames[day]);
            break;
        }
        default:
            logMessage(path, LOG_ERROR,
                       "Syntax error on line %ld of selection file [%s], found a '%s' and "
                       "expecting a '+','-', or '#' ; line [%s]",
                       lineNumber, path, quotedInput(firstCharacter(line.substr(first))).c_str(),
                       quotedInput(rest).c_str());
            errors++;
            scanProblemCount++;
            break;
        }
    }
    return errors;
}

// Appends the lines of one kind: plain texts first, then those beginning
// with "$".
void appendKindLines(std::string* out, const std::vector<SelectionEntry>& list, uint16_t kind,
                     const char* prefix, const char* suffix, bool markRecursive) {
    for (int dollar = 0; dollar < 2; dollar++)
        for (const SelectionEntry& e : list) {
            // readSelections marks its entries with a source that begins with "/", and those alone
            // are written back. An entry added with another source stays in memory and does not
            // reach the file.
            if (e.kind != kind || e.text.empty() || !startsWith(e.source, "/")) continue;
            if ((e.text[0] == '$') != (dollar == 1)) continue;
            *out += prefix;
            *out += e.text;
            *out += suffix;
            *out += (markRecursive && e.recursive) ? "  /s\n" : "\n";
        }
}

bool holdsWritten(const std::vector<SelectionEntry>& list, uint16_t kind) {
    for (const SelectionEntry& e : list)
        if (e.kind == kind && !e.text.empty() && startsWith(e.source, "/")) return true;
    return false;
}

// Writes one day's entries in a fixed order: exclusions, no-compress patterns, then inclusions.
// The prefixes and the angle brackets are the forms addSelection recognises, so a change here
// needs the matching change there. Patterns get no "/s" because a pattern line carrying it would
// still be read, but with its recursive flag set.
void appendSectionLines(std::string* out, const std::vector<SelectionEntry>& list) {
    appendKindLines(out, list, SEL_EXCLUDE_PATTERN, "-  <", ">", false);
    appendKindLines(out, list, SEL_EXCLUDE, "-  ", "", true);
    if (holdsWritten(list, SEL_LEGACY_EXCLUDE))
        appendKindLines(out, list, SEL_LEGACY_EXCLUDE, "-  ", "", false);
    // Every no-compress pattern is written, wherever it came from.
    for (const SelectionEntry& e : list)
        if (e.kind == SEL_NOCOMPRESS && !e.text.empty()) *out += "%  <" + e.text + ">\n";
    appendKindLines(out, list, SEL_INCLUDE, "+  ", "", true);
    if (holdsWritten(list, SEL_LEGACY_INCLUDE))
        appendKindLines(out, list, SEL_LEGACY_INCLUDE, "+  ", "", false);
}

void announceList(const EngineSettings* ctx, int index) {
    if (index >= DAY_SUNDAY && index <= DAY_SATURDAY)
        printf("Today would use %s [%d] #[%llu]\n", dayNames[index], index,
               (unsigned long long)ctx->selectionDays[index].entries.size());
    else if (index == DAY_WEEKEND)
        printf("Today would use WEEKEND [%d] \n", index);
    else if (index == DAY_WEEKDAYS)
        printf("Today would use WEEKDAY [%d] \n", index);
    else
        printf("Today would use EVERYDAY [%d] \n", index);
}

}  // namespace

// There is no default label, so a compiler that checks enum switches can point out a kind added
// later. A number that is no known kind falls through to "?".
const char* selectionKindDumpText(int kind) {
    switch (static_cast<SelectionKind>(kind)) {
    case SEL_COMMENT: return "  #  ";
    case SEL_INCLUDE: return "  +  ";
    case SEL_EXCLUDE: return "  -  ";
    case SEL_EXCLUDE_PATTERN: return "  !  ";
    case SEL_AT: return "  @  ";
    case SEL_LEGACY_INCLUDE: return "  L+ ";
    case SEL_LEGACY_EXCLUDE: return "  L- ";
    case SEL_NOCOMPRESS: return "  %  ";
    }
    return "  ?  ";
}

// Expands a text of the form folder<regex>rest against the disk. The first bracket pair is split
// off, the folder in front of it is listed, and each matching subfolder is put in place of the
// pair; the function then calls itself with the result until no bracket is left and the text is
// stored as an exclusion pattern. The stored entries therefore reflect the folders that exist at
// the time of the call. It returns 0 for a malformed text or lack of memory and -1 when the
// leading part is not a folder.
int addLegacy2Selections(EngineSettings* ctx, int day, const char* text, const char* source,
                         int recursive, uint64_t value) {
    if (!ctx || !text || day < 0 || day >= SELECTION_DAY_COUNT) return 0;
    std::string t(text);
    if (endsWith(t, "/.") || endsWith(t, "/..")) return 0;
    logMessage(nullptr, LOG_DEBUG,
               "addLegacy2Selections(day=%d) [%c {%s} %d %d] to selections at slot %d", day, '!',
               quotedInput(t).c_str(), recursive, (int)value, (int)ctx->selectionDays[day].entries.size());

    size_t opens = countChar(t, '<');
    if (opens != countChar(t, '>')) return 0;
    size_t open = t.find('<');
    if (open == std::string::npos)
        return appendEntry(ctx, day, SEL_EXCLUDE_PATTERN, t, source, recursive, value, false) ? 1
                                                                                              : 0;
    // A bracket has to start a path component: "/srv/<a>" is accepted, "/srv/x<a>" is not.
    if (open > 0 && t[open - 1] != '/') return 0;
    size_t close = t.find('>', open + 1);
    if (close == std::string::npos) return 0;
    std::string folder = t.substr(0, open);
    std::string pattern = t.substr(open + 1, close - open - 1);
    std::string rest = t.substr(close + 1);

    // donotfollowlinks means what it says: with it set, links are not
    // followed, neither the folder part nor the entries met in it.
    bool followLinks = ctx->donotfollowlinks == 0;
    // This is -1 and not 0 on purpose of the callers' test: parseSelectionLine rejects a line on 0
    // alone, so a folder absent from this computer is no syntax error.
    if (!isFolderPath(folder, followLinks)) return -1;
    RegexHolder re;
    if (!pattern.empty()) {
        // Only match or no match is needed, hence REG_NOSUB. An expression that does not compile
        // returns 0 and so makes the line a syntax error.
        if (regcomp(&re.re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return 0;
        re.compiled = true;
    }
    DirPtr dir(openFolder(folder, followLinks));
    // A folder that exists but cannot be listed adds nothing, and the line still counts as
    // accepted.
    if (!dir) return 1;

    int result = 1;
    while (struct dirent* entry = readdir(dir.get())) {
        touchSession();
        std::string name = entry->d_name;
        size_t good = validUtf8Length(name);
        if (good < name.size()) {
            logMessage(name.substr(0, good).c_str(), LOG_WARNING,
                       "Skipping file or directory with illegal characters in name. Its name is not UTF-8: [%s]",
                       loggedName(folder + name).c_str());
            continue;
        }
        if (name == "." || name == "..") continue;
        std::string path = folder + name;
        bool isFolder = entryIsFolder(entry, path, followLinks);
        if (re.compiled) {
            // The expression is tried on the whole path, not on the name alone, and is not
            // anchored: "srv" matches every entry below "/srv/". Folders get a trailing "/", so an
            // expression ending in "/$" selects folders and no files.
            std::string subject = isFolder ? path + "/" : path;
            if (regexec(&re.re, subject.c_str(), 0, nullptr, 0) != 0) continue;
        }
        if (opens > 1 && isFolder) {
            result = addLegacy2Selections(ctx, day, (path + rest).c_str(), source, recursive, value);
        } else if (isFolder) {
            // For "/srv/<data[0-9]>/tmp" and the subfolder data1, the target starts as
            // "/srv/data1/", the "/" that begins the rest is dropped, and "/srv/data1/tmp" goes to
            // the next call. With a rest the target need not exist; that call stores it as it
            // stands.
            std::string target = path + "/";
            if (!rest.empty()) target += rest[0] == '/' ? rest.substr(1) : rest;
            if (!rest.empty() || pathExists(target))
                result = addLegacy2Selections(ctx, day, target.c_str(), source, recursive, value);
        } else if (rest.empty()) {
            // A file can only be the end of a path, so it is stored when nothing follows the
            // bracket and passed over otherwise.
            result = appendEntry(ctx, day, SEL_EXCLUDE_PATTERN, path, source, 0, value, false) ? 1 : 0;
        }
    }
    return result;
}

// Classifies one line by its sign and its brackets and stores it. The result is 1 for a text that
// was accepted, which includes duplicates and signs that store nothing, and 0 for one that was
// refused; a bracketed text handed to addLegacy2Selections can also bring back -1.
int addSelection(EngineSettings* ctx, int day, char op, const char* text, const char* source,
                 int recursive, uint64_t value, int* duplicate) {
    if (duplicate) *duplicate = 0;
    if (!ctx || day < 0 || day >= SELECTION_DAY_COUNT) return 0;
    std::string t = trimTrailing(text ? text : "");
    if (op != '%' && op != '+' && op != '-') return 1;
    if (!t.empty() && (t[0] == '"' || t[0] == '$')) logMessage(nullptr, LOG_DEBUG, "CHECK [%s]", quotedInput(t).c_str());
    // A line break inside a text could not be written back as one line.
    if (t.find_first_of("\r\n") != std::string::npos) return 0;

    uint16_t kind;
    // Handled before brackets are counted, because a no-compress expression is written in brackets
    // itself and would otherwise be expanded as a path.
    if (op == '%') {
        kind = SEL_NOCOMPRESS;
        t = noCompressText(t);
    } else {
        size_t opens = countChar(t, '<'), closes = countChar(t, '>');
        if (opens + closes > 0) {
            // One pair of brackets around the whole text is a plain pattern: "<[.]tmp$>" is stored
            // as "[.]tmp$" without looking at the disk. Brackets anywhere else mean a path to
            // expand. The expression is not compiled here.
            if (op == '-' && opens == 1 && closes == 1 && t.front() == '<' && t.back() == '>')
                return appendEntry(ctx, day, SEL_EXCLUDE_PATTERN, t.substr(1, t.size() - 2),
                                   source, recursive, value, false)
                           ? 1
                           : 0;
            return addLegacy2Selections(ctx, day, t.c_str(), source, 1, value);
        }
        kind = op == '+' ? SEL_INCLUDE : SEL_EXCLUDE;
    }
    int added = appendEntry(ctx, day, kind, t, source, recursive, value, true);
    if (added == 2 && duplicate) *duplicate = 1;
    return added ? 1 : 0;
}

int parseSelectionLine(EngineSettings* ctx, int day, char op, const char* text,
                       const char* source, uint64_t value) {
    std::string t = trimTrailing(text ? text : "");
    int recursive = 0;
    size_t n = t.size();
    // The blank in front is what tells the switch from a path: "/data  /s" becomes "/data" with
    // recursive set, while "/data/s" stays a path. The length of at least 4 leaves one character
    // of text before the blank.
    if (n >= 4 && isBlank(t[n - 3]) && t[n - 2] == '/' && (t[n - 1] == 's' || t[n - 1] == 'S')) {
        t = trimTrailing(t.substr(0, n - 3));
        recursive = 1;
    }
    int duplicate = 0;
    return addSelection(ctx, day, op, t.c_str(), source, recursive, value, &duplicate) == 0 ? 1 : 0;
}

// Adds the file's entries to the lists ctx already holds; a caller that wants the file alone calls
// freeSelections first. Returns 0, a negative code when the file cannot be read, or the negated
// number of syntax errors. After syntax errors the entries from the good lines remain in ctx.
int readSelections(EngineSettings* ctx, const char* path) {
    if (!ctx || !path || !*path) return -1;
    std::string bytes;
    int rc = readSelectionFileBytes(path, &bytes);
    // A file of zero bytes is treated as missing and logged as fatal, whereas one holding just a
    // byte-order mark is a valid, empty selection.
    if (rc == 0 && bytes.empty()) rc = -2;
    if (rc == -2) logMessage(path, LOG_FATAL, "Selection file is missing: %s", path);
    if (rc != 0) return rc;
    bool fromUtf16 = hasUtf16Mark(bytes);
    if (fromUtf16 && bytes.size() == 2) return 0;  // a byte-order mark alone

    std::string text = trimTrailing(fromUtf16 ? utf16ToUTF8(bytes.data(), bytes.size()) : bytes);
    text += '\r';
    const char* slash = strrchr(path, '/');
    // "/etc/app/main.sel" gives the source "/main.sel". The leading "/" is what lets
    // appendKindLines write these entries back.
    std::string source = std::string("/") + (slash ? slash + 1 : path);

    long errors = parseSelectionText(ctx, text, path, source);
    if (errors) {
        logMessage(path, LOG_FATAL, "%ld syntax errors encountered while parsing selection file [%s]",
                   errors, path);
        return (int)-errors;
    }
    // A UTF-16 file is replaced by its UTF-8 form and read again. The lists are emptied before
    // that because patterns are added without a duplicate check and would be there twice. The new
    // text begins with "#" and not with a byte-order mark, so the second read does not come back
    // here. If the write fails, the entries already parsed stay in use.
    if (fromUtf16) {
        std::string utf8 = buildSelectionFileText(ctx, nullptr);
        if (writeSelectionFile(utf8, path) == 0) {
            freeSelections(ctx);
            readSelections(ctx, path);
        }
    }
    return 0;
}

// Every heading is written, also for a day without entries. The notes begin with "#" so that they
// read back as comments. The extra text goes right under the Everyday heading and is inserted
// unchanged, so it must consist of whole lines with their line breaks.
std::string buildSelectionFileText(const EngineSettings* ctx, const char* extra) {
    std::string out;
    out += "# NOTES: \n";
    out += "#      This selections file is located on disk at: " + ctx->selectionFilePath + "\n";
    out += "#      A /s on the end of a line indicates to apply this deselection/selection/share "
           "recursively within all sub-folders\n";
    out += "#      Environment variables, such as %AppData%, are supported\n";
    out += "#      %HOMEUSERS% will automatically be set for this session if it isn't already created "
           "(but may not work if you run as Local SYSTEM account)\n";
    out += "#      Windows' wildcards * and ? are supported, but Windows doesn't properly implement "
           "them for multiple directories (eg. C:\\*\\*.txt)\n";
    out += "#      Windows' deselections are in "
           "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup\n";
    out += "#      Legacy selections/deselections are supported for backwards compatability -- please "
           "use new selection syntax for performance reasons\n";
    for (int d = 0; d < SELECTION_DAY_COUNT; d++) {
        out += "\n[";
        out += dayNames[d];
        out += "]\n";
        if (d == DAY_EVERYDAY && extra) out += extra;
        appendSectionLines(&out, ctx->selectionDays[d].entries);
    }
    out += "\n";
    return out;
}

int writeSelectionFile(const std::string& text, const char* path) {
    if (!path || !*path) return -1;
    std::lock_guard<std::mutex> lock(selectionWriteMutex);
    // Cleared first so that a value left by an earlier call is not reported as the cause. A
    // failure that sets no errno gives -1.
    errno = 0;
    if (writeFileAtomically(path, text, 0600)) return 0;
    return errno ? errno : -1;
}

// Fills out with the lists that apply, the most specific first, and returns how many there are;
// the remaining slots are -1. Everyday is always last, even when empty, while the others appear
// only if they have entries. For weekday 6 with entries under Saturday and none under Weekend or
// Weekdays, out starts 7, 0, -1 and the result is 2. The weekend and weekdays settings decide
// which days belong to those two lists.
int getSelectionListsForWeekday(const EngineSettings* ctx, int weekday, int print, int out[10]) {
    for (int i = 0; i < SELECTION_DAY_COUNT; i++) out[i] = -1;
    int count = 0;
    bool known = weekday >= 0 && weekday <= 6;
    if (known && !ctx->selectionDays[weekday + 1].entries.empty()) out[count++] = weekday + 1;
    if (known && ctx->weekend[weekday] && !ctx->selectionDays[DAY_WEEKEND].entries.empty())
        out[count++] = DAY_WEEKEND;
    if (known && ctx->weekdays[weekday] && !ctx->selectionDays[DAY_WEEKDAYS].entries.empty())
        out[count++] = DAY_WEEKDAYS;
    out[count++] = DAY_EVERYDAY;
    if (print) {
        for (int i = 0; i < count; i++) announceList(ctx, out[i]);
        fflush(stdout);
    }
    return count;
}

int getTodaysSelectionLists(const EngineSettings* ctx, int print, int out[10]) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return getSelectionListsForWeekday(ctx, local.tm_wday, print, out);
}

void dumpSelections(const EngineSettings* ctx) {
    for (int d = 0; d < SELECTION_DAY_COUNT; d++) {
        const std::vector<SelectionEntry>& list = ctx->selectionDays[d].entries;
        printf("# Selections[ %d] # sels=%llu\n", d, (unsigned long long)list.size());
        for (size_t j = 0; j < list.size(); j++) {
            const SelectionEntry& e = list[j];
            printf("day[%d] sel[%llu] %s {%s} %s# {%llu} [%s]\n", d, (unsigned long long)j,
                   selectionKindDumpText(e.kind), e.text.c_str(), e.recursive ? "{/s} " : "",
                   (unsigned long long)e.value, e.source.c_str());
        }
    }
    // Asked for only because the call prints them.
    int lists[SELECTION_DAY_COUNT];
    getTodaysSelectionLists(ctx, 1, lists);
}

void freeSelections(EngineSettings* ctx) {
    std::lock_guard<std::mutex> lock(selectionListMutex);
    // Swapping with an empty vector gives the memory back, which clear() would not have to do.
    for (SelectionDay& day : ctx->selectionDays) std::vector<SelectionEntry>().swap(day.entries);
}
size_t validUtf8Length(const std::string& text) {
    // For a faulty text the offset reported by the check becomes the length of the good front
    // part, so a result below text.size() means the text is not valid UTF-8.
    int64_t offset = -1;
    return isValidUTF8(text, &offset) ? text.size() : (size_t)offset;
}


// --- a selection file from elsewhere ------------------------------------------

namespace {

// What the scan expands in a selection's text: an environment reference,
// a wildcard, a glob escape.
bool isExpandedByTheScan(char c) {
    return c == '%' || c == '*' || c == '?' || c == '[' || c == '\\';
}

// A selection's path in the form containment is decided on: absolute,
// without empty or "." components and without a trailing "/". Empty when
// the text is no such path: relative, holding a ".." component, or holding
// something the scan expands.
std::string plainSelectionPath(const std::string& text) {
    if (text.empty() || text[0] != '/') return "";
    // With such a character the path scanned is known only at scan time, so containment is not
    // decided and the callers fall back on equal texts.
    for (char c : text)
        if (isExpandedByTheScan(c)) return "";
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t end = text.find('/', i);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        // What ".." leads to depends on links in front of it, so it cannot be removed by looking
        // at the text. Empty and "." components can: "/srv//data/./" becomes "/srv/data".
        if (part == "..") return "";
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

// Whether the plain path `path` is `folder` or lies below it.
bool isAtOrBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    // The character after the prefix has to be "/", or "/srv/database" would count as lying below
    // "/srv/data".
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Where a plain path leads today: its deepest existing part with every
// link resolved, and the rest as it stands.
std::string resolvedPath(const std::string& plain) {
    // While realpath fails, the last component moves from existing to rest. If "/srv" is a link to
    // "/mnt/disk" and has no "new" in it, "/srv/new/x" is shortened twice and the result is
    // "/mnt/disk/new/x".
    std::string existing = plain, rest;
    for (;;) {
        std::unique_ptr<char, decltype(&free)> real(realpath(existing.c_str(), nullptr), &free);
        if (real) {
            std::string base = real.get();
            // Joining "/" and the rest would give a double slash that isAtOrBelow cannot match.
            if (base == "/") return rest.empty() ? "/" : rest;
            return base + rest;
        }
        if (existing == "/") return plain;
        size_t slash = existing.rfind('/');
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
}

// Whether an installed selection already selects all that an offered one
// selects: the same text, or the same path, not deeper than the installed
// one reaches; or a path below a recursive installed selection that no
// link leads out of it.
bool selectsAllOf(const SelectionEntry& installed, const SelectionEntry& offered) {
    bool deepEnough = installed.recursive || !offered.recursive;
    if (installed.text == offered.text) return deepEnough;
    std::string have = plainSelectionPath(installed.text), want = plainSelectionPath(offered.text);
    if (have.empty() || want.empty()) return false;
    if (want == have) return deepEnough;
    if (!installed.recursive || !isAtOrBelow(want, have)) return false;
    // Both sides are resolved, so an installed folder that is itself a link still covers what lies
    // in it. An offered "/srv/out" that links to "/etc" resolves outside an installed "/srv" and
    // is not covered.
    return isAtOrBelow(resolvedPath(want), resolvedPath(have));
}

// Whether an offered exclusion leaves out at least what an installed one
// does: the same, or a recursive exclusion of a folder above it.
bool excludesAllOf(const SelectionEntry& offered, const SelectionEntry& installed) {
    if (offered.kind != installed.kind) return false;
    bool deepEnough = offered.recursive || !installed.recursive;
    // Patterns are compared by text alone, since whether one expression covers another is not
    // worked out, and their recursive flag plays no part.
    if (offered.text == installed.text) return installed.kind == SEL_EXCLUDE_PATTERN || deepEnough;
    if (installed.kind != SEL_EXCLUDE) return false;
    std::string have = plainSelectionPath(installed.text), cover = plainSelectionPath(offered.text);
    if (have.empty() || cover.empty()) return false;
    if (have == cover) return deepEnough;
    return offered.recursive && isAtOrBelow(have, cover);
}

bool isExclusion(const SelectionEntry& e) {
    return e.kind == SEL_EXCLUDE || e.kind == SEL_EXCLUDE_PATTERN;
}

// The first selection of `offered` (any day) that no selection of
// `installed` (any day) selects all of; empty when there is none.
std::string firstSelectionOutside(const EngineSettings& offered, const EngineSettings& installed) {
    for (const SelectionDay& day : offered.selectionDays)
        for (const SelectionEntry& e : day.entries) {
            if (e.kind != SEL_INCLUDE) continue;
            bool covered = false;
            // One installed entry has to cover the offered one by itself, and its day does not
            // matter: an entry offered for Monday may be covered by one installed for Friday.
            for (const SelectionDay& have : installed.selectionDays)
                for (const SelectionEntry& h : have.entries)
                    covered = covered || (h.kind == SEL_INCLUDE && selectsAllOf(h, e));
            if (!covered) return e.text;
        }
    return "";
}

// The first exclusion of `installed` that `offered` drops: each must stay,
// in its own day's list or in Everyday's (which applies every day).
std::string firstExclusionDropped(const EngineSettings& offered, const EngineSettings& installed) {
    for (int d = 0; d < SELECTION_DAY_COUNT; d++)
        for (const SelectionEntry& h : installed.selectionDays[d].entries) {
            if (!isExclusion(h)) continue;
            bool kept = false;
            // An exclusion moved from Monday to Everyday is kept, but one moved from Everyday to
            // Monday counts as dropped, because it would no longer apply on the other days.
            for (int where : {d, (int)DAY_EVERYDAY})
                for (const SelectionEntry& e : offered.selectionDays[where].entries)
                    kept = kept || excludesAllOf(e, h);
            if (!kept) return h.kind == SEL_EXCLUDE_PATTERN ? "<" + h.text + ">" : h.text;
        }
    return "";
}

// Reads a selection file on a scratch record: links are not followed while
// a legacy text is expanded, and its syntax errors are not the run's scan
// problems.
int readScratchSelections(EngineSettings* scratch, const char* path) {
    // Set before the read, because bracketed lines are expanded on disk while the file is being
    // parsed.
    scratch->donotfollowlinks = 1;
    uint64_t problems = scanProblemCount.load();
    int rc = readSelections(scratch, path);
    scanProblemCount.store(problems);
    return rc;
}

}  // namespace

// Reads both files into records of their own and compares them, stopping at the first finding:
// droppedExclusion is worked out only when nothing lies outside. Both texts are therefore
// meaningful only when both codes are 0.
OfferedSelectionCheck checkOfferedSelection(const char* offeredPath, const char* installedPath) {
    OfferedSelectionCheck check;
    EngineSettings offered, installed;
    check.offeredCode = readScratchSelections(&offered, offeredPath);
    if (check.offeredCode != 0) return check;
    // Without an installed file the record stays empty, so any folder the offered file selects
    // lies outside. The test for existence also avoids the fatal message that readSelections logs
    // for a missing file.
    if (installedPath && fileExists(installedPath)) check.installedCode = readScratchSelections(&installed, installedPath);
    if (check.installedCode != 0) return check;
    check.outside = firstSelectionOutside(offered, installed);
    if (check.outside.empty()) check.droppedExclusion = firstExclusionDropped(offered, installed);
    return check;
}
