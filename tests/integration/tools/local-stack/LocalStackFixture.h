#pragma once

#include "ChromiumViewer.h"
#include "DevToolsPage.h"
#include "LocalStack.h"
#include "Waiting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

// The stack on a free port, requests to it over Qt Network, and viewers: headless Chromium on
// the stack's page, driven over DevTools.
class LocalStackFixture : public ::testing::Test {
protected:
    struct Answer {
        int status = 0;
        QByteArray location;
        QByteArray body;
        QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    };

    // A viewer: the browser and its page.
    struct Viewer {
        ChromiumViewer browser;
        DevToolsPage page;
    };

    // The host's side of the relay, played by the test: registration, presence and signalling.
    struct Host {
        QString deviceId;
        QString code;
        std::unique_ptr<QWebSocket> presence;
        QStringList presenceMessages;
        // The session ids of the invites, in order.
        QStringList invites() const
        {
            QStringList ids;
            for (const QString &text : presenceMessages) {
                const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
                if (message.value(u"type").toString() == u"invite")
                    ids << message.value(u"sessionId").toString();
            }
            return ids;
        }
    };

    void SetUp() override
    {
        ASSERT_TRUE(stack.start(0));
        // The session a host signed in with at an earlier run: the relay takes it.
        stack.identity().acceptSession(HostToken);
    }

    static inline const QString HostToken = QStringLiteral("hqs_host-5c1e7a");

    QUrl url(const QString &pathAndQuery) const
    {
        return QUrl(stack.origin().toString() + pathAndQuery);
    }

    Answer send(QNetworkRequest request, const QByteArray &method, const QByteArray &body = {})
    {
        // Redirects are what is tested: none is followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(net.sendCustomRequest(request, method, body));
        if (!test_wait::waitUntil([&] { return reply->isFinished(); }))
            return {};
        return Answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->rawHeader("Location"),
                      reply->readAll()};
    }

    Answer get(const QString &pathAndQuery)
    {
        return send(QNetworkRequest(url(pathAndQuery)), "GET");
    }

    Answer post(const QString &path, const QByteArray &body, const QByteArray &contentType = "application/json",
                const QByteArray &bearer = {}, const local_http::Headers &headers = {})
    {
        QNetworkRequest request(url(path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + bearer);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        return send(request, "POST", body);
    }

    // What the stack's own pages send with a post.
    local_http::Headers ownOrigin() const { return {{"Origin", stack.origin().toString().toLatin1()}}; }

    // Registers a device as the host does, without going online.
    Host registerDevice(const QString &localId, const QString &name)
    {
        const Answer answer = post(QStringLiteral("/v1/devices"),
                                   QJsonDocument(QJsonObject{{QStringLiteral("deviceId"), localId},
                                                             {QStringLiteral("platform"), QStringLiteral("mac")},
                                                             {QStringLiteral("name"), name}})
                                       .toJson(QJsonDocument::Compact),
                                   "application/json", HostToken.toUtf8());
        Host host;
        host.deviceId = answer.json().value(u"deviceId").toString();
        host.code = LocalStack::pairingCode(host.deviceId);
        return host;
    }

    // Opens the device's presence socket; true once the relay said "ready".
    bool goOnline(Host &host)
    {
        host.presence = std::make_unique<QWebSocket>();
        QObject::connect(host.presence.get(), &QWebSocket::textMessageReceived,
                         [&host](const QString &text) { host.presenceMessages << text; });
        QUrl presence = url(u"/v1/presence/" + host.deviceId + u"?token=" + HostToken);
        presence.setScheme(QStringLiteral("ws"));
        host.presence->open(presence);
        return test_wait::waitUntil([&] {
            return std::any_of(host.presenceMessages.begin(), host.presenceMessages.end(),
                               [](const QString &text) { return text.contains(u"\"ready\""); });
        });
    }

    // The host joins a session's signalling; what it receives lands in `frames`.
    std::unique_ptr<QWebSocket> joinAsHost(const QString &sessionId, QStringList &frames)
    {
        auto socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [&frames](const QString &text) { frames << text; });
        QUrl signalUrl = url(u"/v1/signal/" + sessionId + u"?token=" + HostToken + u"&role=host");
        signalUrl.setScheme(QStringLiteral("ws"));
        socket->open(signalUrl);
        return socket;
    }

    // Starts a browser on the stack's page; empty when all went well, else what did not.
    std::string openViewer(Viewer &viewer)
    {
        if (!viewer.browser.start(url(QStringLiteral("/")), true))
            return "chromium did not start";
        const QUrl devTools = viewer.browser.devToolsUrl();
        if (devTools.isEmpty() || !viewer.page.attach(devTools))
            return "no DevTools connection to the browser";
        if (!viewer.page.waitFor(QStringLiteral("document.readyState === 'complete' && document.getElementById('code')")))
            return "the viewer page did not load";
        return {};
    }

    // Types the code into the page and presses Connect, as a person would.
    bool enterCode(Viewer &viewer, const QString &code)
    {
        const QString literal = QString::fromUtf8(QJsonDocument(QJsonArray{code}).toJson(QJsonDocument::Compact));
        return viewer.page
            .evaluate(u"document.getElementById('code').value = " + literal
                      + u"[0]; document.getElementById('connect').click(); true")
            .has_value();
    }

    static QString quoted(const QString &text)
    {
        return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)) + u"[0]";
    }

    QStringList log;
    LocalStack stack{[this](const QString &line) { log << line; }};
    QNetworkAccessManager net;
};
