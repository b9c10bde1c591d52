// A backup of a folder through the cutting core, standing in for
// `krels3 -upload` in the benchmark until the backup pass exists.
//
//   bench_cut <state folder> <data folder> [threads]
//
// The state folder keeps what a vault and its database would: "index" (the
// rolling key and BlockId of every stored block), "manifest" (size and
// modification time of every file backed up, standing in for fs.db so that
// an unchanged file is not read again, as the scan does) and "blocks/" (one
// object per new block, named by its SHA-256, deflated by libdeflate at
// level 6 (BENCH_DEFLATE_LEVEL) on every core; not encrypted, which adds
// about 1 ms per MiB).
//
// Files over 4 MiB are cut one at a time with helper threads, largest
// first; smaller files are cut in parallel, one per thread.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/blockdiff.h"
#include "backup/rhashtable.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t SMALL_FILE_LIMIT = 4 * 1024 * 1024;

std::string hexOf(const uint8_t digest[32]) {
    static const char digits[] = "0123456789abcdef";
    std::string s(64, '0');
    for (int i = 0; i < 32; i++) {
        s[2 * i] = digits[digest[i] >> 4];
        s[2 * i + 1] = digits[digest[i] & 15];
    }
    return s;
}

// New blocks wait here for a compressor; the queue is bounded so memory
// stays at a few blocks per thread.
struct BlockStore {
    std::string folder;
    std::mutex lock;
    std::condition_variable ready, room;
    std::deque<std::pair<std::string, std::vector<uint8_t>>> queue;
    size_t limit = 16;
    int level = 6;
    bool closing = false;
    std::vector<std::thread> workers;
    std::atomic<uint64_t> storedBytes{0}, objects{0};

    void start(int n) {
        limit = size_t(2 * n);
        for (int i = 0; i < n; i++) workers.emplace_back([this] { work(); });
    }
    void put(const uint8_t digest[32], const uint8_t* bytes, uint64_t length) {
        std::unique_lock<std::mutex> guard(lock);
        room.wait(guard, [this] { return queue.size() < limit; });
        queue.emplace_back(hexOf(digest), std::vector<uint8_t>(bytes, bytes + length));
        ready.notify_one();
    }
    void finish() {
        {
            std::lock_guard<std::mutex> guard(lock);
            closing = true;
        }
        ready.notify_all();
        for (auto& t : workers) t.join();
    }
    void work() {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        std::vector<uint8_t> out;
        for (;;) {
            std::pair<std::string, std::vector<uint8_t>> job;
            {
                std::unique_lock<std::mutex> guard(lock);
                ready.wait(guard, [this] { return closing || !queue.empty(); });
                if (queue.empty()) break;
                job = std::move(queue.front());
                queue.pop_front();
                room.notify_one();
            }
            out.resize(libdeflate_zlib_compress_bound(c, job.second.size()));
            size_t n = libdeflate_zlib_compress(c, job.second.data(), job.second.size(), out.data(), out.size());
            const uint8_t* data = out.data();
            if (n == 0 || n >= job.second.size()) {  // stored as it is when deflate does not help
                data = job.second.data();
                n = job.second.size();
            }
            std::string path = folder + "/" + job.first;
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
            if (fd < 0) continue;  // stored already
            if (write(fd, data, n) != ssize_t(n)) perror("write");
            close(fd);
            storedBytes += n;
            objects++;
        }
        libdeflate_free_compressor(c);
    }
};

struct Run {
    rhashtable* table = nullptr;
    BlockStore store;
    std::mutex pairsLock;
    std::vector<std::pair<uint64_t, int64_t>> newPairs;
    std::atomic<uint64_t> bytesCut{0}, newBlocks{0}, newBytes{0}, files{0}, failures{0};
};

int storeBlock(void* arg, const CutBlock* block, const uint8_t* bytes) {
    auto* run = static_cast<Run*>(arg);
    if (block->known) return 0;
    run->store.put(block->digest, bytes, block->length);
    std::lock_guard<std::mutex> guard(run->pairsLock);
    run->newPairs.emplace_back(block->key, block->blockID);
    return 0;
}

