/*
 * Formats, copies, converts and escapes text for the rest of the program, and holds the small
 * allocation, name-list and form-body helpers that go with it. The formatting calls first pass
 * their format through rewriteWideFormat, so "%ls" and "%s" both take narrow text. Log output runs
 * through appendEscaped, which relies on wellFormedUTF8Length to tell whole characters from stray
 * bytes; quotedInput, loggedName and withinOneLogLine differ in what they cut, keep or escape. The
 * encoders return new strings, while the fixed-buffer copies write within the size they are given.
 * Apart from the lists, form bodies and buffers a caller passes in, the functions here share no
 * changing state of their own, and failures come back as return codes or empty strings.
 */
#include "foundation/text.h"

#include "foundation/platform.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "foundation/logger.h"
#include "foundation/platform.h"

// Turns each "%ls" into "%s", because the arguments are char text and the C library would read
// them as wchar_t otherwise. Only these three characters in a row match: "%10ls", with a width
// between, goes through as it is.
std::string rewriteWideFormat(const char* format) {
    std::string out;
    if (!format) return out;
    for (const char* p = format; *p; p++) {
        if (p[0] == '%' && p[1] == 'l' && p[2] == 's') {
            out += "%s";
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

// Returns what vsnprintf returns: the length the whole text needs, not what fitted, so a result of
// size or more means the text was cut. A null format returns 0 and leaves the buffer as it was.
// The args are used up by the call; the caller still has to end them.
int formatTextV(char* buffer, size_t size, const char* format, va_list args) {
    if (!format) return 0;
    std::string rewritten = rewriteWideFormat(format);
    return vsnprintf(buffer, size, rewritten.c_str(), args);
}

int formatText(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatTextV(buffer, size, format, args);
    va_end(args);
    return n;
}

std::string strFormatV(const char* format, va_list args) {
    if (!format) return std::string();
    std::string rewritten = rewriteWideFormat(format);
    // The first vsnprintf uses up the list it is given, so it works on a copy and args stays fresh
    // for a second pass over a long text.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, rewritten.c_str(), copy);
    va_end(copy);
    if (n < 0) return std::string();
    // Strictly less, as the terminator needs a byte too: 511 characters fit the 512-byte array,
    // while 512 go to the heap buffer of 513 bytes.
    if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
    std::vector<char> big((size_t)n + 1);
    vsnprintf(big.data(), big.size(), rewritten.c_str(), args);
    return std::string(big.data(), (size_t)n);
}

std::string strFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = strFormatV(format, args);
    va_end(args);
    return s;
}

// Takes the error number as an argument, so a caller passes errno before another library call can
// change it.
std::string systemErrorText(int error) {
    return strFormat("system error %d (%s)", error, strerror(error));
}

namespace {

// Value in tenths or hundredths of the unit, rounded to the nearest (halves
// up); 128-bit so that the scaling cannot overflow.
unsigned long long roundedUnits(uint64_t bytes, unsigned scale, uint64_t unit) {
    // Adding half a unit before the division rounds to the nearest: 1,550,000 bytes in tenths of
    // 1,000,000 give (15,500,000 + 500,000) / 1,000,000 = 16, shown as 1.6.
    unsigned __int128 v = (unsigned __int128)bytes * scale + unit / 2;
    return (unsigned long long)(v / unit);
}

}  // namespace

// KB are whole and cut off, while MB and GB are rounded to one and two decimals: in powers of two,
// 1,536 bytes read "1 KB", and 1,572,864 bytes read "1.5 MB". The unit names are the same for both
// bases, so the text alone does not tell which was used.
std::string byteCountText(uint64_t bytes, bool powersOfTwo) {
    using ull = unsigned long long;
    uint64_t base = powersOfTwo ? 1024 : 1000;
    uint64_t base2 = base * base, base3 = base2 * base;
    if (bytes < base) return strFormat("%llu bytes", (ull)bytes);
    if (bytes < base2) return strFormat("%llu KB", (ull)(bytes / base));
    if (bytes < base3) {
        ull tenths = roundedUnits(bytes, 10, base2);
        return strFormat("%llu.%01llu MB", tenths / 10, tenths % 10);
    }
    ull hundredths = roundedUnits(bytes, 100, base3);
    return strFormat("%llu.%02llu GB", hundredths / 100, hundredths % 100);
}

int formatString(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatTextV(buffer, size, format, args);
    va_end(args);
    return n;
}

int formatTextNarrow(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatTextV(buffer, size, format, args);
    va_end(args);
    return n;
}

// Unlike the buffer formatters, a failed print counts as 0 characters, so callers never see a
// negative result.
int printConsole(const char* format, ...) {
    if (!format) return 0;
    std::string rewritten = rewriteWideFormat(format);
    va_list args;
    va_start(args, format);
    int n = vprintf(rewritten.c_str(), args);
    va_end(args);
    return n < 0 ? 0 : n;
}

// ---- Allocation -----------------------------------------------------------

void* globalAlloc(size_t size) {
    // A zero-byte request still gets a block of its own, as callers test the
    // pointer for success.
    void* block = calloc(size ? size : 1, 1);
    if (!block) logMessage(nullptr, LOG_FATAL, "Global memory allocation failed for %lld bytes", (long long)size);
    return block;
}

// The block comes from calloc, so it starts zeroed; callers may count on that for allocArray too.
void* allocMemory(size_t size) {
    return globalAlloc(size);
}

void* allocArray(size_t count, size_t elementSize) {
    size_t total;
    if (__builtin_mul_overflow(count, elementSize, &total)) {
        // The product does not exist; report the largest size instead of a
        // wrapped small one that would "succeed".
        logMessage(nullptr, LOG_FATAL, "Global memory allocation failed for %lld bytes", (long long)SIZE_MAX);
        // Set after the log call, since logging may itself change errno.
        errno = ENOMEM;
        return nullptr;
    }
    return globalAlloc(total);
}

// Bytes gained by growing are not zeroed, unlike those of a new block. On failure null comes back
// and the old block is still valid and still the caller's to free, so keep the old pointer until
// the result has been checked. A size of 0 asks for one byte, because realloc with 0 may free the
// block.
void* globalRealloc(void* block, size_t newSize) {
    void* grown = realloc(block, newSize ? newSize : 1);
    if (!grown) {
        logMessage(nullptr, LOG_FATAL, "Global memory re-allocation failed for %ld bytes", (long)newSize);
        errno = ENOMEM;
    }
    return grown;
}

void globalFree(void* block) {
    free(block);
}

void freeMemory(void* block) {
    free(block);
}

// ---- Fixed-buffer text copies ----------------------------------------------

size_t textLength(const char* text) {
    return text ? strlen(text) : 0;
}

// Null sorts before any text and equals only another null; two real texts are compared over at
// most n bytes.
int compareTextNoCase(const char* a, const char* b, size_t n) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    return strncasecmp(a, b, n);
}

// Returns the length of the source, not of what was copied, so a result of size or more tells the
// caller the text was cut: "hello" into 4 bytes leaves "hel" and returns 5. The source must be
// terminated, and must not overlap the destination because of the memcpy.
size_t copyText(char* destination, size_t size, const char* source) {
    size_t length = textLength(source);
    if (!destination || size == 0) return length;
    size_t n = length < size - 1 ? length : size - 1;
    if (n) memcpy(destination, source, n);
    destination[n] = '\0';
    return length;
}

void copyTextN(char* destination, size_t size, const char* source, size_t count) {
    if (!destination || size == 0) return;
    // strnlen stops at count, so the source needs no terminator if it holds at least count bytes.
    size_t n = source ? strnlen(source, count) : 0;
    if (n > size - 1) n = size - 1;
    if (n) memcpy(destination, source, n);
    destination[n] = '\0';
}

void appendText(char* destination, size_t size, const char* source) {
    if (!destination || size == 0) return;
    // The search for the end stays within size, so a buffer without a terminator is not read past
    // its end.
    size_t used = strnlen(destination, size);
    if (used == size) {
        // Not terminated within its size: terminate rather than run on.
        destination[size - 1] = '\0';
        return;
    }
    copyText(destination + used, size - used, source);
}

// Fills a fixed field that may be full without a terminator: "abc" into 4 bytes is terminated,
// "abcd" takes all 4 and is not. Readers must bound their reads by the field's size. Bytes after a
// terminator keep their old content.
void copyTextBounded(char* destination, size_t size, const char* source) {
    if (!destination || size == 0) return;
    size_t length = source ? strnlen(source, size) : 0;
    if (length < size) {
        if (length) memcpy(destination, source, length);
        destination[length] = '\0';
    } else {
        memcpy(destination, source, size);
    }
}

// All or nothing: on EINVAL or ERANGE the destination is untouched, with no partial copy. A count
// of 0 succeeds even with null pointers, and memmove allows the two ranges to overlap.
int copyMemory(void* destination, size_t destinationSize, const void* source, size_t count) {
    if (count == 0) return 0;
    if (!destination || !source) return EINVAL;
    if (count > destinationSize) return ERANGE;
    memmove(destination, source, count);
    return 0;
}

// ---- Conversions and encoders ---------------------------------------------

namespace {

// Copies the bytes unchanged, with null read as empty text. Running out of memory becomes the
// return code 12 instead of an exception, so callers must check for 0 before they use the result.
int copyNarrow(const char* what, const char* text, std::string* out) {
    try {
        out->assign(text ? text : "");
    } catch (const std::bad_alloc&) {
        // The text itself stays out of the log: credentials pass through here.
        logMessage(nullptr, LOG_DEBUG, "FAILED %s(%s) to allocate %u bytes ", what, "",
                   (unsigned)(textLength(text) + 1));
        return 12;
    }
    return 0;
}

const char hexDigits[] = "0123456789ABCDEF";

// Returns -1 for a character that is no hex digit; callers either test for it or replace it before
// shifting.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The slash is among the kept characters, so a path keeps its separators: percentEncode turns "a
// b/c" into "a%20b/c". An encoded text therefore cannot stand for a single path segment if it
// holds a slash.
bool keptByPercentEncode(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           strchr("!()*-./_~", c) != nullptr;
}

void appendUTF8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        *out += (char)cp;
    } else if (cp < 0x800) {
        *out += (char)(0xC0 | (cp >> 6));
        *out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += (char)(0xE0 | (cp >> 12));
        *out += (char)(0x80 | ((cp >> 6) & 0x3F));
        *out += (char)(0x80 | (cp & 0x3F));
    } else {
        *out += (char)(0xF0 | (cp >> 18));
        *out += (char)(0x80 | ((cp >> 12) & 0x3F));
        *out += (char)(0x80 | ((cp >> 6) & 0x3F));
        *out += (char)(0x80 | (cp & 0x3F));
    }
}

