#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace platform {
class Clipboard;
}

namespace vono {
class AuthService;
}

namespace vono::ui {

// Shown under the sign-in button while a sign-in waits on the browser: Cancel at all times, and
// when no browser could be opened, why, with the page's address to open by hand and a Copy
// button. Follows the sign-in service's changes. Main thread only.
class SignInWaitPanel : public QWidget {
    Q_OBJECT
public:
    // `clipboard` may be null: then there is no Copy button.
    SignInWaitPanel(AuthService &auth, platform::Clipboard *clipboard, QWidget *parent = nullptr);

private:
    void update();

    AuthService &m_auth;
    platform::Clipboard *m_clipboard;
    QPushButton *m_cancel = nullptr;
    QWidget *m_manual = nullptr;
    QLabel *m_reason = nullptr;
    QLineEdit *m_address = nullptr;
};

} // namespace vono::ui
