// Restore words, restore dates and the restore list file.
#include "engine/restore_args.h"

#include "engine/finisher.h"
#include "engine/sequences.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/dispatcher.h"
#include "engine/options.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/text.h"
#include "restore/restore.h"

namespace {

// A kept path holds at most this many bytes.
constexpr size_t SELECTION_PATH_LIMIT = 32766;

// Reads the whole open file; a short read is not its end. 0 or errno.
int readAll(int fd, std::string* out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        out->append(buffer, (size_t)n);
    }
}

// The rest of a wide-character list file as UTF-8 text.
std::string narrowFromWide(const std::string& bytes) {
    std::wstring wide;
    for (size_t i = 4; i + 4 <= bytes.size(); i += 4) {
        uint32_t c;
        memcpy(&c, bytes.data() + i, 4);
        if (c == 0) break;
        wide.push_back((wchar_t)c);
    }
    return wideToMultiByte(wide);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

void trimTrailingBlanks(std::string* line) {
    while (!line->empty() && isBlank(line->back())) line->pop_back();
}

// One line of the list: 0 when it is blank, else the entry.
bool parseListLine(std::string line, RestoreSelection* entry) {
    trimTrailingBlanks(&line);
    entry->recursive = 0;
    if (line.size() > 3) {
        const char* tail = line.c_str() + line.size() - 3;
        if (isBlank(tail[0]) && tail[1] == '/' && (tail[2] == 's' || tail[2] == 'S')) {
            entry->recursive = 1;
            line.resize(line.size() - 3);
            trimTrailingBlanks(&line);
        }
    }
    if (!line.empty() && line[0] == '"') line.erase(0, 1);
    if (!line.empty() && line.back() == '"') line.pop_back();
    if (line.empty()) return false;
    if (line.size() > SELECTION_PATH_LIMIT) line.resize(SELECTION_PATH_LIMIT);
    entry->path = line;
    return true;
}

bool endsWithTmp(const char* path) {
    size_t n = strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".tmp") == 0;
}

const char* optionName(RestoreMode mode) {
    switch (mode) {
    case RESTORE_LATEST:
        return "-r";
    case RESTORE_ALL_VERSIONS:
        return "-rall";
    case RESTORE_BEFORE:
        return "-rold";
    case RESTORE_SINCE:
        return "-rnew";
    case RESTORE_BETWEEN:
        return "-rbet";
    }
    return "-r";
}

// The folder that holds the file, resolved; empty when it cannot be.
std::string resolvedFolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* real = realpath(folder.c_str(), nullptr);
    if (!real) return std::string();
    std::string resolved = real;
    free(real);
    return resolved;
}

// Only the lists the daemon writes for the engine are the engine's to
// delete: a ".tmp" file directly in the installation's cache folder. A
// user's own list stays wherever it is and whatever it is called.
bool isListOfTheCache(const char* path, const std::string& cacheFolder) {
    if (!endsWithTmp(path) || cacheFolder.empty()) return false;
    std::string folder = resolvedFolderOf(path);
    char* cache = realpath(cacheFolder.c_str(), nullptr);
    if (!cache) return false;
    bool inside = !folder.empty() && folder == cache;
    free(cache);
    return inside;
}

// The date fields by their 1-based positions in "YYYY-MM-DD+hh:mm:ss", with
// their widths and ranges (the day's upper bound is the month's length).
struct DateField {
    size_t position, width;
    int low, high;
};
const DateField DATE_FIELDS[] = {{1, 4, 1601, 9999}, {6, 2, 1, 12}, {9, 2, 1, 31},
                                 {12, 2, 0, 23},     {15, 2, 0, 59}, {18, 2, 0, 59}};
constexpr size_t DATE_FIELD_COUNT = sizeof DATE_FIELDS / sizeof DATE_FIELDS[0];

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// How many fields a word of this length holds: it may stop after the day,
// the hour or the minute (the missing ones are 0). 0 for any other length.
size_t fieldsOfLength(size_t length) {
    for (size_t n = 3; n <= DATE_FIELD_COUNT; n++)
        if (length == DATE_FIELDS[n - 1].position - 1 + DATE_FIELDS[n - 1].width) return n;
    return 0;
}

