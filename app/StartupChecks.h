#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vono::startup {

// What ends the program before any window system is touched: a request for its usage or version,
// or no display to run on (Qt would abort the process instead of saying why).
struct EarlyExit {
    int status = 0;
    QString standardOutput;
    QString standardError;
};

struct StartupEnvironment {
    QString version;           // "0.1.0 (1)"
    QString qpaPlatform;       // QT_QPA_PLATFORM: another platform than X11 is Qt's to judge
    QString display;           // DISPLAY
    // Whether the X server named by DISPLAY accepts this process: asked only when needed.
    std::function<bool()> displayReachable;
};

// --help and --version are answered whatever else the command line holds.
std::optional<EarlyExit> answerInformationRequests(const QStringList &arguments, const StartupEnvironment &environment);

// Run by the process that will show windows: says so when there is no X display to show them on.
std::optional<EarlyExit> checkDisplay(const QStringList &arguments, const StartupEnvironment &environment);

// Opens and closes a connection to the X server DISPLAY names.
bool xDisplayReachable();

} // namespace vono::startup
