#include "HarbentAccount/PlatformSignInWithAppleDriver.h"

#include "HarbentAccount/HarbentError.h"
#include "Platform/Core/Completion.h"

#include <QStringDecoder>

#include <variant>

namespace harbent {

namespace {

using Outcome = std::variant<SignInWithAppleDriver::AppleAuthorization, HarbentError>;
using Continuation = platform::completion::Completion<Outcome>;

std::optional<QString> utf8(const std::optional<QByteArray> &bytes)
{
    if (!bytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

Outcome outcomeOf(const platform::Authorization &authorization)
{
    const auto *credential = std::get_if<platform::AppleIdCredential>(&authorization.credential);
    if (!credential)
        return HarbentError::authorizationFailed(QStringLiteral("siwa_missing_credential"));
    const std::optional<QString> code = utf8(credential->authorizationCode);
    if (!code)
        return HarbentError::authorizationFailed(QStringLiteral("siwa_missing_authcode"));
    SignInWithAppleDriver::AppleAuthorization result{*code, utf8(credential->identityToken), credential->user,
                                                     std::nullopt, std::nullopt, credential->email};
    if (credential->fullName) {
        result.givenName = credential->fullName->givenName;
        result.familyName = credential->fullName->familyName;
    }
    return result;
}

// The controller's delegate. The controller refers to it weakly, so it keeps itself (and the
// presentation provider, also held weakly) alive through retainCycleBreakers until the first
// report; that report resumes the driver's wait and breaks the cycle.
class SIWADelegate final : public platform::AuthorizationControllerDelegate {
public:
    std::shared_ptr<Continuation> continuation;
    std::vector<std::shared_ptr<void>> retainCycleBreakers;

    void authorizationControllerDidComplete(platform::AuthorizationController &,
                                            const platform::Authorization &authorization) override
    {
        finish(outcomeOf(authorization));
    }

    void authorizationControllerDidFail(platform::AuthorizationController &, const platform::Error &error) override
    {
        // The code alone decides: the domain is not compared.
        finish(error.code == platform::authorization_error::Canceled
                   ? HarbentError::authorizationCancelled()
                   : HarbentError::authorizationFailed(error.description));
    }

private:
    void finish(Outcome outcome)
    {
        // Posted: the driver's frame owns the controller that is calling us; resuming it here
        // would destroy the controller inside its own call.
        if (const auto waiting = std::exchange(continuation, nullptr))
            waiting->complete(std::move(outcome), Continuation::Resume::Posted);
        // Last: this may release the last reference to the delegate itself.
        const auto released = std::exchange(retainCycleBreakers, {});
    }
};

class PresentationProvider final : public platform::PresentationContextProvider {
public:
    explicit PresentationProvider(QPointer<QObject> anchor) : m_anchorRef(std::move(anchor)) {}

    // The anchor when it is a window; otherwise none, and the controller opens a window of its
    // own (this library has no window type to make one with).
    QPointer<QObject> presentationAnchor(platform::AuthorizationController &) override
    {
        if (m_anchorRef && m_anchorRef->isWindowType())
            return m_anchorRef;
        return nullptr;
    }

private:
    QPointer<QObject> m_anchorRef;
};

} // namespace

PlatformSignInWithAppleDriver::PlatformSignInWithAppleDriver(HarbentConfig config,
                                                             platform::AuthorizationControllerFactory makeController)
    : m_config(std::move(config)), m_makeController(std::move(makeController))
{
}

QCoro::Task<SignInWithAppleDriver::AppleAuthorization> PlatformSignInWithAppleDriver::authorize(QPointer<QObject> anchor)
{
    if (!m_makeController)
        throw HarbentError::authorizationFailed(QStringLiteral("siwa_unavailable"));
    const platform::AppleIdRequest request{{platform::AppleIdScope::fullName, platform::AppleIdScope::email}};
    // Held by this frame until the wait ends.
    const std::unique_ptr<platform::AuthorizationController> controller = m_makeController({request});
    if (!controller)
        throw HarbentError::authorizationFailed(QStringLiteral("siwa_unavailable"));
    auto delegate = std::make_shared<SIWADelegate>();
    auto provider = std::make_shared<PresentationProvider>(anchor);
    controller->setDelegate(delegate);
    controller->setPresentationContextProvider(provider);

    const auto continuation = std::make_shared<Continuation>();
    delegate->continuation = continuation;
    delegate->retainCycleBreakers = {delegate, provider};
    delegate.reset();
    provider.reset();
    controller->performRequests();

    Outcome outcome = co_await continuation->wait();
    if (auto *error = std::get_if<HarbentError>(&outcome))
        throw *error;
    co_return std::get<AppleAuthorization>(std::move(outcome));
}

} // namespace harbent