// The range D800 to DFFF is reserved for the halves of UTF-16 pairs, and 10FFFF is the highest
// code point, so neither a surrogate nor a larger value may be encoded alone.
bool isScalarValue(uint32_t cp) {
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

void appendUTF16LE(std::string* out, uint32_t unit) {
    *out += (char)(unit & 0xFF);
    *out += (char)(unit >> 8);
}

// Decodes one well-formed UTF-8 sequence (shortest form, scalar value) at i;
// returns its length, or 0 when none starts there.
size_t decodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
    unsigned char c = (unsigned char)s[i];
    size_t n;
    uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        unsigned char t = (unsigned char)s[i + k];
        if ((t & 0xC0) != 0x80) return 0;
        v = (v << 6) | (t & 0x3F);
    }
    // The minimum rejects longer forms than needed: E0 80 80 passes the byte checks but decodes to
    // 0, below 0x800.
    if (v < min || !isScalarValue(v)) return 0;
    *cp = v;
    return n;
}

}  // namespace

// Despite the name no conversion takes place: text is held as narrow bytes on both sides, and the
// result equals the input. The name passed on only marks the log line.
int UTF8ToUnicode(const char* text, std::string* out) {
    return copyNarrow("UTF8ToUnicode", text, out);
}

int UnicodeToUTF8(const char* text, std::string* out) {
    return copyNarrow("UnicodeToUTF8", text, out);
}

