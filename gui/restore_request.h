// The GUI's restore request: one run of the engine's restore command for the
// chosen files and folders, with a restore list file when there are several.
#pragma once

#include <string>

#include "gui/gui_int.h"

struct GuiSettings;

// What became of a restore request.
enum RestoreRequestResult {
    RESTORE_REQUEST_RAN = 0,     // the engine ran (its output tells how it went)
    RESTORE_REQUEST_BUSY = 1,    // an engine runs already: nothing started
    RESTORE_REQUEST_REFUSED = 2, // the request names nothing usable: nothing started
    RESTORE_REQUEST_FAILED = 3,  // the restore list could not be written, or the engine did not start
};

// Runs the restore that the JSON request body asks for (the restore page's,
// also the remote management's) with the settings, and waits for the
// engine. *output gets its trimmed output, at most `limit` bytes.
RestoreRequestResult restore_files_folders(const std::string& body, const GuiSettings& s, size_t limit,
                                           std::string* output);

// Each answers one endpoint of the same name (see gui/dispatch.cpp).
int handle_restore_files_folders(GuiRequest* request);
