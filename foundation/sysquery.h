// Process and system queries: the computer's description (system, host
// name, workgroup, memory, processor, boot time, public address), running
// engine processes and their figures, the stack limit, starting the daemon
// and opening files or URLs with the default application. Windows
// facilities without a counterpart here are calls that do nothing.
//
// The queries keep no state of their own (the processor figures remember
// the last sample of each process) and may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sysdeps/proctable.h"

struct EngineContext;
struct EngineSettings;

// "<sysname>_<major>_<minor>_<rest of release> : Linux_<VERSION_ID>" and the
// kernel release numbers; bits 64 on x86_64, else 32; flag 1. The text is
// left unchanged when the product version cannot be read. Returns 0.
int getOSVersion(int* major, int* minor, int* flag, std::string* destination, int* bits);

// The host name cut at its last "."; "unknown" when the host name is empty.
void getComputerName(std::string* destination);
// The SMB workgroup ("workgroup" of smb.conf's [global] section), else the
// text after the last "." of the host name, else "local".
void GetWorkgroup(std::string* destination);

// Raises the stack size limit to `megabytes` (at most 32) when it is lower.
// 0, or the system's error.
int setThreadStackSize(int logFlag, int megabytes);

// The live processes, each named by the base name of its argv[0].
// 0, or an error number.
int GetBSDProcessList(std::vector<ProcessRecord>* table);
// The base name of the process's executable; empty when it cannot be read.
std::string getProcessNameByPid(pid_t pid);
// Processes whose name equals `name` (whole, case-sensitive), this one included.
int countProcessesNamed(const char* name);
// Processes that run the program file at `executable` (compared by canonical
// path), this one included: the programs of one installation, and never
// those of another installation that carry the same name.
int countProcessesRunning(const std::string& executable);

// The first process named `name`: its id (0 when none runs), its resident
// size in bytes and its processor percentage (since the last query of the
// same process, or over its lifetime on the first). Outputs 0 when none.
pid_t getProcessUsage(const char* name, uint64_t* residentBytes, int* processorPercent);
// The processor percentage of one process, as getProcessUsage measures it.
int getProcessorPercent(pid_t pid);
// The same for the engine's own name (<name> of the running executable).
pid_t getProcessUsage(EngineContext* ctx, uint64_t* residentBytes, int* processorPercent);
pid_t findEngineProcess(EngineContext* ctx, void* unused);
// Resident size in kilobytes; the two disk figures are always 0.
pid_t getEngineProcessStats(EngineContext* ctx, uint64_t* residentKB, int* processorPercent, uint64_t* unusedRead,
                            uint64_t* unusedWrite);

// Free (available) and total RAM in MB, available and total swap in KB.
// Nothing is set when the figures cannot be read.
void getMemoryStatus(uint64_t* freeRamMB, uint64_t* totalRamMB, uint64_t* availableSwapKB, uint64_t* totalSwapKB);
// The processor's brand text (at most 511 bytes). Returns 0.
int getCpuBrand(std::string* destination);
// The boot time as local "%Y%m%d-%H%M%S"; returns its length, or 0 with the
// text unchanged when it cannot be read.
int getBootTime(std::string* destination);

// The computer's public address as the address service at `url` sees it
// (its reply carries "ip: '<address>'"), fetched with connect and total
// time-outs into a temporary reply file in `cacheFolder`; only the reply's
// first 32,767 bytes are kept, and the transfer stops there. "?.?.?.?" when the
// reply holds no address, the fetch failed or the network cannot reach the
// service (then no fetch is tried). 0; -1 or -2 when the reply file cannot
// be written or read; an error number when no reply file can be made.
int getPublicIP(std::string* destination, const char* cacheFolder, const char* url);
// The address in an address-service reply, "?.?.?.?" when it holds none.
std::string publicIPFromReply(const std::string& reply);

// Starts <install folder>/<name>_scheduler with "-s" without waiting for it.
// 0 when started, 1 (after an Error line) when missing or not started.
int startScheduler(const EngineSettings* ctx);

// Opens a path or URL with the default application (xdg-open).
void openWithDefaultApp(const char* pathOrUrl);

// No counterpart on this platform.
uint64_t getPhysicalDriveSize(const char* physicalDrive);
void writeEventLog(int type, EngineContext* ctx, const char* text);
void closeEventLog();
int BeginVSS(EngineContext* ctx, void* unused);
