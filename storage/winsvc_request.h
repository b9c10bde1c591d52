// One storage-service operation as a series of attempts: the request frame
// that every operation shares (URL, port, Basic credentials, certificate
// check, time-outs, keep-alive), the attempts and waits between them, and
// the time-out factors that grow with every time-out of the process.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

#include "storage/winsvc_int.h"

// The operations' time-out factors, one each.
enum WinsvcTimeoutKind {
    TIMEOUT_LOGIN = 0,
    TIMEOUT_DELETE,
    TIMEOUT_STATUS,
    TIMEOUT_UPLOAD,
    TIMEOUT_DOWNLOAD,
    TIMEOUT_LISTING,
    TIMEOUT_LISTING_PROGRESS,
    TIMEOUT_KIND_COUNT,
};

// The operation's factor now.
double winsvcTimeoutFactor(int kind);

constexpr int WINSVC_ATTEMPTS = 120;
// A reply text is kept to this many bytes.
constexpr size_t WINSVC_REPLY_LIMIT = 32766;

struct WinsvcAttempt {
    CURLcode code = CURLE_OK;
    long status = 0;  // HTTP status; 0 when no reply came
};

struct WinsvcExchange {
    const WinsvcTarget* target = nullptr;
    WinsvcStop stop;
    const char* method = "GET";  // GET, PUT or DELETE
    std::string url;
    bool authenticate = true;
    int timeoutKind = TIMEOUT_LOGIN;
    double baseSeconds = 180;  // the time-out is factor x base
    // Each attempt ends within this, when shorter than factor x base (a
    // caller's bound, which a store that holds the request open reaches
    // without the network being slow); 0 none.
    long attemptMs = 0;
    int attempts = WINSVC_ATTEMPTS;
    // The note before a further attempt: a format taking the label, the
    // code, libcurl's text and the minutes left.
    const char* note = nullptr;
    // Sets the operation's own options before each attempt (1, 2, ...);
    // false ends the attempts before this one.
    std::function<bool(CURL* curl, int attempt)> prepare;
    // Whether an attempt's outcome calls for another; null: the common rule.
    std::function<bool(const WinsvcAttempt& outcome)> again;
};

// The common rule: the network failures that the service's clients retry,
// and the service's 500, 502, 503 and 504 replies.
bool winsvcRetried(const WinsvcAttempt& outcome);

// Runs the attempts. The last outcome; libcurl's text of its failure goes
// to *curlText.
WinsvcAttempt runWinsvcExchange(const WinsvcExchange& exchange, std::string* curlText);

// A body sink that keeps the first WINSVC_REPLY_LIMIT bytes and accepts the
// rest (for libcurl's CURLOPT_WRITEFUNCTION with the text as data).
size_t keepReplyText(char* data, size_t size, size_t count, void* text);

// True when the text begins with `start`, letter case ignored.
bool beginsNoCase(const std::string& text, const char* start);
