// The storage-service operations: login, upload, download, deletion and
// status text, the retry wrappers and the throughput test, which the
// service's row of the storage method table (slots.cpp) calls. Listings
// are in winsvc_list.cpp.
#include "storage/winsvc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "foundation/encfile.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/runvalues.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/services.h"
#include "storage/local.h"
#include "storage/uploadpace.h"
#include "storage/winsvc_request.h"

namespace {

constexpr double BASE_SECONDS = 180;
constexpr double SLOW_TRANSFER_SECONDS = 18000;  // when no throughput was measured
constexpr double MIN_TRANSFER_SECONDS = 17820;
constexpr double UNMEASURED_MBPS = 0.0001;
constexpr double MIB = 1048576.0;
constexpr int64_t THROTTLE_BYTES_PER_KB = 1024;
// A block object whose content does not match its name is fetched again
// this many times in all before the download fails.
constexpr int DAMAGED_BLOCK_ATTEMPTS = 3;
// Blocks hold at most this much content.
constexpr size_t BLOCK_CONTENT_LIMIT = 1u << 20;
constexpr size_t ERROR_BODY_LIMIT = 64u << 10;

constexpr const char* OK_REPLY = "OK";
constexpr const char* UPLOAD_OK_REPLY = "HTTP/1.1 200 OK";
constexpr const char* UNDECIPHERABLE_MARK = "**bad";
constexpr const char* LOST_MARK = "Error 577:";
constexpr const char* BAD_GET_MARK = "**bad GET URL";
constexpr size_t BAD_GET_FILE_SIZE = 29;
constexpr const char* NOT_FOUND_BODY = "Error 404: Not Found\nFile not found";
constexpr int HTTP_NOT_FOUND = 404;
constexpr const char* PERSISTS =
    "  If this problem persists over several backups then please contact technical support.";

const char* orEmpty(const char* text) {
    return text ? text : "";
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// How a request's reply is weighed: the form of its line about the
// service's error, and that line's level (a deletion's refusal is its
// caller's to weigh: an Error there would fail a run for an object that
// merely stays).
struct ReplyJudging {
    const char* serverErrorForm;
    int refusalLevel;
};

// The body of a deletion or status reply, as the service means it. A
// refusal's words and status are passed on as its cause.
int judgeReply(const std::string& body, const WinsvcAttempt& last, const ReplyJudging& judging,
               const std::string& label) {
    if (beginsNoCase(body, OK_REPLY)) return 0;
    passServerRefusal((int)last.status, body);
    if (!body.empty() && contains(body, UNDECIPHERABLE_MARK)) return STORAGE_WINSVC_UNDECIPHERABLE;
    if (!body.empty() && contains(body, LOST_MARK)) {
        logMessage(nullptr, LOG_DEBUG, "Retrying because (%s)", withoutLineBreaks(body).c_str());
        return STORAGE_WINSVC_LOST;
    }
    logMessage(nullptr, judging.refusalLevel, judging.serverErrorForm, label.c_str(), withoutLineBreaks(body).c_str());
    return WINSVC_SERVER_ERROR;
}

// The exchange of a request whose reply is a short text, kept in *body
// (emptied before each attempt).
WinsvcExchange textExchange(const WinsvcTarget& t, const WinsvcStop& stop, std::string url, int timeoutKind,
                            const char* note, std::string* body) {
    WinsvcExchange x;
    x.target = &t;
    x.stop = stop;
    x.url = std::move(url);
    x.timeoutKind = timeoutKind;
    x.note = note;
    x.prepare = [body](CURL* curl, int) {
        body->clear();
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepReplyText);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
        return true;
    };
    return x;
}

// The parameter enciphered for the URL, or WINSVC_NO_KEY after an Error.
int encipher(const WinsvcTarget& t, const WinsvcStop& stop, const char* text, int force, const char* what,
             std::string* out) {
    int rc = encryptForTarget(t, stop, text, out, force);
    if (rc != 0)
        logMessage(nullptr, -LOG_ERROR, "%s: no transport key could be had, so the %s request was not sent",
                   t.label.c_str(), what);
    return rc;
}

// ---- Upload ----

struct UploadBody {
    const RunState* run = nullptr;  // its stop flags end a paced wait
    FILE* file = nullptr;
    curl_off_t size = 0;
    curl_off_t sent = 0;
    int64_t paceBytesPerSecond = 0;  // the shared upload pace; 0 unpaced
};

size_t readUploadBody(char* buffer, size_t size, size_t count, void* data) {
    auto* body = static_cast<UploadBody*>(data);
    size_t want = size * count;
    curl_off_t left = body->size - body->sent;
    if (left <= 0) return 0;
    if ((curl_off_t)want > left) want = (size_t)left;
    want = uploadPacePiece(body->paceBytesPerSecond, want);
    if (!paceUpload(body->run, want, body->paceBytesPerSecond)) return CURL_READFUNC_ABORT;  // stopping
    size_t n = fread(buffer, 1, want, body->file);
    if (n < want) return CURL_READFUNC_ABORT;  // an object is never stored short
    body->sent += (curl_off_t)n;
    runServices().status.touch();
    return n;
}

double uploadBaseSeconds(double megabits, curl_off_t size) {
    if (megabits < UNMEASURED_MBPS) return SLOW_TRANSFER_SECONDS;
    double estimate = std::trunc((double)size * 2 * 8 / MIB / megabits);
    return std::max(estimate, MIN_TRANSFER_SECONDS) + BASE_SECONDS;
}

double downloadBaseSeconds(double megabits) {
    if (megabits < UNMEASURED_MBPS) return SLOW_TRANSFER_SECONDS;
    double estimate = std::trunc(8192 / megabits);
    return std::max(estimate, MIN_TRANSFER_SECONDS) + BASE_SECONDS;
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// ---- Download ----

// The reply body of a download: into the temporary file when the reply is
// 2xx, else kept in memory for the verdict.
struct DownloadSink {
    CURL* curl = nullptr;
    int fd = -1;
    bool decided = false;
    bool toFile = false;
    uint64_t written = 0;
    std::string error;
    int writeErrno = 0;
};

size_t writeDownload(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<DownloadSink*>(userdata);
    size_t n = size * count;
    if (!sink->decided) {
        long status = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        sink->toFile = status >= 200 && status < 300;
        sink->decided = true;
    }
    runServices().status.touch();
    if (!sink->toFile) {
        if (sink->error.size() < ERROR_BODY_LIMIT)
            sink->error.append(data, std::min(n, ERROR_BODY_LIMIT - sink->error.size()));
        return n;
    }
    if (!writeFull(sink->fd, data, n)) {
        sink->writeErrno = errno ? errno : EIO;
        return 0;  // libcurl ends the transfer with a write error
    }
    sink->written += n;
    return n;
}

bool isLowerHex64(const std::string& name) {
    if (name.size() != 64) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string withSlashes(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// A block object: named by its SHA-256 in the vault folder of the run.
bool isBlockObject(const EngineSettings* settings, const std::string& remote) {
    size_t slash = remote.rfind('/');
    if (slash == std::string::npos || !isLowerHex64(remote.substr(slash + 1))) return false;
    std::string folder = withSlashes(settings->layoutPath[LAYOUT_VAULT]);
    return !folder.empty() && strncasecmp(remote.c_str(), folder.c_str(), folder.size()) == 0 &&
           folder.size() == slash;
}

bool digestNames(const void* bytes, size_t size, const std::string& name) {
    uint8_t digest[32];
    sha256Buffer(bytes, size, digest);
    return digestToHex(digest) == name;
}

// The stored object matches its name: the SHA-256 of its content, or, for
// objects stored whole, of the stored bytes.
bool blockMatchesName(const CipherRecords& keys, int fd, uint64_t size, const std::string& name) {
    std::vector<uint8_t> stored(size);
    if (pread(fd, stored.data(), size, 0) != (ssize_t)size) return false;
    std::vector<uint8_t> content;
    if (decryptFromMemory(keys, stored.data(), stored.size(), FILE_KEY_USER, BLOCK_CONTENT_LIMIT, &content) == 0 &&
        digestNames(content.data(), content.size(), name))
        return true;
    return digestNames(stored.data(), stored.size(), name);
}

std::string readSmallFile(int fd, uint64_t size) {
    std::string text(size, '\0');
    ssize_t n = pread(fd, text.data(), size, 0);
    text.resize(n > 0 ? (size_t)n : 0);
    return text;
}

// ---- Throughput test ----

double megabitsPerSecond(const EngineSettings* settings, int32_t megabytes, double seconds) {
    double divisor = settings->powersoftwo ? MIB : 1000000.0;
    return (double)megabytes * MIB * 8.0 / divisor / seconds;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---- Results in words ----

// A result without its text must not build: the switch names every result
// and has no default.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

const char* winsvcResultSentence(StorageOperation operation, int result) {
    // A listing's codes are those of the checks of its reply file, which
    // reuse the numbers below for other meanings.
    if (operation == STORAGE_OP_LIST && result >= -6 && result <= -1)
        return "the storage service's listing could not be fetched or read";
    // The throughput test's file that could not be written gives the same
    // numbers as its transfers: only the cause beside them tells.
    if (operation == STORAGE_OP_THROUGHPUT && result >= -2 && result <= -1) return nullptr;
    switch (static_cast<WinsvcResult>(result)) {
    case WINSVC_TRANSFER_FAILED: return "the request to the storage service did not complete";
    case WINSVC_SERVER_ERROR: return "the storage service answered with an error";
    case WINSVC_READ_FAILED: return "the downloaded object could not be read back";
    case WINSVC_NO_LOCAL_FILE: return "the download left no local file";
    case WINSVC_NOT_FOUND: return "the storage service does not hold the object";
    case WINSVC_DAMAGED: return "the object does not match its name";
    case WINSVC_NO_KEY: return "no transport key could be had, so nothing was sent";
    }
    return storageResultSentence(result);
}

#pragma GCC diagnostic pop

// ---- Login ----

namespace {

// A login reply that judges the account: the service's text with a 2xx
// status, or its refusal of the credentials (401, 403).
bool loginRefusal(const WinsvcAttempt& reply) {
    return (reply.status >= 200 && reply.status < 300) || reply.status == 401 || reply.status == 403;
}

}  // namespace

int winsvc_credentials(VaultAccess ctx, int slot) {
    WinsvcTarget t;
    if (!makeWinsvcTarget(ctx, slot, &t)) return STORAGE_FAILED;
    std::string body;
    WinsvcExchange x = textExchange(
        t, WinsvcStop{ctx.run, nullptr}, strFormat("https://%s/krelauth", t.host.c_str()), TIMEOUT_LOGIN,
        "%s: (libcurl %d [%s]) will keep retrying the credentials operation for up to %lu more minutes...", &body);
    std::string text;
    WinsvcAttempt last = runWinsvcExchange(x, &text);
    // A vault that cannot log in is left out of the run by the caller; the
    // run goes on with the others, so this is an Error, not a Fatal Error.
    if (last.code != CURLE_OK) {
        logMessage(nullptr, -LOG_ERROR, "Cannot login to %s, %s [%d]", t.label.c_str(), text.c_str(), (int)last.code);
        logMessage(nullptr, LOG_DEBUG, "Login returned {%s}", withoutLineBreaks(body).c_str());
        return passCurlCode((int)last.code);
    }
    if (beginsNoCase(body, OK_REPLY)) return 0;
    logMessage(nullptr, LOG_DEBUG, "Login returned {%s}", withoutLineBreaks(body).c_str());
    if (!loginRefusal(last)) {
        // A service that is failing (5xx) or a host that has no such
        // service (404) checked no account: its status is the cause, and
        // the caller does not say the password is wrong.
        logMessage(nullptr, -LOG_ERROR, "Cannot login to %s, the service answered with HTTP status %ld [%s]",
                   t.label.c_str(), last.status, withoutLineBreaks(body).c_str());
        passHttpStatus((int)last.status);
        return WINSVC_SERVER_ERROR;
    }
    logMessage(nullptr, -LOG_ERROR, "Cannot login to %s, %s", t.label.c_str(),
               curl_easy_strerror(CURLE_LOGIN_DENIED));
    if (last.status >= 400) passHttpStatus((int)last.status);
    return STORAGE_LOGIN_REFUSED;
}

// ---- Upload ----

int KREL_winsvc_upload(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label,
                       int slot, int force) {
    WinsvcTarget t;
    if (!makeWinsvcTarget(ctx, slot, &t) || !localPath) return STORAGE_FAILED;
    UploadBody source;
    source.run = ctx.run;
    File file(fopen(localPath, "rbe"));
    struct stat st;
    if (!file || fstat(fileno(file.get()), &st) != 0) {
        int err = errno ? errno : EIO;
        logMessage(localPath, LOG_ERROR, "unable to open file [%s] to upload to %s", localPath, t.label.c_str());
        return passSystemError(err);
    }
    source.size = (curl_off_t)st.st_size;
    WinsvcStop stop{ctx.run, nullptr};
    std::string name;
    int rc = encipher(t, stop, remoteName, force, "upload", &name);
    if (rc != 0) return rc;

    std::string body;
    WinsvcExchange x;
    x.target = &t;
    x.stop = stop;
    x.method = "PUT";
    x.url = strFormat("https://%s/krelput.php?fil=%s", t.host.c_str(), name.c_str());
    x.timeoutKind = TIMEOUT_UPLOAD;
    x.baseSeconds = uploadBaseSeconds(t.up, source.size);
    x.note = "KREL_WINSVC_UPLOAD(%s): (libcurl %d [%s]) will keep retrying the upload operation for up to %lu more "
             "minutes...";
    x.prepare = [&](CURL* curl, int attempt) {
        if (attempt > 1) {
            file.reset(fopen(localPath, "rbe"));
            if (!file) {
                logMessage(localPath, LOG_ERROR, "unable to re-open file [%s] to upload to %s", localPath,
                           t.label.c_str());
                return false;
            }
        }
        source.file = file.get();
        source.sent = 0;
        body.clear();
        logMessage(nullptr, LOG_DEBUG, "KREL_winsvc_upload() src=[%s] remote=[%s]", localPath, orEmpty(remoteName));
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUploadBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &source);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, source.size);
        // The pieces go out at the pace that every upload shares.
        source.paceBytesPerSecond = (int64_t)uploadThrottle.load() * THROTTLE_BYTES_PER_KB;
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepReplyText);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        return true;
    };
    // A receive error after the service said OK is a stored object.
    x.again = [&body](const WinsvcAttempt& a) {
        if (a.code == CURLE_RECV_ERROR && beginsNoCase(body, UPLOAD_OK_REPLY)) return false;
        return winsvcRetried(a);
    };
    std::string text;
    WinsvcAttempt last = runWinsvcExchange(x, &text);
    if (last.code == CURLE_RECV_ERROR && beginsNoCase(body, UPLOAD_OK_REPLY)) {
        logMessage(nullptr, LOG_DEBUG, "RESET-2 KREL_winsvc_upload(%s): (libcurl %d [%s])", t.label.c_str(),
                   (int)last.code, text.c_str());
        last.code = CURLE_OK;
    }
    if (last.code != CURLE_OK) {
        logMessage(localPath, LOG_ERROR, "%s: upload of block[%s] to remote[%s] failed with CURL_code[%d] reason[%s]",
                   t.label.c_str(), localPath, orEmpty(label), (int)last.code, text.c_str());
        passCurlCode((int)last.code);
        return WINSVC_TRANSFER_FAILED;
    }
    if (beginsNoCase(body, UPLOAD_OK_REPLY)) return 0;
    if (contains(body, UNDECIPHERABLE_MARK)) return STORAGE_WINSVC_UNDECIPHERABLE;
    if (contains(body, LOST_MARK)) {
        logMessage(nullptr, LOG_DEBUG, "Retrying because (%s)", withoutLineBreaks(body).c_str());
        return STORAGE_WINSVC_LOST;
    }
    std::string form = std::string("Upload to %s failed due to server side error, reason [%s].") + PERSISTS;
    logMessage(nullptr, -LOG_ERROR, form.c_str(), t.label.c_str(), withoutLineBreaks(body).c_str());
    // The refusal's status is its cause in the callers' messages.
    if (last.status >= 300) passHttpStatus((int)last.status);
    return WINSVC_SERVER_ERROR;
}

// ---- Download ----

namespace {

// The verdict on a completed download held in the temporary file.
struct DownloadVerdict {
    int result = 0;
    bool fetchAgain = false;
};

DownloadVerdict judgeDownload(VaultAccess ctx, const WinsvcTarget& t, const WinsvcAttempt& last,
                              const DownloadSink& sink, const std::string& remote, const std::string& text,
                              const char* label) {
    DownloadVerdict v;
    if (last.code != CURLE_OK) {
        logMessage(nullptr, LOG_ERROR, "%s: download of block[%s] from remote[%s] failed with CURL_code[%d] reason[%s]",
                   t.label.c_str(), orEmpty(label), remote.c_str(), (int)last.code, text.c_str());
        passCurlCode((int)last.code);
        v.result = WINSVC_TRANSFER_FAILED;
        return v;
    }
    bool success = last.status >= 200 && last.status < 300;
    // The service's refusals come as short texts, with a 2xx status or not.
    std::string reply = sink.error;
    if (success && (sink.written == BAD_GET_FILE_SIZE || sink.written == strlen(NOT_FOUND_BODY)))
        reply = readSmallFile(sink.fd, sink.written);
    if (reply == NOT_FOUND_BODY || last.status == 404) {
        logMessage(nullptr, LOG_ERROR, "%s: could not find remote file [%s]", t.label.c_str(), remote.c_str());
        // The service's refusal says 404 in its text when its status does not.
        passHttpStatus(HTTP_NOT_FOUND);
        v.result = WINSVC_NOT_FOUND;
    } else if ((!success || sink.written == BAD_GET_FILE_SIZE) && contains(reply, BAD_GET_MARK)) {
        v.result = STORAGE_WINSVC_UNDECIPHERABLE;
    } else if (!success) {
        logMessage(nullptr, LOG_ERROR, "%s: download of [%s] from remote[%s] failed with HTTP status %ld [%s]",
                   t.label.c_str(), orEmpty(label), remote.c_str(), last.status, withoutLineBreaks(sink.error).c_str());
        passHttpStatus((int)last.status);
        v.result = WINSVC_TRANSFER_FAILED;
    } else if (isBlockObject(ctx.settings, remote) &&
               !blockMatchesName({.settings = ctx.settings, .identity = ctx.identity}, sink.fd, sink.written,
                                 remote.substr(remote.rfind('/') + 1))) {
        logMessage(nullptr, LOG_DEBUG, "%s: the object [%s] from remote[%s] does not match its name",
                   t.label.c_str(), orEmpty(label), remote.c_str());
        v.result = WINSVC_DAMAGED;
        v.fetchAgain = true;
    }
    return v;
}

// Puts the checked temporary file in place: 0, or -5 (no local file).
int putDownloadInPlace(const WinsvcTarget& t, int fd, const std::string& temp, const char* localPath,
                       const std::string& remote) {
    bool ok = fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), localPath) == 0) return 0;
    int err = errno ? errno : EIO;
    unlink(temp.c_str());
    logMessage(localPath, LOG_ERROR, "%s: verification (3) of file[%s] from remote[%s] failed with Microsoft System "
               "Error Code[%ld]", t.label.c_str(), localPath, remote.c_str(), (long)err);
    passSystemError(err);
    return WINSVC_NO_LOCAL_FILE;
}

}  // namespace

