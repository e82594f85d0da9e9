/*
 * Shows the update cycle to the person with Qt widgets. One progress dialog is built on first use
 * and relabelled for checking, downloading and installing; results appear in self-deleting message
 * boxes. askToInstall opens a non-modal offer and suspends until the box finishes or is destroyed,
 * giving install only when the Install button was clicked. Cancelling the progress dialog emits
 * cancelRequested.
 */
#include "Platform/Update/QtUpdateUserDriver.h"

#include "Platform/Core/Completion.h"

#include <QLocale>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>

#include <algorithm>
#include <limits>
#include <memory>

namespace platform {

QtUpdateUserDriver::QtUpdateUserDriver(QString applicationName, QObject *parent)
    : UpdateUserDriver(parent), m_applicationName(std::move(applicationName))
{
}

QtUpdateUserDriver::~QtUpdateUserDriver()
{
    delete m_progress;
    // An offer still open is answered "later" by its closing.
    if (m_offer)
        m_offer->done(QMessageBox::Cancel);
}

QProgressDialog &QtUpdateUserDriver::progress(const QString &label)
{
    // The dialog is built lazily; a zero minimum duration shows it at once, and with auto reset
    // and auto close off, reaching the maximum does not hide it mid-download.
    if (!m_progress) {
        m_progress = new QProgressDialog;
        m_progress->setAttribute(Qt::WA_DeleteOnClose);
        m_progress->setObjectName(QStringLiteral("updateProgress"));
        m_progress->setWindowTitle(m_applicationName);
        m_progress->setMinimumDuration(0);
        m_progress->setAutoReset(false);
        m_progress->setAutoClose(false);
        connect(m_progress, &QProgressDialog::canceled, this, [this] {
            Q_EMIT cancelRequested();
        });
    }
    m_progress->setLabelText(label);
    m_progress->show();
    m_progress->raise();
    m_progress->activateWindow();
    return *m_progress;
}

void QtUpdateUserDriver::showChecking()
{
    QProgressDialog &dialog = progress(tr("Checking for updates…"));
    dialog.setRange(0, 0); // busy
}

void QtUpdateUserDriver::showUpToDate(const QString &currentVersion)
{
    dismiss();
    showMessage(tr("You're up to date!"),
                tr("%1 %2 is currently the newest version available.")
                    .arg(m_applicationName, currentVersion));
}

QCoro::Task<UpdateUserDriver::Choice> QtUpdateUserDriver::askToInstall(QString version)
{
    // The progress window closes before the offer opens.
    dismiss();
    auto *box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("updateOffer"));
    box->setWindowTitle(m_applicationName);
    box->setIcon(QMessageBox::Information);
    box->setText(tr("Version %1 is available").arg(version));
    box->setInformativeText(tr("Would you like to install it now? %1 restarts afterwards.")
                                .arg(m_applicationName));
    QPushButton *install = box->addButton(tr("Install"), QMessageBox::AcceptRole);
    box->addButton(tr("Later"), QMessageBox::RejectRole);
    install->setObjectName(QStringLiteral("installButton"));
    box->setDefaultButton(install);
    m_offer = box;
    // Read at finished(), directly: the box deletes itself on closing, before any queued
    // delivery could look at it.
    auto answer = std::make_shared<completion::Completion<Choice>>();
    // The answer is taken from the clicked button while the box still exists; a closed box with no
    // Install click counts as later.
    connect(box, &QDialog::finished, box, [box, install, answer] {
        answer->complete(box->clickedButton() == install ? Choice::install : Choice::later,
                         completion::Resume::Posted);
    });
    // If the box goes away without finishing, the answer is later.
    connect(box, &QObject::destroyed, [answer] {
        answer->complete(Choice::later, completion::Resume::Posted);
    });
    box->open();
    // Suspends until one of the two handlers completes the answer; resumption is posted to the
    // event loop.
    const Choice choice = co_await answer->wait();
    co_return choice;
}

void QtUpdateUserDriver::showDownloadProgress(qint64 received, qint64 total)
{
    QProgressDialog &dialog = progress(tr("Downloading update…"));
    if (total > 0) {
        // QProgressDialog counts in int: show kilobytes.
        dialog.setRange(0, int(std::min<qint64>(total / 1024, std::numeric_limits<int>::max())));
        dialog.setValue(int(std::min<qint64>(received / 1024, dialog.maximum())));
    } else {
        // With no known total the dialog shows as busy.
        dialog.setRange(0, 0);
    }
}

void QtUpdateUserDriver::showInstalling()
{
    QProgressDialog &dialog = progress(tr("Installing update…"));
    dialog.setRange(0, 0);
    dialog.setCancelButton(nullptr); // the swap cannot be stopped half-way
}

void QtUpdateUserDriver::showError(const QString &description)
{
    dismiss();
    showMessage(tr("Update Error!"), description);
}

void QtUpdateUserDriver::dismiss()
{
    // Closing a dialog with WA_DeleteOnClose also deletes it.
    if (m_progress)
        m_progress->close();
}

void QtUpdateUserDriver::showMessage(const QString &text, const QString &detail)
{
    // The box opens non-modally and is never awaited; it deletes itself when closed.
    auto *box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("updateMessage"));
    box->setWindowTitle(m_applicationName);
    box->setText(text);
    box->setInformativeText(detail);
    box->setStandardButtons(QMessageBox::Ok);
    box->open();
}

} // namespace platform
