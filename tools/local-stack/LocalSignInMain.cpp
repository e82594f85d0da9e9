// vono-local-sign-in: signs the local stack's account in for vono-host-local on a desktop nobody
// sits at, through the host's own account library and the same browser sign-in it would run:
// discovery, the authorization request with PKCE, the scripted browser, the redirect handed over
// by a second vono-host-local, the code exchange, the session stored in the keychain. The host
// started afterwards restores it.
//
//   vono-local-sign-in <vono-host-local program>
//
// Needs the stack running with --approve-sign-in and the same VONO_SIGN_IN_APPROVAL in the
// environment (its scripted browser sends it), a session bus with an unlocked Secret Service,
// and no vono-host-local running yet (this program takes its place for the hand-off).
#include "ScriptedBrowser.h"

#include "HarbentAccount/HarbentAccountManager.h"
#include "HarbentAccount/HarbentError.h"
#include "HarbentAccount/PlatformOAuthDriver.h"
#include "Platform/Clock/SystemClock.h"
#include "Platform/Crypto/RandomSource.h"
#include "Platform/Desktop/OpenUrlRouter.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Platform/Net/QtNetSession.h"
#include "Platform/OAuth/BrowserWebAuthenticationSession.h"
#include "Platform/OAuth/OidcOAuthClient.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/App/HarbentAccountBridge.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

QCoro::Task<> signIn(vono::HarbentAccountBridge &bridge, int &status, std::function<void()> done)
{
    try {
        if (co_await bridge.restore()) {
            std::printf("vono-local-sign-in: already signed in\n");
            status = 0;
        } else {
            const harbent::HarbentAccount account = co_await bridge.manager().signIn(nullptr);
            std::printf("vono-local-sign-in: signed in as %s\n", qPrintable(account.emailPrimary));
            status = 0;
        }
    } catch (const harbent::HarbentError &error) {
        std::fprintf(stderr, "vono-local-sign-in: %s\n", qPrintable(error.errorDescription()));
    }
    done();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: vono-local-sign-in <vono-host-local program>\n");
        return 2;
    }
    const QString appId = vono::Constants::appIdentifier();

    // The browser hands the redirect to a second vono-host-local, which passes it here.
    platform::SingleInstance instance(appId);
    const auto role = instance.start();
    if (!role || *role != platform::SingleInstance::Role::Primary) {
        std::fprintf(stderr, "vono-local-sign-in: stop vono-host-local first\n");
        return 1;
    }
    auto browser = std::make_shared<ScriptedBrowser>(arguments.at(1));
    browser->onFailure = [](const QString &why) {
        std::fprintf(stderr, "vono-local-sign-in: the browser: %s\n", qPrintable(why));
        QCoreApplication::exit(1);
    };
    platform::SystemClock clock;
    auto webAuth = std::make_shared<platform::BrowserWebAuthenticationSession>(browser, clock);
    platform::OpenUrlRouter router;
    router.addClaimant([session = QPointer(webAuth.get())](const QUrl &url) { return session && session->deliver(url); });
    QObject::connect(&instance, &platform::SingleInstance::instanceStarted, &router, &platform::OpenUrlRouter::routeAll);

    platform::SecretServiceKeychain keychain(appId);
    platform::SystemRandomSource random;
    auto net = std::make_shared<platform::QtNetSession>();
    vono::HarbentAccountBridge bridge(vono::HarbentAccountBridge::Dependencies{
        net, keychain, clock, random,
        [net, webAuth, &random](const harbent::HarbentConfig &config) -> std::shared_ptr<harbent::OAuthDriver> {
            return std::make_shared<harbent::PlatformOAuthDriver>(
                config, std::make_shared<platform::OidcOAuthClient>(net, webAuth, random));
        },
        {}});

    // Done once signed in and the handler the browser started has exited too: the browser's
    // task waits for it, and ending before it would leave that task and the handler behind.
    int status = 1;
    bool signedIn = false;
    const auto exitWhenSettled = [&status, &signedIn, browser] {
        if (signedIn && browser->handlerExitCodes().size() == browser->handedToScheme().size())
            QCoreApplication::exit(status);
    };
    QObject::connect(browser.get(), &ScriptedBrowser::handlerFinished, &app, exitWhenSettled);
    QTimer::singleShot(0, &app, [&bridge, &status, &signedIn, exitWhenSettled] {
        signIn(bridge, status, [&signedIn, exitWhenSettled] {
            signedIn = true;
            exitWhenSettled();
        });
    });
    return app.exec();
}
