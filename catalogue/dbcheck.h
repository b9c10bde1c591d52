// Checks of database files that came from elsewhere (a vault) before they
// take the place of the installation's own.
#pragma once

#include <string>

// Opens the file read-only, without following a link, in defensive mode
// with untrusted schema code, and runs SQLite's quick check. 0 when the
// file is a database that passes; else SQLite's code, or -1 when the check
// reported damage (*why then says what SQLite found).
int quickCheckForeignDatabase(const char* path, std::string* why);
