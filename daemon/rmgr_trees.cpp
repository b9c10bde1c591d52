// The bodies of the management portal's tree and search commands: JSON
// written by hand in the layout the portal reads, from the catalogue opened
// read-only for the command, or from the computer's own folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "catalogue/fsdb.h"
#include "catalogue/gui_browse_sql.h"
#include "catalogue/gui_sql.h"
#include "catalogue/progress_texts.h"
#include "catalogue/sqldb.h"
#include "daemon/helpers.h"
#include "daemon/rmgr_int.h"
#include "daemon/servicelog.h"
#include "foundation/instancelock.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

namespace {

// Stands in for a limit of zero or below in the catalogue tree and the search. The computer tree
// does not use it: there such a limit means no limit.
constexpr long DEFAULT_LIST_LIMIT = 1500;
// Ends in a comma, so it may only be written where another member follows, as "query" or "TREE"
// does.
constexpr const char* TRUNCATED_WARNING =
    "\n\t\"warning\":\"There are too many files/folders to display, so this list is truncated.\",";

// Takes UTC ticks and gives the computer's local time with no zone offset in the text, for example
// 2024-03-05T07:08:09.
std::string local_date(int64_t ticks) {
    FileTime local = 0;
    utc_ticks_to_local((FileTime)ticks, &local);
    SystemTime t;
    FileTimeToSystemTime(&local, &t);
    return strFormat("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// "folder/name", without a second "/" when the folder ends in one.
std::string joined(const std::string& folder, const std::string& name) {
    // An empty name gives the folder with exactly one closing "/": "/srv/data" becomes
    // "/srv/data/", and "/" stays "/". The "path" members of folders are made that way.
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// One member line of a search match: level-2 indent, key and value.
void member(std::string* out, const char* key, const std::string& value, bool last = false) {
    *out += strFormat("\n\t\t\"%s\":\"%s\"%s", key, json_escape(value).c_str(), last ? "" : ",");
}

// Closes the database on every way out of the function that declares it. It is declared after the
// handle, so it is destroyed first, while the handle still exists.
struct DbCloser {
    DbHandle* handle;
    ~DbCloser() { closeDbHandle(handle); }
};

// "\n" and `level` TABs: the indent of one level of a listing.
std::string indent(int level) {
    return "\n" + std::string((size_t)level, '\t');
}

// What the trees' restore path starts from: the home folder's "Restore",
// else the installation's default restore folder.
std::string restore_path_root(const GuiSettings& s) {
    const char* home = getenv("HOME");
    return home && *home ? std::string(home) + "/Restore" : default_restore_root(s);
}

// With HOME=/root, domain D and computer C the path reads /root/Restore/D/C/20240305_070809, in
// local time. It is only a text for the reply; no folder is made here. The line ends in a comma,
// so the caller has to add a further member.
std::string default_restore_path_line(const GuiSettings& s) {
    SystemTime t;
    GetLocalTime(&t);
    std::string path = strFormat("%s/%s/%s/%04d%02d%02d_%02d%02d%02d", restore_path_root(s).c_str(), s.domain.c_str(),
                                 s.computer.c_str(), t.year, t.month, t.day, t.hour, t.minute, t.second);
    return strFormat("\n\t\"defaultRestorePath\":\"%s\",", json_escape(path).c_str());
}

// The entries listed so far against the command's limit (0: none).
struct ListBudget {
    // One budget serves a whole tree: the recursion shares it, so the limit is on entries of all
    // levels together, not on each folder.
    uint64_t limit = 0;
    uint64_t used = 0;
    // True as soon as the last permitted entry is counted: with a limit of 3, after the third. It
    // therefore has to be asked before an entry is counted, not after.
    bool spent() const { return limit != 0 && used >= limit; }
};

// Opens an entry of a list: its indent and "{", after the first with the
// separating comma directly behind the previous entry's "}".
void open_entry(std::string* out, bool* first, const std::string& opening) {
    // The flag belongs to the caller's list, not to this call, so that several sources (folders,
    // files, links) can add to one list with correct commas.
    if (!*first) *out += ",";
    *first = false;
    *out += opening;
}

// ---- The catalogue tree ------------------------------------------------------------

struct CatalogueTree {
    const GuiSettings& s;
    sqlite3* db;
    ListBudget budget;
    // The entries are gathered apart from the reply's body and put between the brackets of "TREE"
    // at the end.
    std::string out;
};

// Declared ahead because listing a folder and writing one call each other. `levels` is how many
// further levels to expand and falls with each step down; `level` is the indent depth and rises.
void list_catalogue_folder(CatalogueTree* t, int64_t dirId, int levels, int level, bool* first);

// Writes the folder's entry but does not count it: the caller has already charged the budget.
void write_catalogue_folder(CatalogueTree* t, int64_t dirId, const std::string& name, const std::string& path,
                            int levels, int level, bool* first) {
    const std::string i = indent(level);
    open_entry(&t->out, first, i + "\t{");
    t->out += i + strFormat("\t\t\"name\":\"%s\",", json_escape(name).c_str());
    t->out += i + "\t\t\"type\":\"0\",";
    t->out += i + strFormat("\t\t\"dirID\":\"%lld\",", (long long)dirId);
    t->out += i + strFormat("\t\t\"path\":\"%s\",", json_escape(joined(path, "")).c_str());
    // "loaded":false marks a folder whose contents were not read, so its empty list does not mean
    // that the folder is empty.
    t->out += i + (levels > 0 ? "\t\t\"loaded\":true," : "\t\t\"loaded\":false,");
    t->out += i + "\t\t\"contents\":";
    t->out += i + "\t\t[";
    // The children are a new list with a flag of their own. If the budget runs out among them, the
    // call simply returns and the closing brackets below are still written, so a cut tree remains
    // well-formed JSON.
    if (levels > 0) {
        bool firstChild = true;
        list_catalogue_folder(t, dirId, levels - 1, level + 1, &firstChild);
    }
    t->out += i + "\t\t]";
    t->out += i + "\t}";
}

// A file or a link (name, type, bytes or target, date, backup date). false
// once the limit is reached.
bool write_catalogue_leaf(CatalogueTree* t, const QueryRow& row, int level, bool* first) {
    // The entry is counted and written in full before the limit is tested, so the row that reaches
    // the limit is still listed and the false return stops the query after it.
    const std::string i = indent(level);
    t->budget.used++;
    open_entry(&t->out, first, i + "\t{");
    t->out += i + strFormat("\t\t\"name\":\"%s\",", json_escape(row.text(0)).c_str());
    t->out += i + strFormat("\t\t\"type\":\"%d\",", (int)row.number(1));
    // Type 2 is a link: column 2 is then read as the target's text, where for the other rows it is
    // a byte count.
    if (row.number(1) == 2) {
        t->out += i + strFormat("\t\t\"target\":\"%s\",", json_escape(row.text(2)).c_str());
    } else {
        t->out += i + strFormat("\t\t\"size\":\"%s\",", formatSize(&t->s, (uint64_t)row.number(2)).c_str());
        t->out += i + strFormat("\t\t\"bytes\":\"%lld\",", (long long)row.number(2));
    }
    t->out += i + strFormat("\t\t\"modifyDate\":\"%s\",", local_date(row.number(3)).c_str());
    t->out += i + strFormat("\t\t\"backupDate\":\"%s\"", local_date(row.number(4)).c_str());
    t->out += i + "\t}";
    return !t->budget.spent();
}

// One folder's sub-folders, files and links. A folder named "UNC" is not
// listed itself: its children stand in its place.
void list_catalogue_folder(CatalogueTree* t, int64_t dirId, int levels, int level, bool* first) {
    struct Folder {
        int64_t id;
        std::string name, path;
    };
    // The rows are gathered first, so that the recursion starts its own queries after this one has
    // returned and not from inside its callback.
    std::vector<Folder> folders;
    catalogue_child_folders(t->db, dirId, [&](const QueryRow& row) {
        folders.push_back({row.number(0), row.text(1), row.text(2)});
        return true;
    });
    for (const Folder& f : folders) {
        if (t->budget.spent()) return;
        // The same levels, indent and first-flag are passed on, and nothing is charged to the
        // budget, so the children appear exactly as if they were direct entries of this folder.
        if (f.name == "UNC") {
            list_catalogue_folder(t, f.id, levels, level, first);
            continue;
        }
        t->budget.used++;
        write_catalogue_folder(t, f.id, f.name, f.path, levels, level, first);
    }
    // Needed although the callback stops at the limit: it does so only after writing a row, so
    // starting a query with a spent budget would list one entry too many. The same holds for the
    // links below.
    if (t->budget.spent()) return;
    catalogue_tree_files(t->db, dirId, [&](const QueryRow& row) { return write_catalogue_leaf(t, row, level, first); });
    if (t->budget.spent()) return;
    catalogue_tree_links(t->db, dirId, [&](const QueryRow& row) { return write_catalogue_leaf(t, row, level, first); });
}


// ---- The computer tree -------------------------------------------------------------

// A folder's sub-folders (links to folders are not followed), names ending
// in "." left out, in the order the directory gives them.
std::vector<std::string> sub_folders(const std::string& folder) {
    std::vector<std::string> names;
    // Closes the directory on each return. A folder that cannot be opened gives no names, which
    // the tree shows in the same way as an empty folder.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return names;
    // This descriptor belongs to the directory stream and must not be closed separately.
    int fd = dirfd(dir.get());
    while (struct dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        // This drops "." and "..", without which the recursion would go round in circles, but also
        // a folder with a name such as "old.".
        if (name.empty() || name.back() == '.') continue;
        struct stat st;
        // The name is looked up relative to the open directory. Without AT_SYMLINK_NOFOLLOW a link
        // to a folder would pass as a folder and could lead the listing back into itself. An entry
        // that cannot be examined is left out.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
    }
    return names;
}

// Works depth first: with a limit of 3 and the folders a (holding x and y) and b, the list gets a,
// x and y, and b is left out.
void list_computer_folder(std::string* out, const std::string& folder, int levels, int level, ListBudget* budget) {
    const std::string i = indent(level);
    bool first = true;
    for (const std::string& name : sub_folders(folder)) {
        // Leaves only between whole entries, so the caller can close its brackets whatever the
        // point at which the budget ran out.
        if (budget->spent()) return;
        budget->used++;
        const std::string path = joined(folder, name);
        open_entry(out, &first, i + "{");
        *out += i + strFormat("\t\"name\":\"%s\",", json_escape(name).c_str());
        *out += i + "\t\"type\":\"0\",";
        *out += i + strFormat("\t\"path\":\"%s\",", json_escape(joined(path, "")).c_str());
        *out += i + (levels > 0 ? "\t\"loaded\":true," : "\t\"loaded\":false,");
        *out += i + "\t\"contents\":";
        *out += i + "\t[";
        if (levels > 0) list_computer_folder(out, path, levels - 1, level + 1, budget);
        *out += i + "\t]";
        *out += i + "}";
    }
}

// The last component of a folder path ("/" for the root).
std::string last_component(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "/srv/data/" gives "data". The loop above stops at one character, so "/" is kept and
    // returned whole.
    size_t slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

bool rmgr_root_acceptable(const std::string& root) {
    if (root.empty() || root[0] != '/') return false;
    // Accepted here because nothing is left to check once the leading "/" is taken off.
    if (root == "/") return true;
    return isSafePathText(std::string_view(root).substr(1), PATH_OUTSIDE, true);
}

void rmgr_clean_catalogue(const GuiSettings& s) {
    // The engine's own lock: no engine adds a file entry while its version
    // is still to be written.
    InstanceLock lock;
    // Any result but 1 means the lock was not obtained, and the catalogue is then left as it is
    // without a log line. The lock object lives to the end of the function, so the deletion runs
    // under it.
    if (lock.acquire(s.path, s.brand) != 1) return;
    deleteUnbackedFileEntriesFSDB((s.path + "/fs.db").c_str());
}

std::string rmgr_fsdb_tree(const GuiSettings& s, const std::string& dirIdText, long limit) {
    // The result's header ends in a comma: each way out ends in a member.
    std::string body = default_restore_path_line(s);
    const std::string noTree = "\n\t\"TREE\":" + indent(1) + "[" + indent(1) + "]";
    int64_t dirId = 0;
    // An empty text skips the parsing and leaves the id at 0, which asks for the catalogue's top,
    // as the text "0" does.
    if (!dirIdText.empty() && !parseDecimalInt64(dirIdText, &dirId)) {
        log_printf(nullptr, SLOG_WARNING, "rmmgr(): %s is not a dirID so cannot do a FSDBTREE",
                   quotedInput(dirIdText).c_str());
        body += "\n\t\"error\":\"$$ERROR$$\",";
        body += strFormat("\n\t\"error_message\":\"%s is not a dirID\",", json_escape(dirIdText).c_str());
        return body + noTree;
    }
    DbHandle db;
    // A catalogue that cannot be opened is not reported as an error: the reply has the restore
    // path and an empty tree.
    if (openDbReadOnly(&db, (s.path + "/fs.db").c_str()) != 0) return body + noTree;
    DbCloser closer{&db};
    CatalogueTree tree{s, db.connection, {limit > 0 ? (uint64_t)limit : DEFAULT_LIST_LIMIT, 0}, std::string()};
    if (dirId != 0) {
        // A count that failed shows as 0 (the count is then 0).
        int64_t folders = 0, files = 0;
        catalogue_tree_folder_count(db.connection, dirId, &folders);
        catalogue_tree_file_count(db.connection, dirId, &files);
        body += strFormat("\n\t\"totalFolders\":%llu,", (unsigned long long)folders);
        body += strFormat("\n\t\"totalFiles\":%llu,", (unsigned long long)files);
        // 1,000 folders and 600 files against a limit of 1,500 give the warning; totals that just
        // equal the limit do not.
        if (tree.budget.limit < (uint64_t)(folders + files)) body += TRUNCATED_WARNING;
    }
    bool first = true;
    // From the top, levels is 2: the top folders and their sub-folders are expanded, and the
    // folders below those are listed with "loaded":false. For a given id it is 0, so the
    // sub-folders are listed unexpanded.
    list_catalogue_folder(&tree, dirId, dirId == 0 ? 2 : 0, 1, &first);
    return body + "\n\t\"TREE\":" + indent(1) + "[" + tree.out + indent(1) + "]";
}

std::string rmgr_cmptr_tree(const GuiSettings& s, const char* command, const std::string& root, long limit) {
    std::string body = default_restore_path_line(s);
    // An empty root is not an error; it asks for the whole computer and is handled below.
    if (!root.empty() && !rmgr_root_acceptable(root)) {
        log_printf(nullptr, SLOG_WARNING, "rmmgr(): %s is not an absolute folder path so cannot do a %s",
                   quotedInput(root).c_str(), command);
        body += "\n\t\"error\":\"$$ERROR$$\",";
        // The last member of a refused reply, hence no comma at its end, unlike the catalogue
        // tree's error, which is followed by an empty "TREE".
        body += strFormat("\n\t\"error_message\":\"%s is not an absolute folder path without . or .. components "
                          "or control characters\"",
                          json_escape(root).c_str());
        return body;
    }
    ListBudget budget{limit > 0 ? (uint64_t)limit : 0, 0};
    body += strFormat("\n\t\"root\":\"%s\",", json_escape(root).c_str());
    body += "\n\t\"TREE\":" + indent(1) + "[";
    body += "\n\t{";
    if (root.empty()) {
        body += "\n\t\t\"name\":\"Computer\",";
        body += "\n\t\t\"loaded\":true,";
        body += "\n\t\t\"path\":\"/\",";
        body += "\n\t\t\"contents\":" + indent(2) + "[";
        // With 1 level, the folders directly below "/" are expanded and their sub-folders are
        // listed unexpanded. The enclosing "Computer" entry is not charged to the budget.
        list_computer_folder(&body, "/", 1, 2, &budget);
    } else {
        body += strFormat("\n\t\t\"name\":\"%s\",", json_escape(last_component(root)).c_str());
        body += "\n\t\t\"type\":\"0\",";
        body += strFormat("\n\t\t\"path\":\"%s\",", json_escape(joined(root, "")).c_str());
        body += "\n\t\t\"loaded\":true,";
        body += "\n\t\t\"contents\":" + indent(2) + "[";
        // One level deeper than from "/": children and grandchildren are expanded, and the level
        // below them is listed with "loaded":false.
        list_computer_folder(&body, root, 2, 2, &budget);
    }
    body += indent(2) + "]";
    body += "\n\t}";
    return body + indent(1) + "]";
}

std::string rmgr_empty_search(const std::string& text) {
    // The "%" signs belong to the pattern shown in "query": a search for "abc" reports "%abc%".
    // The real search is given the bare text.
    return strFormat("\n\t\"totalMatches\":0,\n\t\"query\":\"%s\",\n\t\"LIST\":\n\t[\n\t]",
                     json_escape("%" + text + "%").c_str());
}

std::string rmgr_fsdb_search(const GuiSettings& s, const std::string& text, long limit) {
    DbHandle db;
    if (openDbReadOnly(&db, (s.path + "/fs.db").c_str()) != 0) return rmgr_empty_search(text);
    DbCloser closer{&db};
    const uint64_t most = limit > 0 ? (uint64_t)limit : DEFAULT_LIST_LIMIT;

    uint64_t total = 0;
    // The search runs twice. This pass only counts, always returning true so as to see every
    // match, because the total and the warning stand ahead of the list in the reply.
    catalogue_search_names(db.connection, text, [&](const QueryRow&) { return ++total, true; });
    std::string body = strFormat("\n\t\"totalMatches\":%llu,", (unsigned long long)total);
    if (most < total) body += TRUNCATED_WARNING;
    body += strFormat("\n\t\"query\":\"%s\",", json_escape("%" + text + "%").c_str());
    body += "\n\t\"LIST\":\n\t[";

    // Two counters: `counted` takes every row seen and is held against the limit, `listed` only
    // the rows written and decides on the comma. Rows of a type other than 0 and 1 are counted but
    // not written, so the list can be shorter than the total.
    uint64_t counted = 0, listed = 0;
    catalogue_search_names(db.connection, text, [&](const QueryRow& row) {
        int64_t type = row.number(1);
        if (type == 0 || type == 1) {
            body += listed++ ? ",\n\t{" : "\n\t{";
            member(&body, "name", row.text(0));
            member(&body, "type", strFormat("%lld", (long long)type), false);
            // A folder's row brings its own path, which closes the entry, so it is written as the
            // last member, without a comma.
            if (type == 0) {
                member(&body, "path", row.text(2), true);
            } else {
                std::string parent;
                // A file's path is put together from its parent folder, looked up by the id in
                // column 6. Should `parent` stay empty, the path becomes "/" and the name.
                catalogue_folder_path(db.connection, row.number(6), &parent);
                member(&body, "size", formatSize(&s, (uint64_t)row.number(3)));
                member(&body, "bytes", strFormat("%lld", (long long)row.number(3)));
                member(&body, "modifyDate", local_date(row.number(4)));
                member(&body, "backupDate", local_date(row.number(5)));
                member(&body, "parentID", strFormat("%lld", (long long)row.number(6)));
                member(&body, "path", joined(parent, row.text(0)), true);
            }
            body += "\n\t}";
        }
        // False ends the search: with a limit of 2, the first row gives 1 < 2 and goes on, the
        // second gives 2 < 2 and stops.
        return ++counted < most;
    });
    body += "\n\t]";
    return body;
}
