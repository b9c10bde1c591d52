// The restore request: the chosen entries become the words of one engine
// restore command (an argument vector), with a restore list file in the
// cache folder when there are several. The engine deletes the list once it
// has read it.
#include "gui/restore_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "daemon/launcher.h"
#include "daemon/servicelog.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "gui/browse_int.h"
#include "gui/helpers.h"

namespace {

const char BUSY_TEXT[] = "An operation is currently running, Please try again later.";

struct RestoreEntry {
    std::string path;
    int recurse = 0;
};

// The request's fields, as the restore page sends them.
struct RestoreForm {
    std::string computer, date, destination;
    std::vector<RestoreEntry> entries;
    int overwrite = 0, byModifyDate = 0, since = 0, allVersions = 0;
};

bool readEntries(const cJSON* list, std::vector<RestoreEntry>* entries) {
    if (!cJSON_IsArray(list)) return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list) {
        RestoreEntry entry;
        // Catalogued paths are absolute; "@" would make a word a list name.
        if (!json_text(item, "path", &entry.path) || entry.path.empty() || entry.path[0] != '/') return false;
        json_number(item, "recurse", &entry.recurse);
        entries->push_back(entry);
    }
    return true;
}

// False (and *why) when the body is no restore request, or a value could
// not travel as one word or one line of the restore list.
bool readForm(const std::string& body, RestoreForm* form, std::string* why) {
    JsonPtr json(cJSON_ParseWithLength(body.data(), body.size()));
    if (!json || !readEntries(cJSON_GetObjectItem(json.get(), "RestoreList"), &form->entries)) {
        *why = "the request is no restore request: its RestoreList must list absolute paths";
        return false;
    }
    json_text(json.get(), "computer", &form->computer);
    json_text(json.get(), "date", &form->date);
    json_text(json.get(), "destination", &form->destination);
    json_number(json.get(), "OverWrite", &form->overwrite);
    json_number(json.get(), "RestoreDate", &form->byModifyDate);
    json_number(json.get(), "RestoreType", &form->since);
    json_number(json.get(), "AllVersion", &form->allVersions);
    bool safe = is_engine_word_safe(form->date) && is_engine_word_safe(form->destination);
    for (const RestoreEntry& e : form->entries) safe = safe && is_engine_word_safe(e.path);
    if (!safe) *why = "a path, the destination or the date holds a double quote or a line break";
    return safe;
}

// The restore list: one quoted path a line, " /s" after a recursive one.
// Its name, or empty (and *why) when it could not be written whole
// (nothing is left behind then).
std::string writeRestoreList(const GuiSettings& s, const std::vector<RestoreEntry>& entries, std::string* why) {
    std::string name;
    const std::string& cache = cacheFolderNow(&s);
    if (int err = GetTempInCache(cache.c_str(), &name, "rst"); err != 0) {
        *why = strFormat("no restore list could be made in the cache folder [%s]: %s", cache.c_str(),
                         systemErrorText(err).c_str());
        return std::string();
    }
    std::string text;
    for (const RestoreEntry& e : entries) text += "\"" + e.path + "\"" + (e.recurse == 1 ? " /s\n" : "\n");
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    int err = 0;
    if (fd < 0 || !writeFull(fd, text.data(), text.size()) || fsync(fd) != 0) err = errno ? errno : EIO;
    if (fd >= 0 && close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        log_printf(nullptr, SLOG_ERROR, "Error: Unable to write the restore list [%s]\n", name.c_str());
        *why = strFormat("the restore list [%s] could not be written: %s", name.c_str(), systemErrorText(err).c_str());
        unlink(name.c_str());
        return std::string();
    }
    return name;
}

