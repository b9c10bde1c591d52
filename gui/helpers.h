// The small routines every GUI handler shares: form variables and JSON
// bodies, replies that never cut a JSON text, the JSON field writers of the
// hand-built replies, the escape of setting texts, size texts, the GUI's
// connection to status.db, tokens' random text, and the checks on values
// that travel on to the engine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <cjson/cJSON.h>

#include "gui/gui_int.h"

struct DbHandle;
struct GuiSettings;
struct EngineFigures;

// ---- Request bodies --------------------------------------------------------------
// The form variable `name` of the body (name=value pairs joined by "&";
// the GUI sends every value as the hex digits of its bytes): its decoded
// text, cut at its first NUL, an odd last digit ignored. False when the
// variable is missing or empty.
bool request_var(const GuiRequest& request, const char* name, std::string* value);
// The same variable read as a decimal number (its leading digits, a number
// beyond an int held at INT_MAX or INT_MIN): false, and *value unchanged,
// when it is missing or not a number.
bool request_number(const GuiRequest& request, const char* name, int* value);

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;
// The body as one JSON document; null when it is not one.
JsonPtr parse_json_body(const GuiRequest& request);
// Members of a JSON object (names matched ignoring case). Each is false, and
// the output unchanged, when the member is missing or of another type.
// Numbers are taken as integers; texts are cut at 32,767 bytes.
bool json_number(const cJSON* object, const char* name, int* value);
bool json_number64(const cJSON* object, const char* name, int64_t* value);
bool json_text(const cJSON* object, const char* name, std::string* value);

// ---- Replies ----------------------------------------------------------------------
// The text as the request's reply: copied into the reply buffer when it
// fits, otherwise sent at once as a chunked reply (the buffer stays empty),
// so that a long JSON text is never cut.
void reply_text(GuiRequest* request, std::string_view text);
// "\n" followed by the object in cJSON's formatted print, as reply_text.
void reply_json(GuiRequest* request, const cJSON* object);
// "\n" and the object {"response": response, "detail": detail} (no
// detail when it is null), as reply_json.
void reply_response(GuiRequest* request, const char* response, const char* detail = nullptr);
// cJSON's formatted print of the object ("" when memory is short).
std::string print_json(const cJSON* object);

// The fields of the hand-built JSON replies, each followed by `separator`
// (null for none): "name":value or "name":"text". append_json_text passes
// the value through json_escape; append_json_setting_text through
// escape_setting_text.
void append_json_int(std::string* out, const char* name, int32_t value, const char* separator);
void append_json_uint(std::string* out, const char* name, uint32_t value, const char* separator);
void append_json_u64(std::string* out, const char* name, uint64_t value, const char* separator);
void append_json_text(std::string* out, const char* name, std::string_view value, const char* separator);
void append_json_setting_text(std::string* out, const char* name, std::string_view value,
                              const char* separator);

// The setting-text escape of the GUI: '"', '/' and '\' behind a backslash,
// backspace, tab, line feed, form feed and carriage return as \b \t \n \f
// \r, every other byte as it is. Values put into cJSON strings this way are
// escaped twice on the wire (the GUI pages undo both).
std::string escape_setting_text(std::string_view text);

// "%lld bytes", "%lld KB", "%lld.%01lld MB" or "%lld.%02lld GB" (units of
// 1,024; the fraction rounded half up, carried into the whole part when it
// rounds up to a whole unit).
std::string format_size_1024(int64_t bytes);

// ---- Tokens ------------------------------------------------------------------------
// n characters of [0-9A-Za-z] from the system's cryptographic generator;
// empty when the generator fails.
std::string random_token(size_t n);

// Whether two secrets are equal byte for byte, in a time that does not
// depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

// Overwrites a secret's bytes and empties it.
void forget_secret(std::string* secret);

// ---- status.db ----------------------------------------------------------------------
// Opens status.db read-only into the handle, never creating it: 0 when
// open, 1 when no file is at the path, else the SQLite code. The GUI's
// shared handle (gui_status_db) is opened once and then kept open; a
// mutex makes concurrent first uses open it once.
int open_status_db(const std::string& path, DbHandle* handle);

// ---- The engine ----------------------------------------------------------------------
// Whether this installation's engine (the settings' engine name) runs now;
// its figures when asked.
bool engine_running(const GuiSettings& settings, EngineFigures* figures = nullptr);
// A value may travel to the engine as one word of its command line: no
// double quote, carriage return or line feed (the engine's own option
// files and the restore list are line- and quote-delimited).
bool is_engine_word_safe(std::string_view value);
