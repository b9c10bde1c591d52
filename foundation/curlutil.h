// Shared libcurl set-up for the engine's own transfers (the stores, the
// portal posts, e-mail): certificate checks and transfers that stop when
// they are asked to.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string>

struct EngineSettings;
struct RunState;

// Held around curl_global_init and curl_global_cleanup, which are not
// thread-safe, wherever a program calls them.
extern std::mutex curlGlobalMutex;

// Runs curl_easy_perform on a handle whose progress callback aborts the
// transfer as soon as stop(data) answers true (the result is then
// CURLE_ABORTED_BY_CALLBACK); libcurl asks at least once a second, also
// while a peer sends nothing. The handle's own progress callback, if any,
// is replaced. A null test never stops.
using CurlStopTest = bool (*)(const void* data);
CURLcode curlPerformUntil(CURL* curl, CurlStopTest stop, const void* data);

// curlPerformUntil that stops as soon as the run's stop flags are set, or
// the abandon flag when one is given. A null run never stops.
CURLcode curlPerform(CURL* curl, const RunState* run, const std::atomic<bool>* abandon = nullptr);

// The installation's CA bundle "<install>/<brand>.crt", or an empty text
// when that file does not exist (the system bundle is used then).
std::string caBundlePath(const EngineSettings* ctx);

// Turns on peer and host verification, against the given bundle file when
// it is not empty, else against the system's bundle. Each bundle file is
// loaded once (again when it changes) into a store that every connection
// of the process shares.
void curlVerifyPeer(CURL* curl, const std::string& caBundle);

// A failure of the network or of the peer's connection that a later
// attempt may not meet: resolving, connecting, the TLS handshake, a time-out,
// an empty answer, sending or receiving.
bool curlTransientFailure(int code);
