// The engine's command table and the rules for reading command-line words.
// Each command word has one row (options.cpp) that says everything the run
// needs to know of it: its handler and word counts, tool or engine command,
// the database check, the throughput test, the restore trailer, the
// session it starts and its secret words. Also here: how option words are
// matched, the unquoting rules and the restore trailer.
#pragma once

#include <cstddef>
#include <cstdint>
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
// run preamble (their row's class is 'T'). Every other word, unknown ones
// included, is an engine command.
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
// carries a restore trailer (its row's trailer column); 0 when it never does.
int restoreTrailerWordCount(const std::string& option);

// Takes the trailer off the words when their count says there is one.
// Returns 1 when taken, 0 when there is none, -1 when the count matches but
// the domain or computer is not a plain name (isPlainName: each becomes one
// folder name; the words are left alone).
int takeRestoreTrailer(std::vector<std::string>* words, RestoreTrailer* trailer);

// Whether the command makes no local vault folder that is gone while its
// database lists blocks (all but those with OPT_MAKES_GONE_VAULT).
bool leavesGoneLocalVault(const std::string& option);
// Whether the command takes back the rows of a set-aside vault database
// (OPT_TAKES_BACK_ROWS).
bool takesBackSetAsideRows(const std::string& option);

// Sets iniFromCommandLine, verifyDatabases and throughputTestMB for the
// option, from its row (an option without one checks no database and runs
// the 1 MB throughput test).
void setOptionRunValues(const std::string& option, bool toolCommand);

// How an engine command names its session in status.db, and what the
// preamble does for it around the session start.
struct SessionKind {
    bool restoreLine;  // Debug "restore using <option>" first
    const char* tranType;
    bool remoteOff;    // a disabled remote side leaves every remote slot out
    bool backupRun;
    int16_t kind;      // runKind, 0: left as it is
    const char* operation;
    const char* firstStage;
    bool upgradesClient;      // the self-upgrade runs before the session starts
    bool checksVaultUpgrade;  // the vault upgrade check runs after the tests
    bool ownLog;              // writes impersonate_log.html, started afresh
};

// The words of a command that are secrets: every word after the option is
// kept out of the log, and the positions (from 1; 0 unused) may be given
// as "-" and are then read from the standard input.
struct SecretWords {
    bool hidden;
    int positions[2];
};

// Flags of a command row.
enum OptionFlag : unsigned {
    OPT_CHECKS_DATABASES = 1u << 0,  // the catalogue databases are opened with a consistency check
    OPT_UNTIMED = 1u << 1,           // an engine command that skips the throughput tests
    OPT_HEAVY = 1u << 2,             // the throughput tests use the larger test file
    // A synchronisation the user starts: it makes a local vault folder that
    // is gone while its database lists blocks, to fill it again from the
    // other vaults. Every other command leaves such a vault out of the run
    // (its disk may not be mounted: an empty tree on the bare mount point
    // would be taken for the vault).
    OPT_MAKES_GONE_VAULT = 1u << 3,
    // A run that takes back the rows of a vault database the user set aside
    // once its vault holds their objects again (vaults/setaside.h).
    OPT_TAKES_BACK_ROWS = 1u << 4,
};

// One row of the command table: every fact about one command word.
using CommandHandler = int (*)(EngineContext* ctx, CommandRun* run);
constexpr int ANY_WORD_COUNT = -1;
struct OptionRow {
    const char* option;
    int minWords;       // words after the option that the handler takes
    int maxWords;       // ANY_WORD_COUNT: no upper bound
    char commandClass;  // 'T' tool command, 'E' engine command
    // Null: a word the engine knows but runs nothing for; it takes the
    // run of its class and then prints the usage text.
    CommandHandler handler;
    unsigned flags;    // OptionFlag
    int trailerWords;  // total word count that carries a restore trailer; 0: none
    // How an engine command names its session; null: as "Other".
    const SessionKind* session;
    SecretWords secrets;
};

// Every row, one per command word: those with a handler and the known
// words without one.
std::span<const OptionRow> commandTable();
// The row with a handler whose option and word count both match; null when
// none does (the caller then prints the usage text).
const OptionRow* findOptionRow(const std::string& option, int wordsAfterOption);
// The session kind of an engine command's option: its row's, else "Other".
const SessionKind& sessionKindOf(const std::string& option);

// Options whose words after the option are never written to a log line.
bool hasSecretWords(const std::string& option);
// True when word `position` after the option (counted from 1) is a secret
// that may be given as "-" and is then read from the standard input.
bool isSecretWord(const std::string& option, int position);
