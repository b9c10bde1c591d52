// Foundation calls that the engine uses and that are being built beside
// it: until they land, engine/pending_foundation.cpp holds small stand-ins
// with the same signatures. Each group names the header it will come from.
#pragma once

#include <string>

struct EngineContext;

#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/sysquery.h"
#include "foundation/timeutil.h"

// foundation/settings.h
// The settings load into the run context. The two restore texts are
// exchanged with the context's domain and computer in restore mode.
int readINI(EngineContext* ctx, int toolRun, const char* databaseFolder, std::string* restoreDomain,
            std::string* restoreComputer, int* folderProblem, int* localOff);
// Resets the run context (closes its databases, clears the logger's paths).
void freeINI(EngineContext* ctx);

// foundation/keychain.h
int readKeyChainFile(EngineContext* ctx, const char* path);
