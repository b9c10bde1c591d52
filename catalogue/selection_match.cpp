// Selection match codes: how the selections of one day list treat a path.
// A direct pass tests the path itself, a parent pass the folders above it
// (only recursive selections reach down), and an inside pass marks a folder
// that holds selections further down.
#include "catalogue/selection_match.h"

#include <glob.h>
#include <regex.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "catalogue/scan.h"
#include "foundation/engine_settings.h"
#include "foundation/platform.h"
#include "foundation/selection.h"

namespace {

// The operator character of each kind, for the seeding's re-parse.
const char KIND_OPERATORS[] = "?#+-!@L";
// Both limits are lengths in bytes. For "/usr/bin" (8) the parent "/usr" (4) is still tested,
// after which the walk stops because 4 is below 5. A parent such as "/ab" (3) is passed over.
constexpr size_t PARENT_PASS_MINIMUM = 5;
constexpr size_t PARENT_FOLDER_MINIMUM = 4;

std::atomic<bool> globSeeded{false};

// The four answers, one character per matching selection.
struct MatchTexts {
    // The strings run in parallel: position k in all four speaks of the same selection. size is
    // the caller's buffer size with the closing NUL, so append stops at size - 1 characters.
    std::string code, number, wildcard, tail;
    size_t size;
    // A deselection is final. Looking at the first character is enough, because replace leaves
    // exactly one.
    bool ended() const { return !code.empty() && (code[0] == '-' || code[0] == 'X' || code[0] == 'x'); }
    void append(char op, size_t index, char wild, char viaParent) {
        if (code.size() + 1 >= size) return;
        code += op;
        // The list index is an offset from '0' and not a decimal digit: entry 3 gives '3', entry
        // 12 gives '<'. A reader gets it back by subtracting '0'.
        number += (char)('0' + index);
        wildcard += wild;
        tail += viaParent;
    }
    // Drops what was collected before, so a "++" from two selections becomes a single "X" when a
    // deselection follows.
    void replace(char op, size_t index, char wild, char viaParent) {
        code.assign(1, op);
        number.assign(1, (char)('0' + index));
        wildcard.assign(1, wild);
        tail.assign(1, viaParent);
    }
};

// The text of an entry as the matching sees it: environment references
// expanded for selections and deselections, trailing "/" removed.
std::string expandedText(const SelectionEntry& e) {
    std::string out;
    if (e.kind == SEL_INCLUDE || e.kind == SEL_EXCLUDE) {
        checkSelectionExists(nullptr, &out, e.text.c_str(), 0);
        return out;
    }
    // Other kinds keep their text unexpanded. The loop stops at one character, so "/srv/data//"
    // becomes "/srv/data" while "/" stays.
    out = e.text;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

char slashStarFlag(const std::string& expanded) {
    return expanded.size() >= 3 && expanded.compare(expanded.size() - 2, 2, "/*") == 0 ? '1' : '0';
}

// Decides which letter a deselection shows: directPass answers '-' for a source that begins with
// "/" and 'X' for others, parentPass 'x' and 'X'.
bool fromSelectionFile(const SelectionEntry& e) {
    return !e.source.empty() && e.source[0] == '/';
}

// The kinds a name is matched against; the others only mark the list.
bool isMatchKind(uint16_t kind) {
    switch (static_cast<SelectionKind>(kind)) {
        case SEL_INCLUDE:
        case SEL_EXCLUDE:
        case SEL_EXCLUDE_PATTERN:
        case SEL_AT:
            return true;
        case SEL_COMMENT:
        case SEL_LEGACY_INCLUDE:
        case SEL_LEGACY_EXCLUDE:
        case SEL_NOCOMPRESS:
            return false;
    }
    return false;
}

// Once per process: the chosen list's selections expanded against the file
// system become "internal-glob" entries of the Everyday list.
void seedGlobs(EngineSettings* ctx, int day) {
    // The exchange reads and sets the flag in one step, so of two threads arriving together only
    // one expands the list.
    if (globSeeded.exchange(true)) return;
    // Works on a copy, because parseSelectionLine adds to the Everyday list, which may be the very
    // list being walked; growing it would invalidate the loop's iterators.
    std::vector<SelectionEntry> entries = ctx->selectionDays[day].entries;
    for (const SelectionEntry& e : entries) {
        // The kind is the index into KIND_OPERATORS; the last test keeps it off the string's
        // closing NUL.
        if (e.kind < SEL_INCLUDE || e.kind > SEL_NOCOMPRESS || e.kind >= sizeof KIND_OPERATORS - 1) continue;
        std::string text;
        ExpandEnvironmentStrings(e.text.c_str(), &text);
        glob_t found{};
        if (glob(text.c_str(), 0, nullptr, &found) == 0)
            for (size_t i = 0; i < found.gl_pathc; i++)
                parseSelectionLine(ctx, DAY_EVERYDAY, KIND_OPERATORS[e.kind], found.gl_pathv[i], "internal-glob", 0);
        // Needed after a failed glob too, which may leave partial results; the zeroed struct makes
        // that valid.
        globfree(&found);
    }
}

// Goes through the list in order. Selections add a character and the pass goes on; the first
// deselection or exclusion replaces them all and ends it, so entries after it have no say.
void directPass(EngineSettings* ctx, const std::string& item, const SelectionDay& list, MatchTexts* m) {
    for (size_t i = 0; i < list.entries.size() && !m->ended(); i++) {
        const SelectionEntry& e = list.entries[i];
        if (!isMatchKind(e.kind)) continue;
        std::string expanded = expandedText(e);
        if (e.kind == SEL_EXCLUDE_PATTERN) {
            // The path is put to all the patterns of today's lists, not to this entry alone; the
            // number is that of the entry at which the question was asked.
            if (matchesTodaysExclusion(ctx, item.c_str())) m->replace('x', i, '1', slashStarFlag(expanded));
            continue;
        }
        if (!wildcardMatch(item.c_str(), expanded.c_str())) continue;
        switch (static_cast<SelectionKind>(e.kind)) {
            case SEL_INCLUDE:
                m->append('+', i, hasWildcardCharacters(expanded.c_str()), slashStarFlag(expanded));
                break;
            case SEL_AT: m->append('!', i, '1', slashStarFlag(expanded)); break;
            case SEL_EXCLUDE:
                m->replace(fromSelectionFile(e) ? '-' : 'X', i, hasWildcardCharacters(expanded.c_str()),
                           slashStarFlag(expanded));
                break;
            case SEL_EXCLUDE_PATTERN:  // matched above, by today's exclusions
            case SEL_COMMENT:
            case SEL_LEGACY_INCLUDE:
            case SEL_LEGACY_EXCLUDE:
            case SEL_NOCOMPRESS:
                break;
        }
    }
}

// "/srv/data" becomes "/srv", and "/srv" becomes empty rather than "/". The empty text is what
// ends the walk in parentPass.
void cutToParent(std::string* folder) {
    size_t slash = folder->rfind('/');
    folder->resize(slash == std::string::npos ? 0 : slash);
    while (!folder->empty() && folder->back() == '/') folder->pop_back();
}

// Climbs from the nearest folder upwards: "/home/ann/a.txt" is tried as "/home/ann", then as
// "/home". Matches of the direct pass stay and the parents' are added behind them, unless a
// deselected parent replaces the lot. The tail is '1' for a match made here.
void parentPass(const std::string& item, const SelectionDay& list, MatchTexts* m) {
    if (m->ended() || item.size() < PARENT_PASS_MINIMUM) return;
    std::string folder = item;
    while (!m->ended() && folder.size() >= PARENT_PASS_MINIMUM) {
        cutToParent(&folder);
        for (size_t i = 0; i < list.entries.size() && !folder.empty() && !m->ended(); i++) {
            const SelectionEntry& e = list.entries[i];
            if (!e.recursive || !isMatchKind(e.kind) || folder.size() < PARENT_FOLDER_MINIMUM) continue;
            std::string expanded = expandedText(e);
            if (!wildcardMatch(folder.c_str(), expanded.c_str())) continue;
            char wild = hasWildcardCharacters(expanded.c_str());
            switch (static_cast<SelectionKind>(e.kind)) {
                case SEL_INCLUDE: m->append('+', i, wild, '1'); break;
                case SEL_AT: m->append('!', i, '1', '1'); break;
                case SEL_EXCLUDE: m->replace(fromSelectionFile(e) ? 'x' : 'X', i, wild, '1'); break;
                case SEL_EXCLUDE_PATTERN: m->replace('x', i, '1', '1'); break;
                case SEL_COMMENT:
                case SEL_LEGACY_INCLUDE:
                case SEL_LEGACY_EXCLUDE:
                case SEL_NOCOMPRESS:
                    break;  // no match kind
            }
        }
    }
}

// The first selection found further down settles the answer, a single '>'. Plain deselections are
// left out, since they select nothing inside the folder.
void insidePass(const std::string& item, const SelectionDay& list, MatchTexts* m) {
    for (size_t i = 0; i < list.entries.size(); i++) {
        const SelectionEntry& e = list.entries[i];
        if (e.kind != SEL_INCLUDE && e.kind != SEL_EXCLUDE_PATTERN && e.kind != SEL_AT) continue;
        std::string expanded = expandedText(e);
        if (!isSelectionInsideFolder(item.c_str(), expanded.c_str())) continue;
        m->replace('>', i, e.kind == SEL_INCLUDE ? hasWildcardCharacters(expanded.c_str()) : '1', '0');
        return;
    }
}

// Needs a size of at least 1, as size - 1 would wrap at 0; matchSelectionGlob returns before that.
void copyOut(const std::string& text, char* out, size_t size) {
    size_t n = std::min(text.size(), size - 1);
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

void matchSelectionGlob(EngineSettings* ctx, const char* path, char* code, char* number, char* wildcard, char* tail,
                        size_t size, int day) {
    if (size == 0) return;
    // Cleared ahead of the argument checks, so a null path or a day out of range still leaves four
    // valid empty texts.
    code[0] = number[0] = wildcard[0] = tail[0] = '\0';
    if (!ctx || !path || day < 0 || day >= SELECTION_DAY_COUNT) return;
    // Comes before the passes so that entries it adds to the Everyday list already count in this
    // call.
    seedGlobs(ctx, day);
    std::string item = path;
    // Parents and selections are compared without a trailing "/". The root folder becomes the
    // empty text, which isSelectionInsideFolder takes as a prefix of any absolute selection.
    if (isDirectory(path))
        while (!item.empty() && item.back() == '/') item.pop_back();
    const SelectionDay& list = ctx->selectionDays[day];
    MatchTexts m;
    m.size = size;
    directPass(ctx, item, list, &m);
    parentPass(item, list, &m);
    // Asked only when neither pass matched, so '>' never hides a selection or deselection of the
    // folder itself.
    if (m.code.empty() && isDirectory(path)) insidePass(item, list, &m);
    copyOut(m.code, code, size);
    copyOut(m.number, number, size);
    copyOut(m.wildcard, wildcard, size);
    copyOut(m.tail, tail, size);
}

bool isSelectionInsideFolder(const char* folder, const char* selection) {
    size_t n = strlen(folder);
    // The "/" test keeps "/home/annex" out of "/home/ann". Reading selection[n] stays in bounds,
    // because equal first n characters mean the text is at least that long. The folder must come
    // without its trailing "/".
    return strncmp(selection, folder, n) == 0 && selection[n] == '/';
}

char hasWildcardCharacters(const char* text) {
    // The prefix holds a "?" of its own, which would otherwise make the answer '1' for any such
    // path.
    if (strncmp(text, "//?", 3) == 0) text += 3;
    return strpbrk(text, "*?<") ? '1' : '0';
}

bool matchesTodaysExclusion(EngineSettings* ctx, const char* path) {
    int lists[SELECTION_DAY_COUNT];
    int count = getTodaysSelectionLists(ctx, 0, lists);
    for (int l = 0; l < count; l++) {
        for (const SelectionEntry& e : ctx->selectionDays[lists[l]].entries) {
            if (e.kind != SEL_EXCLUDE_PATTERN) continue;
            regex_t re;
            // The pattern is used as written and is not anchored, so "tmp" also hits
            // "/srv/tmpfiles". One that does not compile is skipped and has nothing to free.
            if (regcomp(&re, e.text.c_str(), REG_EXTENDED | REG_NOSUB) != 0) continue;
            bool hit = regexec(&re, path, 0, nullptr, 0) == 0;
            // Freed before the hit is acted on, so the early return leaks nothing.
            regfree(&re);
            if (hit) return true;
        }
    }
    return false;
}
