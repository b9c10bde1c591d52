// The engine's run context: the four records it is made of (settings,
// identity and credentials, run state, open databases, each in a header of
// its own) composed, and what reads across them.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/db_handles.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/run_state.h"

// The engine's run context: one record per concern, composed. Inheriting
// the four keeps `ctx->field` valid everywhere the whole context is handed
// on; code that needs one concern only takes that record (const
// EngineSettings* where it only reads settings) and includes its header,
// and a header that only passes the context on declares it forward. The
// dispatcher owns one per run and passes it by pointer; the daemon keeps
// only the settings and the identity (GuiSettings of daemon/guisettings.h).
struct EngineContext : EngineSettings, EngineIdentity, RunState, DbHandles {};

// The effective values of the settings a run may decide against, for code
// that holds the whole context (the two-record forms are in run_state.h).
inline int localVaultNow(const EngineContext* ctx) { return localVaultNow(ctx, ctx); }
inline int rigorousSyncNow(const EngineContext* ctx) { return rigorousSyncNow(ctx, ctx); }
inline int localFirstNow(const EngineContext* ctx) { return localFirstNow(ctx, ctx); }
inline int auxiliaryNow(const EngineContext* ctx) { return auxiliaryNow(ctx, ctx); }
inline uint16_t remoteSlotsNow(const EngineContext* ctx) { return remoteSlotsNow(ctx, ctx); }

// Resets the context for a new load or at the end of a run: closes its
// databases (through the run's services: databases.closeAll), resets its
// settings and identity (resetSettingsAndIdentity of
// foundation/settings_load.h: selection lists, the logger's paths, debug
// switch and fatal flag, defaults of the day flags, the start time and the
// pause windows), then empties its run state and database handles.
void freeINI(EngineContext* ctx);

// The default daily start time: a random evening or night time (18:00 to
// 04:59) that is not within the hour up to `nowMinutes` (hour * 60 +
// minute, local time). `seed` seeds the draw.
void defaultScheduleTime(int nowMinutes, uint32_t seed, int* hour, int* minute);
