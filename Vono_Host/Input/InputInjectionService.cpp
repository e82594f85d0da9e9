#include "Vono_Host/Input/InputInjectionService.h"

#include "Platform/Core/JsonNumber.h"
#include "Platform/Display/DisplayLayout.h"
#include "Platform/Display/FocusedWindow.h"
#include "Platform/Display/MacKeyCodes.h"

#include <QJsonValue>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vono {

using platform::MouseButton;

namespace {

constexpr QLatin1StringView kMouseMove{"mouse-move"};
constexpr QLatin1StringView kMouseDown{"mouse-down"};
constexpr QLatin1StringView kMouseUp{"mouse-up"};
constexpr QLatin1StringView kMouseScroll{"mouse-scroll"};
constexpr QLatin1StringView kKeyDown{"key-down"};
constexpr QLatin1StringView kKeyUp{"key-up"};

bool isFiniteRect(const QRectF &rect)
{
    return std::isfinite(rect.x()) && std::isfinite(rect.y()) && std::isfinite(rect.width())
        && std::isfinite(rect.height()) && std::isfinite(rect.x() + rect.width())
        && std::isfinite(rect.y() + rect.height());
}

// A rectangle points can be mapped into. The origin is checked too: a non-finite origin would
// put every event at a non-finite point, which no desktop can post.
bool isUsableRect(const QRectF &rect)
{
    return isFiniteRect(rect) && rect.width() > 0 && rect.height() > 0;
}

std::optional<QRectF> validInputBounds(const std::optional<QRectF> &bounds)
{
    if (bounds && isUsableRect(*bounds))
        return bounds;
    return std::nullopt;
}

MouseButton cgButton(const QJsonValue &value)
{
    if (value.isString()) {
        const QString name = value.toString();
        if (name == QLatin1StringView("right"))
            return MouseButton::Right;
        if (name == QLatin1StringView("middle"))
            return MouseButton::Center;
    }
    return MouseButton::Left;
}

// Half-open like the desktop's own rectangles: a point on the seam between two side-by-side
// displays belongs to the one on the right.
bool containsHalfOpen(const QRectF &rect, QPointF point)
{
    return point.x() >= rect.left() && point.x() < rect.right() && point.y() >= rect.top()
        && point.y() < rect.bottom();
}

namespace input_message {

// A JSON number that is a whole number within 0...65535; none otherwise (a negative, fractional
// or wider code names no key, so the event is dropped).
std::optional<quint16> keyCode(const QJsonValue &value)
{
    return platform::json::exactInteger<quint16>(value);
}

// A JSON number that is a whole number within the unsigned 64-bit range; 0 otherwise, so a
// malformed mask still lets a key-up through rather than leaving the key down.
quint64 modifierFlags(const QJsonValue &value)
{
    return platform::json::exactInteger<quint64>(value).value_or(0);
}

// A JSON number truncated towards zero and clamped to the signed 32-bit range; 0 for anything
// else, NaN and the infinities included: an infinite distance is no distance to scroll.
qint32 scrollPixels(const QJsonValue &value)
{
    if (std::isinf(value.toDouble()))
        return 0;
    return platform::json::saturatedInteger<qint32>(value).value_or(0);
}

} // namespace input_message

} // namespace

InputInjectionService::InputInjectionService(platform::InputPoster &poster,
                                             platform::DisplayLayout &layout,
                                             platform::FocusedWindow &focusedWindow,
                                             QObject *parent)
    : QObject(parent), m_poster(poster), m_layout(layout), m_focusedWindow(focusedWindow)
{
}

std::optional<quint32> InputInjectionService::activeDisplayId() const
{
    if (!m_activeGeometry)
        return std::nullopt;
    return m_activeGeometry->displayID;
}

std::optional<QRectF> InputInjectionService::activeInputBounds() const
{
    if (!m_activeGeometry)
        return std::nullopt;
    return m_activeGeometry->inputBounds;
}