std::string percentEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    for (unsigned char c : text) {
        if (keptByPercentEncode(c)) {
            out += (char)c;
        } else {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 15];
        }
    }
    return out;
}

// A percent sign without two hex digits after it is kept as text: "100%" and "%4g" come back
// unchanged. A plus sign stays a plus and does not become a space. Decoded bytes are not scanned
// again, so "%2541" gives "%41".
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += (char)(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isPlainName(const std::string& name) {
    return isSafePathText(name, NAME_OUTSIDE);
}

// On failure offset gets the position of the lead byte of the bad sequence, not of the byte inside
// it that broke it; on success it gets -1. Offset may be null.
bool isValidUTF8(std::string_view text, int64_t* offset) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        size_t follow;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC0 && c <= 0xDF) {
            follow = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            follow = 2;
        } else if (c >= 0xF0 && c <= 0xF7) {
            follow = 3;
        } else {
            if (offset) *offset = (int64_t)i;
            return false;
        }
        // i + follow is the index of the last byte of the sequence, so this also keeps the loop
        // and the check below it from reading past a text cut in mid-character.
        bool good = i + follow < text.size();
        for (size_t k = 1; good && k <= follow; k++)
            good = ((unsigned char)text[i + k] & 0xC0) == 0x80;
        // ED followed by A0 or more would encode a surrogate, D800 to DFFF, which UTF-8 does not
        // allow.
        if (good && c == 0xED && (unsigned char)text[i + 1] >= 0xA0) good = false;
        if (!good) {
            if (offset) *offset = (int64_t)i;
            return false;
        }
        i += follow + 1;
    }
    if (offset) *offset = -1;
    return true;
}

