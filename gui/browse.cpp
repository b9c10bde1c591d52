// The restore page: the computers to restore from, and their catalogues
// browsed by folder, by stored version and by name. Catalogues are opened
// read-only and never created; every listing is streamed one chunk per
// entry.
#include "gui/browse.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/gui_browse_sql.h"
#include "catalogue/gui_sql.h"
#include "catalogue/progress_texts.h"
#include "catalogue/sqldb.h"
#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/launcher.h"
#include "foundation/platform.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "gui/browse_int.h"
#include "gui/helpers.h"
#include "gui/stream.h"

namespace {

// More entries than this in one folder are not listed (the page loads them
// on demand, or refuses).
constexpr int64_t LISTING_LIMIT = 1000;
// Handlers that send this text still return 200, so the page has to look for the "error" member
// and cannot go by the status.
const char INVALID_REQUEST[] = "{\"error\":\t\"Invalid request\"}";
// This is put between quotes in a JSON reply without json_escape, so the text must stay free of
// quotes, backslashes and control characters.
const char TOO_MANY_VERSIONS[] = "Folder size are bigger than maximum displayed size";
// The folder of hidden volume entries ("\\?\#:\"), whose NTFS metadata
// files are never offered.
const char HIDDEN_VOLUME_PATH[] = "\\\\?\\#:\\";

// A catalogue opened read-only for one request.
class Catalogue {
public:
    // openDbReadOnly reports success with 0. A failed open is kept as a state and not raised, so a
    // handler can ask open() and still finish its reply in a form the page can parse.
    explicit Catalogue(const std::string& path) { open_ = openDbReadOnly(&handle_, path.c_str()) == 0; }
    ~Catalogue() {
        // Only a handle that was really opened is closed. This runs on every way out of a handler,
        // so the early returns need no close of their own.
        if (open_) closeDbHandle(&handle_);
    }
    // The destructor closes the handle, so two copies would close the same connection twice.
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;
    bool open() const { return open_; }
    sqlite3* db() const { return handle_.connection; }

private:
    DbHandle handle_;
    bool open_ = false;
};

// The length is tested first, so a text shorter than the prefix never matches. Case is ignored:
// "ntfs.dat" starts with "NTFS".
bool startsWithNoCase(const std::string& text, const char* prefix) {
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Files of NTFS metadata ("NTFS..." names) in a hidden volume folder.
bool isHiddenVolumeFile(const std::string& name) {
    // The length must exceed four, so a file named exactly "NTFS" is still offered, while "NTFS1"
    // or "ntfs.log" is held back. Callers apply this only to files of the hidden volume folder;
    // the same name elsewhere is an ordinary file.
    return name.size() > 4 && startsWithNoCase(name, "NTFS");
}

// The body's "computer" resolved; false when the body or the text names none.
bool requestComputer(const GuiRequest& request, const cJSON* body, RestoreComputer* computer) {
    std::string text;
    // The order of the tests matters: a body that did not parse is null and stops here before
    // json_text sees it. On false the computer may be untouched or partly filled, so callers must
    // not use it.
    return body && json_text(body, "computer", &text) && resolve_restore_computer(*request.snapshot, text, computer);
}

// The body's id member, sent as a number or as its decimal text.
bool requestId(const cJSON* body, const char* name, int64_t* id) {
    std::string text;
    // The text form decides alone when it is present: a "dirID" sent as text that does not parse
    // fails, with no second try as a number. The replies send ids as quoted text, because a
    // JavaScript number holds whole numbers exactly only up to 2^53 and an id has 64 bits.
    if (json_text(body, name, &text)) return parse_request_id(text, id);
    return json_number64(body, name, id);
}

// Local time as one path component that sorts by age: 5 March 2024, 07:08:09 gives
// "20240305_070809". Two calls within the same second give the same text.
std::string nowStamp() {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    // struct tm counts years from 1900 and months from 0, hence the two additions; 124 and 2
    // become 2024 and 03.
    return strFormat("%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_sec);
}

// The members of a stored version that the tree and the file list share.
std::string versionMembers(const GuiSettings& s, const QueryRow& row, int bytesColumn, const char* indent) {
    // The query must deliver size, date and backup date in three neighbouring columns from
    // bytesColumn on. The folder listing passes 2 and so reads columns 2 to 4; the name search
    // passes 3 and reads 3 to 5. The text ends without a comma, so a caller that adds members
    // after it must add one.
    int64_t bytes = row.number(bytesColumn);
    std::string out;
    out += strFormat("\n%s\"byte\":\"%s\",", indent, json_escape(formatSize(&s, (uint64_t)bytes)).c_str());
    out += strFormat("\n%s\"raw_bytes\":\"%lld\",", indent, (long long)bytes);
    out += strFormat("\n%s\"date\":\"%s\",", indent, gui_date_text(row.number(bytesColumn + 1), true).c_str());
    out += strFormat("\n%s\"BackupDate\":\"%s\"", indent, gui_date_text(row.number(bytesColumn + 2), true).c_str());
    return out;
}

// ---- The folder tree ------------------------------------------------------------------

struct TreeWalk {
    // The settings and the reply are held by reference and the connection is borrowed, so a walk
    // must not outlive the handler that built it.
    const GuiSettings& s;
    sqlite3* db;
    ChunkedReply& out;
};

// The files of a folder, one chunk each, after `sent` earlier entries of
// the same list. The number sent.
int64_t emitFolderFiles(TreeWalk& walk, int64_t dirId, const std::string& folderPath, bool hiddenVolume,
                        int64_t sent, const char* indent) {
    // Only written files are counted, so a skipped metadata file leaves no stray comma. With
    // `sent` 0 the first file has no comma before it; with `sent` 2 it starts with one, since two
    // folders already stand in the same array.
    int64_t files = 0;
    catalogue_folder_files(walk.db, dirId, [&](const QueryRow& row) {
        std::string name = row.text(0);
        if (hiddenVolume && isHiddenVolumeFile(name)) return true;
        std::string chunk = sent + files > 0 ? "," : "";
        chunk += strFormat("\n%s{", indent);
        chunk += strFormat("\n%s\t\"label\":\"%s\",", indent, json_escape(name).c_str());
        chunk += strFormat("\n%s\t\"path\":\"%s\",", indent, json_escape(folderPath).c_str());
        chunk += strFormat("\n%s\t\"type\":\"1\",", indent);
        chunk += versionMembers(walk.s, row, 2, (std::string(indent) + "\t").c_str());
        chunk += strFormat("\n%s}", indent);
        walk.out.send(chunk);
        files++;
        return true;
    });
    return files;
}

// The child folders of `parentId`, one chunk each: with `recursive`, each
// with its own child folders (unloaded) and its files, unless it holds more
// than the listing limit. The number of entries sent.
int64_t emit_folder_children(TreeWalk& walk, int64_t parentId, bool recursive) {
    int64_t count = 0;
    // The rows are copied out first, so the child query has ended before the loop below runs
    // further queries on the same connection and sends its chunks.
    std::vector<std::vector<std::string>> children;
    catalogue_child_folders(walk.db, parentId, [&](const QueryRow& row) {
        children.push_back({row.text(0), row.text(1), row.text(2)});
        return true;
    });
    for (const std::vector<std::string>& child : children) {
        std::string chunk = count > 0 ? "," : "";
        chunk += "\n\t\t{";
        chunk += "\n\t\t\t\"label\":\"" + json_escape(child[1]) + "\",";
        chunk += "\n\t\t\t\"type\":\"0\",";
        chunk += "\n\t\t\t\"dirID\":\"" + child[0] + "\",";
        chunk += "\n\t\t\t\"path\":\"" + json_escape(child[2]) + "\",";
        count++;
        int64_t dirId = 0;
        parse_request_id(child[0], &dirId);
        // This branch ends the recursion. An entry marked unloaded has an empty "children" array,
        // and its "dirID" is what handle_json_restore_folders takes to list the folders below it.
        if (!recursive) {
            walk.out.send(chunk + "\n\t\t\t\"loaded\":false,\n\t\t\t\"children\":[]\n\t\t}");
            continue;
        }
        int64_t files = 0;
        catalogue_folder_file_count(walk.db, dirId, &files);
        // A folder with 1000 files is still listed here; one with 1001 is sent unloaded, without
        // its child folders too, although only the files were counted.
        if (files > LISTING_LIMIT) {
            walk.out.send(chunk + "\n\t\t\"loaded\":false,\n\t\t\"children\":[]\n\t\t}");
            continue;
        }
        walk.out.send(chunk + "\n\t\t\"loaded\":true,\n\t\t\"children\":[");
        // The nested call passes false, so the walk goes one level deeper and no further, however
        // deep the catalogue is. The folders it sends come first in the array, and `below` tells
        // emitFolderFiles whether its first file needs a comma.
        int64_t below = emit_folder_children(walk, dirId, false);
        // The total mixes entries of this level with those below it. Callers use it only to see
        // whether something was sent, which decides on a comma, so it must not be read as the
        // number of child folders.
        count += below;
        count += emitFolderFiles(walk, dirId, child[2], false, below, "\t\t\t");
        walk.out.send("\n\t\t\t]\n\t\t}");
    }
    return count;
}

// One top folder with its children and files.
void emitTopFolder(TreeWalk& walk, const std::vector<std::string>& folder, bool first) {
    int64_t dirId = 0;
    parse_request_id(folder[0], &dirId);
    std::string chunk = first ? "" : ",";
    chunk += "\n\t{\n\t\t\"label\":\"" + json_escape(folder[1]) + "\",";
    chunk += "\n\t\t\"type\":\"0\",";
    chunk += "\n\t\t\"dirID\":\"" + folder[0] + "\",";
    chunk += "\n\t\t\"path\":\"" + json_escape(folder[2]) + "\",";
    // The hidden volume is recognised by the label of its top folder, such as "#:". Only files
    // directly in that folder are filtered here; emit_folder_children passes false for those
    // further down.
    bool hiddenVolume = startsWithNoCase(folder[1], "#:");
    int64_t n = 0, folders = 0;
    catalogue_child_folder_count(walk.db, dirId, &folders);
    // With more than 1000 child folders none of them is sent, but the folder's own files still
    // are. `n` then stays 0, so the first file rightly starts the array without a comma.
    if (folders > LISTING_LIMIT) {
        walk.out.send(chunk + "\n\t\t\"loaded\":false,\n\t\t\"children\":[");
    } else {
        walk.out.send(chunk + "\n\t\t\"loaded\":true,\n\t\t\"children\":[");
        n = emit_folder_children(walk, dirId, true);
    }
    emitFolderFiles(walk, dirId, folder[2], hiddenVolume, n, "\t\t");
    walk.out.send("\n\t\t]\n\t}");
}

// ---- Searches ---------------------------------------------------------------------------

// The full path of a search hit (a file under its folder): false when the
// hit is passed over (a folder row, no folder, an empty name).
bool hitPath(sqlite3* db, const QueryRow& row, std::string* full) {
    std::string name = row.text(0);
    // Column 1 holds text for folder rows, so a hit that has any there is not a file under a
    // folder.
    if (!row.text(1).empty() || name.empty()) return false;
    std::string folder;
    if (!catalogue_folder_path(db, row.number(3), &folder)) return false;
    *full = folder.empty() || folder.back() != '/' ? folder + "/" + name : folder + name;
    // Type 0 entries get a closing slash, so the page can tell them by the path alone: "C:/Data"
    // and "set" give "C:/Data/set/", while with another type the result is "C:/Data/set".
    if (row.number(2) == 0 && full->back() != '/') *full += '/';
    return !full->empty();
}

}  // namespace

// ---- Computers --------------------------------------------------------------------------

std::string local_computer_text(const GuiSettings& s) {
    // The page gets this text in the computer list and sends it back, and resolve_restore_computer
    // compares against the same function. The two stay in step only as long as both use it.
    // Without the " (local)" ending, the text would be looked up among the retrieved catalogues.
    return s.computer + "@" + s.domain + " (local)";
}

std::string restore_meta_folder(const GuiSettings& s) {
    // restoreComputers lists this folder and resolve_restore_computer builds paths below it, both
    // with the layout <domain>/<computer>, so a change of layout has to be made in both.
    return cacheFolderNow(&s) + "/restore/" + s.account + "/meta";
}

bool resolve_restore_computer(const GuiSettings& s, const std::string& text, RestoreComputer* out) {
    *out = RestoreComputer();
    std::string local = local_computer_text(s);
    // The sizes are compared as well because strcasecmp stops at the first NUL, and a longer text
    // with a NUL inside would otherwise match.
    if (text.size() == local.size() && strcasecmp(text.c_str(), local.c_str()) == 0) {
        out->local = true;
        out->domain = s.domain;
        out->computer = s.computer;
        // The local catalogue's path takes nothing from the request, so this branch needs no test
        // of the names.
        out->catalogue = installation_path("fs.db");
        return true;
    }
    // The first '@' divides the text, so "pc1@office" means computer "pc1" in domain "office", and
    // its catalogue is office/pc1/fs.db below the meta folder. A further '@' would remain part of
    // the domain. On the failures below, the catalogue path stays empty.
    size_t at = text.find('@');
    if (at == std::string::npos) return false;
    out->computer = text.substr(0, at);
    out->domain = text.substr(at + 1);
    // Each part names one folder below the cache: nothing may lead out of it.
    if (!isPlainName(out->computer) || !isPlainName(out->domain) || !isPlainName(s.account)) return false;
    out->catalogue = restore_meta_folder(s) + "/" + out->domain + "/" + out->computer + "/fs.db";
    return true;
}

// ---- Handlers ---------------------------------------------------------------------------

int handle_file_tree_data(GuiRequest* request) {
    // The reply is a fixed tree of one empty root node, and nothing of the request is read. The
    // node belongs to the array once it is added, and `root` frees the whole tree at the end.
    JsonPtr root(cJSON_CreateObject());
    cJSON* tree = cJSON_AddArrayToObject(root.get(), "TreeData");
    cJSON* node = cJSON_CreateObject();
    cJSON_AddStringToObject(node, "type", "");
    cJSON_AddStringToObject(node, "label", "root");
    cJSON_AddStringToObject(node, "folderPath", "/");
    cJSON_AddArrayToObject(node, "children");
    cJSON_AddItemToArray(tree, node);
    reply_json(request, root.get());
    return 200;
}

namespace {

// The retrieval fetches every computer's history, this one's too: its
// copy is no other computer, and this one is listed once, as "(local)",
// with the catalogue the installation keeps.
bool isThisComputer(const GuiSettings& s, const std::string& domain, const std::string& computer) {
    // Both parts must be equal: the same computer name in another domain is another computer and
    // stays in the list.
    return domain == s.domain && computer == s.computer;
}

// The computers: this one first (its catalogue is here whatever the
// retrieval did), then each other <domain>/<computer> folder the history
// retrieval left when it succeeded.
std::vector<std::string> restoreComputers(const GuiSettings& s) {
    std::vector<std::string> list;
    list.push_back(local_computer_text(s));
    std::string output;
    // When the retrieval fails, folders left by an earlier one are not listed either; the page
    // gets just this computer.
    if (engine_cmd_retrievehistory(s, &output) != 0) return list;
    std::string meta = restore_meta_folder(s);
    // The smart pointer closes the folder on each way out, and does not call closedir when opendir
    // gave null.
    std::unique_ptr<DIR, int (*)(DIR*)> domains(opendir(meta.c_str()), closedir);
    if (!domains) return list;
    while (struct dirent* d = readdir(domains.get())) {
        std::string domain = d->d_name;
        // Names pass the same isPlainName test that resolve_restore_computer applies when the page
        // sends them back, so entries it would refuse are not offered.
        if (!isPlainName(domain) || !isDirectory((meta + "/" + domain).c_str())) continue;
        std::unique_ptr<DIR, int (*)(DIR*)> computers(opendir((meta + "/" + domain).c_str()), closedir);
        if (!computers) continue;
        while (struct dirent* c = readdir(computers.get())) {
            std::string computer = c->d_name;
            if (isPlainName(computer) && !isThisComputer(s, domain, computer)) list.push_back(computer + "@" + domain);
        }
    }
    return list;
}

// Both computer lists are built here and differ only in their member names. Each call runs the
// history retrieval again, so the reply waits for it.
int replyComputers(GuiRequest* request, const char* listName, const char* memberName) {
    JsonPtr root(cJSON_CreateObject());
    cJSON* list = cJSON_AddArrayToObject(root.get(), listName);
    for (const std::string& computer : restoreComputers(*request->snapshot)) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, memberName, computer.c_str());
        cJSON_AddItemToArray(list, entry);
    }
    reply_json(request, root.get());
    return 200;
}

}  // namespace

