#include "Platform/OAuth/BrowserWebAuthenticationSession.h"

#include <QUrlQuery>

namespace platform {

namespace {

Error sessionError(int code, QString description)
{
    return Error{QString::fromLatin1(WebAuthenticationSessionErrorDomain), code, std::move(description)};
}

Error canceledLogin()
{
    return sessionError(web_auth_error::CanceledLogin, QStringLiteral("The sign-in was cancelled."));
}

// Scheme and host compare without regard to case (QUrl lower-cases them), the path exactly.
QUrl withoutResponse(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

// The state of a response in the query, or else in the fragment (a provider that answers there:
// the flow ends at once with a clear error instead of waiting for a query that never comes).
std::optional<QString> stateOf(const QUrl &url)
{
    for (const QUrlQuery &part : {QUrlQuery(url), QUrlQuery(url.fragment(QUrl::FullyEncoded))}) {
        if (part.hasQueryItem(QStringLiteral("state")))
            return part.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
        if (!part.isEmpty())
            return std::nullopt;
    }
    return std::nullopt;
}

// What a response posted as a form leaves of it: the bare callback address.
bool carriesNothing(const QUrl &url)
{
    return !url.hasQuery() && url.fragment().isEmpty();
}

} // namespace

BrowserWebAuthenticationSession::BrowserWebAuthenticationSession(std::shared_ptr<BrowserLauncher> launcher,
                                                                 Clock &clock, Clock::Duration timeLimit,
                                                                 QObject *parent)
    : QObject(parent), m_launcher(std::move(launcher)), m_clock(clock), m_timeLimit(timeLimit)
{
}

std::optional<BrowserWebAuthenticationSession::ManualOpen> BrowserWebAuthenticationSession::manualAddress() const
{
    return m_waiting ? m_waiting->manual : std::nullopt;
}

BrowserWebAuthenticationSession::~BrowserWebAuthenticationSession()
{
    if (m_waiting)
        m_waiting->result->complete(Unexpected{canceledLogin()}, Pending::Resume::Posted);
}

void BrowserWebAuthenticationSession::finish(Result result)
{
    if (!m_waiting)
        return;
    const bool hadManual = m_waiting->manual.has_value();
    const std::shared_ptr<Pending> pending = m_waiting->result;
    m_waiting.reset(); // cancels the time limit
    pending->complete(std::move(result), Pending::Resume::Posted);
    Q_EMIT waitingChanged(false);
    if (hadManual)
        Q_EMIT manualAddressChanged();
}

QCoro::Task<Expected<QUrl, Error>> BrowserWebAuthenticationSession::start(QUrl url, QUrl callbackURL,
                                                                          QPointer<QObject>)
{
    if (!url.isValid() || url.isRelative() || !callbackURL.isValid() || callbackURL.scheme().isEmpty())
        co_return Unexpected{sessionError(web_auth_error::BadURL, QStringLiteral("The sign-in address is not valid."))};

    // The newer sign-in wins: the one still waiting would never get its redirect anyway, since
    // both redirect to the same callback URL.
    finish(Unexpected{canceledLogin()});
    const auto pending = std::make_shared<Pending>();
    m_waiting.emplace();
    m_waiting->callback = withoutResponse(callbackURL);
    m_waiting->state = stateOf(url);
    m_waiting->result = pending;
    // Safe to capture `this`: the task lives in m_waiting and is cancelled with it.
    m_waiting->timeLimit = StoredTask::start([this](CancelToken token) -> QCoro::Task<> {
        if (!co_await m_clock.sleep(m_timeLimit, token))
            co_return;
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(m_timeLimit).count();
        finish(Unexpected{sessionError(web_auth_error::TimedOut,
                                       QStringLiteral("The sign-in was not finished within %1 minutes. Please try again.")
                                           .arg(minutes))});
    });
    m_waiting->noAnswerHint = StoredTask::start([this, url](CancelToken token) -> QCoro::Task<> {
        if (!co_await m_clock.sleep(NoAnswerHintDelay, token) || !m_waiting || m_waiting->manual)
            co_return;
        m_waiting->manual = ManualOpen{url, QStringLiteral("Nothing has come back from the browser yet.")};
        Q_EMIT manualAddressChanged();
    });
    Q_EMIT waitingChanged(true);

    // Waiting before the browser is asked: the redirect may come back before the launcher
    // reports (xdg-open can take seconds to return).
    const QPointer<BrowserWebAuthenticationSession> self(this);
    const std::shared_ptr<BrowserLauncher> launcher = m_launcher;
    const Expected<void, Error> opened = co_await launcher->open(url);
    // Without a browser the flow goes on waiting: the person can open the page by hand.
    if (!opened && self && self->m_waiting && self->m_waiting->result == pending) {
        self->m_waiting->manual = ManualOpen{url, u"Could not open the browser: " + opened.error().description};
        Q_EMIT self->manualAddressChanged();
    }
    co_return co_await pending->wait();
}

void BrowserWebAuthenticationSession::cancel()
{
    finish(Unexpected{canceledLogin()});
}

bool BrowserWebAuthenticationSession::deliver(const QUrl &url)
{
    if (!m_waiting || !url.isValid() || withoutResponse(url) != m_waiting->callback)
        return false;
    if (m_waiting->state && stateOf(url) != m_waiting->state && !carriesNothing(url))
        return true;
    finish(url);
    return true;
}

} // namespace platform
