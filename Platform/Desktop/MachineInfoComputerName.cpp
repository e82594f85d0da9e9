/*
 * Finds the pretty computer name in a machine-info file, falling back to the host name reader.
 * localizedName() opens the file on each call, reads at most 64 KiB, and hands the bytes to
 * prettyHostname(), which takes the last PRETTY_HOSTNAME line and unquotes its value.
 */
#include "Platform/Desktop/ComputerName.h"

#include <QFile>
#include <QSysInfo>

namespace platform {

namespace {

// The file is a few lines written by hostnamectl; anything larger is not one.
constexpr qint64 MaxMachineInfoBytes = 64 * 1024;

// One value in environment-file syntax, from just after "=" to the end of its line.
QString unquote(QStringView value)
{
    QString out;
    // A null quote means outside quotes; inside single quotes a backslash stays literal.
    QChar quote;
    bool escaped = false;
    for (const QChar c : value) {
        // An escaped character is kept as is: "Ann\"s PC" gives Ann"s PC, while 'a\b' gives a\b.
        if (escaped) {
            out += c;
            escaped = false;
        } else if (c == u'\\' && quote != u'\'') {
            escaped = true;
        } else if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                out += c;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

MachineInfoComputerName::MachineInfoComputerName(QString machineInfoPath, HostNameReader hostName)
    : m_path(std::move(machineInfoPath)),
      m_hostName(hostName ? std::move(hostName) : HostNameReader([] { return QSysInfo::machineHostName(); }))
{
}

std::optional<QString> MachineInfoComputerName::prettyHostname(const QByteArray &machineInfo)
{
    std::optional<QString> found;
    for (const QByteArray &rawLine : machineInfo.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        const qsizetype equals = line.indexOf(u'=');
        // Lines without "=" or with another key are skipped; spaces around the key are allowed.
        if (equals < 0 || QStringView(line).left(equals).trimmed() != u"PRETTY_HOSTNAME")
            continue;
        found = unquote(QStringView(line).mid(equals + 1).trimmed()); // the last assignment wins
    }
    // PRETTY_HOSTNAME="" counts as missing, so the host name is used.
    if (!found || found->isEmpty())
        return std::nullopt;
    return found;
}

QString MachineInfoComputerName::localizedName()
{
    QFile file(m_path);
    if (file.open(QIODevice::ReadOnly)) {
        if (const auto pretty = prettyHostname(file.read(MaxMachineInfoBytes)))
            return *pretty;
    }
    return m_hostName();
}

} // namespace platform