int handle_json_restore_computers(GuiRequest* request) {
    return replyComputers(request, "RestoreComputers", "computer");
}

int handle_RestoreRefresh_Click(GuiRequest* request) {
    return replyComputers(request, "computers", "name");
}

int handle_json_restore_tree(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    JsonPtr body = parse_json_body(*request);
    RestoreComputer computer;
    // The computer is resolved before the chunked reply is set up, so a bad request can still be
    // answered with one plain text.
    if (!requestComputer(*request, body.get(), &computer)) {
        reply_text(request, INVALID_REQUEST);
        return 200;
    }
    // The suggested target is separate for each computer and each moment: for "pc1@office" it ends
    // in "/office/pc1/20240305_070809".
    std::string defaultPath = strFormat("%s/%s/%s/%s", default_restore_root(s).c_str(), computer.domain.c_str(),
                                        computer.computer.c_str(), nowStamp().c_str());
    ChunkedReply out(request->conn);
    Catalogue catalogue(computer.catalogue);
    std::string head = "{\n\t\"DefaultPath\":\"" + json_escape(defaultPath) + "\",";
    head += strFormat("\n\t\"retainModifyDate\":%d,", s.restoremodifydate);
    // This last member has no comma after it. The text can then be closed at once when no
    // catalogue opens, or continued with ",TreeData" when one does; the page must therefore accept
    // a reply without "TreeData".
    head += strFormat("\n\t\"restoreEmptyFolders\":%d", s.restoreemptyfolders);
    if (!catalogue.open()) {
        out.send(head + "\n}");
        return 200;
    }
    out.send(head + ",\n\t\"TreeData\":[");
    // The top folders are collected before the first is walked, for emitTopFolder runs several
    // queries of its own on this connection.
    std::vector<std::vector<std::string>> tops;
    catalogue_top_folders(catalogue.db(), [&](const QueryRow& row) {
        tops.push_back({row.text(0), row.text(1), row.text(2)});
        return true;
    });
    TreeWalk walk{s, catalogue.db(), out};
    for (size_t i = 0; i < tops.size(); i++) emitTopFolder(walk, tops[i], i == 0);
    out.send("\n\t]\n}");
    return 200;
}

