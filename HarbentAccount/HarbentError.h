#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>

namespace harbent {

// The account library's one error type: what every failing operation of the library throws,
// and the error that a failed sign-in state carries. A value: copied, compared by case and
// payload.
class HarbentError : public std::exception {
public:
    enum class Kind {
        serverError,
        malformedResponse,
        authorizationFailed,
        keychainFailure,
        clientKilled,
        requiresUpgrade,
        dpopUnavailable,
        notSignedIn,
        sessionExpired,
        networkUnavailable,
        authorizationCancelled,
    };

    static HarbentError serverError(int status, std::optional<QString> code = std::nullopt);
    static HarbentError malformedResponse(std::optional<QString> field = std::nullopt);
    static HarbentError authorizationFailed(QString reason);
    static HarbentError keychainFailure(qint32 status);
    static HarbentError clientKilled(std::optional<QUrl> replacement = std::nullopt);
    static HarbentError requiresUpgrade(QString minVersion);
    static HarbentError dpopUnavailable(QString reason);
    static HarbentError notSignedIn();
    static HarbentError sessionExpired();
    static HarbentError networkUnavailable();
    static HarbentError authorizationCancelled();

    Kind kind() const { return m_kind; }
    // serverError: the HTTP status; keychainFailure: the keychain status.
    int status() const { return m_status; }
    // serverError: the code; malformedResponse: the field.
    const std::optional<QString> &detail() const { return m_detail; }
    // authorizationFailed, dpopUnavailable: the reason; requiresUpgrade: the minimum version.
    const QString &text() const { return m_text; }
    const std::optional<QUrl> &replacement() const { return m_replacement; }

    // The text shown to the user.
    QString errorDescription() const;
    const char *what() const noexcept override { return m_what.constData(); }

    bool operator==(const HarbentError &other) const;

private:
    explicit HarbentError(Kind kind);
    static HarbentError finish(HarbentError error);

    Kind m_kind;
    int m_status = 0;
    std::optional<QString> m_detail;
    QString m_text;
    std::optional<QUrl> m_replacement;
    QByteArray m_what;
};

} // namespace harbent
