// Calls of the run sequences and the finisher into work that is being built
// beside them or later: history retrieval.
// engine/pending_sequences.cpp holds stand-ins with the same signatures
// until each lands; each group names where it will come from. The backup pass and the selection test are
// backup/backup.h's.
#pragma once

#include <cstdint>

#include "backup/backup.h"
#include "restore/maintenance.h"

struct EngineContext;

// Vault maintenance is restore/maintenance.h's; the computer list, restore
// histories, impersonation and day-folder removal are restore/histories.h's.
#include "restore/histories.h"
