/*
 * Gives test programs a private environment, temporary folders, loopback ports, child processes
 * and ready-made engine installations. A static object makes a folder and sets environment
 * variables before main() runs; because each spawn starts from this process's environment, the
 * programs under test inherit them. runProgram and startProgram both go through spawnWith to
 * spawnProgram, which shares a lock with copyProgram so that no program is started while one is
 * being copied. makeInstallation builds on installProgram and then writes the settings file and
 * the identity. Environment changes act on the whole process, so scopes that alter the same
 * variable must end in reverse order of their making.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/prefs.h"

extern char** environ;

namespace testsupport {

namespace {

// The computer of its own that the programs of a test program see (see
// hermeticFolder): made before main() runs, removed when the process ends.
struct HermeticMachine {
    std::string folder;
    pid_t owner = getpid();  // a forked child that exits leaves it alone

    // Ends the process when the folder cannot be made, since going on would let tests run against
    // the real machine's settings. The variables set here overwrite inherited ones, except
    // KRELS3_TEST_WAITS.
    HermeticMachine() {
        const char* base = getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the pattern would start at the root folder.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/krels3machineXXXXXX";
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable,
        // NUL-terminated buffer rather than the string's c_str().
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            perror("krels3 tests: no folder for the test environment");
            abort();
        }
        folder = buf.data();
        // Daemons a test starts as another user write their port files here too.
        chmod(folder.c_str(), 0755);
        for (const char* sub : {"/ports", "/units"}) mkdir((folder + sub).c_str(), 0755);
        setenv("KRELS3_PORT_FOLDER", (folder + "/ports/").c_str(), 1);
        setenv("KRELS3_SERVICE_MANAGER", "own", 1);
        setenv("KRELS3_UNIT_FOLDER", (folder + "/units").c_str(), 1);
        // /bin/false ignores its arguments and exits with 1, so a call made through this variable
        // fails without touching the machine's services.
        setenv("KRELS3_SYSTEMCTL", "/bin/false", 1);
        // The programs wait a tenth of a second between the tries of an S3
        // request, not five: the test peers fail on count, not on time. Set
        // (empty too) by the caller, it stays as given.
        setenv("KRELS3_TEST_WAITS", "s3retry=100", 0);
    }
    ~HermeticMachine() {
        if (getpid() != owner) return;
        // The error_code form keeps a failed removal from throwing out of a destructor while the
        // process ends.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

// Built on the first call, not in file order: a static initializer elsewhere that asks for
// hermeticFolder() early still finds the folder made.
HermeticMachine& hermeticMachine() {
    static HermeticMachine machine;
    return machine;
}

// Before main(): the first test may start a program at once.
[[maybe_unused]] const bool hermeticMachineReady = !hermeticMachine().folder.empty();

}  // namespace

const std::string& hermeticFolder() {
    return hermeticMachine().folder;
}

// A null value removes the variable for the scope, while an empty string sets it to empty. The two
// differ for code that tests getenv() against null.
EnvironmentScope::EnvironmentScope(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // Copied into a string because the pointer from getenv() may dangle once setenv changes the
    // variable.
    if (had_) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

EnvironmentScope::~EnvironmentScope() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// Returns the first folder on the way down that lacks the execute bit for others, or an empty
// string when all of them have it. For /home/u/tmp with /home/u at mode 0700 the answer is
// "/home/u". The root itself is not tested, and a relative path is read as if it began at the
// root.
std::string folderOthersCannotEnter(const std::string& path) {
    std::filesystem::path walked = "/";
    for (const auto& part : std::filesystem::path(path).relative_path()) {
        walked /= part;
        struct stat st;
        // stat follows symbolic links, so the mode of a link's target decides. A part that is
        // missing or is no folder counts as one that others cannot enter.
        if (stat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IXOTH)) return walked.string();
    }
    return std::string();
}

TempDir::TempDir(const std::string& prefix, TempPlace place) {
    const char* given = getenv("TMPDIR");
    std::string base = given && *given ? given : "/tmp";
    // This settles the parent folder only: mkdtemp creates the new folder with mode 0700 whichever
    // place was asked for.
    if (place == TempPlace::OTHERS_MAY_ENTER && !folderOthersCannotEnter(base).empty()) base = "/tmp";
    std::string pattern = base + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Owns the three descriptors and closes each of them. Both outputs are polled together, so a child
// that fills one pipe while the other is silent still gets read. It returns when both outputs have
// reached end of file, which also waits for a grandchild that inherited them.
void drain(int outFd, int errFd, int inFd, const std::string& input, RunResult* r) {
    size_t inputSent = 0;
    // With nothing to send, the pipe is closed at once so that a child reading its standard input
    // sees end of file instead of waiting.
    if (inFd >= 0 && input.empty()) {
        close(inFd);
        inFd = -1;
    }
    char buf[65536];
    while (outFd >= 0 || errFd >= 0) {
        struct pollfd fds[3];
        int n = 0;
        // The positions are worked out anew each round because closed descriptors drop out: with
        // standard output closed, errors move from index 1 to index 0.
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outFd >= 0) { fds[n] = {outFd, POLLIN, 0}; outIdx = n++; }
        if (errFd >= 0) { fds[n] = {errFd, POLLIN, 0}; errIdx = n++; }
        if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIdx = n++; }
        if (poll(fds, n, -1) < 0) continue;
        // Tests for any event, not just POLLIN: a closed writer may report POLLHUP alone, and the
        // read that returns 0 is what ends this stream.
        if (outIdx >= 0 && fds[outIdx].revents) {
            ssize_t k = read(outFd, buf, sizeof buf);
            if (k <= 0) { close(outFd); outFd = -1; } else r->out.append(buf, (size_t)k);
        }
        if (errIdx >= 0 && fds[errIdx].revents) {
            ssize_t k = read(errFd, buf, sizeof buf);
            if (k <= 0) { close(errFd); errFd = -1; } else r->err.append(buf, (size_t)k);
        }
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t k = write(inFd, input.data() + inputSent, input.size() - inputSent);
            if (k > 0) inputSent += (size_t)k;
            if (k <= 0 || inputSent == input.size()) { close(inFd); inFd = -1; }
        }
    }
    // The child may close both outputs before taking all its input; what is left of the input is
    // dropped.
    if (inFd >= 0) close(inFd);
}

// posix_spawn of the argument vector with this process's environment and
// the extra entries: 0 or the error number.
int spawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const posix_spawn_file_actions_t* actions, pid_t* pid) {
    // The comparison includes the equals sign: for "PATH=/x" it covers five characters, so it
    // matches "PATH=/bin" but not "PATHS=1". An extra entry without an equals sign replaces
    // nothing.
    auto overridden = [&env](const char* entry) {
        for (const auto& e : env) {
            size_t nameEnd = e.find('=');
            if (nameEnd != std::string::npos && strncmp(entry, e.c_str(), nameEnd + 1) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> envStore;
    for (char** e = environ; *e; e++)
        if (!overridden(*e)) envStore.push_back(*e);
    for (const auto& e : env) envStore.push_back(e);
    // Pointers are taken once envStore is complete. Adding a string later could move the others
    // and leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    // The first word is used as the path as it stands, with no search through PATH, so argv must
    // not be empty.
    return spawnProgram(pid, argp[0], actions, argp.data(), envp.data());
}

struct sockaddr_in loopbackAddress(int port) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

}  // namespace

// Port 0 lets the kernel choose, and getsockname reads the choice back into port_. port_ is
// assigned only after socket, bind, listen and getsockname have all succeeded. Nothing accepts
// here: the kernel completes incoming connections into the backlog.
LoopbackListener::LoopbackListener(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = loopbackAddress(port);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && bind(fd_, (struct sockaddr*)&a, sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, (struct sockaddr*)&a, &n) == 0)
        port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
}

namespace {

// Whether a socket may be bound to the loopback port now.
bool loopbackPortBinds(int port) {
    // Without SO_REUSEADDR, unlike LoopbackListener, so a port with connections left in TIME_WAIT
    // counts as taken. The socket never listens, and closing it frees the port at once.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = loopbackAddress(port);
    bool binds = fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) == 0;
    if (fd >= 0) close(fd);
    return binds;
}

// The first port of the kernel's ephemeral range, where binds to port 0
// and outgoing connections take theirs.
int ephemeralPortsStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // 32768 is the Linux default, used when the file cannot be read or holds no number.
    return range >> low ? low : 32768;
}

// The port after the one handed out last by any test process of this
// user, from a counter kept in a locked file: two tests running at once
// never get the same port until the whole range has gone round. 0 when the
// file cannot be used.
int nextPortInTurn(int first, int end, std::mt19937* random) {
    std::string path = "/tmp/krels3-test-ports." + std::to_string(getuid());
    // The name lies in a folder that all users can write to, so a symbolic link there is refused,
    // and the owner check below refuses another user's file.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return 0;
    struct stat facts;
    int port = 0;
    // The exclusive lock spans the read and the write below, which makes taking a turn one step
    // across processes. flock waits while another process holds it.
    if (fstat(fd, &facts) == 0 && facts.st_uid == getuid() && flock(fd, LOCK_EX) == 0) {
        char text[16] = {0};
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        int last = n > 0 ? atoi(text) : 0;
        // With first 10000 and end 32768, a stored 20000 gives 20001 and a stored 32767 wraps to
        // 10000. An empty file, or a number outside the range, starts at a random place.
        if (last >= first && last < end)
            port = last + 1 < end ? last + 1 : first;
        else
            port = std::uniform_int_distribution<int>(first, end - 1)(*random);
        std::string written = std::to_string(port);
        // pwrite leaves bytes beyond the new number, so the file is cut to its length. If either
        // call fails the turn was not recorded, and 0 tells the caller so.
        if (pwrite(fd, written.data(), written.size(), 0) != (ssize_t)written.size() ||
            ftruncate(fd, (off_t)written.size()) != 0)
            port = 0;
    }
    close(fd);  // and with it the lock
    return port;
}

}  // namespace

// Picked below the ephemeral range: there, the suite's peers binding port
// 0 and every outgoing connection could take the port between this pick
// and the test's use of it, while here only another pick can, and the
// picks take turns.
int freeLoopbackPort() {
    const int first = 10000, end = ephemeralPortsStart();
    // With fewer than 1000 ports below the ephemeral range, the kernel picks one at the end of the
    // function instead.
    if (end - first >= 1000) {
        static std::mutex lock;
        static std::mt19937 random(std::random_device{}());
        // The generator is shared by the threads of this process; the file lock in nextPortInTurn
        // covers other processes.
        std::lock_guard<std::mutex> hold(lock);
        for (int attempt = 0; attempt < 100; attempt++) {
            int port = nextPortInTurn(first, end, &random);
            // Without the counter file a random pick still works, but two processes may then
            // arrive at the same port.
            if (port == 0) port = std::uniform_int_distribution<int>(first, end - 1)(random);
            if (loopbackPortBinds(port)) return port;
        }
    }
    // The last resort, also after 100 ports that did not bind. The socket is closed before
    // returning, so the port is not reserved; 0 means that no port was found.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = loopbackAddress(0);
    socklen_t n = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// This makes a real connection and closes it at once, so the listening program sees a client that
// sends nothing.
bool loopbackPortAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = loopbackAddress(port);
    bool accepted = fd >= 0 && connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
    if (fd >= 0) close(fd);
    return accepted;
}

TimeZoneScope::TimeZoneScope(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r is not required to look at TZ again by itself, so the change is announced here,
    // and once more when the scope restores the old value.
    tzset();
}

TimeZoneScope::~TimeZoneScope() {
    if (had_)
        setenv("TZ", old_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Blocks until the program has closed its outputs and exited. When the spawn itself fails, the
// reason goes into err and status keeps its initial value.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input) {
    RunResult r;
    int outPipe[2], errPipe[2], inPipe[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
    // copy of a write end would hold back end of file. The duplicates made on 0, 1 and 2 do not
    // carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC) || pipe2(inPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    pid_t pid = 0;
    int rc = spawnWith(argv, env, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the child's ends must go before drain(): while this process held a
    // write end open, its own reads would never reach end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        close(inPipe[1]);
        r.err = std::string("spawn failed: ") + strerror(rc);
        return r;
    }
    // Reading comes before waiting, since a child with more output than a pipe holds cannot exit
    // until someone reads it.
    drain(outPipe[0], errPipe[0], inPipe[1], input, &r);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1 here, whereas waitProgram reports 128 plus the signal number.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Returns without waiting: the process id, or 0 when the spawn failed. The output files are
// emptied first, and standard input reads as end of file. The caller has to reap the process, for
// instance with waitProgram.
int startProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& outPath, const std::string& errPath) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);

    pid_t pid = 0;
    int rc = spawnWith(argv, env, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    close(err);
    close(null);
    return rc == 0 ? (int)pid : 0;
}

// For 2 seconds the condition is tried 20 times with a tenth of a second after each, then a last
// time. With 0 seconds it is tried exactly once. Time spent inside the condition is not counted.
bool waitFor(const std::function<bool()>& condition, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// Time is counted in steps of 50 ms: a limit of 120 is tested at 0, 50, 100 and 150, and the kill
// comes at 150. The result -1 stands for a timeout or a failed wait.
int waitProgram(int pid, int timeoutMs) {
    int status = 0;
    for (int waited = 0;; waited += 50) {
        pid_t rc = waitpid(pid, &status, WNOHANG);
        if (rc == pid) break;
        if (rc < 0 && errno != EINTR) return -1;
        if (waited >= timeoutMs) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait ends soon, and it keeps the killed child from
            // staying behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(50000);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a program ended by SIGTERM (15) gives 143.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

namespace {

// Spawns hold it shared, a program's copy alone (see copyProgram).
std::shared_mutex& spawnLock() {
    static std::shared_mutex lock;
    return lock;
}

// True only when end of file was reached and every byte written. The inner loop is needed because
// write may take less than it was given.
bool copyBytes(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(to, buffer + done, (size_t)(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

}  // namespace

int spawnProgram(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, char* const argv[],
                 char* const envp[]) {
    // A child started while a copy is open for writing would hold that descriptor until its exec,
    // and running the copy in that time fails with ETXTBSY. Spawns share the lock, so they do not
    // hold each other up.
    std::shared_lock<std::shared_mutex> noCopyWritten(spawnLock());
    return posix_spawn(pid, path, actions, nullptr, argv, envp);
}

bool copyProgram(const std::string& source, const std::string& target) {
    std::unique_lock<std::shared_mutex> noSpawn(spawnLock());
    int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return false;
    // O_EXCL makes the copy fail on an existing target instead of writing into it, which could be
    // a hard link to the built program. installProgram removes the target first.
    int to = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool whole = to >= 0 && copyBytes(from, to);
    // Some file systems report a failed write only at close, so its result counts too.
    if (to >= 0 && close(to) != 0) whole = false;
    close(from);
    return whole;
}

std::string installProgram(const std::string& folder, const std::string& program) {
    // Built up piece by piece: g++ 12 warns falsely on a literal + string chain.
    std::string source = KRELS3_BINARY_DIR;
    source += '/';
    source += program;
    std::string target = folder + "/" + program;
    std::error_code ec;
    // create_hard_link fails on an existing name, so an earlier installation's program is removed
    // first; a missing one is no error.
    std::filesystem::remove(target, ec);
    // A hard link is cheap and still names the install folder in /proc/self/exe.
    std::filesystem::create_hard_link(source, target, ec);
    // Linking fails, for example, when the folder is on another file system than the build; then a
    // real copy is made.
    if (ec && !copyProgram(source, target)) throw std::runtime_error("cannot copy " + source + " to " + target);
    // After a link, source and target are one inode, so this mode applies to the built program
    // too, as would any change a test made to the content.
    chmod(target.c_str(), 0755);
    return target;
}

// The caller's settings follow the defaults, so a key such as dolocal can stand in the file twice.
// The server addresses all point to the loopback interface. The identity written here is a common
// one; makeS3Installation replaces it with its own account.
std::string makeInstallation(const std::string& folder, const std::string& settings) {
    std::string program = installProgram(folder);
    writeFile(folder + "/krels3.ini",
              "organization = Test Org\n"
              "dolocal = 1\n"
              "vault = " + folder + "/vault\n"
              "publicipurl = http://127.0.0.1:9/krelip.php\n"
              "registrationhost = 127.0.0.1:9\n"
              "registrationstaginghost = 127.0.0.1:9\n"
              "upgradeurl = http://127.0.0.1:9\n" + settings);
    // A run as root refuses settings that others could change.
    chmod((folder + "/krels3.ini").c_str(), 0600);
    EngineContext keys;
    freeINI(&keys);
    keys.brand = "krels3";
    keys.path = folder;
    if (setKeyChainValue(&keys, &keys, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY,
                         {.host = "testpc", .account = "test-account", .value = "workgroup"}) != 0)
        throw std::runtime_error("cannot write the key chain");
    freeINI(&keys);
    return program;
}

// Puts a script named xdg-open ahead of the real one. It appends each argument as a line of its
// own to the file "opened". The returned entry is meant for the env argument of runProgram or
// startProgram, where it replaces PATH. The folder's path stands in single quotes in the script,
// so it must not contain one.
std::vector<std::string> recordingBrowser(const TempDir& dir) {
    std::filesystem::create_directories(dir.file("bin"));
    writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
    chmod(dir.file("bin/xdg-open").c_str(), 0755);
    const char* path = getenv("PATH");
    return {"PATH=" + dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")};
}

int rememberDaemonPort(const std::string& folder, int port) {
    if (port == 0) port = freeLoopbackPort();
    if (prefsSetInt("TCPPort", port, (folder + "/krels3.prefs").c_str()) != 0)
        throw std::runtime_error("cannot write the daemon's prefs in " + folder);
    return port;
}

// Returns what was added to each file since the last call: a file of 100 bytes that has grown to
// 130 yields its last 30. Files come in directory order, which is not sorted, and a missing folder
// yields nothing.
std::string NewLogLines::read() {
    std::string lines;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
        std::string text = readFile(e.path().string());
        // A file met for the first time gets an entry of 0, so its whole text counts as new.
        size_t& seen = seen_[e.path().string()];
        if (text.size() > seen) lines += text.substr(seen);
        // Set even when the file shrank, so that later growth is measured from the smaller size.
        seen = text.size();
    }
    return lines;
}

// Keeps the same schedule as waitFor, in a separate loop: a change to the timing of one does not
// reach the other.
bool waitUntil(const std::function<bool()>& condition, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

bool setModifyTime(const std::string& path, const UtcTime& when) {
    struct tm t = {};
    t.tm_year = when.year - 1900;
    t.tm_mon = when.month - 1;
    t.tm_mday = when.day;
    t.tm_hour = when.hour;
    t.tm_min = when.minute;
    t.tm_sec = when.second;
    // The access time is left as it was. timegm reads the fields as UTC, so the result does not
    // depend on TZ or on a TimeZoneScope in force.
    struct timespec times[2] = {{0, UTIME_OMIT}, {timegm(&t), when.nanoseconds}};
    // For a symbolic link the time of the link itself is set, not that of its target.
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file; callers that care
// must test for existence themselves.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Each run is a line with a count followed by that many lines, one word each: "2", "-pwr", "s3" is
// one run of two words. A missing file gives no runs, and a count line that is not a number makes
// std::stoi throw.
std::vector<std::vector<std::string>> readEngineCalls(const std::string& path) {
    std::istringstream in(readFile(path));
    std::vector<std::vector<std::string>> runs;
    for (std::string count; std::getline(in, count);) {
        std::vector<std::string> words;
        for (int i = 0, n = std::stoi(count); i < n; i++) {
            std::string word;
            std::getline(in, word);
            words.push_back(word);
        }
        runs.push_back(words);
    }
    return runs;
}

std::string randomBytes(std::mt19937_64& rng, size_t n) {
    std::string s(n, '\0');
    // One draw for each byte, of which the low eight bits are kept, so the same seed and length
    // give the same bytes again.
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Counts regular files with a 64-character name in a folder somewhere below one named vault. The
// test is on the parent path with slashes on both sides, so a file directly in /x/vault is left
// out while one in /x/vault/a is taken. Equal names in different folders appear once, and a
// missing folder gives an empty set.
std::set<std::string> blockObjectNames(const std::string& vault) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(vault, ec))
        if (entry.is_regular_file(ec) && entry.path().filename().string().size() == 64 &&
            entry.path().parent_path().string().find("/vault/") != std::string::npos)
            names.insert(entry.path().filename().string());
    return names;
}

}  // namespace testsupport
