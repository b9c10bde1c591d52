// Sign-up and set-up: account registration with the registration of the
// remote vaults, the registration state, the agreement texts, the GUI's
// start-up check, impersonation of another computer of the account, and the
// restores into cloud storage (which this platform does not offer).
#pragma once

#include "gui/gui_int.h"

// Each answers one endpoint of the same name (see gui/dispatch.cpp).
int handle_Json_load_software_agreeement(GuiRequest* request);
int handle_Json_doRegistration(GuiRequest* request);
int handle_Json_engine_impersonate(GuiRequest* request);
int handle_Json_impersonation_domains(GuiRequest* request);
int handle_initialization(GuiRequest* request);
int handle_Json_load_service_agreeement(GuiRequest* request);
int handle_restore_disk_image(GuiRequest* request);
int handle_restore_buckets_for_region(GuiRequest* request);
int handle_restore_options_for_region(GuiRequest* request);
int handle_restore_s3_create_key(GuiRequest* request);
int handle_restoreToS3AndLaunch(GuiRequest* request);
int handle_registration_status(GuiRequest* request);
int handle_host_register(GuiRequest* request);
