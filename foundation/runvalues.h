// Process-wide values of the run. The dispatcher sets them before any
// worker thread starts; everything else only reads them (uploadThrottle is
// changed by the blackout pacing, hence atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern uint8_t iniFromCommandLine;          // 1 for -ini
extern uint8_t verifyDatabases;             // open the catalogue with a consistency check
extern int32_t throughputTestMB;            // MiB of the throughput test file; 0 skips the tests
extern int32_t forcedFullBackup;            // the number given to -upload
extern std::atomic<int32_t> uploadThrottle; // KB/s; 0 unlimited
extern std::string tranType;                // the operation's display name for the portals
extern std::atomic<uint8_t> portalPostsEnabled;
extern uint8_t backupRunFlag;               // 1 for -upload
extern int16_t runKind;                     // 5 backup and -sel, 6 restores

// Counts of the run, kept by the session's message rows and read by the
// finisher, the e-mail report and the portal posts.
extern std::atomic<uint64_t> sessionErrorCount;
extern std::atomic<uint64_t> sessionWarningCount;
extern std::atomic<uint64_t> scanProblemCount;
// The code the session's closing records hold, once the finisher has
// written them (-1 before): read by the rule that turns a run into its
// exit status.
extern std::atomic<int32_t> closingRunCode;

// Resets every value to its start-of-process state (tests run several
// dispatches in one process).
void resetRunValues();
