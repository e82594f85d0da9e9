#include "ProductRig.h"

#include "Waiting.h"

#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/StoredSession.h"
#include "LocalStack.h"
#include "Platform/Keychain/SecretServiceKeychain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSet>

#include <chrono>
#include <unistd.h>

bool HostProcess::start(const QProcessEnvironment &added)
{
    m_process = std::make_unique<QProcess>();
    m_output.clear();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VONO_HOST_LOOPBACK_ONLY"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(added);
    m_environment = environment;
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(m_process.get(), &QProcess::readyRead, [this] { m_output += m_process->readAll(); });
    m_process->start(QStringLiteral(VONO_HOST_LOCAL_BINARY), {});
    return m_process->waitForStarted(10'000);
}

void HostProcess::stop()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_process->terminate();
    if (!test_wait::waitUntil([this] { return m_process->state() == QProcess::NotRunning; }, 10'000))
        m_process->kill();
    m_process->waitForFinished(5'000);
    m_output += m_process->readAll();
}

bool HostProcess::answersALaterLaunch(int timeoutMs)
{
    if (!running())
        return false;
    QProcess later;
    later.setProcessEnvironment(m_environment);
    later.setProcessChannelMode(QProcess::MergedChannels);
    later.start(QStringLiteral(VONO_HOST_LOCAL_BINARY), {});
    // The event loop keeps running meanwhile: the test's own servers answer the host.
    const bool ended = later.waitForStarted(timeoutMs)
                       && test_wait::waitUntil([&later] { return later.state() == QProcess::NotRunning; }, timeoutMs);
    if (!ended) {
        later.kill();
        later.waitForFinished(5'000);
        return false;
    }
    return later.exitStatus() == QProcess::NormalExit && later.exitCode() == 0;
}

const QByteArray &HostProcess::output()
{
    if (m_process)
        m_output += m_process->readAll();
    return m_output;
}

namespace {

QSet<QByteArray> socketInodes(const QString &fdDirectory, int &descriptors)
{
    QSet<QByteArray> inodes;
    const QDir fds(fdDirectory);
    const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot);
    descriptors = int(entries.size());
    for (const QString &fd : entries) {
        const QString name = QFileInfo(QFileInfo(fds.filePath(fd)).symLinkTarget()).fileName();
        if (name.startsWith(u"socket:[") && name.endsWith(u']'))
            inodes.insert(name.mid(8, name.size() - 9).toLatin1());
    }
    return inodes;
}

// "0100007F:1F90" as the kernel prints IPv4 addresses; the IPv6 form as it stands.
QString address(const QByteArray &field)
{
    const QList<QByteArray> parts = field.split(':');
    if (parts.size() != 2 || parts[0].size() != 8)
        return QString::fromLatin1(field);
    const quint32 ip = parts[0].toUInt(nullptr, 16);
    return QStringLiteral("%1.%2.%3.%4:%5")
        .arg(ip & 0xff).arg((ip >> 8) & 0xff).arg((ip >> 16) & 0xff).arg(ip >> 24).arg(parts[1].toInt(nullptr, 16));
}

} // namespace

HeldResources HeldResources::of(qint64 pid)
{
    HeldResources held;
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    held.threads = int(QDir(proc + u"task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    const QSet<QByteArray> mine = socketInodes(proc + u"fd", held.descriptors);
    for (const char *table : {"tcp", "tcp6", "udp", "udp6"}) {
        QFile file(proc + u"net/" + QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the header
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 10 || !mine.contains(fields[9]))
                continue;
            if (table[0] == 't' && fields[3] == "0A") // listening
                continue;
            held.inetSockets << QStringLiteral("%1 %2 -> %3 state %4")
                                    .arg(QString::fromLatin1(table), address(fields[1]), address(fields[2]),
                                         QString::fromLatin1(fields[3]));
        }
    }
    // key shmid perms size cpid lpid nattch ...
    QFile shm(QStringLiteral("/proc/sysvipc/shm"));
    if (shm.open(QIODevice::ReadOnly)) {
        shm.readLine();
        while (!shm.atEnd()) {
            const QList<QByteArray> fields = shm.readLine().simplified().split(' ');
            if (fields.size() >= 7 && fields[4].toLongLong() == pid && fields[6].toInt() > 0)
                ++held.attachedSharedMemory;
        }
    }
    return held;
}

QString HeldResources::describe() const
{
    return QStringLiteral("%1 threads, %2 descriptors, %3 attached shared memory segments, sockets: [%4]")
        .arg(threads).arg(descriptors).arg(attachedSharedMemory).arg(inetSockets.join(QStringLiteral("; ")));
}

bool Viewer::open(const QUrl &stackOrigin)
{
    return m_browser.start(QUrl(stackOrigin.toString() + u"/"), true) && m_page.attach(m_browser.devToolsUrl())
           && m_page.waitFor(QStringLiteral("document.readyState === 'complete' && document.getElementById('code')"));
}

bool Viewer::connect(const QString &pairingCode)
{
    return m_page
        .evaluate(u"document.getElementById('code').value = '" + pairingCode
                  + u"'; document.getElementById('connect').click(); true")
        .has_value();
}

bool Viewer::waitForVideo(int timeoutMs)
{
    return m_page.waitFor(QStringLiteral("document.getElementById('screen').videoWidth > 0"), timeoutMs);
}

int Viewer::framesShown()
{
    const auto frames = m_page.evaluate(
        QStringLiteral("document.getElementById('screen').getVideoPlaybackQuality().totalVideoFrames"));
    return frames ? frames->toInt() : -1;
}

bool Viewer::disconnect()
{
    return m_page.evaluate(QStringLiteral("document.getElementById('disconnect').click(); true")).has_value();
}

void storeLocalSession(const QString &token, const QString &refreshToken, std::chrono::milliseconds validFor)
{
    platform::SecretServiceKeychain keychain{QStringLiteral(VONO_HOST_LOCAL_APP_ID)};
    harbent::KeychainStorage storage{keychain, QStringLiteral("vono"), std::nullopt};
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    storage.setJSON(harbent::StoredSession{token, refreshToken, now + validFor,
                                           harbent::HarbentAccount{{LocalStack::AccountId}, LocalStack::AccountEmail,
                                                                   std::nullopt},
                                           QStringLiteral("vono"), now},
                    harbent::KeychainStorage::Keys::session);
}

std::optional<QByteArray> storedLocalSession()
{
    platform::SecretServiceKeychain keychain{QStringLiteral(VONO_HOST_LOCAL_APP_ID)};
    harbent::KeychainStorage storage{keychain, QStringLiteral("vono"), std::nullopt};
    return storage.getData(harbent::KeychainStorage::Keys::session);
}

QString waitForPresentDevice(LocalStack &stack, int timeoutMs)
{
    QString found;
    test_wait::waitUntil(
        [&] {
            for (const auto &[id, entry] : stack.relay().devices()) {
                if (stack.relay().isPresent(id))
                    found = id;
            }
            return !found.isEmpty();
        },
        timeoutMs);
    return found;
}

double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which may itself hold spaces, start after its ")".
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
}

double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}
