// Stand-in for the Backup progress row of the status database until the
// catalogue provides it: progress is dropped.
#include "backup/blockdiff.h"

void status_backup_progress(EngineContext*, const char*, uint64_t, uint64_t, uint64_t, uint64_t, const char*,
                            uint64_t, uint64_t, uint64_t, int64_t, const char*, int, uint64_t) {}

void status_backup_stage(const char*, int) {}
