// Zip archives through libarchive; zlib streams through zlib, and whole
// buffers through libdeflate.
#include "foundation/zipfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "foundation/parallel.h"
#include "foundation/platform.h"
#include "foundation/services.h"

// Unpacks and builds zip archives through libarchive handles, and deflates or inflates zlib
// streams held in descriptors or in memory. A reader carries the archive being read, plus one disk
// writer that serves every extraction until closing; a writer carries the archive being built and
// its descriptor. Entries come one at a time: nextZipEntry makes an entry current, and
// extractZipEntry consumes its data before the next call. compressFile picks between a plain zlib
// loop and deflating pieces on several threads, and both yield a single zlib stream. The buffer
// calls keep their libdeflate state per thread, so threads share none of it.
struct ZipReader {
    archive* reader = nullptr;
    // Stays null until the first entry that passes the checks in extractZipEntry, so listing an
    // archive never makes a disk writer.
    archive* disk = nullptr;
    // unzipFile reads this after its loop to tell the archive's end (ARCHIVE_EOF) from a read
    // error, since nextZipEntry returns false for both.
    int lastHeader = ARCHIVE_OK;  // what the last look for an entry gave
};

// Owns both members until finishZipArchive. libarchive does not close a descriptor handed to
// archive_write_open_fd, so it is kept here to be closed separately.
struct ZipWriter {
    archive* writer = nullptr;
    int fd = -1;
};

