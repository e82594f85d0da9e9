#include "Vono_Host/App/Constants.h"

#include <gtest/gtest.h>

using namespace vono;

TEST(Constants, VersionAndBuildComeFromTheBundleWithFallbacks)
{
    const QString versionKey = QString::fromLatin1(Constants::VersionKey);
    const QString buildKey = QString::fromLatin1(Constants::BuildKey);
    struct Case { const char *what; QVariantMap info; QString version; QString build; };
    const Case cases[] = {
        {"both present", {{versionKey, QStringLiteral("2.3.4")}, {buildKey, QStringLiteral("99")}}, QStringLiteral("2.3.4"), QStringLiteral("99")},
        {"both missing", {}, QStringLiteral("0.1.51"), QStringLiteral("52")},
        {"of another type", {{versionKey, 2.5}, {buildKey, 7}}, QStringLiteral("0.1.51"), QStringLiteral("52")},
        {"empty strings are kept", {{versionKey, QString()}, {buildKey, QStringLiteral("")}}, QString(), QString()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Constants::version(c.info), c.version) << c.what;
        EXPECT_EQ(Constants::build(c.info), c.build) << c.what;
    }
}

TEST(Constants, TheBuildStampsItsOwnVersion)
{
    // The binary's own information carries the project version, so the fallback never shows.
    EXPECT_FALSE(Constants::version().isEmpty());
    EXPECT_EQ(Constants::bundleInfo().value(QString::fromLatin1(Constants::VersionKey)).typeId(),
              QMetaType::QString);
    EXPECT_TRUE(Constants::appIdentifier().contains(u'.'));
}

TEST(Constants, AccountServiceOriginsAreBareOrigins)
{
    // Request paths are resolved against these, so a path or query here would be lost or doubled.
    for (const QUrl &origin : {Constants::authorityOrigin(), Constants::identityOrigin()}) {
        EXPECT_TRUE(origin.isValid()) << qPrintable(origin.toString());
        EXPECT_FALSE(origin.host().isEmpty()) << qPrintable(origin.toString());
        EXPECT_TRUE(origin.path().isEmpty() && !origin.hasQuery()) << qPrintable(origin.toString());
    }
}

// The local build follows the stack to the port the run command gives it; the deployed host's
// origins are never moved by the environment.
TEST(Constants, OnlyTheLocalBuildTakesTheStacksPortFromTheEnvironment)
{
    const QUrl relay = Constants::relayOrigin();
    const QUrl authority = Constants::authorityOrigin();
    qputenv("VONO_LOCAL_STACK_PORT", "47911");
    const QUrl movedRelay = Constants::relayOrigin();
    const QUrl movedAuthority = Constants::authorityOrigin();
    const QUrl movedIdentity = Constants::identityOrigin();
    qputenv("VONO_LOCAL_STACK_PORT", "not a port");
    const QUrl garbled = Constants::relayOrigin();
    qunsetenv("VONO_LOCAL_STACK_PORT");
#ifdef VONO_TEST_LOCAL_BUILD
    for (const QUrl &moved : {movedRelay, movedAuthority, movedIdentity}) {
        EXPECT_EQ(moved.port(), 47911) << qPrintable(moved.toString());
        EXPECT_EQ(moved.host(), u"127.0.0.1");
    }
    EXPECT_EQ(garbled, relay);
#else
    EXPECT_EQ(movedRelay, relay);
    EXPECT_EQ(movedAuthority, authority);
    EXPECT_EQ(garbled, relay);
    (void)movedIdentity;
#endif
}
