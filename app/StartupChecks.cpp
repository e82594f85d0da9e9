/*
 * Decides, from the command line and a snapshot of the environment, whether the program should end
 * before Qt opens a platform. answerInformationRequests answers help and version requests with
 * text for standard output. checkDisplay returns a message for standard error when the X display
 * is unset or refuses a connection. Both return nullopt to let startup go on. The reachability
 * test is passed in as a function and runs only when the earlier checks have not already decided.
 */
#include "StartupChecks.h"

#include <xcb/xcb.h>

namespace vono::startup {

namespace {

const QString Usage = QStringLiteral(
    "Usage: vono-host [URL...]\n"
    "Shares this computer's screen with your devices. Runs in your X11 session as a tray\n"
    "application; a vevezidu: link given here is handed to the copy already running.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n");

} // namespace

std::optional<EarlyExit> answerInformationRequests(const QStringList &arguments, const StartupEnvironment &environment)
{
    for (const QString &argument : arguments) {
        // Nothing after "--" is matched, so "vono-host -- --help" gets no early exit.
        if (argument == QLatin1String("--"))
            break; // what follows are URLs, whatever they look like
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            return EarlyExit{0, Usage, {}};
        if (argument == QLatin1String("--version"))
            return EarlyExit{0, QStringLiteral("Vono Host ") + environment.version + u'\n', {}};
    }
    return std::nullopt;
}

std::optional<EarlyExit> checkDisplay(const QStringList &arguments, const StartupEnvironment &environment)
{
    // A platform chosen on purpose (offscreen in tests, or Qt's -platform option) is Qt's to open.
    if (!environment.qpaPlatform.isEmpty() && environment.qpaPlatform != QLatin1String("xcb"))
        return std::nullopt;
    // Only an argument exactly equal to "-platform" hands the choice to Qt.
    if (arguments.contains(QStringLiteral("-platform")))
        return std::nullopt;
    if (environment.display.isEmpty())
        return EarlyExit{1, {},
                         QStringLiteral("vono-host: no X display to run on (DISPLAY is not set). Start Vono Host "
                                        "from your desktop session.\n")};
    // An empty function counts as reachable; it is called only once DISPLAY is known to be
    // non-empty.
    if (environment.displayReachable && !environment.displayReachable())
        return EarlyExit{1, {},
                         QStringLiteral("vono-host: cannot open the X display %1. Start Vono Host from your "
                                        "desktop session.\n")
                             .arg(environment.display)};
    return std::nullopt;
}

bool xDisplayReachable()
{
    // A null display name makes xcb read DISPLAY itself; the connection is released even when it
    // failed.
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}

} // namespace vono::startup
