// The monitoring endpoints: the overview and monitor pages from status.db
// (session history, calendar, progress, throughput, errors, selections and
// storage of one session) and the engine's log files.
#pragma once

#include "gui/gui_int.h"

// Each answers one endpoint of the same name (see gui/dispatch.cpp).
int handle_LatestLog(GuiRequest* request);
int handle_monitor_backup(GuiRequest* request);
int handle_log_data(GuiRequest* request);
int handle_monitor_throughput(GuiRequest* request);
int handle_monitor_errors(GuiRequest* request);
int handle_monitor_storage(GuiRequest* request);
int handle_monitor_log(GuiRequest* request);
int handle_monitor_selections(GuiRequest* request);
int handle_monitor_restore(GuiRequest* request);
int handle_log_index(GuiRequest* request);
int handle_json_overview_detail(GuiRequest* request);
int handle_json_overview_monitor(GuiRequest* request);
int handle_json_expert(GuiRequest* request);
