#pragma once

// Direct D-Bus access to the Secret Service that the keychain under test also talks to: to
// look at stored items from outside, and to lock and unlock the default collection; and a
// session bus with no Secret Service on it.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <memory>

namespace keyring_control {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant *variant) const { g_variant_unref(variant); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

inline constexpr char kBusName[] = "org.freedesktop.secrets";
inline constexpr char kServicePath[] = "/org/freedesktop/secrets";
inline constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";

inline Connection sessionBus()
{
    GError *error = nullptr;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(address, nullptr) << (error ? error->message : "");
    if (!address) {
        g_clear_error(&error);
        return {};
    }
    const auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
        | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    Connection connection(
        g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error));
    g_free(address);
    EXPECT_TRUE(connection) << (error ? error->message : "");
    g_clear_error(&error);
    return connection;
}

// Calls a method and returns its reply; a failed call fails the test and returns null.
inline Variant call(GDBusConnection *bus, const char *path, const char *interface,
                    const char *method, GVariant *parameters)
{
    GError *error = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus, kBusName, path, interface, method, parameters,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                              &error));
    EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
    g_clear_error(&error);
    return reply;
}

inline QString defaultCollectionPath(GDBusConnection *bus)
{
    const Variant reply = call(bus, kServicePath, kServiceInterface, "ReadAlias",
                               g_variant_new("(s)", "default"));
    if (!reply)
        return {};
    const gchar *path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    return QString::fromUtf8(path);
}

inline void lockCollection(GDBusConnection *bus, const QString &collection)
{
    const QByteArray path = collection.toUtf8();
    const gchar *paths[] = {path.constData(), nullptr};
    call(bus, kServicePath, kServiceInterface, "Lock",
         g_variant_new("(^ao)", paths));
}

// gnome-keyring's own way to unlock without a prompt, given the password that desktop-env
// created the login collection with.
inline void unlockCollection(GDBusConnection *bus, const QString &collection,
                             const QByteArray &password)
{
    const Variant session = call(bus, kServicePath, kServiceInterface, "OpenSession",
                                 g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!session)
        return;
    const gchar *sessionPath = nullptr;
    g_variant_get(session.get(), "(v&o)", nullptr, &sessionPath);
    GVariant *parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    GVariant *value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.constData(),
                                                static_cast<gsize>(password.size()), 1);
    call(bus, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
         "UnlockWithMasterPassword",
         g_variant_new("(o(o@ay@ays))", collection.toUtf8().constData(), sessionPath,
                       parameters, value, "text/plain"));
}

// desktop-env's default collection, for a test that locks it and unlocks it again with the
// password desktop-env created it with. Not valid outside desktop-env --keyring.
class DefaultCollection {
public:
    DefaultCollection()
        : m_password(qgetenv("DESKTOP_ENV_KEYRING_PASSWORD")), m_bus(sessionBus()),
          m_path(m_bus ? defaultCollectionPath(m_bus.get()) : QString())
    {
    }

    bool isValid() const { return !m_password.isEmpty() && m_bus && !m_path.isEmpty(); }
    void lock() { lockCollection(m_bus.get(), m_path); }
    void unlock() { unlockCollection(m_bus.get(), m_path, m_password); }

private:
    QByteArray m_password;
    Connection m_bus;
    QString m_path;
};

// A session bus of the test's own, without the keyring on it and without service activation
// (the standard session configuration would start gnome-keyring on demand).
class BareBus {
public:
    BareBus()
    {
        const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                       .arg(m_dir.path())
                       .toUtf8());
        file.close();
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                        QStringLiteral("--nopidfile"), QStringLiteral("--nosyslog"),
                        QStringLiteral("--print-address=1")});
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(10000)) {
        }
        m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
    }

    ~BareBus()
    {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(10000))
            m_daemon.kill();
        m_daemon.waitForFinished();
    }

    const QString &address() const { return m_address; }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

} // namespace keyring_control
