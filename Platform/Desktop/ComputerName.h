#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace platform {

// The name people gave this computer, as the desktop shows it. Main thread.
class ComputerName {
public:
    virtual ~ComputerName() = default;

    // Empty when the system knows no name.
    virtual QString localizedName() = 0;
};

// The pretty host name that hostnamectl shows: PRETTY_HOSTNAME in /etc/machine-info (the file
// systemd-hostnamed serves it from), else the kernel's host name. Reads the file on every call,
// so a rename shows without a restart.
class MachineInfoComputerName final : public ComputerName {
public:
    using HostNameReader = std::function<QString()>;

    explicit MachineInfoComputerName(QString machineInfoPath = QStringLiteral("/etc/machine-info"),
                                     HostNameReader hostName = {});

    QString localizedName() override;

    // PRETTY_HOSTNAME of a machine-info file (environment-file syntax: comments, single or
    // double quotes, backslash escapes); none when the key is missing or its value is empty.
    static std::optional<QString> prettyHostname(const QByteArray &machineInfo);

private:
    QString m_path;
    HostNameReader m_hostName;
};

} // namespace platform
