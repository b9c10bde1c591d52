// Not yet served: these endpoints answer 404 until their handlers are built.
#include "gui/progress.h"

#include "gui/helpers.h"

int handle_monitor_progress(GuiRequest* request) {
    return reply_not_available(request);
}
