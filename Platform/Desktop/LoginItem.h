#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

namespace platform {

// The application as an item that starts at the user's login. Main thread.
class LoginItem {
public:
    enum class Status {
        NotRegistered,
        Enabled,
        RequiresApproval, // registered, but the user still has to allow it
        NotFound,         // registered, but what it would start is gone
    };

    virtual ~LoginItem() = default;

    virtual Status status() const = 0;
    virtual Expected<void, Error> registerItem() = 0;
    // Unregistering an item that is not registered succeeds.
    virtual Expected<void, Error> unregisterItem() = 0;
};

} // namespace platform
