// The GUI's two tokens and its daily URL key.
#include <cctype>
#include <mutex>
#include <string>

#include "gui/gui_int.h"
#include "gui/helpers.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

namespace {

// Keeps two tokens and a URL key in memory, the tokens under one mutex and the key under another.
// Issuing a token replaces the former one, so a presented text is checked against the latest only.
// The URL key stays empty until rotate_url_key() first runs.
constexpr size_t TOKEN_LENGTH = 32;
constexpr int NO_DAY = 32;  // matches no day of a month

std::mutex tokenMutex;
std::string authToken, hostAuthToken;

std::mutex urlKeyMutex;
std::string urlKey;
int urlKeyDay = NO_DAY;

std::string lowerCased(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = (char)tolower((unsigned char)c);
    return out;
}

std::string issue(std::string* token) {
    // Made before locking, so the mutex is held only for the assignment.
    std::string fresh = random_token(TOKEN_LENGTH);
    std::lock_guard<std::mutex> lock(tokenMutex);
    *token = fresh;
    return fresh;
}

// Letter case ignored; an empty token matches nothing.
bool matches(const std::string& presented, const std::string& token) {
    std::string expected;
    {
        std::lock_guard<std::mutex> lock(tokenMutex);
        expected = token;
    }
    // Before the first issue the token is empty, and an empty presented text would equal it
    // without this check.
    return !expected.empty() && secrets_equal(lowerCased(presented), lowerCased(expected));
}

}  // namespace

const char REPLY_OK_JSON[] = "{\"response\":\t\"OK\"}";
const char REPLY_FAIL_JSON[] = "{\"response\":\t\"FAIL\"}";

std::string issue_auth_token() {
    return issue(&authToken);
}

std::string issue_host_token() {
    return issue(&hostAuthToken);
}

bool matches_auth_token(const std::string& presented) {
    return matches(presented, authToken);
}

bool matches_host_token(const std::string& presented) {
    return matches(presented, hostAuthToken);
}

void rotate_url_key() {
    SystemTime now;
    GetLocalTime(&now);
    std::lock_guard<std::mutex> lock(urlKeyMutex);
    // The first call finds 32 here and makes a key; further calls on the same day keep it.
    if (now.day == urlKeyDay) return;
    urlKeyDay = now.day;
    urlKey = randomHex32();
}

std::string current_url_key() {
    std::lock_guard<std::mutex> lock(urlKeyMutex);
    return urlKey;
}
