// Stand-ins for calls that are being written elsewhere at the same time
// (see pending_settings.h). They are deliberately simple: the protected
// fields hold their text in the clear here, which is enough for the
// settings code's own logic and tests. The real calls replace this file.
#include "foundation/pending_settings.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "foundation/context.h"
#include "foundation/logger.h"

// --- protected fields -----------------------------------------------------

int DecryptProtectedField(const EngineContext*, const ProtectedField* field, char out[512]) {
    // Clearing all 512 bytes first ends the text with zeros: setProtectedField stores at most 255
    // bytes and no terminator of its own.
    memset(out, 0, 512);
    if (field->length) memcpy(out, field->data, field->length);
    return 0;
}

// A null text is stored like an empty one, with length 0. The limit counts bytes, not characters,
// as strlen does. A text that is too long leaves the field as it was.
int setProtectedField(const EngineContext*, ProtectedField* field, const char* text) {
    size_t n = text ? strlen(text) : 0;
    if (n > 255) {
        logMessage(nullptr, LOG_ERROR, "Value of %zu characters is too long for a protected field (at most 255)", n);
        return -1;
    }
    *field = ProtectedField{};
    // The length was checked above, so the cast to 8 bits loses nothing: 255 is the largest value
    // that gets here.
    field->length = (uint8_t)n;
    if (n) memcpy(field->data, text, n);
    return 0;
}

// This call and the next do nothing because the fields here are stored as plain text and no key
// enters into it.
void setKeyMaterialFiller(const std::string&) {}
void setDefaultMasterKeyChar(char) {}

// --- platform ---------------------------------------------------------------

int getModuleNameAndFolder(std::string* name, std::string* folder) {
    char buf[32767];
    // readlink adds no terminator, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    name->clear();
    folder->clear();
    if (n <= 0) return 0;
    std::string exe(buf, (size_t)n);
    size_t slash = exe.rfind('/');
    *name = exe.substr(slash + 1);
    *folder = exe.substr(0, slash);
    // Cuts the name at its first underscore: /opt/app/krel_daemon gives the name "krel" and the
    // folder "/opt/app".
    size_t underscore = name->find('_');
    if (underscore != std::string::npos) name->resize(underscore);
    return 1;
}

// Makes each missing level from the top down: /a/b becomes "/a/b/", and the slashes at 2 and 4
// give "/a" and then "/a/b". Returns 0, -1 for an empty path, or the errno of the level that
// failed.
int createDirectories(const char* path) {
    if (!path || !*path) return -1;
    std::string p = path;
    if (p.back() != '/') p += '/';
    // Starts at 1 so that the root's own slash does not produce an empty level.
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/') continue;
        std::string level = p.substr(0, i);
        struct stat st;
        if (lstat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (mkdir(level.c_str(), 0775) != 0 && errno != EEXIST) return errno;
        // Checked again after mkdir, since EEXIST may mean a folder that another process has just
        // made or something that is no folder. lstat does not follow links, so a link to a folder
        // ends in ENOTDIR here.
        if (lstat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return 0;
}

// Returns 0 on success and the errno value itself on failure, which prefsSetInt relies on. After
// the first error the later steps are skipped, except that the descriptor is still closed and the
// temporary removed.
int writeFileAtomically(const char* path, const std::string& data, mode_t mode) {
    std::string tmp = std::string(path) + ".tmpXXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return errno;
    int err = 0;
    // mkstemp creates the file with mode 0600, so the wanted mode is set explicitly, before the
    // file gets its final name.
    if (fchmod(fd, mode) != 0) err = errno;
    size_t done = 0;
    while (!err && done < data.size()) {
        ssize_t k = write(fd, data.data() + done, data.size() - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            err = errno;
        } else {
            done += (size_t)k;
        }
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path) != 0) err = errno;
    if (err) unlink(tmp.c_str());
    return err;
}

// Returns 0 on success, otherwise the errno value. After a read error *out keeps the bytes read so
// far.
int readWholeFile(const char* path, std::string* out) {
    out->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[65536];
    for (;;) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return err;
        }
        if (k == 0) break;
        out->append(buf, (size_t)k);
    }
    close(fd);
    return 0;
}

