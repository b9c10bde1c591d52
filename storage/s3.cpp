// The S3 back end: buckets, endpoints and clients, then the transfers and
// listings built on them. Every operation runs the slot's login-and-bucket
// check first, takes the client of its thread for the slot, forms the
// object key and makes its request through the one retry helper.
#include "storage/s3.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "foundation/aes.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/runvalues.h"
#include "foundation/text.h"
#include "foundation/curlutil.h"
#include "storage/local.h"
#include "storage/s3api.h"
#include "storage/slots.h"

// Read once per operation, when retriesOf builds its budget, so a new value reaches the next
// operation and not one already retrying. The wait lies between two tries; none follows the last
// one.
std::atomic<int> s3RetryWaitMs{5000};
// Checked before each page of a listing. Pages fetched again after a restart count too, because
// the counter lives as long as the whole s3_query_v2 call.
std::atomic<int> s3ListPageLimit{1000000};
// Compared with the age of the listing between pages only, so a request already under way is not
// cut short by it.
std::atomic<int> s3ListSecondsLimit{86400};

// Guards the bucket name and separator of the slots. It may be taken while s3CredentialsMutex is
// held, as the login check does through s3BucketName; code that needs both must take
// s3CredentialsMutex first, or two threads can block each other.
std::mutex s3CacheMutex;

