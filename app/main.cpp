// vono-host: the tray application. One process per user session: a second launch hands its
// URLs (or just its wish to be seen) to the first and exits before it changes anything.
#include "HarbentAccount/PlatformOAuthDriver.h"
#include "Platform/Analytics/AnalyticsClient.h"
#include "Platform/Clipboard/QtClipboard.h"
#include "Platform/Clock/SystemClock.h"
#include "Platform/Core/QuitApplication.h"
#include "Platform/Core/FreedMemory.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Crypto/RandomSource.h"
#include "Platform/Defaults/SettingsDefaults.h"
#include "Platform/Desktop/ActivationPolicy.h"
#include "Platform/Desktop/AppActivation.h"
#include "Platform/Desktop/ComputerName.h"
#include "Platform/Desktop/OpenUrlRouter.h"
#include "Platform/Desktop/ProgramLauncher.h"
#include "Platform/Desktop/SettingsPanels.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Desktop/XdgAutostartLoginItem.h"
#include "Platform/Display/DisplayServices.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Platform/Log/JournalLog.h"
#include "Platform/Net/QtNetSession.h"
#include "Platform/OAuth/BrowserWebAuthenticationSession.h"
#include "Platform/OAuth/OidcOAuthClient.h"
#include "Platform/OAuth/XdgBrowserLauncher.h"
#include "Platform/Update/AppcastUpdater.h"
#include "Platform/Update/InstallFolder.h"
#include "Platform/Update/UpdateInstaller.h"
#include "Platform/Update/QtUpdateUserDriver.h"
#include "Platform/WebRTC/GstRTCPeerConnectionFactory.h"
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/AppDelegate.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/App/VeveZiduApp.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/App/HarbentAccountBridge.h"
#include "Vono_Host/App/LaunchAgentService.h"
#include "Vono_Host/App/PermissionService.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/Status/HostStatusService.h"
#include "Vono_Host/UI/MenuBarExtra.h"
#include "Vono_Host/UI/MenuBarLabel.h"
#include "Vono_Host/UI/OnboardingWindowController.h"
#include "Vono_Host/UI/SettingsView.h"
#include "Vono_Host/UI/Symbols.h"
#include "Vono_Host/UI/Theme.h"
#include "StartupChecks.h"

#include <QApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <memory>

