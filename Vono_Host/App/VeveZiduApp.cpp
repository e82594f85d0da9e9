#include "Vono_Host/App/VeveZiduApp.h"

#include "HarbentAccount/SignInWithAppleDriver.h"
#include "Platform/Net/Net.h"
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/AppDelegate.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/App/HarbentAccountBridge.h"
#include "Vono_Host/App/HostStatusAdapters.h"
#include "Vono_Host/App/LaunchAgentService.h"
#include "Vono_Host/App/PermissionService.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/Input/InputInjectionService.h"
#include "Vono_Host/Status/HostStatusService.h"

#include <QPointer>
#include <QTimer>

namespace vono {

VeveZiduApp::VeveZiduApp(Environment environment, QObject *parent)
    : QObject(parent), m_env(std::move(environment))
{
    // 1. The delegate first: it reads the launch mode from the command line.
    m_appDelegate = std::make_unique<AppDelegate>(
        AppDelegate::Dependencies{m_env.activation, m_env.defaults, m_env.clock, m_env.showSettingsWindow,
                                  m_env.makeOnboardingWindow},
        m_env.arguments);
    trace("appDelegate");

    // 2-3. Analytics, and the launch event (nothing is sent when the user opted out).
    Analytics::configure({m_env.analyticsClient, &m_env.defaults, m_env.net.get(), Constants::analyticsProjectKey(),
                          Constants::analyticsIngestionOrigin(), Constants::identityOrigin()});
    Analytics::setup();
    trace("analytics.setup");
    Analytics::track(QStringLiteral("app_relaunched"), {{QStringLiteral("role"), QStringLiteral("host")}});
    trace("analytics.app_relaunched");

    // 4-6. The account library and the sign-in service over it; attaching starts the restore.
    m_harbentAccountBridge = std::make_unique<HarbentAccountBridge>(HarbentAccountBridge::Dependencies{
        m_env.net, m_env.keychain, m_env.clock, m_env.random, m_env.makeOAuthDriver, {}});
    trace("harbentAccountBridge");
    m_authService = std::make_unique<AuthService>(AuthService::Dependencies{
        m_env.defaults, m_env.keychain, m_env.log, AuthService::applicationWindow, m_env.browserSession});
    trace("authService");
    m_authService->attach(m_harbentAccountBridge.get());
    trace("authService.attach");

    // 7. Permissions, read once.
    m_permissionService = std::make_unique<PermissionService>(m_env.permissionProbe, m_env.settingsPanels, m_env.clock,
                                                              m_env.appActivation);
    m_permissionService->refresh();
    trace("permissionService");

    // 8. The host's presence on the relay.
    m_hostStatusService = std::make_unique<HostStatusService>(
        HostStatusService::Dependencies{*m_env.net, m_env.defaults, m_env.keychain, m_env.clock, m_env.random,
                                        m_env.log, m_env.webrtc, m_env.clipboard, m_env.permissionProbe,
                                        m_env.computerName},
        Constants::relayOrigin(), Constants::appIdentifier(), Constants::publicStunUrl());
    trace("hostStatusService");

    // 9. Launch at login, read once.
    m_launchAgentService = std::make_unique<LaunchAgentService>(m_env.loginItem, m_env.defaults, m_env.log);
    m_launchAgentService->refresh();
    trace("launchAgentService");

    // 10. Updates (may report "update_installed").
    m_updaterService = std::make_unique<UpdaterService>(m_env.makeUpdater, m_env.activation, m_env.defaults,
                                                        Constants::bundleInfo());
    trace("updaterService");

    // 11-12. Capture and input, shared by every session.
    m_screenCaptureService = std::make_unique<ScreenCaptureService>(m_env.displayLayout, m_env.screenCapture,
                                                                    m_env.defaults, m_env.clock, m_env.log,
                                                                    Constants::appIdentifier());
    trace("screenCaptureService");
    m_inputInjectionService =
        std::make_unique<InputInjectionService>(m_env.inputPoster, m_env.displayLayout, m_env.focusedWindow);
    trace("inputInjectionService");

    // 14. The session engine belongs to the host status service.
    m_signedInAccount = std::make_unique<AuthServiceAccount>(m_authService.get());
    m_essentialPermissions = std::make_unique<PermissionServiceEssentials>(m_permissionService.get());
    m_hostStatusService->configure(m_signedInAccount.get(), m_essentialPermissions.get(), *m_screenCaptureService,
                                   *m_inputInjectionService);
    trace("hostStatusService.configure");

    // 15. Permissions followed from now on.
    m_permissionService->startMonitoring();
    trace("permissionService.startMonitoring");

    // 16. Online at launch when the user wants it and is signed in; runs after this returns,
    // after the restore task that attach() started.
    QTimer::singleShot(0, m_hostStatusService.get(), [service = m_hostStatusService.get()] {
        service->reconnectIfDesired();
    });
    trace("reconnectTask");

    // 17. The delegate's shared references.
    AppDelegate::sharedAuthService = m_authService.get();
    AppDelegate::sharedPermissionService = m_permissionService.get();
    AppDelegate::sharedHostStatusService = m_hostStatusService.get();
    AppDelegate::sharedLaunchAgentService = m_launchAgentService.get();
    AppDelegate::sharedHarbentAccountBridge = m_harbentAccountBridge.get();
    trace("sharedReferences");

    observeSignIn();
}

VeveZiduApp::~VeveZiduApp()
{
    // The references live as long as the services they name.
    AppDelegate::sharedAuthService = nullptr;
    AppDelegate::sharedPermissionService = nullptr;
    AppDelegate::sharedHostStatusService = nullptr;
    AppDelegate::sharedLaunchAgentService = nullptr;
    AppDelegate::sharedHarbentAccountBridge = nullptr;
}

void VeveZiduApp::trace(const char *step) const
{
    if (m_env.trace)
        m_env.trace(step);
}

// Every change of isSignedIn, from now on, starts one reaction on the main loop, in the order of
// the changes; none is cancelled or replaced by a later one. The value held now is not a change.
void VeveZiduApp::observeSignIn()
{
    connect(m_authService.get(), &AuthService::isSignedInChanged, this, [this](bool signedIn) {
        QMetaObject::invokeMethod(
            this, [this, signedIn] { handleAuthStateChange(signedIn); }, Qt::QueuedConnection);
    });
}

QCoro::Task<> VeveZiduApp::handleAuthStateChange(bool signedIn)
{
    if (signedIn) {
        const QString account = m_authService->harbentAccountID();
        Analytics::configureAuthContext(account, m_authService->appSessionToken());
        Analytics::identify(account, {{QStringLiteral("role"), QStringLiteral("host")}});
        QPointer<HostStatusService> hostStatus = m_hostStatusService.get();
        co_await hostStatus->reconnectIfDesired();
        co_return;
    }
    m_hostStatusService->handleSignedOut();
    Analytics::reset();
}

} // namespace vono