void InputInjectionService::handle(const QString &event, const QJsonObject &payload)
{
    Q_ASSERT(thread() == QThread::currentThread());
    if (event == kMouseMove)
        injectMouseMove(payload);
    else if (event == kMouseDown)
        injectMouseButton(payload, true);
    else if (event == kMouseUp)
        injectMouseButton(payload, false);
    else if (event == kMouseScroll)
        injectScroll(payload);
    else if (event == kKeyDown)
        injectKey(payload, true);
    else if (event == kKeyUp)
        injectKey(payload, false);
}

std::optional<QPointF> InputInjectionService::screenPoint(const QJsonObject &payload)
{
    const QJsonValue xValue = payload.value(QLatin1StringView("x"));
    const QJsonValue yValue = payload.value(QLatin1StringView("y"));
    if (!xValue.isDouble() || !yValue.isDouble())
        return std::nullopt;
    const double x = xValue.toDouble();
    const double y = yValue.toDouble();
    if (!std::isfinite(x) || !std::isfinite(y))
        return std::nullopt;

    QRectF target;
    if (m_activeGeometry) {
        target = m_activeGeometry->inputBounds;
    } else {
        const auto displays = m_layout.displays();
        if (!displays)
            return std::nullopt;
        const auto main = platform::mainDisplay(*displays);
        if (!main || !isUsableRect(main->bounds))
            return std::nullopt;
        target = main->bounds;
    }
    const QPointF point(target.left() + std::clamp(x, 0.0, 1.0) * target.width(),
                        target.top() + std::clamp(y, 0.0, 1.0) * target.height());
    if (!std::isfinite(point.x()) || !std::isfinite(point.y()))
        return std::nullopt;
    return point;
}

void InputInjectionService::injectMouseMove(const QJsonObject &payload)
{
    const auto point = screenPoint(payload);
    if (!point)
        return;
    // Left wins over right over centre, as a desktop reports a drag with several buttons down.
    std::optional<MouseButton> dragging;
    for (const MouseButton button : {MouseButton::Left, MouseButton::Right, MouseButton::Center}) {
        if (m_heldButtons.contains(button)) {
            dragging = button;
            break;
        }
    }
    m_lastPoint = point;
    (void)m_poster.moveMouse(*point, dragging);
}

void InputInjectionService::injectMouseButton(const QJsonObject &payload, bool down)
{
    const auto point = screenPoint(payload);
    if (!point)
        return;
    const MouseButton button = cgButton(payload.value(QLatin1StringView("button")));
    if (down)
        m_heldButtons.insert(button);
    else
        m_heldButtons.erase(button);
    m_lastPoint = point;
    (void)m_poster.mouseButton(*point, button, down);
}

void InputInjectionService::injectScroll(const QJsonObject &payload)
{
    // No location: the wheel turns wherever the pointer is, so "x" and "y" are not read.
    const qint32 dx = input_message::scrollPixels(payload.value(QLatin1StringView("dx")));
    const qint32 dy = input_message::scrollPixels(payload.value(QLatin1StringView("dy")));
    (void)m_poster.scroll(dx, dy);
}

void InputInjectionService::injectKey(const QJsonObject &payload, bool down)
{
    const auto code = input_message::keyCode(payload.value(QLatin1StringView("keyCode")));
    if (!code)
        return;
    const quint64 flags = input_message::modifierFlags(payload.value(QLatin1StringView("modifiers")));
    const auto posted = m_poster.key(*code, down, flags);
    // Modifier keys are let go by the ten releases at every binding; the rest are tracked.
    if (platform::isMacModifierKey(*code))
        return;
    if (!down)
        m_heldKeys.erase(*code);
    else if (posted)
        m_heldKeys.insert(*code);
}

