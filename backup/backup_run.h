// The run as the files below the backup pass see it.
#pragma once

struct DbHandles;
struct EngineContext;
struct EngineSettings;
struct RunState;

// The records of the run that the pipeline's files read (the settings, the
// stop flags and the run's decisions, the open databases), and the whole
// context, which they never read but hand on to the calls that take it:
// the status rows, the vaults' sends and listings, the encryption of a
// block. The pass (and the selection test) fill it from their context, so
// every pointer names the same run; a copy is as good as the original.
struct BackupRun {
    const EngineSettings* settings = nullptr;
    RunState* state = nullptr;
    DbHandles* dbs = nullptr;
    EngineContext* ctx = nullptr;
};
