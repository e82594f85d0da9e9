#include "Platform/OAuth/BrowserWebAuthenticationSession.h"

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

} // namespace

BrowserWebAuthenticationSession::BrowserWebAuthenticationSession(std::shared_ptr<BrowserLauncher> launcher,
                                                                 QObject *parent)
    : QObject(parent), m_launcher(std::move(launcher))
{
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
    const std::shared_ptr<Pending> pending = std::exchange(m_waiting, std::nullopt)->result;
    pending->complete(std::move(result), Pending::Resume::Posted);
    Q_EMIT waitingChanged(false);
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
    m_waiting = Waiting{withoutResponse(callbackURL), pending};
    Q_EMIT waitingChanged(true);

    // Waiting before the browser is asked: the redirect may come back before the launcher
    // reports (xdg-open can take seconds to return).
    const QPointer<BrowserWebAuthenticationSession> self(this);
    const std::shared_ptr<BrowserLauncher> launcher = m_launcher;
    const Expected<void, Error> opened = co_await launcher->open(url);
    if (!opened && self && self->m_waiting && self->m_waiting->result == pending) {
        self->finish(Unexpected{sessionError(web_auth_error::CannotOpenBrowser,
                                             u"Could not open the browser: " + opened.error().description)});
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
    finish(url);
    return true;
}

} // namespace platform
