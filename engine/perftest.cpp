// The vault folder performance test and the hex key line.
#include "engine/perftest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "storage/slots.h"

namespace {

// This size and the Mbit figure below describe the same amount and must change together: 1,048,576
// bytes times 8 is 8,388,608 bits, counted as 8 Mbit of 2^20 bits each.
constexpr size_t TEST_FILE_BYTES = 1u << 20;  // 1 MiB, 8 Mbit
constexpr double TEST_FILE_MBIT = 8.0;
constexpr int STEPS = 100;
constexpr double SHORTEST_SECONDS = 1e-6;  // the clock's resolution

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    // The floor keeps the callers' division finite when the clock has not visibly moved; it also
    // caps a rate at 8 / 0.000001 = 8,000,000 Mb/s.
    return s < SHORTEST_SECONDS ? SHORTEST_SECONDS : s;
}

// Made afresh (never written through a link or into a file already at the
// name): 0, or the error number of the write that failed.
int writeTestFile(const std::string& path, const std::vector<unsigned char>& data) {
    unlink(path.c_str());
    // With O_EXCL, a file or link that appears at the name after the unlink makes the open fail
    // instead of being written through.
    FdHolder fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return errno ? errno : EIO;
    if (!writeFull(fd.fd, data.data(), data.size())) return errno ? errno : EIO;
    // Closed here and not left to the holder, because some file systems report a failed write only
    // at close; such a failure then counts as the write's.
    return close(fd.release()) == 0 ? 0 : (errno ? errno : EIO);
}

// 0, or the error number of the read that failed (EIO for a file found
// short).
int readTestFile(const std::string& path, std::vector<unsigned char>* data) {
    FdHolder fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return errno ? errno : EIO;
    ssize_t n = readFull(fd.fd, data->data(), data->size());
    if (n < 0) return errno ? errno : EIO;
    return n == (ssize_t)data->size() ? 0 : EIO;
}

struct Rates {
    double min = 0, sum = 0, max = 0;
    // `first` makes the first value both min and max. Without it min would stay at its initial 0,
    // below every measured rate.
    void add(double value, bool first) {
        if (first || value < min) min = value;
        if (first || value > max) max = value;
        sum += value;
    }
};

// A step that could not measure counts 0; the first one's cause is the
// Error of the test, which names the vault (`vault`: "vault Local: ...").
void testFolder(const char* title, const std::string& folder, const std::string& vault) {
    Rates writes, reads;
    std::string used = folder;
    int firstFault = 0;
    for (int step = 0; step < STEPS; step++) {
        double w = 0, r = 0;
        // A failed step does not end the loop, and the averages still divide by STEPS: 99 writes
        // at 800 Mb/s and one failure give min 0 and average 792.
        int fault = vaultPerformanceStep(step, folder, &w, &r, &used);
        if (firstFault == 0) firstFault = fault;
        writes.add(w, step == 0);
        reads.add(r, step == 0);
    }
    if (firstFault != 0) {
        std::string cause = storageStatusText(systemErrorStatus(nullptr, -1, firstFault, STORAGE_OP_THROUGHPUT));
        logMessage(nullptr, LOG_ERROR, "The speed test of [%s] could not write and read its test file; %s: %s",
                   used.c_str(), vault.c_str(), cause.c_str());
    }
    printf("%s\t%s\n\tUsing:\t%s\n\tWrite:\t%10.3f Mb/s min\n\t\t%10.3f Mb/s average\n\t\t%10.3f Mb/s max\n"
           "\tRead: \t%10.3f Mb/s min\n\t\t%10.3f Mb/s average\n\t\t%10.3f Mb/s max\n"
           "\t\t(file might be cached if read significantly faster then write)\n",
           title, folder.c_str(), used.c_str(), writes.min, writes.sum / STEPS, writes.max, reads.min,
           reads.sum / STEPS, reads.max);
    fflush(stdout);
}

}  // namespace

int vaultPerformanceStep(int step, const std::string& folder, double* writeMbps, double* readMbps,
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
    // The seed changes with the step, so successive files normally differ in content.
    std::minstd_rand fill((unsigned)time(nullptr) + (unsigned)step);
    for (unsigned char& byte : data) byte = (unsigned char)fill();

    // The clock starts after the buffer is filled, so making the data is not timed; removing an
    // old file, opening, writing and closing are.
    Clock::time_point start = Clock::now();
    int fault = writeTestFile(path, data);
    if (fault == 0) *writeMbps = TEST_FILE_MBIT / secondsSince(start);
    start = Clock::now();
    // A failed write skips the read and passes its own error on, which leaves both rates 0. The
    // read reuses the buffer and is checked for length only, not against what was written.
    int readFault = fault == 0 ? readTestFile(path, &data) : fault;
    if (readFault == 0) *readMbps = TEST_FILE_MBIT / secondsSince(start);
    // Runs after a failure too, so that a partly written file does not stay in the vault folder.
    // The error numbers are already saved, so a failing unlink cannot change the result.
    unlink(path.c_str());
    return fault != 0 ? fault : readFault;
}

void vaultPerformanceTest(const EngineSettings* settings, const RunState* run) {
    bool first = true;
    // Prints the introduction before the first folder tested and a blank line before a later one;
    // with no folder to test, neither appears.
    auto announce = [&first]() {
        printf(first ? "\nThis test does a 1Mb write then read, serially 100 times.\n\n" : "\n");
        first = false;
    };
    if (auxiliaryNow(settings, run) && !settings->auxiliary.empty()) {
        announce();
        testFolder("Auxiliary Vault", settings->auxiliary, "auxiliary vault");
    }
    if (localVaultNow(settings, run) && !settings->vault.empty()) {
        announce();
        testFolder("Local Vault", settings->vault, "vault " + std::string(slotLabel(settings, 0)));
    }
    fflush(stdout);
}

void printHexLine(const char* label, const void* bytes, size_t length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    printf("%s : ", label ? label : "");
    // The bytes are read as unsigned so that each gives exactly two digits: 0x0a prints as "0a",
    // and 0xff is not sign-extended to "ffffffff".
    for (size_t i = 0; i < length; i++) printf("%02x", p[i]);
    printf("\n");
}
