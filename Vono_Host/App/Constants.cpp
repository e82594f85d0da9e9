#include "Vono_Host/App/Constants.h"

#include "Vono_Host/App/BuildConfig.h"

namespace vono::Constants {

namespace {

// A missing entry or one of another type gives the fallback; an empty string is kept.
QString stringEntry(const QVariantMap &info, const char *key, const char *fallback)
{
    const QVariant value = info.value(QString::fromLatin1(key));
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return QString::fromLatin1(fallback);
}

// The built-in origin, on the port the environment names when this build reads one (only the
// local stack's build does; the deployed host's origins never change). A value that is no port
// leaves the origin as built.
QUrl originOnPort(const char *builtIn)
{
    QUrl origin(QString::fromLatin1(builtIn));
    constexpr const char *variable = VONO_HOST_ORIGIN_PORT_VARIABLE;
    if (variable[0] == '\0')
        return origin;
    bool ok = false;
    const uint port = qEnvironmentVariable(variable).toUInt(&ok);
    if (ok && port > 0 && port <= 65535)
        origin.setPort(int(port));
    return origin;
}

} // namespace

QVariantMap bundleInfo()
{
    return {
        {QString::fromLatin1(VersionKey), QStringLiteral(VONO_HOST_VERSION_STRING)},
        {QString::fromLatin1(BuildKey), QStringLiteral(VONO_HOST_BUILD_STRING)},
        {QString::fromLatin1(UpdateFeedUrlKey), QStringLiteral(VONO_UPDATE_FEED_URL)},
        {QString::fromLatin1(UpdatePublicKeyKey), QStringLiteral(VONO_UPDATE_PUBLIC_KEY)},
    };
}

QString version(const QVariantMap &info) { return stringEntry(info, VersionKey, "0.1.51"); }

QString build(const QVariantMap &info) { return stringEntry(info, BuildKey, "52"); }

QString appIdentifier() { return QStringLiteral(VONO_HOST_APP_ID); }

QUrl relayOrigin() { return originOnPort(VONO_HOST_RELAY_ORIGIN); }

QUrl authorityOrigin() { return originOnPort(VONO_HOST_AUTHORITY_ORIGIN); }

QUrl identityOrigin() { return originOnPort(VONO_HOST_IDENTITY_ORIGIN); }

QString publicStunUrl() { return QStringLiteral(VONO_PUBLIC_STUN_URL); }

QString analyticsProjectKey() { return QStringLiteral(VONO_ANALYTICS_PROJECT_KEY); }

QUrl analyticsIngestionOrigin() { return QUrl(QStringLiteral(VONO_ANALYTICS_INGESTION_ORIGIN)); }

} // namespace vono::Constants
