// The engine's process entry.
#pragma once

#include <string>
#include <vector>

// Copies the command line, prepares the process-wide resources, runs the
// one operation the command line names and takes the resources down again.
// Returns the process exit status.
int engineMain(int argc, char** argv);

// The command line as the dispatcher sees it: at most 32 words, each cut to
// 32,766 bytes; an empty or missing word stays an empty text.
std::vector<std::string> copyArguments(int argc, char** argv);

// Overwrites the secret words of the command line in the process's own
// argument area (each becomes "*" followed by zero bytes; "-", read from the
// standard input, stays), so that the process's arguments no longer show
// them. Call after copyArguments.
void hideSecretArguments(int argc, char** argv);

// True when the first argument is -storage (any case, whole word): such a
// run leaves the storage-service status threads open at tear-down.
bool isStorageRun(int argc, char** argv);
