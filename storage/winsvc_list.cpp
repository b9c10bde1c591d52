// Listings of the storage service. The reply body is written to a list file
// in the cache folder and then checked and parsed: object lines ("<size>
// <four fields> <name>") followed by one of four fixed endings, each an HTTP
// reply text of the service's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "storage/winsvc.h"
#include "storage/winsvc_request.h"

namespace {

// Lists a folder of a storage slot by sending a GET request, writing the reply body to a numbered
// file in the slot's cache folder and turning that file into a NameList. The two query entry
// points differ only in the ListingRequest they fill; listFolder then picks the file name,
// transferListing fetches the body and loadListing validates and parses it. One
// WinsvcListingTransfer is shared by the body writer, the retry rule and the code after the
// exchange, and it is reset before each attempt. A listing counts as complete only when a whole
// ending stands at the end of the file.
constexpr const char* REPLY_OK_LINE = "HTTP/1.1 200 OK";
constexpr const char* REPLY_OK_MARK = "HTTP/1.1 200";
// ENDING_A, the shortest ending, is 85 bytes long, so a file of 84 bytes or fewer cannot hold any
// ending.
constexpr uint64_t SHORTEST_LISTING = 84;
constexpr size_t VALIDATE_TEXT_SHOWN = 16382;
constexpr int NAME_FIELD = 5;  // the name follows five fields
constexpr long HTTP_OK_FIRST = 200, HTTP_OK_LAST = 299;

// The endings of a listing, by their length.
const std::string ENDING_A =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK";
const std::string ENDING_B =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, Accept\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nConnection: close\r\n\r\nOK";
const std::string HTML_HEAD = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
// ENDING_C and ENDING_D are built at start-up from the strings above them. They must stay below
// HTML_HEAD, ENDING_A and ENDING_B, because strings in one source file are initialised in the
// order of their definitions.
const std::string ENDING_C = HTML_HEAD + ENDING_A;
const std::string ENDING_D = HTML_HEAD + ENDING_B;

std::atomic<uint64_t> listingCounter{0};

// The first call returns 1. The count starts again in each process, so a file left in the cache
// folder by an earlier process can bear the same name. The atomic add gives concurrent callers
// different numbers.
uint64_t nextListingNumber() {
    return listingCounter.fetch_add(1) + 1;
}

// Where the ending lies in the text, searched within its last (length + 1)
// bytes; npos when it is not there.
size_t findEnding(const std::string& text, const std::string& ending) {
    // The extra byte allows for one character after the ending, such as a line feed. For a text of
    // 100 bytes and ENDING_A (85 bytes) the search starts at 14, so a match at 14 (one byte
    // follows) or at 15 (none follows) is found.
    size_t window = ending.size() + 1;
    size_t from = text.size() > window ? text.size() - window : 0;
    return text.find(ending, from);
}

// The data part of a listing text: the text before its ending, or npos.
size_t dataLength(const std::string& text) {
    size_t at = std::string::npos;
    // The long endings must be tried first. ENDING_C ends with ENDING_A and ENDING_D ends with
    // ENDING_B, so trying the short ones first would match inside a long one and leave HTML_HEAD
    // in the data as if it were object lines.
    if (text.size() >= ENDING_C.size()) at = findEnding(text, ENDING_C);
    if (at == std::string::npos && text.size() >= ENDING_D.size()) at = findEnding(text, ENDING_D);
    if (at != std::string::npos) {
        logMessage(nullptr, LOG_DEBUG, "winsvc_load_query() probably have data");
        return at;
    }
    // The short endings can also follow object lines; the message below is only a guess, and the
    // returned position is used in the same way.
    if (text.size() >= ENDING_A.size()) at = findEnding(text, ENDING_A);
    if (at == std::string::npos && text.size() >= ENDING_B.size()) at = findEnding(text, ENDING_B);
    if (at != std::string::npos) logMessage(nullptr, LOG_DEBUG, "winsvc_load_query() good ending but probably no data");
    return at;
}

bool isBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// The name of one listing line: after the first field and four more, each
// after a run of blanks and TABs; it runs to a TAB and loses its trailing
// blanks. Empty for a line of fewer fields.
std::string lineName(const std::string& line) {
    // For "512 a b c d my file<TAB>x" the first loop passes 512, the four rounds below pass a to
    // d, and the name is "my file". Blanks inside a name are kept because only a TAB ends it.
    size_t i = 0, n = line.size();
    while (i < n && !isBlankOrTab(line[i])) i++;
    for (int field = 1; field < NAME_FIELD; field++) {
        while (i < n && isBlankOrTab(line[i])) i++;
        while (i < n && !isBlankOrTab(line[i])) i++;
    }
    while (i < n && isBlankOrTab(line[i])) i++;
    // With too few fields i has reached n; find then gives npos and substr at n gives an empty
    // string instead of throwing.
    size_t end = line.find('\t', i);
    std::string name = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

// A run of CR and LF characters counts as one separator, so "a\r\n\r\nb" gives two lines and empty
// lines are never returned.
std::vector<std::string> splitLines(const std::string& data) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < data.size()) {
        size_t end = data.find_first_of("\r\n", i);
        if (end == std::string::npos) end = data.size();
        if (end > i) lines.push_back(data.substr(i, end - i));
        i = data.find_first_not_of("\r\n", end);
        if (i == std::string::npos) break;
    }
    return lines;
}

