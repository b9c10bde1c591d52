#include "catalogue/dbcheck.h"

#include <sqlite3.h>

#include <memory>

#include "catalogue/sqldb_int.h"

namespace {

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// A file from a vault may hold anything: no view or trigger of it runs
// functions with side effects, and it cannot corrupt itself on purpose.
void makeDefensive(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

}  // namespace

int quickCheckForeignDatabase(const char* path, std::string* why) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    std::unique_ptr<sqlite3, ConnectionCloser> db(raw);
    if (rc != SQLITE_OK) {
        *why = raw ? sqlite3_errmsg(raw) : "cannot be opened";
        return rc;
    }
    makeDefensive(raw);
    SqlStatement check(raw, "PRAGMA quick_check;");
    std::string findings;
    while ((rc = check.step()) == SQLITE_ROW) {
        std::string line = check.text(0);
        if (line == "ok") continue;
        if (!findings.empty()) findings += "; ";
        findings += line;
    }
    if (rc != SQLITE_DONE) {
        *why = sqlite3_errmsg(raw);
        return rc;
    }
    if (!findings.empty()) {
        *why = findings;
        return -1;
    }
    return 0;
}
