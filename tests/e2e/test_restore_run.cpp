// Restores through the real krels3 binary: an installation whose catalogue
// and local vault hold a few encrypted files, restored with -r and -rold,
// and searched with -contains.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/keychain.h"
#include "foundation/sha256.h"
#include "foundation/timeutil.h"
#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// The row ids of folders and files are derived from their path text, so the same path gives the
// same id wherever it is used. The digest is a required output that nobody here needs.
int64_t idOf(const std::string& text) {
    uint8_t digest[32];
    return hashTextToId(text.c_str(), digest);
}

FileTime ticksOf(int year, int month, int day) {
    SystemTime t = makeSystemTime(year, month, day, 12);
    FileTime ft = 0;
    SystemTimeToFileTime(&t, &ft);
    return ft;
}

// Builds catalogue rows as SQL text and block objects in the vault folder,
// encrypted as the engine of the installation would.
struct Catalogue {
    // Brand, path and keys must be filled in before file() is called, because the blocks are
    // encrypted with this context. The block objects are written at once, while the SQL only
    // collects in the two strings until runSql() is given them.
    EngineContext ctx;
    std::string vaultFolder;
    std::string fsSql, vaultSql;

    // Adds a row for each level of the path, linked to the one above. "/data/sub/" gives "/" with
    // parent 0, then "/data/", then "/data/sub/". The path must end in a slash: without one,
    // find() returns npos, slash + 1 wraps to 0 and the loop starts over without end.
    void folder(const std::string& path) {
        int64_t parent = 0;
        for (size_t pos = 0; pos < path.size();) {
            size_t slash = path.find('/', pos);
            std::string level = path.substr(0, slash + 1);
            // Inserts only when the path is not there yet, as files share their upper folders and
            // the catalogue may already hold some.
            fsSql += "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) SELECT " +
                     std::to_string(idOf(level)) + "," + std::to_string(parent) + ",0,0,'','" + level +
                     "',0 WHERE NOT EXISTS (SELECT 1 FROM Dirs WHERE path='" + level + "');\n";
            parent = idOf(level);
            pos = slash + 1;
        }
    }

    // Adds one version of a file. Calling it again with the same path adds another version: the
    // Dirs entry is made once, keyed by the file's id, while the Files row is added every time.
    void file(const std::string& path, const std::string& content, FileTime date, uint32_t mode) {
        std::string dirPath = path.substr(0, path.rfind('/') + 1), name = path.substr(path.rfind('/') + 1);
        folder(dirPath);
        int64_t dirID = idOf(dirPath), fileID = idOf(path);
        fsSql += "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type) SELECT " + std::to_string(dirID) + "," +
                 std::to_string(dirID) + "," + std::to_string(fileID) + ",0,'" + name +
                 "',1 WHERE NOT EXISTS (SELECT 1 FROM Dirs WHERE fileID=" + std::to_string(fileID) + ");\n";
        // An empty file has no blocks; it gets the fixed id -2 and no rows in the vault database.
        int64_t inode = -2;
        if (!content.empty()) {
            uint8_t whole[32];
            sha256Buffer(content.data(), content.size(), whole);
            inode = digestToId(whole);
            int n = 0;
            // Cuts the content into blocks of 1000 bytes numbered from 0: 4321 bytes give blocks 0
            // to 4, the last one of 321 bytes.
            for (size_t at = 0; at < content.size(); at += 1000, n++) {
                std::string block = content.substr(at, 1000);
                uint8_t digest[32];
                sha256Buffer(block.data(), block.size(), digest);
                std::vector<uint8_t> image;
                EXPECT_EQ(encryptToMemory({.settings = &ctx, .identity = &ctx}, block.data(), block.size(), 6, FILE_KEY_USER, &image, nullptr, nullptr),
                          0);
                // The object is named by the digest of the plain block, not of the encrypted
                // image. The row below, in contrast, records the size of the image.
                writeFile(vaultFolder + "/" + digestToHex(digest), std::string(image.begin(), image.end()));
                int64_t words[4];
                for (int w = 0; w < 4; w++) {
                    uint64_t x = 0;
                    // Builds each 8-byte part of the digest with its first byte lowest, so bytes
                    // 01 02 00 00 00 00 00 00 become 513. The cast to signed fits SQLite's
                    // integers.
                    for (int i = 7; i >= 0; i--) x = (x << 8) | digest[w * 8 + i];
                    words[w] = (int64_t)x;
                }
                vaultSql += "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) VALUES (" +
                            std::to_string(digestToId(digest)) + "," + std::to_string(words[0]) + "," +
                            std::to_string(words[1]) + "," + std::to_string(words[2]) + "," + std::to_string(words[3]) +
                            "," + std::to_string(image.size()) + ",-1);\n";
                // Ties the block to the content by its number; a content of several blocks has one
                // such row for each.
                vaultSql += "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (" + std::to_string(inode) + "," +
                            std::to_string(digestToId(digest)) + "," + std::to_string(n) + ");\n";
            }
        }
        fsSql += "INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,bytes,date,backup_date,permission,ver) "
                 "VALUES (" +
                 std::to_string(fileID) + "," + std::to_string(inode) + ",-1,0," + std::to_string(dirID) + "," +
                 std::to_string(content.size()) + "," + std::to_string(date) + "," + std::to_string(date) + "," +
                 std::to_string(mode) + ",1);\n";
    }
};

