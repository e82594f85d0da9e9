/*
 * Saves and restores what the local stack issued as one versioned JSON object holding the account,
 * the sessions and the devices. read() parses the file back into a StackState and skips entries
 * that lack the ids they need. write() builds the same shape and replaces the file through
 * QSaveFile, after making the new file owner-only. Both need a non-null `why`: read() always
 * clears it, and write() sets it only when it fails.
 */
#include "StackState.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// Any other value, including a missing field (read as 0), makes read() refuse the file.
constexpr int Version = 1;

QString text(const QJsonObject &object, const char *name)
{
    // A missing field or a non-string value becomes an empty string rather than an error.
    return object.value(QLatin1String(name)).toString();
}

} // namespace

std::optional<StackState> StackState::read(const QString &path, QString *why)
{
    // Cleared first, so a nullopt with an empty `why` means the file does not exist.
    why->clear();
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        return *why = file.errorString(), std::nullopt;
    if (file.size() > MaxFileSize)
        return *why = QStringLiteral("larger than %1 bytes").arg(MaxFileSize), std::nullopt;
    QJsonParseError error{};
    // Reads at most MaxFileSize bytes, even if the file grew after the size check.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(MaxFileSize), &error);
    const QJsonObject root = document.object();
    // A top-level array or scalar can parse without error but is still refused.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return *why = QStringLiteral("not JSON: ") + error.errorString(), std::nullopt;
    if (root.value(u"version").toInt() != Version)
        return *why = QStringLiteral("not a state this stack writes"), std::nullopt;

    StackState state;
    const QJsonObject account = root.value(u"account").toObject();
    state.accountId = text(account, "id");
    state.email = text(account, "email");
    for (const QJsonValue &value : root.value(u"sessions").toArray()) {
        const QJsonObject session = value.toObject();
        FakeIdentityService::IssuedSession kept{text(session, "token"), text(session, "refreshToken")};
        // A session is kept when either token is present; one with both tokens empty is dropped.
        if (!kept.token.isEmpty() || !kept.refreshToken.isEmpty())
            state.sessions.push_back(std::move(kept));
    }
    for (const QJsonValue &value : root.value(u"devices").toArray()) {
        const QJsonObject device = value.toObject();
        Device kept{text(device, "proposedId"), text(device, "deviceId"), text(device, "name"), text(device, "platform")};
        // A device needs both ids to be registered again; its name and platform may be empty.
        if (!kept.proposedId.isEmpty() && !kept.deviceId.isEmpty())
            state.devices.push_back(std::move(kept));
    }
    return state;
}

bool StackState::write(const QString &path, QString *why) const
{
    QJsonArray sessionList;
    for (const auto &session : sessions) {
        sessionList.append(QJsonObject{{QStringLiteral("token"), session.token},
                                       {QStringLiteral("refreshToken"), session.refreshToken}});
    }
    QJsonArray deviceList;
    for (const Device &device : devices) {
        deviceList.append(QJsonObject{{QStringLiteral("proposedId"), device.proposedId},
                                      {QStringLiteral("deviceId"), device.deviceId},
                                      {QStringLiteral("name"), device.name},
                                      {QStringLiteral("platform"), device.platform}});
    }
    const QJsonObject root{
        {QStringLiteral("version"), Version},
        {QStringLiteral("account"), QJsonObject{{QStringLiteral("id"), accountId}, {QStringLiteral("email"), email}}},
        {QStringLiteral("sessions"), sessionList},
        {QStringLiteral("devices"), deviceList},
    };
    // The new content goes to a file of its own, made for the owner alone before anything is in
    // it, and then takes the old one's name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return *why = file.errorString(), false;
    // Set before any byte is written, so the tokens never sit in a file that others can read.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return *why = QStringLiteral("cannot make it private: ") + file.errorString(), false;
    }
    file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    // Only commit() replaces the old file, and it fails if an earlier write failed, leaving the
    // previous state in place.
    if (!file.commit())
        return *why = file.errorString(), false;
    return true;
}