namespace {

constexpr size_t ZIP_CHUNK = 1u << 20;
// The streaming calls take two of these, one for input and one for output, so each call holds 8
// MiB.
constexpr size_t STREAM_CHUNK = 4u << 20;
constexpr int64_t PROGRESS_THRESHOLD = 1 << 20;
constexpr size_t NAME_LIMIT = 32767;

// Where the extracted entries may go: no "..", no write through a link on
// disk, an existing file replaced rather than opened.
constexpr int DISK_FLAGS = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK |
                           ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

// Gives null instead of throwing when memory is short, so callers can return an error code. The
// bytes are not initialised.
std::unique_ptr<uint8_t[]> takeBuffer(size_t size) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

// The entry's name as the archive gives it, with one leading "../" or "./"
// dropped and backslashes turned into slashes.
std::string entryName(archive_entry* entry) {
    // The UTF-8 form can be null when the name does not convert; the raw bytes are used then. With
    // neither, the name ends up empty.
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    // Just one prefix goes: "../../x" becomes "../x" and is left for safeEntryName to judge. The
    // prefix test runs before backslashes are turned, so "..\x" also reaches that check as "../x".
    if (name.compare(0, 3, "../") == 0) name.erase(0, 3);
    else if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    if (name.size() > NAME_LIMIT) name.resize(NAME_LIMIT);
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// A name that stays below the folder: relative, no empty, "." or ".."
// component and no control character (a final "/" marks a folder).
bool safeEntryName(const std::string& name) {
    return isSafePathText(name, PATH_OUTSIDE, true);
}

// A link target that, read from the link's own folder, stays inside the
// extraction folder.
bool linkStaysInside(const std::string& name, const char* target) {
    // An absent or empty target is refused, and so is an absolute one, whatever it points at.
    if (!target || !*target || target[0] == '/') return false;
    // Depth counts the folders between the extraction folder and the place reached so far; below
    // zero means the target has climbed out. For the link "a/b/l" it starts at 2, so "../../x"
    // goes 1, 0, 1 and passes, while "../../../x" reaches -1 and is refused. This works on the
    // text alone and looks at nothing on disk.
    int depth = 0;
    for (size_t i = 0; i < name.size(); i++)
        if (name[i] == '/' && i + 1 < name.size()) depth++;
    std::string t = target;
    size_t start = 0;
    while (start <= t.size()) {
        size_t end = t.find('/', start);
        if (end == std::string::npos) end = t.size();
        std::string part = t.substr(start, end - start);
        if (part == "..") {
            // Tested at each step, not at the end: from depth 0, "../x" would finish at 0 although
            // it left the folder on the way.
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            // Empty parts, as in "a//b", and "." do not move, so they leave the depth alone.
            depth++;
        }
        start = end + 1;
    }
    return true;
}

// Skips the current entry's data without writing it. extractZipEntry uses it when it passes over
// an entry, so the reader can go on to the next.
bool drainEntry(archive* reader) {
    return archive_read_data_skip(reader) == ARCHIVE_OK;
}

void reportPercent(bool backup, const char* stage, int64_t done, int64_t total, int* last) {
    // 3 MiB of 8 MiB gives 37, as the division rounds down. A total of zero counts as finished,
    // which also avoids dividing by it.
    int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    // A source that grows after its size was taken would otherwise pass 100.
    if (percent > 100) percent = 100;
    // The status hears of a percentage only when it changes. Callers start *last at -1, so that
    // even 0 is reported once.
    if (percent == *last) return;
    *last = percent;
    if (backup) runServices().status.backupStage(stage, percent);
    else runServices().status.restoreStage(stage, percent);
}

// A failed fstat gives 0, which the compression calls treat as a small source: no progress and no
// split into pieces. They still read to the end, since the size does not bound their loops.
int64_t descriptorSize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

ZipReader* openZipArchive(const char* path) {
    if (!path) return nullptr;
    archive* a = archive_read_new();
    if (!a) return nullptr;
    archive_read_support_format_zip(a);
    // Until the ZipReader exists nobody else holds the archive handle, so each failure from here
    // on has to free it.
    if (archive_read_open_filename(a, path, ZIP_CHUNK) != ARCHIVE_OK) {
        archive_read_free(a);
        return nullptr;
    }
    auto* reader = new (std::nothrow) ZipReader;
    if (!reader) {
        archive_read_free(a);
        return nullptr;
    }
    reader->reader = a;
    return reader;
}

// The entry belongs to the archive handle and is reused by the next call, so a caller that needs
// it longer must clone it.
bool nextZipEntry(ZipReader* reader, archive_entry** entry) {
    if (!reader) return false;
    int r = archive_read_next_header(reader->reader, entry);
    reader->lastHeader = r;
    // A warning still comes with a usable entry. Other results, the archive's end among them, stop
    // the caller's loop.
    return r == ARCHIVE_OK || r == ARCHIVE_WARN;
}

// Returns the name as stored, without the changes entryName makes, so it can differ from the path
// extractZipEntry writes. The text belongs to the entry.
const char* zipEntryName(archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    return name ? name : archive_entry_pathname(entry);
}

// Works in order: clean and check the name, resolve the folder, refuse unwanted types, then write
// a changed copy of the entry's header and its data. Must be called while the entry is the
// reader's current one, because the data is read from the reader and not from the entry.
bool extractZipEntry(ZipReader* reader, const char* folder, archive_entry* entry) {
    if (!reader || !folder || !*folder || !entry) return false;
    std::string name = entryName(entry);
    if (name.empty()) return drainEntry(reader->reader);  // "./" and the like
    if (!safeEntryName(name)) {
        logMessage(name.c_str(), LOG_ERROR, "Refused to extract [%s] from the zip archive: the name leaves the target folder.", name.c_str());
        drainEntry(reader->reader);
        return false;
    }

    int made = createDirectories(folder);
    char* real = made == 0 ? realpath(folder, nullptr) : nullptr;
    if (!real) {
        // createDirectories hands back its error number, while realpath leaves its own in errno;
        // this picks whichever step failed.
        int err = made > 0 ? made : errno;
        logMessage(folder, LOG_ERROR, "Unable to create folder [%s] for the zip archive's files: %s", folder, strerror(err));
        drainEntry(reader->reader);
        return false;
    }
    // Resolved, so that the link check below only sees links made inside.
    std::string base = real;
    free(real);
    // The root folder already ends in a slash, so joining it the usual way would give "//name".
    std::string target = base == "/" ? "/" + name : base + "/" + name;

    mode_t type = archive_entry_filetype(entry);
    // A name ending in "/" counts as a folder even when the stored type says otherwise; the type
    // is then set to match before writing.
    bool folderEntry = type == AE_IFDIR || name.back() == '/';
    const char* hardlink = archive_entry_hardlink(entry);
    // Hard links are refused outright, whatever they point at. Devices, pipes and sockets fall to
    // the type test, and symbolic links must pass linkStaysInside.
    bool refused = hardlink != nullptr ||
                   (!folderEntry && type != AE_IFREG && type != AE_IFLNK) ||
                   (type == AE_IFLNK && !linkStaysInside(name, archive_entry_symlink(entry)));
    if (refused) {
        logMessage(name.c_str(), LOG_ERROR, "Refused to extract [%s] from the zip archive: only files, folders and links inside the target folder are extracted.", name.c_str());
        drainEntry(reader->reader);
        return false;
    }

    if (!reader->disk) {
        // One disk writer serves the whole archive, because it puts off the folders' final modes
        // until it is closed. Closing it after each entry could make a folder read-only before its
        // files are in.
        reader->disk = archive_write_disk_new();
        if (!reader->disk) return false;
        archive_write_disk_set_options(reader->disk, DISK_FLAGS);
    }
    // A copy is changed, so the caller's entry keeps its own path and mode.
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> out(archive_entry_clone(entry), archive_entry_free);
    if (!out) return false;
    archive_entry_set_pathname(out.get(), target.c_str());
    if (folderEntry) {
        archive_entry_set_filetype(out.get(), AE_IFDIR);
        // ARCHIVE_EXTRACT_PERM applies modes as given, without the process's umask, so the values
        // set here are what ends up on disk.
        archive_entry_set_perm(out.get(), 0775);
    } else if (type == AE_IFREG) {
        // Files are 0640; an executable keeps its execute bits.
        archive_entry_set_perm(out.get(), 0640 | (archive_entry_perm(entry) & 0111));
    }

    // libarchive's codes fall as they get worse: below ARCHIVE_WARN are only ARCHIVE_FAILED and
    // ARCHIVE_FATAL. A warning lets the extraction go on.
    if (archive_write_header(reader->disk, out.get()) < ARCHIVE_WARN) {
        logMessage(name.c_str(), LOG_ERROR, "Unable to extract [%s] from the zip archive: %s", target.c_str(), archive_error_string(reader->disk));
        drainEntry(reader->reader);
        return false;
    }
    bool ok = true;
    // Folders and symbolic links are complete with their header; only regular files have content
    // to copy.
    if (type == AE_IFREG && !folderEntry) {
        std::unique_ptr<uint8_t[]> buffer = takeBuffer(ZIP_CHUNK);
        if (!buffer) return false;
        for (;;) {
            la_ssize_t n = archive_read_data(reader->reader, buffer.get(), ZIP_CHUNK);
            if (n == 0) break;
            if (n < 0) {
                logMessage(name.c_str(), LOG_ERROR, "Unable to read [%s] from the zip archive: %s", name.c_str(), archive_error_string(reader->reader));
                ok = false;
                break;
            }
            // A short count is treated as a failure too, not just a negative one.
            if (archive_write_data(reader->disk, buffer.get(), static_cast<size_t>(n)) != n) {
                logMessage(name.c_str(), LOG_ERROR, "Unable to write [%s]: %s", target.c_str(), archive_error_string(reader->disk));
                ok = false;
                break;
            }
        }
    }
    // Runs after a failed copy as well, to close the entry on disk before the next header. It can
    // turn success into failure but never the reverse.
    if (archive_write_finish_entry(reader->disk) < ARCHIVE_WARN) ok = false;
    return ok;
}

// Accepts null. The disk writer goes first, and the reader is freed even if closing the archive
// reports an error.
void closeZipArchive(ZipReader* reader) {
    if (!reader) return;
    if (reader->disk) {
        archive_write_close(reader->disk);  // sets the folders' final modes
        archive_write_free(reader->disk);
    }
    int r = archive_read_close(reader->reader);
    if (r != ARCHIVE_OK) logMessage(nullptr, LOG_DEBUG, "ERROR calling archive_read_close: %d, \n", r);
    archive_read_free(reader->reader);
    delete reader;
}

// A refused or failed entry is counted and the loop goes on, so one bad entry does not stop the
// rest. A read error outranks the count: the result is then -1, and entries already written stay
// on disk.
int unzipFile(const char* zipPath, const char* folder) {
    ZipReader* reader = openZipArchive(zipPath);
    if (!reader) {
        logMessage(zipPath, LOG_ERROR, "Unable to open the zip archive [%s]", zipPath ? zipPath : "");
        return -1;
    }
    int failed = 0;
    archive_entry* entry = nullptr;
    while (nextZipEntry(reader, &entry))
        if (!extractZipEntry(reader, folder, entry)) failed++;
    // The entries end at the archive's end, or where it stops being one: a
    // file that is no zip at all yields no entry and must not pass for an
    // empty archive.
    if (reader->lastHeader != ARCHIVE_EOF) {
        // Logged before closing, because the error text belongs to the archive handle and goes
        // with it.
        logMessage(zipPath, LOG_ERROR, "Unable to read the zip archive [%s]: %s", zipPath,
                   archive_error_string(reader->reader) ? archive_error_string(reader->reader) : "not a zip archive");
        closeZipArchive(reader);
        return -1;
    }
    closeZipArchive(reader);
    return failed;
}

ZipWriter* createZipArchive(const char* path) {
    if (!path) return nullptr;
    // The archive bundles logs and settings: a new file only its owner reads.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        logMessage(path, LOG_ERROR, "Unable to create zip archive [%s]: %s", path, strerror(errno));
        return nullptr;
    }
    archive* a = archive_write_new();
    if (!a) {
        close(fd);
        return nullptr;
    }
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_deflate(a);
    // From here a failure has to release both the archive handle and the descriptor, as freeing
    // the first does not close the second.
    if (archive_write_open_fd(a, fd) != ARCHIVE_OK) {
        logMessage(path, LOG_ERROR, "Unable to create zip archive [%s]: %s", path, archive_error_string(a));
        archive_write_free(a);
        close(fd);
        return nullptr;
    }
    auto* writer = new (std::nothrow) ZipWriter;
    if (!writer) {
        archive_write_free(a);
        close(fd);
        return nullptr;
    }
    writer->writer = a;
    writer->fd = fd;
    return writer;
}

namespace {

// The header of a regular entry: every entry is mode 0644, whatever the
// file's own mode (the archive travels to others).
bool writeEntryHeader(ZipWriter* writer, const char* entryName, int64_t size, time_t modified) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    if (!entry) return false;
    archive_entry_set_pathname_utf8(entry.get(), entryName);
    // A promise about the data that follows: addTextToZip and addFileToZip must write exactly this
    // many bytes after the header.
    archive_entry_set_size(entry.get(), size);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), modified, 0);
    return archive_write_header(writer->writer, entry.get()) >= ARCHIVE_WARN;
}

}  // namespace

