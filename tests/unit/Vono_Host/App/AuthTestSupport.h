/*
 * Gives auth tests one fixture that owns every fake, builds the account bridge and the auth
 * service over them, and seeds or reads the stored session through a keychain storage on the same
 * fake keychain. launch() follows start-up order: the service first, then the bridge, then attach,
 * then a flush of queued work. The bridge's driver factory returns the fixture's one shared
 * driver, so tests script or hold sign-ins through that driver's fields.
 */
#pragma once

// The sign-in service over a real account manager with fakes underneath: keychain, clock,
// identity service and a browser sign-in driver that the test scripts or holds.
#include "support/Await.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/OAuthDriver.h"
#include "HarbentAccount/StoredSession.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Core/Completion.h"
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/Net/FakeNetSession.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/App/HarbentAccountBridge.h"
#include "unit/HarbentAccount/HarbentTestSupport.h"

#include <exception>
#include <memory>
#include <variant>

namespace auth_test {

// Answers with the scripted outcome, or waits for release() when told to hold; records the
// anchor each sign-in was given.
class FakeOAuthDriver final : public harbent::OAuthDriver {
public:
    using Outcome = std::variant<harbent::OAuthAuthorizationResult, std::exception_ptr>;

    // The default outcome is a successful authorization. fail() swaps in an exception_ptr, and
    // authorize() then throws it instead.
    Outcome next = harbent::OAuthAuthorizationResult{QStringLiteral("code-1"), QStringLiteral("verifier-1"),
                                                     QStringLiteral("st")};
    // When true, authorize() suspends until release() completes its gate.
    bool hold = false;
    // Each call appends its anchor, null ones included, so a test can check whether a window was
    // passed.
    QList<QPointer<QObject>> anchors;

    QCoro::Task<harbent::OAuthAuthorizationResult> authorize(QPointer<QObject> anchor) override
    {
        anchors << anchor;
        // The outcome is copied before any wait, so changing next while a call is held does not
        // affect that call.
        Outcome outcome = next;
        if (hold) {
            // Each held call gets a fresh completion owned by its coroutine frame. m_gate only
            // reaches the most recent one.
            auto gate = std::make_shared<platform::completion::Completion<bool>>();
            m_gate = gate;
            co_await gate->wait();
        }
        if (auto *error = std::get_if<std::exception_ptr>(&outcome))
            std::rethrow_exception(*error);
        co_return std::get<harbent::OAuthAuthorizationResult>(outcome);
    }
    // Resumes the held call at once. It does nothing if no call is waiting or the gate has already
    // been released.
    void release()
    {
        if (auto gate = m_gate.lock())
            gate->complete(true, platform::completion::Resume::Now);
    }
    void fail(const harbent::HarbentError &error) { next = std::make_exception_ptr(error); }

private:
    // This is weak, so after the held call's frame is gone, release() finds nothing to complete.
    std::weak_ptr<platform::completion::Completion<bool>> m_gate;
};

// Expects a well-formed timestamp, because the parsed result is unwrapped with value().
inline harbent::HarbentDate at(const char *iso)
{
    return harbent::HarbentJSON::decodeDate(QString::fromLatin1(iso)).value();
}

struct AuthFixture {
    platform::FakeDefaults defaults;
    platform::FakeKeychain keychain;
    platform::CapturingLog log;
    platform::FakeClock clock; // 2026-01-01T00:00:00Z
    platform::FakeRandomSource random;
    // Shared, because the bridge's factory hands out this same driver pointer.
    std::shared_ptr<platform::FakeNetSession> net = std::make_shared<platform::FakeNetSession>();
    std::shared_ptr<FakeOAuthDriver> driver = std::make_shared<FakeOAuthDriver>();
    QObject window;
    // Set to false to make the auth service's window provider yield a null pointer.
    bool hasWindow = true;
    // Uses the same fake keychain the bridge and service are given, so store() seeds what they
    // later read.
    harbent::KeychainStorage storage{keychain, QStringLiteral("vono"), std::nullopt};

    std::unique_ptr<vono::HarbentAccountBridge> bridge;
    std::unique_ptr<vono::AuthService> auth;

    void makeBridge()
    {
        // The factory ignores the config it receives and always returns the fixture's driver.
        bridge = std::make_unique<vono::HarbentAccountBridge>(vono::HarbentAccountBridge::Dependencies{
            net, keychain, clock, random, [this](const harbent::HarbentConfig &) { return driver; }, {}});
    }
    vono::AuthService &makeAuth()
    {
        auth = std::make_unique<vono::AuthService>(vono::AuthService::Dependencies{
            defaults, keychain, log, [this] { return hasWindow ? QPointer<QObject>(&window) : QPointer<QObject>(); }});
        return *auth;
    }
    // The application's start-up: service, bridge, attach, and the queued work run.
    vono::AuthService &launch()
    {
        makeAuth();
        makeBridge();
        auth->attach(bridge.get());
        platform::FakeClock::flush();
        return *auth;
    }

    // The default expiry is one day after the fake clock's start, so the seeded session is
    // unexpired at launch. The refresh token and issue date are fixed.
    void store(const QString &token, const QString &accountID, const QString &email,
               const char *expiresAt = "2026-01-02T00:00:00Z")
    {
        vono_test::await(storage.setAsync(harbent::StoredSession{token, QStringLiteral("refresh"), at(expiresAt),
                                               harbent::HarbentAccount{{accountID}, email, std::nullopt},
                                               QStringLiteral("vono"), at("2025-12-31T00:00:00Z")}.encoded(),
                        harbent::KeychainStorage::Keys::session));
    }
    // True when any data sits under the session key, whether or not it decodes.
    bool sessionStored() { return vono_test::await(storage.getDataAsync(harbent::KeychainStorage::Keys::session)).has_value(); }

    // A browser sign-in straight on the manager, answered by the identity service.
    void signInThroughManager(const QString &hqs = QStringLiteral("hqs_new"))
    {
        // Queues one 200 answer carrying the given hqs, for the manager's sign-in to consume.
        net->enqueue(harbent_test::json(200, harbent_test::hqsBody(hqs)));
        vono_test::await(bridge->manager().signIn(&window));
        platform::FakeClock::flush();
    }

    // Releases any held sign-in and runs the queued work while the bridge, service and fakes still
    // exist. The destructor body runs before the members are destroyed.
    ~AuthFixture()
    {
        driver->release();
        platform::FakeClock::flush();
    }
};

} // namespace auth_test
