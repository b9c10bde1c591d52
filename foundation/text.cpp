#include "foundation/text.h"

#include <cstdio>
#include <vector>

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
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, rewritten.c_str(), copy);
    va_end(copy);
    if (n < 0) return std::string();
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
