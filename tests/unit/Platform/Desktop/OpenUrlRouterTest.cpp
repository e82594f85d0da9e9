/*
 * Checks how OpenUrlRouter hands each URL to its claimants, and which command-line arguments
 * urlArguments keeps for forwarding. A claimant returns true to take a URL. The router asks
 * claimants in the order they were added, and a URL that none takes is emitted through urlOpened.
 */
#include "Platform/Desktop/OpenUrlRouter.h"
#include "Platform/Desktop/SingleInstance.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace platform;

TEST(OpenUrlRouter, ClaimantsInOrderThenTheApplication)
{
    OpenUrlRouter router;
    QSignalSpy opened(&router, &OpenUrlRouter::urlOpened);
    QList<QString> asked;
    router.addClaimant([&asked](const QUrl &url) {
        asked.append(u"first " + url.path());
        return url.path() == u"/callback";
    });
    router.addClaimant([&asked](const QUrl &url) {
        asked.append(u"second " + url.path());
        return url.path() == u"/second";
    });

    router.routeAll({QUrl(QStringLiteral("vevezidu://auth/callback?code=1")), QUrl(QStringLiteral("vevezidu://x/second")),
                     QUrl(QStringLiteral("vevezidu://x/settings"))});
    // The callback is taken by the first claimant, so the second is never asked about it. /second
    // passes the first claimant and is taken by the second. /settings is refused by both and
    // becomes the single signal.
    EXPECT_EQ(asked, (QList<QString>{QStringLiteral("first /callback"), QStringLiteral("first /second"),
                                     QStringLiteral("second /second"), QStringLiteral("first /settings"),
                                     QStringLiteral("second /settings")}));
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened[0][0].toUrl(), QUrl(QStringLiteral("vevezidu://x/settings")));
}

TEST(SingleInstanceArguments, OnlyUrlsWithASchemeAreForwarded)
{
    const QStringList arguments{
        QStringLiteral("vevezidu://auth/callback?code=a&state=b"),
        QStringLiteral("--settings"),
        QStringLiteral("-psn_0_1"),
        QStringLiteral("/home/user/file.txt"),
        QStringLiteral("file:///etc/passwd"),
        QStringLiteral("relative/path"),
        QStringLiteral("https://example.test/x"),
        QStringLiteral("vevezidu://bad url with spaces"),
        QString(),
    };
    // Flags, bare and relative paths, an unparsable URL with spaces and the empty string are all
    // dropped, and so is the file: URL even though it has a scheme.
    EXPECT_EQ(urlArguments(arguments), (QList<QUrl>{QUrl(QStringLiteral("vevezidu://auth/callback?code=a&state=b")),
                                                   QUrl(QStringLiteral("https://example.test/x"))}));
}
