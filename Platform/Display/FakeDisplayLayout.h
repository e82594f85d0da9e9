#pragma once

#include "Platform/Display/DisplayLayout.h"

#include <optional>

namespace platform {

// Displays a test sets; or an error when told to fail. A change the test makes reaches the
// handler only when the test says (changeDisplays or reportChange), as the server's events do.
class FakeDisplayLayout final : public DisplayLayout {
public:
    Expected<std::vector<DisplayInfo>, Error> displays() override
    {
        ++m_queries;
        if (m_error)
            return Unexpected{*m_error};
        return m_displays;
    }

    void setOnChanged(ChangeHandler handler) override { m_onChanged = std::move(handler); }

    void setDisplays(std::vector<DisplayInfo> displays) { m_displays = std::move(displays); }
    // The monitors change and the server says so.
    void changeDisplays(std::vector<DisplayInfo> displays)
    {
        setDisplays(std::move(displays));
        reportChange();
    }
    void reportChange()
    {
        if (m_onChanged)
            m_onChanged();
    }
    bool isWatched() const { return bool(m_onChanged); }
    void fail(std::optional<Error> error) { m_error = std::move(error); }
    int queries() const { return m_queries; }

private:
    std::vector<DisplayInfo> m_displays;
    std::optional<Error> m_error;
    int m_queries = 0;
    ChangeHandler m_onChanged;
};

} // namespace platform
