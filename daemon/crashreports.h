// The crash-report upload: once an hour the daemon posts each new report of
// this installation from <install>/crashes (where the fatal-signal handlers
// of the engine and the daemon write their backtraces) to the management
// portal, and remembers the newest one posted in the prefs key
// `latest_mac_crash`.
#pragma once

// The thread body the HTTPS server's master thread starts (detached).
void checkCrashesThread();
// One scan: posts every report newer than `latest_mac_crash`, oldest first,
// and advances the key past each one posted. A failed post stops the scan
// there, so that report and the later ones are sent at the next scan; an
// empty report is skipped. The number of reports posted.
int scan_crash_reports();
