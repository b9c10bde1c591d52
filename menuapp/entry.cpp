// The launcher's entry: options, and the choice of front.
#include <cstdio>
#include <cstring>

#include "foundation/platform.h"
#include "menuapp/menuapp.h"
#include "menuapp/menuapp_int.h"

namespace {

// Turns the command line into a MenuOptions record and chooses the front that runs with it.
// parseOptions fills the record or gives a status to end with. menuapp_main then tries the tray
// unless the command line was settled on, and goes on to the command line when an automatic choice
// finds no tray. The program ends with 0 after help or a normal run, 1 when a front fails, and 2
// for options it cannot use.
constexpr int EXIT_USAGE = 2;

void printUsage(const char* program) {
    printf("Usage: %s [--tray | --cli] [--list] [name]\n\n", program);
    printf(
        "Opens the web GUI of a backup installation on this computer in the default browser.\n\n"
        "  (nothing)  an icon in the desktop's system tray: a click opens the GUI, or offers one\n"
        "             item per installation; a right click offers to quit. Without a system tray\n"
        "             (or without a display), the command line as with --cli\n"
        "  --tray     the tray icon, waiting for a system tray when the desktop has none yet\n"
        "  --cli      the command line: opens the only installation, or lists them and asks\n"
        "             which one to open\n"
        "  --list     lists the installations and their addresses, opens nothing\n"
        "  name       opens the GUI of that installation\n\n"
        "Installations are found by their port files in %s (the folder is\n"
        "$KRELS3_PORT_FOLDER when set). The browser is started with xdg-open.\n",
        port_file_folder().c_str());
}

// 0 with the options filled, else the exit status to end with.
int parseOptions(int argc, char** argv, MenuOptions* options) {
    const char* program = argc > 0 ? argv[0] : "TarvolaMenuApp";
    for (int i = 1; i < argc; i++) {
        const char* word = argv[i];
        if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) {
            printUsage(program);
            // Zero already means "go on", so help returns a negative value, which menuapp_main
            // turns into exit status 0.
            return -1;
        }
        // Of --tray and --cli the later one wins, as each overwrites the front.
        if (strcmp(word, "--tray") == 0) {
            options->front = MENU_FRONT_TRAY;
        } else if (strcmp(word, "--cli") == 0) {
            options->front = MENU_FRONT_COMMAND_LINE;
        } else if (strcmp(word, "--list") == 0) {
            // A second name is refused below like an unknown option: in "a b" the word "b" is
            // reported.
            options->listOnly = true;
        } else if (word[0] == '-' || !options->name.empty()) {
            fprintf(stderr, "%s: unknown option \"%s\"\n\n", program, word);
            printUsage(program);
            return EXIT_USAGE;
        } else {
            options->name = word;
        }
    }
    bool commandLineOnly = options->listOnly || !options->name.empty();
    // Tested after the loop, so the order of the words does not matter: "--list --tray" and
    // "--tray --list" are both refused.
    if (commandLineOnly && options->front == MENU_FRONT_TRAY) {
        fprintf(stderr, "%s: --tray does not go with --list or an installation's name\n", program);
        return EXIT_USAGE;
    }
    // Also replaces the automatic choice, so a name or --list never starts the tray front.
    if (commandLineOnly) options->front = MENU_FRONT_COMMAND_LINE;
    options->portFolder = port_file_folder();
    return 0;
}

const char* trayFailure(TrayResult code) {
    switch (code) {
        case TRAY_QUIT: return "the tray icon ran";
        case TRAY_NOT_BUILT: return "this build of the launcher has no tray icon";
        case TRAY_NO_DISPLAY: return "there is no X display to show the tray icon on";
        case TRAY_NO_TRAY: return "the desktop has no system tray";
    }
    return "the tray icon could not be shown";
}

}  // namespace

int menuapp_main(int argc, char** argv) {
    MenuOptions options;
    int rc = parseOptions(argc, argv, &options);
    if (rc != 0) return rc < 0 ? 0 : rc;

    if (options.front != MENU_FRONT_COMMAND_LINE) {
        TrayResult tray = run_tray_front(options);
        if (tray == TRAY_QUIT) return 0;
        // Only an explicit --tray makes a missing tray an error; the automatic choice falls
        // through to the command line without a message.
        if (options.front == MENU_FRONT_TRAY) {
            fprintf(stderr, "No tray icon: %s.\n", trayFailure(tray));
            return 1;
        }
    }
    return run_command_line_front(options);
}
