#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace platform {

// The update feed: an RSS 2.0 document whose items each offer one version.
//
//   <rss version="2.0" xmlns:app="<the feed's namespace>"><channel>
//     <item>
//       <app:version>2.0.1</app:version>
//       <enclosure url="https://.../host-2.0.1.tar.gz" length="12345"
//                  type="application/gzip" app:signature="<base64 Ed25519 signature>"/>
//     </item>
//   </channel></rss>
//
// The namespace is the product's, given by the application: part of the feed's format, like the
// tag that starts what a signature covers.
// The signature is Ed25519 over updateSignedMessage(tag, version, SHA-256 of the archive as served)
// (UpdateInstaller.h): it vouches for the version the item claims as much as for the bytes, so a
// feed cannot pass an older signed archive off as a newer version.
//
// Feed and archives come over https only; plain http only from the machine itself (tests).
// Feeds are small; anything bigger is refused before it is parsed.
inline constexpr qint64 MaxAppcastBytes = 1024 * 1024;
inline constexpr qsizetype MaxAppcastItems = 1000;

struct AppcastItem {
    QString version;
    QUrl url;
    qint64 length = 0;
    QByteArray signature; // raw 64 bytes

    bool operator==(const AppcastItem &) const = default;
};

// https, or http to a loopback address.
bool isAllowedUpdateAddress(const QUrl &url);

// Every item of the feed. A document that is not such a feed, an item missing one of its four
// parts or giving one that does not parse or an address isAllowedUpdateAddress refuses, a document type declaration, or more than
// MaxAppcastBytes or MaxAppcastItems fail with update_error::InvalidFeed; a feed with no
// items is valid. Archives longer than `maxArchiveBytes` are refused as invalid too.
// `feedNamespace` is the namespace of the version element and the signature attribute.
Expected<QList<AppcastItem>, Error> parseAppcast(const QByteArray &document, qint64 maxArchiveBytes,
                                                 const QString &feedNamespace);

// Compares dotted version strings part by part, numerically where both parts are numbers
// ("1.10" > "1.9", "2" == "2.0"); other parts compare as text. Negative, zero or positive.
int compareVersions(const QString &a, const QString &b);

// The newest item strictly newer than `currentVersion`, if any.
std::optional<AppcastItem> newestUpdate(const QList<AppcastItem> &items,
                                        const QString &currentVersion);

} // namespace platform
