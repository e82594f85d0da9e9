#pragma once

#include "Platform/Clock/CancelToken.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

class QIODevice;
class QNetworkAccessManager;

namespace platform {

struct DownloadLimits {
    qint64 maxBytes = 0;
    // Transfer time-out: no bytes for this long ends the download.
    std::chrono::milliseconds idleTimeout{60'000};
};

// GETs `url` into `sink` as the bytes arrive, never more than `limits.maxBytes`: a larger
// announced length or body ends the transfer at once with update_error::DownloadFailed, as does
// an HTTP status other than 200. Transport failures are URLError errors; cancelling the token
// gives update_error::Cancelled. `progress(received, total)` sees the running count (total -1
// when unknown). Main thread only; the manager and the sink must outlive the call.
QCoro::Task<Expected<void, Error>> download(QNetworkAccessManager &manager, QUrl url,
                                            QIODevice &sink, DownloadLimits limits,
                                            CancelToken cancel,
                                            std::function<void(qint64, qint64)> progress = {});

} // namespace platform
