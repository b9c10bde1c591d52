// The table of the settings file's keys, shared by the reader, the
// writer, the "-dump" listing and the GUI's setters (settings.cpp). One
// row per key says all there is to know about it; a new setting is one
// row in settings_keys.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/engine_settings.h"
#include "foundation/settings.h"

namespace settingkeys {

// Every row's value lives in the settings record (EngineSettings): the
// reader, the defaults, the writer and the GUI's setters work on that alone.

// How the reader takes a key's value.
enum ValueKind {
    V_NUMBER,      // the leading decimal number
    V_TEXT,        // one line, cut to the text limit
    V_PATH,        // as V_TEXT, and a drive letter gets the long-path prefix
    V_SHORT_TEXT,  // one line, cut to 512 bytes
    V_IGNORED,     // accepted and dropped
    V_SPECIAL,     // the row's own `apply`
};

// The sections of the written file, in the order they are written.
enum Section { S_NONE, S_ALERTS, S_BACKUP, S_EMAIL, S_LOGS, S_SCHEDULE, S_USER, S_RESTORE, S_EXPERT };

// When the writer writes a key.
enum WriteRule {
    W_NEVER,
    W_ALWAYS,
    W_IF_SET,               // not 0, not empty
    W_IF_ZERO,              // only a 0 (a missing key reads back as the default)
    W_IF_POSITIVE,
    W_UNLESS_DEFAULT,       // anything but the default, 0 and empty too
    W_SET_UNLESS_DEFAULT,   // set, and not the default
};

// What a settings file from a vault may do with a key. Whoever can write
// a vault can put a settings file into its upgrade folder, so only the
// settings that shape when and how backups run take its values, and those
// that say how much history is kept move only towards more of it; every
// other key keeps the installed value.
enum VaultRule {
    VAULT_KEEPS_INSTALLED,  // the installed value stays (the default)
    VAULT_ANY,              // any value the reader accepts
    VAULT_RAISE,            // only upwards
    VAULT_RAISE_ZERO_MOST,  // only upwards, 0 counting as no limit (above all others)
    VAULT_LOWER,            // only downwards
};

struct KeyDef;

// One value the reader takes for a row: the settings it goes into, the
// row, the value as the file gave it, the error count and the file (for
// messages).
struct KeyInput {
    EngineSettings* ctx;
    const KeyDef& def;
    const std::string& value;
    int* errors;
    const char* path;
};

// Stores an odd key's value. 1 when stored (bad values count in *errors
// and leave a message naming `path`); 0 when the key is refused as unknown.
using ApplyFn = int (*)(const KeyInput& in);
// The written text of an odd key's value ("" for one that is not set).
using FormatFn = std::string (*)(const EngineSettings* ctx);

struct WriteAt {
    Section section = S_NONE;
    int rank = 0;  // the order of keys in the file, sections included
    WriteRule rule = W_NEVER;
};

struct DumpAt {
    const char* label = nullptr;  // null: not listed
    int rank = 0;                 // the order of lines, the run's facts included
};

// Up to three values the GUI posts for one key (a time is an hour and a
// minute, a date three numbers).
constexpr int GUI_VALUES_PER_KEY = 3;

struct KeyDef {
    const char* name;  // the key, as written; the reader takes abbreviations
    ValueKind kind = V_IGNORED;
    int EngineSettings::*number = nullptr;       // where a number lives
    std::string EngineSettings::*text = nullptr;  // where a text lives
    uint64_t EngineSettings::*bytes = nullptr;    // where a size lives that the file gives in megabytes
    ApplyFn apply = nullptr;                     // V_SPECIAL: the parse
    FormatFn format = nullptr;                   // an odd value's written text
    bool wholeKey = false;  // match when the file key begins with the table key
    int numberDefault = 0;
    // The values the number may take (in megabytes for a size): those the
    // engine can compute with. Unset, any int (a switch or a code).
    NumberRange range = {};
    const char* textDefault = nullptr;
    void (*setDefault)(EngineSettings* ctx) = nullptr;  // an odd default
    WriteAt write = {};
    DumpAt dump = {};
    // Decides what runs as root or whom the engine trusts: neither a
    // vault's settings file nor the management portal may change it.
    bool isProtected = false;
    bool secret = false;  // shown as "(redacted)" in a support parcel
    VaultRule fromVault = VAULT_KEEPS_INSTALLED;
    GuiSetting gui[GUI_VALUES_PER_KEY] = {};
};

// The keys in the order a file key is tried; the first match wins.
extern const KeyDef keyTable[];
extern const size_t keyTableSize;

// The leading decimal number of a value, 0 when there is none.
int leadingNumber(const char* value);
// The leading decimal number of the value, with a Warning that names what
// was taken when the value holds more than the number ("1,000", "30 days",
// a number past what an int holds) or no number at all.
int takenNumber(const KeyInput& in);
// Counts a bad value, logs it against the file and notes it in the
// settings (a refused value).
void syntaxError(const KeyInput& in, const std::string& detail);
// Logs a Warning against the file and notes it in the settings (a value
// taken otherwise than written).
void settingWarning(const KeyInput& in, const std::string& detail);
// Whether the row's value is a number (or a size): it has a range.
bool takesNumber(const KeyDef& def);
// Stores a number into the row's field when its range takes it (a clamping
// range keeps the nearest end; a range whose top holds every larger value
// keeps the top, with a Warning). A number outside is counted and logged
// with `refused` (the system's own text for the row; null: one that names
// the key and the range), and the field takes `fallback`. 1.
int storeNumber(const KeyInput& in, long long number, int fallback, const char* refused);
// Cuts a text to at most `limit` bytes without splitting a UTF-8 character.
std::string cutText(const std::string& text, size_t limit);
bool holdsLineBreak(const std::string& text);
// The UTF-8 character that starts at `text[i]`, for messages.
std::string characterAt(const std::string& text, size_t i);

constexpr size_t kTextMax = TEXT_LIMIT - 1;  // a 32,767-byte buffer holds this many bytes
constexpr size_t kShortTextMax = 512;        // smtp_host and smtp_user are 513-byte fields
constexpr size_t kFillerMax = 511;           // the key material's last byte is always 0

}  // namespace settingkeys
