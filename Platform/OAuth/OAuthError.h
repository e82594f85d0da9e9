#pragma once

#include "Platform/Core/Error.h"

#include <QString>

namespace platform {

// The OAuth client's own failures and the user's cancel.
inline constexpr const char *OAuthGeneralErrorDomain = "OAuthGeneralError";
namespace oauth_error {
// The user closed the web-authentication session before it was redirected back.
inline constexpr int UserCanceledAuthorizationFlow = -3;
inline constexpr int NetworkError = -10;
inline constexpr int ServerError = -11;          // discovery answered with a status other than 200
inline constexpr int InvalidDiscoveryDocument = -12;
inline constexpr int InvalidRequest = -13;       // no request could be built from what was given
inline constexpr int StateMismatch = -14;
inline constexpr int InvalidResponse = -15;      // a redirect that is no authorization response
inline constexpr int IssuerMismatch = -16;       // discovery or response names another issuer
} // namespace oauth_error

// Error replies of the authorization server (its "error" parameter), by their OAuth 2.0 code.
inline constexpr const char *OAuthAuthorizationErrorDomain = "OAuthAuthorizationError";
namespace oauth_authorization_error {
inline constexpr int Other = 0;
inline constexpr int InvalidRequest = 1;
inline constexpr int UnauthorizedClient = 2;
inline constexpr int AccessDenied = 3;
inline constexpr int UnsupportedResponseType = 4;
inline constexpr int InvalidScope = 5;
inline constexpr int ServerError = 6;
inline constexpr int TemporarilyUnavailable = 7;
} // namespace oauth_authorization_error

Error oauthError(int code, QString description);
Error userCanceledError();
// From the redirect's "error" and "error_description": "access_denied: The user said no.", each
// escaped and cut like any remote text.
Error oauthAuthorizationError(const QString &error, const QString &errorDescription);

} // namespace platform
