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

