#pragma once

#include <QWidget>

#include <functional>
#include <optional>

namespace vono {

class AuthService;
class HostStatusService;
class LaunchAgentService;
class PermissionService;

// The onboarding window's content: sign in, grant permissions, see the pairing code.
// Until the full view lands this shows the steps' titles and the "Finish" button only.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    enum class Step { signIn, permissions, ready };

    struct Services {
        AuthService *auth = nullptr;
        PermissionService *permissions = nullptr;
        HostStatusService *hostStatus = nullptr;
        LaunchAgentService *launchAgent = nullptr;
    };

    OnboardingView(std::function<void()> onComplete, std::optional<Step> initialStep, Services services,
                   QWidget *parent = nullptr);

    Step step() const { return m_step; }

private:
    std::function<void()> m_onComplete;
    Step m_step;
    Services m_services;
};

} // namespace vono
