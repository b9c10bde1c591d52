// Not yet served: these endpoints answer 404 until their handlers are built.
#include "gui/browse.h"

#include "gui/helpers.h"

int handle_file_tree_data(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_restore_computers(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_restore_tree(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_restore_search_tree(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_restore_folders(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_restore_search(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_restore_disk_image_search(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_restore_files(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_RestoreRefresh_Click(GuiRequest* request) {
    return reply_not_available(request);
}
