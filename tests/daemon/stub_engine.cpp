// A stand-in for the engine in the daemon's tests. Installed as
// <install>/krels3, it appends its argument vector to <install>/engine_calls
// (the count, then one word a line), keeps what a "-pwe -" run reads from
// standard input in <install>/engine_stdin, and prints the canned output
// <install>/canned/<option without its dash>; a file of that name ending in
// ".bytes" holds a count of bytes to print instead, and one ending in
// ".status" the status it exits with (0 without one). With
// <install>/record_state present it writes its signal mask, ignored signals
// and open descriptors to <install>/engine_state. "-sleep" waits a minute;
// <install>/canned/<option>.then_sleep makes it go on for that many seconds
// after its output.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string installFolder() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe = n > 0 ? std::string(path, (size_t)n) : "./krels3";
    return exe.substr(0, exe.rfind('/'));
}

std::string readAll(std::istream& in) {
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void recordState(const std::string& folder) {
    // The descriptors first, before this function opens any of its own.
    std::string fds = "fds:";
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (struct dirent* e = readdir(dir))
            if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(dir)) fds += std::string(" ") + e->d_name;
        closedir(dir);
    }
    std::ofstream state(folder + "/engine_state");
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) state << line << "\n";
    state << fds << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder = installFolder();
    {
        std::ofstream calls(folder + "/engine_calls", std::ios::app);
        calls << argc - 1 << "\n";
        for (int i = 1; i < argc; i++) calls << argv[i] << "\n";
    }
    std::string option = argc > 1 ? argv[1] : "";
    if (access((folder + "/record_state").c_str(), F_OK) == 0) recordState(folder);
    if (option == "-pwe" && argc > 2 && strcmp(argv[2], "-") == 0) {
        std::ofstream input(folder + "/engine_stdin");
        input << readAll(std::cin);
    }
    if (option == "-sleep") {
        sleep(60);
        return 0;
    }
    std::string name = option.empty() ? "none" : option.substr(option[0] == '-' ? 1 : 0);
    std::ifstream bytes(folder + "/canned/" + name + ".bytes");
    long count = 0;
    if (bytes >> count) {
        std::string block(4096, 'x');
        for (long done = 0; done < count; done += (long)block.size())
            fwrite(block.data(), 1, (size_t)std::min<long>((long)block.size(), count - done), stdout);
        return 0;
    }
    std::ifstream canned(folder + "/canned/" + name);
    std::cout << readAll(canned);
    // A run that goes on after what it printed (a backup after its start):
    // <install>/canned/<option>.then_sleep holds the seconds it goes on for.
    std::ifstream goesOn(folder + "/canned/" + name + ".then_sleep");
    int seconds = 0;
    if (goesOn >> seconds) {
        std::cout.flush();
        sleep((unsigned)seconds);
        std::cout << "went on for " << seconds << " seconds\n";
    }
    std::cout.flush();
    std::ifstream exitStatus(folder + "/canned/" + name + ".status");
    int status = 0;
    return exitStatus >> status ? status : 0;
}