void InputInjectionService::setActiveDisplay(std::optional<quint32> displayId,
                                             std::optional<QRectF> inputBounds)
{
    Q_ASSERT(thread() == QThread::currentThread());
    if (displayId) {
        std::optional<QRectF> bounds = validInputBounds(inputBounds);
        if (!bounds) {
            if (const auto displays = m_layout.displays()) {
                const auto display = platform::findDisplay(*displays, *displayId);
                if (display && isUsableRect(display->bounds))
                    bounds = display->bounds;
            }
        }
        // A display that is gone has no bounds to map into; rather than squeezing every
        // point into one corner, input falls back to the main display as while unbound.
        if (bounds)
            m_activeGeometry = ActiveDisplayGeometry{*displayId, *bounds};
        else
            m_activeGeometry.reset();
    } else {
        releaseEverythingHeld();
        m_activeGeometry.reset();
    }
    for (const quint16 code : platform::kModifierReleaseOrder)
        (void)m_poster.key(code, false, 0);
}

void InputInjectionService::releaseHeldInput()
{
    Q_ASSERT(thread() == QThread::currentThread());
    releaseEverythingHeld();
    for (const quint16 code : platform::kModifierReleaseOrder)
        (void)m_poster.key(code, false, 0);
}

void InputInjectionService::releaseEverythingHeld()
{
    // XTest keeps a pressed button or key down on the server until it is released; a viewer
    // that leaves mid-drag would otherwise leave the host's own mouse dragging, or a key
    // repeating, after the session.
    if (m_lastPoint) {
        for (const MouseButton button : m_heldButtons)
            (void)m_poster.mouseButton(*m_lastPoint, button, false);
    }
    for (const quint16 code : m_heldKeys)
        (void)m_poster.key(code, false, 0);
    m_heldButtons.clear();
    m_heldKeys.clear();
}

bool InputInjectionService::moveActiveWindowToNextDisplay()
{
    Q_ASSERT(thread() == QThread::currentThread());
    const auto listed = m_layout.displays();
    if (!listed)
        return false;
    std::vector<QRectF> displays;
    const std::size_t considered = std::min<std::size_t>(listed->size(), kMaxMoverDisplays);
    for (std::size_t i = 0; i < considered; ++i) {
        // A display without area cannot hold a window; it takes no part in the rotation.
        if (isUsableRect((*listed)[i].bounds))
            displays.push_back((*listed)[i].bounds);
    }
    if (displays.size() < 2)
        return false;

    const auto frame = m_focusedWindow.frame();
    if (!frame || !isFiniteRect(*frame) || frame->width() < 0 || frame->height() < 0)
        return false;
    const double x = frame->x();
    const double y = frame->y();
    const double w = frame->width();
    const double h = frame->height();

    const QPointF centre(x + w * 0.5, y + h * 0.5);
    const auto on = std::find_if(displays.begin(), displays.end(),
                                 [centre](const QRectF &d) { return containsHalfOpen(d, centre); });
    const std::size_t current = on == displays.end() ? 0 : std::size_t(on - displays.begin());
    const QRectF &from = displays[current];
    const QRectF &to = displays[(current + 1) % displays.size()];

    const double rx = from.width() > 0 ? (x - from.left()) / from.width() : 0;
    const double ry = from.height() > 0 ? (y - from.top()) / from.height() : 0;
    const QSizeF newSize(std::min(w, to.width()), std::min(h, to.height()));
    // Capped at the far edge first, then raised to the near one, so the window lies wholly
    // inside the target even when the relative position would push it past an edge.
    const double newX = std::max(std::min(to.left() + to.width() * rx, to.right() - newSize.width()),
                                 to.left());
    const double newY = std::max(std::min(to.top() + to.height() * ry, to.bottom() - newSize.height()),
                                 to.top());

    // A window that shrinks is resized before it moves, so it never overhangs the target; one
    // that keeps its size gets it set again after the move, in case the move changed it.
    const bool shrinks = to.width() < w || to.height() < h;
    if (shrinks)
        (void)m_focusedWindow.setSize(newSize);
    (void)m_focusedWindow.setPosition(QPointF(newX, newY));
    if (!shrinks)
        (void)m_focusedWindow.setSize(QSizeF(w, h));
    return true;
}

} // namespace vono
