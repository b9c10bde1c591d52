// Stand-ins for the calls of engine/pending_sequences.h.
//
// History retrieval is not in this build: each call says so, and returns 0
// where its caller goes on regardless, or a failure where the command's own
// output and session must show that nothing was done.
#include "engine/pending_sequences.h"

#include <cstdio>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"

namespace {

#define NOT_IN_BUILD " is not available in this build"

}  // namespace

int deleteRemoteNode(EngineContext*, int layoutKind) {
    logMessage(nullptr, LOG_WARNING, "Deleting the day folders of vault folder kind %d" NOT_IN_BUILD, layoutKind);
    return 0;
}

int retrieveHistory(EngineContext*, const char*, const char*, const char*, int) {
    logMessage(nullptr, LOG_ERROR, "Retrieving a computer's backup history" NOT_IN_BUILD);
    return ENGINE_NOT_AVAILABLE;
}

// One error: no history was fetched.
int retrieveRestoreHistories(EngineContext*) {
    logMessage(nullptr, LOG_ERROR, "Retrieving the restore histories" NOT_IN_BUILD);
    return 1;
}

int queryComputers(EngineContext*) {
    logMessage(nullptr, LOG_ERROR, "Listing the account's computers" NOT_IN_BUILD);
    printf("%d Listing the account's computers" NOT_IN_BUILD "\n", ENGINE_NOT_AVAILABLE);
    fflush(stdout);
    return ENGINE_NOT_AVAILABLE;
}
