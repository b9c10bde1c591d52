// The S3 requests of the back end over libcurl. libcurl signs every request
// with AWS Signature V4 ("aws:amz:<region>:s3") over the path and query
// exactly as they are sent, so both are built here in their canonical form:
// the path encoded the AWS way and the query encoded and sorted. Payloads
// are never hashed (x-amz-content-sha256: UNSIGNED-PAYLOAD), redirects are
// never followed, and no body byte reaches a target file before the reply's
// status is known to be 2xx.
#include "storage/s3api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <pugixml.hpp>

#include "foundation/text.h"
#include "foundation/curlutil.h"
#include "foundation/platform.h"
#include "storage/uploadpace.h"

// Turns each store operation into one HTTPS exchange and reports the outcome as a bool plus an
// S3Error. The request functions fill a Request and a Sink and hand them to perform, which resets
// the client's single curl handle and sets its options afresh; readBody and writeReply then move
// the bytes while the transfer runs. XML replies are parsed from the Sink's memory, while a
// download is checked, synced and renamed into place. A failed request is not repeated here: the
// retryable flag leaves that decision to the caller. Successive requests share the handle, so two
// threads must not use one client at once.
struct S3Client {
    S3ClientConfig config;
    CURL* curl = nullptr;
};

namespace {

// 67,108,864 bytes. Anything beyond is dropped by writeReply, so a longer XML reply arrives cut
// off and fails in parseXml instead of growing without bound.
constexpr size_t REPLY_LIMIT = 64u << 20;     // XML replies kept in memory
constexpr size_t ERROR_BODY_LIMIT = 64u << 10;  // error replies of a download

using Query = std::vector<std::pair<std::string, std::string>>;

// Frees the whole chain from its head, so entries appended later through the raw pointer need no
// owner of their own.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The characters that URI encoding leaves alone. The ranges are spelled out because isalnum
// depends on the locale, and a byte encoded differently from the signed form would break the
// signature.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so UTF-8 text becomes one escape per byte: "é" (C3 A9) gives "%C3%A9". With
// keepSlash "a/b c" gives "a/b%20c", without it "a%2Fb%20c". The hex digits must be upper case, as
// Signature V4 prescribes.
std::string awsEncode(const std::string& text, bool keepSlash) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type matters: with a signed char a byte such as 0xC3 would be negative and c >>
    // 4 would index before the table.
    for (unsigned char c : text) {
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Takes both cases, since stores may send either; -1 lets s3DecodeUrlKey recognise a broken
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The body of an upload: a file or a text in memory. A file's pieces go
// out at the shared upload pace (paceBytesPerSecond; 0 unpaced).
struct Body {
    FILE* file = nullptr;
    // When set, it takes precedence over file in readBody and seekBody; the text is borrowed and
    // must outlive the transfer.
    const std::string* memory = nullptr;
    // Read position in memory; a file's position is tracked in sent instead.
    size_t offset = 0;
    // The length announced to the store; for a file, its size when it was opened.
    curl_off_t size = 0;
    curl_off_t sent = 0;
    // Set only when the file itself failed, which is how perform tells a local read failure from a
    // transfer aborted by a stopping run.
    int readErrno = 0;
    int64_t paceBytesPerSecond = 0;
    const RunState* run = nullptr;  // its stop flags end a paced wait
};

// libcurl's read callback: the return value is the number of bytes supplied, and 0 ends the body.
size_t readBody(char* buffer, size_t size, size_t count, void* data) {
    auto* body = static_cast<Body*>(data);
    size_t want = size * count;
    if (body->memory != nullptr) {
        size_t n = std::min(want, body->memory->size() - body->offset);
        memcpy(buffer, body->memory->data() + body->offset, n);
        body->offset += n;
        return n;
    }
    // Counts against the size taken at opening, so a file that grows meanwhile is sent only up to
    // the announced length. With size 10 and sent 8, a request for 16384 bytes is cut to 2.
    curl_off_t left = body->size - body->sent;
    if (left <= 0)
        return 0;
    if (static_cast<curl_off_t>(want) > left)
        want = static_cast<size_t>(left);
    // The piece is sized before the pacing call, so the amount passed to paceUpload is the amount
    // then asked of fread.
    want = uploadPacePiece(body->paceBytesPerSecond, want);
    if (!paceUpload(body->run, want, body->paceBytesPerSecond))
        return CURL_READFUNC_ABORT;  // the run is stopping
    size_t n = fread(buffer, 1, want, body->file);
    if (n < want) {
        // The file shrank or could not be read: an object must never be
        // stored short.
        body->readErrno = ferror(body->file) ? (errno ? errno : EIO) : ENODATA;
        return CURL_READFUNC_ABORT;
    }
    body->sent += static_cast<curl_off_t>(n);
    return n;
}

// libcurl calls this to rewind when it has to send the body again, for instance after a reused
// connection turned out to be dead.
int seekBody(void* data, curl_off_t offset, int origin) {
    auto* body = static_cast<Body*>(data);
    if (origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    if (body->memory != nullptr) {
        if (offset < 0 || static_cast<size_t>(offset) > body->memory->size())
            return CURL_SEEKFUNC_FAIL;
        body->offset = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
    if (fseeko(body->file, offset, SEEK_SET) != 0)
        return CURL_SEEKFUNC_FAIL;
    // Must follow the file position, because readBody works out what is left from sent; a stale
    // value would end the repeated body too early.
    body->sent = offset;
    return CURL_SEEKFUNC_OK;
}

// Where the reply body goes: into memory, or, for a 2xx reply to a
// download, into the open target file.
struct Sink {
    // The handle of the running transfer, which writeReply asks for the status; perform sets it
    // before each request.
    CURL* curl = nullptr;
    int fd = -1;  // the download's temporary file, or -1
    // False until the first body bytes arrive. An empty reply never sets it, so an empty object
    // simply leaves an empty download file.
    bool decided = false;
    bool toFile = false;
    std::string reply;
    size_t limit = REPLY_LIMIT;
    // Counts only bytes written to the file, for s3GetObject to compare with the announced length.
    uint64_t written = 0;
    int writeErrno = 0;
};

// libcurl's write callback; a return value other than the number of bytes offered ends the
// transfer.
size_t writeReply(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<Sink*>(userdata);
    size_t n = size * count;
    // Decided once, at the first body bytes: the status line has been received by then, so an
    // error page can be kept out of the download file.
    if (!sink->decided) {
        long status = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        sink->toFile = sink->fd >= 0 && status >= 200 && status < 300;
        sink->limit = (sink->fd >= 0) ? ERROR_BODY_LIMIT : REPLY_LIMIT;
        sink->decided = true;
    }
    if (!sink->toFile) {
        // Taking the smaller value first keeps the unsigned subtraction from wrapping. With a
        // limit of 65536 and 65000 bytes held, a chunk of 16384 adds 536 bytes, yet n is returned
        // so that the transfer still runs to its end.
        size_t room = sink->limit - std::min(sink->limit, sink->reply.size());
        sink->reply.append(data, std::min(n, room));
        return n;
    }
    size_t done = 0;
    // write may take only part of the data or be interrupted by a signal, so it is repeated until
    // the whole chunk is stored.
    while (done < n) {
        ssize_t w = write(sink->fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            sink->writeErrno = errno;
            return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
        }
        done += static_cast<size_t>(w);
    }
    sink->written += n;
    return n;
}

// Lists the failures that are final; any other code, such as a time-out, a lost connection or
// CURLE_PARTIAL_FILE, counts as worth another try.
bool curlCodeRetryable(CURLcode code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_ABORTED_BY_CALLBACK:  // the run is stopping
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_LOGIN_DENIED:
        return false;
    default:
        return true;
    }
}

// Prefers the text libcurl left in the error buffer and falls back to its general text for the
// code when that buffer is empty. It sets the status to 0, so perform puts a received status back
// afterwards.
void transportError(CURLcode code, const char* detail, S3Error* error) {
    error->type = S3_ERR_NETWORK_CONNECTION;
    error->name = "NetworkConnection";
    error->message = strFormat("curl error %d: %s", static_cast<int>(code),
                               (detail != nullptr && detail[0] != '\0') ? detail
                                                                        : curl_easy_strerror(code));
    error->status = 0;
    error->curlCode = static_cast<int>(code);
    error->retryable = curlCodeRetryable(code);
}

// For failures on this machine's side. They are never retryable, and localFailure with systemError
// lets a caller tell them from the store's errors. Fields not set here keep their values, so
// *error must have been reset before.
void localError(const char* what, int err, S3Error* error) {
    error->type = S3_ERR_UNKNOWN;
    error->name = "LocalFile";
    error->message = strFormat("%s: %s", what, strerror(err));
    error->status = 0;
    error->retryable = false;
    error->localFailure = true;
    error->systemError = err;
}

int errorTypeOfCode(const std::string& code, long status) {
    static const struct {
        const char* code;
        int type;
    } known[] = {
        {"SlowDown", S3_ERR_SLOW_DOWN},
        {"Throttling", S3_ERR_THROTTLING},
        {"ThrottlingException", S3_ERR_THROTTLING},
        {"RequestTimeout", S3_ERR_REQUEST_TIMEOUT},
        {"AccessDenied", S3_ERR_ACCESS_DENIED},
        {"SignatureDoesNotMatch", S3_ERR_SIGNATURE_DOES_NOT_MATCH},
        {"InvalidAccessKeyId", S3_ERR_INVALID_ACCESS_KEY_ID},
        {"NoSuchKey", S3_ERR_RESOURCE_NOT_FOUND},
        {"NoSuchBucket", S3_ERR_RESOURCE_NOT_FOUND},
        {"InternalError", S3_ERR_INTERNAL_FAILURE},
        {"ServiceUnavailable", S3_ERR_SERVICE_UNAVAILABLE},
    };
    // The store's own code wins over the status: a 503 with "SlowDown" gives S3_ERR_SLOW_DOWN,
    // while a 503 without a known code falls through to S3_ERR_SERVICE_UNAVAILABLE.
    for (const auto& k : known)
        if (code == k.code)
            return k.type;
    if (status == 429)
        return S3_ERR_THROTTLING;
    if (status == 503)
        return S3_ERR_SERVICE_UNAVAILABLE;
    if (status == 404)
        return S3_ERR_RESOURCE_NOT_FOUND;
    if (status == 403)
        return S3_ERR_ACCESS_DENIED;
    return S3_ERR_UNKNOWN;
}

// The defaults describe a GET of the store's root, which is the bucket listing. A PUT must have a
// body, since perform dereferences it without a check.
struct Request {
    const char* method = "GET";
    std::string bucket;
    std::string key;
    Query query;
    Body* body = nullptr;  // PUT bodies
    bool ifAbsent = false;  // a PUT that the store refuses (412) where the key holds an object
    long timeoutMs = 0;     // shorter than the client's time-out for this request; 0 none
};

// Sends one request: true for a completed transfer with a 2xx reply, else
// false with the error filled in (its status 0 when no reply came).
bool perform(S3Client* client, const Request& req, Sink* sink, S3Error* error) {
    CURL* curl = client->curl;
    const S3ClientConfig& cfg = client->config;
    curl_easy_reset(curl);  // keeps the connection cache

    std::string url = s3RequestUrl(cfg, req.bucket, req.key, req.query);
    // An empty region gives "aws:amz:us-east-1:s3".
    std::string sigv4 = "aws:amz:" + (cfg.region.empty() ? std::string("us-east-1") : cfg.region) + ":s3";
    Slist headers(curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD"));
    // Appending to a list keeps its head; a condition that could not be
    // added must not let the PUT go out without it.
    if (req.ifAbsent && (!headers || !curl_slist_append(headers.get(), "If-None-Match: *"))) {
        *error = S3Error();
        localError("cannot build the request's headers", ENOMEM, error);
        return false;
    }
    Slist connectTo(cfg.connectTo.empty() ? nullptr : curl_slist_append(nullptr, cfg.connectTo.c_str()));
    char detail[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, cfg.accessKey.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, cfg.secretKey.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which is required in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, cfg.connectTimeoutMs);
    // A request can shorten the client's time-out but not extend it: 30000 against 28800000 gives
    // 30000, and 0 keeps the client's value.
    long timeoutMs = req.timeoutMs > 0 ? std::min(req.timeoutMs, cfg.requestTimeoutMs) : cfg.requestTimeoutMs;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, cfg.maxConnections);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curlVerifyPeer(curl, cfg.caBundle);
    if (connectTo)
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.get());
    sink->curl = curl;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);

    // CURLOPT_UPLOAD makes the request a PUT, and the known size goes out as its Content-Length. A
    // GET needs no option after the reset; other methods only replace the verb.
    if (strcmp(req.method, "PUT") == 0) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, req.body);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekBody);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, req.body);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, req.body->size);
        // readBody receives nothing but the Body, so the pace and the stop flags are copied into
        // it for each request.
        req.body->paceBytesPerSecond = cfg.sendBytesPerSecond;
        req.body->run = cfg.run;
    } else if (strcmp(req.method, "GET") != 0) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method);
    }

    CURLcode rc = curlPerform(curl, cfg.run);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Leave no pointer to this frame's lists in the handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    *error = S3Error();
    error->status = status;
    if (rc != CURLE_OK) {
        // The errno recorded by a callback is checked first, because libcurl itself reports only
        // that a callback aborted or a write failed. A stopping run leaves readErrno at 0 and so
        // ends in transportError, as a failure that is not retryable.
        if (req.body != nullptr && req.body->readErrno != 0) {
            localError("cannot read the file to upload", req.body->readErrno, error);
        } else if (sink->writeErrno != 0) {
            localError("cannot write the downloaded file", sink->writeErrno, error);
        } else {
            transportError(rc, detail, error);
            // A reply whose status came but whose body broke off is a
            // transport failure all the same.
            error->status = status;
        }
        return false;
    }
    // Redirects land here too, as they are not followed. A download's error body is in memory by
    // now, because writeReply kept it out of the file.
    if (status < 200 || status >= 300) {
        s3ErrorFromReply(status, sink->reply, error);
        return false;
    }
    return true;
}

