// The selection endpoints: the computer's folders with the marks today's
// selection rules give them, changes to the ten selection day lists, and
// the selection file they are saved in.
#pragma once

#include "gui/gui_int.h"

// Each answers one endpoint of the same name (see gui/dispatch.cpp).
int handle_json_loadtreeViewSelections(GuiRequest* request);
int handle_folder_tree_data(GuiRequest* request);
int handle_json_change_selection(GuiRequest* request);
int handle_selection_tree_data(GuiRequest* request);
int handle_json_selections(GuiRequest* request);
int handle_create_folder(GuiRequest* request);
int handle_save_sel(GuiRequest* request);
int handle_generateSelections(GuiRequest* request);
