#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace vono {

// The application's version and build, read from its bundle information on every use.
namespace Constants {

inline constexpr const char *VersionKey = "CFBundleShortVersionString";
inline constexpr const char *BuildKey = "CFBundleVersion";
// The updater's feed address and the base64 Ed25519 key its archives are signed with.
inline constexpr const char *UpdateFeedUrlKey = "VonoUpdateFeedURL";
inline constexpr const char *UpdatePublicKeyKey = "VonoUpdatePublicEDKey";

// The product's marks in the update feed's format (Platform/Update/Appcast.h): the XML namespace
// of its own elements and the tag that starts what an archive's signature covers. Published
// feeds and signed archives use them: never change them.
inline constexpr const char *UpdateFeedNamespace = "urn:vono:update:1";
inline constexpr const char *UpdateSignatureTag = "vono-update-1";

// How the host's journal records name it: SYSLOG_IDENTIFIER, and the prefix of the subsystem
// and category fields (VONO_SUBSYSTEM=, VONO_CATEGORY=) people filter by.
inline constexpr const char *JournalIdentifier = "vono-host";
inline constexpr const char *JournalFieldPrefix = "VONO";

// The information the build stamped into the binary: project version, build number and the
// updater's two entries.
QVariantMap bundleInfo();

QString version(const QVariantMap &info = bundleInfo());
QString build(const QVariantMap &info = bundleInfo());

// Reverse-DNS identifier: log subsystem, keychain service, settings and autostart file names.
QString appIdentifier();

// The relay service's origin: scheme and host (and port), no path.
QUrl relayOrigin();

// The account authorization server (the sign-in issuer) and identity service: origins, no path.
QUrl authorityOrigin();
QUrl identityOrigin();

// The one ICE server a session uses when the relay offers none.
QString publicStunUrl();

// The product-analytics service's project key; a build made without one carries a placeholder
// beginning with "REPLACE_".
QString analyticsProjectKey();

// The product-analytics service's ingestion origin.
QUrl analyticsIngestionOrigin();

} // namespace Constants

} // namespace vono
