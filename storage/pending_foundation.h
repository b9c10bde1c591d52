// Declarations of foundation services that are being built elsewhere at
// the same time; the stand-ins live in pending_foundation.cpp. When the
// real ones land, this header includes theirs instead.
#pragma once

#include <cstdint>
#include <string>

struct EngineContext;
struct ProtectedField;

// foundation/aes.h: the plain text of a protected field, NUL-terminated.
int DecryptProtectedField(const EngineContext* ctx, const ProtectedField* field, char out[512]);

// foundation/platform.h: a fresh temporary file name in a folder.
int GetTempInCache(const char* folder, std::string* dest, const char* prefix);

// foundation/text.h: a growable list of names with a 64-bit value each.
struct NameList {
    uint64_t count = 0;
    char** names = nullptr;
    uint64_t* values = nullptr;
};
void initNameList(NameList* list);
void freeNameList(NameList* list);
int addToNameList(NameList* list, const char* name, uint64_t value);
