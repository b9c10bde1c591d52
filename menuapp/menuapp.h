// The launcher TarvolaMenuApp: finds the installations on this computer by
// the port files their daemons publish, and opens the GUI of the chosen one
// in the desktop's default browser. It never talks to a daemon itself.
//
// One core (this header) serves two fronts: an icon in the desktop's system
// tray where there is one, else the command line.
#pragma once

#include <string>
#include <vector>

// The host of every GUI address: the name the daemon's certificate carries.
constexpr char MENU_GUI_HOST[] = "localhost";
// The colour of the launcher's tray icon (0xRRGGBB).
constexpr unsigned MENU_ICON_RGB = 0x1d6fb8;
// What the tray front says on standard output: once its icon is in the
// tray, and at start when it has to wait for a tray (--tray).
constexpr char MENU_TRAY_SHOWN_TEXT[] = "The launcher's icon is in the system tray.";
constexpr char MENU_TRAY_WAITING_TEXT[] = "The desktop has no system tray yet: the icon waits for one.";

// One installation as its port file shows it.
struct MenuInstallation {
    std::string name;  // the engine name, which names the port file
    int port = 0;      // the GUI port; DEFAULT_GUI_PORT when the file gives none
    std::string note;  // why the default port stands in; empty when the file was good
};

// What a look into the port folder found.
struct MenuListing {
    std::vector<MenuInstallation> installations;  // in byte order of their names
    std::string error;                            // the folder could not be read
};

// The port in a port file's text: decimal digits only (white space and line
// ends around them ignored) for a value of 1 to 65535. 0 for anything else.
int menu_port_from_text(const std::string& text);

// Reads <folder><name>. A file that cannot be read or holds no port gives
// DEFAULT_GUI_PORT and a note naming the file and the reason.
MenuInstallation menu_read_installation(const std::string& folder, const std::string& name);

// The installations of a port folder (ending in "/"). Entries whose names
// start with "." (files being written) and folders are no installations.
MenuListing menu_list_installations(const std::string& folder);

// "https://localhost:<port>/".
std::string menu_gui_address(int port);

// Opens an address with the desktop's default browser ("xdg-open" with the
// address as its only argument) and says so on standard output. 0, or the
// error number after a line on standard error.
int menu_open_address(const std::string& address);

// Opens the GUI of one installation: its port file is read again now, and
// its note, if any, printed first. 0, or the error number.
int openGUI(const std::string& folder, const std::string& name);

// Opens the GUI of a fresh installation, after printing why (`reason`).
int menu_open_default(const std::string& reason);

// The program's entry.
int menuapp_main(int argc, char** argv);