bool fileExists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool isDirectory(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// --- system queries ---------------------------------------------------------

int getOSVersion(int* major, int* minor, int* flag, std::string* destination, int* bits) {
    struct utsname u;
    if (uname(&u) != 0) return 0;
    *bits = strcmp(u.machine, "x86_64") == 0 ? 64 : 32;
    *flag = 1;
    *major = *minor = 0;
    // Reads only the leading numbers: "5.15.0-91-generic" gives 5 and 15. Both were set to 0
    // first, so a release text without numbers leaves zeros.
    sscanf(u.release, "%d.%d", major, minor);
    *destination = std::string(u.sysname) + "_" + u.release + " : Linux_";
    return 0;
}

int getComputerName(std::string* destination) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string name = host;
    // Cuts at the last dot, so "pc.office.lan" gives "pc.office" here and "lan" in GetWorkgroup.
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    *destination = name.empty() ? "unknown" : name;
    return 0;
}

int GetWorkgroup(std::string* destination) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string name = host;
    size_t dot = name.rfind('.');
    *destination = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (destination->empty()) *destination = "local";
    return 0;
}

int getMemoryStatus(uint64_t* freeRamMB, uint64_t* totalRamMB, uint64_t* availSwapKB,
                    uint64_t* totalSwapKB) {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    // Reads "name value unit" triples and stops at the first one that does not fit. The values are
    // in kB: the RAM figures are divided down to MB (2048000 becomes 2000), while the swap figures
    // stay in kB.
    while (in >> key >> value >> unit) {
        if (key == "MemTotal:") *totalRamMB = value / 1024;
        if (key == "MemAvailable:") *freeRamMB = value / 1024;
        if (key == "SwapTotal:") *totalSwapKB = value;
        if (key == "SwapFree:") *availSwapKB = value;
    }
    return 0;
}

int getCpuBrand(std::string* destination) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The line repeats for each processor, so the first is enough. Without such a line the
        // destination keeps its old value.
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            // Skips the colon and the blank after it.
            if (colon != std::string::npos) *destination = line.substr(colon + 2);
            break;
        }
    }
    return 0;
}

int getBootTime(std::string* destination) {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            long long seconds = 0;
            in >> seconds;
            // btime counts seconds since the epoch and is shown in local time: 1700000000 gives
            // 20231114-221320 where local time is UTC.
            time_t t = (time_t)seconds;
            struct tm local;
            localtime_r(&t, &local);
            char text[64];
            strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
            *destination = text;
            break;
        }
    }
    return 0;
}

int getPublicIP(std::string* destination, const char*, const char*) {
    *destination = "?.?.?.?";
    return 0;
}

// --- prefs ------------------------------------------------------------------

int prefsSetInt(const char* key, int value, const char* path) {
    std::string text;
    readWholeFile(path, &text);
    cJSON* root = cJSON_Parse(text.c_str());
    // A missing file reads as empty text, which does not parse. That case, and JSON that is not an
    // object, starts over with an empty object.
    if (!root || !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        root = cJSON_CreateObject();
    }
    // This lookup and the replacement both ignore letter case, so a key that differs only in case
    // is replaced and not added a second time.
    if (cJSON_GetObjectItem(root, key))
        cJSON_ReplaceItemInObject(root, key, cJSON_CreateNumber(value));
    else
        cJSON_AddNumberToObject(root, key, value);
    char* printed = cJSON_Print(root);
    int rc = printed ? writeFileAtomically(path, printed, 0600) : 0;
    cJSON_free(printed);
    cJSON_Delete(root);
    return rc ? -1 : 0;
}

// *value is 0 whenever -1 is returned, whether the file, the key or a numeric value is missing.
// Only the return code tells that apart from a stored 0.
int prefsGetInt(const char* key, const char* path, int* value) {
    *value = 0;
    std::string text;
    if (readWholeFile(path, &text) != 0) return -1;
    cJSON* root = cJSON_Parse(text.c_str());
    cJSON* item = root ? cJSON_GetObjectItem(root, key) : nullptr;
    int rc = -1;
    if (item && cJSON_IsNumber(item)) {
        *value = item->valueint;
        rc = 0;
    }
    cJSON_Delete(root);
    return rc;
}
