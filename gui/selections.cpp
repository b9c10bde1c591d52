// The selection pages: the computer's folders with the marks the chosen
// day list gives them, the ten day lists of the daemon's settings record,
// and the selection file they are saved in. Every handler here but the
// folder listing and the folder creation runs with the settings mutex held
// (the dispatcher takes it), so the day lists change under it.
#include "gui/selections.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "catalogue/progress_texts.h"
#include "catalogue/selection_match.h"
#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/servicelog.h"
#include "foundation/platform.h"
#include "foundation/selection.h"
#include "foundation/text.h"
#include "gui/helpers.h"
#include "gui/stream.h"

namespace {

// The most folders, and separately the most files, that one listing sends. The selection tree also
// compares folders and files together with it: 600 folders and 400 files already bring the warning
// unless checkPayloadFlag is 0.
constexpr int64_t LISTING_LIMIT = 1000;
// Ends the reading loops, counted in folders only. It lies two above LISTING_LIMIT, so folders
// 1001 and 1002 are read but not sent, and then the loop stops.
constexpr int64_t FOLDERS_READ_LIMIT = 1002;
constexpr size_t MATCH_TEXT_SIZE = 64;
const char TOO_MANY_ENTRIES[] = "Folder size are bigger than maximum displayed size";
// Whole selection lines, each with its line break, because handle_generateSelections appends
// further lines directly behind them. The first pattern fits names ending in ".TMP" or
// "Thumbs.db", the second a folder such as "/.Trash" and what lies below it.
const char DEFAULT_EXCLUSIONS[] =
    "-  <.*((\\.((TMP)|(TEMP)|(LCK)|(LOCK)|(IPD)))|((Thumbs\\.db)))$>\n"
    "-  <.*(((/\\.Trash)|(/\\.Trashes)|(\\$Recycle\\.Bin)|(/RECYCLER)|(/Time Machine Backup)|(/Temp))((/.*)|$))>\n"
    "\n";
const char NO_SELECTIONS_NOTE[] = "\n# NOTE: No selections specified at installation time\n";

// A path in the settings wins. Otherwise the name comes from the brand, so without a brand the
// file is "krels3.sel" under the installation path.
std::string selectionFilePath() {
    const GuiSettings& g = daemon_settings();
    if (!g.selectionFilePath.empty()) return g.selectionFilePath;
    return installation_path((g.brand.empty() ? std::string("krels3") : g.brand) + ".sel");
}

// The day lists read again from the selection file.
void reloadSelections(const char* mark) {
    log_line(SLOG_INFO, mark);
    GuiSettings& g = daemon_settings();
    // The old lists are released before the file is read into the same record. Take references to
    // entries only after this call, as handle_json_change_selection does.
    freeSelections(&g);
    readSelections(&g, selectionFilePath().c_str());
}

// Builds the file's text from the day lists in memory, plus the lines in extra (null for none).
// Changes made to the file since the last reload are not in those lists, so reload first where
// they must survive.
bool writeSelections(const char* extra) {
    return writeSelectionFile(buildSelectionFileText(&daemon_settings(), extra), selectionFilePath().c_str()) == 0;
}

// A folder of this computer named by the GUI: absolute, without "." or
// ".." components or control characters. "/" for the root.
bool browsableFolder(const std::string& named, std::string* folder) {
    if (named.empty() || named[0] != '/') return false;
    // Trailing slashes go first, down to one character, so "/" and "///" both end as the root.
    std::string trimmed = named;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // The check gets the path without its leading slash. The root is left out because nothing
    // would remain to check.
    if (trimmed != "/" && !isSafePathText(std::string_view(trimmed).substr(1), PATH_OUTSIDE)) return false;
    *folder = trimmed == "/" ? trimmed : trimmed + "/";
    // The result ends in one slash, "/Users//" becoming "/Users/", and callers rely on that when
    // they append an entry's name directly.
    return true;
}

// False for a missing body, a missing FolderPath or a path that browsableFolder refuses; the
// folder is then left as it was.
bool requestFolder(const cJSON* body, std::string* folder) {
    std::string named;
    return body && json_text(body, "FolderPath", &named) && browsableFolder(named, folder);
}

// The range check matters because callers use the day as an index into selectionDays: 0 up to
// SELECTION_DAY_COUNT - 1.
bool requestDay(const cJSON* body, int* day) {
    return body && json_number(body, "DaySelection", day) && *day >= 0 && *day < SELECTION_DAY_COUNT;
}

// A refusal returns 200 just as a success does; only the reply's text tells them apart.
int replyFail(GuiRequest* request) {
    reply_text(request, REPLY_FAIL_JSON);
    return 200;
}

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// Without this a folder would list itself and its parent as entries.
bool skippedName(const char* name) {
    return !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// lstat does not follow links, so a symbolic link to a folder counts as a file and the tree cannot
// run in circles through it. An entry that cannot be examined is no folder either.
bool isFolderEntry(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name in the listing's JSON: line breaks shown as "?".
std::string listingText(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = '?';
    return json_escape(text);
}

// "a.tar.gz" gives "gz". A name without a dot, or with its only dot in front such as ".profile",
// gives a single space.
std::string extensionOf(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return " ";
    return name.substr(dot + 1);
}

struct FolderCounts {
    int64_t folders = 0, files = 0;
    // Tells an empty folder from one that could not be opened, since both have zero counts.
    bool opened = false;
};

// Reads the folder to its end without a limit, because the totals must be true even where the
// listing itself is cut short.
FolderCounts countEntries(const std::string& folder) {
    FolderCounts counts;
    DirPtr dir(opendir(folder.c_str()), closedir);
    if (!dir) return counts;
    counts.opened = true;
    while (struct dirent* d = readdir(dir.get())) {
        if (skippedName(d->d_name)) continue;
        if (isFolderEntry(folder + d->d_name)) counts.folders++;
        else counts.files++;
    }
    return counts;
}

// Builds one entry's JSON by hand so that it can be sent at once instead of collecting the whole
// listing in memory. All but the first entry start with the comma that separates them, so the
// caller must pass first correctly.
std::string entryChunk(const std::string& folder, const char* name, bool isFolder, const struct stat& st, char mark,
                       bool first) {
    std::string label = std::string(name) + (isFolder ? "/" : "");
    struct tm t {};
    time_t modified = st.st_mtime;
    // The date is shown in UTC. The struct counts years from 1900 and months from 0, hence the
    // additions below.
    gmtime_r(&modified, &t);
    std::string chunk = first ? "{" : ",{";
    chunk += "\"label\":\"" + listingText(label) + "\",";
    chunk += "\n\"path\":\"" + listingText(folder + label) + "\",";
    chunk += isFolder ? "\n\"type\":\"0\"," : "\n\"type\":\"1\",";
    chunk += isFolder ? std::string("\n\"extension\":\"directory\",")
                      : "\n\"extension\":\"" + listingText(extensionOf(name)) + "\",";
    // A zero mark means no selection applies and must become empty text; otherwise a NUL character
    // would enter the JSON.
    chunk += "\n\"code\":\"" + (mark ? listingText(std::string(1, mark)) : std::string()) + "\",";
    chunk += "\n\"date\":\"" + gui_date_text(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min) + "\",";
    chunk += "\n\"bytes\":\"" + formatSize(&daemon_settings(), (uint64_t)st.st_size) + "\",";
    chunk += strFormat("\n\"raw_bytes\":\"%llu\",", (unsigned long long)st.st_size);
    chunk += "\n\"children\":[]}";
    return chunk;
}

}  // namespace

// Writes the selection file in one of three ways. NoSelections wins and writes the note and the
// exclusions; DefaultSelections with an existing file keeps that file's selections; anything else
// writes the exclusions plus the folders asked for.
int handle_generateSelections(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    int usersMac = 0, applicationsMac = 0, defaultUsers = 0, noSelections = 0, defaultSelections = 0;
    json_number(body.get(), "usersMac", &usersMac);
    json_number(body.get(), "applicationsMac", &applicationsMac);
    json_number(body.get(), "DefaultUsers", &defaultUsers);
    json_number(body.get(), "NoSelections", &noSelections);
    json_number(body.get(), "DefaultSelections", &defaultSelections);
    std::string path = selectionFilePath();
    // This comes before the fileExists test below, so that a file without content counts as
    // missing and the defaults get written.
    struct stat st;
    // A file of a byte-order mark or a line break holds no selections.
    if (stat(path.c_str(), &st) == 0 && st.st_size <= 2) unlink(path.c_str());
    std::string extra;
    if (noSelections == 1) {
        extra = std::string(NO_SELECTIONS_NOTE) + DEFAULT_EXCLUSIONS;
    } else if (defaultSelections == 1 && fileExists(path.c_str())) {
        // The file is read and written back from the lists, with no default lines added to it.
        reloadSelections("calling-4 readSelections()\n");
        writeSelections(nullptr);
        reply_text(request, "OK");
        return 200;
    } else {
        extra = DEFAULT_EXCLUSIONS;
        // Any of the three flags adds the line once. With usersMac and applicationsMac both 1, the
        // exclusions are followed by /Users/, /Library/ and /Applications/.
        if (defaultSelections == 1 || usersMac == 1 || defaultUsers == 1) extra += "+ /Users/ /s\n";
        if (applicationsMac == 1) extra += "+ /Library/ /s\n+ /Applications/ /s\n";
    }
    // The extra lines go into the file's text only; the day lists in memory are not read again
    // here.
    writeSelections(extra.c_str());
    reply_text(request, "OK");
    return 200;
}

int handle_save_sel(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    // The text is written as it came and only then read back, so the lists follow the file. If
    // writing fails, the lists in memory stay as they were.
    std::string text;
    if (!body || !json_text(body.get(), "text_selections", &text) ||
        writeSelectionFile(text, selectionFilePath().c_str()) != 0) {
        append_log_line(SLOG_INFO, "Error: Unable to write selections.\n");
        return replyFail(request);
    }
    reloadSelections("calling-5 readSelections()\n");
    reply_text(request, REPLY_OK_JSON);
    return 200;
}

// Answers the top of the tree by category: Network gets an empty object, Computer three fixed
// nodes, Volumes an empty "data" array after a reload, and any other category just a line break.
int handle_json_loadtreeViewSelections(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    std::string category;
    json_text(body.get(), "category", &category);
    if (category == "Network") {
        JsonPtr empty(cJSON_CreateObject());
        reply_json(request, empty.get());
        return 200;
    }
    if (category != "Computer" && category != "Volumes") {
        reply_text(request, "\n");
        return 200;
    }
    JsonPtr root(cJSON_CreateObject());
    cJSON* data = cJSON_AddArrayToObject(root.get(), "data");
    if (category == "Volumes") {
        reloadSelections("calling-9 readSelections()\n");
    } else {
        struct Node {
            const char* label;
            const char* type;
        };
        for (Node n : {Node{"Volumes", "3"}, Node{"VSS System Components", "6"}, Node{"Physical Drives", "8"}}) {
            cJSON* e = cJSON_CreateObject();
            cJSON_AddStringToObject(e, "label", n.label);
            cJSON_AddStringToObject(e, "type", n.type);
            cJSON_AddArrayToObject(e, "children");
            // The array takes ownership of the node, so root frees it with everything else.
            cJSON_AddItemToArray(data, e);
        }
    }
    reply_json(request, root.get());
    return 200;
}

// Lists the direct subfolders of one folder and uses neither the day lists nor the settings. A
// refused or unreadable folder gives zeros and an empty list, not a failure.
int handle_folder_tree_data(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    std::string folder;
    JsonPtr root(cJSON_CreateObject());
    // Flags rather than totals: at most one of them becomes 1, set by the first entry read.
    int numFiles = 0, numFolders = 0;
    // Belongs to nobody until it is added to root near the end, so a return in between would leak
    // it.
    cJSON* folders = cJSON_CreateArray();
    if (requestFolder(body.get(), &folder)) {
        DirPtr dir(opendir(folder.c_str()), closedir);
        int64_t seen = 0, sent = 0;
        bool firstEntry = true;
        while (dir && seen < FOLDERS_READ_LIMIT) {
            struct dirent* d = readdir(dir.get());
            if (!d) break;
            if (skippedName(d->d_name)) continue;
            bool isFolder = isFolderEntry(folder + d->d_name);
            // The first entry tells whether the folder holds files or folders.
            if (firstEntry) (isFolder ? numFolders : numFiles) = 1;
            firstEntry = false;
            if (!isFolder) continue;
            seen++;
            // Past the limit the loop only goes on counting in seen, which ends it.
            if (sent++ >= LISTING_LIMIT) continue;
            cJSON* e = cJSON_CreateObject();
            cJSON_AddStringToObject(e, "label", (std::string(d->d_name) + "/").c_str());
            cJSON_AddStringToObject(e, "folderPath", (folder + d->d_name + "/").c_str());
            cJSON_AddArrayToObject(e, "children");
            cJSON_AddItemToArray(folders, e);
        }
    }
    cJSON_AddNumberToObject(root.get(), "numFiles", numFiles);
    cJSON_AddNumberToObject(root.get(), "numFolders", numFolders);
    cJSON_AddItemToObject(root.get(), "Folders", folders);
    reply_json(request, root.get());
    return 200;
}

// Counts the folder first, then either answers a warning or streams the entries with the marks of
// the chosen day.
int handle_selection_tree_data(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    std::string folder;
    int day = 0, checkPayload = 1, folderOnly = 0;
    if (!requestFolder(body.get(), &folder) || !requestDay(body.get(), &day)) return replyFail(request);
    json_number(body.get(), "checkPayloadFlag", &checkPayload);
    json_number(body.get(), "folderOnly", &folderOnly);
    // Only opening the root reads the file again; folders below it are marked from the lists
    // already in memory.
    if (folder == "/") reloadSelections("calling-6 readSelections()\n");
    // A separate pass, because the totals stand in the reply's head and so go out before the first
    // entry.
    FolderCounts counts = countEntries(folder);
    if (!counts.opened)
        log_printf(nullptr, SLOG_INFO, "[%s] %d  %llx", folder.c_str(), errno, 0ULL);
    if (counts.folders + counts.files >= LISTING_LIMIT && checkPayload != 0) {
        JsonPtr root(cJSON_CreateObject());
        cJSON_AddNumberToObject(root.get(), "numFiles", (double)counts.files);
        cJSON_AddNumberToObject(root.get(), "numFolders", (double)counts.folders);
        cJSON_AddStringToObject(root.get(), "Warning", TOO_MANY_ENTRIES);
        reply_json(request, root.get());
        return 200;
    }
    // From here on the reply goes out in pieces, so a later error can no longer be answered with
    // replyFail.
    ChunkedReply out(request->conn);
    std::string head = strFormat("\n{\"numFiles\":%llu,\"numFolders\":%llu,\"data\":[",
                                 (unsigned long long)counts.files, (unsigned long long)counts.folders);
    // Opened anew, since the counting pass has used up its own handle.
    DirPtr dir(counts.opened ? opendir(folder.c_str()) : nullptr, closedir);
    int64_t folders = 0, files = 0;
    bool first = true;
    while (dir && folders < FOLDERS_READ_LIMIT) {
        struct dirent* d = readdir(dir.get());
        if (!d) break;
        if (skippedName(d->d_name)) continue;
        std::string full = folder + d->d_name;
        struct stat st {};
        // An entry that vanished since the count is left out, so the head's totals can exceed the
        // entries sent.
        if (lstat(full.c_str(), &st) != 0) continue;
        bool isFolder = S_ISDIR(st.st_mode);
        // Folders and files have limits of their own. With folderOnly the files are skipped before
        // they are counted, and further files never end the loop, since a folder may still follow.
        if (isFolder ? folders++ >= LISTING_LIMIT : (folderOnly || files++ >= LISTING_LIMIT)) continue;
        char code[MATCH_TEXT_SIZE], number[MATCH_TEXT_SIZE], wildcard[MATCH_TEXT_SIZE], tail[MATCH_TEXT_SIZE];
        matchSelectionGlob(&daemon_settings(), full.c_str(), code, number, wildcard, tail, MATCH_TEXT_SIZE, day);
        // The head travels with the first entry and is then cleared.
        out.send(head + entryChunk(folder, d->d_name, isFolder, st, code[0], first));
        head.clear();
        first = false;
    }
    // With no entry sent, head is still full here, so an empty folder also gets complete JSON.
    out.send(head + "\n]}");
    return 200;
}

int handle_json_selections(GuiRequest* request) {
    // Read again first, so that the answer shows what the file holds now.
    reloadSelections("calling-10 readSelections()\n");
    const GuiSettings& g = daemon_settings();
    JsonPtr root(cJSON_CreateObject());
    cJSON* days = cJSON_AddArrayToObject(root.get(), "selection");
    for (int d = 0; d < SELECTION_DAY_COUNT; d++) {
        cJSON* day = cJSON_CreateObject();
        cJSON_AddNumberToObject(day, "day", d);
        cJSON* list = cJSON_AddArrayToObject(day, "selections");
        for (const SelectionEntry& e : g.selectionDays[d].entries) {
            cJSON* entry = cJSON_CreateObject();
            cJSON_AddNumberToObject(entry, "op", e.kind);
            cJSON_AddStringToObject(entry, "sel", e.text.c_str());
            cJSON_AddItemToArray(list, entry);
        }
        cJSON_AddItemToArray(days, day);
    }
    reply_json(request, root.get());
    return 200;
}

namespace {

// No code turns the selection into a comment, which keeps its text but no longer selects. Any
// first character other than "!" or "+" excludes.
uint16_t kindOfCode(const std::string& code) {
    if (code.empty()) return SEL_COMMENT;
    if (code[0] == '!') return SEL_AT;
    if (code[0] == '+') return SEL_INCLUDE;
    return SEL_EXCLUDE;
}

}  // namespace

// Changes the kind of a selection the day already has, or adds a new one, then saves all the day
// lists.
int handle_json_change_selection(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    std::string text, code, type;
    int day = 0;
    // One selection is one line of the selection file.
    if (!requestDay(body.get(), &day) || !json_text(body.get(), "selection", &text) || text.empty() ||
        text.find_first_of("\r\n") != std::string::npos)
        return replyFail(request);
    json_text(body.get(), "SelectionCode", &code);
    json_text(body.get(), "type", &type);
    // The whole file is rewritten below, so the lists must first take in what it holds now, or
    // changes made to it elsewhere would be lost.
    reloadSelections("calling-11 readSelections()\n");
    GuiSettings& g = daemon_settings();
    SelectionEntry* found = nullptr;
    // Letter case is ignored, so "/users/" finds "/Users/". Only the first match changes.
    for (SelectionEntry& e : g.selectionDays[day].entries)
        if (e.text.size() == text.size() && strcasecmp(e.text.c_str(), text.c_str()) == 0) {
            found = &e;
            break;
        }
    if (found) {
        found->kind = kindOfCode(code);
    } else {
        // Type "1" is what entryChunk gives a file, which has nothing below it. A folder's "0" or
        // a missing type makes the selection recursive.
        bool recursive = type.empty() || (type[0] != '1' && type[0] != '9');
        addSelection(&g, day, code.empty() ? '\0' : code[0], text.c_str(), "/GUI", recursive ? 1 : 0, 0, nullptr);
    }
    // Reading back after a successful write brings the lists in memory in line with the file. It
    // also ends the use of found, which points into the old lists.
    if (writeSelections(nullptr)) reloadSelections("calling-12 readSelections()\n");
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddStringToObject(reply.get(), "response", "PASS");
    reply_json(request, reply.get());
    return 200;
}

int handle_create_folder(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    std::string folder;
    // The path is checked before anything is created, so a relative path or one with ".." leaves
    // the disk untouched.
    if (!requestFolder(body.get(), &folder)) return replyFail(request);
    createDirectories(folder.c_str());
    reply_text(request, REPLY_OK_JSON);
    return 200;
}
