#pragma once

// The application over fakes and virtual time, as the windows see it: the real services (sign-in,
// permissions, host status, updates, capture) on fake desktop and network layers, a browser
// sign-in driver the test scripts or holds, and an analytics client that records what was sent.
// Widgets are found as a person finds them: by their text or accessible name.
#include "Platform/Analytics/FakeAnalyticsClient.h"
#include "Platform/Update/FakeUpdater.h"
#include "Vono_Host/App/AppDelegate.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/App/HarbentAccountBridge.h"
#include "Vono_Host/App/LaunchAgentService.h"
#include "Vono_Host/App/PermissionService.h"
#include "Vono_Host/App/UpdaterService.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/Status/HostStatusService.h"
#include "Vono_Host/UI/MenuBarPopoverView.h"
#include "Vono_Host/UI/OnboardingView.h"
#include "Vono_Host/UI/SettingsView.h"
#include "Vono_Host/UI/Theme.h"
#include "unit/Vono_Host/App/AppTestSupport.h"
#include "unit/Vono_Host/App/AuthTestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <memory>

namespace ui_test {

using Kind = vono::HostStatusService::ConnectionState::Kind;

using app_test::reply;

// The application's fakes with what the windows add: a browser sign-in driver the test scripts or
// holds, an analytics client that records what was sent, and an updater with a feed.
struct UiFixture : app_test::AppFakes {
    platform::FakeAnalyticsClient analytics;
    std::shared_ptr<auth_test::FakeOAuthDriver> driver = std::make_shared<auth_test::FakeOAuthDriver>();
    int quitRequests = 0;
    int onboardingRequests = 0;
    // The windows' updater: one with a feed, its cycles ended by the test.
    platform::FakeUpdater *fakeUpdater = nullptr;
    std::unique_ptr<vono::UpdaterService> updaterService;

    UiFixture()
    {
        vono::ui::theme::applyToApplication();
        vono::ui::motion::setReduced(true);
        computerName.name = QStringLiteral("Studio");
        // Signing in also exchanges the browser's code for an app session.
        net->setHandler([this](const platform::HttpRequest &request) -> std::optional<platform::FakeNetSession::Result> {
            if (request.url.path().endsWith(u"/v1/ice"))
                return reply(200, R"({"iceServers":[{"urls":["stun:stun.example.test:3478"]}],"ttl":600})");
            if (request.url.path() == QLatin1String("/api/app-sessions/exchange"))
                return reply(200, QJsonDocument(harbent_test::hqsBody(QStringLiteral("hqs_new"),
                                                                      QStringLiteral("2026-01-02T00:00:00Z")))
                                      .toJson(QJsonDocument::Compact));
            return answer(request);
        });
    }

    ~UiFixture()
    {
        driver->release();
        updaterService.reset();
        app.reset();
        // Before the recording client goes, which the facade was given.
        vono::Analytics::resetForTesting();
        platform::FakeClock::flush();
        vono::ui::motion::setReduced(false);
    }

    vono::VeveZiduApp &launch()
    {
        makeApp({}, &analytics, [this](const harbent::HarbentConfig &) -> std::shared_ptr<harbent::OAuthDriver> { return driver; },
                {});
        // A build without a project key sends nothing to the client: give the facade one.
        vono::Analytics::configure({&analytics, &defaults, net.get(), QStringLiteral("phc_test"),
                                    QUrl(QStringLiteral("https://ingest.example.test")),
                                    QUrl(QStringLiteral("https://id.example.test"))});
        settle();
        return *app;
    }

