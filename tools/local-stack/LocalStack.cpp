#include "LocalStack.h"

#include "IssuedToken.h"
#include "StackState.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUuid>

#include <chrono>

namespace {

// What anyone on the machine may make the stack hold (each in the README's list of bounds): the
// stack's own requests are a few kilobytes.
constexpr qsizetype MaxHead = 64 * 1024;
constexpr qsizetype MaxBody = 256 * 1024;
constexpr local_http::ConnectionLimits Connections{64, std::chrono::seconds(10), std::chrono::seconds(30),
                                                   MaxHead + MaxBody + 4096};
// Viewer pages told apart at once (cookies issued, whether sent back yet or not): beyond this one
// is forgotten, and its page then guesses along with every page that has none.
constexpr qsizetype RememberedViewers = 1023;
const QString Anonymous = QStringLiteral("(no viewer cookie)");
// Devices the relay knows at once; beyond this the least recently registered one that is not
// online is forgotten (its host registers again when it comes back).
constexpr qsizetype RememberedDevices = 64;

// A path as the log shows it: a request's head may be 64 KiB, a log line need not.
QString shown(const QString &path)
{
    return path.size() > 200 ? QString(path.left(200) + u"\u2026") : path;
}

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray errorJson(const QString &message)
{
    return compactJson({{QStringLiteral("error"), message}});
}

// What a person may type for a code: any case, with or without the hyphen, blanks around.
QString comparable(const QString &code)
{
    QString plain = code.trimmed().toUpper();
    plain.remove(u'-');
    return plain;
}

QByteArray contentTypeOf(const QString &path)
{
    if (path.endsWith(u".html"))
        return "text/html; charset=utf-8";
    if (path.endsWith(u".js"))
        return "text/javascript; charset=utf-8";
    if (path.endsWith(u".css"))
        return "text/css; charset=utf-8";
    return "application/octet-stream";
}

} // namespace

LocalStack::LocalStack(LogFunction logLine, QObject *parent)
    : QObject(parent), m_log(std::move(logLine)), m_now([] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
      })
{
    connect(&m_listener, &QTcpServer::newConnection, this, &LocalStack::acceptConnection);

    m_identity.accountId = AccountId;
    m_identity.email = AccountEmail;
    m_identity.appSlug = QStringLiteral("vono");
    m_identity.clientId = ClientId;
    m_identity.redirectUris = {RedirectUri};
    m_identity.asksConsent = true;
    // Far enough ahead that a host never sees its session as expired while the stack runs.
    m_identity.sessionExpiresAt = QDateTime::currentDateTimeUtc().addDays(30).toString(Qt::ISODateWithMs);

    m_relay.setDeviceIdIssuer([this](const QString &proposed) { return issueDeviceId(proposed); });
    m_relay.setTokenCheck([this](FakeRelay::Caller caller, const QString &sessionId, const QString &token) {
        return tokenAccepted(caller, sessionId, token);
    });
    connect(&m_relay, &FakeRelay::deviceRegistered, this, [this](const QString &deviceId, const QString &name) {
        log(QStringLiteral("device registered: \"%1\", pairing code %2 (relay id %3)")
                .arg(name, pairingCode(deviceId), deviceId));
        deviceRegistered(deviceId);
    });
    connect(&m_relay, &FakeRelay::presenceOpened, this,
            [this](const QString &deviceId) { log(u"presence open: " + describeDevice(deviceId)); });
    connect(&m_relay, &FakeRelay::presenceClosed, this, [this](const QString &deviceId, int code) {
        log(QStringLiteral("presence closed (%1): %2").arg(code).arg(describeDevice(deviceId)));
    });
    connect(&m_relay, &FakeRelay::signalOpened, this, [this](const QString &sessionId, const QString &role) {
        log(QStringLiteral("signalling open: session %1, %2").arg(sessionId, role));
    });
    connect(&m_identity, &FakeIdentityService::requestAbandoned, this,
            [this](const QString &path) { log(u"unanswered request given up by the client: " + path); });
    connect(&m_relay, &FakeRelay::signalClosed, this, [this](const QString &sessionId, const QString &role, int code) {
        log(QStringLiteral("signalling closed (%1): session %2, %3").arg(code).arg(sessionId, role));
    });
}

