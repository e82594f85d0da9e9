#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace harbent {

// What a browser sign-in hands back: the code and the PKCE verifier of the request that got it.
struct OAuthAuthorizationResult {
    QString authorizationCode;
    std::optional<QString> codeVerifier;
    std::optional<QString> state;
    bool operator==(const OAuthAuthorizationResult &) const = default;
};

// The interactive half of a browser sign-in, anchored to a window. Throws only HarbentError:
// authorizationCancelled when the user closes the flow, else authorizationFailed.
class OAuthDriver {
public:
    virtual ~OAuthDriver() = default;
    virtual QCoro::Task<OAuthAuthorizationResult> authorize(QPointer<QObject> anchor) = 0;
};

} // namespace harbent
