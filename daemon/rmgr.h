// The remote-management client: the daemon checks in with the provider's
// management portal, runs the one command of each reply (engine stop,
// service restart, an engine run, a database re-form, a restore, catalogue
// and folder trees) and uploads a command's result file in its next cycle.
// Every post verifies the portal's certificate (<install><name>.crt when
// present, else the system bundle); a post that fails ends the sequence
// until the next interval.
#pragma once

#include <string>

struct GuiSettings;

// The thread body the HTTPS server's master thread starts (detached): checks
// in for the life of the process while management is enabled, the portal's
// address is set and the computer is set up.
void checkPortalThread();

// One check-in sequence: 0, or -1 when it could not start. None while the
// installation is refused (installation_refusal).
int rmmgr();

// POST of `body` (a text, or with `bodyIsFile` the path of a file streamed
// as the body) to `url`; *reply gets at most 131,067 bytes of the answer.
// 0, or the libcurl code (2 when no handle could be made).
int rmgmt_portal_post(const std::string& url, const std::string& body, bool bodyIsFile, std::string* reply);

// The restore that RSTRDATA runs (the GUI's restore request, which sits
// above the daemon): set once at start-up by the program. Its result as the
// GUI's restore request gives it; *output gets the engine's output.
using ManagementRestore = int (*)(const std::string& request, const GuiSettings& settings, size_t limit,
                                  std::string* output);
void set_management_restore(ManagementRestore restore);
