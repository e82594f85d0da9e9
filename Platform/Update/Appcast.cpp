/*
 * Turns the bytes of an update feed into checked items and picks the one to offer. parseAppcast
 * reads the XML once with a stream reader. It gathers each item's four parts into a PartialItem as
 * its elements and attributes appear, and hands each closed item to finish, which validates and
 * converts them. The first bad item or reader error ends the parse with InvalidFeed.
 * compareVersions orders dotted versions, and newestUpdate uses it to keep the highest item above
 * the running version; isAllowedUpdateAddress serves both the parse and the updater's check of its
 * feed address.
 */
#include "Platform/Update/Appcast.h"

#include "Platform/Update/Updater.h"

#include <QHostAddress>
#include <QXmlStreamReader>

namespace platform {

namespace {

// Every parse failure gets the same code; only the appended reason tells which rule the feed
// broke.
Unexpected<Error> invalid(const QString &why)
{
    return Unexpected{updateError(update_error::InvalidFeed,
                                  QStringLiteral("The update feed is not valid: ") + why)};
}

// Both the namespace URI and the local name must agree, so a "version" element with no namespace,
// or another namespace, is ignored.
bool isOurs(const QXmlStreamReader &xml, const QString &feedNamespace, QLatin1StringView name)
{
    return xml.namespaceUri() == feedNamespace && xml.name() == name;
}

// Raw text held until the item's end tag, because parts may arrive in any order; an unset part
// tells "missing" apart from "empty", and a repeated element overwrites the earlier value.
struct PartialItem {
    std::optional<QString> version;
    std::optional<QString> url;
    std::optional<QString> length;
    std::optional<QString> signature;
};

Expected<AppcastItem, Error> finish(const PartialItem &partial, qint64 maxArchiveBytes)
{
    // All four parts must have been seen; an empty string counts as present here and is judged by
    // the checks below.
    if (!partial.version || !partial.url || !partial.length || !partial.signature)
        return invalid(QStringLiteral("an item lacks its version, address, length or signature."));
    AppcastItem item;
    item.version = partial.version->trimmed();
    if (item.version.isEmpty())
        return invalid(QStringLiteral("an item has an empty version."));
    // StrictMode makes a malformed address invalid rather than repaired, so the address check
    // below refuses it.
    item.url = QUrl(partial.url->trimmed(), QUrl::StrictMode);
    if (!isAllowedUpdateAddress(item.url))
        return invalid(QStringLiteral("an item's archive address is not an https address."));
    bool ok = false;
    // toLongLong fails on text such as "12k" or "", leaving ok false; "0" parses but fails the
    // positive test.
    item.length = partial.length->trimmed().toLongLong(&ok);
    if (!ok || item.length <= 0)
        return invalid(QStringLiteral("an item's archive length is not a positive number."));
    if (item.length > maxArchiveBytes)
        return invalid(QStringLiteral("an item's archive is larger than allowed."));
    // Any stray character aborts decoding instead of yielding partial bytes; 64 bytes is the size
    // of an Ed25519 signature.
    auto signature = QByteArray::fromBase64Encoding(partial.signature->trimmed().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    if (!signature || (*signature).size() != 64)
        return invalid(QStringLiteral("an item's signature is not a base64 Ed25519 signature."));
    item.signature = std::move(*signature);
    return item;
}

} // namespace

bool isAllowedUpdateAddress(const QUrl &url)
{
    // A URL without a host, such as "https:foo", is refused whatever its scheme.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    const QHostAddress address(url.host());
    return scheme == QLatin1String("http") && !address.isNull() && address.isLoopback();
}

Expected<QList<AppcastItem>, Error> parseAppcast(const QByteArray &document, qint64 maxArchiveBytes,
                                                 const QString &feedNamespace)
{
    // The size is checked before the reader sees a byte.
    if (document.size() > MaxAppcastBytes)
        return invalid(QStringLiteral("it is larger than allowed."));
    QXmlStreamReader xml(document);
    QList<AppcastItem> items;
    std::optional<PartialItem> item;
    bool sawRss = false;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            // No document type, so no entity declarations to expand.
            return invalid(QStringLiteral("it declares a document type."));
        // The first start element must be a namespace-less rss; anything after it is matched only
        // against the cases below.
        case QXmlStreamReader::StartElement:
            if (!sawRss) {
                if (xml.name() != QLatin1String("rss") || !xml.namespaceUri().isEmpty())
                    return invalid(QStringLiteral("it is not an RSS document."));
                sawRss = true;
            } else if (xml.name() == QLatin1String("item") && xml.namespaceUri().isEmpty()) {
                // A start inside an open item would discard the outer item's parts, so nesting
                // fails.
                if (item)
                    return invalid(QStringLiteral("an item is nested in another."));
                // Counted at each item's start: with the limit at 1000, the 1001st item fails
                // before any of its parts are read.
                if (items.size() >= MaxAppcastItems)
                    return invalid(QStringLiteral("it has too many items."));
                item.emplace();
            } else if (item && isOurs(xml, feedNamespace, QLatin1StringView("version"))) {
                // readElementText consumes through the version's end tag, so that EndElement never
                // reaches the loop; child elements are skipped and only direct text is kept.
                item->version = xml.readElementText(QXmlStreamReader::SkipChildElements);
            } else if (item && xml.name() == QLatin1String("enclosure")
                       && xml.namespaceUri().isEmpty()) {
                // An absent attribute leaves any earlier value in place; the signature is looked
                // up only under the feed's namespace, so an unprefixed signature attribute does
                // not count.
                const auto attributes = xml.attributes();
                if (attributes.hasAttribute(QStringLiteral("url")))
                    item->url = attributes.value(QStringLiteral("url")).toString();
                if (attributes.hasAttribute(QStringLiteral("length")))
                    item->length = attributes.value(QStringLiteral("length")).toString();
                if (attributes.hasAttribute(feedNamespace, QStringLiteral("signature")))
                    item->signature = attributes.value(feedNamespace, QStringLiteral("signature")).toString();
            }
            break;
        case QXmlStreamReader::EndElement:
            // Only the end of an open, namespace-less item finishes it; the end tags of channel
            // and rss pass through.
            if (item && xml.name() == QLatin1String("item") && xml.namespaceUri().isEmpty()) {
                auto finished = finish(*item, maxArchiveBytes);
                if (!finished)
                    return Unexpected{finished.error()};
                items.append(std::move(*finished));
                // Cleared so the next item starts empty and is not taken for a nested one.
                item.reset();
            }
            break;
        default:
            break;
        }
    }
    // The loop also stops on a reader error (malformed or truncated XML); the error is reported
    // here.
    if (xml.hasError())
        return invalid(xml.errorString());
    // An empty document, or one holding only a prolog, never sets sawRss.
    if (!sawRss)
        return invalid(QStringLiteral("it is not an RSS document."));
    return items;
}