// Sets only the fields below, so after a successful perform the error keeps its 2xx status. It
// counts as retryable because a reply cut short also fails to parse.
bool parseXml(const std::string& text, pugi::xml_document* doc, S3Error* error) {
    if (doc->load_buffer(text.data(), text.size()))
        return true;
    error->type = S3_ERR_UNKNOWN;
    error->name = "MalformedReply";
    error->message = "the store's reply is not well-formed XML";
    error->retryable = true;
    return false;
}

}  // namespace

std::string s3EncodePath(const std::string& text) { return awsEncode(text, true); }

std::string s3EncodeQueryValue(const std::string& text) { return awsEncode(text, false); }

// "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it is kept as it stands,
// so "100%" stays "100%".
std::string s3DecodeUrlKey(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Decides whether the bucket may become the first label of the host name. Bucket names with a dot
// are refused, because a wildcard certificate covers a single label: "my.bucket" stays in the
// path.
bool s3VirtualHostable(const std::string& bucket, const std::string& endpoint) {
    if (bucket.size() < 3 || bucket.size() > 63)
        return false;
    for (char c : bucket)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    if (bucket.front() == '-' || bucket.back() == '-')
        return false;
    // The endpoint must be a DNS name with room for a bucket label: not an
    // address literal and not a single label such as "localhost".
    if (endpoint.empty() || endpoint[0] == '[')
        return false;
    std::string host = endpoint.substr(0, endpoint.find(':'));
    if (host.find('.') == std::string::npos)
        return false;
    bool allDigitsAndDots = std::all_of(host.begin(), host.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    return !allDigitsAndDots;
}

std::string s3RequestUrl(const S3ClientConfig& config, const std::string& bucket,
                         const std::string& key, Query query) {
    std::string url = "https://";
    if (bucket.empty()) {
        url += config.endpoint + "/";
    } else if (s3VirtualHostable(bucket, config.endpoint)) {
        url += bucket + "." + config.endpoint + "/" + s3EncodePath(key);
    } else {
        url += config.endpoint + "/" + s3EncodePath(bucket);
        if (!key.empty())
            url += "/" + s3EncodePath(key);
    }
    for (auto& [name, value] : query) {
        name = s3EncodeQueryValue(name);
        value = s3EncodeQueryValue(value);
    }
    // Sorted after encoding, since Signature V4 orders the parameters by their encoded form;
    // callers may therefore add them in any order.
    std::sort(query.begin(), query.end());
    for (size_t i = 0; i < query.size(); i++)
        url += (i == 0 ? "?" : "&") + query[i].first + "=" + query[i].second;
    return url;
}

void s3ErrorFromReply(long status, const std::string& body, S3Error* error) {
    error->status = status;
    error->name.clear();
    error->message.clear();
    pugi::xml_document doc;
    // An empty body or one that is not XML leaves the name empty, and the type then follows from
    // the status alone. pugixml gives empty strings for absent nodes, so a different document does
    // no harm.
    if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
        pugi::xml_node node = doc.child("Error");
        error->name = node.child_value("Code");
        error->message = node.child_value("Message");
    }
    if (error->message.empty())
        error->message = strFormat("HTTP status %ld", status);
    error->type = errorTypeOfCode(error->name, status);
    // The type is consulted as well because the status alone can mislead: S3 sends RequestTimeout
    // with status 400, which would otherwise count as final. A refused condition (412) is not
    // retryable.
    error->retryable = status >= 500 || status == 429 || error->type == S3_ERR_SLOW_DOWN ||
                       error->type == S3_ERR_THROTTLING || error->type == S3_ERR_REQUEST_TIMEOUT;
}

S3Client* s3ClientCreate(const S3ClientConfig& config) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return nullptr;
    // The non-throwing form returns null, so the curl handle can still be released on this path.
    auto* client = new (std::nothrow) S3Client;
    if (client == nullptr) {
        curl_easy_cleanup(curl);
        return nullptr;
    }
    client->config = config;
    client->curl = curl;
    return client;
}