bool isValidUTF8(const char* text, int64_t* offset) {
    if (!text) {
        if (offset) *offset = -1;
        return true;
    }
    return isValidUTF8(std::string_view(text), offset);
}

// Returns the length in bytes of the character that starts at the given place, or 0 at the end of
// the text or where none starts. Narrowing the second byte's range settles every special case
// without decoding: E0 and F0 rule out overlong forms, ED rules out surrogates, F4 rules out
// values past 10FFFF. ED A0 80, for one, gives 0, as A0 is above 9F.
size_t wellFormedUTF8Length(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    unsigned char lead = (unsigned char)text[at];
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Written as a subtraction because at is known to be below the size here, so it cannot wrap.
    if (text.size() - at < length) return 0;
    unsigned char second = (unsigned char)text[at + 1];
    if (second < low || second > high) return 0;
    for (size_t k = 2; k < length; k++)
        if (((unsigned char)text[at + k] & 0xC0) != 0x80) return 0;
    return length;
}

std::string hexEncode(const void* bytes, size_t length) {
    std::string out;
    // The string_view overload may pass a null pointer for an empty view; it gives an empty text.
    if (!bytes) return out;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    out.reserve(length * 2);
    for (size_t i = 0; i < length; i++) {
        out += hexDigits[p[i] >> 4];
        out += hexDigits[p[i] & 15];
    }
    return out;
}

// One pass over the input, so the ampersand of an inserted entity is not escaped again: "<" gives
// "&lt;", never "&amp;lt;". Quotation marks pass unchanged, so the result suits element text, not
// attribute values.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Each break character becomes one space, so the length stays the same and a CR LF pair leaves two
// spaces.
std::string withoutLineBreaks(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    return line;
}

