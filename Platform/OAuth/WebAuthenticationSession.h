#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcorotask.h>

namespace platform {

inline constexpr const char *WebAuthenticationSessionErrorDomain = "WebAuthenticationSessionError";
namespace web_auth_error {
// The flow ended without a redirect: the user cancelled it, or a newer one replaced it.
inline constexpr int CanceledLogin = 1;
inline constexpr int CannotOpenBrowser = 2;
inline constexpr int BadURL = 3;
// Nobody came back from the sign-in page within the session's time limit.
inline constexpr int TimedOut = 4;
} // namespace web_auth_error

// The system's web-authentication session: shows a sign-in page to the user and waits until
// the page redirects to the callback URL. Main thread only.
class WebAuthenticationSession {
public:
    virtual ~WebAuthenticationSession() = default;

    // Completes once, with the URL the flow was redirected to (its scheme, host and path those
    // of `callbackURL`) or an error of WebAuthenticationSessionErrorDomain. At most one flow
    // waits: starting another ends the waiting one with CanceledLogin.
    virtual QCoro::Task<Expected<QUrl, Error>> start(QUrl url, QUrl callbackURL, QPointer<QObject> anchor) = 0;
    // The user gave up: the waiting flow, if any, ends with CanceledLogin.
    virtual void cancel() = 0;
};

} // namespace platform
