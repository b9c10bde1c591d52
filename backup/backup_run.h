// The run as the files below the backup pass see it.
#pragma once

#include "storage/slots.h"

struct DbHandles;
struct EngineIdentity;
struct ListedBlockNames;
struct EngineSettings;
struct RunState;

// The records of the run that the pipeline's files read: the settings, the
// identity the vaults' sends log in with and the blocks are enciphered
// under, the stop flags and the run's decisions, the open databases. The
// pass (and the selection test) fill it from their context, so every
// pointer names the same run; a copy is as good as the original.
struct BackupRun {
    const EngineSettings* settings = nullptr;
    const EngineIdentity* identity = nullptr;
    RunState* state = nullptr;
    DbHandles* dbs = nullptr;
    // The pass's listings of the block folders of stores that cannot refuse
    // a name (vaults/blockwrite.h); null outside a pass.
    ListedBlockNames* listedNames = nullptr;
};

// What a vault operation of the pass reads: its settings, identity and run.
inline VaultAccess vaultAccess(const BackupRun& run) { return VaultAccess(run.settings, run.identity, run.state); }
