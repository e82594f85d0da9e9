#pragma once

#include "Platform/OAuth/AuthorizationController.h"

#include <QObject>

namespace platform {

// Linux has no Sign in with Apple: every run fails with NotHandled (never Canceled, so the
// caller reports a failure rather than a user's change of mind).
class UnavailableAuthorizationController final : public QObject, public AuthorizationController {
public:
    using AuthorizationController::AuthorizationController;
    void performRequests() override;

    static AuthorizationControllerFactory factory();
};

} // namespace platform
