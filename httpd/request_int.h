// The request-head parser, on plain byte buffers: it needs no connection,
// so a test or a fuzzing harness can drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MAX_REQUEST_HEADERS = 64;

struct RequestHeader {
    const char* name = nullptr;
    const char* value = nullptr;
};

// The fields of one request head, pointing into the buffer it was split in.
struct RequestHead {
    const char* method = nullptr;
    const char* uri = nullptr;
    const char* version = nullptr;  // the text after "HTTP/" once validated
    int headerCount = 0;
    RequestHeader headers[MAX_REQUEST_HEADERS];
};

// Length of the head at the start of the buffer (through the empty line
// that ends it: LF LF or LF CR LF), 0 while incomplete, -1 when a control
// byte (other than CR, LF and TAB) shows it is no HTTP head and no end
// follows.
long request_head_length(const char* buffer, size_t length);

// Splits the head at the start of the buffer in place (terminators are
// written into it) into method, URI, version and at most 64 headers.
// Returns the head length, or 0 / -1 as request_head_length.
long split_request_head(char* buffer, size_t length, RequestHead* head);

// 0 for a head the server serves; 400 for an unknown method, a version
// text not starting "HTTP/" or a URI that is neither "/..." nor "*"; 505
// for versions other than 1.0 and 1.1. On 0 and 505, `head->version` is
// moved past "HTTP/".
int check_request_head(RequestHead* head);

// The value of the first header named `name` (case ignored), or null.
const char* find_request_header(const RequestHead* head, const char* name);

// A Content-Length value: 1 with the length for a plain decimal number
// (blanks around it allowed) that fits 63 bits; 0 for anything else
// (negative, signs, other characters, overflow, empty).
int parse_content_length(const char* value, int64_t* length);

// The whole head check of one received buffer as a worker does it, for
// harnesses: the head length result (as request_head_length), and in
// `status` 0, 400 or 505 for a complete head (else untouched). Works on a
// private copy; the input is not changed.
long parse_request_bytes(const uint8_t* data, size_t size, int* status);