// Worked cases: "1.10" vs "1.9" gives 10 > 9, so 1; "2" vs "2.0" pads the missing part with "0",
// so 0; "1.0a" vs "1.0" compares "0a" with "0" as text, so 1.
int compareVersions(const QString &a, const QString &b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const QString l = i < left.size() ? left[i] : QStringLiteral("0");
        const QString r = i < right.size() ? right[i] : QStringLiteral("0");
        bool lNumber = false;
        bool rNumber = false;
        const qulonglong ln = l.toULongLong(&lNumber);
        const qulonglong rn = r.toULongLong(&rNumber);
        if (lNumber && rNumber) {
            if (ln != rn)
                return ln < rn ? -1 : 1;
        } else if (const int text = l.compare(r); text != 0) {
            // QString::compare is case-sensitive and goes by UTF-16 code units, so "B" sorts
            // before "a"; an empty part, as in "1..2", also compares as text.
            return text < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::optional<AppcastItem> newestUpdate(const QList<AppcastItem> &items,
                                        const QString &currentVersion)
{
    std::optional<AppcastItem> newest;
    for (const AppcastItem &item : items) {
        // Equal or older versions are never offered.
        if (compareVersions(item.version, currentVersion) <= 0)
            continue;
        // A strict greater-than keeps the first of several equal versions in feed order.
        if (!newest || compareVersions(item.version, newest->version) > 0)
            newest = item;
    }
    return newest;
}

} // namespace platform
