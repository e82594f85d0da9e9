#pragma once

#include "Platform/OAuth/AuthorizationController.h"

#include <vector>

namespace platform {

// A controller the test completes by hand. Its report reaches the delegate only while someone
// else keeps the delegate alive, as with the system's controller.
class FakeAuthorizationController final : public AuthorizationController {
public:
    using AuthorizationController::AuthorizationController;

    void performRequests() override { ++m_performed; }
    int performCount() const { return m_performed; }

    // False when the delegate is gone.
    bool complete(const Authorization &authorization)
    {
        const auto reportTo = delegate();
        if (reportTo)
            reportTo->authorizationControllerDidComplete(*this, authorization);
        return reportTo != nullptr;
    }
    bool fail(const Error &error)
    {
        const auto reportTo = delegate();
        if (reportTo)
            reportTo->authorizationControllerDidFail(*this, error);
        return reportTo != nullptr;
    }
    // What the presentation-context provider answers; none when it is gone.
    std::optional<QPointer<QObject>> anchor()
    {
        if (const auto provider = presentationContextProvider())
            return provider->presentationAnchor(*this);
        return std::nullopt;
    }

private:
    int m_performed = 0;
};

// Hands out fake controllers and keeps a pointer to each, so a test reaches what the code under
// test made. The controllers belong to the code under test: use them only while it runs.
class FakeAuthorizationControllerFactory {
public:
    AuthorizationControllerFactory factory()
    {
        return [this](QList<AppleIdRequest> requests) -> std::unique_ptr<AuthorizationController> {
            auto controller = std::make_unique<FakeAuthorizationController>(std::move(requests));
            m_made.push_back(controller.get());
            return controller;
        };
    }
    const std::vector<FakeAuthorizationController *> &made() const { return m_made; }

private:
    std::vector<FakeAuthorizationController *> m_made;
};

} // namespace platform
