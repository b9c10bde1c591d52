// The user's own before and after commands of a backup (the settings
// `before` and `after`), run through the system shell, which is what the
// feature is for. Their outcome is logged and never changes the run.
#pragma once

struct EngineContext;

// Runs the command text of `before` (after false) or `after` (after true)
// when it is set. Returns the shell's wait status, or -1 when nothing ran.
int runUserCommand(EngineContext* ctx, bool after);
