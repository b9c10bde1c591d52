// Finder aliases. They are a macOS file kind; Linux has none. So no file is
// an alias, resolving one leaves the path as it is, and none can be written
// (the caller logs the Warning and reports the failure).
#pragma once

#include <string>

// Always false on Linux.
bool isFinderAlias(const char* path);

// The alias's target: the path itself. 1 when a path was given, else 0.
int resolveFinderAlias(const char* path, std::string* target);

// Writes an alias file at aliasPath pointing to target. Always 0 with errno
// ENOTSUP on Linux.
int writeFinderAlias(const char* target, const char* aliasPath);