    vono::UpdaterService &updater()
    {
        if (!updaterService) {
            updaterService = std::make_unique<vono::UpdaterService>(
                [this](const QString &, const QString &) {
                    auto made = std::make_unique<platform::FakeUpdater>();
                    made->setCanCheckForUpdates(true);
                    fakeUpdater = made.get();
                    return made;
                },
                activation, defaults,
                QVariantMap{{QStringLiteral("VonoUpdateFeedURL"), QStringLiteral("https://updates.example/feed.xml")},
                            {QStringLiteral("VonoUpdatePublicEDKey"), QStringLiteral("bXlrZXk=")},
                            {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.4.2")}},
                [](const QString &, const QVariantMap &) {});
        }
        return *updaterService;
    }

    // Queued work runs, then a second of virtual time passes.
    void settle(platform::Clock::Duration span = std::chrono::seconds(1))
    {
        platform::FakeClock::flush();
        clock.advance(span);
        platform::FakeClock::flush();
        QCoreApplication::processEvents();
    }

    // The presence socket the host opened; the relay reports it ready.
    void relayReady()
    {
        for (const auto &socket : net->webSockets()) {
            if (socket->url().path().startsWith(u"/v1/presence/") && !socket->isCancelled())
                socket->deliverText(QStringLiteral(R"({"type":"system","event":"ready"})"));
        }
        settle();
    }

    // A viewer is invited through the relay, its control channel opens and it tells its address.
    void viewerConnects(const QString &email)
    {
        if (!layout.displays() || layout.displays()->empty())
            layout.setDisplays({{11, QStringLiteral("DP-1"), 1920, 1080, 1.0, QRectF(0, 0, 1920, 1080), true}});
        for (const auto &socket : net->webSockets()) {
            if (socket->url().path().startsWith(u"/v1/presence/") && !socket->isCancelled())
                socket->deliverText(QStringLiteral(R"({"type":"invite","sessionId":"session-1"})"));
        }
        settle();
        ASSERT_FALSE(webrtc.factories().empty()) << "no session started";
        platform::FakeRTCPeerConnectionFactory &factory = *webrtc.factories().back();
        ASSERT_FALSE(factory.peerConnections().empty());
        platform::FakeRTCPeerConnection &peer = *factory.peerConnections().back();
        ASSERT_FALSE(peer.createdDataChannels().empty());
        platform::FakeRTCDataChannel &channel = *peer.createdDataChannels().front();
        channel.fireState(platform::RTCDataChannelState::Open);
        const QJsonObject info{{"type", "system"}, {"event", "client_info_response"}, {"email", email}};
        channel.fireMessage(platform::RTCDataBuffer{QJsonDocument(info).toJson(QJsonDocument::Compact), false});
        settle();
        if (vono::SessionCoordinator *session = app->hostStatusService().coordinator()) {
            EXPECT_NE(session->state().kind, vono::SessionCoordinator::State::Kind::error) << qPrintable(session->state().message);
        }
    }

    QStringList systemLines() const { return log.messages(platform::CapturingLog::Kind::SystemLine); }

    // Captured events without the analytics prefix, with their properties.
    std::vector<std::pair<QString, QVariantMap>> events(const QString &name) const
    {
        std::vector<std::pair<QString, QVariantMap>> out;
        for (const auto &call : analytics.callsOf(platform::FakeAnalyticsClient::Call::Kind::Capture)) {
            const QString bare = call.name.startsWith(u"vono_") ? call.name.mid(5) : call.name;
            if (bare == name)
                out.emplace_back(bare, call.properties);
        }
        return out;
    }

    vono::ui::MenuBarPopoverView::Environment popoverEnvironment()
    {
        return {app->authService(), app->permissionService(), app->hostStatusService(), updater(),
                app->harbentAccountBridge(), clipboard, clock, defaults, log,
                [this] { ++settingsOpened; }, [this] { ++quitRequests; }};
    }

    vono::OnboardingView::Services onboardingServices()
    {
        return {&app->authService(), &app->permissionService(), &app->hostStatusService(), &app->launchAgentService(),
                &defaults, &clipboard, &urlOpener, &log, {}, {}, {}};
    }

    vono::ui::SettingsView::Environment settingsEnvironment(QVariantMap bundleInfo = {{"CFBundleShortVersionString", "1.4.2"}})
    {
        return {app->authService(), app->permissionService(), app->hostStatusService(), app->launchAgentService(),
                updater(), app->screenCaptureService(), app->harbentAccountBridge(), defaults, clipboard,
                urlOpener, [this] { ++onboardingRequests; },
                [this]() -> std::optional<quint32> {
                    const auto displays = layout.displays();
                    const auto main = displays ? platform::mainDisplay(*displays) : std::nullopt;
                    return main ? std::optional<quint32>(main->id) : std::nullopt;
                },
                bundleInfo};
    }
};

// --- finding widgets as a person does --------------------------------------------------------

// The visible widget of type W under `root` whose text or accessible name is `text`.
template <typename W = QWidget>
W *find(QWidget *root, const QString &text)
{
    for (W *w : root->findChildren<W *>()) {
        if (!w->isVisibleTo(root))
            continue;
        if (w->accessibleName() == text)
            return w;
        if (auto *button = qobject_cast<QAbstractButton *>(w); button && button->text() == text)
            return w;
        if (auto *label = qobject_cast<QLabel *>(w); label && label->text() == text)
            return w;
    }
    return nullptr;
}

// Whether a person sees `text` somewhere under `root`.
inline bool shows(QWidget *root, const QString &text)
{
    return find(root, text) != nullptr;
}

// A left click where a person aims: a check box's box, anything else's middle.
inline void click(QWidget *widget)
{
    ASSERT_NE(widget, nullptr);
    const QPoint at = qobject_cast<QCheckBox *>(widget) ? QPoint(8, widget->height() / 2) : widget->rect().center();
    QTest::mouseClick(widget, Qt::LeftButton, {}, at);
}

template <typename W = QWidget>
W *named(QWidget *root, const char *objectName)
{
    return root->findChild<W *>(QString::fromLatin1(objectName));
}

// Every text a person (or a screen reader) can meet under `root`: labels, buttons, tab titles,
// menu items, tooltips, accessible names and descriptions, window titles. With `visibleOnly`,
// only what is on screen now; otherwise also what other states of the window show.
inline QStringList textsUnder(QWidget *root, bool visibleOnly)
{
    QStringList texts;
    const auto add = [&texts](const QString &text) {
        if (!text.isEmpty())
            texts << text;
    };
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *w : widgets) {
        if (visibleOnly && !w->isVisibleTo(root) && w != root)
            continue;
        add(w->windowTitle());
        add(w->toolTip());
        add(w->accessibleName());
        add(w->accessibleDescription());
        if (auto *label = qobject_cast<QLabel *>(w))
            add(label->text());
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            add(button->text());
        if (auto *tabs = qobject_cast<QTabWidget *>(w)) {
            for (int i = 0; i < tabs->count(); ++i)
                add(tabs->tabText(i));
        }
        if (visibleOnly)
            continue;
        for (QAction *action : w->actions()) {
            add(action->text());
            add(action->toolTip());
        }
        if (auto *menu = qobject_cast<QMenu *>(w))
            add(menu->title());
    }
    return texts;
}

} // namespace ui_test
