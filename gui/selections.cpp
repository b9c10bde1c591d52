// Not yet served: these endpoints answer 404 until their handlers are built.
#include "gui/selections.h"

#include "gui/helpers.h"

int handle_json_loadtreeViewSelections(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_folder_tree_data(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_change_selection(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_selection_tree_data(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_selections(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_create_folder(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_save_sel(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_generateSelections(GuiRequest* request) {
    return reply_not_available(request);
}
