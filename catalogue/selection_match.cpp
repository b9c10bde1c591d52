// Selection match codes. Not built yet: every path gets empty texts (no
// selection applies).
#include "catalogue/selection_match.h"

void matchSelectionGlob(EngineContext*, const char*, char* code, char* number, char* wildcard, char* tail,
                        size_t size, int) {
    if (size == 0) return;
    code[0] = number[0] = wildcard[0] = tail[0] = '\0';
}

bool isSelectionInsideFolder(const char*, const char*) {
    return false;
}

char hasWildcardCharacters(const char*) {
    return '0';
}

bool matchesTodaysExclusion(EngineContext*, const char*) {
    return false;
}
