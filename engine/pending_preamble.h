// Calls of the run preamble into work that is being built beside it: the
// session status, the finisher, the self-upgrade and the log archive.
// engine/pending_preamble.cpp holds small stand-ins with the same signatures
// until each lands; each group names the header it will come from.
#pragma once

struct EngineContext;

#include "catalogue/status.h"
#include "catalogue/status_rows.h"

#include "engine/finisher.h"

// engine/upgrade.h, reached through the run's services (upgrade), where
// engine/services.cpp puts them.
// The self-upgrade: 1 installed, 0 nothing to do (or blocked, or failed),
// -1 no working memory.
int upgradeClient(EngineContext* ctx, int force);
// Installs what a vault's upgrade folder holds for this computer.
int checkForUpgrade(EngineContext* ctx);

#include "restore/archives.h"
