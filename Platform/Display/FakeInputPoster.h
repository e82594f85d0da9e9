/*
 * A test double for input posting: each call becomes one of five event structs appended to one
 * ordered log through record, which also makes the call fail while an error is set. Tests read the
 * log with events(), empty it with clear() and switch failing on or off with fail().
 */
#pragma once

#include "Platform/Display/InputPoster.h"

#include <variant>
#include <vector>

namespace platform {

// Records every call in order; fails them all while a test says so.
class FakeInputPoster final : public InputPoster {
public:
    struct Move {
        QPointF at;
        // The button held during the move; none for a plain move.
        std::optional<MouseButton> dragging;
        bool operator==(const Move &) const = default;
    };
    struct Button {
        QPointF at;
        MouseButton button;
        bool down;
        bool operator==(const Button &) const = default;
    };
    struct Scroll {
        qint32 dx;
        qint32 dy;
        bool operator==(const Scroll &) const = default;
    };
    struct Key {
        quint16 keyCode;
        bool down;
        quint64 flags;
        bool operator==(const Key &) const = default;
    };
    struct Character {
        char32_t unicode;
        bool down;
        bool operator==(const Character &) const = default;
    };
    using Event = std::variant<Move, Button, Scroll, Key, Character>;

    Expected<void, Error> moveMouse(QPointF at, std::optional<MouseButton> dragging) override
    {
        return record(Move{at, dragging});
    }
    Expected<void, Error> mouseButton(QPointF at, MouseButton button, bool down) override
    {
        return record(Button{at, button, down});
    }
    Expected<void, Error> scroll(qint32 dx, qint32 dy) override { return record(Scroll{dx, dy}); }
    Expected<void, Error> key(quint16 keyCode, bool down, quint64 flags) override
    {
        return record(Key{keyCode, down, flags});
    }
    Expected<void, Error> character(char32_t unicode, bool down) override
    {
        return record(Character{unicode, down});
    }

    const std::vector<Event> &events() const { return m_events; }
    // Empties only the log; an error set with fail() stays in force.
    void clear() { m_events.clear(); }
    // While set, calls are recorded and then fail with this error.
    void fail(std::optional<Error> error) { m_error = std::move(error); }

private:
    // Appends before checking the error, so a failing call still shows in the log, and each
    // failure returns a copy of the one stored error.
    Expected<void, Error> record(Event event)
    {
        m_events.push_back(std::move(event));
        if (m_error)
            return Unexpected{*m_error};
        return {};
    }

    std::vector<Event> m_events;
    std::optional<Error> m_error;
};

} // namespace platform