int KREL_winsvc_download(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label,
                         int slot, int force) {
    WinsvcTarget t;
    if (!makeWinsvcTarget(ctx, slot, &t) || !localPath || !remoteName) return STORAGE_FAILED;
    WinsvcStop stop{ctx.run, nullptr};
    std::string name;
    int rc = encipher(t, stop, remoteName, force, "download", &name);
    if (rc != 0) return rc;
    std::string remote = remoteName;

    std::string temp;
    int made = GetTempInCache(folderOf(localPath).c_str(), &temp, "wsget");
    int fd = made == 0 ? open(temp.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        int err = made != 0 ? made : errno;
        if (made == 0) unlink(temp.c_str());
        logMessage(localPath, LOG_ERROR, "%s: verification (3) of file[%s] from remote[%s] failed with Microsoft "
                   "System Error Code[%ld]", t.label.c_str(), localPath, remoteName, (long)err);
        passSystemError(err);
        return WINSVC_NO_LOCAL_FILE;
    }

    DownloadSink sink;
    sink.fd = fd;
    WinsvcExchange x;
    x.target = &t;
    x.stop = stop;
    x.url = strFormat("https://%s/krelget.php?fil=%s", t.host.c_str(), name.c_str());
    x.timeoutKind = TIMEOUT_DOWNLOAD;
    x.baseSeconds = downloadBaseSeconds(t.down);
    // A caller that reads only to judge (the key check) bounds the
    // attempts and each one's time, as it does S3's tries.
    if (downloadAttemptsBound() > 0) x.attempts = std::min(x.attempts, downloadAttemptsBound());
    x.attemptMs = downloadTryMsBound();
    x.note = "%s: (libcurl %d [%s]) will keep retrying the download operation for up to %lu more minutes...";
    x.prepare = [&](CURL* curl, int) {
        // Each attempt writes the file from its start.
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
        sink = DownloadSink();
        sink.curl = curl;
        sink.fd = fd;
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeDownload);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        return true;
    };
    // A body cut short is a network failure like any other.
    x.again = [](const WinsvcAttempt& a) { return a.code == CURLE_PARTIAL_FILE || winsvcRetried(a); };

    DownloadVerdict verdict;
    for (int fetch = 1; fetch <= DAMAGED_BLOCK_ATTEMPTS; fetch++) {
        std::string text;
        WinsvcAttempt last = runWinsvcExchange(x, &text);
        if (last.code == CURLE_OPERATION_TIMEDOUT)
            logMessage(nullptr, LOG_DEBUG, "%s: (libcurl %d [%s]) NOTE: using download timeout length for next "
                       "download retry = %lu * %g secs, file=[%s]", t.label.c_str(), (int)last.code, text.c_str(),
                       (unsigned long)x.baseSeconds, winsvcTimeoutFactor(TIMEOUT_DOWNLOAD), remoteName);
        if (sink.writeErrno != 0) logMessage(localPath, LOG_DEBUG, "ERROR!!! failed to write [%s]", temp.c_str());
        verdict = judgeDownload(ctx, t, last, sink, remote, text, label);
        if (!verdict.fetchAgain || fetch == DAMAGED_BLOCK_ATTEMPTS || stop.requested() ||
            !waitUnlessStopped(stop, winsvcRetryWaitMs.load()))
            break;
    }
    if (verdict.result == WINSVC_DAMAGED) {
        // The bytes are what the vault holds under the block's name: the
        // caller judges them (damage, or another key's object) and keeps
        // them aside, as it does what any other store hands out.
        logMessage(nullptr, LOG_DEBUG, "%s: the object [%s] from remote[%s] does not match its name after %d "
                   "downloads; it is handed on as read, to be judged", t.label.c_str(), orEmpty(label), remoteName,
                   DAMAGED_BLOCK_ATTEMPTS);
        int placed = putDownloadInPlace(t, fd, temp, localPath, remote);
        return placed == 0 ? passDamagedObject(WINSVC_DAMAGED) : placed;
    }
    if (verdict.result != 0) {
        close(fd);
        unlink(temp.c_str());
        return verdict.result;
    }
    return putDownloadInPlace(t, fd, temp, localPath, remote);
}