namespace {

// The credentials below.
std::mutex s3CredentialsMutex;

// Public endpoints of the providers the classification knows.
constexpr const char* AMAZON_SUFFIX = ".amazonaws.com";
// Also stands in when a slot has no host configured.
constexpr const char* AMAZON_DEFAULT_HOST = S3_AMAZON_DEFAULT_HOST;
constexpr const char* AMAZON_LEGACY_LABEL = "s3-external-1";  // us-east-1's old external endpoint
// The provider suffixes are searched for anywhere in the host, not just at its end, so a host
// followed by a port still matches.
constexpr const char* WASABI_SUFFIX = ".wasabisys.com";
constexpr const char* WASABI_GLOBAL_HOST = "s3.wasabisys.com";
constexpr const char* BACKBLAZE_SUFFIX = ".backblazeb2.com";
constexpr const char* BACKBLAZE_GLOBAL_HOST = "s3.backblazeb2.com";
constexpr const char* SYNOLOGY_SUFFIX = ".s3.synologyc2.net";
constexpr const char* REVAVA_LABEL = ".revavae2.";
// The leading dot separates a host with a region label in front from the bare GOOGLE_HOST;
// classifyS3Endpoint has to test this one first, since the longer form contains the bare host as
// well.
constexpr const char* GOOGLE_SUFFIX = ".storage.googleapis.com";
constexpr const char* GOOGLE_HOST = "storage.googleapis.com";

// The limit covers the whole name, "krel" and separator included. S3 takes no bucket name longer
// than this.
constexpr size_t BUCKET_NAME_MAX = 63;
// Used only for the name looked for in the bucket list; the dashed name that gets stored and
// created is cut at BUCKET_NAME_MAX.
constexpr size_t ALTERNATIVE_NAME_MAX = 62;
constexpr int LIST_PAGE_KEYS = 1000;
// Restarts, not tries: with 2 a listing may start over twice, and the third unexpected empty page
// ends it as failed.
constexpr int EMPTY_PAGE_RESTARTS = 2;
constexpr int64_t THROTTLE_BYTES_PER_UNIT = 768;  // bytes per second for each unit of uploadThrottle

// Process-wide state of each slot.
struct SlotState {
    // Stays true until a check returns 0 or the back end is switched off, so a failed check is
    // repeated by the next operation on the slot.
    bool credentialsPending = true;  // guarded by s3CredentialsMutex
    // Turns to '-' when the login check settles on the dashed name. s3BucketName looks at it only
    // while bucketName is empty.
    char separator = '_';            // guarded by s3CacheMutex
    // Empty means not worked out yet. Once filled it is returned as it stands until the login
    // check replaces it or a reset clears it.
    std::string bucketName;          // guarded by s3CacheMutex
    std::atomic<int> keyEncoding{0};
    // Set by classifyS3Endpoint as a side effect and cleared only by s3ResetState; the listing
    // reads it for a debug line.
    std::atomic<int> wasabi{0};
    // The store refused "If-None-Match" as a request it does not implement
    // (501): its sends go without it from then on, as they did before any
    // store took it.
    std::atomic<int> noPutCondition{0};
};
// Indexed by slot number without a bounds check, so validSlot has to come before any access.
std::array<SlotState, SLOT_COUNT> slotStates;

// One client per thread number and slot, with the throttle it was built
// under and the thread that used it last. A thread number is used by one
// thread at a time (a pass's worker, then the next pass's), so a client
// passes from thread to thread; the last one to use it frees it (with its
// libcurl handle) when it ends. clientCacheMutex guards the entries'
// bookkeeping only, never a request.
struct CacheEntry {
    // Owned by the entry: callers of createClient borrow the pointer and must not destroy it. Null
    // means that no client is cached.
    S3Client* client = nullptr;
    // The value of uploadThrottle the client was built for. A difference from the current value
    // makes createClient build a new one, as the rate is handed over only at creation.
    int32_t throttle = 0;
    // A default id belongs to no thread, so an entry that was reset is not claimed by a thread
    // that ends.
    std::thread::id owner;
};
// The first index is the caller's thread number, the second the slot; the thread number is not the
// system's thread id, which is why the owner is kept apart.
CacheEntry clientCache[S3_THREAD_COUNT][SLOT_COUNT];
std::mutex clientCacheMutex;

// The caller must hold clientCacheMutex. The owner is reset along with the client, so a caller
// that goes on to refill the entry has to set it again.
void releaseEntry(CacheEntry* entry) {
    s3ClientDestroy(entry->client);
    *entry = CacheEntry();
}

// Frees the clients whose last user is the calling thread.
void releaseClientsOfThisThread() {
    // Runs while the thread is ending, when other threads may be entering or freeing clients of
    // their own in the same table.
    std::lock_guard<std::mutex> lock(clientCacheMutex);
    std::thread::id self = std::this_thread::get_id();
    // The whole table is searched, because one thread may have used several slots and, over time,
    // several thread numbers.
    for (auto& row : clientCache)
        for (CacheEntry& entry : row)
            if (entry.client != nullptr && entry.owner == self)
                releaseEntry(&entry);
}

// Each thread that takes a client holds one of these; its end frees what
// the thread still owns.
struct ThreadClientsReleaser {
    // Set by createClient. That access is also what makes the thread construct its releaser, so a
    // thread that never asks for a client needs no cleanup.
    bool armed = false;
    // For the initial thread this runs before static objects are destroyed, so the client table
    // and its mutex still exist at that point.
    ~ThreadClientsReleaser() {
        if (armed)
            releaseClientsOfThisThread();
    }
};
thread_local ThreadClientsReleaser threadClientsReleaser;

// Upload statistics for the Debug lines.
std::atomic<long> uploadRequests{0};
// Kept apart from the request count, so with several uploads at once the logged average can pair a
// sum with a count taken a moment earlier or later.
std::atomic<double> uploadSeconds{0.0};

// The slot is signed, so both ends are tested; it must pass before slotStates or the settings'
// per-slot arrays are indexed.
bool validSlot(int slot) { return slot >= 0 && slot < SLOT_COUNT; }

// Points into the settings' own string: it holds only while the settings live and the name is
// unchanged. The slot must have been checked before.
const char* label(const EngineSettings* settings, int slot) { return settings->rname[slot].c_str(); }

bool experimentalOff(const EngineSettings* settings) { return settings->experimental == S3_EXPERIMENTAL_OFF; }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A search backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

// Text without a dot comes back whole, since find then gives npos. "eu-west-1.amazonaws.com" gives
// "eu-west-1".
std::string upToDot(const std::string& text) { return text.substr(0, text.find('.')); }

void wipe(std::string* secret) {
    // clear() alone would only set the length to 0 and leave the characters in memory;
    // OPENSSL_cleanse is a write the compiler does not drop. The empty case is skipped because
    // there is nothing to overwrite.
    if (!secret->empty())
        OPENSSL_cleanse(secret->data(), secret->size());
    secret->clear();
}

std::string lowerCase(std::string text) {
    // tolower is undefined for negative values, which a plain char above 0x7f can have; hence the
    // cast to unsigned char.
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// "goog" may not appear in a bucket name: each becomes "g--g".
std::string applyGoogRule(std::string name) {
    // Each round replaces two characters in place, so the length stays the same and the search
    // starts again from the front. Overlaps are caught that way: "googoog" becomes "g--goog" and
    // then "g--g--g".
    size_t at;
    while ((at = name.find("goog")) != std::string::npos) {
        name[at + 1] = '-';
        name[at + 2] = '-';
    }
    return name;
}

std::string cutLowerGoog(std::string name, size_t limit) {
    // The order matters: lower case must come before the "goog" search, or "GooG" would slip
    // through it. Neither later step changes the length, so a name cut here stays within the
    // limit.
    if (name.size() > limit)
        name.resize(limit);
    return applyGoogRule(lowerCase(name));
}

// "krel-" and the engine name, no character dropped.
std::string dashedBucketName(const EngineSettings* settings, size_t limit) {
    // For the brand "Acme" this gives "krel-acme". Unlike s3BucketName it filters nothing out of
    // the brand, so the two names can differ in more than the separator.
    return cutLowerGoog("krel-" + settings->brand, limit);
}

// The key-encoding choice of a slot: the same on every run, since it
// follows from the names alone.
bool keyEncodingOf(const EngineIdentity* identity, int slot) {
    // Encoding is on when percentEncode would change either of the two names. It then applies to
    // every object name of the slot, so writing, deleting and listing have to follow the same
    // answer.
    bool encode = percentEncode(identity->computer) != identity->computer ||
                  percentEncode(identity->domain) != identity->domain;
    slotStates[slot].keyEncoding = encode ? 1 : 0;
    return encode;
}

// The single place where an object name becomes a key. s3PutFile takes the finished key, so
// passing it through here again could encode it twice.
std::string objectKey(const EngineIdentity* identity, int slot, const char* name) {
    return keyEncodingOf(identity, slot) ? percentEncode(name) : std::string(name);
}

// Waits before a retry; returns early when the run is asked to stop.
void waitBeforeRetry(const RunState* run, int waitMs) {
    // Sleeps in steps of 20 ms, so a stop is noticed within about that time even when the wait is
    // 5000 ms. The steady clock keeps a change of the system time from stretching or shortening
    // the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < until && !stopRequested(run))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Notes why a request failed, for the engine's messages: the local file's
// error, libcurl's code, or the store's HTTP status.
void passS3Cause(const S3Error& error) {
    // Only the first cause that is set is passed on: a local error comes before a transfer error,
    // and that before a status. When all three are 0 nothing is noted.
    if (error.systemError != 0)
        passSystemError(error.systemError);
    else if (error.curlCode != 0)
        passCurlCode(error.curlCode);
    else if (error.status != 0)
        passHttpStatus(static_cast<int>(error.status));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string dataHost(const EngineSettings* settings, const EngineIdentity* identity, int slot) {
    // Lowered because the suffixes it is compared with are lower case. An empty field stays empty;
    // the callers put the default host in its place.
    std::string host = DecryptProtectedField(settings, &identity->rhostfqdn[slot]);
    return lowerCase(host);
}

// The endpoint a client talks to, from the host as createClient prepared it.
std::string endpointFor(const std::string& host, int provider, const std::string& region) {
    // The first rule that fits decides. A host of this provider that does not start with "s3."
    // falls through and is returned unchanged by the check on the provider further down.
    if (contains(host, WASABI_SUFFIX) && startsWith(host, "s3."))
        return host;
    if (contains(host, BACKBLAZE_SUFFIX) && startsWith(host, "s3."))
        return host;
    if (contains(host, SYNOLOGY_SUFFIX))
        return host;
    // Everything up to the first dot is the region label, which the classification has already
    // read; the endpoint is the rest of the host.
    if (contains(host, REVAVA_LABEL))
        return host.substr(host.find('.') + 1);
    // Drops a region label in front: "eu.storage.googleapis.com" becomes "storage.googleapis.com".
    if (contains(host, GOOGLE_HOST))
        return host.substr(host.find(GOOGLE_HOST));
    if (provider != S3_PROVIDER_AMAZON)
        return host;  // a store of its own: its host, port included
    // What is left is Amazon. A region that the host did not reveal is treated like us-east-1.
    if (region.empty() || region == "us-east-1")
        return AMAZON_DEFAULT_HOST;
    // Rebuilds the host from the region: "s3-eu-west-1.amazonaws.com" was classified as
    // "eu-west-1" and becomes "s3.eu-west-1.amazonaws.com".
    return "s3." + region + ".amazonaws.com";
}

void logRetryable(const EngineSettings* settings, int slot, const char* what, const S3Error& error) {
    logMessage(nullptr, LOG_DEBUG, "%s: Retryable error encountered in %s reason[%s]", label(settings, slot),
               what, error.message.c_str());
}

}  // namespace

// ---- Buckets, endpoints and clients ----

std::string s3BucketName(const EngineSettings* settings, int slot) {
    if (!validSlot(slot))
        return std::string();
    // Held from the cache test to the store, so the name is worked out once and the copy returned
    // is taken while no other thread can change it.
    std::lock_guard<std::mutex> lock(s3CacheMutex);
    SlotState& state = slotStates[slot];
    if (!state.bucketName.empty())
        return state.bucketName;
    // Only ASCII letters, digits and '-' of the brand are kept: with the separator '_' the brand
    // "Acme Co." gives "krel_acmeco". The test against 0x80 keeps the locale from letting other
    // bytes through isalnum.
    std::string name = "krel";
    name += state.separator;
    for (unsigned char c : settings->brand)
        if ((c < 0x80 && isalnum(c)) || c == '-')
            name += static_cast<char>(c);
    state.bucketName = cutLowerGoog(name, BUCKET_NAME_MAX);
    return state.bucketName;
}

int classifyS3Endpoint(VaultAccess ctx, int slot, std::string* region) {
    // An empty region on return means that the host did not reveal one. It is cleared first so
    // that no value of the caller's survives on the early return.
    region->clear();
    if (!validSlot(slot))
        return S3_PROVIDER_OTHER;
    std::string host = dataHost(ctx.settings, ctx.identity, slot);
    bool empty = host.empty();
    if (empty)
        host = AMAZON_DEFAULT_HOST;
    int code = S3_PROVIDER_OTHER;
    // The provider tests are separate ifs, not a chain, so where a host fits more than one the
    // last match sets the code.
    if (contains(host, AMAZON_SUFFIX)) {
        code = S3_PROVIDER_AMAZON;
        // Must be tested before the "s3-" form, which would otherwise cut "external-1" out of the
        // host and take it for a region.
        if (startsWith(host, AMAZON_LEGACY_LABEL))
            *region = "us-east-1";
        else if (host.size() >= 3 && (startsWith(host, "s3.") || startsWith(host, "s3-")))
            *region = startsWith(host, AMAZON_DEFAULT_HOST) ? "us-east-1" : upToDot(host.substr(3));
    }
    if (contains(host, WASABI_SUFFIX)) {
        code = S3_PROVIDER_WASABI;
        // "s3.eu-central-1.wasabisys.com" loses its first three characters and then ends at the
        // dot, giving "eu-central-1". The global host has no region in it, so the value is set by
        // hand; without that test it would come out as "wasabisys".
        if (startsWith(host, "s3."))
            *region = startsWith(host, WASABI_GLOBAL_HOST) ? "us-east-1" : upToDot(host.substr(3));
        slotStates[slot].wasabi = 1;
        logMessage(nullptr, LOG_DEBUG, "%s: this index[%ld] is wasabi", label(ctx.settings, slot), (long)slot);
    }
    if (contains(host, BACKBLAZE_SUFFIX)) {
        code = S3_PROVIDER_BACKBLAZE;
        // Same cut as above: "s3.us-west-004.backblazeb2.com" gives "us-west-004", and the global
        // host needs a fixed value.
        if (startsWith(host, "s3."))
            *region = startsWith(host, BACKBLAZE_GLOBAL_HOST) ? "us-west-001" : upToDot(host.substr(3));
    }
    if (contains(host, SYNOLOGY_SUFFIX) && !empty) {
        code = S3_PROVIDER_SYNOLOGY;
        *region = upToDot(host);
    }
    if (contains(host, REVAVA_LABEL) && !empty) {
        code = S3_PROVIDER_REVAVA;
        *region = upToDot(host);
    }
    // Here the region is the label in front of the host, as in "eu.storage.googleapis.com"; the
    // bare host has none and is given "us" in the other branch.
    if (contains(host, GOOGLE_SUFFIX)) {
        code = S3_PROVIDER_GOOGLE;
        *region = upToDot(host);
    } else if (contains(host, GOOGLE_HOST)) {
        code = S3_PROVIDER_GOOGLE;
        *region = "us";
    }
    return code;
}

int s3_provider_code(VaultAccess ctx, int slot) {
    // The region is thrown away, but the call still decrypts the host and can set the slot's
    // wasabi flag.
    std::string region;
    return classifyS3Endpoint(ctx, slot, &region);
}

S3Client* createClient(VaultAccess ctx, int thread, int slot, int* ok) {
    *ok = 0;
    // On success *ok is 1 and the pointer is not null; each failure leaves *ok at 0 and returns
    // null. These bounds protect the two table indexes below.
    if (thread < 0 || thread >= S3_THREAD_COUNT || !validSlot(slot))
        return nullptr;
    // Armed before anything is cached, so a client entered below is freed when this thread ends,
    // whichever way the rest of the function goes.
    threadClientsReleaser.armed = true;
    CacheEntry& entry = clientCache[thread][slot];
    // Read once, so the rate the client is built with and the value remembered in the entry agree
    // even if the setting changes meanwhile.
    int32_t throttle = uploadThrottle.load();
    bool replaced = false;
    {
        // Covers the lookup only. Decrypting the fields and building the client happen with the
        // mutex free, so other threads are not held up.
        std::lock_guard<std::mutex> lock(clientCacheMutex);
        // Ownership moves even when the cached client is reused; otherwise the earlier user would
        // free it on ending, while this thread still works with it.
        entry.owner = std::this_thread::get_id();
        if (entry.client != nullptr && entry.throttle == throttle) {
            // The client may have been created during an earlier run, so it is given the current
            // one before it is used again.
            s3ClientSetContext(entry.client, ctx.run);
            *ok = 1;
            return entry.client;
        }
        if (entry.client != nullptr) {
            logMessage(nullptr, LOG_DEBUG,
                       "createClient: We think there is a change in throttling so need to regenerate a new "
                       "client below - thread: %d", thread);
            logMessage(nullptr, LOG_DEBUG, "createClient: thread_num: %d  ?%d == %d? && ?%d == %d?", thread,
                       (int)entry.throttle, (int)throttle, slot, slot);
            releaseEntry(&entry);
            // releaseEntry has just reset the owner along with the rest of the entry.
            entry.owner = std::this_thread::get_id();
            logMessage(nullptr, LOG_DEBUG, "createClient: Finished deleting s3_client - thread: %d", thread);
            replaced = true;
        }
    }

    std::string host = dataHost(ctx.settings, ctx.identity, slot);
    if (host.empty())
        host = AMAZON_DEFAULT_HOST;
    // The older form "s3-region" becomes "s3.region", which the "s3." tests in endpointFor rely
    // on. classifyS3Endpoint decrypts the host itself and so still sees the configured spelling.
    if (startsWith(host, "s3-"))
        host[2] = '.';
    keyEncodingOf(ctx.identity, slot);

    S3ClientConfig config;
    std::string region;
    int provider = classifyS3Endpoint(ctx, slot, &region);
    config.region = region;
    config.endpoint = endpointFor(host, provider, region);
    // The plain text of the account and key stays in config only until the client is created.
    config.accessKey = DecryptProtectedField(ctx.settings, &ctx.identity->raccount[slot]);
    config.secretKey = DecryptProtectedField(ctx.settings, &ctx.identity->rpass[slot]);
    config.caBundle = caBundlePath(ctx.settings);
    config.run = ctx.run;
    // Zero or a negative throttle means no limit: sendBytesPerSecond is then left at its initial
    // value.
    if (throttle > 0) {
        std::lock_guard<std::mutex> lock(s3CacheMutex);
        // A throttle of 100 gives 100 * 768 = 76800 bytes per second.
        config.sendBytesPerSecond = static_cast<int64_t>(throttle) * THROTTLE_BYTES_PER_UNIT;
        logMessage(nullptr, LOG_DEBUG, "createClient() setting upload limit to %lld bits",
                   (long long)config.sendBytesPerSecond);
        logMessage(nullptr, LOG_DEBUG, "createClient() continuing");
    } else {
        logMessage(nullptr, LOG_DEBUG, "createClient() uncapped upload");
    }

    S3Client* client = s3ClientCreate(config);
    // Done before the result is looked at, so the failure path does not leave the plain text
    // behind in these strings either.
    wipe(&config.accessKey);
    wipe(&config.secretKey);
    wipe(&host);
    // The entry still holds no client at this point, so the next call for this thread number and
    // slot tries again from scratch.
    if (client == nullptr) {
        logMessage(nullptr, LOG_ERROR, "%s: TRAP createClient(%d)", label(ctx.settings, slot), slot);
        return nullptr;
    }
    {
        // Client, throttle and owner are entered together, so a thread looking at the table never
        // sees a client with the throttle of the one before.
        std::lock_guard<std::mutex> lock(clientCacheMutex);
        entry.client = client;
        entry.throttle = throttle;
        entry.owner = std::this_thread::get_id();
    }
    *ok = 1;
    if (replaced)
        logMessage(nullptr, LOG_DEBUG, "createClient: success returning thread: %d", thread);
    return client;
}

bool s3ShouldRetry(const S3Error& error, bool retriedBefore, int attemptsLeft) {
    // s3WithRetries counts a try only after it has ended, so attemptsLeft includes the current
    // one: on the last try it is 1, not 0, and a failure there can still be reported as retryable.
    if (attemptsLeft <= 0)
        return false;
    // The first failure is tried again whatever it is. With 3 attempts, a refusal not marked as
    // retryable is sent a second time and ends the operation there; the third attempt is not used.
    if (!retriedBefore)
        return true;
    if (error.retryable)
        return true;
    if (error.type == S3_ERR_THROTTLING || error.type == S3_ERR_SLOW_DOWN)
        return true;
    if (error.name == "TemporarilyUnavailable")
        return true;
    // Recognised by the message text, since these replies are not identified here by a type or
    // name of their own.
    return contains(error.message, "InvalidTlsVersion") ||
           contains(error.message, "Please update your client to use TLS version");
}

S3Attempt s3WithRetries(const RunState* run, S3Retries* retries,
                        const std::function<S3Attempt(const S3Retries&)>& request) {
    // Also the answer when no request was made, because the attempts were 0 or a stop came first.
    // Callers therefore have to ask stopRequested before they blame the network.
    S3Attempt outcome = S3_ATTEMPT_RETRY;
    // The budget belongs to the caller and is changed in place, so several calls can share one: a
    // listing uses the same attempts for all its pages.
    while (retries->attemptsLeft > 0 && !stopRequested(run)) {
        outcome = request(*retries);
        if (outcome != S3_ATTEMPT_RETRY)
            return outcome;
        // Counted before the wait, so the last failure returns at once. A stop during the wait
        // ends it early, and the loop condition then prevents another request.
        retries->attemptsLeft--;
        retries->retried = true;
        if (retries->attemptsLeft > 0)
            waitBeforeRetry(run, retries->waitMs);
    }
    return outcome;
}

// The retries of one call of `attempts` tries, with the configured wait.
static S3Retries retriesOf(int attempts) {
    S3Retries retries;
    retries.attemptsLeft = attempts;
    retries.waitMs = s3RetryWaitMs.load();
    return retries;
}

int s3_credentials(VaultAccess ctx, int thread, int slot, int attempts) {
    // The outcome of the check is remembered per slot, so that after a success further calls
    // return at once without contacting the store.
    if (!validSlot(slot))
        return STORAGE_FAILED;
    // Held during the whole check, network requests included: threads that need any slot wait
    // here, and a slot is not checked twice at the same time. s3_credentials_v2 must not call back
    // into this function, since the mutex is not recursive.
    std::lock_guard<std::mutex> lock(s3CredentialsMutex);
    SlotState& state = slotStates[slot];
    if (!state.credentialsPending)
        return STORAGE_OK;
    // With the back end switched off the slot counts as checked without any contact.
    if (experimentalOff(ctx.settings)) {
        state.credentialsPending = false;
        return STORAGE_OK;
    }
    int result;
    try {
        result = s3_credentials_v2(ctx, thread, slot, attempts);
    } catch (...) {
        logMessage(nullptr, LOG_ERROR, "%s: TRAP s3_credentials(%d)", label(ctx.settings, slot), slot);
        return STORAGE_OK;
    }
    // Any other result leaves the slot pending, so the next operation runs the check again.
    if (result == 0)
        state.credentialsPending = false;
    return result;
}

#define S3_SKIPPING_TEXT "; skipping backup/restore with this server"
#define S3_LOGIN_FAILED_TEXT "Cannot access %s, invalid account/secret key provided (%d)" S3_SKIPPING_TEXT
// Takes three arguments in this order: the slot's name, the result code and libcurl's text. The
// other two messages take only the first two.
#define S3_CERTIFICATE_TEXT \
    "Cannot access %s, the store's TLS certificate could not be verified (%d): %s; the account and key could " \
    "not be checked" S3_SKIPPING_TEXT
#define S3_UNANSWERED_TEXT \
    "Cannot access %s, the store failed every attempt with a server error or no connection (%d), so the " \
    "account and key could not be checked" S3_SKIPPING_TEXT

// Whether the store of the slot fails the check of its TLS certificate, by
// one listing request. *why: libcurl's text.
static bool certificateRefused(VaultAccess ctx, int slot, std::string* why) {
    // Uses the client of thread number 0, so no other thread may be using that number for this
    // slot at the time.
    int ok = 0;
    S3Client* client = createClient(ctx, 0, slot, &ok);
    if (!ok || !client) return false;
    std::vector<std::string> buckets;
    S3Error error;
    if (s3ListBuckets(client, &buckets, &error)) return false;
    // Covers a certificate that fails verification as well as a CA bundle that cannot be read. Any
    // other failure, a refused key included, returns false and leaves *why untouched.
    switch (error.curlCode) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        *why = error.message;
        return true;
    default:
        return false;
    }
}

void s3_log_login_failure(VaultAccess ctx, int slot, int rc) {
    const char* name = slotLabel(ctx.settings, slot);
    // No request is made here: a store that failed every attempt would only be asked once more.
    // Otherwise certificateRefused sends one listing of its own, because rc alone does not tell a
    // bad certificate from a refused key.
    if (rc == STORAGE_S3_GAVE_UP) {
        logMessage(nullptr, LOG_ERROR, S3_UNANSWERED_TEXT, name, rc);
        return;
    }
    std::string why;
    if (certificateRefused(ctx, slot, &why))
        logMessage(nullptr, LOG_ERROR, S3_CERTIFICATE_TEXT, name, rc, why.c_str());
    else
        logMessage(nullptr, LOG_ERROR, S3_LOGIN_FAILED_TEXT, name, rc);
}

namespace {

// Lists the account's buckets with the check's retries; false when the
// listing did not succeed. *gaveUp: it failed only in ways worth another
// try (server errors, no connection), never by a refusal.
bool listBucketsWithRetry(VaultAccess ctx, S3Client* client, int slot, int attempts,
                          std::vector<std::string>* names, S3Error* error, bool* gaveUp) {
    S3Retries retries = retriesOf(attempts);
    // *error keeps the last failure for the caller's message. A stop also ends with
    // S3_ATTEMPT_RETRY, so *gaveUp can be true then; s3_credentials_v2 asks stopRequested as well
    // before it reports a store that gave up.
    S3Attempt outcome = s3WithRetries(ctx.run, &retries, [&](const S3Retries& now) {
        if (s3ListBuckets(client, names, error))
            return S3_ATTEMPT_DONE;
        passS3Cause(*error);
        if (!s3ShouldRetry(*error, now.retried, now.attemptsLeft)) {
            logMessage(nullptr, LOG_ERROR,
                       "%s: Non-Retryable error encountered in s3_credentials reason[%s], errno[%d] MSDN[%d]",
                       label(ctx.settings, slot), error->message.c_str(), errno, errno);
            return S3_ATTEMPT_FAILED;
        }
        logRetryable(ctx.settings, slot, "s3_credentials", *error);
        return S3_ATTEMPT_RETRY;
    });
    *gaveUp = outcome == S3_ATTEMPT_RETRY;
    return outcome == S3_ATTEMPT_DONE;
}

// Creates the bucket with the check's retries: 0, or -1 with the store's
// reason logged.
int createBucketWithRetry(VaultAccess ctx, S3Client* client, int slot, int attempts,
                          const std::string& bucket) {
    std::string region;
    classifyS3Endpoint(ctx, slot, &region);
    std::string host = dataHost(ctx.settings, ctx.identity, slot);
    bool defaultHost = host.empty() || host == AMAZON_DEFAULT_HOST;
    // S3 does not accept us-east-1 as a location constraint, so at its default endpoint the field
    // stays empty. Other hosts get their region, which may itself be empty.
    std::string constraint = (region == "us-east-1" && defaultHost) ? std::string() : region;
    S3Error error;
    S3Retries retries = retriesOf(attempts);
    S3Attempt outcome = s3WithRetries(ctx.run, &retries, [&](const S3Retries& now) {
        // A bucket the account already owns counts as created. This also settles a retry after a
        // try that created the bucket but whose reply was lost.
        if (s3CreateBucket(client, bucket, constraint, &error) || error.name == "BucketAlreadyOwnedByYou")
            return S3_ATTEMPT_DONE;
        passS3Cause(error);
        if (!s3ShouldRetry(error, now.retried, now.attemptsLeft))
            return S3_ATTEMPT_FAILED;
        logMessage(nullptr, LOG_DEBUG, "%s: Retryable error encountered in rying to create new bucket, reason[%s]",
                   label(ctx.settings, slot), error.message.c_str());
        return S3_ATTEMPT_RETRY;
    });
    if (outcome == S3_ATTEMPT_DONE)
        return STORAGE_OK;
    logMessage(nullptr, LOG_ERROR, "%s: Error trying to create new bucket: %s", label(ctx.settings, slot),
               error.message.empty() ? "no attempt succeeded" : error.message.c_str());
    return STORAGE_FAILED;
}

}  // namespace

int s3_credentials_v2(VaultAccess ctx, int thread, int slot, int attempts) {
    // Only the slot asked about is checked: its own client, keys and bucket.
    // The caller chooses which slots to contact.
    if (!validSlot(slot) || ctx.settings->rmethod[slot] != METHOD_S3)
        return STORAGE_OK;
    const char* name = label(ctx.settings, slot);
    try {
        logMessage(nullptr, LOG_DEBUG, "%s: begin createClient(%d)", name, slot);
        int ok = 0;
        S3Client* client = createClient(ctx, thread, slot, &ok);
        logMessage(nullptr, LOG_DEBUG, "%s: end createClient(%d", name, slot);
        if (!ok) {
            logMessage(nullptr, LOG_FATAL, "Unable to initialize cloud storage %s.", name);
            return STORAGE_FAILED;
        }
        {
            // Matters only while no name is cached: s3BucketName then builds the '_' form, which
            // is looked for first.
            std::lock_guard<std::mutex> lock(s3CacheMutex);
            slotStates[slot].separator = '_';
        }
        std::string primary = s3BucketName(ctx.settings, slot);
        logMessage(nullptr, LOG_DEBUG, "%s: begin createbucket(%s)", name, primary.c_str());
        std::string alternative = dashedBucketName(ctx.settings, ALTERNATIVE_NAME_MAX);
        logMessage(nullptr, LOG_DEBUG, "%s: begin listbucket(%s) s3_client[%d] = %llx", name,
                   alternative.c_str(), thread, (unsigned long long)(uintptr_t)client);
        // From here the order is fixed: list the buckets, look for the two names, and create one
        // only if neither is there. A failed listing returns before any name is switched.
        std::vector<std::string> buckets;
        S3Error error;
        bool gaveUp = false;
        bool listed = listBucketsWithRetry(ctx, client, slot, attempts, &buckets, &error, &gaveUp);
        logMessage(nullptr, LOG_DEBUG, "%s: end listbucket(%s)", name, alternative.c_str());
        if (!listed) {
            logMessage(nullptr, LOG_ERROR, "%s: Error trying to list buckets: %s: %s", name,
                       error.name.c_str(), error.message.c_str());
            // A store that kept failing has not refused the keys.
            return gaveUp && !stopRequested(ctx.run) ? STORAGE_S3_GAVE_UP : STORAGE_FAILED;
        }

        logMessage(nullptr, LOG_DEBUG, "%s: begin iteratebucket(%s)", name, primary.c_str());
        logMessage(nullptr, LOG_DEBUG, "%s: look for A (%s)", name, primary.c_str());
        logMessage(nullptr, LOG_DEBUG, "%s: look for B (%s)", name, alternative.c_str());
        bool matchA = false, matchB = false;
        // Only buckets as long as the primary name are compared, and the first match ends the
        // search. For the brand "Acme" the candidates are "krel_acme" and "krel-acme", both 9
        // characters.
        for (const std::string& bucket : buckets) {
            logMessage(nullptr, LOG_DEBUG, "%s: comparing to (%s)", name, bucket.c_str());
            if (bucket.empty() || bucket.size() != primary.size())
                continue;
            if (bucket == primary) {
                logMessage(nullptr, LOG_DEBUG, "%s: MATCH-A (%s)", name, bucket.c_str());
                matchA = true;
                break;
            }
            // Both comparisons use the primary name's length.
            if (strncmp(bucket.c_str(), alternative.c_str(), primary.size()) == 0) {
                logMessage(nullptr, LOG_DEBUG, "%s: MATCH-B (%s)", name, bucket.c_str());
                matchB = true;
                break;
            }
        }

        int result = STORAGE_OK;
        if (matchA) {
            logMessage(nullptr, LOG_DEBUG, "%s: proceeding createbucket-found(%s)", name, primary.c_str());
        } else {
            if (matchB)
                logMessage(nullptr, LOG_DEBUG, "%s: proceeding createbucket-found-alternative(%s)", name,
                           alternative.c_str());
            else
                logMessage(nullptr, LOG_DEBUG, "%s: proceeding createbucket-neither-found(%s)", name,
                           primary.c_str());
            std::string dashed = dashedBucketName(ctx.settings, BUCKET_NAME_MAX);
            {
                // Separator and name change under one lock, so another thread does not see one
                // without the other. They change before the bucket is created: if that fails, the
                // dashed name stays cached and is the primary name of the next check.
                std::lock_guard<std::mutex> lock(s3CacheMutex);
                slotStates[slot].separator = '-';
                slotStates[slot].bucketName = dashed;
            }
            // When the dashed bucket was found, switching the cached name was all that was needed.
            if (!matchB) {
                logMessage(nullptr, LOG_DEBUG, "%s: perform createbucket(%s)", name, dashed.c_str());
                result = createBucketWithRetry(ctx, client, slot, attempts, dashed);
                logMessage(nullptr, LOG_DEBUG, "%s: returned from createbucket(%s)", name, dashed.c_str());
            }
        }
        logMessage(nullptr, LOG_DEBUG, "%s: end createbucket()", name);
        return result;
    } catch (...) {
        logMessage(nullptr, LOG_ERROR, "%s: 3 Exception trapped in s3_credentials_v2(%d)", name, slot);
        return STORAGE_EXCEPTION;
    }
}

// ---- Transfers and listings ----

int s3PutFile(VaultAccess ctx, int thread, const char* localPath, const char* key, int slot,
              int* retry, int retriedBefore, int attemptsLeft, S3PutMode mode) {
    *retry = 0;
    // One try without a loop. When *retry comes back as 1 the result is still STORAGE_OK, so the
    // caller has to look at *retry before the result.
    const char* name = label(ctx.settings, slot);
    int result = STORAGE_OK;
    auto started = std::chrono::steady_clock::now();
    std::string bucket;
    try {
        // The result is not looked at: the put goes ahead and reports its own failure. What
        // matters here is that the check has settled the bucket name before s3BucketName is asked
        // for it below.
        s3_credentials(ctx, thread, slot, attemptsLeft);
        int ok = 0;
        S3Client* client = createClient(ctx, thread, slot, &ok);
        struct stat st;
        // Tested before the client's state, so a missing local file is reported as such even when
        // there is no client either.
        if (stat(localPath, &st) != 0) {
            passSystemError(errno);
            logMessage(nullptr, LOG_ERROR, "%s: Cannot open file [%s] for reading.", name, localPath);
            result = -1;
        } else if (!ok) {
            logMessage(nullptr, LOG_ERROR, "Unable to initialize cloud storage %s.", name);
            result = -1;
        } else {
            bucket = s3BucketName(ctx.settings, slot);
            S3Error error;
            auto begin = std::chrono::steady_clock::now();
            // mode is this call's own copy. The flag may have been set by another thread's send to
            // the same slot.
            if (mode == S3_PUT_IF_ABSENT && slotStates[slot].noPutCondition.load()) mode = S3_PUT_OVER_ANY;
            bool stored = s3PutObject(client, bucket, key, localPath, &error, mode);
            double seconds = secondsSince(begin);
            long count = ++uploadRequests;
            // On an atomic, += gives the new sum, so this upload is already part of the logged
            // average.
            double total = (uploadSeconds += seconds);
            logMessage(nullptr, LOG_DEBUG,
                       "S3-UPLOAD-BEG[thread_num %d] src[%s] remote[%s] upload_now[%0.3f sec] "
                       "upload_avg[%0.3f sec] count[%ld]",
                       thread, localPath, key, seconds, total / count, count);
            // 412: something is stored under the name already, which the
            // caller looks at before anything is sent over it. 501: a
            // store that does not implement the condition.
            bool taken = !stored && mode == S3_PUT_IF_ABSENT && error.status == 412;
            bool conditionRefused = !stored && mode == S3_PUT_IF_ABSENT && error.status == 501;
            if (!stored && !taken && !conditionRefused)
                passS3Cause(error);
            // The two answers about the condition must come before s3ShouldRetry, which says yes
            // to any first failure and would send the same request again.
            if (taken) {
                logMessage(nullptr, LOG_DEBUG, "%s: [%s] holds an object already: not sent over it", name, key);
                result = STORAGE_NAME_TAKEN;
            } else if (conditionRefused) {
                // Nothing was sent, and whether the name is taken is not
                // known: the caller looks at it, as it does before each
                // later send of the run, which goes without the condition.
                passHttpStatus(static_cast<int>(error.status));
                slotStates[slot].noPutCondition.store(1);
                noteStoreRefusal(slot, STORE_REFUSAL_IGNORED);
                logMessage(nullptr, LOG_WARNING,
                           "%s: the store does not take a send that leaves an object already stored under its "
                           "name alone (%s); this run's sends go without that condition",
                           name, error.message.c_str());
                result = STORAGE_NAME_TAKEN;
            } else if (!stored && error.localFailure) {
                logMessage(nullptr, LOG_ERROR, "%s: Cannot open file [%s] for reading.", name, localPath);
                result = -1;
            } else if (!stored && s3ShouldRetry(error, retriedBefore != 0, attemptsLeft)) {
                *retry = 1;
                logMessage(nullptr, LOG_DEBUG,
                           "%s: Retryable error encountered in uploading file[%s] reason[%s] thread[%d]", name,
                           localPath, error.message.c_str(), thread);
            } else if (!stored) {
                logMessage(nullptr, LOG_ERROR,
                           "%s: non-retryable error encountered in uploading file[%s] reason[%s] thread[%d], "
                           "errno[%d] MSDN[%d]",
                           name, localPath, error.message.c_str(), thread, errno, errno);
                result = STORAGE_S3_REFUSED;
                logMessage(nullptr, LOG_DEBUG,
                           "S3-UPLOAD-PROBLEM-NONRETRIABLE returned:%d, time: %g sec, bucket[%s], remote[%s]",
                           result, secondsSince(started), bucket.c_str(), key);
            }
        }
    } catch (...) {
        logMessage(nullptr, LOG_ERROR, "%s: Exception-hx trapped trying to upload file: %s", name, localPath);
        result = STORAGE_S3_GAVE_UP;
        *retry = 0;
        logMessage(nullptr, LOG_DEBUG,
                   "S3-UPLOAD-PROBLEM-NONRETRIABLE returned:%d, time: %g sec, bucket[%s], remote[%s]", result,
                   secondsSince(started), bucket.c_str(), key);
    }
    logMessage(nullptr, LOG_DEBUG, "S3-UPLOAD-END[thread_num %d] retval[%d] src[%s] remote[%s]", thread,
               result, localPath, key);
    // Reached on success and failure alike, since a put whose reply was lost may still have stored
    // the object.
    noteBlockObjectChange(slot, key);
    return result;
}

// A transfer the run's stop (a stop signal, a Fatal Error) cut short or
// kept from being made at all is no network failure: the line that stopped
// the run says why, and this one is for the debug log.
static void logTransferCutByStop(const char* transfer, const char* localPath, int requests) {
    logMessage(nullptr, LOG_DEBUG, "%s of file [%s] %s: the run is stopping", transfer, localPath,
               requests == 0 ? "not made" : "given up");
}

int s3UploadWithRetry(VaultAccess ctx, int thread, const char* localPath, const char* remoteName,
                      int slot, int attempts, S3PutMode mode) {
    if (!validSlot(slot))
        return STORAGE_FAILED;
    // Formed once and used for each try; s3PutFile expects the finished key.
    std::string key = objectKey(ctx.identity, slot, remoteName);
    int result = STORAGE_OK;
    int requests = 0;
    S3Retries retries = retriesOf(attempts);
    S3Attempt outcome = s3WithRetries(ctx.run, &retries, [&](const S3Retries& now) {
        if (now.retried)
            logMessage(nullptr, LOG_DEBUG, "S3-UPLOAD-RETRY upload of file [%s] due to prior network issues.",
                       localPath);
        int retry = 0;
        result = s3PutFile(ctx, thread, localPath, key.c_str(), slot, &retry, now.retried, now.attemptsLeft, mode);
        requests++;
        // Has to come before the tests of result, which is still STORAGE_OK when a retry is
        // wanted.
        if (retry)
            return S3_ATTEMPT_RETRY;
        // A name found taken: the one answer a retry would give again.
        if (result == STORAGE_NAME_TAKEN)
            return S3_ATTEMPT_FAILED;
        return result == 0 ? S3_ATTEMPT_DONE : S3_ATTEMPT_FAILED;
    });

    // Asked before the general case below, so that a stop is not reported as repeated network
    // trouble. It also covers a stop before the first request, when requests is 0.
    if (outcome == S3_ATTEMPT_RETRY && stopRequested(ctx.run)) {
        logTransferCutByStop("Upload", localPath, requests);
        return STORAGE_FAILED;
    }
    if (outcome == S3_ATTEMPT_RETRY) {
        // Every attempt met a retryable failure.
        logMessage(nullptr, LOG_ERROR, "Aborting upload of file [%s] due to repeated network issues.", localPath);
        return STORAGE_S3_GAVE_UP;
    }
    if (result == 0 && requests > 1)
        logMessage(nullptr, LOG_DEBUG, "S3-UPLOAD-SUCCESS[threadID %lu][thread_num %d] upload of file [%s] with retry: %d.",
                   (unsigned long)pthread_self(), thread, localPath, 0);
    else if (result != 0 && result != STORAGE_NAME_TAKEN)
        logMessage(nullptr, LOG_ERROR, "Aborting upload of file [%s] due to unresolvable network issue [%d].",
                   localPath, result);
    return result;
}

int s3_upload(VaultAccess ctx, int thread, const char* localPath, const char* remoteName, int slot,
              int attempts) {
    if (experimentalOff(ctx.settings))
        return STORAGE_OK;
    // s3UploadWithRetry catches nothing itself, so a failed allocation while it forms the key, for
    // instance, ends here as a result code.
    try {
        return s3UploadWithRetry(ctx, thread, localPath, remoteName, slot, attempts);
    } catch (const std::bad_alloc&) {
        return STORAGE_NO_MEMORY;
    } catch (...) {
        logMessage(nullptr, LOG_DEBUG, "%s: TRAP! PUT(%s,%s)", label(ctx.settings, slot), localPath, remoteName);
        return STORAGE_EXCEPTION;
    }
}

int s3_download_v2(VaultAccess ctx, int thread, const char* localPath, const char* remoteName, int slot,
                   int attempts) {
    if (!validSlot(slot))
        return STORAGE_FAILED;
    const char* name = label(ctx.settings, slot);
    try {
        // Inside the try because decoding the names and building strings can throw; callers get
        // STORAGE_EXCEPTION instead.
        std::string key = objectKey(ctx.identity, slot, remoteName);
        logMessage(nullptr, LOG_DEBUG, "%s: s3_download_v2(%s,%s)", name, localPath, key.c_str());
        s3_credentials(ctx, thread, slot, attempts);
        int ok = 0;
        S3Client* client = createClient(ctx, thread, slot, &ok);
        if (!ok) {
            logMessage(nullptr, LOG_ERROR, "%s: TRAP-1 s3_download_v2(%d)", name, slot);
            logMessage(nullptr, LOG_ERROR,
                       "Aborting download of file [%s] due to repeated network issues, please contact technical support.",
                       localPath);
            return STORAGE_FAILED;
        }
        std::string bucket = s3BucketName(ctx.settings, slot);
        // The object goes to a temporary file that replaces the target only
        // when the whole body of a 2xx reply has arrived, so an error reply
        // or a cut transfer never becomes the local file.
        S3Retries retries = retriesOf(attempts);
        // Counts requests actually made, so that a stop before the first one is logged as "not
        // made" instead of "given up".
        int requests = 0;
        S3Attempt outcome = s3WithRetries(ctx.run, &retries, [&](const S3Retries& now) {
            S3Error error;
            requests++;
            if (s3GetObject(client, bucket, key, localPath, &error, downloadTryMsBound())) {
                logMessage(nullptr, LOG_DEBUG, "Successfully downloaded file from S3");
                return S3_ATTEMPT_DONE;
            }
            passS3Cause(error);
            // A local file that cannot be written is not the store's doing, so it ends the
            // download at once. It must come before s3ShouldRetry, which would repeat any first
            // failure.
            if (error.localFailure) {
                logMessage(nullptr, LOG_ERROR, "%s: Cannot open file [%s] for writing.", name, localPath);
                return S3_ATTEMPT_FAILED;
            }
            if (s3ShouldRetry(error, now.retried, now.attemptsLeft)) {
                logMessage(nullptr, LOG_DEBUG,
                           "%s: Retryable error encountered in downloading file[%s] reason[%s] thread[%d] "
                           "exception[%s] code [%d]",
                           name, key.c_str(), error.message.c_str(), thread, error.name.c_str(), (int)error.status);
                return S3_ATTEMPT_RETRY;
            }
            logMessage(nullptr, LOG_ERROR,
                       "%s: non-retryable error encountered in downloading file[%s] reason[%s] thread[%d] "
                       "errno[%d], MSDN[%d]",
                       name, key.c_str(), error.message.c_str(), thread, errno, errno);
            return S3_ATTEMPT_FAILED;
        });
        // Both a refusal and used-up attempts become STORAGE_FAILED; only the log lines tell them
        // apart.
        int result = outcome == S3_ATTEMPT_DONE ? STORAGE_OK : STORAGE_FAILED;
        if (outcome == S3_ATTEMPT_RETRY && stopRequested(ctx.run))
            logTransferCutByStop("Download", localPath, requests);
        else if (result != 0)
            logMessage(nullptr, LOG_ERROR,
                       "Aborting download of file [%s] due to repeated network issues, please contact technical support.",
                       localPath);
        return result;
    } catch (...) {
        logMessage(nullptr, LOG_ERROR,
                   "Aborting download of file [%s] due to repeated network issues, please contact technical support.",
                   localPath);
        return STORAGE_EXCEPTION;
    }
}

int s3_download(VaultAccess ctx, int thread, const char* localPath, const char* remoteName, int slot,
                int attempts) {
    // With the back end switched off this reports success although no local file is written.
    if (experimentalOff(ctx.settings))
        return STORAGE_OK;
    return s3_download_v2(ctx, thread, localPath, remoteName, slot, attempts);
}

int s3_delete_v2(VaultAccess ctx, int thread, const char* remoteName, int slot, int attempts) {
    if (!validSlot(slot))
        return STORAGE_FAILED;
    const char* name = label(ctx.settings, slot);
    try {
        std::string key = objectKey(ctx.identity, slot, remoteName);
        s3_credentials(ctx, thread, slot, attempts);
        int ok = 0;
        S3Client* client = createClient(ctx, thread, slot, &ok);
        if (!ok) {
            logMessage(nullptr, LOG_ERROR, "%s: TRAP-1 s3_delete_v2(%d)", name, slot);
            return STORAGE_FAILED;
        }
        std::string bucket = s3BucketName(ctx.settings, slot);
        auto started = std::chrono::steady_clock::now();
        S3Retries retries = retriesOf(attempts);
        S3Attempt outcome = s3WithRetries(ctx.run, &retries, [&](const S3Retries& now) {
            S3Error error;
            if (s3DeleteObject(client, bucket, key, &error)) {
                logMessage(nullptr, LOG_DEBUG, "Successfully deleted file from S3: %s", key.c_str());
                return S3_ATTEMPT_DONE;
            }
            passS3Cause(error);
            if (s3ShouldRetry(error, now.retried, now.attemptsLeft)) {
                logMessage(nullptr, LOG_DEBUG,
                           "%s: Retryable error encountered in delete file[%s] reason[%s] thread[%d]", name,
                           key.c_str(), error.message.c_str(), thread);
                return S3_ATTEMPT_RETRY;
            }
            // A refusal is the caller's to weigh, with its cause passed on
            // (a retention's refused deletes are one Warning, as a local
            // folder's are): an Error here would fail the run for an
            // object that merely stays.
            logMessage(nullptr, LOG_DEBUG, "%s: Error trying to delete file[%s] reason[%s], errno[%d] MSDN[%d]",
                       name, key.c_str(), error.message.c_str(), errno, errno);
            return S3_ATTEMPT_FAILED;
        });
        // Called whether or not the delete succeeded, since one whose reply was lost may still
        // have removed the object.
        noteBlockObjectChange(slot, key.c_str());
        // Attempts used up (or a stop) without a deletion is a failure.
        int result = outcome == S3_ATTEMPT_DONE ? STORAGE_OK : STORAGE_FAILED;
        logMessage(nullptr, LOG_DEBUG, "%d DEL (%0.4f sec) [%s] [%s]", result, secondsSince(started),
                   bucket.c_str(), key.c_str());
        return result;
    } catch (...) {
        logMessage(nullptr, LOG_ERROR, "%s: Exception trapped trying to delete file: %s", name, remoteName);
        noteBlockObjectChange(slot, remoteName);
        return STORAGE_EXCEPTION;
    }
}

int s3_delete(VaultAccess ctx, int thread, const char* remoteName, int slot, int attempts) {
    // With the back end switched off the object is left alone and success is returned.
    if (experimentalOff(ctx.settings))
        return STORAGE_OK;
    return s3_delete_v2(ctx, thread, remoteName, slot, attempts);
}

namespace {

// A listing ends within a number of pages and a time: a store that keeps
// saying there is more must not hold the run for ever.
struct ListingBounds {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Counts pages granted, not requests: retries of one page do not add to it.
    int pages = 0;
    double seconds() const { return secondsSince(started); }
    bool allowAnotherPage() {
        // A limit of 2 grants two pages and refuses the third. Both limits are read anew each
        // time, so a change takes effect in a listing already running.
        if (pages >= s3ListPageLimit.load() || seconds() >= s3ListSecondsLimit.load()) return false;
        pages++;
        return true;
    }
};

// Adds the names of one page; -1 when a name could not be stored.
int addPage(const EngineSettings* settings, int slot, const S3ListPage& page, const std::string& prefix, bool decode,
            NameList* list, uint64_t* added) {
    size_t at = prefix.size();
    for (const S3Object& object : page.objects) {
        // Only keys with a "/" right after the prefix belong to the folder;
        // the name is what follows it (further "/" included).
        const std::string& key = object.key;
        // The length is tested first, so key[at] is not read past the end. With the prefix
        // "data/blocks", "data/blocks/a1" gives "a1", while "data/blocks2/x" and the bare
        // "data/blocks/" are passed over.
        if (key.size() <= at + 1 || key[at] != '/')
            continue;
        std::string relative = key.substr(at + 1);
        // Decoded only after the cut, because the prefix is encoded too and its length counts
        // encoded characters.
        if (decode)
            relative = percentDecode(relative);
        // addToNameList returns 0 without storing anything for names such as "." and "..", so
        // *added can be higher than the number of entries in the list.
        if (addToNameList(list, relative.c_str(), object.size) != 0) {
            logMessage(nullptr, LOG_ERROR, "%s: query failure for [%s]", label(settings, slot), prefix.c_str());
            return STORAGE_FAILED;
        }
        (*added)++;
    }
    return STORAGE_OK;
}

}  // namespace

int s3_query_v2(VaultAccess ctx, int thread, NameList* list, const char* folder, int slot, int attempts) {
    if (!validSlot(slot))
        return STORAGE_FAILED;
    const char* name = label(ctx.settings, slot);
    // Declared outside the try, like result, because the handler at the end logs both.
    std::string prefix;
    int result = STORAGE_OK;
    try {
        // Kept for addPage: names are decoded exactly when the keys of this slot are encoded.
        bool encoded = keyEncodingOf(ctx.identity, slot);
        prefix = objectKey(ctx.identity, slot, folder);
        s3_credentials(ctx, thread, slot, attempts);
        int ok = 0;
        S3Client* client = createClient(ctx, thread, slot, &ok);
        if (!ok) {
            logMessage(nullptr, LOG_ERROR, "%s: TRAP-1 s3_query_v2(%d)", name, slot);
            return STORAGE_FAILED;
        }
        if (slotStates[slot].wasabi)
            logMessage(nullptr, LOG_DEBUG, "%s: s3_query(wasabi)", name);
        std::string bucket = s3BucketName(ctx.settings, slot);
        // No attempts means no listing: the call succeeds and leaves the list as it was, though
        // the login check above has been run.
        if (attempts == 0)
            return STORAGE_OK;

        // Empty asks for the first page; after that it holds the token the store gave for the next
        // one.
        std::string token;
        bool firstPage = true;
        // One budget for the whole listing. With 3 attempts, a failure on the first page and
        // another on the fifth leave a single try for all the rest.
        S3Retries retries = retriesOf(attempts);
        bool complete = false;
        int emptyBudget = EMPTY_PAGE_RESTARTS;
        // Not set back when the listing starts over, so it can exceed list->count; it is used for
        // the closing debug line only.
        uint64_t added = 0;
        ListingBounds bounds;
        while (!complete && result == 0 && !stopRequested(ctx.run)) {
            if (!bounds.allowAnotherPage()) {
                logMessage(nullptr, LOG_ERROR,
                           "%s: listing of bucket[%s] prefix[%s] did not end after %d pages and %.0f seconds; "
                           "aborting it, the store keeps reporting more",
                           name, bucket.c_str(), prefix.c_str(), bounds.pages, bounds.seconds());
                result = STORAGE_S3_ENDLESS_LISTING;
                break;
            }
            // A new page each round, so objects and token of the previous one cannot be mistaken
            // for the current answer.
            S3ListPage page;
            S3Attempt fetched = s3WithRetries(ctx.run, &retries, [&](const S3Retries& now) {
                S3Error error;
                if (s3ListObjectsV2(client, bucket, prefix, LIST_PAGE_KEYS, token, &page, &error))
                    return S3_ATTEMPT_DONE;
                passS3Cause(error);
                if (s3ShouldRetry(error, now.retried, now.attemptsLeft)) {
                    logMessage(nullptr, LOG_DEBUG,
                               "%s: Retryable error encountered in s3_query[%s] reason[%s] thread[%d]", name,
                               prefix.c_str(), error.message.c_str(), thread);
                    return S3_ATTEMPT_RETRY;
                }
                logMessage(nullptr, LOG_ERROR,
                           "%s: Non-retryable error trying to query objects: %s: %s, errno[%d] MSDN[%d]", name,
                           error.name.c_str(), error.message.c_str(), errno, errno);
                return S3_ATTEMPT_FAILED;
            });
            if (fetched != S3_ATTEMPT_DONE) {
                // The list may already hold names from earlier pages, so a caller must not take it
                // for complete when the result is not 0.
                result = -1;  // failed, attempts used up, or the run is stopping
                break;
            }
            logMessage(nullptr, LOG_DEBUG, "COUNT=LOOP s3_query() retrieved = %ld bucket[%s] prefix[%s]",
                       (long)page.objects.size(), bucket.c_str(), prefix.c_str());
            // An empty first page is a valid answer: the folder holds nothing. An empty page later
            // on, even one not marked as truncated, contradicts the announcement of more and is
            // handled below.
            if (firstPage || !page.objects.empty()) {
                result = addPage(ctx.settings, slot, page, prefix, encoded, list, &added);
                if (result != 0)
                    break;
                logMessage(nullptr, LOG_DEBUG, "COUNT=NOW s3_query() count = %llu bucket[%s] remote[%s]",
                           (unsigned long long)list->count, bucket.c_str(), prefix.c_str());
                // The only way to a complete listing. A truncated page needs a token that is
                // neither empty nor the one just used, since an empty token would fetch the first
                // page again and a repeated one the same page.
                if (!page.truncated) {
                    complete = true;
                } else if (page.nextToken.empty()) {
                    logMessage(nullptr, LOG_ERROR,
                               "%s: backend reported IsTruncated=true with empty NextContinuationToken; aborting "
                               "list to avoid silent truncation. bucket[%s] prefix[%s] count=%llu",
                               name, bucket.c_str(), prefix.c_str(), (unsigned long long)list->count);
                    result = STORAGE_S3_NO_TOKEN;
                } else if (page.nextToken == token) {
                    logMessage(nullptr, LOG_ERROR,
                               "%s: backend repeated the continuation token of the previous page; aborting list "
                               "that would never end. bucket[%s] prefix[%s] count=%llu",
                               name, bucket.c_str(), prefix.c_str(), (unsigned long long)list->count);
                    result = STORAGE_S3_ENDLESS_LISTING;
                } else {
                    token = page.nextToken;
                    firstPage = false;
                }
            } else if (emptyBudget == 0) {
                logMessage(nullptr, LOG_ERROR,
                           "Query error: Unable to get valid data from cloud backend. 3 attempts failed to fetch all "
                           "blocks from cloud backend.");
                result = STORAGE_S3_EMPTY_PAGES;
            } else {
                logMessage(nullptr, LOG_WARNING,
                           "Query error: Expected additional blocks but received empty array from cloud backend. "
                           "bucket[%s] prefix[%s] marker[%s]",
                           bucket.c_str(), prefix.c_str(), token.c_str());
                // The listing starts again from the first page, so names gathered so far must go
                // or they would appear twice. This also drops entries the caller had in the list
                // before the call.
                freeNameList(list);
                initNameList(list);
                token.clear();
                firstPage = true;
                // The first failure after the restart gets its unconditional retry again, but
                // attemptsLeft is not refilled.
                retries.retried = false;
                emptyBudget--;
            }
        }
        // Reached when a stop ended the loop between pages: without this a partial listing would
        // be returned as a success.
        if (!complete && result == 0)
            result = -1;  // attempts used up, or the run is stopping
        logMessage(nullptr, LOG_DEBUG, "COUNT=FINAL s3_query() count = %llu bucket[%s] remote[%s]",
                   (unsigned long long)added, bucket.c_str(), prefix.c_str());
        logMessage(nullptr, LOG_DEBUG, "closing-1 s3_query(%d) remote[%s]", result, prefix.c_str());
        logMessage(nullptr, LOG_DEBUG, "closing-2 s3_query(%d) remote[%s]", result, prefix.c_str());
        logMessage(nullptr, LOG_DEBUG, "END s3_query(%d) remote[%s]", result, prefix.c_str());
        return result;
    } catch (...) {
        logMessage(nullptr, LOG_DEBUG, "TRAP! s3_query(%d) remote[%s]", result, prefix.c_str());
        return STORAGE_EXCEPTION;
    }
}

int s3_query(VaultAccess ctx, int thread, NameList* list, const char* folder, int slot, int attempts) {
    // With the back end switched off the list stays untouched and the call succeeds.
    if (experimentalOff(ctx.settings))
        return STORAGE_OK;
    return s3_query_v2(ctx, thread, list, folder, slot, attempts);
}

namespace {

double megabitsPerSecond(const EngineSettings* settings, int32_t megabytes, double seconds) {
    // 10 megabytes in 4 seconds are 83886080 bits: about 20.97 with the decimal divisor, exactly
    // 20 with powersoftwo. seconds must not be 0; s3_bandwidth checks that before calling.
    double divisor = settings->powersoftwo ? 1048576.0 : 1000000.0;
    return static_cast<double>(megabytes) * 1048576.0 * 8.0 / divisor / seconds;
}

}  // namespace

int s3_bandwidth(VaultAccess ctx, double* up, double* down, int slot) {
    int32_t megabytes = throughputTestMB;
    // A test size of 0 switches the measurement off: both speeds are given as 1.0 without contact
    // with the store, and even before the slot is checked.
    if (megabytes == 0) {
        *up = 1.0;
        *down = 1.0;
        return STORAGE_OK;
    }
    if (!validSlot(slot))
        return STORAGE_FAILED;
    const char* name = label(ctx.settings, slot);
    logMessage(nullptr, LOG_DEBUG, "%s: BANDWIDTH()", name);
    // All steps of the test use thread number 0, so they share one client, and no other thread may
    // use that number for this slot meanwhile.
    s3_credentials(ctx, 0, slot, 3);
    *up = 0.0;
    *down = 0.0;

    std::string local = strFormat("%s/testbandwidth.dat", cacheFolderNow(ctx.settings).c_str());
    // The layout path may contain backslashes, while object keys use "/" between folders; the loop
    // below converts them.
    std::string remote = strFormat("%s/testbandwidth.dat", ctx.settings->layoutPath[LAYOUT_META].c_str());
    for (char& c : remote)
        if (c == '\\')
            c = '/';

    std::vector<unsigned char> data;
    try {
        data.resize(static_cast<size_t>(megabytes) * 1048576u);
    } catch (const std::bad_alloc&) {
        logMessage(nullptr, LOG_ERROR, "%s: MSDN error %d encountered in s3_bandwidth.", name, (int)STORAGE_NO_MEMORY);
        return STORAGE_NO_MEMORY;
    }
    std::mt19937 generator(static_cast<unsigned>(time(nullptr)));
    for (unsigned char& byte : data) {
        // The low 31 bits are scaled to 1.0 to 2.0 and multiplied by 255, giving 255 to 510, of
        // which the low byte is kept. 0 gives 255, the middle of the range about 382, so 126, and
        // the top 510, so 254.
        double r = static_cast<double>(generator() & 0x7fffffff);
        byte = static_cast<unsigned char>(static_cast<long>((r / 2147483647.0 + 1.0) * 255.0) & 0xff);
    }
    int written = writeSpeedTestFile(local, data.data(), data.size(), (std::string(name) + ": ").c_str());
    if (written != 0) return written;

    auto begin = std::chrono::steady_clock::now();
    int result = s3_upload(ctx, 0, local.c_str(), remote.c_str(), slot, 3);
    // The time includes the waits between retries, so a send that needed several tries counts as
    // slow. It is measured in whole milliseconds: a send below 1 ms gives 0 and leaves *up at 0.0.
    double seconds = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count() / 1000.0;
    // A store that refuses the test (or fails it) costs only its own vault:
    // the caller leaves it out and the run goes on with the others, so this
    // is an Error with the store's answer, not a Fatal Error.
    if (result != 0) {
        logMessage(nullptr, LOG_ERROR, "%s: could not upload a test file to determine bandwidth (%d); %s", name, result,
                   vaultCauseNowText(ctx.settings, slot, result, STORAGE_OP_SEND).c_str());
        unlink(local.c_str());
        return result;
    }
    if (seconds > 0.00001)
        *up = megabitsPerSecond(ctx.settings, megabytes, seconds);

    // Set back so that a skipped download leaves *down at 0.0 instead of being worked out from the
    // upload's time.
    seconds = 0.0;
    if (!experimentalOff(ctx.settings)) {
        clearStorageStatus();
        begin = std::chrono::steady_clock::now();
        // Writes to the same local path the upload was read from, so a single unlink below cleans
        // up both.
        result = s3_download_v2(ctx, 0, local.c_str(), remote.c_str(), slot, 3);
        seconds = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count() / 1000.0;
        if (result != 0) {
            logMessage(nullptr, LOG_ERROR, "%s: could not download a test file to determine bandwidth (%d); %s", name,
                       result, vaultCauseNowText(ctx.settings, slot, result, STORAGE_OP_FETCH).c_str());
            unlink(local.c_str());
            return result;
        }
    }
    unlink(local.c_str());
    if (seconds > 0.00001)
        *down = megabitsPerSecond(ctx.settings, megabytes, seconds);
    // The result is not used: both speeds are known by now, and a test object that stays behind
    // does not make the measurement fail.
    s3_delete(ctx, 0, remote.c_str(), slot, 3);
    return STORAGE_OK;
}

// ---- Life cycle ----

void clearS3BucketNameCache() {
    // Separator and login state are kept, so the next s3BucketName call builds the name again
    // without a new check of the store.
    std::lock_guard<std::mutex> lock(s3CacheMutex);
    for (SlotState& state : slotStates)
        state.bucketName.clear();
}

int s3CachedClientCount() {
    std::lock_guard<std::mutex> lock(clientCacheMutex);
    int count = 0;
    for (auto& row : clientCache)
        for (CacheEntry& entry : row)
            count += entry.client != nullptr;
    // Entries whose client was freed stay in the table with a null pointer and are not counted.
    return count;
}

void s3ReleaseClients() {
    // Frees the clients whichever thread owns them. The mutex does not cover requests, so no other
    // thread may be using a client when this is called.
    std::lock_guard<std::mutex> lock(clientCacheMutex);
    for (auto& row : clientCache)
        for (CacheEntry& entry : row)
            releaseEntry(&entry);
}

void s3ResetState() {
    // Comes first and has let go of clientCacheMutex before the other two are taken. The login
    // check takes clientCacheMutex while it holds s3CredentialsMutex, so holding them here in the
    // opposite order could block both threads.
    s3ReleaseClients();
    std::lock_guard<std::mutex> credentials(s3CredentialsMutex);
    std::lock_guard<std::mutex> cache(s3CacheMutex);
    for (SlotState& state : slotStates) {
        // Each slot goes through the full login-and-bucket check again on its next operation.
        state.credentialsPending = true;
        state.separator = '_';
        state.bucketName.clear();
        state.keyEncoding = 0;
        state.wasabi = 0;
        // The next put that asks for the condition sends it again, so a store that still does not
        // implement it is found out anew.
        state.noPutCondition.store(0);
    }
    forgetStoreRefusals();
    uploadRequests = 0;
    uploadSeconds = 0.0;
}
