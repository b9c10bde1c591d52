// Text, memory and encoding helpers shared by all engine code.
//
// All text is narrow UTF-8. Formats may be written in the code base's wide
// style ("%ls"); the format helpers rewrite it to "%s" first.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Allocation -----------------------------------------------------------
// Plain zero-filled blocks for code that ports byte buffers; free them with
// globalFree. A failure logs the Fatal Error line with the size asked for
// (which sets the run's fatal flag) and returns null.
void* globalAlloc(size_t size);
void* allocMemory(size_t size);
// count × size, refused (as a failed allocation) when the product overflows.
void* allocArray(size_t count, size_t elementSize);
// Keeps the contents; on failure returns null with errno set, and the old
// block stays valid and owned by the caller.
void* globalRealloc(void* block, size_t newSize);
void globalFree(void* block);
void freeMemory(void* block);

// ---- Formatting -----------------------------------------------------------
// A copy of the format with every "%ls" turned into "%s" (texts are narrow
// UTF-8 everywhere; "%ls" is the code base's wide spelling of a text).
std::string rewriteWideFormat(const char* format);

// vsnprintf after the rewrite; returns the length that would have been
// written.
int formatText(char* buffer, size_t size, const char* format, ...);
int formatTextV(char* buffer, size_t size, const char* format, va_list args);
// The same behaviour under the names other callers use.
int formatString(char* buffer, size_t size, const char* format, ...);
int formatTextNarrow(char* buffer, size_t size, const char* format, ...);
// printf to standard output after the rewrite; the count written.
int printConsole(const char* format, ...);

// The same into a std::string.
std::string strFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string strFormatV(const char* format, va_list args);

// The system's error number as the messages name a cause: "system error 13
// (Permission denied)".
std::string systemErrorText(int error);

// A count of bytes as the messages show it: "512 bytes", "12 KB", "3.4 MB",
// "1.25 GB", in units of 1,024 (powersOfTwo) or 1,000. The unit is chosen
// before the rounding: 999,999,999 bytes read as 1000.0 MB.
std::string byteCountText(uint64_t bytes, bool powersOfTwo);

// ---- Fixed-buffer text copies ----------------------------------------------
// For code that fills fixed byte fields. Each writes within `size` bytes of
// the destination, whatever the source.
size_t textLength(const char* text);  // 0 for null
// ASCII case-insensitive comparison of at most n bytes; 0 when equal.
int compareTextNoCase(const char* a, const char* b, size_t n);
// Copies at most size-1 bytes, always terminated; returns the source length.
size_t copyText(char* destination, size_t size, const char* source);
// At most count bytes of the source and at most size-1 bytes, terminated.
void copyTextN(char* destination, size_t size, const char* source, size_t count);
// Appends what fits of the source to the terminated text in a destination of
// size bytes; always terminated.
void appendText(char* destination, size_t size, const char* source);
// The source with its terminator when shorter than size; otherwise its first
// size bytes, unterminated (fixed-width fields).
void copyTextBounded(char* destination, size_t size, const char* source);
// Copies count bytes when they fit the destination: 0. Copies nothing and
// returns ERANGE when they do not, EINVAL for a null pointer.
int copyMemory(void* destination, size_t destinationSize, const void* source, size_t count);

// ---- Conversions and encoders ---------------------------------------------
// Plain copies on this platform (texts are UTF-8 either way): 0, or 12 after
// the Debug line when memory is short. A null text gives an empty copy.
int UTF8ToUnicode(const char* text, std::string* out);
int UnicodeToUTF8(const char* text, std::string* out);

// Bytes outside ! ( ) * - . / 0-9 A-Z _ a-z ~ become "%XX" (upper case).
std::string percentEncode(std::string_view text);
// "%" and two hex digits (either case) become that byte; anything else, a
// stray "%" included, is copied.
std::string percentDecode(std::string_view text);

// True (offset -1) for well-formed UTF-8, else false with the offset of the
// lead byte of the first bad sequence. A null text is valid. Overlong forms
// are accepted; encoded UTF-16 surrogates (ED A0..BF) are not.
bool isValidUTF8(std::string_view text, int64_t* offset);
bool isValidUTF8(const char* text, int64_t* offset);
// The length of the well-formed UTF-8 character at text[at] (1 for ASCII,
// else 2 to 4), or 0 when the bytes there are none: a stray or missing
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF.
// Stricter than isValidUTF8, for what a lenient reader could take for
// another character (JSON for a browser, a log's line).
size_t wellFormedUTF8Length(std::string_view text, size_t at);

// A text that may serve as one folder name: not empty, not "." or "..",
// no "/" and no control character.
bool isPlainName(const std::string& name);

// "&", "<" and ">" as HTML entities: file names and other outside text must
// not become markup in a log that the GUI shows.
std::string escapeHtml(std::string_view text);
// The text on one line: each CR and LF becomes a blank (a server's text
// printed or logged must not start lines of its own).
std::string withoutLineBreaks(std::string_view text);

