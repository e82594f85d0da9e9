#pragma once

#include "Platform/Display/DisplayLayout.h"

#include <optional>

namespace platform {

// Displays a test sets; or an error when told to fail.
class FakeDisplayLayout final : public DisplayLayout {
public:
    Expected<std::vector<DisplayInfo>, Error> displays() override
    {
        ++m_queries;
        if (m_error)
            return Unexpected{*m_error};
        return m_displays;
    }

    void setDisplays(std::vector<DisplayInfo> displays) { m_displays = std::move(displays); }
    void fail(std::optional<Error> error) { m_error = std::move(error); }
    int queries() const { return m_queries; }

private:
    std::vector<DisplayInfo> m_displays;
    std::optional<Error> m_error;
    int m_queries = 0;
};

} // namespace platform
