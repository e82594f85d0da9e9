#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QMenu;
class QScrollArea;
class QToolButton;

namespace platform {
class Clipboard;
class Clock;
class Defaults;
class Log;
} // namespace platform

namespace vono {

class AuthService;
class HarbentAccountBridge;
class HostStatusService;
class PermissionService;
class UpdaterService;

namespace ui {

class BusyButton;
class FreshLaunchToast;
class PairingCodeCard;
class PermissionRow;
class StatusPill;
class Switch;
class SymbolLabel;

// The tray popover's content (340 × 440): header with the status pill, one block chosen by
// sign-in and permissions (signed out, permissions, ready), and the footer menu; the restored-
// session toast over its corner. It redraws from the services' change signals and keeps no state
// of its own; every action is one service call. Main thread only.
class MenuBarPopoverView : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize Size{340, 440};

    struct Environment {
        AuthService &auth;
        PermissionService &permissions;
        HostStatusService &status;
        UpdaterService &updater;
        HarbentAccountBridge &bridge;
        platform::Clipboard &clipboard;
        platform::Clock &clock;
        platform::Defaults &defaults;
        platform::Log &log;
        // "Settings…": brings the application forward and opens the Settings window.
        std::function<void()> showSettingsWindow;
        // "Quit Vono Host".
        std::function<void()> quit;
    };

    enum class Block { signedOut, permissions, ready };

    explicit MenuBarPopoverView(Environment environment, QWidget *parent = nullptr);
    ~MenuBarPopoverView() override;

    Block block() const;
    FreshLaunchToast *toast() const { return m_toast; }
    QMenu *footerMenu() const { return m_footerMenu; }

private:
    QWidget *buildHeader();
    QWidget *buildSignedOutBlock();
    QWidget *buildPermissionsBlock();
    QWidget *buildReadyBlock();
    QWidget *buildFooter();

    void updateBlock();
    void updateSignedOut();
    void updateReady();
    void signIn();
    void copyPairingCode();

    Environment m_env;
    StatusPill *m_pill = nullptr;
    QWidget *m_signedOut = nullptr;
    QWidget *m_permissionsBlock = nullptr;
    QWidget *m_ready = nullptr;
    QWidget *m_signInError = nullptr;
    QLabel *m_signInErrorText = nullptr;
    BusyButton *m_signInButton = nullptr;
    PermissionRow *m_screenRow = nullptr;
    PermissionRow *m_accessibilityRow = nullptr;
    QLabel *m_account = nullptr;
    PairingCodeCard *m_pairing = nullptr;
    Switch *m_advertise = nullptr;
    QWidget *m_connected = nullptr;
    QLabel *m_connectedText = nullptr;
    QToolButton *m_more = nullptr;
    QMenu *m_footerMenu = nullptr;
    QAction *m_checkForUpdates = nullptr;
    FreshLaunchToast *m_toast = nullptr;
};

} // namespace ui
} // namespace vono
