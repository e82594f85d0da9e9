#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

namespace platform {

inline constexpr const char *BrowserLauncherErrorDomain = "BrowserLauncherError";
namespace browser_launcher_error {
inline constexpr int CannotStart = 1;
inline constexpr int Failed = 2;
} // namespace browser_launcher_error

// Opens a web page in the user's browser. Main thread only.
class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    // Succeeds once a browser has taken the page; says nothing about what the user does there.
    virtual QCoro::Task<Expected<void, Error>> open(QUrl url) = 0;
};

} // namespace platform
