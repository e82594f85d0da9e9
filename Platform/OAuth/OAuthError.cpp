/*
 * Builds Error values for the two OAuth domains. oauthError and userCanceledError wrap the
 * client's own codes. oauthAuthorizationError maps a server's "error" string to a numeric code and
 * builds a description passed through loggableText.
 */
#include "Platform/OAuth/OAuthError.h"

#include "Platform/Log/LogText.h"

namespace platform {

Error oauthError(int code, QString description)
{
    return Error{QString::fromLatin1(OAuthGeneralErrorDomain), code, std::move(description)};
}

Error userCanceledError()
{
    return oauthError(oauth_error::UserCanceledAuthorizationFlow,
                      QStringLiteral("The user cancelled the sign-in."));
}

Error oauthAuthorizationError(const QString &error, const QString &errorDescription)
{
    namespace e = oauth_authorization_error;
    // Matching is exact and case-sensitive. An empty string, an unknown string, or "Access_Denied"
    // all stay Other.
    int code = e::Other;
    if (error == u"invalid_request")
        code = e::InvalidRequest;
    else if (error == u"unauthorized_client")
        code = e::UnauthorizedClient;
    else if (error == u"access_denied")
        code = e::AccessDenied;
    else if (error == u"unsupported_response_type")
        code = e::UnsupportedResponseType;
    else if (error == u"invalid_scope")
        code = e::InvalidScope;
    else if (error == u"server_error")
        code = e::ServerError;
    else if (error == u"temporarily_unavailable")
        code = e::TemporarilyUnavailable;
    // Both come from the redirect, which anyone can make: escaped and cut before they reach a
    // message or a log line.
    const QString description = errorDescription.isEmpty()
                                    ? loggableText(error)
                                    : loggableText(error) + u": " + loggableText(errorDescription);
    // For example, "access_denied" with an empty description gives "access_denied", while adding
    // "No." gives "access_denied: No.".
    return Error{QString::fromLatin1(OAuthAuthorizationErrorDomain), code, description};
}

} // namespace platform
