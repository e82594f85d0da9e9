// Makes each keychain call once on the session bus named by the environment and prints the
// four statuses (add update copyMatching remove). The failure tests run it with a
// DBUS_SESSION_BUS_ADDRESS of their choosing: libsecret only ever uses the session bus, and
// GLib fixes that connection for the life of a process.
#include "Platform/Keychain/SecretServiceKeychain.h"

#include <cstdio>

int main()
{
    platform::SecretServiceKeychain keychain{QStringLiteral("com.vevezidu.vonohost.tests")};
    const platform::KeychainQuery query{QStringLiteral("probe"), QStringLiteral("probe"), {}, {}};
    QByteArray data;
    const int add = keychain.add(query, "x");
    const int update = keychain.update(query, "x");
    const int copy = keychain.copyMatching(query, &data);
    const int remove = keychain.remove(query);
    std::printf("%d %d %d %d\n", add, update, copy, remove);
    std::fprintf(stderr, "%s\n", keychain.lastErrorMessage().toUtf8().constData());
    return 0;
}