// Reads the whole file: 0, or the codes of the readers (an empty or
// missing file: STORAGE_WINSVC_NO_LISTING).
int readListingFile(const char* path, std::string* text, int cannotOpen, int nothingRead) {
    struct stat st;
    // lstat does not follow a link, and O_NOFOLLOW below makes the open fail for one, so a link in
    // place of the list file ends as cannotOpen.
    if (lstat(path, &st) != 0 || st.st_size == 0) return STORAGE_WINSVC_NO_LISTING;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return cannotOpen;
    try {
        text->assign((size_t)st.st_size, '\0');
    } catch (const std::bad_alloc&) {
        close(fd);
        // Running out of memory gives -2 whatever codes the caller passed; winsvc_load_query uses
        // the same -2 for a file it cannot open.
        return -2;
    }
    ssize_t n = readFull(fd, text->data(), text->size());
    close(fd);
    if (n <= 0) return nothingRead;
    // The buffer was sized from lstat. If the file has become shorter since, the unread zero bytes
    // are cut off here.
    text->resize((size_t)n);
    return 0;
}

// The state of one listing transfer, handed to the body writer.
struct WinsvcListingTransfer {
    bool sawOk = false;
    std::string tail;  // the end of the last piece, so a mark split between pieces is seen
    int fd = -1;
    int writeErrno = 0;
    VaultAccess ctx;
    int slot = 0;
    uint64_t expected = 0;
    // Totals that the progress function keeps through pointers. They belong to the current attempt
    // only, since each attempt starts with a fresh structure.
    uint64_t lines = 0, bytes = 0;
    ListingProgressFn progress = nullptr;
};

size_t writeListing(char* data, size_t size, size_t count, void* userdata) {
    auto* x = static_cast<WinsvcListingTransfer*>(userdata);
    size_t n = size * count;
    // The last 15 bytes of the previous piece are put before the new one, so "HTTP/1.1 2" followed
    // by "00 OK" is still recognised. Only the search uses the joined text; the file and the
    // progress function get the new bytes alone.
    std::string seen = x->tail + std::string(data, n);
    if (seen.find(REPLY_OK_LINE) != std::string::npos) x->sawOk = true;
    size_t keep = strlen(REPLY_OK_LINE);
    x->tail = seen.size() > keep ? seen.substr(seen.size() - keep) : seen;
    if (x->progress) x->progress(x->ctx, x->slot, data, n, x->expected, &x->lines, &x->bytes, 0);
    if (!writeFull(x->fd, data, n)) {
        x->writeErrno = errno ? errno : EIO;
        // A count other than n tells libcurl to stop the transfer with a write error.
        return 0;
    }
    return n;
}

