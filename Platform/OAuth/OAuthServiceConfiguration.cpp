/*
 * Turns an issuer into its discovery URL and a discovery document into a configuration.
 * fromDiscoveryDocument checks the size, then the JSON syntax, then that the document is an
 * object, then each endpoint member in turn, and returns the first failure. The whole object is
 * kept in discoveryDocument so later checks can read members that are not copied into fields, such
 * as the authorization response's issuer checks.
 */
#include "Platform/OAuth/OAuthServiceConfiguration.h"

#include "Platform/OAuth/OAuthError.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace platform {

namespace {

bool isWebURL(const QUrl &url)
{
    return url.isValid() && (url.scheme() == u"https" || url.scheme() == u"http") && !url.host().isEmpty();
}

Error invalidDocument(const QString &why)
{
    return oauthError(oauth_error::InvalidDiscoveryDocument, u"Invalid discovery document: " + why);
}

// A member that must be an absolute http(s) URL; `required` false lets it be absent.
Expected<std::optional<QUrl>, Error> urlMember(const QJsonObject &document, const QString &name, bool required)
{
    const QJsonValue value = document.value(name);
    // Only an absent member may be skipped. An explicit null is not a string, so it fails even
    // when the member is optional.
    if (value.isUndefined() && !required)
        return std::optional<QUrl>();
    if (!value.isString())
        return Unexpected{invalidDocument(u"\"" + name + u"\" is missing or not a string")};
    // In StrictMode a malformed string gives an invalid QUrl instead of a corrected one, and
    // isWebURL then rejects it.
    const QUrl url(value.toString(), QUrl::StrictMode);
    if (!isWebURL(url))
        return Unexpected{invalidDocument(u"\"" + name + u"\" is not an http(s) URL")};
    return std::optional<QUrl>(url);
}

} // namespace

std::optional<QUrl> OAuthServiceConfiguration::discoveryURL(const QUrl &issuer)
{
    if (!isWebURL(issuer) || issuer.hasQuery() || issuer.hasFragment())
        return std::nullopt;
    QUrl url = issuer;
    QString path = issuer.path();
    if (!path.endsWith(u'/'))
        path += u'/';
    url.setPath(path + u".well-known/openid-configuration");
    return url;
}

Expected<OAuthServiceConfiguration, Error> OAuthServiceConfiguration::fromDiscoveryDocument(const QByteArray &json)
{
    // The size is checked before parsing, so an oversized body never reaches the JSON parser.
    if (json.size() > MaxDocumentSize)
        return Unexpected{invalidDocument(QStringLiteral("too large"))};
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return Unexpected{invalidDocument(parseError.errorString())};
    if (!document.isObject())
        return Unexpected{invalidDocument(QStringLiteral("not a JSON object"))};
    const QJsonObject object = document.object();

    OAuthServiceConfiguration configuration;
    configuration.discoveryDocument = object;
    const auto issuer = urlMember(object, QStringLiteral("issuer"), true);
    if (!issuer)
        return Unexpected{issuer.error()};
    const auto authorization = urlMember(object, QStringLiteral("authorization_endpoint"), true);
    if (!authorization)
        return Unexpected{authorization.error()};
    const auto token = urlMember(object, QStringLiteral("token_endpoint"), true);
    if (!token)
        return Unexpected{token.error()};
    const auto endSession = urlMember(object, QStringLiteral("end_session_endpoint"), false);
    if (!endSession)
        return Unexpected{endSession.error()};
    // Required members always hold a URL at this point, while endSessionEndpoint may stay empty.
    configuration.issuer = **issuer;
    configuration.authorizationEndpoint = **authorization;
    configuration.tokenEndpoint = **token;
    configuration.endSessionEndpoint = *endSession;
    return configuration;
}

} // namespace platform