LocalStack::~LocalStack()
{
    m_listener.close();
    m_relay.stop();
    const auto connections = findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *connection : connections)
        connection->abort();
}

bool LocalStack::start(quint16 port)
{
    if (!m_listener.listen(QHostAddress::LocalHost, port))
        return false;
    m_identity.setOrigin(origin());
    return true;
}

QUrl LocalStack::origin() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_listener.serverPort());
    return url;
}

QString LocalStack::pairingCode(const QString &relayDeviceId)
{
    const QString plain = comparable(relayDeviceId);
    if (plain.size() >= 8)
        return plain.left(4) + u'-' + plain.mid(4, 4);
    return relayDeviceId.toUpper();
}

QString LocalStack::sessionOf(const QString &relayDeviceId) const
{
    const auto found = m_sessions.find(relayDeviceId);
    return found == m_sessions.end() ? QString() : found->second;
}

// The host's own id where it makes a code no other device has: a second device with the same
// code could be invited by someone who meant the first. A device that registers again keeps
// the id it got.
QString LocalStack::issueDeviceId(const QString &proposed)
{
    if (const auto issued = m_issued.find(proposed); issued != m_issued.end())
        return issued->second;
    // A new device needs room: the least recently registered ones that are not online go first;
    // with every one of them online, it gets none.
    forgetIdleDevices(RememberedDevices - 1);
    if (qsizetype(m_relay.devices().size()) >= RememberedDevices) {
        log(QStringLiteral("device refused: %1 devices are online, no room for another").arg(RememberedDevices));
        return {};
    }
    const auto codeTaken = [this](const QString &candidate) {
        for (const auto &[deviceId, device] : m_relay.devices()) {
            if (deviceId != candidate && comparable(pairingCode(deviceId)) == comparable(pairingCode(candidate)))
                return true;
        }
        return false;
    };
    QString deviceId = proposed;
    while (codeTaken(deviceId)) {
        deviceId = QStringLiteral("%1-%2").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')).arg(proposed);
    }
    m_issued[proposed] = deviceId;
    return deviceId;
}

void LocalStack::deviceRegistered(const QString &relayDeviceId)
{
    m_deviceOrder.removeAll(relayDeviceId);
    m_deviceOrder.append(relayDeviceId);
    forgetIdleDevices(RememberedDevices);
    saveState();
}

void LocalStack::forgetIdleDevices(qsizetype keep)
{
    for (qsizetype i = 0; m_deviceOrder.size() > keep && i < m_deviceOrder.size();) {
        const QString oldest = m_deviceOrder[i];
        if (m_relay.isPresent(oldest)) {
            ++i;
            continue;
        }
        m_deviceOrder.removeAt(i);
        m_relay.forgetDevice(oldest);
        std::erase_if(m_issued, [&oldest](const auto &entry) { return entry.second == oldest; });
    }
}

void LocalStack::keepStateIn(const QString &path)
{
    m_statePath = path;
    QString why;
    const std::optional<StackState> kept = StackState::read(path, &why);
    if (!kept) {
        if (!why.isEmpty())
            log(u"state: " + path + u" cannot be used (" + why + u"); starting without it");
        return;
    }
    // Sessions belong to the account they were issued for.
    if (kept->accountId == m_identity.accountId)
        m_identity.restoreSessions(kept->sessions);
    for (const StackState::Device &device : kept->devices) {
        m_relay.restoreDevice(device.deviceId, FakeRelay::Device{device.name, device.platform});
        m_issued[device.proposedId] = device.deviceId;
        m_deviceOrder.removeAll(device.deviceId);
        m_deviceOrder.append(device.deviceId);
        if (m_deviceOrder.size() > RememberedDevices)
            m_relay.forgetDevice(m_deviceOrder.takeFirst());
    }
    log(QStringLiteral("state: %1 sessions and %2 devices kept from the last run (%3)")
            .arg(m_identity.issuedSessions().size())
            .arg(m_deviceOrder.size())
            .arg(path));
}

