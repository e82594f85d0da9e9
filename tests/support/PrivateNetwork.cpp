/*
 * Unshares the network namespace, then sets IFF_UP on `lo` through a datagram socket's interface
 * ioctls, reporting which of three outcomes came about.
 */
#include "PrivateNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

NetworkIsolation enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return NetworkIsolation::Shared;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return NetworkIsolation::LoopbackDown;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so that adding IFF_UP keeps the others.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up ? NetworkIsolation::Private : NetworkIsolation::LoopbackDown;
}