// Reads the fields into values. False when the word has another length, a
// field is not all digits, a separator is a digit, or a value is out of its
// range.
bool readDateFields(const std::string& word, int values[DATE_FIELD_COUNT]) {
    size_t present = fieldsOfLength(word.size());
    if (present == 0) return false;
    for (size_t n = 0; n < DATE_FIELD_COUNT; n++) {
        values[n] = 0;
        if (n >= present) continue;
        const DateField& f = DATE_FIELDS[n];
        size_t start = f.position - 1;
        if (start > 0 && isdigit((unsigned char)word[start - 1])) return false;
        for (size_t i = start; i < start + f.width; i++) {
            if (!isdigit((unsigned char)word[i])) return false;
            values[n] = values[n] * 10 + (word[i] - '0');
        }
        if (values[n] < f.low || values[n] > f.high) return false;
    }
    return values[2] <= daysInMonth(values[0], values[1]);
}

// A restore list the command cannot use, said on the terminal too (the log
// has its own Error): the file and what is wrong with it.
void printListProblem(const char* path, const std::string& problem) {
    printf("The restore list [%s] %s; nothing is restored\n", path, problem.c_str());
    fflush(stdout);
}

void reportBadDate(const std::string& word, RestoreMode mode) {
    logMessage(nullptr, LOG_ERROR,
               "%s: the date [%s] is not a date of the form YYYY-MM-DD+hh:mm:ss; nothing is restored",
               optionName(mode), word.c_str());
    printf("Invalid date [%s]: expected YYYY-MM-DD+hh:mm:ss; nothing is restored\n", word.c_str());
    fflush(stdout);
}

}  // namespace

int loadRestoreSelections(RestoreRequest* request, int count, const char* path, const std::string& cacheFolder) {
    request->selections.clear();
    logMessage(nullptr, LOG_DEBUG, "Allocating %d restore selections, [%s]", count, path);
    if (count <= 0) {
        // An empty list must never turn into "everything".
        logMessage(path, LOG_ERROR, "The restore list [%s] is announced with %d entries: nothing is restored", path,
                   count);
        return RESTORE_LIST_NOTHING;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        logMessage(path, LOG_ERROR, "Could not open restore selections file [%s] (MSDN code: %ld); %s", path,
                   (long)err, systemErrorText(err).c_str());
        printListProblem(path, "could not be opened: " + systemErrorText(err));
        return RESTORE_LIST_CANNOT_OPEN;
    }
    std::string text;
    int err;
    try {
        err = readAll(fd, &text);
    } catch (const std::bad_alloc&) {
        close(fd);
        logMessage(path, LOG_ERROR,
                   "Insufficient memory to read restore selections file [%s] (length %u) (MSDN code: %ld)", path,
                   (unsigned)text.size(), (long)ENOMEM);
        printListProblem(path, "is too large to be read: " + systemErrorText(ENOMEM));
        return RESTORE_LIST_NO_MEMORY;
    }
    close(fd);
    if (err != 0) {
        logMessage(path, LOG_ERROR,
                   "Insufficient data or read error for restore selections file [%s] (length %u) (MSDN code: %ld); %s",
                   path, (unsigned)text.size(), (long)err, systemErrorText(err).c_str());
        printListProblem(path, "could not be read: " + systemErrorText(err));
        return RESTORE_LIST_READ_FAILED;
    }
    if (text.empty()) {
        logMessage(path, LOG_ERROR, "Insufficient data in restore selections file [%s] (length %u) (MSDN code: %ld)",
                   path, 0u, 0L);
        printListProblem(path, "is empty");
        return RESTORE_LIST_EMPTY;
    }
    if (text.size() >= 2 && (unsigned char)text[0] == 0xFE && (unsigned char)text[1] == 0xFF)
        text = narrowFromWide(text);
    if (text.empty() || text.back() != '\n') text += '\n';

    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) i++;
    while (i < text.size()) {
        size_t end = text.find_first_of("\r\n", i);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(i, end - i);
        i = end;
        while (i < text.size() && (isBlank(text[i]) || text[i] == '\r' || text[i] == '\n')) i++;
        RestoreSelection entry;
        if (!parseListLine(line, &entry)) continue;
        logMessage(nullptr, LOG_DEBUG, "Loading restore selection [%d] path [%s] recursive [%d] from file [%s]",
                   (int)request->selections.size(), loggedName(entry.path).c_str(), entry.recursive, path);
        request->selections.push_back(entry);
    }
    if (isListOfTheCache(path, cacheFolder)) unlink(path);
    if (request->selections.empty()) {
        logMessage(path, LOG_ERROR, "The restore list [%s] names no path: nothing is restored", path);
        return RESTORE_LIST_NOTHING;
    }
    return RESTORE_LIST_OK;
}

