// Calls of the foundation that the settings code uses and that are being
// written at the same time (protected fields, platform, system queries,
// prefs). Their stand-ins live in pending_settings.cpp; at merge this
// header gives way to foundation/aes.h, platform.h, sysquery.h and prefs.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct EngineContext;
struct ProtectedField;

// Protected fields (foundation/aes.h).
int DecryptProtectedField(const EngineContext* ctx, const ProtectedField* field, char out[512]);
int setProtectedField(const EngineContext* ctx, ProtectedField* field, const char* text);
void setKeyMaterialFiller(const std::string& filler);
void setDefaultMasterKeyChar(char c);

// Platform (foundation/platform.h).
int getModuleNameAndFolder(std::string* name, std::string* folder);
int createDirectories(const char* path);
int writeFileAtomically(const char* path, const std::string& data, mode_t mode);
int readWholeFile(const char* path, std::string* out);
bool fileExists(const char* path);
bool isDirectory(const char* path);

// System queries (foundation/sysquery.h).
int getOSVersion(int* major, int* minor, int* flag, std::string* destination, int* bits);
int getComputerName(std::string* destination);
int GetWorkgroup(std::string* destination);
int getMemoryStatus(uint64_t* freeRamMB, uint64_t* totalRamMB, uint64_t* availSwapKB,
                    uint64_t* totalSwapKB);
int getCpuBrand(std::string* destination);
int getBootTime(std::string* destination);
int getPublicIP(std::string* destination, const char* cacheFolder, const char* url);

// Prefs file (foundation/prefs.h).
int prefsSetInt(const char* key, int value, const char* path);
int prefsGetInt(const char* key, const char* path, int* value);