namespace {

QStringList commandLine(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// The engine's ICE gathering leaves loopback interfaces out; a desktop whose only network is
// loopback (a private test namespace) asks for it explicitly.
bool loopbackOnly()
{
    return qEnvironmentVariable("VONO_HOST_LOOPBACK_ONLY") == QLatin1String("1");
}

int finishEarly(const vono::startup::EarlyExit &exit)
{
    std::fputs(exit.standardOutput.toLocal8Bit().constData(), stdout);
    std::fputs(exit.standardError.toLocal8Bit().constData(), stderr);
    return exit.status;
}

// Installed beside the executable by app/CMakeLists.txt: the folder is the application's own.
constexpr const char *AppFolderMarker = "vono-host.folder";
// The Debian package's name (CPack, app/CMakeLists.txt): its files are dpkg's to replace.
constexpr const char *PackageName = "vono-host";

} // namespace

int main(int argc, char **argv)
{
    platform::limitMemoryArenas();
    platform::crypto::keepStateUntilExit();
    const QString appId = vono::Constants::appIdentifier();
    const QStringList arguments = commandLine(argc, argv);
    const vono::startup::StartupEnvironment startup{
        vono::Constants::version() + QStringLiteral(" (") + vono::Constants::build() + u')',
        qEnvironmentVariable("QT_QPA_PLATFORM"), qEnvironmentVariable("DISPLAY"), vono::startup::xDisplayReachable};
    if (const auto answered = vono::startup::answerInformationRequests(arguments, startup))
        return finishEarly(*answered);
    const QList<QUrl> launchUrls = platform::urlArguments(arguments);

    // Before the GUI application object: a second process, often started by the browser
    // through the URL-scheme handler, needs no display. It hands its URLs over (none: the
    // first process comes forward) and is done. Held by pointer so that it goes before the
    // application object, whose event dispatcher its socket uses.
    auto instance = std::make_unique<platform::SingleInstance>(appId);
    const auto role = instance->claim();
    if (role && *role == platform::SingleInstance::Role::Secondary) {
        QCoreApplication handOff(argc, argv);
        const auto forwarded = instance->forward(launchUrls);
        if (!forwarded) {
            std::fprintf(stderr, "vono-host: %s\n", qPrintable(forwarded.error().description));
            return 1;
        }
        return 0;
    }

    // Qt aborts the process when it cannot open its platform; say why instead.
    if (const auto noDisplay = vono::startup::checkDisplay(arguments, startup))
        return finishEarly(*noDisplay);
    QApplication app(argc, argv);
    // Only the one process of the session repairs its folder: an update killed half-way is
    // finished or undone before the host reads anything of its own.
    if (role && platform::isOwnAppFolder(QCoreApplication::applicationDirPath(), QString::fromLatin1(AppFolderMarker)))
        platform::recoverInterruptedInstall(QCoreApplication::applicationDirPath());
    QApplication::setApplicationName(QStringLiteral("Vono Host"));
    QApplication::setApplicationVersion(vono::Constants::version());
    QApplication::setDesktopFileName(appId);
    QApplication::setWindowIcon(vono::ui::symbols::logo());
    vono::ui::theme::applyToApplication();

    // Without the lock or the socket the host still runs; it just cannot receive URLs from a
    // second launch.
    if (const auto listening = role ? instance->listen() : platform::Expected<void, platform::Error>(
                                                              platform::Unexpected{role.error()});
        !listening)
        std::fprintf(stderr, "vono-host: %s\n", qPrintable(listening.error().description));

    // The desktop's layers, for the life of the process.
    platform::JournalLog log(QString::fromLatin1(vono::Constants::JournalIdentifier),
                             vono::Constants::JournalFieldPrefix);
    platform::SystemClock clock;
    platform::SettingsDefaults defaults(platform::SettingsDefaults::standardPath(appId));
    platform::SecretServiceKeychain keychain(appId);
    platform::SystemRandomSource random;
    auto net = std::make_shared<platform::QtNetSession>();
    // An autostart entry pointing into a build folder would start whatever is built there later,
    // or nothing once it is cleaned.
    const QString appFolder = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath();
    const bool installed = platform::isOwnAppFolder(appFolder, QString::fromLatin1(AppFolderMarker));
    platform::XdgAutostartLoginItem loginItem(
        {appId, QStringLiteral("Vono Host"), QStringLiteral("Start Vono Host at login"),
         QCoreApplication::applicationFilePath(),
         installed ? QString()
                   : QStringLiteral("Launch at login is only for an installed copy; this one runs from %1, "
                                    "a build folder.")
                         .arg(appFolder),
         appId});
    platform::QtActivationPolicy activation;
    platform::QtAppActivation appActivation;
    platform::MachineInfoComputerName computerName;
    platform::DisplayServices display = platform::createDisplayServices();
    platform::DetachedProgramLauncher programLauncher;
    platform::SettingsPanels settingsPanels(programLauncher, platform::SettingsPanels::currentDesktopsFromEnvironment());
    platform::Logger engineLogger(log, appId, QStringLiteral("webrtc-stats"));
    platform::GstRTCLibrary webrtc(platform::GstRTCOptions{loopbackOnly(), &engineLogger, "pulsesrc", &clock});
    // The media engine loads while the host starts, not when the first viewer is waiting.
    webrtc.prepare();
    platform::QtClipboard clipboard;
    const platform::Logger analyticsLogger(log, appId, QStringLiteral("analytics"));
    std::unique_ptr<platform::AnalyticsClient> analyticsClient =
        vono::Analytics::createClient(vono::Constants::analyticsProjectKey(), *net, clock, &analyticsLogger);

    // Browser sign-in: the system browser, its redirect coming back through the URL router.
    auto webAuth = std::make_shared<platform::BrowserWebAuthenticationSession>(
        std::make_shared<platform::XdgBrowserLauncher>(), clock);
    platform::OpenUrlRouter urlRouter;
    urlRouter.addClaimant([session = QPointer(webAuth.get())](const QUrl &url) {
        return session && session->deliver(url);
    });

    // Updates replace the application's own folder, the one the executable sits in, and only
    // where that folder is the application's alone and the user's to replace.
    platform::QtUpdateUserDriver updateDialogs(QStringLiteral("Vono Host"));
    const QFileInfo executable(QCoreApplication::applicationFilePath());

    // The Settings window is made over the application's services, which exist only once the
    // application does; the delegate and the popover open it through this.
    std::function<void()> showSettingsWindow;

    vono::VeveZiduApp application(vono::VeveZiduApp::Environment{
        arguments,
        defaults,
        keychain,
        clock,
        log,
        random,
        net,
        loginItem,
        activation,
        appActivation,
        computerName,
        *display.layout,
        *display.capture,
        *display.input,
        *display.focusedWindow,
        *display.permissions,
        *display.urlOpener,
        settingsPanels,
        webrtc,
        clipboard,
        analyticsClient.get(),
        [net, webAuth, &random](const harbent::HarbentConfig &config) -> std::shared_ptr<harbent::OAuthDriver> {
            return std::make_shared<harbent::PlatformOAuthDriver>(
                config, std::make_shared<platform::OidcOAuthClient>(net, webAuth, random));
        },
        [&clock, &updateDialogs, executable](const QString &feedUrl,
                                              const QString &publicKey) -> vono::UpdaterService::MadeUpdater {
            const auto why = platform::whyNotUpdatable(
                executable.absolutePath(), {QString::fromLatin1(AppFolderMarker), QString::fromLatin1(PackageName)});
            if (why)
                return vono::UpdaterService::MadeUpdater::none(*why);
            if (feedUrl.isEmpty())
                return vono::UpdaterService::MadeUpdater::none({}); // the Updates tab's own words for a build without a feed
            platform::AppcastUpdaterConfig config;
            config.feedUrl = QUrl(feedUrl);
            config.publicKey = publicKey;
            config.currentVersion = vono::Constants::version();
            config.feedNamespace = QString::fromLatin1(vono::Constants::UpdateFeedNamespace);
            config.signatureTag = vono::Constants::UpdateSignatureTag;
            config.installPrefix = executable.absolutePath();
            config.executable = executable.fileName();
            config.folderMarker = QString::fromLatin1(AppFolderMarker);
            return std::make_unique<platform::AppcastUpdater>(config, clock, updateDialogs);
        },
        [&showSettingsWindow] {
            if (showSettingsWindow)
                showSettingsWindow();
        },
        [&] {
            return std::make_unique<vono::ui::OnboardingWindowController>(
                vono::ui::OnboardingWindowController::Environment{defaults, &clipboard, display.urlOpener.get(), &log,
                                                                  [] { return QCursor::pos(); }});
        },
        {},
        webAuth.get(),
    });
    vono::AppDelegate &delegate = application.appDelegate();

    // A tray application: closing its last window ends it only in a launch mode.
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());

