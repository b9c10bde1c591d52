// Process and system queries over /proc and the Linux stand-ins.
#include "foundation/sysquery.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/engine_settings.h"
#include "foundation/curlutil.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/sysquery_int.h"
#include "sysdeps/hostinfo.h"
#include "sysdeps/launch.h"
#include "sysdeps/netstate.h"

namespace {

constexpr long IP_CONNECT_TIMEOUT_SECONDS = 10;
constexpr long IP_TOTAL_TIMEOUT_SECONDS = 30;
constexpr size_t IP_REPLY_LIMIT = 32767;
// Stands in wherever no address is known. It fails the check in publicIPFromReply itself, so it
// can't be mistaken for an address from a reply.
const char UNKNOWN_IP[] = "?.?.?.?";

// The buffer starts zeroed and gethostname gets one byte less, so a name cut to fit still ends in
// a zero. On failure the empty result becomes "unknown" or "local" in the rules below.
std::string hostName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return std::string();
    return host;
}

std::string engineName() {
    std::string name;
    installNameAndFolder(&name, nullptr);
    return name;
}

// The last processor sample of each process, so that a percentage covers
// the time since the previous query (the daemon's watchdog and the portal
// posts compare figures over time).
struct CpuSample {
    // Tells a process from a later one that was given the same id: the id may be reused, but the
    // start time then differs.
    uint64_t startTicks = 0;
    uint64_t cpuTicks = 0;
    // A reading of monotonicSeconds, so it only makes sense as a difference from another such
    // reading.
    double wallSeconds = 0;
};
// Guards cpuSamples; processorPercent looks up, compares and replaces a sample under one hold of
// it.
std::mutex cpuSampleMutex;
std::map<pid_t, CpuSample> cpuSamples;

// Setting the system clock doesn't move this one, so the time between two samples stays true.
double monotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Divides the processor time used since the stored sample by the time passed. At 100 ticks a
// second, a sample of 500 ticks followed 4 seconds later by 700 gives 2 seconds used, so 50. An
// unreadable process gives 0, the same as an idle one.
int processorPercent(pid_t pid) {
    uint64_t cpuTicks = 0, startTicks = 0;
    if (!processCpuTicks(pid, &cpuTicks, &startTicks)) return 0;
    double hz = (double)sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    double now = monotonicSeconds();

    std::lock_guard<std::mutex> lock(cpuSampleMutex);
    auto it = cpuSamples.find(pid);
    if (it != cpuSamples.end() && it->second.startTicks == startTicks) {
        double elapsed = now - it->second.wallSeconds;
        // A shorter interval spans too few ticks for a steady figure. The old sample is then kept,
        // so the interval goes on growing until a later query can use it, and this query gets the
        // lifetime average.
        if (elapsed >= 1.0) {
            double used = (double)(cpuTicks - it->second.cpuTicks) / hz;
            it->second = {startTicks, cpuTicks, now};
            return (int)(used * 100.0 / elapsed);
        }
    }
    // First look at this process (or too soon after the last): its lifetime
    // average, as ps reports it.
    if (it == cpuSamples.end() || it->second.startTicks != startTicks) {
        // Samples of ended processes are not removed one by one, so the whole map is dropped once
        // it has passed 1024 entries. The cost is one lifetime average for each process still
        // running. Clearing invalidates the iterator, which must not be used after this.
        if (cpuSamples.size() > 1024) cpuSamples.clear();
        cpuSamples[pid] = {startTicks, cpuTicks, now};
    }
    // Start ticks count from boot, so uptime less the start is the process's age. With an uptime
    // of 1000 seconds and a start at tick 90000 of 100 a second, the age is 100 seconds; 2500
    // ticks used are 25 seconds, so 25. An age of zero or less would spoil the division and gives
    // 0.
    double lifetime = systemUptimeSeconds() - (double)startTicks / hz;
    if (lifetime <= 0) return 0;
    return (int)((double)cpuTicks / hz * 100.0 / lifetime);
}

