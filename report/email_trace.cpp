// The SMTP trace of the e-mail transfer, with the credentials left out.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "report/email_int.h"

namespace {

// Turns what libcurl reports about an SMTP transfer into short trace lines or hex dumps.
// smtpTraceWriter receives the dialogue piece by piece: header pieces are split into lines and
// passed through the AUTH filter, then written with a one-character prefix up to level 2 or dumped
// above it. The inAuth flag in the SmtpTrace carries over from one piece to the next, so the
// pieces must come in the order of the dialogue.
const char REDACTED_LINE[] = "[AUTH redacted]";

bool startsWithNoCase(const std::string& line, const char* word) {
    return strncasecmp(line.c_str(), word, strlen(word)) == 0;
}

// The reply that ends an AUTH exchange: anything but a 334 challenge.
bool endsAuth(const std::string& line) {
    return line.size() >= 3 && isdigit((unsigned char)line[0]) && line.compare(0, 3, "334") != 0;
}

// The lines of one piece of dialogue, without their line ends.
std::vector<std::string> splitLines(const char* data, size_t size) {
    // A run of line ends counts as one, so "a", two CRLFs and "b" give two lines; a size of 0
    // gives an empty list.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && data[end] != '\r' && data[end] != '\n') end++;
        lines.emplace_back(data + at, end - at);
        while (end < size && (data[end] == '\r' || data[end] == '\n')) end++;
        at = end;
    }
    return lines;
}

// The header lines with those of the AUTH exchange replaced.
std::vector<std::string> redactedLines(SmtpTrace* t, curl_infotype type, const char* data, size_t size) {
    std::vector<std::string> lines = splitLines(data, size);
    for (std::string& line : lines) {
        if (type == CURLINFO_HEADER_OUT) {
            if (startsWithNoCase(line, "AUTH")) t->inAuth = true;
            // The AUTH command itself is replaced too, as the flag is set just before. A 334 reply
            // leaves the flag set, so the client's answer is replaced as well; a 235 reply clears
            // it and the next command shows again.
            if (t->inAuth) line = REDACTED_LINE;
        } else if (type == CURLINFO_HEADER_IN && t->inAuth && endsAuth(line)) {
            t->inAuth = false;
        }
    }
    return lines;
}

void writeLines(FILE* out, char prefix, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        fprintf(out, "%c (NULL)\n", prefix);
        return;
    }
    for (const std::string& line : lines) fprintf(out, "%c %s\n", prefix, line.c_str());
}

void dump(FILE* out, const char* heading, const unsigned char* data, size_t size) {
    fprintf(out, "%s, %10.10ld bytes (0x%8.8lx)\n", heading, (long)size, (long)size);
    for (size_t i = 0; i < size; i += 16) {
        fprintf(out, "%4.4lx: ", (long)i);
        for (size_t c = 0; c < 16; c++) {
            // Blanks stand in for missing bytes so that the text column stays aligned: 18 bytes
            // give a second row, 0010, with two values and 14 blanks.
            if (i + c < size)
                fprintf(out, "%02x ", data[i + c]);
            else
                fputs("   ", out);
        }
        for (size_t c = 0; c < 16 && i + c < size; c++) {
            unsigned char b = data[i + c];
            fputc(b >= 0x20 && b < 0x80 ? b : '.', out);
        }
        fputc('\n', out);
    }
}

// A dump of header lines, redacted where they must be.
void dumpLines(FILE* out, const char* heading, const std::vector<std::string>& lines) {
    std::string text;
    // splitLines took the line ends off. The heading therefore counts the rebuilt text, not the
    // bytes sent: one redacted line gives 17.
    for (const std::string& line : lines) text += line + "\r\n";
    dump(out, heading, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

int smtpTraceWriter(CURL*, curl_infotype type, char* data, size_t size, void* traceData) {
    auto* t = static_cast<SmtpTrace*>(traceData);
    if (!t || !t->out) return 0;
    bool header = type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT;
    std::vector<std::string> lines;
    // Runs before the level is looked at, because the filter must see the header pieces at either
    // level to follow the exchange.
    if (header) lines = redactedLines(t, type, data, size);
    if (t->level <= 2) {
        if (type == CURLINFO_TEXT) writeLines(t->out, '*', splitLines(data, size));
        if (type == CURLINFO_HEADER_IN) writeLines(t->out, '<', lines);
        if (type == CURLINFO_HEADER_OUT) writeLines(t->out, '>', lines);
        return 0;
    }
    switch (type) {
    case CURLINFO_TEXT:
        // The piece is not zero-terminated, so its size bounds the print.
        fprintf(t->out, "== Info: %.*s", (int)size, data);
        break;
    case CURLINFO_HEADER_IN:
        dumpLines(t->out, "<= Recv header", lines);
        break;
    case CURLINFO_HEADER_OUT:
        dumpLines(t->out, "==> Send header", lines);
        break;
    case CURLINFO_DATA_IN:
        dump(t->out, "<= Recv data", reinterpret_cast<unsigned char*>(data), size);
        break;
    case CURLINFO_DATA_OUT:
        dump(t->out, "==> Send data", reinterpret_cast<unsigned char*>(data), size);
        break;
    case CURLINFO_SSL_DATA_IN:
        dump(t->out, "<= Recv SSL data", reinterpret_cast<unsigned char*>(data), size);
        break;
    case CURLINFO_SSL_DATA_OUT:
        dump(t->out, "==> Send SSL data", reinterpret_cast<unsigned char*>(data), size);
        break;
    default:
        break;
    }
    return 0;
}
