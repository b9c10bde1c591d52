/*
 * Gives the run's process-wide values their definitions and starting values, and puts the same
 * values back on request. The two lists must agree: a variable defined here but left out of
 * resetRunValues would carry its value into the next dispatch of the process.
 */
#include "foundation/runvalues.h"

uint8_t iniFromCommandLine = 0;
uint8_t verifyDatabases = 0;
int32_t throughputTestMB = 1;
int32_t forcedFullBackup = 0;
std::atomic<int32_t> uploadThrottle{0};
std::string tranType = "Other";
std::atomic<uint8_t> portalPostsEnabled{0};
uint8_t backupRunFlag = 0;
int16_t runKind = 0;
std::atomic<uint64_t> sessionErrorCount{0};
std::atomic<uint64_t> sessionWarningCount{0};
std::atomic<uint64_t> scanProblemCount{0};
std::atomic<int32_t> closingRunCode{-1};

void resetRunValues() {
    iniFromCommandLine = 0;
    verifyDatabases = 0;
    throughputTestMB = 1;
    forcedFullBackup = 0;
    uploadThrottle = 0;
    tranType = "Other";
    portalPostsEnabled = 0;
    backupRunFlag = 0;
    runKind = 0;
    sessionErrorCount = 0;
    sessionWarningCount = 0;
    scanProblemCount = 0;
    closingRunCode = -1;
}
