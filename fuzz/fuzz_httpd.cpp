// The HTTPS server's request head as a client sends it, then its form
// variables and a Basic credential as the handlers read them.
#include <cstdint>
#include <cstring>
#include <string>

#include "httpd/request_int.h"
#include "httpd/webserver.h"

namespace {

// The bytes after the first NUL, if any, are read as a form body and as a
// Base64 credential, so one input reaches all three readers.
void readFormAndCredential(const uint8_t* data, size_t size) {
    const void* nul = memchr(data, 0, size);
    if (!nul) return;
    size_t at = (const uint8_t*)nul - data + 1;
    std::string rest((const char*)data + at, size - at);
    char value[256];
    for (const char* name : {"user", "pass", "id", ""})
        web_get_var(rest.data(), rest.size(), name, value, sizeof value);
    char decoded[512];
    base64_decode_text(rest.c_str(), decoded, sizeof decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int status = -1;
    parse_request_bytes(data, size, &status);
    readFormAndCredential(data, size);
    return 0;
}
