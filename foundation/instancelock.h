// The installation's single-instance lock: an exclusive flock on
// <folder>/<name>.lock. The engine holds it for its whole run; the daemon
// takes it while it rebuilds or cleans the engine's databases, so that no
// engine writes them meanwhile.
#pragma once

#include <string>

// Held while the object lives. acquire() returns 1 when the lock is ours, 0
// when another process holds it, -1 when the lock file cannot be opened.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    int acquire(const std::string& folder, const std::string& name);
    void release();

private:
    int fd_ = -1;
};
