// Another party's object put under a block object's name at the moment a
// writer gives its new object that name (setBlockObjectNamingHookForTests):
// what a writer that looked first, then renamed, would have replaced
// unread. The tests of every path that writes a block object into a folder
// share it, each under every naming way a file system may offer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/keepaside.h"
#include "foundation/platform.h"
#include "foundation/sha256.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "support/test_support.h"

namespace testsupport {

// The block object of `content` as another installation's key makes it:
// the name this installation gives it, other bytes that do not decipher
// with its key. Empty when it could not be made.
inline std::string objectOfAnotherKey(const std::string& content) {
    EngineContext keys;
    freeINI(&keys);
    keys.brand = "krels3";
    keys.account = "test-account";
    std::vector<uint8_t> image;
    bool made = setProtectedField(&keys, &keys.EKey, "a-key-of-another-installation") == 0 &&
                encryptToMemory({.settings = &keys, .identity = &keys}, content.data(), content.size(), 0,
                                FILE_KEY_USER, &image, nullptr, nullptr) == 0;
    freeINI(&keys);
    return made ? std::string(image.begin(), image.end()) : std::string();
}

// Records the block named `hex` as dropped in the vault database file at
// `database`, as retention records a block whose rows it drops: what lets
// a clean-up take an object of this key no database names for one of this
// installation's own orphans.
inline bool recordDroppedIn(const std::string& database, const std::string& hex) {
    std::string raw = hexDecode(hex);
    if (raw.size() != 32) return false;
    long long words[4];
    for (int w = 0; w < 4; w++) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) v = (v << 8) | (uint8_t)raw[(size_t)(w * 8 + i)];
        words[w] = (long long)v;
    }
    long long id = (long long)digestToId((const uint8_t*)raw.data());
    std::string sql = strFormat("INSERT OR REPLACE INTO Dropped (blockID,i1,i2,i3,i4) VALUES (%lld,%lld,%lld,%lld,%lld);",
                                id, words[0], words[1], words[2], words[3]);
    return runProgram({"/usr/bin/sqlite3", database, sql}).status == 0;
}

struct PlantedObjects {
    std::string name;                   // the block's 64 hex digits
    std::vector<std::string> contents;  // put there before the first try, the second, ...
    size_t tries = 0;                   // the tries at the name so far
    std::vector<ino_t> inodes;          // of each object put there
};

inline PlantedObjects& plantedObjects() {
    static PlantedObjects planted;
    return planted;
}

inline void plantAtNaming(int folderFd, const char* name) {
    PlantedObjects& p = plantedObjects();
    if (p.name != name) return;
    size_t at = p.tries++;
    if (at >= p.contents.size()) return;
    FdHolder out(openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st;
    if (out.fd < 0 || !writeFull(out.fd, p.contents[at].data(), p.contents[at].size()) || fstat(out.fd, &st) != 0)
        return;
    p.inodes.push_back(st.st_ino);
}

// Puts contents[n] under the block's name just before the writer's try
// n + 1 at it, while it lives.
struct PlantingAtNaming {
    PlantingAtNaming(const std::string& name, const std::vector<std::string>& contents) {
        plantedObjects() = PlantedObjects();
        plantedObjects().name = name;
        plantedObjects().contents = contents;
        setBlockObjectNamingHookForTests(plantAtNaming);
    }
    ~PlantingAtNaming() { setBlockObjectNamingHookForTests(nullptr); }
    PlantingAtNaming(const PlantingAtNaming&) = delete;
    PlantingAtNaming& operator=(const PlantingAtNaming&) = delete;
};

// Whether the object at `path` is the one put there before try n + 1, as
// it was put: never replaced, never written.
inline bool standsAsPlanted(const std::string& path, size_t n = 0) {
    const PlantedObjects& p = plantedObjects();
    struct stat st;
    if (n >= p.inodes.size() || lstat(path.c_str(), &st) != 0 || st.st_ino != p.inodes[n]) return false;
    std::ifstream in(path, std::ios::binary);
    std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return held == p.contents[n];
}

// The ways a file system may give a file a name without replacing: the
// rename that refuses a taken name, or (where it has none) a second link.
struct NamingWay {
    const char* what;
    bool noReplaceRename;
};
inline const std::vector<NamingWay>& namingWays() {
    static const std::vector<NamingWay> ways = {{"a rename that refuses a taken name", true},
                                                {"a second link, the file system refusing no name in a rename", false}};
    return ways;
}
// Takes the ways of naming the test names away while it lives.
struct NamingWaysTaken {
    NamingWaysTaken(bool noReplaceRename, bool links) { setNamingWaysForTests(noReplaceRename, links); }
    ~NamingWaysTaken() { setNamingWaysForTests(true, true); }
    NamingWaysTaken(const NamingWaysTaken&) = delete;
    NamingWaysTaken& operator=(const NamingWaysTaken&) = delete;
};

// The contents of the objects kept aside in the folder.
inline std::multiset<std::string> keptAsideContents(const std::string& folder) {
    std::multiset<std::string> kept;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (isKeptAsideName(e.path().filename().string())) {
            std::ifstream in(e.path(), std::ios::binary);
            kept.insert(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        }
    return kept;
}

}  // namespace testsupport