// The entry is stamped with the current time, as text has no modification time of its own. Empty
// text makes a valid entry of size 0, with no data call.
int addTextToZip(ZipWriter* writer, const char* entryName, const std::string& text) {
    if (!writer || !entryName) return -1;
    if (!writeEntryHeader(writer, entryName, (int64_t)text.size(), ::time(nullptr))) return -1;
    if (!text.empty() && archive_write_data(writer->writer, text.data(), text.size()) != (la_ssize_t)text.size())
        return -1;
    return archive_write_finish_entry(writer->writer) < ARCHIVE_WARN ? -1 : 0;
}

int addFileToZip(ZipWriter* writer, const char* entryName, const char* path) {
    if (!writer || !entryName || !path) return -1;
    FdHolder fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When the file opened but is not a regular one, errno says nothing useful, so EINVAL
        // stands in for the log.
        int err = fd.fd < 0 ? errno : EINVAL;
        logMessage(path, LOG_ERROR, "Unable to add [%s] to the zip archive: %s", path, strerror(err));
        return -1;
    }
    // Taken before the header is written, so that a lack of memory leaves no entry without its
    // data in the archive.
    std::unique_ptr<uint8_t[]> buffer = takeBuffer(ZIP_CHUNK);
    if (!buffer) return -1;
    if (!writeEntryHeader(writer, entryName, st.st_size, st.st_mtime)) {
        logMessage(path, LOG_ERROR, "Unable to add [%s] to the zip archive: %s", path, archive_error_string(writer->writer));
        return -1;
    }
    // Exactly the size in the header: a log that grows meanwhile is cut
    // there; one that shrinks fails.
    int64_t left = st.st_size;
    while (left > 0) {
        // A file of 2.5 MiB is copied as 1 MiB, 1 MiB and 512 KiB; the last request never goes
        // past the size in the header.
        size_t want = left < static_cast<int64_t>(ZIP_CHUNK) ? static_cast<size_t>(left) : ZIP_CHUNK;
        ssize_t got = readFull(fd.fd, buffer.get(), want);
        if (got <= 0) break;
        if (archive_write_data(writer->writer, buffer.get(), static_cast<size_t>(got)) != got) break;
        left -= got;
    }
    if (left != 0) {
        logMessage(path, LOG_ERROR, "Unable to add [%s] to the zip archive: %s", path, errno ? strerror(errno) : "the file changed while it was read");
        return -1;
    }
    return archive_write_finish_entry(writer->writer) < ARCHIVE_WARN ? -1 : 0;
}