// The engine's words for the form; empty when the form names nothing to
// restore (*why) or the list could not be written (*failed, and *why).
std::vector<std::string> restoreWords(const GuiSettings& s, const RestoreForm& form,
                                      const RestoreComputer& computer, bool* failed, std::string* why) {
    std::string destination = form.destination;
    if (!destination.empty() && destination.back() == '/') destination.pop_back();
    if (destination.empty() || destination[0] != '/') {
        *why = "the destination must be an absolute folder";
        return {};
    }
    if (form.entries.empty()) {
        *why = "the request names nothing to restore";
        return {};
    }
    std::string list;
    int count = 0;
    if (form.entries.size() == 1) {
        list = form.entries[0].path;
        count = form.entries[0].recurse;
    } else {
        std::string name = writeRestoreList(s, form.entries, why);
        if (name.empty()) {
            *failed = true;
            return {};
        }
        list = "@" + name;
        count = (int)form.entries.size();
    }
    std::string overwrite = form.overwrite ? "1" : "0";
    std::vector<std::string> words;
    if (form.allVersions) {
        words = {"-rall", destination, list, std::to_string(count), overwrite};
    } else {
        std::string date = form.date;
        std::replace(date.begin(), date.end(), ';', '-');
        words = {form.since ? "-rnew" : "-rold", destination, list, date, std::to_string(count),
                 form.byModifyDate ? "M" : "B", overwrite};
    }
    if (!computer.local) {
        words.push_back(computer.domain);
        words.push_back(computer.computer);
        words.push_back(restore_meta_folder(s) + "/" + computer.domain + "/" + computer.computer);
    }
    return words;
}

RestoreRequestResult runRestore(const GuiSettings& s, const std::vector<std::string>& words, std::string* output) {
    int status = -1;
    if (run_engine_for_status(s, words, output, &status) != 0) {
        // A list the engine never read would stay behind.
        if (words[2][0] == '@') unlink(words[2].c_str() + 1);
        *output = "the engine could not be started (the service log says why)";
        return RESTORE_REQUEST_FAILED;
    }
    // The engine's exit status agrees with its session: not 0 when it
    // refused the restore (a date that is none, a list it cannot read, a
    // settings file that refuses values), matched nothing, or restored
    // files short; what it printed says which.
    if (status == 0) return RESTORE_REQUEST_RAN;
    if (output->empty()) *output = strFormat("the engine ended with exit status %d and printed nothing", status);
    return RESTORE_REQUEST_UNDONE;
}

RestoreRequestResult startRestore(const std::string& body, const GuiSettings& s, std::string* output) {
    RestoreForm form;
    RestoreComputer computer;
    if (!readForm(body, &form, output)) return RESTORE_REQUEST_REFUSED;
    // Without a computer the restore page means this one.
    if (form.computer.empty()) form.computer = local_computer_text(s);
    if (!resolve_restore_computer(s, form.computer, &computer)) {
        *output = "the computer [" + quotedInput(form.computer) + "] is neither this one nor one of the account's "
                  "(computer@domain)";
        return RESTORE_REQUEST_REFUSED;
    }
    if (engine_running(s)) return RESTORE_REQUEST_BUSY;
    bool failed = false;
    std::vector<std::string> words = restoreWords(s, form, computer, &failed, output);
    if (failed) return RESTORE_REQUEST_FAILED;
    if (words.empty()) return RESTORE_REQUEST_REFUSED;
    return runRestore(s, words, output);
}

// A result the switch below does not name must not build: it would answer
// as some other one.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

void replyRestore(GuiRequest* request, RestoreRequestResult result, const std::string& output) {
    switch (result) {
    case RESTORE_REQUEST_RAN:
        reply_response(request, "OK", output.c_str());
        return;
    case RESTORE_REQUEST_BUSY:
        reply_response(request, BUSY_TEXT);
        return;
    case RESTORE_REQUEST_REFUSED:
    case RESTORE_REQUEST_FAILED:
    case RESTORE_REQUEST_UNDONE:
        reply_response(request, "FAIL", output.c_str());
        return;
    }
}

#pragma GCC diagnostic pop

}  // namespace

RestoreRequestResult restore_files_folders(const std::string& body, const GuiSettings& s, size_t limit,
                                           std::string* output) {
    output->clear();
    RestoreRequestResult result = startRestore(body, s, output);
    if (output->size() > limit) output->resize(limit);
    return result;
}

int handle_restore_files_folders(GuiRequest* request) {
    std::string body(request->body, request->bodyLength), output;
    size_t limit = request->replySize > 1 ? request->replySize - 1 : 0;
    RestoreRequestResult result = restore_files_folders(body, *request->snapshot, limit, &output);
    replyRestore(request, result, output);
    return 200;
}
