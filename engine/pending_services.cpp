// Stand-ins for the services of the subsystems that are being built beside
// the engine. The storage service has no threads yet, so there is nothing
// to close.
#include "engine/pending_services.h"

void close_winsvc_threads(bool freeRecords) {
    (void)freeRecords;
}
