#pragma once

#include <string>

// A machine-wide named lock that marks the first running instance of a program: an advisory
// flock on a lock file in the temporary folder. The kernel releases it when the holder's last
// descriptor closes, also when the holder is killed.
namespace talvo::platform {

struct InstanceLockResult {
    int handle = -1;        // open descriptor of the lock file, -1 on failure
    bool acquired = false;  // true when this call took the lock (no other holder)
    int error = 0;          // errno of the failing call when handle is -1
};

// Lock file of a name: <temporary folder>/talvo-<name>.lock, every byte of the name outside
// [A-Za-z0-9_-] written as %XX, so no name can leave the folder or alias another name.
std::string instanceLockPath(const std::string& name);

// Opens (creating when missing) the lock file of the name and tries to take it without waiting.
// A lock held elsewhere is not a failure: the handle is returned with acquired false.
InstanceLockResult openInstanceLock(const std::string& name);

// Closes a handle from openInstanceLock, releasing the lock if it held it. Returns 0 or errno.
int closeInstanceLock(int handle);

}  // namespace talvo::platform