void LocalStack::saveState()
{
    if (m_statePath.isEmpty())
        return;
    StackState state;
    state.accountId = m_identity.accountId;
    state.email = m_identity.email;
    state.sessions = m_identity.issuedSessions();
    for (const QString &deviceId : std::as_const(m_deviceOrder)) {
        const auto device = m_relay.devices().find(deviceId);
        if (device == m_relay.devices().end())
            continue;
        for (const auto &[proposed, issued] : m_issued) {
            if (issued == deviceId)
                state.devices.push_back({proposed, deviceId, device->second.name, device->second.platform});
        }
    }
    QString why;
    if (!state.write(m_statePath, &why))
        log(u"state: cannot write " + m_statePath + u": " + why);
}

QString LocalStack::describeDevice(const QString &relayDeviceId) const
{
    const auto found = m_relay.devices().find(relayDeviceId);
    const QString name = found == m_relay.devices().end() ? QStringLiteral("(unregistered)") : found->second.name;
    return QStringLiteral("\"%1\" %2").arg(name, pairingCode(relayDeviceId));
}

void LocalStack::setServiceMode()
{
    m_relay.setRecording(false);
    m_identity.setRecording(false);
}

// The host is whoever holds a session this stack's identity service issued; a session's viewer
// is whoever the invite's answer went to.
bool LocalStack::tokenAccepted(FakeRelay::Caller caller, const QString &sessionId, const QString &token) const
{
    if (caller == FakeRelay::Caller::Host)
        return m_identity.isLiveSession(token);
    const auto secret = m_inviteSecrets.find(sessionId);
    return secret != m_inviteSecrets.end() && secret->second == token;
}

void LocalStack::setRelayDown(bool down)
{
    m_relayDown = down;
    log(down ? QStringLiteral("relay down") : QStringLiteral("relay up"));
    if (down)
        m_relay.stop();
}

void LocalStack::log(const QString &line) const
{
    if (m_log)
        m_log(line);
}

void LocalStack::acceptConnection()
{
    local_http::acceptConnections(m_listener, this, [this](QTcpSocket *socket) { readRequest(socket); }, Connections);
}

void LocalStack::readRequest(QTcpSocket *socket)
{
    auto [state, request] = local_http::readRequest(*socket, local_http::Upgrades::HandOver, MaxHead, MaxBody);
    if (m_relayDown && request.path.startsWith(u"/v1/")
        && (state == local_http::ReadState::WebSocketUpgrade || state == local_http::ReadState::Complete)) {
        log(u"relay down, dropped: " + shown(request.path));
        socket->abort();
        return;
    }
    if (state == local_http::ReadState::WebSocketUpgrade || state == local_http::ReadState::Complete) {
        const bool upgrade = state == local_http::ReadState::WebSocketUpgrade;
        if (const auto refused = refusal(request, upgrade)) {
            disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
            log(QStringLiteral("refused %1 %2 (Host %3, Origin %4): %5 %6")
                    .arg(upgrade ? QStringLiteral("WS") : QString::fromLatin1(request.method.left(16)), shown(request.path),
                         QString::fromLatin1(request.header("Host").left(100)),
                         QString::fromLatin1(request.header("Origin").left(100)))
                    .arg(refused->status)
                    .arg(refused->why));
            local_http::writeReply(*socket, refused->status, {{"Content-Type", "application/json"}}, errorJson(refused->why));
            return;
        }
    }
    if (state == local_http::ReadState::WebSocketUpgrade) {
        log(u"WS " + shown(request.path));
        m_relay.takeWebSocket(socket);
        return;
    }
    if (state != local_http::ReadState::Complete)
        return;
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    const Reply reply = route(request);
    if (reply.withheld) {
        log(QStringLiteral("%1 %2 (no answer)").arg(QString::fromLatin1(request.method.left(16)), shown(request.path)));
        m_identity.hold(socket, request.path);
        return;
    }
    // The path only: queries carry tokens.
    log(QStringLiteral("%1 %2 %3").arg(QString::fromLatin1(request.method.left(16)), shown(request.path)).arg(reply.status));
    local_http::Headers headers = reply.headers;
    headers.append(std::pair<QByteArray, QByteArray>("Cache-Control", "no-store"));
    // No other page may show the stack's pages inside its own, where a click meant for it could
    // press Allow or Connect.
    headers.append(std::pair<QByteArray, QByteArray>("X-Frame-Options", "DENY"));
    headers.append(std::pair<QByteArray, QByteArray>("Content-Security-Policy", "frame-ancestors 'none'"));
    local_http::writeReply(*socket, reply.status, headers, reply.body);
}

