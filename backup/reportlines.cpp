// Backup report lines: the per-file lines of the pass go to the run log in
// batches, so that many small files finishing on several threads cost one
// open of the log per batch.
#include "backup/reportlines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "catalogue/progress_texts.h"
#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/text.h"

namespace {

using ull = unsigned long long;

constexpr size_t QUEUE_GROWTH = 100;
constexpr size_t FLUSH_ABOVE = 96;
constexpr uint64_t FLUSH_BYTES = 0x2000000;

struct QueuedLine {
    std::string name;
    uint64_t size = 0, newStoredBytes = 0, storedBytes = 0;
    double seconds = 0;
    uint64_t fileNumber = 0, totalFiles = 0;
    FileTime modifyDate = 0;  // ticks of the exact time, not the catalogue's packed date
    struct tm queuedAt {};
};

std::mutex queueMutex;
std::vector<QueuedLine>* queue = nullptr;
uint64_t queuedBytes = 0;

std::string formatLine(const EngineSettings* ctx, int level, const QueuedLine& q) {
    SystemTime d;
    FileTime date = q.modifyDate;
    FileTimeToSystemTime(&date, &d);
    const char* storage = ctx && ctx->compression != 0 ? "compressed-storage" : "storage";
    std::string stored = q.storedBytes == 0 ? "(link to duplicate)" : formatSize(ctx, q.storedBytes);
    std::string text = strFormat(
        "   [%*llu] \"%s\" with modify date [%04d/%02d/%02d %02d:%02d:%02d] size[%s] %s[%s] time[%s]",
        decimalDigits(q.totalFiles), (ull)q.fileNumber, loggedName(q.name).c_str(), d.year, d.month, d.day, d.hour,
        d.minute,
        d.second, formatSize(ctx, q.size).c_str(), storage, stored.c_str(), formatDuration(q.seconds).c_str());
    const struct tm& t = q.queuedAt;
    return strFormat("[%04d/%02d/%02d-%02d:%02d:%02d] %s: ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec, logLevelName(level)) +
           logLineText(text) + "<br>\n";
}

// Writes the queued lines with one append (whole lines, so they never mix
// with other lines of the log) and empties the queue. Without a log path
// the lines are dropped.
void flushQueue(const EngineSettings* ctx, int level) {
    if (!queue || queue->empty()) return;
    std::string batch;
    for (const QueuedLine& q : *queue) batch += formatLine(ctx, level, q);
    queue->clear();
    queuedBytes = 0;
    appendToLogFile(batch);
}

}  // namespace

int queueBackedUpFileLine(const EngineSettings* ctx, int level, const BackedUpFileLine& line, int final) {
    uint64_t newStoredBytes = line.bytesTransferred;
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!queue) {
        if (final) return 0;
        queue = new (std::nothrow) std::vector<QueuedLine>;
        if (!queue) return ENOMEM;
    }
    if (final || queue->size() > FLUSH_ABOVE || queuedBytes + newStoredBytes >= FLUSH_BYTES) flushQueue(ctx, level);
    if (final) {
        delete queue;
        queue = nullptr;
        queuedBytes = 0;
        return 0;
    }
    if (newStoredBytes >= FLUSH_BYTES) {
        logBackedUpFileLine(ctx, level, line);
        return 0;
    }
    QueuedLine q;
    q.name = line.name ? line.name : "";
    q.size = line.size;
    q.newStoredBytes = newStoredBytes;
    q.storedBytes = line.bytesStored;
    q.seconds = line.seconds;
    q.fileNumber = line.fileNumber;
    q.totalFiles = line.totalFiles;
    q.modifyDate = line.modifyDate;
    time_t now = time(nullptr);
    localtime_r(&now, &q.queuedAt);
    try {
        if (queue->size() == queue->capacity()) queue->reserve(queue->size() + QUEUE_GROWTH);
        queue->push_back(std::move(q));
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    queuedBytes += newStoredBytes;
    return 0;
}

std::string formatSizeShort(const EngineSettings* ctx, uint64_t value) {
    uint64_t b = ctx && ctx->powersoftwo ? 1024 : 1000;
    uint64_t b2 = b * b, b3 = b2 * b;
    if (value < b) return strFormat("%llu", (ull)value);
    if (value < b2) return strFormat("%lluK", (ull)(value / b));
    // Rounded half up; a rounding that reaches ten tenths carries.
    if (value < b3) {
        ull tenths = (ull)(((unsigned __int128)value * 10 + b2 / 2) / b2);
        return strFormat("%llu.%01lluM", tenths / 10, tenths % 10);
    }
    ull hundredths = (ull)(((unsigned __int128)value * 100 + b3 / 2) / b3);
    return strFormat("%llu.%02lluG", hundredths / 100, hundredths % 100);
}
