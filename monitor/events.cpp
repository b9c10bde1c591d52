// The monitor's run: audit records become process, file and network events,
// counted in ostrel.db and printed one line each.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/platform.h"
#include "foundation/text.h"
#include "monitor/monitor.h"
#include "monitor/monitor_int.h"
#include "sysdeps/auditsource.h"
#include "sysdeps/proctable.h"

namespace {

// KIND_NONE events are dropped by handleRecord, while the other three kinds each have their own
// handler.
enum EventKind { KIND_NONE = 0, KIND_PROCESS = 1, KIND_FILE = 2, KIND_NETWORK = 3 };

constexpr int FORK_EVENT = 2;
constexpr int RENAME_EVENT = 42;
constexpr int RENAMEAT_EVENT = 282;
constexpr int POSIX_SPAWN_EVENT = 43190;
// The comparison is strict: an event 4 after the held one is a repeat, one 5 after it is recorded.
constexpr int64_t REPEAT_SECONDS = 5;
constexpr time_t CAPTURE_INTERVAL = 60;
constexpr auto FIRST_BACKOFF = std::chrono::milliseconds(100);
constexpr auto LONGEST_BACKOFF = std::chrono::milliseconds(5000);

// The tag heads a printed line, and the op becomes part of the key under which file and network
// events are counted. Both ends of the range belong to it.
struct EventClass {
    int first, last;  // a range of event numbers
    const char* tag;
    const char* op;
    EventKind kind;
};

// The ranges do not overlap, so the order of rows does not matter. A row with KIND_NONE gives a
// number its tag but keeps it from being handled: 72 is found as a read and then dropped. The tags
// are padded to one width so that the printed lines align.
const EventClass EVENT_CLASSES[] = {
    {2, 2, "^ PROC_FORK  ", "", KIND_PROCESS},
    {7, 7, "^ PROC_EXEC  ", "", KIND_PROCESS},
    {23, 23, "^ PROC_EXECVE", "", KIND_PROCESS},
    {43190, 43190, "^ PROC_SPAWN ", "", KIND_PROCESS},
    {1, 1, "^ PROC_EXIT  ", "", KIND_NONE},
    {6, 6, "@ FILE_DELETE", "del", KIND_FILE},
    {43, 44, "@ FILE_MODIFY", "mod", KIND_FILE},
    {274, 279, "@ FILE_MODIFY", "mod", KIND_FILE},
    {42, 42, "@ FILE_RENAME", "ren", KIND_FILE},
    {282, 282, "@ FILE_RENAME", "ren", KIND_FILE},
    {22, 22, "@ FILE_READ  ", "read", KIND_NONE},
    {72, 75, "@ FILE_READ  ", "read", KIND_NONE},
    {112, 112, "@ FILE_READ  ", "read", KIND_NONE},
    {270, 273, "@ FILE_READ  ", "read", KIND_NONE},
    {47, 47, "@ FILE_MKDIR ", "mod", KIND_NONE},
    {43148, 43148, "@ FILE_MKDIR ", "mod", KIND_NONE},
    {48, 48, "@ FILE_DELDIR", "del", KIND_NONE},
    {32, 32, "o NETW_CONN  ", "cnct", KIND_NETWORK},
    {183, 183, "o NETW_SOCKET", "cnct", KIND_NETWORK},
    {184, 184, "> NETW_SENDTO", "send", KIND_NETWORK},
    {185, 185, "> NETW_PIPE  ", "pipe", KIND_NETWORK},
    {186, 186, "o NETW_SOCKPR", "pair", KIND_NETWORK},
    {187, 187, "> NETW_SEND  ", "send", KIND_NETWORK},
    {188, 188, "> NETW_SENDMG", "send", KIND_NETWORK},
    {189, 189, "< NETW_RECV  ", "recv", KIND_NETWORK},
    {190, 190, "< NETW_RECVMG", "recv", KIND_NETWORK},
    {191, 191, "< NETW_RECVFR", "recv", KIND_NETWORK},
};
// Events the trail names but the monitor does not record: "@ ???????????".
const int UNRECORDED_EVENTS[] = {15, 30, 31, 33, 158, 280, 281, 284, 286, 43014, 43021, 43048, 43050, 43127, 43191};
const EventClass UNRECORDED = {0, 0, "@ ???????????", "???", KIND_NONE};
const EventClass IGNORED = {0, 0, "IGNORE", "", KIND_NONE};

// Returns a reference to a constant that lives as long as the program, which lets an event keep a
// plain pointer to its class. UNRECORDED and IGNORED both carry KIND_NONE, so handleRecord drops
// either.
const EventClass& classify(int number) {
    for (const EventClass& c : EVENT_CLASSES)
        if (number >= c.first && number <= c.last) return c;
    if (number >= 76 && number <= 83) return UNRECORDED;
    if (number >= 213 && number <= 215) return UNRECORDED;
    for (int n : UNRECORDED_EVENTS)
        if (n == number) return UNRECORDED;
    return IGNORED;
}

struct MonitorEvent {
    int number = 0;
    int64_t time = 0;
    pid_t pid = -1, parentPid = -1;
    uid_t effectiveUid = 0;
    std::string path, argument0, cmd;
    std::string renamedTo;  // the new name of a rename
    const EventClass* cls = &IGNORED;
    // Kept apart from cls->kind because completeMissingPath may turn a file event into a process
    // event while its class, and so its tag, stays.
    EventKind kind = KIND_NONE;
    std::string peer;
    uint16_t port = 0;
    ProcessInfo process;
    bool valid = false;  // a previous event is held
};

// What the run remembers between records.
struct RunState {
    // One held event per kind, so a file event between two equal process events does not hide the
    // repeat. The fingerprint workers do not touch this state, and it has no lock.
    MonitorEvent lastProcess, lastFile, lastNetwork;
    // The child and parent of a remembered fork, used by completeMissingPath to name the parent of
    // a later event.
    pid_t forkChild = -1, forkParent = -1;
    pid_t self = 0;
};

RunState run;
// Set from the signal handler and polled by readEvents and pauseFor.
std::atomic<bool> stopRequested{false};

// Does nothing beyond the atomic store, since printing or taking a lock is not allowed inside a
// signal handler.
void onStopSignal(int) {
    stopRequested.store(true);
}

// A family other than AF_INET is tried as IPv6 first and as IPv4 if that fails. The text starts
// empty, so a failed conversion yields an empty peer.
std::string addressText(const AuditRecord& r) {
    char text[INET6_ADDRSTRLEN] = "";
    if (r.addressFamily == AF_INET) {
        inet_ntop(AF_INET, r.address, text, sizeof text);
    } else if (!inet_ntop(AF_INET6, r.address, text, sizeof text)) {
        inet_ntop(AF_INET, r.address, text, sizeof text);
    }
    return text;
}

bool isRename(int number) {
    return number == RENAME_EVENT || number == RENAMEAT_EVENT;
}

// A space is added once there is text before it, so {"", "a"} gives "a" while {"a", "", "b"} keeps
// two spaces.
std::string joinArguments(const std::vector<std::string>& args) {
    std::string joined;
    for (const std::string& arg : args) {
        if (!joined.empty()) joined += ' ';
        joined += arg;
        // Stops copying once the limit is reached; the cut after the loop removes what the last
        // argument added beyond it.
        if (joined.size() >= MONITOR_EXEC_ARGS_LIMIT) break;
    }
    if (joined.size() > MONITOR_EXEC_ARGS_LIMIT) joined.resize(MONITOR_EXEC_ARGS_LIMIT);
    return joined;
}

// The event as the record's tokens build it.
MonitorEvent eventOf(const AuditRecord& r) {
    MonitorEvent e;
    e.number = r.event;
    e.time = r.time;
    bool fork = r.event == FORK_EVENT, spawn = r.event == POSIX_SPAWN_EVENT;
    // For a fork or spawn the argument is taken as the child's pid, and the subject below then
    // becomes the parent.
    if (r.hasArgument && (fork || spawn)) {
        e.pid = (pid_t)r.argument;
        if (fork) e.path = ProcessPathOf(e.pid);
    }
    if (r.hasSubject) {
        if (fork) {
            // A spawn record without an argument falls to the next branch: the subject is taken as
            // the process itself and its parent is looked up.
            e.parentPid = r.pid;
        } else if (spawn && e.pid == -1) {
            e.pid = r.pid;
            e.parentPid = ParentPidOf(e.pid);
        } else if (spawn) {
            e.parentPid = r.pid;
        } else {
            e.pid = r.pid;
            // The parent named in the record is preferred, because a live lookup depends on the
            // process still being there.
            e.parentPid = r.parentPid > 0 ? r.parentPid : ParentPidOf(e.pid);
        }
        e.effectiveUid = r.effectiveUid;
    }
    if (isRename(r.event)) {
        // The first path is the old name and the last one the new name. With a single path
        // renamedTo stays empty.
        if (!r.paths.empty()) e.path = r.paths[0];
        if (r.paths.size() > 1) e.renamedTo = r.paths.back();
    } else if (!r.paths.empty()) {
        e.path = r.paths.back();
    }
    e.path.resize(std::min(e.path.size(), MONITOR_PATH_LIMIT));
    if (r.hasExecArgs) {
        e.cmd = joinArguments(r.execArgs);
        // Kept as a substitute path for completeMissingPath.
        if (!r.execArgs.empty()) e.argument0 = r.execArgs[0];
    }
    if (r.addressFamily) {
        e.peer = addressText(r);
        e.port = r.port;
    }
    e.cls = &classify(e.number);
    e.kind = e.cls->kind;
    return e;
}

// A process or file event without a path is the process's own event.
void completeMissingPath(MonitorEvent* e) {
    if (!e->path.empty()) return;
    e->path = ProcessPathOf(e->pid);
    // A network event keeps its kind and takes the program's path, which countNetEvent's key is
    // later built from.
    if (e->kind == KIND_NETWORK) return;
    e->kind = KIND_PROCESS;
    // When no path can be read, or it lies under /dev/, the first argument of the exec stands in
    // for the program.
    if (e->path.empty() || e->path.compare(0, 5, "/dev/") == 0) e->path = e->argument0;
    if (e->number == FORK_EVENT) {
        // Remembers the pair so that a later event of this child, arriving with no path and a
        // parent of -1, can still name its parent.
        run.forkChild = e->pid;
        run.forkParent = e->parentPid;
    } else if (e->parentPid == -1 && run.forkChild == e->pid) {
        e->parentPid = run.forkParent;
    }
}

bool isRepeat(const MonitorEvent& last, const MonitorEvent& e) {
    // The held event is not refreshed by a dropped repeat, so a steady stream is thinned and not
    // silenced: of equal events at 0, 1, 2, 3, 4 and 5, those at 0 and 5 are recorded.
    return last.valid && last.pid == e.pid && last.path == e.path && e.time - last.time < REPEAT_SECONDS;
}

// Records the acting process while it runs; a process already gone keeps
// processID -1 and its events are still counted. The path of a file event
// is the file's, not the program's, and only an exec carries the arguments:
// the rest comes from the process itself, so that all events of a process
// name the same Processes row.
void examineProcess(MonitorEvent* e, MonitorDb* db, const char* goneLine) {
    std::string program = e->kind == KIND_PROCESS ? e->path : ProcessPathOf(e->pid);
    std::string cmd = e->cmd.empty() ? processCommandLine(e->pid, MONITOR_CMD_LIMIT) : e->cmd;
    if (FillProcessInfo(e->pid, program, cmd, &e->process)) {
        // Waits until at most 10 fingerprints are outstanding, so a burst of new programs slows
        // the reader down and does not pile up work.
        StartFingerprint(e->process.executable, db, 10);
        // Sets process.processID, which handleFileEvent needs for its count key; the count must
        // therefore come after examineProcess.
        RecordProcess(&e->process, db);
    } else {
        printf("%s\n", goneLine);
    }
}

void handleProcessEvent(MonitorEvent& e, MonitorDb* db, const std::string& now) {
    // Checked before the costly process lookups. The event number must match too, so an exec right
    // after a fork with the same pid and path is not lost.
    if (isRepeat(run.lastProcess, e) && run.lastProcess.number == e.number) return;
    examineProcess(&e, db, "FIXME-1 - this shouldnt happen");
    printf("%s %s", e.cls->tag, now.c_str());
    printf(" pid[%5d] proc[%s] ppid[%5d] uid[%3d] cmd[%s]\n", (int)e.pid, loggedName(e.path).c_str(), (int)e.parentPid,
           (int)e.effectiveUid, loggedName(e.cmd).c_str());
    run.lastProcess = e;
    run.lastProcess.valid = true;
}

// The count is read and written back under one lock, so no increment is lost between threads. A
// missing row, a count of zero or a failed lookup leads to the insert.
void countFileEvent(const MonitorFileEventKey& key, int64_t fileID, MonitorDb* db) {
    std::lock_guard<std::mutex> lock(monitorLocks.fileEvents);
    std::string failed;
    int64_t num = 0;
    int rc = findMonitorFileEvents(db, key, &num, &failed);
    if (isLookupFailure(rc)) printf("ERROR-PH-1 %d QUERY [%s]\n", rc, loggedName(failed).c_str());
    if (rc == FOUND_ROW && num > 0) {
        rc = updateMonitorFileEvents(db, key, fileID, num + 1, &failed);
        if (rc != 0) printf("ERROR-PH-3 %d UPDATE [%s]\n", rc, loggedName(failed).c_str());
    } else {
        rc = insertMonitorFileEvent(db, key, fileID, &failed);
        if (rc != 0) printf("ERROR-PH-2 %d INSERT [%s]\n", rc, loggedName(failed).c_str());
    }
}

// The file a file event changed: a rename's new name, else the path the
// call named.
void handleFileEvent(MonitorEvent& e, MonitorDb* db, const std::string& now) {
    if (isRepeat(run.lastFile, e)) return;
    examineProcess(&e, db, "FIXME-3 - this shouldnt happen");
    FileRecord file;
    // The inode facts are read here, before the job is queued, so the worker records the file as
    // it was at this moment. Passing false keeps it from being hashed or checked for a signature.
    MakeFileRecord(&file, isRename(e.number) ? e.renamedTo : e.path, false);
    countFileEvent({e.process.processID, e.cls->op}, file.fileID, db);
    // A limit of 0 waits for room in the queue alone, so file events are held up far later than
    // program fingerprints are.
    StartFingerprint(file, db, 0);
    printf("%s %s", e.cls->tag, now.c_str());
    printf(" pid[%5d] proc[%s] file[%s] path[%s] uid[%3d] type[%d]\n", (int)e.pid, loggedName(e.process.name).c_str(),
           loggedName(file.path).c_str(), loggedName(e.path).c_str(), (int)e.effectiveUid, e.number);
    run.lastFile = e;
    run.lastFile.valid = true;
}

// Returns an empty string when the text is no address or has no name. The storage is large enough
// for either address form, and the family is set once the text has parsed as that form.
std::string reverseName(const std::string& address) {
    sockaddr_storage storage = {};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
    } else {
        return std::string();
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail when there is no name; without it the numeric address would
    // come back as if it were one.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return std::string();
    return host;
}

// A first connection of the kind is recorded with the peer's reverse name.
void countNetEvent(const MonitorNetEventKey& key, MonitorDb* db) {
    std::lock_guard<std::mutex> lock(monitorLocks.netEvents);
    std::string failed;
    int64_t num = 0;
    int rc = findMonitorNetEvents(db, key, &num, &failed);
    if (isLookupFailure(rc)) printf("ERROR-PN-1 %d QUERY [%s]\n", rc, loggedName(failed).c_str());
    if (rc == FOUND_ROW && num > 0) {
        rc = updateMonitorNetEvents(db, key, num + 1, &failed);
        if (rc != 0) printf("ERROR-PH-3 %d UPDATE [%s]\n", rc, loggedName(failed).c_str());
    } else {
        // The reverse lookup may wait on the resolver, so it is made for a new row and not for
        // each further connection.
        rc = insertMonitorNetEvent(db, key, reverseName(key.ip), &failed);
        if (rc != 0) printf("ERROR-PH-2 %d INSERT [%s]\n", rc, loggedName(failed).c_str());
    }
}

void handleNetworkEvent(MonitorEvent& e, MonitorDb* db) {
    // Port 0 is the default, so this also drops network events whose record held no address.
    if (e.port == 0) return;
    const MonitorEvent& last = run.lastNetwork;
    if (isRepeat(last, e) && last.port == e.port && last.peer == e.peer) return;
    examineProcess(&e, db, "FIXME-2 - this shouldnt happen");
    // The key holds no pid: processes of the same program share one count per op, port and peer.
    countNetEvent({IdFromText(e.path), e.cls->op, e.port, e.peer}, db);
    run.lastNetwork = e;
    run.lastNetwork.valid = true;
}

void handleRecord(const AuditRecord& record, MonitorDb* db) {
    MonitorEvent e = eventOf(record);
    if (e.kind == KIND_NONE) return;
    // The monitor's own file and network activity, and that of its direct children, would
    // otherwise produce events about itself without end.
    if (e.pid == run.self || e.parentPid == run.self) return;
    // Must come before the dispatch below, because it can change the kind.
    completeMissingPath(&e);
    std::string now = utcTimeText(time(nullptr));
    if (e.kind == KIND_PROCESS) handleProcessEvent(e, db, now);
    if (e.kind == KIND_FILE) handleFileEvent(e, db, now);
    if (e.kind == KIND_NETWORK) handleNetworkEvent(e, db);
    fflush(stdout);
}

// Sleeps in short steps so that a stop request is seen.
void pauseFor(std::chrono::milliseconds pause) {
    // The steady clock keeps a change of system time from stretching the pause. A stop request is
    // noticed within about 50 ms.
    auto until = std::chrono::steady_clock::now() + pause;
    while (!stopRequested.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Installs the handlers for its lifetime and puts the earlier ones back at the end, so it has to
// outlive the read loop.
struct StopSignals {
    struct sigaction previous[3];
    const int numbers[3] = {SIGTERM, SIGINT, SIGHUP};

    StopSignals() {
        struct sigaction action = {};
        action.sa_handler = onStopSignal;  // no SA_RESTART: a blocked read returns
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < 3; i++) sigaction(numbers[i], &action, &previous[i]);
    }
    ~StopSignals() {
        for (int i = 0; i < 3; i++) sigaction(numbers[i], &previous[i], nullptr);
    }
};

int openSource(AuditSource* source) {
    std::string error;
    const char* replay = getenv(MONITOR_REPLAY_VARIABLE);
    // A replay variable that is set but empty counts as unset and opens the live source.
    int rc = replay && *replay ? openReplayAuditSource(source, replay, &error)
                               : openLiveAuditSource(source, &error);
    if (rc != 0) fprintf(stderr, "ERROR: no audit source: %s\n", error.c_str());
    return rc;
}

std::string databasePath() {
    std::string name, folder;
    installNameAndFolder(&name, &folder);
    return folder + "/ostrel.db";
}

// Reads and records until the source ends or a stop is asked for. A failed
// read is not retried at once: the pause doubles up to five seconds.
void readEvents(AuditSource* source, MonitorDb* db) {
    // RunProcessMonitor has just made a capture, so the interval starts from now.
    time_t lastCapture = time(nullptr);
    auto backoff = FIRST_BACKOFF;
    bool failing = false;
    while (!stopRequested.load()) {
        // Tested before each read. A quiet source returns with EAGAIN and control comes back here,
        // so captures go on without events.
        if (time(nullptr) - lastCapture > CAPTURE_INTERVAL) {
            CaptureSystemState(db);
            lastCapture = time(nullptr);
        }
        AuditRecord record;
        int rc = source->read(source->state, &record);
        // Zero is the end of the source and finishes the run normally.
        if (rc == 0) break;
        if (rc < 0 && errno == EAGAIN) continue;  // a quiet second
        if (rc < 0) {
            // Printed for the first failure in a row; a successful read clears the flag, so the
            // next failure is reported again.
            if (!failing) fprintf(stderr, "ERROR: reading the audit trail failed: %s\n", strerror(errno));
            failing = true;
            pauseFor(backoff);
            // The pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms until a read
            // succeeds.
            backoff = std::min(backoff * 2, LONGEST_BACKOFF);
            continue;
        }
        failing = false;
        backoff = FIRST_BACKOFF;
        handleRecord(record, db);
    }
}

}  // namespace

void InitMonitorMutexes() {
    run = RunState();
    stopRequested.store(false);
    resetCaptureClock();
}

void DestroyMonitorMutexes() {
    StopFingerprintWorkers();
}

int RunProcessMonitor() {
    if (geteuid() != 0) {
        fputs("Need to run with sudo\n", stderr);
        return 1;
    }
    // handleRecord compares against this pid, so it must be set before the first record is read.
    run.self = getpid();
    printf("My process ID is %ld\n", (long)run.self);
    fflush(stdout);
    // Installed before the database is opened. A stop that arrives during the first capture is
    // then seen before the first read.
    StopSignals signals;
    std::string path = databasePath(), error;
    MonitorDb* db = OpenMonitorDatabase(path.c_str(), &error);
    if (!db) {
        fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    AuditSource source;
    if (openSource(&source) != 0) {
        CloseMonitorDatabase(db);
        return 1;
    }
    CaptureSystemState(db);
    readEvents(&source, db);
    // Queued jobs hold the db pointer, so they must finish and the workers must be joined before
    // the database is closed.
    WaitForFingerprints(0);
    StopFingerprintWorkers();
    closeAuditSource(&source);
    CloseMonitorDatabase(db);
    return 0;
}
