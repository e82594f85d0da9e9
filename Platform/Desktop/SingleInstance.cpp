/*
 * Keeps one process per user session. claim() takes a lock file, and the winner listens on a local
 * socket that later processes connect to. A secondary's forward() sends a length-prefixed JSON
 * array of URLs and blocks until a one-byte acknowledgement arrives. The primary's readMessage()
 * assembles that frame from partial reads, replies and emits instanceStarted. The lock object is
 * kept in either role, so a repeated claim() is answered from it.
 */
#include "Platform/Desktop/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <algorithm>

namespace platform {

namespace {

// Written back once a message parsed; forward treats any other byte as a refusal.
constexpr char Ack = '\x01';
// A connection still open this long after it was accepted is aborted.
constexpr int IdleConnectionMs = 10'000;

Error singleInstanceError(int code, QString description)
{
    return Error{QString::fromLatin1(SingleInstanceErrorDomain), code, std::move(description)};
}

// For two URLs whose compact JSON is 40 bytes, the result is 00 00 00 28 followed by those 40
// bytes.
QByteArray encodeMessage(const QList<QUrl> &urls)
{
    QJsonArray array;
    for (const QUrl &url : urls)
        array.append(url.toString(QUrl::FullyEncoded));
    const QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    QByteArray message(4, '\0');
    qToBigEndian<qint32>(qint32(json.size()), message.data());
    return message + json;
}

} // namespace

QList<QUrl> urlArguments(const QStringList &arguments)
{
    QList<QUrl> urls;
    for (const QString &argument : arguments) {
        if (argument.startsWith(u'-') || argument.startsWith(u'/'))
            continue;
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty() && !url.isLocalFile())
            urls.append(url);
    }
    return urls;
}

SingleInstance::SingleInstance(QString name, QString directory, QObject *parent)
    : QObject(parent), m_name(std::move(name)), m_directory(std::move(directory))
{
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
}

SingleInstance::~SingleInstance()
{
    // The socket file goes before the lock: a process that takes the lock next finds no socket
    // of ours to mistake for its own.
    m_server.close();
}

QString SingleInstance::runtimeDirectory()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty())
        return xdg;
    // Qt makes a private per-user folder under the temporary folder when the variable is unset.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::lockPath() const
{
    return QDir(m_directory).filePath(m_name + u".lock");
}

QString SingleInstance::socketPath() const
{
    return QDir(m_directory).filePath(m_name + u".socket");
}

Expected<SingleInstance::Role, Error> SingleInstance::claim()
{
    // A second call answers from the lock already held or already found busy, without touching the
    // file again.
    if (m_lock)
        return m_lock->isLocked() ? Role::Primary : Role::Secondary;
    if (m_directory.isEmpty() || !QDir(m_directory).exists())
        return Unexpected{singleInstanceError(single_instance_error::CannotLock,
                                              u"No runtime folder for the lock: " + m_directory)};
    auto lock = std::make_unique<QLockFile>(lockPath());
    // Only a dead owner makes the lock stale: the primary runs for days.
    lock->setStaleLockTime(0);
    // A zero timeout does not wait: the lock is taken now or the reason is reported.
    if (lock->tryLock(0)) {
        m_lock = std::move(lock);
        return Role::Primary;
    }
    // Another live process holds it; the unlocked object is kept so later calls report Secondary.
    if (lock->error() == QLockFile::LockFailedError) {
        m_lock = std::move(lock);
        return Role::Secondary;
    }
    return Unexpected{singleInstanceError(single_instance_error::CannotLock,
                                          QStringLiteral("Could not take %1 (error %2)")
                                              .arg(lockPath())
                                              .arg(int(lock->error())))};
}

Expected<void, Error> SingleInstance::listen()
{
    // Requires a Primary claim; a secondary's lock object exists but is not locked.
    if (!m_lock || !m_lock->isLocked())
        return Unexpected{singleInstanceError(single_instance_error::CannotListen,
                                              QStringLiteral("Only the primary instance listens."))};
    if (m_server.isListening())
        return {};
    // We hold the lock, so a socket file there is a crashed primary's.
    QLocalServer::removeServer(socketPath());
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(socketPath()))
        return Unexpected{singleInstanceError(single_instance_error::CannotListen,
                                              u"Could not listen on " + socketPath() + u": " + m_server.errorString())};
    return {};
}