// ---- Deletion and status ----

int KREL_winsvc_delete(VaultAccess ctx, const char* remoteName, int slot, int force) {
    WinsvcTarget t;
    if (!makeWinsvcTarget(ctx, slot, &t)) return STORAGE_FAILED;
    WinsvcStop stop{ctx.run, nullptr};
    std::string name;
    int rc = encipher(t, stop, remoteName, force, "delete", &name);
    if (rc != 0) return rc;
    std::string body;
    WinsvcExchange x = textExchange(
        t, stop, strFormat("https://%s/kreldel.php?fil=%s", t.host.c_str(), name.c_str()), TIMEOUT_DELETE,
        "%s: (libcurl %d [%s]) will keep retrying the delete operation for up to %lu more minutes...", &body);
    x.method = "DELETE";
    std::string text;
    WinsvcAttempt last = runWinsvcExchange(x, &text);
    // Whatever the service or the network answered, the deletion's caller
    // weighs it (retention's one Warning, the clean-up's count), with the
    // cause passed on here.
    if (last.code != CURLE_OK) {
        logMessage(nullptr, LOG_DEBUG, "%s: cannot delete file [%s] because libcurl %d", t.label.c_str(),
                   orEmpty(remoteName), (int)last.code);
        return passCurlCode((int)last.code);
    }
    std::string form = std::string("Remote file deletion on %s failed due to server side error, reason [%s].") +
                       PERSISTS;
    return judgeReply(body, last, ReplyJudging{form.c_str(), LOG_DEBUG}, t.label);
}

