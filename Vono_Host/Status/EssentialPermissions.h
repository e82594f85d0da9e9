#pragma once

namespace vono {

// Whether the permissions a session cannot do without are granted, read afresh on each call.
// The application adapts its permission service to it (App/HostStatusAdapters.h). Main thread only.
class EssentialPermissions {
public:
    virtual ~EssentialPermissions() = default;

    virtual bool granted() = 0;
};

} // namespace vono
