#include "Vono_Host/Relay/RelayClient.h"

#include "Platform/Core/JsonReader.h"
#include "Platform/Core/Utf8.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Crypto/RandomSource.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/LogText.h"
#include "Platform/Net/Net.h"
#include "Vono_Host/Relay/RelayDeviceOwnerStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace vono {

using namespace platform;
using namespace std::chrono_literals;

namespace {

constexpr auto HeartbeatInterval = 20s;
constexpr int MaxReconnectExponent = 6;
const QString HeartbeatFrame = QStringLiteral(R"({"type":"heartbeat"})");

// The origin as a base for relay addresses; none when it has no scheme and host to build on.
std::optional<QUrl> usableOrigin(const QUrl &origin)
{
    if (!origin.isValid() || origin.host().isEmpty())
        return std::nullopt;
    return origin;
}

// A WebSocket address on the origin's host and port: "ws" for an "http" origin, else "wss".
std::optional<QUrl> socketURL(const QUrl &origin, const QString &path,
                              const QList<std::pair<QString, QString>> &query)
{
    const auto base = usableOrigin(origin);
    if (!base)
        return std::nullopt;
    QUrl url;
    url.setScheme(base->scheme() == u"http" ? QStringLiteral("ws") : QStringLiteral("wss"));
    url.setHost(base->host());
    url.setPort(base->port());
    url.setPath(path);
    QStringList items;
    for (const auto &[name, value] : query)
        items << QString::fromLatin1(QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value));
    url.setQuery(items.join(u'&'), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QCoro::Task<HttpResponse> sendOrThrow(NetSession &net, HttpRequest request)
{
    request.maxResponseBody = RelayClient::MaxReplyBody;
    auto result = co_await net.send(std::move(request));
    if (!result)
        throw HostError(result.error());
    co_return std::move(result).value();
}

// A success whose body went past the limit was cut: what is left is not the relay's answer.
void throwIfTruncated(const HttpResponse &response)
{
    if (response.bodyTruncated)
        throw decodingError(QStringLiteral("the reply is larger than %1 bytes").arg(RelayClient::MaxReplyBody));
}

[[noreturn]] void throwRefused(const HttpResponse &response)
{
    throw RelayClient::RelayError(response.status, strictUtf8(response.body).value_or(QString()));
}

// The relay's words for a member that is missing or of another kind.
QString describeMember(const QString &key, json::Kind expected, bool missing)
{
    if (expected == json::Kind::Array)
        return key + u" is missing or not an array";
    if (missing)
        return key + u" is missing";
    return key + u" is not " + json::nounFor(expected);
}

// A reply body's members, read with the relay's wording; optional members are absent or null.
json::Reader readerFor(const QByteArray &body)
{
    auto object = json::decodeObject(body);
    if (!object)
        throw decodingError(QStringLiteral("expected a JSON object"));
    return json::Reader(std::move(object).value(), &describeMember);
}

// Sends a relay request and reads the reply's members: a transport failure, the client going
// away meanwhile, a status other than 200 and a cut or non-object body all throw.
QCoro::Task<json::Reader> exchange(NetSession &net, HttpRequest request, QPointer<QObject> client)
{
    const HttpResponse response = co_await sendOrThrow(net, std::move(request));
    if (!client)
        throw HostError(urlError(url_error::Cancelled));
    if (response.status != 200)
        throwRefused(response);
    throwIfTruncated(response);
    co_return readerFor(response.body);
}

void throwIfFailed(const json::Reader &reader)
{
    if (!reader.ok())
        throw decodingError(reader.error());
}

QStringList stringOrArray(const json::Reader &reader, const QString &key)
{
    const QJsonValue value = reader.raw(key);
    if (value.isUndefined())
        throw decodingError(key + u" is missing");
    if (value.isString())
        return {value.toString()};
    if (!value.isArray())
        throw decodingError(key + u" is neither a string nor an array of strings");
    QStringList urls;
    for (const QJsonValue &item : value.toArray()) {
        if (!item.isString())
            throw decodingError(key + u" holds something other than a string");
        urls << item.toString();
    }
    return urls;
}

} // namespace

RelayClient::RelayError::RelayError(int status, QString body)
    : HostError({QStringLiteral("RelayError"), status,
                 QStringLiteral("relay %1: %2").arg(status).arg(loggableText(body))}),
      m_status(status), m_body(std::move(body))
{
}

RelayClient::RelayClient(Dependencies dependencies, QUrl origin, QString appIdentifier, QObject *parent)
    : QObject(parent), m_deps(dependencies), m_origin(std::move(origin)), m_appIdentifier(std::move(appIdentifier))
{
}

RelayClient::RelayClient(Dependencies dependencies, QUrl origin, QObject *parent)
    : RelayClient(dependencies, std::move(origin), QString(), parent)
{
}

RelayClient::~RelayClient()
{
    // No delegate call from a half-destroyed client.
    m_delegate = nullptr;
    m_delegateObject = nullptr;
    if (m_presenceTask)
        m_presenceTask->cancel(1001, {});
}

QCoro::Task<QString> RelayClient::registerDeviceIfNeeded(QString name, QString authToken,
                                                         QString localDeviceID, QString ownerAccountID)
{
    const auto origin = usableOrigin(m_origin);
    if (!origin)
        throw HostError(urlError(url_error::BadURL));
    QUrl url = *origin;
    url.setPath(QStringLiteral("/v1/devices"));

    // A relay device id recorded for another account (or for nobody) must not be reused.
    const QString ownerKey = QString::fromLatin1(LegacyOwnerKey);
    QPointer self(this);
    Q_ASSERT(!m_appIdentifier.isEmpty()); // made by the constructor for clients that register
    std::optional<QString> owner = co_await RelayDeviceOwnerStore::loadOwnerID(m_deps.keychain, m_appIdentifier);
    if (!self)
        throw HostError(urlError(url_error::Cancelled));
    if (!owner)
        owner = m_deps.defaults.string(ownerKey);
    if (!owner || *owner != ownerAccountID)
        m_deps.defaults.remove(QString::fromLatin1(RelayDeviceIDKey));

    HttpRequest request{url};
    request.method = "POST";
    request.setHeader("Authorization", "Bearer " + authToken.toUtf8());
    request.setHeader("Content-Type", "application/json");
    request.body = QJsonDocument(QJsonObject{{QStringLiteral("deviceId"), localDeviceID},
                                             {QStringLiteral("platform"), QStringLiteral("mac")},
                                             {QStringLiteral("name"), name}})
                       .toJson(QJsonDocument::Compact);

    json::Reader body = co_await exchange(m_deps.net, std::move(request), this);
    const QString relayDeviceID = body.string(QStringLiteral("deviceId"));
    body.optionalString(QStringLiteral("registrationToken")); // decoded, not used
    throwIfFailed(body);

    m_deps.defaults.setString(QString::fromLatin1(RelayDeviceIDKey), relayDeviceID);
    const bool saved = co_await RelayDeviceOwnerStore::saveOwnerID(m_deps.keychain, m_appIdentifier, ownerAccountID);
    if (!self)
        throw HostError(urlError(url_error::Cancelled));
    if (saved)
        m_deps.defaults.remove(ownerKey);
    co_return relayDeviceID;
}

QCoro::Task<QList<RTCIceServer>> RelayClient::fetchIceServers(QString authToken, bool stealth)
{
    const auto origin = usableOrigin(m_origin);
    if (!origin)
        throw HostError(urlError(url_error::BadURL));
    QUrl url = *origin;
    url.setPath(QStringLiteral("/v1/ice"));
    if (stealth)
        url.setQuery(QStringLiteral("stealth=true"));

    HttpRequest request{url};
    request.setHeader("Authorization", "Bearer " + authToken.toUtf8());

    json::Reader body = co_await exchange(m_deps.net, std::move(request), this);
    const QJsonArray servers = body.array(QStringLiteral("iceServers"));
    body.optionalInteger(QStringLiteral("ttl")); // decoded, not used
    throwIfFailed(body);

    QList<RTCIceServer> result;
    for (const QJsonValue &entry : servers) {
        if (!entry.isObject())
            throw decodingError(QStringLiteral("an ICE server is not an object"));
        json::Reader server(entry.toObject(), &describeMember);
        // Braced: the members are read, and the first failure kept, in this order.
        RTCIceServer decoded{stringOrArray(server, QStringLiteral("urls")),
                             server.optionalString(QStringLiteral("username")),
                             server.optionalString(QStringLiteral("credential"))};
        throwIfFailed(server);
        result.append(std::move(decoded));
    }
    co_return result;
}

std::optional<QUrl> RelayClient::signalingURL(const QUrl &origin, const QString &sessionId,
                                              const QString &role, const QString &token)
{
    return socketURL(origin, u"/v1/signal/" + sessionId,
                     {{QStringLiteral("token"), token}, {QStringLiteral("role"), role}});
}

void RelayClient::setPresenceState(PresenceState state)
{
    if (state == m_presenceState)
        return;
    m_presenceState = std::move(state);
    if (m_delegateObject && m_delegate)
        m_delegate->relayClientPresenceStateDidChange(*this, m_presenceState);
}

void RelayClient::openPresence(QString deviceId, TokenProvider tokenProvider)
{
    closePresence();
    m_currentDeviceID = std::move(deviceId);
    m_tokenProvider = std::move(tokenProvider);
    m_reconnectAttempt = 0;
    connectPresence();
}

void RelayClient::closePresence()
{
    ++m_attempt;
    m_reconnectTask.reset();
    m_heartbeatTask.reset();
    if (m_presenceTask) {
        m_presenceTask->cancel(1001, {});
        m_presenceTask.reset();
    }
    m_currentDeviceID.reset();
    m_tokenProvider = nullptr;
    setPresenceState(PresenceState::disconnected());
}

void RelayClient::connectPresence()
{
    if (!m_currentDeviceID || !m_tokenProvider)
        return;
    setPresenceState(PresenceState::connecting());
    m_heartbeatTask.reset();
    runConnectionAttempt(++m_attempt, *m_currentDeviceID, m_tokenProvider);
}

QCoro::Task<> RelayClient::runConnectionAttempt(quint64 attempt, QString deviceId, TokenProvider tokenProvider)
{
    QPointer self(this);
    QString token;
    std::optional<QString> failure;
    try {
        token = co_await tokenProvider();
    } catch (const HostError &e) {
        failure = e.description();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // Closed, reopened or superseded while the token was on its way: this attempt is stale.
    if (!self || attempt != m_attempt)
        co_return;
    if (failure) {
        presenceFailed(u"auth token unavailable: " + *failure);
        co_return;
    }

    const auto url = socketURL(m_origin, u"/v1/presence/" + deviceId, {{QStringLiteral("token"), token}});
    if (!url) {
        setPresenceState(PresenceState::error(QStringLiteral("bad relay URL")));
        co_return;
    }
    std::shared_ptr<WebSocketTask> socket = m_deps.net.webSocketTask(*url);
    replacePresenceTask(socket);
    socket->resume();
    listen(std::move(socket));
}

void RelayClient::replacePresenceTask(std::shared_ptr<WebSocketTask> socket)
{
    // The socket of a failed attempt would otherwise linger until the relay drops it.
    if (m_presenceTask && m_presenceTask != socket)
        m_presenceTask->cancel(1001, {});
    m_presenceTask = std::move(socket);
}

QCoro::Task<> RelayClient::listen(std::shared_ptr<WebSocketTask> socket)
{
    QPointer self(this);
    for (;;) {
        auto received = co_await socket->receive();
        if (!self || m_presenceTask != socket)
            co_return;
        if (!received) {
            m_heartbeatTask.reset();
            presenceFailed(u"presence closed: " + received.error().description);
            co_return;
        }
        const WebSocketMessage &message = *received;
        if (message.kind == WebSocketMessage::Kind::Text) {
            handleMessage(message.text);
        } else if (const auto text = strictUtf8(message.data)) {
            handleMessage(*text);
        }
        if (!self || m_presenceTask != socket)
            co_return;
    }
}

void RelayClient::handleMessage(const QString &text)
{
    const auto decoded = json::decodeObject(text.toUtf8());
    if (!decoded)
        return;
    const QJsonObject &message = *decoded;
    const QJsonValue type = message.value(u"type");
    if (!type.isString())
        return;
    if (type.toString() == u"system") {
        const QJsonValue event = message.value(u"event");
        if (!event.isString())
            return;
        if (event.toString() == u"ready") {
            setPresenceState(PresenceState::connected());
            m_reconnectAttempt = 0;
            startHeartbeat(m_presenceTask);
        } else if (event.toString() == u"replaced") {
            closePresence();
        }
    } else if (type.toString() == u"invite") {
        const QJsonValue sessionId = message.value(u"sessionId");
        if (sessionId.isString() && m_delegateObject && m_delegate)
            m_delegate->relayClientDidReceiveInvite(*this, sessionId.toString());
    }
}

void RelayClient::startHeartbeat(std::shared_ptr<WebSocketTask> socket)
{
    if (!socket)
        return;
    m_heartbeatTask.reset();
    QPointer self(this);
    m_heartbeatTask = StoredTask::start([this, self, socket](CancelToken token) -> QCoro::Task<> {
        while (!token.isCancelled()) {
            const bool slept = co_await m_deps.clock.sleep(HeartbeatInterval, token);
            if (!slept || !self || m_presenceTask != socket)
                co_return;
            sendHeartbeat(socket);
        }
    });
}

QCoro::Task<> RelayClient::sendHeartbeat(std::shared_ptr<WebSocketTask> socket)
{
    QPointer self(this);
    const auto sent = co_await socket->send(HeartbeatFrame);
    if (sent || !self || m_presenceTask != socket)
        co_return;
    m_heartbeatTask.reset();
    presenceFailed(u"presence heartbeat failed: " + sent.error().description);
}

void RelayClient::presenceFailed(const QString &message)
{
    setPresenceState(PresenceState::error(message));
    scheduleReconnect();
}

void RelayClient::scheduleReconnect()
{
    if (!m_currentDeviceID || !m_tokenProvider)
        return;
    m_reconnectTask.reset();
    m_reconnectAttempt = std::min(m_reconnectAttempt + 1, MaxReconnectExponent);
    const double seconds = std::ldexp(1.0, m_reconnectAttempt) + m_deps.random.unitInterval();
    const auto delay = std::chrono::nanoseconds(qint64(seconds * 1e9));
    QPointer self(this);
    m_reconnectTask = StoredTask::start([this, self, delay](CancelToken token) -> QCoro::Task<> {
        if (!co_await m_deps.clock.sleep(delay, token) || !self)
            co_return;
        connectPresence();
    });
}

} // namespace vono
