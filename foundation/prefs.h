// The prefs file <name>.prefs: one JSON object shared by the engine and the
// daemon (the engine's keys "TCPPort" and "Upgraded", the daemon's own keys
// beside them). Keys are matched without regard to case. Every call reads
// the whole file; every change rewrites it whole, atomically (mode 0600),
// under an exclusive flock on "<path>.lock" so that two writers never lose
// each other's keys.
#pragma once

#include <cstddef>
#include <string>

struct cJSON;

// The parsed object (free it with cJSON_Delete), or null when the file
// cannot be read or does not hold a JSON object.
cJSON* prefsLoad(const char* path);

// Prints the object formatted and replaces the file with it: 0, or -1 when
// it could not be printed or written (the old file then stays whole).
int prefsSave(const cJSON* object, const char* path);

// Set one key, keeping every other key: 0, or -1 when the file could not be
// locked or written. A missing or unparsable file starts an empty object.
int prefsSetString(const char* key, const char* text, const char* path);
int prefsSetInt(const char* key, int value, const char* path);

// Several keys set in one read-modify-write under the lock: either all of
// them reach the file or none does. 0, or -1 as above.
struct PrefsEntry {
    const char* key;
    const char* text;  // a string value, or null for the number below
    int number;
};
int prefsSetEntries(const PrefsEntry* entries, size_t count, const char* path);

// The key's integer, 0 when the file or the key is missing.
int prefsGetInt(const char* key, const char* path);
// The same with presence: 1 and *value set when the key holds a number (or
// a boolean), else 0 and *value untouched.
int prefsGetInt(const char* key, const char* path, int* value);
// 1 and *text set when the key holds a string, else 0.
int prefsGetString(const char* key, const char* path, std::string* text);