// The certificate bundle <name>.crt of the installation, when present.
std::string installationBundle() {
    std::string name, folder;
    installNameAndFolder(&name, &folder);
    std::string bundle = folder + "/" + name + ".crt";
    return targetExists(bundle.c_str()) ? bundle : std::string();
}

// Lets libcurl's own parser find the host, so the host asked about in getPublicIP is read by the
// library that later fetches the URL. With no flags given, a URL without a scheme is refused and
// the host stays empty.
std::string urlHost(const char* url) {
    std::string host;
    CURLU* u = curl_url();
    if (!u) return host;
    char* h = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
        h)
        host = h;
    // Both are released on the failing paths too; curl_free accepts the null left when no host was
    // obtained.
    curl_free(h);
    curl_url_cleanup(u);
    return host;
}

// The reply file and how much of the reply it holds: only the first
// IP_REPLY_LIMIT bytes are ever read, so a page that goes on (or a peer
// that never stops sending) is cut there and the transfer ends.
struct BoundedReply {
    FILE* file = nullptr;
    size_t kept = 0;
};

// libcurl's write callback. With 32000 bytes kept and 1000 given, 767 are written and returned,
// which ends the transfer. A reply of exactly the limit is taken whole and ends normally.
size_t keepReplyPiece(char* data, size_t size, size_t count, void* userdata) {
    auto* reply = static_cast<BoundedReply*>(userdata);
    size_t given = size * count;
    // Can't wrap below zero: kept grows by at most the room left, so it never passes the limit.
    size_t room = IP_REPLY_LIMIT - reply->kept;
    size_t take = given < room ? given : room;
    if (take > 0 && fwrite(data, 1, take, reply->file) != take) return 0;
    reply->kept += take;
    // Fewer bytes than given stops libcurl's transfer.
    return take;
}

// Fetches `url` into the open reply file. The transfer's outcome is not a
// result of its own: a failed fetch leaves a reply without an address.
void fetchInto(const char* url, FILE* file) {
    // Lives on this stack frame while libcurl holds a pointer to it, which is enough because the
    // transfer ends before the function returns. The file stays the caller's to close.
    BoundedReply reply;
    reply.file = file;
    // Only the global set-up and tear-down are serialised; the transfer
    // itself must not hold other threads up for its time-outs.
    {
        std::lock_guard<std::mutex> lock(curlGlobalMutex);
        // libcurl counts these calls, so each needs its own curl_global_cleanup. That one runs
        // below even when no handle could be made.
        curl_global_init(CURL_GLOBAL_ALL);
    }
    if (CURL* curl = curl_easy_init()) {
        curl_easy_setopt(curl, CURLOPT_URL, url);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
        // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
        // threads running.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, IP_CONNECT_TIMEOUT_SECONDS);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, IP_TOTAL_TIMEOUT_SECONDS);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepReplyPiece);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        std::string bundle = installationBundle();
        // Without a bundle of the installation, libcurl keeps its default certificate store.
        // libcurl copies the string, so the local one may go out of scope.
        if (!bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
        CURLcode rc = curl_easy_perform(curl);
        // A cut reply and a failed file write both end as a write error; the full count tells the
        // deliberate cut apart.
        if (rc == CURLE_WRITE_ERROR && reply.kept == IP_REPLY_LIMIT)
            logMessage(nullptr, LOG_DEBUG, "public address reply cut after %zu bytes", reply.kept);
        else if (rc != CURLE_OK)
            logMessage(nullptr, LOG_DEBUG, "public address fetch failed: %s", curl_easy_strerror(rc));
        curl_easy_cleanup(curl);
    }
    std::lock_guard<std::mutex> lock(curlGlobalMutex);
    curl_global_cleanup();
}

}  // namespace

// ---- Computer description ----

std::string computerNameFromHost(const std::string& host) {
    if (host.empty()) return "unknown";
    size_t dot = host.rfind('.');
    return dot == std::string::npos ? host : host.substr(0, dot);
}

