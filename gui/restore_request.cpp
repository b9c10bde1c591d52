// Not yet served: these endpoints answer 404 until their handlers are built.
#include "gui/restore_request.h"

#include "gui/helpers.h"

int handle_restore_files_folders(GuiRequest* request) {
    return reply_not_available(request);
}
