#pragma once

// The application over fakes and virtual time: every desktop and network layer VeveZiduApp is
// built on, faked, and the application made over them as main() makes it over the real ones.
// The application's own tests and the windows' tests (UiTestSupport.h) both start from here.
#include "support/Await.h"
#include "HarbentAccount/HarbentJSON.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/StoredSession.h"
#include "Platform/Clipboard/FakeClipboard.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Desktop/ActivationPolicy.h"
#include "Platform/Desktop/AppActivation.h"
#include "Platform/Desktop/FakeComputerName.h"
#include "Platform/Desktop/FakeLoginItem.h"
#include "Platform/Desktop/FakeProgramLauncher.h"
#include "Platform/Desktop/SettingsPanels.h"
#include "Platform/Desktop/FakeUrlOpener.h"
#include "Platform/Display/FakeDisplayLayout.h"
#include "Platform/Display/FakeFocusedWindow.h"
#include "Platform/Display/FakeInputPoster.h"
#include "Platform/Display/FakePermissionProbe.h"
#include "Platform/Display/FakeScreenCapture.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/Net/FakeNetSession.h"
#include "Platform/WebRTC/FakeRTCPeerConnectionFactory.h"
#include "Vono_Host/App/Analytics.h"
#include "Vono_Host/App/VeveZiduApp.h"
#include "Vono_Host/UI/OnboardingWindowController.h"

#include <QPoint>

#include <memory>

namespace app_test {

inline platform::FakeNetSession::Result reply(int status, const QByteArray &body)
{
    platform::HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

struct AppFakes {
    platform::FakeDefaults defaults;
    platform::FakeKeychain keychain;
    platform::FakeClock clock;
    platform::CapturingLog log;
    platform::FakeRandomSource random;
    std::shared_ptr<platform::FakeNetSession> net = std::make_shared<platform::FakeNetSession>();
    platform::FakeLoginItem loginItem;
    platform::FakeActivationPolicy activation;
    platform::FakeAppActivation appActivation;
    platform::FakeComputerName computerName;
    platform::FakeDisplayLayout layout;
    platform::FakeScreenCapture capture;
    platform::FakeInputPoster input;
    platform::FakeFocusedWindow focusedWindow;
    platform::FakePermissionProbe probe;
    platform::FakeUrlOpener urlOpener;
    // Nothing installed and no desktop named: tests that open a panel say which.
    platform::FakeProgramLauncher launcher;
    platform::SettingsPanels settingsPanels{launcher, {}};
    platform::FakeRTCLibrary webrtc;
    platform::FakeClipboard clipboard;
    // How the relay answers a device registration.
    int registrationStatus = 200;
    int settingsOpened = 0;
    // The onboarding window the application's delegate made.
    vono::ui::OnboardingWindowController *onboardingWindows = nullptr;
    std::unique_ptr<vono::VeveZiduApp> app;

    AppFakes()
    {
        probe.input = true;
        probe.screen = true;
        // The relay answers registration; the rest of the network stays pending.
        net->setHandler([this](const platform::HttpRequest &request) { return answer(request); });
    }

    ~AppFakes()
    {
        app.reset();
        vono::Analytics::resetForTesting();
        platform::FakeClock::flush();
    }

    // What the services answer that every test needs: registration, the events mirror, sign-out.
    std::optional<platform::FakeNetSession::Result> answer(const platform::HttpRequest &request) const
    {
        const QString path = request.url.path();
        if (path == QLatin1String("/v1/devices"))
            return registrationStatus == 200 ? reply(200, R"({"deviceId":"relay-abcd1234-0000"})")
                                             : reply(registrationStatus, R"({"error":"unavailable"})");
        if (path == QLatin1String("/api/app-events"))
            return reply(202, {});
        if (path == QLatin1String("/api/sessions/revoke"))
            return reply(200, "{}");
        return std::nullopt;
    }

    // The application over the fakes; `oauthDriver` and `trace` as VeveZiduApp takes them.
    vono::VeveZiduApp &makeApp(QStringList arguments, platform::AnalyticsClient *analytics,
                               decltype(vono::VeveZiduApp::Environment::makeOAuthDriver) oauthDriver,
                               decltype(vono::VeveZiduApp::Environment::trace) trace)
    {
        app = std::make_unique<vono::VeveZiduApp>(vono::VeveZiduApp::Environment{
            std::move(arguments), defaults, keychain, clock, log, random, net, loginItem, activation, appActivation,
            computerName, layout, capture, input, focusedWindow, probe, urlOpener, settingsPanels, webrtc, clipboard, analytics,
            std::move(oauthDriver), {}, [this] { ++settingsOpened; },
            [this] {
                auto made = std::make_unique<vono::ui::OnboardingWindowController>(
                    vono::ui::OnboardingWindowController::Environment{defaults, &clipboard, &urlOpener, &log,
                                                                      [] { return QPoint(10, 10); }});
                onboardingWindows = made.get();
                return made;
            },
            std::move(trace)});
        return *app;
    }

    // The onboarding window while it exists.
    QMainWindow *onboardingWindow() const { return onboardingWindows ? onboardingWindows->window() : nullptr; }

    // A session the account library restores at launch.
    void storeSession(const QString &token = QStringLiteral("hqs_stored"))
    {
        harbent::KeychainStorage storage{keychain, QStringLiteral("vono"), std::nullopt};
        const auto date = [](const char *iso) { return harbent::HarbentJSON::decodeDate(QString::fromLatin1(iso)).value(); };
        vono_test::await(storage.setAsync(harbent::StoredSession{token, QStringLiteral("refresh"), date("2026-01-02T00:00:00Z"),
                                               harbent::HarbentAccount{{QStringLiteral("ha_owner")},
                                                                       QStringLiteral("owner@example.com"), std::nullopt},
                                               QStringLiteral("vono"), date("2025-12-31T00:00:00Z")}.encoded(),
                        harbent::KeychainStorage::Keys::session));
    }
};

} // namespace app_test
