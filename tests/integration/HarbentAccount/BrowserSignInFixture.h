#pragma once

// The end-to-end sign-in fixture: the real HTTP client, OAuth client and Secret Service
// keychain against a local authorization server and identity service; the redirect comes back
// the way it does on a desktop, through a second vono-host process that hands the URL to this
// one over the single-instance socket. `schemeHandler()` is what the browser starts for a
// vevezidu: URL.
#include "ScriptedBrowser.h"
#include "FakeIdentityService.h"
#include "HarbentAccount/HarbentAccountManager.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/PlatformOAuthDriver.h"
#include "HarbentAccount/PlatformSignInWithAppleDriver.h"
#include "HarbentAccount/StoredSession.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/RandomSource.h"
#include "Platform/Desktop/OpenUrlRouter.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Platform/Net/QtNetSession.h"
#include "Platform/OAuth/BrowserWebAuthenticationSession.h"
#include "Platform/OAuth/FakeAuthorizationController.h"
#include "Platform/OAuth/OidcOAuthClient.h"
#include "support/Await.h"
#include "support/PrintedOutput.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <cstdio>
#include <QFileInfo>
#include <QJsonObject>
#include <QPointer>
#include <gtest/gtest.h>

namespace e2e {

using namespace harbent;
using State = HarbentAccountManager::State;
using Service = FakeIdentityService;

inline HarbentDate at(const char *iso)
{
    return HarbentJSON::decodeDate(QString::fromLatin1(iso)).value();
}

// Runs the event loop until `done`; false if that takes unreasonably long (a hang, not slowness).
inline bool waitUntil(const std::function<bool()> &done)
{
    const QDeadlineTimer limit(std::chrono::seconds(60));
    while (!done()) {
        if (limit.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// A sign-in started and left running, so the test can act while it waits.
struct Running {
    std::optional<HarbentAccount> account;
    std::optional<HarbentError> error;
    bool done = false;
};
inline QCoro::Task<> runSignIn(QCoro::Task<HarbentAccount> task, std::shared_ptr<Running> out)
{
    try {
        out->account = co_await task;
    } catch (const HarbentError &error) {
        out->error = error;
    }
    out->done = true;
}

class BrowserSignInEndToEnd : public ::testing::Test {
protected:
    virtual QString schemeHandler() const { return QStringLiteral(VONO_HOST_BINARY); }

    void SetUp() override
    {
        browser = std::make_shared<ScriptedBrowser>(schemeHandler());
        webAuth = std::make_shared<platform::BrowserWebAuthenticationSession>(browser, clock);
        ASSERT_TRUE(service.start());
        driver = std::make_shared<PlatformOAuthDriver>(config(),
                                                       std::make_shared<platform::OidcOAuthClient>(net, webAuth, random));
        const auto role = instance.start();
        ASSERT_TRUE(role) << qPrintable(role.error().description);
        ASSERT_EQ(*role, platform::SingleInstance::Role::Primary);
        router.addClaimant([session = QPointer(webAuth.get())](const QUrl &url) { return session && session->deliver(url); });
        QObject::connect(&instance, &platform::SingleInstance::instanceStarted, &router, &platform::OpenUrlRouter::routeAll);
        QObject::connect(&router, &platform::OpenUrlRouter::urlOpened, &router, [this](const QUrl &url) { appUrls.append(url); });
        // A browser that cannot deliver ends the waiting sign-in, so the test fails instead of hanging.
        browser->onFailure = [this](const QString &why) {
            ADD_FAILURE() << "browser: " << qPrintable(why);
            webAuth->cancel();
        };
    }

    // Every scheme handler started has exited before the test ends: none outlives it. Then no
    // secret of the sign-in may show in what this process, the scheme handlers included,
    // printed, nor in any file of the test's home outside the keyring.
    void TearDown() override
    {
        EXPECT_TRUE(waitUntil([this] { return browser->handlerExitCodes().size() == browser->handedToScheme().size(); }));
        // The capture itself works, or the scan below proves nothing.
        std::fprintf(stderr, "printed-output check on stderr\n");
        qInfo("printed-output check through Qt");
        printed.stop();
        EXPECT_TRUE(printed.text().contains(QStringLiteral("printed-output check on stderr")));
        EXPECT_TRUE(printed.text().contains(QStringLiteral("printed-output check through Qt")));
        const QStringList secrets = issuedSecrets();
        const QStringList leaked = PrintedOutput::secretsIn(printed.text(), secrets);
        EXPECT_TRUE(leaked.isEmpty()) << "printed: " << qPrintable(leaked.join(u", "));
        const QString home = qEnvironmentVariable("HOME");
        if (!home.isEmpty()) {
            // desktop-env keeps all of a test's folders side by side under one root.
            const QStringList inFiles =
                PrintedOutput::secretsInFiles(QFileInfo(home).path(), secrets, {QStringLiteral("keyrings")});
            EXPECT_TRUE(inFiles.isEmpty()) << "written: " << qPrintable(inFiles.join(u", "));
        }
    }

    // Authorization codes, session, refresh and app-data tokens the service issued; the PKCE
    // verifiers and Sign in with Apple codes the service received.
    QStringList issuedSecrets() const
    {
        QStringList secrets = service.issuedSecrets();
        for (const auto &request : service.requests()) {
            const QJsonObject body = request.json();
            for (const char *key : {"code_verifier", "authorization_code", "identity_token"}) {
                const QString value = body.value(QLatin1String(key)).toString();
                if (!value.isEmpty())
                    secrets << value;
            }
        }
        return secrets;
    }

    HarbentConfig config() const
    {
        return HarbentConfig{service.origin(),
                             service.origin(),
                             slug,
                             QStringLiteral("vono-host"),
                             QStringLiteral("1.5"),
                             HarbentAccountLibrary::libVersion,
                             QUrl(QStringLiteral("vevezidu://auth/callback")),
                             AuthScheme::aswas,
                             std::nullopt,
                             {QStringLiteral("openid"), QStringLiteral("email")},
                             net};
    }

    // A manager as the application makes one at launch.
    std::unique_ptr<HarbentAccountManager> launch()
    {
        return std::make_unique<HarbentAccountManager>(
            config(), HarbentAccountManager::Dependencies{keychain, clock, random, driver, [this] {
                return std::make_unique<PlatformSignInWithAppleDriver>(config(), appleControllers.factory());
            }});
    }

    std::optional<StoredSession> stored()
    {
        return vono_test::await(storage.getJSONAsync<StoredSession>(KeychainStorage::Keys::session));
    }

    PrintedOutput printed; // first: everything the code under test prints is seen
    const QString slug = u"e2e-" + QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
    Service service;
    platform::SecretServiceKeychain keychain{QStringLiteral(VONO_HOST_APP_ID)};
    KeychainStorage storage{keychain, slug, std::nullopt};
    platform::FakeClock clock; // 2026-01-01T00:00:00Z
    platform::SystemRandomSource random;
    std::shared_ptr<platform::NetSession> net = std::make_shared<platform::QtNetSession>();
    std::shared_ptr<ScriptedBrowser> browser;
    std::shared_ptr<platform::BrowserWebAuthenticationSession> webAuth;
    std::shared_ptr<PlatformOAuthDriver> driver; // made once the service has its port
    platform::SingleInstance instance{QStringLiteral(VONO_HOST_APP_ID)};
    platform::FakeAuthorizationControllerFactory appleControllers; // Linux has none: a fake stands in
    platform::OpenUrlRouter router;
    QList<QUrl> appUrls;
};

} // namespace e2e
