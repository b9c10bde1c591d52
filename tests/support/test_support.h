// Helpers shared by the unit and program tests.
#pragma once

#include <spawn.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// Every test program runs as if on a computer of its own: before main() it
// points the port folder, the service manager and systemctl at a folder of
// this process (removed when it ends), and every engine, daemon and launcher
// a test starts inherits that:
//   KRELS3_PORT_FOLDER      <folder>/ports/
//   KRELS3_SERVICE_MANAGER  own (the daemon is started and stopped by its
//                           recorded process id, never through systemd)
//   KRELS3_UNIT_FOLDER      <folder>/units
//   KRELS3_SYSTEMCTL        /bin/false (a test that asks for systemd brings
//                           its own recording systemctl)
//   KRELS3_TEST_WAITS       s3retry=100 (foundation/testwaits.h), unless the
//                           test program was started with it set (empty
//                           for the programs' own waits)
// So no test reaches the computer's port folder, its units or a daemon of
// another installation, whatever the environment it was started from. A
// test that needs another value passes its own entry to the program, or
// sets it for a scope with EnvironmentScope.
const std::string& hermeticFolder();

// Sets (or, with a null value, removes) an environment variable for a scope
// and puts the old value back.
class EnvironmentScope {
public:
    EnvironmentScope(const char* name, const char* value);
    ~EnvironmentScope();
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Where a TempDir is made: under $TMPDIR (else /tmp); or, for a test that
// lets another local user (runuser nobody) into its folder, under /tmp when
// $TMPDIR lies under a folder others may not enter.
enum class TempPlace { TMPDIR, OTHERS_MAY_ENTER };

// The first folder on the way to `path` (from / down, `path` included) that
// others may not enter (no search right for them); "" when there is none.
std::string folderOthersCannotEnter(const std::string& path);

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "krels3test", TempPlace place = TempPlace::TMPDIR);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status 0..255, or -1 when the program did not exit
    std::string out;
    std::string err;
};

// Runs a program with an argument vector (no shell), optional extra
// environment entries "NAME=value" (each replacing an inherited entry of
// that name) and standard input text.
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {},
                     const std::string& input = "");

// Starts a program in the background with its standard output and error
// going to the files named (no shell): its process id, or 0.
int startProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& outPath, const std::string& errPath);
// Waits for a program started so: its exit status 0..255, 128 + the signal
// that ended it, or -1 when it did not end within the time (it is then
// killed and collected).
int waitProgram(int pid, int timeoutMs);

// Polls the condition every 100 ms for up to `seconds`: true once it holds.
bool waitFor(const std::function<bool()>& condition, int seconds);

// Copies the built program (krels3, krels3_scheduler, ...) into a folder so
// that it takes that folder as its install folder. Returns the copy's path.
// The copy is a hard link to the build's program, shared by every test: it
// is replaced (installed again, or renamed over), never written through.
// Where no link can be made (the folder on another mount) it is a copy
// (copyProgram).
std::string installProgram(const std::string& folder, const std::string& program = "krels3");

// Copies a program to a new file `target` (mode 0755): true when whole.
// While it writes no program is spawned (spawnProgram), so that no child
// of another thread holds the copy open for writing, which would make
// running it fail with "Text file busy" for as long as that child lives.
bool copyProgram(const std::string& source, const std::string& target);

// posix_spawn, as every spawn of a test goes: never while copyProgram
// writes. glibc's posix_spawn returns once the child has run the program
// (or failed to), so no child that could hold a copy's descriptor is left
// between its fork and its exec when a copy starts. 0 or the error number.
int spawnProgram(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, char* const argv[],
                 char* const envp[]);

// Makes `folder` a complete installation of the engine: the program, a
// settings file (the lines given are appended to a small default that keeps
// the local vault in <folder>/vault and every server address on loopback:
// the public-address page, the registration hosts and the download server
// are a port nothing answers on) and a key chain with an identity. Returns
// the program's path.
std::string makeInstallation(const std::string& folder, const std::string& settings = "");

// A recording xdg-open first on the PATH of the runs given this entry:
// nothing a run starts reaches a browser; what it would open is appended,
// one argument a line, to <dir>/opened.
std::vector<std::string> recordingBrowser(const TempDir& dir);

// The GUI port the daemon of the installation in `folder` remembers (TCPPort
// of its prefs), for a daemon a test starts: one that remembers none first
// seeks a free port from the default 3443 upwards, and so reaches whatever
// serves there on this computer. A port of 0 takes a free loopback port.
// Returns the port written.
int rememberDaemonPort(const std::string& folder, int port = 0);

// A TCP listener on 127.0.0.1: on `port`, or on one the kernel picks (0).
// port() is 0 when it could not bind (the port is taken).
class LoopbackListener {
public:
    explicit LoopbackListener(int port = 0);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};
// A loopback port that nothing listens on now.
int freeLoopbackPort();
// True when something accepts a connection on 127.0.0.1 at the port.
bool loopbackPortAccepts(int port);

// Sets the time zone (TZ) for a scope and puts the old one back.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone);
    ~TimeZoneScope();
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// Polls the condition every 100 ms: true once it holds, false when it
// still does not after `seconds`.
bool waitUntil(const std::function<bool()>& condition, int seconds);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

// What the run logs in a logs folder gained since the last call (one log
// per run, named by its start's second, so a run may add to a log file
// another began).
class NewLogLines {
public:
    explicit NewLogLines(std::string folder) : folder_(std::move(folder)) {}
    std::string read();

private:
    std::string folder_;
    std::map<std::string, size_t> seen_;
};

// The argument vectors that the daemon's stand-in engine recorded in the
// file (a count, then one word a line, per run), in order.
std::vector<std::vector<std::string>> readEngineCalls(const std::string& path);

// A calendar time in UTC, to the nanosecond.
struct UtcTime {
    int year, month, day, hour, minute, second;
    long nanoseconds;
};
// Sets the modify time of the path itself (a link is not followed) to the
// UTC time, leaving its access time; true when it was set.
bool setModifyTime(const std::string& path, const UtcTime& when);

// n bytes drawn from rng: content that neither compresses nor repeats.
std::string randomBytes(std::mt19937_64& rng, size_t n);

// The names of the block objects stored in a local vault folder.
std::set<std::string> blockObjectNames(const std::string& vault);

}  // namespace testsupport
