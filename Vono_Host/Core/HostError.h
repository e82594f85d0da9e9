#pragma once

#include "Platform/Core/Error.h"

#include <QString>

#include <exception>

namespace vono {

// What the host's asynchronous operations throw: a platform error (URL loading, keychain, ...)
// or one of the host's own, always with a description a user can read after a fixed prefix.
class HostError : public std::exception {
public:
    explicit HostError(platform::Error error)
        : m_error(std::move(error)), m_what(m_error.description.toUtf8())
    {
    }

    const platform::Error &error() const { return m_error; }
    const QString &domain() const { return m_error.domain; }
    int code() const { return m_error.code; }
    const QString &description() const { return m_error.description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    platform::Error m_error;
    QByteArray m_what;
};

// What a thrown error reads as in messages and log lines: a HostError's description, any other
// exception's what().
inline QString describeError(const std::exception &error)
{
    if (const auto *hostError = dynamic_cast<const HostError *>(&error))
        return hostError->description();
    return QString::fromUtf8(error.what());
}

// A reply body that does not have the expected shape.
inline HostError decodingError(const QString &what)
{
    return HostError({QStringLiteral("DecodingError"), 4864,
                      QStringLiteral("The data couldn't be read because it isn't in the correct format. (%1)").arg(what)});
}

} // namespace vono