// Closes the handle's connections, then wipes both keys before their memory is freed. Null is
// accepted.
void s3ClientDestroy(S3Client* client) {
    if (client == nullptr)
        return;
    curl_easy_cleanup(client->curl);
    for (std::string* key : {&client->config.secretKey, &client->config.accessKey})
        if (!key->empty())
            OPENSSL_cleanse(key->data(), key->size());
    delete client;
}

const S3ClientConfig& s3ClientConfig(const S3Client* client) { return client->config; }

// The run is borrowed, not owned, and perform reads it at the start of each request; it must stay
// valid while a transfer is running.
void s3ClientSetContext(S3Client* client, const RunState* run) { client->config.run = run; }

bool s3ListBuckets(S3Client* client, std::vector<std::string>* names, S3Error* error) {
    Request req;
    Sink sink;
    if (!perform(client, req, &sink, error))
        return false;
    pugi::xml_document doc;
    if (!parseXml(sink.reply, &doc, error))
        return false;
    // Cleared only once the reply has been parsed, so a failed call leaves the caller's list as it
    // was.
    names->clear();
    pugi::xml_node buckets = doc.child("ListAllMyBucketsResult").child("Buckets");
    for (pugi::xml_node b : buckets.children("Bucket"))
        names->push_back(b.child_value("Name"));
    return true;
}

