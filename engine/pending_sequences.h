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

// History retrieval (not in this build: each stand-in logs so and returns
// what its caller must see). Vault maintenance is restore/maintenance.h's.
// Deletes the day folders 1 to 31 of the layout kind in every vault.
int deleteRemoteNode(EngineContext* ctx, int layoutKind);
// Fetches a computer's metadata and settings and puts them in place: 0, or
// an error code.
int retrieveHistory(EngineContext* ctx, const char* domain, const char* computer, const char* installFolder,
                    int flag);
// Fetches every computer's metadata into the cache: 0, or the error count.
int retrieveRestoreHistories(EngineContext* ctx);
// Prints "0" and the account's computers, or a line starting with its
// non-zero code, which it returns.
int queryComputers(EngineContext* ctx);