void backUpFile(Run* run, const std::string& path, int helpers) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        run->failures++;
        return;
    }
    CutOptions options;
    options.helperThreads = helpers;
    options.owner = rhashtab_openOwner(run->table);
    CutOutcome outcome;
    int rc = cutFileIntoBlocks(nullptr, fd, run->table, options, storeBlock, run, &outcome);
    close(fd);
    for (uint32_t dep : outcome.dependencies)
        if (rhashtab_awaitOwner(run->table, dep, nullptr) != RH_RECORDED) rc = CUT_DEPENDENCY_FAILED;
    rhashtab_closeOwner(run->table, options.owner, rc == 0);
    if (rc) {
        fprintf(stderr, "cut failed: %s: %d\n", path.c_str(), rc);
        run->failures++;
        return;
    }
    run->files++;
    run->bytesCut += outcome.size;
    run->newBlocks += outcome.newBlocks;
    run->newBytes += outcome.newBytes;
}

struct FileFacts {
    uint64_t size = 0;
    int64_t mtime = 0;
};

std::map<std::string, FileFacts> readManifest(const std::string& path) {
    std::map<std::string, FileFacts> m;
    std::ifstream in(path);
    std::string name;
    FileFacts f;
    while (in >> f.size >> f.mtime && std::getline(in >> std::ws, name)) m[name] = f;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <state folder> <data folder> [threads]\n", argv[0]);
        return 2;
    }
    std::string state = argv[1], data = argv[2];
    int threads = argc > 3 ? atoi(argv[3]) : int(std::thread::hardware_concurrency());
    if (threads < 1) threads = 1;
    fs::create_directories(state + "/blocks");

    Run run;
    run.table = newRHashTable();
    {
        std::ifstream index(state + "/index", std::ios::binary);
        std::pair<uint64_t, int64_t> p;
        while (index.read(reinterpret_cast<char*>(&p), sizeof p)) rhashtab_insert(run.table, p.first, p.second);
    }
    auto manifest = readManifest(state + "/manifest");
    std::map<std::string, FileFacts> seen;
    std::vector<std::pair<uint64_t, std::string>> todo;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        struct stat st;
        if (lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        FileFacts f{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        std::string name = entry.path().string();
        seen[name] = f;
        auto old = manifest.find(name);
        if (old != manifest.end() && old->second.size == f.size && old->second.mtime == f.mtime) continue;
        todo.emplace_back(f.size, name);
    }
    std::sort(todo.begin(), todo.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    run.store.folder = state + "/blocks";
    if (const char* level = getenv("BENCH_DEFLATE_LEVEL")) run.store.level = atoi(level);
    run.store.start(threads);
    size_t next = 0;
    for (; next < todo.size() && todo[next].first > SMALL_FILE_LIMIT; next++)
        backUpFile(&run, todo[next].second, std::min(3, threads - 1));
    std::atomic<size_t> shared{next};
    std::vector<std::thread> smallFileThreads;
    for (int i = 0; i < threads; i++)
        smallFileThreads.emplace_back([&] {
            for (size_t k; (k = shared.fetch_add(1)) < todo.size();) backUpFile(&run, todo[k].second, 0);
        });
    for (auto& t : smallFileThreads) t.join();
    run.store.finish();

    {
        std::ofstream index(state + "/index", std::ios::binary | std::ios::app);
        for (const auto& p : run.newPairs) index.write(reinterpret_cast<const char*>(&p), sizeof p);
        std::ofstream out(state + "/manifest.tmp");
        for (const auto& [name, f] : seen) out << f.size << ' ' << f.mtime << ' ' << name << '\n';
    }
    fs::rename(state + "/manifest.tmp", state + "/manifest");
    destroyRHashTable(run.table);

    printf("files %zu changed %zu cut %llu failed %llu bytes-cut %llu new-blocks %llu new-bytes %llu stored-bytes %llu\n",
           seen.size(), todo.size(), (unsigned long long)run.files.load(), (unsigned long long)run.failures.load(),
           (unsigned long long)run.bytesCut.load(), (unsigned long long)run.newBlocks.load(),
           (unsigned long long)run.newBytes.load(), (unsigned long long)run.store.storedBytes.load());
    return run.failures ? 1 : 0;
}
