// The encrypted-file format: stream encryptor and decryptor, the file-level
// operations with compression, their in-memory forms, and the tree walker
// of the encrypt and decrypt commands.
#include "foundation/encfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/rawbytes.h"
#include "foundation/run_state.h"
#include "foundation/services.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/zipfile.h"

const char ENCRYPTED_MAGIC[15] = "KRELS3AES256v1";

namespace {

constexpr size_t CHUNK = 4u << 20;
constexpr size_t BLOCK = 16;
constexpr size_t RESET_WINDOW = 8196;
constexpr uint64_t RESET_MASK = 0xfff;
constexpr uint64_t PROGRESS_THRESHOLD = 1u << 20;
constexpr uint64_t SMALLEST_COMPRESSED = 256;  // smaller sources are stored as they are
constexpr uint64_t MINIMUM_FILE = ENCRYPTED_HEADER_SIZE + ENCRYPTED_MAGIC_SIZE;
constexpr int ERROR_LOCKED = 32;  // the system's code for a file another process holds locked

// Why this thread's last encryption or decryption of a file failed, as its
// Error said it (lastCipherFailure).
thread_local CipherFailure lastFailure;

void noteCipherFailure(int systemError, const std::string& cause) {
    lastFailure = {systemError, cause};
}

// The system's error, with the room left on the file's disk when there was
// none, and the file.
void noteSystemFailure(int err, const std::string& path) {
    noteCipherFailure(err, systemErrorText(err) + " at [" + path + "]" + noRoomText(err, folderOf(path)));
}

// Which of the two forms of the user key to try first. Starts at 0; once a
// file needed the other form, later files start with that one.
std::atomic<int> processFlip{0};

// ---- The chained cipher -------------------------------------------------

// The rolling sum over the last 8,196 plain bytes. `tail` holds those
// bytes, oldest first (zeros before the stream starts); inside a run the
// byte that leaves the window is read from the run itself.
struct ResetWindow {
    uint8_t tail[RESET_WINDOW] = {};
    uint64_t sum = 0;
};

// Takes the block at `off` of a plain run into the window: true when the
// chain restarts after this block.
inline bool absorbBlock(ResetWindow* w, const uint8_t* run, size_t off) {
    const uint8_t* in = run + off;
    uint64_t sum = w->sum;
    bool marked = false;
    if (off >= RESET_WINDOW) {
        const uint8_t* leaving = in - RESET_WINDOW;
        for (size_t i = 0; i < BLOCK; i++) {
            sum = sum + in[i] - leaving[i];
            marked |= (sum & RESET_MASK) == 0;
        }
    } else {
        for (size_t i = 0; i < BLOCK; i++) {
            size_t j = off + i;
            uint8_t leaving = j < RESET_WINDOW ? w->tail[j] : run[j - RESET_WINDOW];
            sum = sum + in[i] - leaving;
            marked |= (sum & RESET_MASK) == 0;
        }
    }
    w->sum = sum;
    return marked;
}

// After a run: its last bytes become the window's tail.
void slideWindow(ResetWindow* w, const uint8_t* run, size_t length) {
    if (length >= RESET_WINDOW) {
        memcpy(w->tail, run + length - RESET_WINDOW, RESET_WINDOW);
    } else {
        memmove(w->tail, w->tail + length, RESET_WINDOW - length);
        memcpy(w->tail + RESET_WINDOW - length, run, length);
    }
}

// The window's sum is the sum of its bytes, below 8,196 * 255: exact in
// 32 bits.
#if defined(__x86_64__)

#define WIDE_MARKS __attribute__((target("avx512f")))

// GCC 12 takes the intrinsics' deliberately undefined pass-through vectors
// for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// absorbBlock for the blocks at [from, to) of a run, every one of them at
// least RESET_WINDOW bytes in: lane j of a block holds the sum after its
// byte j, the sum before the block plus the running total of entering
// less leaving bytes, so the sixteen sums are had at once.
WIDE_MARKS void markBlocksWide(ResetWindow* w, const uint8_t* run, size_t from, size_t to,
                               std::vector<size_t>* marks) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i low = _mm512_set1_epi32(static_cast<int>(RESET_MASK));
    const __m512i lastLane = _mm512_set1_epi32(15);
    __m512i sum = _mm512_set1_epi32(static_cast<int>(w->sum));
    for (size_t off = from; off < to; off += BLOCK) {
        const uint8_t* in = run + off;
        __m512i entering = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
        __m512i leaving =
            _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in - RESET_WINDOW)));
        __m512i x = _mm512_sub_epi32(entering, leaving);
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));  // lanes moved up by 1
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));  // by 2
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));  // by 4
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));   // by 8
        __m512i sums = _mm512_add_epi32(sum, x);
        if (_mm512_testn_epi32_mask(sums, low)) marks->push_back(off);
        sum = _mm512_permutexvar_epi32(lastLane, sums);
    }
    w->sum = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(sum)));
}

#pragma GCC diagnostic pop

bool wideMarksAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

#else

void markBlocksWide(ResetWindow*, const uint8_t*, size_t, size_t, std::vector<size_t>*) {}
bool wideMarksAvailable() { return false; }

#endif

// The blocks of a plain run after which the chain restarts, in order.
void markBlocks(ResetWindow* w, const uint8_t* run, size_t length, std::vector<size_t>* marks) {
    static const bool wide = wideMarksAvailable();
    size_t off = 0;
    for (; off < length && (off < RESET_WINDOW || !wide); off += BLOCK)
        if (absorbBlock(w, run, off)) marks->push_back(off);
    if (off < length) markBlocksWide(w, run, off, length, marks);
}

struct ChainCipher {
    AesSchedule schedule;
    ResetWindow window;
    bool previousMarked = false;
    uint8_t previousCipher[BLOCK] = {};
    std::vector<size_t> marks;  // marked blocks of the run being encrypted
};

void startChain(ChainCipher* c, const unsigned char* key) {
    aes_set_key(&c->schedule, key);
    c->window = ResetWindow{};
    c->previousMarked = false;
    memset(c->previousCipher, 0, sizeof c->previousCipher);
}

// CBC over whole blocks, the chaining value carried by the context.
void cbcRun(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t length) {
    while (length > 0) {
        size_t step = length > (1u << 30) ? (1u << 30) : length;
        int produced = 0;
        EVP_CipherUpdate(ctx, out, &produced, in, static_cast<int>(step));
        in += step;
        out += step;
        length -= step;
    }
}