int winsvcStatusRequest(const WinsvcTarget& t, const WinsvcStop& stop, const char* text, int force, int attempts) {
    std::string message;
    int rc = encipher(t, stop, text, force, "status", &message);
    if (rc != 0) return rc;
    std::string body;
    WinsvcExchange x = textExchange(
        t, stop, strFormat("https://%s/krelstat.php?msg=%s", t.host.c_str(), message.c_str()), TIMEOUT_STATUS,
        "%s: (libcurl %d [%s]) will keep retrying the status operation for up to %lu more minutes...", &body);
    x.attempts = attempts;
    std::string curlText;
    WinsvcAttempt last = runWinsvcExchange(x, &curlText);
    if (last.code != CURLE_OK) {
        logMessage(nullptr, -LOG_WARNING, "%s: cannot upload message [%s] because %s", t.label.c_str(), orEmpty(text),
                   curlText.c_str());
        return passCurlCode((int)last.code);
    }
    std::string form = std::string("Status update on %s failed due to server side error, reason [%s].") + PERSISTS;
    return judgeReply(body, last, ReplyJudging{form.c_str(), -LOG_ERROR}, t.label);
}

int KREL_winsvc_status(VaultAccess ctx, const char* text, int slot, int force) {
    WinsvcTarget t;
    if (!makeWinsvcTarget(ctx, slot, &t)) return STORAGE_FAILED;
    return winsvcStatusRequest(t, WinsvcStop{ctx.run, nullptr}, text, force, WINSVC_ATTEMPTS);
}