// The host "nas.office.lan" gives "lan", while computerNameFromHost gives "nas.office" for it. A
// host without a dot, or one ending in a dot, leaves no tail and gives "local".
std::string workgroupFromHost(const std::string& smbWorkgroup, const std::string& host) {
    if (!smbWorkgroup.empty()) return smbWorkgroup;
    size_t dot = host.rfind('.');
    std::string tail = dot == std::string::npos ? std::string() : host.substr(dot + 1);
    return tail.empty() ? "local" : tail;
}

std::string osVersionText(const std::string& sysname, const std::string& release, const std::string& version,
                          int* major, int* minor) {
    // Only the first two dots split the release: "5.15.0-91-generic" becomes "5", "15" and
    // "0-91-generic", so later dots stay in the third part.
    size_t first = release.find('.');
    size_t second = first == std::string::npos ? std::string::npos : release.find('.', first + 1);
    std::string a = release.substr(0, first);
    // With no second dot the count comes out huge and substr clips it to the end of the text, so
    // "6.1" still gives "1".
    std::string b = first == std::string::npos ? std::string() : release.substr(first + 1, second - first - 1);
    std::string c = second == std::string::npos ? std::string() : release.substr(second + 1);
    // atoi stops at the first character that is no digit and gives 0 for an empty part, so a
    // release without dots has minor 0.
    if (major) *major = atoi(a.c_str());
    if (minor) *minor = atoi(b.c_str());
    return sysname + "_" + a + "_" + b + "_" + c + " : Linux_" + version;
}

int getOSVersion(int* major, int* minor, int* flag, std::string* destination, int* bits) {
    struct utsname u;
    if (uname(&u) != 0) return 0;
    if (bits) *bits = strcmp(u.machine, "x86_64") == 0 ? 64 : 32;
    if (flag) *flag = 1;
    std::string version = osProductVersion();
    std::string text = osVersionText(u.sysname, u.release, version, major, minor);
    // The release numbers are already set by osVersionText at this point, even when the product
    // version is empty and the text is withheld.
    if (destination && !version.empty()) *destination = text;
    return 0;
}

void getComputerName(std::string* destination) {
    if (destination) *destination = computerNameFromHost(hostName());
}

void GetWorkgroup(std::string* destination) {
    if (destination) *destination = workgroupFromHost(smbWorkgroup(), hostName());
}

void getMemoryStatus(uint64_t* freeRamMB, uint64_t* totalRamMB, uint64_t* availableSwapKB, uint64_t* totalSwapKB) {
    MemoryFigures m;
    if (!readMemoryFigures(&m)) return;
    if (availableSwapKB) *availableSwapKB = m.freeSwap / 1024;
    if (totalSwapKB) *totalSwapKB = m.totalSwap / 1024;
    if (totalRamMB) *totalRamMB = m.totalRam / (1024 * 1024);
    // Takes the available figure, not a count of unused memory. Whole megabytes are rounded down,
    // so less than one shows as 0.
    if (freeRamMB) *freeRamMB = m.availableRam / (1024 * 1024);
}

int getCpuBrand(std::string* destination) {
    if (destination) *destination = cpuBrandText().substr(0, 511);
    return 0;
}

int getBootTime(std::string* destination) {
    time_t when;
    if (!destination || !bootTime(&when)) return 0;
    struct tm t;
    char text[64];
    // A year of four digits makes 15 characters, well within the buffer, so 15 is the usual
    // result. Nothing is stored until both calls have succeeded.
    if (!localtime_r(&when, &t) || strftime(text, sizeof text, "%Y%m%d-%H%M%S", &t) == 0) return 0;
    *destination = text;
    return (int)destination->size();
}

// ---- Stack limit ----

