#pragma once

#include "HarbentAccount/HarbentConfig.h"
#include "HarbentAccount/SignInWithAppleDriver.h"
#include "Platform/OAuth/AuthorizationController.h"

namespace harbent {

// Sign in with Apple through the platform's authorization controller: one Apple ID request
// for the full name and the e-mail address. One driver per sign-in. Main thread only.
class PlatformSignInWithAppleDriver final : public SignInWithAppleDriver {
public:
    // `config` is kept for the caller's sake; the flow does not read it.
    PlatformSignInWithAppleDriver(HarbentConfig config, platform::AuthorizationControllerFactory makeController);

    const HarbentConfig &config() const { return m_config; }

    QCoro::Task<AppleAuthorization> authorize(QPointer<QObject> anchor) override;

private:
    HarbentConfig m_config;
    platform::AuthorizationControllerFactory m_makeController;
};

} // namespace harbent
