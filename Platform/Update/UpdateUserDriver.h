#pragma once

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace platform {

// What the person at the computer sees of an update cycle. The updater decides what to show;
// the driver only shows it and reports the person's answers. Main thread only.
class UpdateUserDriver : public QObject {
    Q_OBJECT

public:
    enum class Choice { install, later };

    using QObject::QObject;

    // A user-initiated check has started (a window with a Cancel button).
    virtual void showChecking() = 0;
    // Nothing newer than `currentVersion` is offered.
    virtual void showUpToDate(const QString &currentVersion) = 0;
    // "Version X is available": resumes with the person's answer.
    virtual QCoro::Task<Choice> askToInstall(QString version) = 0;
    // Download progress; `total` is -1 while unknown. The window has a Cancel button.
    virtual void showDownloadProgress(qint64 received, qint64 total) = 0;
    virtual void showInstalling() = 0;
    virtual void showError(const QString &description) = 0;
    // Closes the progress window, if one is open.
    virtual void dismiss() = 0;

Q_SIGNALS:
    // The person pressed Cancel while checking or downloading.
    void cancelRequested();
};

} // namespace platform