// Opens the list file afresh (no link followed, the owner's only).
int openListFile(const std::string& path) {
    // The result is ignored because usually there is nothing to remove. O_EXCL below then fails if
    // the name still exists, so an existing file is never reused.
    unlink(path.c_str());
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The base that the listing time-out factor multiplies. 0 gives 3780, which the starting factor
// 2.0 turns into 7560 seconds. The result steps down at the limit, 3419 giving 7199 and 3420
// giving 3600, but is never below 3600.
double listingBaseSeconds(uint64_t extraSeconds) {
    return extraSeconds < 3420 ? (double)extraSeconds + 3780 : (double)extraSeconds + 180;
}

// The folder pointer is borrowed and must stay valid for the whole listing. listPath starts empty
// and is set by listFolder.
struct ListingRequest {
    const char* folder;
    uint64_t extraSeconds;
    uint64_t expected;
    ListingProgressFn progress;
    bool advanced;
    std::string listPath;
};

// The transfer of one listing into its list file: 0, or -2 (or 12).
// *httpStatus: the service's status of the last reply, 0 when none came.
int transferListing(VaultAccess ctx, const WinsvcTarget& t, const ListingRequest& r, long* httpStatus) {
    WinsvcStop stop{ctx.run, nullptr};
    std::string dir;
    int rc = encryptForTarget(t, stop, r.folder, &dir, 0);
    if (rc != 0) {
        logMessage(nullptr, LOG_ERROR, "%s: no transport key could be had, so the folder [%s] was not listed",
                   t.label.c_str(), r.folder);
        return WINSVC_TRANSFER_FAILED;
    }
    int fd = openListFile(r.listPath);
    if (fd < 0) {
        // errno is saved first, since logging may change it.
        int err = errno;
        logMessage(r.listPath.c_str(), LOG_ERROR, "%s: cannot make the list file [%s] (%d)", t.label.c_str(),
                   r.listPath.c_str(), err);
        passSystemError(err);
        return WINSVC_TRANSFER_FAILED;
    }
    WinsvcListingTransfer x;
    WinsvcExchange e;
    e.target = &t;
    e.stop = stop;
    e.url = strFormat("https://%s/kreldir.php?dir=%s", t.host.c_str(), dir.c_str());
    e.timeoutKind = r.advanced ? TIMEOUT_LISTING_PROGRESS : TIMEOUT_LISTING;
    e.baseSeconds = listingBaseSeconds(r.extraSeconds);
    e.note = "%s: (libcurl %d [%s]) will keep retrying the query operation for up to %lu more minutes...";
    if (!r.advanced)
        logMessage(nullptr, LOG_DEBUG, "KREL_winsvc_query() setting timout to %lu sec",
                   (unsigned long)(winsvcTimeoutFactor(e.timeoutKind) * e.baseSeconds));
    // An earlier attempt may have left part of a body, so the file is emptied and rewound;
    // otherwise the new body would be mixed with the old. Resetting x likewise keeps an earlier
    // attempt's mark from vouching for this one. The captured references stay valid because the
    // exchange runs to its end within this function.
    e.prepare = [&](CURL* curl, int) {
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
        x = WinsvcListingTransfer{};
        x.fd = fd;
        x.ctx = ctx;
        x.slot = t.slot;
        x.expected = r.expected;
        x.progress = r.progress;
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeListing);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
        return true;
    };
    // A connection reset after the 200 line was seen in the body is not retried, as the listing
    // has probably arrived in full. A partial file is always retried, and everything else follows
    // the common rule.
    e.again = [&x](const WinsvcAttempt& a) {
        if (a.code == CURLE_RECV_ERROR && x.sawOk) return false;
        return a.code == CURLE_PARTIAL_FILE || winsvcRetried(a);
    };
    std::string text;
    WinsvcAttempt last = runWinsvcExchange(e, &text);
    *httpStatus = last.status;
    close(fd);
    // The reset is turned into success here. The mark stands at the start of an ending, so the
    // body may still be cut short after it; winsvc_load_query finds that out and returns -5.
    if (last.code == CURLE_RECV_ERROR && x.sawOk) {
        logMessage(nullptr, LOG_DEBUG, r.advanced ? "RESET winsvc_query-advanced(%s): (libcurl %d [%s])"
                                                  : "winsvc_query(%s): RESET (libcurl %d [%s])",
                   t.label.c_str(), (int)last.code, text.c_str());
        last.code = CURLE_OK;
    }
    if (last.code == CURLE_UNSUPPORTED_PROTOCOL) {
        logMessage(nullptr, LOG_FATAL,
                   "Unsupported protocol -- Please notify backup provider (%s) to upgrade their backup server "
                   "software", t.label.c_str());
        passCurlCode((int)last.code);
        return WINSVC_TRANSFER_FAILED;
    }
    if (last.code != CURLE_OK) {
        if (r.advanced)
            logMessage(nullptr, LOG_FATAL, "Cannot query remote %s for [%s]: %s", t.label.c_str(), r.folder,
                       text.c_str());
        else
            logMessage(nullptr, -LOG_FATAL, "Cannot query  %s (curl error %ld) for [%s]: %s", t.label.c_str(),
                       (long)last.code, r.folder, text.c_str());
        passCurlCode((int)last.code);
        return WINSVC_TRANSFER_FAILED;
    }
    // The closing call has null data and 1 as its last argument, where the pieces pass 0. A
    // nonzero result keeps the file from being parsed.
    if (r.progress) rc = r.progress(ctx, t.slot, nullptr, 0, r.expected, &x.lines, &x.bytes, 1);
    return rc;
}

