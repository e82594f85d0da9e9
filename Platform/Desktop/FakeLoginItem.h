#pragma once

#include "Platform/Desktop/LoginItem.h"

#include <optional>
#include <vector>

namespace platform {

// A login item whose status a test sets; registration moves it to `statusAfterRegister` (enabled
// unless told otherwise) and unregistration to not registered, unless told to fail.
class FakeLoginItem final : public LoginItem {
public:
    enum class Call { Register, Unregister };

    Status status() const override { return m_status; }
    Expected<void, Error> registerItem() override
    {
        m_calls.push_back(Call::Register);
        if (m_registerError)
            return Unexpected{*m_registerError};
        m_status = m_statusAfterRegister;
        return {};
    }
    Expected<void, Error> unregisterItem() override
    {
        m_calls.push_back(Call::Unregister);
        if (m_unregisterError)
            return Unexpected{*m_unregisterError};
        m_status = Status::NotRegistered;
        return {};
    }

    void setStatus(Status status) { m_status = status; }
    void setStatusAfterRegister(Status status) { m_statusAfterRegister = status; }
    void failRegister(Error error) { m_registerError = std::move(error); }
    void failUnregister(Error error) { m_unregisterError = std::move(error); }
    const std::vector<Call> &calls() const { return m_calls; }

private:
    Status m_status = Status::NotRegistered;
    Status m_statusAfterRegister = Status::Enabled;
    std::optional<Error> m_registerError;
    std::optional<Error> m_unregisterError;
    std::vector<Call> m_calls;
};

} // namespace platform
