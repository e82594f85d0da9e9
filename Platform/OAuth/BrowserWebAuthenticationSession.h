#pragma once

#include "Platform/Core/Completion.h"
#include "Platform/OAuth/BrowserLauncher.h"
#include "Platform/OAuth/WebAuthenticationSession.h"

#include <QObject>

#include <memory>
#include <optional>

namespace platform {

// The web-authentication session of a Linux desktop: the sign-in page opens in the user's own
// browser, and the redirect comes back as a URL opened with the application (its scheme
// handler starts a second process that hands the URL over; see SingleInstance). Whoever
// receives URLs opened with the application offers each one to deliver() first.
//
// The anchor is not used: the browser is a window of its own. Main thread only.
class BrowserWebAuthenticationSession final : public QObject, public WebAuthenticationSession {
    Q_OBJECT

public:
    explicit BrowserWebAuthenticationSession(std::shared_ptr<BrowserLauncher> launcher, QObject *parent = nullptr);
    // A flow still waiting ends with CanceledLogin.
    ~BrowserWebAuthenticationSession() override;

    QCoro::Task<Expected<QUrl, Error>> start(QUrl url, QUrl callbackURL, QPointer<QObject> anchor) override;
    void cancel() override;

    bool isWaiting() const { return m_waiting.has_value(); }
    // Takes `url` when a flow is waiting and the URL has the scheme, host and path of that
    // flow's callback URL (the query and fragment are the response); false for every other
    // URL, which is the application's to handle.
    bool deliver(const QUrl &url);

Q_SIGNALS:
    void waitingChanged(bool waiting);

private:
    using Result = Expected<QUrl, Error>;
    using Pending = completion::Completion<Result>;
    struct Waiting {
        QUrl callback;
        std::shared_ptr<Pending> result;
    };

    // Ends the waiting flow, if any, with `result`; the waiter resumes from the event loop, never
    // inside the caller (often a socket's signal or this object's destructor).
    void finish(Result result);

    std::shared_ptr<BrowserLauncher> m_launcher;
    std::optional<Waiting> m_waiting;
};

} // namespace platform
