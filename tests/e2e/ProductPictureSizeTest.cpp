// The picture each quality preset asks for, through the product and the viewer page in an
// unmodified Chromium, on one 2560x1440 monitor: Chromium answers H.264 at level 3.1, and the
// picture is the preset's all the same. And what the page says when the host goes away.
#include "ChromiumViewer.h"
#include "DevToolsPage.h"
#include "LocalStack.h"
#include "PrivateNetwork.h"
#include "ProductRig.h"

#include <gtest/gtest.h>

#include <QSize>

#include <memory>

namespace {

constexpr quint16 StackPort = 27800;
constexpr int SessionWaitMs = 30'000;

class ProductPictureSize : public ::testing::Test {
protected:
    // The host online with a stored sign-in, and the viewer page showing its desktop.
    void SetUp() override
    {
        ASSERT_TRUE(loopbackNamespaceIsolated()) << "the product test needs a network namespace of its own (root)";
        ASSERT_TRUE(stack->start(StackPort)) << "port " << StackPort << " is taken in the test's namespace";
        storeLocalSession(*stack, QStringLiteral("hqs_e2e-5d1b7c3a9e2f4a6b8c0d"), QStringLiteral("hrt_e2e-2a4c6e8b0d1f3a5c7e9b"));
        ASSERT_TRUE(host.start());
        const QString device = waitForPresentDevice(*stack, SessionWaitMs);
        ASSERT_FALSE(device.isEmpty()) << "the host never went online\n" << host.output().toStdString();
        ASSERT_TRUE(browser.start(QUrl(stack->origin().toString() + u"/"), true));
        ASSERT_TRUE(page.attach(browser.devToolsUrl()));
        ASSERT_TRUE(page.waitFor(QStringLiteral("document.readyState === 'complete' && document.getElementById('code')")));
        ASSERT_TRUE(page.evaluate(u"document.getElementById('code').value = '" + LocalStack::pairingCode(device) +
                                  u"'; document.getElementById('connect').click(); true"));
        // The host's own quality: Balanced, 1440 wide.
        ASSERT_TRUE(shows(QSize(1440, 810))) << videoSize() << "\n" << host.output().toStdString();
        ASSERT_TRUE(page.waitFor(QStringLiteral("!document.getElementById('controls').hidden"), SessionWaitMs));
    }

    bool shows(QSize size)
    {
        return page.waitFor(QStringLiteral("document.getElementById('screen').videoWidth === %1 && "
                                           "document.getElementById('screen').videoHeight === %2")
                                .arg(size.width())
                                .arg(size.height()),
                            SessionWaitMs);
    }

    std::string videoSize()
    {
        return page.evaluate(QStringLiteral("document.getElementById('screen').videoWidth + 'x' + "
                                            "document.getElementById('screen').videoHeight"))
            .value_or(QJsonValue())
            .toString()
            .toStdString();
    }

    QStringList log;
    std::unique_ptr<LocalStack> stack = std::make_unique<LocalStack>([this](const QString &line) { log << line; });
    HostProcess host;
    ChromiumViewer browser;
    DevToolsPage page;
};

} // namespace

TEST_F(ProductPictureSize, EachPresetSendsTheDisplayFittedIntoItsLargestSide)
{
    struct Case {
        const char *preset;
        QSize picture;
    };
    const Case cases[] = {{"sharp", QSize(1920, 1080)}, {"lanBest", QSize(2560, 1440)}, {"fast", QSize(960, 540)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.preset);
        ASSERT_TRUE(page.evaluate(QStringLiteral("(() => { const quality = document.getElementById('quality');"
                                                 "quality.value = '%1'; quality.dispatchEvent(new Event('change')); "
                                                 "return true; })()")
                                      .arg(QLatin1String(c.preset))));
        EXPECT_TRUE(shows(c.picture)) << videoSize();
        // The page says what it receives beside what the preset asks for; the host's notes on
        // the settings are no error.
        const QString expected = QStringLiteral("%1×%2 (preset %1×%2)").arg(c.picture.width()).arg(c.picture.height());
        EXPECT_TRUE(page.waitFor(QStringLiteral("document.getElementById('stats').textContent.startsWith('%1')").arg(expected),
                                 SessionWaitMs))
            << page.text(QStringLiteral("stats")).toStdString();
        EXPECT_TRUE(page.evaluate(QStringLiteral("document.getElementById('message').hidden || "
                                                 "document.getElementById('message').className === 'info'"))
                        .value_or(QJsonValue())
                        .toBool())
            << page.text(QStringLiteral("message")).toStdString();
    }
}

TEST_F(ProductPictureSize, AHostThatGoesAwayWithTheRelayIsSaidToBeGone)
{
    // The relay goes first: signalling only set the connection up, the picture stays.
    stack.reset();
    EXPECT_TRUE(page.waitFor(QStringLiteral("document.getElementById('state').textContent === 'Connected (relay closed)'"),
                             SessionWaitMs))
        << page.text(QStringLiteral("state")).toStdString();
    // Then the host: the page says so within seconds, not after the browser's 25 s ICE timeout.
    host.stop();
    EXPECT_TRUE(page.waitFor(QStringLiteral("document.getElementById('message').textContent === 'The host went away.'"),
                             10'000))
        << page.text(QStringLiteral("state")).toStdString() << " / " << page.text(QStringLiteral("message")).toStdString();
    EXPECT_EQ(page.text(QStringLiteral("state")), QStringLiteral("Disconnected"));
}
