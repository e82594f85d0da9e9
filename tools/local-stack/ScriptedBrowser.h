#pragma once

#include "Platform/OAuth/BrowserLauncher.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <vector>

// The user's browser for end-to-end sign-in tests. It "opens" a page by fetching it over Qt
// Network (loopback only) and follows one redirect: when the page redirects to a URL whose
// scheme is not http(s), it does what the desktop does with such a URL and starts the scheme's
// handler program with the URL as its one argument, as `Exec=... %u` would. open() succeeds at
// once, like xdg-open; what happens afterwards is recorded, and a failure is also reported to
// onFailure (a test usually cancels the waiting sign-in there, so it ends instead of hanging).
// When the environment holds the run's sign-in approval (SignInApproval.h), every page is asked
// with it.
class ScriptedBrowser final : public QObject, public platform::BrowserLauncher {
    Q_OBJECT

public:
    explicit ScriptedBrowser(QString schemeHandler, QObject *parent = nullptr);

    // False: pages are only recorded, as when the user looks at them and does nothing.
    bool follows = true;
    std::function<void(const QString &)> onFailure;

    QCoro::Task<platform::Expected<void, platform::Error>> open(QUrl url) override;

    const std::vector<QUrl> &opened() const { return m_opened; }
    const std::vector<QUrl> &handedToScheme() const { return m_handed; }
    const std::vector<int> &handlerExitCodes() const { return m_exitCodes; }
    const QStringList &failures() const { return m_failures; }

    // Starts the scheme handler with `url` and records its exit code; also usable directly to
    // play a second launch of the application from a link elsewhere.
    QCoro::Task<bool> runSchemeHandler(QUrl url);

Q_SIGNALS:
    void handlerFinished(int exitCode);

private:
    QCoro::Task<> follow(QUrl url);
    void fail(const QString &why);

    QString m_schemeHandler;
    QByteArray m_approval;
    QNetworkAccessManager m_network;
    std::vector<QUrl> m_opened;
    std::vector<QUrl> m_handed;
    std::vector<int> m_exitCodes;
    QStringList m_failures;
};