std::optional<same_origin::Refusal> LocalStack::refusal(const local_http::Request &request, bool upgrade) const
{
    using same_origin::Sender;
    const Sender sender = request.path == u"/local/invite"                   ? Sender::OwnPage
                          : request.path == FakeIdentityService::AuthorizePath ? Sender::OwnForm
                                                                               : Sender::Anyone;
    return same_origin::check(request, port(), upgrade, sender);
}

LocalStack::Reply LocalStack::route(const local_http::Request &request)
{
    const QString &path = request.path;
    if (path == FakeIdentityService::AppleAuthcodePath) {
        // No such provider here: a code from anywhere would otherwise become a live session.
        return Reply{404, errorJson(QStringLiteral("The local stack has no Sign in with Apple."))};
    }
    if (path.startsWith(u"/v1/")) {
        const FakeRelay::Reply reply = m_relay.answer(request);
        return Reply{reply.status, reply.body, {{"Content-Type", reply.contentType}}};
    }
    if (path.startsWith(u"/api/") || path == FakeIdentityService::DiscoveryPath
        || path == FakeIdentityService::AuthorizePath || path == FakeIdentityService::AuthorizeStatusPath) {
        if (path == FakeIdentityService::AppEventsPath)
            log(u"analytics event: " + request.json().value(u"event").toString());
        const FakeIdentityService::Reply reply = m_identity.answer(request);
        // What a restarted stack must still honour: sessions issued, refreshed or revoked.
        if (reply.status == 200
            && (path == FakeIdentityService::ExchangePath || path == FakeIdentityService::RefreshPath
                || path == FakeIdentityService::RevokePath))
            saveState();
        return Reply{reply.status, reply.body, reply.headers, reply.withheld};
    }
    if (path == u"/local/invite" && request.method == "POST")
        return invite(request);
    if (request.method == "GET")
        return viewerFile(path == u"/" ? QStringLiteral("/index.html") : path, request);
    return Reply{404, errorJson(QStringLiteral("not found"))};
}

QString LocalStack::viewerOf(const local_http::Request &request)
{
    for (const QByteArray &cookie : request.header("Cookie").split(';')) {
        const QByteArray pair = cookie.trimmed();
        if (!pair.startsWith(QByteArray(ViewerCookie + '=')))
            continue;
        const QString id = QString::fromLatin1(pair.mid(ViewerCookie.size() + 1));
        if (m_viewers.removeOne(id)) {
            m_viewers.append(id); // the most recently seen last
            return id;
        }
        if (m_unconfirmedViewers.removeOne(id)) {
            // Sent back: a page of the stack's own origin holds it (another site's request never
            // carries it). From now on it is told apart from the others.
            m_viewers.append(id);
            if (!m_throttle.admit(id))
                log(QStringLiteral("invite: a new viewer page while pairing codes are being guessed waits with the rest"));
            return id;
        }
    }
    return Anonymous;
}

QString LocalStack::issueViewer()
{
    // Cookies nobody sent back go first, the oldest of them: a cookie-less GET / (which any site's
    // page can make) only ever pushes out such a cookie, never one a page uses.
    while (m_viewers.size() + m_unconfirmedViewers.size() >= RememberedViewers)
        (m_unconfirmedViewers.isEmpty() ? m_viewers : m_unconfirmedViewers).removeFirst();
    const QString viewer = issued_token::randomHex(16);
    m_unconfirmedViewers.append(viewer);
    return viewer;
}

