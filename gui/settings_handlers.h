// The settings endpoints: getters that show the settings, credentials and
// GUI switches (from the request's copy of the settings), setters that
// change the daemon's settings record and rewrite the settings file or the
// key chain (under the settings mutex), the set-up wizard's marker, and the
// password and key checks that issue the GUI's tokens.
#pragma once

#include "gui/gui_int.h"

// Each answers one endpoint of the same name (see gui/dispatch.cpp).
int handle_start_wizard(GuiRequest* request);
int handle_end_wizard(GuiRequest* request);
int handle_get_show_expert(GuiRequest* request);
int handle_get_show_host(GuiRequest* request);
int handle_sel_day(GuiRequest* request);
int handle_set_show_expert(GuiRequest* request);
int handle_set_show_host(GuiRequest* request);
int handle_save_smtp_password(GuiRequest* request);
int handle_submit_ini(GuiRequest* request);
int handle_saving_email_tab_data(GuiRequest* request);
int handle_saving_settings_tab_data(GuiRequest* request);
int handle_saving_disk_image_tab_data(GuiRequest* request);
int handle_saving_expert_tab_data(GuiRequest* request);
int handle_saving_restore_tab_data(GuiRequest* request);
int handle_encryption_key_validation(GuiRequest* request);
int handle_password_validation(GuiRequest* request);
int handle_saving_schedule_tab_data(GuiRequest* request);
int handle_saving_host_client_tab_data(GuiRequest* request);
int handle_saving_host_server_tab_data(GuiRequest* request);
int handle_saving_host_web_portal_tab_data(GuiRequest* request);
int handle_json_ini(GuiRequest* request);
int handle_json_brand_computer_info(GuiRequest* request);
int handle_json_email(GuiRequest* request);
int handle_json_host_client(GuiRequest* request);
int handle_json_lock_gui(GuiRequest* request);
int handle_json_host_server(GuiRequest* request);
int handle_json_web_portal(GuiRequest* request);
int handle_json_schedule(GuiRequest* request);
int handle_json_setting(GuiRequest* request);
int handle_json_key(GuiRequest* request);
