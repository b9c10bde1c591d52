// A tree of names that are hard to keep (a backslash, a tab, a line feed,
// wildcard characters, a leading dash, 255-byte names, a path of 5,000
// bytes) goes through the real krels3 binary: backed up with -upload and
// restored with -r into a new folder and in place, where every file, folder
// and link must come back under its own path with its content, type, mode
// and time. And a link planted below a restore target is never followed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/platform.h"
#include "foundation/sha256.h"
#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// What one entry of a tree is: its type, mode, time and content (the digest
// of a file, the target of a link).
struct Entry {
    char type = '?';
    mode_t mode = 0;
    int64_t seconds = 0;
    long nanoseconds = 0;
    std::string content;
    bool operator==(const Entry& o) const {
        return type == o.type && mode == o.mode && seconds == o.seconds && nanoseconds == o.nanoseconds &&
               content == o.content;
    }
};
using Manifest = std::map<std::string, Entry>;

std::string printable(const std::string& path) {
    std::string out;
    for (unsigned char c : path) out += c < 0x20 ? "^" + std::to_string(c) : std::string(1, (char)c);
    return out.size() > 120 ? out.substr(0, 60) + "..." + out.substr(out.size() - 60) : out;
}

std::string digestOfFile(int folderFd, const char* name) {
    int fd = openat(folderFd, name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return "unreadable";
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, (size_t)n);
    close(fd);
    uint8_t digest[32];
    sha256Buffer(data.data(), data.size(), digest);
    return digestToHex(digest);
}

// The names in an open folder, "." and ".." left out.
std::vector<std::string> namesIn(int folderFd) {
    std::vector<std::string> names;
    DIR* dir = fdopendir(dup(folderFd));
    if (!dir) return names;
    while (struct dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    return names;
}

// Walks the open folder through descriptors (paths may be longer than the
// system's limit); relative paths as keys.
void walk(int folderFd, const std::string& prefix, Manifest* out) {
    for (const std::string& name : namesIn(folderFd)) {
        struct stat st;
        ASSERT_EQ(fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        Entry e;
        e.mode = st.st_mode & 07777;
        e.seconds = st.st_mtim.tv_sec;
        e.nanoseconds = st.st_mtim.tv_nsec;
        std::string path = prefix + name;
        if (S_ISDIR(st.st_mode)) {
            e.type = 'd';
            int sub = openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            ASSERT_GE(sub, 0);
            walk(sub, path + "/", out);
            close(sub);
        } else if (S_ISLNK(st.st_mode)) {
            e.type = 'l';
            e.mode = 0;  // a link has no mode of its own here
            char target[4096];
            ssize_t n = readlinkat(folderFd, name.c_str(), target, sizeof target);
            e.content.assign(target, n > 0 ? (size_t)n : 0);
        } else {
            e.type = 'f';
            e.content = digestOfFile(folderFd, name.c_str());
        }
        (*out)[path] = e;
    }
}

Manifest manifestOf(const std::string& root) {
    Manifest m;
    int fd = openLongPath(root.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0) << root;
    if (fd < 0) return m;
    walk(fd, "", &m);
    struct stat st;
    fstat(fd, &st);
    m["."] = Entry{'d', st.st_mode & 07777, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, ""};
    close(fd);
    return m;
}

void expectSameTree(const Manifest& want, const Manifest& got, const char* what) {
    for (const auto& [path, e] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << what << ": missing " << printable(path);
            continue;
        }
        const Entry& g = it->second;
        EXPECT_TRUE(e == g) << what << ": " << printable(path) << " type " << e.type << "/" << g.type << " mode "
                            << std::oct << e.mode << "/" << g.mode << std::dec << " time " << e.seconds << "."
                            << e.nanoseconds << "/" << g.seconds << "." << g.nanoseconds
                            << (e.content == g.content ? "" : " content differs");
    }
    for (const auto& [path, e] : got)
        if (!want.count(path)) ADD_FAILURE() << what << ": unexpected " << printable(path);
}

// Builds the tree through descriptors and gives every entry its own time
// (whole microseconds: what the catalogue keeps of a folder's time).
class HardTree {
public:
    explicit HardTree(const std::string& root) : root_(root) {
        mkdir(root.c_str(), 0755);
        fd_ = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    }
    ~HardTree() {
        if (fd_ >= 0) close(fd_);
    }

    // The hard names, one entry each: 'f' a file (content, mode), 'd' a
    // folder (mode), 'l' a link (target).
    struct Item {
        char kind;
        std::string path, content;
        mode_t mode;
    };
    static std::vector<Item> items() {
        std::vector<Item> list = {
            {'f', "r\\y", "a backslash is part of the name", 0644},
            {'d', "r", "", 0755},
            {'f', "r/y", "the other file, under r/", 0600},
            {'f', "tab\there", "tab", 0640},
            {'f', "line\nfeed", "line feed", 0644},
            {'f', "bell\x07", "another control character", 0644},
            {'f', "*?[x]", "wildcards", 0644},
            {'f', "-rf", "leading dash", 0755},
            {'f', "\\\\server\\share", "backslashes in front", 0644},
            {'f', std::string(255, 'L'), "a name of 255 bytes", 0644},
            {'f', "empty", "", 0600},
            {'d', "sub dir", "", 0750},
            {'f', "sub dir/nested\tname", "nested", 0644},
            {'l', "sub dir/link\\to", "../r\\y", 0},
            {'d', "keep-empty", "", 0700},
            {'d', "deep", "", 0755},
        };
        // A path of more than 5,000 bytes.
        std::string deep = "deep";
        while (deep.size() < 5000) {
            deep += "/" + std::string(250, (char)('a' + deep.size() % 26));
            list.push_back({'d', deep, "", 0755});
        }
        list.push_back({'f', deep + "/bottom.txt", "five thousand bytes down", 0644});
        list.push_back({'l', deep + "/up", "../bottom.txt", 0});
        return list;
    }

    void build() {
        for (const Item& item : items()) {
            if (item.kind == 'f') file(item.path, item.content, item.mode);
            if (item.kind == 'd') folder(item.path, item.mode);
            if (item.kind == 'l') link(item.path, item.content);
            if (::testing::Test::HasFatalFailure()) return;
        }
        // Times last, so that nothing made later moves them.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) stamp(*it);
        stamp(".");
    }

private:
    // Opens the folder of a path of any length through the descriptors.
    int openFolder(const std::string& path, std::string* name) {
        size_t slash = path.rfind('/');
        *name = slash == std::string::npos ? path : path.substr(slash + 1);
        int fd = dup(fd_);
        if (slash == std::string::npos) return fd;
        size_t start = 0;
        while (start < slash) {
            size_t end = path.find('/', start);
            int next = openat(fd, path.substr(start, end - start).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            close(fd);
            fd = next;
            start = end + 1;
        }
        return fd;
    }
    void file(const std::string& path, const std::string& content, mode_t mode) {
        std::string name;
        int dir = openFolder(path, &name);
        int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0) << printable(path);
        ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        fchmod(fd, mode);
        close(fd);
        close(dir);
        made_.push_back(path);
    }
    void folder(const std::string& path, mode_t mode) {
        std::string name;
        int dir = openFolder(path, &name);
        ASSERT_EQ(mkdirat(dir, name.c_str(), mode), 0) << printable(path);
        int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
        fchmod(fd, mode);
        close(fd);
        close(dir);
        made_.push_back(path);
    }
    void link(const std::string& path, const std::string& target) {
        std::string name;
        int dir = openFolder(path, &name);
        ASSERT_EQ(symlinkat(target.c_str(), dir, name.c_str()), 0) << printable(path);
        close(dir);
        made_.push_back(path);
    }
    void stamp(const std::string& path) {
        std::string name;
        int dir = path == "." ? dup(fd_) : openFolder(path, &name);
        struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000 + 7919 * (time_t)++stamped_, 1000L * (stamped_ * 37 % 1000000)}};
        if (path == ".")
            ASSERT_EQ(futimens(dir, times), 0);
        else
            ASSERT_EQ(utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << printable(path);
        close(dir);
    }

    std::string root_;
    int fd_ = -1;
    std::vector<std::string> made_;
    int stamped_ = 0;
};

