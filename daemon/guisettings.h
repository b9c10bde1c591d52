// The daemon's and the GUI's settings: the installation's settings and its
// identity and credentials, and nothing of an engine run. The daemon's
// global record, each request's private copy and every handler's working
// copy are of this type, so no field of it is left empty behind a
// handler's back: what the daemon and the GUI read is all here.
#pragma once

#include <functional>

#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"

struct EngineContext;

// Composed as the engine's run context composes the same two records, so
// `s.field` names the same value in both, and a function that reads only
// one record (`const EngineSettings*`) takes a GuiSettings as it stands.
struct GuiSettings : EngineSettings, EngineIdentity {};

// The one place the daemon and the GUI make an engine run context. The
// key chain and the settings load of foundation/ take the whole context;
// they read and write only the settings and the identity. (The settings
// writer takes the two records themselves: writeINI(s, s).) `work` runs on a
// context that holds a copy of `*settings` and an empty run state and no
// databases; the two records are copied back into `*settings` afterwards,
// whatever `work` returned, as if it had worked on them in place. `work`
// must not keep the context's address. Returns what `work` returned.
int with_engine_context(GuiSettings* settings, const std::function<int(EngineContext*)>& work);

// Resets the settings and the identity as freeINI resets a run context
// (defaults of the day flags, the start time and the pause windows).
void reset_gui_settings(GuiSettings* settings);
