// The engine's signals. A stop signal (SIGHUP, SIGINT, SIGUSR1 - the
// daemon's stop -, SIGUSR2, SIGTERM) ends the run gracefully: its handler
// only notes the signal, and the engine's signal thread runs the stop
// sequence: the stop flags, a bounded wait for the run and its workers to
// wind down, the Interrupt line (which records the stage "interrupted" with
// retcode -999), the session touch, the post and status threads closed, the
// databases saved, exit status 1. A second stop signal during the sequence
// ends the process at once. A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) writes a crash report with a backtrace into the crash folder and
// ends the process with that signal (foundation/crashreport.h).
#pragma once

#include <string>

// Installs the handlers and starts the signal thread (once). graceful false
// is accepted and changes nothing: transfers are ended by curlPerform's
// progress callback once a stop flag is set.
void installEngineSignalHandlers(bool graceful);

// Called on the run's own thread when the run has unwound, before its
// databases are closed. When a stop sequence is in progress it does not
// return (the sequence ends the process and may still save the databases);
// otherwise it forgets the run's context, so that a later signal only ends
// the process.
void signalRunEnded();

// A pool of threads that the stop sequence waits for: returns true once its
// threads have ended, waiting at most `millis` milliseconds. Registered by
// the engine for the pools of the passes it runs.
using StopWaiter = bool (*)(int millis);
void addStopWaiter(StopWaiter waiter);

// Writes an alert line to the standard output and, as "!!! text !!!", to
// the service log; with log set and a session running also to the run log
// at the given level.
void printAlert(int level, bool log, const char* text);
// Closes the session's threads and databases (when a session runs) and ends
// the process with the status.
[[noreturn]] void exitOnSignal(int status);