// ---- Retry wrappers ----

namespace {

// The texts of one wrapper: what failed, and whether a lost request is sent
// again with a renewed key.
struct RetryTexts {
    const char* what;  // "Upload to", "Download from", "Remote file deletion on"
    bool renewAfterLoss;
    int failureLevel;  // of the line when the second try fails alike
};

// After a refused key or a lost request, the operation once more.
template <typename Operation>
int withOneRetry(const EngineSettings* settings, int slot, const RetryTexts& texts, Operation operation) {
    int rc = operation(0);
    const char* label = slotLabel(settings, slot);
    int force = 0;
    if (rc == STORAGE_WINSVC_UNDECIPHERABLE) {
        logMessage(nullptr, -LOG_WARNING, "%s %s failed, reason [encryption key changed], retrying...", texts.what,
                   label);
        force = 1;
    } else if (rc == STORAGE_WINSVC_LOST) {
        logMessage(nullptr, -LOG_WARNING, "%s %s failed, reason [577 - loss of packets?], retrying...", texts.what,
                   label);
        force = texts.renewAfterLoss ? 1 : 0;
    } else {
        return rc;
    }
    int again = operation(force);
    if (again == rc) {
        std::string form = std::string("%s %s failed, reason [") +
                           (rc == STORAGE_WINSVC_LOST ? "577 - loss of packets?" : "garbled URL or encryption problem") +
                           "]." + PERSISTS;
        logMessage(nullptr, texts.failureLevel, form.c_str(), texts.what, label);
    }
    return again;
}

}  // namespace