// The statements go in through the standard input, which keeps long scripts off the command line.
// The empty init file keeps a user's own sqlite3 settings from changing the result.
void runSql(const std::string& db, const std::string& sql) {
    RunResult r = runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", db}, {}, sql);
    ASSERT_EQ(r.status, 0) << r.err;
}

// The versions are not backed up by the engine but written straight into its databases and vault,
// so their dates, modes and block sizes are exactly the chosen ones.
TEST(RestoreRun, TheEngineRestoresWhatItsVaultHolds) {
    TempDir dir;
    std::string engine = makeInstallation(dir.path(), "restoremodifydate = 1\n");
    // A first run makes the catalogue, the vault database and the vault's
    // folders (an engine command: a tool makes no vault folder).
    runProgram({engine, "-connect"});
    // The block folder of the installation's identity (makeInstallation).
    std::string blocks = dir.file("vault/krels3/test-account/vault/workgroup/testpc");
    ASSERT_TRUE(fs::is_directory(blocks));

    Catalogue c;
    c.ctx.brand = "krels3";
    c.ctx.path = dir.path();
    // Loads the installation's own keys; blocks encrypted with others could not be decrypted by
    // the engine under test.
    ASSERT_EQ(readKeyChainFile(&c.ctx, &c.ctx, dir.file("krels3.key").c_str()), 0);
    c.vaultFolder = blocks;
    std::string big(4321, 'x');
    // The pattern shifts from block to block: the five blocks begin with the byte values 0, 164,
    // 73, 238 and 147, so each has its own digest and object, and a mix-up in their order would
    // show.
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + i / 13);
    c.file("/data/a.txt", "old", ticksOf(2023, 1, 1), 0100600);
    c.file("/data/a.txt", "new", ticksOf(2024, 1, 1), 0100640);
    c.file("/data/sub/b.bin", big, ticksOf(2024, 1, 1), 0100755);
    c.file("/data/empty", "", ticksOf(2024, 1, 1), 0100644);
    runSql(dir.file("fs.db"), c.fsSql);
    runSql(dir.file("vault0000.db"), c.vaultSql);

    std::string out = dir.file("out");
    RunResult r = runProgram({engine, "-r", out, "/data/", "1", "M", "0"}, {"TZ=UTC"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Three files, not four, because only the newer version of a.txt counts: 3 + 4321 + 0 bytes
    // make 4324.
    EXPECT_NE(r.out.find("restoring files[3] bytes [4324] links[0]"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(out + "/data/a.txt"), "new");
    EXPECT_EQ(readFile(out + "/data/sub/b.bin"), big);
    EXPECT_TRUE(fs::is_regular_file(out + "/data/empty"));
    struct stat st;
    ASSERT_EQ(stat((out + "/data/sub/b.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The modify date comes back because the installation was made with restoremodifydate = 1.
    FileTime d = ticksOf(2024, 1, 1);
    EXPECT_EQ(st.st_mtim.tv_sec, fileTimeToTime(&d));

    std::string older = dir.file("older");
    // The date lies between the two versions of a.txt, from January 2023 and January 2024, so only
    // the older one qualifies.
    r = runProgram({engine, "-rold", older, "/data/a.txt", "2023-06-01+00:00:00", "0", "M", "0"}, {"TZ=UTC"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(older + "/data/a.txt"), "old");

    r = runProgram({engine, "-contains", "b.b"});
    EXPECT_NE(r.out.find("File(\"/data/sub/b.bin\");"), std::string::npos) << r.out;
}

// A restore that does not bring back all it counted says so on the
// standard output after its count line: how many were not restored, and
// why. One backup of two files, restored in the ways that leave files out.
TEST(RestoreRun, ARestoreThatLeavesFilesOutSaysHowManyAndWhy) {
    TempDir dir;
    std::string engine = makeInstallation(dir.path(), "");
    std::string src = dir.file("src");
    fs::create_directories(src);
    writeFile(src + "/a.txt", "alpha\n");
    writeFile(src + "/b.txt", "beta\n");
    writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    ASSERT_EQ(runProgram({engine, "-upload"}).status, 0);
    const std::string into = dir.file("into");
    // Deletes the stored blocks but leaves the databases alone, so the catalogue still offers
    // files whose content is gone.
    auto removeBlocks = [&] {
        for (const std::string& name : testsupport::blockObjectNames(dir.file("vault")))
            for (const auto& e : fs::recursive_directory_iterator(dir.file("vault")))
                if (e.path().filename() == name) fs::remove(e.path());
    };
    // The rows run in this order and build on each other. The first fills the target folder, which
    // is why the second finds both files there. The one that removes the blocks has to come last,
    // as no later restore could succeed, and it uses a fresh folder so that its files fail instead
    // of being skipped as present.
    struct Row {
        const char* what;
        std::vector<std::string> words;
        std::function<void()> before;
        std::string line;  // after the count line; empty: none
        int status;
    } rows[] = {
        {"all of it", {"-r", into, src + "/", "1", "M", "0"}, nullptr, "", 0},
        {"over itself, without overwriting",
         {"-r", into, src + "/", "1", "M", "0"},
         nullptr,
         "Not restored: 2 of 2 files and links: 2 already there (the overwrite word is 0)\n",
         0},
        // A typo restores nothing, and `krels3 -r ... && ...` must not go on.
        {"a selection the catalogue does not hold",
         {"-r", into, dir.file("nowhere") + "/", "1", "M", "0"},
         nullptr,
         "Nothing restored: no version in the catalogue matches the selection\n",
         ENODATA},
        {"dates before every version",
         {"-rold", into, src + "/", "2001-01-01+00:00:00", "1", "M", "1"},
         nullptr,
         "Nothing restored: no version in the catalogue matches the selection and the dates\n",
         ENODATA},
        {"blocks gone from the vault",
         {"-r", dir.file("into2"), src + "/", "1", "M", "0"},
         removeBlocks,
         "Not restored: 2 of 2 files and links: 2 failed (the log names each)\n",
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.before) row.before();
        std::vector<std::string> words = row.words;
        words.insert(words.begin(), engine);
        RunResult r = runProgram(words);
        EXPECT_EQ(r.status, row.status) << r.out;
        size_t count = r.out.find("restoring files[");
        ASSERT_NE(count, std::string::npos) << r.out;
        // Takes everything after the end of the count line, where the explanation is expected to
        // start.
        std::string after = r.out.substr(r.out.find('\n', count) + 1);
        // Compares only as many characters as the expected line has. For an empty one this holds
        // for any output, so the check below takes over and rejects any mention of "restored".
        EXPECT_EQ(after.substr(0, row.line.size()), row.line) << r.out;
        if (row.line.empty()) {
            EXPECT_EQ(after.find("restored"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
