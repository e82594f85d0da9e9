#pragma once

#include "Platform/OAuth/BrowserLauncher.h"

#include <QString>

#include <chrono>

namespace platform {

// `xdg-open <url>`. Its exit status 0 is success. A launcher still running after
// `patience` (some wait for the browser itself to exit) is taken to have opened the page and is
// left to finish on its own.
class XdgBrowserLauncher final : public BrowserLauncher {
public:
    explicit XdgBrowserLauncher(QString program = QStringLiteral("xdg-open"),
                                std::chrono::milliseconds patience = std::chrono::seconds(10));
    QCoro::Task<Expected<void, Error>> open(QUrl url) override;

private:
    QString m_program;
    std::chrono::milliseconds m_patience;
};

} // namespace platform
