#pragma once

#include "Platform/Analytics/AnalyticsClient.h"

#include <vector>

namespace platform {

// Records every call in order, so a test can see what the code under test told the client.
class FakeAnalyticsClient final : public AnalyticsClient {
public:
    struct Call {
        enum class Kind { Setup, Capture, Identify, Reset, Stop, Close };
        Kind kind;
        QString name{};        // the event (Capture) or the distinct id (Identify)
        QVariantMap properties{}; // the event's or the user's properties
        AnalyticsConfiguration configuration{}; // Setup
    };

    void setup(const AnalyticsConfiguration &configuration) override
    {
        m_calls.push_back({Call::Kind::Setup, {}, {}, configuration});
    }
    void capture(const QString &event, const QVariantMap &properties) override
    {
        m_calls.push_back({Call::Kind::Capture, event, properties});
    }
    void identify(const QString &distinctId, const QVariantMap &userProperties) override
    {
        m_calls.push_back({Call::Kind::Identify, distinctId, userProperties});
    }
    void reset() override { m_calls.push_back({Call::Kind::Reset}); }
    void stop() override { m_calls.push_back({Call::Kind::Stop}); }
    QCoro::Task<> close(std::chrono::milliseconds) override
    {
        m_calls.push_back({Call::Kind::Close});
        co_return;
    }

    const std::vector<Call> &calls() const { return m_calls; }
    std::vector<Call> callsOf(Call::Kind kind) const
    {
        std::vector<Call> matching;
        for (const Call &call : m_calls) {
            if (call.kind == kind)
                matching.push_back(call);
        }
        return matching;
    }
    void clear() { m_calls.clear(); }

private:
    std::vector<Call> m_calls;
};

} // namespace platform