bool parseRestoreDate(const std::string& word, FileTime* date) {
    *date = 0;
    int v[DATE_FIELD_COUNT];
    if (!readDateFields(word, v)) return false;
    struct tm t = {};
    t.tm_year = v[0] - 1900;
    t.tm_mon = v[1] - 1;
    t.tm_mday = v[2];
    t.tm_hour = v[3];
    t.tm_min = v[4];
    t.tm_sec = v[5];
    t.tm_isdst = -1;  // the zone's rule for that date decides
    time_t seconds = mktime(&t);
    timeToFileTime((int64_t)seconds, date);
    return true;
}

const char* restoreDateColumn(const std::string& word) {
    return !word.empty() && (word[0] == 'b' || word[0] == 'B') ? "backup_date" : "date";
}

int buildRestoreRequest(const CommandRun& run, RestoreMode mode, const std::string& cacheFolder, RestoreRequest* request,
                        const char** column, int* overwrite) {
    *request = RestoreRequest();
    request->mode = mode;
    int dates = mode == RESTORE_BETWEEN ? 2 : (mode == RESTORE_BEFORE || mode == RESTORE_SINCE) ? 1 : 0;
    int recurseWord = 3 + dates;
    int columnWord = mode == RESTORE_ALL_VERSIONS ? 0 : recurseWord + 1;
    int overwriteWord = mode == RESTORE_ALL_VERSIONS ? recurseWord + 1 : recurseWord + 2;

    std::string location = unquoteArgument(run.word(1));
    if (!location.empty() && location.back() != '/') location += '/';
    request->location = location;
    // A date that does not read as one restores nothing: neither
    // "everything" nor "nothing" may pass for the user's rule.
    if (dates >= 1) {
        request->firstDateText = run.word(3);
        if (!parseRestoreDate(run.word(3), &request->firstDate)) {
            reportBadDate(run.word(3), mode);
            return RESTORE_WORDS_REFUSED;
        }
    }
    if (dates == 2) {
        request->secondDateText = run.word(4);
        if (!parseRestoreDate(run.word(4), &request->secondDate)) {
            reportBadDate(run.word(4), mode);
            return RESTORE_WORDS_REFUSED;
        }
        if (request->secondDate < request->firstDate) {
            logMessage(nullptr, LOG_ERROR, "-rbet: the first date [%s] is after the second [%s]; nothing is restored",
                       run.word(3).c_str(), run.word(4).c_str());
            printf("The first date [%s] is after the second [%s]; nothing is restored\n", run.word(3).c_str(),
                   run.word(4).c_str());
            fflush(stdout);
            return RESTORE_WORDS_REFUSED;
        }
        // A date word names a whole second, and the catalogue's times run
        // finer: the last bound takes in all of its second, so that a
        // version's date as "-history" shows it includes that version.
        request->secondDate += TICKS_PER_SECOND - 1;
    }
    *column = columnWord ? restoreDateColumn(run.word(columnWord)) : "date";
    *overwrite = atoi(run.word(overwriteWord).c_str());

    int recurse = atoi(run.word(recurseWord).c_str());
    std::string selection = unquoteRestoreSelection(run.word(2));
    if (!selection.empty() && selection[0] == '@') {
        int loaded = loadRestoreSelections(request, recurse, selection.c_str() + 1, cacheFolder);
        if (loaded == RESTORE_LIST_NOTHING) {
            printf("The restore list [%s] names nothing to restore\n", selection.c_str() + 1);
            fflush(stdout);
        }
        return loaded;
    }
    RestoreSelection one;
    one.path = selection;
    one.recursive = recurse;
    request->selections.push_back(one);
    return (int)run.carried;
}

