#include "HarbentAccount/HarbentJSON.h"

#include <QDate>
#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTime>

namespace harbent::HarbentJSON {

using namespace std::chrono;

QString encodeDate(HarbentDate date)
{
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(date.time_since_epoch().count(), Qt::UTC);
    return utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
}

std::optional<HarbentDate> parseInternetDateTime(QStringView text, bool withFraction)
{
    // Years are four digits and the zone is required, as in an internet date-time; the
    // separators are the upper-case "T" and "Z" that the identity service writes.
    static const QRegularExpression pattern(QStringLiteral(
        "\\A(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(\\.(\\d+))?(Z|[+-](\\d{2}):(\\d{2}))\\z"));
    const auto match = pattern.match(text);
    if (!match.hasMatch() || match.hasCaptured(7) != withFraction)
        return std::nullopt;
    const QDate day(match.capturedView(1).toInt(), match.capturedView(2).toInt(), match.capturedView(3).toInt());
    const QTime time(match.capturedView(4).toInt(), match.capturedView(5).toInt(), match.capturedView(6).toInt());
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    qint64 ms = QDateTime(day, time, Qt::UTC).toMSecsSinceEpoch();
    if (withFraction) {
        // Milliseconds are what the library keeps; further digits are cut off.
        const QString digits = QString(match.captured(8) + QStringLiteral("00")).left(3);
        ms += digits.toInt();
    }
    const QStringView zone = match.capturedView(9);
    if (zone != u"Z") {
        const int hours = match.capturedView(10).toInt();
        const int minutes = match.capturedView(11).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        const qint64 offset = (hours * 60 + minutes) * 60'000LL;
        ms += zone.front() == u'+' ? -offset : offset;
    }
    // A zone offset can carry a date across the ends of four-digit years; such a date would be
    // written back as year 10000 or 0, which this reader refuses (a stored session holding one
    // could never be read again).
    static const qint64 first = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    static const qint64 last = QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC).toMSecsSinceEpoch();
    if (ms < first || ms > last)
        return std::nullopt;
    return HarbentDate(milliseconds(ms));
}

platform::Expected<HarbentDate, QString> decodeDate(const QString &text)
{
    if (auto date = parseInternetDateTime(text, true))
        return *date;
    if (auto date = parseInternetDateTime(text, false))
        return *date;
    return platform::Unexpected{QString(u"Bad ISO 8601 date: " + text)};
}

QByteArray encode(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

namespace {

QString describeMember(const QString &key, platform::json::Kind expected, bool missing)
{
    if (missing)
        return key + u": missing";
    return key + u": not " + platform::json::nounFor(expected);
}

} // namespace

Reader::Reader(QJsonObject object) : platform::json::Reader(std::move(object), &describeMember) {}

HarbentDate Reader::date(const QString &key)
{
    const QJsonValue value = raw(key);
    if (!value.isString()) {
        fail(key + (value.isUndefined() ? u": missing" : u": not a date string"));
        return {};
    }
    auto date = decodeDate(value.toString());
    if (!date) {
        fail(date.error());
        return {};
    }
    return *date;
}

std::optional<HarbentDate> Reader::optionalDate(const QString &key)
{
    if (isAbsent(key))
        return std::nullopt;
    return date(key);
}

} // namespace harbent::HarbentJSON
