#pragma once

#include "Waiting.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QWebSocket>

#include <map>
#include <optional>

// The page a headless Chromium shows, driven over the DevTools protocol, so that a test can
// fill in, click and read a page as a person would. Main thread only.
class DevToolsPage : public QObject {
    Q_OBJECT

public:
    // Attaches to the first page of the browser whose DevTools endpoint is `browserUrl`
    // (ChromiumViewer::devToolsUrl()); false when that does not work out in time.
    bool attach(const QUrl &browserUrl, int timeoutMs = test_wait::WaitMs);
    // The value of a JavaScript expression in the page, a promise's once it settles; none when
    // it threw or gave no answer in time.
    std::optional<QJsonValue> evaluate(const QString &expression, int timeoutMs = test_wait::WaitMs);
    // Waits until `condition`, a JavaScript expression, holds in the page: checked there every
    // 20 ms, with no round trip to the test between checks.
    bool waitFor(const QString &condition, int timeoutMs = test_wait::WaitMs);
    // The text of the element with this id, empty when there is none.
    QString text(const QString &elementId);
    // The page as it is shown now, as PNG bytes; empty when the browser does not answer in time.
    QByteArray screenshot(int timeoutMs = test_wait::WaitMs);
    // A DevTools protocol command for the page (Input.dispatchMouseEvent, ...): its result, none
    // when it failed or gave no answer in time.
    std::optional<QJsonObject> command(const QString &method, const QJsonObject &params,
                                       int timeoutMs = test_wait::WaitMs);

private:
    std::optional<QJsonObject> call(const QString &method, const QJsonObject &params, bool inPage, int timeoutMs);

    QWebSocket m_socket;
    QString m_session; // the page's session on the browser connection
    int m_nextId = 1;
    std::map<int, QJsonObject> m_answers;
};
