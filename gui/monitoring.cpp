// Not yet served: these endpoints answer 404 until their handlers are built.
#include "gui/monitoring.h"

#include "gui/helpers.h"

int handle_LatestLog(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_monitor_backup(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_log_data(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_monitor_throughput(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_monitor_errors(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_monitor_storage(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_monitor_log(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_monitor_selections(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_monitor_restore(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_log_index(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_overview_detail(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_overview_monitor(GuiRequest* request) {
    return reply_not_available(request);
}

int handle_json_expert(GuiRequest* request) {
    return reply_not_available(request);
}