// Removes everything below the folder, keeping the folder itself.
void emptyTree(const std::string& root) {
    int fd = openLongPath(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (const std::string& name : namesIn(fd)) {
        struct stat st;
        ASSERT_EQ(fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        if (S_ISDIR(st.st_mode))
            ASSERT_EQ(deleteTree((root + "/" + name).c_str()), 0);
        else
            ASSERT_EQ(unlinkat(fd, name.c_str(), 0), 0);
    }
    close(fd);
}

TEST(HardNamesRun, EveryNameComesBackWholeIntoANewFolderAndInPlace) {
    TempDir dir{"krels3hardnames"};
    std::string src = dir.file("src");
    HardTree tree(src);
    tree.build();
    if (HasFatalFailure()) return;
    Manifest original = manifestOf(src);
    ASSERT_GT(original.size(), 30u);

    std::string engine = makeInstallation(dir.path(), "restoremodifydate = 1\nrestoreemptyfolders = 1\n");
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+ " + src + " /s\n");
    RunResult r = runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The selection test reaches every file too.
    r = runProgram({engine, "-sel"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    std::string out = dir.file("out");
    r = runProgram({engine, "-r", out, src + "/", "1", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectSameTree(original, manifestOf(out + src), "into a new folder");

    // In place, into the emptied tree.
    emptyTree(src);
    r = runProgram({engine, "-r", "", src + "/", "1", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectSameTree(original, manifestOf(src), "in place");

    // In place over the tree, with one file edited and one gone.
    writeFile(src + "/tab\there", "edited since");
    ASSERT_EQ(unlink((src + "/r/y").c_str()), 0);
    r = runProgram({engine, "-r", "", src + "/", "1", "M", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectSameTree(original, manifestOf(src), "in place over the tree");

    EXPECT_EQ(deleteTree(dir.path().c_str()), 0);
}

TEST(HardNamesRun, ALinkPlantedBelowTheTargetIsNeverFollowed) {
    TempDir dir{"krels3planted"};
    std::string src = dir.file("src");
    mkdir(src.c_str(), 0755);
    mkdir((src + "/sub").c_str(), 0755);
    writeFile(src + "/sub/f", "restored content");
    writeFile(src + "/top", "top");
    std::string engine = makeInstallation(dir.path());
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+ " + src + " /s\n");
    RunResult r = runProgram({engine, "-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The target holds a link where a folder will go, owned by root (the
    // tests run as root) as a system link or an earlier restore's would be.
    std::string out = dir.file("out"), elsewhere = dir.file("elsewhere");
    mkdir(elsewhere.c_str(), 0755);
    ASSERT_EQ(createDirectories((out + src).c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (out + src + "/sub").c_str()), 0);
    r = runProgram({engine, "-r", out, src + "/", "1", "M", "1"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(testsupport::readFile(out + src + "/top"), "top");
    EXPECT_FALSE(access((elsewhere + "/f").c_str(), F_OK) == 0);

    // In place the same: the selection's folder is what the user named.
    ASSERT_EQ(rename((src + "/sub").c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (src + "/sub").c_str()), 0);
    r = runProgram({engine, "-r", "", src + "/", "1", "M", "1"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_FALSE(access((elsewhere + "/f").c_str(), F_OK) == 0);
}

}  // namespace
