#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace harbent {

// The interactive half of Sign in with Apple. One driver per sign-in. Throws only HarbentError:
// authorizationCancelled or authorizationFailed.
class SignInWithAppleDriver {
public:
    struct AppleAuthorization {
        QString authorizationCode;
        std::optional<QString> identityToken;
        QString userIdentifier;
        std::optional<QString> givenName;
        std::optional<QString> familyName;
        std::optional<QString> email;
        bool operator==(const AppleAuthorization &) const = default;
    };

    virtual ~SignInWithAppleDriver() = default;
    virtual QCoro::Task<AppleAuthorization> authorize(QPointer<QObject> anchor) = 0;
};

} // namespace harbent
