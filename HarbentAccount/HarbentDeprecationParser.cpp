/*
 * Parses the Harbent-Deprecation header into notices and compares dotted version strings. parse
 * splits the header on commas. parseSingle reads each piece as a lowercased kind followed by
 * semicolon-separated key=value parameters, giving an Endpoint notice, a Client notice or nothing;
 * pieces that give nothing are dropped. Expiry text goes through parseISO8601, which also accepts
 * a bare day. Semver::compare orders versions numerically, part by part.
 */
#include "HarbentAccount/HarbentDeprecationParser.h"

#include "Platform/Net/Net.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QRegularExpression>

namespace harbent {

namespace {

// Spaces and tabs (the Unicode space separators and U+0009); line breaks stay.
QString trimmed(QStringView text)
{
    const auto isBlank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toString();
}

// Keys were lowercased on insert, so callers pass lowercase names; an absent key gives none.
std::optional<QString> take(const QHash<QString, QString> &params, const char *key)
{
    const auto it = params.constFind(QLatin1String(key));
    if (it == params.cend())
        return std::nullopt;
    return *it;
}

std::optional<HarbentDeprecationNotice> parseSingle(const QString &notice)
{
    QStringList pieces;
    for (const QString &piece : notice.split(u';', Qt::SkipEmptyParts))
        pieces << trimmed(piece);
    // A piece made only of semicolons has no kind.
    if (pieces.isEmpty())
        return std::nullopt;
    const QString kind = pieces.first().toLower();

    QHash<QString, QString> params;
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString &piece = pieces[i];
        // The first "=" after a non-empty key: a leading "=" belongs to no key, so "=k=v" reads
        // as k and v, and "k==v" as k and "=v".
        qsizetype start = 0;
        while (start < piece.size() && piece[start] == u'=')
            ++start;
        const qsizetype equals = piece.indexOf(u'=', start);
        if (equals < 0)
            continue;
        const QString key = trimmed(QStringView(piece).mid(start, equals - start));
        const QString value = trimmed(QStringView(piece).mid(equals + 1));
        if (key.isEmpty() || value.isEmpty())
            continue;
        // Keys are case-insensitive and values keep their case; a repeated key keeps its last
        // value, since insert replaces.
        params.insert(key.toLower(), value);
    }

    // An endpoint notice is kept even without a usable parameter; each field that is missing or
    // unparsable stays none.
    if (kind == u"endpoint") {
        HarbentDeprecationNotice::Endpoint endpoint;
        if (const auto replacement = take(params, "replacement")) {
            // Only web addresses: the replacement may end up opened for the user, and a file:
            // or script URL from a header has no business there.
            const QUrl url(*replacement, QUrl::StrictMode);
            if (url.isValid() && (url.scheme() == u"https" || url.scheme() == u"http") && !url.host().isEmpty())
                endpoint.replacement = url;
        }
        if (const auto expires = take(params, "expires"))
            endpoint.expires = HarbentDeprecationParser::parseISO8601(*expires);
        endpoint.reason = take(params, "reason");
        return HarbentDeprecationNotice(std::move(endpoint));
    }
    // For example "client; min-version=2.0; current=1.5" yields minVersion 2.0, currentVersion 1.5
    // and no reason; without min-version the notice is dropped.
    if (kind == u"client") {
        const auto minVersion = take(params, "min-version");
        if (!minVersion)
            return std::nullopt;
        return HarbentDeprecationNotice(HarbentDeprecationNotice::Client{
            *minVersion, take(params, "current"), take(params, "reason")});
    }
    return std::nullopt;
}

} // namespace

QList<HarbentDeprecationNotice> HarbentDeprecationParser::parse(const QString &headerValue)
{
    QList<HarbentDeprecationNotice> notices;
    // Each comma-separated notice is parsed on its own, so one malformed notice does not discard
    // the others.
    for (const QString &piece : headerValue.split(u',', Qt::SkipEmptyParts)) {
        if (auto notice = parseSingle(trimmed(piece)))
            notices.append(std::move(*notice));
    }
    return notices;
}

QList<HarbentDeprecationNotice> harbentDeprecationNotices(const platform::HttpResponse &response)
{
    const auto header = response.header("Harbent-Deprecation");
    // A missing header gives an empty list; the header's bytes are read as UTF-8.
    return header ? HarbentDeprecationParser::parse(QString::fromUtf8(*header)) : QList<HarbentDeprecationNotice>{};
}

std::optional<HarbentDate> HarbentDeprecationParser::parseISO8601(const QString &text)
{
    if (auto date = HarbentJSON::parseInternetDateTime(text, false))
        return date;
    // Fallback for a bare YYYY-MM-DD, anchored with \A and \z so that no surrounding text passes.
    static const QRegularExpression dayOnly(QStringLiteral("\\A(\\d{4})-(\\d{2})-(\\d{2})\\z"));
    const auto match = dayOnly.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate day(match.capturedView(1).toInt(), match.capturedView(2).toInt(), match.capturedView(3).toInt());
    // The regex admits impossible days such as month 13, which QDate rejects here.
    if (!day.isValid())
        return std::nullopt;
    // A bare day means midnight UTC of that day, in milliseconds since the epoch.
    return HarbentDate(std::chrono::milliseconds(QDateTime(day, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch()));
}

int Semver::compare(const QString &a, const QString &b)
{
    const auto parts = [](const QString &version) {
        QList<qint64> numbers;
        for (const QString &part : version.split(u'.', Qt::SkipEmptyParts)) {
            // Digits with at most one leading sign; toLongLong alone would also take spaces.
            static const QRegularExpression number(QStringLiteral("\\A[+-]?[0-9]+\\z"));
            bool ok = false;
            // A part that is not a plain signed integer, or that overflows qint64, counts as 0;
            // "3-beta" reads as 0.
            const qint64 value = number.match(part).hasMatch() ? part.toLongLong(&ok, 10) : 0;
            numbers.append(ok ? value : 0);
        }
        return numbers;
    };
    const QList<qint64> left = parts(a);
    const QList<qint64> right = parts(b);
    // Missing trailing parts count as 0, so "1.2" equals "1.2.0"; "1.10" against "1.9" compares 10
    // with 9 and returns 1.
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 l = i < left.size() ? left[i] : 0;
        const qint64 r = i < right.size() ? right[i] : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

} // namespace harbent