// How a log writes what it quotes (names, outside text, a message's text):
// each byte a reader could take for more than a plain character becomes
// \xNN, upper-case hex, one per byte. Always escaped: the ASCII control
// characters (but the tab and the closing line ends of a message's text,
// withinOneLogLine), the C1 controls U+0080 to U+009F (U+0085 ends a line
// for some readers), the line and paragraph separators U+2028 and U+2029,
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069: they turn the direction the rest of a line is shown
// in), and each byte of what is not well-formed UTF-8 (a name that is not
// UTF-8, an overlong form), so that what a log writes is well-formed
// UTF-8. Every other character is written as it is.
//
// Outside text (a settings key or value, a selection line, a path from a
// vault or the portal) as a message quotes it: at most `limit` bytes of it,
// never splitting a UTF-8 character, escaped as above with the tab and the
// backslash too, and, when cut, "..." and the whole length in bytes.
// A file taken by mistake, or a key of 20,000 characters, never reaches a
// log whole.
constexpr size_t QUOTED_INPUT_LIMIT = 64;
std::string quotedInput(std::string_view text, size_t limit = QUOTED_INPUT_LIMIT);
// A file's own name, or a path of such names (catalogued, scanned, walked
// or listed by a vault), as the log writes it: whole, escaped as above
// with the tab and the backslash too. A file named
// "x\nFatal Error: ..." (or with U+2028 or U+0085 in place of the line
// feed) then writes no line of its own into the run log, and no terminal
// escape or direction mark reaches whoever reads the log. Only for the
// text of a message: the name itself (what a database, a restore or a path
// uses) stays as it is. A null name is empty.
std::string loggedName(std::string_view name);
std::string loggedName(const char* name);
// A message's text on one line of the log, escaped as above, except the
// tab and the backslash, and the line ends that close the text (a few of
// the system's own Debug texts end in one).
std::string withinOneLogLine(std::string_view text);

// true and *value when the whole text is a signed 64-bit decimal number
// (digits with an optional leading "-"; no blanks, no "+").
bool parseDecimalInt64(std::string_view text, int64_t* value);
// The number of decimal digits of n (1 for 0): the width of a counter.
int decimalDigits(uint64_t n);

// Two upper-case hex digits per byte.
std::string hexEncode(const void* bytes, size_t length);
std::string hexEncode(std::string_view bytes);
// One byte per two characters; a character that is not a hex digit counts as
// 0, and an odd last character is the high half of a last byte.
std::string hexDecode(std::string_view text);

// 32 upper-case hex digits from the system's cryptographic generator.
// Buffer form: needs size >= 33; 1 on success, 0 with the destination
// cleared when it is too small or the generator fails.
int randomHex32(char* destination, size_t size);
std::string randomHex32();  // empty when the generator fails

// Base64 of a buffer in lines of 72 characters, each ended by "\r\n"
// (nothing for an empty buffer).
std::string base64EncodeLines(const void* bytes, size_t length);
// Base64 of a file, lines of 72 characters, each ended by "\r\n".
// 0, -1 source cannot be opened, -2 target cannot be created, -3 read or
// write error.
int base64EncodeFile(const char* sourcePath, const char* targetPath);

// Code points to UTF-8; "?" for each that is not a Unicode scalar value.
std::string wideToMultiByte(std::wstring_view text);
// UTF-16 bytes to UTF-8, up to the first zero unit or the end. The
// byte-order mark (FF FE little-endian, FE FF big-endian) is dropped;
// without one the units are read little-endian. Surrogate pairs are joined;
// a lone surrogate becomes "?".
std::string utf16ToUTF8(const void* bytes, size_t length);
// UTF-8 to UTF-16 little-endian bytes, optionally after the mark FF FE; a
// byte that starts no valid sequence becomes "?".
std::string utf8ToUTF16LE(std::string_view text, bool withByteOrderMark);

// ---- NameList ---------------------------------------------------------------
// A listing: names with a 64-bit value each (sizes). "." and ".." and the
// empty name are never stored. count == names.size() == values.size().
struct NameList {
    uint64_t count = 0;
    std::vector<std::string> names;
    std::vector<uint64_t> values;
};

void initNameList(NameList* list);
void freeNameList(NameList* list);
// 0; 255 growing the names failed, 254 copying the name failed, 253 growing
// the values failed; the list is unchanged on failure.
int addToNameList(NameList* list, const char* name, uint64_t value);
// Room for n more entries without reallocating: 0, 255 or 253.
int reserveNameList(NameList* list, uint64_t n);
// Adds after a reserve: 0, or -2 after the Debug line when memory is short.
int appendToNameList(NameList* list, const char* name, uint64_t value);

// ---- FormBody -------------------------------------------------------------
// A form-encoded post body: name=value pairs joined by "&". Values are never
// percent-encoded: they go raw, or as upper-case hex of their bytes when the
// hex flag is set; an empty or missing value is sent as one blank. The body
// never grows beyond capacity-1 bytes (the pair is cut).
struct FormBody {
    std::string text;
};

// 1 when the whole pair fitted, 0 when it was cut.
int appendFormText(FormBody* body, size_t capacity, const char* name, const char* value, int hex);
int appendFormWideText(FormBody* body, size_t capacity, const char* name, const char* value, int hex);
int appendFormInt(FormBody* body, size_t capacity, const char* name, int32_t value, int hex);
int appendFormDouble(FormBody* body, size_t capacity, const char* name, double value, int hex);
int appendFormUInt64(FormBody* body, size_t capacity, const char* name, uint64_t value, int hex);
