#pragma once

#include "Platform/Display/DisplayLayout.h"
#include "Platform/Display/XcbConnection.h"

#include <QRect>

#include <memory>

class QSocketNotifier;

namespace platform {

// RandR 1.5 monitors of $DISPLAY's default screen. Connects lazily and again after the
// connection broke, so a restarted server is picked up. Change reports come from a connection of
// their own that listens for RandR's screen, CRTC and output changes and for the root window's
// ConfigureNotify (which is all a monitor added or deleted with RandR 1.5 sends). Main thread.
class XcbDisplayLayout final : public DisplayLayout {
public:
    XcbDisplayLayout();
    ~XcbDisplayLayout() override;

    Expected<std::vector<DisplayInfo>, Error> displays() override;
    void setOnChanged(ChangeHandler handler) override;

    // Monitors (root pixels) as displays. The global display space of X11 is the root window's:
    // bounds are the monitors' own rectangles, whichever monitor is primary or listed first. Ids
    // are unique even when two monitors share a name.
    static std::vector<DisplayInfo> toDisplays(const std::vector<XcbMonitor> &monitors);
    // Those wholly inside the screen: a monitor past its edge (a screen shrunk under it) cannot
    // be grabbed.
    static std::vector<DisplayInfo> onScreen(std::vector<DisplayInfo> displays, QSize screen);

private:
    void watch();
    void drainChanges();

    std::optional<XcbSession> m_session;
    ChangeHandler m_onChanged;
    std::optional<XcbSession> m_watchSession;
    std::unique_ptr<QSocketNotifier> m_watchNotifier;
};

} // namespace platform
