#pragma once

#include <QString>

#include <optional>

namespace platform {

// The desktop's shared clipboard, plain text only. Main thread only.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The plain-text content; none when the clipboard holds no text (or only non-text data).
    virtual std::optional<QString> text() const = 0;
    virtual void clearContents() = 0;
    // Puts `text` on the clipboard as plain text (UTF-8), owned by this process: other clients
    // can read it only while this process runs (there may be no clipboard manager to take it).
    virtual void setText(const QString &text) = 0;
};

} // namespace platform
