// The GUI's restore request: one run of the engine's restore command for the
// chosen files and folders, with a restore list file when there are several.
#pragma once

#include "gui/gui_int.h"

// Each answers one endpoint of the same name (see gui/dispatch.cpp).
int handle_restore_files_folders(GuiRequest* request);
