/*
 * Builds one HostStatusService over fakes, with the real capture, input, permission and sign-in
 * services, and exposes helpers to read what reached the relay and to answer it. make() creates
 * the service and starts recording its states; makeConfigured() also creates the account and
 * permission adapters and calls configure, and must be used instead of make(), not after it.
 * signIn writes a session into the keychain and loads it into the sign-in service before tests go
 * online. The destructor ends any session, answers every pending request and destroys the service
 * before a final flush.
 */
#pragma once

// The host status service over fakes and virtual time, with the real sign-in, permission,
// capture and input services it is configured with. Device registrations are answered from a
// script, or wait for the test to answer them.
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/StoredSession.h"
#include "Platform/Clipboard/FakeClipboard.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Desktop/AppActivation.h"
#include "Platform/Desktop/FakeComputerName.h"
#include "Platform/Desktop/FakeProgramLauncher.h"
#include "Platform/Desktop/SettingsPanels.h"
#include "Platform/Display/FakeDisplayLayout.h"
#include "Platform/Display/FakeFocusedWindow.h"
#include "Platform/Display/FakeInputPoster.h"
#include "Platform/Display/FakePermissionProbe.h"
#include "Platform/Display/FakeScreenCapture.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/Net/FakeNetSession.h"
#include "Platform/WebRTC/FakeRTCPeerConnectionFactory.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/App/HostStatusAdapters.h"
#include "Vono_Host/App/PermissionService.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/Input/InputInjectionService.h"
#include "Vono_Host/Status/HostStatusService.h"
#include "support/Await.h"

#include <QJsonDocument>
#include <gtest/gtest.h>
#include <QJsonObject>

#include <deque>

namespace host_test {

using ConnectionState = vono::HostStatusService::ConnectionState;
using Presence = vono::RelayClient::PresenceState;

// Members are destroyed in reverse order, so the services in the unique_ptrs below go before the
// fakes they were given references to.
struct HostFixture {
    platform::FakeClock clock;
    platform::CapturingLog log;
    platform::FakeDefaults defaults;
    platform::FakeKeychain keychain;
    platform::FakeRandomSource random;
    platform::FakeNetSession net;
    platform::FakeRTCLibrary webrtc;
    platform::FakeClipboard clipboard;
    platform::FakePermissionProbe probe;
    platform::FakeComputerName computerName;
    platform::FakeProgramLauncher launcher;
    // Built from the launcher declared just above, which is therefore constructed first.
    platform::SettingsPanels panels{launcher, {}};
    platform::FakeAppActivation activation;
    platform::FakeDisplayLayout layout;
    platform::FakeScreenCapture screenCapture;
    platform::FakeInputPoster poster;
    platform::FakeFocusedWindow focusedWindow;

    std::unique_ptr<vono::ScreenCaptureService> capture;
    std::unique_ptr<vono::InputInjectionService> input;
    std::unique_ptr<vono::PermissionService> permissions;
    std::unique_ptr<vono::AuthService> auth;
    std::unique_ptr<vono::AuthServiceAccount> account;
    std::unique_ptr<vono::PermissionServiceEssentials> essentials;
    std::unique_ptr<vono::HostStatusService> host;
    std::vector<ConnectionState> states; // every state the service took, in order

    // Replies to device registrations, in order: (status, body). When none is left, a
    // registration waits until the test answers it with answerRegistration().
    std::deque<std::pair<int, QByteArray>> registrations;

    HostFixture()
    {
        // Both permissions start granted; tests switch one off to exercise the refusals.
        probe.input = probe.screen = true;
        computerName.name = QStringLiteral("Kitchen PC");
        const QRectF bounds(0, 0, 1920, 1080);
        // A single 1920x1080 display at scale 1, so capture and input have a layout to work with.
        layout.setDisplays({{11, QStringLiteral("DP-1"), 1920, 1080, 1.0, bounds, true}});
        capture = std::make_unique<vono::ScreenCaptureService>(layout, screenCapture, defaults, clock, log,
                                                               vono::Constants::appIdentifier());
        input = std::make_unique<vono::InputInjectionService>(poster, layout, focusedWindow);
        permissions = std::make_unique<vono::PermissionService>(probe, panels, clock, activation);
        auth = std::make_unique<vono::AuthService>(vono::AuthService::Dependencies{defaults, keychain, log, {}});
        // ICE lookups get a one-server reply and any other path except device registration gets
        // 404. Registrations take the next scripted reply.
        net.setHandler([this](const platform::HttpRequest &request) -> std::optional<platform::FakeNetSession::Result> {
            if (request.url.path() == u"/v1/ice")
                return platform::HttpResponse{200, {}, R"({"iceServers":[{"urls":"stun:stun.example.test"}]})"};
            if (request.url.path() != u"/v1/devices")
                return platform::HttpResponse{404, {}, {}};
            // Returning nullopt leaves the request pending in the fake network, where
            // answerRegistration finds it later.
            if (registrations.empty())
                return std::nullopt;
            // Copied out before pop_front, which would otherwise destroy the pair.
            auto [status, body] = registrations.front();
            registrations.pop_front();
            return platform::HttpResponse{status, {}, body};
        });
    }

