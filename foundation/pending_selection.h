// Platform file calls that the prefs and selection code needs before the
// platform layer lands. These are the platform layer's own signatures; when
// it arrives, include "foundation/platform.h" in place of this header and
// remove foundation/pending_selection.*.
#pragma once

#include <sys/types.h>

#include <string>

// Writes data to a temporary file in the path's folder, flushes it, gives it
// the mode and renames it over the path. 1 on success; 0 with errno set, the
// old file left whole.
int writeFileAtomically(const char* path, const std::string& data, mode_t mode);

// Reads the whole file into *out, whatever its size. 1 on success; 0 with
// errno set.
int readWholeFile(const char* path, std::string* out);
