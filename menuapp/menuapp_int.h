// Between the launcher's entry and its two fronts.
#pragma once

#include <string>

enum MenuFront {
    MENU_FRONT_AUTO,          // the tray icon where the desktop has a tray, else the command line
    MENU_FRONT_TRAY,          // the tray icon, waiting for a tray to appear
    MENU_FRONT_COMMAND_LINE,  // the command line
};

struct MenuOptions {
    MenuFront front = MENU_FRONT_AUTO;
    bool listOnly = false;   // --list: show the installations, open nothing
    std::string name;        // an installation named on the command line
    std::string portFolder;  // ends in "/"
};

// How the tray front ended.
enum TrayResult : int {
    TRAY_QUIT = 0,         // it ran until its Quit item
    TRAY_NOT_BUILT = -1,   // this build has no tray icon
    TRAY_NO_DISPLAY = -2,  // no X display to show it on
    TRAY_NO_TRAY = -3,     // the desktop has no system tray (automatic choice only)
};

// Runs the tray icon until its Quit item: TRAY_QUIT. Any other result when
// it could not start, having shown nothing.
TrayResult run_tray_front(const MenuOptions& options);

// Lists the installations and opens the one the user named or chose. The
// program's exit status.
int run_command_line_front(const MenuOptions& options);