int winsvc_upload_retry(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label,
                        int slot) {
    return withOneRetry(ctx.settings, slot, RetryTexts{"Upload to", true, LOG_ERROR}, [&](int force) {
        return KREL_winsvc_upload(ctx, localPath, remoteName, label, slot, force);
    });
}

int winsvc_download_retry(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label,
                          int slot) {
    return withOneRetry(ctx.settings, slot, RetryTexts{"Download from", false, LOG_ERROR}, [&](int force) {
        return KREL_winsvc_download(ctx, localPath, remoteName, label, slot, force);
    });
}

int winsvc_delete_retry(VaultAccess ctx, const char* remoteName, int slot) {
    return withOneRetry(ctx.settings, slot, RetryTexts{"Remote file deletion on", false, LOG_DEBUG},
                        [&](int force) { return KREL_winsvc_delete(ctx, remoteName, slot, force); });
}

// ---- Throughput test ----

int KREL_winsvc_bandwidth(VaultAccess ctx, double* up, double* down, int slot) {
    int32_t megabytes = throughputTestMB;
    if (megabytes == 0) {
        *up = 1.0;
        *down = 1.0;
        return 0;
    }
    if (!ctx.complete() || slot < 1 || slot >= SLOT_COUNT) return STORAGE_FAILED;
    const char* label = ctx.settings->rname[(size_t)slot].c_str();
    *up = 0.0;
    *down = 0.0;
    std::vector<unsigned char> data;
    try {
        data.resize((size_t)megabytes * (size_t)MIB);
    } catch (const std::bad_alloc&) {
        logMessage(nullptr, LOG_ERROR, "%s: MSDN error %d encountered in winsvc_bandwidth.", label, 12);
        return STORAGE_NO_MEMORY;
    }
    std::mt19937 generator((unsigned)time(nullptr));
    for (unsigned char& byte : data) byte = (unsigned char)(generator() & 0xff);
    std::string local = cacheFolderNow(ctx.settings) + "/testbandwidth.dat";
    int written = writeSpeedTestFile(local, data.data(), data.size(), "");
    if (written != 0) return written;
    std::string remote = withSlashes(ctx.settings->layoutPath[LAYOUT_UPGRADE] + "/testbandwidth.dat");

    auto begin = std::chrono::steady_clock::now();
    int rc = winsvc_upload_retry(ctx, local.c_str(), remote.c_str(), "testbandwidth.dat", slot);
    double seconds = secondsSince(begin);
    // A store that refuses the test (or fails it) costs only its own vault:
    // the caller leaves it out and the run goes on with the others, so this
    // is an Error with the store's answer, not a Fatal Error.
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "%s: could not upload a test file to determine bandwidth (%d); %s", label, rc,
                   vaultCauseNowText(ctx.settings, slot, rc, STORAGE_OP_SEND).c_str());
        unlink(local.c_str());
        return rc;
    }
    if (seconds > 0.00001) *up = megabitsPerSecond(ctx.settings, megabytes, seconds);
    logMessage(nullptr, LOG_DEBUG, "%s: throughput uploaded %ld bytes on https channel in %0.03f seconds (using base "
               "1000, reporting as %0.03f Mbs mbs throughput)", label, (long)data.size(), seconds, *up);

    clearStorageStatus();
    begin = std::chrono::steady_clock::now();
    rc = winsvc_download_retry(ctx, local.c_str(), remote.c_str(), "testbandwidth.dat", slot);
    seconds = secondsSince(begin);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "%s: could not download a test file to determine bandwidth (%d); %s", label, rc,
                   vaultCauseNowText(ctx.settings, slot, rc, STORAGE_OP_FETCH).c_str());
        unlink(local.c_str());
        return rc;
    }
    if (seconds > 0.00001) *down = megabitsPerSecond(ctx.settings, megabytes, seconds);
    logMessage(nullptr, LOG_DEBUG, "%s: throughput downloaded %ld bytes on https channel in %0.03f seconds (using "
               "base 1000, reporting as %0.03f Mbs mbs throughput)", label, (long)data.size(), seconds, *down);
    unlink(local.c_str());
    winsvc_delete_retry(ctx, remote.c_str(), slot);
    return 0;
}
