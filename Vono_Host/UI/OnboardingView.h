#pragma once

#include "Vono_Host/App/OnboardingWindow.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace platform {
class Clipboard;
class Defaults;
class Log;
class UrlOpener;
} // namespace platform

namespace vono {

class AuthService;
class HostStatusService;
class LaunchAgentService;
class PermissionService;

namespace ui {
class BusyButton;
class PairingCodeCard;
class PermissionRow;
class RoundedPanel;
class Switch;
} // namespace ui

// The onboarding window's content: a three-step guide (sign in, permissions, pairing code) with
// an automatic advance on a normal first run, and a completion callback that the view calls on
// "Finish" (it never closes its window itself). Its own state is the step on screen and whether
// its browser sign-in runs; everything else is read from the services. Main thread only.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    using Step = OnboardingStep;

    // The step with this raw value; none for any other number.
    static std::optional<Step> stepFromRawValue(int raw);
    // The step's case name, as events carry it: "signIn", "permissions", "ready".
    static QString stepName(Step step);

    struct Services {
        AuthService *auth = nullptr;
        PermissionService *permissions = nullptr;
        HostStatusService *hostStatus = nullptr;
        LaunchAgentService *launchAgent = nullptr;
        // The desktop pieces the view's actions use; each may be left out where that action is
        // not needed (then the action does nothing).
        platform::Defaults *defaults = nullptr; // the relay's device id, for the pairing code
        platform::Clipboard *clipboard = nullptr;
        platform::UrlOpener *urlOpener = nullptr;
        platform::Log *log = nullptr;
        // Starts a program that outlives this process; true when it started. Defaults to
        // QProcess::startDetached.
        std::function<bool(const QString &program, const QStringList &arguments)> startDetached{};
        // Ends the application. Defaults to quitting the event loop.
        std::function<void()> terminate{};
        // The executable that a relaunch starts again; defaults to this process's.
        QString executablePath{};
    };

    static constexpr QSize Size{580, 620};

    OnboardingView(std::function<void()> onComplete, std::optional<Step> initialStep, Services services,
                   QWidget *parent = nullptr);
    ~OnboardingView() override;

    Step step() const { return m_step; }
    bool isSigningIn() const { return m_isSigningIn; }

    // How long a relaunch waits after this process has exited.
    static constexpr std::chrono::milliseconds RelaunchSettle{400};
    // Starts that script for this process and, once it runs, ends the application.
    void relaunch();

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *buildHeader();
    QWidget *buildProgressBar();
    QWidget *buildSignInStep();
    QWidget *buildPermissionsStep();
    QWidget *buildReadyStep();
    QWidget *stepHeader(const QString &title, const QString &subtitle, QWidget *parent);

    void setStep(Step step);
    void appear();
    void updateSignIn();
    void updatePermissions();
    void updateReady();
    bool bothPermissionsGranted() const;
    void beginBrowserSignIn(const QString &source);
    void copyPairingCode();
    void revealInFileManager();
    void finish();

    std::function<void()> m_onComplete;
    std::optional<Step> m_initialStep;
    Step m_step;
    bool m_isSigningIn = false;
    Services m_services;
    bool m_bothGranted = false;

    QWidget *m_installCard = nullptr;
    QList<ui::RoundedPanel *> m_capsules;
    QStackedWidget *m_steps = nullptr;
    // Sign-in step
    QWidget *m_signedInRow = nullptr;
    QLabel *m_signedInName = nullptr;
    QWidget *m_signInParts = nullptr;
    QWidget *m_signInError = nullptr;
    QLabel *m_signInErrorText = nullptr;
    ui::BusyButton *m_signInButton = nullptr;
    QPushButton *m_signInContinue = nullptr;
    // Permissions step
    ui::PermissionRow *m_screenRow = nullptr;
    ui::PermissionRow *m_accessibilityRow = nullptr;
    QPushButton *m_permissionsContinue = nullptr;
    // Ready step
    ui::PairingCodeCard *m_pairing = nullptr;
    ui::Switch *m_launchAtLogin = nullptr;
    QLabel *m_launchAtLoginError = nullptr;
};

} // namespace vono
