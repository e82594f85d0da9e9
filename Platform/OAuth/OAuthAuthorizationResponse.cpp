#include "Platform/OAuth/OAuthAuthorizationResponse.h"

#include "Platform/Log/LogText.h"
#include "Platform/OAuth/OAuthAuthorizationRequest.h"
#include "Platform/OAuth/OAuthError.h"

namespace platform {

namespace {

QString formDecoded(QByteArray text)
{
    text.replace('+', ' ');
    return QUrl::fromPercentEncoding(text);
}

Error invalidResponse(const QString &why)
{
    return oauthError(oauth_error::InvalidResponse, u"Invalid authorization response: " + why);
}

} // namespace

Expected<OAuthAuthorizationResponse, Error>
OAuthAuthorizationResponse::fromRedirect(const OAuthAuthorizationRequest &request, const QUrl &redirect)
{
    if (!redirect.isValid())
        return Unexpected{invalidResponse(QStringLiteral("not a valid URL"))};
    // Only the query carries a response here. A provider that answers in the fragment or with a
    // form post gets nothing through: say so now, rather than wait for a response that never comes.
    if (redirect.query().isEmpty() && redirect.hasFragment() && !redirect.fragment().isEmpty())
        return Unexpected{invalidResponse(QStringLiteral("it came in the address's fragment, not in its query. The "
                                                         "provider answers in a way this application cannot take."))};
    if (redirect.query().isEmpty())
        return Unexpected{invalidResponse(QStringLiteral("it carried nothing, as when it is posted as a form. The "
                                                         "provider answers in a way this application cannot take."))};
    OAuthAuthorizationResponse response;
    const QByteArray query = redirect.query(QUrl::FullyEncoded).toLatin1();
    for (const QByteArray &item : query.split('&')) {
        if (item.isEmpty())
            continue;
        const qsizetype equals = item.indexOf('=');
        const QString name = formDecoded(equals < 0 ? item : item.left(equals));
        const QString value = equals < 0 ? QString() : formDecoded(item.mid(equals + 1));
        if (name.isEmpty())
            return Unexpected{invalidResponse(QStringLiteral("a parameter without a name"))};
        if (response.parameters.contains(name))
            return Unexpected{invalidResponse(u"\"" + name + u"\" given more than once")};
        response.parameters.insert(name, value);
    }

    if (response.parameters.contains(QStringLiteral("state")))
        response.state = response.parameters.value(QStringLiteral("state"));
    if (response.state != std::optional<QString>(request.state))
        return Unexpected{oauthError(oauth_error::StateMismatch,
                                     QStringLiteral("The state of the authorization response does not match "
                                                    "the request."))};
    // A response that names its issuer must name ours: a mix-up with another server's response.
    const QJsonValue published = request.configuration.discoveryDocument.value(QStringLiteral("issuer"));
    const QString issuer = published.isString() ? published.toString() : request.configuration.issuer.toString();
    const auto iss = response.parameters.constFind(QStringLiteral("iss"));
    if (iss != response.parameters.constEnd() && *iss != issuer)
        return Unexpected{oauthError(oauth_error::IssuerMismatch,
                                     u"The authorization response comes from the issuer \"" + loggableText(*iss)
                                         + u"\", not from \"" + loggableText(issuer) + u"\".")};
    // A provider that says it names itself in every response (RFC 9207) and then does not: the
    // response may be another server's, passed off as its own.
    if (iss == response.parameters.constEnd()
        && request.configuration.discoveryDocument.value(QStringLiteral("authorization_response_iss_parameter_supported"))
               .toBool())
        return Unexpected{oauthError(oauth_error::IssuerMismatch,
                                     u"The authorization response names no issuer, though \"" + loggableText(issuer)
                                         + u"\" says it always names itself.")};
    if (response.parameters.contains(QStringLiteral("error")))
        return Unexpected{oauthAuthorizationError(response.parameters.value(QStringLiteral("error")),
                                                  response.parameters.value(QStringLiteral("error_description")))};
    // "code=" is no code.
    if (const QString code = response.parameters.value(QStringLiteral("code")); !code.isEmpty())
        response.authorizationCode = code;
    return response;
}

} // namespace platform
