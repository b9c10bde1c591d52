// Crash reports of the programs: a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) writes a backtrace into the crash folder, as
// "<program file name>_<pid>_<unix time>.crash" (mode 0600, never over an
// existing file), names the file on the standard error, and ends the
// process with that signal. The daemon posts these reports to the
// management portal.
//
// An exception that nothing caught (std::terminate) is named on the
// standard error and in the report of the abort that follows. The report's
// space is taken when the handlers are installed, in a hidden spare file
// ".<program file name>_<pid>.spare" of the crash folder, so that a crash on
// a full disk still leaves its report; a process that ends normally removes
// its spare, and the next start removes those of processes that ended
// otherwise (or names a report that a full disk kept under the spare's
// name).
#pragma once

#include <string>

// Installs the handlers (again: harmless). The folder is made when missing.
void installCrashReportHandlers();

std::string crashFolder();
