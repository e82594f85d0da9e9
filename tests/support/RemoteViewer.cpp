/*
 * Picks FirefoxViewer or ChromiumViewer from the enum and answers static questions about each
 * browser; any value other than Firefox is treated as Chromium.
 */
#include "RemoteViewer.h"

#include "ChromiumViewer.h"
#include "FirefoxViewer.h"

std::unique_ptr<RemoteViewer> RemoteViewer::make(Browser browser)
{
    if (browser == Browser::Firefox) {
        return std::make_unique<FirefoxViewer>();
    }
    return std::make_unique<ChromiumViewer>();
}

QString RemoteViewer::executable(Browser browser)
{
    return browser == Browser::Firefox ? FirefoxViewer::executable() : ChromiumViewer::executable();
}

QString RemoteViewer::name(Browser browser)
{
    return browser == Browser::Firefox ? QStringLiteral("Firefox") : QStringLiteral("Chromium");
}

QString RemoteViewer::unavailable(Browser browser)
{
    // Only whether a path was found counts. An empty Firefox path gives "Firefox is not
    // installed"; a found path gives an empty string.
    return executable(browser).isEmpty() ? name(browser) + QStringLiteral(" is not installed") : QString();
}

bool RemoteViewer::requiredHere()
{
    // CI installs every browser (scripts/install-deps.sh): one missing there is a broken setup.
    return qEnvironmentVariable("CI") == QLatin1String("true");
}
