// Stand-ins for the services of the subsystems that are being built beside
// the engine. The portal posts have no threads yet, so there is nothing to
// close.
#include "engine/pending_services.h"

void close_post_threads(bool wait) {
    (void)wait;
}
