/*
 * Holds one process-wide hook for backup and one for restore, and passes each reported stage to
 * the matching one, on the reporting thread.
 */
#include "foundation/stagehook.h"

#include <atomic>

namespace {
std::atomic<StageHook> backupHook{nullptr};
std::atomic<StageHook> restoreHook{nullptr};
}  // namespace

void setBackupStageHook(StageHook hook) {
    backupHook = hook;
}

void setRestoreStageHook(StageHook hook) {
    restoreHook = hook;
}

void reportBackupStage(const char* stage, int percent) {
    // Loaded once, so the pointer tested is the one called even if another thread replaces it.
    if (StageHook hook = backupHook.load()) hook(stage, percent);
}

void reportRestoreStage(const char* stage, int percent) {
    if (StageHook hook = restoreHook.load()) hook(stage, percent);
}
