// A small S3 client over libcurl: AWS Signature V4 signing by libcurl,
// unsigned payloads, the requests the S3 back end needs, their XML replies
// and their errors. One client holds one connection handle and is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RunState;

struct S3ClientConfig {
    std::string endpoint;      // host[:port] of the store, without scheme
    std::string region;        // signing region; empty means "us-east-1"
    std::string accessKey;     // access key ID
    std::string secretKey;     // secret access key
    std::string caBundle;      // CA file to verify the store with; empty: the system bundle
    long connectTimeoutMs = 180000;
    long requestTimeoutMs = 28800000;
    long maxConnections = 128;
    // The upload pace (storage/uploadpace.h): the rate of the budget that
    // every upload of the process shares; 0 uncapped.
    int64_t sendBytesPerSecond = 0;
    // Where to connect instead of the endpoint's own address, in libcurl's
    // CONNECT_TO form ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"); empty: none.
    std::string connectTo;
    const RunState* run = nullptr;  // its stop flags abort transfers
};

struct S3Client;

S3Client* s3ClientCreate(const S3ClientConfig& config);
void s3ClientDestroy(S3Client* client);
const S3ClientConfig& s3ClientConfig(const S3Client* client);
// The run whose stop flags abort this client's transfers from now on.
void s3ClientSetContext(S3Client* client, const RunState* run);

// Error kinds, numbered as the S3 client library of the original system
// numbers them (callers compare THROTTLING and SLOW_DOWN).
enum S3ErrorType {
    S3_ERR_NONE = -1,
    S3_ERR_INTERNAL_FAILURE = 1,
    S3_ERR_SERVICE_UNAVAILABLE = 12,
    S3_ERR_THROTTLING = 13,
    S3_ERR_ACCESS_DENIED = 15,
    S3_ERR_RESOURCE_NOT_FOUND = 16,
    S3_ERR_SLOW_DOWN = 19,
    S3_ERR_SIGNATURE_DOES_NOT_MATCH = 22,
    S3_ERR_INVALID_ACCESS_KEY_ID = 23,
    S3_ERR_REQUEST_TIMEOUT = 24,
    S3_ERR_NETWORK_CONNECTION = 99,
    S3_ERR_UNKNOWN = 100,
};

// The outcome of a failed request.
struct S3Error {
    int type = S3_ERR_NONE;
    std::string name;     // the store's error Code, or a name for a transport failure
    std::string message;  // the store's Message, or libcurl's text
    long status = 0;      // HTTP status; 0 when no reply came
    bool retryable = false;
    int curlCode = 0;     // libcurl's result; 0 when the transfer itself worked
    bool localFailure = false;  // the local file could not be read or written
    int systemError = 0;        // the local file's errno; 0 when none
};

struct S3Object {
    std::string key;  // the stored key, decoded from the reply's URL encoding
    uint64_t size = 0;
};

struct S3ListPage {
    std::vector<S3Object> objects;
    bool truncated = false;
    std::string nextToken;
};

// Each returns true on a 2xx reply, else false with the error filled in.
bool s3ListBuckets(S3Client* client, std::vector<std::string>* names, S3Error* error);
bool s3CreateBucket(S3Client* client, const std::string& bucket,
                    const std::string& locationConstraint, S3Error* error);
// Whether a PUT may take a key that holds an object already.
enum S3PutMode {
    S3_PUT_OVER_ANY,   // it replaces whatever the key holds
    S3_PUT_IF_ABSENT,  // "If-None-Match: *": the store answers 412 where the key holds an object
};
// Streams the local file as the object's body.
bool s3PutObject(S3Client* client, const std::string& bucket, const std::string& key,
                 const std::string& localPath, S3Error* error, S3PutMode mode = S3_PUT_OVER_ANY);
// Writes the body into a temporary file beside the target and renames it
// over the target only after a 2xx status and a complete body; otherwise
// the target is left as it was. timeoutMs: the request ends within it
// when shorter than the client's time-out (0: the client's).
bool s3GetObject(S3Client* client, const std::string& bucket, const std::string& key,
                 const std::string& targetPath, S3Error* error, long timeoutMs = 0);
bool s3DeleteObject(S3Client* client, const std::string& bucket, const std::string& key,
                    S3Error* error);
// One page of ListObjectsV2 with URL-encoded keys and no delimiter.
bool s3ListObjectsV2(S3Client* client, const std::string& bucket, const std::string& prefix,
                     int maxKeys, const std::string& continuationToken, S3ListPage* page,
                     S3Error* error);

// Request forms, exposed for tests.
std::string s3EncodePath(const std::string& text);        // AWS URI encoding, "/" kept
std::string s3EncodeQueryValue(const std::string& text);  // AWS URI encoding, "/" encoded
std::string s3DecodeUrlKey(const std::string& text);      // %XX and "+" decoded
bool s3VirtualHostable(const std::string& bucket, const std::string& endpoint);
std::string s3RequestUrl(const S3ClientConfig& config, const std::string& bucket,
                         const std::string& key,
                         std::vector<std::pair<std::string, std::string>> query);
// The page a ListObjectsV2 reply body holds: false with the error filled in
// when it is not well-formed XML or holds no listing.
bool s3ParseListPage(const std::string& body, S3ListPage* page, S3Error* error);
// Fills type, name, message and retryable from an HTTP status and a body.
void s3ErrorFromReply(long status, const std::string& body, S3Error* error);
