// Text, memory and encoding helpers shared by all engine code.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// A copy of the format with every "%ls" turned into "%s" (texts are narrow
// UTF-8 everywhere; "%ls" is the code base's wide spelling of a text).
std::string rewriteWideFormat(const char* format);

// vsnprintf after the rewrite; returns the length that would have been
// written.
int formatText(char* buffer, size_t size, const char* format, ...);
int formatTextV(char* buffer, size_t size, const char* format, va_list args);

// The same into a std::string.
std::string strFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string strFormatV(const char* format, va_list args);
