// Zip archives (libarchive) and zlib compression of whole files.
//
// Archives bundle log files for e-mail and unpack upgrade packages. File
// compression streams one descriptor into another in 4 MiB pieces; the
// buffer forms serve callers that hold the whole content in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct archive_entry;
struct ZipReader;
struct ZipWriter;

// Reading: openZipArchive, then extractZipEntry for each entry that
// nextZipEntry yields, then closeZipArchive.
ZipReader* openZipArchive(const char* path);  // null when it cannot be opened
bool nextZipEntry(ZipReader* reader, archive_entry** entry);
const char* zipEntryName(archive_entry* entry);
// Writes the current entry below the folder: true when it was written whole.
// Names that climb out of the folder, absolute names and links that point
// out of it are refused; a link already on disk in an entry's way is
// replaced, never followed.
bool extractZipEntry(ZipReader* reader, const char* folder, archive_entry* entry);
void closeZipArchive(ZipReader* reader);
// Unpacks every entry of the archive below the folder, as extractZipEntry
// does. 0 when every entry was written; -1 when the archive cannot be
// opened or read to its end (a file that is no zip archive); else the
// number of entries left out (each logged).
int unzipFile(const char* zipPath, const char* folder);

// Writing: the archive is complete only after finishZipArchive. The file
// is made new (an existing one is refused), mode 0600; every entry is a
// regular file of mode 0644.
ZipWriter* createZipArchive(const char* path);  // null on failure
// 0, or -1 when the file could not be added (it is then left out).
int addFileToZip(ZipWriter* writer, const char* entryName, const char* path);
// An entry holding the text. 0, or -1.
int addTextToZip(ZipWriter* writer, const char* entryName, const std::string& text);
// 0, or -1 when the archive could not be completed.
int finishZipArchive(ZipWriter* writer);

// Codes of the compression calls (zlib's where they come from it).
enum CompressResult : int {
    COMPRESS_OK = 0,
    COMPRESS_IO = -1,         // read or write failed (errno tells why)
    COMPRESS_STREAM = -2,     // stream error, or a level outside 0 to 9
    COMPRESS_DATA = -3,       // corrupt, truncated, or needs a dictionary
    COMPRESS_MEMORY = -4,     // out of memory
    COMPRESS_VERSION = -6,    // zlib version mismatch
};

// Deflates the source descriptor into the target as one zlib stream at the
// level (0 to 9). With `progress`, sources above 1 MiB report the backup
// stage "compressing".
int compressFile(int source, int target, int level, int progress);
// Inflates a zlib stream; input after the stream's end is ignored. With
// `progress`, sources above 1 MiB report the restore stage "decompressing".
int decompressFile(int source, int target, int progress);

// The same for whole buffers. A decompressed result larger than `limit`
// bytes gives COMPRESS_MEMORY.
int compressBuffer(const void* data, size_t size, int level, std::vector<uint8_t>* out);
// Deflates into a buffer the caller keeps, of at least the bound's size
// for that level and size; *written gets the stream's size.
size_t compressBufferBound(int level, size_t size);
int compressInto(const void* data, size_t size, int level, uint8_t* out, size_t room, size_t* written);
int decompressBuffer(const void* data, size_t size, size_t limit, std::vector<uint8_t>* out);
