// Calls of the run sequences and the finisher into work that is being built
// beside them or later: vault maintenance and history retrieval, the
// database checks and the e-mail report. engine/pending_sequences.cpp holds
// stand-ins with the same signatures until each lands; each group names
// where it will come from. The backup pass and the selection test are
// backup/backup.h's.
#pragma once

#include <cstdint>

#include "backup/backup.h"

struct EngineContext;

// Vault maintenance and history retrieval (not in this build: each stand-in
// logs so and returns what its caller must see). engine/services.cpp puts
// the first four into the run's services (vaults), through which every
// caller reaches them.
// Before a backup: inodes with missing blocks are backed up again.
int selfHealingCheck(EngineContext* ctx);
// After a backup: the local vault mirrored into the auxiliary folder.
int mirrorLocalAndAuxiliary(EngineContext* ctx);
// Validates, synchronises and (with cleanUp) cleans the vaults: 0, or the
// number of problems. *noReport 1: skip the storage report.
int syncVaults(EngineContext* ctx, int doSync, int validate, uint8_t* noReport, int cleanUp);
// syncVaults with the setting `sync` and no clean-up.
int syncVaultsPerIni(EngineContext* ctx, int validate, uint8_t* noReport);
// The computer list, restore histories, impersonation and day-folder
// removal.
#include "restore/histories.h"

// catalogue/ database checks
// The read-only consistency report of fs.db and the vault databases: 0, or
// a code.
int checkDBs(EngineContext* ctx);

// catalogue/ e-mail reports
// The end-of-run report: 0 (not configured), or the send result.
int emailSessionReport(EngineContext* ctx, int code);
