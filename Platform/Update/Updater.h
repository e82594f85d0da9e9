#pragma once

#include "Platform/Core/Error.h"

#include <QObject>

#include <optional>

namespace platform {

// The updater's own errors. "No update available" and "cancelled by the user" are errors of
// this domain too: they end a cycle without an update but are nothing to report.
inline constexpr const char *UpdateErrorDomain = "UpdateErrorDomain";
namespace update_error {
inline constexpr int NoUpdateAvailable = 1;
inline constexpr int Cancelled = 2;
inline constexpr int InvalidConfiguration = 3;
inline constexpr int InvalidFeed = 4;
inline constexpr int DownloadFailed = 5;
inline constexpr int SignatureInvalid = 6;
inline constexpr int InvalidArchive = 7;
inline constexpr int InstallFailed = 8;
inline constexpr int RelaunchFailed = 9;
inline constexpr int Busy = 10;
} // namespace update_error

Error updateError(int code, const QString &description);

// Keeps a self-installed application up to date: scheduled checks on its own, and checks the
// user asks for, each ending in one update cycle. Transport failures keep their own domain
// (URLError). Main thread only.
class Updater : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Starts the scheduled checks; from then on a check may start whenever none runs.
    virtual void start() = 0;
    // Whether a user-initiated check may start now.
    virtual bool canCheckForUpdates() const = 0;
    // A check the user asked for, with progress and result shown to the user.
    virtual void checkForUpdates() = 0;

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
    // Once at the end of every cycle, user-initiated or scheduled; no error after an install.
    void updateCycleFinished(std::optional<platform::Error> error);
};

} // namespace platform
