#pragma once

enum class NetworkIsolation {
    Private,      // a namespace of our own with only `lo`, up
    Shared,       // not root: the machine's own namespace, loopback addresses only
    LoopbackDown, // a namespace of our own whose `lo` could not be brought up: nothing will connect
};

// Moves this process into a network namespace of its own that holds only `lo`, so that nothing
// it or the browser it starts sends can leave the machine. Call first thing in main(), while the
// process has one thread: the switch applies to the calling thread only, and threads made later
// inherit it.
NetworkIsolation enterPrivateNetwork();

// For test executables that link tests/support/LoopbackNamespace.cpp, which calls
// enterPrivateNetwork() before main(): true when they run in a namespace of their own.
bool loopbackNamespaceIsolated();
