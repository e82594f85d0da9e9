#pragma once

// The Settings window's tabs and the form pieces they share.
#include "Vono_Host/UI/SettingsView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <memory>

class QCheckBox;
class QFormLayout;
class QPushButton;
class QVBoxLayout;

namespace vono::ui {

class PairingCodeCard;
class PermissionRow;
class SymbolLabel;

namespace settings {

// A tab's body: a form on top, the footer links centred at the bottom.
class FormTab : public QWidget {
    Q_OBJECT
public:
    FormTab(const QString &objectName, platform::UrlOpener &urlOpener, QWidget *parent);

protected:
    QFormLayout *form() const { return m_form; }
    // A bold section title across both columns of the form.
    void addSection(const QString &title);
    // A widget across both columns of the form.
    void addFull(QWidget *widget);

private:
    QFormLayout *m_form;
};

// A label that elides its text in the middle to fit one line.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    void setFullText(const QString &text);
    const QString &fullText() const { return m_full; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();
    QString m_full;
};

class AccountTab : public FormTab {
    Q_OBJECT
public:
    explicit AccountTab(const SettingsView::Environment &env, QWidget *parent);

private:
    void update();

    const SettingsView::Environment &m_env;
    QWidget *m_signedIn;
    QWidget *m_signedOut;
    QLabel *m_account;
    ElidedLabel *m_accountID;
    QCheckBox *m_launchAtLogin;
    QLabel *m_launchAtLoginError;
    QCheckBox *m_analytics;
    std::shared_ptr<void> m_observation;
};

class PermissionsTab : public FormTab {
    Q_OBJECT
public:
    explicit PermissionsTab(const SettingsView::Environment &env, QWidget *parent);

private:
    void update();
    void setMicrophone(bool enabled);

    const SettingsView::Environment &m_env;
    PermissionRow *m_screen;
    PermissionRow *m_accessibility;
    PermissionRow *m_microphone;
    QWidget *m_microphoneLabel;
    QCheckBox *m_microphoneToggle;
    QLabel *m_microphoneCaption;
    std::shared_ptr<void> m_observation;
};

class DeviceTab : public FormTab {
    Q_OBJECT
public:
    explicit DeviceTab(const SettingsView::Environment &env, QWidget *parent);

private:
    const SettingsView::Environment &m_env;
    PairingCodeCard *m_pairing;
    QLabel *m_deviceID;
};

// One display: selection mark, name and size, "Main" badge; the whole row takes clicks.
class DisplayRow : public QAbstractButton {
    Q_OBJECT
public:
    DisplayRow(quint32 id, const QString &name, qint64 width, qint64 height, bool selected, bool main, QWidget *parent);
    quint32 displayID() const { return m_id; }
    bool isSelected() const { return m_selected; }
    bool isMain() const { return m_main; }
    QString sizeText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    quint32 m_id;
    bool m_selected;
    bool m_main;
    QLabel *m_size;
};

class DisplayTab : public FormTab {
    Q_OBJECT
public:
    explicit DisplayTab(const SettingsView::Environment &env, QWidget *parent);
    QList<DisplayRow *> rows() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();

    const SettingsView::Environment &m_env;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
};

class UpdatesTab : public FormTab {
    Q_OBJECT
public:
    explicit UpdatesTab(const SettingsView::Environment &env, QWidget *parent);

private:
    void update();

    const SettingsView::Environment &m_env;
    QPushButton *m_check;
    QLabel *m_status;
    QLabel *m_disabled;
};

} // namespace settings
} // namespace vono::ui
