// The S3 back end of a destination slot: bucket naming, endpoint
// classification, the per-thread client cache, the login-and-bucket check,
// uploads, downloads, deletions, listings and the throughput test.
// Results are the storage result codes shared by all back ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "storage/s3api.h"
#include "storage/slots.h"

struct EngineSettings;
struct NameList;
struct RunState;
struct S3Client;
struct S3Error;

// Provider codes of the endpoint classification.
enum S3Provider {
    S3_PROVIDER_AMAZON = 6,
    S3_PROVIDER_WASABI = 7,
    S3_PROVIDER_GOOGLE = 8,
    S3_PROVIDER_BACKBLAZE = 9,
    S3_PROVIDER_SYNOLOGY = 10,
    S3_PROVIDER_REVAVA = 11,
    S3_PROVIDER_OTHER = 63,
};

// The store an S3 slot without a data host uses, and its port.
constexpr const char* S3_AMAZON_DEFAULT_HOST = "s3.amazonaws.com";
constexpr uint16_t S3_AMAZON_DEFAULT_PORT = 443;

// Thread numbers 0..127 have a client each: room for the requests in
// flight of every remote vault, beside the backup's own threads.
constexpr int S3_THREAD_COUNT = 128;
constexpr int S3_EXPERIMENTAL_OFF = 391;  // `experimental` value that turns S3 off

// Milliseconds waited before a retry (5 seconds; tests shorten it).
extern std::atomic<int> s3RetryWaitMs;
// A listing that has not ended after this many page requests (a million:
// a thousand million objects) or seconds (a day) ends with -305; tests
// lower them.
extern std::atomic<int> s3ListPageLimit;
extern std::atomic<int> s3ListSecondsLimit;

// The slot's bucket name, computed once and cached.
std::string s3BucketName(const EngineSettings* settings, int slot);
// Provider code of the slot's data host, and its region (empty when none).
int classifyS3Endpoint(VaultAccess ctx, int slot, std::string* region);
int s3_provider_code(VaultAccess ctx, int slot);
// The store client of this thread number for this slot, built on first use
// and rebuilt when the upload throttle changed; null with *ok = 0 when none.
// The calling thread owns it until another thread takes the same number;
// a thread's clients are freed, connections and all, when it ends.
S3Client* createClient(VaultAccess ctx, int thread, int slot, int* ok);

// The once-per-slot login and bucket check: 0; -1 refused (or failed);
// 33 (STORAGE_S3_GAVE_UP) every attempt met a server error or no
// connection, so the keys were never checked; -707.
int s3_credentials(VaultAccess ctx, int thread, int slot, int attempts);
// The Error of a failed login test (result rc of s3_credentials): a store
// that refused the keys, one that never answered properly, or one whose
// certificate was refused, which both say nothing about the keys. Only
// after a refusal is one listing request made to tell the last two apart,
// as a refused login and a refused certificate come back alike.
void s3_log_login_failure(VaultAccess ctx, int slot, int rc);
int s3_credentials_v2(VaultAccess ctx, int thread, int slot, int attempts);
bool s3ShouldRetry(const S3Error& error, bool retriedBefore, int attemptsLeft);

// One request's tries. The budget is shared when one call makes several
// requests (a listing's pages).
struct S3Retries {
    int attemptsLeft = 0;  // tries still allowed
    int waitMs = 0;        // wait before each new try
    bool retried = false;  // a try of this request failed before
};
enum S3Attempt { S3_ATTEMPT_DONE, S3_ATTEMPT_FAILED, S3_ATTEMPT_RETRY };
// Makes `request` until it is done or has failed for good, its tries are
// used up or the run is asked to stop, waiting between tries (cut short by
// a stop). Each try uses one of the budget. Gives the last try's outcome,
// S3_ATTEMPT_RETRY when none was made.
S3Attempt s3WithRetries(const RunState* run, S3Retries* retries,
                        const std::function<S3Attempt(const S3Retries&)>& request);

int s3_upload(VaultAccess ctx, int thread, const char* localPath,
              const char* remoteName, int slot, int attempts);
// mode S3_PUT_IF_ABSENT: STORAGE_NAME_TAKEN, with nothing sent over it,
// where the name holds an object already; also, with a Warning, from a
// store that does not take the condition (501), which is noted as one that
// cannot refuse (noteStoreRefusal): the caller looks at the name, and the
// run's later sends there go without the condition.
int s3UploadWithRetry(VaultAccess ctx, int thread, const char* localPath,
                      const char* remoteName, int slot, int attempts, S3PutMode mode = S3_PUT_OVER_ANY);
int s3PutFile(VaultAccess ctx, int thread, const char* localPath, const char* key,
              int slot, int* retry, int retriedBefore, int attemptsLeft, S3PutMode mode = S3_PUT_OVER_ANY);
int s3_download(VaultAccess ctx, int thread, const char* localPath,
                const char* remoteName, int slot, int attempts);
int s3_download_v2(VaultAccess ctx, int thread, const char* localPath,
                   const char* remoteName, int slot, int attempts);
int s3_delete(VaultAccess ctx, int thread, const char* remoteName, int slot,
              int attempts);
int s3_delete_v2(VaultAccess ctx, int thread, const char* remoteName, int slot,
                 int attempts);
// Appends every object below the folder, as (name relative to the folder,
// size), to the list. 0; -1 a failed request; -303 empty pages; -304 a
// truncated page without a token; -305 a listing that would not end (its
// bounds, or a token repeated).
int s3_query(VaultAccess ctx, int thread, NameList* list, const char* folder,
             int slot, int attempts);
int s3_query_v2(VaultAccess ctx, int thread, NameList* list, const char* folder,
                int slot, int attempts);
// Upload and download speed of the slot in megabits per second.
int s3_bandwidth(VaultAccess ctx, double* up, double* down, int slot);

// Guards the client and bucket-name caches; the vault sync's workers also
// take it around the blackout pacing so that one pauses for all.
extern std::mutex s3CacheMutex;

// The dispatcher clears the eight bucket names at the start of every run.
void clearS3BucketNameCache();
// Releases every cached client with its connections; the engine's
// tear-down calls it before libcurl's global clean-up, once its workers
// have ended.
void s3ReleaseClients();
// The clients held now (all threads).
int s3CachedClientCount();
// Back to the state of a new process: clients released, every slot pending
// its check again, names and flags cleared (tests run several contexts).
void s3ResetState();
