// The usage text that the engine prints for any option word or word count
// that no handler takes.
#pragma once

#include <string>

// The whole text: 53 lines, each ended by a line feed.
const std::string& usageText();
