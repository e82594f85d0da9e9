// The product as a person gets it: the vono-host-local executable as a process of its own, in a
// private desktop (Xvfb, window manager, session bus, unlocked keyring) and a network namespace
// holding only `lo`, with the local stack playing the relay, the authorization server and the
// identity service on 127.0.0.1:27800, and headless Chromium on the stack's viewer page.
#include "ChromiumViewer.h"
#include "DevToolsPage.h"
#include "LocalStack.h"
#include "PrivateNetwork.h"
#include "ProductRig.h"
#include "Waiting.h"

#include "HarbentAccount/HarbentJSON.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/StoredSession.h"
#include "Platform/Keychain/SecretServiceKeychain.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <chrono>
#include <memory>

namespace {

constexpr quint16 StackPort = 27800;
constexpr int SessionWaitMs = 30'000;

class ProductEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loopbackNamespaceIsolated()) << "the product test needs a network namespace of its own (root)";
        ASSERT_TRUE(stack.start(StackPort)) << "port " << StackPort << " is taken in the test's namespace";
    }

    // A session the account library stored at an earlier launch, as the host's keychain holds it.
    void storeSession() { storeLocalSession(stack, Token, RefreshToken); }

    // The one device the host registered, once it is present on the relay.
    QString waitUntilOnline() { return waitForPresentDevice(stack, SessionWaitMs); }

    QStringList proposedDeviceIds()
    {
        QStringList ids;
        for (const auto &request : stack.relay().requests()) {
            if (request.path == QLatin1String("/v1/devices"))
                ids << QJsonDocument::fromJson(request.body).object().value(u"deviceId").toString();
        }
        return ids;
    }

    void expectNoSecretIn(const QByteArray &output)
    {
        for (const QString &secret : {Token, RefreshToken})
            EXPECT_FALSE(output.contains(secret.toUtf8())) << "the host printed a secret:\n" << output.toStdString();
    }

    static inline const QString Token = QStringLiteral("hqs_e2e-0f3c9a71d24b4e8f9a1b");
    static inline const QString RefreshToken = QStringLiteral("hrt_e2e-7b2d1c9e5f3a4d6b8c0e");

    QStringList log;
    LocalStack stack{[this](const QString &line) { log << line; }};
};

} // namespace

TEST_F(ProductEndToEnd, AStoredSignInBringsTheHostOnlineAndAViewerSeesAndLeavesItsDesktop)
{
    storeSession();
    HostProcess host;
    ASSERT_TRUE(host.start());
    const QString device = waitUntilOnline();
    ASSERT_FALSE(device.isEmpty()) << "the host never went online\n" << host.output().toStdString() << "\n"
                                   << log.join(u'\n').toStdString();

    // A second launch hands over to the first and exits; the first keeps running.
    QProcess second;
    second.start(QStringLiteral(VONO_HOST_LOCAL_BINARY), {});
    ASSERT_TRUE(second.waitForFinished(15'000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
    EXPECT_TRUE(host.running());
    EXPECT_EQ(stack.relay().devices().size(), 1u);

    // A viewer enters the pairing code and sees the desktop.
    ChromiumViewer browser;
    DevToolsPage page;
    ASSERT_TRUE(browser.start(QUrl(stack.origin().toString() + u"/"), true));
    ASSERT_TRUE(page.attach(browser.devToolsUrl()));
    ASSERT_TRUE(page.waitFor(QStringLiteral("document.readyState === 'complete' && document.getElementById('code')")));
    const QString code = LocalStack::pairingCode(device);
    ASSERT_TRUE(page.evaluate(u"document.getElementById('code').value = '" + code
                              + u"'; document.getElementById('connect').click(); true"));
    EXPECT_TRUE(page.waitFor(QStringLiteral("document.getElementById('screen').videoWidth > 0"), SessionWaitMs))
        << page.text(QStringLiteral("state")).toStdString() << "\n"
        << host.output().toStdString();
    // The 1920x1080 monitor, scaled to the default quality's size: its shape is kept.
    // What a person sees: written to the build folder (the README shows a copy).
    if (const QByteArray shot = page.screenshot(); !shot.isEmpty()) {
        QDir().mkpath(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR));
        QFile file(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR "/viewer-page.png"));
        if (file.open(QIODevice::WriteOnly))
            file.write(shot);
    }
    const int width = page.evaluate(QStringLiteral("document.getElementById('screen').videoWidth"))->toInt();
    const int height = page.evaluate(QStringLiteral("document.getElementById('screen').videoHeight"))->toInt();
    EXPECT_EQ(width * 9, height * 16) << width << "x" << height;
    const QString session = stack.sessionOf(device);
    ASSERT_FALSE(session.isEmpty());
    EXPECT_TRUE(stack.relay().isSignalConnected(session, QStringLiteral("host")));

    // "Disconnect" says bye; the host ends the session and leaves its signalling socket.
    ASSERT_TRUE(page.evaluate(QStringLiteral("document.getElementById('disconnect').click(); true")));
    EXPECT_TRUE(test_wait::waitUntil([&] { return !stack.relay().isSignalConnected(session, QStringLiteral("host")); },
                                     SessionWaitMs));
    EXPECT_TRUE(stack.relay().isPresent(device)) << "the host stays online for the next viewer";

    // A restart keeps the device: the same local id is proposed again.
    host.stop();
    HostProcess again;
    ASSERT_TRUE(again.start());
    EXPECT_EQ(waitUntilOnline(), device);
    const QStringList proposed = proposedDeviceIds();
    ASSERT_GE(proposed.size(), 2);
    EXPECT_EQ(proposed.front(), proposed.back());
    again.stop();

    expectNoSecretIn(host.output());
    expectNoSecretIn(again.output());
}
