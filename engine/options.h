// The engine's option table and the rules for reading command-line words:
// how option words are matched, which options are tool commands, the
// unquoting rules, the restore trailer and the process-wide values that an
// option sets.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

struct EngineContext;
struct CommandRun;

// At most this many words reach the dispatcher (the program and 31 more).
constexpr int MAX_COMMAND_WORDS = 32;
// A command-line word or an unquoted argument holds at most this many bytes.
constexpr size_t WORD_TEXT_LIMIT = 32766;

// True when the word is the option, compared without regard to case over
// the whole word.
bool optionEquals(const std::string& word, const char* option);

// True for the options that run right after the settings load, without the
// run preamble. Every other word, unknown ones included, is an engine command.
bool isToolCommand(const std::string& option);

// The argument rule: one leading ' or " skipped, every trailing " or '
// removed.
std::string unquoteArgument(const std::string& word);
// The restore selection rule: one leading ' or " skipped, every trailing "
// or blank removed (a trailing ' stays).
std::string unquoteRestoreSelection(const std::string& word);
// The trailer's domain: a leading quote skipped and then the last character
// dropped, then every trailing quote removed.
std::string unquoteTrailerDomain(const std::string& word);

// The three words a restore command may carry at its end to restore the
// data of another computer.
struct RestoreTrailer {
    bool given = false;
    std::string domain, computer, databaseFolder;
};

// The total word count (program and option included) at which the option
// carries a restore trailer; 0 when it never does.
int restoreTrailerWordCount(const std::string& option);

// Takes the trailer off the words when their count says there is one.
// Returns 1 when taken, 0 when there is none, -1 when the count matches but
// the domain or computer is not a plain name (isPlainName: each becomes one
// folder name; the words are left alone).
int takeRestoreTrailer(std::vector<std::string>* words, RestoreTrailer* trailer);

// Sets iniFromCommandLine, verifyDatabases and throughputTestMB for the
// option.
void setOptionRunValues(const std::string& option, bool toolCommand);

// One row of the option table: the option, the number of words after it
// that the row takes, its class, and its handler.
using CommandHandler = int (*)(EngineContext* ctx, CommandRun* run);
constexpr int ANY_WORD_COUNT = -1;
struct OptionRow {
    const char* option;
    int minWords;
    int maxWords;  // ANY_WORD_COUNT: no upper bound
    char commandClass;  // 'T' tool command, 'E' engine command
    CommandHandler handler;
};

std::span<const OptionRow> optionTable();
// The first row, in table order, whose option and word count both match;
// null when none does (the caller then prints the usage text).
const OptionRow* findOptionRow(const std::string& option, int wordsAfterOption);

// Options whose words after the option are never written to a log line.
bool hasSecretWords(const std::string& option);
// True when word `position` after the option (counted from 1) is a secret
// that may be given as "-" and is then read from the standard input.
bool isSecretWord(const std::string& option, int position);
