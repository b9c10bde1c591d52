// The usage text that the engine prints for any option word or word count
// that no handler takes.
#pragma once

#include <string>

// The whole text: 53 lines, each ended by a line feed.
const std::string& usageText();

// The line printed before the usage text when an option was given that no
// handler takes, so that a mistyped word is named: "Unknown option [...]"
// for a word no command has, else the word count it does not take. The
// word is quoted as outside text.
std::string optionNotTakenLine(const std::string& option, int wordsAfterOption);
