// The browser sign-in with the desktop's own URL-scheme handling in the loop: the redirect to
// vevezidu: goes through xdg-open, which finds vono-host by the application's desktop entry
// (registered as the handler of x-scheme-handler/vevezidu) and starts it with the URL.
#include "BrowserSignInFixture.h"
#include "Platform/Desktop/XdgAutostartLoginItem.h"

#include <QDir>
#include <QFile>
#include <QProcess>

using namespace e2e;

namespace {

class SchemeHandlerEndToEnd : public BrowserSignInEndToEnd {
protected:
    QString schemeHandler() const override { return QStringLiteral("xdg-open"); }

    // The application's entry as a package would install it, pointing at the built binary.
    static bool installDesktopEntry(QString *why)
    {
        QFile source(QStringLiteral(APP_DESKTOP_ENTRY));
        if (!source.open(QIODevice::ReadOnly))
            return *why = QStringLiteral("cannot read the desktop entry"), false;
        QByteArray entry = source.readAll();
        const QByteArray exec = "Exec="
                                + platform::XdgAutostartLoginItem::quoteExecArgument(QStringLiteral(VONO_HOST_BINARY)).toUtf8()
                                + " %u\n";
        entry.replace("Exec=vono-host %u\n", exec);
        const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + u"/applications";
        QFile installed(folder + u"/com.vevezidu.vonohost.desktop");
        if (!QDir().mkpath(folder) || !installed.open(QIODevice::WriteOnly) || installed.write(entry) != entry.size())
            return *why = u"cannot write " + installed.fileName(), false;
        installed.close();
        QProcess mime;
        mime.setProcessChannelMode(QProcess::MergedChannels);
        mime.start(QStringLiteral("xdg-mime"), {QStringLiteral("default"), QStringLiteral("com.vevezidu.vonohost.desktop"),
                                                QStringLiteral("x-scheme-handler/vevezidu")});
        if (!mime.waitForFinished(30'000) || mime.exitCode() != 0)
            return *why = u"xdg-mime failed: " + QString::fromLocal8Bit(mime.readAll()), false;
        return true;
    }
};

} // namespace

TEST_F(SchemeHandlerEndToEnd, RedirectThroughXdgOpenSignsIn)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("XDG_DATA_HOME"));
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")); // xdg-open wants a desktop session
    QString why;
    ASSERT_TRUE(installDesktopEntry(&why)) << qPrintable(why);

    auto manager = launch();
    const HarbentAccount account = vono_test::await(manager->signIn(nullptr));
    EXPECT_EQ(account.harbentAccountId.raw, service.accountId);
    EXPECT_EQ(manager->state(), State::signedIn(account));
    ASSERT_EQ(browser->handedToScheme().size(), 1u);
    ASSERT_TRUE(waitUntil([this] { return !browser->handlerExitCodes().empty(); }));
    EXPECT_EQ(browser->handlerExitCodes(), std::vector<int>{0});
    EXPECT_TRUE(appUrls.isEmpty());
    EXPECT_TRUE(stored());
}
