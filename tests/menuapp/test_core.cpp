// The launcher's core: which port a port file gives, and which installations
// a port folder holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/platform.h"
#include "menuapp/menuapp.h"
#include "support/test_support.h"

using testsupport::TempDir;
using testsupport::writeFile;

// Checks how the text of a port file becomes a port, which address the GUI has, and how a folder
// of port files becomes a list of installations. In a listing the file's name is the
// installation's name and its text gives the port. A file without a usable port still gives an
// entry, on the default port and with a note that says why. A folder that cannot be read gives an
// error and no entries.
TEST(MenuPortText, OnlyDigitsOfAPortCount) {
    struct Case {
        const char* text;
        // 0 means that the text holds no valid port; the text "0" and numbers above 65535 end
        // there too.
        int port;
    } cases[] = {
        {"3444", 3444},     {"3444\n", 3444},  {" \t3444\r\n", 3444}, {"1", 1},         {"65535", 65535},
        {"003444", 3444},   {"", 0},           {"\n", 0},             {"0", 0},         {"65536", 0},
        {"99999999999", 0}, {"34 44", 0},      {"+3444", 0},          {"-1", 0},        {"3444s", 0},
        {"0x1f", 0},        {"3444\n5000", 0}, {"\xd9\xa3", 0},       {"3444.0", 0},    {"port", 0},
    };
    // Blanks and line ends around the digits are dropped and leading zeros do not matter, but a
    // sign, a second number or any other character refuses the whole text.
    for (const Case& c : cases) EXPECT_EQ(menu_port_from_text(c.text), c.port) << "\"" << c.text << "\"";
    // The length is given because the text goes on after its NUL: it must not be read as 34. The
    // literal is in two parts because "\044" would be a single octal escape.
    EXPECT_EQ(menu_port_from_text(std::string("34\0" "44", 5)), 0);
}

TEST(MenuAddress, IsTheLocalHttpsGui) {
    EXPECT_EQ(menu_gui_address(3444), "https://localhost:3444/");
    EXPECT_EQ(menu_gui_address(DEFAULT_GUI_PORT), "https://localhost:3443/");
}

TEST(MenuListing, AnEmptyFolderHoldsNoInstallation) {
    TempDir dir("menuapp");
    MenuListing listing = menu_list_installations(dir.path() + "/");
    EXPECT_TRUE(listing.installations.empty());
    EXPECT_EQ(listing.error, "");
}

TEST(MenuListing, AMissingFolderIsAnErrorThatNamesIt) {
    TempDir dir("menuapp");
    std::string folder = dir.file("none/");
    MenuListing listing = menu_list_installations(folder);
    EXPECT_TRUE(listing.installations.empty());
    // The folder's name includes its final slash, just as it was passed in.
    EXPECT_NE(listing.error.find(folder), std::string::npos) << listing.error;
    EXPECT_NE(listing.error.find("No such file"), std::string::npos) << listing.error;
}

TEST(MenuListing, OneInstallationGivesItsPort) {
    TempDir dir("menuapp");
    writeFile(dir.file("krels3"), "3444\n");
    MenuListing listing = menu_list_installations(dir.path() + "/");
    ASSERT_EQ(listing.installations.size(), 1u);
    EXPECT_EQ(listing.installations[0].name, "krels3");
    EXPECT_EQ(listing.installations[0].port, 3444);
    EXPECT_EQ(listing.installations[0].note, "");
}

// Several installations, some with bad port files, beside what is no
// installation: a file being written, a folder.
TEST(MenuListing, SeveralInstallationsInNameOrderBadOnesOnTheDefaultPort) {
    TempDir dir("menuapp");
    std::string folder = dir.path() + "/";
    writeFile(dir.file("krels3b"), "5000");
    writeFile(dir.file("krels3"), "3444");
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("zero"), "0");
    writeFile(dir.file("blanks"), "34 44");
    // A hundred digits have a note of their own, apart from the one for numbers out of range.
    writeFile(dir.file("long"), std::string(100, '1'));
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);  // would block a plain read
    // The text is a valid port, so only the file's name, with its leading dot, can keep it out of
    // the list.
    writeFile(dir.file(".krels3.Ab12Cd"), "6000");
    std::filesystem::create_directory(dir.file("sub"));
    writeFile(dir.file("unreadable"), "4000");
    chmod(dir.file("unreadable").c_str(), 0);
    // Mode 0 does not keep root from reading, so the row for this file depends on who runs the
    // test.
    bool rootReads = access(dir.file("unreadable").c_str(), R_OK) == 0;

    MenuListing listing = menu_list_installations(folder);
    EXPECT_EQ(listing.error, "");
    struct Expected {
        const char* name;
        int port;
        const char* note;  // a part of the note; "" for none
    } expected[] = {
        {"blanks", 3443, "holds no port from 1 to 65535"},
        {"empty", 3443, "holds no port from 1 to 65535"},
        {"krels3", 3444, ""},
        {"krels3b", 5000, ""},
        {"long", 3443, "is too long to hold a port"},
        {"pipe", 3443, "is not a regular file"},
        {"unreadable", rootReads ? 4000 : 3443, rootReads ? "" : "cannot be read: Permission denied"},
        {"zero", 3443, "holds no port from 1 to 65535"},
    };
    // Ten entries were made and eight are expected, so this also proves that the dot file and the
    // folder are left out. It must stop the test here, since the loop indexes the list by the
    // expected rows.
    ASSERT_EQ(listing.installations.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        const MenuInstallation& got = listing.installations[i];
        // The files were written in another order (krels3b before krels3), so matching row by row
        // checks the sorting as well.
        EXPECT_EQ(got.name, expected[i].name);
        EXPECT_EQ(got.port, expected[i].port) << got.name;
        if (*expected[i].note == 0) {
            EXPECT_EQ(got.note, "") << got.name;
        } else {
            EXPECT_NE(got.note.find(expected[i].note), std::string::npos) << got.note;
            // The note must give the file's full path, not just the installation's name.
            EXPECT_NE(got.note.find(folder + got.name), std::string::npos) << got.note;
        }
    }
}