int handle_json_restore_folders(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    RestoreComputer computer;
    int64_t parent = 0;
    ChunkedReply out(request->conn);
    out.send("{\n\t\"TreeData\":[");
    // The array has been opened by now, so a bad request cannot become an error text any more: it
    // ends as a valid reply with an empty "TreeData".
    if (requestComputer(*request, body.get(), &computer) && requestId(body.get(), "dirID", &parent)) {
        Catalogue catalogue(computer.catalogue);
        // Unlike the first tree, this listing has no limit and sends every child folder, each one
        // unloaded, so the page descends one level per request.
        int sent = 0;
        catalogue_child_folders(catalogue.db(), parent, [&](const QueryRow& row) {
            std::string chunk = sent++ ? "," : "";
            chunk += "\n\t\t{";
            chunk += "\n\t\t\"label\":\"" + json_escape(row.text(1)) + "\",";
            chunk += "\n\t\t\"type\":\"0\",";
            chunk += "\n\t\t\"dirID\":\"" + row.text(0) + "\",";
            chunk += "\n\t\t\"loaded\":false,";
            chunk += "\n\t\t\"path\":\"" + json_escape(row.text(2)) + "\",";
            chunk += "\n\t\t\"children\":[]\n\t\t}";
            out.send(chunk);
            return true;
        });
    }
    out.send("\n\t]\n}");
    return 200;
}

