// The daemon's and the GUI's settings: the installation's settings and its
// identity and credentials, and nothing of an engine run. The daemon's
// global record, each request's private copy and every handler's working
// copy are of this type, so no field of it is left empty behind a
// handler's back: what the daemon and the GUI read is all here.
#pragma once

#include <string>

#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"

// Composed as the engine's run context composes the same two records, so
// `s.field` names the same value in both, and the code of foundation/ that
// reads or writes the settings and the identity takes a GuiSettings as it
// stands: the key chain, the settings writer and the daemon's load take the
// two records themselves (readKeyChainFile(s, s, path), writeINI(s, s),
// readDaemonINI(s, s, ...)); a function that reads one record
// (`const EngineSettings*`) takes it alone.
struct GuiSettings : EngineSettings, EngineIdentity {
    // Why the last load did not get as far as reading the settings file
    // ("the key chain file [...] does not decrypt ..."): the record then
    // holds the defaults. Empty when the file was read (refused values
    // included: settingNotes name those).
    std::string loadProblem;
};

// Resets the settings and the identity as freeINI resets a run context
// (defaults of the day flags, the start time and the pause windows).
void reset_gui_settings(GuiSettings* settings);
