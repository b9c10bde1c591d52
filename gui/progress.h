// The progress panel's report of the engine's current work, from the
// newest session of status.db.
#pragma once

#include "gui/gui_int.h"

// Each answers one endpoint of the same name (see gui/dispatch.cpp).
int handle_monitor_progress(GuiRequest* request);