int setThreadStackSize(int logFlag, int megabytes) {
    unsigned long long thread = GetCurrentThreadId();
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) {
        // Saved first, because logging may itself change errno.
        int err = errno;
        if (logFlag) logMessage(nullptr, LOG_ERROR, "Unable to query or set stack size thread[%llu]", thread);
        return err;
    }
    if (megabytes < 0) megabytes = 0;
    // Clamped to 0 through 32: a request for 64 aims at 33554432 bytes, and a negative one at 0,
    // which changes nothing because the limit is only ever raised.
    unsigned long long target = (unsigned long long)(megabytes <= 32 ? megabytes : 32) * 1024 * 1024;
    unsigned long long current = limit.rlim_cur;
    if (limit.rlim_cur != RLIM_INFINITY && current < target) {
        // Only the soft limit is raised. If the target lies above the hard limit, setrlimit
        // refuses it and the error is returned.
        limit.rlim_cur = (rlim_t)target;
        if (setrlimit(RLIMIT_STACK, &limit) != 0) {
            int err = errno;
            if (logFlag) logMessage(nullptr, LOG_ERROR, "Unable to set stack size to %llu for thread[%llu]", target, thread);
            return err;
        }
        if (logFlag) logMessage(nullptr, -LOG_DEBUG, "thread[%llu] set stacksize to [%llu] from [%llu]", thread, target, current);
    } else if (logFlag) {
        logMessage(nullptr, LOG_DEBUG, "thread[%llu] already has stacksize [%llu] >= [%llu]", thread, current, target);
    }
    return 0;
}

// ---- Processes ----

int GetBSDProcessList(std::vector<ProcessRecord>* table) {
    if (!table) return EINVAL;
    return listProcesses(table);
}

std::string getProcessNameByPid(pid_t pid) {
    return processName(pid);
}

// A process list that can't be read also gives 0, so 0 doesn't prove that none runs.
int countProcessesNamed(const char* name) {
    if (!name || !*name) return 0;
    std::vector<ProcessRecord> table;
    if (listProcesses(&table) != 0) return 0;
    int count = 0;
    for (const ProcessRecord& p : table)
        if (p.name == name) count++;
    return count;
}

int countProcessesRunning(const std::string& executable) {
    if (executable.empty()) return 0;
    char resolved[PATH_MAX];
    // The comparison is of whole texts, so links in the given path are resolved first. A path that
    // doesn't resolve is compared as it was given.
    std::string wanted = realpath(executable.c_str(), resolved) ? std::string(resolved) : executable;
    std::vector<ProcessRecord> table;
    if (listProcesses(&table) != 0) return 0;
    int count = 0;
    for (const ProcessRecord& p : table)
        if (processExecutable(p.pid) == wanted) count++;
    return count;
}

pid_t getProcessUsage(const char* name, uint64_t* residentBytes, int* percent) {
    // Zeroed before the first return, so a caller never reads stale figures when nothing is found.
    if (residentBytes) *residentBytes = 0;
    if (percent) *percent = 0;
    if (!name || !*name) return 0;
    std::vector<ProcessRecord> table;
    if (listProcesses(&table) != 0) return 0;
    for (const ProcessRecord& p : table) {
        if (p.name != name) continue;
        if (residentBytes) *residentBytes = processResidentBytes(p.pid);
        // Asked for only when wanted, since each query may replace the sample from which the next
        // percentage is measured.
        if (percent) *percent = processorPercent(p.pid);
        return p.pid;
    }
    return 0;
}

// Shares its samples with getProcessUsage, so two callers watching one process shorten each
// other's intervals.
int getProcessorPercent(pid_t pid) {
    return processorPercent(pid);
}

pid_t getProcessUsage(EngineContext*, uint64_t* residentBytes, int* percent) {
    return getProcessUsage(engineName().c_str(), residentBytes, percent);
}

pid_t findEngineProcess(EngineContext*, void*) {
    std::string name = engineName();
    std::vector<ProcessRecord> table;
    // An empty engine name must not go on to the search, where it would match a process whose name
    // is empty.
    if (name.empty() || listProcesses(&table) != 0) return 0;
    for (const ProcessRecord& p : table)
        if (p.name == name) return p.pid;
    return 0;
}

pid_t getEngineProcessStats(EngineContext* ctx, uint64_t* residentKB, int* percent, uint64_t* unusedRead,
                            uint64_t* unusedWrite) {
    uint64_t bytes = 0;
    pid_t pid = getProcessUsage(ctx, &bytes, percent);
    if (residentKB) *residentKB = bytes / 1024;
    if (unusedRead) *unusedRead = 0;
    if (unusedWrite) *unusedWrite = 0;
    return pid;
}

