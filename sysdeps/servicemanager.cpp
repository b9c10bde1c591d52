// systemd units, or our own detached start, in place of launchd.
#include "sysdeps/servicemanager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "sysdeps/launch.h"
#include "sysdeps/proctable.h"

namespace {

const char DEFAULT_UNIT_FOLDER[] = "/etc/systemd/system";
constexpr int STOP_WAIT_MS = 15000;  // for the service to end on SIGTERM
constexpr int KILL_WAIT_MS = 5000;   // and on SIGKILL
constexpr int STOP_WAIT_STEP_MS = 100;

std::string environmentText(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

bool isFolder(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool systemdIsProcessOne() {
    std::ifstream comm("/proc/1/comm");
    std::string name;
    std::getline(comm, name);
    return name == "systemd" && isFolder("/run/systemd/system");
}

// A file replaced whole: a temporary name in the same folder, flushed and
// renamed over the old one.
int writeFileWhole(const std::string& path, const std::string& text, mode_t mode) {
    std::string temporary = path + ".tmp" + std::to_string((long)getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    size_t done = 0;
    int err = 0;
    while (done < text.size() && err == 0) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) err = n < 0 ? errno : ENOSPC;
        else done += (size_t)n;
    }
    if (err == 0 && fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temporary.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) unlink(temporary.c_str());
    return err;
}

// systemd's own quoting of one ExecStart word: double quotes around it,
// backslash and quote escaped, and its specifier and variable signs doubled.
std::string unitWord(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

std::string unitName(const ServiceDefinition& service) {
    return service.label + ".service";
}

int openNullDevice() {
    return open("/dev/null", O_RDWR | O_CLOEXEC);
}

// systemctl's exit status; a start that failed gives its error number.
int runSystemctl(const std::vector<std::string>& words) {
    std::string program = environmentText("KRELS3_SYSTEMCTL");
    if (program.empty()) program = "systemctl";
    SpawnRequest request;
    request.path = program;
    request.searchPath = program.find('/') == std::string::npos;
    request.argv.push_back(program);
    request.argv.insert(request.argv.end(), words.begin(), words.end());
    int null = openNullDevice();
    request.stdinFd = null;
    pid_t pid = 0;
    int rc = spawnProgram(request, &pid);
    if (null >= 0) close(null);
    if (rc != 0) return rc;
    int status = waitForChild(pid);
    return status < 0 ? ECHILD : status;
}

// ---- systemd ----------------------------------------------------------------

bool systemdIsInstalled(const ServiceDefinition& service) {
    struct stat st;
    return lstat(serviceUnitPath(service).c_str(), &st) == 0;
}

int systemdInstall(const ServiceDefinition& service) {
    return writeFileWhole(serviceUnitPath(service), serviceUnitText(service), 0644);
}

int systemdLoad(const ServiceDefinition& service) {
    int rc = runSystemctl({"daemon-reload"});
    if (rc == 0) rc = runSystemctl({"enable", unitName(service)});
    if (rc == 0) rc = runSystemctl({"start", unitName(service)});
    return rc;
}

int systemdUnload(const ServiceDefinition& service) {
    return runSystemctl({"stop", unitName(service)});
}

int systemdRemove(const ServiceDefinition& service) {
    int stopped = systemdUnload(service);
    int disabled = runSystemctl({"disable", unitName(service)});
    return stopped != 0 ? stopped : disabled;
}

// ---- Our own start ------------------------------------------------------------

std::string canonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool processRuns(pid_t pid, const std::string& executable) {
    return pid > 0 && processExecutable(pid) == executable;
}

bool ownIsInstalled(const ServiceDefinition&) {
    return true;  // nothing to write: the definition is the executable itself
}

int ownInstall(const ServiceDefinition&) {
    return 0;
}

int ownLoad(const ServiceDefinition& service) {
    if (recordedServicePid(service) != 0) return 0;
    SpawnRequest request;
    request.path = service.executable;
    request.argv = {service.executable, "-r"};
    int null = openNullDevice();
    request.stdinFd = request.stdoutFd = request.stderrFd = null;
    pid_t pid = 0;
    int rc = spawnDetached(request, &pid);
    if (null >= 0) close(null);
    if (rc != 0) return rc;
    return writeFileWhole(service.pidFile, std::to_string((long)pid), 0600);
}

// A handle that becomes readable once every thread of the process has
// ended, and with them its open files; -1 where the kernel has none.
int openProcessHandle(pid_t pid) {
#ifdef SYS_pidfd_open
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

// True once the process has ended, waiting at most waitMs. Its executable
// link goes as soon as its first thread lets go of its memory, while the
// other threads may still hold its sockets: the handle says when the last
// one has ended. Without a handle, the link is all there is.
bool processEnded(pid_t pid, int handle, const std::string& executable, int waitMs) {
    if (handle < 0) {
        for (int waited = 0; waited < waitMs && processRuns(pid, executable); waited += STOP_WAIT_STEP_MS)
            usleep(STOP_WAIT_STEP_MS * 1000);
        return !processRuns(pid, executable);
    }
    struct pollfd ended = {handle, POLLIN, 0};
    int rc;
    do rc = poll(&ended, 1, waitMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Ends the recorded service and returns once its process has let go of
// everything it held (the GUI's port above all: a start that follows at
// once must be able to listen there). 0, or the error number of a SIGTERM
// that could not be sent.
int endServiceProcess(pid_t pid, const std::string& executable) {
    int handle = openProcessHandle(pid);
    int rc = 0;
    if (kill(pid, SIGTERM) != 0) {
        rc = errno == ESRCH ? 0 : errno;
    } else if (!processEnded(pid, handle, executable, STOP_WAIT_MS)) {
        kill(pid, SIGKILL);
        processEnded(pid, handle, executable, KILL_WAIT_MS);
    }
    if (handle >= 0) close(handle);
    return rc;
}

int ownUnload(const ServiceDefinition& service) {
    pid_t pid = (pid_t)recordedServicePid(service);
    if (pid != 0) {
        int rc = endServiceProcess(pid, canonicalPath(service.executable));
        if (rc != 0) return rc;
    }
    if (unlink(service.pidFile.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

int ownRemove(const ServiceDefinition& service) {
    return ownUnload(service);
}

const ServiceManagerOps systemdOps = {"systemd", systemdIsInstalled, systemdInstall,
                                      systemdLoad, systemdUnload,      systemdRemove};
const ServiceManagerOps ownOps = {"own", ownIsInstalled, ownInstall, ownLoad, ownUnload, ownRemove};

}  // namespace

const ServiceManagerOps* systemdServiceManager() {
    return &systemdOps;
}

const ServiceManagerOps* ownServiceManager() {
    return &ownOps;
}

const ServiceManagerOps* platformServiceManager() {
    std::string chosen = environmentText("KRELS3_SERVICE_MANAGER");
    if (chosen == "systemd") return &systemdOps;
    if (chosen == "own") return &ownOps;
    return systemdIsProcessOne() ? &systemdOps : &ownOps;
}

std::string serviceUnitPath(const ServiceDefinition& service) {
    std::string folder = environmentText("KRELS3_UNIT_FOLDER");
    if (folder.empty()) folder = DEFAULT_UNIT_FOLDER;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/" + unitName(service);
}

std::string serviceUnitText(const ServiceDefinition& service) {
    std::ostringstream unit;
    unit << "[Unit]\n"
         << "Description=" << service.description << "\n"
         << "After=network-online.target\n"
         << "Wants=network-online.target\n"
         << "\n"
         << "[Service]\n"
         << "Type=simple\n"
         << "ExecStart=" << unitWord(service.executable) << " -r\n"
         << "Restart=always\n"
         << "RestartSec=10\n"
         << "KillMode=process\n"
         << "\n"
         << "[Install]\n"
         << "WantedBy=multi-user.target\n";
    return unit.str();
}

int recordedServicePid(const ServiceDefinition& service) {
    std::ifstream file(service.pidFile);
    long pid = 0;
    if (!(file >> pid) || pid <= 0 || pid > INT_MAX) return 0;
    return processRuns((pid_t)pid, canonicalPath(service.executable)) ? (int)pid : 0;
}
