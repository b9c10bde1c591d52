// Stand-ins for the calls of engine/pending_preamble.h. The session status,
// the upgrade and the archives do nothing yet; the finisher settles the code
// and writes the closing line.
#include "engine/pending_preamble.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/settings_load.h"

namespace {

constexpr int FATAL_CODE = 911;

}  // namespace

void finishRun(EngineContext* ctx, int errors, int console, int) {
    int code = ctx->fatalFlag ? FATAL_CODE : errors != 0 ? errors : (int)(uint32_t)sessionErrorCount;
    if (sessionErrorCount == 0 && code != 0) sessionErrorCount = 1;
    if (console) {
        if (code != 0)
            printf("return code is %d; check log file for more details\n", code);
        else
            printf("return code is %d\n", code);
        fflush(stdout);
    }
    unsigned long long count = sessionErrorCount;
    if (ctx->fatalFlag)
        logMessage(nullptr, LOG_END,
                   "Exiting with %llu fatal errors (code), please contact technical support if you would like "
                   "assistance resolving the above problem(s)",
                   count);
    else if (code != 0)
        logMessage(nullptr, LOG_END,
                   "Exiting with %llu errors, please contact technical support if you would like assistance "
                   "resolving the above problem(s)",
                   count);
    else
        logMessage(nullptr, LOG_END, "Exiting with no errors (code 0)");
}

int upgradeClient(EngineContext*, int) {
    return 0;
}

int checkForUpgrade(EngineContext*) {
    return 0;
}
