// Small console tools beside the restore arguments: the vault folder
// performance test of "-perf" and the hexadecimal key line of the key
// comparison.
#pragma once

#include <cstddef>
#include <string>

struct EngineSettings;
struct RunState;

// Tests the auxiliary vault folder (doauxiliary and a folder set), then the
// local vault folder (dolocal and a folder set), each as the run has
// decided about it: 100 steps of a 1 MiB write and read each, reported on
// the standard output. A folder where a step could not write or read is an
// Error that names the vault and why.
void vaultPerformanceTest(const EngineSettings* settings, const RunState* run);

// One step: writes, reads back and deletes <folder>/testperfNNNN.dat.
// The rates are in Mbit/s, 0 when the write or the read did not complete;
// *folderUsed gets the folder with its separator. 0, or the error number of
// the write or read that failed.
int vaultPerformanceStep(int step, const std::string& folder, double* writeMbps, double* readMbps,
                         std::string* folderUsed);

// "<label> : " and two lower-case hex digits per byte, then a line end.
void printHexLine(const char* label, const void* bytes, size_t length);