// Frees the writer on every path, so it must not be used again even after -1.
int finishZipArchive(ZipWriter* writer) {
    if (!writer) return -1;
    // Writes the central directory that ends a zip file, so it has to come before the descriptor
    // is closed.
    int r = archive_write_close(writer->writer);
    archive_write_free(writer->writer);
    // The result counts, since close can be the first to report a failed write.
    bool closed = close(writer->fd) == 0;
    delete writer;
    return r == ARCHIVE_OK && closed ? 0 : -1;
}

namespace {

// A large file is deflated in pieces on several threads and the pieces are
// joined into one zlib stream, which any inflater reads as it reads a
// stream made in one go: each piece is primed with the 32 KiB before it
// (so it compresses as well as one stream) and ends on a byte boundary
// (a sync flush), the last one with the stream's end; the stream's
// header and its Adler-32 of the whole content are written here.
// A round of eight holds 2 MiB read and about as much deflated: the archive
// of the catalogue is made while the run's closing steps hold their caches.
constexpr size_t PIECE = 256u << 10;
// Deflate's back references reach at most 32 KiB, so a longer dictionary would gain nothing.
constexpr size_t WINDOW = 32u << 10;
constexpr unsigned MAX_PIECE_THREADS = 8;

// The input pointers borrow from compressInPieces' buffer and hold only for the current round; the
// output is the piece's own. Each piece is handled by one worker, so no locking is needed.
struct Piece {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    const uint8_t* dictionary = nullptr;  // the WINDOW bytes before it, or none
    size_t dictionaryLength = 0;
    bool last = false;
    std::vector<uint8_t> out;
    // Written by the worker and read by compressInPieces once the round is done.
    int result = Z_OK;
};

// Runs on a worker thread and touches only its own piece. Failure is left in the piece's result,
// as there is no return value.
void deflatePiece(Piece* piece, int level) {
    z_stream strm{};
    // Raw deflate: the pieces share the one header and trailer.
    piece->result = deflateInit2(&strm, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (piece->result != Z_OK) return;
    if (piece->dictionaryLength)
        deflateSetDictionary(&strm, piece->dictionary, static_cast<uInt>(piece->dictionaryLength));
    // The spare bytes beyond deflateBound matter: a sync flush adds an empty block, and the check
    // below takes a completely full output as unfinished.
    piece->out.resize(deflateBound(&strm, static_cast<uLong>(piece->length)) + 16);
    strm.next_in = const_cast<uint8_t*>(piece->bytes);
    strm.avail_in = static_cast<uInt>(piece->length);
    strm.next_out = piece->out.data();
    strm.avail_out = static_cast<uInt>(piece->out.size());
    int ret = deflate(&strm, piece->last ? Z_FINISH : Z_SYNC_FLUSH);
    // With a sync flush, Z_OK alone is not enough: a full output may mean flushed bytes are still
    // waiting inside zlib. Input used up and room to spare show that the piece is whole.
    bool complete = piece->last ? ret == Z_STREAM_END : ret == Z_OK && strm.avail_in == 0 && strm.avail_out != 0;
    // Cut to the bytes produced, since the caller writes the whole vector.
    piece->out.resize(piece->out.size() - strm.avail_out);
    piece->result = complete ? Z_OK : Z_STREAM_ERROR;
    deflateEnd(&strm);
}

// The zlib header for the level (RFC 1950): deflate with a 32 KiB window.
void zlibHeader(int level, uint8_t header[2]) {
    int hint = level == Z_DEFAULT_COMPRESSION || level == 6 ? 2 : level < 2 ? 0 : level < 6 ? 1 : 3;
    header[0] = 0x78;
    int flags = hint << 6;
    // The two bytes, read as one big-endian number, must divide by 31. Level 6 has hint 2, so
    // flags is 128; 0x78 * 256 + 128 is 30848, which leaves 3, so 28 is added and the byte becomes
    // 156, or 0x9C. The addition is at most 31 and so stays within the low five bits.
    flags += 31 - (header[0] * 256 + flags) % 31;
    header[1] = static_cast<uint8_t>(flags);
}

// hardware_concurrency may return 0 when the count is unknown; that becomes 1, and compressFile
// then uses the plain loop.
unsigned pieceThreads() {
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, MAX_PIECE_THREADS);
}

// Works in rounds: read up to one piece per thread, deflate them side by side, then write the
// results in order. A failure returns at once and leaves in the target whatever was written before
// it.
int compressInPieces(int source, int target, int level, int64_t size, bool showProgress) {
    unsigned threads = pieceThreads();
    size_t round = PIECE * threads;
    // The buffer holds the previous round's last WINDOW bytes, then the round.
    std::unique_ptr<uint8_t[]> buffer = takeBuffer(WINDOW + round);
    if (!buffer) return COMPRESS_MEMORY;
    // Input starts WINDOW bytes in, so the 32 KiB before the first piece are the previous round's
    // tail, and a dictionary is simply the memory in front of a piece.
    uint8_t* in = buffer.get() + WINDOW;
    uint8_t header[2];
    zlibHeader(level, header);
    if (!writeFull(target, header, sizeof header)) return COMPRESS_IO;
    uLong adler = adler32(0L, Z_NULL, 0);
    bool primed = false;
    int64_t done = 0;
    int lastPercent = -1;
    for (;;) {
        ssize_t got = readFull(source, in, round);
        if (got < 0) return COMPRESS_IO;
        // A short read marks the end. Content that fills its last round exactly is followed by a
        // read of 0 bytes, and that round only closes the stream.
        bool end = static_cast<size_t>(got) < round;
        done += got;
        if (showProgress) reportPercent(true, "compressing", done, size, &lastPercent);
        // The checksum covers the content before compression and depends on byte order, so it is
        // taken here over the whole round and not in the workers.
        adler = adler32(adler, in, static_cast<uInt>(got));
        // Rounds up: 600 KiB read gives three pieces of 256, 256 and 88 KiB.
        std::vector<Piece> pieces((static_cast<size_t>(got) + PIECE - 1) / PIECE);
        if (pieces.empty()) pieces.resize(1);  // the stream's end needs a piece of its own
        for (size_t i = 0; i < pieces.size(); i++) {
            Piece& piece = pieces[i];
            piece.bytes = in + i * PIECE;
            // The inner min keeps the unsigned subtraction from wrapping below zero.
            piece.length = std::min(PIECE, static_cast<size_t>(got) - std::min(static_cast<size_t>(got), i * PIECE));
            // Only the very first piece of the stream has nothing before it. For the others the
            // preceding 32 KiB are always there, as a piece is followed by another only when it is
            // full.
            if (i > 0 || primed) {
                piece.dictionary = piece.bytes - WINDOW;
                piece.dictionaryLength = WINDOW;
            }
            piece.last = end && i + 1 == pieces.size();
        }
        // The loop below reads the results without a lock, so it depends on all shares being
        // finished when this returns.
        runInShares(pieces.size(), 1, threads, [&](size_t from, size_t to) {
            for (size_t i = from; i < to; i++) deflatePiece(&pieces[i], level);
        });
        // Strictly in index order: each piece refers back to the bytes of the one before it.
        for (const Piece& piece : pieces) {
            if (piece.result != Z_OK) return piece.result;  // zlib's codes are the COMPRESS_ ones
            if (!writeFull(target, piece.out.data(), piece.out.size())) return COMPRESS_IO;
        }
        if (end) break;
        // Reached only after a full round, so the last WINDOW bytes of the buffer are real input.
        // They must be saved before the next read overwrites them.
        memmove(buffer.get(), in + round - WINDOW, WINDOW);
        primed = true;
    }
    // Adler-32 goes out with its highest byte first, as the zlib format asks: 0x01020304 is
    // written as 01 02 03 04.
    uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                          static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
    return writeFull(target, trailer, sizeof trailer) ? COMPRESS_OK : COMPRESS_IO;
}

}  // namespace

