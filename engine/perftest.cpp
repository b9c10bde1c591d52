// The vault folder performance test and the hex key line.
#include "engine/perftest.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "foundation/engine_settings.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"

namespace {

constexpr size_t TEST_FILE_BYTES = 1u << 20;  // 1 MiB, 8 Mbit
constexpr double TEST_FILE_MBIT = 8.0;
constexpr int STEPS = 100;
constexpr double SHORTEST_SECONDS = 1e-6;  // the clock's resolution

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return s < SHORTEST_SECONDS ? SHORTEST_SECONDS : s;
}

bool writeTestFile(const std::string& path, const std::vector<unsigned char>& data) {
    return writeNewFile(path.c_str(), data.data(), data.size()) == 0;
}

bool readTestFile(const std::string& path, std::vector<unsigned char>* data) {
    FdHolder fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return false;
    return readFull(fd.fd, data->data(), data->size()) == (ssize_t)data->size();
}

struct Rates {
    double min = 0, sum = 0, max = 0;
    void add(double value, bool first) {
        if (first || value < min) min = value;
        if (first || value > max) max = value;
        sum += value;
    }
};

void testFolder(const char* title, const std::string& folder) {
    Rates writes, reads;
    std::string used = folder;
    for (int step = 0; step < STEPS; step++) {
        double w = 0, r = 0;
        vaultPerformanceStep(step, folder, &w, &r, &used);
        writes.add(w, step == 0);
        reads.add(r, step == 0);
    }
    printf("%s\t%s\n\tUsing:\t%s\n\tWrite:\t%10.3f Mb/s min\n\t\t%10.3f Mb/s average\n\t\t%10.3f Mb/s max\n"
           "\tRead: \t%10.3f Mb/s min\n\t\t%10.3f Mb/s average\n\t\t%10.3f Mb/s max\n"
           "\t\t(file might be cached if read significantly faster then write)\n",
           title, folder.c_str(), used.c_str(), writes.min, writes.sum / STEPS, writes.max, reads.min,
           reads.sum / STEPS, reads.max);
    fflush(stdout);
}

}  // namespace

void vaultPerformanceStep(int step, const std::string& folder, double* writeMbps, double* readMbps,
                          std::string* folderUsed) {
    *writeMbps = 0;
    *readMbps = 0;
    // The test file goes inside the folder, whether or not its setting ends
    // in a separator.
    std::string used = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    if (folderUsed) *folderUsed = used;
    char name[32];
    snprintf(name, sizeof name, "testperf%04d.dat", step);
    std::string path = used + name;

    std::vector<unsigned char> data(TEST_FILE_BYTES);
    std::minstd_rand fill((unsigned)time(nullptr) + (unsigned)step);
    for (unsigned char& byte : data) byte = (unsigned char)fill();

    Clock::time_point start = Clock::now();
    if (writeTestFile(path, data)) *writeMbps = TEST_FILE_MBIT / secondsSince(start);
    start = Clock::now();
    if (readTestFile(path, &data)) *readMbps = TEST_FILE_MBIT / secondsSince(start);
    unlink(path.c_str());
}

void vaultPerformanceTest(const EngineSettings* settings, const RunState* run) {
    bool first = true;
    auto announce = [&first]() {
        printf(first ? "\nThis test does a 1Mb write then read, serially 100 times.\n\n" : "\n");
        first = false;
    };
    if (auxiliaryNow(settings, run) && !settings->auxiliary.empty()) {
        announce();
        testFolder("Auxiliary Vault", settings->auxiliary);
    }
    if (localVaultNow(settings, run) && !settings->vault.empty()) {
        announce();
        testFolder("Local Vault", settings->vault);
    }
    fflush(stdout);
}

void printHexLine(const char* label, const void* bytes, size_t length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    printf("%s : ", label ? label : "");
    for (size_t i = 0; i < length; i++) printf("%02x", p[i]);
    printf("\n");
}
