// The user's own before and after commands of a backup (the settings
// `before` and `after`), run through the system shell, which is what the
// feature is for. Their outcome is logged and never changes the run.
#pragma once

struct DbHandles;
struct EngineSettings;
struct RunState;

// What a before or after command uses: the settings that hold the command
// texts, the databases whose status.db is saved before the command starts,
// and the run whose session rows show the stage.
struct UserCommandRun {
    const EngineSettings* settings = nullptr;
    DbHandles* databases = nullptr;
    const RunState* run = nullptr;
};

// Runs the command text of `before` (after false) or `after` (after true)
// when it is set. Returns the shell's wait status, or -1 when nothing ran.
int runUserCommand(const UserCommandRun& call, bool after);
