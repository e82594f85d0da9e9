#pragma once

#include "Platform/Core/Error.h"
#include "Platform/Core/Expected.h"

#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

class QLocalSocket;
class QLockFile;

namespace platform {

inline constexpr const char *SingleInstanceErrorDomain = "SingleInstanceError";
namespace single_instance_error {
inline constexpr int CannotLock = 1;
inline constexpr int CannotListen = 2;
inline constexpr int NoPrimary = 3;      // the lock is held, but nobody answers on the socket
inline constexpr int NotDelivered = 4;
} // namespace single_instance_error

// One running process of the application per user session. The first process to start holds
// <directory>/<name>.lock and listens on <directory>/<name>.socket (owner-only); a process
// started later, for example by the desktop's URL-scheme handler, hands its URLs to the first
// over that socket and exits. A lock or socket left behind by a crashed process is taken over.
//
// Wire format, one message per connection: a 4-byte big-endian length, then a UTF-8 JSON array
// of strings; the primary answers one byte 0x01 once it has the message. Main thread only.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    enum class Role { Primary, Secondary };

    // Messages larger than this are refused: a handful of URLs is all one ever holds.
    static constexpr qint32 MaxMessageSize = 256 * 1024;

    // `directory` is XDG_RUNTIME_DIR unless given.
    explicit SingleInstance(QString name, QString directory = runtimeDirectory(), QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString runtimeDirectory();
    QString lockPath() const;
    QString socketPath() const;

    // Takes the lock, or finds that another live process holds it. Needs no application
    // object, so that a secondary can find out before it makes one. Call once.
    Expected<Role, Error> claim();
    // Primary only, with the application object made: listens for secondaries, removing a
    // socket file that a crashed primary left.
    Expected<void, Error> listen();
    // Both in one, for a process that already has its application object.
    Expected<Role, Error> start();

    // Secondary only, with an application object: hands `urls` to the primary and returns once
    // the primary confirmed it has them, or with an error after `timeout`. Blocks: a secondary
    // has nothing else to do.
    Expected<void, Error> forward(const QList<QUrl> &urls,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

Q_SIGNALS:
    // Primary: another process of the application started, with these URLs (perhaps none).
    void instanceStarted(const QList<QUrl> &urls);

private:
    void acceptConnections();
    void readMessage(QLocalSocket *socket);

    QString m_name;
    QString m_directory;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};

// The arguments of a command line that are URLs with a scheme (options and paths are not).
QList<QUrl> urlArguments(const QStringList &arguments);

} // namespace platform
