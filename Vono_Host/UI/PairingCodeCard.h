#pragma once

#include <QWidget>

#include <memory>

namespace platform {
class Defaults;
}

class QLabel;
class QPushButton;

namespace vono {
class HostStatusService;
}

namespace vono::ui {

// The pairing code with its copy button, in the three shapes the windows use: a compact row on
// a faint rounded background (tray popover), a card with a large code (onboarding), and the
// value of a labelled form row (Settings). The code is selectable; copying is the owner's.
class PairingCodeCard : public QWidget {
    Q_OBJECT
public:
    enum class Style { compact, card, plain };

    explicit PairingCodeCard(Style style, QWidget *parent = nullptr);
    void setCode(const QString &code);
    QString code() const;
    QPushButton *copyButton() const { return m_copy; }

    // Shows the host's pairing code from now on. The code derives from the device ids, the
    // relay's one being a stored preference: it follows the service's id and that preference.
    void follow(HostStatusService &host, platform::Defaults &defaults);

Q_SIGNALS:
    void copyClicked();

private:
    QLabel *m_code;
    QPushButton *m_copy;
    std::shared_ptr<void> m_defaultsObservation;
};

} // namespace vono::ui
