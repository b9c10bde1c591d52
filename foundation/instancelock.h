// The installation's single-instance lock: an exclusive flock on
// <folder>/<name>.lock. The engine holds it for its whole run; the daemon
// takes it while it rebuilds or cleans the engine's databases, so that no
// engine writes them meanwhile.
#pragma once

#include <cstdint>
#include <string>

// Held while the object lives. acquire() returns 1 when the lock is ours, 0
// when another process holds it, -1 when the lock file cannot be opened
// (a folder or a link at its name): openError() then says why.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    int acquire(const std::string& folder, const std::string& name);
    void release();
    // The system's error number of the last acquire's open of the lock
    // file, 0 when it opened.
    int openError() const { return openError_; }

private:
    int fd_ = -1;
    int openError_ = 0;
};

// The session the lock's holder runs, kept in the lock file beside the
// lock: an engine names its session there once the session starts and
// clears it when its run ends, so that the next engine finds the session
// of one that ended without either (killed, or the computer went down).
// Only a lock file that is there (an engine made it when it took the
// lock) is read or written. The session noted, or 0 for none.
int64_t lockHolderSession(const std::string& folder, const std::string& name);
// Notes the session (0 clears the note). False when it could not be noted.
bool noteLockHolderSession(const std::string& folder, const std::string& name, int64_t session);