namespace {

bool isControlCharacter(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// The code point of the well-formed character of `length` bytes at
// text[at].
uint32_t codePointAt(std::string_view text, size_t at, size_t length) {
    // The shift leaves just the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07
    // for 4. C2 85 gives 2 << 6 | 5 = 0x85, one of the C1 controls. It must not be called for
    // one-byte characters, whose lead byte carries seven payload bits.
    uint32_t value = (unsigned char)text[at] & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; k++) value = value << 6 | ((unsigned char)text[at + k] & 0x3F);
    return value;
}

// Characters past ASCII that a reader of a log may take for a line end, or
// that turn the direction the rest of a line is shown in, so that a name
// could make its line read as another: the C1 controls (U+0085 ends a line
// for some readers), the line and paragraph separators, and the
// bidirectional controls.
bool disguisesTheLine(uint32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendByteEscaped(std::string* out, unsigned char c) {
    out->append(strFormat("\\x%02X", c));
}

// What a text keeps as it is in a log, besides the characters of
// disguisesTheLine and the bytes of what is not well-formed UTF-8, which
// are always escaped.
enum LoggedAs {
    LOGGED_AS_NAME,  // every ASCII control and the backslash escaped too
    LOGGED_AS_LINE,  // every ASCII control but the tab escaped; the backslash kept
};

bool asciiEscaped(unsigned char c, LoggedAs as) {
    switch (as) {
    case LOGGED_AS_NAME: return isControlCharacter(c) || c == '\\';
    case LOGGED_AS_LINE: return isControlCharacter(c) && c != '\t';
    }
    // Reached only by a value outside the enum; escaping is then the cautious answer. The switch
    // has no default, so a compiler can warn when a new value is left out.
    return true;
}

// Appends the text with each byte a reader of the log could take for more
// than a plain character written as \xNN: a name that holds the four
// characters "\x0A" then never reads as one that holds a line feed, and
// the escaped text is well-formed UTF-8 whatever the text was.
void appendEscaped(std::string* out, std::string_view text, LoggedAs as) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            if (asciiEscaped(c, as))
                appendByteEscaped(out, c);
            else
                out->push_back((char)c);
            i++;
            continue;
        }
        size_t length = wellFormedUTF8Length(text, i);
        // Only the one byte is escaped, and the scan resumes at the next, so a good character
        // after a stray byte is still kept whole.
        if (length == 0) {
            appendByteEscaped(out, c);
            i++;
            continue;
        }
        // Decided once for the whole character, so its bytes are escaped together or not at all
        // and no partial sequence reaches the output.
        bool escaped = disguisesTheLine(codePointAt(text, i, length));
        for (size_t k = 0; k < length; k++) {
            if (escaped)
                appendByteEscaped(out, (unsigned char)text[i + k]);
            else
                out->push_back(text[i + k]);
        }
        i += length;
    }
}

}  // namespace

std::string quotedInput(std::string_view text, size_t limit) {
    // The limit counts bytes of the input before escaping, so the output can be longer. The cut
    // moves back to the start of a character: for "a" and a two-byte letter with limit 2, the
    // third byte is a continuation byte, so end goes from 2 to 1 and the result is "a... (3
    // bytes)". The count is that of the whole input.
    size_t end = text.size() <= limit ? text.size() : limit;
    while (end > 0 && end < text.size() && ((unsigned char)text[end] & 0xC0) == 0x80) end--;
    std::string out;
    out.reserve(end + 16);
    appendEscaped(&out, text.substr(0, end), LOGGED_AS_NAME);
    if (end < text.size()) out += strFormat("... (%zu bytes)", text.size());
    return out;
}

std::string loggedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    appendEscaped(&out, name, LOGGED_AS_NAME);
    return out;
}

std::string loggedName(const char* name) {
    return name ? loggedName(std::string_view(name)) : std::string();
}

// Line breaks at the very end are kept as they are, since they end the log line; those before are
// escaped. "a", LF, "b", LF becomes "a\x0Ab" and one real LF.
std::string withinOneLogLine(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
    std::string out;
    out.reserve(text.size());
    appendEscaped(&out, text.substr(0, end), LOGGED_AS_LINE);
    out.append(text.substr(end));
    return out;
}

