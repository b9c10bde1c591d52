// Foundation calls that the engine uses and that are being built beside
// it: until they land, engine/pending_foundation.cpp holds small stand-ins
// with the same signatures. Each group names the header it will come from.
#pragma once

#include <string>

struct EngineContext;

// foundation/platform.h
// The running executable's base name (cut at its first "_") and folder
// (no trailing "/"); 0 on success.
int getModuleNameAndFolder(std::string* name, std::string* folder);
// Unlink every entry of the folder; sub-folders stay.
void clearFolder(const char* folder);
void emptyFolder(const char* folder);

// foundation/sysquery.h
// The number of running processes whose argv[0] base name is the name.
int countProcessesNamed(const char* name);
// Raises the process's stack limit to the megabytes (at most 32); 0 or the
// system's error.
int setThreadStackSize(int logFlag, int megabytes);

// foundation/timeutil.h
void recordStartTime();

// foundation/prefs.h
int prefsSetInt(const char* key, int value, const char* path);

// foundation/settings.h
// The settings load into the run context. The two restore texts are
// exchanged with the context's domain and computer in restore mode.
int readINI(EngineContext* ctx, int toolRun, const char* databaseFolder, std::string* restoreDomain,
            std::string* restoreComputer, int* folderProblem, int* localOff);
// Resets the run context (closes its databases, clears the logger's paths).
void freeINI(EngineContext* ctx);

// foundation/keychain.h
int readKeyChainFile(EngineContext* ctx, const char* path);
