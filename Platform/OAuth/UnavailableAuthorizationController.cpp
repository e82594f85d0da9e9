#include "Platform/OAuth/UnavailableAuthorizationController.h"

namespace platform {

void UnavailableAuthorizationController::performRequests()
{
    // Reported from the event loop, as the system does, and only while the controller lives:
    // the queued call goes with it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (const auto reportTo = delegate())
                reportTo->authorizationControllerDidFail(
                    *this, Error{QString::fromLatin1(AuthorizationErrorDomain), authorization_error::NotHandled,
                                 QStringLiteral("Sign in with Apple is not available on this system.")});
        },
        Qt::QueuedConnection);
}

AuthorizationControllerFactory UnavailableAuthorizationController::factory()
{
    return [](QList<AppleIdRequest> requests) -> std::unique_ptr<AuthorizationController> {
        return std::make_unique<UnavailableAuthorizationController>(std::move(requests));
    };
}

} // namespace platform