bool parseDecimalInt64(std::string_view text, int64_t* value) {
    std::string digits(text);
    // The longest value that fits, -9223372036854775808, has 20 characters.
    if (digits.empty() || digits.size() > 20) return false;
    // strtoll would skip leading spaces and take a plus sign; this check refuses both. A lone
    // minus passes here but is refused below, where end has not moved.
    if (!(isdigit((unsigned char)digits[0]) || digits[0] == '-')) return false;
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(digits.c_str(), &end, 10);
    if (errno != 0 || end == digits.c_str() || *end != '\0') return false;
    *value = parsed;
    return true;
}

// Starts at 1 because 0 is written with one digit; 10 takes one division and gives 2.
int decimalDigits(uint64_t n) {
    int digits = 1;
    while (n >= 10) {
        n /= 10;
        digits++;
    }
    return digits;
}

std::string hexEncode(std::string_view bytes) {
    return hexEncode(bytes.data(), bytes.size());
}

// Never fails: a character that is no hex digit counts as 0, and a last digit without a partner is
// the high half of its byte. "4G" gives the byte 40, and "414" gives 41 and 40. A caller that must
// refuse bad input has to check it first.
std::string hexDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 2 + 1);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexValue(text[i]);
        int low = i + 1 < text.size() ? hexValue(text[i + 1]) : 0;
        out += (char)(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
    }
    return out;
}

// Returns 1 on success and 0 on failure. The buffer needs 33 bytes, 32 digits and the terminator;
// the memset both supplies that terminator and leaves an empty text on the later failures.
int randomHex32(char* destination, size_t size) {
    if (!destination || size == 0) return 0;
    memset(destination, 0, size);
    if (size < 33) return 0;
    std::string hex = randomHex32();
    if (hex.empty()) return 0;
    memcpy(destination, hex.data(), 32);
    return 1;
}

// Sixteen random bytes as 32 upper-case hex digits, or an empty string if the generator fails;
// callers must test for empty, as no weaker source is tried.
std::string randomHex32() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
    std::string hex = hexEncode(bytes, sizeof bytes);
    // Wipes the raw bytes from the stack; a plain memset before the return could be optimized
    // away.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return hex;
}

namespace {

const char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Must stay a multiple of 3: otherwise a line in mid-text would end in "=" padding, which belongs
// only at the end of the data.
constexpr size_t base64LineBytes = 54;  // 18 groups: 72 characters a line

// Encodes up to one line and ends it with CR LF. Missing bytes of the last group count as 0 bits
// and show as "=": the single byte 41 gives 16 and 16, then two pads, so "QQ==".
void base64Line(const unsigned char* p, size_t n, std::string* out) {
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16;
        if (i + 1 < n) v |= (uint32_t)p[i + 1] << 8;
        if (i + 2 < n) v |= p[i + 2];
        *out += base64Alphabet[(v >> 18) & 63];
        *out += base64Alphabet[(v >> 12) & 63];
        *out += i + 1 < n ? base64Alphabet[(v >> 6) & 63] : '=';
        *out += i + 2 < n ? base64Alphabet[v & 63] : '=';
    }
    *out += "\r\n";
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

std::string base64EncodeLines(const void* bytes, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    // Four characters for each group of three bytes begun, and two for each line's CR LF: 55 bytes
    // need 76 + 4 = 80, which is exactly their output.
    out.reserve((length + 2) / 3 * 4 + (length / base64LineBytes + 1) * 2);
    for (size_t at = 0; at < length; at += base64LineBytes)
        base64Line(p + at, length - at < base64LineBytes ? length - at : base64LineBytes, &out);
    return out;
}

// Returns 0 on success, -1 for a null path or a source that does not open, -2 for a target that
// does not open, and -3 when reading, writing or closing fails. An existing target is emptied on
// opening, and after -3 it stays behind with whatever was written.
int base64EncodeFile(const char* sourcePath, const char* targetPath) {
    if (!sourcePath || !targetPath) return -1;
    FilePtr source(fopen(sourcePath, "rb"));
    if (!source) return -1;
    FilePtr target(fopen(targetPath, "wb"));
    if (!target) return -2;

    // Whole lines per read, so line breaks fall where a byte-by-byte encoder
    // would put them.
    std::vector<unsigned char> chunk(base64LineBytes * 1024);
    std::string encoded;
    size_t got;
    while ((got = fread(chunk.data(), 1, chunk.size(), source.get())) > 0) {
        encoded = base64EncodeLines(chunk.data(), got);
        if (fwrite(encoded.data(), 1, encoded.size(), target.get()) != encoded.size()) break;
        // A short read means the end of the file or an error. The piece just written may end in
        // padding, so nothing may follow it.
        if (got < chunk.size()) break;
    }
    bool failed = ferror(source.get()) || ferror(target.get());
    // Closed by hand, because buffered data may only reach the disk here and the deleter would
    // drop the error. release() gives up ownership first, so the file is not closed twice.
    if (fclose(target.release()) != 0) failed = true;
    return failed ? -3 : 0;
}

// Takes each wchar_t as a whole code point, as on Linux where it has 32 bits. Surrogates are not
// paired up but, like values past 10FFFF, each become "?".
std::string wideToMultiByte(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        uint32_t cp = (uint32_t)w;
        if (isScalarValue(cp))
            appendUTF8(&out, cp);
        else
            out += '?';
    }
    return out;
}