// An empty locationConstraint sends a PUT with a zero-length body, which leaves the region to the
// store.
bool s3CreateBucket(S3Client* client, const std::string& bucket,
                    const std::string& locationConstraint, S3Error* error) {
    std::string xml;
    if (!locationConstraint.empty()) {
        std::string region;
        for (char c : locationConstraint)  // a region comes from a host name the user typed
            region += (c == '<') ? "&lt;" : (c == '>') ? "&gt;" : (c == '&') ? "&amp;" : std::string(1, c);
        xml = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
              "<LocationConstraint>" + region + "</LocationConstraint></CreateBucketConfiguration>";
    }
    Body body;
    body.memory = &xml;
    body.size = static_cast<curl_off_t>(xml.size());
    Request req;
    req.method = "PUT";
    req.bucket = bucket;
    req.body = &body;
    Sink sink;
    return perform(client, req, &sink, error);
}

// The size is taken from the open file, so length and content belong to the same file even if the
// path is replaced meanwhile. With S3_PUT_IF_ABSENT, an occupied key comes back as false with
// status 412, which the caller must check, since it has no error type of its own.
bool s3PutObject(S3Client* client, const std::string& bucket, const std::string& key,
                 const std::string& localPath, S3Error* error, S3PutMode mode) {
    File file(fopen(localPath.c_str(), "rbe"));
    struct stat st;
    if (!file || fstat(fileno(file.get()), &st) != 0) {
        *error = S3Error();
        localError("cannot open the file to upload", errno, error);
        return false;
    }
    Body body;
    body.file = file.get();
    body.size = static_cast<curl_off_t>(st.st_size);
    Request req;
    req.method = "PUT";
    req.bucket = bucket;
    req.key = key;
    req.body = &body;
    req.ifAbsent = mode == S3_PUT_IF_ABSENT;
    Sink sink;
    return perform(client, req, &sink, error);
}

