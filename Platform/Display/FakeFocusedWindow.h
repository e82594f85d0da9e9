#pragma once

#include "Platform/Display/FocusedWindow.h"

#include <variant>
#include <vector>

namespace platform {

// A focused window whose frame a test sets (none: no focused window); records the set calls in
// order and applies them to the frame.
class FakeFocusedWindow final : public FocusedWindow {
public:
    using Call = std::variant<QPointF, QSizeF>; // setPosition, setSize

    std::optional<QRectF> frame() override { return m_frame; }
    Expected<void, Error> setPosition(QPointF origin) override
    {
        m_calls.emplace_back(origin);
        if (m_frame)
            m_frame->moveTopLeft(origin);
        return {};
    }
    Expected<void, Error> setSize(QSizeF size) override
    {
        m_calls.emplace_back(size);
        if (m_frame)
            m_frame->setSize(size);
        return {};
    }

    void setFrame(std::optional<QRectF> frame) { m_frame = frame; }
    const std::vector<Call> &calls() const { return m_calls; }

private:
    std::optional<QRectF> m_frame;
    std::vector<Call> m_calls;
};

} // namespace platform