// Checks and parses the list file into the list.
int loadListing(const EngineSettings* settings, const WinsvcTarget& t, const std::string& listPath, NameList* list) {
    // Validation only looks for the 200 mark anywhere in the file, while loading needs a whole
    // ending at the end. A body cut off inside its ending passes the first step and fails the
    // second.
    int rc = winsvc_validate_query(listPath.c_str());
    if (rc != 0) {
        logMessage(nullptr, LOG_DEBUG, "Failed(1) to query %s with error %d (maybe empty)", t.label.c_str(), rc);
        return rc;
    }
    rc = winsvc_load_query(settings, listPath.c_str(), list);
    if (rc != 0) logMessage(nullptr, LOG_DEBUG, "Failed(2) to query remote %s with error %d (maybe empty)",
                            t.label.c_str(), rc);
    return rc;
}

int listFolder(VaultAccess ctx, NameList* list, int slot, ListingRequest r) {
    WinsvcTarget t;
    if (!list || !r.folder || !makeWinsvcTarget(ctx, slot, &t)) return STORAGE_FAILED;
    if (r.advanced) {
        logMessage(nullptr, LOG_DEBUG, "winsvc_query-advanced-START %s [%s]", t.label.c_str(), r.folder);
        // An advanced query takes two numbers, for example http1_3_a_prior.list and http2_3_a.list
        // for slot 3.
        std::string prior = strFormat("%s/http%llu_%d_a_prior.list", t.cacheFolder.c_str(),
                                      (unsigned long long)nextListingNumber(), slot);
        unlink(prior.c_str());
        r.listPath = strFormat("%s/http%llu_%d_a.list", t.cacheFolder.c_str(),
                               (unsigned long long)nextListingNumber(), slot);
        // Moves a leftover file of the same name aside before openListFile would delete it.
        // Usually there is none, so a failure is ignored.
        rename(r.listPath.c_str(), prior.c_str());
    } else {
        r.listPath = strFormat("%s/http%llu_%d.list", t.cacheFolder.c_str(), (unsigned long long)nextListingNumber(),
                               slot);
        logMessage(nullptr, LOG_DEBUG, "winsvc_query[%s]: remote[%s] file[%s]", t.label.c_str(), r.folder,
                   r.listPath.c_str());
    }
    long status = 0;
    int rc = transferListing(ctx, t, r, &status);
    // An HTTP error such as 401 is not a libcurl failure by itself, so its body can reach
    // loadListing, which rejects it for want of the 200 mark. The status is then passed on below.
    if (rc == 0) rc = loadListing(ctx.settings, t, r.listPath, list);
    // A refusal (a login refused, the service's error) is a reply that is
    // no listing: its status is the cause.
    if (rc != 0 && status != 0 && (status < HTTP_OK_FIRST || status > HTTP_OK_LAST)) passHttpStatus((int)status);
    if (r.advanced)
        logMessage(nullptr, LOG_DEBUG, "winsvc_query-advanced-END(%d) %s [%s]", rc, t.label.c_str(), r.folder);
    return rc;
}

}  // namespace

int winsvc_query(VaultAccess ctx, NameList* list, const char* folder, int slot, int extraSeconds) {
    // A negative extraSeconds counts as 0; converted directly to unsigned it would become a huge
    // time-out.
    ListingRequest r{folder, extraSeconds > 0 ? (uint64_t)extraSeconds : 0, 0, nullptr, false, {}};
    return listFolder(ctx, list, slot, r);
}