// Reads from the source's current position to its end and writes at the target's; neither
// descriptor is rewound or closed.
int compressFile(int source, int target, int level, int progress) {
    int64_t size = descriptorSize(source);
    bool showProgress = progress && size > PROGRESS_THRESHOLD;
    // Z_DEFAULT_COMPRESSION is -1, so this call also accepts -1, which the buffer calls below
    // refuse.
    if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) return COMPRESS_STREAM;
    // Only sources above 512 KiB are split, and only with more than one thread to use. A source
    // whose size reads as 0 takes the plain loop.
    if (size > static_cast<int64_t>(2 * PIECE) && pieceThreads() > 1)
        return compressInPieces(source, target, level, size, showProgress);

    std::unique_ptr<uint8_t[]> in = takeBuffer(STREAM_CHUNK);
    std::unique_ptr<uint8_t[]> out = takeBuffer(STREAM_CHUNK);
    if (!in || !out) return COMPRESS_MEMORY;

    z_stream strm{};
    int ret = deflateInit(&strm, level);
    if (ret != Z_OK) return ret;
    // Set up only after deflateInit succeeded; from here every return releases zlib's state.
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&strm, deflateEnd);

    int64_t done = 0;
    int lastPercent = -1;
    for (;;) {
        ssize_t got = readFull(source, in.get(), STREAM_CHUNK);
        if (got < 0) return COMPRESS_IO;
        done += got;
        if (showProgress) reportPercent(true, "compressing", done, size, &lastPercent);
        // A full chunk may have more behind it, so the stream is finished only on a short read. A
        // source of exactly 4 MiB gets a second pass with no input that just ends the stream.
        int flush = static_cast<size_t>(got) == STREAM_CHUNK ? Z_NO_FLUSH : Z_FINISH;
        strm.next_in = in.get();
        strm.avail_in = static_cast<uInt>(got);
        // Repeats while the output buffer comes back full, since zlib may then hold more for the
        // same input.
        do {
            strm.next_out = out.get();
            strm.avail_out = static_cast<uInt>(STREAM_CHUNK);
            ret = deflate(&strm, flush);
            if (ret == Z_STREAM_ERROR) return COMPRESS_STREAM;
            size_t have = STREAM_CHUNK - strm.avail_out;
            if (!writeFull(target, out.get(), have)) return COMPRESS_IO;
        } while (strm.avail_out == 0);
        if (strm.avail_in != 0) return COMPRESS_STREAM;
        if (flush == Z_FINISH) return ret == Z_STREAM_END ? COMPRESS_OK : COMPRESS_STREAM;
    }
}

