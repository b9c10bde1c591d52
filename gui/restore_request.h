// The GUI's restore request: one run of the engine's restore command for the
// chosen files and folders, with a restore list file when there are several.
#pragma once

#include <string>

#include "gui/gui_int.h"

struct GuiSettings;

// What became of a restore request, and what *output then holds.
enum RestoreRequestResult {
    RESTORE_REQUEST_RAN = 0,      // the engine restored: its output (how it went)
    RESTORE_REQUEST_BUSY = 1,     // an engine runs already: nothing started
    RESTORE_REQUEST_REFUSED = 2,  // the request names nothing usable: nothing started; why
    RESTORE_REQUEST_FAILED = 3,   // the restore list could not be written, or the engine did not start; why
    RESTORE_REQUEST_UNDONE = 4,   // the engine refused or failed the restore (its exit status is not 0): its
                                  // output, which says why
};

// Runs the restore that the JSON request body asks for (the restore page's,
// also the remote management's) with the settings, and waits for the
// engine. *output gets its trimmed output, or why nothing ran, at most
// `limit` bytes.
RestoreRequestResult restore_files_folders(const std::string& body, const GuiSettings& s, size_t limit,
                                           std::string* output);

// Each answers one endpoint of the same name (see gui/dispatch.cpp).
int handle_restore_files_folders(GuiRequest* request);
