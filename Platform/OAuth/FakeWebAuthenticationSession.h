#pragma once

#include "Platform/Core/Completion.h"
#include "Platform/OAuth/WebAuthenticationSession.h"

#include <memory>
#include <optional>
#include <vector>

namespace platform {

// Records every flow started and waits until the test redirects or cancels it; a scripted
// outcome answers the next start at once instead. Main thread only.
class FakeWebAuthenticationSession final : public WebAuthenticationSession {
public:
    using Result = Expected<QUrl, Error>;
    struct Started {
        QUrl url;
        QUrl callbackURL;
    };

    std::optional<Result> nextOutcome;

    ~FakeWebAuthenticationSession() override { cancel(); }

    QCoro::Task<Result> start(QUrl url, QUrl callbackURL, QPointer<QObject>) override
    {
        m_started.push_back({url, callbackURL});
        if (nextOutcome)
            co_return *std::exchange(nextOutcome, std::nullopt);
        cancel();
        auto pending = std::make_shared<Pending>();
        m_pending = pending;
        co_return co_await pending->wait();
    }
    void cancel() override
    {
        finish(Unexpected{Error{QString::fromLatin1(WebAuthenticationSessionErrorDomain),
                                web_auth_error::CanceledLogin, QStringLiteral("cancelled")}});
    }

    // Ends the waiting flow with this redirect or error; false when none waits.
    bool finish(Result result)
    {
        const auto pending = std::exchange(m_pending, nullptr);
        return pending && pending->complete(std::move(result), Pending::Resume::Posted);
    }
    bool isWaiting() const { return m_pending != nullptr; }
    const std::vector<Started> &started() const { return m_started; }

private:
    using Pending = completion::Completion<Result>;
    std::shared_ptr<Pending> m_pending;
    std::vector<Started> m_started;
};

} // namespace platform