LocalStack::Reply LocalStack::invite(const local_http::Request &request)
{
    const QJsonValue code = request.json().value(u"pairingCode");
    if (!code.isString() || comparable(code.toString()).isEmpty())
        return Reply{400, errorJson(QStringLiteral("Enter the pairing code that the host shows."))};
    // The wait comes before the code is looked at: a guesser learns nothing while it waits.
    const QString viewer = viewerOf(request);
    if (const auto wait = m_throttle.waitFor(viewer); wait.count() > 0) {
        const qint64 seconds = (wait.count() + 999) / 1000;
        log(QStringLiteral("invite: throttled for %1 s (%2)").arg(seconds).arg(viewer == Anonymous ? viewer : QStringLiteral("a viewer page")));
        const QString unit = seconds == 1 ? QStringLiteral("second") : QStringLiteral("seconds");
        QJsonObject answer{{QStringLiteral("error"),
                            QStringLiteral("Too many wrong pairing codes. Wait %1 %2, then try again.").arg(seconds).arg(unit)},
                           {QStringLiteral("retryAfter"), seconds}};
        return Reply{429, compactJson(answer),
                     {{"Content-Type", "application/json"}, {"Retry-After", QByteArray::number(seconds)}}};
    }
    const QString wanted = comparable(code.toString());
    QString deviceId;
    for (const auto &[id, device] : m_relay.devices()) {
        if (comparable(pairingCode(id)) == wanted)
            deviceId = id;
    }
    const QString shown = code.toString().trimmed().toUpper().left(32);
    if (deviceId.isEmpty()) {
        m_throttle.wrongGuess(viewer);
        log(u"invite: no device with pairing code " + shown);
        return Reply{404, errorJson(u"No device with the pairing code " + shown + u" is registered here.")};
    }
    m_throttle.rightGuess(viewer);
    const QString name = m_relay.devices().at(deviceId).name;
    if (!m_relay.isPresent(deviceId))
        return Reply{409, errorJson(u"\"" + name + u"\" is registered but not online.")};

    // One viewer per device: a newer one takes the device, and the older one is told so.
    // Its secret goes with it: the older viewer cannot come back into the device's new session.
    if (const QString previous = sessionOf(deviceId); !previous.isEmpty()) {
        m_inviteSecrets.erase(previous);
        m_relay.closeSignal(previous, QStringLiteral("client"), QWebSocketProtocol::CloseCode(ViewerReplacedCloseCode),
                            QStringLiteral("another viewer took over"));
    }
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString token = issued_token::make();
    m_sessions[deviceId] = sessionId;
    m_inviteSecrets[sessionId] = token;
    m_relay.sendInvite(deviceId, sessionId);
    log(QStringLiteral("invite: %1 to session %2").arg(describeDevice(deviceId), sessionId));

    return Reply{200, compactJson({
                          {QStringLiteral("sessionId"), sessionId},
                          {QStringLiteral("deviceName"), name},
                          {QStringLiteral("pairingCode"), pairingCode(deviceId)},
                          {QStringLiteral("token"), token},
                          {QStringLiteral("email"), m_identity.email},
                      })};
}

LocalStack::Reply LocalStack::viewerFile(const QString &path, const local_http::Request &request)
{
    // Only names from the page's own folder; nothing else of the resources, no "..".
    if (path.count(u'/') != 1 || path.contains(u".."))
        return Reply{404, "not found", {{"Content-Type", "text/plain"}}};
    QFile file(u":/viewer" + path);
    if (!file.open(QIODevice::ReadOnly))
        return Reply{404, "not found", {{"Content-Type", "text/plain"}}};
    Reply reply{200, file.readAll(), {{"Content-Type", contentTypeOf(path)}}};
    // Every file of the page counts as the page's cookie sent back.
    if (viewerOf(request) == Anonymous && path == u"/index.html") {
        const QString viewer = issueViewer();
        reply.headers.append({"Set-Cookie", ViewerCookie + '=' + viewer.toLatin1() + "; Path=/; HttpOnly; SameSite=Strict"});
    }
    return reply;
}
