// The operation endpoints: tests, backups started by hand, vault
// synchronisation, support logs, the service status report, the engine stop
// and a few fixed answers. Most run the engine through the launcher's
// wrappers and wait until it closes its output.
#pragma once

#include "gui/gui_int.h"

// Each answers one endpoint of the same name (see gui/dispatch.cpp).
int handle_monitor_stop_button(GuiRequest* request);
int handle_throughput_test(GuiRequest* request);
int handle_CPU_utilization(GuiRequest* request);
int handle_selection_test(GuiRequest* request);
int handle_firewall_test(GuiRequest* request);
int handle_sync_remote_to_local(GuiRequest* request);
int handle_test_commands(GuiRequest* request);
int handle_json_loadtreeViewSelections_vss(GuiRequest* request);
int handle_refresh_vss(GuiRequest* request);
int handle_send_email_logs(GuiRequest* request);
int handle_validate_credentials(GuiRequest* request);
int handle_send_test_email(GuiRequest* request);
int handle_backup_now(GuiRequest* request);
int handle_backup_full_now(GuiRequest* request);
int handle_generateFullDiskAccess(GuiRequest* request);
int handle_hasFullDiskAccess(GuiRequest* request);
int handle_json_service(GuiRequest* request);
int handle_json_image_state(GuiRequest* request);
