#pragma once

// What every product benchmark does before it starts the host: in the network namespace of its
// own, the local stack on its usual port and a stored sign-in for the host to restore.
#include "LocalStack.h"
#include "PrivateNetwork.h"
#include "ProductRig.h"

#include <QString>

#include <cstdio>

// False, after saying why on stderr, when the benchmark cannot run here. `tag` makes the stored
// tokens the benchmark's own.
inline bool startLocalProduct(const char *program, NetworkIsolation isolation, LocalStack &stack, const QString &tag)
{
    if (isolation != NetworkIsolation::Private) {
        std::fprintf(stderr, "%s: needs a network namespace of its own (run as root)\n", program);
        return false;
    }
    if (!stack.start(27800)) {
        std::fprintf(stderr, "%s: port 27800 is taken\n", program);
        return false;
    }
    storeLocalSession(stack, QStringLiteral("hqs_") + tag, QStringLiteral("refresh_") + tag);
    return true;
}
