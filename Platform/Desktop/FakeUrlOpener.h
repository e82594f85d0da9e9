#pragma once

#include "Platform/Desktop/UrlOpener.h"

#include <QStringList>

#include <vector>

namespace platform {

// Records every link; accepts those whose scheme a test listed.
class FakeUrlOpener final : public UrlOpener {
public:
    QStringList acceptedSchemes;

    QCoro::Task<bool> open(QUrl url) override
    {
        m_opened.push_back(url);
        co_return acceptedSchemes.contains(url.scheme());
    }
    const std::vector<QUrl> &opened() const { return m_opened; }

private:
    std::vector<QUrl> m_opened;
};

} // namespace platform