    std::unique_ptr<vono::ui::SettingsView> settings;
    showSettingsWindow = [&] {
        if (!settings) {
            settings = std::make_unique<vono::ui::SettingsView>(vono::ui::SettingsView::Environment{
                application.authService(), application.permissionService(), application.hostStatusService(),
                application.launchAgentService(), application.updaterService(), application.screenCaptureService(),
                application.harbentAccountBridge(), defaults, clipboard, *display.urlOpener,
                [&delegate] { delegate.showOnboarding(std::nullopt, false, true); },
                [&display]() -> std::optional<quint32> {
                    const auto displays = display.layout->displays();
                    if (!displays)
                        return std::nullopt;
                    const auto main = platform::mainDisplay(*displays);
                    return main ? std::optional<quint32>(main->id) : std::nullopt;
                },
                vono::Constants::bundleInfo()});
        }
        activation.activate(true);
        settings->show();
        settings->raise();
        settings->activateWindow();
    };

    vono::ui::MenuBarExtra tray({application.authService(), application.permissionService(),
                                 application.hostStatusService(), application.updaterService(),
                                 application.harbentAccountBridge(), clipboard, clock, defaults, log,
                                 showSettingsWindow,
                                 [] { platform::quitApplication(); }});
    tray.label().show();

    // URLs opened with the application, from this launch and from later ones: the browser
    // sign-in takes its redirect, the rest go to the delegate. A later launch without URLs is
    // the user opening the application again: the popover's content comes up as a window.
    QObject::connect(&urlRouter, &platform::OpenUrlRouter::urlOpened, &delegate,
                     [&delegate](const QUrl &url) { delegate.openUrls({url}); });
    QObject::connect(instance.get(), &platform::SingleInstance::instanceStarted, &delegate,
                     [&delegate, &urlRouter, &tray](const QList<QUrl> &urls) {
                         if (urls.isEmpty())
                             tray.reopened(delegate);
                         else
                             urlRouter.routeAll(urls);
                     });
    QTimer::singleShot(0, &delegate, [&delegate, &urlRouter, &tray, launchUrls] {
        delegate.applicationDidFinishLaunching();
        // Without a tray (stock GNOME Shell), a window is the way in.
        tray.launched(delegate);
        urlRouter.routeAll(launchUrls);
    });

    const int status = app.exec();
    // Queued events are delivered within a bounded wait, so the last ones are not lost.
    if (analyticsClient)
        QCoro::waitFor(analyticsClient->close(std::chrono::seconds(2)));
    // So are events mirrored to the identity service: one goes out as onboarding appears, so a
    // quick Quit finds it on its way, and a request still waiting once no loop turns is never
    // resumed.
    // Each turn sleeps until something happens; the timer makes sure something does, so the
    // deadline is looked at without spinning.
    QTimer wake;
    wake.start(50);
    for (const QDeadlineTimer deadline(std::chrono::seconds(2)); vono::Analytics::mirroring() && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    instance.reset();
    return status;
}
