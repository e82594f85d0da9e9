#pragma once

#include "Platform/Update/UpdateUserDriver.h"

#include <QPointer>

class QMessageBox;
class QProgressDialog;

namespace platform {

// The update windows as Qt dialogs: one progress dialog (checking, downloading, installing)
// with a Cancel button, and message boxes for the offer, "up to date" and errors. Main thread.
class QtUpdateUserDriver final : public UpdateUserDriver {
    Q_OBJECT

public:
    explicit QtUpdateUserDriver(QString applicationName, QObject *parent = nullptr);
    ~QtUpdateUserDriver() override;

    void showChecking() override;
    void showUpToDate(const QString &currentVersion) override;
    QCoro::Task<Choice> askToInstall(QString version) override;
    void showDownloadProgress(qint64 received, qint64 total) override;
    void showInstalling() override;
    void showError(const QString &description) override;
    void dismiss() override;

private:
    QProgressDialog &progress(const QString &label);
    void showMessage(const QString &text, const QString &detail);

    QString m_applicationName;
    QPointer<QProgressDialog> m_progress;
    QPointer<QMessageBox> m_offer;
};

} // namespace platform
