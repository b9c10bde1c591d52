// What the monitoring and progress handlers share.
#pragma once

struct GuiSettings;
struct sqlite3;

// The GUI's shared read-only connection to the installation's status.db,
// opened on first use; null while there is no status.db.
sqlite3* gui_status_connection(const GuiSettings& s);