// ---- Public address ----

std::string publicIPFromReply(const std::string& reply) {
    static const char marker[] = "ip: '";
    size_t at = reply.find(marker);
    if (at == std::string::npos) return UNKNOWN_IP;
    // sizeof counts the closing zero of the marker, so one is taken off: 6 less 1 skips its five
    // characters.
    std::string address = reply.substr(at + sizeof marker - 1);
    // Without a closing quote, find gives npos and the rest of the reply is kept; the next step
    // then ends it at the first white space.
    address = address.substr(0, address.find('\''));
    address = address.substr(0, address.find_first_of(" \t\r\n"));
    // The text comes from the network and travels into settings, posts and
    // logs: only a well-formed address is taken.
    unsigned char scratch[sizeof(struct in6_addr)];
    if (address.empty() ||
        (inet_pton(AF_INET, address.c_str(), scratch) != 1 && inet_pton(AF_INET6, address.c_str(), scratch) != 1))
        return UNKNOWN_IP;
    return address;
}

int getPublicIP(std::string* destination, const char* cacheFolder, const char* url) {
    if (!destination) return EINVAL;
    // Not being able to ask counts as success with the placeholder, so callers must look at the
    // text and not only at the result.
    if (!cacheFolder || !url || !networkMayReach(urlHost(url).c_str())) {
        *destination = UNKNOWN_IP;
        return 0;
    }
    std::string replyPath;
    int err = GetTempInCache(cacheFolder, &replyPath, "GetIP");
    if (err) {
        logMessage(nullptr, LOG_DEBUG, "MSDN error %d encountered in IP preparation.", err);
        return err;
    }
    // Opened without O_CREAT, so the file must already exist from the step before. O_NOFOLLOW
    // refuses a symbolic link put in its place.
    int fd = open(replyPath.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    FILE* reply = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!reply) {
        // When fdopen fails the descriptor is still ours to close; when it succeeds, fclose closes
        // it.
        if (fd >= 0) close(fd);
        unlink(replyPath.c_str());
        return -1;
    }
    fetchInto(url, reply);
    // Closing writes out what is still buffered, so it must come before the file is read back, and
    // its failure means the reply may be incomplete.
    bool written = fclose(reply) == 0;

    std::string body;
    bool read = written && readWholeFile(replyPath.c_str(), &body);
    // Removed before the result is checked, so a failed read leaves no temporary behind either.
    unlink(replyPath.c_str());
    if (!read) return -2;
    *destination = publicIPFromReply(body);
    return 0;
}

// ---- Daemon and default application ----

int startScheduler(const EngineSettings* ctx) {
    std::string name, folder;
    installNameAndFolder(&name, &folder);
    // A path in the settings replaces the folder only; the name still comes from the installation.
    // Trailing slashes are then dropped, but a lone "/" is kept.
    if (ctx && !ctx->path.empty()) folder = ctx->path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string scheduler = folder + "/" + name + "_scheduler";
    if (!targetExists(scheduler.c_str())) {
        logMessage(scheduler.c_str(), LOG_ERROR, "Unable to find scheduler [%s].", scheduler.c_str());
        return 1;
    }
    if (spawnDetached(scheduler, {scheduler, "-s"}, false, nullptr) != 0) {
        logMessage(scheduler.c_str(), LOG_ERROR, "Unable to spawn scheduler [%s].", scheduler.c_str());
        return 1;
    }
    logMessage(nullptr, LOG_DEBUG, "Continuing after scheduler start");
    return 0;
}

void openWithDefaultApp(const char* pathOrUrl) {
    if (pathOrUrl && *pathOrUrl) openWithDesktop(pathOrUrl);
}

// ---- No counterpart on this platform ----

uint64_t getPhysicalDriveSize(const char*) {
    return 0;
}

void writeEventLog(int, EngineContext*, const char*) {}

void closeEventLog() {}

int BeginVSS(EngineContext*, void*) {
    return 0;
}
