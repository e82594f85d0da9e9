/*
 * Offers each URL to the claimants in order; the first returning true ends the search, otherwise
 * urlOpened fires.
 */
#include "Platform/Desktop/OpenUrlRouter.h"

namespace platform {

void OpenUrlRouter::route(const QUrl &url)
{
    for (const Claimant &claimant : m_claimants) {
        if (claimant(url))
            return;
    }
    Q_EMIT urlOpened(url);
}

void OpenUrlRouter::routeAll(const QList<QUrl> &urls)
{
    for (const QUrl &url : urls)
        route(url);
}

} // namespace platform