int winsvc_query_advanced(VaultAccess ctx, NameList* list, const char* folder, int slot,
                          uint64_t extraSeconds, uint64_t expected, ListingProgressFn progress) {
    // The expected amount is only handed to the progress function; the listing is not checked
    // against it.
    ListingRequest r{folder, extraSeconds, expected, progress, true, {}};
    return listFolder(ctx, list, slot, r);
}

int winsvc_validate_query(const char* listPath) {
    if (!listPath) return STORAGE_WINSVC_NO_LISTING;
    std::string text;
    int rc = readListingFile(listPath, &text, -1, -3);
    if (rc != 0) return rc;
    if (text.find(REPLY_OK_MARK) != std::string::npos) return 0;
    // Cut at the first zero byte, where %s would stop, so that the length test below measures what
    // is really printed.
    std::string shown = text.substr(0, strnlen(text.c_str(), text.size()));
    if (shown.size() > VALIDATE_TEXT_SHOWN)
        logMessage(nullptr, LOG_DEBUG, "winsvc_validate_query() error: server returned: %s ...",
                   shown.substr(0, VALIDATE_TEXT_SHOWN).c_str());
    else
        logMessage(nullptr, LOG_DEBUG, "winsvc_validate_query() error: server returned: %s", shown.c_str());
    return STORAGE_WINSVC_BAD_LISTING;
}

// Returns 0, -1 for a missing or too short file, -2 for a null argument, a failed open or lack of
// memory, -3 when the list cannot be enlarged, -4 when nothing was read, -5 without a complete
// ending and -6 when a name cannot be added. A file holding just ENDING_A gives 0 and adds no
// names.
int winsvc_load_query(const EngineSettings* settings, const char* listPath, NameList* list) {
    if (!listPath || !list) return -2;
    struct stat st;
    if (lstat(listPath, &st) != 0 || (uint64_t)st.st_size <= SHORTEST_LISTING) {
        logMessage(nullptr, LOG_DEBUG, "winsvc_load_query() NOT ENOUGH DATA IN [%s] of size %llu", listPath,
                   (unsigned long long)(st.st_size > 0 ? st.st_size : 0));
        return -1;
    }
    std::string text;
    int rc = readListingFile(listPath, &text, -2, -4);
    if (rc != 0) return rc == STORAGE_WINSVC_NO_LISTING ? -1 : rc;
    // Text after a zero byte is ignored, so an ending that lies behind one is not found and the
    // result is -5.
    text.resize(strnlen(text.c_str(), text.size()));
    size_t data = dataLength(text);
    if (data == std::string::npos) {
        logMessage(nullptr, LOG_DEBUG, "winsvc_load_query() Incomplete data in [%s] of size %llu", listPath,
                   (unsigned long long)st.st_size);
        return -5;
    }
    std::vector<std::string> lines = splitLines(text.substr(0, data));
    // The line count is an upper limit, as lines without a name are skipped below.
    if (reserveNameList(list, lines.size()) != 0) return -3;
    for (size_t i = 0; i < lines.size(); i++) {
        // atoll stops at the first character that is no digit, so "512 a b c d x" gives 512 and a
        // line without a leading number gives 0. Negative sizes become 0 because the list takes an
        // unsigned size.
        long long size = atoll(lines[i].c_str());
        if (size < 0) size = 0;
        std::string name = lineName(lines[i]);
        if (i == 0 && settings && settings->debug) {
            logMessage(nullptr, LOG_DEBUG, "winsvc_load_query() initial text line (maybe truncated) = [%s]",
                       lines[i].c_str());
            logMessage(nullptr, LOG_DEBUG, "winsvc_load_query(): First line %lld of %lld\t[%lld] [%s] [%u]", 1LL,
                       (long long)lines.size(), size, name.c_str(), (unsigned)name.size());
        }
        if (name.empty()) continue;
        if (appendToNameList(list, name.c_str(), (uint64_t)size) != 0) {
            logMessage(nullptr, LOG_FATAL, "winsvc_load_query() memory allocation failure");
            // Names added before the failure are not taken back here.
            return -6;
        }
    }
    return 0;
}
