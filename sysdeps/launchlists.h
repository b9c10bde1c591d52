// Launch lists: the files by which the system starts programs at boot or
// login (stands in for launchd's property lists). On Linux they are the
// systemd unit files of the system and of each user.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The system's unit folders, then "<home>/.config/systemd/user/" of every
// entry of `homeRoot` that has one. Each ends with '/'; folders that do not
// exist are left out.
std::vector<std::string> launchListFolders(const std::string& homeRoot = "/home/");

// The program a launch list starts: the first word of its first
// "ExecStart=" line, without the prefixes systemd allows before it
// ("-", "@", ":", "+", "!"). Empty when there is none.
std::string launchListProgram(const std::string& text);

// Reads a launch list whole, at most `limit` bytes. Only a regular file is
// read (a link to one is followed; a FIFO or a device is not). False when it
// cannot be read.
bool readLaunchList(const std::string& path, size_t limit, std::string* text);