// Encrypts whole blocks in place, restarting the chain after marked blocks.
// The marks come from the plain bytes, so they are all found first.
void encryptChained(ChainCipher* c, uint8_t* buf, size_t length) {
    c->marks.clear();
    markBlocks(&c->window, buf, length, &c->marks);
    slideWindow(&c->window, buf, length);
    size_t segment = 0;
    for (size_t off : c->marks) {
        cbcRun(c->schedule.encrypt, buf + segment, buf + segment, off + BLOCK - segment);
        aes_reset_chain(&c->schedule);
        segment = off + BLOCK;
    }
    if (segment < length) cbcRun(c->schedule.encrypt, buf + segment, buf + segment, length - segment);
}

// Decrypts whole blocks: plain CBC over the whole run, then each block that
// follows a marked one gets back the previous cipher block that CBC mixed
// in, since its chaining value was the zero block.
void decryptChained(ChainCipher* c, const uint8_t* in, uint8_t* out, size_t length) {
    if (length == 0) return;
    cbcRun(c->schedule.decrypt, in, out, length);
    const uint8_t* previous = c->previousCipher;
    for (size_t off = 0; off < length; off += BLOCK) {
        if (c->previousMarked)
            for (size_t i = 0; i < BLOCK; i++) out[off + i] ^= previous[i];
        c->previousMarked = absorbBlock(&c->window, out, off);
        previous = in + off;
    }
    slideWindow(&c->window, out, length);
    memcpy(c->previousCipher, in + length - BLOCK, BLOCK);
}

void startChainForFile(ChainCipher* c, const CipherRecords& records, int keyMode, int flip) {
    unsigned char key[KEY_MATERIAL_SIZE];
    getFileEncryptionKey(records.settings, records.identity, key, keyMode, flip);
    startChain(c, key);
    OPENSSL_cleanse(key, sizeof key);
}

// ---- Small helpers ------------------------------------------------------

size_t roundToBlock(size_t n) {
    return (n + BLOCK - 1) & ~(BLOCK - 1);
}

void putHeader(uint8_t out[ENCRYPTED_HEADER_SIZE], uint64_t size, uint16_t type) {
    for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(size >> (8 * i));
    out[8] = static_cast<uint8_t>(type);
    out[9] = static_cast<uint8_t>(type >> 8);
}

void getHeader(const uint8_t in[ENCRYPTED_HEADER_SIZE], uint64_t* size, uint16_t* type) {
    uint64_t s = 0;
    for (int i = 7; i >= 0; i--) s = (s << 8) | in[i];
    *size = s;
    *type = static_cast<uint16_t>(in[8] | (in[9] << 8));
}

std::unique_ptr<uint8_t[]> takeBuffer(size_t size) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

