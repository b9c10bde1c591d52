// The run preamble of the engine commands: the certificate bundle, the
// self-upgrade, the run's header lines, the session start, the critical
// folder check, the login and throughput test of every enabled destination,
// and the vault upgrade check. Tool commands skip it.
//
// A destination that fails its tests, or whose method moves no data on this
// platform, is left out of the run (remoteSlotsNow loses its bit, or
// localVaultNow turns 0 for the local vault; the settings stay as set).
// The run goes on while one usable destination remains; ctx->usableSlots
// names them.
#pragma once

#include <cstdint>
#include <string>

struct EngineContext;
struct CommandRun;

// Runs the preamble for run->option. true: go on to the handler, with
// run->carried 0. false: the run ended here (a settings file that refused
// values, an unusable critical folder, or every enabled destination left
// out): the finisher has run, the context
// has been reset, run->runEnded is set and run->carried holds the exit
// status.
bool runEnginePreamble(EngineContext* ctx, CommandRun* run);

// "<path>/<brand>.crt", as the preamble checks it.
std::string certificateBundlePath(const EngineContext* ctx);

// Each vault the settings enable that the run cannot use, with why, "; "
// before each: the local vault the settings load turned off (the folder
// and the system's error), a vault that failed its tests (what they met),
// one left out later in the run (see the Errors). "" when none.
std::string leftOutVaultsText(const EngineContext* ctx);

// What the destination tests found. Slot masks: bit n is slot n.
struct DestinationTests {
    int64_t carried = 0;   // the code of the last slot tested (0 passed)
    uint8_t enabled = 0;   // slots enabled for this run (tested or left out)
    uint8_t leftOut = 0;   // slots left out: failed, or moving no data
    int failures = 0;      // slots whose login or throughput test failed
};

// Tests every enabled destination in slot order and leaves out those that
// cannot be used; sets ctx->usableSlots. connect: write "Trying: <label>"
// on the standard output before each slot.
DestinationTests testDestinations(EngineContext* ctx, bool connect);
