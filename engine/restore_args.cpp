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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/dispatcher.h"
#include "engine/options.h"
#include "foundation/context.h"
#include "foundation/logger.h"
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

// The decimal number that starts at the 1-based position, up to its first
// non-digit; 0 when there is none.
int fieldAt(const std::string& text, size_t position) {
    int value = 0;
    for (size_t i = position - 1; i < text.size() && isdigit((unsigned char)text[i]); i++)
        value = value * 10 + (text[i] - '0');
    return value;
}

const char* optionName(int mode) {
    switch (mode) {
    case RESTORE_ALL_VERSIONS:
        return "-rall";
    case RESTORE_BEFORE:
        return "-rold";
    case RESTORE_SINCE:
        return "-rnew";
    case RESTORE_BETWEEN:
        return "-rbet";
    default:
        return "-r";
    }
}

}  // namespace

int loadRestoreSelections(RestoreRequest* request, int count, const char* path) {
    request->selections.clear();
    logMessage(nullptr, LOG_DEBUG, "Allocating %d restore selections, [%s]", count, path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logMessage(path, LOG_ERROR, "Could not open restore selections file [%s] (MSDN code: %ld)", path, (long)errno);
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
        return RESTORE_LIST_NO_MEMORY;
    }
    close(fd);
    if (err != 0) {
        logMessage(path, LOG_ERROR,
                   "Insufficient data or read error for restore selections file [%s] (length %u) (MSDN code: %ld)",
                   path, (unsigned)text.size(), (long)err);
        return RESTORE_LIST_READ_FAILED;
    }
    if (text.empty()) {
        logMessage(path, LOG_ERROR, "Insufficient data in restore selections file [%s] (length %u) (MSDN code: %ld)",
                   path, 0u, 0L);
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
                   (int)request->selections.size(), entry.path.c_str(), entry.recursive, path);
        request->selections.push_back(entry);
    }
    if (endsWithTmp(path)) unlink(path);
    return RESTORE_LIST_OK;
}

FileTime parseRestoreDate(const std::string& word) {
    struct tm t = {};
    t.tm_year = fieldAt(word, 1) - 1900;
    t.tm_mon = fieldAt(word, 6) - 1;
    t.tm_mday = fieldAt(word, 9);
    t.tm_hour = fieldAt(word, 12);
    t.tm_min = fieldAt(word, 15);
    t.tm_sec = fieldAt(word, 18);
    t.tm_isdst = -1;  // the zone's rule for that date decides
    time_t seconds = mktime(&t);
    FileTime ticks = 0;
    timeToFileTime((int64_t)seconds, &ticks);
    return ticks;
}

const char* restoreDateColumn(const std::string& word) {
    return !word.empty() && (word[0] == 'b' || word[0] == 'B') ? "backup_date" : "date";
}

int buildRestoreRequest(const CommandRun& run, int mode, RestoreRequest* request, const char** column,
                        int* overwrite) {
    *request = RestoreRequest();
    request->mode = mode;
    int dates = mode == RESTORE_BETWEEN ? 2 : (mode == RESTORE_BEFORE || mode == RESTORE_SINCE) ? 1 : 0;
    int recurseWord = 3 + dates;
    int columnWord = mode == RESTORE_ALL_VERSIONS ? 0 : recurseWord + 1;
    int overwriteWord = mode == RESTORE_ALL_VERSIONS ? recurseWord + 1 : recurseWord + 2;

    std::string location = unquoteArgument(run.word(1));
    if (!location.empty() && location.back() != '/') location += '/';
    request->location = location;
    if (dates >= 1) {
        request->firstDateText = run.word(3);
        request->firstDate = parseRestoreDate(run.word(3));
    }
    if (dates == 2) {
        request->secondDateText = run.word(4);
        request->secondDate = parseRestoreDate(run.word(4));
    }
    *column = columnWord ? restoreDateColumn(run.word(columnWord)) : "date";
    *overwrite = atoi(run.word(overwriteWord).c_str());

    int recurse = atoi(run.word(recurseWord).c_str());
    std::string selection = unquoteRestoreSelection(run.word(2));
    if (!selection.empty() && selection[0] == '@')
        return loadRestoreSelections(request, recurse, selection.c_str() + 1);
    RestoreSelection one;
    one.path = selection;
    one.recursive = recurse;
    request->selections.push_back(one);
    return (int)run.carried;
}

int runRestoreCommand(EngineContext* ctx, CommandRun* run, int mode) {
    if (mode == RESTORE_BEFORE) logMessage(nullptr, LOG_DEBUG, "-rold %d", 8);
    else logMessage(nullptr, LOG_DEBUG, "%s", optionName(mode));
    int ended = 0;
    if (!passQuotaCheck(ctx, run, &ended)) return ended;
    RestoreRequest request;
    const char* column = "date";
    int overwrite = 0;
    int result = buildRestoreRequest(*run, mode, &request, &column, &overwrite);
    if (result == 0) result = restoreFiles(ctx, &request, column, overwrite);
    request.selections.clear();
    EndVSS(ctx, result < 0 ? -(int64_t)result : result, 0, 0);
    return result;
}
