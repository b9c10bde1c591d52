// Facts about this computer, read from Linux's own sources (stands in for
// sysctl, host_statistics64, sw_vers and SystemConfiguration).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The running executable's path (readlink of /proc/self/exe), without the
// " (deleted)" the kernel appends once the file has been replaced, as a
// self-upgrade does. Empty when it cannot be read.
std::string executablePath();

// VERSION_ID of the os-release file (quotes removed); the system's product
// version. Empty when the file or the key is missing.
std::string osProductVersion(const char* osReleasePath = "/etc/os-release");

// The value of "workgroup" in the [global] section of an smb.conf file
// (names compared without regard to case, as Samba does). Empty when the
// file, the section or the key is missing.
std::string smbWorkgroup(const char* smbConfPath = "/etc/samba/smb.conf");

// Physical memory and swap in bytes. "Available" memory is what the kernel
// can give without swapping (MemAvailable). False when nothing can be read.
struct MemoryFigures {
    uint64_t totalRam = 0, availableRam = 0, totalSwap = 0, freeSwap = 0;
};
bool readMemoryFigures(MemoryFigures* figures);

// The boot time (btime of /proc/stat); false when it cannot be read.
bool bootTime(time_t* when);

// The processor's brand text ("model name" of /proc/cpuinfo, else
// "Hardware", else empty).
std::string cpuBrandText();