// Output is written as it is produced, so after an error the target can hold the beginning of the
// content. The source is read in whole chunks and may be left standing past the stream's end.
int decompressFile(int source, int target, int progress) {
    std::unique_ptr<uint8_t[]> in = takeBuffer(STREAM_CHUNK);
    std::unique_ptr<uint8_t[]> out = takeBuffer(STREAM_CHUNK);
    if (!in || !out) return COMPRESS_MEMORY;
    int64_t size = descriptorSize(source);
    bool showProgress = progress && size > PROGRESS_THRESHOLD;

    z_stream strm{};
    int ret = inflateInit(&strm);
    if (ret != Z_OK) return ret;
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&strm, inflateEnd);

    int64_t done = 0;
    int lastPercent = -1;
    for (;;) {
        ssize_t got = readFull(source, in.get(), STREAM_CHUNK);
        if (got < 0) return COMPRESS_IO;
        if (got == 0) return COMPRESS_DATA;  // input ended before the stream did
        done += got;
        if (showProgress) reportPercent(false, "decompressing", done, size, &lastPercent);
        strm.next_in = in.get();
        strm.avail_in = static_cast<uInt>(got);
        do {
            strm.next_out = out.get();
            strm.avail_out = static_cast<uInt>(STREAM_CHUNK);
            ret = inflate(&strm, Z_NO_FLUSH);
            switch (ret) {
            case Z_STREAM_ERROR: return COMPRESS_STREAM;
            case Z_NEED_DICT:
            case Z_DATA_ERROR: return COMPRESS_DATA;
            case Z_MEM_ERROR: return COMPRESS_MEMORY;
            // Z_BUF_ERROR lands here on purpose: it only means no progress was possible, as when
            // the last pass filled the output exactly. The loop then ends and more input is read.
            default: break;
            }
            size_t have = STREAM_CHUNK - strm.avail_out;
            // The stream's end also stops the loop, even when the last output filled the buffer
            // exactly.
            if (!writeFull(target, out.get(), have)) return COMPRESS_IO;
        } while (strm.avail_out == 0 && ret != Z_STREAM_END);
        if (ret == Z_STREAM_END) return COMPRESS_OK;
    }
}

