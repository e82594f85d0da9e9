// Runs this test executable in a network namespace of its own that holds only `lo`, so that
// nothing it or the browser it starts sends can leave the machine. Done before main(), while
// the process still has one thread: a namespace switch applies to the calling thread only, and
// every thread made later inherits it.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

const bool isolated = [] {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Not root: the tests still only use 127.0.0.1, in the machine's own namespace.
        std::fprintf(stderr, "loopback tests: no private network namespace (%s)\n", std::strerror(errno));
        return false;
    }
    if (!bringLoopbackUp()) {
        std::fprintf(stderr, "loopback tests: could not bring lo up\n");
    }
    return true;
}();

} // namespace

bool loopbackNamespaceIsolated()
{
    return isolated;
}
