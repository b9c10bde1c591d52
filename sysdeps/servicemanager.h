// The service manager: stands in for launchd and launchctl.
//
// Where systemd runs (it is process 1), the daemon is a systemd unit that
// systemd keeps running (Restart=always, RestartSec=10) and that stops only
// its main process (KillMode=process), so that engine runs it started go on.
// Elsewhere we start the daemon ourselves, detached in a session of its own,
// and stop it by the process id we recorded when we started it.
//
// Environment, for tests and unusual machines:
//   KRELS3_SERVICE_MANAGER  "systemd" or "own" in place of the detection
//   KRELS3_SYSTEMCTL        the systemctl program (default: systemctl in PATH)
//   KRELS3_UNIT_FOLDER      the folder of unit files (default /etc/systemd/system)
#pragma once

#include <string>

struct ServiceDefinition {
    std::string label;        // "com.<name>.tarvola": the unit is <label>.service
    std::string description;  // the unit's Description
    std::string executable;   // the daemon, started with "-r"
    std::string pidFile;      // where our own start records the daemon's id
};

// The operations of one kind of service manager; each returns 0 or a
// non-zero failure (the error number, or systemctl's exit status).
struct ServiceManagerOps {
    const char* kind;  // "systemd" or "own"
    bool (*isInstalled)(const ServiceDefinition& service);
    int (*install)(const ServiceDefinition& service);  // writes the definition
    int (*load)(const ServiceDefinition& service);     // makes it run
    int (*unload)(const ServiceDefinition& service);   // stops it
    int (*remove)(const ServiceDefinition& service);   // stops it and forgets it
};

// The service manager of this machine (see above).
const ServiceManagerOps* platformServiceManager();
const ServiceManagerOps* systemdServiceManager();
const ServiceManagerOps* ownServiceManager();

// <unit folder>/<label>.service and the unit's text.
std::string serviceUnitPath(const ServiceDefinition& service);
std::string serviceUnitText(const ServiceDefinition& service);

// The process id that our own start recorded, when that process still runs
// `service.executable`; else 0.
int recordedServicePid(const ServiceDefinition& service);