// Reads little-endian unless a byte order mark says otherwise, and drops the mark. The length is
// in bytes; an odd last byte is ignored, and a zero unit ends the text early. A surrogate without
// its partner becomes "?".
std::string utf16ToUTF8(const void* bytes, size_t length) {
    std::string out;
    if (!bytes) return out;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    size_t units = length / 2;
    bool bigEndian = false;
    size_t i = 0;
    if (units > 0 && p[0] == 0xFE && p[1] == 0xFF) {
        bigEndian = true;
        i = 1;
    } else if (units > 0 && p[0] == 0xFF && p[1] == 0xFE) {
        i = 1;
    }
    auto unitAt = [&](size_t k) -> uint32_t {
        return bigEndian ? ((uint32_t)p[2 * k] << 8) | p[2 * k + 1] : ((uint32_t)p[2 * k + 1] << 8) | p[2 * k];
    };
    out.reserve(units);
    for (; i < units; i++) {
        uint32_t u = unitAt(i);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t next = unitAt(i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra step skips the second half.
                appendUTF8(&out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                i++;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF)
            out += '?';
        else
            appendUTF8(&out, u);
    }
    return out;
}

std::string utf8ToUTF16LE(std::string_view text, bool withByteOrderMark) {
    std::string out;
    // Enough for any input: one UTF-8 byte yields at most two bytes here, and a four-byte
    // character yields four. The last 2 are for the mark.
    out.reserve(text.size() * 2 + 2);
    if (withByteOrderMark) out += "\xFF\xFE";
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        size_t n = decodeUTF8(text, i, &cp);
        if (n == 0) {
            // Each byte that starts no well-formed character gives its own "?", and moving on by
            // one byte keeps the loop from standing still.
            cp = '?';
            n = 1;
        }
        if (cp >= 0x10000) {
            // The reverse of the pairing in utf16ToUTF8: 0x1F600 leaves 0xF600, whose upper ten
            // bits 0x3D give D83D and lower ten 0x200 give DE00.
            cp -= 0x10000;
            appendUTF16LE(&out, 0xD800 + (cp >> 10));
            appendUTF16LE(&out, 0xDC00 + (cp & 0x3FF));
        } else {
            appendUTF16LE(&out, cp);
        }
        i += n;
    }
    return out;
}

// ---- NameList ---------------------------------------------------------------

