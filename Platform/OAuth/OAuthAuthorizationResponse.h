#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QMap>
#include <QString>
#include <QUrl>

#include <optional>

namespace platform {

struct OAuthAuthorizationRequest;

// What the authorization server's redirect carried back.
struct OAuthAuthorizationResponse {
    std::optional<QString> authorizationCode{};
    std::optional<QString> state{};
    QMap<QString, QString> parameters{}; // every query parameter of the redirect, decoded

    bool operator==(const OAuthAuthorizationResponse &) const = default;

    // Reads the redirect's query as form data. In this order: a redirect with no query (a
    // response in the fragment, or one posted as a form, which reaches the app as the bare
    // address), a parameter given twice, or a query that is not form data, fails with
    // InvalidResponse; a state other than the request's fails with StateMismatch (an error reply
    // too: what it says cannot be trusted then); an "iss" other than the issuer, or none from a
    // provider whose discovery says it sends one, fails with IssuerMismatch; an "error" parameter
    // fails in OAuthAuthorizationErrorDomain. A reply without a code is a
    // response; what that means is the caller's to decide.
    static Expected<OAuthAuthorizationResponse, Error> fromRedirect(const OAuthAuthorizationRequest &request,
                                                                    const QUrl &redirect);
};

} // namespace platform
