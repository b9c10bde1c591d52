// The engine's process entry.
#pragma once

// Copies the command line, prepares the process-wide resources, runs the
// one operation the command line names and takes the resources down again.
// Returns the process exit status.
int engineMain(int argc, char** argv);