    ~HostFixture()
    {
        // The session is torn down while the service and its dependencies still exist.
        if (host && host->coordinator())
            vono_test::await(host->coordinator()->teardown(vono::SessionCoordinator::State::ended()));
        // Pending requests are answered with 503 so no awaited attempt is left waiting when the
        // service is destroyed.
        for (const std::size_t index : net.pendingRequests())
            net.respond(index, platform::HttpResponse{503, {}, "test over"});
        host.reset();
        // Runs what destruction and the 503 answers queued, while the fakes are still alive.
        platform::FakeClock::flush();
    }

    static QByteArray registered(const QString &relayDeviceID)
    {
        // The smallest successful body: a compact object holding only deviceId. A "{}" body fails
        // as "deviceId is missing".
        return QJsonDocument(QJsonObject{{QStringLiteral("deviceId"), relayDeviceID}}).toJson(QJsonDocument::Compact);
    }

    vono::HostStatusService &make()
    {
        host = std::make_unique<vono::HostStatusService>(
            vono::HostStatusService::Dependencies{net, defaults, keychain, clock, random, log, webrtc, clipboard, probe,
                                                  computerName},
            QUrl(QStringLiteral("https://relay.example.test")), vono::Constants::appIdentifier(),
            vono::Constants::publicStunUrl());
        // Using the service as the context object ends the connection when the service is
        // destroyed, so the lambda never reads a destroyed host.
        QObject::connect(host.get(), &vono::HostStatusService::stateChanged, host.get(),
                         [this] { states.push_back(host->state()); });
        return *host;
    }
    // Made and configured as the application does at start-up.
    vono::HostStatusService &makeConfigured()
    {
        make();
        // The adapters hold raw pointers to the fixture's sign-in and permission services and are
        // owned here, next to them.
        account = std::make_unique<vono::AuthServiceAccount>(auth.get());
        essentials = std::make_unique<vono::PermissionServiceEssentials>(permissions.get());
        host->configure(account.get(), essentials.get(), *capture, *input);
        return *host;
    }

    // A session in the keychain, read into the sign-in service's model.
    void signIn(const QString &token = QStringLiteral("hqs_tok"), const QString &accountID = QStringLiteral("ha_owner"))
    {
        // The session is encoded into the fake keychain under the "vono" service with the given
        // token and account id; getIdToken then reads it into the sign-in service's model.
        harbent::KeychainStorage storage(keychain, QStringLiteral("vono"), std::nullopt);
        vono_test::await(storage.setAsync(harbent::StoredSession{token, std::nullopt,
                                               harbent::HarbentDate(std::chrono::sys_days(std::chrono::year(2027) / 1 / 1)),
                                               harbent::HarbentAccount{{accountID}, QStringLiteral("me@example.test"), std::nullopt},
                                               QStringLiteral("vono"), harbent::HarbentDate{}}.encoded(),
                        harbent::KeychainStorage::Keys::session));
        vono_test::await(auth->getIdToken(false));
    }

    // --- what went to the relay
    std::vector<platform::HttpRequest> registrationRequests() const
    {
        // Keeps only device registrations, in the order the fake network recorded them.
        std::vector<platform::HttpRequest> out;
        for (const auto &request : net.requests()) {
            if (request.url.path() == u"/v1/devices")
                out.push_back(request);
        }
        return out;
    }
    static QJsonObject bodyOf(const platform::HttpRequest &request)
    {
        // A body that is not a JSON object yields an empty object, so field lookups give empty
        // strings.
        return QJsonDocument::fromJson(request.body).object();
    }
    void answerRegistration(std::size_t index, int status, const QByteArray &body)
    {
        // The index counts only pending registrations, so answered ones drop out and the rest
        // shift down by one.
        std::size_t seen = 0;
        for (const std::size_t pending : net.pendingRequests()) {
            if (net.request(pending).url.path() == u"/v1/devices" && seen++ == index) {
                net.respond(pending, platform::HttpResponse{status, {}, body});
                // Flushed so the service's continuation runs before the test checks the result.
                platform::FakeClock::flush();
                return;
            }
        }
        // A non-fatal failure; the test goes on, and the registration stays pending.
        ADD_FAILURE() << "no pending registration " << index;
    }
    std::vector<std::shared_ptr<platform::FakeWebSocketTask>> presenceSockets() const
    {
        std::vector<std::shared_ptr<platform::FakeWebSocketTask>> out;
        // Only sockets on the presence path count, in the order the fake network created them.
        for (const auto &socket : net.webSockets()) {
            if (socket->url().path().startsWith(u"/v1/presence/"))
                out.push_back(socket);
        }
        return out;
    }
    void relayReady(platform::FakeWebSocketTask &socket)
    {
        // The ready event that turns a connecting host online.
        socket.deliverText(QStringLiteral(R"({"type":"system","event":"ready"})"));
    }
    void relayInvite(platform::FakeWebSocketTask &socket, const QString &sessionId)
    {
        // An invite event with the session id substituted into its JSON.
        socket.deliverText(QStringLiteral(R"({"type":"invite","sessionId":"%1"})").arg(sessionId));
    }
};

} // namespace host_test
