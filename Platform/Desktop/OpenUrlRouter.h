#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>
#include <vector>

namespace platform {

// Where URLs opened with the application go: each is offered to the claimants in the order
// they were added (a waiting sign-in takes its redirect), and a URL nobody claims goes on to
// the application's own open-URL handling through urlOpened. Main thread only.
class OpenUrlRouter final : public QObject {
    Q_OBJECT

public:
    // True when the claimant took the URL. A claimant that may go away before the router
    // checks that itself (hold its object in a QPointer).
    using Claimant = std::function<bool(const QUrl &)>;

    using QObject::QObject;

    void addClaimant(Claimant claimant) { m_claimants.push_back(std::move(claimant)); }
    void route(const QUrl &url);
    void routeAll(const QList<QUrl> &urls);

Q_SIGNALS:
    void urlOpened(const QUrl &url);

private:
    std::vector<Claimant> m_claimants;
};

} // namespace platform
