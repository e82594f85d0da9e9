#include "ScriptedBrowser.h"

#include "SignInApproval.h"

#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcoroprocess.h>

#include <memory>

ScriptedBrowser::ScriptedBrowser(QString schemeHandler, QObject *parent)
    : QObject(parent), m_schemeHandler(std::move(schemeHandler)), m_approval(qgetenv(sign_in_approval::Environment))
{
}

QCoro::Task<platform::Expected<void, platform::Error>> ScriptedBrowser::open(QUrl url)
{
    // Recorded before following, so opened() lists every page even when follows is false or the
    // follow fails.
    m_opened.push_back(url);
    if (follows)
        follow(url); // detached, as the real browser goes its own way
    co_return {};
}

void ScriptedBrowser::fail(const QString &why)
{
    m_failures.append(why);
    if (onFailure)
        onFailure(why);
}

QCoro::Task<> ScriptedBrowser::follow(QUrl url)
{
    const QPointer<ScriptedBrowser> self(this);
    if (url.host() != u"127.0.0.1" && url.host() != u"::1") {
        fail(u"refusing to leave the loopback interface: " + url.toString());
        co_return;
    }
    QNetworkRequest request(url);
    // Manual redirects hand the 3xx back here instead of letting Qt follow it, so the Location
    // header can be inspected.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The run's approval, for the stack that signs in without the Allow page (loopback only).
    if (!m_approval.isEmpty())
        request.setRawHeader(sign_in_approval::Header, m_approval);
    std::unique_ptr<QNetworkReply> reply(m_network.get(request));
    co_await qCoro(reply.get()).waitForFinished();
    if (!self)
        co_return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Resolved against the requested page, so a relative Location such as "/done" becomes
    // absolute.
    const QUrl location = url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
    // A connection error leaves no HTTP status, so it fails here too, with Qt's error text.
    if (status < 300 || status > 399 || !location.isValid()) {
        fail(QStringLiteral("the page did not redirect (HTTP %1: %2)").arg(status).arg(reply->errorString()));
        co_return;
    }
    // Only one hop is followed: a redirect to another web page counts as a failure, not a further
    // fetch.
    if (location.scheme() == u"http" || location.scheme() == u"https") {
        fail(u"a redirect to another web page: " + location.toString());
        co_return;
    }
    co_await runSchemeHandler(location);
}

QCoro::Task<bool> ScriptedBrowser::runSchemeHandler(QUrl url)
{
    const QPointer<ScriptedBrowser> self(this);
    // Recorded before the start, so handedToScheme() also lists handlers that could not be
    // started.
    m_handed.push_back(url);
    auto process = std::make_unique<QProcess>();
    // The handler's output goes straight to this process's own stdout and stderr.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    const QStringList arguments{url.toString(QUrl::FullyEncoded)};
    if (!co_await qCoro(process.get()).start(m_schemeHandler, arguments)) {
        if (self)
            fail(u"could not start the scheme handler " + m_schemeHandler);
        co_return false;
    }
    // A safety net against a handler that never ends (it would have become the primary);
    // never reached when the hand-off works.
    if (!co_await qCoro(process.get()).waitForFinished(60'000)) {
        // Killed, then given up to five seconds to be reaped before the coroutine returns.
        process->kill();
        process->waitForFinished(5'000);
        if (self)
            fail(QStringLiteral("the scheme handler did not exit"));
        co_return false;
    }
    if (!self)
        co_return false;
    // A crash counts as exit code -1, so it is recorded and reported as a failure.
    const int exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    m_exitCodes.push_back(exitCode);
    // Emitted before fail(), so a listener sees the exit code before onFailure runs.
    Q_EMIT handlerFinished(exitCode);
    if (exitCode != 0)
        fail(QStringLiteral("the scheme handler exited with %1").arg(exitCode));
    co_return exitCode == 0;
}