namespace {

// The run's result of a restore: the code of one that had to end, else the
// number of files and links that failed, else whether it matched anything.
int restoreRunResult(int code, const RestoreOutcome& outcome) {
    if (code != 0) return code;
    if (outcome.failed != 0) return outcome.failed > INT_MAX ? INT_MAX : (int)outcome.failed;
    return outcome.matchedNothing ? RESTORE_MATCHED_NOTHING : 0;
}

#define UNDECIPHERED_TEXT                                                                                           \
    "%llu file(s) could not be restored: their stored blocks do not decipher with the installed encryption key. "  \
    "The encryption key was most likely changed after those files were backed up; the key chain they were backed " \
    "up with (the install folder keeps each earlier one as %sYYYYMMDD-HHMMSS.key) restores them."

#define DAMAGED_TEXT                                                                                              \
    "%llu file(s) could not be restored: their stored blocks do not decipher with the installed encryption key, " \
    "while the stored blocks of %llu other file(s) of this restore did. Those blocks were most likely damaged "    \
    "where they are stored (bits lost on the vault's disk or store), or put there by someone who can write the "  \
    "vault; the log names each. A copy of the vault that holds them whole restores those files."

#define DAMAGED_BLOCKS_TEXT                                                                                    \
    "%llu file(s) could not be restored: stored blocks of theirs are damaged where they are stored (they do not " \
    "decipher to the blocks their names say, or are cut short); the log names each."

// Blocks that do not decipher have one likely cause, said once for the
// whole restore (the log names each block): another key when nothing this
// restore fetched deciphered, damage when other files' blocks did (one
// flipped bit in a block's first cipher block looks like another key).
// Each vault that gave such blocks follows, with what became of them.
void reportUndecipheredFiles(const EngineContext* ctx, const RestoreOutcome& outcome) {
    std::string text;
    if (outcome.undeciphered > 0) {
        unsigned long long files = (unsigned long long)outcome.undeciphered;
        text = outcome.deciphered == 0 ? strFormat(UNDECIPHERED_TEXT, files, ctx->brand.c_str())
                                       : strFormat(DAMAGED_TEXT, files, (unsigned long long)outcome.deciphered);
    } else if (outcome.damaged > 0) {
        text = strFormat(DAMAGED_BLOCKS_TEXT, (unsigned long long)outcome.damaged);
    }
    if (text.empty()) return;
    // The vaults go on the sentence, which ends after the last of them.
    if (!outcome.vaultDamage.empty() && text.back() == '.') text.pop_back();
    for (const std::string& vault : outcome.vaultDamage) text += "; " + vault;
    if (text.back() != '.') text += '.';
    logMessage(nullptr, LOG_ERROR, "%s", text.c_str());
    printf("Error: %s\n", text.c_str());
    fflush(stdout);
}

}  // namespace

int runRestoreCommand(EngineContext* ctx, CommandRun* run, RestoreMode mode) {
    if (mode == RESTORE_BEFORE) logMessage(nullptr, LOG_DEBUG, "-rold %d", 8);
    else logMessage(nullptr, LOG_DEBUG, "%s", optionName(mode));
    int ended = 0;
    if (!passQuotaCheck(ctx, run, &ended)) return ended;
    RestoreRequest request;
    const char* column = "date";
    int overwrite = 0;
    int result = buildRestoreRequest(*run, mode, cacheFolderNow(ctx), &request, &column, &overwrite);
    if (result == 0) {
        RestoreOutcome outcome;
        int code = restoreFiles(ctx, &request, column, overwrite, &outcome);
        reportUndecipheredFiles(ctx, outcome);
        result = restoreRunResult(code, outcome);
    }
    request.selections.clear();
    EndVSS(ctx, result < 0 ? -(int64_t)result : result, 0, 0);
    // A restore that fell short has said so in its own lines.
    if (result == 0) sayErrorsRecorded(ctx, PHRASE_RESTORE_ERRORS);
    return result;
}
