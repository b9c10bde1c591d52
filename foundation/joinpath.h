// Joining a folder and a name into one path.
#pragma once

#include <string>

// "<folder>/<leaf>" without a doubled "/".
std::string joinPath(const std::string& folder, const std::string& leaf);
