/*
 * Drives one browser page over a DevTools WebSocket. attach opens the socket, finds a page target
 * and attaches to it in flattened mode, keeping the session id that page-level commands then
 * carry. Every command goes through call, which tags it with a rising id and waits until the
 * socket's message handler has filed a reply under that id in m_answers. evaluate, waitFor, text,
 * screenshot and command are thin layers over call, and they report failure as an empty optional,
 * false or an empty value. attach has to succeed before any page-level call, because those calls
 * send m_session.
 */
#include "DevToolsPage.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>

bool DevToolsPage::attach(const QUrl &browserUrl, int timeoutMs)
{
    // Only messages with an id, meaning replies to calls, are kept. Events the browser pushes
    // without an id are dropped.
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message.contains(u"id"))
            m_answers[message.value(u"id").toInt()] = message;
    });
    m_socket.open(browserUrl);
    // Gives up when the socket is not connected within timeoutMs.
    if (!test_wait::waitUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs))
        return false;
    // The page the browser was started with may take a moment to be listed.
    QString target;
    // Polls the browser-level target list, with no session, until a target of type page appears.
    // When several pages are listed, the last one listed is kept, because the loop keeps
    // overwriting target.
    test_wait::waitUntil([&] {
        const auto targets = call(QStringLiteral("Target.getTargets"), {}, false, timeoutMs);
        for (const QJsonValue &info : targets.value_or(QJsonObject()).value(u"targetInfos").toArray()) {
            if (info.toObject().value(u"type").toString() == u"page")
                target = info.toObject().value(u"targetId").toString();
        }
        return !target.isEmpty();
    }, timeoutMs);
    if (target.isEmpty())
        return false;
    // flatten makes the browser carry the page session's traffic over this same socket, tagged
    // with sessionId. That is why call only has to add sessionId rather than open a second
    // connection.
    const auto attached = call(QStringLiteral("Target.attachToTarget"),
                               {{QStringLiteral("targetId"), target}, {QStringLiteral("flatten"), true}}, false, timeoutMs);
    m_session = attached.value_or(QJsonObject()).value(u"sessionId").toString();
    return !m_session.isEmpty();
}

std::optional<QJsonObject> DevToolsPage::call(const QString &method, const QJsonObject &params, bool inPage,
                                               int timeoutMs)
{
    // Ids start at 1 and grow by one per call, so each reply in m_answers matches exactly one
    // request.
    const int id = m_nextId++;
    QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
    if (inPage)
        message.insert(QStringLiteral("sessionId"), m_session);
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    if (!test_wait::waitUntil([&] { return m_answers.contains(id); }, timeoutMs))
        return std::nullopt;
    // The reply is taken out of the map, so the map holds only replies that no caller has claimed
    // yet.
    const QJsonObject answer = m_answers[id];
    m_answers.erase(id);
    // A protocol error reply and a timeout both come back as nullopt, so callers cannot tell them
    // apart.
    if (answer.contains(u"error"))
        return std::nullopt;
    return answer.value(u"result").toObject();
}

std::optional<QJsonValue> DevToolsPage::evaluate(const QString &expression, int timeoutMs)
{
    // returnByValue asks for the result serialised as JSON rather than as a remote object handle.
    // awaitPromise makes the browser reply only once a promise settles, which waitFor depends on.
    const auto result = call(QStringLiteral("Runtime.evaluate"),
                             {{QStringLiteral("expression"), expression},
                              {QStringLiteral("returnByValue"), true},
                              {QStringLiteral("awaitPromise"), true}},
                             true, timeoutMs);
    // exceptionDetails is present when the expression threw or its promise rejected; both are
    // treated as no value.
    if (!result || result->contains(u"exceptionDetails"))
        return std::nullopt;
    return result->value(u"result").toObject().value(u"value");
}

bool DevToolsPage::waitFor(const QString &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The page waits and answers once; the test waits for that answer a little longer. An
    // evaluation that fails (the page was still navigating: its context went away) is repeated.
    while (!deadline.hasExpired()) {
        // A condition that throws counts as false for that check. The promise resolves with the
        // last check's result once it holds or the page's budget runs out.
        const QString expression = QStringLiteral(
            "new Promise(resolve => { const until = performance.now() + %1;"
            " const check = () => { let held = false; try { held = !!(%2); } catch (e) {}"
            " if (held || performance.now() > until) resolve(held); else setTimeout(check, 20); };"
            " check(); })").arg(deadline.remainingTime()).arg(condition);
        // The test allows 5 s more than the page's own budget. For example, with 3000 ms left, the
        // page checks for up to 3000 ms and the test waits up to 8000 ms. A false answer is
        // returned at once; only an evaluation that failed loops again.
        if (const auto held = evaluate(expression, int(deadline.remainingTime()) + 5'000))
            return held->toBool();
    }
    return false;
}

QString DevToolsPage::text(const QString &elementId)
{
    // The id becomes a JavaScript string literal: it is encoded as a one-element JSON array and
    // the brackets are cut off, so quotes and backslashes are escaped. For example, a"b gives
    // ["a\"b"], then "a\"b". A missing element falls back to {}, whose textContent is undefined,
    // so the result is ''.
    const auto value = evaluate(QStringLiteral("(document.getElementById(%1) || {}).textContent || ''")
                                    .arg(QString::fromUtf8(QJsonDocument(QJsonArray{elementId}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)));
    return value ? value->toString() : QString();
}

QByteArray DevToolsPage::screenshot(int timeoutMs)
{
    const std::optional<QJsonObject> answer =
        call(QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), QStringLiteral("png")}}, true, timeoutMs);
    // The screenshot arrives base64-encoded in data; a failed call gives empty bytes.
    return answer ? QByteArray::fromBase64(answer->value(u"data").toString().toLatin1()) : QByteArray();
}

std::optional<QJsonObject> DevToolsPage::command(const QString &method, const QJsonObject &params, int timeoutMs)
{
    // Every command sent this way goes to the page session, never to the browser itself.
    return call(method, params, true, timeoutMs);
}
