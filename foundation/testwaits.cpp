// The waits a test shortens through the environment (see testwaits.h).
#include "foundation/testwaits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* VARIABLE = "KRELS3_TEST_WAITS";

// Each wait's own length and the least it may be shortened to.
struct WaitBounds {
    const char* name;
    int longest;
    int floor;
    int TestWaits::*field;
};

const WaitBounds WAITS[] = {
    {"s3retry", 5000, 10, &TestWaits::s3RetryMs},
    {"daemonsecond", 1000, 50, &TestWaits::daemonSecondMs},
    {"keycheckread", 30000, 100, &TestWaits::keyCheckReadMs},
    {"sqlbusy", 20000, 100, &TestWaits::sqlBusyMs},
};

// The milliseconds of the text, or -1 when it is no plain decimal number.
long millisecondsOf(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return strtol(text.c_str(), nullptr, 10);
}

void takeItem(const std::string& item, TestWaits* waits) {
    size_t equals = item.find('=');
    if (equals == std::string::npos) return;
    std::string name = item.substr(0, equals);
    long ms = millisecondsOf(item.substr(equals + 1));
    for (const WaitBounds& w : WAITS) {
        if (name != w.name || ms < 0 || ms > w.longest) continue;
        waits->*w.field = ms < w.floor ? w.floor : (int)ms;
    }
}

}  // namespace

TestWaits parseTestWaits(const char* text) {
    TestWaits waits;
    if (!text) return waits;
    std::string list = text;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        takeItem(list.substr(start, comma - start), &waits);
        start = comma + 1;
    }
    return waits;
}

const TestWaits& testWaitsFromEnvironment() {
    static const TestWaits waits = parseTestWaits(secure_getenv(VARIABLE));
    return waits;
}
