#pragma once

#include "Platform/Core/Expected.h"
#include "Platform/Core/JsonReader.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <optional>

namespace harbent {

// Every date of the account library: an instant with millisecond precision, which is what the
// JSON dates carry.
using HarbentDate = std::chrono::sys_time<std::chrono::milliseconds>;

// The library's JSON rules, shared by the identity-service bodies and the stored session:
// dates are ISO 8601 strings, written in UTC with three fraction digits, read with or without
// fractional seconds. Records spell their own keys; nothing here converts key names.
namespace HarbentJSON {

// 2024-05-01T12:00:00.000Z
QString encodeDate(HarbentDate date);
// An internet date-time ("T", "Z" or a "+hh:mm" zone), with fractional seconds or without;
// anything else fails with "Bad ISO 8601 date: " followed by the text.
platform::Expected<HarbentDate, QString> decodeDate(const QString &text);
// The same grammar, either only with or only without fractional seconds.
std::optional<HarbentDate> parseInternetDateTime(QStringView text, bool withFraction);

// Compact, keys in the object's (sorted) order.
QByteArray encode(const QJsonObject &object);
// The bytes as one JSON object, or a description of why not.
using platform::json::decodeObject;

// The shared record reader, worded the library's way ("key: missing", "key: not a string"),
// plus the library's dates.
class Reader : public platform::json::Reader {
public:
    explicit Reader(QJsonObject object);

    HarbentDate date(const QString &key);
    std::optional<HarbentDate> optionalDate(const QString &key);
};

} // namespace HarbentJSON

} // namespace harbent
