// Who may use the GUI. The daemon runs as root, and the GUI can restore
// over any file and set what runs as root: it serves only the local users
// who could administer the computer anyway. The HTTPS server asks, for the
// user holding the client's end of each connection, before any TLS byte;
// the GUI's lock levels and tokens apply on top.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct GuiSettings;

// Takes `guigroup` and `guiusers` of loaded settings for the checks that
// follow (every settings load of the daemon calls it). Until then the
// defaults hold: the group DEFAULT_GUI_GROUP and no named users.
void set_gui_access(const GuiSettings& settings);

// Whether the local user may use the GUI: root; the owner of the
// installation folder; a member of the group `guigroup` (listed in it, or
// having it as primary group); a user that `guiusers` names (user names or
// numeric uids, separated by commas or blanks). A group or name that does
// not exist lets nobody in.
bool gui_user_allowed(uid_t uid);

// The same as the HTTPS server asks it (HttpdServices::userMayConnect).
int gui_user_may_connect(uint32_t uid);