Expected<SingleInstance::Role, Error> SingleInstance::start()
{
    const Expected<Role, Error> role = claim();
    // A failed claim or a Secondary result is returned unchanged; only a primary goes on to
    // listen.
    if (!role || *role == Role::Secondary)
        return role;
    if (const Expected<void, Error> listening = listen(); !listening)
        return Unexpected{listening.error()};
    return Role::Primary;
}

Expected<void, Error> SingleInstance::forward(const QList<QUrl> &urls, std::chrono::milliseconds timeout) const
{
    // One deadline covers connecting, writing and waiting for the acknowledgement.
    const QDeadlineTimer deadline(timeout);
    QLocalSocket socket;
    // The primary takes the lock before it listens: keep knocking until it does.
    for (;;) {
        socket.connectToServer(socketPath());
        // Each wait gets only what remains of the deadline, clamped at zero.
        if (socket.waitForConnected(int(std::max<qint64>(deadline.remainingTime(), 0))))
            break;
        if (deadline.hasExpired())
            return Unexpected{singleInstanceError(single_instance_error::NoPrimary,
                                                  u"No running instance answers on " + socketPath())};
        // abort() resets the socket so the same object can connect again.
        socket.abort();
        // No signal tells a separate process when another starts listening; retry shortly.
        QThread::msleep(ulong(std::clamp<qint64>(deadline.remainingTime(), 0, 50)));
    }
    socket.write(encodeMessage(urls));
    // Loops because one wait may flush only part of the frame.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(std::max<qint64>(deadline.remainingTime(), 0))))
            return Unexpected{singleInstanceError(single_instance_error::NotDelivered, socket.errorString())};
    }
    // A primary that closes without answering ends here as NotDelivered.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 0))))
            return Unexpected{singleInstanceError(single_instance_error::NotDelivered,
                                                  QStringLiteral("The running instance did not confirm the message."))};
    }
    char ack = 0;
    if (!socket.getChar(&ack) || ack != Ack)
        return Unexpected{singleInstanceError(single_instance_error::NotDelivered,
                                              QStringLiteral("The running instance refused the message."))};
    socket.disconnectFromServer();
    return {};
}

void SingleInstance::acceptConnections()
{
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that connects and says nothing is dropped, not kept forever.
        QTimer::singleShot(IdleConnectionMs, socket, [socket] { socket->abort(); });
        // Data that arrived before readyRead was connected would otherwise sit unread until more
        // arrives.
        if (socket->bytesAvailable() > 0)
            readMessage(socket);
    }
}

void SingleInstance::readMessage(QLocalSocket *socket)
{
    // Called on every readyRead; nothing is consumed until the header and the whole body are
    // buffered.
    if (socket->bytesAvailable() < 4)
        return;
    char header[4];
    // peek leaves the header in place, so a later readyRead re-reads it while the body is still
    // partial.
    socket->peek(header, 4);
    const qint32 size = qFromBigEndian<qint32>(header);
    // A negative length or one above 262144 bytes drops the peer.
    if (size < 0 || size > MaxMessageSize) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < 4 + qint64(size))
        return;
    socket->skip(4);
    const QByteArray json = socket->read(size);
    // After one complete message, further data from this peer is ignored.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // Anything but a JSON array aborts without the acknowledgement, so the sender gets
    // NotDelivered.
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        socket->abort();
        return;
    }
    QStringList arguments;
    for (const QJsonValue &value : document.array()) {
        // Array elements that are not strings are skipped, not rejected.
        if (value.isString())
            arguments.append(value.toString());
    }
    // The acknowledgement goes out before the signal, so the sender can exit while the primary
    // handles the URLs.
    socket->write(&Ack, 1);
    socket->flush();
    socket->disconnectFromServer();
    // The strings are filtered again, so options, paths and file URLs a secondary sent are dropped
    // here.
    Q_EMIT instanceStarted(urlArguments(arguments));
}

} // namespace platform