namespace {

// Directory listings include "." and ".."; leaving them out keeps a walk over the names from
// returning to the same or the parent directory.
bool skippedName(const char* name) {
    return !name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

}  // namespace

void initNameList(NameList* list) {
    if (!list) return;
    list->count = 0;
    list->names = {};
    list->values = {};
}

void freeNameList(NameList* list) {
    initNameList(list);
}

// Keeps names and values parallel: entry i of one belongs to entry i of the other, and count
// equals their size. A skipped name also returns 0, so success does not prove that the list grew.
// The codes tell the failed step: 254 the copy, 255 the name, 253 the value.
int addToNameList(NameList* list, const char* name, uint64_t value) {
    if (skippedName(name)) return 0;
    std::string copy;
    try {
        copy = name;
    } catch (const std::bad_alloc&) {
        return 254;
    }
    // push_back leaves a vector as it was when it throws, so a failure at any
    // step leaves the list unchanged.
    try {
        list->names.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        return 255;
    }
    try {
        list->values.push_back(value);
    } catch (const std::bad_alloc&) {
        // Takes the name back out, or the two vectors would differ in length and later values
        // would sit beside the wrong names.
        list->names.pop_back();
        return 253;
    }
    list->count = list->names.size();
    return 0;
}

// n is the number of further entries, not the total. std::exception is caught because reserve
// throws length_error for an impossible size as well as bad_alloc. A failure leaves the entries
// and count as they were.
int reserveNameList(NameList* list, uint64_t n) {
    try {
        list->names.reserve(list->names.size() + n);
    } catch (const std::exception&) {
        return 255;
    }
    try {
        list->values.reserve(list->values.size() + n);
    } catch (const std::exception&) {
        return 253;
    }
    return 0;
}

int appendToNameList(NameList* list, const char* name, uint64_t value) {
    if (skippedName(name)) return 0;
    // A caller that reserved too few slots still gets a sound list: the
    // vectors grow rather than run past their end.
    if (addToNameList(list, name, value) != 0) {
        logMessage(nullptr, LOG_DEBUG, "RAN OUT OF MEMORY[%lld] [%s] %lld", (long long)list->count, name,
                   (long long)value);
        return -2;
    }
    return 0;
}

// ---- FormBody -------------------------------------------------------------

int appendFormText(FormBody* body, size_t capacity, const char* name, const char* value, int hex) {
    // Adds one name=value pair, with "&" before it unless it is the first. Returns 1 if the pair
    // fitted whole and 0 if it was cut, in which case the cut piece stays in the body. Nothing is
    // percent-encoded here: without hex, a value holding "&" or "=" goes in as it is.
    if (!body) return 0;
    // An empty or null value is sent as one space, which hex turns into "20", so no pair has an
    // empty value.
    std::string text = value && *value ? value : " ";
    if (hex) text = hexEncode(text);
    std::string pair = (body->text.empty() ? "" : "&") + std::string(name ? name : "") + "=" + text;
    // The body lived in a buffer of `capacity` bytes with its terminator.
    size_t room = capacity > body->text.size() + 1 ? capacity - body->text.size() - 1 : 0;
    bool whole = pair.size() <= room;
    body->text.append(pair, 0, whole ? pair.size() : room);
    return whole ? 1 : 0;
}

int appendFormWideText(FormBody* body, size_t capacity, const char* name, const char* value, int hex) {
    return appendFormText(body, capacity, name, value, hex);
}

int appendFormInt(FormBody* body, size_t capacity, const char* name, int32_t value, int hex) {
    // The temporary string lives until the call returns, so its c_str() stays valid throughout.
    return appendFormText(body, capacity, name, strFormat("%d", value).c_str(), hex);
}

int appendFormDouble(FormBody* body, size_t capacity, const char* name, double value, int hex) {
    // Four decimals, so 1.5 is sent as "1.5000"; finer differences are lost.
    return appendFormText(body, capacity, name, strFormat("%0.04f", value).c_str(), hex);
}

int appendFormUInt64(FormBody* body, size_t capacity, const char* name, uint64_t value, int hex) {
    return appendFormText(body, capacity, name, strFormat("%llu", (unsigned long long)value).c_str(), hex);
}
