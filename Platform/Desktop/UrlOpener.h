#pragma once

#include <QUrl>
#include <qcoro/qcorotask.h>

namespace platform {

// Opens a link with the desktop's handler for its scheme. Main thread.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // True when a handler took the link.
    virtual QCoro::Task<bool> open(QUrl url) = 0;
};

} // namespace platform
