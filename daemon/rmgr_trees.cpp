// The bodies of the management portal's tree and search commands: JSON
// written by hand in the layout the portal reads, from the catalogue opened
// read-only for the command.
#include <string>

#include "catalogue/gui_browse_sql.h"
#include "catalogue/gui_sql.h"
#include "catalogue/progress_texts.h"
#include "catalogue/sqldb.h"
#include "daemon/helpers.h"
#include "daemon/rmgr_int.h"
#include "foundation/context.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

namespace {

constexpr long DEFAULT_LIST_LIMIT = 1500;
constexpr const char* TRUNCATED_WARNING =
    "\n\t\"warning\":\"There are too many files/folders to display, so this list is truncated.\",";

std::string local_date(int64_t ticks) {
    FileTime local = 0;
    utc_ticks_to_local((FileTime)ticks, &local);
    SystemTime t;
    FileTimeToSystemTime(&local, &t);
    return strFormat("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// "folder/name", without a second "/" when the folder ends in one.
std::string joined(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// One member line of a search match: level-2 indent, key and value.
void member(std::string* out, const char* key, const std::string& value, bool last = false) {
    *out += strFormat("\n\t\t\"%s\":\"%s\"%s", key, json_escape(value).c_str(), last ? "" : ",");
}

struct DbCloser {
    DbHandle* handle;
    ~DbCloser() { closeDbHandle(handle); }
};

}  // namespace

std::string rmgr_fsdb_search(const EngineContext& s, const std::string& text, long limit) {
    DbHandle db;
    if (openDbReadOnly(&db, (s.path + "/fs.db").c_str()) != 0) return std::string();
    DbCloser closer{&db};
    const uint64_t most = limit > 0 ? (uint64_t)limit : DEFAULT_LIST_LIMIT;

    uint64_t total = 0;
    catalogue_search_names(db.connection, text, [&](const QueryRow&) { return ++total, true; });
    std::string body = strFormat("\n\t\"totalMatches\":%llu,", (unsigned long long)total);
    if (most < total) body += TRUNCATED_WARNING;
    body += strFormat("\n\t\"query\":\"%s\",", json_escape("%" + text + "%").c_str());
    body += "\n\t\"LIST\":\n\t[";

    uint64_t counted = 0, listed = 0;
    catalogue_search_names(db.connection, text, [&](const QueryRow& row) {
        int64_t type = row.number(1);
        if (type == 0 || type == 1) {
            body += listed++ ? ",\n\t{" : "\n\t{";
            member(&body, "name", row.text(0));
            member(&body, "type", strFormat("%lld", (long long)type), false);
            if (type == 0) {
                member(&body, "path", row.text(2), true);
            } else {
                std::string parent;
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
        return ++counted < most;
    });
    body += "\n\t]";
    return body;
}
