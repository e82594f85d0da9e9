#pragma once

#include "Platform/Clipboard/Clipboard.h"

#include <optional>

namespace platform {

// A clipboard in memory that counts what is done to it, so that a test can tell that code left
// the user's clipboard untouched (no reads, clears or sets).
class FakeClipboard final : public Clipboard {
public:
    std::optional<QString> text() const override
    {
        ++m_reads;
        return m_text;
    }
    void clearContents() override
    {
        ++m_clears;
        m_text.reset();
    }
    void setText(const QString &text) override
    {
        ++m_sets;
        m_text = text;
    }

    // What another application put there; none of these count as our own calls.
    void putText(const QString &text) { m_text = text; }
    // Content that is not text (an image, files): reads as none.
    void putNonText() { m_text.reset(); }

    int reads() const { return m_reads; }
    int clears() const { return m_clears; }
    int sets() const { return m_sets; }
    bool untouched() const { return m_reads == 0 && m_clears == 0 && m_sets == 0; }

private:
    std::optional<QString> m_text;
    mutable int m_reads = 0;
    int m_clears = 0;
    int m_sets = 0;
};

} // namespace platform
