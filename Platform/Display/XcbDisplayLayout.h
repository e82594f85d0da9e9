#pragma once

#include "Platform/Display/DisplayLayout.h"
#include "Platform/Display/XcbConnection.h"

namespace platform {

// RandR 1.5 monitors of $DISPLAY's default screen. Connects lazily and again after the
// connection broke, so a restarted server is picked up. Main thread.
class XcbDisplayLayout final : public DisplayLayout {
public:
    Expected<std::vector<DisplayInfo>, Error> displays() override;

    // Monitors (root pixels) as displays in the global space; ids unique even when two
    // monitors share a name.
    static std::vector<DisplayInfo> toDisplays(const std::vector<XcbMonitor> &monitors);

private:
    std::optional<XcbSession> m_session;
};

} // namespace platform
