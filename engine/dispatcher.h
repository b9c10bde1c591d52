// The command dispatcher: turns one command line into one engine
// operation and returns the process exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/options.h"
#include "foundation/instancelock.h"

struct EngineContext;

// Everything one run of the dispatcher hands to the preamble and the
// handlers besides the run context.
struct CommandRun {
    // Program, option word and the option's words, the restore trailer
    // already taken off. words.size() is the word count the rows match on.
    std::vector<std::string> words;
    std::string option;  // words[1], or empty when no option was given
    bool toolCommand = false;

    // The result that handlers without one of their own return: the
    // settings-load result, then whatever the preamble leaves in it.
    int64_t carried = 0;

    RestoreTrailer trailer;
    int criticalFolderFlag = 0;  // the settings load found a critical folder unusable
    int localOffFlag = 0;        // the settings load found the local vault inaccessible
    // The settings file refused values: the engine command does not run,
    // and the preamble records why (session, run log, mail, portal posts).
    bool settingsRefused = false;
    // The settings load could not open a database (a full disk, a file it
    // cannot use): the engine command does not run, and the preamble
    // records why where the user looks, as for a refusal.
    bool databaseUnopened = false;

    // The Warning of a lock file that could not be used (empty when it
    // could): the run goes on without the lock.
    std::string lockProblem;

    // Quota outputs of the quota check: no check made yet.
    int quotaExceeded = 0;
    int64_t quotaRemaining = -1;

    // Set by a backup that asks for the system to be shut down afterwards.
    bool shutdownRequested = false;
    // Set by a handler (or the preamble) that ended the run itself: the
    // dispatcher then skips its common end.
    bool runEnded = false;

    // Work areas of the run: unquoted texts and a scratch buffer.
    std::vector<std::string> texts;
    std::vector<char> scratch;
    // A second run context for reading another computer's key chain.
    EngineContext* scratchContext = nullptr;

    // Words after the option, counted from 1; empty past the end.
    const std::string& word(int position) const;
    int wordsAfterOption() const { return words.size() > 2 ? (int)words.size() - 2 : 0; }
};

// The whole run; the result is the process exit status.
int runCommandLine(int argc, char** argv);

// Prints the usage text on the standard output.
void printUsage();

// "Cannot run <option>: <what stopped the settings load>" on the standard
// output, for a command the load's result `loaded` keeps from running; a
// database that could not be opened is named with why.
void printCommandNotRun(const EngineContext* ctx, const CommandRun& run, int loaded);

// The Debug lines that name the option and every word; the words of the
// options that carry secrets are written as "*".
void logCommandWords(const CommandRun& run);

// Replaces every secret word given as "-" by one line read from the
// standard input (the line end removed).
void readSecretWordsFromInput(CommandRun* run);

// The shut-down after a backup: runs `shutdown` (found on PATH) with its
// arguments and waits for it. Returns its exit status, or -1 when it could
// not be started.
int runShutdownCommand();

