// The restore browsing endpoints: the computers whose backups can be
// restored, and their catalogues (fs.db, opened read-only) by folder, by
// file version and by search.
#pragma once

#include "gui/gui_int.h"

// Each answers one endpoint of the same name (see gui/dispatch.cpp).
int handle_file_tree_data(GuiRequest* request);
int handle_json_restore_computers(GuiRequest* request);
int handle_json_restore_tree(GuiRequest* request);
int handle_json_restore_search_tree(GuiRequest* request);
int handle_json_restore_folders(GuiRequest* request);
int handle_json_restore_search(GuiRequest* request);
int handle_json_restore_disk_image_search(GuiRequest* request);
int handle_json_restore_files(GuiRequest* request);
int handle_RestoreRefresh_Click(GuiRequest* request);
