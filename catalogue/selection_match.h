// Selection match codes: how the selections of one day list treat a path,
// for the GUI's folder browser (selected, selected through a parent,
// deselected, excluded, or holding selections further down).
#pragma once

#include <cstddef>

struct EngineSettings;

// Fills the four texts (each of `size` bytes, cleared first) with the
// answer of day list `day` (0 to 9) for `path`: code, number, wildcard and
// tail, one character per matching selection.
void matchSelectionGlob(EngineSettings* ctx, const char* path, char* code, char* number, char* wildcard,
                        char* tail, size_t size, int day);
// True when the selection text lies inside the folder (it begins with the
// folder followed by "/").
bool isSelectionInsideFolder(const char* folder, const char* selection);
// '1' when the text holds "*", "?" or "<" (after a leading "//?"), else '0'.
char hasWildcardCharacters(const char* text);
// True when the path matches an exclusion pattern of today's lists.
bool matchesTodaysExclusion(EngineSettings* ctx, const char* path);