namespace {

// One compressor per level and thread: they are costly to set up and not
// safe to share.
libdeflate_compressor* threadCompressor(int level) {
    struct Holder {
        // Indexed by level without a check here, so callers must keep to 0 to 9. The destructor
        // runs when the thread ends, and libdeflate accepts null for levels never used.
        libdeflate_compressor* byLevel[10] = {};
        ~Holder() {
            for (auto* c : byLevel) libdeflate_free_compressor(c);
        }
    };
    thread_local Holder holder;
    // Made on first use of a level. A failed allocation leaves null in the slot, so the next call
    // tries again.
    if (!holder.byLevel[level]) holder.byLevel[level] = libdeflate_alloc_compressor(level);
    return holder.byLevel[level];
}

libdeflate_decompressor* threadDecompressor() {
    struct Holder {
        // Allocated once per thread. If that fails the null stays, and decompressBuffer gives
        // COMPRESS_MEMORY on this thread from then on.
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ~Holder() { libdeflate_free_decompressor(d); }
    };
    thread_local Holder holder;
    return holder.d;
}

}  // namespace

size_t compressBufferBound(int level, size_t size) {
    libdeflate_compressor* c = level < 0 || level > 9 ? nullptr : threadCompressor(level);
    // libdeflate's bound for any level when there is no compressor to ask.
    return libdeflate_zlib_compress_bound(c, size);
}

