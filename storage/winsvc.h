// The client of the provider's HTTPS storage service (storage method 5):
// the login test, uploads, downloads, deletions, status texts, listings and
// the throughput test, and the transport key that enciphers every request
// parameter. Each operation is one HTTPS request to the slot's data host and
// port; its parameter (an object name, a folder, a status text) travels
// enciphered under the slot's transport key, fetched from the slot's
// registration host. Certificates are checked against <name>.crt.
//
// Every operation takes the run's records (VaultAccess) and the slot (1-7);
// `force` renews the slot's transport key before the parameter is
// enciphered.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "storage/slots.h"

struct EngineSettings;
struct NameList;

// Results of the storage service beside the shared storage results.
enum WinsvcResult : int {
    WINSVC_TRANSFER_FAILED = -2,   // the request did not complete
    WINSVC_SERVER_ERROR = -3,      // the service answered with an error text
    WINSVC_READ_FAILED = -4,       // a downloaded object could not be read back
    WINSVC_NO_LOCAL_FILE = -5,     // the download left no local file
    WINSVC_NOT_FOUND = -6,         // the object does not exist
    WINSVC_DAMAGED = -7,           // a block object's content does not match its name
    WINSVC_NO_KEY = -77001,        // no transport key could be had: nothing was sent
};

// The sentence of a result of one of its operations (the service's row of
// the storage method table names its results so): its own results, else the
// shared ones (storageResultSentence); null for a result of neither.
const char* winsvcResultSentence(StorageOperation operation, int result);

// ---- Operations ---------------------------------------------------------------

// 0 logged in; 67 refused (the HTTP status passed on where it is one);
// -3 answered with another status (5xx, 404: passed on), which checked no
// account; else the libcurl code; 12 out of memory.
int winsvc_credentials(VaultAccess ctx, int slot);
// Stores the local file as the remote object. 0; -2 transfer failed; -3 the
// service's error text; -77077 it could not decipher the request; -77577
// it lost the request; the system error number when the file cannot be
// opened; WINSVC_NO_KEY.
int KREL_winsvc_upload(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label,
                       int slot, int force);
// Fetches the remote object into the local path, through a temporary file
// that is renamed into place only after a 2xx reply and a whole body. A
// block object whose content does not match its name is fetched again; when
// it still does not, it is put in place all the same, as read, with -7
// (damaged, noted by passDamagedObject): the caller judges it. 0; -2; -5;
// -6 not found; -7 damaged; -77077; WINSVC_NO_KEY.
int KREL_winsvc_download(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label,
                         int slot, int force);
// 0; the libcurl code; -3; -77077; -77577; WINSVC_NO_KEY. The service's
// refusal (its status and words) or the network's failure is passed on as
// the cause and logged at Debug only: the caller weighs it (a retention's
// one Warning, a clean-up's count of what stays).
int KREL_winsvc_delete(VaultAccess ctx, const char* remoteName, int slot, int force);
// One status text (SQL for the service's copy of status.db). As delete.
int KREL_winsvc_status(VaultAccess ctx, const char* text, int slot, int force);

// Each calls its operation and, after -77077 (a renewed key) or -77577,
// once more.
int winsvc_upload_retry(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label,
                        int slot);
int winsvc_download_retry(VaultAccess ctx, const char* localPath, const char* remoteName, const char* label,
                          int slot);
int winsvc_delete_retry(VaultAccess ctx, const char* remoteName, int slot);

// Appends the folder's objects (name, size) to the list. extraSeconds
// lengthens the request's time-out. 0; -2 transfer failed; a code of
// winsvc_validate_query or winsvc_load_query.
int winsvc_query(VaultAccess ctx, NameList* list, const char* folder, int slot, int extraSeconds);
// As winsvc_query, with the progress callback called for every piece of the
// listing and once more at the end; its last answer replaces the
// transfer's result.
int winsvc_query_advanced(VaultAccess ctx, NameList* list, const char* folder, int slot,
                          uint64_t extraSeconds, uint64_t expected, ListingProgressFn progress);
// The listing file's reply text: 0; STORAGE_WINSVC_NO_LISTING (-44) empty
// or missing; -1 cannot open; -2 out of memory; -3 nothing read;
// STORAGE_WINSVC_BAD_LISTING (500) not a good reply.
int winsvc_validate_query(const char* listPath);
// Parses the listing file into the list: 0; -1 too short; -2 cannot open;
// -3 out of memory; -4 nothing read; -5 no valid ending; -6 a name could
// not be stored.
int winsvc_load_query(const EngineSettings* settings, const char* listPath, NameList* list);

// Upload and download speed in Mbit/s through a test file of the run's
// throughput test size. 0; -1 the test file cannot be made; -2 it was
// written short; 12; or the failing transfer's code.
int KREL_winsvc_bandwidth(VaultAccess ctx, double* up, double* down, int slot);

// ---- Transport key ------------------------------------------------------------

// Enciphers "$url$" and the text under the slot's transport key, as upper-
// case hex, into *out: 0, or WINSVC_NO_KEY when no key could be had (then
// nothing may be sent). The key is renewed when asked (force), when the
// slot has none, and when it is older than 1740 s; a fetch that failed is
// tried again after a minute, never sooner unless forced.
int encrypt_string(VaultAccess ctx, int slot, const char* text, std::string* out, int force);
// Fetches a fresh transport key of the slot from its registration host
// into key (32 bytes). 0; 2 the transfer failed or the reply held nothing;
// 3 the reply was one character; 4 it was not the hex of whole AES blocks.
// Failures are printed on standard output as numbered lines.
int fetchTunnelKey(VaultAccess ctx, int slot, unsigned char key[32]);
// Forgets every slot's key (a new process's state; tests).
void forgetTransportKeys();

// ---- Plain requests to the provider's servers -----------------------------------

// A GET (or a POST of postBody) whose reply text is kept (at most 32,766
// bytes), made with the retries of the key and registration requests:
// network failures and 5xx replies are tried again after 100 ms, then after
// twice as long each time, up to `attempts` tries.
struct ServerTextRequest {
    std::string url;
    long port = 0;          // 0: the URL's own
    std::string postBody;   // empty: a GET
    int attempts = 7;
    const std::atomic<bool>* abandon = nullptr;  // besides the run's stop flags
};
struct ServerTextReply {
    std::string body;
    long status = 0;        // HTTP status of the last reply; 0 when none came
    std::string curlText;   // libcurl's text of a failed transfer
};
// The libcurl code of the last attempt (0 when a reply came).
int fetchServerText(VaultAccess ctx, const ServerTextRequest& request, ServerTextReply* reply);

// Milliseconds waited between the attempts of an operation (2 seconds;
// tests shorten it), and the first delay of the key and registration
// retries (100 ms).
extern std::atomic<int> winsvcRetryWaitMs;
extern std::atomic<int> serverTextFirstDelayMs;
