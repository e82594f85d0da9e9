// Linked into a test executable, runs it in a mount namespace of its own, so that the disks it
// mounts (ScratchDisk) are seen by it and the processes it starts, never by the machine. Done
// before main(), while the process still has one thread: unshare(CLONE_NEWNS) refuses a
// process with more. Needs root; without it the executable stays where it is.
#include "ScratchDisk.h"

#include <sched.h>
#include <sys/mount.h>

namespace {

const bool entered = [] {
    // Private from the root down: mounts made here do not travel back to the machine's namespace.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

} // namespace

bool privateMountsEntered()
{
    return entered;
}
