// Stand-ins for the services of the subsystems that are being built beside
// the engine. None of them has threads or caches yet, so there is nothing
// to close or clear; the monitor says that it is not available.
#include "engine/pending_services.h"

#include <cstdio>

#include "foundation/phrases.h"

void InitMonitorMutexes() {}

int RunProcessMonitor() {
    printf(PHRASE_NOT_AVAILABLE, "-ostrel_pmon");
    fflush(stdout);
    return ENGINE_NOT_AVAILABLE;
}

void DestroyMonitorMutexes() {}

void close_post_threads(bool wait) {
    (void)wait;
}

void close_winsvc_threads(bool freeRecords) {
    (void)freeRecords;
}
