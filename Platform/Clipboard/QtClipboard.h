#pragma once

#include "Platform/Clipboard/Clipboard.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <chrono>

namespace platform {

// The X11 CLIPBOARD selection through QClipboard (QClipboard::Clipboard mode); PRIMARY is left
// alone. Needs the QGuiApplication (the host's QApplication) for its whole lifetime.
//
// Reading while another client owns the selection asks that client over the X server and
// blocks the main thread until it answers: about a millisecond normally, but Qt waits up to
// 5 s for each of its two requests (the list of formats, then the text) to an owner that hangs,
// and then reads none.
//
// Qt learns that another client took the selection when its event loop handles the X server's
// notification. Until then it still answers from the previous owner's list of formats and
// believes it owns what it last set; a setText or clearContents in that gap is stamped with an
// old server time and refused by the server. Calls made from the event loop (timers, signals,
// coroutines) see every change that was handled before them.
//
// So that an owner that hangs cannot freeze the host on every poll, a read that found the owner
// not answering makes the following reads give none without asking, until another client takes
// the selection (or this process sets it) or kStalledOwnerPause has passed.
class QtClipboard final : public Clipboard {
public:
    static constexpr std::chrono::milliseconds kSlowRead{1000};
    static constexpr std::chrono::milliseconds kStalledOwnerPause{30'000};

    QtClipboard();
    ~QtClipboard() override;

    // Empty text reads as none: Qt also gives empty text when the owner did not answer in time
    // or refused the text form.
    std::optional<QString> text() const override;
    void clearContents() override;
    void setText(const QString &text) override;

private:
    static std::optional<QString> readText();

    QMetaObject::Connection m_ownerChanged;
    // Running while the last owner is taken to hang.
    mutable QElapsedTimer m_stalledSince;
};

} // namespace platform
