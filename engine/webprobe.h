// The daemon's liveness probe and "-GUI", which opens the daemon's web GUI
// in the browser once the daemon answers.
#pragma once

#include <cerrno>
#include <string>

#include "foundation/daemonprobe.h"  // probeWebService

struct EngineSettings;
struct CommandRun;

// Probes every min(seconds, 2) seconds, sleeping one step after each probe:
// 1 when the daemon answered alive within `seconds`, 0 otherwise (also for
// 0 seconds).
int waitForWebService(const char* url, int port, int seconds, const char* pinnedCertificate);

// What "-GUI" looks for and how long: the daemon <name>_scheduler of the
// installation in `folder`, its port in <folder>/<name>.prefs, its answer.
struct GuiSearch {
    std::string name, folder;
    int daemonLooks = 30;    // looks for the process, one second apart
    int portReads = 30;      // reads of the prefs' TCPPort, one second apart
    int answerSeconds = 30;  // of waitForWebService
};

// The result of a search that no GUI answered (no such process).
constexpr int GUI_NOT_ANSWERING = ESRCH;

// Finds the daemon, reads the port it wrote into the prefs (TCPPort) and,
// when it answers on 127.0.0.1 there, opens its index page (xdg-open): 0.
// Otherwise prints that the GUI service does not run, opens the provider's
// page about it (on the download server of `upgradeurl`) and returns
// GUI_NOT_ANSWERING.
int openDaemonGUI(const EngineSettings* ctx, const GuiSearch& search);

// "-GUI": openDaemonGUI for this installation; the carried result when the
// GUI opened.
int toolOpenGUI(const EngineSettings* ctx, CommandRun* run);