bool s3GetObject(S3Client* client, const std::string& bucket, const std::string& key,
                 const std::string& targetPath, S3Error* error, long timeoutMs) {
    // The temporary file lies in the target's own folder because rename replaces a file in one
    // step only within a file system.
    std::string temp;
    int made = GetTempInCache(folderOf(targetPath).c_str(), &temp, "s3get");
    // There is no O_CREAT, so the file must already exist from GetTempInCache; O_NOFOLLOW makes
    // the open fail if the name has become a symbolic link.
    int fd = made == 0 ? open(temp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        int err = made != 0 ? made : errno;
        if (made == 0)
            unlink(temp.c_str());
        *error = S3Error();
        localError("cannot create the download file", err, error);
        return false;
    }
    Request req;
    req.bucket = bucket;
    req.key = key;
    req.timeoutMs = timeoutMs;
    Sink sink;
    sink.fd = fd;
    bool ok = perform(client, req, &sink, error);
    if (ok) {
        // Stays -1 when the store announced no length, and the check is then skipped. With 1000
        // announced and 600 written, the download fails as a retryable partial transfer.
        curl_off_t expected = -1;
        curl_easy_getinfo(client->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        if (expected >= 0 && static_cast<uint64_t>(expected) != sink.written) {
            transportError(CURLE_PARTIAL_FILE, "the object's body arrived incomplete", error);
            ok = false;
        }
    }
    // Synced before the rename, so that after a crash the target's name does not stand for data
    // that never reached the disk.
    if (ok && fsync(fd) != 0) {
        localError("cannot write the downloaded file", errno, error);
        ok = false;
    }
    // close comes first in the condition so that it runs after a failure too; testing ok second
    // keeps the earlier error from being overwritten.
    if (close(fd) != 0 && ok) {
        localError("cannot write the downloaded file", errno, error);
        ok = false;
    }
    if (ok && rename(temp.c_str(), targetPath.c_str()) != 0) {
        localError("cannot put the downloaded file in place", errno, error);
        ok = false;
    }
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

// S3 answers 204 for a key that does not exist as well, so deleting an absent object counts as
// success.
bool s3DeleteObject(S3Client* client, const std::string& bucket, const std::string& key,
                    S3Error* error) {
    Request req;
    req.method = "DELETE";
    req.bucket = bucket;
    req.key = key;
    Sink sink;
    return perform(client, req, &sink, error);
}

// Fetches a single page. To walk a whole listing, the caller passes the previous page's nextToken
// for as long as truncated is set; an empty token starts from the beginning. URL encoding is
// requested because keys may hold control characters that XML cannot carry.
bool s3ListObjectsV2(S3Client* client, const std::string& bucket, const std::string& prefix,
                     int maxKeys, const std::string& continuationToken, S3ListPage* page,
                     S3Error* error) {
    Request req;
    req.bucket = bucket;
    req.query = {{"list-type", "2"},
                 {"prefix", prefix},
                 {"max-keys", std::to_string(maxKeys)},
                 {"encoding-type", "url"}};
    if (!continuationToken.empty())
        req.query.push_back({"continuation-token", continuationToken});
    Sink sink;
    if (!perform(client, req, &sink, error))
        return false;
    return s3ParseListPage(sink.reply, page, error);
}

bool s3ParseListPage(const std::string& body, S3ListPage* page, S3Error* error) {
    pugi::xml_document doc;
    if (!parseXml(body, &doc, error))
        return false;
    pugi::xml_node root = doc.child("ListBucketResult");
    if (!root) {
        error->type = S3_ERR_UNKNOWN;
        error->name = "MalformedReply";
        error->message = "the store's reply holds no listing";
        error->retryable = true;
        return false;
    }
    // Decodes only when the reply says that it is encoded: a store that ignored the request sends
    // plain keys, and "a+b" would wrongly become "a b".
    bool urlEncoded = strcmp(root.child_value("EncodingType"), "url") == 0;
    *page = S3ListPage();
    page->truncated = strcmp(root.child_value("IsTruncated"), "true") == 0;
    // Empty when the element is absent, so a page can be truncated and still lack a token; the
    // caller must check for that before asking for the next page.
    page->nextToken = root.child_value("NextContinuationToken");
    for (pugi::xml_node c : root.children("Contents")) {
        S3Object object;
        object.key = c.child_value("Key");
        if (urlEncoded)
            object.key = s3DecodeUrlKey(object.key);
        // A missing or non-numeric size reads as 0.
        object.size = strtoull(c.child_value("Size"), nullptr, 10);
        page->objects.push_back(std::move(object));
    }
    return true;
}
