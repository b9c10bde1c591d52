// The activity monitor (krels3 -ostrel_pmon): records from the audit trail
// which processes run, which files they change and which connections they
// make, with a picture of the running processes every minute and of the
// launch lists every four hours, into ostrel.db in the engine's folder.
#pragma once

// The environment variable that names an audit log file to replay in place
// of the live audit trail (tests, and computers without audit).
#define MONITOR_REPLAY_VARIABLE "KRELS3_AUDIT_REPLAY"

// Brackets a monitor run: prepare and release the monitor's shared state.
void InitMonitorMutexes();
void DestroyMonitorMutexes();

// Runs until the process gets SIGTERM, SIGINT or SIGHUP, or a replay ends:
// 0. When it cannot run (not root, no audit source, no database) it says
// why on the standard error and gives 1.
int RunProcessMonitor();
