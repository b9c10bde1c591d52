// Crash reports of the programs: a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) writes a backtrace into the crash folder, as
// "<program file name>_<pid>_<unix time>.crash" (mode 0600, never over an
// existing file), names the file on the standard error, and ends the
// process with that signal. The daemon posts these reports to the
// management portal.
#pragma once

#include <string>

// Installs the handlers (again: harmless). The folder is made when missing.
void installCrashReportHandlers();

std::string crashFolder();
