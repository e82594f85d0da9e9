#pragma once

#include "HarbentAccount/HarbentJSON.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <variant>

namespace harbent {

// The library's view of the minimum supported client version.
struct LibVersionPolicy {
    std::optional<QString> minVersion;
    std::optional<QString> currentVersion;
    std::optional<QString> replacement;
    std::optional<QString> reason;
    std::optional<HarbentDate> expires;

    // Camel-case keys; none is not written.
    QJsonObject toJson() const;
    static platform::Expected<LibVersionPolicy, QString> fromJson(const QJsonValue &value);

    bool operator==(const LibVersionPolicy &) const = default;
};

// One notice of the identity service's "Harbent-Deprecation" header.
class HarbentDeprecationNotice {
public:
    // The called endpoint is deprecated.
    struct Endpoint {
        std::optional<QUrl> replacement;
        std::optional<HarbentDate> expires;
        std::optional<QString> reason;
        bool operator==(const Endpoint &) const = default;
    };
    // This client version is deprecated below minVersion.
    struct Client {
        QString minVersion;
        std::optional<QString> currentVersion;
        std::optional<QString> reason;
        bool operator==(const Client &) const = default;
    };

    HarbentDeprecationNotice(Endpoint endpoint) : m_value(std::move(endpoint)) {}
    HarbentDeprecationNotice(Client client) : m_value(std::move(client)) {}

    const Endpoint *endpoint() const { return std::get_if<Endpoint>(&m_value); }
    const Client *client() const { return std::get_if<Client>(&m_value); }

    bool operator==(const HarbentDeprecationNotice &) const = default;

private:
    std::variant<Endpoint, Client> m_value;
};

} // namespace harbent
