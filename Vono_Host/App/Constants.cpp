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

QUrl relayOrigin() { return QUrl(QStringLiteral(VONO_HOST_RELAY_ORIGIN)); }

QUrl authorityOrigin() { return QUrl(QStringLiteral(VONO_HOST_AUTHORITY_ORIGIN)); }

QUrl identityOrigin() { return QUrl(QStringLiteral(VONO_HOST_IDENTITY_ORIGIN)); }

QString publicStunUrl() { return QStringLiteral(VONO_PUBLIC_STUN_URL); }

QString analyticsProjectKey() { return QStringLiteral(VONO_ANALYTICS_PROJECT_KEY); }

QUrl analyticsIngestionOrigin() { return QUrl(QStringLiteral(VONO_ANALYTICS_INGESTION_ORIGIN)); }

} // namespace vono::Constants