int handle_json_restore_files(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    RestoreComputer computer;
    int64_t dirId = 0;
    ChunkedReply out(request->conn);
    out.send("{\n\t\"TreeData\":[");
    if (!requestComputer(*request, body.get(), &computer) || !requestId(body.get(), "dirID", &dirId)) {
        out.send("\n\t]\n}");
        return 200;
    }
    Catalogue catalogue(computer.catalogue);
    // The limit applies unless the body sends 0, which is how the page asks for the full list
    // after it has been warned.
    int checkPayload = 1;
    json_number(body.get(), "checkPayloadFlag", &checkPayload);
    int64_t versions = 0;
    catalogue_folder_version_count(catalogue.db(), dirId, &versions);
    // Versions are counted, not files: one file with 1001 stored versions is enough for the
    // warning. The reply then closes the empty array and gives the number found.
    if (catalogue.open() && versions > LISTING_LIMIT && checkPayload != 0) {
        out.send(strFormat("\n\t],\n\t\"Warning\":\"%s\",\n\t\"numFiles\":%lld\n}", TOO_MANY_VERSIONS,
                           (long long)versions));
        return 200;
    }
    std::string folder;
    // The catalogue's own path is preferred; the "FolderPath" of the request serves only when the
    // catalogue has none for this id.
    if (catalogue.open() && !catalogue_folder_path(catalogue.db(), dirId, &folder))
        json_text(body.get(), "FolderPath", &folder);
    // One closing slash is dropped, so "C:/Data/" is sent as "C:/Data" and a bare "/" becomes
    // empty.
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    int sent = 0;
    // Each stored version is an entry of its own, so a file with three versions appears three
    // times with the same label and path.
    catalogue_folder_versions(catalogue.db(), dirId, [&](const QueryRow& row) {
        int64_t bytes = row.number(1);
        std::string chunk = sent++ ? "," : "";
        chunk += "\n\t{";
        chunk += "\n\t\t\"label\":\"" + json_escape(row.text(0)) + "\",";
        chunk += "\n\t\t\"byte\":\"" + format_size_1024(bytes) + "\",";
        chunk += "\n\t\t\"date\":\"" + gui_date_text(row.number(2), true) + "\",";
        chunk += "\n\t\t\"BackupDate\":\"" + gui_date_text(row.number(3), true) + "\",";
        chunk += "\n\t\t\"path\":\"" + json_escape(folder) + "\",";
        chunk += "\n\t\t\"type\":\"1\",";
        chunk += strFormat("\n\t\t\"raw_bytes\":\"%lld\"", (long long)bytes);
        chunk += "\n\t}";
        out.send(chunk);
        return true;
    });
    out.send("\n\t]\n}");
    return 200;
}

