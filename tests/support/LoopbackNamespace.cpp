// Linked into a test executable, runs it in a network namespace of its own that holds only `lo`,
// so that nothing it or the browser it starts sends can leave the machine. Done before main(),
// while the process still has one thread (see enterPrivateNetwork()).
#include "PrivateNetwork.h"

#include <cstdio>

namespace {

const NetworkIsolation isolation = [] {
    const NetworkIsolation result = enterPrivateNetwork();
    if (result == NetworkIsolation::Shared) {
        // Not root: the tests still only use 127.0.0.1, in the machine's own namespace.
        std::fprintf(stderr, "loopback tests: no private network namespace\n");
    } else if (result == NetworkIsolation::LoopbackDown) {
        std::fprintf(stderr, "loopback tests: could not bring lo up\n");
    }
    return result;
}();

} // namespace

bool loopbackNamespaceIsolated()
{
    return isolation != NetworkIsolation::Shared;
}
