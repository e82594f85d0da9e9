#pragma once

#include "Platform/Clock/Clock.h"
#include "Platform/Clock/StoredTask.h"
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
// A flow never waits for good: it ends with TimedOut after `timeLimit` on the clock, and when
// the browser cannot be opened it keeps waiting with the page's address on offer
// (manualAddress()), so the person can open it by hand and still come back through the redirect;
// the address is offered too when nothing has come back after NoAnswerHintDelay.
//
// The anchor is not used: the browser is a window of its own. Main thread only.
class BrowserWebAuthenticationSession final : public QObject, public WebAuthenticationSession {
    Q_OBJECT

public:
    static constexpr Clock::Duration DefaultTimeLimit = std::chrono::minutes(10);
    // How long a flow waits before it offers the page's address anyway: a person who allowed the
    // sign-in is back well within it, so by then the page or its hand-off back to the application
    // (the desktop's link handler) went wrong, and opening the page by hand is what is left to try.
    static constexpr Clock::Duration NoAnswerHintDelay = std::chrono::seconds(30);

    // What to show when the browser could not be opened: the page and why.
    struct ManualOpen {
        QUrl address;
        QString reason;
        bool operator==(const ManualOpen &) const = default;
    };

    BrowserWebAuthenticationSession(std::shared_ptr<BrowserLauncher> launcher, Clock &clock,
                                    Clock::Duration timeLimit = DefaultTimeLimit, QObject *parent = nullptr);
    // A flow still waiting ends with CanceledLogin.
    ~BrowserWebAuthenticationSession() override;

    QCoro::Task<Expected<QUrl, Error>> start(QUrl url, QUrl callbackURL, QPointer<QObject> anchor) override;
    void cancel() override;

    bool isWaiting() const { return m_waiting.has_value(); }
    // Set while a flow waits whose browser could not be opened, or that has had no answer for a
    // while.
    std::optional<ManualOpen> manualAddress() const;
    // Takes `url` when a flow is waiting and the URL has the scheme, host and path of that
    // flow's callback URL (the query and fragment are the response); false for every other
    // URL, which is the application's to handle. A callback whose "state" is not the one the
    // page was opened with is taken and dropped: any page can open the callback address, and
    // doing so must not end the person's sign-in. A response in the fragment is taken by the
    // same rule; the bare address (what a response posted as a form leaves) ends the flow, so
    // that the person hears at once that the provider's answer cannot come through.
    bool deliver(const QUrl &url);

Q_SIGNALS:
    void waitingChanged(bool waiting);
    void manualAddressChanged();

private:
    using Result = Expected<QUrl, Error>;
    using Pending = completion::Completion<Result>;
    struct Waiting {
        QUrl callback;
        std::optional<QString> state; // the page's own, when it has one
        std::shared_ptr<Pending> result;
        std::optional<ManualOpen> manual;
        StoredTask timeLimit;
        StoredTask noAnswerHint;
    };

    // Ends the waiting flow, if any, with `result`; the waiter resumes from the event loop, never
    // inside the caller (often a socket's signal or this object's destructor).
    void finish(Result result);

    std::shared_ptr<BrowserLauncher> m_launcher;
    Clock &m_clock;
    Clock::Duration m_timeLimit;
    std::optional<Waiting> m_waiting;
};

} // namespace platform
