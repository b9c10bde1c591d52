// Stand-ins for the services of the subsystems that are being built beside
// the engine. None of them has threads or caches yet, so there is nothing
// to close or clear.
#include "engine/pending_services.h"

void close_post_threads(bool wait) {
    (void)wait;
}

void close_winsvc_threads(bool freeRecords) {
    (void)freeRecords;
}
