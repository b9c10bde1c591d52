// Stage percentages of long file transformations (compressing, encrypting,
// decrypting, decompressing). The status writers, which live above this
// folder, register themselves at start-up; until then reports go nowhere.
#pragma once

using StageHook = void (*)(const char* stage, int percent);

void setBackupStageHook(StageHook hook);   // status_backup_stage
void setRestoreStageHook(StageHook hook);  // status_restore_stage

void reportBackupStage(const char* stage, int percent);
void reportRestoreStage(const char* stage, int percent);
