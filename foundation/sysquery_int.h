// The pure parts of the host-name rules, for callers and tests that hold a
// host name already.
#pragma once

#include <string>

// The host name cut at its last "."; "unknown" when empty.
std::string computerNameFromHost(const std::string& host);
// The workgroup when set, else the text after the host name's last ".",
// else "local".
std::string workgroupFromHost(const std::string& smbWorkgroup, const std::string& host);
// "<sysname>_<a>_<b>_<c> : Linux_<version>" from the kernel release "a.b.c".
std::string osVersionText(const std::string& sysname, const std::string& release, const std::string& version,
                          int* major, int* minor);
