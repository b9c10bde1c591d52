// The daemon's and the GUI's settings.
#include "daemon/guisettings.h"

#include "foundation/settings_load.h"

void reset_gui_settings(GuiSettings* settings) {
    resetSettingsAndIdentity(settings, settings);
    settings->loadProblem.clear();
}
