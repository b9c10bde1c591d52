// The prefs file: a JSON object read and written whole with cJSON.
#include "foundation/prefs.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "foundation/platform.h"

namespace {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Holds an exclusive flock on "<path>.lock" for its lifetime. The lock
// lives on a file of its own because the prefs file itself is replaced by
// rename, which would leave a lock on the old inode. flock locks belong to
// the open file description, so threads of one process exclude each other
// as well as processes do.
class PrefsLock {
public:
    explicit PrefsLock(const char* path) {
        std::string lockPath = std::string(path) + ".lock";
        fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~PrefsLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    PrefsLock(const PrefsLock&) = delete;
    PrefsLock& operator=(const PrefsLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Replaces the key's item (found without regard to case) or adds it.
void putItem(cJSON* object, const char* key, cJSON* item) {
    if (cJSON_GetObjectItem(object, key))
        cJSON_ReplaceItemInObject(object, key, item);
    else
        cJSON_AddItemToObject(object, key, item);
}

cJSON* entryItem(const PrefsEntry& entry) {
    return entry.text ? cJSON_CreateString(entry.text) : cJSON_CreateNumber(entry.number);
}

}  // namespace

int prefsSetEntries(const PrefsEntry* entries, size_t count, const char* path) {
    if (!path || (count && !entries)) return -1;
    PrefsLock lock(path);
    if (!lock.held()) return -1;
    JsonPtr object(prefsLoad(path));
    if (!object) object.reset(cJSON_CreateObject());
    if (!object) return -1;
    for (size_t i = 0; i < count; i++) {
        cJSON* item = entries[i].key ? entryItem(entries[i]) : nullptr;
        if (!item) return -1;
        putItem(object.get(), entries[i].key, item);
    }
    return prefsSave(object.get(), path);
}

cJSON* prefsLoad(const char* path) {
    if (!path) return nullptr;
    std::string text;
    if (!readWholeFile(path, &text)) return nullptr;
    cJSON* object = cJSON_ParseWithLength(text.data(), text.size());
    if (object && !cJSON_IsObject(object)) {
        cJSON_Delete(object);
        return nullptr;
    }
    return object;
}

int prefsSave(const cJSON* object, const char* path) {
    if (!object || !path) return -1;
    std::unique_ptr<char, decltype(&free)> printed(cJSON_Print(object), free);
    if (!printed) return -1;
    return writeFileAtomically(path, printed.get(), 0600) ? 0 : -1;
}

int prefsSetString(const char* key, const char* text, const char* path) {
    PrefsEntry entry{key, text ? text : "", 0};
    return prefsSetEntries(&entry, 1, path);
}

int prefsSetInt(const char* key, int value, const char* path) {
    PrefsEntry entry{key, nullptr, value};
    return prefsSetEntries(&entry, 1, path);
}

int prefsGetInt(const char* key, const char* path, int* value) {
    if (!key) return 0;
    JsonPtr object(prefsLoad(path));
    if (!object) return 0;
    const cJSON* item = cJSON_GetObjectItem(object.get(), key);
    if (cJSON_IsNumber(item)) {
        *value = item->valueint;
        return 1;
    }
    if (cJSON_IsBool(item)) {
        *value = cJSON_IsTrue(item) ? 1 : 0;
        return 1;
    }
    return 0;
}

int prefsGetInt(const char* key, const char* path) {
    int value = 0;
    return prefsGetInt(key, path, &value) ? value : 0;
}

int prefsGetString(const char* key, const char* path, std::string* text) {
    if (!key) return 0;
    JsonPtr object(prefsLoad(path));
    if (!object) return 0;
    const char* value = cJSON_GetStringValue(cJSON_GetObjectItem(object.get(), key));
    if (!value) return 0;
    *text = value;
    return 1;
}