std::string cacheFolder(const EngineSettings* ctx) {
    if (!cacheFolderNow(ctx).empty()) return cacheFolderNow(ctx);
    const char* tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// False when the cache folder's volume has less than `need` bytes plus the
// reserve the settings keep free. A missing cache folder, whose volume
// cannot be queried, is not held against the run: the writes themselves
// then report a full disk.
bool enoughSpace(const EngineSettings* ctx, uint64_t need) {
    std::string folder = cacheFolder(ctx);
    uint64_t free = getFreeDiskBytes(folder.c_str());
    if (free == 0 && !targetExists(folder.c_str())) return true;
    return free >= ctx->keepfreemb + need;
}

// The refusal of enoughSpace, saying so: the code it returns (12) would
// otherwise be reported as "Cannot allocate memory".
int reportTooLittleSpace(const EngineSettings* ctx, int code, const std::string& path, const char* purpose,
                         uint64_t need) {
    constexpr uint64_t MB = 1048576;
    std::string folder = cacheFolder(ctx);
    std::string room = strFormat("the volume of [%s] has %llu MB free, below the %llu MB needed plus the %llu MB that "
                                 "the setting keepfreemb keeps free",
                                 folder.c_str(), (unsigned long long)(getFreeDiskBytes(folder.c_str()) / MB),
                                 (unsigned long long)((need + MB - 1) / MB), (unsigned long long)(ctx->keepfreemb / MB));
    logMessage(path.c_str(), LOG_ERROR, "Too little free disk space for %s of [%s]: %s", purpose, path.c_str(),
               room.c_str());
    noteCipherFailure(ENOSPC, "too little free disk space: " + room);
    return code;
}

int reportPercent(bool backup, const char* stage, uint64_t done, uint64_t size, int last) {
    uint64_t percent = done * 100 / (size + 1);
    if (percent > 100) percent = 100;
    int p = static_cast<int>(percent);
    if (p != last) {
        if (backup) runServices().status.backupStage(stage, p);
        else runServices().status.restoreStage(stage, p);
    }
    return p;
}

// Why a file could not be opened, in the system's words; returns `code`.
int reportOpenProblem(int err, int code, const std::string& path, const char* purpose) {
    noteSystemFailure(err, path);
    return reportOpenFailure(nullptr, err, code, path.c_str(), purpose);
}

// Removes a temporary file on every path that does not hand it over.
struct TempFile {
    std::string name;
    FdHolder fd;
    ~TempFile() {
        if (!name.empty()) {
            fd.reset();
            unlink(name.c_str());
        }
    }
    // A new file "<folder>/<prefix>_<counter>_<time>.tmp", made exclusively
    // and opened without following links; mode 0600, which a committed
    // file keeps (decrypted and inflated content is the owner's only).
    // False with errno set.
    bool create(const std::string& folder, const std::string& prefix) {
        std::string made;
        int err = GetTempInCache(folder.c_str(), &made, prefix.c_str());
        if (err != 0) {
            errno = err;
            return false;
        }
        name = made;
        fd.reset(open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (fd.fd < 0) {
            err = errno;
            unlink(name.c_str());
            name.clear();
            errno = err;
            return false;
        }
        return true;
    }
    // Flushes (unless `flush` is false), closes and renames it over the
    // target; errno on failure (the temporary file is then removed).
    int commit(const std::string& target, bool flush = true) {
        int f = fd.release();
        int err = !flush || fdatasync(f) == 0 ? 0 : errno;
        if (close(f) != 0 && !err) err = errno;
        if (!err && rename(name.c_str(), target.c_str()) != 0) err = errno;
        if (err) unlink(name.c_str());
        name.clear();
        return err;
    }
};

// The target's temporary name: beside it, so the rename stays on its
// volume; the target's name is shortened so that the temporary name keeps
// within the name limit.
bool createBeside(TempFile* temp, const std::string& target) {
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return temp->create(folderOf(target), base.substr(0, 200));
}

// The cause of a stream's or a write's failure (logEncryptFailure's and
// logDecryptFailure's codes).
void noteStreamFailure(int code, const std::string& target) {
    if (code == ENC_NO_ROOM) noteSystemFailure(ENOSPC, target);
    else if (code > 0) noteSystemFailure(code, target);
    else noteCipherFailure(0, strFormat("file error %d at [%s]", code, target.c_str()));
}

void logEncryptFailure(const EngineSettings* ctx, int code, const std::string& source,
                       const std::string& target, const std::string& label) {
    noteStreamFailure(code, target);
    const char* s = source.c_str();
    const char* t = target.c_str();
    const char* l = label.c_str();
    if (code <= 0) {
        logMessage(l, LOG_ERROR, "file error %d encountered in encrypting file [%s]", code, s);
    } else if (code == ERROR_LOCKED || code == EACCES) {
        const char* step = code == ERROR_LOCKED ? "b" : "a";
        if (ctx->vss)
            logMessage(l, LOG_ERROR, "Problem encountered in encrypting file [%s] because it was exclusively locked (%s) -  Microsoft Windows (MSDN) System Error Code <%d>.", s, step, code);
        else
            logMessage(l, LOG_ERROR, "Problem encountered in encrypting file [%s] because it was exclusively locked and possibly because VSS is turned off in the INI (%s) - Microsoft Windows (MSDN) System Error Code <%d>.", s, step, code);
    } else if (code == 12) {
        logMessage(l, LOG_ERROR, "Insufficient disk space for encrypting file [%s] to [%s] -  Microsoft Windows (MSDN) System Error Code <%d>.", s, t, code);
    } else {
        logMessage(l, LOG_ERROR, "Problem encountered in encrypting file [%s] to [%s] -  Microsoft Windows (MSDN) System Error Code <%d>.", s, t, code);
    }
}

void logDecryptFailure(int code, const std::string& source, const std::string& target,
                       const std::string& label) {
    noteStreamFailure(code, target);
    const char* s = source.c_str();
    const char* t = target.c_str();
    if (code <= 0)
        logMessage(label.c_str(), LOG_ERROR, "file error %d encountered in decrypting file [%s] to [%s]", code, s, t);
    else if (code == 12)
        logMessage(label.c_str(), LOG_ERROR, "Insufficient disk space for decrypting file [%s] to [%s] -  Microsoft Windows (MSDN) System Error Code <%d>.", s, t, code);
    else
        logMessage(label.c_str(), LOG_ERROR, "Problem encountered in decrypting [%s] to [%s] -  Microsoft Windows (MSDN) System Error Code <%d>.", s, t, code);
}

void logCompressIoFailure(int err, const char* l, const std::string& internal) {
    if (err == EACCES) {
        logMessage(l, LOG_DEBUG, "compressor encountered file I/O error (msdn:%lu == ERROR_LOCK_VIOLATION) while processing file %s, so proceeding without compression.  If running anti-malware please add exclusions for this backup application.", static_cast<unsigned long>(err), l);
        logMessage(l, LOG_DEBUG, "compressor details = internal name %s", internal.c_str());
    } else {
        logMessage(l, LOG_WARNING, "compressor encountered file I/O error (msdn:%lu) while processing file %s, so proceeding without compression", static_cast<unsigned long>(err), l);
    }
}

// Why compression failed; the source is then stored as it is.
void logCompressFailure(CompressResult code, int err, const std::string& label, const std::string& internal) {
    const char* l = label.c_str();
    switch (code) {
    case COMPRESS_VERSION:
        logMessage(l, LOG_WARNING, "compressor version mismatch while processing file %s, so proceeding without compression", l);
        return;
    case COMPRESS_MEMORY:
        logMessage(l, LOG_WARNING, "compressor ran out of memory while processing file %s, so proceeding without compression", l);
        return;
    case COMPRESS_DATA:
        logMessage(l, LOG_WARNING, "compressor encountered incomplete deflate data while processing file %s, so proceeding without compression", l);
        return;
    case COMPRESS_STREAM:
        logMessage(l, LOG_WARNING, "compressor encountered level problem while processing file %s, so proceeding without compression", l);
        return;
    case COMPRESS_IO:
        logCompressIoFailure(err, l, internal);
        return;
    case COMPRESS_OK:
        return;
    }
    logCompressIoFailure(err, l, internal);  // another of zlib's codes: errno tells why
}

void logInflateFailure(CompressResult code, int err, const std::string& label) {
    const char* l = label.c_str();
    switch (code) {
    case COMPRESS_VERSION:
        logMessage(l, LOG_ERROR, "decompressor version mismatch while processing file %s", l);
        return;
    case COMPRESS_MEMORY:
        logMessage(l, LOG_ERROR, "decompressor ran out of memory while processing file %s", l);
        return;
    case COMPRESS_STREAM:
        logMessage(l, LOG_ERROR, "decompressor encountered level problem while processing file %s", l);
        return;
    case COMPRESS_IO:
        logMessage(l, LOG_ERROR, "decompressor encountered file I/O error (msdn:%lu) while processing file %s", static_cast<unsigned long>(err), l);
        return;
    case COMPRESS_DATA:
        break;
    case COMPRESS_OK:
        return;
    }
    // Damaged data, or another of zlib's codes.
    logMessage(l, LOG_ERROR, "decompressor encountered incomplete deflate data while processing file %s", l);
}

// A retry under the other key form is pointless after a full disk or a stop.
bool worthRetrying(int code) {
    return code != ENC_OK && code != ENC_NO_ROOM && code != ENOSPC && code != EDQUOT && code != ENC_STOPPED;
}

}  // namespace

// ---- Streams --------------------------------------------------------------

int aes_encrypt_file(const CipherRecords& records, int input, int output, uint8_t plainDigest[32],
                     uint8_t cipherDigest[32], uint16_t compressionType, int keyMode, int progress) {
    auto in = static_cast<unsigned long long>(input);
    auto out = static_cast<unsigned long long>(output);

    std::unique_ptr<uint8_t[]> buf = takeBuffer(CHUNK + BLOCK);
    if (!buf) return ENC_NO_BUFFER;
    struct stat st;
    if (fstat(input, &st) != 0) {
        int err = errno;
        logMessage(nullptr, LOG_DEBUG, "          encrypt(%llx,%llx): file size ERROR:  Microsoft Windows (MSDN) System Error Code %d", in, out, err);
        return err;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (!enoughSpace(records.settings, size)) return ENC_NO_ROOM;

    uint8_t header[ENCRYPTED_HEADER_SIZE];
    putHeader(header, size, compressionType);
    if (!writeFull(output, header, 8)) {
        int err = errno;
        logMessage(nullptr, LOG_DEBUG, "          encrypt(%llx,%llx): write(1) ERROR:  Microsoft Windows (MSDN) System Error Code %d", in, out, err);
        return err;
    }
    if (!writeFull(output, header + 8, 2)) {
        int err = errno;
        logMessage(nullptr, LOG_DEBUG, "          encrypt(%llx,%llx): write(2) ERROR:  Microsoft Windows (MSDN) System Error Code %d", in, out, err);
        return err;
    }

    auto chain = std::make_unique<ChainCipher>();
    startChainForFile(chain.get(), records, keyMode, 0);
    // Each digest costs a pass over the stream: only those asked for.
    Sha256Context plain, cipher;
    if (plainDigest) sha256Init(&plain);
    if (cipherDigest) sha256Init(&cipher);

    bool showProgress = progress && size > PROGRESS_THRESHOLD;
    int lastPercent = -1;
    uint64_t done = ENCRYPTED_HEADER_SIZE, total = 0;
    bool first = true;
    for (;;) {
        size_t head = first ? ENCRYPTED_MAGIC_SIZE : 0;
        if (first) memcpy(buf.get(), ENCRYPTED_MAGIC, ENCRYPTED_MAGIC_SIZE);
        ssize_t got = readFull(input, buf.get() + head, CHUNK - head);
        if (got < 0) {
            int err = errno;
            logMessage(nullptr, LOG_DEBUG, "          encrypt(%llx,%llx): read ERROR:  Microsoft Windows (MSDN) System Error Code %d", in, out, err);
            return err;
        }
        if (!first && got == 0) break;
        total += static_cast<uint64_t>(got);
        size_t length = head + static_cast<size_t>(got);
        size_t padded = roundToBlock(length);
        memset(buf.get() + length, 0, padded - length);
        if (plainDigest) sha256Update(&plain, buf.get(), static_cast<uint32_t>(length));
        encryptChained(chain.get(), buf.get(), padded);
        if (!writeFull(output, buf.get(), padded)) {
            int err = errno;
            logMessage(nullptr, LOG_DEBUG, "          encrypt(%llx,%llx): write(3) ERROR:  Microsoft Windows (MSDN) System Error Code %d", in, out, err);
            return err;
        }
        if (cipherDigest) sha256Update(&cipher, buf.get(), static_cast<uint32_t>(padded));
        done += padded;
        if (showProgress) lastPercent = reportPercent(true, "encrypting", done, size, lastPercent);
        first = false;
        if (length < CHUNK) break;  // the input ended inside this chunk
    }
    // The header already promised `size` bytes: a file that changed while it
    // was read must not be stored as if whole.
    if (total != size) {
        logMessage(nullptr, LOG_DEBUG, "          encrypt(%llx,%llx): read %llu bytes of a file of %llu bytes", in, out, static_cast<unsigned long long>(total), static_cast<unsigned long long>(size));
        errno = EIO;
        return EIO;
    }
    if (plainDigest) sha256Final(&plain, plainDigest);
    if (cipherDigest) sha256Final(&cipher, cipherDigest);
    return ENC_OK;
}

int aes_decrypt_file(const CipherRecords& records, int input, int output, const FileCryptOptions& options,
                     uint16_t* compressionType, int flip) {
    uint8_t *plainDigest = options.plainDigest, *cipherDigest = options.cipherDigest;
    int keyMode = options.keyMode, progress = options.progress;
    const char* displayName = options.displayName;
    uint8_t plainLocal[SHA256_DIGEST_SIZE], cipherLocal[SHA256_DIGEST_SIZE];
    uint16_t typeLocal = 0;
    if (!plainDigest) plainDigest = plainLocal;
    if (!cipherDigest) cipherDigest = cipherLocal;
    if (!compressionType) compressionType = &typeLocal;
    auto in = static_cast<unsigned long long>(input);
    auto out = static_cast<unsigned long long>(output);
    const char* label = displayName ? displayName : "";

    std::unique_ptr<uint8_t[]> cipherBuf = takeBuffer(CHUNK);
    std::unique_ptr<uint8_t[]> plainBuf = takeBuffer(CHUNK);
    if (!cipherBuf || !plainBuf) {
        errno = ENOMEM;
        return ENC_NO_ROOM;
    }
    uint8_t header[ENCRYPTED_HEADER_SIZE];
    ssize_t got = readFull(input, header, sizeof header);
    if (got < 0) return errno;
    if (got != static_cast<ssize_t>(sizeof header)) {
        logMessage(nullptr, LOG_DEBUG, "          decrypt(%llx,%llx): file too short for its header", in, out);
        errno = EINVAL;
        return ENC_NOT_ENCRYPTED;
    }
    uint64_t plainSize = 0;
    getHeader(header, &plainSize, compressionType);
    struct stat st;
    uint64_t fileSize = fstat(input, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t expected = plainSize > UINT64_MAX - MINIMUM_FILE ? UINT64_MAX : plainSize + MINIMUM_FILE;
    if (fileSize < expected)
        logMessage(label, LOG_WARNING, "AES256 decryption error, expecting %llu+ bytes but file contains %llu bytes.  Will try to recover file regardless.", static_cast<unsigned long long>(expected), static_cast<unsigned long long>(fileSize));
    // The output never holds more than the file does, whatever its header says.
    if (!enoughSpace(records.settings, plainSize < fileSize ? plainSize : fileSize)) {
        errno = ENOMEM;
        return ENC_NO_ROOM;
    }

    auto chain = std::make_unique<ChainCipher>();
    startChainForFile(chain.get(), records, keyMode, flip);
    Sha256Context plain, cipher;
    sha256Init(&plain);
    sha256Init(&cipher);

    bool showProgress = progress && fileSize > PROGRESS_THRESHOLD;
    int lastPercent = -1;
    uint64_t done = ENCRYPTED_HEADER_SIZE, written = 0;
    bool first = true;
    for (;;) {
        if (records.run && stopRequested(records.run)) {
            logMessage(nullptr, LOG_DEBUG, "          decrypt(%llx,%llx): aborting due to external interrupt or prior fatal errors", in, out);
            return ENC_STOPPED;
        }
        got = readFull(input, cipherBuf.get(), CHUNK);
        if (got < 0) {
            int err = errno;
            logMessage(nullptr, LOG_DEBUG, "          decrypt(%llx,%llx): read ERROR:  Microsoft Windows (MSDN) System Error Code %d", in, out, err);
            return err;
        }
        size_t length = static_cast<size_t>(got);
        done += length;
        if (showProgress) lastPercent = reportPercent(false, "decrypting", done, plainSize, lastPercent);
        sha256Update(&cipher, cipherBuf.get(), static_cast<uint32_t>(length));
        size_t whole = length & ~(BLOCK - 1);
        decryptChained(chain.get(), cipherBuf.get(), plainBuf.get(), whole);
        sha256Update(&plain, plainBuf.get(), static_cast<uint32_t>(whole));
        size_t start = 0;
        if (first) {
            // No magic, no file: a header alone proves nothing about the key.
            if (whole < ENCRYPTED_MAGIC_SIZE || memcmp(plainBuf.get(), ENCRYPTED_MAGIC, ENCRYPTED_MAGIC_SIZE) != 0) {
                logMessage(nullptr, LOG_DEBUG, "          decrypt(%llx,%llx): bad encryption key, file not encrypted, or file is corrupt", in, out);
                errno = EINVAL;
                return ENC_NOT_ENCRYPTED;
            }
            start = ENCRYPTED_MAGIC_SIZE;
            first = false;
        }
        uint64_t room = plainSize - written;
        size_t n = whole - start;
        if (n > room) n = static_cast<size_t>(room);
        if (n && !writeFull(output, plainBuf.get() + start, n)) {
            int err = errno;
            logMessage(nullptr, LOG_DEBUG, "          decrypt(%llx,%llx): write ERROR:  Microsoft Windows (MSDN) System Error Code %d", in, out, err);
            return err;
        }
        written += n;
        if (length < CHUNK) break;
    }
    if (written != plainSize) {
        logMessage(label, LOG_ERROR, "Truncated or corrupted input data! Decrypted resultant file size is not correct (orig size=%llu, size written=%llu), type %u", static_cast<unsigned long long>(plainSize), static_cast<unsigned long long>(written), static_cast<unsigned>(*compressionType));
        errno = EINVAL;
        return ENC_NOT_ENCRYPTED;
    }
    sha256Final(&plain, plainDigest);
    sha256Final(&cipher, cipherDigest);
    return ENC_OK;
}

// ---- Files ---------------------------------------------------------------

int LocalEncryptFile(const CipherRecords& records, const char* source, const char* target,
                     const FileCryptOptions& options) {
    uint8_t *plainDigest = options.plainDigest, *cipherDigest = options.cipherDigest;
    int keyMode = options.keyMode, progress = options.progress, level = options.level;
    const char* displayName = options.displayName;
    int secondVariant = options.secondVariant;
    lastFailure = {};
    if (!records.settings || !records.identity || !source || !target) return ENC_NO_REQUEST;
    std::string src = source, dst = target;
    std::string label = displayName && *displayName ? displayName : source;

    FdHolder in(open(source, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return reportOpenProblem(errno, ENC_SOURCE_UNOPENED, src, secondVariant ? "AES256 EFS encryption (a)" : "AES256 encryption (a)");
    uint64_t size = 0;
    if (level > 0) {
        struct stat st;
        if (fstat(in.fd, &st) != 0) return reportOpenProblem(errno, ENC_TARGET_UNMADE, src, "AES256 encryption (b)");
        size = static_cast<uint64_t>(st.st_size);
        if (!enoughSpace(records.settings, size)) return reportTooLittleSpace(records.settings, ENC_TOO_LITTLE_SPACE, src, "AES256 encryption (c)", size);
    }

    createDirectories(folderOf(dst).c_str());
    TempFile out;
    if (!createBeside(&out, dst)) return reportOpenProblem(errno, ENC_TARGET_UNMADE, dst, "AES256 encryption (d)");

    int readFd = in.fd;
    uint16_t type = 0;
    TempFile packed;
    if (level > 0 && size > SMALLEST_COMPRESSED) {
        if (!packed.create(cacheFolder(records.settings), "cmp"))
            return reportOpenProblem(errno, ENC_NO_TEMPORARY, cacheFolder(records.settings), "compression");
        int zr = compressFile(in.fd, packed.fd.fd, level, progress);
        int zerr = errno;
        struct stat cst;
        if (zr == COMPRESS_OK && fstat(packed.fd.fd, &cst) == 0 && static_cast<uint64_t>(cst.st_size) < size) {
            if (lseek(packed.fd.fd, 0, SEEK_SET) != 0) return reportOpenProblem(errno, ENC_REREAD_FAILED, packed.name, "AES256 encryption (e)");
            readFd = packed.fd.fd;
            type = static_cast<uint16_t>(level);
        } else if (zr != COMPRESS_OK) {
            logCompressFailure(static_cast<CompressResult>(zr), zerr, label, packed.name);
        }
        if (readFd == in.fd && lseek(in.fd, 0, SEEK_SET) != 0) {
            logEncryptFailure(records.settings, errno, src, dst, label);
            return ENC_ENCRYPT_FAILED;
        }
    }

    int r = aes_encrypt_file(records, readFd, out.fd.fd, plainDigest, cipherDigest, type, keyMode, progress);
    if (r == 0) r = out.commit(dst, !options.workingFile);
    if (records.settings->debug) {
        if (r == 0) logMessage(label.c_str(), LOG_DEBUG, "LocalEncryptFile(%s,%s,%s)", source, target, label.c_str());
        else logMessage(label.c_str(), LOG_DEBUG, "Failed (%d) = LocalEncryptFile(%s,%s,%s)", r, source, target, label.c_str());
    }
    if (r != 0) {
        logEncryptFailure(records.settings, r, src, dst, label);
        return ENC_ENCRYPT_FAILED;
    }
    return ENC_OK;
}

int LocalDecryptFile(const CipherRecords& records, const char* source, const char* target,
                     uint8_t cipherDigest[32], uint8_t plainDigest[32], int keyMode, int progress,
                     int secondVariant, const char* displayName) {
    lastFailure = {};
    if (!records.settings || !records.identity || !source || !target) return ENC_NO_REQUEST;
    std::string src = source, dst = target;
    std::string label = displayName && *displayName ? displayName : source;
    const char* createStep = secondVariant ? "AES256 EFS decryption (c)" : "AES256 decryption (c)";

    FdHolder in(open(source, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return reportOpenProblem(errno, ENC_SOURCE_UNOPENED, src, "AES256 decryption (a)");
    uint8_t header[ENCRYPTED_HEADER_SIZE];
    ssize_t got = readFull(in.fd, header, sizeof header);
    if (got != static_cast<ssize_t>(sizeof header)) {
        int err = got < 0 ? errno : EINVAL;
        logDecryptFailure(err, src, dst, label);
        return err;
    }
    uint64_t plainSize = 0;
    uint16_t type = 0;
    getHeader(header, &plainSize, &type);
    struct stat st;
    uint64_t fileSize = fstat(in.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (lseek(in.fd, 0, SEEK_SET) != 0) return errno;
    uint64_t need = plainSize < fileSize ? plainSize : fileSize;
    if (!enoughSpace(records.settings, need)) return reportTooLittleSpace(records.settings, ENC_TOO_LITTLE_SPACE, src, "AES256 decryption (b)", need);

    std::string folder = folderOf(dst);
    struct stat fst;
    if (stat(folder.c_str(), &fst) != 0) {
        int made = createDirectories(folder.c_str());
        if (made != 0) return reportOpenProblem(made > 0 ? made : ENOENT, ENC_OUTPUT_UNMADE, folder, "creating directory");
    }
    // Compressed content goes through the cache first; the target is only
    // written once it inflates.
    TempFile decrypted;
    bool made = type != 0 ? decrypted.create(cacheFolder(records.settings), "zlb") : createBeside(&decrypted, dst);
    if (!made) return reportOpenProblem(errno, ENC_OUTPUT_UNMADE, type != 0 ? cacheFolder(records.settings) : dst, createStep);

    int flip = processFlip.load();
    FileCryptOptions options;
    options.plainDigest = plainDigest;
    options.cipherDigest = cipherDigest;
    options.keyMode = keyMode;
    options.progress = progress;
    options.displayName = label.c_str();
    int r = aes_decrypt_file(records, in.fd, decrypted.fd.fd, options, &type, flip);
    // Only the user key has two forms; the retry starts from an empty output.
    if (keyMode == FILE_KEY_USER && worthRetrying(r)) {
        if (ftruncate(decrypted.fd.fd, 0) == 0 && lseek(decrypted.fd.fd, 0, SEEK_SET) == 0 && lseek(in.fd, 0, SEEK_SET) == 0)
            r = aes_decrypt_file(records, in.fd, decrypted.fd.fd, options, &type, !flip);
        processFlip = 1;
    }
    if (r != 0) {
        logDecryptFailure(r, src, dst, label);
        return ENC_UNDECIPHERABLE;
    }

    if (type == 0) {
        int err = decrypted.commit(dst);
        if (err) return reportOpenProblem(err, ENC_TARGET_UNWRITTEN, dst, "AES256 decryption (f)");
        return ENC_OK;
    }
    if (lseek(decrypted.fd.fd, 0, SEEK_SET) != 0) return reportOpenProblem(errno, ENC_TEMPORARY_UNREAD, decrypted.name, "AES256 decryption (d)");
    TempFile inflated;
    if (!createBeside(&inflated, dst)) return reportOpenProblem(errno, ENC_TARGET_UNWRITTEN, dst, "AES256 decryption (e)");
    int zr = decompressFile(decrypted.fd.fd, inflated.fd.fd, progress);
    if (zr != COMPRESS_OK) {
        logInflateFailure(static_cast<CompressResult>(zr), errno, label);
        return ENC_NOT_INFLATED;
    }
    int err = inflated.commit(dst);
    if (err) return reportOpenProblem(err, ENC_TARGET_UNWRITTEN, dst, "AES256 decryption (f)");
    return ENC_OK;
}

CipherFailure lastCipherFailure() {
    return lastFailure;
}

int encryptFileWithUserKey(const CipherRecords& records, const char* source, const char* target,
                           uint8_t plainDigest[32], uint8_t cipherDigest[32], int progress,
                           const char* displayName, int level, int secondVariant) {
    return LocalEncryptFile(records, source, target,
                            {.plainDigest = plainDigest,
                             .cipherDigest = cipherDigest,
                             .keyMode = FILE_KEY_USER,
                             .progress = progress,
                             .displayName = displayName,
                             .level = level,
                             .secondVariant = secondVariant});
}

int decryptFileWithUserKey(const CipherRecords& records, const char* source, const char* target,
                           uint8_t cipherDigest[32], uint8_t plainDigest[32], int progress,
                           int secondVariant, const char* displayName) {
    return LocalDecryptFile(records, source, target, cipherDigest, plainDigest, FILE_KEY_USER, progress,
                            secondVariant, displayName);
}

int encryptFileWithAccountKey(const CipherRecords& records, const char* source, const char* target,
                              int level, bool workingFile) {
    return LocalEncryptFile(records, source, target,
                            {.keyMode = FILE_KEY_ACCOUNT,
                             .displayName = "Password file",
                             .level = level,
                             .workingFile = workingFile});
}

int decryptFileWithAccountKey(const CipherRecords& records, const char* source, const char* target) {
    return LocalDecryptFile(records, source, target, nullptr, nullptr, FILE_KEY_ACCOUNT, 0, 0, source);
}

// ---- The tree walker -----------------------------------------------------

namespace {

int transformOne(const CipherRecords& records, const std::string& source, const std::string& target,
                 int decrypt, uint64_t* fileCount) {
    unlink(target.c_str());
    ++*fileCount;
    if (decrypt)
        return decryptFileWithUserKey(records, source.c_str(), target.c_str(), nullptr, nullptr, 0, 0, source.c_str());
    return encryptFileWithUserKey(records, source.c_str(), target.c_str(), nullptr, nullptr, 0, source.c_str(), records.settings->compression, 0);
}

// Adds the files that failed below `source` to *failedCount.
void transformFolder(const CipherRecords& records, const std::string& source, const std::string& target, int decrypt,
                     uint64_t* fileCount, uint64_t* failedCount) {
    createDirectories(target.c_str());
    DIR* dir = opendir(source.c_str());
    if (!dir) {
        ++*failedCount;
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> holder(dir, closedir);
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name.back() == '.') continue;  // ".", ".." and names like them
        std::string s = source + "/" + name, t = target + "/" + name;
        struct stat st;
        if (lstat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            transformFolder(records, s, t, decrypt, fileCount, failedCount);
        else if (transformOne(records, s, t, decrypt, fileCount) != 0)
            ++*failedCount;
    }
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

int encryptDecryptTree(const CipherRecords& records, const char* source, const char* target, int decrypt,
                       uint64_t* fileCount, uint64_t* failedCount) {
    uint64_t localCount = 0, localFailed = 0;
    if (!fileCount) fileCount = &localCount;
    if (!failedCount) failedCount = &localFailed;
    if (!records.settings || !records.identity || !source || !*source || !target || !*target) return ENC_EMPTY_PATH;
    std::string s = withoutTrailingSlashes(source), t = withoutTrailingSlashes(target);
    struct stat st;
    if (lstat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        uint64_t before = *failedCount;
        transformFolder(records, s, t, decrypt, fileCount, failedCount);
        return *failedCount != before ? TREE_FILES_FAILED : ENC_OK;
    }
    int rc = transformOne(records, s, t, decrypt, fileCount);
    if (rc != 0) ++*failedCount;
    return rc;
}

// ---- In memory -------------------------------------------------------------

namespace {

constexpr size_t SAMPLE_FROM = 64u << 10;  // smaller contents are judged whole by their bytes
constexpr size_t SAMPLE_COUNT = 16;
constexpr size_t SAMPLE_SIZE = 4u << 10;
constexpr size_t JUDGED_FROM = 1u << 10;  // smaller contents are simply compressed

// How far the counts of the 256 byte values of n bytes stand from an even
// spread: (256 / n) times the sum of the squared counts, less n. Random
// bytes give about 255 (the spread of a chi-square of 255 degrees, whose
// deviation is 22.6); text gives many times n.
uint64_t unevenness(const uint8_t* bytes, size_t n) {
    uint32_t counts[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        counts[0][bytes[i]]++;
        counts[1][bytes[i + 1]]++;
        counts[2][bytes[i + 2]]++;
        counts[3][bytes[i + 3]]++;
    }
    for (; i < n; i++) counts[0][bytes[i]]++;
    uint64_t squares = 0;
    for (int v = 0; v < 256; v++) {
        uint64_t c = uint64_t(counts[0][v]) + counts[1][v] + counts[2][v] + counts[3][v];
        squares += c * c;
    }
    uint64_t scaled = squares * 256 / n;
    return scaled > n ? scaled - n : 0;
}

// How many offsets of the content start 4 bytes that came before (each
// offset is checked against the last earlier offset of the same hash).
size_t repeatedOffsets(const uint8_t* bytes, size_t n) {
    constexpr int HASH_BITS = 12;
    uint16_t last[1 << HASH_BITS];  // offset + 1 of the last 4 bytes of each hash; 0 none
    memset(last, 0, sizeof last);
    size_t repeats = 0;
    for (size_t i = 0; i + 4 <= n; i++) {
        uint32_t v;
        memcpy(&v, bytes + i, 4);
        uint32_t h = (v * 0x9E3779B1u) >> (32 - HASH_BITS);
        uint32_t seen = last[h];
        if (seen != 0) {
            uint32_t w;
            memcpy(&w, bytes + seen - 1, 4);
            repeats += w == v;
        }
        last[h] = static_cast<uint16_t>(i + 1);
    }
    return repeats;
}

// Deflate shrinks content whose byte values are unevenly spread (its
// Huffman codes) or that repeats itself (its matches). Bytes as evenly
// spread as random ones give a Huffman saving smaller than the code
// tables that carry it, and a handful of 4-byte repeats save less than
// their own codes, so such content never comes out smaller.
constexpr uint64_t EVEN_SPREAD_LIMIT = 400;  // random bytes: 255, deviation 22.6
constexpr size_t REPEATS_LIMIT = 8;

bool smallContentMayShrink(const uint8_t* content, size_t size) {
    if (size < JUDGED_FROM) return true;
    if (unevenness(content, size) > EVEN_SPREAD_LIMIT) return true;
    return repeatedOffsets(content, size) >= REPEATS_LIMIT;
}

// Each thread keeps its deflate output buffer: a fresh megabyte per block
// costs page faults and zero filling.
thread_local RawBytes packedBuffer;

// Whether compressing the content can make it smaller. Deflating content
// that does not shrink (random or already compressed bytes) costs as much
// as deflating text, and its result is thrown away. A content below 64 KiB
// is judged whole by its bytes (smallContentMayShrink), which costs a
// fraction of deflating it. A larger content is tried in 16 samples of
// 4 KiB spread evenly over it, each deflated at the fastest level: only
// when not one of them shrinks at all is the content taken as
// incompressible (one compressible stretch of 64 KiB or more is always
// sampled). About a sixteenth of the content is deflated at most.
bool worthCompressing(const uint8_t* content, size_t size) {
    if (size < SAMPLE_FROM) return smallContentMayShrink(content, size);
    thread_local RawBytes packed;
    packed.resize(compressBufferBound(1, SAMPLE_SIZE));
    size_t stride = size / SAMPLE_COUNT;
    for (size_t i = 0; i < SAMPLE_COUNT; i++) {
        const uint8_t* sample = content + i * stride + (stride - SAMPLE_SIZE) / 2;
        size_t written = 0;
        int rc = compressInto(sample, SAMPLE_SIZE, 1, packed.data(), packed.size(), &written);
        if (rc != COMPRESS_OK || written < SAMPLE_SIZE) return true;
    }
    return false;
}

// Deflates the content into the thread's buffer: false when that fails or
// does not make it smaller.
bool compressSmaller(const uint8_t* content, size_t size, int level, RawBytes& packed, size_t* packedSize) {
    try {
        packed.resize(compressBufferBound(level, size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return compressInto(content, size, level, packed.data(), packed.size(), packedSize) == COMPRESS_OK &&
           *packedSize < size;
}

}  // namespace

int encryptToMemory(const CipherRecords& records, const void* content, size_t size, int level,
                    int keyMode, std::vector<uint8_t>* file, uint8_t plainDigest[32],
                    uint8_t cipherDigest[32]) {
    const uint8_t* body = static_cast<const uint8_t*>(content);
    size_t bodySize = size;
    uint16_t type = 0;
    RawBytes& packed = packedBuffer;
    size_t packedSize = 0;
    if (level > 0 && size > SMALLEST_COMPRESSED && worthCompressing(body, size) &&
        compressSmaller(body, size, level, packed, &packedSize)) {
        body = packed.data();
        bodySize = packedSize;
        type = static_cast<uint16_t>(level);
    }
    size_t stream = ENCRYPTED_MAGIC_SIZE + bodySize;
    size_t padded = roundToBlock(stream);
    uint8_t header[ENCRYPTED_HEADER_SIZE];
    putHeader(header, bodySize, type);
    try {
        // Each byte written once: no zero fill ahead of the copy.
        file->clear();
        file->reserve(ENCRYPTED_HEADER_SIZE + padded);
        file->insert(file->end(), header, header + sizeof header);
        file->insert(file->end(), ENCRYPTED_MAGIC, ENCRYPTED_MAGIC + ENCRYPTED_MAGIC_SIZE);
        file->insert(file->end(), body, body + bodySize);
        file->resize(ENCRYPTED_HEADER_SIZE + padded);
    } catch (const std::bad_alloc&) {
        return ENC_NO_BUFFER;
    }
    // A buffer that grew for a rare large content is not kept.
    if (packed.capacity() > (8u << 20)) RawBytes().swap(packed);
    uint8_t* p = file->data();
    // The digests cost a pass over the content each: only when asked for.
    if (plainDigest) sha256Buffer(p + ENCRYPTED_HEADER_SIZE, stream, plainDigest);
    auto chain = std::make_unique<ChainCipher>();
    startChainForFile(chain.get(), records, keyMode, 0);
    encryptChained(chain.get(), p + ENCRYPTED_HEADER_SIZE, padded);
    if (cipherDigest) sha256Buffer(p + ENCRYPTED_HEADER_SIZE, padded, cipherDigest);
    return ENC_OK;
}

namespace {

// The stored content of an encrypted file in memory under one key form:
// 0, or 22 when the magic or the size is wrong.
int decryptImage(const CipherRecords& records, const uint8_t* file, size_t size, int keyMode, int flip,
                 std::vector<uint8_t>* plain, uint64_t* contentSize) {
    uint16_t type = 0;
    getHeader(file, contentSize, &type);
    size_t whole = (size - ENCRYPTED_HEADER_SIZE) & ~(BLOCK - 1);
    if (whole < ENCRYPTED_MAGIC_SIZE || *contentSize > whole - ENCRYPTED_MAGIC_SIZE) return ENC_NOT_ENCRYPTED;
    plain->resize(whole);
    auto chain = std::make_unique<ChainCipher>();
    startChainForFile(chain.get(), records, keyMode, flip);
    decryptChained(chain.get(), file + ENCRYPTED_HEADER_SIZE, plain->data(), whole);
    if (memcmp(plain->data(), ENCRYPTED_MAGIC, ENCRYPTED_MAGIC_SIZE) != 0) return ENC_NOT_ENCRYPTED;
    return ENC_OK;
}

}  // namespace

int decryptFromMemory(const CipherRecords& records, const void* file, size_t size, int keyMode,
                      size_t limit, std::vector<uint8_t>* content) {
    const auto* bytes = static_cast<const uint8_t*>(file);
    if (!records.settings || !records.identity || !bytes || !content || size < ENCRYPTED_HEADER_SIZE) return ENC_UNDECIPHERABLE;
    uint16_t type = static_cast<uint16_t>(bytes[8] | (bytes[9] << 8));
    std::vector<uint8_t> packed;
    // Stored content is decrypted straight into the caller's buffer.
    std::vector<uint8_t>* plain = type == 0 ? content : &packed;
    uint64_t contentSize = 0;
    try {
        int flip = processFlip.load();
        int r = decryptImage(records, bytes, size, keyMode, flip, plain, &contentSize);
        if (r != 0 && keyMode == FILE_KEY_USER) {
            r = decryptImage(records, bytes, size, keyMode, !flip, plain, &contentSize);
            processFlip = 1;
        }
        if (r != 0) {
            plain->clear();
            return ENC_UNDECIPHERABLE;
        }
        if (type == 0) {
            if (contentSize > limit) {
                content->clear();
                return ENC_NO_MEMORY;
            }
            content->erase(content->begin(), content->begin() + ENCRYPTED_MAGIC_SIZE);
            content->resize(static_cast<size_t>(contentSize));
            return ENC_OK;
        }
        int zr = decompressBuffer(packed.data() + ENCRYPTED_MAGIC_SIZE, static_cast<size_t>(contentSize), limit, content);
        if (zr == COMPRESS_MEMORY) return ENC_NO_MEMORY;
        return zr == COMPRESS_OK ? ENC_OK : ENC_NOT_INFLATED;
    } catch (const std::bad_alloc&) {
        return ENC_NO_MEMORY;
    }
}

bool encryptedImageIsWhole(const void* file, size_t size) {
    if (!file || size < ENCRYPTED_HEADER_SIZE) return false;
    uint64_t contentSize = 0;
    uint16_t type = 0;
    getHeader(static_cast<const uint8_t*>(file), &contentSize, &type);
    uint64_t body = size - ENCRYPTED_HEADER_SIZE;
    if (contentSize > body) return false;
    uint64_t padded = (ENCRYPTED_MAGIC_SIZE + contentSize + BLOCK - 1) & ~(uint64_t)(BLOCK - 1);
    return body == padded;
}

int encryptBufferToFile(const CipherRecords& records, const void* content, size_t size,
                        const char* target, uint8_t plainDigest[32], uint8_t cipherDigest[32],
                        int keyMode, int level, const char* displayName) {
    lastFailure = {};
    if (!records.settings || !records.identity || !target || (!content && size)) return ENC_NO_REQUEST;
    std::string dst = target;
    std::string label = displayName && *displayName ? displayName : target;
    if (!enoughSpace(records.settings, size)) return reportTooLittleSpace(records.settings, ENC_TOO_LITTLE_SPACE, label, "AES256 encryption (c)", size);
    std::vector<uint8_t> image;
    if (encryptToMemory(records, content, size, level, keyMode, &image, plainDigest, cipherDigest) != 0) return ENC_NO_MEMORY;
    createDirectories(folderOf(dst).c_str());
    TempFile out;
    if (!createBeside(&out, dst)) return reportOpenProblem(errno, ENC_TARGET_UNMADE, dst, "AES256 encryption (d)");
    int r = writeFull(out.fd.fd, image.data(), image.size()) ? 0 : errno;
    if (r == 0) r = out.commit(dst);
    if (r != 0) {
        logEncryptFailure(records.settings, r, label, dst, label);
        return ENC_ENCRYPT_FAILED;
    }
    return ENC_OK;
}
