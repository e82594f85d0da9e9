#pragma once

#include <QObject>

namespace platform {

// Tells when the application became the active one (the user came back to it, for example
// from the desktop's settings). Main thread.
class AppActivation : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void becameActive();
};

// The Qt GUI application's own activation signal.
class QtAppActivation final : public AppActivation {
    Q_OBJECT

public:
    explicit QtAppActivation(QObject *parent = nullptr);
};

// Activation on demand, for tests.
class FakeAppActivation final : public AppActivation {
    Q_OBJECT

public:
    using AppActivation::AppActivation;
    void activate() { Q_EMIT becameActive(); }
};

} // namespace platform
