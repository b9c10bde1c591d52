// Stand-ins for foundation services that are being built elsewhere at the
// same time (see pending_foundation.h). They keep the real signatures and
// only as much behaviour as the storage code and its tests need.
#include "storage/pending_foundation.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/context.h"

// Stand-in: the field holds its plain text (length byte, then the text);
// the real reader decrypts it with the key material of mode 1.
int DecryptProtectedField(const EngineContext*, const ProtectedField* field, char out[512]) {
    memset(out, 0, 512);
    size_t n = field->length;
    if (n > 511)
        n = 511;
    memcpy(out, field->data, n);
    return 0;
}

int GetTempInCache(const char* folder, std::string* dest, const char* prefix) {
    static std::atomic<unsigned long long> counter{0};
    unsigned long long n = ++counter;
    size_t len = strlen(folder);
    const char* sep = (len > 0 && folder[len - 1] == '/') ? "" : "/";
    char name[256];
    snprintf(name, sizeof name, "%s_%llx_%llu.tmp", prefix, n, (unsigned long long)time(nullptr));
    *dest = std::string(folder) + sep + name;
    unlink(dest->c_str());
    return 0;
}

void initNameList(NameList* list) {
    list->count = 0;
    list->names = nullptr;
    list->values = nullptr;
}

void freeNameList(NameList* list) {
    for (uint64_t i = 0; i < list->count; i++)
        free(list->names[i]);
    free(list->names);
    free(list->values);
    initNameList(list);
}

int addToNameList(NameList* list, const char* name, uint64_t value) {
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    auto** names = static_cast<char**>(realloc(list->names, (list->count + 1) * sizeof(char*)));
    if (names == nullptr)
        return 255;
    list->names = names;
    char* copy = strdup(name);
    if (copy == nullptr)
        return 254;
    auto* values = static_cast<uint64_t*>(realloc(list->values, (list->count + 1) * sizeof(uint64_t)));
    if (values == nullptr) {
        free(copy);
        return 253;
    }
    list->values = values;
    list->names[list->count] = copy;
    list->values[list->count] = value;
    list->count++;
    return 0;
}
