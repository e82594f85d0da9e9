#pragma once

#include "Platform/OAuth/BrowserLauncher.h"

#include <functional>
#include <optional>
#include <vector>

namespace platform {

// Records every page; succeeds unless told to fail. `onOpen` lets a test play the browser.
class FakeBrowserLauncher final : public BrowserLauncher {
public:
    std::optional<Error> failure;
    std::function<void(const QUrl &)> onOpen;

    QCoro::Task<Expected<void, Error>> open(QUrl url) override
    {
        m_opened.push_back(url);
        if (onOpen)
            onOpen(url);
        if (failure)
            co_return Unexpected{*failure};
        co_return {};
    }
    const std::vector<QUrl> &opened() const { return m_opened; }

private:
    std::vector<QUrl> m_opened;
};

} // namespace platform