int handle_json_restore_search_tree(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    std::string query;
    RestoreComputer computer;
    if (!body || !json_text(body.get(), "searchQuery", &query) ||
        !requestComputer(*request, body.get(), &computer)) {
        reply_text(request, INVALID_REQUEST);
        return 200;
    }
    ChunkedReply out(request->conn);
    Catalogue catalogue(computer.catalogue);
    // The reply stays without any content here, which differs from a search without hits: that one
    // sends "[]".
    if (!catalogue.open()) return 200;
    uint8_t digest[32];
    // Folder ids are derived from the path text, so the id of the hidden volume folder can be
    // computed without a query and compared with each hit's parent. The digest is filled on the
    // way and not used.
    int64_t hiddenVolume = hashTextToId(HIDDEN_VOLUME_PATH, digest);
    int sent = 0;
    catalogue_search_names(catalogue.db(), query, [&](const QueryRow& row) {
        std::string name = row.text(0);
        int64_t type = row.number(1), parent = row.number(6);
        // Just types 0 and 1 get past this test. It comes before `sent` is raised, so a skipped
        // row affects neither the comma nor the opening bracket.
        if (type > 1 || (parent == hiddenVolume && isHiddenVolumeFile(name))) return true;
        // The opening bracket travels with the first hit. The end of the handler relies on this:
        // after at least one hit it sends "]", otherwise the whole "[]".
        std::string chunk = sent++ ? "," : "[";
        chunk += "\n\t{";
        chunk += "\n\t\t\"label\":\"" + json_escape(name) + "\",";
        chunk += strFormat("\n\t\t\"type\":\"%lld\",", (long long)type);
        // Type 1 rows carry version data, and their path is that of the parent folder, left out
        // when the catalogue has none. Other rows bring their own path in column 2.
        if (type == 1) {
            chunk += versionMembers(*request->snapshot, row, 3, "\t\t") + ",";
            chunk += strFormat("\n\t\t\"parentID\":\"%lld\"", (long long)parent);
            std::string folder;
            if (catalogue_folder_path(catalogue.db(), parent, &folder))
                chunk += ",\n\t\t\"path\":\"" + json_escape(folder) + "\"";
        } else {
            chunk += "\n\t\t\"path\":\"" + json_escape(row.text(2)) + "\"";
        }
        out.send(chunk + "\n\t}");
        return true;
    });
    out.send(sent ? "]" : "[]");
    return 200;
}

