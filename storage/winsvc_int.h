// Internals shared by the storage-service client, its transport key and its
// status threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "storage/winsvc.h"

struct RunState;

// What a request to one slot needs, taken from the run's records when the
// request is made, so that a status text queued for a thread does not
// depend on the records living on. The destructor wipes the secrets.
struct WinsvcTarget {
    int slot = 0;
    std::string label;
    std::string host, regHost;  // data host and registration host
    uint16_t dataPort = 0, regPort = 0;
    std::string user;      // "<account>\<domain>\<computer>"
    std::string password;
    std::string caBundle;  // <install>/<name>.crt, or empty: the system bundle
    std::string installFolder, cacheFolder;
    bool keepalives = false;
    bool debug = false;
    double up = 0, down = 0;  // the slot's measured Mbit/s

    WinsvcTarget() = default;
    WinsvcTarget(const WinsvcTarget&) = default;
    WinsvcTarget& operator=(const WinsvcTarget&) = default;
    ~WinsvcTarget();
};

// False for a slot outside 1-7 (the target is then left empty).
bool makeWinsvcTarget(VaultAccess ctx, int slot, WinsvcTarget* target);

// What ends a request early: the run's stop flags (run may be null) and an
// abandon flag of the caller (may be null).
struct WinsvcStop {
    const RunState* run = nullptr;
    const std::atomic<bool>* abandon = nullptr;
    bool requested() const;
};

// Waits the milliseconds unless the stop comes first; false when stopped.
bool waitUnlessStopped(const WinsvcStop& stop, int64_t milliseconds);

// The transport-key steps on a target.
int encryptForTarget(const WinsvcTarget& target, const WinsvcStop& stop, const char* text, std::string* out,
                     int force);
int fetchKeyForTarget(const WinsvcTarget& target, const WinsvcStop& stop, unsigned char key[32]);

// fetchServerText with the CA bundle and the stop given.
int fetchServerTextWith(const std::string& caBundle, const WinsvcStop& stop, const ServerTextRequest& request,
                        ServerTextReply* reply);

// The status operation on a target: KREL_winsvc_status. `attempts` bounds
// the request's tries.
int winsvcStatusRequest(const WinsvcTarget& target, const WinsvcStop& stop, const char* text, int force,
                        int attempts);
