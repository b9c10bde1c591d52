/*
 * Exercises the zip archive writer and reader and the zlib compression of files and buffers,
 * mostly on real files in a temporary folder. The archive tests write through the program's own
 * writer, or directly through libarchive for unusual names, then unpack with extractAll and
 * inspect the disk. The file compression tests go through roundTrip, which leaves src, z and back
 * in the folder; later steps read those files again, so the order of calls matters. Progress
 * reports collect in the global stages list, and the logger and run services are shared by the
 * whole process and reset after use.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/services.h"
#include "foundation/zipfile.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

constexpr size_t MiB = 1u << 20;

// A fixed seed gives the same bytes on each run, as the standard defines the mt19937 sequence.
// Such data hardly compresses, so the compressed side stays large too.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// One entry for buildZip. type is a libarchive AE_IF constant and decides how data is used: as
// file content, as a link target, or not at all for a folder, where it is left empty.
struct RawEntry {
    std::string name;
    mode_t type;
    std::string data;  // the link target for links
    mode_t perm = 0644;
};

// Builds a zip the way another program might, names and all.
void buildZip(const std::string& path, const std::vector<RawEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const RawEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        // The size has to be set before the header is written. A link's content is its target, so
        // it gets neither a size nor a data write here.
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
        else archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        archive_write_header(a, entry);
        if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Extracts every entry; the names of those that failed.
std::vector<std::string> extractAll(const std::string& zip, const std::string& folder) {
    std::vector<std::string> failed;
    ZipReader* reader = openZipArchive(zip.c_str());
    EXPECT_NE(reader, nullptr);
    // An archive that did not open also gives an empty list, so the EXPECT above is what tells it
    // apart from full success.
    if (!reader) return failed;
    archive_entry* entry = nullptr;
    while (nextZipEntry(reader, &entry))
        if (!extractZipEntry(reader, folder.c_str(), entry)) failed.push_back(zipEntryName(entry));
    closeZipArchive(reader);
    return failed;
}

// Each test gets its own folder and a logger pointed at run.html inside it. TearDown runs before
// dir is destroyed, so the logger is reset first.
class ZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        setLogPath(dir.file("run.html"));
    }
    void TearDown() override { resetLogger(); }
    TempDir dir;
};

TEST_F(ZipTest, RoundTripKeepsDataWithEveryEntryMode0644) {
    std::map<std::string, std::string> files = {
        {"log1.html", "<p>first</p>"},
        {"empty.txt", ""},
        {"big.bin", randomBytes(3 * MiB + 5, 1)},  // over several 1 MiB pieces
    };
    for (auto& [name, data] : files) writeFile(dir.file(name), data);
    writeFile(dir.file("tool.sh"), "#!/bin/sh\necho hi\n");
    // The source is made executable so that later checks can show that the bit reaches neither the
    // archive entry nor the extracted file.
    chmod(dir.file("tool.sh").c_str(), 0755);

    ZipWriter* w = createZipArchive(dir.file("bundle.zip").c_str());
    ASSERT_NE(w, nullptr);
    for (auto& [name, data] : files) EXPECT_EQ(addFileToZip(w, ("logs/" + name).c_str(), dir.file(name).c_str()), 0);
    EXPECT_EQ(addFileToZip(w, "bin/tool.sh", dir.file("tool.sh").c_str()), 0);
    EXPECT_EQ(addTextToZip(w, "notes/list.txt", "a = set\n"), 0);
    // A file that cannot be opened is left out, not stored empty.
    EXPECT_EQ(addFileToZip(w, "logs/missing.html", dir.file("missing.html").c_str()), -1);
    EXPECT_EQ(finishZipArchive(w), 0);
    // Leaving a file out is reported in the log as well as by the -1, and finishing the archive
    // still succeeds.
    EXPECT_NE(readFile(dir.file("run.html")).find("Unable to add ["), std::string::npos);
    struct stat zipStat;
    ASSERT_EQ(stat(dir.file("bundle.zip").c_str(), &zipStat), 0);
    EXPECT_EQ(zipStat.st_mode & 0777, 0600u);
    // An archive is always a new file.
    EXPECT_EQ(createZipArchive(dir.file("bundle.zip").c_str()), nullptr);

    ZipReader* reader = openZipArchive(dir.file("bundle.zip").c_str());
    ASSERT_NE(reader, nullptr);
    archive_entry* e = nullptr;
    int entries = 0;
    while (nextZipEntry(reader, &e)) {
        EXPECT_EQ(archive_entry_perm(e), 0644u) << zipEntryName(e);
        entries++;
    }
    closeZipArchive(reader);
    // Three files from the map, the tool and the text make five; the missing file adds no entry.
    EXPECT_EQ(entries, 5);

    // out/x does not exist yet, so extraction has to create both levels as well as the folders
    // named in the entries.
    EXPECT_TRUE(extractAll(dir.file("bundle.zip"), dir.file("out/x")).empty());
    // Comparing inside EXPECT_TRUE keeps megabytes of binary out of the failure message, which
    // EXPECT_EQ would print.
    for (auto& [name, data] : files) EXPECT_TRUE(readFile(dir.file("out/x/logs/" + name)) == data) << name;
    EXPECT_FALSE(fs::exists(dir.file("out/x/logs/missing.html")));
    EXPECT_EQ(readFile(dir.file("out/x/notes/list.txt")), "a = set\n");
    struct stat st;
    ASSERT_EQ(stat(dir.file("out/x/bin/tool.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    ASSERT_EQ(stat(dir.file("out/x/logs/log1.html").c_str(), &st), 0);
    // The mode on disk is 0640, not the 0644 stored in the entry, so extraction does not simply
    // copy the archive's mode.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_EQ(openZipArchive(dir.file("none.zip").c_str()), nullptr);
}

TEST_F(ZipTest, HostileEntriesStayInside) {
    std::string outside = dir.file("outside");
    std::string target = dir.file("target");
    fs::create_directories(outside);
    fs::create_directories(target);
    // A link already on disk inside the target that points out of it.
    ASSERT_EQ(symlink(outside.c_str(), (target + "/trap").c_str()), 0);

    // These try to leave the target through .. parts, an absolute path, links made by the archive
    // itself, and trap, the link already on disk. For instance a/../../climb.txt under target
    // resolves to the folder above it, and escape, at the top of target, points to its sibling
    // outside. The last entry also contains .. but resolves from target/inner to
    // target/win/style/name.txt, so it is allowed; that file has to come earlier in the list for
    // the link to be readable at once.
    buildZip(dir.file("hostile.zip"), {
        {"../dropped-prefix.txt", AE_IFREG, "inside after all"},
        {"a/../../climb.txt", AE_IFREG, "climb"},
        {outside + "/absolute.txt", AE_IFREG, "absolute"},
        {"escape", AE_IFLNK, "../outside"},
        {"escape2", AE_IFLNK, outside},
        {"trap/through-link.txt", AE_IFREG, "through"},
        {"win\\style\\name.txt", AE_IFREG, "backslashes"},
        {"inner/", AE_IFDIR, ""},
        {"inner/link", AE_IFLNK, "../win/style/name.txt"},
    });
    std::vector<std::string> failed = extractAll(dir.file("hostile.zip"), target);

    // Nothing reached the outside folder or the target's parent.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir.file("climb.txt")));
    EXPECT_FALSE(fs::exists(dir.file("dropped-prefix.txt")));
    // exists follows links, and the folder both links point to does exist, so false here means
    // that the link itself is absent.
    EXPECT_FALSE(fs::exists(target + "/escape"));
    EXPECT_FALSE(fs::exists(target + "/escape2"));
    // Nine entries went in, so five must succeed; four of those are read back below.
    EXPECT_EQ(failed.size(), 4u) << ::testing::PrintToString(failed);
    // The link on the way was replaced by a real folder, never followed.
    EXPECT_FALSE(fs::is_symlink(target + "/trap"));
    EXPECT_EQ(readFile(target + "/trap/through-link.txt"), "through");

    EXPECT_EQ(readFile(target + "/dropped-prefix.txt"), "inside after all");
    // Backslashes in an entry name act as separators, giving two folders and a file rather than
    // one long file name.
    EXPECT_EQ(readFile(target + "/win/style/name.txt"), "backslashes");
    EXPECT_EQ(readFile(target + "/inner/link"), "backslashes");  // a link that stays inside
}

// The archive opens normally, but its target lies below a plain file, so the folder cannot be
// made. That has to come back as a failure of the entry, since an empty list would read as
// success.
TEST_F(ZipTest, TargetThatCannotBeCreatedIsAFailure) {
    buildZip(dir.file("a.zip"), {{"f.txt", AE_IFREG, "data"}});
    writeFile(dir.file("file"), "a plain file where the folder should be");
    std::vector<std::string> failed = extractAll(dir.file("a.zip"), dir.file("file/sub"));
    EXPECT_EQ(failed, std::vector<std::string>{"f.txt"});
}

// Global because the stage callback is a plain function with no argument for caller data.
// Compressing and decompressing both append here in order of arrival, so it has to be cleared
// before each run.
std::vector<std::pair<std::string, int>> stages;
void recordStage(const char* stage, int percent) {
    stages.emplace_back(stage, percent);
}

// Compresses and decompresses through descriptors; returns the round trip.
std::string roundTrip(const TempDir& dir, const std::string& content, int progress, int* zr, int* ur) {
    writeFile(dir.file("src"), content);
    int in = open(dir.file("src").c_str(), O_RDONLY);
    // Opened for reading too, because the same descriptor becomes the input of decompressFile. The
    // lseek below puts it back at the start, wherever compressing left it.
    int out = open(dir.file("z").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    *zr = compressFile(in, out, 6, progress);
    close(in);
    lseek(out, 0, SEEK_SET);
    int back = open(dir.file("back").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    *ur = decompressFile(out, back, progress);
    close(out);
    close(back);
    return readFile(dir.file("back"));
}

TEST_F(ZipTest, FileCompressionRoundTripsAndReportsProgress) {
    // The services stay in place until they are reset after the loop. The checks inside the loop
    // are EXPECT, which do not return early and skip that reset.
    RunServices staging;
    staging.status.backupStage = recordStage;
    staging.status.restoreStage = recordStage;
    setRunServices(staging);
    // staged says whether any report must arrive. 8 MiB with progress on expects one, exactly 1
    // MiB does not, and 2 MiB + 3 stays quiet because its progress is 0.
    struct Case {
        std::string content;
        int progress;
        bool staged;
    };
    const Case cases[] = {
        {"", 1, false},                          // an empty source is still a valid stream
        {std::string(MiB, 'x'), 1, false},       // 1 MiB or less: no stage
        {randomBytes(8 * MiB, 2), 1, true},      // an exact multiple of the 4 MiB piece
        {randomBytes(2 * MiB + 3, 3), 0, false}, // progress not asked for
    };
    for (const Case& c : cases) {
        stages.clear();
        int zr = 9, ur = 9;
        EXPECT_TRUE(roundTrip(dir, c.content, c.progress, &zr, &ur) == c.content) << c.content.size();
        EXPECT_EQ(zr, 0);
        EXPECT_EQ(ur, 0);
        EXPECT_EQ(!stages.empty(), c.staged) << c.content.size();
        if (c.staged) {
            EXPECT_EQ(stages.front().first, "compressing");
            EXPECT_EQ(stages.back(), std::make_pair(std::string("decompressing"), 100));
        }
    }
    resetRunServices();

    // A truncated stream, and one followed by other bytes.
    std::string z = readFile(dir.file("z"));
    struct Damaged {
        std::string bytes;
        int result;
    };
    // z still holds the last case above, 2 MiB + 3 random bytes compressed. Half of it lacks the
    // end of the stream and counts as bad data. So does an input of no bytes at all, although
    // compressing an empty source gives a valid stream.
    const Damaged damaged[] = {
        {z.substr(0, z.size() / 2), COMPRESS_DATA},
        {z + "trailing bytes are ignored", COMPRESS_OK},
        {"not zlib at all", COMPRESS_DATA},
        {"", COMPRESS_DATA},
    };
    for (const Damaged& d : damaged) {
        writeFile(dir.file("bad"), d.bytes);
        int in = open(dir.file("bad").c_str(), O_RDONLY);
        int out = open(dir.file("bad.out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_EQ(decompressFile(in, out, 0), d.result) << d.bytes.size();
        close(in);
        close(out);
    }
    // src is left from the last round trip. zlib levels end at 9, and the bad level must be the
    // error reported even though the output descriptor is read-only.
    int in = open(dir.file("src").c_str(), O_RDONLY);
    EXPECT_EQ(compressFile(in, in, 10, 0), COMPRESS_STREAM);  // no such level
    close(in);
}

// A large file is deflated in pieces on several threads: the result is one
// zlib stream that zlib's own one-shot inflater reads back, and the pieces,
// each primed with the bytes before it, compress as well as one stream.
TEST_F(ZipTest, AFileDeflatedInPiecesIsOneStream) {
    std::string line = "a line of text that comes back again and again, ";
    std::string content;
    // The counter makes neighbouring lines differ and repeats after 977 lines, about 50 KB, which
    // is more than deflate's 32 KiB window. The loop stops at the first whole line that reaches 20
    // MiB + 5 bytes.
    for (int i = 0; content.size() < 20 * MiB + 5; i++) content += line + std::to_string(i % 977) + "\n";
    int zr = 9, ur = 9;
    EXPECT_TRUE(roundTrip(dir, content, 0, &zr, &ur) == content);
    EXPECT_EQ(zr, 0);
    EXPECT_EQ(ur, 0);
    std::string z = readFile(dir.file("z"));
    std::string back(content.size(), '\0');
    uLongf length = back.size();
    // uncompress stops at the end of the first zlib stream, so pieces stored as separate streams
    // would leave the rest of back as zero bytes and fail the comparison below. length goes in as
    // the room available and comes out as the bytes written.
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&back[0]), &length, reinterpret_cast<const Bytef*>(z.data()),
                         z.size()),
              Z_OK);
    EXPECT_TRUE(back == content);
    // compressBound gives the worst-case size, so the one-shot compression used for comparison
    // cannot run out of room.
    std::string single(compressBound(content.size()), '\0');
    uLongf singleLength = single.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&single[0]), &singleLength,
                        reinterpret_cast<const Bytef*>(content.data()), content.size(), 6),
              Z_OK);
    // Allows 2 percent over a single stream at the same level 6: if that takes 1000000 bytes, z
    // must stay below 1020000.
    EXPECT_LT(z.size(), singleLength + singleLength / 50);
}

TEST(ZipBuffers, RoundTripAndLimits) {
    // The random part hardly shrinks while the run of one letter nearly vanishes, so packed comes
    // to roughly a third of the 300000 bytes.
    std::string content = randomBytes(100000, 4) + std::string(200000, 'a');
    std::vector<uint8_t> packed, back;
    ASSERT_EQ(compressBuffer(content.data(), content.size(), 6, &packed), COMPRESS_OK);
    EXPECT_LT(packed.size(), content.size());
    ASSERT_EQ(decompressBuffer(packed.data(), packed.size(), 1 << 30, &back), COMPRESS_OK);
    EXPECT_TRUE(std::string(back.begin(), back.end()) == content);
    // The limit counts decompressed bytes, and 300000 do not fit in 1000. Running out of room and
    // a stream cut short have separate results, so a caller can tell them apart.
    EXPECT_EQ(decompressBuffer(packed.data(), packed.size(), 1000, &back), COMPRESS_MEMORY);
    EXPECT_EQ(decompressBuffer(packed.data(), packed.size() / 2, 1 << 30, &back), COMPRESS_DATA);
    EXPECT_EQ(compressBuffer(content.data(), content.size(), 12, &packed), COMPRESS_STREAM);
    // packed still held the earlier stream, which would exceed the limit of 10 if it were left in
    // front, so this also shows that compressBuffer replaces the vector's content.
    ASSERT_EQ(compressBuffer("", 0, 6, &packed), COMPRESS_OK);
    ASSERT_EQ(decompressBuffer(packed.data(), packed.size(), 10, &back), COMPRESS_OK);
    EXPECT_TRUE(back.empty());
}

}  // namespace
