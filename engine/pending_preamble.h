// Calls of the run preamble into work that is being built beside it: the
// session status, the finisher, the self-upgrade and the log archive.
// engine/pending_preamble.cpp holds small stand-ins with the same signatures
// until each lands; each group names the header it will come from.
#pragma once

struct EngineContext;

#include "catalogue/status.h"
#include "catalogue/status_rows.h"

#include "engine/finisher.h"

#include "engine/upgrade.h"

#include "restore/archives.h"
