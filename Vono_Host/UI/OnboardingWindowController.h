#pragma once

#include "Vono_Host/App/OnboardingWindow.h"

#include <QMainWindow>
#include <QObject>
#include <QPoint>
#include <QPointer>

#include <functional>

namespace platform {
class Clipboard;
class Defaults;
class Log;
class UrlOpener;
} // namespace platform

namespace vono::ui {

// The onboarding window the delegate drives: a main window around the guide (OnboardingView,
// over the delegate's shared services), with its application menu ("Quit Vono Host", Ctrl+Q),
// placed on the pointer's screen. A close the user starts is put to the delegate first.
// Main thread only.
class OnboardingWindowController : public QObject, public OnboardingWindow {
    Q_OBJECT

public:
    struct Environment {
        platform::Defaults &defaults;
        // What the guide's copy, reveal and log lines use.
        platform::Clipboard *clipboard = nullptr;
        platform::UrlOpener *urlOpener = nullptr;
        platform::Log *log = nullptr;
        // Where the pointer is, in global screen coordinates.
        std::function<QPoint()> pointerPosition;
    };

    explicit OnboardingWindowController(Environment environment, QObject *parent = nullptr);
    ~OnboardingWindowController() override;

    // The window; none before create() and after finish().
    QMainWindow *window() const { return m_window; }

    bool exists() const override;
    bool isVisible() const override;
    void create(std::optional<OnboardingStep> initialStep, bool closable, Callbacks callbacks) override;
    void recenterOnPointerScreen() override;
    void bringToFront() override;
    void raise() override;
    void clearMenu() override;
    void finish() override;

private:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // The guide's design size, taller when its content needs it, no taller than the pointer's
    // screen (then it scrolls, and is wider by the scroll bar).
    QSize fittingSize() const;
    void fitToContent();
    void keepOnScreen();

    Environment m_env;
    Callbacks m_callbacks;
    QPointer<QMainWindow> m_window;
    QPointer<QWidget> m_view;
    bool m_fitPending = false;
    bool m_closingProgrammatically = false;
};

} // namespace vono::ui
