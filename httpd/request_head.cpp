// The request-head parser: finds the end of a head, splits it in place and
// checks its request line.
#include "httpd/request_int.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace {

// A byte that cannot appear in an HTTP head. TAB is allowed: it is legal
// white space in header values, and refusing it would drop a request whose
// head happened to arrive in two pieces.
bool isForbiddenHeadByte(unsigned char c) {
    return c < 128 && !isprint(c) && c != '\r' && c != '\n' && c != '\t';
}

// Cuts the text at the first of `delimiters`, writes terminators over the
// run of delimiters there and moves the cursor past it. Returns the cut-off
// start.
char* cutField(char** cursor, const char* delimiters) {
    char* begin = *cursor;
    char* end = begin + strcspn(begin, delimiters);
    char* after = end + strspn(end, delimiters);
    for (char* p = end; p < after; p++) *p = '\0';
    *cursor = after;
    return begin;
}

const char* const KNOWN_METHODS[] = {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE", "OPTIONS", "PROPFIND"};

bool isKnownMethod(const char* method) {
    for (const char* known : KNOWN_METHODS)
        if (strcmp(method, known) == 0) return true;
    return false;
}

}  // namespace

long request_head_length(const char* buffer, size_t length) {
    if (!buffer || length < 2) return 0;
    bool malformed = false;
    for (size_t i = 0; i + 1 < length; i++) {
        if (isForbiddenHeadByte((unsigned char)buffer[i])) malformed = true;
        if (buffer[i] != '\n') continue;
        if (buffer[i + 1] == '\n') return (long)(i + 2);
        if (buffer[i + 1] == '\r' && i + 2 < length && buffer[i + 2] == '\n') return (long)(i + 3);
    }
    return malformed ? -1 : 0;
}

long split_request_head(char* buffer, size_t length, RequestHead* head) {
    long headLength = request_head_length(buffer, length);
    if (headLength <= 0) return headLength;
    *head = RequestHead{};
    buffer[headLength - 1] = '\0';
    char* cursor = buffer;
    while (*cursor && isspace((unsigned char)*cursor)) cursor++;
    head->method = cutField(&cursor, " ");
    head->uri = cutField(&cursor, " ");
    head->version = cutField(&cursor, "\r\n");
    while (head->headerCount < MAX_REQUEST_HEADERS) {
        char* name = cutField(&cursor, ":");
        if (*name == '\0') break;
        while (*cursor == ' ') cursor++;
        char* value = cutField(&cursor, "\r\n");
        head->headers[head->headerCount].name = name;
        head->headers[head->headerCount].value = value;
        head->headerCount++;
    }
    return headLength;
}

int check_request_head(RequestHead* head) {
    if (!head->method || !isKnownMethod(head->method)) return 400;
    if (!head->version || strncmp(head->version, "HTTP/", 5) != 0) return 400;
    if (!head->uri || (head->uri[0] != '/' && strcmp(head->uri, "*") != 0)) return 400;
    head->version += 5;
    if (strcmp(head->version, "1.0") != 0 && strcmp(head->version, "1.1") != 0) return 505;
    return 0;
}

const char* find_request_header(const RequestHead* head, const char* name) {
    for (int i = 0; i < head->headerCount; i++)
        if (strcasecmp(head->headers[i].name, name) == 0) return head->headers[i].value;
    return nullptr;
}

int parse_content_length(const char* value, int64_t* length) {
    if (!value) return 0;
    const char* p = value;
    while (*p == ' ' || *p == '\t') p++;
    if (!isdigit((unsigned char)*p)) return 0;
    int64_t total = 0;
    for (; isdigit((unsigned char)*p); p++) {
        int digit = *p - '0';
        if (total > (INT64_MAX - digit) / 10) return 0;
        total = total * 10 + digit;
    }
    while (*p == ' ' || *p == '\t') p++;
    if (*p) return 0;
    *length = total;
    return 1;
}

long parse_request_bytes(const uint8_t* data, size_t size, int* status) {
    std::vector<char> copy(data, data + size);
    RequestHead head;
    long headLength = split_request_head(copy.data(), copy.size(), &head);
    if (headLength > 0) {
        *status = check_request_head(&head);
        int64_t contentLength = 0;
        const char* value = find_request_header(&head, "Content-Length");
        if (*status == 0 && value && !parse_content_length(value, &contentLength)) *status = 400;
    }
    return headLength;
}
