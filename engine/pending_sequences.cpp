// Stand-ins for the calls of engine/pending_sequences.h.
//
// Vault maintenance, history retrieval, the database checks and the
// e-mail report are not in this build: each says so, and returns 0 where its caller goes on regardless,
// or a failure where the command's own output and session must show that
// nothing was done.
#include "engine/pending_sequences.h"

#include <cstdio>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"

namespace {

#define NOT_IN_BUILD " is not available in this build"

}  // namespace

int selfHealingCheck(EngineContext*) {
    logMessage(nullptr, LOG_WARNING, "The check of the vaults for missing blocks" NOT_IN_BUILD);
    return 0;
}

int mirrorLocalAndAuxiliary(EngineContext* ctx) {
    if (ctx->dolocal && ctx->doauxiliary)
        logMessage(nullptr, LOG_WARNING, "Mirroring the local vault into the auxiliary folder" NOT_IN_BUILD);
    return 0;
}

// One problem: nothing was synchronised.
int syncVaults(EngineContext*, int, int, uint8_t*, int cleanUp) {
    logMessage(nullptr, LOG_ERROR, cleanUp ? "Vault clean-up" NOT_IN_BUILD : "Vault synchronization" NOT_IN_BUILD);
    return 1;
}

int syncVaultsPerIni(EngineContext*, int, uint8_t*) {
    logMessage(nullptr, LOG_ERROR, "Vault synchronization" NOT_IN_BUILD);
    return 1;
}

int checkDBs(EngineContext*) {
    logMessage(nullptr, LOG_ERROR, "Checking the databases" NOT_IN_BUILD);
    return ENGINE_NOT_AVAILABLE;
}

int emailSessionReport(EngineContext* ctx, int) {
    if (ctx->emaillogs) logMessage(nullptr, LOG_WARNING, "E-mail reports" NOT_IN_BUILD);
    return 0;
}
