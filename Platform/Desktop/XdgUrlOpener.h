#pragma once

#include "Platform/Desktop/UrlOpener.h"

#include <QString>

namespace platform {

// `xdg-open <url>`: success is its exit status 0. A handler that keeps xdg-open waiting past
// 10 s is taken to have opened the link; xdg-open is left to finish on its own then.
class XdgUrlOpener final : public UrlOpener {
public:
    explicit XdgUrlOpener(QString program = QStringLiteral("xdg-open"));
    QCoro::Task<bool> open(QUrl url) override;

private:
    QString m_program;
};

} // namespace platform