int compressInto(const void* data, size_t size, int level, uint8_t* out, size_t room, size_t* written) {
    *written = 0;
    if (level < 0 || level > 9) return COMPRESS_STREAM;
    libdeflate_compressor* c = threadCompressor(level);
    if (!c) return COMPRESS_MEMORY;
    size_t n = libdeflate_zlib_compress(c, data, size, out, room);
    // libdeflate returns 0 when the result does not fit in the room given, which a buffer of
    // compressBufferBound's size rules out.
    if (n == 0) return COMPRESS_STREAM;
    *written = n;
    return COMPRESS_OK;
}

// Grows the vector to the worst case, compresses straight into it, then cuts it to the real size.
// After an error its content has no meaning.
int compressBuffer(const void* data, size_t size, int level, std::vector<uint8_t>* out) {
    if (level < 0 || level > 9) return COMPRESS_STREAM;
    try {
        out->resize(compressBufferBound(level, size));
    } catch (const std::bad_alloc&) {
        return COMPRESS_MEMORY;
    }
    size_t n = 0;
    int rc = compressInto(data, size, level, out->data(), out->size(), &n);
    if (rc != COMPRESS_OK) return rc;
    out->resize(n);
    return COMPRESS_OK;
}

// A zlib stream does not say how large its content is, so the size is guessed and raised until the
// result fits or the limit is reached. Each try starts again from the first byte.
int decompressBuffer(const void* data, size_t size, size_t limit, std::vector<uint8_t>* out) {
    libdeflate_decompressor* d = threadDecompressor();
    if (!d) return COMPRESS_MEMORY;
    // Comparing with limit / 4 keeps size * 4 from overflowing. With 1000 bytes and a limit of 1
    // MiB the guess is 4000, raised to 4096 below; later tries use 8192, 16384 and so on.
    size_t room = size < limit / 4 ? size * 4 : limit;
    if (room < 4096) room = limit < 4096 ? limit : 4096;
    for (;;) {
        try {
            out->resize(room);
        } catch (const std::bad_alloc&) {
            return COMPRESS_MEMORY;
        }
        size_t actual = 0;
        // Passing &actual allows a result shorter than the room; without it libdeflate demands an
        // exact fit.
        libdeflate_result r = libdeflate_zlib_decompress(d, data, size, out->data(), room, &actual);
        if (r == LIBDEFLATE_SUCCESS) {
            out->resize(actual);
            return COMPRESS_OK;
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return COMPRESS_DATA;
        // The full limit has been tried, so the content is larger than the caller allows.
        if (room >= limit) return COMPRESS_MEMORY;
        // Doubles without passing the limit or overflowing: with a limit of 10000 the tries are
        // 4096, 8192 and 10000.
        room = room > limit / 2 ? limit : room * 2;
    }
}