int handle_json_restore_search(GuiRequest* request) {
    JsonPtr body = parse_json_body(*request);
    RestoreComputer computer;
    std::string contains;
    ChunkedReply out(request->conn);
    // This part is sent for every request. "query" and "LIST" follow only when the request is
    // complete and the catalogue opens, so the page must allow for their absence.
    out.send("{\n\t\"TreeData\":[]");
    if (requestComputer(*request, body.get(), &computer) && json_text(body.get(), "contains", &contains)) {
        Catalogue catalogue(computer.catalogue);
        if (catalogue.open()) {
            // The "query" member shows the pattern made from the search text, while the search
            // itself is given the text as it came.
            out.send(",\n\t\"query\":\"" + json_escape(like_contains_pattern(contains)) + "\",\n\t\"LIST\":\n\t[");
            int sent = 0;
            catalogue_search_entries(catalogue.db(), contains, [&](const QueryRow& row) {
                std::string full;
                // Rows without a usable path are passed over before `sent` is raised, which keeps
                // the commas right.
                if (!hitPath(catalogue.db(), row, &full)) return true;
                std::string chunk = sent++ ? ",{" : "\n\t{";
                chunk += "\n\t\t\"name\":\"" + json_escape(row.text(0)) + "\",";
                chunk += strFormat("\n\t\t\"type\":\"%d\",", (int)row.number(2));
                chunk += "\n\t\t\"path\":\"" + json_escape(full) + "\"";
                out.send(chunk + "\n\t}");
                return true;
            });
            out.send("\n\t]");
        }
    }
    out.send("\n}");
    return 200;
}

