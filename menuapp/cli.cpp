// The launcher's command-line front, for desktops without a system tray.
#include <cstdio>
#include <iostream>
#include <string>

#include "foundation/platform.h"
#include "menuapp/menuapp.h"
#include "menuapp/menuapp_int.h"

namespace {

// Runs the launcher in a terminal: the port folder is listed once, then the options and the number
// of installations decide what happens. A list request prints and ends, and a given name must
// match a listed one. Without a name, a lone installation opens at once, several lead to a
// question on standard input, and an empty or unreadable folder opens the default address. An
// installation is opened by its name, and openGUI reads the port file again, so the port used may
// be newer than the one shown.
void printInstallations(const MenuListing& listing) {
    size_t width = 0;
    // The longest name sets the column, so the addresses line up: "a" and "office" are both padded
    // to 6.
    for (const MenuInstallation& one : listing.installations) width = std::max(width, one.name.size());
    for (size_t i = 0; i < listing.installations.size(); i++) {
        const MenuInstallation& one = listing.installations[i];
        printf("  %zu  Open %-*s  %s\n", i + 1, (int)width, one.name.c_str(), menu_gui_address(one.port).c_str());
        if (!one.note.empty()) printf("     (%s: the default port stands in)\n", one.note.c_str());
    }
}

const MenuInstallation* findByName(const MenuListing& listing, const std::string& name) {
    for (const MenuInstallation& one : listing.installations)
        if (one.name == name) return &one;
    return nullptr;
}

// The installation an answer names: its number in the list, or its name.
const MenuInstallation* findByAnswer(const MenuListing& listing, const std::string& answer) {
    // A name wins over a number: with "2" and "a" listed in that order, the answer 2 opens the one
    // called "2", though it is number 1.
    const MenuInstallation* byName = findByName(listing, answer);
    if (byName) return byName;
    // Digits only, and at most nine of them, so std::stoul below can neither fail to parse nor
    // overflow.
    if (answer.empty() || answer.size() > 9 || answer.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
    size_t number = std::stoul(answer);
    if (number < 1 || number > listing.installations.size()) return nullptr;
    return &listing.installations[number - 1];
}

int openNamed(const MenuOptions& options, const MenuListing& listing) {
    if (!findByName(listing, options.name)) {
        fprintf(stderr, "No installation \"%s\" in %s.\n", options.name.c_str(), options.portFolder.c_str());
        if (!listing.error.empty()) fprintf(stderr, "%s.\n", listing.error.c_str());
        if (!listing.installations.empty()) {
            fprintf(stderr, "Installations:\n");
            for (const MenuInstallation& one : listing.installations) fprintf(stderr, "  %s\n", one.name.c_str());
        }
        return 1;
    }
    return openGUI(options.portFolder, options.name) == 0 ? 0 : 1;
}

int askAndOpen(const MenuOptions& options, const MenuListing& listing) {
    printf("Installations on this computer:\n");
    printInstallations(listing);
    printf("Open which one (1-%zu, or its name)? ", listing.installations.size());
    // The prompt has no line feed, so it could stay in the buffer while getline waits.
    fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        printf("\n");
        fprintf(stderr, "No installation chosen.\n");
        return 1;
    }
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    const MenuInstallation* chosen = findByAnswer(listing, answer);
    if (!chosen) {
        fprintf(stderr, "\"%s\" is neither a number from the list nor an installation's name.\n", answer.c_str());
        return 1;
    }
    return openGUI(options.portFolder, chosen->name) == 0 ? 0 : 1;
}

}  // namespace

int run_command_line_front(const MenuOptions& options) {
    MenuListing listing = menu_list_installations(options.portFolder);
    if (options.listOnly) {
        if (!listing.error.empty()) printf("%s.\n", listing.error.c_str());
        if (listing.installations.empty())
            printf("No installation: the default address is %s\n", menu_gui_address(DEFAULT_GUI_PORT).c_str());
        printInstallations(listing);
        return 0;
    }
    if (!options.name.empty()) return openNamed(options, listing);

    int rc;
    // The error comes first because a listing that failed part-way can hold both an error and some
    // names.
    if (!listing.error.empty())
        rc = menu_open_default(listing.error);
    else if (listing.installations.empty())
        rc = menu_open_default("No installation in " + options.portFolder);
    else if (listing.installations.size() == 1)
        rc = openGUI(options.portFolder, listing.installations[0].name);
    else
        return askAndOpen(options, listing);
    return rc == 0 ? 0 : 1;
}
