#pragma once

#include "FakeIdentityService.h"

#include <QString>

#include <optional>
#include <vector>

// What the local stack issued, kept in a file across its restarts as the real services keep it:
// the account its sessions belong to, the sessions still good, and the registered devices. The
// file is replaced whole (never left half-written) and only its owner may read it: it holds
// session tokens.
struct StackState {
    struct Device {
        QString proposedId; // the host's own id, which it registers again with
        QString deviceId;   // the relay device id the stack gave it
        QString name;
        QString platform;
        bool operator==(const Device &) const = default;
    };

    QString accountId;
    QString email;
    std::vector<FakeIdentityService::IssuedSession> sessions;
    std::vector<Device> devices;

    // Far above what the stack keeps (a few hundred sessions, a few dozen devices): a larger
    // file is not one it wrote.
    static constexpr qint64 MaxFileSize = 1024 * 1024;

    // None when there is nothing to take back: `why` is empty when the file does not exist (a
    // first run), else it says what is wrong with it.
    static std::optional<StackState> read(const QString &path, QString *why);
    bool write(const QString &path, QString *why) const;
};
