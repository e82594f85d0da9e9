#pragma once

#include <QStringList>

#include <sys/types.h>

#include <vector>

// What this process still holds of the outside world: child processes and internet sockets.
// Read from /proc; Linux only.
namespace own_resources {

// Children of this process that run (zombies do not count).
std::vector<pid_t> childProcesses();
// True while a member of process group `group` runs (zombies do not count).
bool processGroupAlive(pid_t group);
// This process's TCP and UDP sockets other than listening TCP sockets, one line each
// ("tcp 127.0.0.1:41234 -> 127.0.0.1:8080 state 01").
QStringList connectedInetSockets();

} // namespace own_resources
