/*
 * A browser sign-in runs as two awaited callbacks: discovery of the authority's endpoints, then
 * presentation of the authorization request on the main thread. Each callback result is carried
 * back through a shared completion that resumes the coroutine from the event loop. map turns any
 * platform error into a HarbentError. The result pairs the returned code and state with the
 * verifier of the request built between the two steps.
 */
#include "HarbentAccount/PlatformOAuthDriver.h"

#include "Platform/Core/Completion.h"
#include "Platform/OAuth/OAuthClient.h"
#include "Platform/OAuth/OAuthError.h"

#include <QCoreApplication>
#include <QThread>

#include <utility>

namespace harbent {

namespace {

using Resume = platform::completion::Resume;
using DiscoveryOutcome =
    std::pair<std::optional<platform::OAuthServiceConfiguration>, std::optional<platform::Error>>;
using AuthorizationOutcome =
    std::pair<std::optional<platform::OAuthAuthorizationResponse>, std::optional<platform::Error>>;

// Runs `work` on the main thread: at once when already there, else queued.
void onMainThread(std::function<void()> work)
{
    // With no application object there is no event loop to queue onto, so the work runs inline on
    // the calling thread.
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        work();
        return;
    }
    // The work is queued to the application object, whose thread is the main thread, so this call
    // returns before the work runs.
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

} // namespace

PlatformOAuthDriver::PlatformOAuthDriver(HarbentConfig config, std::shared_ptr<platform::OAuthClient> client)
    : m_config(std::move(config)), m_client(std::move(client))
{
}

HarbentError PlatformOAuthDriver::map(const platform::Error &error)
{
    // Only the user-cancel code of the general OAuth domain counts as cancellation. The same code
    // number in any other domain becomes authorizationFailed.
    if (error.domain == QLatin1String(platform::OAuthGeneralErrorDomain)
        && error.code == platform::oauth_error::UserCanceledAuthorizationFlow)
        return HarbentError::authorizationCancelled();
    return HarbentError::authorizationFailed(error.description);
}

QCoro::Task<platform::OAuthServiceConfiguration> PlatformOAuthDriver::discoverConfiguration()
{
    // The local copy keeps the client alive across the suspension below.
    const std::shared_ptr<platform::OAuthClient> client = m_client;
    const QUrl authority = m_config.authorityURL;
    if (!client)
        throw HarbentError::authorizationFailed(QStringLiteral("no_oauth_client"));

    // The client calls back once; a second call finds the wait completed and is dropped. The
    // wait resumes from the event loop, never inside the client's own call stack.
    const auto pending = std::make_shared<platform::completion::Completion<DiscoveryOutcome>>();
    client->discoverConfiguration(authority, [pending](std::optional<platform::OAuthServiceConfiguration> configuration,
                                                       std::optional<platform::Error> error) {
        pending->complete({std::move(configuration), std::move(error)}, Resume::Posted);
    });
    DiscoveryOutcome outcome = co_await pending->wait();
    // When the client reports both an error and a configuration, the error wins.
    if (outcome.second)
        throw map(*outcome.second);
    // A callback carrying neither an error nor a configuration is also a failure, reported with
    // its own reason.
    if (!outcome.first)
        throw HarbentError::authorizationFailed(QStringLiteral("discovery_empty"));
    co_return std::move(*outcome.first);
}

QCoro::Task<OAuthAuthorizationResult> PlatformOAuthDriver::authorize(QPointer<QObject> anchor)
{
    // Copied before the first suspension: the flow needs nothing of the driver after it.
    const std::shared_ptr<platform::OAuthClient> client = m_client;
    const HarbentConfig config = m_config;

    platform::OAuthServiceConfiguration discovered = co_await discoverConfiguration();

    // These are passed as extra parameters of the authorization request, carrying the app slug,
    // client version and library version from the copied config.
    const QMap<QString, QString> parameters{
        {QStringLiteral("harbent_app_slug"), config.appSlug},
        {QStringLiteral("harbent_client_version"), config.clientVersion},
        {QStringLiteral("harbent_lib_version"), config.libVersion},
    };
    // The response type is "code". The request built here holds the PKCE verifier that is returned
    // with the code at the end.
    platform::Expected<platform::OAuthAuthorizationRequest, platform::Error> built = client->authorizationRequest(
        std::move(discovered), config.clientID, config.scopes, config.redirectURI, QStringLiteral("code"), parameters);
    if (!built)
        throw map(built.error());
    const platform::OAuthAuthorizationRequest request = std::move(built).value();

    const auto pending = std::make_shared<platform::completion::Completion<AuthorizationOutcome>>();
    // The capture copies the client pointer, request, anchor and completion by value. This lets
    // the queued work run after this frame has suspended.
    onMainThread([client, request, anchor, pending] {
        client->present(request, anchor, [pending](std::optional<platform::OAuthAuthorizationResponse> response,
                                                   std::optional<platform::Error> error) {
            pending->complete({std::move(response), std::move(error)}, Resume::Posted);
        });
    });
    const AuthorizationOutcome outcome = co_await pending->wait();
    if (outcome.second)
        throw map(*outcome.second);
    // A response without an authorization code fails even when no error was reported.
    if (!outcome.first || !outcome.first->authorizationCode)
        throw HarbentError::authorizationFailed(QStringLiteral("empty_response"));
    // The verifier comes from the request built above, not from the response, and the state comes
    // from the response.
    co_return OAuthAuthorizationResult{*outcome.first->authorizationCode, request.codeVerifier, outcome.first->state};
}

} // namespace harbent
