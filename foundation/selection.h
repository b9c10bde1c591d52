// Selections: what to back up, as ten day lists of the settings
// (Everyday, Sunday..Saturday, Weekdays, Weekend; see SelectionDayIndex),
// and the selection file <name>.sel that stores them.
//
// File lines: "[Day]" opens a section; "+" selects, "-" deselects, "%" marks
// a no-compress pattern; "#", "$" and "^" lines are comments. A " /s" at the
// end makes a selection recursive. "-  <re>" is an exclusion pattern;
// "%  <re>" a no-compress pattern. Other texts holding "<" or ">" are legacy
// selections, expanded against the file system when read.
#pragma once

#include <cstdint>
#include <string>

struct EngineSettings;

// Reads the file into the day lists (adding to what they hold). 0 when read
// (also for a file holding only a UTF-16 byte-order mark); -1 no path, -2
// file missing or empty, -3 cannot be opened, -5 cannot be read whole, -n
// for n syntax errors (each logged with its line; the valid lines stay in
// the lists). A UTF-16 file (either byte order) is rewritten in UTF-8.
int readSelections(EngineSettings* ctx, const char* path);

// One selection line after its operator: cuts a trailing " /s" (recursive)
// and adds the entry. Returns the number of rejected entries (0 or 1).
int parseSelectionLine(EngineSettings* ctx, int day, char op, const char* text,
                       const char* source, uint64_t value);

// Adds one entry for "+", "-" or "%" to the day list. 1 when handled (added,
// a duplicate of the same kind and text, or an operator that stores
// nothing), 0 when it could not be added; a legacy text gives the result of
// addLegacy2Selections. *duplicate (may be null) tells a duplicate.
int addSelection(EngineSettings* ctx, int day, char op, const char* text, const char* source,
                 int recursive, uint64_t value, int* duplicate);

// Expands a legacy text "<folder>/<re>rest" into exclusion entries. 1 when
// something was added or examined, 0 when nothing could be added (malformed
// text, bad expression), -1 when the folder part is no folder.
int addLegacy2Selections(EngineSettings* ctx, int day, const char* text, const char* source,
                         int recursive, uint64_t value);

// The whole selection file text of the day lists, in the form the reader
// reads; extra (may be null) goes right after the "[Everyday]" header.
std::string buildSelectionFileText(const EngineSettings* ctx, const char* extra);

// Replaces the file with text, atomically and mode 0600, under the
// selection-file mutex. 0, else an error number (-1 when none is known).
int writeSelectionFile(const std::string& text, const char* path);

// The lists that apply today, in the order of use (today's own, Weekend,
// Weekdays, Everyday; empty ones left out, Everyday always last) into
// out[0..count-1], the rest -1. Returns the count. print announces each on
// standard output.
int getTodaysSelectionLists(const EngineSettings* ctx, int print, int out[10]);
// The same for a given weekday (0 Sunday .. 6 Saturday).
int getSelectionListsForWeekday(const EngineSettings* ctx, int weekday, int print, int out[10]);

// Prints all ten lists and today's choice to standard output.
void dumpSelections(const EngineSettings* ctx);

// Empties the ten lists.
void freeSelections(EngineSettings* ctx);

// The kind's text in the dump ("  +  ", "  !  ", ...).
const char* selectionKindDumpText(int kind);

// What a selection file offered from elsewhere (a vault's upgrade folder)
// would change, against the installed one. It may take the installed
// one's place only when every folder or file it selects ("+" lines of any
// day) is already selected by the installed file (any day): the same
// text; or the same path, recursive only where the installed one is; or a
// path below a recursive installed selection that still lies below it once
// links are resolved. Paths are compared as the file system names them
// (case-sensitively), without empty and "." components; a path with a
// ".." component, an environment reference, a wildcard or a glob escape
// is covered only by the same text. Exclusions may be added, never
// dropped: each installed one must stay, in its own day's section or in
// [Everyday] (or be covered by a recursive exclusion of a folder above
// it). A missing installed file selects nothing.
struct OfferedSelectionCheck {
    int offeredCode = 0;    // readSelections' code for the offered file; 0: it reads
    int installedCode = 0;  // the same for the installed file
    std::string outside;           // the first selection it adds
    std::string droppedExclusion;  // the first installed exclusion it drops
    bool acceptable() const {
        return offeredCode == 0 && installedCode == 0 && outside.empty() && droppedExclusion.empty();
    }
};
OfferedSelectionCheck checkOfferedSelection(const char* offeredPath, const char* installedPath);