int handle_json_restore_disk_image_search(GuiRequest* request) {
    const GuiSettings& s = *request->snapshot;
    JsonPtr body = parse_json_body(*request);
    RestoreComputer computer;
    std::string text;
    bool named = body && json_text(body.get(), "computer", &text);
    ChunkedReply out(request->conn);
    // The text is split here without resolve_restore_computer, because the suggested location is
    // sent even when the computer cannot be resolved. Without an '@' the whole text counts as the
    // computer and the domain stays empty.
    size_t at = text.find('@');
    std::string computerPart = text.substr(0, at);
    std::string domainPart = at == std::string::npos ? std::string() : text.substr(at + 1);
    out.send("{\n\t\"defaultLocation\":\"" +
             json_escape(strFormat("Restore/%s/%s/%s/%s/%s/", s.brand.c_str(), s.account.c_str(),
                                   domainPart.c_str(), computerPart.c_str(), nowStamp().c_str())) +
             "\",");
    out.send("\n\t\"images\":[");
    // A computer that is missing or does not resolve leaves "images" empty; the reply is still
    // complete JSON.
    if (named && resolve_restore_computer(s, text, &computer)) {
        Catalogue catalogue(computer.catalogue);
        int sent = 0;
        catalogue_disk_images(catalogue.db(), [&](const QueryRow& row) {
            std::string full;
            if (!hitPath(catalogue.db(), row, &full)) return true;
            std::string name = row.text(0);
            int type = (int)row.number(2);
            // Column 4 of the image row is the id under which its versions are found. Each version
            // becomes one entry, so an image stored three times gives three entries with equal
            // name and path, told apart by size and dates. An image without versions gives none.
            catalogue_file_versions(catalogue.db(), row.number(4), [&](const QueryRow& version) {
                int64_t bytes = version.number(0);
                std::string chunk = sent++ ? ",{" : "\n\t{";
                chunk += "\n\t\t\"name\":\"" + json_escape(name) + "\",";
                chunk += strFormat("\n\t\t\"type\":\"%d\",", type);
                chunk += "\n\t\t\"path\":\"" + json_escape(full) + "\",";
                chunk += "\n\t\t\"bytes\":\"" + json_escape(formatSize(&s, (uint64_t)bytes)) + "\",";
                // The size is a bare number here, under "rawbytes"; the file listings send it as
                // quoted text under "raw_bytes".
                chunk += strFormat("\n\t\t\"rawbytes\":%lld,", (long long)bytes);
                chunk += "\n\t\t\"date\":\"" + gui_date_text(version.number(1), false) + "\",";
                chunk += "\n\t\t\"BackupDate\":\"" + gui_date_text(version.number(2), false) + "\"";
                out.send(chunk + "\n\t}");
                return true;
            });
            return true;
        });
    }
    out.send("\n\t]\n}");
    return 200;
}
