// Stand-ins for the calls of engine/pending_preamble.h: the upgrade does
// nothing yet.
#include "engine/pending_preamble.h"

int upgradeClient(EngineContext*, int) {
    return 0;
}

int checkForUpgrade(EngineContext*) {
    return 0;
}
