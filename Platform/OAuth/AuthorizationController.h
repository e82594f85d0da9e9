#pragma once

#include "Platform/Core/Error.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace platform {

// Sign in with Apple, as the system's authorization services offer it: a controller runs
// Apple ID requests and reports to its delegate.
inline constexpr const char *AuthorizationErrorDomain = "AuthorizationError";
namespace authorization_error {
inline constexpr int Unknown = 1000;
inline constexpr int Canceled = 1001;
inline constexpr int InvalidResponse = 1002;
inline constexpr int NotHandled = 1003;
inline constexpr int Failed = 1004;
} // namespace authorization_error

enum class AppleIdScope { fullName, email };

struct AppleIdRequest {
    QList<AppleIdScope> requestedScopes{};
    bool operator==(const AppleIdRequest &) const = default;
};

struct PersonName {
    std::optional<QString> givenName{};
    std::optional<QString> familyName{};
    bool operator==(const PersonName &) const = default;
};

struct AppleIdCredential {
    QString user{}; // stable per user and team
    std::optional<QByteArray> authorizationCode{};
    std::optional<QByteArray> identityToken{};
    std::optional<PersonName> fullName{};
    std::optional<QString> email{};
};

// A saved password offered instead of an Apple ID: another kind of credential.
struct PasswordCredential {
    QString user{};
    QString password{};
};

struct Authorization {
    std::variant<AppleIdCredential, PasswordCredential> credential{};
};

class AuthorizationController;

class AuthorizationControllerDelegate {
public:
    virtual ~AuthorizationControllerDelegate() = default;
    virtual void authorizationControllerDidComplete(AuthorizationController &controller,
                                                    const Authorization &authorization) = 0;
    virtual void authorizationControllerDidFail(AuthorizationController &controller, const Error &error) = 0;
};

class PresentationContextProvider {
public:
    virtual ~PresentationContextProvider() = default;
    // The window to show the sheet over; none lets the controller use a window of its own.
    virtual QPointer<QObject> presentationAnchor(AuthorizationController &controller) = 0;
};

// One run of requests. It refers to its delegate and presentation-context provider only
// weakly: whoever sets them keeps them alive until the delegate has heard back. It reports
// once, on the main thread, after performRequests() has returned. Main thread only.
class AuthorizationController {
public:
    explicit AuthorizationController(QList<AppleIdRequest> requests) : m_requests(std::move(requests)) {}
    virtual ~AuthorizationController() = default;

    const QList<AppleIdRequest> &requests() const { return m_requests; }
    void setDelegate(std::weak_ptr<AuthorizationControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    void setPresentationContextProvider(std::weak_ptr<PresentationContextProvider> provider)
    {
        m_provider = std::move(provider);
    }
    virtual void performRequests() = 0;

protected:
    std::shared_ptr<AuthorizationControllerDelegate> delegate() const { return m_delegate.lock(); }
    std::shared_ptr<PresentationContextProvider> presentationContextProvider() const { return m_provider.lock(); }

private:
    QList<AppleIdRequest> m_requests;
    std::weak_ptr<AuthorizationControllerDelegate> m_delegate;
    std::weak_ptr<PresentationContextProvider> m_provider;
};

using AuthorizationControllerFactory =
    std::function<std::unique_ptr<AuthorizationController>(QList<AppleIdRequest> requests)>;

} // namespace platform
